#include "UI/Shared/UnsentPrompt.h"

#include "Store/SessionActions.h"
#include "UI/Shared/PromptEdit.h"

#include <QPlainTextEdit>
#include <QTextCursor>

namespace nbd {

QCoro::Task<void> keepUnsentPrompt(QCoro::Task<bool> send, QPointer<SessionActions> actions, QString sessionId,
                                   QString text)
{
    const bool sent = co_await std::move(send);
    if (sent || !actions)
        co_return;
    actions->keepUnsentPrompt(sessionId, text);
}

namespace {

QString fieldText(const QPlainTextEdit *field)
{
    if (const auto *prompt = qobject_cast<const PromptEdit *>(field))
        return prompt->text();
    return field->toPlainText();
}

// A prompt field holds long lines in pieces; given back whole, a pasted log would be one.
void setFieldText(QPlainTextEdit *field, const QString &text)
{
    if (auto *prompt = qobject_cast<PromptEdit *>(field))
        prompt->setText(text);
    else
        field->setPlainText(text);
}

} // namespace

void giveBackInto(QPlainTextEdit *field, const QString &text)
{
    if (!field || text.isEmpty())
        return;
    const QString typed = fieldText(field);
    if (typed.isEmpty()) {
        setFieldText(field, text);
        field->moveCursor(QTextCursor::End);
        return;
    }
    // The words come first, as they were written first; the user's place moves with their text.
    // Kept as numbers: a cursor would follow the edit itself and land past the end.
    const int anchor = field->textCursor().anchor();
    const int position = field->textCursor().position();
    const int lengthBefore = field->document()->characterCount();
    setFieldText(field, text + u'\n' + typed);
    const int shift = field->document()->characterCount() - lengthBefore;
    QTextCursor after(field->document());
    after.setPosition(anchor + shift);
    after.setPosition(position + shift, QTextCursor::KeepAnchor);
    field->setTextCursor(after);
}

} // namespace nbd
