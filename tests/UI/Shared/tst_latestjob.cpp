/*
 * Tests for LatestJob<int>, whose start takes a work function run on another thread and an apply
 * function given its result. The tests hold back work with semaphores so that later starts, cancel
 * or destruction happen while a run is under way. They then check which runs happened, which
 * results were applied and on which threads the work and the apply ran.
 */
#include "Base/WorkPool.h"
#include "UI/Shared/LatestJob.h"

#include <QSemaphore>
#include <QThreadPool>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace nbd;

// Background parses of a text that keeps changing: one run at a time, only the newest result
// applied, nothing applied once cancelled or destroyed, and the work kept off the main thread
// and off Qt's global pool, whose threads the raster engine's fills wait for.
class tst_LatestJob : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void appliesOnlyTheNewestOfRunsAskedForMeanwhile()
    {
        QObject owner;
        LatestJob<int> job(&owner);
        QSemaphore firstMayEnd;
        std::atomic<int> runs = 0;
        QList<int> applied;
        const auto record = [&](int value) { applied << value; };

        // The first run blocks on firstMayEnd, so the next two starts arrive while it is busy;
        // runs reaching 1 shows it has begun.
        job.start(
            [&] {
                ++runs;
                firstMayEnd.acquire();
                return 1;
            },
            record);
        QTRY_COMPARE(runs.load(), 1);
        // Asked for while the first is under way: the second is replaced before it starts.
        job.start(
            [&] {
                ++runs;
                return 2;
            },
            record);
        // This start replaces the pending second one before it ever runs.
        job.start(
            [&] {
                ++runs;
                return 3;
            },
            record);
        QVERIFY(job.isBusy());
        firstMayEnd.release();
        QTRY_VERIFY(!job.isBusy());
        // Two runs, the first and the third; the first's result 1 is not applied because newer
        // work was asked for.
        QCOMPARE(runs.load(), 2);
        QCOMPARE(applied, QList<int>{3});
    }

    void appliesNothingOnceCancelledOrDestroyed()
    {
        QObject owner;
        QList<int> applied;
        QSemaphore mayEnd;
        std::atomic<bool> ran = false;
        {
            LatestJob<int> job(&owner);
            job.start(
                [&] {
                    mayEnd.acquire();
                    ran = true;
                    return 1;
                },
                [&](int v) { applied << v; });
            // Cancelled before the work may end: the work still finishes, as ran shows, but its
            // result is dropped.
            job.cancel();
            mayEnd.release();
            QTRY_VERIFY(!job.isBusy());
            QVERIFY(ran);
        }
        ran = false;
        {
            auto job = std::make_unique<LatestJob<int>>(&owner);
            job->start(
                [&] {
                    mayEnd.acquire();
                    ran = true;
                    return 2;
                },
                [&](int v) { applied << v; });
            // Destroying the job while its work is blocked; the work still ends afterwards.
            job.reset();
            mayEnd.release();
            QTRY_VERIFY(ran.load());
        }
        // Draining the pool and then the event queue lets any queued apply arrive before the check
        // that nothing was applied.
        workPool()->waitForDone();
        QCoreApplication::processEvents();
        QVERIFY(applied.isEmpty());
    }

    void runsOnTheClientsOwnThreads()
    {
        QObject owner;
        LatestJob<int> job(&owner);
        std::atomic<bool> onMainThread = true, onQtsPool = true, onOwnPool = false;
        bool applied = false;
        QThread *const main = QThread::currentThread();
        job.start(
            [&] {
                onMainThread = QThread::currentThread() == main;
                onQtsPool = QThreadPool::globalInstance()->contains(QThread::currentThread());
                onOwnPool = workPool()->contains(QThread::currentThread());
                return 0;
            },
            [&](int) { applied = QThread::currentThread() == main; });
        // applied turns true only when the apply ran on the main thread.
        QTRY_VERIFY(applied);
        QVERIFY(!onMainThread);
        QVERIFY(!onQtsPool);
        QVERIFY(onOwnPool);
    }
};

QTEST_GUILESS_MAIN(tst_LatestJob)
#include "tst_latestjob.moc"
