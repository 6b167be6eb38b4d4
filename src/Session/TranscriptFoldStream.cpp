/*
 * Folds the recorded events of a session into FoldState as transcript rows. Assistant stream
 * chunks build each step's blocks one piece at a time, addressed by turn, step and block index. A
 * final assistant message then replaces the step's blocks, and each tool call in it keeps the
 * result and views its streamed block had already gathered. Tool calls and results find their
 * block by call id through the Rows helpers, which keep s.rowIndex current whenever a block or its
 * id changes. A result whose call has no block joins one shared orphan notice row.
 */
#include "Session/TranscriptFoldDetail.h"

#include "Domain/ProtocolNames.h"
#include "Domain/Trimming.h"

#include <QLocale>
#include <QSet>

namespace nbd::folding {

// ---- Assistant stream -------------------------------------------------------------------

// Token counts once the input count is known; the output count is required too.
std::optional<TokenUsage> tokenUsageWithInput(const JSONValue &usage, std::optional<qint64> input)
{
    // Only the input and output counts are required; the cache and reasoning counts stay empty
    // when absent.
    const auto output = intMember(usage, u"outputTokens");
    if (!input || !output)
        return std::nullopt;
    TokenUsage u;
    u.inputTokens = *input;
    u.outputTokens = *output;
    u.cacheReadTokens = intMember(usage, u"cacheReadTokens");
    u.cacheWriteTokens = intMember(usage, u"cacheWriteTokens");
    u.reasoningTokens = intMember(usage, names::reasoningTokensKey);
    return u;
}

namespace {

std::optional<TokenUsage> parseTokenUsage(const JSONValue *usage)
{
    // A missing member, a non-object or an empty object gives no usage at all.
    if (!usage || !usage->isObject() || usage->size() == 0)
        return std::nullopt;
    return tokenUsageWithInput(*usage, intMember(*usage, u"inputTokens"));
}

// Overwrites the block already at (turn, step, index) with a fully parsed one; when the stream
// never opened that block, nothing happens and nothing is created.
void setBlock(qint64 turn, qint64 step, qint64 index, BlockItem block, FoldState &s)
{
    const auto ref = Rows::findExistingBlock(turn, step, index, s);
    if (!ref.block)
        return;
    // The block keeps its earliest seq: a block started at seq 5 and ended at seq 9 stays at 5, so
    // it does not move in the transcript.
    block.seq = std::min(block.seq, ref.block->seq);
    // The old id is taken out before the assignment overwrites it, so blockChanged can unlink it
    // from the call index.
    std::optional<QString> oldId = std::move(ref.block->toolCallId);
    *ref.block = std::move(block);
    // The block's position within the step is found by pointer difference from the start of the
    // blocks vector.
    Rows::blockChanged(s, ref.row, *ref.step, ref.block - ref.step->blocks.data(), oldId);
    if (ref.block->toolCallId)
        Rows::noteCall(s.rowIndex, Rows::CallKey(*ref.block->toolCallId), ref.row, ref.step->step);
}

// The block carries the call from now on.
void setCallId(const Rows::BlockRef &ref, const QString &id, FoldState &s)
{
    // Ties the id to the block in three steps: the old id is swapped out, blockChanged is told
    // both the old and new ids, and the call is then noted for this row and step.
    const Rows::CallKey key(id);
    std::optional<QString> oldId = std::exchange(ref.block->toolCallId, id);
    Rows::blockChanged(s, ref.row, *ref.step, ref.block - ref.step->blocks.data(), oldId, &key);
    Rows::noteCall(s.rowIndex, key, ref.row, ref.step->step);
}

// Replaces all of a step's blocks at once, creating the step if it is missing.
void setStepBlocks(qint64 turn, qint64 step, std::vector<BlockItem> blocks, FoldState &s)
{
    const auto ref = Rows::ensureStep(turn, step, s);
    const std::vector<BlockItem> &oldBlocks = ref.step->blocks;
    // The first old block of each call id lends the new one its result and views. A final
    // message mostly repeats the streamed calls in their order: when no id repeats among the
    // old blocks, the old block at the same place, carrying the same id, is that first one.
    const bool distinctIds = Rows::callIdsDistinct(s, ref.row, *ref.step);
    QHash<QString, const BlockItem *> firstOld;
    bool mapped = false;
    // The fast path needs no hash. The full map is built at most once, on the first lookup that
    // misses.
    const auto firstOldOf = [&](size_t at, const QString &id) -> const BlockItem * {
        if (distinctIds && at < oldBlocks.size() && oldBlocks[at].toolCallId == id)
            return &oldBlocks[at];
        if (!mapped) {
            mapped = true;
            firstOld.reserve(qsizetype(oldBlocks.size()));
            for (auto old = oldBlocks.crbegin(); old != oldBlocks.crend(); ++old) {
                if (old->toolCallId)
                    firstOld.insert(*old->toolCallId, &*old); // the earliest is inserted last
            }
        }
        return firstOld.value(id);
    };
    // Ids an old block of this step carried are noted for it already.
    std::vector<bool> noted(blocks.size());
    // Only tool-call blocks with an id inherit anything; text and reasoning blocks are taken as
    // parsed.
    for (size_t at = 0; at < blocks.size(); ++at) {
        BlockItem &block = blocks[at];
        if (block.kind != BlockKind::toolCall || !block.toolCallId)
            continue;
        if (const BlockItem *old = firstOldOf(at, *block.toolCallId)) {
            noted[at] = true;
            // Inherits the earliest seq, plus the result text, the error flag and both views, so
            // results that came in while streaming are not lost.
            block.seq = std::min(block.seq, old->seq);
            block.resultText = old->resultText;
            block.resultIsError = old->resultIsError;
            block.callView = old->callView;
            block.resultView = old->resultView;
        }
    }
    // The old blocks are dropped here, so oldBlocks must not be read after this line.
    ref.step->blocks = std::move(blocks);
    Rows::blocksReplaced(s, ref.row, *ref.step);
    // Calls inherited from an old block are skipped, since their ids are already in the index;
    // every other id is noted now.
    for (size_t at = 0; at < ref.step->blocks.size(); ++at) {
        const BlockItem &block = ref.step->blocks[at];
        if (block.toolCallId && !noted[at])
            Rows::noteCall(s.rowIndex, Rows::CallKey(*block.toolCallId), ref.row, ref.step->step);
    }
}

} // namespace

// Ignores any chunk that lacks a turn, a step, a non-empty chunk object, a type or an index.
void applyChunk(const JSONValue &data, qint64 seq, FoldState &s)
{
    if (data.size() == 0)
        return;
    const auto turn = intMember(data, u"turn");
    if (!turn)
        return;
    const auto step = intMember(data, u"step");
    if (!step)
        return;
    const JSONValue *chunk = objectMember(data, names::chunkKey);
    if (!chunk || chunk->size() == 0)
        return;
    const QString *type = stringMember(*chunk, u"type");
    if (!type)
        return;
    const auto index = intMember(*chunk, u"index");
    if (!index)
        return;

    if (*type == u"block-start") {
        const QString *word = stringMember(*chunk, names::blockStartKindKey);
        // A missing or unknown kind word opens a text block.
        BlockKind kind = BlockKind::text;
        if (word && *word == names::toolCallBlockKind)
            kind = BlockKind::toolCall;
        else if (word && *word == names::reasoningBlockKind)
            kind = BlockKind::reasoning;
        Rows::ensureBlock(*turn, *step, *index, kind, seq, s);
    } else if (*type == u"text-delta" || *type == u"reasoning-delta") {
        const QString *text = stringMember(*chunk, u"text");
        if (!text)
            return;
        const BlockKind kind = *type == u"text-delta" ? BlockKind::text : BlockKind::reasoning;
        // Blocks are matched by index alone: a delta of another kind appends all the same.
        Rows::ensureBlock(*turn, *step, *index, kind, seq, s).block->text.append(*text);
    } else if (*type == names::toolCallDeltaChunk) {
        // The id, name and argument delta are each optional. The arguments build up across deltas,
        // while a later name replaces an earlier one.
        const auto ref = Rows::ensureBlock(*turn, *step, *index, BlockKind::toolCall, seq, s);
        if (const QString *id = stringMember(*chunk, u"id"))
            setCallId(ref, *id, s);
        if (const QString *name = stringMember(*chunk, u"name"))
            ref.block->toolName = *name;
        if (const QString *delta = stringMember(*chunk, u"argumentsDelta"))
            ref.block->arguments.append(*delta);
    } else if (*type == u"block-end") {
        const JSONValue *block = objectMember(*chunk, u"block");
        if (!block)
            return;
        // A block that fails to parse leaves the streamed block as it was.
        auto parsed = TranscriptFold::parseContentBlock(*block, *index);
        if (!parsed)
            return;
        // This seq only counts if it is smaller; setBlock keeps the block's earlier one.
        parsed->seq = seq;
        setBlock(*turn, *step, *index, std::move(*parsed), s);
    } else if (*type == u"usage") {
        // Unlike the final message, a usage chunk whose usage is missing or empty clears s.usage.
        s.usage = parseTokenUsage(objectMember(*chunk, u"usage"));
    }
    // "finish" and any other chunk type change nothing.
}

// Gives the place and id of a tool-call delta chunk that carries an id, and nothing for any other
// chunk or when turn, step, index or id is missing.
std::optional<CoveredCallId> coveredCallId(const JSONValue &data)
{
    const auto turn = intMember(data, u"turn");
    const auto step = intMember(data, u"step");
    const JSONValue *chunk = objectMember(data, names::chunkKey);
    if (!turn || !step || !chunk)
        return std::nullopt;
    const QString *type = stringMember(*chunk, u"type");
    const auto index = intMember(*chunk, u"index");
    const QString *id = stringMember(*chunk, u"id");
    if (!type || *type != names::toolCallDeltaChunk || !index || !id)
        return std::nullopt;
    return CoveredCallId{*turn, *step, *index, *id};
}

void applyCoveredChunk(const JSONValue &data, qint64 seq, FoldState &s)
{
    // The block is opened and numbered as the whole chunk would open it, so that a later
    // announcement or result of the call finds the block the stream built for it.
    if (const std::optional<CoveredCallId> call = coveredCallId(data))
        setCallId(Rows::ensureBlock(call->turn, call->step, call->index, BlockKind::toolCall, seq, s), call->id, s);
}

void applyAssistantMessage(const JSONValue &data, qint64 seq, const std::optional<std::vector<qint64>> &sourceEventSeqs,
                           FoldState &s)
{
    const auto turn = intMember(data, u"turn");
    const auto step = intMember(data, u"step");
    const JSONValue *message = objectMember(data, u"message");
    const JSONValue *content = message ? arrayMember(*message, u"content") : nullptr;
    if (!turn || !step || !content)
        return;

    // The blocks take the place of the first stream event they replace.
    qint64 blockSeq = seq;
    // For example, source seqs {14, 11, 20} place the blocks at 11; with no source seqs they take
    // the message's own seq.
    if (sourceEventSeqs && !sourceEventSeqs->empty())
        blockSeq = *std::min_element(sourceEventSeqs->begin(), sourceEventSeqs->end());

    std::vector<BlockItem> blocks;
    const auto elements = content->elements();
    blocks.reserve(elements.size());
    const JSONValue empty = JSONValue::emptyObject();
    for (size_t p = 0; p < elements.size(); ++p) {
        // A non-object element is parsed as an empty object. The index p is the element's place in
        // the content array, so skipped elements leave gaps rather than shifting later indices.
        const JSONValue &element = elements[p].isObject() ? elements[p] : empty;
        auto block = TranscriptFold::parseContentBlock(element, qint64(p));
        if (!block)
            continue;
        block->seq = blockSeq;
        blocks.push_back(std::move(*block));
    }
    setStepBlocks(*turn, *step, std::move(blocks), s);

    // A message without usable usage keeps the usage already folded.
    if (auto usage = parseTokenUsage(objectMember(data, u"usage")))
        s.usage = std::move(usage);
}

void applyUserMessage(const JSONValue &data, qint64 seq, FoldState &s)
{
    const auto content = elementsOf(arrayMember(data, u"content"));
    QString text = TranscriptFold::extractText(content);
    auto images = TranscriptFold::extractImages(content);
    // A message with neither text nor images adds no row.
    if (text.isEmpty() && images.empty())
        return;
    UserMessageItem item;
    const JSONValue *source = objectMember(data, u"source");
    const QString *kind = source ? stringMember(*source, u"kind") : nullptr;
    if (kind)
        item.sourceKind = *kind;
    if (const QString *id = stringMember(data, u"id"))
        item.id = *id;
    else
        item.id = QStringLiteral("u-") + QString::number(seq);
    item.seq = seq;
    item.text = std::move(text);
    item.images = std::move(images);
    Rows::appendRow(s, std::move(item));
}

// ---- Tool calls and results ---------------------------------------------------------------

void applyToolCall(const JSONValue &data, qint64 seq, const std::optional<JSONValue> &presentation, FoldState &s)
{
    const auto turn = intMember(data, u"turn");
    const auto step = intMember(data, u"step");
    const QString *callId = stringMember(data, u"callId");
    if (!turn || !step || !callId)
        return;
    const auto ref = Rows::ensureStep(*turn, *step, s);
    const QString *name = stringMember(data, u"name");
    const QString *arguments = stringMember(data, u"arguments");

    const Rows::CallKey key(*callId);
    // When a block of this step already carries the call id, it is updated in place. Name and
    // arguments replace the old values only when present, arguments are replaced rather than
    // appended, and noteBlock is called before anything changes.
    if (BlockItem *block = Rows::lastCallBlock(s, ref.row, *ref.step, key)) {
        Rows::noteBlock(s, ref.row, *ref.step, *block);
        block->kind = BlockKind::toolCall;
        block->seq = std::min(block->seq, seq);
        if (name)
            block->toolName = *name;
        if (arguments)
            block->arguments = *arguments;
        if (presentation)
            block->callView = presentation;
        return;
    }

    // A new block goes after every existing index: with indices 0, 1 and 3 it takes 4, and an
    // empty step starts at 0.
    qint64 index = 0;
    if (!ref.step->blocks.empty()) {
        const qint64 maxIndex = Rows::largestIndex(s, ref.row, *ref.step);
        // The largest index cannot grow; the new block then shares it.
        index = maxIndex == kMaxInt64 ? kMaxInt64 : maxIndex + 1;
    }
    BlockItem block;
    block.index = index;
    block.kind = BlockKind::toolCall;
    block.seq = seq;
    block.toolCallId = *callId;
    if (name)
        block.toolName = *name;
    if (arguments)
        block.arguments = *arguments;
    block.callView = presentation;
    Rows::appendBlock(s, ref.row, *ref.step, std::move(block));
    // The call is noted only after appendBlock has placed the block in the step.
    Rows::noteCall(s.rowIndex, key, ref.row, ref.step->step);
}

namespace {

// Looks up the call across all of s, not only the current step. A repeated result for the same
// call overwrites the earlier text, error flag and view.
bool attachResult(const QString &callId, const QString &text, bool isError,
                  const std::optional<JSONValue> &presentation, FoldState &s)
{
    BlockItem *block = Rows::findCallBlock(Rows::CallKey(callId), s);
    if (!block)
        return false;
    block->resultText = text;
    block->resultIsError = isError;
    block->resultView = presentation;
    return true;
}

void appendOrphanToolResult(const QString &callId, const QString &text, bool isError, qint64 firstSeq, FoldState &s)
{
    // Every unmatched result goes into the one orphan notice: the first result creates it, and
    // later ones edit it in place.
    NoticeItem *existing = Rows::orphanNotice(s);
    NoticeItem fresh;
    NoticeItem &notice = existing ? *existing : fresh;
    // A new notice will take the row just past the current last item once it is appended.
    const qsizetype row = existing ? Rows::orphanRow(s) : qsizetype(s.items.size());

    Rows::PayloadGrowth growth;
    QString added;
    if (!existing) {
        // The notice's id and seq come from the first orphan result; later results change neither.
        notice.id = kOrphanNoticePrefix.toString() + QString::number(firstSeq);
        notice.seq = firstSeq;
        notice.occurrenceCount = 1;
        if (!text.isEmpty())
            notice.payload = text;
    } else {
        notice.occurrenceCount = notice.occurrenceCount == kMaxInt64 ? kMaxInt64 : notice.occurrenceCount + 1;
        if (notice.payload && !notice.payload->isEmpty()) {
            growth.oldLength = notice.payload->size();
            growth.oldEndsWithCarriageReturn = notice.payload->endsWith(u'\r');
            if (!text.isEmpty()) {
                // The first text has no header. Each later one is set off by a blank line and a
                // "--- callId ---" line.
                added = QStringLiteral("\n\n--- ") + callId + QStringLiteral(" ---\n") + text;
                growth.added = added;
                notice.payload->append(added);
            }
        } else {
            // A notice that has no text yet takes this text whole, with no header.
            notice.payload = text.isEmpty() ? std::nullopt : std::optional<QString>(text);
        }
    }

    // Once in error, the notice stays so.
    const bool error = isError || (existing && notice.tint == NoticeTint::danger);
    const qint64 count = notice.occurrenceCount;
    if (notice.payload) {
        // growth describes the text just appended, so the counts can build on what was counted
        // before. For example, count 3, 12 lines and 4321 characters read "3 项 · 12 行 · " followed
        // by 4321 grouped in the current locale's style and "字符".
        const auto [lines, characters] = Rows::orphanPayloadCounts(s, row, *notice.payload, growth);
        QString detail;
        if (count > 1)
            detail = QString::number(count) + QStringLiteral(" 项 · ");
        detail += QString::number(lines) + QStringLiteral(" 行 · ") + QLocale().toString(characters)
                  + QStringLiteral(" 字符");
        notice.detail = std::move(detail);
    } else {
        // With no text, only a single result shows "无文本"; more than one shows the count instead.
        notice.detail = count > 1 ? QString::number(count) + QStringLiteral(" 项") : QStringLiteral("无文本");
    }
    notice.icon = error ? QStringLiteral("xmark.octagon") : QStringLiteral("terminal");
    notice.text = error ? QStringLiteral("未关联的工具结果") : QStringLiteral("未关联的工具输出");
    notice.tint = error ? NoticeTint::danger : NoticeTint::neutral;

    if (!existing)
        Rows::appendRow(s, std::move(fresh));
}

} // namespace

// Each tool-result part of the message is attached or orphaned separately. Parts without a call id
// are skipped, and isError defaults to false. The event's seq matters only if it creates the
// orphan notice.
void applyToolResult(const JSONValue &data, qint64 seq, const std::optional<JSONValue> &presentation, FoldState &s)
{
    const JSONValue *message = objectMember(data, u"message");
    const JSONValue *content = message ? arrayMember(*message, u"content") : nullptr;
    if (!content)
        return;
    for (const JSONValue &part : content->elements()) {
        const QString *type = stringMember(part, u"type");
        if (!type || *type != u"tool-result")
            continue;
        const QString *callId = stringMember(part, u"toolCallId");
        if (!callId)
            continue;
        const bool isError = boolMember(part, u"isError").value_or(false);
        const QString text = TranscriptFold::extractText(elementsOf(arrayMember(part, u"content")));
        if (!attachResult(*callId, text, isError, presentation, s))
            appendOrphanToolResult(*callId, text, isError, seq, s);
    }
}

} // namespace nbd::folding
