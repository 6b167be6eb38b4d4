#include "Session/TranscriptFoldDetail.h"

#include "Domain/Graphemes.h"
#include "Domain/ProtocolNames.h"
#include "Domain/Trimming.h"

#include <QHash>
#include <QLocale>
#include <QSet>

#include <algorithm>
#include <cstring>

namespace nbd {

using namespace folding;

namespace {

// ---- Side state -----------------------------------------------------------------------------

std::vector<TodoItem> parseTodos(std::span<const JSONValue> elements)
{
    std::vector<TodoItem> todos;
    for (const JSONValue &element : elements) {
        const QString *content = stringMember(element, u"content");
        const QString *status = stringMember(element, u"status");
        // Entries lacking a string content or status are skipped rather than defaulted, so the
        // list can be shorter than the array.
        if (content && status)
            todos.push_back(TodoItem{*content, *status});
    }
    return todos;
}

GoalProjection goalProjection(GoalSnapshot snapshot, const JSONValue &object)
{
    // Rounds and both timestamps default to 0 when absent. The timestamps are read as numbers, so
    // fractional values are kept.
    GoalProjection g;
    g.goal = std::move(snapshot);
    g.roundsStarted = intMember(object, u"roundsStarted").value_or(0);
    g.createdAt = numberMember(object, u"createdAt").value_or(0);
    g.updatedAt = numberMember(object, u"updatedAt").value_or(0);
    return g;
}

void applyTurnEnd(const JSONValue &data, FoldState &s)
{
    const auto turn = intMember(data, u"turn");
    // A turn end with no turn number is dropped entirely.
    if (!turn)
        return;
    // An absent or non-object reason, or one whose kind is not a known word, still finishes the
    // turn, with reason `unknown`.
    const TurnEndReason reason = TranscriptFold::parseTurnEndReason(data.find(u"reason"));
    const qsizetype row = Rows::ensureTurn(*turn, s);
    // The status is written only when the position from `ensureTurn` resolves to a turn row.
    if (TurnItem *t = Rows::turnAt(s, row))
        t->status = TurnStatus::finished(reason);
}

void applyPlanRequest(const JSONValue &data, FoldState &s)
{
    const QString *name = stringMember(data, u"name");
    // Only a command named "plan" matters; every other command leaves the plan flags alone.
    if (!name || *name != u"plan")
        return;
    const QString *args = stringMember(data, u"args");
    // Missing args, or anything other than "off" after trimming, asks for plan mode on.
    const bool requestOn = !(args && text::trimWhitespaceAndNewlines(*args) == u"off");
    // Pending marks a request that differs from the current mode. For example, with plan active,
    // args " off\n" set pending to true, while a second plain "plan" sets it back to false.
    s.planPending = requestOn != s.planActive;
}

void appendCompactionNotice(const JSONValue &data, qint64 seq, FoldState &s)
{
    qint64 start = 0;
    qint64 end = 0;
    if (const JSONValue *range = objectMember(data, names::compactionRangeKey)) {
        start = intMember(*range, names::compactionRangeStartKey).value_or(0);
        end = intMember(*range, names::compactionRangeEndKey).value_or(0);
    }
    QStringList parts;
    // A range whose length does not fit 64 bits says nothing useful: leave it out.
    qint64 hidden = 0;
    // The builtin (GCC/Clang) reports overflow instead of wrapping. For example, start 10 and end
    // 250 give 240 hidden messages. An end at or before the start adds no part.
    if (!__builtin_sub_overflow(end, start, &hidden) && hidden > 0)
        parts << QStringLiteral("隐藏了约 ") + QString::number(hidden) + QStringLiteral(" 条历史消息");
    // A missing, zero or negative token count adds no part.
    if (const auto tokens = intMember(data, u"shadowedTokenCount"); tokens && *tokens > 0)
        parts << QStringLiteral("约 ") + QString::number(*tokens) + QStringLiteral(" tokens");
    const QString summary = TranscriptFold::extractText(elementsOf(arrayMember(data, u"summary")));
    // The summary is cut at a grapheme boundary within `kSummaryCharacters`. The second result
    // decides whether an ellipsis follows the shown prefix.
    const auto [cut, full] = Graphemes::prefixEnd(summary, kSummaryCharacters);
    const QString taken = summary.left(cut);
    if (!taken.isEmpty())
        parts << QStringLiteral("摘要：") + taken + (full ? QStringLiteral("…") : QString());

    NoticeItem notice;
    // The id is tied to the event seq, which `fold` admits only once per state.
    notice.id = QStringLiteral("n-") + QString::number(seq);
    notice.icon = QStringLiteral("scissors");
    notice.text = QStringLiteral("上下文压缩检查点");
    notice.seq = seq;
    // With no parts, detail stays absent rather than becoming an empty string.
    if (!parts.isEmpty())
        notice.detail = parts.join(QStringLiteral(" · "));
    notice.tint = NoticeTint::info;
    Rows::appendRow(s, std::move(notice));
}

void appendUnknownEventNotice(const SessionEvent &event, FoldState &s)
{
    NoticeItem notice;
    // The notice carries the raw type string, so an unrecognised type is visible in the
    // transcript.
    notice.id = QStringLiteral("n-") + QString::number(event.seq);
    notice.icon = QStringLiteral("questionmark.diamond");
    notice.text = QStringLiteral("未知事件类型：") + event.type;
    notice.seq = event.seq;
    Rows::appendRow(s, std::move(notice));
}

enum class EventKind {
    TurnStart,
    StepStart,
    AssistantChunk,
    AssistantMessage,
    UserMessage,
    ToolCall,
    ToolResult,
    TurnEnd,
    TodoWrite,
    GoalChange,
    SessionTitle,
    CompactionSummary,
    PlanMode,
    CommandRun,
    PermissionPreset,
    SandboxMode,
    AgentPresetSelected,
    SubagentDescriptor,
    // `Ignored` separates known but invisible events from unknown types, which produce a notice.
    Ignored, // known events the transcript does not show
};

// Event types ordered by length, then by their UTF-16 units: a lookup compares lengths
// mostly, and never hashes the type.
class EventKinds
{
public:
    EventKinds()
    {
        // The table stores views, not copies, so each inserted type must outlive the table; the
        // literals here have static storage.
        const auto insert = [this](QStringView type, EventKind kind) { m_kinds.push_back({type, kind}); };
        insert(u"turn/start", EventKind::TurnStart);
        insert(names::stepStartEvent, EventKind::StepStart);
        insert(u"assistant/chunk", EventKind::AssistantChunk);
        insert(u"assistant/message", EventKind::AssistantMessage);
        insert(u"user/message", EventKind::UserMessage);
        insert(u"tool/call", EventKind::ToolCall);
        insert(names::toolResultEvent, EventKind::ToolResult);
        insert(u"turn/end", EventKind::TurnEnd);
        insert(u"step/end", EventKind::Ignored);
        insert(names::todoWriteEvent, EventKind::TodoWrite);
        insert(u"goal/change", EventKind::GoalChange);
        insert(u"session/title", EventKind::SessionTitle);
        insert(u"compaction/summary", EventKind::CompactionSummary);
        insert(u"plan/mode", EventKind::PlanMode);
        insert(names::commandRunEvent, EventKind::CommandRun);
        insert(u"permission/preset", EventKind::PermissionPreset);
        insert(names::sandboxModeEvent, EventKind::SandboxMode);
        insert(u"agent-preset/selected", EventKind::AgentPresetSelected);
        insert(u"subagent/descriptor", EventKind::SubagentDescriptor);
        for (QStringView type : {u"approval/asked",
                                 u"approval/decided",
                                 u"approval/policy",
                                 u"request/header",
                                 u"request/context",
                                 u"session/end-seed",
                                 u"command/done",
                                 u"feedback/record",
                                 u"agent/inbox/spliced",
                                 u"session/title-llm-request",
                                 u"compaction/start",
                                 u"compaction/end",
                                 u"compaction/prune",
                                 u"schedule/change",
                                 u"tool/code-dispatch",
                                 u"tool/code-dispatch-start",
                                 u"tool-workflow/run-start",
                                 u"tool-workflow/agent-start",
                                 u"tool-workflow/agent-end",
                                 u"tool-workflow/run-end",
                                 u"llm/retry",
                                 u"llm/retry-started",
                                 u"web/nimbrel-search-llm-request",
                                 u"hook/invoked",
                                 u"hook/result"})
            insert(type, EventKind::Ignored);
        // Sorting once lets `find` binary-search. Length decides first, so "plan/mode" (9 units)
        // sorts before "turn/start" (10).
        std::sort(m_kinds.begin(), m_kinds.end(), [](const Entry &a, const Entry &b) { return less(a.type, b.type); });
    }

    std::optional<EventKind> find(QStringView type) const noexcept
    {
        // `lower_bound` gives the first entry not less than the wanted type. Only an entry with
        // the same length and identical units counts as a match.
        const auto it = std::lower_bound(m_kinds.begin(), m_kinds.end(), type,
                                         [](const Entry &e, QStringView wanted) { return less(e.type, wanted); });
        if (it == m_kinds.end() || it->type.size() != type.size()
            || std::memcmp(it->type.data(), type.data(), size_t(type.size()) * sizeof(char16_t)) != 0)
            return std::nullopt;
        return it->kind;
    }

private:
    struct Entry
    {
        QStringView type;
        EventKind kind;
    };

    static bool less(QStringView a, QStringView b) noexcept
    {
        // Equal lengths compare raw bytes with `memcmp`. That is a consistent total order, which
        // is all the sort and `lower_bound` need, even though it need not match numeric code-unit
        // order.
        if (a.size() != b.size())
            return a.size() < b.size();
        return std::memcmp(a.data(), b.data(), size_t(a.size()) * sizeof(char16_t)) < 0;
    }

    std::vector<Entry> m_kinds;
};

const EventKinds &eventKinds()
{
    // The table is built on first use; C++11 makes this static's initialisation thread-safe.
    static const EventKinds kinds;
    return kinds;
}

bool replacesSurface(const std::optional<JSONValue> &surfaceOp)
{
    // A missing or non-object surface op never counts as a replacement.
    if (!surfaceOp || !surfaceOp->isObject())
        return false;
    const QString *op = stringMember(*surfaceOp, u"op");
    return op && *op == names::replaceSurfaceOp;
}

// A tool view is either the presentation or an object carrying it under "view".
std::optional<JSONValue> presentationOf(const std::optional<JSONValue> &view)
{
    // A non-object view, or an object without "view", is passed on unchanged.
    if (view && view->isObject()) {
        if (const JSONValue *inner = view->find(u"view"))
            return *inner;
    }
    return view;
}

void recordSeq(qint64 seq, FoldState &s)
{
    s.seenSeqs.insert(seq);
    // `lastSeq` only ever grows, so an event arriving out of order never moves it back.
    s.lastSeq = std::max(s.lastSeq, seq);
}

} // namespace

// ---- Public operations ---------------------------------------------------------------------

void TranscriptFold::fold(const SessionEvent &event, const std::optional<JSONValue> &view, FoldState &state)
{
    // The duplicate check comes before anything else, so a repeated seq leaves the state,
    // including `lastSeq`, untouched.
    if (state.seenSeqs.contains(event.seq))
        return;
    recordSeq(event.seq, state);
    // An event that replaces a surface is marked seen but changes nothing else here.
    if (replacesSurface(event.surfaceOp))
        return;

    static const JSONValue emptyData = JSONValue::emptyObject();
    // Non-object data is read as an empty object, so every member lookup simply finds nothing.
    const JSONValue &data = event.data.isObject() ? event.data : emptyData;
    const auto kind = eventKinds().find(event.type);
    if (!kind) {
        // Only an explicit `ignorable` of true suppresses the notice; an absent or false value
        // still produces one.
        if (event.ignorable != std::optional<bool>(true))
            appendUnknownEventNotice(event, state);
        return;
    }

    switch (*kind) {
    case EventKind::TurnStart:
        if (const auto turn = intMember(data, u"turn")) {
            state.todos.clear();
            Rows::ensureTurn(*turn, state);
        }
        break;
    case EventKind::StepStart: {
        const auto turn = intMember(data, u"turn");
        const auto step = intMember(data, u"step");
        // A step is created only when both numbers are present.
        if (turn && step)
            Rows::ensureStep(*turn, *step, state);
        break;
    }
    case EventKind::AssistantChunk:
        applyChunk(data, event.seq, state);
        break;
    case EventKind::AssistantMessage:
        applyAssistantMessage(data, event.seq, event.sourceEventSeqs, state);
        break;
    case EventKind::UserMessage:
        applyUserMessage(data, event.seq, state);
        break;
    case EventKind::ToolCall:
        applyToolCall(data, event.seq, presentationOf(view), state);
        break;
    case EventKind::ToolResult:
        applyToolResult(data, event.seq, presentationOf(view), state);
        break;
    case EventKind::TurnEnd:
        applyTurnEnd(data, state);
        break;
    case EventKind::TodoWrite:
        state.todos = parseTodos(elementsOf(arrayMember(data, u"todos")));
        break;
    case EventKind::GoalChange:
        applyGoalChange(data, state);
        break;
    case EventKind::SessionTitle:
        if (const QString *title = stringMember(data, u"title"))
            state.title = *title;
        break;
    case EventKind::CompactionSummary:
        appendCompactionNotice(data, event.seq, state);
        break;
    case EventKind::PlanMode:
        // A missing `active` reads as off, and any mode report settles an outstanding request.
        state.planActive = boolMember(data, u"active").value_or(false);
        state.planPending = false;
        break;
    case EventKind::CommandRun:
        applyPlanRequest(data, state);
        break;
    case EventKind::PermissionPreset:
        state.permissionPreset = optStringMember(data, u"preset");
        break;
    case EventKind::SandboxMode:
        state.sandboxMode = optStringMember(data, u"mode");
        break;
    case EventKind::AgentPresetSelected:
        state.agentPreset = optStringMember(data, u"agentPreset");
        break;
    case EventKind::SubagentDescriptor:
        // Both fields are replaced together from the same event.
        state.subagentMode = optStringMember(data, u"mode");
        state.subagentLabel = optStringMember(data, u"label");
        break;
    case EventKind::Ignored:
        break;
    }
}

// Records what a final assistant message makes redundant. If the message lists source seqs, only
// those are covered; otherwise every chunk of its turn and step is. The result is false when
// nothing is covered.
bool TranscriptFold::CoveredChunks::add(const SessionEvent &event)
{
    // A message that replaces a surface covers no chunks.
    if (event.type != u"assistant/message" || replacesSurface(event.surfaceOp))
        return false;
    if (event.sourceEventSeqs && !event.sourceEventSeqs->empty()) {
        for (qint64 seq : *event.sourceEventSeqs)
            m_seqs.insert(seq);
        return true;
    }
    const auto turn = intMember(event.data, u"turn");
    const auto step = intMember(event.data, u"step");
    if (!turn || !step)
        return false;
    // The pair stands for every chunk of that step, whatever its seq.
    m_steps.insert(StepKey{*turn, *step});
    return true;
}

bool TranscriptFold::CoveredChunks::covers(const SessionEvent &event) const
{
    // Only assistant chunks that carry both a turn and a step number can be covered.
    if (event.type != u"assistant/chunk")
        return false;
    const auto turn = intMember(event.data, u"turn");
    const auto step = intMember(event.data, u"step");
    return turn && step && covers(event.seq, StepKey{*turn, *step});
}

std::optional<SessionEvent> TranscriptFold::coveredRemainder(const SessionEvent &chunk)
{
    // Only a plain object chunk from which `coveredCallId` extracts a call produces a remainder.
    if (chunk.type != u"assistant/chunk" || replacesSurface(chunk.surfaceOp) || !chunk.data.isObject())
        return std::nullopt;
    const std::optional<CoveredCallId> call = coveredCallId(chunk.data);
    if (!call)
        return std::nullopt;
    SessionEvent rest;
    rest.type = chunk.type;
    rest.seq = chunk.seq;
    rest.time = chunk.time;
    // The remainder keeps just the call's turn, step, index and id as a tool-call delta, dropping
    // the rest of the chunk. Seq and time are copied, so dedupe and ordering still apply to it.
    rest.data = JSONValue::object(
        {{QStringLiteral("turn"), JSONValue(call->turn)},
         {QStringLiteral("step"), JSONValue(call->step)},
         {names::chunkKey.toString(), JSONValue::object({{QStringLiteral("type"), names::toolCallDeltaChunk.toString()},
                                                         {QStringLiteral("index"), JSONValue(call->index)},
                                                         {QStringLiteral("id"), call->id}})}});
    return rest;
}

std::vector<const HistoryEntry *> TranscriptFold::sortedBySeq(const std::vector<HistoryEntry> &entries)
{
    // The result points into `entries`, so that vector must outlive it and stay unchanged.
    std::vector<const HistoryEntry *> sorted;
    sorted.reserve(entries.size());
    for (const HistoryEntry &entry : entries)
        sorted.push_back(&entry);
    // A stable sort keeps equal seqs in input order, and `fold` then applies only the first of
    // them.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const HistoryEntry *a, const HistoryEntry *b) { return a->event.seq < b->event.seq; });
    return sorted;
}

bool TranscriptFold::foldUncovered(const std::vector<const HistoryEntry *> &entries, const CoveredChunks &covered,
                                   FoldState &state, const std::atomic<bool> *cancelled)
{
    for (const HistoryEntry *entry : entries) {
        // Cancellation is polled before each event with relaxed ordering. Returning false leaves
        // the state holding whatever was folded so far.
        if (cancelled && cancelled->load(std::memory_order_relaxed))
            return false;
        const SessionEvent &event = entry->event;
        if (covered.covers(event)) {
            // The seq is checked here as well as in `fold`, because covered chunks bypass `fold`.
            if (state.seenSeqs.contains(event.seq))
                continue;
            // Still seen, so a live copy of the chunk is dropped as a duplicate.
            recordSeq(event.seq, state);
            // A covered chunk that replaces a surface is recorded as seen but not applied.
            if (!replacesSurface(event.surfaceOp))
                applyCoveredChunk(event.data, event.seq, state);
            continue;
        }
        std::optional<JSONValue> view;
        // An entry without an attached view folds with no view.
        if (entry->view)
            view = entry->view->view;
        fold(event, view, state);
    }
    return true;
}

void TranscriptFold::foldHistory(const std::vector<HistoryEntry> &events, FoldState &state,
                                 const std::atomic<bool> *cancelled)
{
    // Two passes are needed because a final message can follow its chunks in seq order. Every
    // message must be registered before any chunk is folded.
    const std::vector<const HistoryEntry *> sorted = sortedBySeq(events);
    // A final message makes the chunks it names, or else its whole step's chunks, redundant.
    CoveredChunks covered;
    for (const HistoryEntry *entry : sorted) {
        if (cancelled && cancelled->load(std::memory_order_relaxed))
            return;
        covered.add(entry->event);
    }
    // The return value is unused; a cancellation here still leaves the partial fold in `state`.
    foldUncovered(sorted, covered, state, cancelled);
}

void TranscriptFold::applyProjection(const QString &key, const JSONValue &value, FoldState &state)
{
    // The key is recorded even when the value turns out unusable or the key is not recognised.
    state.projectionKeys.insert(key);

    if (key == u"goal") {
        const JSONValue *goal = value.isObject() ? objectMember(value, u"goal") : nullptr;
        auto snapshot = goal ? parseGoal(*goal) : std::nullopt;
        // A missing or unparseable goal clears `state.goal`, whereas a goal/change event with a
        // bad goal leaves it unchanged.
        if (snapshot)
            state.goal = goalProjection(std::move(*snapshot), value);
        else
            state.goal.reset();
    } else if (key == u"title") {
        state.title = value.string();
    } else if (key == u"todos") {
        state.todos = parseTodos(value.elements());
    } else if (key == u"tokenUsage") {
        state.usage = parseProjectedTokenUsage(value.isObject() ? &value : nullptr);
    } else if (key == u"sessionStats") {
        static const JSONValue emptyObject = JSONValue::emptyObject();
        // A non-object value gives counters of 0 and absent timings, and still replaces the
        // previous stats.
        const JSONValue &object = value.isObject() ? value : emptyObject;
        SessionStats stats;
        stats.turns = intMember(object, names::statsTurnsKey).value_or(0);
        stats.steps = intMember(object, names::statsStepsKey).value_or(0);
        stats.llmMs = intMember(object, names::statsLlmMsKey).value_or(0);
        stats.toolMs = intMember(object, names::statsToolMsKey).value_or(0);
        stats.ttftMs = intMember(object, names::statsTtftMsKey);
        stats.ttftSteps = intMember(object, names::statsTtftStepsKey);
        stats.decodeMs = intMember(object, names::statsDecodeMsKey);
        stats.decodeTokens = intMember(object, names::statsDecodeTokensKey);
        state.stats = stats;
    } else if (key == u"plan") {
        state.planActive = boolMember(value, u"active").value_or(false);
        // Unlike the plan/mode event, the projection supplies pending directly; missing flags read
        // as false.
        state.planPending = boolMember(value, u"pending").value_or(false);
    } else if (key == u"permissions") {
        // A non-object value, or one without a current string, keeps the previous permissions
        // unchanged.
        if (!value.isObject())
            return;
        std::vector<PermissionOption> options;
        for (const JSONValue &element : elementsOf(arrayMember(value, u"options"))) {
            const QString *optionValue = stringMember(element, names::permissionOptionValueKey);
            const QString *name = stringMember(element, u"name");
            // Options lacking a string value or name are skipped, not defaulted.
            if (!optionValue || !name)
                continue;
            options.push_back(PermissionOption{*optionValue, *name, optStringMember(element, u"description")});
        }
        const QString *current = stringMember(value, names::permissionCurrentKey);
        if (!current)
            return;
        state.permissions = PermissionState{std::move(options), *current};
        // The current value also becomes the preset, as a permission/preset event would set it.
        state.permissionPreset = *current;
    } else if (key == u"subagent") {
        state.subagentMode = optStringMember(value, u"mode");
        state.subagentLabel = optStringMember(value, u"label");
    }
}

void TranscriptFold::applyGoalChange(const JSONValue &data, FoldState &state)
{
    const QString *kind = stringMember(data, u"kind");
    // The payload must repeat the kind "goal/change" as well as carry an op, or the event is
    // ignored.
    if (!kind || *kind != u"goal/change")
        return;
    const QString *op = stringMember(data, names::goalChangeOpKey);
    if (!op)
        return;
    // A clear needs no goal object. Any other op counts only when the goal parses, so a malformed
    // update keeps the old goal.
    if (*op == u"clear") {
        state.goal.reset();
        return;
    }
    const JSONValue *goal = objectMember(data, u"goal");
    auto snapshot = goal ? parseGoal(*goal) : std::nullopt;
    if (!snapshot)
        return;
    state.goal = goalProjection(std::move(*snapshot), data);
}

std::optional<GoalSnapshot> TranscriptFold::parseGoal(const JSONValue &object)
{
    const QString *id = stringMember(object, u"id");
    // Id, revision, objective and phase are all required; missing any one of them yields no goal.
    if (!id)
        return std::nullopt;
    const auto revision = intMember(object, u"revision");
    if (!revision)
        return std::nullopt;
    const QString *objective = stringMember(object, names::goalObjectiveKey);
    if (!objective)
        return std::nullopt;
    const QString *phase = stringMember(object, u"phase");
    if (!phase)
        return std::nullopt;
    GoalSnapshot g;
    g.id = *id;
    g.revision = *revision;
    g.objective = *objective;
    g.phase = *phase;
    // The message is preferred over the code. Without either string, the reason stays absent even
    // when the object exists.
    if (const JSONValue *blocked = objectMember(object, u"blockedReason")) {
        if (const QString *message = stringMember(*blocked, u"message"))
            g.blockedReason = *message;
        else if (const QString *code = stringMember(*blocked, u"code"))
            g.blockedReason = *code;
    }
    g.maxGoalRounds = intMember(object, u"maxGoalRounds");
    return g;
}

TurnEndReason TranscriptFold::parseTurnEndReason(const JSONValue *reason)
{
    // For example, a reason of {"kind":"max-tokens"} gives `maxTokens`, while a bare string or an
    // unrecognised kind gives `unknown`.
    if (!reason || !reason->isObject())
        return TurnEndReason::unknown;
    const QString *kind = stringMember(*reason, u"kind");
    if (!kind)
        return TurnEndReason::unknown;
    return turnEndReasonFromHostWord(*kind).value_or(TurnEndReason::unknown);
}

std::optional<TokenUsage> TranscriptFold::parseProjectedTokenUsage(const JSONValue *usage)
{
    if (!usage || !usage->isObject())
        return std::nullopt;
    // The projection may split out the uncached input; that figure is the one shown.
    auto input = intMember(*usage, u"uncachedInputTokens");
    // The total input is used only when no uncached figure is found.
    if (!input)
        input = intMember(*usage, u"inputTokens");
    return tokenUsageWithInput(*usage, input);
}

std::optional<BlockItem> TranscriptFold::parseContentBlock(const JSONValue &block, qint64 fallbackIndex)
{
    const QString *type = stringMember(block, u"type");
    // A block without a type, or with any type not handled below, yields nothing.
    if (!type)
        return std::nullopt;
    BlockItem b;
    // A block without its own index takes the caller's `fallbackIndex`.
    b.index = intMember(block, u"index").value_or(fallbackIndex);
    if (*type == u"text" || *type == u"reasoning") {
        b.kind = *type == u"text" ? BlockKind::text : BlockKind::reasoning;
        if (const QString *text = stringMember(block, u"text"))
            b.text = *text;
    } else if (*type == names::toolCallContentType) {
        b.kind = BlockKind::toolCall;
        b.toolCallId = optStringMember(block, u"id");
        b.toolName = optStringMember(block, u"name");
        if (const QString *arguments = stringMember(block, names::toolCallArgumentsKey))
            b.arguments = *arguments;
    } else if (*type == u"tool-result") {
        // A tool-result block becomes a toolCall-kind block carrying result fields. Its name is
        // set present but empty, and its id comes from "toolCallId", not "id".
        b.kind = BlockKind::toolCall;
        b.toolCallId = optStringMember(block, u"toolCallId");
        b.toolName = QString();
        b.resultText = extractText(elementsOf(arrayMember(block, u"content")));
        b.resultIsError = boolMember(block, u"isError").value_or(false);
    } else {
        return std::nullopt;
    }
    return b;
}

QString TranscriptFold::extractText(std::span<const JSONValue> parts)
{
    QString text;
    bool first = true;
    // Only text parts with a string text count, joined by newlines. For example, text "a", an
    // image, then text "b" give "a\nb", and no text parts give an empty string.
    for (const JSONValue &part : parts) {
        const QString *type = stringMember(part, u"type");
        if (!type || *type != u"text")
            continue;
        const QString *partText = stringMember(part, u"text");
        if (!partText)
            continue;
        if (first) {
            // A single part keeps sharing the event's string.
            text = *partText;
            first = false;
        } else {
            text.append(u'\n').append(*partText);
        }
    }
    return text;
}

std::vector<ImageAttachmentRef> TranscriptFold::extractImages(std::span<const JSONValue> parts)
{
    std::vector<ImageAttachmentRef> images;
    for (const JSONValue &part : parts) {
        const QString *type = stringMember(part, u"type");
        if (!type || *type != u"image")
            continue;
        const JSONValue *attachment = objectMember(part, u"attachment");
        if (!attachment)
            continue;
        const QString *attachmentId = stringMember(*attachment, u"attachmentId");
        const QString *mediaType = stringMember(*attachment, u"mediaType");
        // An image part is skipped unless its attachment has both an id and a media type.
        if (!attachmentId || !mediaType)
            continue;
        ImageAttachmentRef ref;
        ref.attachmentId = *attachmentId;
        ref.mediaType = *mediaType;
        // A missing size or dimension becomes 0 rather than dropping the image.
        ref.bytes = intMember(*attachment, u"bytes").value_or(0);
        ref.width = intMember(*attachment, u"width").value_or(0);
        ref.height = intMember(*attachment, u"height").value_or(0);
        ref.name = optStringMember(*attachment, u"name");
        images.push_back(std::move(ref));
    }
    return images;
}

} // namespace nbd
