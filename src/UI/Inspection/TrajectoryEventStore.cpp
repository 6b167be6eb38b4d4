/*
 * Holds trajectory events compactly. Each event is a Record of slots into a shared text table plus
 * numbers, and ids in the common forms are rebuilt from those numbers instead of stored. add turns
 * a TrajectoryEventSelection into a Record. at builds the full selection for an index once and
 * caches it in m_made. idEquals, sameId and same compare events across stores, and where the
 * numbers decide they do so without building selections. TrajectoryLedgerItem and
 * TrajectoryTimelineEntry each hold a shared store and an index and read through them.
 */
#include "UI/Inspection/TrajectoryEventStore.h"

#include "UI/Inspection/TrajectoryLedger.h"

#include "Domain/BidiIsolate.h"
#include "Domain/Graphemes.h"

#include <charconv>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// Writes an id into a caller's stack buffer, so making or comparing one allocates nothing
// until the caller turns the result into a QString. 128 units hold the longest id (110):
// three numbers of at most 20 characters, the fixed words and a suffix of at most 32.
struct IdWriter
{
    // put and number write without checking the bound, so the caller's buffer must have room for
    // the whole id.
    char16_t *buffer;
    // Units written so far, which is also the length of the result.
    qsizetype n = 0;

    void put(QStringView text) noexcept
    {
        for (QChar c : text)
            buffer[n++] = c.unicode();
    }
    void number(qint64 value) noexcept
    {
        char digits[24];
        // to_chars writes the decimal digits, with a minus sign for negatives, and no terminator;
        // ptr marks where they end.
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        for (const char *d = digits; d < end; ++d)
            buffer[n++] = char16_t(*d);
    }
    // "turn-T-step-S-block-I"
    void block(qint64 turn, qint64 step, qint64 index) noexcept
    {
        // Example: block(3, 1, 7) writes turn-3-step-1-block-7.
        put(u"turn-");
        number(turn);
        put(u"-step-");
        number(step);
        put(u"-block-");
        number(index);
    }
};

// "turn-T-step-S-block-I" followed by `suffix`, made in one allocation: a long run has tens
// of thousands of these.
QString blockIdWith(qint64 turn, qint64 step, qint64 index, QStringView suffix)
{
    char16_t buffer[128];
    IdWriter w{buffer};
    w.block(turn, step, index);
    // The suffix is cut to 32 units, so the id stays within the 128-unit buffer.
    w.put(suffix.left(32));
    return QString(reinterpret_cast<const QChar *>(buffer), w.n);
}

// The texts every store starts with, in the order of TrajectoryEventStore::Fixed. They are
// literals: copying them touches no reference count.
std::shared_ptr<std::vector<QString>> newTextTable()
{
    // Slots index this vector, so the order must match TrajectoryEventStore::Fixed.
    auto texts = std::make_shared<std::vector<QString>>();
    *texts = {QString(),     u"USER"_s, u"ASSISTANT"_s, u"TOOL"_s, u"SYSTEM"_s,
              u"用户消息"_s, u"回复"_s, u"思考过程"_s,  u"tool"_s, u"进行中"_s};
    Q_ASSERT(texts->size() == TrajectoryEventStore::kFixedCount);
    return texts;
}

// Equal texts, decided without reading them when both are one copy.
bool sameText(const QString &a, const QString &b)
{
    // Sizes first, then whether both point at the same data, and only then the contents. Two
    // copies of one string compare equal without their text being read.
    return a.size() == b.size() && (a.constData() == b.constData() || a == b);
}

} // namespace

TrajectoryEventStore::TrajectoryEventStore(std::shared_ptr<std::vector<QString>> texts)
    : m_texts(texts ? std::move(texts) : newTextTable())
{
}

std::shared_ptr<std::vector<QString>> TrajectoryEventStore::sharedTexts() const
{
    return m_texts;
}

qsizetype TrajectoryEventStore::add(const TrajectoryEventSelection &event)
{
    Record r;
    // Each text becomes a slot through addText. Turn and step keep whether they were present in
    // separate flags, with 0 in place of a missing value.
    r.id = addText(event.id);
    r.role = addText(event.role);
    r.title = addText(event.title);
    r.summary = addText(event.summary);
    r.payload = addText(event.payload);
    r.result = addText(event.result);
    r.hasTurn = event.turn.has_value();
    r.turn = event.turn.value_or(0);
    r.hasStep = event.step.has_value();
    r.step = event.step.value_or(0);
    r.isError = event.isError;
    r.toolCall = event.toolCall;
    return add(r);
}

const QString &TrajectoryEventStore::text(TextSlot slot) const
{
    // slot must be a valid index into this store's table.
    return (*m_texts)[slot];
}

qsizetype TrajectoryEventStore::formatId(const Record &record, char16_t *buffer) const
{
    IdWriter w{buffer};
    // Example: a User record with idNumber 4 gives user-4.
    if (record.idForm == IdForm::User) {
        w.put(u"user-");
        w.number(record.idNumber);
        return w.n;
    }
    // A missing turn or step is written as 0, so such a record formats the same as one with 0.
    w.block(record.hasTurn ? record.turn : 0, record.hasStep ? record.step : 0, record.idNumber);
    // Request and Result forms append their suffix; other forms end after the block number.
    if (record.idForm == IdForm::Request)
        w.put(u"-request");
    else if (record.idForm == IdForm::Result)
        w.put(u"-result");
    return w.n;
}

QStringView TrajectoryEventStore::idView(const Record &record, char16_t *buffer) const
{
    // Given ids are read from the table and need no buffer. Other forms are formatted into the
    // caller's buffer, which must outlive the returned view.
    if (record.idForm == IdForm::Given)
        return text(record.id);
    return QStringView(buffer, formatId(record, buffer));
}

bool TrajectoryEventStore::idEquals(qsizetype index, QStringView id) const
{
    // An index out of range matches only the empty id.
    if (index < 0 || index >= size())
        return id.isEmpty();
    char16_t buffer[128];
    return idView(m_records[size_t(index)], buffer) == id;
}

bool TrajectoryEventStore::sameId(qsizetype index, const TrajectoryEventStore &other, qsizetype otherIndex) const
{
    if (index < 0 || index >= size() || otherIndex < 0 || otherIndex >= other.size())
        return false;
    const Record &a = m_records[size_t(index)];
    const Record &b = other.m_records[size_t(otherIndex)];
    // When neither id is stored text, the numbers decide: the same form and number, and for block
    // forms the same turn and step, with a missing one read as 0.
    if (a.idForm != IdForm::Given && b.idForm != IdForm::Given) {
        if (a.idForm != b.idForm || a.idNumber != b.idNumber)
            return false;
        if (a.idForm == IdForm::User)
            return true;
        return (a.hasTurn ? a.turn : 0) == (b.hasTurn ? b.turn : 0)
               && (a.hasStep ? a.step : 0) == (b.hasStep ? b.step : 0);
    }
    // Otherwise both ids are read or formatted and compared as text, so a Given id equals a
    // formatted one with the same characters.
    char16_t bufferA[128];
    char16_t bufferB[128];
    return idView(a, bufferA) == other.idView(b, bufferB);
}

QString TrajectoryEventStore::summaryOf(const Record &record) const
{
    static const QString kNone;
    // The record names whether its summary comes from the title or the result; anything else reads
    // the payload.
    const TextSlot from = record.from == Source::Title    ? record.title
                          : record.from == Source::Result ? record.result
                                                          : record.payload;
    // A missing source reads as the empty string.
    const QString &source = from == kNoText ? kNone : text(from);
    using namespace TrajectoryLedger;
    switch (record.how) {
    case Summary::Given:
        return text(record.summary);
    case Summary::Preview:
        return preview(source);
    case Summary::Running:
        return u"运行中 · "_s + preview(source);
    case Summary::Failed:
        return u"失败 · "_s + preview(source);
    case Summary::Done:
        return u"完成 · "_s + preview(source);
    case Summary::Characters:
        // Counts the source's characters and formats the count through Graphemes before the unit
        // word.
        return Graphemes::formattedCount(qsizetype(characterCount(source))) + u" 字符"_s;
    }
    // Reached only for a value outside the listed cases.
    return QString();
}

const TrajectoryEventSelection &TrajectoryEventStore::at(qsizetype index) const
{
    static const TrajectoryEventSelection kNone;
    // Out of range gives a shared empty selection.
    if (index < 0 || index >= size())
        return kNone;
    // Built once per index; later calls return the cached selection.
    const auto found = m_made.find(index);
    if (found != m_made.end())
        return found->second;
    const Record &r = m_records[size_t(index)];
    TrajectoryEventSelection event;
    char16_t buffer[128];
    event.id = r.idForm == IdForm::Given ? text(r.id) : idView(r, buffer).toString();
    event.role = text(r.role);
    event.title = text(r.title);
    if (r.hasTurn)
        event.turn = r.turn;
    if (r.hasStep)
        event.step = r.step;
    event.summary = summaryOf(r);
    if (r.payload != kNoText)
        event.payload = text(r.payload);
    if (r.result != kNoText)
        event.result = text(r.result);
    event.toolCall = r.toolCall;
    // The one line a row shows of a call's arguments or output; the whole of them is read for
    // its marks only when the inspector shows it.
    if (r.toolCall)
        event.summary = text::directionControlsShown(std::move(event.summary));
    event.isError = r.isError;
    // Returns a reference into m_made, so the caller reads the cached selection rather than a
    // copy.
    return m_made.emplace(index, std::move(event)).first->second;
}

const QString &TrajectoryEventStore::idAt(qsizetype index) const
{
    return at(index).id;
}

std::optional<qint64> TrajectoryEventStore::turnAt(qsizetype index) const
{
    if (index < 0 || index >= size() || !m_records[size_t(index)].hasTurn)
        return std::nullopt;
    return m_records[size_t(index)].turn;
}

const QString &TrajectoryEventStore::titleAt(qsizetype index) const
{
    static const QString kNone;
    return index >= 0 && index < size() ? text(m_records[size_t(index)].title) : kNone;
}

bool TrajectoryEventStore::isErrorAt(qsizetype index) const
{
    return index >= 0 && index < size() && m_records[size_t(index)].isError;
}

bool TrajectoryEventStore::same(qsizetype index, const TrajectoryEventStore &other, qsizetype otherIndex) const
{
    if (index < 0 || index >= size() || otherIndex < 0 || otherIndex >= other.size())
        return false;
    const Record &a = m_records[size_t(index)];
    const Record &b = other.m_records[size_t(otherIndex)];
    auto sameOptional = [&](TextSlot x, TextSlot y) {
        if ((x == kNoText) != (y == kNoText))
            return false;
        return x == kNoText || sameText(text(x), other.text(y));
    };
    // The cheap fields come first; sameId and sameText avoid formatting ids or reading texts where
    // they can.
    if (a.hasTurn != b.hasTurn || a.hasStep != b.hasStep || (a.hasTurn && a.turn != b.turn)
        || (a.hasStep && a.step != b.step) || a.isError != b.isError || !sameId(index, other, otherIndex)
        || !sameText(text(a.role), other.text(b.role)) || !sameText(text(a.title), other.text(b.title))
        || !sameOptional(a.payload, b.payload) || !sameOptional(a.result, b.result))
        return false;
    // The title, payload and result were just found equal, so two summaries of the same derived
    // kind and source must match as well. Only given summaries, or summaries of differing kinds,
    // need to be built and compared.
    if (a.how != Summary::Given && a.how == b.how && a.from == b.from)
        return true;
    return sameText(summaryOf(a), other.summaryOf(b));
}

bool TrajectoryEventStore::same(const TrajectoryEventStore *events, qsizetype index, const TrajectoryEventStore *other,
                                qsizetype otherIndex)
{
    // The same store and index are equal without further checks, even when the store is null.
    if (events == other && index == otherIndex)
        return true;
    // With one store null, the built selections are compared, and the null side is the empty
    // selection.
    if (!events || !other)
        return at(events, index) == at(other, otherIndex);
    return events->same(index, *other, otherIndex);
}

const TrajectoryEventSelection &TrajectoryEventStore::at(const TrajectoryEventStore *events, qsizetype index)
{
    static const TrajectoryEventSelection kNone;
    return events ? events->at(index) : kNone;
}

const TrajectoryEventSelection &TrajectoryLedgerItem::event() const
{
    return TrajectoryEventStore::at(m_events.get(), m_index);
}

QString TrajectoryLedgerItem::id() const
{
    if (kind == Kind::Turn)
        return u"turn-header-"_s + QString::number(heading.turn);
    return m_events ? m_events->idAt(m_index) : QString();
}

bool TrajectoryLedgerItem::idEquals(QStringView id) const
{
    if (kind == Kind::Turn) {
        constexpr QStringView prefix = u"turn-header-";
        // Checks the prefix, then compares the rest with the turn's decimal form.
        return id.startsWith(prefix) && id.mid(prefix.size()) == QString::number(heading.turn);
    }
    // Without a store, only the empty id matches.
    return m_events ? m_events->idEquals(m_index, id) : id.isEmpty();
}

TrajectoryTimelineEntry::TrajectoryTimelineEntry(TrajectoryEventSelection event, qint64 lane)
    : lane(lane)
{
    // A lone event gets a store of its own holding just that event.
    auto store = std::make_shared<TrajectoryEventStore>();
    store->add(std::move(event));
    m_events = std::move(store);
}

const TrajectoryEventSelection &TrajectoryTimelineEntry::event() const
{
    return TrajectoryEventStore::at(m_events.get(), m_index);
}

const QString &TrajectoryTimelineEntry::id() const
{
    static const QString kNone;
    return m_events ? m_events->idAt(m_index) : kNone;
}

const QString &TrajectoryTimelineEntry::title() const
{
    static const QString kNone;
    return m_events ? m_events->titleAt(m_index) : kNone;
}

QString TrajectoryLedger::blockId(qint64 turn, qint64 step, qint64 index)
{
    // With an empty suffix this is the plain block id.
    return blockIdWith(turn, step, index, {});
}

} // namespace nbd
