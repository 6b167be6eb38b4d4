#pragma once

#include <QList>
#include <QtGlobal>

namespace nbd {

// Ends the process groups the application started when the application ends, however it ends:
// a normal quit, a signal, a crash, SIGKILL, or Qt leaving at once when the display connection
// goes. A small child process, forked once, holds one end of a socket pair whose other end only
// the application holds (close-on-exec, so no launched program inherits it). When that end
// closes, which the kernel does as the application's process ends, the watchdog sends SIGTERM
// to every group it was told of, SIGKILL to what is left after the grace, and exits. Should the
// watchdog itself end first, the application notices at once, starts another and tells it every
// group again.
//
// A group is told of right after its leader started, and forgotten once the application has
// ended it itself (or found it empty), so that a later group reusing the number is never hit.
// A process that leaves its group (setsid, setpgid) is out of reach. Main thread only.
namespace ProcessGroupWatchdog {

// How long a group has between SIGTERM and SIGKILL when the application ends: the grace the
// host gets when it is stopped.
inline constexpr int kGraceMs = 2000;

// Starts the watchdog when none runs (again, should the first have gone); false when it cannot
// be started, in which case only the application's own quit path ends its groups.
bool ensureRunning();
// Adds a group (its leader's pid) to those the watchdog ends; ignores a group of 0 or less.
// `output`: the read end of a pipe the group's members write to, or -1. The watchdog keeps a
// copy open until the group is forgotten and reads it while it ends the group, so that a member
// that writes on its way out (a cleanup trap, a shell's notice) is not killed by a closed pipe
// before it gets there.
void watch(qint64 group, int output = -1);
// The same for a group that writes into several pipes (its standard output and its errors).
void watch(qint64 group, const QList<int> &outputs);
void forget(qint64 group);

// Asks a group the application is done with to end: SIGTERM now, SIGKILL after `graceMs`, and
// then forgets it. `outputs` (read ends the group writes to) are drained meanwhile and closed
// afterwards; they belong to this call. Needs a running event loop: a group still waiting when
// the application quits is left to the watchdog, which ends it just the same.
void endGroup(qint64 group, int graceMs, QList<int> outputs = {});

// For the quit path, where no event loop runs any more: SIGTERM to every group, up to `graceMs`
// for them to end while `outputs` are drained, then SIGKILL to what is left; all are forgotten.
// The outputs stay open: they belong to the caller.
void endGroupsAndWait(const QList<qint64> &groups, const QList<int> &outputs, int graceMs);

// For a child process modifier, between fork and exec, after the child made its own group
// (setpgid(0, 0)): tells the watchdog of the child's group before the program runs, so that what
// the program starts at once (a login shell's profile runs programs first) is never out of the
// watchdog's reach, however soon after the start the application is killed. QProcess holds the
// application back until the child has run its program, so the application cannot tell it any
// sooner itself; it still calls watch() for the group afterwards. Async-signal-safe.
void watchOwnGroupFromChild();

// Whether a process of the group still runs (one that has ended but was not yet collected by
// its parent does not count).
bool groupRuns(qint64 group);

} // namespace ProcessGroupWatchdog

} // namespace nbd
