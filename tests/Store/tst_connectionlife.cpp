// The connection's life (attempts, the gate, the streams, the hand-over and the refresh after
// it) as one machine: whatever the order of drops, late replies, frames in flight, questions
// and selections, once the host is quiet the store shows what the host holds.

#include "ConnectionLifeRun.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using namespace nbd;
using namespace nbd::test::life;

namespace {

// Short runs: a 20 ms reconnect pause, gaps and late replies scaled to it.
constexpr Pace kQuickPace{20, 35, 40, 20000, 2500};

QString summary(const Scenario &s)
{
    return u"%1 drop %2%3%4, gap %5 ms, history +%6 ms, lists +%7 ms, %8 KiB in flight, %9 steps, host "_s
               .arg(s.name.isEmpty() ? u"seed %1"_s.arg(s.seed) : s.name, describe(s.firstDrop),
                    s.firstAbrupt ? u" (abrupt)"_s : QString(),
                    s.secondDrop
                        ? u" then %1%2%3"_s.arg(describe(*s.secondDrop), s.secondAbrupt ? u" (abrupt)"_s : QString(),
                                                s.secondAfterBack ? u" once back"_s : QString())
                        : QString())
               .arg(s.gapMs)
               .arg(s.historyDelayMs)
               .arg(u"%1/%2"_s.arg(s.workspaceListDelayMs).arg(s.listDelayMs))
               .arg(s.bigFramesKiB)
               .arg(s.steps.size())
           + describeWays(s.ways) + (s.ways & HangUpgrade ? (s.hangMux ? u" (mux)"_s : u" (host stream)"_s) : QString())
           + (std::any_of(s.steps.begin(), s.steps.end(),
                          [](const Step &step) { return step.kind == Step::Kind::UserReconnect; })
                  ? u"; the user reconnects"_s
                  : QString())
           + (s.muxDropsAfter > 0 ? u", then the mux alone drops %1 times"_s.arg(s.muxDropsAfter) : QString());
}

quint64 envNumber(const char *name, quint64 fallback)
{
    bool ok = false;
    const quint64 value = qEnvironmentVariable(name).toULongLong(&ok);
    return ok ? value : fallback;
}

Step step(int atMs, Step::Kind kind, quint32 pick = 0)
{
    Step s;
    s.atMs = atMs;
    s.kind = kind;
    s.pick = pick;
    return s;
}

} // namespace

class tst_ConnectionLife : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A move the connection's machine does not allow only logs in a release build.
    void init() { QTest::failOnWarning(QRegularExpression(u"illegal connection stage transition"_s)); }

    // NBD_SEED (first seed) and NBD_RUNS (how many) replay or lengthen the generated runs.
    void generatedRuns()
    {
        const quint64 first = envNumber("NBD_SEED", 1);
        const quint64 runs = envNumber("NBD_RUNS", 200);
        for (quint64 seed = first; seed < first + runs; ++seed) {
            const Scenario scenario = generate(seed, kQuickPace);
            Run run(scenario, kQuickPace);
            const QString failure = run.run();
            if (!failure.isEmpty())
                QFAIL(qPrintable(u"NBD_SEED=%1 NBD_RUNS=1 (%2): %3"_s.arg(seed).arg(summary(scenario), failure)));
        }
    }

    // The cases seen from outside, as fixed runs.
    void seenCases_data()
    {
        QTest::addColumn<int>("row");
        QTest::newRow("session opened while the mux reconnects") << 0;
        QTest::newRow("host stream ends 10 ms after the mux") << 1;
        QTest::newRow("host stream ends 25 ms after the mux") << 2;
        QTest::newRow("2,000 sessions, host stream ends 25 ms after the mux") << 3;
        QTest::newRow("question behind 2 MiB on the surviving mux") << 4;
        QTest::newRow("questions asked across the hand-over") << 5;
        QTest::newRow("gap in the shown session after a reconnect") << 6;
        QTest::newRow("approval and question settled while no mux was open") << 7;
        QTest::newRow("question behind 2 MiB when the host closes both streams") << 8;
        QTest::newRow("message logged while the session stream hangs after the user reconnects") << 9;
    }

    void seenCases()
    {
        QFETCH(int, row);
        const Pace pace{60, 100, 40, 20000};
        Scenario s;
        s.seed = 1000 + quint64(row);
        s.name = QString::fromLatin1(QTest::currentDataTag());
        switch (row) {
        case 0:
            s.sessions = 3;
            s.eventsPerSession = 30;
            s.firstDrop = Drop::Mux;
            s.steps = {step(10, Step::Kind::Select, 0)};
            break;
        case 1:
        case 2:
        case 3:
            // Two reconnects are due: the first attempt is ready and reads the lists, then the
            // second takes the gate.
            s.sessions = row == 3 ? 2000 : 5;
            s.eventsPerSession = row == 3 ? 0 : 2;
            s.runningSessions = 2;
            s.firstDrop = Drop::Mux;
            s.secondDrop = Drop::Host;
            s.gapMs = row == 1 ? 10 : 25;
            // The first attempt's lists are still being read when the second one starts.
            s.workspaceListDelayMs = s.gapMs + 10;
            s.steps = {step(5, Step::Kind::AddSession), step(6, Step::Kind::RemoveSession, 1),
                       step(7, Step::Kind::SetRunning, 0x100 + 3)};
            break;
        case 4:
            s.firstDrop = Drop::Host;
            s.bigFramesKiB = 2048;
            break;
        case 5:
            s.firstDrop = Drop::Host;
            s.handOverQuestions = 100;
            break;
        case 6:
            s.firstDrop = Drop::Mux;
            s.gapAfterSettle = true;
            break;
        case 7:
            s.approvalsBefore = 1;
            s.questionsBefore = 1;
            s.firstDrop = Drop::Mux;
            s.firstAbrupt = true;
            s.steps = {step(5, Step::Kind::ResolveApproval), step(6, Step::Kind::ResolveQuestion)};
            break;
        case 8:
            s.firstDrop = Drop::Both;
            s.bigFramesKiB = 2048;
            s.approvalsBefore = 1;
            s.ways = ResendPending;
            break;
        case 9:
            // A first attach: the shown session's history is read while its stream's upgrade
            // hangs, and what the host logs then goes to no stream.
            s.firstDrop = Drop::Mux;
            s.ways = HangUpgrade;
            s.hangMux = true;
            s.steps = {step(5, Step::Kind::UserReconnect), step(60, Step::Kind::AppendShown)};
            break;
        }
        Run run(s, pace);
        const QString failure = run.run();
        QVERIFY2(failure.isEmpty(), qPrintable(summary(s) + u": "_s + failure));
        if (row == 7) {
            // The settled card stayed with the host's words until it was put away.
            QVERIFY(run.store()->interactions()->pendingApprovals().empty());
            const std::optional<QString> note = run.store()->errors()->transientError();
            QVERIFY2(note && (note->contains(u"already cancelled"_s) || note->contains(u"no pending request"_s)),
                     qPrintable(note.value_or(u"(none)"_s)));
        }
    }
};

QTEST_GUILESS_MAIN(tst_ConnectionLife)
#include "tst_connectionlife.moc"
