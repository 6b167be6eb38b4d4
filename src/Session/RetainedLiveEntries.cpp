/*
 * Keeps live session events compactly so they can be folded again later. append() encodes each
 * event as JSON text and, once a final message covers a chunk's step, dropCoveredChunks() removes
 * that chunk or cuts it down. m_pending lists the kept chunks that are not covered yet, by their
 * index in m_records, so removal can close up the vector in one pass. decode() turns records back
 * into entries by parsing the text or by copying the decoded fallback.
 */
#include "Session/RetainedLiveEntries.h"

#include "Wire/WireErrors.h"

using namespace Qt::StringLiterals;

namespace nbd {

namespace {

std::optional<TranscriptFold::StepKey> chunkStep(const SessionEvent &event)
{
    // Only an assistant/chunk with object data and integer turn and step values gives a step key;
    // anything else is never treated as a chunk here.
    if (event.type != u"assistant/chunk" || !event.data.isObject())
        return std::nullopt;
    const JSONValue *turn = event.data.find(u"turn");
    const JSONValue *step = event.data.find(u"step");
    const auto t = turn ? turn->toInt() : std::nullopt;
    const auto s = step ? step->toInt() : std::nullopt;
    if (!t || !s)
        return std::nullopt;
    return TranscriptFold::StepKey{*t, *s};
}

} // namespace

RetainedLiveEntries::Record RetainedLiveEntries::encode(const SessionEvent &event,
                                                        const std::optional<ToolEventView> &view)
{
    JSONValue::Members members{{u"type"_s, JSONValue(event.type)},
                               {u"seq"_s, JSONValue(event.seq)},
                               {u"time"_s, JSONValue(event.time)},
                               {u"data"_s, event.data}};
    if (event.sourceEventSeqs) {
        JSONValue::Elements seqs;
        seqs.reserve(event.sourceEventSeqs->size());
        for (const qint64 seq : *event.sourceEventSeqs)
            seqs.emplace_back(seq);
        members.emplace_back(u"sourceEventSeqs"_s, JSONValue::array(std::move(seqs)));
    }
    if (event.surfaceOp)
        members.emplace_back(u"surfaceOp"_s, *event.surfaceOp);
    if (event.ignorable)
        members.emplace_back(u"ignorable"_s, JSONValue(*event.ignorable));
    JSONValue::Members entry{{u"event"_s, JSONValue::object(std::move(members))}};
    if (view)
        entry.emplace_back(u"view"_s, JSONValue::object({{u"for"_s, view->for_}, {u"view"_s, view->view}}));

    Record record;
    record.seq = event.seq;
    // Integers beyond 2^53 would not come back exactly through a double.
    const bool exact = std::abs(event.seq) < (qint64(1) << 53)
                       && (!event.sourceEventSeqs
                           || std::all_of(event.sourceEventSeqs->begin(), event.sourceEventSeqs->end(),
                                          [](qint64 s) { return std::abs(s) < (qint64(1) << 53); }));
    // When a number is too large, or data() gives no text, the event is held decoded in a shared
    // entry instead.
    std::optional<QByteArray> json = exact ? JSONValue::object(std::move(entry)).data() : std::nullopt;
    if (json)
        record.json = std::move(*json);
    else
        record.decoded = std::make_shared<const HistoryEntry>(HistoryEntry{event, view});
    return record;
}

std::vector<HistoryEntry> RetainedLiveEntries::decode(const std::vector<Record> &records)
{
    std::vector<HistoryEntry> entries;
    entries.reserve(records.size());
    for (const Record &record : records) {
        if (record.decoded) {
            entries.push_back(*record.decoded);
            continue;
        }
        // The text was written by encode(): it reads back as the event it was made from.
        const JSONValue value = parseJSON(record.json);
        HistoryEntry entry;
        entry.event = SessionEvent::fromLiveValue(*value.find(u"event"));
        if (const JSONValue *view = value.find(u"view"))
            entry.view = ToolEventView::fromJson(*view);
        entries.push_back(std::move(entry));
    }
    return entries;
}

void RetainedLiveEntries::append(const SessionEvent &event, const std::optional<ToolEventView> &view)
{
    const std::optional<TranscriptFold::StepKey> step = chunkStep(event);
    // A chunk whose step is already covered never enters m_pending: either its remainder is stored
    // with no view, or only its seq goes into m_dropped.
    if (step && m_coverage.covers(event.seq, *step)) {
        if (std::optional<SessionEvent> rest = TranscriptFold::coveredRemainder(event))
            m_records.push_back(encode(*rest, std::nullopt));
        else
            m_dropped.insert(event.seq);
        return;
    }
    m_records.push_back(encode(event, view));
    if (step) {
        // Decided now, while the chunk is whole, so dropCoveredChunks() knows whether to cut it
        // down or drop it.
        const bool namesCall = TranscriptFold::coveredRemainder(event).has_value();
        m_pending.push_back(PendingChunk{m_records.size() - 1, event.seq, *step, namesCall});
    }
    // Pending chunks are checked again only when add() reports that coverage changed.
    if (m_coverage.add(event))
        dropCoveredChunks();
}

void RetainedLiveEntries::dropCoveredChunks()
{
    const auto covered = [this](const PendingChunk &chunk) { return m_coverage.covers(chunk.seq, chunk.step); };
    if (std::none_of(m_pending.begin(), m_pending.end(), covered))
        return;
    // One pass from the oldest pending chunk: covered chunks go (or are cut down), the rest
    // close up.
    std::vector<PendingChunk> stillPending;
    size_t next = 0;
    // Records before the oldest pending chunk never move, so the pass starts there, with out as
    // the write position and i as the read position. For example, with 6 records and pending
    // chunks at 2 (covered, names no call) and 4 (uncovered), record 2 is skipped, 3 moves to 2, 4
    // moves to 3 and stays pending at index 3, 5 moves to 4, and the vector is cut to 5.
    size_t out = m_pending.front().index;
    for (size_t i = out; i < m_records.size(); ++i) {
        if (next < m_pending.size() && m_pending[next].index == i) {
            const PendingChunk &chunk = m_pending[next++];
            if (!covered(chunk)) {
                // Chunks that are still uncovered are re-indexed to their new slot, which keeps
                // m_pending ascending by index.
                stillPending.push_back(PendingChunk{out, chunk.seq, chunk.step, chunk.namesCall});
            } else if (chunk.namesCall) {
                // Only the call id is folded from now on: keep that much of the chunk.
                const std::vector<HistoryEntry> whole = decode({m_records[i]});
                m_records[i] = encode(*TranscriptFold::coveredRemainder(whole.front().event), std::nullopt);
            } else {
                m_dropped.insert(chunk.seq);
                continue;
            }
        }
        if (out != i)
            m_records[out] = std::move(m_records[i]);
        ++out;
    }
    m_records.resize(out);
    m_pending = std::move(stillPending);
}

void RetainedLiveEntries::clear()
{
    m_records.clear();
    // Releases the records' storage as well, not only their count.
    m_records.shrink_to_fit();
    m_pending.clear();
    // Coverage and dropped seqs describe only what was appended, so they reset together with the
    // records.
    m_coverage = {};
    m_dropped = {};
}

} // namespace nbd
