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

#include "App/AppDelegate.h"
#include "App/MainWindow.h"
#include "App/NativeApp.h"
#include "SimHost.h"
#include "SimWorld.h"
#include "Store/AppModel.h"
#include "UI/Shared/AppStartup.h"
#include "UI/Sidebar/SidebarView.h"
#include "WidgetBenchSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QWheelEvent>

#include <cstdio>
#include <functional>
#include <memory>

using namespace nbd;
using namespace Qt::StringLiterals;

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

bool waitUntil(const std::function<bool()> &done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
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
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(u"config"_s)));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(u"data"_s)));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.filePath(u"cache"_s)));
    nbd::prepareApplication();
    TimingApp app(argc, argv);

    QThread hostThread;
    hostThread.start();
    QObject hostContext;
    hostContext.moveToThread(&hostThread);
    std::unique_ptr<sim::SimHost> host;
    std::unique_ptr<sim::SimWorld> world;
    QUrl baseUrl;
    QMetaObject::invokeMethod(
        &hostContext,
        [&] {
            host = std::make_unique<sim::SimHost>();
            if (!host->listen(0))
                return;
            baseUrl = host->baseUrl();
            world = std::make_unique<sim::SimWorld>(host.get());
            QStringList members;
            for (int i = 0; i < n; ++i) {
                sim::SimWorld::Session s;
                s.id = u"s%1"_s.arg(i);
                s.updatedAt = 1'700'000'000'000.0 + i * 1000.0;
                s.title = u"任务 %1 refactor module %2"_s.arg(i).arg(i % 97);
                s.running = i % 1000 == 0;
                world->addSession(s);
                if (i % 10 == 0)
                    members.append(s.id);
                if (members.size() == n / 1000) {
                    const int w = i / (n / 100);
                    world->addWorkspace(
                        {u"w%1"_s.arg(w), u"/src/project-%1"_s.arg(w), u"Project %1"_s.arg(w), members});
                    members.clear();
                }
            }
        },
        Qt::BlockingQueuedConnection);
    if (baseUrl.isEmpty()) {
        std::fprintf(stderr, "the simulated host cannot listen\n");
        return 1;
    }
    {
        QSettings settings(u"Nimbrel"_s, u"Nimbrel Deck"_s);
        settings.setValue(u"nbd.serverURL"_s, baseUrl.toString());
        settings.setValue(u"nbd.launchMode"_s, u"external"_s);
    }
    nbd::finishApplicationSetup(app);

    timing()->longest = 0;
    QElapsedTimer clock;
    clock.start();
    AppDelegate delegate;
    nbd_nativeApp entry(&delegate);
    delegate.applicationWillFinishLaunching();
    entry.showScenes();
    delegate.applicationDidFinishLaunching();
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
    QMetaObject::invokeMethod(&hostContext, [&] {
        world->pushSessionStatus(u"s7"_s, true);
        sim::SimWorld::Session added;
        added.id = u"added"_s;
        added.updatedAt = 1'800'000'000'000.0;
        world->addSession(added);
        world->pushListChange(u"host/session-added"_s);
    });
    if (!waitUntil([&] { return sidebar->list()->rows().size() >= rows + 1; }, 60000)) {
        std::fprintf(stderr, "the added session was not shown\n");
        return 1;
    }
    settle(500);
    print("applist.change_max_block_ms", n, timing()->longest);

    QMetaObject::invokeMethod(
        &hostContext,
        [&] {
            world.reset();
            host.reset();
        },
        Qt::BlockingQueuedConnection);
    hostThread.quit();
    hostThread.wait();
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
