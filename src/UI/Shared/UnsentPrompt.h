#pragma once

#include "Store/SessionActions.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>

class QPlainTextEdit;

namespace nbd {

// Waits for a send a field started after it was cleared; when the host did not take the
// prompt, its words are kept for the session they were written for (SessionActions'
// unsent prompts), whichever session the user is on by then. The field showing that session
// takes them at once, or when it next shows it. Call it as the send starts: the send's place
// among the sends is taken then.
QCoro::Task<void> keepUnsentPrompt(QCoro::Task<bool> send, QPointer<SessionActions> actions, QString sessionId,
                                   QString text);

// Puts words given back into a field: into an empty field as they were, otherwise on lines of
// their own before what the user has typed since, with the user's cursor and selection kept on
// the same text. Words given back earlier and still standing as they were at the head of the
// field stay there, and the new ones join them in the order their prompts were sent.
void giveBackInto(QPlainTextEdit *field, const QList<UnsentPrompt> &prompts);
// Words sent after every prompt given back so far.
void giveBackInto(QPlainTextEdit *field, const QString &text);

} // namespace nbd
