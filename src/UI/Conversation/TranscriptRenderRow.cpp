#include "UI/Conversation/TranscriptRenderRow.h"

#include <algorithm>
#include <optional>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

void appendNumber(QString &out, qint64 value)
{
    char16_t digits[24];
    int n = 0;
    const bool negative = value < 0;
    quint64 rest = negative ? quint64(0) - quint64(value) : quint64(value);
    do {
        digits[n++] = char16_t(u'0' + rest % 10);
        rest /= 10;
    } while (rest);
    if (negative)
        out.append(u'-');
    while (n)
        out.append(QChar(digits[--n]));
}

} // namespace

// Every publish names every block of the session: built in one allocation.
QString TranscriptRenderRow::blockId(qint64 turn, qint64 step, qint64 index)
{
    QString id;
    id.reserve(5 + 6 + 7 + 3 * 20);
    id.append(u"turn-");
    appendNumber(id, turn);
    id.append(u"-step-");
    appendNumber(id, step);
    id.append(u"-block-");
    appendNumber(id, index);
    return id;
}

namespace {

struct Keyed
{
    qint64 seq;
    std::optional<qint64> turn;
    qint64 order;
    TranscriptRenderRow row;
    qint64 step = 0;
};

bool before(const Keyed &a, const Keyed &b)
{
    return a.seq != b.seq ? a.seq < b.seq : a.order < b.order;
}

std::optional<qint64> newestTurn(const std::vector<TranscriptItem> &items)
{
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (const auto *turn = std::get_if<TurnItem>(&*it))
            return turn->turn;
    }
    return std::nullopt;
}

// The rows of one item, unsorted, their spacing not set yet; of a turn, the rows of its blocks
// after the first `skippedBlocks`, at most `room` of them. Whether the item's rows are all made.
bool appendRows(const TranscriptItem &item, const std::optional<qint64> &lastTurn, qint64 &order,
                std::vector<Keyed> &keyed, size_t skippedBlocks = 0, size_t room = TranscriptRowCache::kUnknown)
{
    using Row = TranscriptRenderRow;
    if (const auto *user = std::get_if<UserMessageItem>(&item)) {
        if (user->sourceKind != u"user")
            return true;
        keyed.push_back(
            {user->seq, std::nullopt, order++, Row{Row::kUserPrefix.toString() + user->id, *user, 16, false}});
    } else if (const auto *notice = std::get_if<NoticeItem>(&item)) {
        keyed.push_back({notice->seq, std::nullopt, order++, Row{u"notice-"_s + notice->id, *notice, 16, false}});
    } else if (const auto *turn = std::get_if<TurnItem>(&item)) {
        // An empty last step means no endpoint, even when earlier steps have blocks.
        std::optional<QString> endpoint;
        if (!turn->steps.empty() && !turn->steps.back().blocks.empty())
            endpoint = Row::blockId(turn->turn, turn->steps.back().step, turn->steps.back().blocks.back().index);
        const bool newest = lastTurn && *lastTurn == turn->turn;
        for (const StepItem &step : turn->steps) {
            if (skippedBlocks >= step.blocks.size()) {
                skippedBlocks -= step.blocks.size();
                continue;
            }
            for (size_t b = std::exchange(skippedBlocks, 0); b < step.blocks.size(); ++b) {
                if (room-- == 0)
                    return false;
                const BlockItem &block = step.blocks[b];
                QString id = Row::blockId(turn->turn, step.step, block.index);
                const bool isEndpoint = newest && endpoint && id == *endpoint;
                keyed.push_back({block.seq, turn->turn, order++, Row{std::move(id), block, 16, isEndpoint}, step.step});
            }
        }
    }
    return true;
}

// Sets each row's spacing from the row before it: blocks that continue a turn get 12.
void setSpacing(std::vector<Keyed> &keyed, std::optional<qint64> previousTurn)
{
    for (Keyed &k : keyed) {
        const bool continuesTurn = k.turn && previousTurn && *k.turn == *previousTurn;
        k.row.leadingSpacing = continuesTurn ? 12 : 16;
        previousTurn = k.turn;
    }
}

} // namespace

std::vector<TranscriptRenderRow> TranscriptRenderRow::make(const std::vector<TranscriptItem> &items)
{
    TranscriptRowCache cache;
    cache.update(items, 0);
    return cache.rows();
}

void TranscriptRowCache::clear()
{
    m_rows.clear();
    m_places.clear();
    m_firstRowOfItem.clear();
    m_lastTurn.reset();
    m_inItemOrder = false;
    m_cut.reset();
}

size_t TranscriptRowCache::rowCount(const std::vector<TranscriptItem> &items)
{
    size_t rows = 0;
    for (const TranscriptItem &item : items) {
        const auto *turn = std::get_if<TurnItem>(&item);
        if (!turn) {
            ++rows;
            continue;
        }
        for (const StepItem &step : turn->steps)
            rows += step.blocks.size();
    }
    return rows;
}

size_t TranscriptRowCache::rebuildAll(const std::vector<TranscriptItem> &items)
{
    clear();
    m_lastTurn = newestTurn(items);
    // Sized once: one turn may hold thousands of tool calls, made once rather than moved as
    // the list grows.
    const size_t rows = rowCount(items);
    std::vector<Keyed> keyed;
    keyed.reserve(rows);
    m_firstRowOfItem.reserve(items.size());
    qint64 order = 0;
    for (const TranscriptItem &item : items) {
        m_firstRowOfItem.push_back(keyed.size());
        appendRows(item, m_lastTurn, order, keyed);
    }
    // Items nearly always come in event order already.
    m_inItemOrder = std::is_sorted(keyed.begin(), keyed.end(), before);
    if (!m_inItemOrder) {
        std::sort(keyed.begin(), keyed.end(), before);
        m_firstRowOfItem.clear();
    }
    setSpacing(keyed, std::nullopt);
    m_rows.reserve(keyed.size());
    m_places.reserve(keyed.size());
    for (Keyed &k : keyed) {
        m_places.push_back({k.seq, k.turn, k.order, k.step});
        m_rows.push_back(std::move(k.row));
    }
    return 0;
}

// How many of a turn's blocks, from its first, still have the rows made last time (rows
// `firstRow` to `endRow`): the same step and block, the same streaming endpoint. A turn of
// many tool calls changes at its end; its earlier rows are kept rather than made again.
size_t TranscriptRowCache::reusableBlockRows(const TurnItem &turn, size_t firstRow, size_t endRow,
                                             size_t knownSame) const
{
    const StepItem *lastStep = turn.steps.empty() ? nullptr : &turn.steps.back();
    const BlockItem *endpoint = lastStep && !lastStep->blocks.empty() ? &lastStep->blocks.back() : nullptr;
    const bool newest = m_lastTurn && *m_lastTurn == turn.turn;
    if (knownSame != kUnknown) {
        // The blocks are known; of their rows only the streaming endpoint's flag may have
        // moved: from the old last row to the new last block.
        size_t reused = std::min(knownSame, endRow - firstRow);
        if (reused == 0 || m_places[firstRow].turn != turn.turn)
            return 0;
        size_t blocks = 0;
        for (const StepItem &step : turn.steps)
            blocks += step.blocks.size();
        const size_t newEnd = newest && endpoint ? blocks - 1 : kUnknown;
        for (const size_t at : {endRow - 1 - firstRow, newEnd}) {
            if (at < reused && m_rows[firstRow + at].isStreamingEndpoint != (at == newEnd))
                reused = at;
        }
        return reused;
    }
    size_t row = firstRow;
    for (const StepItem &step : turn.steps) {
        for (const BlockItem &block : step.blocks) {
            if (row >= endRow)
                return row - firstRow;
            const Place &place = m_places[row];
            const BlockItem *old = m_rows[row].block();
            // Rows are named by turn, step and index: the endpoint's name is its row's too.
            const bool isEndpoint = newest && endpoint && step.step == lastStep->step && block.index == endpoint->index;
            if (!old || place.turn != turn.turn || place.step != step.step
                || m_rows[row].isStreamingEndpoint != isEndpoint || !(*old == block))
                return row - firstRow;
            ++row;
        }
    }
    return row - firstRow;
}

size_t TranscriptRowCache::update(const std::vector<TranscriptItem> &items, size_t unchangedBefore,
                                  size_t unchangedBlocks, size_t maxNewRows)
{
    // Rows made short of the end: the items from the one they stopped at have no rows but the
    // ones of that turn's first blocks made. What is unchanged of them is kept as any row is.
    if (m_cut && unchangedBefore > m_cut->item) {
        unchangedBefore = m_cut->item;
        unchangedBlocks = m_cut->blocks;
    }
    // The rows of the unchanged items can be kept when they stood in item order and the newest
    // turn (which marks the streaming endpoint) is the same one.
    size_t keptItems = std::min({unchangedBefore, items.size(), m_firstRowOfItem.size()});
    bool afresh = !m_inItemOrder || m_firstRowOfItem.empty() || items.empty();
    const std::optional<qint64> newest = newestTurn(items);
    if (!afresh && newest != m_lastTurn) {
        // A new newest turn moves the streaming endpoint: only the rows of the turns that were
        // and are now the newest can change with it, and they are made again.
        for (size_t i = keptItems; i-- > 0;) {
            const auto *turn = std::get_if<TurnItem>(&items[i]);
            if (turn && (turn->turn == m_lastTurn || turn->turn == newest))
                keptItems = i;
        }
        m_lastTurn = newest;
        afresh = keptItems == 0;
    }
    if (afresh) {
        if (maxNewRows == kUnknown)
            return rebuildAll(items);
        // Made in parts: from the first item on, in item order as the host nearly always
        // sends them; rows found out of order are sorted, all at once, at the end.
        clear();
        m_lastTurn = newest;
        m_inItemOrder = true;
        keptItems = 0;
    }

    const size_t keptItemRows = keptItems < m_firstRowOfItem.size() ? m_firstRowOfItem[keptItems] : m_rows.size();
    // The first changed item, when a turn, keeps the rows of its blocks that did not change.
    size_t reused = 0;
    if (keptItems < items.size() && keptItems < m_firstRowOfItem.size()) {
        if (const auto *turn = std::get_if<TurnItem>(&items[keptItems])) {
            const size_t end =
                keptItems + 1 < m_firstRowOfItem.size() ? m_firstRowOfItem[keptItems + 1] : m_rows.size();
            reused =
                reusableBlockRows(*turn, keptItemRows, end, keptItems == unchangedBefore ? unchangedBlocks : kUnknown);
        }
    }
    const size_t keptRows = keptItemRows + reused;
    qint64 order = keptRows == 0 ? 0 : m_places[keptRows - 1].order + 1;
    std::vector<Keyed> keyed;
    std::vector<size_t> firstRows;
    std::optional<Cut> cut;
    for (size_t i = keptItems; i < items.size(); ++i) {
        if (keyed.size() >= maxNewRows) {
            cut = Cut{i, 0};
            break;
        }
        const size_t skipped = i == keptItems ? reused : 0;
        const size_t made = keyed.size();
        firstRows.push_back(i == keptItems ? keptItemRows : keptRows + keyed.size());
        if (!appendRows(items[i], m_lastTurn, order, keyed, skipped, maxNewRows - keyed.size())) {
            cut = Cut{i, skipped + keyed.size() - made};
            break;
        }
    }
    // The new rows must sort after every kept row, and among themselves in item order, or
    // the whole order is made again.
    const bool inOrder =
        std::is_sorted(keyed.begin(), keyed.end(), before)
        && (keyed.empty() || keptRows == 0
            || before(Keyed{m_places[keptRows - 1].seq, {}, m_places[keptRows - 1].order, {}}, keyed.front()));
    if (!inOrder)
        return rebuildAll(items);

    m_cut = cut;
    setSpacing(keyed, keptRows == 0 ? std::nullopt : m_places[keptRows - 1].turn);
    m_rows.resize(keptRows);
    m_places.resize(keptRows);
    m_firstRowOfItem.resize(keptItems);
    m_firstRowOfItem.insert(m_firstRowOfItem.end(), firstRows.begin(), firstRows.end());
    for (Keyed &k : keyed) {
        m_places.push_back({k.seq, k.turn, k.order, k.step});
        m_rows.push_back(std::move(k.row));
    }
    return keptRows;
}

} // namespace nbd
