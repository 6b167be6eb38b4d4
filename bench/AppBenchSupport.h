#pragma once

// The whole application as main() starts it, attached to a simulated host that runs on a thread
// of its own: for the benchmarks that measure the app a user runs.

#include "App/AppDelegate.h"
#include "App/NativeApp.h"
#include "SimHost.h"
#include "SimWorld.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>

namespace nbd::bench {

// HOME and the XDG folders inside `home`: the app's settings name the simulated host and nothing
// of the user's is read. Set before the application object exists.
inline void usePrivateHome(const QTemporaryDir &home)
{
    using namespace Qt::StringLiterals;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(u"config"_s)));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(u"data"_s)));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.filePath(u"cache"_s)));
}

// A simulated host and its world on a thread of their own, so that the host's work is not
// counted as the app's main-thread time. Everything that touches the world runs on that thread.
class ThreadedHost
{
public:
    ThreadedHost()
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
    }
    ~ThreadedHost()
    {
        QMetaObject::invokeMethod(
            &m_context,
            [this] {
                m_world.reset();
                m_host.reset();
            },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    ThreadedHost(const ThreadedHost &) = delete;
    ThreadedHost &operator=(const ThreadedHost &) = delete;

    // Listens on a free port and lets `populate` fill the world; false when it cannot listen.
    bool start(const std::function<void(sim::SimWorld &)> &populate)
    {
        QMetaObject::invokeMethod(
            &m_context,
            [&] {
                m_host = std::make_unique<sim::SimHost>();
                if (!m_host->listen(0))
                    return;
                m_baseUrl = m_host->baseUrl();
                m_world = std::make_unique<sim::SimWorld>(m_host.get());
                populate(*m_world);
            },
            Qt::BlockingQueuedConnection);
        return !m_baseUrl.isEmpty();
    }

    // Runs `change` on the host's thread, without waiting for it.
    void post(std::function<void(sim::SimWorld &)> change)
    {
        QMetaObject::invokeMethod(&m_context, [this, change = std::move(change)] { change(*m_world); });
    }

    QUrl baseUrl() const { return m_baseUrl; }

private:
    QThread m_thread;
    QObject m_context;
    std::unique_ptr<sim::SimHost> m_host;
    std::unique_ptr<sim::SimWorld> m_world;
    QUrl m_baseUrl;
};

// Names the host as the external host the app attaches to.
inline void attachToHost(const QUrl &baseUrl)
{
    using namespace Qt::StringLiterals;
    QSettings settings(u"Nimbrel"_s, u"Nimbrel Deck"_s);
    settings.setValue(u"nbd.serverURL"_s, baseUrl.toString());
    settings.setValue(u"nbd.launchMode"_s, u"external"_s);
}

// The app started as main() starts it, without the single-instance hand-over.
struct StartedApp
{
    AppDelegate delegate;
    nbd_nativeApp entry{&delegate};

    StartedApp()
    {
        delegate.applicationWillFinishLaunching();
        entry.showScenes();
        delegate.applicationDidFinishLaunching();
    }
};

// Turns the loop until `done` holds; false when `ms` milliseconds pass first.
inline bool waitUntil(const std::function<bool()> &done, int ms)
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

} // namespace nbd::bench
