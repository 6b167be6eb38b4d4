// Variables set while other threads read the environment: the array of variables a reader may
// be walking is never moved or freed, whatever is set and taken out again (as the platform
// takes a launch's activation token out once it has used it).
#include "System/ProcessEnvironment.h"

#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

using namespace nbd;

class tst_ProcessEnvironment : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void setAndTakenOutAgainInTheSameArray()
    {
        qunsetenv("NBD_TEST_TOKEN");
        qunsetenv("NBD_TEST_OTHER");
        // Before the room is reserved a new variable has nowhere to go but a grown array.
        QVERIFY(!processenvironment::setInPlace("NBD_TEST_TOKEN", "early"));
        QVERIFY(!qEnvironmentVariableIsSet("NBD_TEST_TOKEN"));

        processenvironment::reserveRoom(2);
        char **const array = environ;
        const QByteArray path = qgetenv("PATH");
        QVERIFY(!path.isEmpty());

        // A reader on another thread the whole time, walking the array and reading the token.
        std::atomic<bool> done{false};
        std::atomic<long> walks{0};
        std::thread reader([&] {
            while (!done.load()) {
                std::size_t length = 0;
                for (char **slot = environ; *slot; ++slot)
                    length += std::strlen(*slot);
                if (const char *token = std::getenv("NBD_TEST_TOKEN"))
                    length += std::strlen(token);
                walks.fetch_add(length > 0 ? 1 : 0);
            }
        });
        auto stop = qScopeGuard([&] {
            done = true;
            reader.join();
        });
        // From its first walk on, and for a good number of walks.
        while (walks.load() == 0)
            std::this_thread::yield();
        for (int round = 0; round < 2000 || walks.load() < 1000; ++round) {
            const QByteArray token = "token-" + QByteArray::number(round);
            QVERIFY(processenvironment::setInPlace("NBD_TEST_TOKEN", token));
            QCOMPARE(qgetenv("NBD_TEST_TOKEN"), token);
            // Set again while set: the slot takes the new text.
            if (round % 3 == 0) {
                QVERIFY(processenvironment::setInPlace("NBD_TEST_TOKEN", token + "-again"));
                QCOMPARE(qgetenv("NBD_TEST_TOKEN"), token + "-again");
            }
            QVERIFY(environ == array);
            qunsetenv("NBD_TEST_TOKEN");
            QVERIFY(environ == array);
            QVERIFY(!qEnvironmentVariableIsSet("NBD_TEST_TOKEN"));
        }
        stop.dismiss();
        done = true;
        reader.join();
        QCOMPARE(qgetenv("PATH"), path);

        // The room is what was reserved: one more variable than that is refused, unset.
        QVERIFY(processenvironment::setInPlace("NBD_TEST_TOKEN", "one"));
        QVERIFY(processenvironment::setInPlace("NBD_TEST_OTHER", "two"));
        QVERIFY(!processenvironment::setInPlace("NBD_TEST_THIRD", "three"));
        QVERIFY(!qEnvironmentVariableIsSet("NBD_TEST_THIRD"));
        QCOMPARE(qgetenv("NBD_TEST_TOKEN"), QByteArray("one"));
        QCOMPARE(qgetenv("NBD_TEST_OTHER"), QByteArray("two"));
        QVERIFY(environ == array);
        // A name no variable can have.
        QVERIFY(!processenvironment::setInPlace("A=B", "x"));
        QVERIFY(!processenvironment::setInPlace("", "x"));
        qunsetenv("NBD_TEST_TOKEN");
        qunsetenv("NBD_TEST_OTHER");
    }
};

QTEST_GUILESS_MAIN(tst_ProcessEnvironment)
#include "tst_processenvironment.moc"
