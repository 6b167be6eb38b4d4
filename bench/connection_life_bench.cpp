// Generated connection lives at the host's own pace (a 1.5 s reconnect pause, drops up to
// 2.5 s apart): how many runs ended with the store showing what the host holds.
//
//   connection_life_bench [runs] [first seed]

#include "ConnectionLifeRun.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

using namespace nbd::test::life;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const quint64 runs = args.size() > 1 ? args.at(1).toULongLong() : 20;
    const quint64 first = args.size() > 2 ? args.at(2).toULongLong() : 1;
    int failures = 0;
    QElapsedTimer timer;
    timer.start();
    for (quint64 seed = first; seed < first + runs; ++seed) {
        Run run(generate(seed, kHostPace), kHostPace);
        const QString failure = run.run();
        if (!failure.isEmpty()) {
            ++failures;
            std::fprintf(stderr, "seed %llu: %s\n", static_cast<unsigned long long>(seed), qPrintable(failure));
        }
    }
    std::printf("connection_life.runs: %llu\n", static_cast<unsigned long long>(runs));
    std::printf("connection_life.failures: %d\n", failures);
    std::printf("connection_life.ms_per_run: %lld\n",
                runs ? static_cast<long long>(timer.elapsed() / qint64(runs)) : 0LL);
    return failures == 0 ? 0 : 1;
}
