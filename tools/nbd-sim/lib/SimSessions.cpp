/*
 * Keeps one numbered event log per session id and answers the two history methods from it. The
 * builders in events make {type, data} drafts; append stamps each with the next seq and stores it
 * as {event, view?}, while appendAndPush, repush, pushEvent, setProjection and pushSubscribed send
 * frames through the host on the chosen stream. The constructor registers answer as the handler of
 * both history methods, so the host must not call them once this object is gone. answer resolves
 * the session, applies the configured fault, and otherwise serves historyPage, which slices the
 * log backwards from beforeSeq.
 */
#include "SimSessions.h"

#include "Domain/ProtocolNames.h"

#include <algorithm>

namespace nbd::sim {

using namespace Qt::StringLiterals;

namespace events {

namespace {

JSONValue obj(std::initializer_list<std::pair<QString, JSONValue>> members)
{
    return JSONValue::object(members);
}

JSONValue textPart(const QString &text)
{
    return obj({{u"type"_s, u"text"_s}, {u"text"_s, text}});
}

// "turn" and "step" always come first, then the extra members in the order given: turnStepData(2,
// 1, {{"callId", "c1"}}) gives {"turn": 2, "step": 1, "callId": "c1"}.
JSONValue turnStepData(qint64 turn, qint64 step, JSONValue::Members more = {})
{
    JSONValue::Members members{{u"turn"_s, JSONValue(turn)}, {u"step"_s, JSONValue(step)}};
    for (auto &m : more)
        members.push_back(std::move(m));
    return JSONValue::object(std::move(members));
}

} // namespace

// A draft has no "seq" or "time"; append adds both when it logs the draft.
JSONValue draft(const QString &type, JSONValue data)
{
    return obj({{u"type"_s, type}, {u"data"_s, std::move(data)}});
}

JSONValue userMessage(const QString &id, const QString &text)
{
    return draft(u"user/message"_s, obj({{u"id"_s, id}, {u"content"_s, JSONValue::array({textPart(text)})}}));
}

JSONValue turnStart(qint64 turn)
{
    return draft(u"turn/start"_s, obj({{u"turn"_s, JSONValue(turn)}}));
}

JSONValue stepStart(qint64 turn, qint64 step)
{
    return draft(names::stepStartEvent.toString(), turnStepData(turn, step));
}

// Every streaming builder below goes through here, so each chunk object sits under names::chunkKey
// inside the turn and step data of an "assistant/chunk" draft.
JSONValue chunk(qint64 turn, qint64 step, JSONValue chunkObject)
{
    return draft(u"assistant/chunk"_s,
                 turnStepData(turn, step, {{names::chunkKey.toString(), std::move(chunkObject)}}));
}

JSONValue blockStart(qint64 turn, qint64 step, qint64 index, const QString &kind)
{
    return chunk(turn, step,
                 obj({{u"type"_s, u"block-start"_s},
                      {u"index"_s, JSONValue(index)},
                      {names::blockStartKindKey.toString(), kind}}));
}

JSONValue textDelta(qint64 turn, qint64 step, qint64 index, const QString &text)
{
    return chunk(turn, step, obj({{u"type"_s, u"text-delta"_s}, {u"index"_s, JSONValue(index)}, {u"text"_s, text}}));
}

JSONValue reasoningDelta(qint64 turn, qint64 step, qint64 index, const QString &text)
{
    return chunk(turn, step,
                 obj({{u"type"_s, u"reasoning-delta"_s}, {u"index"_s, JSONValue(index)}, {u"text"_s, text}}));
}

JSONValue toolCallDelta(qint64 turn, qint64 step, qint64 index, const QString &callId, const QString &name,
                        const QString &argumentsDelta)
{
    return chunk(turn, step,
                 obj({{u"type"_s, names::toolCallDeltaChunk.toString()},
                      {u"index"_s, JSONValue(index)},
                      {u"id"_s, callId},
                      {u"name"_s, name},
                      {u"argumentsDelta"_s, argumentsDelta}}));
}

JSONValue blockEndText(qint64 turn, qint64 step, qint64 index, const QString &text)
{
    return chunk(turn, step,
                 obj({{u"type"_s, u"block-end"_s},
                      {u"index"_s, JSONValue(index)},
                      {u"block"_s, obj({{u"type"_s, u"text"_s}, {u"text"_s, text}})}}));
}

// Usage and finish chunks always carry index 0, whatever blocks the step has opened.
JSONValue usageChunk(qint64 turn, qint64 step, qint64 inputTokens, qint64 outputTokens)
{
    return chunk(turn, step,
                 obj({{u"type"_s, u"usage"_s},
                      {u"index"_s, JSONValue(0)},
                      {u"usage"_s, obj({{u"inputTokens"_s, JSONValue(inputTokens)},
                                        {u"outputTokens"_s, JSONValue(outputTokens)}})}}));
}

JSONValue finishChunk(qint64 turn, qint64 step)
{
    return chunk(turn, step, obj({{u"type"_s, u"finish"_s}, {u"index"_s, JSONValue(0)}}));
}

// The text part is added only when text is non-empty, so a step with only tool calls has only
// tool-call parts. Each tool call's arguments are the literal string "{}", whatever arguments the
// matching toolCall event carries.
JSONValue assistantMessage(qint64 turn, qint64 step, const QString &text,
                           const std::vector<std::pair<QString, QString>> &toolCalls)
{
    JSONValue::Elements content;
    if (!text.isEmpty())
        content.push_back(textPart(text));
    for (const auto &[id, name] : toolCalls)
        content.push_back(obj({{u"type"_s, names::toolCallContentType.toString()},
                               {u"id"_s, id},
                               {u"name"_s, name},
                               {names::toolCallArgumentsKey.toString(), u"{}"_s}}));
    return draft(u"assistant/message"_s,
                 turnStepData(turn, step,
                              {{u"message"_s, obj({{u"content"_s, JSONValue::array(std::move(content))}})}}));
}

JSONValue toolCall(qint64 turn, qint64 step, const QString &callId, const QString &name, const QString &arguments)
{
    return draft(u"tool/call"_s,
                 turnStepData(turn, step, {{u"callId"_s, callId}, {u"name"_s, name}, {u"arguments"_s, arguments}}));
}

JSONValue toolResult(qint64 turn, qint64 step, const QString &callId, const QString &text, bool isError)
{
    const JSONValue part = obj({{u"type"_s, u"tool-result"_s},
                                {u"toolCallId"_s, callId},
                                {u"isError"_s, JSONValue(isError)},
                                {u"content"_s, JSONValue::array({textPart(text)})}});
    // The result travels as a one-part message: a tool-result part whose own content is a single
    // text part, with isError passed through.
    return draft(names::toolResultEvent.toString(),
                 turnStepData(turn, step, {{u"message"_s, obj({{u"content"_s, JSONValue::array({part})}})}}));
}

JSONValue turnEnd(qint64 turn, const QString &reason)
{
    // The reason is wrapped as {"kind": reason}, not sent as a bare string.
    return draft(u"turn/end"_s, obj({{u"turn"_s, JSONValue(turn)}, {u"reason"_s, obj({{u"kind"_s, reason}})}}));
}

JSONValue sessionTitle(const QString &title)
{
    return draft(u"session/title"_s, obj({{u"title"_s, title}}));
}

JSONValue toolView(const QString &forWhat, JSONValue view)
{
    return obj({{u"for"_s, forWhat}, {u"view"_s, std::move(view)}});
}

} // namespace events

SimSessions::SimSessions(SimHost &host, Stream stream)
    : m_host(host)
    , m_stream(stream)
{
    // Both handlers capture this and differ only in the subagent flag, which decides how answer
    // finds the session.
    m_host.setHandler(names::sessionHistoryMethod.toString(),
                      [this](const LoggedRequest &request) { return answer(request, false); });
    m_host.setHandler(names::subagentHistoryMethod.toString(),
                      [this](const LoggedRequest &request) { return answer(request, true); });
}

qint64 SimSessions::append(const QString &sessionId, JSONValue draft, std::optional<JSONValue> view)
{
    // operator[] creates an empty log on first use, so a session's first event gets seq 1. Each
    // append raises lastSeq by exactly one, which keeps the numbering contiguous for historyPage.
    Log &log = m_logs[sessionId];
    const qint64 seq = ++log.lastSeq;
    JSONValue event = draft.with(u"seq"_s, JSONValue(seq));
    // Time defaults to the seq as a double (event 3 gets time 3.0) only when the event has none; a
    // given time is kept.
    if (!event.contains(u"time"))
        event = event.with(u"time"_s, JSONValue(double(seq)));
    if (!event.contains(u"data"))
        event = event.with(u"data"_s, JSONValue::emptyObject());
    JSONValue::Members entry{{u"event"_s, event}};
    if (view)
        entry.emplace_back(u"view"_s, *view);
    log.entries.push_back(JSONValue::object(std::move(entry)));
    return seq;
}

qint64 SimSessions::appendAndPush(const QString &sessionId, JSONValue draft, std::optional<JSONValue> view)
{
    const qint64 seq = append(sessionId, std::move(draft), view);
    // The just-appended event is looked up again by its seq, so the pushed frame carries exactly
    // the stored entry.
    repush(sessionId, seq);
    return seq;
}

void SimSessions::repush(const QString &sessionId, qint64 seq)
{
    // operator[] on the hash inserts an empty log for an unknown session. The scan is linear; a
    // seq that is not in the log pushes nothing. Each entry is assumed to have an event with a
    // seq, which append ensures.
    const Log &log = m_logs[sessionId];
    for (const JSONValue &entry : log.entries) {
        const JSONValue *event = entry.find(u"event");
        if (event->find(u"seq")->toInt() == seq) {
            const JSONValue *view = entry.find(u"view");
            pushEvent(sessionId, *event, view ? std::optional<JSONValue>(*view) : std::nullopt);
            return;
        }
    }
}

void SimSessions::pushEvent(const QString &sessionId, JSONValue event, std::optional<JSONValue> view)
{
    // The log is left untouched; the frame is {sessionId, event, view?}.
    JSONValue::Members payload{{u"sessionId"_s, JSONValue(sessionId)}, {u"event"_s, std::move(event)}};
    if (view)
        payload.emplace_back(u"view"_s, *view);
    m_host.pushFrame(m_stream, u"session/event"_s, JSONValue::object(std::move(payload)));
}

void SimSessions::setProjection(const QString &sessionId, const QString &key, JSONValue value, bool push)
{
    // A later value for the same key replaces the earlier one, and the value is stored even when
    // push is false.
    m_logs[sessionId].projections.insert_or_assign(key, value);
    if (push) {
        const JSONValue payload = JSONValue::object(
            {{u"sessionId"_s, JSONValue(sessionId)}, {u"key"_s, JSONValue(key)}, {u"value"_s, value}});
        m_host.pushFrame(m_stream, u"session/projection"_s, payload);
    }
}

void SimSessions::pushSubscribed(const QString &sessionId, std::optional<qint64> lastSeq)
{
    const JSONValue payload =
        JSONValue::object({{u"sessionId"_s, JSONValue(sessionId)},
                           {u"lastSeq"_s, JSONValue(lastSeq.value_or(this->lastSeq(sessionId)))}});
    m_host.pushFrame(m_stream, u"session/subscribed"_s, payload);
}

void SimSessions::setSubagentLog(const QString &parentSessionId, const QString &childSessionId,
                                 const QString &logSessionId)
{
    // The newline-joined key must match the one answer builds from the request.
    m_subagentLogs.insert(parentSessionId + u'\n' + childSessionId, logSessionId);
}

qint64 SimSessions::lastSeq(const QString &sessionId) const
{
    // constFind keeps this lookup from creating a log, unlike operator[].
    const auto it = m_logs.constFind(sessionId);
    return it == m_logs.cend() ? 0 : it->lastSeq;
}

std::vector<JSONValue> SimSessions::entries(const QString &sessionId) const
{
    // QHash::value yields a default Log for an unknown session, so the result is then empty.
    return m_logs.value(sessionId).entries;
}

std::map<QString, JSONValue> SimSessions::projections(const QString &sessionId) const
{
    return m_logs.value(sessionId).projections;
}

JSONValue SimSessions::historyPage(const QString &sessionId, int maxMessages, std::optional<qint64> beforeSeq) const
{
    const Log log = m_logs.value(sessionId);
    // Numbers are contiguous from 1: the entry of seq n is at index n - 1.
    const qint64 end = std::clamp<qint64>(beforeSeq ? *beforeSeq - 1 : log.lastSeq, 0, qint64(log.entries.size()));
    // With 10 entries, beforeSeq 8 and maxMessages 3: end is 7 and begin is 4, so the page holds
    // seqs 5 to 7 and hasMore is true. Without beforeSeq, end is lastSeq (10). beforeSeq 1 gives
    // end 0: an empty page with hasMore false. A negative maxMessages counts as 0.
    const qint64 begin = std::max<qint64>(0, end - std::max(maxMessages, 0));
    JSONValue::Elements page(log.entries.begin() + begin, log.entries.begin() + end);
    JSONValue::Members members{{u"events"_s, JSONValue::array(std::move(page))}, {u"hasMore"_s, JSONValue(begin > 0)}};
    // Only the first page (no beforeSeq) carries projections, stamped with asOfSeq = lastSeq. They
    // are listed in key order because the store is a std::map.
    if (!beforeSeq) {
        JSONValue::Members values;
        for (const auto &[key, value] : log.projections)
            values.emplace_back(key, value);
        members.emplace_back(u"projections"_s,
                             JSONValue::object({{u"asOfSeq"_s, JSONValue(log.lastSeq)},
                                                {u"values"_s, JSONValue::object(std::move(values))}}));
    }
    return JSONValue::object(std::move(members));
}

Reply SimSessions::answer(const LoggedRequest &request, bool subagent) const
{
    const JSONValue &payload = request.payload;
    // A missing or non-string member reads as an empty string, which counts as an unknown session
    // below.
    auto stringOf = [&payload](QStringView key) {
        const JSONValue *v = payload.find(key);
        return v && v->isString() ? *v->stringPtr() : QString();
    };
    // For subagents, an unregistered parent and child pair gives an empty id and so the error. A
    // known id with no log is not an error: it gets an empty page.
    const QString sessionId =
        subagent ? m_subagentLogs.value(stringOf(u"parentSessionId") + u'\n' + stringOf(u"childSessionId"))
                 : stringOf(u"sessionId");
    // This check comes before the fault switch, so an unknown session gets this error whatever
    // fault is set.
    if (sessionId.isEmpty())
        return Reply::error(u"invalid_request"_s, u"unknown session"_s);
    const JSONValue *max = payload.find(names::historyMaxMessagesKey);
    const JSONValue *before = payload.find(names::historyBeforeSeqKey);
    // A beforeSeq that toInt cannot read counts as absent, and so as a request for the first page.
    const std::optional<qint64> beforeSeq = before ? before->toInt() : std::nullopt;

    Reply reply;
    switch (m_fault) {
    // Hang and Drop return at once, so the configured delay never applies to them.
    case HistoryFault::Hang:
        return Reply::never();
    case HistoryFault::Drop:
        return Reply::drop();
    case HistoryFault::Error:
        reply = Reply::error(u"history_unavailable"_s, u"history is not available"_s);
        break;
    case HistoryFault::EmptyPage:
        reply =
            Reply::value(JSONValue::object({{u"events"_s, JSONValue::array({})}, {u"hasMore"_s, JSONValue(false)}}));
        break;
    case HistoryFault::Gap:
    case HistoryFault::None: {
        // A missing max asks for 0 entries and gives an empty page, unless m_pageEntries is set,
        // which overrides whatever the client asked.
        const int asked = int(max ? max->toInt().value_or(0) : 0);
        JSONValue page = historyPage(sessionId, m_pageEntries.value_or(asked), beforeSeq);
        // Gap affects only older pages (beforeSeq given). It removes the last element, the page's
        // newest event, and leaves hasMore as historyPage computed it.
        if (m_fault == HistoryFault::Gap && beforeSeq) {
            JSONValue::Elements events(page.find(u"events")->elements().begin(),
                                       page.find(u"events")->elements().end());
            if (!events.empty())
                events.pop_back();
            page = page.with(u"events"_s, JSONValue::array(std::move(events)));
        }
        reply = Reply::value(std::move(page));
        break;
    }
    }
    // The delay applies to the Error, EmptyPage, Gap and None replies alike.
    return m_delayMs > 0 ? reply.delayed(m_delayMs) : reply;
}

} // namespace nbd::sim
