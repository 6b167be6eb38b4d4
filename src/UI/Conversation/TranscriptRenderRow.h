#pragma once

#include "Session/Transcript.h"

#include <QString>

#include <limits>
#include <memory>
#include <variant>
#include <vector>

namespace nbd {

// One drawable row of the conversation: a user message, one block of an agent turn, or a
// notice, flattened out of the session's nested transcript and put in the host's event order.
// Its content is made once and shared, read-only, by every copy of the row: the list's entries
// and the row's widget hold the row, and a turn of many tool calls has as many rows.
struct TranscriptRenderRow
{
    using Content = std::variant<UserMessageItem, BlockItem, NoticeItem>;

    // Chosen so that no user-row id can equal a notice id ("notice-…") or a block id ("turn-…").
    static constexpr QStringView kUserPrefix = u"user-";

    TranscriptRenderRow() = default;
    TranscriptRenderRow(QString rowId, Content rowContent, int spacing = 16, bool streamingEndpoint = false)
        : id(std::move(rowId))
        , content(std::make_shared<const Content>(std::move(rowContent)))
        , leadingSpacing(spacing)
        , isStreamingEndpoint(streamingEndpoint)
    {
    }

    QString id;
    std::shared_ptr<const Content> content;
    int leadingSpacing = 16;
    bool isStreamingEndpoint = false;

    static QString blockId(qint64 turn, qint64 step, qint64 index);
    // The rows of a session's items, in display order. Pure: reads nothing else, keeps nothing.
    static std::vector<TranscriptRenderRow> make(const std::vector<TranscriptItem> &items);

    const UserMessageItem *user() const { return content ? std::get_if<UserMessageItem>(content.get()) : nullptr; }
    const BlockItem *block() const { return content ? std::get_if<BlockItem>(content.get()) : nullptr; }
    const NoticeItem *notice() const { return content ? std::get_if<NoticeItem>(content.get()) : nullptr; }

    // Rows are equal by what they show: shared content is equal without being read.
    bool operator==(const TranscriptRenderRow &other) const
    {
        return id == other.id && leadingSpacing == other.leadingSpacing
               && isStreamingEndpoint == other.isStreamingEndpoint
               && (content == other.content || (content && other.content && *content == *other.content));
    }
};

// The rows of one session kept across publishes. While text streams only the newest items
// change: their rows are made again and the rows of the items before them are kept, so a
// publish costs the changed rows rather than the whole transcript. The rows always equal
// TranscriptRenderRow::make() of the same items.
class TranscriptRowCache
{
public:
    static constexpr size_t kUnknown = std::numeric_limits<size_t>::max();

    // Makes the rows of `items`, whose positions before `unchangedBefore` hold the items the
    // previous update saw; when the item at `unchangedBefore` is a turn, its first
    // `unchangedBlocks` blocks (counted across its steps) are as that update saw them too, each
    // in the same step and place (kUnknown: they are compared). Returns the position of the
    // first row that may differ from the previous rows.
    // With `maxNewRows`, at most that many rows are made: the rows are then the first rows of
    // make(), and the next updates make the rest (complete() tells when none is left). Rows
    // out of the host's order are all made at once.
    size_t update(const std::vector<TranscriptItem> &items, size_t unchangedBefore, size_t unchangedBlocks = kUnknown,
                  size_t maxNewRows = kUnknown);
    bool complete() const { return !m_cut.has_value(); }
    void clear();
    const std::vector<TranscriptRenderRow> &rows() const { return m_rows; }
    // How many rows `items` make: one for each message and notice, one for each block of a turn.
    static size_t rowCount(const std::vector<TranscriptItem> &items);

private:
    struct Place
    {
        qint64 seq;
        std::optional<qint64> turn;
        qint64 order;
        qint64 step = 0; // of a block's row
    };
    size_t reusableBlockRows(const TurnItem &turn, size_t firstRow, size_t endRow, size_t knownSame) const;
    size_t rebuildAll(const std::vector<TranscriptItem> &items);

    std::vector<TranscriptRenderRow> m_rows;
    std::vector<Place> m_places;          // by row
    std::vector<size_t> m_firstRowOfItem; // by item; valid only while the rows are in item order
    std::optional<qint64> m_lastTurn;
    bool m_inItemOrder = false;
    // Where rows made in parts stopped: at this item, after this many of its blocks.
    struct Cut
    {
        size_t item;
        size_t blocks;
    };
    std::optional<Cut> m_cut;
};

} // namespace nbd
