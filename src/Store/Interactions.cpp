/*
 * Keeps the approvals and questions the host is waiting on, fed by the route* handlers for the
 * host's frames, and sends the user's answers in coroutines that report failures through
 * StoreErrors. Several pieces of state are shared across answers. m_answersInFlight counts sends
 * per request, m_answered records accepted ones, and m_refusals keeps the host's refusal text,
 * pruned whenever a list changes. m_resolved, a bounded first-in-first-out set, stops a request
 * that is already resolved from being listed again. Each send calls answerStarted() before the
 * await and answerFinished() after it, then either drops the request, keeps its refusal, or
 * reports the failure. clear() resets everything when a connection closes.
 */
#include "Store/Interactions.h"

#include "Connection/ConnectionController.h"
#include "Store/FieldAssign.h"
#include "Store/StoreErrors.h"

#include <QPointer>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace nbd {

namespace {

// Preserves order; an empty vector gives an empty array.
JSONValue stringArray(const std::vector<QString> &values)
{
    JSONValue::Elements elements;
    elements.reserve(values.size());
    for (const QString &value : values)
        elements.emplace_back(value);
    return JSONValue::array(std::move(elements));
}

// The host read the answer and did not take it; its reason, when it gave one.
std::optional<std::optional<QString>> refusalOf(std::exception_ptr error)
{
    // Rethrowing is how the failure is classified. A RespondRejectedError gives an engaged outer
    // optional holding the host's reason, which may itself be empty. Any other failure gives
    // nothing, meaning "not a refusal", so "refused without words" stays distinct from "not
    // refused".
    try {
        std::rethrow_exception(error);
    } catch (const RespondRejectedError &refused) {
        return refused.hostReason();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

Interactions::Interactions(std::weak_ptr<const bool> alive, ConnectionController *connection, StoreErrors *errors,
                           QObject *parent)
    : QObject(parent)
    , m_alive(std::move(alive))
    , m_connection(connection)
    , m_errors(errors)
{
}

void Interactions::setPendingApprovals(std::vector<PendingApproval> value)
{
    // Refusals are pruned and the signal sent only on a real change, so a refusal outlives its
    // request only until the next list change.
    if (assignChanged(m_pendingApprovals, std::move(value))) {
        pruneRefusals();
        Q_EMIT pendingApprovalsChanged();
    }
}

void Interactions::setPendingQuestions(std::vector<PendingQuestion> value)
{
    if (assignChanged(m_pendingQuestions, std::move(value))) {
        pruneRefusals();
        Q_EMIT pendingQuestionsChanged();
    }
}

void Interactions::clear()
{
    // Going through the setters makes the list signals fire whenever a list was not already empty.
    setPendingApprovals({});
    setPendingQuestions({});
    m_answered.clear();
    m_resolved.clear();
    m_resolvedOrder.clear();
    // The signal is emitted only when there was something to drop.
    if (!m_refusals.isEmpty()) {
        m_refusals.clear();
        Q_EMIT refusalsChanged();
    }
}

std::optional<QString> Interactions::refusal(const QString &id) const
{
    const auto it = m_refusals.constFind(id);
    if (it == m_refusals.cend())
        return std::nullopt;
    return it.value();
}

void Interactions::setRefusal(const QString &id, std::optional<QString> reason)
{
    // An empty or whitespace-only reason is replaced by fixed text, so every stored refusal has
    // words; for example " " trims to empty and becomes refusedWithoutReasonText().
    QString text = reason.value_or(QString()).trimmed();
    if (text.isEmpty())
        text = refusedWithoutReasonText();
    const auto it = m_refusals.constFind(id);
    // Repeating the same words changes nothing and emits nothing.
    if (it != m_refusals.cend() && it.value() == text)
        return;
    m_refusals.insert(id, text);
    Q_EMIT refusalsChanged();
}

void Interactions::pruneRefusals()
{
    if (m_refusals.isEmpty())
        return;
    // Refusal ids may belong to either kind of request, so the ids of both lists are gathered.
    QSet<QString> listed;
    for (const PendingApproval &a : m_pendingApprovals)
        listed.insert(a.id);
    for (const PendingQuestion &q : m_pendingQuestions)
        listed.insert(q.id);
    bool changed = false;
    // erase() returns the next iterator, which lets entries be removed while walking.
    for (auto it = m_refusals.begin(); it != m_refusals.end();) {
        if (listed.contains(it.key())) {
            ++it;
        } else {
            it = m_refusals.erase(it);
            changed = true;
        }
    }
    if (changed)
        Q_EMIT refusalsChanged();
}

bool Interactions::dismissRefused(const QString &id)
{
    // Only a refused request may be put away this way; nothing is sent to the host.
    if (!m_refusals.contains(id))
        return false;
    // The refusal map does not record which kind the id is, so the id is taken out of both lists.
    std::vector<PendingApproval> approvals = m_pendingApprovals;
    std::erase_if(approvals, [&](const PendingApproval &a) { return a.id == id; });
    setPendingApprovals(std::move(approvals));
    removePendingQuestion(id);
    pruneRefusals();
    return true;
}

QString Interactions::approvalNoLongerPendingText()
{
    return u"这项审批已处理或已失效"_s;
}

QString Interactions::questionNoLongerPendingText()
{
    return u"这个问题已处理或已失效"_s;
}

QString Interactions::refusedWithoutReasonText()
{
    return u"Host 未接受这个回答"_s;
}

void Interactions::answerStarted(const QString &rpcId)
{
    // Counts concurrent sends; two quick presses on one request leave a count of 2.
    ++m_answersInFlight[rpcId];
}

bool Interactions::answerFinished(const QString &rpcId, bool accepted)
{
    // The count is decremented and the entry erased at zero. For example, with two presses the
    // first to finish goes from 2 to 1, so the other send is still seen in flight.
    if (auto it = m_answersInFlight.find(rpcId); it != m_answersInFlight.end() && --*it <= 0)
        m_answersInFlight.erase(it);
    // This is computed before this send's own acceptance is recorded, so a send never counts as
    // "another" answer to itself.
    const bool other = m_answersInFlight.contains(rpcId) || m_answered.contains(rpcId);
    if (accepted) {
        // Bounded by what one connection asks; cleared with the lists.
        m_answered.insert(rpcId);
    }
    return other;
}

// ---- Frames -----------------------------------------------------------------------------

namespace {

// The prefixes keep approval and question keys apart in one set. Approvals are keyed by session
// and approval id, questions by rpcId.
QString approvalKey(const QString &sessionId, const QString &approvalId)
{
    return u"a\n"_s + sessionId + u'\n' + approvalId;
}

QString questionKey(const QString &rpcId)
{
    return u"q\n"_s + rpcId;
}

} // namespace

void Interactions::noteResolved(const QString &key)
{
    // Duplicates are skipped so that the order deque holds each key once, and eviction stays in
    // step with the set.
    if (m_resolved.contains(key))
        return;
    m_resolved.insert(key);
    m_resolvedOrder.push_back(key);
    // Oldest first: adding key 4097 evicts the earliest one.
    if (int(m_resolvedOrder.size()) > kResolvedKept) {
        m_resolved.remove(m_resolvedOrder.front());
        m_resolvedOrder.pop_front();
    }
}

void Interactions::routeApprovalRequested(const ServerRequest &frame, const JSONValue &payload)
{
    // A payload that does not parse is dropped without a word.
    std::optional<ApprovalRequest> request = ApprovalRequest::fromJson(payload);
    if (!request)
        return;
    // A second delivery with the same rpcId, or a request the host already said is resolved, is
    // not listed.
    const bool known = std::any_of(m_pendingApprovals.begin(), m_pendingApprovals.end(),
                                   [&](const PendingApproval &a) { return a.id == frame.rpcId; });
    if (known || m_resolved.contains(approvalKey(request->sessionId, request->approvalId)))
        return;
    PendingApproval approval;
    approval.id = frame.rpcId;
    approval.rpcId = frame.rpcId;
    approval.sessionId = std::move(request->sessionId);
    approval.approvalId = std::move(request->approvalId);
    approval.toolName = std::move(request->toolName);
    approval.callId = std::move(request->callId);
    approval.reason = std::move(request->reason);
    // Appended in place: an arrival does not copy the approvals already waiting.
    m_pendingApprovals.push_back(std::move(approval));
    Q_EMIT pendingApprovalsChanged();
}

void Interactions::routeApprovalResolved(const JSONValue &payload)
{
    const std::optional<ApprovalResolution> resolution = ApprovalResolution::fromJson(payload);
    if (!resolution)
        return;
    // Noted before the removal so that a late copy of the request, arriving on an older stream, is
    // refused by routeApprovalRequested.
    noteResolved(approvalKey(resolution->sessionId, resolution->approvalId));
    // The list is edited as a copy so that the setter compares it, prunes refusals and emits only
    // if something was actually removed.
    std::vector<PendingApproval> approvals = m_pendingApprovals;
    std::erase_if(approvals, [&](const PendingApproval &a) {
        return a.sessionId == resolution->sessionId && a.approvalId == resolution->approvalId;
    });
    setPendingApprovals(std::move(approvals));
}

void Interactions::routeQuestionRequested(const ServerRequest &frame, const JSONValue &payload)
{
    // Unlike approvals, parsing here yields a value every time; a request with no questions is
    // handled below.
    QuestionRequest request = QuestionRequest::fromJson(payload);
    PendingQuestion pending;
    pending.id = frame.rpcId;
    pending.rpcId = frame.rpcId;
    pending.sessionId = std::move(request.sessionId);
    pending.questions = std::move(request.questions);
    if (pending.questions.empty()) {
        // Nothing to ask the user, but the host waits for an answer all the same: it is told
        // no, the way a question the user closes is.
        if (!frame.rpcId.isEmpty())
            cancelQuestion(pending);
        return;
    }
    // Handed on once: a request the host wrote to an old and a new stream during a hand-over
    // is one question, answered once.
    const bool known = !pending.rpcId.isEmpty()
                       && std::any_of(m_pendingQuestions.begin(), m_pendingQuestions.end(),
                                      [&](const PendingQuestion &q) { return q.rpcId == pending.rpcId; });
    if (known || m_resolved.contains(questionKey(pending.rpcId)))
        return;
    m_pendingQuestions.push_back(std::move(pending));
    Q_EMIT pendingQuestionsChanged();
}

void Interactions::routeQuestionResolved(const JSONValue &payload)
{
    const std::optional<QuestionResolution> resolution = QuestionResolution::fromJson(payload);
    if (!resolution)
        return;
    // Questions are keyed by their rpcId alone.
    noteResolved(questionKey(resolution->questionRpcId));
    std::vector<PendingQuestion> questions = m_pendingQuestions;
    std::erase_if(questions, [&](const PendingQuestion &q) { return q.rpcId == resolution->questionRpcId; });
    setPendingQuestions(std::move(questions));
}

// ---- Answers ----------------------------------------------------------------------------

void Interactions::answerApproval(const PendingApproval &approval, bool allowed)
{
    // Without a wire nothing is sent and nothing is reported, so the approval stays listed.
    const std::optional<WireClient> client = m_connection->wire();
    if (!client)
        return;
    const JSONValue value = JSONValue::object({
        {u"sessionId"_s, approval.sessionId},
        {u"approvalId"_s, approval.approvalId},
        {u"outcome"_s, allowed ? u"allowed-once"_s : u"rejected"_s},
    });
    const JSONValue envelope = ClientResponse{approval.rpcId, value}.toJson();
    // Not awaited: the task runs on its own and answerApproval returns at once.
    runAnswerApproval(*client, envelope, approval);
}

QCoro::Task<void> Interactions::runAnswerApproval(WireClient client, JSONValue envelope, PendingApproval approval)
{
    // Both guards are read after the await, because the object or the store may be destroyed while
    // the send is pending.
    QPointer<Interactions> self(this);
    const std::weak_ptr<const bool> alive = m_alive;
    std::exception_ptr failure;
    // Registered before the await, so another send of the same request finishing first sees this
    // one in flight.
    answerStarted(approval.rpcId);
    try {
        co_await client.respondRaw(envelope);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired() || !self)
        co_return;
    // A send counts as accepted only when respondRaw did not throw.
    const bool answeredElsewhere = answerFinished(approval.rpcId, !failure);
    const std::optional<std::optional<QString>> refused = failure ? refusalOf(failure) : std::nullopt;
    // A refusal after this client's answer went through (a double press, another surface, a
    // request re-sent by a new stream) only says what is known: the host waits no more.
    const bool settledHere = refused && m_answered.contains(approval.rpcId);
    // There are three outcomes. Success, or a refusal arriving after this client's earlier answer
    // went through, falls through to removal. A failure while another send is pending is left
    // silent. Any other failure keeps the approval listed and is reported.
    if (failure && !settledHere) {
        // Another answer of the same request is on its way: that one decides, and reports.
        if (answeredElsewhere)
            co_return;
        // The approval stays listed so that the user can answer it again, or put it away
        // once the host refused.
        const bool listed = std::any_of(m_pendingApprovals.begin(), m_pendingApprovals.end(),
                                        [&](const PendingApproval &a) { return a.id == approval.id; });
        if (refused && listed)
            setRefusal(approval.id, *refused);
        // The failure is reported even when the approval is no longer listed; only the signal
        // depends on it being listed.
        m_errors->reportFailure(u"审批响应失败："_s, failure);
        if (listed) {
            // The dereference holds because refused and listed together mean setRefusal() has just
            // stored text for this id.
            Q_EMIT answerNotTaken(approval.id, refused ? u"Host 未接受："_s + *refusal(approval.id)
                                                       : u"审批响应失败："_s + describeError(failure));
        }
        co_return;
    }
    // The list is rebuilt in its original order, dropping only the entry matching all three ids.
    std::vector<PendingApproval> remaining;
    for (const PendingApproval &pending : m_pendingApprovals) {
        if (pending.rpcId == approval.rpcId && pending.sessionId == approval.sessionId
            && pending.approvalId == approval.approvalId)
            continue;
        remaining.push_back(pending);
    }
    setPendingApprovals(std::move(remaining));
}

void Interactions::answerQuestion(const PendingQuestion &question, std::vector<QuestionAnswer> answers)
{
    const std::optional<WireClient> client = m_connection->wire();
    if (!client)
        return;
    // Each answer becomes an object with id and selected; custom is added only when present.
    JSONValue::Elements elements;
    elements.reserve(answers.size());
    for (const QuestionAnswer &answer : answers) {
        JSONValue element = JSONValue::object({{u"id"_s, answer.id}, {u"selected"_s, stringArray(answer.selected)}});
        if (answer.custom)
            element = element.with(u"custom"_s, *answer.custom);
        elements.push_back(std::move(element));
    }
    const JSONValue answerObject = JSONValue::object({{u"answers"_s, JSONValue::array(std::move(elements))}});
    const JSONValue value = JSONValue::object({{u"sessionId"_s, question.sessionId}, {u"answer"_s, answerObject}});
    // Every real answer gets a failure prefix, so its failures are always reported.
    runAnswerQuestion(*client, ClientResponse{question.rpcId, value}.toJson(), question.id, u"回答未送达："_s);
}

void Interactions::cancelQuestion(const PendingQuestion &question)
{
    const std::optional<WireClient> client = m_connection->wire();
    if (!client)
        return;
    // A cancel sends an error result instead of an answer. The envelope is built by hand as a
    // client-response carrying result.ok false.
    const JSONValue error = JSONValue::object({
        {u"code"_s, u"cancelled"_s},
        {u"message"_s, u"cancelled by user"_s},
        {u"details"_s, JSONValue::emptyObject()},
    });
    const JSONValue result = JSONValue::object({{u"ok"_s, false}, {u"error"_s, error}});
    const JSONValue envelope = JSONValue::object({
        {u"type"_s, u"client-response"_s},
        {u"rpcId"_s, question.rpcId},
        {u"result"_s, result},
    });
    // A set with no questions is never listed: the user asked for nothing, so hears nothing.
    const bool listed = std::any_of(m_pendingQuestions.begin(), m_pendingQuestions.end(),
                                    [&](const PendingQuestion &q) { return q.id == question.id; });
    // Without a prefix, as for an unlisted set with no questions, a failed cancel is reported to
    // nobody.
    runAnswerQuestion(*client, envelope, question.id, listed ? std::optional(u"取消问题未送达："_s) : std::nullopt);
}

QCoro::Task<void> Interactions::runAnswerQuestion(WireClient client, JSONValue envelope, QString questionId,
                                                  std::optional<QString> failurePrefix)
{
    QPointer<Interactions> self(this);
    const std::weak_ptr<const bool> alive = m_alive;
    std::exception_ptr failure;
    // Counting is keyed by the question id, which routeQuestionRequested sets equal to its rpcId,
    // so wasAnswered(rpcId) matches.
    answerStarted(questionId);
    try {
        co_await client.respondRaw(envelope);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired() || !self)
        co_return;
    const bool answeredElsewhere = answerFinished(questionId, !failure);
    const std::optional<std::optional<QString>> refused = failure ? refusalOf(failure) : std::nullopt;
    const bool settledHere = refused && m_answered.contains(questionId);
    if (failure && !settledHere) {
        if (answeredElsewhere)
            co_return;
        // The host may still wait: the question stays listed, its card with what the user
        // chose, so that it can be answered again, or put away once the host refused.
        const bool listed = std::any_of(m_pendingQuestions.begin(), m_pendingQuestions.end(),
                                        [&](const PendingQuestion &q) { return q.id == questionId; });
        if (refused && listed)
            setRefusal(questionId, *refused);
        // A refusal becomes a transient error carrying the host's words, and any other failure is
        // reported with the prefix. Both happen only while the question is still listed.
        if (failurePrefix && listed) {
            if (refused)
                m_errors->setTransientError(u"Host 未接受："_s + *refusal(questionId));
            else
                m_errors->reportFailure(*failurePrefix, failure);
        }
        co_return;
    }
    // Reached on success or on a refusal after this client's own answer went through.
    removePendingQuestion(questionId);
}

void Interactions::removePendingQuestion(const QString &questionId)
{
    // Rebuilt in order; the setter emits and prunes only if the id was present.
    std::vector<PendingQuestion> remaining;
    for (const PendingQuestion &pending : m_pendingQuestions) {
        if (pending.id != questionId)
            remaining.push_back(pending);
    }
    setPendingQuestions(std::move(remaining));
}

} // namespace nbd
