/*
 * Tests SessionModel against a simulated host: SimHost serves the wire protocol, and SimSessions
 * holds each session's event log and projections. The model reads pages of history through a
 * WireClient and folds them with TranscriptFold. In between, it takes live events, projections,
 * queue contents and subscription notices. The tests cover how each live event type publishes,
 * schedules or skips a transcript publish; how live input arriving during a load is buffered and
 * merged by seq; how pending user messages are retired by their echo; and how older pages, resyncs
 * and failed reads keep what was shown. Where a case pages back to seq 1, the model's final items
 * must equal what folding the host's whole log gives. init builds a fresh host, log store and wire
 * session for each test function.
 */
#include "AsyncTest.h"
#include "FoldDump.h"
#include "ObservableWaits.h"
#include "SessionGenerator.h"
#include "SimHost.h"
#include "SimSessions.h"
#include "Session/SessionModel.h"
#include "Session/TranscriptFold.h"
#include "Wire/EventStreamClient.h"
#include "Wire/WireClient.h"

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

#include <limits>

using namespace nbd;
using namespace nbd::sim;
using namespace Qt::StringLiterals;

namespace {

const QString kSession = u"s1"_s;

// Decodes an event the way frames from the live stream are decoded.
SessionEvent eventOf(const JSONValue &event)
{
    return SessionEvent::fromLiveValue(event);
}

// The event the log holds under `seq`, as the live decoder reads it.
SessionEvent logged(const SimSessions &sim, const QString &session, qint64 seq)
{
    // Relies on the log numbering seqs from 1 without gaps, so seq N is at index N-1. Each entry
    // holds the event under "event".
    return eventOf(*sim.entries(session).at(size_t(seq - 1)).find(u"event"));
}

// Decodes every log entry the way history pages are decoded, so the whole log can be folded as the
// reference.
std::vector<HistoryEntry> historyOf(const SimSessions &sim, const QString &session)
{
    std::vector<HistoryEntry> out;
    for (const JSONValue &entry : sim.entries(session))
        out.push_back(HistoryEntry::fromJson(entry));
    return out;
}

std::vector<qint64> seqsOf(const std::vector<HistoryEntry> &entries)
{
    std::vector<qint64> out;
    for (const auto &e : entries)
        out.push_back(e.event.seq);
    return out;
}

// What the host's log folds to when folded whole, with its projections.
FoldState foldedLog(const SimSessions &sim, const QString &session)
{
    FoldState state;
    TranscriptFold::foldHistory(historyOf(sim, session), state);
    // Projections are applied after all events, so each key ends with the log's current value for
    // it.
    for (const auto &[key, value] : sim.projections(session))
        TranscriptFold::applyProjection(key, value, state);
    return state;
}

// Builds one queue entry: an id, and a message whose content is a single text part. A placement
// member is added only when one is given.
JSONValue queueItem(const QString &id, const QString &text, std::optional<JSONValue> placement = std::nullopt)
{
    JSONValue::Members members{{u"id"_s, JSONValue(id)},
                               {u"message"_s,
                                JSONValue::object(
                                    {{u"content"_s, JSONValue::array({JSONValue::object(
                                                        {{u"type"_s, u"text"_s}, {u"text"_s, text}})})}})}};
    if (placement)
        members.emplace_back(u"placement"_s, *placement);
    return JSONValue::object(std::move(members));
}

// Walks the items from the end to the newest turn whose last step has blocks, and returns that
// block's text. It returns an empty string when no turn qualifies.
QString lastBlockText(const SessionModel &model)
{
    for (auto it = model.items().rbegin(); it != model.items().rend(); ++it) {
        if (const auto *turn = std::get_if<TurnItem>(&*it)) {
            if (!turn->steps.empty() && !turn->steps.back().blocks.empty())
                return turn->steps.back().blocks.back().text;
        }
    }
    return {};
}

} // namespace

class TestSessionModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void publishingByEventType_data();
    void publishingByEventType();
    void publishedItemsFollowChangesToEarlierRows();
    void threeDeltasMakeOneCoalescedPublish();
    void blockEndPublishesAtOnceAndCancelsTheWindow();
    void usageChunkLeavesTheScheduledPublishAlone();

    void liveEventsDuringLoadAreMergedInSeqOrder();
    void duplicateSeqIsDroppedBeforeEchoHandling();
    void echoRemovesPendingMessageWhileLoading();
    void queueBuildsPendingMessages();
    void doubleInitialLoadAppliesOnlyTheSecond();
    void failedInitialLoad_data();
    void failedInitialLoad();
    void releasedModelIsNotTouchedByItsLoad();

    void olderPage_data();
    void olderPage();
    void olderPageLandingAfterResyncIsDropped();
    void olderPageKeepsLiveChanges();
    void streamedStepsThenOlderPagesFoldLikeTheLog_data();
    void streamedStepsThenOlderPagesFoldLikeTheLog();
    void resyncReadsTheSessionLogKeepingWhatWasShown();
    void markSubscribedFlagsAResync();
    void readsFailingInEachWayKeepWhatWasShown();

    void framesFromTheHostReachTheLogsTranscript();

private:
    // Builds a new client on each call, bound to the host's current URL and the shared wire
    // session.
    WireClient client() const { return WireClient(m_host->baseUrl(), m_session.get()); }
    // A model whose first (empty or short) page has been loaded.
    std::shared_ptr<SessionModel> loadedModel(SessionModel::Timings timings = {});

    std::unique_ptr<SimHost> m_host;
    std::unique_ptr<SimSessions> m_sim;
    std::unique_ptr<WireSession> m_session;
};

void TestSessionModel::init()
{
    // Port 0 lets the host pick a free port, and baseUrl and streamUrl then reflect that port.
    m_host = std::make_unique<SimHost>();
    QVERIFY(m_host->listen(0));
    // SimSessions is built on the host, so it is created after the host.
    m_sim = std::make_unique<SimSessions>(*m_host);
    m_session = std::make_unique<WireSession>();
}

void TestSessionModel::cleanup()
{
    // Reset in the reverse order of creation: the wire session first, then the log store, then the
    // host it uses.
    m_session.reset();
    m_sim.reset();
    m_host.reset();
}

// Creates a model and waits for its first history load. With default timings, the model's own
// publish delay applies.
std::shared_ptr<SessionModel> TestSessionModel::loadedModel(SessionModel::Timings timings)
{
    auto model = SessionModel::create(kSession, timings);
    // nullopt means no subagent address, so the read goes to session.history.
    test::waitFor(model->loadInitialHistory(client(), std::nullopt));
    return model;
}

// ---- Live publishing ---------------------------------------------------------------------

enum class Publish { Now, Scheduled, SideOnly, Nothing };
// Registered so that Publish can be used as a QTest data column. Now means items are published at
// once and the revision rises by one. Scheduled means only the coalescing window starts. SideOnly
// means exactly one of usageChanged and titleChanged fires. Nothing means none of these happens.
Q_DECLARE_METATYPE(Publish)

// clang-format off
void TestSessionModel::publishingByEventType_data()
{
    QTest::addColumn<JSONValue>("event");
    QTest::addColumn<Publish>("expected");
    // Every row gets seq 10, above the two logged events, so the model treats each event as new
    // rather than as a duplicate.
    auto withSeq = [](JSONValue draft) { return draft.with(u"seq"_s, JSONValue(10)).with(u"time"_s, JSONValue(1.0)); };
    QTest::newRow("text-delta") << withSeq(events::textDelta(1, 1, 0, u"a"_s)) << Publish::Scheduled;
    QTest::newRow("reasoning-delta") << withSeq(events::reasoningDelta(1, 1, 0, u"a"_s)) << Publish::Scheduled;
    QTest::newRow("tool-call delta") << withSeq(events::toolCallDelta(1, 1, 0, u"c"_s, u"ls"_s, u"{"_s)) << Publish::Scheduled;
    // A text-delta without a text member still schedules a publish, the same as one with text.
    QTest::newRow("text-delta without text") << withSeq(events::chunk(1, 1, JSONValue::object({{u"type"_s, u"text-delta"_s}})))
                                             << Publish::Scheduled;
    QTest::newRow("block-start") << withSeq(events::blockStart(1, 1, 0)) << Publish::Now;
    QTest::newRow("block-end") << withSeq(events::blockEndText(1, 1, 0, u"x"_s)) << Publish::Now;
    // usage and session/title change side state only: one signal fires, and items stay as they
    // were.
    QTest::newRow("usage") << withSeq(events::usageChunk(1, 1, 5, 6)) << Publish::SideOnly;
    // finish, a chunk with no chunk object, and a chunk whose type is not a string all change
    // nothing visible.
    QTest::newRow("finish") << withSeq(events::finishChunk(1, 1)) << Publish::Nothing;
    QTest::newRow("chunk without chunk object") << withSeq(events::draft(u"assistant/chunk"_s)) << Publish::Nothing;
    QTest::newRow("chunk type not a string")
        << withSeq(events::chunk(1, 1, JSONValue::object({{u"type"_s, JSONValue(3)}}))) << Publish::Nothing;
    QTest::newRow("turn/start") << withSeq(events::turnStart(2)) << Publish::Now;
    QTest::newRow("tool result") << withSeq(events::toolResult(1, 1, u"c"_s, u"ok"_s)) << Publish::Now;
    // Marking turn/end ignorable does not stop it from publishing. Marking an unknown type
    // ignorable does, as the last row shows.
    QTest::newRow("turn/end marked ignorable") << withSeq(events::turnEnd(1)).with(u"ignorable"_s, JSONValue(true))
                                               << Publish::Now;
    QTest::newRow("session/title") << withSeq(events::sessionTitle(u"标题"_s)) << Publish::SideOnly;
    QTest::newRow("tool/call") << withSeq(events::draft(u"tool/call"_s)) << Publish::Nothing;
    QTest::newRow("known bookkeeping") << withSeq(events::draft(u"approval/asked"_s)) << Publish::Nothing;
    // Types the model does not know publish at once. Known bookkeeping types such as
    // approval/asked, and tool/call, publish nothing.
    QTest::newRow("unknown type") << withSeq(events::draft(u"mystery/event"_s)) << Publish::Now;
    QTest::newRow("unknown type, ignorable") << withSeq(events::draft(u"mystery/event"_s)).with(u"ignorable"_s, JSONValue(true))
                                             << Publish::Nothing;
}
// clang-format on

void TestSessionModel::publishingByEventType()
{
    QFETCH(JSONValue, event);
    QFETCH(Publish, expected);
    // A logged turn with step 1 gives the chunk rows a step to land in.
    m_sim->append(kSession, events::turnStart(1));
    m_sim->append(kSession, events::stepStart(1, 1));
    auto model = loadedModel();
    const qint64 revision = model->transcriptRevision();
    const auto itemsBefore = model->items();
    QSignalSpy usage(model.get(), &SessionModel::usageChanged);
    QSignalSpy title(model.get(), &SessionModel::titleChanged);

    model->applyLive(eventOf(event), std::nullopt);

    // Whatever it publishes, each event is kept as a live entry and its seq is marked seen.
    QCOMPARE(model->liveEntries().size(), size_t(1));
    QVERIFY(model->fold().seenSeqs.contains(10));
    QCOMPARE(model->isTranscriptPublishScheduled(), expected == Publish::Scheduled);
    // Only Now raises transcriptRevision, by exactly one, and only then do items equal the fold's
    // items. In every other case items stay as before, even though the fold has changed.
    QCOMPARE(model->transcriptRevision(), revision + (expected == Publish::Now ? 1 : 0));
    if (expected == Publish::Now)
        QCOMPARE(model->items(), model->fold().items);
    else
        QCOMPARE(model->items(), itemsBefore);
    // The two spies together must count exactly 1 for SideOnly rows, and 0 for all others.
    QCOMPARE(usage.count() + title.count(), expected == Publish::SideOnly ? 1 : 0);
}

// A publish compares only the rows from the first one the fold changed: a change to an early
// row (a late tool result, an unmatched result joining its notice) must still reach items().
// What each publish reports as kept (the items before the first changed one, and that turn's
// leading blocks) must be as it was.
void TestSessionModel::publishedItemsFollowChangesToEarlierRows()
{
    // Each live event gets the next seq, starting at 101, and time 0.
    auto model = loadedModel();
    qint64 seq = 100;
    // After each live call that raised itemsRevision by exactly one, checks what the publish
    // promised to keep: the rows before itemsChangedFrom are unchanged. When that row is a turn
    // both before and after, its first itemsChangedBlocks blocks, counted across steps in order,
    // are unchanged too.
    const auto live = [&](JSONValue draft) {
        const std::vector<TranscriptItem> before = model->items();
        const quint64 revision = model->itemsRevision();
        model->applyLive(eventOf(draft.with(u"seq"_s, JSONValue(++seq)).with(u"time"_s, JSONValue(0.0))), std::nullopt);
        if (model->itemsRevision() != revision + 1)
            return;
        const std::vector<TranscriptItem> &now = model->items();
        const size_t from = model->itemsChangedFrom();
        for (size_t i = 0; i < from; ++i)
            QVERIFY2(i < before.size() && i < now.size() && before[i] == now[i], qPrintable(u"item %1"_s.arg(i)));
        const auto *was = from < before.size() ? std::get_if<TurnItem>(&before[from]) : nullptr;
        const auto *is = from < now.size() ? std::get_if<TurnItem>(&now[from]) : nullptr;
        // The test treats the largest size_t as meaning that no leading blocks of the changed turn
        // are promised to be kept, so there is nothing to check.
        if (!was || !is || model->itemsChangedBlocks() == std::numeric_limits<size_t>::max())
            return;
        size_t kept = model->itemsChangedBlocks();
        // kept counts down over blocks, step by step. With kept 3 and two blocks in step 0, it
        // checks both of those and then block 0 of step 1, requiring equal step numbers along the
        // way.
        for (size_t s = 0; kept > 0; ++s) {
            QVERIFY2(s < was->steps.size() && s < is->steps.size() && was->steps[s].step == is->steps[s].step,
                     qPrintable(u"step %1 of the changed turn"_s.arg(s)));
            for (size_t b = 0; kept > 0 && (b < was->steps[s].blocks.size() || b < is->steps[s].blocks.size());
                 ++b, --kept) {
                QVERIFY2(b < was->steps[s].blocks.size() && b < is->steps[s].blocks.size()
                             && was->steps[s].blocks[b] == is->steps[s].blocks[b],
                         qPrintable(u"step %1 block %2 of the changed turn"_s.arg(s).arg(b)));
            }
        }
    };
    // Returns the row index of the turn with this number, or -1 if there is none.
    const auto rowOfTurn = [&](qint64 number) -> qsizetype {
        for (size_t i = 0; i < model->items().size(); ++i) {
            if (const auto *turn = std::get_if<TurnItem>(&model->items()[i]); turn && turn->turn == number)
                return qsizetype(i);
        }
        return -1;
    };
    live(events::turnStart(1));
    live(events::stepStart(1, 1));
    // Turn 1 is left with an open call, c1. The five turns after it push turn 1's row well before
    // the newest row.
    live(events::assistantMessage(1, 1, u"calling"_s, {{u"c1"_s, u"bash"_s}}));
    for (qint64 turn = 2; turn <= 6; ++turn) {
        live(events::userMessage(u"m"_s + QString::number(turn), u"next"_s));
        live(events::turnStart(turn));
        live(events::stepStart(turn, 1));
        live(events::assistantMessage(turn, 1, u"answer "_s + QString::number(turn)));
        live(events::turnEnd(turn));
    }
    QCOMPARE(model->items(), model->fold().items);
    const qsizetype first = rowOfTurn(1);
    // At least five rows must follow turn 1, so that later changes to it really are changes to an
    // early row.
    QVERIFY(first >= 0 && first + 5 < qsizetype(model->items().size()));

    live(events::toolResult(1, 1, u"c1"_s, u"late result"_s));
    QCOMPARE(model->items(), model->fold().items);
    // The late result changes turn 1's row, so the publish must start there and not at the end.
    QCOMPARE(model->itemsChangedFrom(), size_t(first));
    const auto &calls = std::get<TurnItem>(model->items()[size_t(first)]).steps.front().blocks;
    QVERIFY(
        std::any_of(calls.begin(), calls.end(), [](const BlockItem &b) { return b.resultText == u"late result"_s; }));
    // The early turn changes in place: a step before its others, its blocks replaced by fewer
    // and other ones, its end.
    live(events::stepStart(1, 0));
    QCOMPARE(model->items(), model->fold().items);
    live(events::assistantMessage(1, 0, u"first"_s, {{u"c0"_s, u"read"_s}, {u"c9"_s, u"grep"_s}}));
    QCOMPARE(model->items(), model->fold().items);
    live(events::assistantMessage(1, 0, u"again"_s));
    QCOMPARE(model->items(), model->fold().items);
    live(events::turnEnd(1));
    QCOMPARE(model->items(), model->fold().items);

    // Two results no call is known for: the second joins the first one's notice, now a row
    // before the newest.
    live(events::toolResult(6, 1, u"nobody-1"_s, u"one"_s));
    // The user message adds a row, so the first notice is no longer the last row.
    live(events::userMessage(u"m7"_s, u"more"_s));
    const size_t rows = model->items().size();
    live(events::toolResult(6, 1, u"nobody-2"_s, u"two"_s));
    QCOMPARE(model->items(), model->fold().items);
    // The second result joins the existing notice instead of adding a row: the row count stays the
    // same, and the change starts before the last row.
    QCOMPARE(model->items().size(), rows);
    QVERIFY(model->itemsChangedFrom() < rows - 1);
}

void TestSessionModel::threeDeltasMakeOneCoalescedPublish()
{
    // A user message row comes before the turn, so the turn is row 1 and a publish can start
    // there.
    m_sim->append(kSession, events::userMessage(u"first"_s, u"t"_s));
    m_sim->append(kSession, events::turnStart(1));
    m_sim->append(kSession, events::stepStart(1, 1));
    m_sim->append(kSession, events::blockStart(1, 1, 0));
    // A window long enough that a loaded machine still sends all three deltas inside it.
    SessionModel::Timings timings;
    timings.transcriptPublishDelayMs = 400;
    auto model = loadedModel(timings);
    QSignalSpy published(model.get(), &SessionModel::transcriptRevisionChanged);
    const quint64 itemsRevision = model->itemsRevision();

    // The first delta opens the window. The remaining time is read right after, as the baseline
    // for the checks below.
    model->applyLive(
        eventOf(events::textDelta(1, 1, 0, u"a"_s).with(u"seq"_s, JSONValue(5)).with(u"time"_s, JSONValue(0.0))),
        std::nullopt);
    const int firstRemaining = model->transcriptPublishRemainingMs();
    QVERIFY(firstRemaining >= 0);
    // Some of the window has passed, by more than a restarted window's rounding.
    QTRY_VERIFY_WITH_TIMEOUT(model->transcriptPublishRemainingMs() <= firstRemaining - 10, 70);
    model->applyLive(
        eventOf(events::textDelta(1, 1, 0, u"b"_s).with(u"seq"_s, JSONValue(6)).with(u"time"_s, JSONValue(0.0))),
        std::nullopt);
    // Not restarted: the window keeps the time the first delta gave it.
    QVERIFY2(model->transcriptPublishRemainingMs() <= firstRemaining - 10, "a later delta extended the window");
    model->applyLive(
        eventOf(events::textDelta(1, 1, 0, u"c"_s).with(u"seq"_s, JSONValue(7)).with(u"time"_s, JSONValue(0.0))),
        std::nullopt);
    // All three deltas are folded, but nothing is published yet, so the shown block still has no
    // text.
    QCOMPARE(published.count(), 0);
    QCOMPARE(lastBlockText(*model), QString());

    // The wait is generous for a loaded machine, while the window itself is 400 ms.
    QVERIFY(published.wait(30000));
    QCOMPARE(published.count(), 1);
    // A single publish carries the text of all three deltas, in order.
    QCOMPARE(lastBlockText(*model), u"abc"_s);
    // One change, from the turn on: the message before it is as it was.
    QCOMPARE(model->itemsRevision(), itemsRevision + 1);
    QCOMPARE(model->items().size(), size_t(2));
    QCOMPARE(model->itemsChangedFrom(), size_t(1));
    QVERIFY(!model->isTranscriptPublishScheduled());
    // Waiting past a further window length shows that no second publish was left scheduled.
    QVERIFY(test::waitPastInterval(timings.transcriptPublishDelayMs));
    QCOMPARE(published.count(), 1);
}

void TestSessionModel::blockEndPublishesAtOnceAndCancelsTheWindow()
{
    m_sim->append(kSession, events::turnStart(1));
    m_sim->append(kSession, events::stepStart(1, 1));
    auto model = loadedModel();
    QSignalSpy published(model.get(), &SessionModel::transcriptRevisionChanged);
    // A delta on its own only schedules a publish.
    model->applyLive(
        eventOf(events::textDelta(1, 1, 0, u"hi"_s).with(u"seq"_s, JSONValue(3)).with(u"time"_s, JSONValue(0.0))),
        std::nullopt);
    QVERIFY(model->isTranscriptPublishScheduled());
    // The block end publishes at once, carrying the scheduled delta with it, and cancels the
    // window.
    model->applyLive(
        eventOf(events::blockEndText(1, 1, 0, u"hi"_s).with(u"seq"_s, JSONValue(4)).with(u"time"_s, JSONValue(0.0))),
        std::nullopt);
    QCOMPARE(published.count(), 1);
    QVERIFY(!model->isTranscriptPublishScheduled());
    QCOMPARE(lastBlockText(*model), u"hi"_s);
    // The cancelled window would have fired before a window's length started now.
    QVERIFY(test::waitPastInterval(SessionModel::Timings{}.transcriptPublishDelayMs));
    QCOMPARE(published.count(), 1);
}

void TestSessionModel::usageChunkLeavesTheScheduledPublishAlone()
{
    m_sim->append(kSession, events::turnStart(1));
    m_sim->append(kSession, events::stepStart(1, 1));
    auto model = loadedModel();
    QSignalSpy published(model.get(), &SessionModel::transcriptRevisionChanged);
    QSignalSpy usage(model.get(), &SessionModel::usageChanged);
    // The usage chunk raises usageChanged at once. The checks below show it neither publishes nor
    // cancels the pending window.
    model->applyLive(
        eventOf(events::textDelta(1, 1, 0, u"x"_s).with(u"seq"_s, JSONValue(3)).with(u"time"_s, JSONValue(0.0))),
        std::nullopt);
    const int remaining = model->transcriptPublishRemainingMs();
    model->applyLive(eventOf(
                         events::usageChunk(1, 1, 7, 8).with(u"seq"_s, JSONValue(4)).with(u"time"_s, JSONValue(0.0))),
                     std::nullopt);
    QCOMPARE(usage.count(), 1);
    QVERIFY(model->usage());
    QCOMPARE(model->usage()->outputTokens, 8);
    QCOMPARE(published.count(), 0);
    QVERIFY(model->isTranscriptPublishScheduled());
    // A remaining time no larger than before shows the window was not restarted.
    QVERIFY(model->transcriptPublishRemainingMs() <= remaining);
    QVERIFY(published.wait(2000));
    QCOMPARE(lastBlockText(*model), u"x"_s);
}

// ---- History and live input ---------------------------------------------------------------

void TestSessionModel::liveEventsDuringLoadAreMergedInSeqOrder()
{
    // Five logged events, numbered 1 to 5. The first page holds all of them, and the live events 6
    // and 7 come after it.
    m_sim->append(kSession, events::userMessage(u"m1"_s, u"你好"_s));
    m_sim->append(kSession, events::turnStart(1));
    m_sim->append(kSession, events::stepStart(1, 1));
    m_sim->append(kSession, events::blockStart(1, 1, 0));
    m_sim->append(kSession, events::textDelta(1, 1, 0, u"one "_s));
    m_sim->setProjection(kSession, u"title"_s, JSONValue(u"旧标题"_s), false);
    auto model = SessionModel::create(kSession);
    // The load is started but not awaited, so the live input below arrives while it is in flight.
    auto load = model->loadInitialHistory(client(), std::nullopt);
    QVERIFY(model->isLoadingHistory());

    // Live copies of events the log gains after the page was cut.
    auto live = [](qint64 seq, const QString &text) {
        return eventOf(
            events::textDelta(1, 1, 0, text).with(u"seq"_s, JSONValue(seq)).with(u"time"_s, JSONValue(double(seq))));
    };
    // Arrivals out of order, one of them also inside the page.
    model->applyLive(live(7, u"three"_s), std::nullopt);
    // Seq 5 is also in the page, so after the merge it must be dropped as a duplicate.
    model->applyLive(logged(*m_sim, kSession, 5), std::nullopt);
    model->applyLive(live(6, u"two "_s), std::nullopt);
    model->applyProjection(u"title"_s, JSONValue(u"新标题"_s));
    // While loading, every live event and projection is buffered, none is applied, and nothing is
    // published.
    QCOMPARE(model->bufferedLiveEvents().size(), size_t(3));
    QCOMPARE(model->bufferedProjections().size(), size_t(1));
    QVERIFY(model->liveEntries().empty());
    QVERIFY(model->liveProjectionValues().empty());
    QCOMPARE(model->transcriptRevision(), 0);

    test::waitFor(std::move(load));
    QVERIFY(model->historyLoaded());
    QVERIFY(!model->isLoadingHistory());
    QVERIFY(model->bufferedLiveEvents().empty());
    // After the load, only 6 and 7 remain as live entries, because 5 came from the page. They are
    // applied in seq order, which gives "one two three" even though 7 arrived first.
    QCOMPARE(seqsOf(model->liveEntries()), (std::vector<qint64>{6, 7}));
    QCOMPARE(lastBlockText(*model), u"one two three"_s);
    // The buffered projection is newer than the page's and wins over it.
    QCOMPARE(model->title(), std::optional<QString>(u"新标题"_s));
    // The page and the buffered input are published together as one revision.
    QCOMPARE(model->transcriptRevision(), 1);
    // Writing the live copies and the new title into the log makes the whole-log fold a reference
    // for the model's items.
    m_sim->append(kSession, events::textDelta(1, 1, 0, u"two "_s));
    m_sim->append(kSession, events::textDelta(1, 1, 0, u"three"_s));
    m_sim->setProjection(kSession, u"title"_s, JSONValue(u"新标题"_s), false);
    QCOMPARE(model->items(), foldedLog(*m_sim, kSession).items);
}

void TestSessionModel::duplicateSeqIsDroppedBeforeEchoHandling()
{
    // Message q1 is logged as seq 1, so the first page already holds it.
    m_sim->append(kSession, events::userMessage(u"q1"_s, u"first"_s));
    auto model = loadedModel();
    const JSONValue queue[] = {queueItem(u"q1"_s, u"first"_s)};
    model->applyQueue(queue);
    QCOMPARE(model->pendingMessages().size(), size_t(1));
    QSignalSpy pending(model.get(), &SessionModel::pendingMessagesChanged);

    // Seq 1 was already folded from the page, so this copy is dropped before it can act as q1's
    // echo. The pending list stays, no id is admitted, and no live entry is kept.
    model->applyLive(logged(*m_sim, kSession, 1), std::nullopt);

    QCOMPARE(pending.count(), 0);
    QCOMPARE(model->pendingMessages().size(), size_t(1));
    QVERIFY(model->admittedIds().isEmpty());
    QVERIFY(model->liveEntries().empty());
}

void TestSessionModel::echoRemovesPendingMessageWhileLoading()
{
    // Hang keeps the load in flight until it is cancelled.
    m_sim->setHistoryFault(SimSessions::HistoryFault::Hang);
    auto model = SessionModel::create(kSession);
    const JSONValue queue[] = {queueItem(u"q1"_s, u"one"_s), queueItem(u"q2"_s, u"two"_s, JSONValue(u"steering"_s))};
    model->applyQueue(queue);
    CancelToken cancel;
    auto load = model->loadInitialHistory(client(), std::nullopt, cancel);
    QVERIFY(model->isLoadingHistory());
    QSignalSpy pending(model.get(), &SessionModel::pendingMessagesChanged);

    // The echo of q1 removes it from pending at once, even though the event itself is only
    // buffered.
    model->applyLive(
        eventOf(events::userMessage(u"q1"_s, u"one"_s).with(u"seq"_s, JSONValue(9)).with(u"time"_s, JSONValue(0.0))),
        std::nullopt);
    QCOMPARE(pending.count(), 1);
    QCOMPARE(model->pendingMessages(), (std::vector<PendingUserMessage>{{u"q2"_s, u"two"_s, u"steering"_s}}));
    QCOMPARE(model->bufferedLiveEvents().size(), size_t(1));
    // The host still lists the echoed message: it stays retired.
    model->applyQueue(queue);
    QCOMPARE(model->pendingMessages().size(), size_t(1));
    QCOMPARE(model->steeringMessages().size(), size_t(1));
    QVERIFY(model->queuedMessages().empty());
    // An echo that removes nothing still notifies.
    model->applyLive(
        eventOf(events::userMessage(u"zz"_s, u"x"_s).with(u"seq"_s, JSONValue(10)).with(u"time"_s, JSONValue(0.0))),
        std::nullopt);
    QCOMPARE(pending.count(), 2);
    // Cancelling ends the hung load so that the test can finish.
    cancel.cancel();
    test::waitFor(std::move(load));
}

void TestSessionModel::queueBuildsPendingMessages()
{
    auto model = SessionModel::create(kSession);
    QSignalSpy pending(model.get(), &SessionModel::pendingMessagesChanged);
    const JSONValue imageOnly = JSONValue::object(
        {{u"id"_s, u"img"_s},
         {u"message"_s,
          JSONValue::object({{u"content"_s, JSONValue::array({JSONValue::object({{u"type"_s, u"image"_s}})})}})}});
    // A mix of valid entries and entries with no id, a non-object message, image-only content, or
    // no object at all.
    const JSONValue queue[] = {
        queueItem(u"a"_s, u"plain"_s),
        JSONValue::object({{u"message"_s, JSONValue::emptyObject()}}), // no id
        queueItem(u"b"_s, u"numeric placement"_s, JSONValue(3)),
        JSONValue::object({{u"id"_s, u"c"_s}, {u"message"_s, u"text"_s}}), // message not an object
        imageOnly,
        queueItem(u"d"_s, u"later"_s, JSONValue(u"later"_s)),
        JSONValue(u"garbage"_s),
        queueItem(u"e"_s, u"steer"_s, JSONValue(u"steering"_s)),
    };
    // Applying the same queue twice notifies only once.
    model->applyQueue(queue);
    model->applyQueue(queue);
    QCOMPARE(pending.count(), 1);
    // Entries without an id or an object message, entries with only image content, and non-objects
    // are all left out. A non-string placement reads as queued, and a string placement is kept as
    // given.
    QCOMPARE(model->pendingMessages(), (std::vector<PendingUserMessage>{{u"a"_s, u"plain"_s, u"queued"_s},
                                                                        {u"b"_s, u"numeric placement"_s, u"queued"_s},
                                                                        {u"d"_s, u"later"_s, u"later"_s},
                                                                        {u"e"_s, u"steer"_s, u"steering"_s}}));
    // queuedMessages holds a and b, and steeringMessages holds e. d, placed later, is in neither
    // list.
    QCOMPARE(model->queuedMessages().size(), size_t(2));
    QCOMPARE(model->steeringMessages().size(), size_t(1));
    // An empty queue clears every pending message.
    model->applyQueue({});
    QVERIFY(model->pendingMessages().empty());
}

void TestSessionModel::doubleInitialLoadAppliesOnlyTheSecond()
{
    m_sim->append(kSession, events::userMessage(u"m1"_s, u"one"_s));
    // Two pages cut from the log at different points: the first lacks m2.
    const JSONValue firstPage = m_sim->historyPage(kSession, 20, {});
    m_sim->append(kSession, events::userMessage(u"m2"_s, u"two"_s));
    const JSONValue secondPage = m_sim->historyPage(kSession, 20, {});
    // The first reply is delayed 300 ms, so the second request is answered before it.
    m_host->setReplies(u"session.history"_s, {Reply::value(firstPage).delayed(300), Reply::value(secondPage)});

    auto model = SessionModel::create(kSession);
    auto first = model->loadInitialHistory(client(), std::nullopt);
    // Waits until the first request has reached the host, so the second load really overlaps it.
    QTRY_COMPARE(m_host->requests(u"session.history"_s).size(), 1);
    auto second = model->loadInitialHistory(client(), std::nullopt);
    test::waitFor(std::move(second));
    QCOMPARE(seqsOf(model->historyEntries()), (std::vector<qint64>{1, 2}));
    const qint64 revision = model->transcriptRevision();
    QSignalSpy items(model.get(), &SessionModel::itemsChanged);
    // The first load's late page must be ignored: entries, revision and items all stay unchanged.
    test::waitFor(std::move(first));
    QCOMPARE(seqsOf(model->historyEntries()), (std::vector<qint64>{1, 2}));
    QCOMPARE(model->transcriptRevision(), revision);
    QCOMPARE(items.count(), 0);
    // Two loads were started, so the generation counter stands at 2.
    QCOMPARE(model->historyLoadGeneration(), 2);
}

// clang-format off
void TestSessionModel::failedInitialLoad_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<bool>("loaded");
    // A dropped or refused read still ends as loaded. A cancelled one ends not loaded.
    QTest::newRow("transport error") << int(SimSessions::HistoryFault::Drop) << false << true;
    QTest::newRow("host error") << int(SimSessions::HistoryFault::Error) << false << true;
    QTest::newRow("cancelled") << int(SimSessions::HistoryFault::Hang) << true << false;
}
// clang-format on

void TestSessionModel::failedInitialLoad()
{
    QFETCH(int, fault);
    QFETCH(bool, cancel);
    QFETCH(bool, loaded);
    m_sim->setHistoryFault(SimSessions::HistoryFault(fault));
    auto model = SessionModel::create(kSession);
    CancelToken token;
    auto load = model->loadInitialHistory(client(), std::nullopt, token);
    // This live event is buffered while the load is in flight.
    model->applyLive(
        eventOf(events::userMessage(u"m"_s, u"live"_s).with(u"seq"_s, JSONValue(40)).with(u"time"_s, JSONValue(0.0))),
        std::nullopt);
    if (cancel) {
        QTRY_COMPARE(m_host->requests(u"session.history"_s).size(), 1);
        token.cancel();
    }
    test::waitFor(std::move(load));
    QVERIFY(!model->isLoadingHistory());
    QCOMPARE(model->historyLoaded(), loaded);
    // A failed load still counts as loaded and applies the buffered event, giving one item. A
    // cancelled load keeps the event buffered and shows nothing.
    QCOMPARE(model->bufferedLiveEvents().size(), size_t(loaded ? 0 : 1));
    QCOMPARE(model->items().size(), size_t(loaded ? 1 : 0));
    QVERIFY(model->historyEntries().empty());
}

void TestSessionModel::releasedModelIsNotTouchedByItsLoad()
{
    m_sim->append(kSession, events::userMessage(u"m1"_s, u"one"_s));
    // The delay keeps the page in flight after the model is released.
    m_sim->setHistoryDelay(100);
    auto model = SessionModel::create(kSession);
    QPointer<SessionModel> watch(model.get());
    auto load = model->loadInitialHistory(client(), std::nullopt);
    // Dropping the only shared_ptr destroys the model at once. The load that finishes later must
    // not touch it.
    model.reset();
    QVERIFY(watch.isNull());
    // The load must still complete cleanly once its model is gone.
    test::waitFor(std::move(load));
}

// clang-format off
void TestSessionModel::olderPage_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<std::vector<qint64>>("firstSeqs"); // first and last loaded after the page
    QTest::addColumn<bool>("hasMore");
    // With 120 logged messages, the first page holds 101 to 120. A contiguous older page adds 81
    // to 100.
    QTest::newRow("contiguous page is kept") << int(SimSessions::HistoryFault::None) << std::vector<qint64>{81, 120} << true;
    // A page with a hole, or an empty page, ends paging and changes no entries. A failed read
    // keeps hasMoreHistory, so paging can be tried again.
    QTest::newRow("page with a hole is dropped") << int(SimSessions::HistoryFault::Gap) << std::vector<qint64>{101, 120}
                                                 << false;
    QTest::newRow("empty page stops paging") << int(SimSessions::HistoryFault::EmptyPage) << std::vector<qint64>{101, 120}
                                             << false;
    QTest::newRow("failed page changes nothing") << int(SimSessions::HistoryFault::Error) << std::vector<qint64>{101, 120}
                                                 << true;
}
// clang-format on

void TestSessionModel::olderPage()
{
    QFETCH(int, fault);
    QFETCH(std::vector<qint64>, firstSeqs);
    QFETCH(bool, hasMore);
    for (int i = 1; i <= 120; ++i)
        m_sim->append(kSession, events::userMessage(u"m"_s + QString::number(i), u"text "_s + QString::number(i)));
    auto model = loadedModel();
    QCOMPARE(seqsOf(model->historyEntries()).front(), 101);
    QVERIFY(model->hasMoreHistory());
    // The live message 121 must survive an older page being folded in beneath it.
    model->applyLive(eventOf(events::userMessage(u"live"_s, u"live"_s)
                                 .with(u"seq"_s, JSONValue(121))
                                 .with(u"time"_s, JSONValue(0.0))),
                     std::nullopt);
    const auto itemsBefore = model->items();

    m_sim->setHistoryFault(SimSessions::HistoryFault(fault));
    test::waitFor(model->loadOlder(client()));

    const auto request = m_host->requests(u"session.history"_s).last().payload;
    // The older page is requested from before the first loaded seq, 101, in pages of 20 messages.
    QCOMPARE(request.find(u"beforeSeq")->toInt(), 101);
    QCOMPARE(request.find(u"maxMessages")->toInt(), 20);
    QCOMPARE(request.find(u"sessionId")->string(), kSession);
    QVERIFY(!model->isLoadingOlder());
    QCOMPARE(model->hasMoreHistory(), hasMore);
    QCOMPARE(model->historyEntries().front().event.seq, firstSeqs.front());
    QCOMPARE(model->historyEntries().back().event.seq, firstSeqs.back());
    if (firstSeqs.front() == 81) {
        // 40 history rows plus the live row, which stays last.
        QCOMPARE(model->items().size(), size_t(41));
        QVERIFY(std::holds_alternative<UserMessageItem>(model->items().back()));
        QCOMPARE(std::get<UserMessageItem>(model->items().back()).id, u"live"_s);
    } else {
        QCOMPARE(model->items(), itemsBefore);
    }
}

void TestSessionModel::olderPageLandingAfterResyncIsDropped()
{
    for (int i = 1; i <= 30; ++i)
        m_sim->append(kSession, events::userMessage(u"m"_s + QString::number(i), u"t"_s));
    SimSessions *sim = m_sim.get();
    // Initial reads are answered at once. Reads with beforeSeq wait 300 ms, so the resync lands
    // before the older page.
    m_host->setHandler(u"session.history"_s, [sim](const LoggedRequest &request) {
        const JSONValue *before = request.payload.find(u"beforeSeq");
        const Reply page = Reply::value(sim->historyPage(kSession, 20, before ? before->toInt() : std::nullopt));
        return before ? page.delayed(300) : page;
    });
    auto model = loadedModel();
    auto older = model->loadOlder(client());
    QVERIFY(model->isLoadingOlder());
    // A subscription lastSeq of 99, beyond the 30 logged events, flags a resync.
    model->markSubscribed(99);
    QVERIFY(model->needsResync());
    test::waitFor(model->resyncIfNeeded(client()));
    QVERIFY(model->historyLoaded());
    const auto itemsAfterResync = model->items();
    const qint64 revision = model->transcriptRevision();
    // The older page belongs to the history from before the resync and must be dropped. The
    // entries stay as the resync page, 11 to 30, and nothing is republished.
    test::waitFor(std::move(older));
    QCOMPARE(seqsOf(model->historyEntries()).front(), 11);
    QCOMPARE(model->historyEntries().size(), size_t(20));
    QCOMPARE(model->items(), itemsAfterResync);
    QCOMPARE(model->transcriptRevision(), revision);
    QVERIFY(model->hasMoreHistory());
}

// The first page's projections are older than what arrived live: paging back must not bring
// them back over a live rename.
void TestSessionModel::olderPageKeepsLiveChanges()
{
    for (int i = 1; i <= 30; ++i)
        m_sim->append(kSession, events::userMessage(u"m"_s + QString::number(i), u"t"_s));
    // The first page carries these projections as their old values.
    m_sim->setProjection(kSession, u"title"_s, JSONValue(u"旧标题"_s), false);
    m_sim->setProjection(kSession, u"todos"_s,
                         JSONValue::array({JSONValue::object({{u"content"_s, u"旧"_s}, {u"status"_s, u"pending"_s}})}),
                         false);
    auto model = loadedModel();
    QCOMPARE(model->title(), std::optional<QString>(u"旧标题"_s));
    QVERIFY(model->hasMoreHistory());

    model->applyLive(
        eventOf(events::sessionTitle(u"新标题"_s).with(u"seq"_s, JSONValue(31)).with(u"time"_s, JSONValue(0.0))),
        std::nullopt);
    const JSONValue todos =
        JSONValue::array({JSONValue::object({{u"content"_s, u"新"_s}, {u"status"_s, u"in_progress"_s}})});
    model->applyProjection(u"todos"_s, todos);
    QCOMPARE(model->title(), std::optional<QString>(u"新标题"_s));
    // Snapshot of the live state, for comparing after paging back.
    const FoldState live = model->fold();

    QSignalSpy titles(model.get(), &SessionModel::titleChanged);
    test::waitFor(model->loadOlder(client()));
    QCOMPARE(model->historyEntries().front().event.seq, 1);
    QCOMPARE(model->title(), std::optional<QString>(u"新标题"_s));
    QCOMPARE(model->todos(), (std::vector<TodoItem>{{u"新"_s, u"in_progress"_s}}));
    QCOMPARE(titles.count(), 0);
    // Nothing but the older rows came in.
    QCOMPARE(model->items().size(), live.items.size() + 10);
    QCOMPARE(model->fold().title, live.title);
    QCOMPARE(model->fold().todos, live.todos);
    QCOMPARE(model->fold().projectionKeys, live.projectionKeys);
}

// clang-format off
void TestSessionModel::streamedStepsThenOlderPagesFoldLikeTheLog_data()
{
    QTest::addColumn<quint64>("seed");
    QTest::addColumn<int>("historyEvents");
    // historyEvents is 40, 57 or 74, depending on the seed mod 3. Seed 22, for example, gives 40 +
    // 1 * 17 = 57.
    for (quint64 seed = 21; seed <= 24; ++seed)
        QTest::addRow("seed %llu", seed) << seed << int(40 + seed % 3 * 17);
}
// clang-format on

// A session streams whole steps live, each finished by its final message; then the older
// pages are loaded. The model keeps only what a refold needs, and the refold gives exactly
// what folding the whole log as history gives.
void TestSessionModel::streamedStepsThenOlderPagesFoldLikeTheLog()
{
    QFETCH(quint64, seed);
    QFETCH(int, historyEvents);
    const std::vector<test::GeneratedEvent> log = test::SessionGenerator(seed, {30, 20, 10}).generate(900);
    std::vector<HistoryEntry> all;
    for (const test::GeneratedEvent &e : log)
        all.push_back(e.historyEntry());
    for (int i = 0; i < historyEvents; ++i) {
        const test::GeneratedEvent &e = log[size_t(i)];
        // Only the first historyEvents events go into the host's log. The rest reach the model
        // only as live events.
        m_sim->append(kSession, test::eventJson(e.event), e.view);
    }
    auto model = loadedModel();
    QVERIFY(model->hasMoreHistory());

    // Tracks which live chunks later messages cover, as the reference for which chunks the model
    // may drop.
    TranscriptFold::CoveredChunks liveCoverage;
    for (size_t i = size_t(historyEvents); i < log.size(); ++i) {
        model->applyLive(log[i].event, log[i].view);
        liveCoverage.add(log[i].event);
    }
    FoldState whole;
    TranscriptFold::foldHistory(all, whole);

    // Only the chunks no final message covers are kept, and of the covered ones only the call
    // id a tool-call delta names.
    size_t liveChunks = 0;
    size_t uncovered = 0;
    size_t namingCalls = 0;
    for (size_t i = size_t(historyEvents); i < log.size(); ++i) {
        if (log[i].event.type != u"assistant/chunk")
            continue;
        ++liveChunks;
        // Uncovered chunks must be kept. Covered chunks are kept only if coveredRemainder says
        // something of them remains.
        if (!liveCoverage.covers(log[i].event))
            ++uncovered;
        else if (TranscriptFold::coveredRemainder(log[i].event))
            ++namingCalls;
    }
    size_t keptChunks = 0;
    for (const HistoryEntry &entry : model->liveEntries()) {
        if (entry.event.type != u"assistant/chunk")
            continue;
        ++keptChunks;
        // Cut down to its type, block index and call id.
        if (liveCoverage.covers(entry.event))
            QCOMPARE(entry.event.data.find(u"chunk")->size(), qsizetype(3));
    }
    QCOMPARE(keptChunks, uncovered + namingCalls);
    QVERIFY(namingCalls > 0);
    // Far more chunks streamed than stayed uncovered: 3 uncovered chunks, for example, need more
    // than 40 streamed.
    QVERIFY(liveChunks > 10 * (uncovered + 1));

    // Pages back until the first page reaches seq 1.
    while (model->hasMoreHistory())
        test::waitFor(model->loadOlder(client()));
    QCOMPARE(model->historyEntries().front().event.seq, 1);
    if (!(model->fold() == whole)) {
        QCOMPARE(test::dumpState(model->fold()), test::dumpState(whole));
        QFAIL("states differ beyond their dumps");
    }
    QCOMPARE(model->items(), whole.items);

    // A duplicate of a left-out chunk is still recognised as seen.
    const auto chunk = std::find_if(log.rbegin(), log.rend(),
                                    [](const test::GeneratedEvent &e) { return e.event.type == u"assistant/chunk"; });
    // The newest chunk in the log is applied again. It must be recognised as seen, so neither the
    // fold nor the revision changes.
    const qint64 revision = model->transcriptRevision();
    model->applyLive(chunk->event, std::nullopt);
    QVERIFY(model->fold() == whole);
    QCOMPARE(model->transcriptRevision(), revision);
}

void TestSessionModel::resyncReadsTheSessionLogKeepingWhatWasShown()
{
    const QString child = u"child-1"_s;
    // The child's log is served as a subagent log under the parent.
    m_sim->setSubagentLog(u"parent"_s, child, child);
    m_sim->append(child, events::userMessage(u"c1"_s, u"from the child"_s));
    m_sim->append(child, events::sessionTitle(u"子代理"_s));
    auto model = SessionModel::create(child);
    // Loaded with a subagent address, the first read goes to subagent.history.
    test::waitFor(model->loadInitialHistory(client(), SubagentAddress{u"parent"_s, child, u"continuable"_s}));
    QCOMPARE(m_host->requests(u"subagent.history"_s).size(), 1);
    QCOMPARE(model->items().size(), size_t(1));

    // The queue, jobs, model catalog and running flag are session state outside the transcript,
    // which the resync below must keep.
    const JSONValue queue[] = {queueItem(u"q"_s, u"waiting"_s)};
    model->applyQueue(queue);
    JobView job;
    job.id = u"j1"_s;
    model->applyJobs({job});
    model->applyModelCatalog(SessionModelsValue{});
    model->setRunning(true);
    // A subscription five seqs past the fold's last seq leaves a gap, so a resync is due.
    model->markSubscribed(model->fold().lastSeq + 5);
    QVERIFY(model->needsResync());

    // A read that fails leaves what was shown, says so, and leaves the resync due.
    m_host->failNext(u"session.history"_s, Reply::status(500));
    test::waitFor(model->resyncIfNeeded(client()));
    QCOMPARE(model->items().size(), size_t(1));
    QVERIFY(model->historyLoadFailed());
    QVERIFY(model->needsResync());

    // What was shown stays while the page is on its way.
    m_sim->append(child, events::userMessage(u"c2"_s, u"second"_s));
    m_sim->setHistoryDelay(200);
    QSignalSpy items(model.get(), &SessionModel::itemsChanged);
    // The resync starts without clearing items, and historyLoaded stays true while it runs.
    auto resync = model->resyncIfNeeded(client());
    QCOMPARE(model->items().size(), size_t(1));
    QCOMPARE(items.count(), 0);
    QVERIFY(model->historyLoaded());
    test::waitFor(std::move(resync));
    QVERIFY(!model->needsResync());
    QVERIFY(!model->historyLoadFailed());

    // Both resync reads go to session.history for the child id, not to subagent.history, and carry
    // no beforeSeq.
    const auto reload = m_host->requests(u"session.history"_s);
    QCOMPARE(reload.size(), 2);
    QCOMPARE(reload.first().payload.find(u"sessionId")->string(), child);
    QVERIFY(!reload.last().payload.contains(u"beforeSeq"));
    QVERIFY(model->historyLoaded());
    QCOMPARE(model->items().size(), size_t(2));
    QCOMPARE(model->title(), std::optional<QString>(u"子代理"_s));
    QCOMPARE(model->pendingMessages().size(), size_t(1));
    QCOMPARE(model->jobs().size(), size_t(1));
    QVERIFY(model->modelCatalog());
    QVERIFY(model->running());
    // After the resync, the model has no history address.
    QVERIFY(!model->historyAddress());
}

void TestSessionModel::markSubscribedFlagsAResync()
{
    m_sim->append(kSession, events::userMessage(u"m1"_s, u"x"_s));
    m_sim->append(kSession, events::userMessage(u"m2"_s, u"y"_s));
    auto model = SessionModel::create(kSession);
    // Before any history is loaded, markSubscribed flags nothing.
    model->markSubscribed(7);
    QVERIFY(!model->needsResync());
    test::waitFor(model->loadInitialHistory(client(), std::nullopt));
    QSignalSpy flagged(model.get(), &SessionModel::needsResyncChanged);
    // 2 matches the loaded log's last seq, so there is no gap and no signal.
    model->markSubscribed(2);
    QCOMPARE(flagged.count(), 0);
    // Unlike 2, a lastSeq of 1 flags a resync in this test.
    model->markSubscribed(1);
    QVERIFY(model->needsResync());
    // Once the resync is flagged, a further mark does not signal again.
    model->markSubscribed(3);
    QCOMPARE(flagged.count(), 1);
    // Nothing happens without a client.
    test::waitFor(model->resyncIfNeeded(std::nullopt));
    QVERIFY(model->needsResync());
}

// How a history read ends in the generated runs below.
enum class Read { Answered, Refused, HttpError, HostError, Dropped, BrokenOff, TimedOut };

// Seeded runs of one session read against hosts that fail its reads in each way: the gate
// refusing the read (nothing sent), HTTP 500, the host's error, the connection dropped, the
// reply broken off mid-page, no reply in time. First the session opens (a failed first read
// is said and read again at the next load; a refused one is not a load), some older pages
// are read, then the host writes while no stream is open and the session is read again as a
// reconnect does, with live events (some lost) and subscriptions (the newest not always the
// last) arriving while the page is on its way. What is shown never goes blank before the
// page has come; a failed reload keeps it, says so, and the next load reads again; once a
// page is in, a gap after it is found exactly, and paging back ends equal to the host's log.
void TestSessionModel::readsFailingInEachWayKeepWhatWasShown()
{
    // Gating lets arrange shut the gate so that a read is refused before it is sent.
    m_session->setGated(true);
    const WireClient gated(m_host->baseUrl(), m_session.get(), 1);
    const auto userEvent = [](int n) {
        return events::userMessage(u"u"_s + QString::number(n), u"消息 "_s + QString::number(n));
    };
    const auto itemTexts = [](const SessionModel &model) {
        QStringList texts;
        for (const TranscriptItem &item : model.items())
            if (const auto *user = std::get_if<UserMessageItem>(&item))
                texts << user->text;
        return texts;
    };
    // Arranges for the next history read to end as `read` says; returns whether it reaches
    // the host (and is held there until released, unless it is to time out).
    const auto arrange = [&](Read read) {
        // Each arrangement starts with no request timeout. Only TimedOut sets one.
        m_session->setRequestTimeout(0);
        // A shut gate refuses the read before sending, so it never reaches the host.
        if (read == Read::Refused) {
            m_session->gate()->shut();
            return false;
        }
        m_session->gate()->open(1);
        switch (read) {
        case Read::HttpError:
            m_host->failNext(u"session.history"_s, Reply::status(500));
            break;
        case Read::HostError:
            m_host->failNext(u"session.history"_s, Reply::error(u"history_unavailable"_s, u"not now"_s));
            break;
        case Read::Dropped:
            // The network layer sends a request again once when its connection closes unanswered.
            m_host->failNext(u"session.history"_s, Reply::drop());
            m_host->failNext(u"session.history"_s, Reply::drop());
            break;
        case Read::BrokenOff:
            // The reply is cut off in the middle of an object, so the page cannot be parsed.
            m_host->failNext(
                u"session.history"_s,
                Reply::raw(
                    R"({"type":"server-response","rpcId":"r","result":{"ok":true,"value":{"events":[{"event":{"seq":1,)"));
            break;
        case Read::TimedOut:
            m_host->failNext(u"session.history"_s, Reply::never());
            m_session->setRequestTimeout(200);
            // A read that is never answered is not held. It ends through the 200 ms timeout.
            return true;
        case Read::Answered:
        case Read::Refused:
            break;
        }
        // Every read that reaches the host is held there until released, so the test can act while
        // it is in flight.
        m_host->holdReplies(u"session.history"_s);
        return true;
    };
    const auto readsSoFar = [&] { return int(m_host->requests(u"session.history"_s).size()); };

    for (quint32 seed = 1; seed <= 120; ++seed) {
        QRandomGenerator random(seed);
        const QString where = u"seed "_s + QString::number(seed);
        const QString id = u"s"_s + QString::number(seed);
        int written = 0;
        // Between 3 and 72 messages are logged before the session opens.
        const int first = 3 + int(random.bounded(70));
        while (written < first)
            m_sim->append(id, userEvent(++written));
        auto model = SessionModel::create(id);

        // The session opens; a first read that fails is read again at the next load.
        const Read opening = Read(random.bounded(7));
        const int before = readsSoFar();
        const bool reaches = arrange(opening);
        auto load = model->loadInitialHistory(gated, std::nullopt);
        // A read that reaches the host is released once it is held there. A timed-out read ends by
        // itself.
        if (reaches && opening != Read::TimedOut) {
            QTRY_COMPARE(m_host->heldCount(u"session.history"_s), 1);
            m_host->releaseHeld(u"session.history"_s);
        }
        test::waitFor(std::move(load));
        // Every ending except Refused counts as loaded. Every ending except Refused and Answered
        // counts as failed.
        QVERIFY2(model->historyLoaded() == (opening != Read::Refused), qPrintable(where));
        QVERIFY2(model->historyLoadFailed() == (opening != Read::Refused && opening != Read::Answered),
                 qPrintable(where));
        if (opening != Read::Answered) {
            arrange(Read::Answered);
            m_host->releaseHeld(u"session.history"_s);
            test::waitFor(model->loadInitialHistory(gated, std::nullopt));
            // The retry must reach the host, so there is at least one more read, or two if the
            // opening read also reached the host.
            QVERIFY2(readsSoFar() >= before + (reaches ? 2 : 1), qPrintable(where));
            QVERIFY2(model->historyLoaded() && !model->historyLoadFailed(), qPrintable(where));
        }
        m_session->setRequestTimeout(0);
        // Zero to two older pages are read before the reload.
        for (int page = int(random.bounded(3)); page > 0 && model->hasMoreHistory(); --page)
            test::waitFor(model->loadOlder(gated));

        // The host writes while no stream is open; then the session is read again.
        for (int n = int(random.bounded(30)); n > 0; --n)
            m_sim->append(id, userEvent(++written));
        // What was shown before the reload, which must never go blank while the page is on its
        // way.
        const QStringList shown = itemTexts(*model);
        // Half of the reloads are answered, so that what comes after a page is looked at often.
        const Read reading = random.bounded(2) == 0 ? Read::Answered : Read(random.bounded(7));
        const int beforeReload = readsSoFar();
        const bool reloadReaches = arrange(reading);
        // reloadHistory must keep the items while its page is on its way.
        auto reload = model->reloadHistory(gated, std::nullopt);
        QVERIFY2(itemTexts(*model) == shown, qPrintable(where + u": blank before the page came"_s));
        if (reloadReaches && reading != Read::TimedOut)
            QTRY_COMPARE(m_host->heldCount(u"session.history"_s), 1);
        // What the host writes after it read the page comes live, some of it lost, with
        // subscriptions whose newest may come first.
        const qint64 pageRead = m_sim->lastSeq(id);
        // The test treats pageRead as the end of the page that the held read returns: later seqs
        // come only live, or are lost.
        std::optional<qint64> lost;
        QStringList live;
        for (int n = int(random.bounded(5)); n > 0; --n) {
            const qint64 seq = m_sim->append(id, userEvent(++written));
            // About one in three appended events is lost. lost keeps the lowest lost seq.
            if (random.bounded(3) == 0) {
                lost = lost ? std::min(*lost, seq) : seq;
                continue;
            }
            model->applyLive(logged(*m_sim, id, seq), std::nullopt);
            live << u"消息 "_s + QString::number(written);
        }
        std::optional<qint64> subscribed;
        for (int n = int(random.bounded(3)); n > 0; --n) {
            // Each mark uses the log's last seq, except that the final mark may be one less. The
            // largest mark therefore need not come last, and subscribed tracks it.
            const qint64 lastSeq = m_sim->lastSeq(id) - (n == 1 ? qint64(random.bounded(2)) : 0);
            subscribed = std::max(subscribed.value_or(lastSeq), lastSeq);
            model->markSubscribed(lastSeq);
        }
        // Live events show at once during the reload, after what was already shown.
        QVERIFY2(itemTexts(*model) == shown + live, qPrintable(where + u": live events while reading"_s));
        if (reloadReaches && reading != Read::TimedOut)
            m_host->releaseHeld(u"session.history"_s);
        test::waitFor(std::move(reload));
        // A read that reaches the host adds at least one request. A refused read adds none.
        QVERIFY2(reloadReaches ? readsSoFar() > beforeReload : readsSoFar() == beforeReload,
                 qPrintable(where + u" reads "_s + QString::number(readsSoFar() - beforeReload) + u" kind "_s
                            + QString::number(int(reading))));
        if (reading != Read::Answered) {
            QVERIFY2(itemTexts(*model) == shown + live, qPrintable(where + u": a failed read kept what was shown"_s));
            QVERIFY2(model->historyLoadFailed() == (reading != Read::Refused), qPrintable(where));
            QVERIFY2(model->historyLoaded(), qPrintable(where));
            // A refused reload is retried with reloadHistory. Every other failure is retried by
            // the next initial load.
            if (reading == Read::Refused) {
                arrange(Read::Answered);
                m_host->releaseHeld(u"session.history"_s);
                test::waitFor(model->reloadHistory(gated, std::nullopt));
            } else {
                // The next selection reads it again.
                arrange(Read::Answered);
                m_host->releaseHeld(u"session.history"_s);
                test::waitFor(model->loadInitialHistory(gated, std::nullopt));
            }
            QVERIFY2(!model->historyLoadFailed(), qPrintable(where));
            QVERIFY2(!model->needsResync(), qPrintable(where));
        } else {
            // There is a gap only when a lost event lies after the page and at or before the
            // newest subscription. With the page ending at 40 and 42 lost, a subscription at 43 is
            // a gap, and one at 41 is not.
            const bool gap = subscribed && lost && *lost <= *subscribed && *lost > pageRead;
            QVERIFY2(model->needsResync() == gap,
                     qPrintable(where + u": gap "_s + QString::number(gap) + u" page to "_s + QString::number(pageRead)
                                + u" lost "_s + QString::number(lost.value_or(-1)) + u" subscribed "_s
                                + QString::number(subscribed.value_or(-1))));
            QVERIFY2(!model->historyLoadFailed(), qPrintable(where));
            if (gap)
                test::waitFor(model->resyncIfNeeded(gated));
        }
        // Pages back to the start, so the whole log can be compared.
        while (model->hasMoreHistory())
            test::waitFor(model->loadOlder(gated));
        QStringList expected;
        for (int n = 1; n <= written; ++n)
            expected << u"消息 "_s + QString::number(n);
        // Only what the host's log holds, once each and in order; lost events come with a
        // later read only.
        QStringList got = itemTexts(*model);
        // If lost events never arrived, the items must equal the expected list with those events
        // left out, still in order.
        if (lost && got.size() < expected.size()) {
            QStringList withoutLost;
            for (int n = 1; n <= written; ++n)
                if (got.contains(u"消息 "_s + QString::number(n)))
                    withoutLost << u"消息 "_s + QString::number(n);
            QVERIFY2(got == withoutLost, qPrintable(where + u": out of order"_s));
        } else {
            QVERIFY2(got == expected, qPrintable(where + u": "_s + got.join(u',') + u" / "_s + expected.join(u',')));
        }
    }
}

// ---- End to end ---------------------------------------------------------------------------

void TestSessionModel::framesFromTheHostReachTheLogsTranscript()
{
    // A log longer than one page, so paging back is part of the road.
    for (qint64 turn = 1; turn <= 3; ++turn) {
        m_sim->append(kSession,
                      events::userMessage(u"u"_s + QString::number(turn), u"请求 "_s + QString::number(turn)));
        m_sim->append(kSession, events::turnStart(turn));
        m_sim->append(kSession, events::stepStart(turn, 1));
        m_sim->append(kSession, events::blockStart(turn, 1, 0));
        for (int i = 0; i < 4; ++i)
            m_sim->append(kSession, events::textDelta(turn, 1, 0, u"片段"_s + QString::number(i) + u' '));
        // The final message repeats the four deltas' text and carries one ls call, call<turn>.
        m_sim->append(kSession, events::assistantMessage(turn, 1, u"片段0 片段1 片段2 片段3 "_s,
                                                         {{u"call"_s + QString::number(turn), u"ls"_s}}));
        m_sim->append(kSession, events::toolResult(turn, 1, u"call"_s + QString::number(turn), u"a.txt"_s),
                      events::toolView(u"result"_s, JSONValue::object({{u"kind"_s, u"files"_s}})));
        m_sim->append(kSession, events::turnEnd(turn));
    }
    m_sim->setProjection(kSession, u"title"_s, JSONValue(u"会话"_s), false);

    std::unique_ptr<EventStream> stream(EventStreamClient().frames(m_host->streamUrl(Stream::Mux)));
    QTRY_COMPARE(m_host->connectedCount(Stream::Mux), 1);
    auto model = SessionModel::create(kSession);
    // Routes the way the store will: by method, for this session only.
    QObject::connect(stream.get(), &EventStream::frameReceived, model.get(), [&model](const ServerRequest &frame) {
        const JSONValue *session = frame.payload.find(u"sessionId");
        if (!session || session->string() != kSession)
            return;
        if (frame.method == u"session/event") {
            const JSONValue *view = frame.payload.find(u"view");
            // The view member is optional and is passed on only when the frame has one.
            model->applyLive(SessionEvent::fromLiveValue(*frame.payload.find(u"event")),
                             view ? std::optional<JSONValue>(*view) : std::nullopt);
        } else if (frame.method == u"session/projection") {
            model->applyProjection(*frame.payload.find(u"key")->string(), *frame.payload.find(u"value"));
        } else if (frame.method == u"session/subscribed") {
            model->markSubscribed(*frame.payload.find(u"lastSeq")->toInt());
        }
    });

    // Live frames while the first page loads, one of them a copy of a logged event.
    m_sim->setHistoryDelay(150);
    // With the 150 ms history delay, the pushes below arrive while this load is in flight.
    auto load = model->loadInitialHistory(client(), std::nullopt);
    const qint64 turn = 4;
    m_sim->appendAndPush(kSession, events::userMessage(u"u4"_s, u"第四"_s));
    // Pushes the event just before u4 again, an event already in the log.
    m_sim->repush(kSession, m_sim->lastSeq(kSession) - 1);
    m_sim->appendAndPush(kSession, events::turnStart(turn));
    test::waitFor(std::move(load));
    m_sim->setHistoryDelay(0);

    // Then a streamed turn after the load, with duplicates and a projection.
    m_sim->appendAndPush(kSession, events::stepStart(turn, 1));
    m_sim->appendAndPush(kSession, events::blockStart(turn, 1, 0));
    for (int i = 0; i < 20; ++i) {
        m_sim->appendAndPush(kSession, events::textDelta(turn, 1, 0, u"流"_s + QString::number(i)));
        // Every seventh delta, starting with the first, is pushed twice: three duplicates over the
        // 20 deltas.
        if (i % 7 == 0)
            m_sim->repush(kSession, m_sim->lastSeq(kSession));
    }
    m_sim->appendAndPush(kSession, events::usageChunk(turn, 1, 10, 20));
    m_sim->setProjection(kSession, u"todos"_s,
                         JSONValue::array(
                             {JSONValue::object({{u"content"_s, u"写测试"_s}, {u"status"_s, u"in_progress"_s}})}));
    m_sim->appendAndPush(kSession, events::blockEndText(turn, 1, 0, u"done"_s));
    m_sim->appendAndPush(kSession, events::turnEnd(turn));
    // The subscription notice carries the log's last seq. The model has received every event, so
    // no resync is flagged.
    m_sim->pushSubscribed(kSession);
    const qint64 last = m_sim->lastSeq(kSession);
    // Waits until the stream's frames have carried the fold up to the log's last seq.
    QTRY_COMPARE(model->fold().lastSeq, last);
    QVERIFY(!model->needsResync());

    // Page back to the start of the log.
    while (model->hasMoreHistory())
        test::waitFor(model->loadOlder(client()));
    QCOMPARE(model->historyEntries().front().event.seq, 1);
    const FoldState expected = foldedLog(*m_sim, kSession);
    QCOMPARE(model->items().size(), expected.items.size());
    QCOMPARE(model->items(), expected.items);
    QCOMPARE(model->todos(), expected.todos);
    QCOMPARE(model->title(), expected.title);
    QCOMPARE(model->usage(), expected.usage);
    // A publish may still be scheduled, but if so the items must already match the fold.
    QVERIFY(!model->isTranscriptPublishScheduled() || model->items() == model->fold().items);
}

QTEST_GUILESS_MAIN(TestSessionModel)
#include "tst_sessionmodel.moc"
