// Replies decoded off the main thread and frames handed on from a backlog are applied in the
// order they reached the client, against the simulated host.

#include "AppModelTestSupport.h"
#include "AsyncTest.h"
#include "SimSessions.h"

#include "Store/SessionDirectory.h"
#include "Wire/Arrival.h"

#include <QSignalSpy>

#include <deque>
#include <random>

using namespace nbd;
using namespace nbd::test;
using nbd::sim::Reply;
using namespace Qt::StringLiterals;

namespace {

// Enough sessions that the list reply is decoded on the wire's decoding threads.
constexpr int kBigList = 2000;

void addSessions(sim::SimWorld &world, int count)
{
    for (int i = 0; i < count; ++i)
        world.addSession(session(u"filler-%1"_s.arg(i), i));
}

bool rowRunning(const AppModel &store, const QString &id)
{
    for (const SessionSummary &row : store.sessions()->sessions()) {
        if (row.sessionId == id)
            return row.running;
    }
    return false;
}

} // namespace

class ArrivalOrderTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The host answers a big list and says right after that a session started or stopped:
    // the list, still being decoded when the frame is handed on, does not undo the frame.
    // clang-format off
    void statusAfterTheListOutlivesIt_data()
    {
        QTest::addColumn<bool>("listed");
        QTest::addColumn<bool>("said");
        QTest::newRow("starts") << false << true;
        QTest::newRow("stops") << true << false;
    }
    // clang-format on

    void statusAfterTheListOutlivesIt()
    {
        QFETCH(bool, listed);
        QFETCH(bool, said);
        StoreHarness h;
        sim::SimWorld::Session subject = session(u"subject"_s, 1e6);
        subject.running = listed;
        h.world.addSession(subject);
        addSessions(h.world, kBigList);
        AppModel *store = h.connected();
        h.waitForStreams();
        QCOMPARE(store->sessions()->isRunning(u"subject"_s), std::optional(listed));

        bool pushed = false;
        QObject::connect(&h.host, &sim::SimHost::requestFinished, &h.host, [&](const sim::LoggedRequest &request) {
            if (request.method != u"session.list" || std::exchange(pushed, true))
                return;
            h.world.pushSessionStatus(u"subject"_s, said);
            // A later frame on the same stream: once it is in, so is the one before.
            h.world.pushSessionStatus(u"marker"_s, true);
        });
        waitFor(store->sessions()->refreshAll());
        QVERIFY(pushed);
        QTRY_COMPARE_WITH_TIMEOUT(store->sessions()->isRunning(u"marker"_s), std::optional(true), 20000);
        QCOMPARE(store->sessions()->isRunning(u"subject"_s), std::optional(said));
        QCOMPARE(rowRunning(*store, u"subject"_s), said);
    }

    // The connection is lost while a big list asked for before it is on its way: what that
    // list says runs ran on a host that has gone since, and stays ended.
    // clang-format off
    void listFromBeforeALossRunsNothing_data()
    {
        QTest::addColumn<QString>("method");
        QTest::newRow("sessions") << u"session.list"_s;
        QTest::newRow("subagents") << u"subagent.list"_s;
    }
    // clang-format on

    void listFromBeforeALossRunsNothing()
    {
        QFETCH(QString, method);
        StoreHarness h;
        sim::SimWorld::Session busy = session(u"busy"_s, 1e6);
        busy.running = true;
        h.world.addSession(busy);
        addSessions(h.world, kBigList);
        AppModel *store = h.makeStore();
        // No reconnect while the test looks: the next one reads the lists again.
        store->connection()->setReconnectDelay(600000);
        h.connected();
        h.waitForStreams();
        QCOMPARE(store->sessions()->isRunning(u"busy"_s), std::optional(true));

        JSONValue value = h.world.sessionListValue();
        if (method == u"subagent.list") {
            JSONValue::Elements children;
            for (int i = 0; i < kBigList; ++i)
                children.push_back(JSONValue::object({{u"kind"_s, u"child"_s},
                                                      {u"id"_s, u"kid-%1"_s.arg(i)},
                                                      {u"mode"_s, u"continuable"_s},
                                                      {u"activity"_s, u"running"_s},
                                                      {u"label"_s, u"a child run of the busy session"_s}}));
            value = JSONValue::object(
                {{u"entries"_s, JSONValue::array(std::move(children))}, {u"parentAvailable"_s, true}});
        }
        // The host goes away as it is asked; the answer it had started on still comes.
        h.host.setReply(method, Reply::value(value).delayed(300));
        bool lost = false;
        QObject::connect(&h.host, &sim::SimHost::requestReceived, &h.host, [&](const sim::LoggedRequest &request) {
            if (request.method != method || std::exchange(lost, true))
                return;
            h.host.abortStreams(sim::Stream::Mux);
            h.host.abortStreams(sim::Stream::Host);
        });
        if (method == u"session.list")
            waitFor(store->sessions()->refreshAll());
        else
            waitFor(store->sessions()->refreshSubagentTree(u"busy"_s, 0));
        QVERIFY(lost);
        QCOMPARE(store->connection()->phase().kind(), ConnectionPhase::Kind::Reconnecting);
        QCOMPARE(store->sessions()->isRunning(u"busy"_s).value_or(false), false);
        QCOMPARE(rowRunning(*store, u"busy"_s), false);
        QCOMPARE(store->sessions()->isRunning(u"kid-0"_s).value_or(false), false);
    }

    // Status frames about listed and unlisted sessions, read and handed on in order, with the
    // connection lost at any point between: a frame read before the last loss says nothing
    // runs, however late it is handed on; one read after it says what the host said.
    void statusReadBeforeALossRunsNothing()
    {
        StoreHarness h;
        h.world.addSession(session(u"listed-0"_s, 1));
        h.world.addSession(session(u"listed-1"_s, 2));
        AppModel *store = h.connected();
        SessionDirectory *directory = store->sessions();
        const QStringList ids{u"listed-0"_s, u"listed-1"_s, u"unlisted-0"_s, u"unlisted-1"_s};
        struct Read
        {
            QString id;
            bool running;
            quint64 arrival;
        };
        for (quint32 seed = 1; seed <= 300; ++seed) {
            std::mt19937 random(seed);
            quint64 loss = nextArrival(); // the loss takes the next number
            directory->markNothingRunning();
            std::deque<Read> read;
            QHash<QString, bool> expected;
            QString steps;
            for (int step = 0; step < 40; ++step) {
                switch (random() % 4) {
                case 0:
                case 1:
                    read.push_back({ids[int(random() % 4)], random() % 3 != 0, nextArrival()});
                    steps += u'r';
                    break;
                case 2:
                    if (read.empty())
                        break;
                    directory->routeSessionStatus(JSONValue::object({{u"sessionId"_s, read.front().id},
                                                                     {u"running"_s, read.front().running}}),
                                                  read.front().arrival);
                    expected[read.front().id] = read.front().running && read.front().arrival > loss;
                    read.pop_front();
                    steps += u'd';
                    break;
                default:
                    loss = nextArrival();
                    directory->markNothingRunning();
                    expected.clear();
                    steps += u'l';
                }
                for (const QString &id : ids)
                    QVERIFY2(directory->isRunning(id).value_or(false) == expected.value(id),
                             qPrintable(u"seed %1, %2 after %3"_s.arg(seed).arg(id, steps)));
            }
        }
    }

    // The client still has deltas and a question to hand on when both streams close, and
    // reconnects at once. The host does not ask again, so the question must not be lost.
    void reconnectHandsOnWhatWasSent()
    {
        StoreHarness h;
        h.world.addSession(session(u"s1"_s, 1));
        AppModel *store = h.makeStore();
        store->connection()->setReconnectDelay(0);
        h.connected();
        h.waitForStreams();
        const std::shared_ptr<SessionModel> model = h.openSession(u"s1"_s);
        QVERIFY(model);
        // The new streams open a while after the reconnect starts: the old ones read on meanwhile.
        h.host.setReply(u"host.describe"_s, Reply::value(h.host.hostDescription()).delayed(1000));

        // Live only (the log would be searched once per frame): numbered here.
        qint64 seq = 0;
        auto push = [&](const JSONValue &draft) {
            ++seq;
            h.world.pushSessionEvent(u"s1"_s, draft.with(u"seq"_s, seq).with(u"time"_s, double(seq)));
        };
        push(sim::events::turnStart(1));
        for (int i = 0; i < 20000; ++i)
            push(sim::events::textDelta(1, 1, 0, u"word %1 "_s.arg(i)));
        h.world.pushQuestionRequested(u"q-rpc"_s,
                                      JSONValue::object(
                                          {{u"sessionId"_s, u"s1"_s},
                                           {u"questions"_s, JSONValue::array({JSONValue::object(
                                                                {{u"id"_s, u"q"_s}, {u"question"_s, u"?"_s}})})}}));
        h.host.closeStreams(sim::Stream::Mux);
        h.host.closeStreams(sim::Stream::Host);

        QTRY_COMPARE_WITH_TIMEOUT(store->interactions()->pendingQuestions().size(), size_t(1), 30000);
        QCOMPARE(store->interactions()->pendingQuestions().front().rpcId, u"q-rpc"_s);
        QTRY_VERIFY_WITH_TIMEOUT(store->connection()->phase().isConnected(), 20000);
    }
};

QTEST_GUILESS_MAIN(ArrivalOrderTest)
#include "tst_arrivalorder.moc"
