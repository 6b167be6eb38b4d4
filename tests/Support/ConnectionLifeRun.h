#pragma once

// One generated run of a connection's life against the simulated host: the host drops its
// streams (one, the other or both, abruptly or cleanly, once or twice), answers late, has big
// frames in flight at the hand-over, asks and settles approvals and questions, changes its
// lists, titles, running flags and the shown session's log, while the user selects sessions.
// The host itself behaves in one of several ways at a reconnect (HostWay). Once the host is
// quiet the store must show what the host holds, every frame must have been handed on once,
// none held long for an older stream, and never two streams of a kind open at the host. Used by the
// property test (short runs) and the benchmark (runs at the host's own pace).

#include "ObservableWaits.h"
#include "SimHost.h"
#include "SimSessions.h"
#include "SimWorld.h"
#include "Session/SessionModel.h"
#include "Domain/ProtocolNames.h"
#include "Store/AppModel.h"
#include "Store/SessionSelection.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <vector>

namespace nbd::test::life {

// Time scale of a run: the reconnect pause, and the longest gap and reply delay drawn.
struct Pace
{
    int reconnectMs = 20;
    int maxGapMs = 35;
    int maxDelayMs = 40;
    int settleTimeoutMs = 20000;
    // How long an older stream may stay silent before it is let go.
    int silenceMs = ConnectionController::kSilenceLimitMs;
};
// The host's own pace: a 1.5 s pause, drops up to 2.5 s apart.
inline constexpr Pace kHostPace{1500, 2500, 600, 60000};

// How the host behaves towards its streams, besides fanning each frame out to every stream open.
enum HostWay : unsigned {
    NewestOnly = 1 << 0,    // frames go to the newest stream of a kind; older ones stay open, silent
    ResendPending = 1 << 1, // pending approvals and questions sent again on a new mux, same rpcIds
    Trickle = 1 << 2,       // a slow link: messages go out a few hundred bytes at a time
    RefuseAnswers = 1 << 3, // answers to requests still pending are refused ("busy")
    FailHistory = 1 << 4,   // the first history read after the drop fails
    HangUpgrade = 1 << 5,   // one stream's upgrade hangs after the drop until the rest is settled
};
inline constexpr unsigned kAllHostWays = (HostWay::HangUpgrade << 1) - 1;

enum class Drop { Mux, Host, Both };

struct Step
{
    enum class Kind {
        AppendShown,      // a user message in the shown session's log, pushed
        AppendOther,      // the same in another session
        GapInShown,       // messages logged but not pushed, then "session/subscribed"
        AddSession,       // a new session, announced
        RemoveSession,    // a session other than the shown one goes, announced
        SelectThenRemove, // the user opens a session, which the host removes while it loads
        SetRunning,       // a session starts or stops, announced
        Title,            // the shown session is renamed (only while no host is held)
        Select,           // the user selects a listed session
        ResolveApproval,  // the host settles a pending approval
        ResolveQuestion,  // the host settles a pending question
        UserReconnect,    // the host gives up what it waits for; the user disconnects and connects again
    };
    int atMs = 0;
    Kind kind = Kind::Select;
    quint32 pick = 0; // chooses the target among those there at the time
};

struct Scenario
{
    quint64 seed = 0;
    QString name;
    int sessions = 4;
    int eventsPerSession = 3;
    int runningSessions = 1;
    Drop firstDrop = Drop::Mux;
    bool firstAbrupt = false;
    std::optional<Drop> secondDrop;
    // The second drop comes once the first drop's streams are back, not after a gap.
    bool secondAfterBack = false;
    bool secondAbrupt = false;
    int gapMs = 0;
    int historyDelayMs = 0;
    int listDelayMs = 0;
    int workspaceListDelayMs = 0;
    // Frames of this many KiB, then a question: on the mux that survives a drop of the host
    // stream, or on the mux just before the host closes it.
    int bigFramesKiB = 0;
    int approvalsBefore = 0;
    int questionsBefore = 0;
    // Asked, one after another, when the new mux stream joins the old one.
    int handOverQuestions = 0;
    // Asked once the connection is back, and each settled again with this chance (percent).
    int asksAfter = 0;
    int resolveAfterPercent = 0;
    bool gapAfterSettle = false;
    unsigned ways = 0; // HostWay bits
    // For HangUpgrade: the stream kind whose upgrade hangs.
    bool hangMux = false;
    std::vector<Step> steps;
    // After the drops above, the mux alone drops this many times more, each time once a new
    // one is back: the host stream lives through them all.
    int muxDropsAfter = 0;
};

inline QString describeWays(unsigned ways)
{
    static const char *const names[] = {"newest only",     "re-sends pending",     "trickles",
                                        "refuses answers", "fails a history read", "hangs an upgrade"};
    QStringList parts;
    for (int i = 0; (1u << i) <= kAllHostWays; ++i) {
        if (ways & (1u << i))
            parts.append(QLatin1String(names[i]));
    }
    return parts.isEmpty() ? QStringLiteral("fans out") : parts.join(QStringLiteral(", "));
}

inline QString describe(Drop drop)
{
    switch (drop) {
    case Drop::Mux:
        return QStringLiteral("mux");
    case Drop::Host:
        return QStringLiteral("host");
    case Drop::Both:
        return QStringLiteral("both");
    }
    return {};
}

// A scenario drawn from the seed.
inline Scenario generate(quint64 seed, const Pace &pace)
{
    QRandomGenerator rng(quint32(seed ^ (seed >> 32)));
    auto chance = [&](int percent) { return int(rng.bounded(100)) < percent; };
    auto drop = [&] { return Drop(rng.bounded(3)); };
    Scenario s;
    s.seed = seed;
    s.sessions = 2 + int(rng.bounded(5));
    s.eventsPerSession = int(rng.bounded(8));
    s.runningSessions = int(rng.bounded(3));
    s.firstDrop = drop();
    s.firstAbrupt = chance(50);
    if (chance(60)) {
        s.secondDrop = drop();
        s.secondAbrupt = chance(50);
        s.secondAfterBack = chance(50);
        s.gapMs = int(rng.bounded(quint32(pace.maxGapMs + 1)));
    }
    if (chance(40))
        s.historyDelayMs = int(rng.bounded(quint32(pace.maxDelayMs + 1)));
    if (chance(40))
        s.listDelayMs = int(rng.bounded(quint32(pace.maxDelayMs + 1)));
    if (chance(30))
        s.workspaceListDelayMs = int(rng.bounded(quint32(pace.maxDelayMs + 1)));
    if ((s.firstDrop == Drop::Host || !s.firstAbrupt) && chance(40)) {
        s.bigFramesKiB = 64 + int(rng.bounded(448));
        // A reset of the mux loses what the client had not read yet: the question behind the
        // bulk would be lost on the way, not by the client.
        if (s.secondDrop && *s.secondDrop != Drop::Host)
            s.secondAbrupt = false;
    }
    s.approvalsBefore = int(rng.bounded(3));
    s.questionsBefore = int(rng.bounded(3));
    if (chance(40))
        s.handOverQuestions = 1 + int(rng.bounded(20));
    s.asksAfter = int(rng.bounded(3));
    s.resolveAfterPercent = int(rng.bounded(101));
    s.gapAfterSettle = chance(20);
    for (unsigned way = 1; way <= kAllHostWays; way <<= 1) {
        if (chance(20))
            s.ways |= way;
    }
    s.hangMux = chance(50);
    if ((s.ways & Trickle) && s.bigFramesKiB > 0)
        s.bigFramesKiB = 128; // each longer on the way than the silence limit, in few frames
    const int window = s.gapMs + 2 * pace.reconnectMs + pace.maxDelayMs;
    const int count = int(rng.bounded(9));
    for (int i = 0; i < count; ++i) {
        Step step;
        step.atMs = int(rng.bounded(quint32(window + 1)));
        step.kind = Step::Kind(rng.bounded(int(Step::Kind::ResolveQuestion) + 1));
        step.pick = rng.generate();
        s.steps.push_back(step);
    }
    // Drawn last, so that the rest of a seed's run stays what it was.
    if (chance(15)) {
        Step step;
        step.atMs = int(rng.bounded(quint32(window + 1)));
        step.kind = Step::Kind::UserReconnect;
        s.steps.push_back(step);
    }
    std::stable_sort(s.steps.begin(), s.steps.end(), [](const Step &a, const Step &b) { return a.atMs < b.atMs; });
    // Drawn last: what the draws above give a seed stays as it was.
    if (!(s.ways & HangUpgrade) && chance(15))
        s.muxDropsAfter = 2 + int(rng.bounded(9));
    return s;
}

// Runs the event loop until `condition` holds: it is looked at after each batch of events, and
// at least every 2 ms (what the pools finish shows in their counts, not in an event).
template<class Condition>
bool eventWait(Condition condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        wake.start(2);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// The host has nothing more to answer, the store nothing more to ask or decode.
inline bool eventWaitHostQuiet(const sim::SimHost &host, const AppModel &store, int timeoutMs)
{
    return waitUntilHostQuietBy(
        host, [&] { return store.connection()->wire(); },
        [](const auto &condition, int ms) { return eventWait(condition, ms); }, timeoutMs);
}

// Runs one scenario; returns what differed between the store and the host, empty when they
// agree. Needs a running QCoreApplication.
class Run
{
public:
    Run(Scenario scenario, Pace pace)
        : m_s(std::move(scenario))
        , m_pace(pace)
        , m_world(&m_host)
    {
    }

    QString run()
    {
        if (!m_dir.isValid() || !m_host.listen())
            return QStringLiteral("no temporary folder or port");
        seedWorld();
        if (QString failure = start(); !failure.isEmpty())
            return failure;
        askBefore();
        if (QString failure = waitFor([this] { return interactionsListed(); }, "the first approvals and questions");
            !failure.isEmpty())
            return failure;
        trouble();
        if (QString failure = settle(); !failure.isEmpty())
            return failure;
        if (QString failure = compare(); !failure.isEmpty())
            return failure;
        if (QString failure = streamInvariants(); !failure.isEmpty())
            return failure;
        return stageInvariants();
    }

    AppModel *store() const { return m_store.get(); }

private:
    using Kind = Step::Kind;

    template<class Condition>
    QString waitFor(Condition condition, const char *what)
    {
        if (eventWait(condition, m_pace.settleTimeoutMs))
            return {};
        return QStringLiteral("timed out waiting for %1").arg(QLatin1String(what));
    }

    QString sessionName(int i) const { return QStringLiteral("s%1").arg(i); }

    void seedWorld()
    {
        sim::SimWorld::Workspace workspace;
        workspace.id = QStringLiteral("w1");
        workspace.path = QStringLiteral("/tmp/w1");
        workspace.title = QStringLiteral("w1");
        for (int i = 0; i < m_s.sessions; ++i) {
            sim::SimWorld::Session session;
            session.id = sessionName(i);
            session.updatedAt = 1000.0 * (i + 1);
            session.running = i < m_s.runningSessions;
            session.title = QStringLiteral("会话 %1").arg(i);
            m_world.addSession(session);
            workspace.sessionIds.append(session.id);
            for (int k = 0; k < m_s.eventsPerSession; ++k)
                logUser(session.id, false);
        }
        m_nextSession = m_s.sessions;
        m_world.addWorkspace(workspace);
        if (m_s.ways & NewestOnly)
            m_host.setFanOut(sim::SimHost::FanOut::NewestOnly);
        m_world.setResendPendingOnJoin((m_s.ways & ResendPending) != 0);
        if (m_s.ways & Trickle)
            m_host.setTrickle(256, 4);
        m_world.logs().setHistoryDelay(m_s.historyDelayMs);
        if (m_s.workspaceListDelayMs > 0) {
            sim::SimWorld *world = &m_world;
            const int delay = m_s.workspaceListDelayMs;
            m_host.setHandler(QStringLiteral("workspace.list"), [world, delay](const sim::LoggedRequest &) {
                return sim::Reply::value(world->workspaceListValue()).delayed(delay);
            });
        }
        if (m_s.listDelayMs > 0) {
            // Computed when asked, answered late: what a slow host says of the moment it read.
            sim::SimWorld *world = &m_world;
            const int delay = m_s.listDelayMs;
            m_host.setHandler(QStringLiteral("session.list"), [world, delay](const sim::LoggedRequest &) {
                return sim::Reply::value(world->sessionListValue()).delayed(delay);
            });
        }
    }

    void logUser(const QString &sessionId, bool push)
    {
        const QString text = QStringLiteral("%1 第 %2 条").arg(sessionId).arg(++m_messages);
        const JSONValue draft = sim::events::userMessage(QStringLiteral("u%1").arg(m_messages), text);
        if (push)
            m_world.streamEvent(sessionId, draft);
        else
            m_world.appendEvent(sessionId, draft);
    }

    QString start()
    {
        {
            QSettings settings(m_dir.filePath(QStringLiteral("nimbrel.ini")), QSettings::IniFormat);
            settings.setValue(QStringLiteral("nbd.serverURL"), m_host.baseUrl().toString());
            settings.setValue(QStringLiteral("nbd.launchMode"), QStringLiteral("external"));
        }
        m_store = std::make_unique<AppModel>(std::make_unique<QSettings>(m_dir.filePath(QStringLiteral("nimbrel.ini")),
                                                                         QSettings::IniFormat),
                                             false);
        m_store->connection()->setReconnectDelay(m_pace.reconnectMs);
        m_store->connection()->setSilenceLimit(m_pace.silenceMs);
        // Every rpcId reaches the store once, whichever streams carried it.
        ConnectionController::FrameHandler route = m_store->connection()->frameHandler();
        m_store->connection()->setFrameHandler([this, route](const ServerRequest &frame) {
            if (!frame.rpcId.isEmpty() && !m_handedOn.insert(frame.rpcId).second && m_twice.isEmpty())
                m_twice = frame.rpcId + QStringLiteral(" ") + frame.method;
            if (frame.method.startsWith(QStringLiteral("probe/")))
                m_probes.insert(frame.method);
            route(frame);
        });
        // Every step of the connection's life, to be walked once the run is over.
        ConnectionController *connection = m_store->connection();
        QObject::connect(connection, &ConnectionController::stageChanged, &m_context,
                         [this, connection](ConnectionController::Stage from, ConnectionController::Stage to) {
                             m_stages.push_back({from, to, connection->returning()});
                         });
        QObject::connect(connection, &ConnectionController::reattached, &m_context, [this] { ++m_reattached; });
        QObject::connect(&m_host, &sim::SimHost::streamConnected, &m_context,
                         [this](sim::Stream stream) { streamJoined(stream); });
        QObject::connect(&m_host, &sim::SimHost::requestReceived, &m_context,
                         [this](const sim::LoggedRequest &request) { requestArrived(request); });
        m_store->connect();
        return waitFor(
            [this] {
                const std::shared_ptr<SessionModel> shown = m_store->selection()->selectedSession();
                return m_store->connection()->phase().isConnected() && m_host.connectedCount(sim::Stream::Mux) == 1
                       && m_host.connectedCount(sim::Stream::Host) == 1 && shown && shown->historyLoaded();
            },
            "the first connection and its restored session");
    }

    // ---- Approvals and questions as the host holds them ----

    QString shownOrFirst() const
    {
        if (const std::optional<QString> shown = m_store->selection()->selectedSessionId())
            return *shown;
        return sessionName(0);
    }

    void askApproval()
    {
        const QString rpcId = QStringLiteral("ap-%1").arg(++m_asks);
        const QString sessionId = shownOrFirst();
        const QString approvalId = QStringLiteral("approval-%1").arg(m_asks);
        m_world.pushApprovalRequested(rpcId, JSONValue::object({{QStringLiteral("sessionId"), sessionId},
                                                                {QStringLiteral("approvalId"), approvalId},
                                                                {QStringLiteral("toolName"), QStringLiteral("bash")}}));
        m_approvals.insert({rpcId, {sessionId, approvalId}});
    }

    void askQuestion()
    {
        const QString rpcId = QStringLiteral("qu-%1").arg(++m_asks);
        const JSONValue option = JSONValue::object({{QStringLiteral("label"), QStringLiteral("好")}});
        const JSONValue question = JSONValue::object({{QStringLiteral("id"), QStringLiteral("q")},
                                                      {QStringLiteral("question"), QStringLiteral("继续吗？")},
                                                      {QStringLiteral("options"), JSONValue::array({option})}});
        m_world.pushQuestionRequested(rpcId,
                                      JSONValue::object({{QStringLiteral("sessionId"), shownOrFirst()},
                                                         {QStringLiteral("questions"), JSONValue::array({question})}}));
        m_questions.insert(rpcId);
    }

    void resolveApproval(quint32 pick)
    {
        if (m_approvals.empty())
            return;
        auto it = std::next(m_approvals.begin(), qsizetype(pick % m_approvals.size()));
        m_world.settleRequest(it->first, QStringLiteral("request %1 is already cancelled").arg(it->first));
        m_world.pushApprovalResolved(it->second.first, it->second.second);
        m_approvals.erase(it);
    }

    void resolveQuestion(quint32 pick)
    {
        if (m_questions.empty())
            return;
        auto it = std::next(m_questions.begin(), qsizetype(pick % m_questions.size()));
        m_world.settleRequest(*it, QStringLiteral("no pending request %1").arg(*it));
        m_world.pushQuestionResolved(*it);
        m_questions.erase(it);
    }

    void askBefore()
    {
        for (int i = 0; i < m_s.approvalsBefore; ++i)
            askApproval();
        for (int i = 0; i < m_s.questionsBefore; ++i)
            askQuestion();
    }

    bool interactionsListed() const
    {
        return m_store->interactions()->pendingApprovals().size() == m_approvals.size()
               && m_store->interactions()->pendingQuestions().size() == size_t(m_questions.size());
    }

    // ---- The trouble ----

    void dropStreams(Drop drop, bool abrupt)
    {
        const std::vector<sim::Stream> streams = drop == Drop::Mux ? std::vector{sim::Stream::Mux}
                                                 : drop == Drop::Host
                                                     ? std::vector{sim::Stream::Host}
                                                     : std::vector{sim::Stream::Mux, sim::Stream::Host};
        for (sim::Stream stream : streams) {
            if (abrupt)
                m_host.abortStreams(stream);
            else
                m_host.closeStreams(stream);
        }
    }

    void at(int ms, std::function<void()> action)
    {
        ++m_scheduled;
        QTimer::singleShot(ms, Qt::PreciseTimer, &m_context, [this, action = std::move(action)] {
            action();
            ++m_done;
        });
    }

    void trouble()
    {
        at(0, [this] {
            m_firstDropDone = true;
            if (m_s.ways & HangUpgrade)
                m_host.holdUpgrades(hungStream());
            if (m_s.ways & FailHistory) {
                m_host.failNext(names::sessionHistoryMethod.toString(), sim::Reply::status(500));
                // The read that fails may be the session's first: then nothing was shown to keep.
                const std::shared_ptr<SessionModel> shown = m_store->selection()->selectedSession();
                if (shown && !modelUserTexts(*shown).isEmpty())
                    m_shownAtDrop = shown;
            }
            // A mux the host closes cleanly still brings what was written before the close:
            // the bulk and the question behind it are still read when the new mux opens.
            if (m_s.firstDrop != Drop::Host && m_s.bigFramesKiB > 0 && !(m_s.ways & Trickle) && !m_bulkSent) {
                m_bulkSent = true;
                pushBulkThenAsk();
            }
            dropStreams(m_s.firstDrop, m_s.firstAbrupt);
            // Over a slow link the bulk is still on its way on the surviving mux when the
            // reconnect starts, and long after.
            if ((m_s.ways & Trickle) && m_s.firstDrop == Drop::Host && m_s.bigFramesKiB > 0 && !m_bulkSent) {
                m_bulkSent = true;
                pushBulkThenAsk();
            }
            if (!m_s.secondDrop)
                m_dropsDone = true;
        });
        if (m_s.secondDrop && m_s.secondAfterBack) {
            // The streams of the first reconnect open beside those that survived the first drop.
            ++m_scheduled;
            auto *poll = new QTimer(&m_context);
            poll->setTimerType(Qt::PreciseTimer);
            QObject::connect(poll, &QTimer::timeout, &m_context, [this, poll] {
                if (!backAfterFirstDrop())
                    return;
                poll->stop();
                dropStreams(*m_s.secondDrop, m_s.secondAbrupt);
                m_dropsDone = true;
                ++m_done;
            });
            poll->start(2);
        } else if (m_s.secondDrop) {
            at(m_s.gapMs, [this] {
                dropStreams(*m_s.secondDrop, m_s.secondAbrupt);
                m_dropsDone = true;
            });
        }
        for (const Step &step : m_s.steps)
            at(step.atMs, [this, step] { apply(step); });
        if (m_s.muxDropsAfter > 0)
            dropMuxRepeatedly();
    }

    // The mux drops again each time a new one is back at the host and the host is held. The
    // host stream stays: it is never opened anew, and neither kind ever has two streams open at
    // the host or more than one older stream at the client.
    void dropMuxRepeatedly()
    {
        ++m_scheduled;
        auto *poll = new QTimer(&m_context);
        poll->setTimerType(Qt::PreciseTimer);
        QObject::connect(poll, &QTimer::timeout, &m_context, [this, poll] {
            // Once the rest of the trouble is over and the connection stands again: no
            // reconnect is due while each kind has a stream open on both sides.
            if (m_done + 1 != m_scheduled || !m_dropsDone || !m_store->connection()->phase().isConnected()
                || openAtClient(sim::Stream::Mux) != 1 || openAtClient(sim::Stream::Host) != 1
                || m_host.connectedCount(sim::Stream::Mux) != 1 || m_host.connectedCount(sim::Stream::Host) != 1
                || (m_muxDrops > 0 && m_joinedSinceDrop[int(sim::Stream::Mux)] == m_muxJoinsAtLastDrop))
                return;
            if (m_muxDrops == 0)
                m_hostUpgradesBeforeMuxDrops = hostUpgrades();
            m_muxJoinsAtLastDrop = m_joinedSinceDrop[int(sim::Stream::Mux)];
            // A reset loses what the client had not read: the bulk and its question behind it.
            dropStreams(Drop::Mux, m_s.bigFramesKiB == 0 && ((m_s.seed >> m_muxDrops) & 1));
            if (++m_muxDrops < m_s.muxDropsAfter)
                return;
            poll->stop();
            ++m_done;
        });
        // Never more than the attempt's own stream of a kind and one older one at the client.
        QObject::connect(&m_host, &sim::SimHost::streamConnected, poll, [this] {
            for (sim::Stream kind : {sim::Stream::Mux, sim::Stream::Host}) {
                if (const int streams = streamsAtClient(kind, false); streams > 2 && m_streamPile.isEmpty())
                    m_streamPile = QStringLiteral("%1 %2 streams at the client").arg(streams).arg(streamPath(kind));
            }
        });
        poll->start(2);
    }

    // The client's streams of a kind not ended; open: opened and reading on.
    int streamsAtClient(sim::Stream kind, bool open) const
    {
        int count = 0;
        for (EventStream *stream : m_store->connection()->findChildren<EventStream *>(Qt::FindDirectChildrenOnly)) {
            if (stream->url().path() == streamPath(kind) && !stream->hasEnded()
                && (!open || (stream->hasOpened() && stream->isLive())))
                ++count;
        }
        return count;
    }
    int openAtClient(sim::Stream kind) const { return streamsAtClient(kind, true); }

    qsizetype hostUpgrades() const
    {
        const QList<sim::LoggedRequest> upgrades = m_host.upgradeRequests();
        return std::count_if(upgrades.begin(), upgrades.end(), [](const sim::LoggedRequest &request) {
            return request.path == sim::SimHost::streamPath(sim::Stream::Host);
        });
    }

    static QString streamPath(sim::Stream kind) { return sim::SimHost::streamPath(kind); }

    bool backAfterFirstDrop() const
    {
        if (!m_firstDropDone || !m_store->connection()->phase().isConnected())
            return false;
        for (sim::Stream stream : {sim::Stream::Mux, sim::Stream::Host}) {
            const bool dropped =
                m_s.firstDrop == Drop::Both || (m_s.firstDrop == Drop::Mux) == (stream == sim::Stream::Mux);
            const bool hung = (m_s.ways & HangUpgrade) && stream == hungStream() && m_host.heldUpgrades(stream) > 0;
            if (dropped && m_joinedSinceDrop[int(stream)] == 0 && !hung)
                return false;
        }
        return true;
    }

    QStringList listedAtHost() const
    {
        QStringList ids;
        const JSONValue list = m_world.sessionListValue();
        if (const JSONValue *items = list.find(QStringLiteral("items"))) {
            for (const JSONValue &item : items->elements())
                ids.append(item.find(QStringLiteral("sessionId"))->string().value_or(QString()));
        }
        return ids;
    }

    QString pickSession(quint32 pick, bool exceptShown) const
    {
        QStringList ids = listedAtHost();
        if (exceptShown)
            ids.removeAll(m_store->selection()->selectedSessionId().value_or(QString()));
        return ids.isEmpty() ? QString() : ids.at(qsizetype(pick % quint32(ids.size())));
    }

    void apply(const Step &step)
    {
        // A change announced on the host stream while none is open reaches the client only
        // through the lists read after it.
        const bool announcedOnHostStream = step.kind == Kind::SetRunning || step.kind == Kind::AddSession
                                           || step.kind == Kind::RemoveSession || step.kind == Kind::SelectThenRemove;
        if (announcedOnHostStream && m_host.connectedCount(sim::Stream::Host) == 0)
            m_unannouncedSinceListRead = m_listReads;
        const std::optional<QString> shown = m_store->selection()->selectedSessionId();
        switch (step.kind) {
        case Kind::AppendShown:
            if (shown && listedAtHost().contains(*shown))
                logUser(*shown, true);
            break;
        case Kind::AppendOther:
            if (const QString id = pickSession(step.pick, true); !id.isEmpty())
                logUser(id, true);
            break;
        case Kind::GapInShown:
            gapInShown();
            break;
        case Kind::AddSession: {
            sim::SimWorld::Session session;
            session.id = sessionName(m_nextSession++);
            session.updatedAt = 1000.0 * m_nextSession;
            session.title = QStringLiteral("新会话 %1").arg(session.id);
            m_world.addSession(session);
            logUser(session.id, false);
            m_world.pushListChange(QStringLiteral("host/session-added"));
            break;
        }
        case Kind::RemoveSession:
            if (const QString id = pickSession(step.pick, true); !id.isEmpty()) {
                m_world.removeSession(id);
                m_world.pushListChange(QStringLiteral("host/session-removed"));
            }
            break;
        case Kind::SelectThenRemove:
            if (const QString id = pickSession(step.pick, true); !id.isEmpty()) {
                m_store->selection()->selectSession(id);
                m_world.removeSession(id);
                m_world.pushListChange(QStringLiteral("host/session-removed"));
            }
            break;
        case Kind::SetRunning:
            if (const QString id = pickSession(step.pick, false); !id.isEmpty())
                m_world.pushSessionStatus(id, (step.pick & 0x100) != 0);
            break;
        case Kind::Title:
            // Only while no host is held: the refresh after the reconnect reads the list then.
            if (shown && listedAtHost().contains(*shown) && !m_store->connection()->phase().isConnected())
                retitle(*shown, QStringLiteral("改名 %1").arg(step.pick % 1000));
            break;
        case Kind::Select:
            if (const QString id = pickSession(step.pick, false); !id.isEmpty())
                m_store->selection()->selectSession(id);
            break;
        case Kind::ResolveApproval:
            resolveApproval(step.pick);
            break;
        case Kind::ResolveQuestion:
            resolveQuestion(step.pick);
            break;
        case Kind::UserReconnect:
            userReconnect();
            break;
        }
    }

    void userReconnect()
    {
        // The store forgets the cards of a connection the user closed, and the host here does not
        // ask again: it settles what it waited for (no stream tells the client of it).
        while (!m_approvals.empty())
            resolveApproval(0);
        while (!m_questions.isEmpty())
            resolveQuestion(0);
        // A question behind a bulk would go to the stream the user closes.
        m_bulkSent = true;
        m_store->disconnect();
        ++m_userReconnects;
        const ConnectionController::Stage stage = m_store->connection()->stage();
        if (stage != ConnectionController::Stage::Idle && m_stageFault.isEmpty())
            m_stageFault = QStringLiteral("the user disconnected at stage ") + ConnectionController::stageName(stage);
        m_store->connect();
    }

    void retitle(const QString &sessionId, const QString &title)
    {
        const JSONValue list = m_world.sessionListValue();
        for (const JSONValue &item : list.find(QStringLiteral("items"))->elements()) {
            if (item.find(QStringLiteral("sessionId"))->string() != sessionId)
                continue;
            sim::SimWorld::Session session;
            session.id = sessionId;
            session.updatedAt = item.find(QStringLiteral("updatedAt"))->number().value_or(0);
            session.running = item.find(QStringLiteral("running"))->boolean().value_or(false);
            session.title = title;
            m_world.addSession(session);
        }
        m_world.streamEvent(sessionId, sim::events::sessionTitle(title));
        m_world.logs().setProjection(sessionId, QStringLiteral("title"), JSONValue(title));
    }

    void gapInShown()
    {
        const std::optional<QString> shown = m_store->selection()->selectedSessionId();
        if (!shown || !listedAtHost().contains(*shown))
            return;
        for (int i = 0; i < 3; ++i)
            logUser(*shown, false);
        m_world.logs().pushSubscribed(*shown);
    }

    void pushBulkThenAsk()
    {
        // Bulk for a session nobody opened, then a question, sent just before the host takes
        // the new stream: in flight on the old one when the new one opens.
        const QString filler(m_s.bigFramesKiB * 256, QLatin1Char('x'));
        for (int i = 0; i < ((m_s.ways & Trickle) ? 2 : 4); ++i) {
            const JSONValue event = JSONValue::object(
                {{QStringLiteral("seq"), 1 + i},
                 {QStringLiteral("type"), QStringLiteral("user/message")},
                 {QStringLiteral("time"), 0},
                 {QStringLiteral("data"), JSONValue::object({{QStringLiteral("id"), QStringLiteral("bulk")},
                                                             {QStringLiteral("text"), filler}})}});
            m_world.pushSessionEvent(QStringLiteral("bulk"), event);
        }
        askQuestion();
    }

    void requestArrived(const sim::LoggedRequest &request)
    {
        if (request.method == QStringLiteral("session.list"))
            ++m_listReads;
        if (m_s.bigFramesKiB > 0 && m_firstDropDone && !m_bulkSent && request.method == QStringLiteral("host.describe")
            && m_host.connectedCount(sim::Stream::Mux) >= 1) {
            m_bulkSent = true;
            pushBulkThenAsk();
        }
    }

    void streamJoined(sim::Stream stream)
    {
        if (m_firstDropDone)
            ++m_joinedSinceDrop[int(stream)];
        // Asked while the host writes to the old mux stream and the new one alike.
        if (stream != sim::Stream::Mux || !m_dropsDone || m_handOverAsked
            || m_host.connectedCount(sim::Stream::Mux) < 2)
            return;
        m_handOverAsked = true;
        for (int i = 0; i < m_s.handOverQuestions; ++i)
            askQuestion();
    }

    // ---- Settling and comparing ----

    // A stream the drops leave open is kept, and no upgrade of its kind is made to hang.
    sim::Stream hungStream() const
    {
        const auto drops = [this](Drop kind) {
            return m_s.firstDrop == kind || m_s.firstDrop == Drop::Both
                   || (m_s.secondDrop && (*m_s.secondDrop == kind || *m_s.secondDrop == Drop::Both));
        };
        const bool mux = m_s.hangMux ? drops(Drop::Mux) : !drops(Drop::Host);
        return mux ? sim::Stream::Mux : sim::Stream::Host;
    }

    // While the new stream's upgrade hangs, the store already shows the host's lists and what
    // runs: they were read as soon as the host was held again.
    QString settleWhileHung()
    {
        const sim::Stream hung = hungStream();
        const sim::Stream other = hung == sim::Stream::Mux ? sim::Stream::Host : sim::Stream::Mux;
        if (QString failure = waitFor(
                [&] {
                    return m_done == m_scheduled && m_store->connection()->phase().isConnected()
                           && m_host.heldUpgrades(hung) >= 1 && m_host.connectedCount(other) >= 1;
                },
                "the connection to come back with an upgrade hanging");
            !failure.isEmpty())
            return failure;
        if (!eventWaitHostQuiet(m_host, *m_store, m_pace.settleTimeoutMs))
            return QStringLiteral("the host never went quiet");
        // Unless the host changed them, announcing it on the hung host stream, after the lists
        // were last read: that change is seen once the stream opens and they are read again.
        const bool unannounced = hung == sim::Stream::Host && m_unannouncedSinceListRead == m_listReads;
        if (QString failure =
                unannounced ? QString()
                            : waitFor([this] { return listDifference().isEmpty(); }, "the lists while a stream hangs");
            !failure.isEmpty())
            return failure + QStringLiteral(": ") + listDifference();
        // A session starts or stops while the stream still hangs: a host stream that went
        // with the drop carries it nowhere, and the lists are read again once the new one opens.
        const JSONValue list = m_world.sessionListValue();
        if (const JSONValue *items = list.find(QStringLiteral("items")); items && !items->elements().empty()) {
            const JSONValue &item = items->elements()[m_s.seed % items->elements().size()];
            m_world.pushSessionStatus(item.find(QStringLiteral("sessionId"))->string().value_or(QString()),
                                      !item.find(QStringLiteral("running"))->boolean().value_or(false));
        }
        m_host.releaseUpgrades(hung);
        return {};
    }

    QString settle()
    {
        if (m_s.ways & HangUpgrade) {
            if (QString failure = settleWhileHung(); !failure.isEmpty())
                return failure;
        }
        // Live: the client's own streams are open too, not just taken by the host. What it reads
        // again once they are (a history read that may fail) is asked before the host is
        // looked at for quiet.
        if (QString failure = waitFor(
                [this] {
                    return m_done == m_scheduled && !reconnectDue()
                           && m_store->connection()->stage() == ConnectionController::Stage::Live
                           && m_host.connectedCount(sim::Stream::Mux) >= 1
                           && m_host.connectedCount(sim::Stream::Host) >= 1;
                },
                "the connection to come back");
            !failure.isEmpty())
            return failure;
        if (!m_handOverAsked) {
            m_handOverAsked = true;
            for (int i = 0; i < m_s.handOverQuestions; ++i)
                askQuestion();
        }
        if (!eventWaitHostQuiet(m_host, *m_store, m_pace.settleTimeoutMs))
            return QStringLiteral("the host never went quiet");
        if (m_s.ways & FailHistory) {
            // What was shown stays while its reload failed; a new selection reads it again.
            if (const std::shared_ptr<SessionModel> shown = m_store->selection()->selectedSession()) {
                // A session left and opened again meanwhile may be read afresh: nothing to keep.
                if (shown == m_shownAtDrop.lock() && modelUserTexts(*shown).isEmpty())
                    return QStringLiteral("shown %1 is blank after a failed read").arg(shown->sessionId());
                const QString id = shown->sessionId();
                if (const QString other = pickSession(0, true); !other.isEmpty())
                    m_store->selection()->selectSession(other);
                m_store->selection()->selectSession(id);
            }
        }
        if (QString failure = waitFor([this] { return difference(false).isEmpty(); }, "the lists and the transcript");
            !failure.isEmpty())
            return failure + QStringLiteral(": ") + difference(false);
        if (m_s.ways & RefuseAnswers) {
            // A card the host refuses to take an answer for while it still waits stays.
            m_world.setRejectAnswers(QStringLiteral("busy, try again"));
            for (const PendingApproval &approval : m_store->interactions()->pendingApprovals())
                m_store->interactions()->answerApproval(approval, true);
            for (const PendingQuestion &question : m_store->interactions()->pendingQuestions())
                m_store->interactions()->answerQuestion(question, {});
            if (!eventWaitHostQuiet(m_host, *m_store, m_pace.settleTimeoutMs))
                return QStringLiteral("the host never went quiet");
            // Requests asked late may still be on their way; none that was listed may go.
            if (!eventWait([this] { return coversInteractions(); }, m_pace.settleTimeoutMs))
                return QStringLiteral("a card went on a refused answer: ") + difference(true);
            m_world.setRejectAnswers(std::nullopt);
        }
        for (int i = 0; i < m_s.asksAfter; ++i) {
            if (i % 2 == 0)
                askApproval();
            else
                askQuestion();
        }
        if (QString failure = waitFor([this] { return coversInteractions(); }, "the later questions");
            !failure.isEmpty())
            return failure + QStringLiteral(": ") + difference(true);
        QRandomGenerator rng(quint32(m_s.seed * 7 + 1));
        if (int(rng.bounded(100)) < m_s.resolveAfterPercent) {
            resolveApproval(rng.generate());
            resolveQuestion(rng.generate());
        }
        if (m_s.gapAfterSettle)
            gapInShown();
        if (!eventWaitHostQuiet(m_host, *m_store, m_pace.settleTimeoutMs))
            return QStringLiteral("the host never went quiet");
        return {};
    }

    bool listedRequest(const QString &id) const
    {
        const auto &approvals = m_store->interactions()->pendingApprovals();
        const auto &questions = m_store->interactions()->pendingQuestions();
        return std::any_of(approvals.begin(), approvals.end(), [&](const PendingApproval &a) { return a.id == id; })
               || std::any_of(questions.begin(), questions.end(), [&](const PendingQuestion &q) { return q.id == id; });
    }

    // Every request the host waits for is listed (others may be listed still).
    bool coversInteractions() const
    {
        for (const auto &[rpcId, ids] : m_approvals) {
            const auto &listed = m_store->interactions()->pendingApprovals();
            if (std::none_of(listed.begin(), listed.end(), [&](const PendingApproval &a) { return a.rpcId == rpcId; }))
                return false;
        }
        for (const QString &rpcId : m_questions) {
            const auto &listed = m_store->interactions()->pendingQuestions();
            if (std::none_of(listed.begin(), listed.end(), [&](const PendingQuestion &q) { return q.rpcId == rpcId; }))
                return false;
        }
        return true;
    }

    QString compare()
    {
        // Cards of requests the host settled while no stream took its word go when answered.
        if (!eventWait([this] { return coversInteractions(); }, m_pace.settleTimeoutMs))
            return QStringLiteral("a request the host waits for is not listed: ") + difference(true);
        Interactions *interactions = m_store->interactions();
        const std::vector<PendingApproval> approvals = interactions->pendingApprovals();
        for (const PendingApproval &approval : approvals) {
            if (!m_approvals.contains(approval.rpcId))
                interactions->answerApproval(approval, true);
        }
        const std::vector<PendingQuestion> questions = interactions->pendingQuestions();
        for (const PendingQuestion &question : questions) {
            if (!m_questions.contains(question.rpcId))
                interactions->answerQuestion(question, {});
        }
        // The host refuses those answers and the cards stay, with its words, until the user
        // puts them away.
        QStringList stale;
        for (const PendingApproval &approval : approvals)
            if (!m_approvals.contains(approval.rpcId))
                stale << approval.id;
        for (const PendingQuestion &question : questions)
            if (!m_questions.contains(question.rpcId))
                stale << question.id;
        for (const QString &id : std::as_const(stale)) {
            eventWait([&] { return interactions->refusal(id).has_value() || !listedRequest(id); },
                      m_pace.settleTimeoutMs);
            interactions->dismissRefused(id);
        }
        if (eventWait([this] { return difference(true).isEmpty(); }, m_pace.settleTimeoutMs))
            return {};
        return difference(true);
    }

    static QStringList hostUserTexts(const sim::SimSessions &logs, const QString &sessionId)
    {
        QStringList texts;
        for (const JSONValue &entry : logs.entries(sessionId)) {
            const JSONValue *event = entry.find(QStringLiteral("event"));
            if (!event || event->find(QStringLiteral("type"))->string() != QStringLiteral("user/message"))
                continue;
            const JSONValue *content = event->find(QStringLiteral("data"))->find(QStringLiteral("content"));
            texts.append(content->elements()[0].find(QStringLiteral("text"))->string().value_or(QString()));
        }
        return texts;
    }

    static QStringList modelUserTexts(const SessionModel &model)
    {
        QStringList texts;
        for (const TranscriptItem &item : model.items()) {
            if (const auto *user = std::get_if<UserMessageItem>(&item))
                texts.append(user->text);
        }
        return texts;
    }

    // The sessions listed, their running flags and titles against the host's.
    QString listDifference()
    {
        const QStringList hostIds = listedAtHost();
        QStringList storeIds;
        for (const SessionSummary &row : m_store->sessions()->sessions())
            storeIds.append(row.sessionId);
        if (storeIds != hostIds)
            return QStringLiteral("sessions %1, host %2").arg(storeIds.join(u','), hostIds.join(u','));
        const JSONValue list = m_world.sessionListValue();
        const auto &items = list.find(QStringLiteral("items"))->elements();
        for (size_t i = 0; i < items.size(); ++i) {
            const SessionSummary &row = m_store->sessions()->sessions()[i];
            const bool running = items[i].find(QStringLiteral("running"))->boolean().value_or(false);
            if (row.running != running)
                return QStringLiteral("%1 running %2 at the host").arg(row.sessionId).arg(running);
            const JSONValue *projections = items[i].find(QStringLiteral("projections"));
            const std::optional<QString> title =
                projections ? projections->find(QStringLiteral("values"))->find(QStringLiteral("title"))->string()
                            : std::nullopt;
            if (m_store->selection()->displayTitle(row.sessionId) != title)
                return QStringLiteral("%1 titled %2, host %3")
                    .arg(row.sessionId, m_store->selection()->displayTitle(row.sessionId).value_or(QString()),
                         title.value_or(QString()));
        }
        return {};
    }

    // What the store shows that the host does not hold, first found; empty when they agree.
    QString difference(bool interactions)
    {
        if (QString lists = listDifference(); !lists.isEmpty())
            return lists;
        const QStringList hostIds = listedAtHost();
        if (const std::shared_ptr<SessionModel> shown = m_store->selection()->selectedSession()) {
            const QString id = shown->sessionId();
            if (!shown->historyLoaded())
                return QStringLiteral("shown %1 not loaded").arg(id);
            // An empty log is at 0 at the host and at nothing in the fold.
            const qint64 hostLast = m_world.logs().lastSeq(id);
            if (std::max<qint64>(shown->fold().lastSeq, 0) != hostLast)
                return QStringLiteral("shown %1 at %2, host at %3").arg(id).arg(shown->fold().lastSeq).arg(hostLast);
            // The newest page is shown; older ones come when the user scrolls back.
            const QStringList texts = modelUserTexts(*shown);
            const QStringList hostTexts = hostUserTexts(m_world.logs(), id);
            if ((texts.isEmpty() && !hostTexts.isEmpty()) || texts.size() > hostTexts.size()
                || hostTexts.mid(hostTexts.size() - texts.size()) != texts)
                return QStringLiteral("shown %1 shows %2 messages ending %3, host %4 ending %5")
                    .arg(id)
                    .arg(texts.size())
                    .arg(texts.value(texts.size() - 1), QString::number(hostTexts.size()),
                         hostTexts.value(hostTexts.size() - 1));
        } else if (!hostIds.isEmpty() && !m_store->selection()->selectedSessionId()) {
            // Nothing shown is a state of its own (the shown session was removed).
        }
        if (!interactions)
            return {};
        QStringList approvals;
        for (const PendingApproval &approval : m_store->interactions()->pendingApprovals())
            approvals.append(approval.rpcId);
        QStringList hostApprovals;
        for (const auto &[rpcId, ids] : m_approvals)
            hostApprovals.append(rpcId);
        approvals.sort();
        if (approvals != hostApprovals)
            return QStringLiteral("approvals %1, host %2").arg(approvals.join(u','), hostApprovals.join(u','));
        QStringList questions;
        for (const PendingQuestion &question : m_store->interactions()->pendingQuestions())
            questions.append(question.rpcId);
        QStringList hostQuestions(m_questions.begin(), m_questions.end());
        questions.sort();
        hostQuestions.sort();
        if (questions != hostQuestions)
            return QStringLiteral("questions %1, host %2").arg(questions.join(u','), hostQuestions.join(u','));
        return {};
    }

    // Once the rest agrees: every rpcId handed on once, no frame held past the hold limit for an
    // older stream (with a second's grace for a busy machine), never two streams of a kind open
    // at the host at once, and any older ones let go once silent.
    QString streamInvariants()
    {
        if (!m_twice.isEmpty())
            return QStringLiteral("handed on twice: ") + m_twice;
        if (!m_streamPile.isEmpty())
            return m_streamPile;
        if (m_muxDrops > 0 && hostUpgrades() != m_hostUpgradesBeforeMuxDrops)
            return QStringLiteral("the host stream was opened again by %1 drops of the mux alone").arg(m_muxDrops);
        const qint64 held = m_store->connection()->longestHoldMs();
        if (held > ConnectionController::kHoldLimitMs + 1000)
            return QStringLiteral("a frame waited %1 ms for an older stream").arg(held);
        if (const int needless = m_store->connection()->needlessHolds(); needless > 0)
            return QStringLiteral("%1 frames held after the older streams had ended").arg(needless);
        for (sim::Stream stream : {sim::Stream::Mux, sim::Stream::Host}) {
            // A stream the drops left open is kept, not opened twice: the host would write
            // each frame to both, and the client decode it twice.
            if (m_host.mostConnected(stream) > 1)
                return QStringLiteral("%1 %2 streams open at once")
                    .arg(m_host.mostConnected(stream))
                    .arg(sim::SimHost::streamPath(stream));
        }
        if (m_s.ways & NewestOnly) {
            if (QString failure = waitFor(
                    [this] {
                        return m_host.connectedCount(sim::Stream::Mux) == 1
                               && m_host.connectedCount(sim::Stream::Host) == 1;
                    },
                    "the silent older streams to be let go");
                !failure.isEmpty())
                return failure;
        }
        return {};
    }

    // The path the connection took is one the machine allows, and where it ended agrees with
    // what the client reads: live exactly when both streams bring what the host sends.
    QString stageInvariants()
    {
        using Stage = ConnectionController::Stage;
        if (!m_stageFault.isEmpty())
            return m_stageFault;
        // A frame on each stream shows both open at the client: then the connection is live.
        m_probes.clear();
        m_host.pushFrame(sim::Stream::Mux, QStringLiteral("probe/mux"), JSONValue::emptyObject());
        m_host.pushFrame(sim::Stream::Host, QStringLiteral("probe/host"), JSONValue::emptyObject());
        if (QString failure = waitFor([this] { return m_probes.size() == 2; }, "a frame on each stream");
            !failure.isEmpty())
            return failure;
        const auto name = [](Stage stage) { return ConnectionController::stageName(stage); };
        Stage at = Stage::Idle;
        bool answerDue = false; // an attempt is under way whose host may still answer
        int holds = 0;
        int returns = 0;
        int idles = 0;
        QStringList path;
        for (const StageStep &step : m_stages) {
            path.append(name(step.to) + (step.returning ? QStringLiteral("*") : QString()));
            const auto fault = [&](const QString &what) {
                return QStringLiteral("stage %1 -> %2 %3 (path %4)")
                    .arg(name(step.from), name(step.to), what, path.join(QStringLiteral(" ")));
            };
            if (step.from != at)
                return fault(QStringLiteral("but the machine was at ") + name(at));
            // The return is a fact of the verified stage, and of nothing else.
            const bool returning = (step.to == Stage::Verified && holds > 0) || (step.to == Stage::Live && holds > 1);
            if (step.returning != returning)
                return fault(QStringLiteral("with the return flag %1 after %2 holds").arg(step.returning).arg(holds));
            switch (step.to) {
            case Stage::Attempting:
                answerDue = true;
                break;
            case Stage::Verified:
                if (!answerDue)
                    return fault(QStringLiteral("with no attempt under way"));
                answerDue = false;
                ++holds;
                returns += holds > 1 ? 1 : 0;
                break;
            case Stage::Live:
                if (at != Stage::Verified)
                    return fault(QStringLiteral("without being verified"));
                break;
            case Stage::Waiting:
                if (at == Stage::Idle)
                    return fault(QStringLiteral("with no connection wanted"));
                break;
            case Stage::Idle:
                // Only the user's own disconnect; what comes after is a first hold again.
                if (++idles > m_userReconnects)
                    return fault(QStringLiteral("with no disconnect by the user"));
                answerDue = false;
                holds = 0;
                break;
            default:
                // The host never refuses and the user never gives up in these runs.
                return fault(QStringLiteral("in a run that never gives up"));
            }
            at = step.to;
        }
        if (returns != m_reattached)
            return QStringLiteral("%1 returns, %2 reattached signals (path %3)")
                .arg(returns)
                .arg(m_reattached)
                .arg(path.join(QStringLiteral(" ")));
        if (at != Stage::Live || m_store->connection()->stage() != Stage::Live)
            return QStringLiteral("both streams bring frames at stage %1 (path %2)")
                .arg(name(m_store->connection()->stage()), path.join(QStringLiteral(" ")));
        return {};
    }

    // Whether a stream that ended still has its reconnect to come. Each ended stream schedules
    // an attempt of its own, also where an attempt since has made the connection live again (on
    // a busy machine the second can come well after the first went live); a disconnect by the
    // user, a search for a host anew or giving up cancels those due.
    bool reconnectDue() const
    {
        using Stage = ConnectionController::Stage;
        int due = 0;
        for (const StageStep &step : m_stages) {
            if (step.to == Stage::Waiting)
                ++due;
            else if (step.to == Stage::Idle || step.to == Stage::Seeking || step.to == Stage::Abandoned)
                due = 0;
            else if (step.to == Stage::Attempting && step.from != Stage::Idle && step.from != Stage::Seeking && due > 0)
                --due;
        }
        return due > 0;
    }

    struct StageStep
    {
        ConnectionController::Stage from;
        ConnectionController::Stage to;
        bool returning = false;
    };

    Scenario m_s;
    Pace m_pace;
    QTemporaryDir m_dir;
    sim::SimHost m_host;
    sim::SimWorld m_world;
    std::unique_ptr<AppModel> m_store;
    // Timers of the run: they go with it.
    QObject m_context;
    int m_scheduled = 0;
    int m_done = 0;
    bool m_dropsDone = false;
    // The session shown with messages when a history read was made to fail.
    std::weak_ptr<SessionModel> m_shownAtDrop;
    bool m_firstDropDone = false;
    bool m_bulkSent = false;
    bool m_handOverAsked = false;
    int m_nextSession = 0;
    int m_messages = 0;
    int m_asks = 0;
    std::map<QString, std::pair<QString, QString>> m_approvals; // rpcId -> session, approval
    QSet<QString> m_questions;
    std::set<QString> m_handedOn;
    int m_joinedSinceDrop[2] = {0, 0};
    // The repeated drops of the mux alone: how many so far, the mux joins counted at the last
    // one, the host stream's upgrades before the first, and the first pile of streams seen.
    int m_muxDrops = 0;
    int m_muxJoinsAtLastDrop = 0;
    qsizetype m_hostUpgradesBeforeMuxDrops = 0;
    QString m_streamPile;
    // Lists asked of the host so far, and how many had been asked when a change the host
    // announced on its host stream went to no stream.
    int m_listReads = 0;
    std::optional<int> m_unannouncedSinceListRead;
    QString m_twice;
    std::vector<StageStep> m_stages;
    int m_userReconnects = 0;
    QString m_stageFault;
    int m_reattached = 0;
    std::set<QString> m_probes;
};

} // namespace nbd::test::life
