/*
 * Holds the answers to a pending question set while the user pages through it. Drafts are stored
 * per question id. choose() and setCustom() edit the current question's draft, and previous() and
 * next() only move the index. skip() and continueFlow() move forward and submit on the last
 * question. submit() accepts only when every question is answered or skipped, then turns each
 * draft into a QuestionAnswer.
 */
#include "UI/Composer/QuestionFlow.h"

#include "Domain/Trimming.h"

#include <algorithm>
#include <charconv>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// Writes ASCII digits whatever the locale. The 24-byte buffer holds any long long, which needs at
// most 20 characters with its sign.
QString decimal(qsizetype value)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value));
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

bool isBlank(const QString &text)
{
    return text::trimWhitespaceAndNewlines(text).isEmpty();
}

} // namespace

OptionDisplay optionDisplay(const QString &label)
{
    // The first suffix that matches is cut off; for example "Yes (Recommended)" gives {"Yes",
    // true}.
    for (QStringView suffix : {u" (Recommended)", u"（推荐）", u" (推荐)"}) {
        if (label.endsWith(suffix))
            return {label.chopped(suffix.size()), true};
    }
    return {label, false};
}

void QuestionFlow::setQuestion(PendingQuestion question)
{
    const bool sameRequest = question.id == m_question.id;
    m_question = std::move(question);
    if (!sameRequest) {
        m_index = 0;
        m_drafts.clear();
        m_feedback.reset();
        return;
    }
    // Only the index is pulled back inside the set. For example, index 4 with an update of 3
    // questions gives 2, and an empty set gives 0.
    m_index = std::clamp<qsizetype>(m_index, 0, std::max<qsizetype>(0, count() - 1));
}

const PendingQuestion::AskUserQuestion *QuestionFlow::current() const
{
    if (m_index < 0 || m_index >= count())
        return nullptr;
    return &m_question.questions[size_t(m_index)];
}

QuestionDraft QuestionFlow::draft(const PendingQuestion::AskUserQuestion &question) const
{
    // A question with no stored draft gets an empty one: nothing selected, no text, not skipped.
    return m_drafts.value(question.id);
}

bool QuestionFlow::answered(const PendingQuestion::AskUserQuestion &question) const
{
    const QuestionDraft d = draft(question);
    // Custom text made only of whitespace and newlines does not count as an answer.
    return !d.selected.empty() || !isBlank(d.custom);
}

bool QuestionFlow::isSelected(const PendingQuestion::AskUserQuestion &question, const QString &label) const
{
    const QuestionDraft d = draft(question);
    return std::find(d.selected.begin(), d.selected.end(), label) != d.selected.end();
}

QString QuestionFlow::counterText() const
{
    return decimal(m_index + 1) + u" / "_s + decimal(count());
}

void QuestionFlow::store(const PendingQuestion::AskUserQuestion &question, QuestionDraft draft)
{
    m_drafts.insert(question.id, std::move(draft));
}

void QuestionFlow::choose(const QString &label)
{
    const PendingQuestion::AskUserQuestion *question = current();
    if (!question)
        return;
    QuestionDraft d = draft(*question);
    // Multi-select toggles the label: it is removed if present, otherwise appended, so the
    // selection keeps the order of choosing. Single-select replaces the selection, clears the
    // typed text and moves on to the next question unless this is the last.
    if (question->multiSelect) {
        const auto end = std::remove(d.selected.begin(), d.selected.end(), label);
        if (end != d.selected.end())
            d.selected.erase(end, d.selected.end());
        else
            d.selected.push_back(label);
    } else {
        d.selected = {label};
        d.custom.clear();
    }
    // Choosing an option undoes an earlier skip.
    d.skipped = false;
    const bool multi = question->multiSelect;
    store(*question, std::move(d));
    m_feedback.reset();
    if (!multi && m_index < count() - 1)
        ++m_index;
}

void QuestionFlow::setCustom(const QString &text)
{
    const PendingQuestion::AskUserQuestion *question = current();
    if (!question)
        return;
    // Starts from a fresh draft. Under single-select, typing drops the selection, while
    // multi-select keeps its ticks. Either way the skip flag is cleared.
    QuestionDraft d;
    if (question->multiSelect)
        d.selected = draft(*question).selected;
    d.custom = text;
    store(*question, std::move(d));
    m_feedback.reset();
}

std::optional<QuestionFlow::Submission> QuestionFlow::skip()
{
    const PendingQuestion::AskUserQuestion *question = current();
    // With no current question, which means an empty set, skipping submits at once, and an empty
    // set submits with no answers.
    if (!question)
        return submit();
    store(*question, QuestionDraft{{}, {}, true});
    m_feedback.reset();
    if (m_index >= count() - 1)
        return submit();
    ++m_index;
    return std::nullopt;
}

std::optional<QuestionFlow::Submission> QuestionFlow::continueFlow()
{
    const PendingQuestion::AskUserQuestion *question = current();
    if (!question)
        return submit();
    // An unanswered question keeps the index where it is and shows the message. Nothing is
    // submitted.
    if (!answered(*question)) {
        m_feedback = unansweredFeedback.toString();
        return std::nullopt;
    }
    if (m_index >= count() - 1)
        return submit();
    ++m_index;
    m_feedback.reset();
    return std::nullopt;
}

void QuestionFlow::previous()
{
    if (m_index >= 1) {
        --m_index;
        m_feedback.reset();
    }
}

void QuestionFlow::next()
{
    if (m_index < count() - 1) {
        ++m_index;
        m_feedback.reset();
    }
}

std::optional<QuestionFlow::Submission> QuestionFlow::submit()
{
    Submission submission;
    for (qsizetype i = 0; i < count(); ++i) {
        const PendingQuestion::AskUserQuestion &question = m_question.questions[size_t(i)];
        // The pager jumps to the first open question. For example, with three questions and only
        // the second open, the index becomes 1 and nothing is sent.
        if (!answered(question) && !draft(question).skipped) {
            m_index = i;
            m_feedback = incompleteFeedback.toString();
            return std::nullopt;
        }
    }
    for (const PendingQuestion::AskUserQuestion &question : m_question.questions) {
        const QuestionDraft d = draft(question);
        const QString trimmed = text::trimWhitespaceAndNewlines(d.custom).toString();
        QuestionAnswer answer;
        answer.id = question.id;
        // Trimmed typed text comes first. Single-select sends only the text, and multi-select
        // sends the text along with its ticks. With no text, the selection is sent, which is empty
        // for a skipped question.
        if (!trimmed.isEmpty()) {
            answer.custom = trimmed;
            if (question.multiSelect)
                answer.selected = d.selected;
        } else {
            answer.selected = d.selected;
        }
        submission.answers.push_back(std::move(answer));
    }
    return submission;
}

} // namespace nbd
