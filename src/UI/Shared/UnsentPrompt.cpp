#include "UI/Shared/UnsentPrompt.h"

#include "UI/Shared/PromptEdit.h"

#include <QPlainTextEdit>
#include <QTextCursor>

namespace nbd {

QCoro::Task<void> giveBackUnsentPrompt(QCoro::Task<bool> send, QPointer<QPlainTextEdit> field, QString text,
                                       std::function<bool()> stillAddressed)
{
    const bool sent = co_await std::move(send);
    if (sent || !field || !field->toPlainText().isEmpty() || (stillAddressed && !stillAddressed()))
        co_return;
    // A prompt field holds long lines in pieces; given back whole, a pasted log would be one.
    if (auto *prompt = qobject_cast<PromptEdit *>(field.data()))
        prompt->setText(text);
    else
        field->setPlainText(text);
    field->moveCursor(QTextCursor::End);
}

} // namespace nbd
