// Main-thread stalls of the whole application over a big session list: the app as main()
// starts it (the store, the main window with its sidebar, the tray and Quick Ask), attached to
// the simulated host (on its own thread), which lists N sessions: a tenth in 100 workspaces,
// the rest under "最近". A "block" is the longest single event the GUI thread handled while
// the case ran, paints included.
//
//   applist.start_max_block_ms_<N>   from the launch until the list is shown and the app idle
//   applist.wheel_max_block_ms_<N>   the first wheel turns over the sidebar
//   applist.change_max_block_ms_<N>  a session starts running (a status frame) and the host
//                                    says a session was added (a new list is read)
//   applist.start_ms_<N>             launch until the sidebar lists every row, for scale
//
// N is 10,000 and 100,000, each in a process of its own (the argument picks one; none: both,
// by running itself twice). Run it with a session bus (dbus-run-session), as on a desktop.
// NBD_BENCH_WHO=1 names, on standard error, the receiver and type of each event that set a
// new longest block.

#include "AppBenchSupport.h"
#include "App/MainWindow.h"
#include "Store/AppModel.h"
#include "UI/Shared/AppStartup.h"
#include "UI/Sidebar/SidebarView.h"
#include "WidgetBenchSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QWheelEvent>

#include <cstdio>
#include <functional>
#include <memory>

using namespace nbd;
using namespace Qt::StringLiterals;
using nbd::bench::waitUntil;

namespace {

class TimingApp : public nbd::bench::EventTimingApplication
{
public:
    using EventTimingApplication::EventTimingApplication;
    double longest = 0;

protected:
    bool times(QObject *receiver, QEvent *event) override
    {
        static const bool who = qEnvironmentVariableIsSet("NBD_BENCH_WHO");
        m_name = who ? receiver->metaObject()->className() : nullptr;
        m_type = int(event->type());
        return true;
    }
    void timed(double ms) override
    {
        if (ms <= longest)
            return;
        longest = ms;
        if (m_name)
            std::fprintf(stderr, "block %.1f ms: %s event %d\n", ms, m_name, m_type);
    }

private:
    const char *m_name = nullptr;
    int m_type = 0;
};

TimingApp *timing()
{
    return static_cast<TimingApp *>(QCoreApplication::instance());
}

// Runs the loop for ms milliseconds more.
void settle(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void print(const char *name, int n, double value)
{
    std::printf("%s_%d: %s\n", name, n, QByteArray::number(value, 'f', 1).constData());
    std::fflush(stdout);
}

int run(int n, int argc, char **argv)
{
    QTemporaryDir home;
    bench::usePrivateHome(home);
    nbd::prepareApplication();
    TimingApp app(argc, argv);

    bench::ThreadedHost host;
    const bool listening = host.start([n](sim::SimWorld &world) {
        QStringList members;
        for (int i = 0; i < n; ++i) {
            sim::SimWorld::Session s;
            s.id = u"s%1"_s.arg(i);
            s.updatedAt = 1'700'000'000'000.0 + i * 1000.0;
            s.title = u"任务 %1 refactor module %2"_s.arg(i).arg(i % 97);
            s.running = i % 1000 == 0;
            world.addSession(s);
            if (i % 10 == 0)
                members.append(s.id);
            if (members.size() == n / 1000) {
                const int w = i / (n / 100);
                world.addWorkspace({u"w%1"_s.arg(w), u"/src/project-%1"_s.arg(w), u"Project %1"_s.arg(w), members});
                members.clear();
            }
        }
    });
    if (!listening) {
        std::fprintf(stderr, "the simulated host cannot listen\n");
        return 1;
    }
    bench::attachToHost(host.baseUrl());
    nbd::finishApplicationSetup(app);

    timing()->longest = 0;
    QElapsedTimer clock;
    clock.start();
    bench::StartedApp started;
    nbd_nativeApp &entry = started.entry;
    AppModel *store = entry.appModel();
    SidebarView *sidebar = entry.mainWindow() ? entry.mainWindow()->findChild<SidebarView *>() : nullptr;
    if (!store || !sidebar) {
        std::fprintf(stderr, "no main window\n");
        return 1;
    }
    const size_t rows = size_t(n) + 100 + 1;
    if (!waitUntil([&] { return sidebar->list()->rows().size() >= rows; }, 120000)) {
        std::fprintf(stderr, "the list was not shown (%zu rows)\n", sidebar->list()->rows().size());
        return 1;
    }
    const double startMs = double(clock.elapsed());
    settle(1000);
    print("applist.start_max_block_ms", n, timing()->longest);
    print("applist.start_ms", n, startMs);

    timing()->longest = 0;
    QWidget *viewport = sidebar->list()->viewport();
    const QPoint at(viewport->width() / 2, viewport->height() / 2);
    for (int i = 0; i < 5; ++i) {
        QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(viewport, &wheel);
        settle(30);
    }
    settle(300);
    print("applist.wheel_max_block_ms", n, timing()->longest);

    timing()->longest = 0;
    host.post([](sim::SimWorld &world) {
        world.pushSessionStatus(u"s7"_s, true);
        sim::SimWorld::Session added;
        added.id = u"added"_s;
        added.updatedAt = 1'800'000'000'000.0;
        world.addSession(added);
        world.pushListChange(u"host/session-added"_s);
    });
    if (!waitUntil([&] { return sidebar->list()->rows().size() >= rows + 1; }, 60000)) {
        std::fprintf(stderr, "the added session was not shown\n");
        return 1;
    }
    settle(500);
    print("applist.change_max_block_ms", n, timing()->longest);

    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc > 1)
        return run(QByteArray(argv[1]).toInt(), argc, argv);
    // One process per size: a process's first start pays for fonts and plugins once.
    for (const char *n : {"10000", "100000"}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QString::fromLocal8Bit(argv[0]), {QString::fromLatin1(n)});
        if (!child.waitForFinished(-1) || child.exitCode() != 0)
            return 1;
    }
    return 0;
}
