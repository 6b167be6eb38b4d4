// Termination signals become one request on the main thread, except those the process was
// started ignoring (as `nohup` and a shell's background jobs start it): they stay ignored.
#include "System/TerminationSignals.h"

#include <QSignalSpy>
#include <QTest>

#include <csignal>

using namespace nbd;

class TerminationSignalsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void signalsIgnoredAtStartStayIgnored()
    {
        ::signal(SIGHUP, SIG_IGN);
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGTERM, SIG_DFL);
        TerminationSignals *handlers = TerminationSignals::install();
        QVERIFY(handlers);
        QSignalSpy requests(handlers, &TerminationSignals::terminationRequested);
        // Delivered before raise() returns, and read in this order from one socket.
        ::raise(SIGHUP);
        ::raise(SIGINT);
        ::raise(SIGTERM);
        QVERIFY(requests.wait(10000));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().first().toInt(), SIGTERM);
    }
};

QTEST_GUILESS_MAIN(TerminationSignalsTest)
#include "tst_terminationsignals.moc"
