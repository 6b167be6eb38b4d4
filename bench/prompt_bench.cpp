// Round trip of one prompt through the store against the simulated host on loopback: from
// the store's send to the host's echo of the user message folded into the session's
// transcript and published to its readers. Run in both launch modes (each checks who accepted
// its connections), alone and with 8,000 other loopback sockets open, as on a busy machine.
//
//   prompt.rtt_median_ms                  external mode, median over 200 prompts
//   prompt.rtt_p99_ms                     external mode, 99th percentile
//   prompt.<mode>.<n>_sockets.rtt_median_ms  mode "external" or "embedded", n other sockets
//   prompt.<mode>.<n>_sockets.rtt_p99_ms
//   prompt.<mode>.<n>_sockets.host_connections  TCP connections the host accepted for the
//                                               whole run (streams and calls)
//   prompt.<mode>.<n>_sockets.idle_rtt_median_ms  a prompt after the connections sat idle too
//   prompt.<mode>.<n>_sockets.idle_rtt_max_ms     long to carry a change: on a new one, checked
//   listeners.<n>_sockets.kernel_us   who listens on one port, as an attempt looks (the kernel
//   listeners.<n>_sockets.tables_us   asked), and by reading the whole socket tables; medians
//
// Each prompt waits for the previous run to end, so that it is echoed at once instead of
// queueing behind it.

#include "SimHost.h"
#include "SimWorld.h"
#include "Connection/NBDProcessManager.h"
#include "Wire/CheckedReply.h"
#include "Store/AppModel.h"
#include "Session/SessionModel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace nbd;
using namespace Qt::StringLiterals;

namespace {

constexpr int kPrompts = 200;
constexpr int kIdlePrompts = 8;

// Spins the event loop until the condition holds; false after the limit.
bool spinUntil(const std::function<bool()> &condition, int limitMs = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

qsizetype userMessages(const SessionModel &model)
{
    return std::count_if(model.items().begin(), model.items().end(),
                         [](const TranscriptItem &item) { return std::holds_alternative<UserMessageItem>(item); });
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

// `count` other loopback sockets, established in pairs through a listener of their own, held
// until the object goes.
class OtherSockets
{
public:
    explicit OtherSockets(int count)
    {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::listen(listener, 1024) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_fds.push_back(listener);
        for (int i = 0; i + 1 < count; i += 2) {
            const int client = ::socket(AF_INET, SOCK_STREAM, 0);
            if (client < 0 || ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
                break;
            m_fds.push_back(client);
            const int accepted = ::accept(listener, nullptr, nullptr);
            if (accepted < 0)
                break;
            m_fds.push_back(accepted);
        }
    }
    ~OtherSockets()
    {
        for (const int fd : m_fds)
            ::close(fd);
    }
    OtherSockets(const OtherSockets &) = delete;
    OtherSockets &operator=(const OtherSockets &) = delete;

    int count() const { return int(m_fds.size()) - 1; }

private:
    std::vector<int> m_fds;
};

struct Figures
{
    double median = 0;
    double p99 = 0;
    int connections = 0;
    double idleMedian = 0;
    double idleMax = 0;
};

// One run of kPrompts prompts against a host of its own; nothing when it could not run.
std::optional<Figures> run(bool embedded)
{
    QTemporaryDir dir;
    sim::SimHost host;
    if (!dir.isValid() || !host.listen()) {
        std::fprintf(stderr, "prompt_bench: no simulated host\n");
        return std::nullopt;
    }
    sim::SimWorld world(&host);
    sim::SimWorld::Session session;
    session.id = u"bench"_s;
    session.updatedAt = 1;
    world.addSession(session);
    world.setModels(session.id, sim::SimWorld::modelCatalogue(u"p"_s, u"m"_s));
    world.setSubagents(session.id, {});
    world.setScript(sim::SimWorld::textScript(u"ok"_s));

    auto settings = std::make_unique<QSettings>(dir.filePath(u"bench.ini"_s), QSettings::IniFormat);
    settings->setValue(u"nbd.serverURL"_s, host.baseUrl().toString());
    settings->setValue(u"nbd.launchMode"_s, embedded ? u"embedded"_s : u"external"_s);
    AppModel store(std::move(settings), false);
    if (embedded) {
        // Attached to the simulated host as to one found running on this machine.
        const QUrl address = host.baseUrl();
        store.connectionSettings()->setHostLookup(
            [address](QList<QUrl>, CancelToken) -> QCoro::Task<std::optional<QUrl>> { co_return address; });
    }
    store.connect();
    if (!spinUntil([&] { return store.connection()->phase().isConnected(); })) {
        std::fprintf(stderr, "prompt_bench: not connected\n");
        return std::nullopt;
    }
    store.selection()->selectSession(session.id);
    std::shared_ptr<SessionModel> model = store.selection()->sessionModel(session.id);
    if (!spinUntil([&] { return model && model->historyLoaded(); })) {
        std::fprintf(stderr, "prompt_bench: history not loaded\n");
        return std::nullopt;
    }

    std::vector<double> rtts;
    std::vector<double> idleRtts;
    rtts.reserve(kPrompts);
    for (int i = 0; i < kPrompts + kIdlePrompts; ++i) {
        const bool idle = i >= kPrompts;
        if (idle) {
            QElapsedTimer pause;
            pause.start();
            spinUntil([&] { return pause.elapsed() > CheckedConnectionPool::kFreshForChangesMs + 200; });
        }
        const qsizetype before = userMessages(*model);
        QElapsedTimer t;
        t.start();
        store.sessionActions()->sendPrompt(u"prompt %1"_s.arg(i));
        if (!spinUntil([&] { return userMessages(*model) > before; })) {
            std::fprintf(stderr, "prompt_bench: prompt %d was not echoed\n", i);
            return std::nullopt;
        }
        (idle ? idleRtts : rtts).push_back(double(t.nsecsElapsed()) / 1e6);
        if (!spinUntil([&] { return !world.isRunActive(session.id) && !model->running(); })) {
            std::fprintf(stderr, "prompt_bench: run %d did not end\n", i);
            return std::nullopt;
        }
    }
    if (store.errors()->transientError())
        std::fprintf(stderr, "prompt_bench: %s\n", qPrintable(*store.errors()->transientError()));

    return Figures{percentile(rtts, 0.5), percentile(rtts, 0.99), host.acceptedConnections(), percentile(idleRtts, 0.5),
                   percentile(idleRtts, 1.0)};
}

// Median microseconds of `look` over a few runs.
double lookMicroseconds(const std::function<void()> &look)
{
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) {
        QElapsedTimer t;
        t.start();
        look();
        times.push_back(double(t.nsecsElapsed()) / 1e3);
    }
    return percentile(times, 0.5);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    for (const int others : {0, 8000}) {
        const OtherSockets sockets(others);
        if (sockets.count() < others)
            std::fprintf(stderr, "prompt_bench: only %d other sockets open\n", sockets.count());
        {
            sim::SimHost host;
            if (host.listen()) {
                const quint16 port = host.port();
                const double kernel = lookMicroseconds([port] { NBDProcessManager::readListeningSockets(port); });
                const double tables = lookMicroseconds(
                    [] { NBDProcessManager::listeningSockets(NBDProcessManager::readSocketTables()); });
                std::printf("listeners.%d_sockets.kernel_us: %.1f\n", others, kernel);
                std::printf("listeners.%d_sockets.tables_us: %.1f\n", others, tables);
            }
        }
        for (const bool embedded : {false, true}) {
            const std::optional<Figures> figures = run(embedded);
            if (!figures)
                return 1;
            const QByteArray name = QByteArray("prompt.") + (embedded ? "embedded." : "external.")
                                    + QByteArray::number(others) + "_sockets.";
            if (others == 0 && !embedded) {
                std::printf("prompt.rtt_median_ms: %.3f\n", figures->median);
                std::printf("prompt.rtt_p99_ms: %.3f\n", figures->p99);
            }
            std::printf("%srtt_median_ms: %.3f\n", name.constData(), figures->median);
            std::printf("%srtt_p99_ms: %.3f\n", name.constData(), figures->p99);
            std::printf("%shost_connections: %d\n", name.constData(), figures->connections);
            std::printf("%sidle_rtt_median_ms: %.3f\n", name.constData(), figures->idleMedian);
            std::printf("%sidle_rtt_max_ms: %.3f\n", name.constData(), figures->idleMax);
            std::fflush(stdout);
        }
    }
    return 0;
}
