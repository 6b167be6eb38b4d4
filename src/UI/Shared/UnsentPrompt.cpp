#include "UI/Shared/UnsentPrompt.h"

#include "UI/Shared/PromptEdit.h"

#include <QPlainTextEdit>
#include <QTextCursor>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

QCoro::Task<void> keepUnsentPrompt(QCoro::Task<bool> send, QPointer<SessionActions> actions, QString sessionId,
                                   QString text)
{
    // Taken before the send's answer: a later send that fails first still follows this one.
    const qint64 order = actions ? actions->nextPromptOrder() : 0;
    const bool sent = co_await std::move(send);
    if (sent || !actions)
        co_return;
    actions->keepUnsentPrompt(sessionId, text, order);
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

// The words given back into one field that still stand at its head as they were put there, in
// their order; forgotten once the field is emptied (sent, or cleared by the user).
class GivenBackWords : public QObject
{
public:
    explicit GivenBackWords(QPlainTextEdit *field)
        : QObject(field)
    {
        setObjectName(u"given-back-words"_s);
        connect(field, &QPlainTextEdit::textChanged, this, [this, field] {
            if (field->document()->isEmpty())
                prompts.clear();
        });
    }

    static GivenBackWords *of(QPlainTextEdit *field)
    {
        if (auto *words = field->findChild<GivenBackWords *>(u"given-back-words"_s, Qt::FindDirectChildrenOnly))
            return words;
        return new GivenBackWords(field);
    }

    QString text() const
    {
        QStringList texts;
        for (const UnsentPrompt &prompt : prompts)
            texts << prompt.text;
        return texts.join(u'\n');
    }

    QList<UnsentPrompt> prompts;
};

} // namespace

void giveBackInto(QPlainTextEdit *field, const QList<UnsentPrompt> &prompts)
{
    if (!field)
        return;
    QList<UnsentPrompt> given;
    for (const UnsentPrompt &prompt : prompts)
        if (!prompt.text.isEmpty())
            given << prompt;
    if (given.isEmpty())
        return;
    GivenBackWords *words = GivenBackWords::of(field);
    const QString typed = fieldText(field);
    // What follows the words given back: the user's own text, on lines of its own.
    QString after;
    const QString standing = words->text();
    if (!words->prompts.isEmpty() && (typed == standing || typed.startsWith(standing + u'\n'))) {
        after = typed.mid(standing.size());
    } else {
        // Changed since (or never given any): all of it is the user's now.
        words->prompts.clear();
        after = typed.isEmpty() ? QString() : u'\n' + typed;
    }
    for (const UnsentPrompt &prompt : std::as_const(given)) {
        const auto place = std::upper_bound(words->prompts.begin(), words->prompts.end(), prompt.order,
                                            [](qint64 o, const UnsentPrompt &p) { return o < p.order; });
        words->prompts.insert(place, prompt);
    }
    const QString text = words->text() + after;
    const QList<UnsentPrompt> kept = words->prompts;
    if (typed.isEmpty()) {
        setFieldText(field, text);
        words->prompts = kept; // setting the text empties the field on its way
        field->moveCursor(QTextCursor::End);
        return;
    }
    // The user's place moves with their text. Kept as numbers: a cursor would follow the edit
    // itself and land past the end.
    const int anchor = field->textCursor().anchor();
    const int position = field->textCursor().position();
    const int lengthBefore = field->document()->characterCount();
    setFieldText(field, text);
    words->prompts = kept;
    const int shift = field->document()->characterCount() - lengthBefore;
    QTextCursor place(field->document());
    place.setPosition(std::clamp(anchor + shift, 0, field->document()->characterCount() - 1));
    place.setPosition(std::clamp(position + shift, 0, field->document()->characterCount() - 1),
                      QTextCursor::KeepAnchor);
    field->setTextCursor(place);
}

void giveBackInto(QPlainTextEdit *field, const QString &text)
{
    if (!field)
        return;
    qint64 last = 0;
    if (auto *words = field->findChild<GivenBackWords *>(u"given-back-words"_s, Qt::FindDirectChildrenOnly);
        words && !words->prompts.isEmpty())
        last = words->prompts.last().order;
    giveBackInto(field, QList<UnsentPrompt>{UnsentPrompt{last + 1, text}});
}

} // namespace nbd
