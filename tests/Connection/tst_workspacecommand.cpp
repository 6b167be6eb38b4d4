// The review's command runner against real child processes.
#include "Connection/WorkspaceCommand.h"

#include "AsyncTest.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

// Runs WorkspaceCommand::capture on real /bin/sh scripts and executables, waits on each
// asynchronous result through test::waitFor, and checks the merged output text and exit status.
// The cases cover start failures reported as status -1, lossy UTF-8 decoding, output larger than a
// pipe buffer, the working directory, literal argument passing, and background processes ending
// with the tool. Two helpers are also checked: gitFilterNames parsing a NUL-separated config
// listing, and gitExecutable returning an absolute path.
class WorkspaceCommandTest : public QObject
{
    Q_OBJECT

    static WorkspaceCommandResult sh(const QString &script,
                                     const QUrl &directory = QUrl::fromLocalFile(QDir::tempPath()))
    {
        // The script becomes the single -c argument, and the default directory is the system temp
        // dir.
        return test::waitFor(WorkspaceCommand::capture(u"/bin/sh"_s, {u"-c"_s, script}, directory));
    }

private Q_SLOTS:
    void silentSuccessIsEmptyWithStatusZero()
    {
        const auto result = sh(u"true"_s);
        QCOMPARE(result.output, QString());
        QCOMPARE(result.status, 0);
    }

    void bothStreamsArriveInOneTextInOrder()
    {
        const auto result = sh(u"echo out; echo err >&2; echo again"_s);
        // The stderr line sits where the shell wrote it, so both streams form one text in write
        // order, not stdout followed by stderr.
        QCOMPARE(result.output, u"out\nerr\nagain\n"_s);
        QCOMPARE(result.status, 0);
    }

    void exitStatusAndErrorTextAreKept()
    {
        // A nonzero exit still keeps the captured stderr text alongside status 3.
        const auto result = sh(u"echo broken >&2; exit 3"_s);
        QCOMPARE(result.output, u"broken\n"_s);
        QCOMPARE(result.status, 3);
    }

    // clang-format off
    void startFailuresReportMinusOneWithAReason_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("directory");
        // Every row runs "-c true", so only the directory or the executable can make the start
        // fail, and the output must then carry a readable reason.
        QTest::newRow("missing directory") << u"/bin/sh"_s << u"/nonexistent/nowhere"_s;
        QTest::newRow("missing executable") << u"/nonexistent/tool"_s << QDir::tempPath();
        QTest::newRow("not executable") << u"/etc/hostname"_s << QDir::tempPath();
    }
    // clang-format on
    void startFailuresReportMinusOneWithAReason()
    {
        QFETCH(QString, executable);
        QFETCH(QString, directory);
        const auto result =
            test::waitFor(WorkspaceCommand::capture(executable, {u"-c"_s, u"true"_s}, QUrl::fromLocalFile(directory)));
        QCOMPARE(result.status, -1);
        QVERIFY(!result.output.trimmed().isEmpty());
    }

    void invalidUtf8BecomesReplacementCharacters()
    {
        const auto result = sh(u"printf 'a\\377b\\n'"_s);
        // Byte \377 (0xFF) is never valid UTF-8, so it decodes to exactly one U+FFFD between a and
        // b.
        QCOMPARE(result.output, u"a\uFFFDb\n"_s);
    }

    void outputLargerThanAPipeBufferIsComplete()
    {
        // A million bytes exceeds a pipe buffer, so capture has to drain output while the child
        // runs or the child would block writing.
        const auto result = sh(u"head -c 1000000 /dev/zero | tr '\\0' x"_s);
        QCOMPARE(result.output.size(), 1000000);
        QCOMPARE(result.status, 0);
    }

    // Nothing a tool starts outlives it.
    void whatTheToolLeftRunningEndsWithIt()
    {
        const auto result = sh(u"sleep 390 & echo $!"_s);
        QCOMPARE(result.status, 0);
        // $! printed the pid of the backgrounded sleep.
        const pid_t child = pid_t(result.output.trimmed().toLongLong());
        QVERIFY(child > 0);
        // If the check fails, the guard still kills the sleep so it does not linger for 390
        // seconds.
        const auto reap = qScopeGuard([child] { ::kill(child, SIGKILL); });
        // Signal 0 only probes existence; a nonzero return means the pid is gone.
        QTRY_VERIFY_WITH_TIMEOUT(::kill(child, 0) != 0, 30000);
    }

    void runsInTheGivenDirectoryAndPassesArgumentsUnchanged()
    {
        QTemporaryDir dir;
        const auto result = test::waitFor(
            WorkspaceCommand::capture(u"/bin/sh"_s, {u"-c"_s, u"pwd; printf '%s|' \"$0\""_s, u"a b;$HOME"_s},
                                      QUrl::fromLocalFile(dir.path())));
        // pwd reports the canonical path, hence canonicalFilePath; "$0" is the argument after the
        // script, and its space, semicolon and $HOME come back literally.
        QCOMPARE(result.output, QFileInfo(dir.path()).canonicalFilePath() + u"\na b;$HOME|"_s);
    }

    // clang-format off
    void gitFilterNames_data()
    {
        QTest::addColumn<QString>("listing");
        QTest::addColumn<QStringList>("names");
        const QChar nul(u'\0');
        QTest::newRow("nothing") << QString() << QStringList{};
        QTest::newRow("one driver, several keys")
            << u"filter.lfs.clean"_s + nul + u"filter.lfs.smudge"_s + nul + u"filter.lfs.required"_s + nul << QStringList{u"lfs"_s};
        // The name runs from after "filter." to the last dot, so "filter.a.b=c.clean" gives
        // "a.b=c".
        QTest::newRow("dots and equals in the name")
            << u"filter.a.b=c.clean"_s + nul + u"filter.x.process"_s + nul << QStringList{u"a.b=c"_s, u"x"_s};
        // Names are case-sensitive, repeats are dropped, and first-seen order is kept.
        QTest::newRow("case kept, each once, in order")
            << u"filter.Z.clean"_s + nul + u"filter.z.clean"_s + nul + u"filter.Z.process"_s + nul
            << QStringList{u"Z"_s, u"z"_s};
        // Empty names, other sections and an unterminated non-filter entry all yield nothing.
        QTest::newRow("no name, or no filter")
            << u"filter.clean"_s + nul + u"filter..clean"_s + nul + u"diff.tc.textconv"_s + nul + u"garbage"_s << QStringList{};
    }
    // clang-format on

    void gitFilterNames()
    {
        QFETCH(QString, listing);
        QFETCH(QStringList, names);
        QCOMPARE(WorkspaceCommand::gitFilterNames(listing), names);
    }

    void gitIsFoundOrNamed()
    {
        const QString git = WorkspaceCommand::gitExecutable();
        QVERIFY(git.endsWith(u"/git"_s));
        QVERIFY(QDir::isAbsolutePath(git));
    }
};

QTEST_GUILESS_MAIN(WorkspaceCommandTest)
#include "tst_workspacecommand.moc"
