// Starts three process groups, a `sleep` leading each, and tells the watchdog of them: the
// first and the last with the read end of a pipe their leader writes to, the middle one with
// none. Then it forgets the first and the last (as the application does once it has ended a
// group, so that a later group taking the number is never hit), prints the three leaders'
// pids on one line, and stays until it is ended: the watchdog must end the middle group alone.
#include "Connection/ProcessGroupWatchdog.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

// A `sleep` in a group of its own; its standard output into a new pipe whose read end is put
// in `output`, when given.
pid_t startGroup(int *output)
{
    int ends[2] = {-1, -1};
    if (output && ::pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        if (output)
            ::dup2(ends[1], STDOUT_FILENO);
        ::execlp("sleep", "sleep", "600", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    if (pid > 0)
        ::setpgid(pid, pid);
    if (output) {
        ::close(ends[1]);
        *output = ends[0];
    }
    return pid;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!nbd::ProcessGroupWatchdog::ensureRunning())
        return 2;
    int firstOutput = -1;
    int lastOutput = -1;
    const pid_t first = startGroup(&firstOutput);
    const pid_t middle = startGroup(nullptr);
    const pid_t last = startGroup(&lastOutput);
    if (first <= 0 || middle <= 0 || last <= 0)
        return 3;
    nbd::ProcessGroupWatchdog::watch(first, firstOutput);
    nbd::ProcessGroupWatchdog::watch(middle);
    nbd::ProcessGroupWatchdog::watch(last, lastOutput);
    nbd::ProcessGroupWatchdog::forget(first);
    nbd::ProcessGroupWatchdog::forget(last);
    std::printf("%d %d %d\n", int(first), int(middle), int(last));
    std::fflush(stdout);
    return app.exec();
}
