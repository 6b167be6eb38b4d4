#include "Connection/ProcessGroupWatchdog.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <dirent.h>
#include <poll.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace nbd::ProcessGroupWatchdog {

namespace {

// One message from the application: add or remove a group. An added group may come with the
// read end of its output pipe, passed along with the message.
struct Message
{
    std::int32_t add = 0;
    std::int32_t group = 0;
};

int s_socket = -1;
pid_t s_pid = 0;
// Every group told of, with the application's own copy of its output's read end (or -1), so
// that a new watchdog can be told of each again.
std::map<qint64, std::vector<int>> s_groups;
QPointer<QSocketNotifier> s_notifier;

// ---- The watchdog process ---------------------------------------------------------------
// It is forked from a process with many threads: from the fork on, only async-signal-safe
// calls, no allocation, no locks, no Qt.

constexpr int kMaxGroups = 4096;
struct Watched
{
    pid_t group;
    int output;
};
Watched s_watched[kMaxGroups];
int s_watchedCount = 0;

void closeOtherDescriptors(int keep)
{
    auto closeRange = [](unsigned first, unsigned last) {
        if (first > last)
            return;
#ifdef SYS_close_range
        if (::syscall(SYS_close_range, first, last, 0) == 0)
            return;
#endif
        rlimit limit{};
        rlim_t end = 65536;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            end = limit.rlim_cur;
        for (rlim_t fd = first; fd <= last && fd < end; ++fd)
            ::close(int(fd));
    };
    closeRange(3, unsigned(keep) - 1);
    closeRange(unsigned(keep) + 1, ~0U);
}

long long monotonicMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

bool anyGroupLeft()
{
    for (int i = 0; i < s_watchedCount; ++i)
        if (::kill(-s_watched[i].group, 0) == 0)
            return true;
    return false;
}

// Reads and drops what waits in the outputs, for up to `waitMs`; an output whose writers have
// all gone is closed.
void drainOutputs(int waitMs)
{
    pollfd polled[kMaxGroups];
    int count = 0;
    for (int i = 0; i < s_watchedCount; ++i)
        if (s_watched[i].output >= 0)
            polled[count++] = {s_watched[i].output, POLLIN, 0};
    if (count == 0) {
        const timespec step{0, long(waitMs) * 1000 * 1000};
        ::nanosleep(&step, nullptr);
        return;
    }
    if (::poll(polled, nfds_t(count), waitMs) <= 0)
        return;
    char scratch[4096];
    for (int p = 0; p < count; ++p) {
        if (polled[p].revents == 0)
            continue;
        if (::read(polled[p].fd, scratch, sizeof(scratch)) != 0)
            continue;
        for (int i = 0; i < s_watchedCount; ++i)
            if (s_watched[i].output == polled[p].fd)
                s_watched[i].output = -1;
        ::close(polled[p].fd);
    }
}

[[noreturn]] void endGroupsAndExit()
{
    for (int i = 0; i < s_watchedCount; ++i)
        ::kill(-s_watched[i].group, SIGTERM);
    const long long deadline = monotonicMs() + kGraceMs;
    // The groups are no children of the watchdog: nothing to wait on but their absence. Their
    // output is read meanwhile: the application's end of it has closed.
    while (anyGroupLeft() && monotonicMs() < deadline)
        drainOutputs(20);
    for (int i = 0; i < s_watchedCount; ++i)
        ::kill(-s_watched[i].group, SIGKILL);
    ::_exit(0);
}

void apply(const Message &message, int output)
{
    int index = -1;
    for (int i = 0; i < s_watchedCount && index < 0; ++i)
        if (s_watched[i].group == message.group)
            index = i;
    // The child told of its group before it ran its program; the application's word may bring
    // the group's output along.
    if (message.add && index >= 0 && output >= 0 && s_watched[index].output < 0) {
        s_watched[index].output = output;
        return;
    }
    // A group that writes into more than one pipe comes once per pipe, each an entry.
    if (message.add && message.group > 0 && (index < 0 || output >= 0) && s_watchedCount < kMaxGroups) {
        s_watched[s_watchedCount++] = {message.group, output};
        return;
    }
    if (!message.add) {
        for (int i = s_watchedCount - 1; i >= 0; --i) {
            if (s_watched[i].group != message.group)
                continue;
            if (s_watched[i].output >= 0)
                ::close(s_watched[i].output);
            s_watched[i] = s_watched[--s_watchedCount];
        }
    }
    if (output >= 0)
        ::close(output);
}

[[noreturn]] void runWatchdog(int socket)
{
    // Out of the application's group: a terminal's Ctrl+C or a signal to that group does not
    // end the watchdog before the application.
    ::setpgid(0, 0);
    // The application's handlers write into descriptors the watchdog does not have.
    struct sigaction action
    { };
    sigemptyset(&action.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP)
            continue;
        const bool ignored = signal == SIGINT || signal == SIGHUP || signal == SIGQUIT || signal == SIGPIPE
                             || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
        action.sa_handler = ignored ? SIG_IGN : SIG_DFL;
        ::sigaction(signal, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_NAME, "nbd-watchdog", 0, 0, 0);

    if (socket < 3)
        socket = ::fcntl(socket, F_DUPFD_CLOEXEC, 3);
    if (socket < 0)
        ::_exit(1);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3 && null >= 0; ++fd)
        if (null != fd)
            ::dup2(null, fd);
    closeOtherDescriptors(socket);

    for (;;) {
        // One message at a time: a descriptor passed along arrives with the first byte of its
        // message, and a read never runs past the message that carries one.
        Message message;
        std::size_t held = 0;
        int output = -1;
        while (held < sizeof(Message)) {
            iovec part{reinterpret_cast<char *>(&message) + held, sizeof(Message) - held};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            msghdr header{};
            header.msg_iov = &part;
            header.msg_iovlen = 1;
            header.msg_control = control;
            header.msg_controllen = sizeof(control);
            const ssize_t n = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                endGroupsAndExit(); // the application's end is closed: it has gone
            for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(sizeof(int)))
                    continue;
                int received = -1;
                __builtin_memcpy(&received, CMSG_DATA(c), sizeof(int));
                if (output >= 0)
                    ::close(output);
                output = received;
            }
            held += std::size_t(n);
        }
        if (output >= 0)
            ::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) | O_NONBLOCK);
        apply(message, output);
    }
}

// ---- The application's side ------------------------------------------------------------

bool send(const Message &message, int output = -1)
{
    if (s_socket < 0)
        return false;
    std::size_t sent = 0;
    while (sent < sizeof(Message)) {
        iovec part{const_cast<char *>(reinterpret_cast<const char *>(&message)) + sent, sizeof(Message) - sent};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        if (output >= 0 && sent == 0) {
            header.msg_control = control;
            header.msg_controllen = sizeof(control);
            cmsghdr *c = CMSG_FIRSTHDR(&header);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &output, sizeof(int));
        }
        const ssize_t n = ::sendmsg(s_socket, &header, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += std::size_t(n);
    }
    return true;
}

void dropWatchdog()
{
    delete s_notifier.data();
    if (s_socket >= 0)
        ::close(s_socket);
    s_socket = -1;
    if (s_pid > 0)
        ::waitpid(s_pid, nullptr, WNOHANG);
    s_pid = 0;
}

bool watchdogGone()
{
    if (s_pid <= 0)
        return true;
    const pid_t waited = ::waitpid(s_pid, nullptr, WNOHANG);
    return waited == s_pid || (waited < 0 && errno == ECHILD && ::kill(s_pid, 0) != 0);
}

// The watchdog never writes: its end becoming readable means it has ended. It is collected and
// replaced now, not when the next group starts: until then nothing would end the groups should
// the application die.
void watchForItsEnd()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || s_socket < 0)
        return;
    s_notifier = new QSocketNotifier(qintptr(s_socket), QSocketNotifier::Read, app);
    QObject::connect(s_notifier.data(), &QSocketNotifier::activated, s_notifier.data(), [] {
        s_notifier->setEnabled(false);
        s_notifier->deleteLater();
        s_notifier = nullptr;
        if (s_pid > 0)
            ::waitpid(s_pid, nullptr, 0);
        s_pid = 0;
        ensureRunning();
    });
}

qint64 runningGroupOf(const char *pid)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%s/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
    const char *close = std::strrchr(text, ')');
    if (!close || close[1] == '\0')
        return 0;
    char state = 0;
    long long parent = 0;
    long long group = 0;
    if (std::sscanf(close + 2, "%c %lld %lld", &state, &parent, &group) != 3 || state == 'Z' || state == 'X')
        return 0;
    return group;
}

} // namespace

bool ensureRunning()
{
    if (s_pid > 0 && !watchdogGone())
        return true;
    dropWatchdog();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        runWatchdog(ends[1]);
    }
    ::close(ends[1]);
    if (child < 0) {
        ::close(ends[0]);
        return false;
    }
    s_socket = ends[0];
    s_pid = child;
    for (const auto &[group, outputs] : s_groups) {
        if (outputs.empty())
            send({1, std::int32_t(group)});
        for (const int output : outputs)
            send({1, std::int32_t(group)}, output);
    }
    watchForItsEnd();
    return true;
}

void watch(qint64 group, int output)
{
    watch(group, output >= 0 ? QList<int>{output} : QList<int>());
}

void watch(qint64 group, const QList<int> &outputs)
{
    if (group <= 0 || s_groups.contains(group))
        return;
    std::vector<int> copies;
    for (const int output : outputs)
        if (const int copy = output >= 0 ? ::fcntl(output, F_DUPFD_CLOEXEC, 3) : -1; copy >= 0)
            copies.push_back(copy);
    s_groups.emplace(group, copies);
    // A watchdog that has gone is replaced, and told of every group again.
    bool told = true;
    if (copies.empty())
        told = send({1, std::int32_t(group)});
    for (const int copy : copies)
        told = send({1, std::int32_t(group)}, copy) && told;
    if (!told)
        ensureRunning();
}

void forget(qint64 group)
{
    const auto it = s_groups.find(group);
    if (group <= 0 || it == s_groups.end())
        return;
    for (const int copy : it->second)
        ::close(copy);
    s_groups.erase(it);
    send({0, std::int32_t(group)});
}

void watchOwnGroupFromChild()
{
    // The application's end of the socket, as the fork copied it; closed by the exec.
    if (s_socket < 0)
        return;
    const Message message{1, std::int32_t(::getpid())};
    // One small write: it reaches the watchdog whole, before anything the application sends
    // after the start. A watchdog that has gone misses it; watch() tells the next one.
    while (::send(s_socket, &message, sizeof(message), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

bool groupRuns(qint64 group)
{
    if (group <= 0 || ::kill(-pid_t(group), 0) != 0)
        return false;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return true;
    bool runs = false;
    while (const dirent *entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        if (runningGroupOf(entry->d_name) == group) {
            runs = true;
            break;
        }
    }
    ::closedir(proc);
    return runs;
}

void endGroup(qint64 group, int graceMs, QList<int> outputs)
{
    const auto closeOutputs = [](const QList<int> &fds) {
        for (const int fd : fds)
            ::close(fd);
    };
    QCoreApplication *app = QCoreApplication::instance();
    if (group <= 0 || !app) {
        if (group > 0)
            ::kill(-pid_t(group), SIGTERM);
        closeOutputs(outputs);
        return;
    }
    ::kill(-pid_t(group), SIGTERM);
    // Owns the drains and the timer: all go once the group has been killed.
    auto *ending = new QObject(app);
    for (const int fd : std::as_const(outputs)) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        auto *drain = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, ending);
        QObject::connect(drain, &QSocketNotifier::activated, drain, [drain, fd] {
            char scratch[16384];
            if (::read(fd, scratch, sizeof(scratch)) == 0)
                drain->setEnabled(false); // every writer has gone
        });
    }
    auto *timer = new QTimer(ending);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, ending, [ending, group, outputs, closeOutputs] {
        ::kill(-pid_t(group), SIGKILL);
        forget(group);
        delete ending; // the notifiers first, then their descriptors
        closeOutputs(outputs);
    });
    timer->start(std::max(0, graceMs));
}

void endGroupsAndWait(const QList<qint64> &groups, const QList<int> &outputs, int graceMs)
{
    for (const qint64 group : groups)
        if (group > 0)
            ::kill(-pid_t(group), SIGTERM);
    QDeadlineTimer grace(std::max(0, graceMs), Qt::PreciseTimer);
    std::vector<pollfd> polled;
    for (const int fd : outputs) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        polled.push_back({fd, POLLIN, 0});
    }
    // Looking the groups up walks /proc: not more often than the output is waited on.
    QDeadlineTimer nextLook;
    const auto anyRuns = [&groups, &nextLook] {
        if (!nextLook.hasExpired())
            return true;
        nextLook.setRemainingTime(20, Qt::PreciseTimer);
        return std::any_of(groups.begin(), groups.end(), groupRuns);
    };
    while (anyRuns() && !grace.hasExpired()) {
        const int wait = int(std::min<qint64>(20, std::max<qint64>(0, grace.remainingTime())));
        if (polled.empty()) {
            ::usleep(useconds_t(wait) * 1000);
            continue;
        }
        if (::poll(polled.data(), nfds_t(polled.size()), wait) <= 0)
            continue;
        char scratch[16384];
        for (pollfd &entry : polled) {
            if (entry.revents != 0 && ::read(entry.fd, scratch, sizeof(scratch)) == 0)
                entry.fd = -1; // poll skips it from now on
            entry.revents = 0;
        }
    }
    for (const qint64 group : groups) {
        if (group <= 0)
            continue;
        ::kill(-pid_t(group), SIGKILL);
        forget(group);
    }
}

} // namespace nbd::ProcessGroupWatchdog
