#pragma once

// What the source files of the transcript fold share: the readers of event members, the
// lookups through the state's row index, and the reducers of the assistant stream and the
// tool calls that the fold dispatches to. Not for use outside the fold.
#include "Session/TranscriptFold.h"

#include "Domain/Graphemes.h"

#include <QHash>

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace nbd {

namespace folding {

inline constexpr qint64 kMaxInt64 = std::numeric_limits<qint64>::max();
inline constexpr QStringView kOrphanNoticePrefix = u"orphan-tool-results-";
inline constexpr qsizetype kSummaryCharacters = 240;

// ---- JSON member readers: a member of the wrong case reads like a missing one ----------

inline std::optional<qint64> intMember(const JSONValue &object, QStringView key) noexcept
{
    const JSONValue *v = object.find(key);
    return v ? v->toInt() : std::nullopt;
}

inline const QString *stringMember(const JSONValue &object, QStringView key) noexcept
{
    const JSONValue *v = object.find(key);
    return v ? v->stringPtr() : nullptr;
}

inline std::optional<QString> optStringMember(const JSONValue &object, QStringView key)
{
    const QString *s = stringMember(object, key);
    return s ? std::optional<QString>(*s) : std::nullopt;
}

inline std::optional<bool> boolMember(const JSONValue &object, QStringView key) noexcept
{
    const JSONValue *v = object.find(key);
    return v ? v->boolean() : std::nullopt;
}

inline std::optional<double> numberMember(const JSONValue &object, QStringView key) noexcept
{
    const JSONValue *v = object.find(key);
    return v ? v->number() : std::nullopt;
}

inline const JSONValue *objectMember(const JSONValue &object, QStringView key) noexcept
{
    const JSONValue *v = object.find(key);
    return v && v->isObject() ? v : nullptr;
}

inline const JSONValue *arrayMember(const JSONValue &object, QStringView key) noexcept
{
    const JSONValue *v = object.find(key);
    return v && v->isArray() ? v : nullptr;
}

inline std::span<const JSONValue> elementsOf(const JSONValue *array) noexcept
{
    return array ? array->elements() : std::span<const JSONValue>();
}

// ---- Text measures ---------------------------------------------------------------------

inline qint64 lineFeedCount(QStringView text) noexcept
{
    return qint64(text.count(u'\n'));
}

// ---- Sorting a list that was sorted before one append --------------------------------

// Same order as a stable sort by key; when the list was sorted before the append (as the
// fold keeps it), only the new element moves.
template<class T, class Key>
inline void stableSortAfterAppend(std::vector<T> &list, Key key)
{
    const auto less = [&](const T &a, const T &b) { return key(a) < key(b); };
    if (list.size() < 2)
        return;
    const auto last = std::prev(list.end());
    if (std::is_sorted(list.begin(), last, less)) {
        const auto at = std::upper_bound(list.begin(), last, *last, less);
        std::rotate(at, last, list.end());
    } else {
        std::stable_sort(list.begin(), list.end(), less);
    }
}

// The first step with this number.
inline StepItem *findStep(TurnItem &turn, qint64 step) noexcept
{
    for (StepItem &s : turn.steps) {
        if (s.step == step)
            return &s;
    }
    return nullptr;
}

// The same for steps in ascending order of their numbers.
inline StepItem *findSortedStep(TurnItem &turn, qint64 step) noexcept
{
    std::vector<StepItem> &steps = turn.steps;
    const auto it = std::lower_bound(steps.begin(), steps.end(), step,
                                     [](const StepItem &s, qint64 number) { return s.step < number; });
    return it != steps.end() && it->step == step ? &*it : nullptr;
}

inline BlockItem *findBlock(StepItem &step, qint64 index) noexcept
{
    for (BlockItem &b : step.blocks) {
        if (b.index == index)
            return &b;
    }
    return nullptr;
}

inline bool isOrphanNotice(const TranscriptItem &item) noexcept
{
    const auto *notice = std::get_if<NoticeItem>(&item);
    return notice && notice->id.startsWith(kOrphanNoticePrefix);
}

} // namespace folding

// ---- Rows: lookups over the transcript through the state's row index ------------------

struct FoldRowAccess
{
    struct StepRef
    {
        qsizetype row;
        TurnItem *turn;
        StepItem *step;
    };

    struct BlockRef
    {
        qsizetype row;
        StepItem *step;
        BlockItem *block;
    };

    using StepKey = FoldRowIndex::StepKey;
    using StepBlocks = FoldRowIndex::StepBlocks;
    using CallKey = FoldRowIndex::CallKey;

    static void reset(FoldRowIndex &ix) { ix = FoldRowIndex(); }

    // A block of this row and step carries the call id: the place is kept when it is the
    // highest so far.
    static void noteCall(FoldRowIndex &ix, const CallKey &callId, qsizetype row, qint64 step)
    {
        StepKey &place = ix.m_callSteps[callId];
        if (place.row < row || (place.row == row && place.step < step))
            place = StepKey{row, step};
    }

    // Indexes the rows appended since the last look.
    static void sync(FoldState &s)
    {
        FoldRowIndex &ix = s.rowIndex;
        const auto n = qsizetype(s.items.size());
        if (ix.m_indexedRows > n)
            reset(ix);
        for (qsizetype r = ix.m_indexedRows; r < n; ++r) {
            const TranscriptItem &item = s.items[size_t(r)];
            if (const auto *turn = std::get_if<TurnItem>(&item)) {
                ix.m_turnRows.insert(turn->turn, r);
                const auto rises = [](const StepItem &a, const StepItem &b) { return a.step >= b.step; };
                if (std::adjacent_find(turn->steps.begin(), turn->steps.end(), rises) != turn->steps.end())
                    ix.m_plainRows.insert(r);
                for (const StepItem &step : turn->steps) {
                    for (const BlockItem &block : step.blocks) {
                        if (block.toolCallId)
                            noteCall(ix, CallKey(*block.toolCallId), r, step.step);
                    }
                }
            } else if (ix.m_orphanRow < 0 && folding::isOrphanNotice(item)) {
                ix.m_orphanRow = r;
            }
        }
        ix.m_indexedRows = n;
    }

    static void rebuild(FoldState &s)
    {
        reset(s.rowIndex);
        sync(s);
    }

    // The whole row may change.
    static void noteChange(FoldState &s, size_t row)
    {
        s.rowIndex.m_change = std::min(s.rowIndex.m_change, FoldRowIndex::ChangeMark{row, 0, 0});
    }

    // The blocks of a step of a turn row, from the one at `at`, may change (and the steps
    // after it, whose places a block inserted here would not move but whose count may).
    static void noteBlocks(FoldState &s, qsizetype row, const StepItem &step, qsizetype at)
    {
        const auto *turn = std::get_if<TurnItem>(&s.items[size_t(row)]);
        const size_t stepAt = size_t(&step - turn->steps.data());
        s.rowIndex.m_change = std::min(s.rowIndex.m_change, FoldRowIndex::ChangeMark{size_t(row), stepAt, size_t(at)});
    }

    static void noteBlock(FoldState &s, qsizetype row, const StepItem &step, const BlockItem &block)
    {
        noteBlocks(s, row, step, &block - step.blocks.data());
    }

    static qsizetype appendRow(FoldState &s, TranscriptItem item)
    {
        noteChange(s, s.items.size());
        s.items.push_back(std::move(item));
        sync(s);
        return qsizetype(s.items.size()) - 1;
    }

    // The turn of a row, handed out for changing anything in it.
    static TurnItem *turnAt(FoldState &s, qsizetype row) noexcept
    {
        noteChange(s, size_t(row));
        return peekTurn(s, row);
    }

    // The same for looking up, or for changes the caller marks itself.
    static TurnItem *peekTurn(FoldState &s, qsizetype row) noexcept
    {
        return std::get_if<TurnItem>(&s.items[size_t(row)]);
    }

    // The last row with this turn number.
    static std::optional<qsizetype> turnIndex(qint64 turn, FoldState &s)
    {
        if (s.items.empty())
            return std::nullopt;
        // The current turn is almost always the last row.
        const auto lastRow = qsizetype(s.items.size()) - 1;
        if (const TurnItem *t = peekTurn(s, lastRow); t && t->turn == turn)
            return lastRow;
        sync(s);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto it = s.rowIndex.m_turnRows.constFind(turn);
            if (it == s.rowIndex.m_turnRows.cend())
                return std::nullopt;
            const qsizetype row = it.value();
            if (row < qsizetype(s.items.size())) {
                if (const TurnItem *t = peekTurn(s, row); t && t->turn == turn)
                    return row;
            }
            rebuild(s);
        }
        return std::nullopt;
    }

    static qsizetype ensureTurn(qint64 turn, FoldState &s)
    {
        if (const auto row = turnIndex(turn, s))
            return *row;
        TurnItem item;
        item.turn = turn;
        return appendRow(s, std::move(item));
    }

    static StepRef ensureStep(qint64 turn, qint64 step, FoldState &s)
    {
        const qsizetype row = ensureTurn(turn, s);
        TurnItem *t = peekTurn(s, row);
        StepItem *st = findStep(s, row, *t, step);
        if (!st) {
            StepItem item;
            item.step = step;
            if (isPlain(s, row)) {
                noteChange(s, size_t(row));
                t->steps.push_back(std::move(item));
                folding::stableSortAfterAppend(t->steps, [](const StepItem &x) { return x.step; });
                return {row, t, folding::findStep(*t, step)};
            }
            const auto at = std::upper_bound(t->steps.begin(), t->steps.end(), step,
                                             [](qint64 number, const StepItem &x) { return number < x.step; });
            st = &*t->steps.insert(at, std::move(item));
            // The steps from here on moved.
            noteBlocks(s, row, *st, 0);
        }
        return {row, t, st};
    }

    // A turn row the fold did not build, whose steps are searched one by one.
    static bool isPlain(const FoldState &s, qsizetype row) { return s.rowIndex.m_plainRows.contains(row); }

    static StepItem *findStep(const FoldState &s, qsizetype row, TurnItem &turn, qint64 step)
    {
        return isPlain(s, row) ? folding::findStep(turn, step) : folding::findSortedStep(turn, step);
    }

    // ---- Blocks of a step ----

    // The step's block index, indexed again first when the blocks changed behind it.
    static StepBlocks &stepBlocks(FoldState &s, qsizetype row, const StepItem &step)
    {
        StepBlocks &ix = s.rowIndex.m_stepBlocks[StepKey{row, step.step}];
        const auto count = qsizetype(step.blocks.size());
        if (ix.indexed != count) {
            ix.lastCall.clear();
            ix.sorted = true;
            for (qsizetype i = 0; i < count; ++i) {
                const BlockItem &block = step.blocks[size_t(i)];
                if (block.toolCallId)
                    ix.lastCall[CallKey(*block.toolCallId)].at = i;
                if (i > 0 && step.blocks[size_t(i - 1)].index > block.index)
                    ix.sorted = false;
            }
            ix.indexed = count;
        }
        return ix;
    }

    // The step's blocks were replaced or reordered.
    static void blocksReplaced(FoldState &s, qsizetype row, const StepItem &step)
    {
        noteBlocks(s, row, step, 0);
        s.rowIndex.m_stepBlocks.remove(StepKey{row, step.step});
    }

    // The first block with this index.
    static BlockItem *findBlock(FoldState &s, qsizetype row, StepItem &step, qint64 index)
    {
        std::vector<BlockItem> &blocks = step.blocks;
        if (isPlain(s, row) || !stepBlocks(s, row, step).sorted)
            return folding::findBlock(step, index);
        // Blocks mostly stream in at the end.
        if (blocks.empty() || blocks.back().index < index)
            return nullptr;
        if (blocks.back().index == index && (blocks.size() == 1 || blocks[blocks.size() - 2].index < index))
            return &blocks.back();
        const auto it = std::lower_bound(blocks.begin(), blocks.end(), index,
                                         [](const BlockItem &b, qint64 wanted) { return b.index < wanted; });
        return it != blocks.end() && it->index == index ? &*it : nullptr;
    }

    // Whether no two blocks of the step carry the same call id (false when not known).
    static bool callIdsDistinct(FoldState &s, qsizetype row, const StepItem &step)
    {
        if (isPlain(s, row))
            return false;
        const StepBlocks &ix = stepBlocks(s, row, step);
        const auto carrying = std::count_if(step.blocks.begin(), step.blocks.end(),
                                            [](const BlockItem &b) { return b.toolCallId.has_value(); });
        return ix.lastCall.size() == carrying;
    }

    // The last block of the step carrying the call id.
    static BlockItem *lastCallBlock(FoldState &s, qsizetype row, StepItem &step, const CallKey &callId)
    {
        if (isPlain(s, row)) {
            for (auto block = step.blocks.rbegin(); block != step.blocks.rend(); ++block) {
                if (block->toolCallId && *block->toolCallId == callId.id)
                    return &*block;
            }
            return nullptr;
        }
        const StepBlocks &ix = stepBlocks(s, row, step);
        const auto it = ix.lastCall.constFind(callId);
        return it == ix.lastCall.cend() ? nullptr : &step.blocks[size_t(it->at)];
    }

    static qint64 largestIndex(FoldState &s, qsizetype row, const StepItem &step)
    {
        const std::vector<BlockItem> &blocks = step.blocks;
        if (!isPlain(s, row) && stepBlocks(s, row, step).sorted)
            return blocks.back().index;
        return std::max_element(blocks.begin(), blocks.end(),
                                [](const BlockItem &a, const BlockItem &b) { return a.index < b.index; })
            ->index;
    }

    // Adds a block where a stable sort by index puts it, after every block of its index.
    static void appendBlock(FoldState &s, qsizetype row, StepItem &step, BlockItem item)
    {
        if (isPlain(s, row)) {
            noteBlocks(s, row, step, 0);
            step.blocks.push_back(std::move(item));
            folding::stableSortAfterAppend(step.blocks, [](const BlockItem &b) { return b.index; });
            return;
        }
        StepBlocks &ix = stepBlocks(s, row, step);
        std::vector<BlockItem> &blocks = step.blocks;
        blocks.push_back(std::move(item));
        const auto at = qsizetype(blocks.size()) - 1;
        const BlockItem &added = blocks.back();
        if (ix.sorted && (at == 0 || blocks[size_t(at - 1)].index <= added.index)) {
            noteBlocks(s, row, step, at);
            if (added.toolCallId)
                ix.lastCall[CallKey(*added.toolCallId)].at = at;
            ix.indexed = at + 1;
            return;
        }
        folding::stableSortAfterAppend(blocks, [](const BlockItem &b) { return b.index; });
        blocksReplaced(s, row, step);
    }

    // The block at `at` took another id or index (its id was `oldId`). `newKey`, when given,
    // is the key of the block's id now.
    static void blockChanged(FoldState &s, qsizetype row, StepItem &step, qsizetype at,
                             const std::optional<QString> &oldId, const CallKey *newKey = nullptr)
    {
        noteBlocks(s, row, step, at);
        const auto key = StepKey{row, step.step};
        const auto found = s.rowIndex.m_stepBlocks.find(key);
        if (found == s.rowIndex.m_stepBlocks.end())
            return;
        StepBlocks &ix = found.value();
        const auto count = qsizetype(step.blocks.size());
        if (ix.indexed != count)
            return; // indexed again when next looked at
        const BlockItem &block = step.blocks[size_t(at)];
        if (oldId != block.toolCallId) {
            if (oldId) {
                const auto old = ix.lastCall.constFind(CallKey(*oldId));
                if (old != ix.lastCall.cend() && old->at == at) {
                    // An earlier block may carry the old id: look again.
                    s.rowIndex.m_stepBlocks.erase(found);
                    return;
                }
            }
            if (block.toolCallId) {
                qsizetype &last = ix.lastCall[newKey ? *newKey : CallKey(*block.toolCallId)].at;
                last = std::max(last, at);
            }
        }
        if ((at > 0 && step.blocks[size_t(at - 1)].index > block.index)
            || (at + 1 < count && block.index > step.blocks[size_t(at + 1)].index))
            ix.sorted = false;
    }

    // Creates the block when missing, else lowers its seq; the kind of an existing block stays.
    static BlockRef ensureBlock(qint64 turn, qint64 step, qint64 index, BlockKind kind, qint64 seq, FoldState &s)
    {
        const StepRef ref = ensureStep(turn, step, s);
        BlockItem *block = findBlock(s, ref.row, *ref.step, index);
        if (!block) {
            BlockItem item;
            item.index = index;
            item.kind = kind;
            item.seq = seq;
            appendBlock(s, ref.row, *ref.step, std::move(item));
            block = findBlock(s, ref.row, *ref.step, index);
        } else if (seq < block->seq) {
            block->seq = seq;
        }
        // The caller goes on to change the block.
        noteBlock(s, ref.row, *ref.step, *block);
        return {ref.row, ref.step, block};
    }

    // Finds, never creates.
    static BlockRef findExistingBlock(qint64 turn, qint64 step, qint64 index, FoldState &s)
    {
        const auto row = turnIndex(turn, s);
        if (!row)
            return {-1, nullptr, nullptr};
        TurnItem *t = peekTurn(s, *row);
        StepItem *st = findStep(s, *row, *t, step);
        BlockItem *block = st ? findBlock(s, *row, *st, index) : nullptr;
        return {*row, st, block};
    }

    // The most recent block carrying the call id: rows from the last, steps and blocks from
    // the last. The index names the highest row and step that may hold the id, so nothing
    // above it is visited, and each step below answers from its own index.
    static BlockItem *findCallBlock(const CallKey &callId, FoldState &s)
    {
        sync(s);
        // Most results answer a call of the newest step of the last row: found there, it is
        // the most recent, and its place in the index is that step already.
        if (!s.items.empty()) {
            const auto last = qsizetype(s.items.size()) - 1;
            auto *t = std::get_if<TurnItem>(&s.items.back());
            if (t && !t->steps.empty() && !isPlain(s, last)) {
                StepItem &step = t->steps.back();
                if (BlockItem *block = lastCallBlock(s, last, step, callId)) {
                    noteBlock(s, last, step, *block);
                    return block;
                }
            }
        }
        auto it = s.rowIndex.m_callSteps.find(callId);
        if (it == s.rowIndex.m_callSteps.end())
            return nullptr;
        const StepKey top = it.value();
        for (qsizetype r = std::min(top.row, qsizetype(s.items.size()) - 1); r >= 0; --r) {
            auto *t = std::get_if<TurnItem>(&s.items[size_t(r)]);
            if (!t)
                continue;
            auto step = t->steps.rbegin();
            if (r == top.row && !isPlain(s, r)) {
                step = std::make_reverse_iterator(
                    std::upper_bound(t->steps.begin(), t->steps.end(), top.step,
                                     [](qint64 number, const StepItem &x) { return number < x.step; }));
            }
            for (; step != t->steps.rend(); ++step) {
                if (BlockItem *block = lastCallBlock(s, r, *step, callId)) {
                    it.value() = StepKey{r, step->step};
                    noteBlock(s, r, *step, *block);
                    return block;
                }
            }
        }
        s.rowIndex.m_callSteps.remove(callId);
        return nullptr;
    }

    static qsizetype orphanRow(const FoldState &s) noexcept { return s.rowIndex.m_orphanRow; }

    // The first collecting notice of unmatched tool results, from the start.
    static NoticeItem *orphanNotice(FoldState &s)
    {
        sync(s);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const qsizetype row = s.rowIndex.m_orphanRow;
            if (row < 0)
                return nullptr;
            if (row < qsizetype(s.items.size()) && folding::isOrphanNotice(s.items[size_t(row)])) {
                noteChange(s, size_t(row));
                return std::get_if<NoticeItem>(&s.items[size_t(row)]);
            }
            rebuild(s);
        }
        return nullptr;
    }

    // Line and character counts of the collecting notice's payload, kept beside it so that
    // a growing payload is not measured again whole for every result. Appending a part that
    // starts with a line feed adds the two parts' counts, less one character when the old
    // payload ends in a carriage return (the pair is one character).
    struct PayloadGrowth
    {
        qsizetype oldLength = -1; // -1: the payload was replaced, not grown
        bool oldEndsWithCarriageReturn = false;
        QStringView added;
    };

    static std::pair<qint64, qint64> orphanPayloadCounts(FoldState &s, qsizetype row, const QString &payload,
                                                         const PayloadGrowth &growth)
    {
        auto &c = s.rowIndex.m_orphanCounts;
        const bool cached = growth.oldLength >= 0 && c.row == row && c.payloadLength == growth.oldLength;
        if (cached) {
            const bool joins = growth.oldEndsWithCarriageReturn && growth.added.startsWith(u'\n');
            c.characters += Graphemes::count(growth.added) - (joins ? 1 : 0);
            c.lines += folding::lineFeedCount(growth.added);
        } else {
            c.characters = Graphemes::count(payload);
            c.lines = 1 + folding::lineFeedCount(payload);
        }
        c.row = row;
        c.payloadLength = payload.size();
        return {c.lines, c.characters};
    }
};

namespace folding {

using Rows = FoldRowAccess;

// ---- Assistant stream (TranscriptFoldStream.cpp) ---------------------------------------

// Token counts once the input count is known; the output count is required too.
std::optional<TokenUsage> tokenUsageWithInput(const JSONValue &usage, std::optional<qint64> input);
void applyChunk(const JSONValue &data, qint64 seq, FoldState &s);

// What a chunk that a final message covers still tells: which streamed block a tool-call
// delta names as the call. The message repeats the call's name and arguments but not that;
// the call's announcement and result find the call's block by it, and the message's call
// keeps the place of the block the stream opened for it.
struct CoveredCallId
{
    qint64 turn = 0;
    qint64 step = 0;
    qint64 index = 0;
    QString id;
};
std::optional<CoveredCallId> coveredCallId(const JSONValue &data);
// Folds only that part of a covered chunk.
void applyCoveredChunk(const JSONValue &data, qint64 seq, FoldState &s);
void applyAssistantMessage(const JSONValue &data, qint64 seq, const std::optional<std::vector<qint64>> &sourceEventSeqs,
                           FoldState &s);
void applyUserMessage(const JSONValue &data, qint64 seq, FoldState &s);

// ---- Tool calls and results ------------------------------------------------------------

void applyToolCall(const JSONValue &data, qint64 seq, const std::optional<JSONValue> &presentation, FoldState &s);
void applyToolResult(const JSONValue &data, qint64 seq, const std::optional<JSONValue> &presentation, FoldState &s);

} // namespace folding

} // namespace nbd
