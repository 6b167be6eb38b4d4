#include "Store/WorkspaceTerminalModel.h"

#include "Connection/NBDProcessManager.h"
#include "Connection/ProcessGroupEmptyWatch.h"
#include "Connection/ProcessGroupWatchdog.h"
#include "Domain/Trimming.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QSocketNotifier>
#include <QSysInfo>
#include <QCoreApplication>
#include <QTimer>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// Removes "." and ".." components; never climbs above the root.
QString standardizedPath(const QString &path)
{
    QString clean = QDir::cleanPath(path);
    while (clean.startsWith(u"/.."_s) && (clean.size() == 3 || clean.at(3) == u'/'))
        clean = clean.size() == 3 ? u"/"_s : clean.mid(3);
    return clean;
}

bool isDirectory(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

QString loginName()
{
    if (const passwd *entry = ::getpwuid(::getuid()); entry && entry->pw_name && *entry->pw_name)
        return QString::fromLocal8Bit(entry->pw_name);
    const QString user = qEnvironmentVariable("USER");
    return user.isEmpty() ? u"user"_s : user;
}

QString lastComponent(const QUrl &directory)
{
    const QString path = directory.isLocalFile() ? directory.toLocalFile() : directory.path();
    const QString clean = QDir::cleanPath(path);
    if (clean == u"/"_s)
        return clean;
    return QFileInfo(clean).fileName();
}

// How many leading bytes of `bytes` end on a character boundary: a trailing lead byte whose
// continuation bytes have not all arrived yet is held back for the next read.
qsizetype completePrefixLength(const QByteArray &bytes)
{
    const qsizetype n = bytes.size();
    for (qsizetype back = 1; back <= 3 && back <= n; ++back) {
        const auto byte = static_cast<unsigned char>(bytes.at(n - back));
        if ((byte & 0xC0) == 0x80)
            continue; // a continuation byte: look further back for its lead
        int needed = 0;
        if ((byte & 0xE0) == 0xC0)
            needed = 2;
        else if ((byte & 0xF0) == 0xE0)
            needed = 3;
        else if ((byte & 0xF8) == 0xF0)
            needed = 4;
        return needed > back ? n - back : n;
    }
    return n;
}

bool groupHasProcesses(qint64 group)
{
    return group > 0 && ::kill(-pid_t(group), 0) == 0;
}

// One read of the pipe: what a command wrote between two looks becomes one record.
constexpr qsizetype kReadSize = 64 * 1024;
// What is read at once when a command ends or its group empties: what is in the pipe, not
// what a job still writing adds meanwhile.
constexpr qsizetype kFinalReadLimit = 1024 * 1024;

// Every model, so that the quit ends all their groups in one grace.
QList<WorkspaceTerminalModel *> s_models;

} // namespace

// The read end of one command's output pipe, read whenever something is there. The pipe
// outlives the command's shell: its background jobs write into it too.
class TerminalOutputPipe : public QObject
{
public:
    TerminalOutputPipe(int descriptor, std::function<void(TerminalOutputPipe *)> readable, QObject *parent)
        : QObject(parent)
        , m_descriptor(descriptor)
        , m_notifier(new QSocketNotifier(qintptr(descriptor), QSocketNotifier::Read, this))
        , m_readable(std::move(readable))
    {
        ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { m_readable(this); });
    }
    ~TerminalOutputPipe() override
    {
        delete m_notifier;
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }

    int descriptor() const { return m_descriptor; }
    // Every writer has gone.
    bool atEnd() const { return m_atEnd; }

    // One read of what is there now; empty when nothing is.
    QByteArray readSome(qsizetype limit = kReadSize)
    {
        if (m_atEnd)
            return {};
        QByteArray bytes(limit, Qt::Uninitialized);
        ssize_t n = -1;
        do
            n = ::read(m_descriptor, bytes.data(), size_t(limit));
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return {};
        if (n <= 0) {
            m_atEnd = true;
            m_notifier->setEnabled(false);
            return {};
        }
        bytes.truncate(n);
        return bytes;
    }

    // What is there now, up to `limit` bytes.
    QByteArray readAvailable(qsizetype limit)
    {
        QByteArray bytes;
        while (bytes.size() < limit) {
            const QByteArray piece = readSome(std::min(kReadSize, limit - bytes.size()));
            if (piece.isEmpty())
                break;
            bytes += piece;
        }
        return bytes;
    }

    // From now on what arrives is read and dropped: nobody shows it any more.
    void discardFromNow()
    {
        m_readable = [](TerminalOutputPipe *output) {
            while (!output->readSome().isEmpty()) {
            }
        };
    }

    // Hands the descriptor over to whoever ends the group; nothing is read here any more.
    int release()
    {
        m_notifier->setEnabled(false);
        return std::exchange(m_descriptor, -1);
    }

    // The tail of the last read that ends inside a UTF-8 sequence (or on a carriage return),
    // completed by the next read.
    QByteArray pending;

private:
    int m_descriptor;
    QSocketNotifier *m_notifier;
    std::function<void(TerminalOutputPipe *)> m_readable;
    bool m_atEnd = false;
};

namespace {

// What the terminal of a discarded window left running: a command or a job the user started
// (a dev server) runs on while the application runs, its output read and dropped, until its
// group empties by itself or the application quits.
struct Orphan
{
    ProcessGroupEmptyWatch *watch;
    TerminalOutputPipe *output; // null once its writers have all gone
    QPointer<QProcess> process; // the command's shell, while it runs
};
QList<Orphan> s_orphans;

void releaseOrphan(ProcessGroupEmptyWatch *watch)
{
    const auto it = std::find_if(s_orphans.begin(), s_orphans.end(),
                                 [watch](const Orphan &orphan) { return orphan.watch == watch; });
    if (it == s_orphans.end())
        return;
    const Orphan orphan = *it;
    s_orphans.erase(it);
    delete orphan.output;
    // An empty group's number may be taken by a new group: it is never signalled again.
    ProcessGroupWatchdog::forget(watch->group());
    watch->deleteLater();
}

void adoptOrphan(qint64 group, ProcessGroupEmptyWatch *watch, TerminalOutputPipe *output, QProcess *process)
{
    if (!watch)
        watch = new ProcessGroupEmptyWatch(group);
    watch->disconnect();
    watch->setParent(nullptr);
    if (output) {
        output->setParent(nullptr);
        output->discardFromNow();
        if (output->atEnd())
            delete std::exchange(output, nullptr);
        else
            output->readAvailable(1024 * 1024);
    }
    s_orphans.append({watch, output, process});
    QObject::connect(watch, &ProcessGroupEmptyWatch::emptied, watch, [watch] { releaseOrphan(watch); });
}

} // namespace

WorkspaceTerminalModel::WorkspaceTerminalModel(const QUrl &directory, QObject *parent)
    : QObject(parent)
    , m_currentDirectoryURL(directory)
    , m_shell(NBDProcessManager::defaultLoginShell())
{
    static const bool watchingQuit = [] {
        if (QCoreApplication *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, &WorkspaceTerminalModel::endAllGroupsAtQuit);
        return true;
    }();
    Q_UNUSED(watchingQuit);
    s_models.append(this);
    // Forked now, with the window: forking later, once the process has grown, holds the window
    // up for tens of milliseconds in the middle of whatever it shows.
    ProcessGroupWatchdog::ensureRunning();
    m_interruptGrace = new QTimer(this);
    m_interruptGrace->setSingleShot(true);
    m_interruptGrace->setTimerType(Qt::PreciseTimer);
    m_interruptGrace->setInterval(kInterruptGraceMs);
    connect(m_interruptGrace, &QTimer::timeout, this, &WorkspaceTerminalModel::terminateRunningGroup);
}

WorkspaceTerminalModel::~WorkspaceTerminalModel()
{
    s_models.removeOne(this);
    // The window that showed the terminal has gone, not the application: what the user started
    // runs on (a server keeps serving) and ends with the application's quit.
    m_interruptGrace->stop();
    for (const Leftover &leftover : std::exchange(m_leftovers, {}))
        adoptOrphan(leftover.watch->group(), leftover.watch, leftover.output, nullptr);
    if (!m_process)
        return;
    QProcess *process = std::exchange(m_process, nullptr);
    const qint64 group = std::exchange(m_group, 0);
    TerminalOutputPipe *output = std::exchange(m_output, nullptr);
    process->disconnect(this);
    if (process->state() == QProcess::NotRunning) {
        delete process;
        // The shell has ended, but not what it left in its group.
        if (groupHasProcesses(group)) {
            adoptOrphan(group, nullptr, output, nullptr);
        } else {
            ProcessGroupWatchdog::forget(group);
            delete output;
        }
        return;
    }
    // Destroying a running QProcess kills and waits for it: the process object is let go
    // instead and deletes itself once the shell has ended.
    process->setParent(nullptr);
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    adoptOrphan(group, nullptr, output, process);
}

void WorkspaceTerminalModel::endAllGroupsAtQuit()
{
    QList<qint64> groups;
    QList<int> outputs;
    for (const WorkspaceTerminalModel *model : std::as_const(s_models)) {
        if (model->m_group > 0)
            groups.append(model->m_group);
        if (model->m_output)
            outputs.append(model->m_output->descriptor());
        for (const Leftover &leftover : model->m_leftovers) {
            groups.append(leftover.watch->group());
            if (leftover.output)
                outputs.append(leftover.output->descriptor());
        }
    }
    for (const Orphan &orphan : std::as_const(s_orphans)) {
        groups.append(orphan.watch->group());
        if (orphan.output)
            outputs.append(orphan.output->descriptor());
    }
    outputs.removeAll(-1);
    // The grace the host gets, also for a job that cleans up on SIGTERM.
    ProcessGroupWatchdog::endGroupsAndWait(groups, outputs, ProcessGroupWatchdog::kGraceMs);
    for (WorkspaceTerminalModel *model : std::as_const(s_models))
        model->letGoAfterQuit();
    for (const Orphan &orphan : std::exchange(s_orphans, {})) {
        delete orphan.watch;
        delete orphan.output;
        if (QProcess *process = orphan.process) {
            // Killed with its group: collected here, as no event loop will.
            process->disconnect();
            process->waitForFinished(1000);
            delete process;
        }
    }
}

void WorkspaceTerminalModel::letGoAfterQuit()
{
    for (const Leftover &leftover : std::exchange(m_leftovers, {})) {
        delete leftover.watch;
        delete leftover.output;
    }
    m_interruptGrace->stop();
    delete std::exchange(m_output, nullptr);
    m_group = 0;
    if (QProcess *process = std::exchange(m_process, nullptr)) {
        // Killed with its group: collected here, as no event loop will.
        process->disconnect(this);
        process->waitForFinished(1000);
        delete process;
    }
}

QList<qint64> WorkspaceTerminalModel::leftoverGroups() const
{
    QList<qint64> groups;
    for (const Leftover &leftover : m_leftovers)
        groups.append(leftover.watch->group());
    return groups;
}

void WorkspaceTerminalModel::keepLeftoverGroup(qint64 group, TerminalOutputPipe *output)
{
    if (output && output->atEnd())
        delete std::exchange(output, nullptr);
    auto *watch = new ProcessGroupEmptyWatch(group, this);
    m_leftovers.append({watch, output});
    connect(watch, &ProcessGroupEmptyWatch::emptied, this, [this, watch] { dropLeftover(watch); });
    if (m_leftovers.size() == 1)
        Q_EMIT jobsChanged(true);
}

void WorkspaceTerminalModel::dropLeftover(ProcessGroupEmptyWatch *watch)
{
    const auto it = std::find_if(m_leftovers.begin(), m_leftovers.end(),
                                 [watch](const Leftover &leftover) { return leftover.watch == watch; });
    if (it == m_leftovers.end())
        return;
    TerminalOutputPipe *output = it->output;
    m_leftovers.erase(it);
    // What the group wrote before it emptied.
    if (output)
        appendOutput(output, output->readAvailable(kFinalReadLimit), true);
    delete output;
    // An empty group's number may be taken by a new group: it is never signalled again.
    ProcessGroupWatchdog::forget(watch->group());
    watch->deleteLater();
    if (m_leftovers.isEmpty()) {
        m_interruptGrace->stop();
        Q_EMIT jobsChanged(false);
    }
}

void WorkspaceTerminalModel::pruneLeftoverGroups()
{
    // For groups whose processes the kernel could not watch.
    QList<ProcessGroupEmptyWatch *> empty;
    for (const Leftover &leftover : std::as_const(m_leftovers))
        if (!groupHasProcesses(leftover.watch->group()))
            empty.append(leftover.watch);
    for (ProcessGroupEmptyWatch *watch : std::as_const(empty))
        dropLeftover(watch);
}

QString WorkspaceTerminalModel::userAndHost()
{
    QString host = QSysInfo::machineHostName();
    if (host.isEmpty())
        host = u"localhost"_s;
    return loginName() + u'@' + host;
}

QString WorkspaceTerminalModel::prompt() const
{
    return userAndHost() + u' ' + lastComponent(m_currentDirectoryURL) + u" %"_s;
}

void WorkspaceTerminalModel::bumpRevision()
{
    ++m_revision;
    Q_EMIT revisionChanged(m_revision);
}

void WorkspaceTerminalModel::append(const QString &text, TerminalRecord::Kind kind)
{
    if (text.isEmpty())
        return;
    constexpr qsizetype maxUnits = kMaxTextBytes / qsizetype(sizeof(QChar));
    QString kept = text;
    if (kept.size() > maxUnits) {
        qsizetype cut = kept.size() - maxUnits;
        if (kept.at(cut).isLowSurrogate())
            ++cut; // never start on the second half of a pair
        kept = kept.mid(cut);
    }
    m_textBytes += kept.size() * qsizetype(sizeof(QChar));
    m_records.append(TerminalRecord{QUuid::createUuid(), kind, std::move(kept)});
    ++m_appendedCount;
    while (m_records.size() > kMaxRecords || m_textBytes > kMaxTextBytes) {
        m_textBytes -= m_records.first().text.size() * qsizetype(sizeof(QChar));
        m_records.removeFirst();
    }
    Q_EMIT recordsChanged();
    bumpRevision();
}

void WorkspaceTerminalModel::setRunning(bool running)
{
    if (m_isRunning == running)
        return;
    m_isRunning = running;
    Q_EMIT runningChanged(running);
}

void WorkspaceTerminalModel::useDirectory(const QUrl &directory)
{
    if (m_isRunning || !directory.isLocalFile())
        return;
    const QString path = standardizedPath(directory.toLocalFile());
    if (!isDirectory(path))
        return;
    m_currentDirectoryURL = QUrl::fromLocalFile(path);
    Q_EMIT currentDirectoryChanged(m_currentDirectoryURL);
    bumpRevision();
}

void WorkspaceTerminalModel::clear()
{
    m_textBytes = 0;
    if (!m_records.isEmpty()) {
        m_records.clear();
        Q_EMIT recordsChanged();
    }
    Q_EMIT cleared();
    bumpRevision();
}

void WorkspaceTerminalModel::interrupt()
{
    if (!m_process && !m_leftovers.isEmpty()) {
        // The jobs a finished command left running.
        if (std::exchange(m_interrupted, true)) {
            terminateRunningGroup();
            return;
        }
        for (const Leftover &leftover : std::as_const(m_leftovers))
            ::kill(-pid_t(leftover.watch->group()), SIGINT);
        m_interruptGrace->start();
        return;
    }
    if (!m_process || m_group <= 0)
        return;
    // A command that ignores the interrupt, or drains for longer than the user waits, is
    // terminated: by the second press, or by itself once the grace has passed.
    if (std::exchange(m_interrupted, true)) {
        terminateRunningGroup();
        return;
    }
    // The shell leads its own process group: the signal reaches every command it started.
    ::kill(-pid_t(m_group), SIGINT);
    m_interruptGrace->start();
}

void WorkspaceTerminalModel::terminateRunningGroup()
{
    m_interruptGrace->stop();
    // The output stays with the model, which reads it on; a job's group is let go once it is
    // seen empty.
    if (m_process && m_group > 0) {
        ProcessGroupWatchdog::endGroup(m_group, kKillGraceMs);
    } else if (!m_process) {
        for (const Leftover &leftover : std::as_const(m_leftovers))
            ProcessGroupWatchdog::endGroup(leftover.watch->group(), kKillGraceMs);
    }
}

std::optional<QString> WorkspaceTerminalModel::cdTarget(const QString &line)
{
    if (line == u"cd"_s)
        return u"~"_s;
    if (!line.startsWith(u"cd "_s) || line.contains(u"&&"_s) || line.contains(u';'))
        return std::nullopt;
    QString rest = line.mid(3);
    qsizetype start = 0;
    qsizetype end = rest.size();
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (start < end && blank(rest.at(start)))
        ++start;
    while (end > start && blank(rest.at(end - 1)))
        --end;
    return rest.mid(start, end - start);
}

void WorkspaceTerminalModel::changeDirectory(const QString &argument)
{
    QString path = argument;
    if (path.size() >= 2
        && ((path.startsWith(u'"') && path.endsWith(u'"')) || (path.startsWith(u'\'') && path.endsWith(u'\''))))
        path = path.mid(1, path.size() - 2);
    else if (path == u"\""_s || path == u"'"_s)
        path.clear(); // a lone quote both starts and ends the argument
    if (path == u"~"_s)
        path = QDir::homePath();
    else if (path.startsWith(u"~/"_s))
        path = QDir::homePath() + u'/' + path.mid(2);

    const QString current =
        m_currentDirectoryURL.isLocalFile() ? m_currentDirectoryURL.toLocalFile() : m_currentDirectoryURL.path();
    const QString target =
        standardizedPath(path.startsWith(u'/') ? path : (path.isEmpty() ? current : current + u'/' + path));
    if (isDirectory(target)) {
        m_currentDirectoryURL = QUrl::fromLocalFile(target);
        Q_EMIT currentDirectoryChanged(m_currentDirectoryURL);
    } else {
        append(u"cd: no such directory: "_s + argument + u'\n', TerminalRecord::Kind::Error);
    }
    bumpRevision();
}

void WorkspaceTerminalModel::execute(const QString &line)
{
    const QString command = text::trimWhitespaceAndNewlines(line).toString();
    if (command.isEmpty() || m_isRunning)
        return;
    append(prompt() + u' ' + command, TerminalRecord::Kind::Command);
    if (const auto target = cdTarget(command)) {
        changeDirectory(*target);
        return;
    }

    // The output goes into a pipe of the model's own rather than QProcess's, whose read end
    // closes as the shell ends: a job the command left running writes on into it.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        append(qt_error_string(errno) + u'\n', TerminalRecord::Kind::Error);
        return;
    }
    // Above the standard descriptors, which an application started without them may have
    // free: the child's dup2 onto its own output would otherwise keep close-on-exec.
    if (ends[1] < 3) {
        const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 3);
        ::close(ends[1]);
        ends[1] = moved;
    }
    if (ends[1] < 0) {
        append(qt_error_string(errno) + u'\n', TerminalRecord::Kind::Error);
        ::close(ends[0]);
        return;
    }
    const int writeEnd = ends[1];
    auto *process = new QProcess(this);
    process->setProgram(m_shell);
    process->setArguments({u"-l"_s, u"-c"_s, command});
    process->setWorkingDirectory(m_currentDirectoryURL.isLocalFile() ? m_currentDirectoryURL.toLocalFile()
                                                                     : m_currentDirectoryURL.path());
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    // Its own process group, so that an interrupt reaches the shell and everything it started;
    // with the interrupt signal's default action even when this app was started ignoring it
    // (an ignored signal stays ignored across exec, and a shell cannot undo that). Standard
    // output and standard error both go into the pipe.
    // The watchdog is told of the group before the shell runs: what its profile starts is never
    // out of reach.
    process->setChildProcessModifier([writeEnd] {
        ::setpgid(0, 0);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGQUIT, SIG_DFL);
        ::dup2(writeEnd, STDOUT_FILENO);
        ::dup2(writeEnd, STDERR_FILENO);
        ProcessGroupWatchdog::watchOwnGroupFromChild();
    });
    pruneLeftoverGroups();
    ProcessGroupWatchdog::ensureRunning();
    m_process = process;
    m_output = new TerminalOutputPipe(
        ends[0], [this](TerminalOutputPipe *output) { readOutput(output); }, this);
    m_interrupted = false;
    setRunning(true);

    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus) {
        if (process == m_process)
            finish(exitCode);
    });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart || process != m_process)
            return;
        m_process = nullptr;
        delete std::exchange(m_output, nullptr);
        ProcessGroupWatchdog::forget(std::exchange(m_group, 0));
        process->deleteLater();
        append(process->errorString() + u'\n', TerminalRecord::Kind::Error);
        setRunning(false);
    });
    process->start();
    ::close(writeEnd);
    if (process == m_process && process->processId() > 0) {
        m_group = process->processId();
        // Also here, so that the group exists before the watchdog can be asked to end it; the
        // child does the same before it runs the shell, whichever comes first.
        ::setpgid(pid_t(m_group), pid_t(m_group));
        ProcessGroupWatchdog::watch(m_group, m_output->descriptor());
    }
}

void WorkspaceTerminalModel::appendOutput(TerminalOutputPipe *output, const QByteArray &bytes, bool final)
{
    QByteArray data = output->pending + bytes;
    output->pending.clear();
    if (!final) {
        qsizetype complete = completePrefixLength(data);
        // A carriage return waits too: with a line feed after it, the two end one line.
        if (complete > 0 && data.at(complete - 1) == '\r')
            --complete;
        output->pending = data.mid(complete);
        data.truncate(complete);
    }
    append(QString::fromUtf8(data), TerminalRecord::Kind::Output);
}

void WorkspaceTerminalModel::readOutput(TerminalOutputPipe *output)
{
    const QByteArray bytes = output->readSome();
    if (!bytes.isEmpty())
        appendOutput(output, bytes, false);
    else if (output->atEnd() && output != m_output)
        appendOutput(output, {}, true); // a job's last unfinished line
}

void WorkspaceTerminalModel::finish(int status)
{
    QProcess *process = m_process;
    TerminalOutputPipe *output = std::exchange(m_output, nullptr);
    // What the shell wrote before it ended is in the pipe now.
    appendOutput(output, output->readAvailable(kFinalReadLimit), true);
    if (status != 0)
        append(u"进程退出，状态码 "_s + QString::number(status) + u'\n', TerminalRecord::Kind::Error);
    m_process = nullptr;
    process->deleteLater();
    m_interruptGrace->stop();
    m_interrupted = false; // a stop of the jobs it leaves starts over
    // A background job of the command lives on in its group, and writes on into the pipe: the
    // group is kept until empty, and its output read and shown meanwhile.
    const qint64 group = std::exchange(m_group, 0);
    if (groupHasProcesses(group)) {
        keepLeftoverGroup(group, output);
    } else {
        delete output;
        ProcessGroupWatchdog::forget(group);
    }
    setRunning(false);
    bumpRevision();
}

} // namespace nbd
