// The workspace terminal against real login shells.
#include "ChildProcesses.h"
#include "Store/WorkspaceTerminalModel.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <sys/resource.h>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;
using nbd::test::childPids;
using Kind = TerminalRecord::Kind;

namespace {

QString pathOf(const WorkspaceTerminalModel &model)
{
    return model.currentDirectoryURL().toLocalFile();
}

QStringList texts(const WorkspaceTerminalModel &model, std::optional<Kind> kind = std::nullopt)
{
    QStringList out;
    for (const TerminalRecord &record : model.records())
        if (!kind || record.kind == *kind)
            out << record.text;
    return out;
}

// A process that still runs (a zombie has ended: only its parent has not collected it yet).
bool processRuns(qint64 pid)
{
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.size() > close + 2 && line.at(close + 2) != 'Z';
}

qsizetype heldBytes(const WorkspaceTerminalModel &model)
{
    qsizetype bytes = 0;
    for (const TerminalRecord &record : model.records())
        bytes += record.text.size() * qsizetype(sizeof(QChar));
    return bytes;
}

bool waitIdle(WorkspaceTerminalModel &model, int ms = 20000)
{
    if (!model.isRunning())
        return true;
    QSignalSpy stopped(&model, &WorkspaceTerminalModel::runningChanged);
    return stopped.wait(ms) && !model.isRunning();
}

// Runs the line and waits until the shell is idle again.
bool run(WorkspaceTerminalModel &model, const QString &line, int ms = 20000)
{
    model.execute(line);
    return waitIdle(model, ms);
}

// The processes whose parent is `pid`, by command name.
QStringList childrenOf(qint64 pid)
{
    QStringList names;
    const QStringList entries = QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        entry.toLongLong(&number);
        if (!number)
            continue;
        QFile stat(u"/proc/"_s + entry + u"/stat"_s);
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('(');
        const qsizetype close = line.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        if (rest.size() > 1 && rest.at(1).toLongLong() == pid)
            names << QString::fromUtf8(line.mid(open + 1, close - open - 1));
    }
    return names;
}

// The number in a file once something wrote a whole line there.
qint64 numberInFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = file.readAll();
    return text.endsWith('\n') ? text.trimmed().toLongLong() : 0;
}

// The first line the running command wrote, once it is there.
qint64 firstNumberWritten(const WorkspaceTerminalModel &model)
{
    if (!QTest::qWaitFor([&] { return texts(model, Kind::Output).join(QString()).contains(u'\n'); }, 10000))
        return 0;
    return texts(model, Kind::Output).join(QString()).section(u'\n', 0, 0).trimmed().toLongLong();
}

} // namespace

class TerminalModelTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_root;

private Q_SLOTS:
    void initTestCase()
    {
        m_root = QDir::cleanPath(m_dir.path());
        QVERIFY(QDir(m_root).mkpath(u"src/deep"_s));
        QVERIFY(QDir(m_root).mkpath(u"with space"_s));
        QFile file(m_root + u"/plain.txt"_s);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    // clang-format off
    void cdTargetRecognisesOnlyPlainChangesOfDirectory_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("target"); // "<shell>": goes to the shell
        QTest::newRow("alone") << u"cd"_s << u"~"_s;
        QTest::newRow("argument") << u"cd src"_s << u"src"_s;
        QTest::newRow("blanks around argument") << u"cd \t  src \t"_s << u"src"_s;
        QTest::newRow("and-and") << u"cd a && ls"_s << u"<shell>"_s;
        QTest::newRow("semicolon") << u"cd a; ls"_s << u"<shell>"_s;
        QTest::newRow("word starting with cd") << u"cdrecord x"_s << u"<shell>"_s;
        QTest::newRow("tab instead of blank") << u"cd\tsrc"_s << u"<shell>"_s;
        QTest::newRow("minus") << u"cd -"_s << u"-"_s;
        QTest::newRow("quoted") << u"cd \"with space\""_s << u"\"with space\""_s;
    }
    // clang-format on
    void cdTargetRecognisesOnlyPlainChangesOfDirectory()
    {
        QFETCH(QString, line);
        QFETCH(QString, target);
        const auto found = WorkspaceTerminalModel::cdTarget(line);
        QCOMPARE(found.value_or(u"<shell>"_s), target);
    }

    // clang-format off
    void cdMovesAndReports_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("expected"); // relative to the root, "~..." for home, or the error
        QTest::newRow("alone goes home") << u"cd"_s << u"~"_s;
        QTest::newRow("tilde goes home") << u"cd ~"_s << u"~"_s;
        QTest::newRow("into src") << u"  cd   src  "_s << u"src"_s;
        QTest::newRow("two levels") << u"cd src/deep"_s << u"src/deep"_s;
        QTest::newRow("double quotes") << u"cd \"with space\""_s << u"with space"_s;
        QTest::newRow("apostrophes") << u"cd 'with space'"_s << u"with space"_s;
        QTest::newRow("opening quote only") << u"cd \"with space"_s << u"error:\"with space"_s;
        QTest::newRow("minus") << u"cd -"_s << u"error:-"_s;
        QTest::newRow("file") << u"cd plain.txt"_s << u"error:plain.txt"_s;
        QTest::newRow("missing") << u"cd nothing"_s << u"error:nothing"_s;
        QTest::newRow("parent") << u"cd src/.."_s << u"."_s;
    }
    // clang-format on
    void cdMovesAndReports()
    {
        QFETCH(QString, line);
        QFETCH(QString, expected);
        WorkspaceTerminalModel model(QUrl::fromLocalFile(m_root));
        const QString promptBefore = model.prompt();
        QSignalSpy revisions(&model, &WorkspaceTerminalModel::revisionChanged);
        model.execute(line);
        QVERIFY(!model.isRunning());
        QCOMPARE(model.records().first().kind, Kind::Command);
        QCOMPARE(model.records().first().text, promptBefore + u' ' + line.trimmed());
        if (expected.startsWith(u"error:"_s)) {
            QCOMPARE(pathOf(model), m_root);
            QCOMPARE(texts(model, Kind::Error), QStringList{u"cd: no such directory: "_s + expected.mid(6) + u'\n'});
            QCOMPARE(revisions.size(), 3); // command, error, directory step
        } else {
            const QString want =
                expected == u"~"_s ? QDir::cleanPath(QDir::homePath()) : QDir::cleanPath(m_root + u'/' + expected);
            QCOMPARE(pathOf(model), want);
            QCOMPARE(model.records().size(), 1);
            QCOMPARE(revisions.size(), 2);
        }
    }

    void cdToTheRootAndUpTheTreeNamesItInThePrompt()
    {
        WorkspaceTerminalModel model(QUrl::fromLocalFile(m_root + u"/src"_s));
        model.execute(u"cd .."_s);
        QVERIFY(model.prompt().endsWith(u' ' + QFileInfo(m_root).fileName() + u" %"_s));
        model.execute(u"cd /"_s);
        QCOMPARE(pathOf(model), u"/"_s);
        QVERIFY(model.prompt().endsWith(u" / %"_s));
        model.execute(u"cd .."_s);
        QCOMPARE(pathOf(model), u"/"_s);
        model.execute(u"cd ~/"_s);
        QCOMPARE(pathOf(model), QDir::cleanPath(QDir::homePath()));
    }

    // clang-format off
    void chainedCdGoesToTheShellAndLeavesTheDirectory_data()
    {
        QTest::addColumn<QString>("line");
        QTest::newRow("and-and") << u"cd src && pwd"_s;
        QTest::newRow("semicolon") << u"cd src; pwd"_s;
    }
    // clang-format on
    void chainedCdGoesToTheShellAndLeavesTheDirectory()
    {
        QFETCH(QString, line);
        WorkspaceTerminalModel model(QUrl::fromLocalFile(m_root));
        model.execute(line);
        QVERIFY(model.isRunning());
        QVERIFY(waitIdle(model));
        QCOMPARE(pathOf(model), m_root);
        QVERIFY(texts(model, Kind::Output).join(QString()).endsWith(u"/src\n"_s));
        QVERIFY(texts(model, Kind::Error).isEmpty());
    }

    void outputStatusesAndBlankLines()
    {
        WorkspaceTerminalModel model(QUrl::fromLocalFile(m_root));
        model.execute(u"   \n\t"_s);
        QVERIFY(model.records().isEmpty());
        QCOMPARE(model.revision(), 0);

        QVERIFY(run(model, u"true"_s));
        QCOMPARE(model.records().size(), 1);

        // Output is kept as it was read, in one record per read, however the lines fall.
        QVERIFY(run(model, u"printf 'a\\nb\\nc\\n'"_s));
        QCOMPARE(texts(model, Kind::Output).join(QString()), u"a\nb\nc\n"_s);

        const qsizetype before = model.records().size();
        QVERIFY(run(model, u"echo oops >&2; exit 1"_s));
        QCOMPARE(texts(model).mid(before + 1), (QStringList{u"oops\n"_s, u"进程退出，状态码 1\n"_s}));
        QCOMPARE(model.records().last().kind, Kind::Error);
    }

    void runsInTheCurrentDirectoryWithNoInput()
    {
        WorkspaceTerminalModel model(QUrl::fromLocalFile(m_root));
        model.execute(u"cd src"_s);
        QVERIFY(run(model, u"pwd; cat; echo done"_s));
        QCOMPARE(texts(model, Kind::Output).join(QString()), m_root + u"/src\ndone\n"_s);
    }

    void whileRunningInputAndDirectoryChangesAreIgnored()
    {
        WorkspaceTerminalModel model(QUrl::fromLocalFile(m_root));
        model.execute(u"sleep 0.5"_s);
        QVERIFY(model.isRunning());
        const int before = model.records().size();
        model.execute(u"echo second"_s);
        model.execute(u"cd src"_s);
        model.useDirectory(QUrl::fromLocalFile(m_root + u"/src"_s));
        QCOMPARE(model.records().size(), before);
        QCOMPARE(pathOf(model), m_root);
        QVERIFY(waitIdle(model));
        model.useDirectory(QUrl::fromLocalFile(m_root + u"/src/deep/.."_s));
        QCOMPARE(pathOf(model), m_root + u"/src"_s);
        model.useDirectory(QUrl::fromLocalFile(m_root + u"/plain.txt"_s));
        QCOMPARE(pathOf(model), m_root + u"/src"_s);
    }

    void interruptStopsTheWholeGroupAndReportsTheStatus()
    {
        WorkspaceTerminalModel model(QUrl::fromLocalFile(m_root));
        model.interrupt(); // idle: nothing
        QVERIFY(model.records().isEmpty());
        // The shell waits for a pipeline: only a signal to the group ends both commands. The app
        // may itself have been started ignoring SIGINT (a background job): its commands must not.
        const auto previous = ::signal(SIGINT, SIG_IGN);
        model.execute(u"echo $$; sleep 30 | cat; echo after"_s);
        ::signal(SIGINT, previous);
        QVERIFY(model.isRunning());
        // The signal goes out once both commands of the pipeline run.
        const qint64 shell = firstNumberWritten(model);
        QVERIFY(shell > 0);
        QTRY_VERIFY_WITH_TIMEOUT(childrenOf(shell).contains(u"sleep"_s) && childrenOf(shell).contains(u"cat"_s), 10000);
        model.interrupt();
        // Ending before the 30 s sleep would have: the signal reached the whole group.
        QVERIFY(waitIdle(model, 10000));
        const TerminalRecord last = model.records().last();
        QCOMPARE(last.kind, Kind::Error);
        QVERIFY(last.text.startsWith(u"进程退出，状态码 "_s));
        QVERIFY(!last.text.startsWith(u"进程退出，状态码 0"_s));
    }

    // The interrupt reaches what the shell started, not the shell alone: a command that cleans
    // up on SIGINT gets to, before anything would have had to be terminated.
    void interruptReachesTheCommandsTheShellStarted()
    {
        WorkspaceTerminalModel model(QUrl::fromLocalFile(m_root));
        model.setShell(u"/bin/sh"_s);
        model.execute(u"sh -c 'trap \"echo cleaned; exit 7\" INT; echo ready; while :; do sleep 0.05; done'"_s);
        QTRY_VERIFY_WITH_TIMEOUT(texts(model, Kind::Output).join(QString()).contains(u"ready\n"_s), 10000);
        model.interrupt();
        QVERIFY(waitIdle(model, 15000));
        // Written as the command ends, which may be after the shell has.
        QTRY_VERIFY2_WITH_TIMEOUT(texts(model, Kind::Output).join(QString()).contains(u"cleaned\n"_s),
                                  qPrintable(texts(model).join(u'|')), 10000);
    }

    void clearWhileRunningKeepsLaterOutput()
    {
        WorkspaceTerminalModel model(QUrl::fromLocalFile(m_root));
        model.execute(u"sleep 0.3; echo late; exit 2"_s);
        const qint64 revision = model.revision();
        model.clear();
        QVERIFY(model.records().isEmpty());
        QCOMPARE(model.revision(), revision + 1);
        QVERIFY(waitIdle(model));
        QCOMPARE(texts(model), (QStringList{u"late\n"_s, u"进程退出，状态码 2\n"_s}));
    }

    void utf8SplitAcrossWritesIsDecodedWhole()
    {
        WorkspaceTerminalModel model(QUrl::fromLocalFile(m_root));
        // "终" is E7 BB 88: its first byte and the rest arrive in separate writes.
        QVERIFY(run(model, u"printf '\\347'; sleep 0.3; printf '\\273\\210\\377\\n'"_s));
        QCOMPARE(texts(model, Kind::Output).join(QString()), u"终\uFFFD\n"_s);
    }

    void launchFailureIsAnErrorRecord()
    {
        WorkspaceTerminalModel model(QUrl::fromLocalFile(m_root));
        model.setShell(u"/nonexistent/shell"_s);
        QVERIFY(run(model, u"echo hi"_s));
        QCOMPARE(model.records().size(), 2);
        QCOMPARE(model.records().last().kind, Kind::Error);
        QVERIFY(model.records().last().text.endsWith(u'\n'));
        QVERIFY(model.records().last().text.size() > 1);
    }

    // The model goes with its window, not with the application: a command still running goes
    // on to its end, and what it writes meanwhile (more than a pipe holds) is read, so that it
    // never blocks on a full pipe.
    void destroyingTheModelLetsItsCommandRunOn()
    {
        QTemporaryDir dir;
        qint64 shell = 0;
        {
            WorkspaceTerminalModel model(QUrl::fromLocalFile(dir.path()));
            model.setShell(u"/bin/sh"_s);
            model.execute(u"echo $$; while [ ! -e go ]; do sleep 0.02; done; head -c 1000000 /dev/zero; touch done"_s);
            shell = firstNumberWritten(model);
            QVERIFY(shell > 0);
        }
        QVERIFY(processRuns(shell));
        QVERIFY(QFile(dir.filePath(u"go"_s)).open(QIODevice::WriteOnly));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath(u"done"_s)), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(shell), 10000);
    }

    // A command that ignores the interrupt still stops: by a second press, or by itself once the
    // grace has passed, the group gets SIGTERM. So does a job a finished command left running
    // (a job started with "&" ignores the interrupt as it is), and the stop then shows no more.
    // clang-format off
    void stopEscalatesToTermination_data()
    {
        QTest::addColumn<int>("presses");
        QTest::addColumn<bool>("job");
        QTest::newRow("one press") << 1 << false;
        QTest::newRow("two presses") << 2 << false;
        QTest::newRow("job, one press") << 1 << true;
        QTest::newRow("job, two presses") << 2 << true;
    }
    // clang-format on

    void stopEscalatesToTermination()
    {
        QFETCH(int, presses);
        QFETCH(bool, job);
        WorkspaceTerminalModel model(QUrl::fromLocalFile(m_root));
        model.setShell(u"/bin/sh"_s);
        if (job) {
            QSignalSpy jobs(&model, &WorkspaceTerminalModel::jobsChanged);
            QVERIFY(run(model, u"sleep 386 & echo $!"_s));
            const qint64 pid = firstNumberWritten(model);
            QVERIFY(pid > 0 && processRuns(pid));
            QVERIFY(model.hasJobs());
            QCOMPARE(jobs.size(), 1);
            for (int i = 0; i < presses; ++i)
                model.interrupt();
            QTRY_VERIFY_WITH_TIMEOUT(!model.hasJobs(), 15000);
            QCOMPARE(jobs.size(), 2);
            QVERIFY(!processRuns(pid));
            QVERIFY(!model.isRunning());
            return;
        }
        model.execute(u"trap '' INT; echo $$; sleep 385"_s);
        QVERIFY(firstNumberWritten(model) > 0);
        for (int i = 0; i < presses; ++i)
            model.interrupt();
        QVERIFY(waitIdle(model, 15000));
        QCOMPARE(model.records().last().text, u"进程退出，状态码 %1\n"_s.arg(SIGTERM));
    }

    // What a command left running in its group outlives the model and runs to its own end
    // (its output still read); a group that empties while the model is there is let go.
    // clang-format off
    void backgroundJobOutlivesTheModel_data()
    {
        QTest::addColumn<bool>("endsWithTheModelThere");
        QTest::newRow("job still running") << false;
        QTest::newRow("job that ends by itself") << true;
    }
    // clang-format on

    void backgroundJobOutlivesTheModel()
    {
        QFETCH(bool, endsWithTheModelThere);
        QTemporaryDir dir;
        qint64 job = 0;
        {
            WorkspaceTerminalModel model(QUrl::fromLocalFile(dir.path()));
            model.setShell(u"/bin/sh"_s);
            QVERIFY(
                run(model,
                    u"(while [ ! -e go ]; do sleep 0.02; done; head -c 1000000 /dev/zero; touch done) & echo $!"_s));
            job = firstNumberWritten(model);
            QVERIFY(job > 0);
            QCOMPARE(model.leftoverGroups().size(), 1);
            if (endsWithTheModelThere) {
                QVERIFY(QFile(dir.filePath(u"go"_s)).open(QIODevice::WriteOnly));
                QTRY_VERIFY_WITH_TIMEOUT(model.leftoverGroups().isEmpty(), 10000);
            }
        }
        if (!endsWithTheModelThere) {
            QVERIFY(processRuns(job));
            QVERIFY(QFile(dir.filePath(u"go"_s)).open(QIODevice::WriteOnly));
        }
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath(u"done"_s)), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(job), 10000);
    }

    // A job the command left running writes on after the shell has gone: its output is shown,
    // and it runs until it is done.
    void backgroundJobOutputIsShownAfterTheCommandEnds()
    {
        QTemporaryDir dir;
        WorkspaceTerminalModel model(QUrl::fromLocalFile(dir.path()));
        model.setShell(u"/bin/sh"_s);
        // The job writes only once the command is seen to have finished. Its last line is
        // unfinished (the first byte of a character it never completes), and it is shown as the
        // job closes its output, while it still runs.
        model.execute(u"(while [ ! -e go ]; do sleep 0.02; done; echo tick; sleep 0.2; echo tock; printf 'half \\347';"
                      " exec >/dev/null 2>&1; while [ ! -e stop ]; do sleep 0.02; done; touch done) & echo started"_s);
        QVERIFY(waitIdle(model));
        QCOMPARE(model.leftoverGroups().size(), 1);
        QVERIFY(QFile(dir.filePath(u"go"_s)).open(QIODevice::WriteOnly));
        QTRY_COMPARE_WITH_TIMEOUT(texts(model, Kind::Output).join(QString()), u"started\ntick\ntock\nhalf \uFFFD"_s,
                                  10000);
        QCOMPARE(model.leftoverGroups().size(), 1);
        QVERIFY(QFile(dir.filePath(u"stop"_s)).open(QIODevice::WriteOnly));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath(u"done"_s)), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(model.leftoverGroups().isEmpty(), 10000);
        QCOMPARE(texts(model, Kind::Output).join(QString()), u"started\ntick\ntock\nhalf \uFFFD"_s);
        QVERIFY(texts(model, Kind::Error).isEmpty());
    }

    // The case users meet first: a server started in the background serves, and what it logs
    // is shown; it serves on once the terminal's window has gone.
    void backgroundServerServes()
    {
        const QString python = QStandardPaths::findExecutable(u"python3"_s);
        QVERIFY2(!python.isEmpty(), "python3 serves the page (scripts/deps.sh installs it)");
        // The whole answer to a plain request; what came before a failure to connect, none.
        const auto httpGet = [](quint16 port) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            QByteArray reply;
            if (!socket.waitForConnected(10000))
                return reply;
            socket.write("GET / HTTP/1.0\r\n\r\n");
            while (socket.waitForReadyRead(10000))
                reply += socket.readAll();
            return reply;
        };
        qint64 server = 0;
        quint16 port = 0;
        {
            WorkspaceTerminalModel model(QUrl::fromLocalFile(m_root));
            model.setShell(u"/bin/sh"_s);
            model.execute(python + u" -u -m http.server 0 --bind 127.0.0.1 & echo $!"_s);
            QVERIFY(waitIdle(model));
            server = firstNumberWritten(model);
            static const QRegularExpression serving(u"Serving HTTP on 127\\.0\\.0\\.1 port (\\d+)"_s);
            QRegularExpressionMatch match;
            QTRY_VERIFY_WITH_TIMEOUT((match = serving.match(texts(model, Kind::Output).join(QString()))).hasMatch(),
                                     20000);
            const QByteArray reply = httpGet(quint16(match.captured(1).toUInt()));
            QVERIFY2(reply.startsWith("HTTP/1.0 200"), reply.left(100).constData());
            QTRY_VERIFY_WITH_TIMEOUT(texts(model, Kind::Output).join(QString()).contains(u"\"GET / HTTP/1.0\" 200"_s),
                                     10000);
            QVERIFY(processRuns(server));
            port = quint16(match.captured(1).toUInt());
        }
        QVERIFY(processRuns(server));
        const QByteArray reply = httpGet(port);
        QVERIFY2(reply.startsWith("HTTP/1.0 200"), reply.left(100).constData());
        ::kill(pid_t(server), SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(server), 10000);
    }

    // However the application ends, quit or killed, what its terminal and its short tools
    // started goes with it: also after the watchdog was killed, and a job that cleans up on
    // SIGTERM gets to do so (its shell's notice of the killed command goes into the pipe first).
    // clang-format off
    void backgroundJobEndsWithTheApplication_data()
    {
        QTest::addColumn<QString>("command"); // a terminal line, or "lookup": a login shell's profile
        QTest::addColumn<int>("ending");      // the signal, or 0 for a quit
        QTest::addColumn<bool>("watchdogKilledFirst");
        QTest::addColumn<QString>("trapMarker"); // written by the job on SIGTERM
        QTest::addColumn<bool>("windowClosedFirst"); // the terminal is dropped before the end
        const QString finished = u"sleep 383 & echo $!"_s;
        QTest::newRow("finished command, quit") << finished << 0 << false << QString() << false;
        QTest::newRow("finished command, SIGKILL") << finished << SIGKILL << false << QString() << false;
        QTest::newRow("finished command, SIGABRT") << finished << SIGABRT << false << QString() << false;
        QTest::newRow("running command, SIGKILL") << u"sleep 384 & echo $!; wait"_s << SIGKILL << false << QString() << false;
        QTest::newRow("watchdog killed, then SIGKILL") << finished << SIGKILL << true << QString() << false;
        QTest::newRow("watchdog killed, then quit") << finished << 0 << true << QString() << false;
        // The clean-up takes a moment: a quit that does not wait for it (leaving the job to the
        // watchdog once the application has gone) ends before it is done.
        const QString trapping = u"bash -c 'trap \"sleep 0.3; touch %1; exit 0\" TERM; touch ready; while :; do sleep 0.1; done' & echo $!"_s;
        QTest::newRow("cleaning job, quit") << trapping.arg(u"trapped-quit"_s) << 0 << false << u"trapped-quit"_s << false;
        QTest::newRow("cleaning job, SIGKILL") << trapping.arg(u"trapped-kill"_s) << SIGKILL << false << u"trapped-kill"_s << false;
        QTest::newRow("cleaning job of a running command, quit")
            << trapping.arg(u"trapped-running"_s) + u"; wait"_s << 0 << false << u"trapped-running"_s << false;
        QTest::newRow("login shell profile, quit") << u"lookup"_s << 0 << false << QString() << false;
        QTest::newRow("login shell profile, SIGKILL") << u"lookup"_s << SIGKILL << false << QString() << false;
        const QString ignoring = u"bash -c 'trap \"\" TERM; while :; do sleep 0.1; done' & echo $!"_s;
        QTest::newRow("window closed, cleaning job, quit")
            << trapping.arg(u"trapped-closed"_s) << 0 << false << u"trapped-closed"_s << true;
        QTest::newRow("window closed, cleaning job of a running command, quit")
            << trapping.arg(u"trapped-closed-running"_s) + u"; wait"_s << 0 << false << u"trapped-closed-running"_s
            << true;
        QTest::newRow("window closed, job ignoring the end signal, quit") << ignoring << 0 << false << QString() << true;
        QTest::newRow("window closed, finished command, SIGKILL") << finished << SIGKILL << false << QString() << true;
    }
    // clang-format on

    void backgroundJobEndsWithTheApplication()
    {
        QFETCH(QString, command);
        QFETCH(int, ending);
        QFETCH(bool, watchdogKilledFirst);
        QFETCH(QString, trapMarker);
        QFETCH(bool, windowClosedFirst);
        const QString harness = qEnvironmentVariable("NBD_TERMINAL_HARNESS");
        QVERIFY2(QFile::exists(harness), "NBD_TERMINAL_HARNESS names the harness");
        QTemporaryDir dir;
        const bool lookup = command == u"lookup"_s;
        QStringList arguments{command};
        if (lookup) {
            // A profile that starts a program and then takes its time.
            const QString shell = dir.filePath(u"login-shell"_s);
            QFile script(shell);
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("#!/bin/sh\nsleep 385 &\necho $! > \"" + dir.filePath(u"pid"_s).toLocal8Bit() + "\"\nwait\n");
            script.close();
            QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));
            arguments = QStringList{u"--lookup"_s, shell};
        }
        QProcess app;
        app.setWorkingDirectory(dir.path());
        app.setChildProcessModifier([] {
            const rlimit noCore{};
            ::setrlimit(RLIMIT_CORE, &noCore);
        });
        app.start(harness, arguments);
        QVERIFY(app.waitForStarted());
        const bool finishes = !command.endsWith(u"wait"_s) && !lookup;
        QByteArray out;
        qint64 sleeper = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (lookup)
                    return (sleeper = numberInFile(dir.filePath(u"pid"_s))) > 0;
                out += app.readAllStandardOutput();
                sleeper = out.left(out.indexOf('\n')).trimmed().toLongLong();
                return out.contains('\n') && (!finishes || out.contains("--idle--"));
            },
            10000));
        QVERIFY(sleeper > 0 && processRuns(sleeper));
        if (!trapMarker.isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath(u"ready"_s)), 10000); // the trap is set

        if (windowClosedFirst) {
            // The terminal goes with its window; the application, and the job, stay.
            app.write("d");
            QVERIFY(QTest::qWaitFor(
                [&] {
                    out += app.readAllStandardOutput();
                    return out.contains("--dropped--");
                },
                10000));
            QVERIFY(processRuns(sleeper));
            if (!trapMarker.isEmpty())
                QVERIFY2(!QFile::exists(dir.filePath(trapMarker)), "the job was not asked to end");
        }

        if (watchdogKilledFirst) {
            const QList<qint64> watchdogs = childPids(app.processId(), u"nbd-watchdog"_s);
            QCOMPARE(watchdogs.size(), 1);
            ::kill(pid_t(watchdogs.first()), SIGKILL);
            // Replaced without waiting for another group to start.
            // One look at a time: the list may change between two.
            const auto replaced = [&] {
                const QList<qint64> now = childPids(app.processId(), u"nbd-watchdog"_s);
                return now.size() == 1 && now.first() != watchdogs.first();
            };
            QTRY_VERIFY_WITH_TIMEOUT(replaced(), 10000);
            QVERIFY(!QFile::exists(u"/proc/%1"_s.arg(watchdogs.first()))); // collected, not a zombie
        }

        if (ending == 0)
            app.closeWriteChannel();
        else
            ::kill(pid_t(app.processId()), ending);
        QVERIFY(app.waitForFinished(10000));
        QCOMPARE(app.exitStatus(), ending == 0 ? QProcess::NormalExit : QProcess::CrashExit);
        // A quit ends every job before the application is gone, a closed window's too, and
        // gives each its clean-up.
        if (ending == 0 && !trapMarker.isEmpty())
            QVERIFY2(QFile::exists(dir.filePath(trapMarker)), "the quit did not wait for the job's clean-up");
        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(sleeper), 10000);
        if (!trapMarker.isEmpty())
            QVERIFY(QFile::exists(dir.filePath(trapMarker)));
    }

    // The host's own group gets the same grace when the application quits or dies: a member
    // that writes while it cleans up, after the host has gone, gets to finish (its output is
    // read until the group is gone, by the application or by the watchdog).
    // clang-format off
    void hostGroupCleansUpWhenTheApplicationEnds_data()
    {
        QTest::addColumn<int>("ending"); // the signal, or 0 for a quit
        QTest::newRow("quit") << 0;
        QTest::newRow("SIGKILL") << int(SIGKILL);
    }
    // clang-format on

    void hostGroupCleansUpWhenTheApplicationEnds()
    {
        QFETCH(int, ending);
        const QString harness = qEnvironmentVariable("NBD_TERMINAL_HARNESS");
        QVERIFY2(QFile::exists(harness), "NBD_TERMINAL_HARNESS names the harness");
        QTemporaryDir dir;
        const auto script = [&dir](const QString &name, const QByteArray &body) {
            QFile file(dir.filePath(name));
            if (!file.open(QIODevice::WriteOnly))
                return false;
            file.write("#!/bin/sh\n" + body);
            file.close();
            return file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
        };
        // Once the host has gone, the member writes to both streams, then leaves its mark.
        QVERIFY(script(u"member"_s,
                       "host=$1\n"
                       "running() { s=$(cut -d' ' -f3 \"/proc/$host/stat\" 2>/dev/null) && [ \"$s\" != Z ]; }\n"
                       "trap 'while running; do sleep 0.01; done; sleep 0.1; "
                       "echo cleaning; echo cleaning >&2; touch cleaned; exit 0' TERM\n"
                       "echo $$ > member.pid\n"
                       "while :; do sleep 0.02; done\n"));
        QVERIFY(script(u"nbd"_s, "./member $$ &\n"
                                 "echo 'nbd web: http://127.0.0.1:9'\n"
                                 "wait\n"));
        QProcess app;
        app.setWorkingDirectory(dir.path());
        app.setChildProcessModifier([] {
            const rlimit noCore{};
            ::setrlimit(RLIMIT_CORE, &noCore);
        });
        app.start(harness, {u"--host"_s, dir.filePath(u"nbd"_s)});
        QVERIFY(app.waitForStarted());
        QByteArray out;
        QVERIFY(QTest::qWaitFor(
            [&] {
                out += app.readAllStandardOutput();
                return out.contains("--ready--");
            },
            20000));
        qint64 member = 0;
        QTRY_VERIFY_WITH_TIMEOUT((member = numberInFile(dir.filePath(u"member.pid"_s))) > 0, 10000);
        const auto reap = qScopeGuard([member] { ::kill(pid_t(member), SIGKILL); });
        if (ending == 0)
            app.closeWriteChannel();
        else
            ::kill(pid_t(app.processId()), ending);
        QVERIFY(app.waitForFinished(20000));
        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(member), 20000);
        QVERIFY2(QFile::exists(dir.filePath(u"cleaned"_s)), "the member finished its clean-up");
    }

    void scrollBackKeepsTheNewestRecords()
    {
        WorkspaceTerminalModel model(QUrl::fromLocalFile(m_root));
        // Each failed change of directory adds two records at once, with no process.
        const int lines = WorkspaceTerminalModel::kMaxRecords / 2 + 500;
        for (int i = 0; i < lines; ++i)
            model.execute(u"cd missing-%1"_s.arg(i));
        QCOMPARE(model.appendedCount(), qint64(2 * lines));
        QCOMPARE(model.records().size(), WorkspaceTerminalModel::kMaxRecords);
        QCOMPARE(model.records().last().text, u"cd: no such directory: missing-%1\n"_s.arg(lines - 1));
        // The oldest kept record is the command of the first line not dropped.
        QCOMPARE(model.records().first().kind, Kind::Command);
        QVERIFY(model.records().first().text.endsWith(u" cd missing-500"_s));
        QCOMPARE(model.textBytes(), heldBytes(model));

        model.clear();
        QCOMPARE(model.textBytes(), 0);
        QCOMPARE(model.appendedCount(), qint64(2 * lines));
        model.execute(u"cd missing"_s);
        QCOMPARE(model.records().size(), 2);
        QCOMPARE(model.textBytes(), heldBytes(model));
    }

    void floodingOutputStaysWithinTheTextLimit()
    {
        WorkspaceTerminalModel model(QUrl::fromLocalFile(m_root));
        model.setShell(u"/bin/sh"_s);
        // 24 MB of lines, three times the limit, then a last line to find at the end.
        QVERIFY(run(model, u"yes flood | head -c 25165824; echo last"_s, 60000));
        QCOMPARE(model.textBytes(), heldBytes(model));
        QVERIFY(model.textBytes() <= WorkspaceTerminalModel::kMaxTextBytes);
        // Full to within one read of the pipe, not emptied.
        QVERIFY2(model.textBytes() > WorkspaceTerminalModel::kMaxTextBytes - 2 * 1024 * 1024,
                 qPrintable(QString::number(model.textBytes())));
        QVERIFY(model.appendedCount() > model.records().size());
        QString tail;
        for (const TerminalRecord &record : model.records())
            if (record.kind == Kind::Output)
                tail = record.text;
        QVERIFY(tail.endsWith(u"flood\nlast\n"_s) || tail == u"last\n"_s);
        // No command record survives: it was the oldest.
        QVERIFY(std::none_of(model.records().begin(), model.records().end(),
                             [](const TerminalRecord &r) { return r.kind == Kind::Command; }));
    }
};

QTEST_GUILESS_MAIN(TerminalModelTest)
#include "tst_terminalmodel.moc"
