/*
 * Drives NBDProcessManager and CapturedCommand against real child processes: shell scripts written
 * into a temporary directory, the nbd-sim executable, and a watchdog harness named by the
 * environment. A script given as the manager's login shell prints whatever NBD_TEST_SHELL_OUTPUT
 * holds, so each lookup case is set by environment variables. Launch cases await the Pending
 * result of start(), then check the phase, logLines() and failureDescription(). Stopping cases
 * read process states from /proc to prove that the host, its children and its process group end.
 * Environment settings made with ScopedEnv must be in place before start() or locateExecutable(),
 * because the child processes read them when they start.
 */
#include "ChildProcesses.h"
#include "HostTestSupport.h"
#include "ProcessPhaseText.h"
#include "ObservableWaits.h"

#include "Domain/HostDescription.h"
#include "Connection/CapturedCommand.h"
#include "Connection/NBDProcessManager.h"
#include "Wire/WireClient.h"
#include "Wire/WireSession.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/types.h>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;
using namespace nbd::test;
using Phase = NBDProcessManager::Phase;

namespace {

// Launch failures that happen after a process was started have their cause joined to kLaunchFailed
// with a full-width comma in failureDescription(), while kNotFound stands alone as the whole
// description.
const QString kLaunchFailed = u"内置 NBD 启动失败"_s;
const QString kNotFound = u"找不到 nbd 可执行文件（尝试了登录 shell PATH 与常见位置）"_s;
// The expected text names 45 s whatever readyTimeoutMs a test sets, so the tests that shorten the
// timeout still look for exactly this line.
const QString kTimeoutLine = u"等待 nbd 就绪超时（45s）"_s;

using EnvList = QList<QPair<QByteArray, QByteArray>>;

// Used to match log lines whose tail varies, such as the launch line with its arguments or an
// early-exit line with its status.
bool hasLineStartingWith(const QStringList &log, const QString &prefix)
{
    return std::any_of(log.begin(), log.end(), [&prefix](const QString &line) { return line.startsWith(prefix); });
}

// The address and process id that nbd-sim names on its standard error once it serves.
struct SimInfo
{
    QUrl url;
    qint64 pid = 0;
};

std::optional<SimInfo> simInfo(const QStringList &log)
{
    // Static, so the pattern is compiled once for the many calls that QTRY loops make; the anchors
    // require the whole stderr line to match, with group 1 taking the address and group 2 the pid.
    static const QRegularExpression pattern(
        u"^\\[stderr\\] nbd-sim: serving the simulated host on (\\S+) \\(pid (\\d+)\\)$"_s);
    // Returns the first matching line, so a later line of the same form cannot replace the host
    // that was seen first; with no match the caller keeps polling.
    for (const QString &line : log) {
        const QRegularExpressionMatch match = pattern.match(line);
        if (match.hasMatch())
            return SimInfo{QUrl(match.captured(1)), match.captured(2).toLongLong()};
    }
    return std::nullopt;
}

bool processExists(qint64 pid)
{
    // Signal 0 delivers nothing and only checks that the pid can be signalled, so a zombie that is
    // not yet reaped still counts as existing; processRuns is used where a zombie must count as
    // ended.
    return ::kill(pid_t(pid), 0) == 0;
}

// Running, as opposed to gone or a zombie nobody has reaped yet (an orphan's new parent may
// take its time).
bool processRuns(qint64 pid)
{
    // A missing /proc entry means the process is gone and reaped, which counts as not running.
    QFile stat(u"/proc/"_s + QString::number(pid) + u"/stat"_s);
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The command name in parentheses may itself contain ')', so the last one ends it; the state
    // letter follows one blank. For "123 (sleep) S 1 ...", close is at index 10 and text[12] is
    // 'S'.
    const qsizetype close = text.lastIndexOf(')');
    // 'Z' (zombie) and 'X' (dead) count as not running; close > 0 and the size check reject text
    // too short to hold a state letter.
    return close > 0 && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// The pids a fake host wrote, one a line, once it wrote all `count` of them.
QList<qint64> pidsIn(const QString &path, int count)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<qint64> pids;
    // Blank lines, such as the one after the final line break, are skipped so that they add no
    // zero pid.
    for (const QByteArray &line : file.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            pids << line.trimmed().toLongLong();
    // Returning nothing until all count pids are there lets a QTRY loop keep polling while the
    // writer is still partway through its lines.
    return pids.size() >= count ? pids : QList<qint64>();
}

// A copy of a program of this machine with the processor its header names changed to another.
QByteArray elfForOtherProcessor()
{
    QFile program(u"/bin/true"_s);
    if (!program.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = program.readAll();
    // e_machine, little-endian on every machine these tests run on: x86-64 becomes AArch64 and
    // anything else x86-64.
    const bool x8664 = bytes.size() > 20 && uchar(bytes.at(18)) == 62 && bytes.at(19) == 0;
    // Only the two bytes of the field change, so the rest of the program stays valid and the
    // system refuses it for the processor alone.
    bytes[18] = char(x8664 ? 183 : 62);
    bytes[19] = 0;
    return bytes;
}

// A program of this machine cut short after its header, as a download that stopped there.
QByteArray elfHeaderOnly()
{
    QFile program(u"/bin/true"_s);
    // The first 64 bytes are the size of a 64-bit ELF header, so the file holds a whole header and
    // nothing that it points to.
    return program.open(QIODevice::ReadOnly) ? program.read(64) : QByteArray();
}

// A copy of a dynamically linked program of this machine whose loader path names a file that
// is not there.
QByteArray elfWithMissingLoader()
{
    QFile program(u"/bin/true"_s);
    if (!program.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = program.readAll();
    // The first "/lib" in the file is taken as the start of the loader path, read up to its
    // terminating NUL byte.
    const qsizetype at = bytes.indexOf("/lib");
    const qsizetype end = at < 0 ? -1 : bytes.indexOf('\0', at);
    // Without such a path, or if the text found does not contain "ld", the program is not treated
    // as dynamically linked and an empty file comes back.
    if (end < 0 || !bytes.mid(at, end - at).contains("ld"))
        return {};
    const QByteArray missing("/nonexistent/ld.so");
    // The new path must fit in the old one's bytes, because growing the file would move every
    // offset the header holds.
    if (missing.size() > end - at)
        return {};
    // The rest of the old path is padded with NUL bytes, keeping the file's length: a 27-byte path
    // becomes the 18 bytes of the new path plus 9 NULs.
    bytes.replace(at, end - at, missing + QByteArray(end - at - missing.size(), '\0'));
    return bytes;
}

} // namespace

// Each slot runs on the one temporary directory made in initTestCase, so files written by one test
// stay there for later ones and are removed by name where that matters.
class ProcessManagerTest : public QObject
{
    Q_OBJECT

private:
    // Holds bin/nbd, bin2/nbd, adir, plain.txt and fake-shell, which expand() and the lookup cases
    // name; its path is also the working directory most launches use.
    QTemporaryDir m_dir;
    // The nbd-sim executable found by simExecutable(), checked to be executable in initTestCase
    // before any test uses it.
    QString m_sim;

    // Every path the tests create is made through here, so it lies under the temporary directory.
    QString file(const QString &name) const { return m_dir.filePath(name); }

    // Turns the placeholders of data rows into paths; {missing} names a file under a directory
    // that is never created, so it cannot exist.
    QString expand(QString text) const
    {
        text.replace(u"{exe}"_s, file(u"bin/nbd"_s));
        text.replace(u"{exe2}"_s, file(u"bin2/nbd"_s));
        text.replace(u"{dir}"_s, file(u"adir"_s));
        text.replace(u"{plain}"_s, file(u"plain.txt"_s));
        text.replace(u"{missing}"_s, file(u"missing/nbd"_s));
        return text;
    }

    // A manager that finds nothing by itself: each test names the executable. The quiet
    // grace before an unfinished ready line is read is longer than the shipped one, so that
    // a loaded machine cannot stretch the pauses the tests write within it.
    std::unique_ptr<NBDProcessManager> makeManager(int readyTimeoutMs = 60000)
    {
        // The fake shell as login shell and an empty list of fixed locations keep the lookup from
        // finding any nbd installed on the machine.
        auto manager = std::make_unique<NBDProcessManager>();
        manager->setLoginShell(file(u"fake-shell"_s));
        manager->setFixedLocations({});
        NBDProcessManager::Timing timing;
        timing.readyTimeoutMs = readyTimeoutMs;
        // Delays of 500 ms before SIGKILL keep the stop tests short; stopAfterHostExited waits
        // past stopKillDelayMs to prove no kill was scheduled.
        timing.readyGraceMs = 1000;
        timing.stopKillDelayMs = 500;
        timing.toolKillDelayMs = 500;
        manager->setTiming(timing);
        return manager;
    }

    // Pairs the address that start() returned with the pid nbd-sim logged, so stop tests can check
    // the process itself.
    struct ReadyHost
    {
        QUrl url;
        qint64 pid = 0;
    };

    // Starts nbd-sim and waits until it is ready and has logged its pid; a failed check fails
    // the test, which then stops.
    ReadyHost startReadyHost(NBDProcessManager &manager)
    {
        ReadyHost ready;
        Pending<std::optional<QUrl>> launch(manager.start(m_dir.path(), m_sim));
        // QVERIFY and AWAIT_DONE return from the function they are in on failure, which needs a
        // void function; the lambda gives them one, and callers check QTest::currentTestFailed()
        // afterwards.
        [&] {
            AWAIT_DONE(launch);
            QVERIFY(launch.value());
            QTRY_VERIFY_WITH_TIMEOUT(simInfo(manager.logLines()).has_value(), 30000);
            ready = {*launch.value(), simInfo(manager.logLines())->pid};
        }();
        return ready;
    }

    // The variables stay set as long as the returned vector lives, so callers keep it in a local
    // for the whole test.
    static std::vector<std::unique_ptr<ScopedEnv>> applyEnv(const EnvList &env)
    {
        std::vector<std::unique_ptr<ScopedEnv>> scoped;
        for (const auto &[name, value] : env)
            scoped.push_back(std::make_unique<ScopedEnv>(name.constData(), value));
        return scoped;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_sim = simExecutable();
        QVERIFY2(QFileInfo(m_sim).isExecutable(), qPrintable(u"NBD_SIM_EXE is not an executable: "_s + m_sim));
        QVERIFY(QDir(m_dir.path()).mkpath(u"bin"_s));
        QVERIFY(QDir(m_dir.path()).mkpath(u"bin2"_s));
        QVERIFY(QDir(m_dir.path()).mkpath(u"adir"_s));
        // Two distinct executables let the lookup rows tell which place a path was found in.
        QVERIFY(writeScript(file(u"bin/nbd"_s), "exit 0\n"));
        QVERIFY(writeScript(file(u"bin2/nbd"_s), "exit 0\n"));
        // A file without execute permission, for rows about a configured path that cannot be run.
        QFile plain(file(u"plain.txt"_s));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.write("not a program\n");
        plain.close();
        // The login shell stand-in: prints what the test asks for and records its arguments.
        QVERIFY(writeScript(file(u"fake-shell"_s),
                            "if [ -n \"$NBD_TEST_SHELL_GATE\" ]; then\n"
                            "  while [ ! -e \"$NBD_TEST_SHELL_GATE\" ]; do sleep 0.02; done\n"
                            "fi\n"
                            "printf '%s' \"$NBD_TEST_SHELL_OUTPUT\"\n"
                            "[ -n \"$NBD_TEST_SHELL_ARGS\" ] && printf '%s\\n' \"$@\" > \"$NBD_TEST_SHELL_ARGS\"\n"
                            "exit 0\n"));
    }

    // ---- Captured command runner ----------------------------------------------------------

    // clang-format off
    void capture_data()
    {
        // The whole standard output is compared, so a row expecting an empty string also checks
        // that nothing at all came back.
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<QString>("expected");

        // Most rows go through /bin/sh -c, so each can state its tool as one line of shell.
        const QString sh = u"/bin/sh"_s;
        QTest::newRow("prints nothing") << sh << QStringList{u"-c"_s, u"true"_s} << 10000 << QString();
        QTest::newRow("line breaks kept") << sh << QStringList{u"-c"_s, u"printf 'a\\n\\nb\\n'"_s} << 10000 << u"a\n\nb\n"_s;
        QTest::newRow("standard error discarded")
            << sh << QStringList{u"-c"_s, u"echo out; echo err >&2"_s} << 10000 << u"out\n"_s;
        QTest::newRow("ill-formed UTF-8 replaced")
            << sh << QStringList{u"-c"_s, u"printf 'x\\377y\\300z'"_s} << 10000 << u"x\uFFFDy\uFFFDz"_s;
        QTest::newRow("non-zero exit keeps output")
            << sh << QStringList{u"-c"_s, u"echo partial; exit 3"_s} << 10000 << u"partial\n"_s;
        // With a 200 ms limit the tool is ended early, yet what it printed before that is still
        // returned.
        QTest::newRow("time-out returns what was printed")
            << sh << QStringList{u"-c"_s, u"echo early; exec sleep 30"_s} << 200 << u"early\n"_s;
        QTest::newRow("tool ignoring SIGTERM is killed")
            << sh << QStringList{u"-c"_s, u"trap '' TERM; echo early; exec sleep 30"_s} << 200 << u"early\n"_s;
        QTest::newRow("large output drained") << sh << QStringList{u"-c"_s, u"head -c 300000 /dev/zero | tr '\\0' a"_s}
                                              << 30000 << QString(300000, u'a');
        // The last four rows cannot start a process, and each expects an empty string rather than
        // an error.
        QTest::newRow("missing executable") << file(u"missing/tool"_s) << QStringList{} << 10000 << QString();
        QTest::newRow("directory") << file(u"adir"_s) << QStringList{} << 10000 << QString();
        QTest::newRow("not executable") << file(u"plain.txt"_s) << QStringList{} << 10000 << QString();
        // The path is a file path, never a name to look up: "sh" is ./sh, which is not there.
        QTest::newRow("bare name is not looked up on PATH")
            << u"sh"_s << QStringList{u"-c"_s, u"echo found"_s} << 10000 << QString();
    }
    // clang-format on

    void capture()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(int, timeoutMs);
        QFETCH(QString, expected);

        QObject owner;
        // The owner lives on the stack for the whole call, so only the time-out or the tool's own
        // end finishes these rows.
        Pending<QString> run(CapturedCommand::run(program, arguments, timeoutMs, &owner, 300));
        AWAIT_DONE(run);
        QCOMPARE(run.value(), expected);
    }

    void captureEndsWhenOwnerGoes()
    {
        // The script touches this marker after it has printed, so once the marker exists the
        // output is already written when the owner is deleted.
        const QString marker = file(u"capture-started"_s);
        QFile::remove(marker);
        auto *owner = new QObject;
        // With sh -c, the first argument after the script becomes $0, so "$0" in the script is the
        // marker path.
        const QStringList arguments = {u"-c"_s, u"echo early; touch \"$0\"; exec sleep 30"_s, marker};
        Pending<QString> run(CapturedCommand::run(u"/bin/sh"_s, arguments, 60000, owner));
        // The run must still be pending here, or deleting the owner below would prove nothing.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 30000);
        QVERIFY(!run.isDone());
        // Deleting the owner ends the run and the Pending completes with the output gathered so
        // far.
        delete owner;
        AWAIT_DONE(run);
        QCOMPARE(run.value(), u"early\n"_s);
    }

    // What a tool starts ends with it: when it is timed out, when it ends leaving it behind, and
    // when its owner goes (a login shell's profile starts programs of its own).
    // clang-format off
    void captureEndsWhatTheToolStarted_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("time-out") << u"time-out"_s;
        QTest::newRow("tool ends") << u"tool ends"_s;
        QTest::newRow("owner goes") << u"owner goes"_s;
    }
    // clang-format on

    void captureEndsWhatTheToolStarted()
    {
        QFETCH(QString, how);
        // replace() changes how itself, so from here on it holds "time-out", "tool-ends" or
        // "owner-goes", and the comparisons below use those hyphenated forms.
        const QString pidFile = file(u"tool-child-"_s + how.replace(u' ', u'-'));
        QFile::remove(pidFile);
        // In "tool-ends" the shell exits at once, leaving its background sleep behind; in the
        // other rows exec keeps the tool running so that the time-out or the owner's deletion ends
        // it.
        const QString script = how == u"tool-ends"_s ? u"sleep 389 & echo $! > \"$0\""_s
                                                     : u"sleep 389 & echo $! > \"$0\"; exec sleep 300"_s;
        QPointer<QObject> owner = new QObject;
        // QPointer becomes null once the owner is deleted, so this guard deletes nothing a second
        // time in the owner-goes row.
        const auto cleanUp = qScopeGuard([&owner] { delete owner.data(); });
        // Only the time-out row gets a limit short enough to fire; the other rows use 60 s so that
        // their own ending is what ends the run.
        Pending<QString> run(CapturedCommand::run(u"/bin/sh"_s, {u"-c"_s, script, pidFile},
                                                  how == u"time-out"_s ? 3000 : 60000, owner, 300));
        // The background child writes its pid before anything ends, so the test knows which
        // process must end with the tool.
        QTRY_VERIFY_WITH_TIMEOUT(pidsIn(pidFile, 1).size() == 1, 30000);
        const qint64 child = pidsIn(pidFile, 1).first();
        // Kills the child however the test ends, so a failing row leaves no 389-second sleep
        // behind.
        const auto reap = qScopeGuard([child] { ::kill(pid_t(child), SIGKILL); });
        // Only this row deletes the owner here; the other rows end through the time-out or the
        // tool's own exit.
        if (how == u"owner-goes"_s)
            delete owner.data();
        AWAIT_DONE(run);
        QTRY_VERIFY2_WITH_TIMEOUT(!processRuns(child), qPrintable(QString::number(child)), 30000);
    }

    // ---- Executable lookup ----------------------------------------------------------------

    // clang-format off
    void lookup_data()
    {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QString>("shellOutput");
        QTest::addColumn<QStringList>("fixed");
        // Besides the empty expected value, expectedLog and shellAsked tell which of the
        // configured path, the login shell and the fixed locations was consulted.
        QTest::addColumn<QString>("expected"); // empty: nothing found
        QTest::addColumn<QStringList>("expectedLog");
        QTest::addColumn<bool>("shellAsked");

        // The configured path is tried first; once it works the shell is not asked and nothing is
        // logged.
        QTest::newRow("configured path trimmed of blanks")
            << u" \t{exe}\t "_s << u"{exe2}\n"_s << QStringList{} << u"{exe}"_s << QStringList{} << false;
        QTest::newRow("configured directory is not an executable")
            << u"{dir}"_s << u"{exe2}\n"_s << QStringList{} << u"{exe2}"_s
            << QStringList{u"配置的 nbd 路径不可执行：{dir}"_s, u"通过登录 shell 找到 nbd：{exe2}"_s} << true;
        QTest::newRow("configured file without execute permission")
            << u"{plain}"_s << u"{exe2}\n"_s << QStringList{} << u"{exe2}"_s
            << QStringList{u"配置的 nbd 路径不可执行：{plain}"_s, u"通过登录 shell 找到 nbd：{exe2}"_s} << true;
        // Only blanks and tabs are trimmed, so the line break stays part of the path, the path is
        // not executable, and the shell, which prints nothing, finds nothing either.
        QTest::newRow("line break is not trimmed from the configured path")
            << u"{exe}\n"_s << QString() << QStringList{} << QString() << QStringList{u"配置的 nbd 路径不可执行：{exe}\n"_s} << true;
        QTest::newRow("blank configured path is passed over silently")
            << u" \t "_s << u"{exe2}\n"_s << QStringList{} << u"{exe2}"_s << QStringList{u"通过登录 shell 找到 nbd：{exe2}"_s} << true;
        QTest::newRow("shell output trimmed of line breaks")
            << QString() << u"\n  {exe2}\r\n"_s << QStringList{} << u"{exe2}"_s
            << QStringList{u"通过登录 shell 找到 nbd：{exe2}"_s} << true;
        // A shell answer that is not a path, such as an alias name, falls through to the fixed
        // locations, tried in order, and the missing first location is skipped without a log line.
        QTest::newRow("shell names an alias, fixed location wins")
            << QString() << u"nbd\n"_s << QStringList{u"{missing}"_s, u"{exe}"_s} << u"{exe}"_s
            << QStringList{u"在常见位置找到 nbd：{exe}"_s} << true;
        QTest::newRow("shell path not executable, second fixed location")
            << QString() << u"{plain}\n"_s << QStringList{u"{plain}"_s, u"{exe2}"_s} << u"{exe2}"_s
            << QStringList{u"在常见位置找到 nbd：{exe2}"_s} << true;
        QTest::newRow("directories are skipped everywhere")
            << QString() << u"{dir}\n"_s << QStringList{u"{dir}"_s, u"{exe}"_s} << u"{exe}"_s
            << QStringList{u"在常见位置找到 nbd：{exe}"_s} << true;
        // Login shells with chatty profiles print banners around the answer.
        QTest::newRow("banner before the path")
            << QString() << u"Welcome to the machine\n\n  {exe2}\n"_s << QStringList{} << u"{exe2}"_s
            << QStringList{u"通过登录 shell 找到 nbd：{exe2}"_s} << true;
        QTest::newRow("greeting after the path")
            << QString() << u"motd: all good\n{exe2}\nhave a nice day\n\n"_s << QStringList{} << u"{exe2}"_s
            << QStringList{u"通过登录 shell 找到 nbd：{exe2}"_s} << true;
        // When the shell prints several paths the last one is taken, which the next row confirms
        // by making the last one unusable.
        QTest::newRow("the last of several paths")
            << QString() << u"{exe}\n{exe2}\n"_s << QStringList{} << u"{exe2}"_s
            << QStringList{u"通过登录 shell 找到 nbd：{exe2}"_s} << true;
        // An unusable last path is not replaced by an earlier printed path; the search goes on to
        // the fixed locations instead.
        QTest::newRow("last path not executable, no earlier path tried")
            << QString() << u"{exe}\n{missing}\n"_s << QStringList{u"{exe2}"_s} << u"{exe2}"_s
            << QStringList{u"在常见位置找到 nbd：{exe2}"_s} << true;
        QTest::newRow("only a banner") << QString() << u"welcome\nnbd\n"_s << QStringList{} << QString() << QStringList{}
                                       << true;
        QTest::newRow("nothing anywhere") << QString() << QString() << QStringList{u"{missing}"_s, u"{dir}"_s} << QString()
                                          << QStringList{} << true;
    }
    // clang-format on

    void lookup()
    {
        QFETCH(QString, configured);
        QFETCH(QString, shellOutput);
        QFETCH(QStringList, fixed);
        QFETCH(QString, expected);
        QFETCH(QStringList, expectedLog);
        QFETCH(bool, shellAsked);

        const QString argsFile = file(u"shell-args"_s);
        QFile::remove(argsFile);
        // The fake shell prints this text and records its arguments in argsFile, so the test sees
        // both what it answered and whether it was asked.
        ScopedEnv output("NBD_TEST_SHELL_OUTPUT", expand(shellOutput).toUtf8());
        ScopedEnv args("NBD_TEST_SHELL_ARGS", argsFile.toUtf8());

        auto manager = makeManager();
        QStringList fixedPaths;
        for (const QString &path : std::as_const(fixed))
            fixedPaths.append(expand(path));
        // Set after makeManager(), which starts with an empty list, so only the rows that name
        // fixed locations have any.
        manager->setFixedLocations(fixedPaths);
        QList<Phase> phases;
        // Records each phase change in order; every row, found or not, is expected to go through
        // locating and back to idle.
        connect(manager.get(), &NBDProcessManager::phaseChanged, this, [&] { phases.append(manager->phase()); });

        // The configured path goes through expand() too, so {exe}, {dir} and the other
        // placeholders become paths under the temporary directory.
        Pending<std::optional<QString>> lookup(manager->locateExecutable(expand(configured)));
        AWAIT_DONE(lookup);

        if (expected.isEmpty())
            QCOMPARE(lookup.value(), std::nullopt);
        else
            QCOMPARE(lookup.value(), std::optional<QString>(expand(expected)));
        QStringList log;
        for (const QString &line : std::as_const(expectedLog))
            log.append(expand(line));
        QCOMPARE(manager->logLines(), log);
        // A lookup on its own, not as part of start(), ends in idle even when nothing was found.
        QCOMPARE(phases, (QList<Phase>{Phase::locating(), Phase::idle()}));

        // The shell is asked only when the configured path did not do.
        QFile recorded(argsFile);
        // The argument file exists only if the shell ran, so its presence equals shellAsked; its
        // content shows the shell is run as a login shell with the command given as one argument.
        QCOMPARE(recorded.exists(), shellAsked);
        if (recorded.open(QIODevice::ReadOnly))
            QCOMPARE(recorded.readAll(), QByteArray("-l\n-c\ncommand -v nbd\n"));
    }

    // A lookup made while a host runs sets the phase back to idle though the host is still
    // running, and the process stays held until stopAndWait().
    void lookupWhileHostRunsLeavesPhaseIdle()
    {
        auto manager = makeManager();
        Pending<std::optional<QUrl>> launch(manager->start(m_dir.path(), m_sim));
        AWAIT_DONE(launch);
        QVERIFY(launch.value());
        QCOMPARE(manager->phase().kind, Phase::Kind::Running);

        Pending<std::optional<QString>> lookup(manager->locateExecutable(m_sim));
        AWAIT_DONE(lookup);
        QCOMPARE(lookup.value(), std::optional<QString>(m_sim));
        QCOMPARE(manager->phase(), Phase::idle());
        QVERIFY(manager->hasProcess());
        manager->stopAndWait();
    }

    // ---- Launch and ready line ------------------------------------------------------------

    // clang-format off
    void readyLine_data()
    {
        // Each row sets environment variables that shape what nbd-sim prints before it serves;
        // loggedLines lists lines that must appear, not the whole log.
        QTest::addColumn<EnvList>("env");
        QTest::addColumn<bool>("becomesReady");
        QTest::addColumn<QStringList>("loggedLines"); // "{url}" is the simulated host's address

        QTest::newRow("plain") << EnvList{} << true << QStringList{u"nbd web: {url}"_s};
        QTest::newRow("leading blanks") << EnvList{{"NBD_SIM_READY_LINE", " \t nbd web: {url}\n"}} << true
                                        << QStringList{u"nbd web: {url}"_s};
        QTest::newRow("parenthesis right after the address")
            << EnvList{{"NBD_SIM_READY_LINE", "nbd web: {url}(pid 42)\n"}} << true << QStringList{u"nbd web: {url}(pid 42)"_s};
        // Blanks between the prefix and the address are allowed, and words after it are not part
        // of the address; the row requires no line to be logged.
        QTest::newRow("words after the address")
            << EnvList{{"NBD_SIM_READY_LINE", "nbd web: \t{url} (ready)\n"}} << true << QStringList{};
        QTest::newRow("carriage return and line feed")
            << EnvList{{"NBD_SIM_READY_LINE", "nbd web: {url}\r\n"}} << true << QStringList{u"nbd web: {url}"_s};
        // Only the first ready line sets the address, but the later one is still logged as
        // ordinary output.
        QTest::newRow("several ready lines, the first wins")
            << EnvList{{"NBD_SIM_READY_LINE", "nbd web: {url}\nnbd web: http://127.0.0.1:1/\n"}} << true
            << QStringList{u"nbd web: {url}"_s, u"nbd web: http://127.0.0.1:1/"_s};
        // These three rows each give an unusable address first; it is logged and skipped, and the
        // following line with a usable address makes the host ready.
        QTest::newRow("address without scheme is skipped")
            << EnvList{{"NBD_SIM_READY_LINE", "nbd web: localhost:3080\nnbd web: {url}\n"}} << true
            << QStringList{u"nbd web: localhost:3080"_s};
        QTest::newRow("relative address is skipped")
            << EnvList{{"NBD_SIM_READY_LINE", "nbd web: /api\nnbd web: {url}\n"}} << true << QStringList{u"nbd web: /api"_s};
        QTest::newRow("other scheme is skipped")
            << EnvList{{"NBD_SIM_READY_LINE", "nbd web: ftp://127.0.0.1:21\nnbd web: {url}\n"}} << true
            << QStringList{u"nbd web: ftp://127.0.0.1:21"_s};
        // Pieces written within the quiet grace are one line.
        QTest::newRow("split inside the port, 40 ms apart")
            << EnvList{{"NBD_SIM_READY_SPLIT_AT", "28"}, {"NBD_SIM_SPLIT_PAUSE_MS", "40"}} << true
            << QStringList{u"nbd web: {url}"_s};
        // The split falls within the ready line, and the 40 ms pause is well inside the 1000 ms
        // grace that makeManager sets, so the two pieces still form one line.
        QTest::newRow("split inside the prefix")
            << EnvList{{"NBD_SIM_READY_SPLIT_AT", "5"}, {"NBD_SIM_SPLIT_PAUSE_MS", "40"}} << true
            << QStringList{u"nbd web: {url}"_s};
        // Splitting a multi-byte character must not garble it: the first line is logged with its
        // character whole.
        QTest::newRow("split inside a multi-byte character")
            << EnvList{{"NBD_SIM_READY_LINE", "启动中\nnbd web: {url}\n"}, {"NBD_SIM_READY_SPLIT_AT", "2"},
                       {"NBD_SIM_SPLIT_PAUSE_MS", "40"}}
            << true << QStringList{u"启动中"_s, u"nbd web: {url}"_s};
        // A host that ends its ready line without a line break and keeps running.
        QTest::newRow("no line break after the ready line")
            << EnvList{{"NBD_SIM_READY_LINE", "nbd web: {url}"}} << true << QStringList{};
        // The pause of 2500 ms is longer than the grace, so the first read ends mid-line; the row
        // expects the host to become ready anyway.
        QTest::newRow("no line break, last character cut by the first read")
            << EnvList{{"NBD_SIM_READY_LINE", "nbd web: {url} (就绪)"}, {"NBD_SIM_READY_SPLIT_AT", "-3"},
                       {"NBD_SIM_SPLIT_PAUSE_MS", "2500"}}
            << true << QStringList{};
        // A line held past the grace that is not a ready line is logged whole once complete.
        QTest::newRow("slow line before the ready line")
            << EnvList{{"NBD_SIM_READY_LINE", "启动中……完成\nnbd web: {url}\n"}, {"NBD_SIM_READY_SPLIT_AT", "10"},
                       {"NBD_SIM_SPLIT_PAUSE_MS", "2500"}}
            << true << QStringList{u"启动中……完成"_s, u"nbd web: {url}"_s};
        // The last four rows fail: the prefix needs the blank after the colon and this exact case,
        // and an address must follow; they use a 4000 ms time-out so the failure comes quickly.
        QTest::newRow("missing trailing space")
            << EnvList{{"NBD_SIM_READY_LINE", "nbd web:{url}\n"}} << false << QStringList{u"nbd web:{url}"_s};
        QTest::newRow("different case") << EnvList{{"NBD_SIM_READY_LINE", "NBD web: {url}\n"}} << false
                                        << QStringList{u"NBD web: {url}"_s};
        // The empty remainder is trimmed away, so the logged line is "nbd web:" without its
        // trailing blank.
        QTest::newRow("nothing after the prefix")
            << EnvList{{"NBD_SIM_READY_LINE", "nbd web: \n"}} << false << QStringList{u"nbd web:"_s};
        QTest::newRow("only a parenthesis after the prefix")
            << EnvList{{"NBD_SIM_READY_LINE", "nbd web: (starting)\n"}} << false << QStringList{u"nbd web: (starting)"_s};
    }
    // clang-format on

    void readyLine()
    {
        QFETCH(EnvList, env);
        QFETCH(bool, becomesReady);
        QFETCH(QStringList, loggedLines);

        const auto scoped = applyEnv(env);
        // Rows that never become ready get a short time-out so the test does not sit out the 60 s
        // default.
        auto manager = makeManager(becomesReady ? 60000 : 4000);
        Pending<std::optional<QUrl>> launch(manager->start(m_dir.path(), m_sim));
        AWAIT_DONE(launch);
        // nbd-sim's stderr line, which carries its address and pid, can arrive after start() has
        // resolved, so the test polls for it.
        QTRY_VERIFY_WITH_TIMEOUT(simInfo(manager->logLines()).has_value(), 30000);
        const SimInfo sim = *simInfo(manager->logLines());
        const QStringList log = manager->logLines();
        // The first log line names the executable and the fixed arguments that the manager adds:
        // --profile web --port 0.
        QCOMPARE(log.first(), u"已启动 nbd："_s + m_sim + u" --profile web --port 0"_s);

        if (becomesReady) {
            QCOMPARE(launch.value(), std::optional<QUrl>(sim.url));
            QCOMPARE(manager->phase(), Phase::running(sim.url));
            QVERIFY(log.contains(u"nbd 就绪："_s + sim.url.toString()));
        } else {
            QCOMPARE(launch.value(), std::nullopt);
            QCOMPARE(manager->phase(), Phase::failed(kLaunchFailed));
            QVERIFY(log.contains(kTimeoutLine));
        }
        for (QString line : std::as_const(loggedLines)) {
            line.replace(u"{url}"_s, sim.url.toString());
            QVERIFY2(log.contains(line), qPrintable(line));
        }
        // No line is logged empty, even where a split or a trailing line break could have produced
        // one.
        QVERIFY(!log.contains(QString()));
        manager->stopAndWait();
    }

    // A host written as a script that prints exactly the given bytes, with pauses.
    // clang-format off
    void readyTextWithoutTrailingBreak_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QUrl>("expected");
        QTest::addColumn<QStringList>("loggedLines");

        // Each script prints its bytes with printf, which adds no line break, then execs sleep so
        // the host keeps running and holds its pipe open.
        QTest::newRow("no line break, the host keeps running")
            << QByteArray("printf 'nbd web: http://127.0.0.1:4321'\nexec sleep 30\n") << QUrl(u"http://127.0.0.1:4321"_s)
            << QStringList{u"nbd 就绪：http://127.0.0.1:4321"_s};
        // The rest of the port arrives within the grace and with a line break, so the whole line
        // is logged as ordinary output.
        QTest::newRow("rest of the port 2 ms later")
            << QByteArray("printf 'nbd web: http://127.0.0.1:30'\nsleep 0.002\nprintf '80\\n'\nexec sleep 30\n")
            << QUrl(u"http://127.0.0.1:3080"_s) << QStringList{u"nbd web: http://127.0.0.1:3080"_s};
        // Here the joined text never gets a line break, so only the ready line appears; the
        // address still includes all of the port.
        QTest::newRow("rest of the port 50 ms later, no line break")
            << QByteArray("printf 'nbd web: http://127.0.0.1:30'\nsleep 0.05\nprintf '80'\nexec sleep 30\n")
            << QUrl(u"http://127.0.0.1:3080"_s) << QStringList{u"nbd 就绪：http://127.0.0.1:3080"_s};
        // The line break ends the ready line at once; the unfinished "still starting" after it
        // neither delays nor changes the address.
        QTest::newRow("a line break ends the wait without the grace")
            << QByteArray("printf 'nbd web: http://127.0.0.1:3080\\nstill starting'\nexec sleep 30\n")
            << QUrl(u"http://127.0.0.1:3080"_s) << QStringList{u"nbd web: http://127.0.0.1:3080"_s};
    }
    // clang-format on

    void readyTextWithoutTrailingBreak()
    {
        QFETCH(QByteArray, script);
        QFETCH(QUrl, expected);
        QFETCH(QStringList, loggedLines);

        const QString host = file(u"script-host"_s);
        // The script itself is the host, so the bytes it prints are exactly those the manager
        // reads.
        QVERIFY(writeScript(host, script));
        // 30 s is ample for these scripts, which print at once.
        auto manager = makeManager(30000);
        Pending<std::optional<QUrl>> launch(manager->start(m_dir.path(), host));
        AWAIT_DONE(launch);
        QCOMPARE(launch.value(), std::optional<QUrl>(expected));
        QCOMPARE(manager->phase(), Phase::running(expected));
        // QTRY_VERIFY2 retries, because the logged lines can follow the ready result by a moment.
        for (const QString &line : std::as_const(loggedLines))
            QTRY_VERIFY2(manager->logLines().contains(line), qPrintable(manager->logLines().join(u'\n')));
        manager->stopAndWait();
    }

    // clang-format off
    void earlyExit_data()
    {
        QTest::addColumn<EnvList>("env");
        QTest::addColumn<QString>("exitLine");

        // The exit line names the signal number for a killed host and the exit status for one that
        // exited.
        QTest::newRow("killed by a signal") << EnvList{{"NBD_SIM_EXIT_SIGNAL", "9"}} << u"nbd 进程提前退出（信号 9）"_s;
        QTest::newRow("exit status") << EnvList{{"NBD_SIM_EXIT_CODE", "1"}} << u"nbd 进程提前退出（退出码 1）"_s;
        // With a pause before the exit, the manager is already waiting for a ready line when the
        // host goes.
        QTest::newRow("exit status after a pause")
            << EnvList{{"NBD_SIM_EXIT_CODE", "3"}, {"NBD_SIM_READY_DELAY_MS", "200"}} << u"nbd 进程提前退出（退出码 3）"_s;
    }
    // clang-format on

    void earlyExit()
    {
        QFETCH(EnvList, env);
        QFETCH(QString, exitLine);

        // Two numbered output lines and a stderr text with blank and empty lines are added to
        // every row.
        env.emplaceBack("NBD_SIM_OUTPUT_LINES", "2");
        env.emplaceBack("NBD_SIM_STDERR", "  indented warning\n\n\tsecond\n");
        // Written as it exits, behind much else and without a line break: still in the pipe
        // when the exit is seen.
        env.emplaceBack("NBD_SIM_LAST_WORDS", "last words");
        // Set before start(), so the simulated host reads them as it starts.
        const auto scoped = applyEnv(env);
        auto manager = makeManager();
        Pending<std::optional<QUrl>> launch(manager->start(m_dir.path(), m_sim));
        AWAIT_DONE(launch);

        QCOMPARE(launch.value(), std::nullopt);
        QCOMPARE(manager->phase(), Phase::failed(kLaunchFailed));
        // The manager keeps holding the exited process after the failure, until stop() below
        // releases it.
        QVERIFY(manager->hasProcess());
        const QStringList log = manager->logLines();
        // Output lines, the last words and then the exit line must be logged in that order, so
        // output still in the pipe is read before the exit is reported.
        const qsizetype first = log.indexOf(u"nbd-sim output line 1"_s);
        const qsizetype second = log.indexOf(u"nbd-sim output line 2"_s);
        const qsizetype last = log.indexOf(u"last words"_s);
        const qsizetype exit = log.indexOf(exitLine);
        // On failure, lines starting with "nbd-sim filler" are left out of the message so the
        // lines of interest can be read.
        QVERIFY2(first >= 0 && second > first && last > second && exit > last,
                 qPrintable(log.filter(QRegularExpression(u"^(?!nbd-sim filler)"_s)).join(u'\n')));
        // Standard error lines keep their blanks; empty ones are dropped.
        QVERIFY(log.contains(u"[stderr]   indented warning"_s));
        QVERIFY(log.contains(u"[stderr] \tsecond"_s));
        // No bare "[stderr] " line means the empty line of the stderr text was dropped and not
        // logged as an empty entry.
        QVERIFY(!log.contains(u"[stderr] "_s));
        // What went wrong is named with the failure, not only in the log.
        QCOMPARE(manager->failureDescription(), kLaunchFailed + u"，"_s + exitLine);
        // stop() releases the process and also clears the failure description, as the next checks
        // show.
        manager->stop();
        QVERIFY(!manager->hasProcess());
        // After stop() the description is empty again, though the log keeps its lines.
        QCOMPARE(manager->failureDescription(), QString());
    }

    // clang-format off
    void launchError_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("cwd");

        // The working directory does not exist, so no process starts even though the executable is
        // fine.
        QTest::newRow("missing working directory") << m_sim << u"nowhere"_s;
    }
    // clang-format on

    void launchError()
    {
        QFETCH(QString, executable);
        QFETCH(QString, cwd);

        auto manager = makeManager();
        // An empty cwd column would mean the temporary directory itself; the only row names a
        // missing subdirectory.
        const QString directory = cwd.isEmpty() ? m_dir.path() : file(cwd);
        Pending<std::optional<QUrl>> launch(manager->start(directory, executable));
        AWAIT_DONE(launch);
        QCOMPARE(launch.value(), std::nullopt);
        QCOMPARE(manager->phase(), Phase::failed(kLaunchFailed));
        QVERIFY(!manager->hasProcess());
        // Exactly one log line, the launch error, and no launch line, since no process started.
        QCOMPARE(manager->logLines().size(), 1);
        QVERIFY2(manager->logLines().first().startsWith(u"启动 nbd 失败："_s), qPrintable(manager->logLines().first()));
        // The description joins the launch-failed headline and the logged error line with a
        // full-width comma.
        QCOMPARE(manager->failureDescription(), kLaunchFailed + u"，"_s + manager->logLines().first());
    }

    // An executable file that the system cannot run is named plainly, like a configured path
    // that cannot be used, and not in the system's words ("Exec format error", or "no such
    // file" for a file that is there).
    // clang-format off
    void unrunnableFileNamed_data()
    {
        QTest::addColumn<QByteArray>("content"); // "{dir}": the folder
        QTest::addColumn<bool>("configured");    // else found through the login shell
        QTest::addColumn<QString>("headline");   // "{path}": the file
        // Each row makes a file executable for its owner that the system still cannot run;
        // configured tells whether it is given to start() or found through the login shell.
        QTest::newRow("text without #!") << QByteArray("echo hi\n") << true << u"配置的 nbd 路径不是可执行程序：{path}"_s;
        QTest::newRow("garbage") << QByteArray("\x7f\x01\x02 not a program\n") << true
                                 << u"配置的 nbd 路径不是可执行程序：{path}"_s;
        // An empty file has a headline of its own rather than the general one.
        QTest::newRow("empty file") << QByteArray() << true << u"配置的 nbd 路径是空文件：{path}"_s;
        QTest::newRow("missing interpreter") << QByteArray("#!/nonexistent/nbd-runtime\necho hi\n") << true
                                             << u"配置的 nbd 路径的解释器不存在：/nonexistent/nbd-runtime"_s;
        QTest::newRow("missing interpreter, blank and argument")
            << QByteArray("#! /nonexistent/python9 -u\r\n") << true << u"配置的 nbd 路径的解释器不存在：/nonexistent/python9"_s;
        QTest::newRow("interpreter is a folder") << QByteArray("#!{dir}\n") << true << u"配置的 nbd 路径的解释器不可执行：{dir}"_s;
        // Found files get headlines that name them as found rather than as configured.
        QTest::newRow("found by the login shell") << QByteArray("echo hi\n") << false << u"找到的 nbd 不是可执行程序：{path}"_s;
        // Real programs of this machine, changed where the system looks before running them.
        QTest::newRow("program for another processor") << elfForOtherProcessor() << true
                                                       << u"配置的 nbd 路径是为其他处理器构建的程序：{path}"_s;
        QTest::newRow("program for another processor, found") << elfForOtherProcessor() << false
                                                              << u"找到的 nbd 是为其他处理器构建的程序：{path}"_s;
        // elfWithMissingLoader() returns an empty array when it cannot build such a program, which
        // would make this row an empty file.
        QTest::newRow("program whose loader is missing") << elfWithMissingLoader() << true
                                                         << u"配置的 nbd 路径的加载器不存在：/nonexistent/ld.so"_s;
        // The literal is split after \x7f because a hex escape takes every hex digit that follows,
        // and 'E' is one; joined, "\x7fELF" would not be four bytes.
        QTest::newRow("truncated program") << QByteArray("\x7f" "ELF\x02\x01") << true
                                           << u"配置的 nbd 路径不是可执行程序：{path}"_s;
        // The whole header is present, but the file ends before the program's segment table that
        // the header points to.
        QTest::newRow("program cut short after its header") << elfHeaderOnly() << true
                                           << u"配置的 nbd 路径是不完整的程序，文件在程序的段表之前就结束了（可能没有下载或复制完）：{path}"_s;
        // The carriage return left at the end of the first line becomes part of the interpreter's
        // name, which the headline names.
        QTest::newRow("script with Windows line endings") << QByteArray("#!/bin/sh\r\necho hi\r\n") << true
                                           << u"配置的 nbd 路径使用 Windows 换行符（CRLF）：第一行末尾的回车被当作解释器名字的一部分，系统找不到“/bin/sh\\r”；请改用 Unix 换行符（LF）：{path}"_s;
    }
    // clang-format on

    void unrunnableFileNamed()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, configured);
        QFETCH(QString, headline);
        // The data tag names the file, with blanks made hyphens, so each row writes a program of
        // its own in bin/.
        const QString path =
            file(u"bin/unrunnable-"_s + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
        QFile program(path);
        QVERIFY(program.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // {dir} in the content becomes the folder's path, so a shebang can name a folder as its
        // interpreter.
        program.write(content.replace("{dir}", file(u"adir"_s).toLocal8Bit()));
        program.close();
        // Read, write and execute for the owner only: the file passes an execute check, so what
        // fails is running it.
        QVERIFY(program.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        // When not configured, the shell prints the path with a line break and the lookup finds
        // the file; when configured, it prints nothing.
        ScopedEnv output("NBD_TEST_SHELL_OUTPUT", configured ? QByteArray() : path.toLocal8Bit() + '\n');
        headline = expand(headline).replace(u"{path}"_s, path);

        auto manager = makeManager();
        // An empty configured path makes start() look the executable up through the login shell.
        Pending<std::optional<QUrl>> launch(manager->start(m_dir.path(), configured ? path : QString()));
        AWAIT_DONE(launch);
        QCOMPARE(launch.value(), std::nullopt);
        QCOMPARE(manager->phase(), Phase::failed(headline));
        // Unlike failures after a launch, the description is the headline alone, with no
        // launch-failed text before it.
        QCOMPARE(manager->failureDescription(), headline);
        QVERIFY(manager->logLines().contains(headline));
        QVERIFY(!manager->hasProcess());
    }

    // A configured path relative to the client's own directory runs that very file, even
    // though the host starts in another directory and the name is not on PATH.
    // clang-format off
    void relativeConfiguredPath_data()
    {
        QTest::addColumn<QString>("configured");
        // Both forms are resolved against the client's current directory, not against the
        // directory the host starts in.
        QTest::newRow("bare name") << u"sim-link"_s;
        QTest::newRow("relative path") << u"./sim-link"_s;
    }
    // clang-format on

    void relativeConfiguredPath()
    {
        QFETCH(QString, configured);
        // The link makes the file to run reachable by a name that is not on PATH.
        const QString link = file(u"sim-link"_s);
        QFile::remove(link);
        // QFile::link fails if the link already exists, which is why it is removed first for each
        // row.
        QVERIFY(QFile::link(m_sim, link));
        const QString previous = QDir::currentPath();
        // Restores the client's current directory whatever the outcome, so later tests are not run
        // from the temporary directory.
        const auto restore = qScopeGuard([&previous] { QDir::setCurrent(previous); });
        // The client runs from the temporary directory while the host is told to start in adir,
        // where sim-link is not.
        QVERIFY(QDir::setCurrent(m_dir.path()));
        auto manager = makeManager();
        // A relative path resolved in the host's directory would name adir/sim-link, which does
        // not exist, so the launch succeeds only if it is resolved in the client's directory.
        Pending<std::optional<QUrl>> launch(manager->start(file(u"adir"_s), configured));
        AWAIT_DONE(launch);
        QVERIFY2(launch.value().has_value(), qPrintable(manager->logLines().join(u'\n')));
        QCOMPARE(manager->phase(), Phase::running(*launch.value()));
        // The launch line shows the configured text as it was given, not the resolved path.
        QVERIFY(manager->logLines().contains(u"已启动 nbd："_s + configured + u" --profile web --port 0"_s));
        manager->stopAndWait();
    }

    void notFound()
    {
        // The shell prints nothing and the fixed locations are empty, so the lookup finds no
        // executable anywhere.
        ScopedEnv output("NBD_TEST_SHELL_OUTPUT", QByteArray());
        auto manager = makeManager();
        QList<Phase> phases;
        connect(manager.get(), &NBDProcessManager::phaseChanged, this, [&] { phases.append(manager->phase()); });
        Pending<std::optional<QUrl>> launch(manager->start(m_dir.path(), QString()));
        AWAIT_DONE(launch);
        QCOMPARE(launch.value(), std::nullopt);
        // start() goes to starting, then the lookup goes to locating and back to idle before the
        // failure is set.
        QCOMPARE(phases, (QList<Phase>{Phase::starting(), Phase::locating(), Phase::idle(), Phase::failed(kNotFound)}));
        // The not-found text is the whole description, with no launch-failed headline before it.
        QCOMPARE(manager->failureDescription(), kNotFound);
        // Nothing is logged, since no path was tried and no process was started.
        QVERIFY(manager->logLines().isEmpty());
        QVERIFY(!manager->hasProcess());

        // With no host to stop, stop() only resets the phase.
        manager->stop();
        // The phase goes from failed back to idle, and the log stays empty.
        QCOMPARE(manager->phase(), Phase::idle());
        QVERIFY(manager->logLines().isEmpty());
    }

    // A configured path that cannot be launched, with nothing else found: the headline names
    // the path and what is wrong with it, not a file that could not be found.
    // clang-format off
    void unusableConfiguredPathNamed_data()
    {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QString>("headline");
        // Each row gives an unusable configured path while the shell finds nothing, so the
        // headline names the configured path and what is wrong with it rather than a file that
        // could not be found.
        QTest::newRow("file without execute permission") << u"{plain}"_s << u"配置的 nbd 路径不可执行：{plain}"_s;
        QTest::newRow("trimmed of blanks") << u"\t {plain} "_s << u"配置的 nbd 路径不可执行：{plain}"_s;
        QTest::newRow("link to such a file") << u"{dir}/to-plain"_s << u"配置的 nbd 路径不可执行：{dir}/to-plain"_s;
        QTest::newRow("folder") << u"{dir}"_s << u"配置的 nbd 路径是文件夹，不是可执行文件：{dir}"_s;
        QTest::newRow("link to a folder") << u"{dir}/to-dir"_s << u"配置的 nbd 路径是文件夹，不是可执行文件：{dir}/to-dir"_s;
        // A link to a file that does not exist and a link to itself both count as a broken link.
        QTest::newRow("dangling link") << u"{dir}/dangling"_s << u"配置的 nbd 路径是失效的链接：{dir}/dangling"_s;
        QTest::newRow("link loop") << u"{dir}/loop"_s << u"配置的 nbd 路径是失效的链接：{dir}/loop"_s;
        QTest::newRow("missing") << u"{missing}"_s << u"配置的 nbd 路径不存在：{missing}"_s;
        // A path of blanks only is trimmed to nothing and counts as not configured, so the plain
        // not-found text is the headline.
        QTest::newRow("only blanks: nothing configured") << u" \t"_s << kNotFound;
    }
    // clang-format on

    void unusableConfiguredPathNamed()
    {
        QFETCH(QString, configured);
        QFETCH(QString, headline);
        // The links are made for every row; after the first row they already exist, QFile::link
        // fails, and its result is ignored.
        QFile::link(file(u"plain.txt"_s), file(u"adir/to-plain"_s));
        QFile::link(file(u"bin"_s), file(u"adir/to-dir"_s));
        QFile::link(file(u"adir/gone"_s), file(u"adir/dangling"_s));
        // A link that points to itself, so resolving it loops.
        QFile::link(file(u"adir/loop"_s), file(u"adir/loop"_s));
        // An empty shell answer leaves the configured path as the only candidate.
        ScopedEnv output("NBD_TEST_SHELL_OUTPUT", QByteArray());
        auto manager = makeManager();
        Pending<std::optional<QUrl>> launch(manager->start(m_dir.path(), expand(configured)));
        AWAIT_DONE(launch);
        QCOMPARE(launch.value(), std::nullopt);
        QCOMPARE(manager->phase(), Phase::failed(expand(headline)));
        QCOMPARE(manager->failureDescription(), expand(headline));
        QVERIFY(!manager->hasProcess());
    }

    void noReadyLineInTime()
    {
        // nbd-sim never prints a ready line, so the wait ends at the time-out.
        ScopedEnv never("NBD_SIM_NEVER_READY", "1");
        // An 800 ms time-out keeps the test short.
        auto manager = makeManager(800);
        Pending<std::optional<QUrl>> launch(manager->start(m_dir.path(), m_sim));
        AWAIT_DONE(launch);
        QCOMPARE(launch.value(), std::nullopt);
        QCOMPARE(manager->phase(), Phase::failed(kLaunchFailed));
        QVERIFY(manager->logLines().contains(kTimeoutLine));
        // The time-out line is both logged and joined to the launch-failed headline in the
        // description.
        QCOMPARE(manager->failureDescription(), kLaunchFailed + u"，"_s + kTimeoutLine);
        // The host was asked to terminate, and the simulated host honours it.
        QTRY_VERIFY_WITH_TIMEOUT(manager->logLines().contains(u"nbd 进程提前退出（退出码 0）"_s), 30000);
        // The host's exit after the time-out does not change the failed phase.
        QCOMPARE(manager->phase(), Phase::failed(kLaunchFailed));
    }

    // ---- Stopping -------------------------------------------------------------------------

    // clang-format off
    void stop_data()
    {
        QTest::addColumn<bool>("ignoresTerm");
        // One host ends on SIGTERM; the other must be killed after the stop kill delay.
        QTest::newRow("honours SIGTERM") << false;
        QTest::newRow("ignores SIGTERM") << true;
    }
    // clang-format on

    void stop()
    {
        QFETCH(bool, ignoresTerm);
        // Set to "0" rather than unset when SIGTERM is honoured, so both rows set the variable.
        ScopedEnv ignore("NBD_SIM_IGNORE_SIGTERM", ignoresTerm ? "1" : "0");
        auto manager = makeManager();
        const qint64 pid = startReadyHost(*manager).pid;
        // startReadyHost() has already reported the failure; the test returns rather than use a
        // pid of 0.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(processExists(pid));

        // stop() returns at once: the phase is idle and the process released before the host has
        // actually gone.
        manager->stop();
        QCOMPARE(manager->phase(), Phase::idle());
        QVERIFY(!manager->hasProcess());
        // A host that ignores SIGTERM is killed and logged with its pid; one that honours it is
        // logged as exited.
        const QString expected =
            ignoresTerm ? u"已强制结束 nbd（pid "_s + QString::number(pid) + u"）"_s : u"nbd 已退出"_s;
        QTRY_VERIFY_WITH_TIMEOUT(manager->logLines().contains(expected), 30000);
        // Polled, because the host ends after stop() returns.
        QTRY_VERIFY_WITH_TIMEOUT(!processExists(pid), 30000);
        // An exit caused by stop() is not reported as an early exit.
        QVERIFY(!hasLineStartingWith(manager->logLines(), u"nbd 进程提前退出"_s));
        QCOMPARE(manager->phase(), Phase::idle());
    }

    void stopAfterHostExited()
    {
        auto manager = makeManager();
        const ReadyHost ready = startReadyHost(*manager);
        if (QTest::currentTestFailed())
            return;
        // Killing the host from outside the manager makes it die after it was ready.
        QVERIFY(::kill(pid_t(ready.pid), SIGKILL) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(manager->logLines().contains(u"nbd 进程提前退出（信号 9）"_s), 30000);
        // A host that dies after it was ready leaves the phase alone.
        QCOMPARE(manager->phase(), Phase::running(ready.url));
        QVERIFY(manager->hasProcess());

        // The log's size before stop(), to show below that nothing more is logged.
        const qsizetype lines = manager->logLines().size();
        manager->stop();
        QCOMPARE(manager->phase(), Phase::idle());
        QVERIFY(!manager->hasProcess());
        // Past the kill delay: no delayed kill was scheduled, or it would have logged by now.
        QVERIFY(waitPastInterval(manager->timing().stopKillDelayMs));
        // The same count after the wait: the kill delay was not started for a host that had
        // already exited.
        QCOMPARE(manager->logLines().size(), lines);
    }

    void stopDuringWait()
    {
        // The host never becomes ready, so the launch stays in its wait.
        ScopedEnv never("NBD_SIM_NEVER_READY", "1");
        // A 1500 ms time-out lets the launch end soon after the stop.
        auto manager = makeManager(1500);
        Pending<std::optional<QUrl>> launch(manager->start(m_dir.path(), m_sim));
        QTRY_VERIFY_WITH_TIMEOUT(hasLineStartingWith(manager->logLines(), u"已启动 nbd："_s), 30000);
        // The stop comes while the launch still waits for its ready line.
        manager->stop();
        QCOMPARE(manager->phase(), Phase::idle());
        // stop() does not end the launch's wait: it ends at its time-out and then sets the failed
        // phase, replacing the idle phase stop() set.
        AWAIT_DONE(launch);
        QCOMPARE(launch.value(), std::nullopt);
        QCOMPARE(manager->phase(), Phase::failed(kLaunchFailed));
        QVERIFY(manager->logLines().contains(kTimeoutLine));
        // The host ended by the stop is logged as exited, and not as an early exit, as the next
        // check shows.
        QTRY_VERIFY_WITH_TIMEOUT(manager->logLines().contains(u"nbd 已退出"_s), 30000);
        QVERIFY(!hasLineStartingWith(manager->logLines(), u"nbd 进程提前退出"_s));
    }

    void newerStartKeepsItsPhase()
    {
        auto manager = makeManager(5000);
        // The first launch's Pending must outlive the inner block, so it is kept in an optional
        // and filled in the block.
        std::optional<Pending<std::optional<QUrl>>> first;
        {
            // Set only inside this block, so the first host never becomes ready and the second,
            // started after the block, does.
            ScopedEnv never("NBD_SIM_NEVER_READY", "1");
            first.emplace(manager->start(m_dir.path(), m_sim));
            QTRY_VERIFY_WITH_TIMEOUT(hasLineStartingWith(manager->logLines(), u"已启动 nbd："_s), 30000);
        }
        // Stops the first host while its launch still waits; its Pending is still open.
        manager->stop();
        // A new start while the first launch still waits for its time-out.
        Pending<std::optional<QUrl>> second(manager->start(m_dir.path(), m_sim));
        AWAIT_DONE(second);
        QVERIFY(second.value());
        QCOMPARE(manager->phase(), Phase::running(*second.value()));

        // The first launch's wait ends at its time-out, after the second one is running.
        AWAIT_DONE(*first);
        // The first launch fails at its 5000 ms time-out and logs its time-out line, but the phase
        // stays that of the second, running host.
        QCOMPARE(first->value(), std::nullopt);
        QVERIFY(manager->logLines().contains(kTimeoutLine));
        QCOMPARE(manager->phase(), Phase::running(*second.value()));
        QVERIFY(manager->hasProcess());
        manager->stopAndWait();
    }

    void newerStartDuringLookup()
    {
        // The first start is still looking up the executable when the second begins: it must
        // not launch a host of its own afterwards.
        ScopedEnv output("NBD_TEST_SHELL_OUTPUT", QByteArray());
        // The first start has no configured path and must look one up through the shell, which
        // prints nothing.
        auto manager = makeManager();
        // Both starts are made before either finishes, so the second begins while the first is
        // still looking up.
        Pending<std::optional<QUrl>> first(manager->start(m_dir.path(), QString()));
        // The second start names the executable and does not need the shell.
        Pending<std::optional<QUrl>> second(manager->start(m_dir.path(), m_sim));
        AWAIT_DONE(first);
        AWAIT_DONE(second);
        QCOMPARE(first.value(), std::nullopt);
        QVERIFY(second.value());
        QCOMPARE(manager->phase(), Phase::running(*second.value()));
        const QStringList log = manager->logLines();
        // A single launch line shows the first start never launched a host after its lookup.
        QCOMPARE(std::count_if(log.begin(), log.end(),
                               [](const QString &l) { return l.startsWith(u"已启动 nbd："_s); }),
                 1);
        manager->stopAndWait();
    }

    void supersededLookupLeavesTheNewerPhase()
    {
        // The first launch's login-shell lookup hangs until the test lets it go; meanwhile a
        // second launch with a configured path becomes running.
        const QString gate = file(u"shell-gate"_s);
        // The shell waits until this file exists, so it must not be left over from a previous run.
        QFile::remove(gate);
        // Holds the first launch's shell until the test creates the gate file.
        ScopedEnv holdShell("NBD_TEST_SHELL_GATE", gate.toUtf8());
        // Once let go, the shell names a usable executable, so the first launch would find one.
        ScopedEnv output("NBD_TEST_SHELL_OUTPUT", m_sim.toUtf8());
        auto manager = makeManager();
        // With no configured path the first start goes to the shell and stays in locating while
        // the gate is closed.
        Pending<std::optional<QUrl>> first(manager->start(m_dir.path(), QString()));
        // The phase is set to locating as soon as start() is called.
        QCOMPARE(manager->phase(), Phase::locating());
        Pending<std::optional<QUrl>> second(manager->start(m_dir.path(), m_sim));
        AWAIT_DONE(second);
        QVERIFY(second.value());
        const Phase running = Phase::running(*second.value());
        QCOMPARE(manager->phase(), running);
        // The first launch is still held by the shell while the second is already running.
        QVERIFY(!first.isDone());

        // Only phase changes after the second launch is running are recorded.
        QList<Phase> later;
        // Connected only now, so the changes made by the second launch are not counted.
        connect(manager.get(), &NBDProcessManager::phaseChanged, this, [&] { later.append(manager->phase()); });
        QFile touch(gate);
        QVERIFY(touch.open(QIODevice::WriteOnly));
        // Creating the file lets the shell print its answer and exit.
        touch.close();
        AWAIT_DONE(first);
        QCOMPARE(first.value(), std::nullopt);
        QCOMPARE(manager->phase(), running);
        // The superseded lookup returns nothing and changes the phase not once.
        QCOMPARE(later, QList<Phase>());
        QVERIFY(manager->hasProcess());
        manager->stopAndWait();
    }

    void logKeepsLast300()
    {
        // The host never becomes ready, so its output lines are all logged as plain lines.
        ScopedEnv never("NBD_SIM_NEVER_READY", "1");
        // Three hundred output lines plus the launch line make 301, one more than the log keeps.
        ScopedEnv lines("NBD_SIM_OUTPUT_LINES", "300");
        // 2000 ms is long enough to receive the 300 lines before the time-out.
        auto manager = makeManager(2000);
        Pending<std::optional<QUrl>> launch(manager->start(m_dir.path(), m_sim));
        QTRY_VERIFY_WITH_TIMEOUT(manager->logLines().contains(u"nbd-sim output line 300"_s), 30000);
        // 301 lines were logged: the launch line went, the newest 300 stay.
        QCOMPARE(manager->logLines().size(), 300);
        QCOMPARE(manager->logLines().first(), u"nbd-sim output line 1"_s);
        QCOMPARE(manager->logLines().last(), u"nbd-sim output line 300"_s);
        manager->stopAndWait();
        QCOMPARE(manager->logLines().size(), 300);
        QCOMPARE(manager->logLines().first(), u"nbd-sim output line 2"_s);
        QCOMPARE(manager->logLines().last(), u"nbd 已退出"_s);
        // The launch is awaited before the manager goes out of scope.
        AWAIT_DONE(launch);
    }

    void launchesInTheGivenDirectory()
    {
        // A home directory of its own, under the temporary directory.
        QVERIFY(QDir(m_dir.path()).mkpath(u"home"_s));
        // QDir::homePath() reads HOME on Unix, so the host's working directory is this folder.
        ScopedEnv home("HOME", file(u"home"_s).toUtf8());
        auto manager = makeManager();
        // The manager is given the home path as the directory to start in.
        Pending<std::optional<QUrl>> launch(manager->start(QDir::homePath(), m_sim));
        AWAIT_DONE(launch);
        QVERIFY(launch.value());

        WireSession session;
        // A client is built on the address that start() returned.
        const WireClient client(*launch.value(), &session);
        const JSONValue payload = JSONValue::emptyObject();
        // host.describe returns the host's working directory, among other things.
        Pending<HostDescription> describe(client.call<HostDescription>(u"host.describe"_s, payload));
        AWAIT_DONE(describe);
        // Canonical paths are compared because the temporary directory may be reached through a
        // symbolic link.
        QCOMPARE(QFileInfo(describe.value().cwd).canonicalFilePath(), QFileInfo(file(u"home"_s)).canonicalFilePath());
        manager->stopAndWait();
    }

    void destroyingTheManagerStopsTheHost()
    {
        // This test checks that destroying the manager ends the host without a call to stop().
        auto manager = makeManager();
        const qint64 pid = startReadyHost(*manager).pid;
        if (QTest::currentTestFailed())
            return;
        // Destroying the manager ends its host.
        manager.reset();
        // The check polls, because the host ends after the manager is gone.
        QTRY_VERIFY_WITH_TIMEOUT(!processExists(pid), 30000);
    }

    // ---- What the host starts ends with it ----------------------------------------------------

    // clang-format off
    void hostChildrenEnd_data()
    {
        // how names the way the host is ended; hostExitsFirst makes the host exit on its own
        // first.
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("hostExitsFirst");
        // Each of the three ways is used with and without the host exiting first, making six rows.
        for (const char *how : {"stop", "stopAndWait", "destroy"}) {
            QTest::addRow("%s", how) << QString::fromLatin1(how) << false;
            QTest::addRow("%s after the host exited", how) << QString::fromLatin1(how) << true;
        }
    }
    // clang-format on

    // A host that starts a helper and one that ignores SIGTERM: every way of ending the host
    // ends both, the stubborn one after the grace; also when the host has gone already.
    void hostChildrenEnd()
    {
        QFETCH(QString, how);
        QFETCH(bool, hostExitsFirst);
        // A pid file per row, so rows do not read each other's pids.
        const QString pidFile = file(u"children-"_s + how + (hostExitsFirst ? u"-early"_s : u""_s));
        QFile::remove(pidFile);
        // The host script starts two children, one of which ignores SIGTERM, records both pids,
        // prints a ready line and then either exits or waits.
        const QString host = file(u"bin/parent-nbd"_s);
        // The script's wait keeps the host running until its children end.
        QVERIFY(writeScript(host, "sleep 600 &\n"
                                  "echo $! >> \"$NBD_TEST_PIDS\"\n"
                                  "sh -c 'trap \"\" TERM; exec sleep 600' &\n"
                                  "echo $! >> \"$NBD_TEST_PIDS\"\n"
                                  "echo 'nbd web: http://127.0.0.1:9'\n"
                                  "[ -n \"$NBD_TEST_EXIT_FIRST\" ] && exit 0\n"
                                  "wait\n"));
        // The script appends each child's pid to this file.
        ScopedEnv pids("NBD_TEST_PIDS", pidFile.toLocal8Bit());
        // Set to an empty value when the host must keep running; the script tests for a non-empty
        // one.
        ScopedEnv exitFirst("NBD_TEST_EXIT_FIRST", hostExitsFirst ? "1" : "");
        auto manager = makeManager();
        Pending<std::optional<QUrl>> launch(manager->start(m_dir.path(), host));
        AWAIT_DONE(launch);
        QCOMPARE(launch.value(), std::optional(QUrl(u"http://127.0.0.1:9"_s)));
        // Both pids must be there before the children are checked.
        QTRY_VERIFY_WITH_TIMEOUT(pidsIn(pidFile, 2).size() == 2, 30000);
        const QList<qint64> children = pidsIn(pidFile, 2);
        // Guards the machine, whatever the outcome.
        const auto reap = qScopeGuard([&] {
            // The reap guard kills both children at the end, so a failing row leaves no 600-second
            // sleep behind.
            for (qint64 pid : children)
                ::kill(pid_t(pid), SIGKILL);
        });
        // When the host exits first, the test waits for its early-exit line, so the manager has
        // seen the exit.
        if (hostExitsFirst)
            QTRY_VERIFY_WITH_TIMEOUT(hasLineStartingWith(manager->logLines(), u"nbd 进程提前退出"_s), 30000);
        // Both children still run after the host exits, so only ending the host through the
        // manager can be what ends them.
        for (qint64 pid : children)
            QVERIFY(processRuns(pid));

        // The three ways of ending: stop(), stopAndWait() and destroying the manager.
        if (how == u"stop")
            manager->stop();
        else if (how == u"stopAndWait")
            manager->stopAndWait();
        else
            manager.reset();
        // Both children must end, the one that ignores SIGTERM after the grace.
        for (qint64 pid : children)
            QTRY_VERIFY2_WITH_TIMEOUT(!processRuns(pid), qPrintable(QString::number(pid)), 30000);
    }

    // When the application is killed, the watchdog ends the groups it was told of and not
    // forgotten, with an output pipe or without, also a watchdog that replaced one that went
    // first; a group the application forgot (the first and the last it was told of) is left
    // alone, as its number may belong to another group by then.
    // clang-format off
    void watchdogEndsWhatItWasLeft_data()
    {
        // replaced tells whether the watchdog is killed once and its successor must do the work.
        QTest::addColumn<bool>("replaced");
        // The harness reports three group leaders; the second is told to the watchdog and not
        // forgotten, the first and third are forgotten.
        QTest::newRow("the first watchdog") << false;
        QTest::newRow("a watchdog started after the first was killed") << true;
    }
    // clang-format on

    void watchdogEndsWhatItWasLeft()
    {
        QFETCH(bool, replaced);
        // The harness is named by the environment; without it the test fails at once.
        const QString harness = qEnvironmentVariable("NBD_WATCHDOG_HARNESS");
        // The path must exist for the harness to start.
        QVERIFY2(QFile::exists(harness), "NBD_WATCHDOG_HARNESS names the harness");
        QProcess app;
        // The harness prints the pids of the three group leaders on one line.
        app.start(harness, {});
        QVERIFY(app.waitForStarted());
        QByteArray line;
        // Reads until a line break, or until the harness has exited and can write no more.
        QVERIFY(QTest::qWaitFor(
            [&] {
                line += app.readAllStandardOutput();
                return line.contains('\n') || app.state() == QProcess::NotRunning;
            },
            10000));
        // The pids on the line, separated by blanks.
        QList<qint64> leaders;
        for (const QByteArray &pid : line.trimmed().split(' '))
            leaders.append(pid.toLongLong());
        // Exactly three leaders, so the indexes below are in range.
        QCOMPARE(leaders.size(), 3);
        // The reap guard kills all leaders at the end, including the forgotten ones left running.
        const auto reap = qScopeGuard([&] {
            for (const qint64 pid : leaders)
                ::kill(pid_t(pid), SIGKILL);
        });
        // Every leader runs before the application is killed.
        for (const qint64 pid : leaders)
            QVERIFY(pid > 0 && processRuns(pid));
        // The watchdog takes its name once it runs, which on a busy machine can be after the
        // application has told it of the groups.
        QList<qint64> watchdogs;
        // Polled, because the watchdog may take its name only after the harness has told it of the
        // groups.
        QTRY_VERIFY_WITH_TIMEOUT((watchdogs = childPids(app.processId(), u"nbd-watchdog"_s)).size() == 1, 10000);
        // When replaced, the first watchdog is killed and a new one, with a different pid, must
        // appear under the harness.
        if (replaced) {
            ::kill(pid_t(watchdogs.first()), SIGKILL);
            // The pid of the killed watchdog, so the new one can be told from it.
            const qint64 gone = watchdogs.first();
            QTRY_VERIFY_WITH_TIMEOUT((watchdogs = childPids(app.processId(), u"nbd-watchdog"_s)).size() == 1
                                         && watchdogs.first() != gone,
                                     10000);
        }
        ::kill(pid_t(app.processId()), SIGKILL);
        // The harness is killed with SIGKILL, so only the watchdog can end the groups it was told
        // of.
        QVERIFY(app.waitForFinished(10000));
        // The group told to the watchdog and not forgotten ends.
        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(leaders[1]), 20000);
        // The watchdog ends once it has done its work.
        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(watchdogs.first()), 20000);
        // Both forgotten groups keep running after the watchdog has finished.
        QVERIFY2(processRuns(leaders[0]), "a forgotten group was ended");
        QVERIFY2(processRuns(leaders[2]), "a forgotten group was ended");
    }

    // A member of the host's group that writes while it cleans up, after the host itself has
    // gone, gets to finish: its output is read until the group is gone, however the host is
    // ended (a closed pipe would kill it at its first line).
    // clang-format off
    void hostGroupCleansUpAfterTheHost_data()
    {
        // Each way of ending the host, one row apiece.
        QTest::addColumn<QString>("how");
        for (const char *how : {"stop", "stopAndWait", "destroy"})
            QTest::addRow("%s", how) << QString::fromLatin1(how);
    }
    // clang-format on

    void hostGroupCleansUpAfterTheHost()
    {
        // The member is ended with its group, and must finish its clean-up after the host has
        // gone.
        QFETCH(QString, how);
        // The cleaner's pid file and the marker are per row, so rows do not read each other's
        // files.
        const QString pidFile = file(u"cleaner-"_s + how);
        const QString marker = file(u"cleaned-"_s + how);
        QFile::remove(pidFile);
        QFile::remove(marker);
        // The member script waits, on SIGTERM, until the host is gone, then writes to standard
        // output and standard error and touches the marker before it exits.
        const QString member = file(u"bin/cleaning-member"_s);
        // running() reads the third field of the host's /proc stat, the state letter, and counts a
        // zombie as gone.
        QVERIFY(writeScript(member,
                            "host=$1\n"
                            "running() { s=$(cut -d' ' -f3 \"/proc/$host/stat\" 2>/dev/null) && [ \"$s\" != Z ]; }\n"
                            "trap 'while running; do sleep 0.01; done; sleep 0.05; "
                            "echo cleaning; echo cleaning >&2; touch \"$NBD_TEST_MARK\"; exit 0' TERM\n"
                            "echo $$ >> \"$NBD_TEST_PIDS\"\n"
                            "while :; do sleep 0.02; done\n"));
        // The host starts the member with its own pid, prints a ready line and waits.
        const QString host = file(u"bin/cleaning-nbd"_s);
        // The member runs in the background of the host, so it is in the host's process group.
        QVERIFY(writeScript(host, "\"$NBD_TEST_MEMBER\" $$ &\n"
                                  "echo 'nbd web: http://127.0.0.1:9'\n"
                                  "wait\n"));
        // The member appends its pid here and touches the marker once its clean-up is done.
        ScopedEnv pids("NBD_TEST_PIDS", pidFile.toLocal8Bit());
        ScopedEnv mark("NBD_TEST_MARK", marker.toLocal8Bit());
        ScopedEnv memberPath("NBD_TEST_MEMBER", member.toLocal8Bit());
        // Ended by stop(), stopAndWait() or destruction, depending on the row.
        auto manager = makeManager();
        Pending<std::optional<QUrl>> launch(manager->start(m_dir.path(), host));
        AWAIT_DONE(launch);
        QCOMPARE(launch.value(), std::optional(QUrl(u"http://127.0.0.1:9"_s)));
        // The member's pid must be known before the host is ended.
        QTRY_VERIFY_WITH_TIMEOUT(pidsIn(pidFile, 1).size() == 1, 30000);
        const qint64 cleaner = pidsIn(pidFile, 1).first();
        // Kills the member at the end whatever the outcome, so a failing row leaves no process
        // behind.
        const auto reap = qScopeGuard([cleaner] { ::kill(pid_t(cleaner), SIGKILL); });

        // The way of ending the host is chosen by the row.
        if (how == u"stop")
            manager->stop();
        else if (how == u"stopAndWait")
            manager->stopAndWait();
        else
            manager.reset();
        // The member ends once it has cleaned up.
        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(cleaner), 30000);
        // The marker exists only if the member got past its writes, which a closed pipe would have
        // stopped.
        QVERIFY2(QFile::exists(marker), "the member finished its clean-up");
    }

    // Destroying the manager while a launch still waits for its ready line must end that launch.
    void destroyingTheManagerEndsAPendingStart()
    {
        ScopedEnv never("NBD_SIM_NEVER_READY", "1");
        auto manager = makeManager();
        Pending<std::optional<QUrl>> launch(manager->start(m_dir.path(), m_sim));
        QTRY_VERIFY_WITH_TIMEOUT(hasLineStartingWith(manager->logLines(), u"已启动 nbd："_s), 30000);
        // The manager is destroyed while the launch waits.
        manager.reset();
        // The Pending completes though its manager is gone, with nothing as its result.
        AWAIT_DONE(launch);
        QCOMPARE(launch.value(), std::nullopt);
    }
};

// The test needs only a QCoreApplication, which this main creates; the moc include follows because
// Q_OBJECT is declared in this .cpp file.
QTEST_GUILESS_MAIN(ProcessManagerTest)
#include "tst_processmanager.moc"
