/*
 * Tests the connection settings page through a fresh SettingsFixture per case, which holds a
 * simulated host, a harness that seeds and reads the persisted settings, the store and the
 * settings window. Each case finds widgets by object name, drives them with clicks, typing or the
 * accessibility interface, and then checks three things: the store's connection settings, the
 * values written to settings, and the requests the simulated host has counted. Embedded-mode cases
 * go through openEmbedded, which seeds the mode and replaces every host lookup before the page is
 * shown. The simulator executable path comes from NBD_SIM_EXE.
 */
#include "ForeignListener.h"
#include "GuiTestMain.h"
#include "SettingsTestSupport.h"
#include "UI/Settings/ConnectionSettingsTab.h"
#include "UI/Settings/SettingsControls.h"
#include "UI/Shared/Theme.h"

#include <QAccessible>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTemporaryDir>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

namespace {

// An embedded connect finds no running host here: the machine may run hosts of its own.
QCoro::Task<std::optional<QUrl>> noRunningHost(QList<QUrl>, CancelToken)
{
    // An empty optional stands for "no host found"; the URL list and the cancel token are ignored.
    co_return std::nullopt;
}

QString simExecutable()
{
    // qEnvironmentVariable yields an empty string when NBD_SIM_EXE is unset, so the detect and log
    // cases depend on the test environment setting it.
    return qEnvironmentVariable("NBD_SIM_EXE");
}

} // namespace

// Each private slot is a Qt Test case, and init and cleanup run around every case and every data
// row, so no state carries over between them.
class tst_ConnectionSettings : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::SettingsFixture> fixture;
    // Every test starts with a host and a configuration of its own.
    test::SettingsFixture &fx() const { return *fixture; }

    void openEmbedded()
    {
        // The mode is seeded and the store built before the lookup is swapped and the page opened,
        // so the store starts in embedded mode and open(false) shows the page without connecting.
        fx().harness.seed(u"nbd.launchMode"_s, u"embedded"_s);
        fx().harness.makeStore();
        fx().store()->connectionSettings()->setHostLookup(&noRunningHost);
        // The lookup's own search finds nothing on this machine either.
        fx().store()->nbdProcess()->setLoginShell(u"/bin/false"_s);
        // An empty list leaves no fixed place to search, just as /bin/false gives the login shell
        // no PATH to report.
        fx().store()->nbdProcess()->setFixedLocations({});
        fx().open(false);
    }

    QStringList hostRows() const
    {
        // Collects the texts of whichever host rows exist, always in the order version, cwd,
        // model; a missing label is skipped, so an empty list means no host row is shown.
        QStringList rows;
        for (const QString &name : {u"settings-host-version"_s, u"settings-host-cwd"_s, u"settings-host-model"_s}) {
            if (auto *label = fx().find<QLabel>(name))
                rows << label->text();
        }
        return rows;
    }

private Q_SLOTS:
    void init() { fixture = std::make_unique<test::SettingsFixture>(); }

    void cleanup()
    {
        // The fixture may already be gone or may never have built a store, so both are checked
        // before the store is told to disconnect.
        if (fixture && fixture->store())
            fixture->store()->disconnect();
        fixture.reset();
    }

    // The picker writes the mode into the store at once and the page follows it; switching
    // neither connects nor disconnects.
    void launchModeSwitch()
    {
        // open() with no argument connects; the page starts in external mode with only the server
        // section shown.
        fx().open();
        auto *embedded = fx().find<QRadioButton>(u"settings-launch-mode-embedded"_s);
        auto *external = fx().find<QRadioButton>(u"settings-launch-mode-external"_s);
        QCOMPARE(embedded->text(), u"本地 NBD（优先附着）"_s);
        QCOMPARE(external->text(), u"连接外部 NBD"_s);
        QVERIFY(external->isChecked());
        QVERIFY(fx().find(u"settings-server-section"_s)->isVisible());
        QVERIFY(!fx().find(u"settings-executable-section"_s)->isVisible());
        QVERIFY(!fx().find(u"settings-log-section"_s)->isVisible());
        QCOMPARE(fx().find<QLabel>(u"settings-launch-mode-description"_s)->accessibleName(),
                 u"连接到一个已在运行的 NBD Web 主机。"_s);
        // The describe count is taken before switching so that the barrier check after switching
        // back can prove that no new describe was sent.
        const int describes = fx().harness.requestCount(u"host.describe"_s);

        test::click(embedded);
        QCOMPARE(fx().store()->connectionSettings()->launchMode(), LaunchMode::Embedded);
        QCOMPARE(fx().harness.openSettings()->value(u"nbd.launchMode"_s).toString(), u"embedded"_s);
        QVERIFY(!fx().find(u"settings-server-section"_s)->isVisible());
        QVERIFY(fx().find(u"settings-executable-section"_s)->isVisible());
        QVERIFY(fx().find(u"settings-log-section"_s)->isVisible());
        QCOMPARE(fx().find<QLabel>(u"settings-launch-mode-description"_s)->accessibleName(),
                 u"启动时先附着已有的 NBD Web Host；未发现时才拉起并管理 nbd --profile web 子进程。"_s);
        // Switching to embedded leaves the existing connection up; the page changes only which
        // sections it shows.
        QVERIFY(fx().store()->connection()->phase().isConnected());

        test::click(external);
        QCOMPARE(fx().store()->connectionSettings()->launchMode(), LaunchMode::External);
        QVERIFY(fx().find(u"settings-server-section"_s)->isVisible());
        // No reconnect: the barrier finds the connection as it was and no new describe.
        QCOMPARE(test::countOf(fx().harness.methodsThroughBarrier(), u"host.describe"_s), describes);
        QVERIFY(fx().store()->connection()->phase().isConnected());
        // Run last, after both switches, so the final layout of the page is the one checked.
        QVERIFY(test::accessibilityProblems(fx().window.get()).isEmpty());
    }

    // What is typed is stored as typed; the store makes an address of it at the next connect.
    void addressIsStoredAsTypedAndNormalisedOnConnect()
    {
        fx().harness.makeStore();
        fx().open(false);
        auto *field = fx().find<QLineEdit>(u"settings-server-url"_s);
        QCOMPARE(field->text(), fx().harness.host.baseUrl().toString());
        QCOMPARE(field->placeholderText(), u"http://127.0.0.1:3080"_s);
        const QString typed = u"  127.0.0.1:%1/ "_s.arg(fx().harness.host.port());
        test::typeInto(field, typed);
        QCOMPARE(fx().store()->connectionSettings()->serverURLString(), typed);
        QCOMPARE(fx().harness.openSettings()->value(u"nbd.serverURL"_s).toString(), typed);
        // Typing alone sends nothing; the address is read only at connect.
        QCOMPARE(fx().harness.requestCount(u"host.describe"_s), 0);
        // Set through the fields' accessible interface (a screen reader, an automation tool),
        // stored the same; the address is put back as typed afterwards.
        auto *path = fx().find<QLineEdit>(u"settings-executable-path"_s);
        // A value set through the accessible interface reaches the store just like typing does.
        QAccessible::queryAccessibleInterface(path)->setText(QAccessible::Value, u"/opt/nbd/bin/nbd"_s);
        QCOMPARE(fx().store()->connectionSettings()->nbdExecutablePath(), u"/opt/nbd/bin/nbd"_s);
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(field);
        // Replacing from 0 to the character count swaps out the whole text, not just a part of it.
        face->editableTextInterface()->replaceText(0, face->textInterface()->characterCount(), u"http://x.invalid"_s);
        QCOMPARE(fx().store()->connectionSettings()->serverURLString(), u"http://x.invalid"_s);
        // The typed address is put back so that the connect below reaches the simulated host.
        face->setText(QAccessible::Value, typed);
        QCOMPARE(fx().store()->connectionSettings()->serverURLString(), typed);

        auto *button = fx().find<QPushButton>(u"settings-connect-button"_s);
        QCOMPARE(button->text(), u"连接"_s);
        test::click(button);
        fx().harness.waitForStreams();
        // The stored text stays untrimmed, yet the connection ends up at the host's base URL, so
        // the blanks, the missing scheme and the slash are all resolved at connect time.
        QCOMPARE(fx().store()->connection()->baseURL(), std::optional<QUrl>(fx().harness.host.baseUrl()));
        QCOMPARE(button->text(), u"断开"_s);
        QCOMPARE(fx().find<QLabel>(u"settings-connection-phase"_s)->text(), u"已连接"_s);
    }

    // A failed connect shows the phase and, under it, the bare message in red; one click retries.
    void failedPhaseShowsTwoLines()
    {
        fx().harness.makeStore();
        fx().open(false);
        // The space makes the address unusable; the phase is read right after the click without
        // waiting, so this failure is reached without any request.
        test::typeInto(fx().find<QLineEdit>(u"settings-server-url"_s), u"http://exa mple"_s);
        auto *button = fx().find<QPushButton>(u"settings-connect-button"_s);
        test::click(button);
        const ConnectionPhase phase = fx().store()->connection()->phase();
        QCOMPARE(phase.kind(), ConnectionPhase::Kind::Failed);
        auto *failure = fx().find<ThemedLabel>(u"settings-connection-failure"_s);
        // The phase label adds the "连接失败：" prefix, while the failure label below it shows the
        // message alone.
        QCOMPARE(fx().find<QLabel>(u"settings-connection-phase"_s)->text(), u"连接失败："_s + phase.message());
        QVERIFY(failure->isVisible());
        QCOMPARE(failure->text(), phase.message());
        QCOMPARE(failure->toneColor(), Theme::systemRed());
        QCOMPARE(button->text(), u"连接"_s);

        // A good address and a second click are enough to retry, and a successful connect hides
        // the failure line.
        test::typeInto(fx().find<QLineEdit>(u"settings-server-url"_s), fx().harness.host.baseUrl().toString());
        test::click(button);
        fx().harness.waitForStreams();
        QVERIFY(!failure->isVisible());
    }

    // Another user's process at the address on the first connect: the page says so with a
    // button that connects only when pressed.
    void otherUsersListenerWaitsForTheButton()
    {
        // Starting a listener under uid 65534 needs root, so the case is skipped for other users.
        if (::geteuid() != 0)
            QSKIP("a listener of another user needs root to start: run as root to check that no request reaches it");
        test::ForeignListener foreign(u"127.0.0.1"_s);
        // Port 0 means the foreign listener never bound.
        QVERIFY2(foreign.port() != 0, "the listener of uid 65534 did not start");
        const QUrl address(u"http://127.0.0.1:%1"_s.arg(foreign.port()));
        // The foreign address is seeded before the store is built, so the first connect targets
        // it.
        fx().harness.seed(u"nbd.serverURL"_s, address.toString());
        fx().harness.makeStore();
        fx().open(false);
        auto *trust = fx().find<QPushButton>(u"settings-trust-listener"_s);
        QVERIFY(!trust->isVisible());
        test::click(fx().find<QPushButton>(u"settings-connect-button"_s));
        // The ownership check can take a while, hence the 20-second wait.
        QTRY_VERIFY_WITH_TIMEOUT(trust->isVisible(), 20000);
        const ConnectionSettings::OtherUsersListener listener{address, test::ForeignListener::kUid};
        QCOMPARE(fx().find<ThemedLabel>(u"settings-connection-failure"_s)->text(),
                 ConnectionSettings::otherUsersListenerMessage(listener));
        QCOMPARE(trust->text(), u"仍然连接"_s);
        QVERIFY(test::accessibilityProblems(fx().window.get()).isEmpty());
        std::optional<QByteArray> seen = foreign.connectionsSoFar(QHostAddress(QHostAddress::LocalHost));
        QVERIFY(seen);
        // Before the button is pressed the listener may have been connected to, but it must have
        // seen no bytes; the collected data is printed if it has.
        QVERIFY2(test::ForeignListener::onlyUnusedConnections(*seen), seen->constData());

        test::click(trust);
        // Pressing clears the flagged listener and starts connecting at once, before any reply.
        QVERIFY(!fx().store()->connectionSettings()->otherUsersListener());
        QCOMPARE(fx().store()->connection()->phase(), ConnectionPhase::connecting());
        QVERIFY(!trust->isVisible());
        // That process reads the request's first byte and hangs up.
        QTRY_COMPARE_WITH_TIMEOUT(fx().store()->connection()->phase().kind(), ConnectionPhase::Kind::Failed, 20000);
        QVERIFY(!trust->isVisible());
        seen = foreign.connectionsSoFar(QHostAddress(QHostAddress::LocalHost));
        QVERIFY(seen);
        QVERIFY2(seen->contains('P'), seen->constData()); // the describe went there
    }

    // clang-format off
    void hostDescriptionRows_data()
    {
        QTest::addColumn<JSONValue>("description");
        QTest::addColumn<QStringList>("rows");
        // The base description carries neither provider nor model; each row adds one or both of
        // them.
        const JSONValue base = JSONValue::object(
            {{u"version"_s, u"1.2.3"_s}, {u"cwd"_s, u"/srv/work"_s}, {u"attachedSessions"_s, 0}, {u"canOpenPath"_s, true}});
        // Only when both are present is a combined row shown, joined with " · "; either one alone
        // adds no row.
        QTest::newRow("both") << base.with(u"provider"_s, u"acme"_s).with(u"model"_s, u"m-1"_s)
                              << QStringList{u"1.2.3"_s, u"/srv/work"_s, u"acme · m-1"_s};
        QTest::newRow("provider only") << base.with(u"provider"_s, u"acme"_s) << QStringList{u"1.2.3"_s, u"/srv/work"_s};
        QTest::newRow("model only") << base.with(u"model"_s, u"m-1"_s) << QStringList{u"1.2.3"_s, u"/srv/work"_s};
        QTest::newRow("neither") << base << QStringList{u"1.2.3"_s, u"/srv/work"_s};
    }
    // clang-format on

    // The status section holds only the status row until the host has described itself, and
    // again after "断开".
    void hostDescriptionRows()
    {
        QFETCH(JSONValue, description);
        QFETCH(QStringList, rows);
        fx().harness.host.setHostDescription(description);
        fx().harness.makeStore();
        fx().open(false);
        auto *status = fx().find<FormSection>(u"settings-status-section"_s);
        // Before connecting, the status section holds just the phase row.
        QCOMPARE(status->rowCount(), 1);
        QVERIFY(hostRows().isEmpty());
        test::click(fx().find<QPushButton>(u"settings-connect-button"_s));
        fx().harness.waitForStreams();
        QCOMPARE(hostRows(), rows);
        // For the "both" row this is 1 + 3 = 4; for the others it is 1 + 2 = 3.
        QCOMPARE(status->rowCount(), 1 + rows.size());
        QVERIFY(test::accessibilityProblems(fx().window.get()).isEmpty());

        auto *button = fx().find<QPushButton>(u"settings-connect-button"_s);
        QCOMPARE(button->text(), u"断开"_s);
        test::click(button);
        QCOMPARE(fx().store()->connection()->phase().kind(), ConnectionPhase::Kind::Disconnected);
        // Disconnecting removes the host rows again and leaves the single phase row.
        QCOMPARE(status->rowCount(), 1);
        QVERIFY(hostRows().isEmpty());
        QCOMPARE(button->text(), u"连接"_s);
    }

    // "检测" shows where the executable is, in green, or "未找到 nbd" in red; the configured
    // path stays as it was either way.
    void detectShowsTheExecutable()
    {
        openEmbedded();
        auto *field = fx().find<QLineEdit>(u"settings-executable-path"_s);
        auto *detect = fx().find<QPushButton>(u"settings-detect-button"_s);
        auto *result = fx().find<ThemedLabel>(u"settings-detect-result"_s);
        QVERIFY(!result->isVisible());
        QCOMPARE(field->placeholderText(), u"留空则自动检测(登录 shell PATH)"_s);

        // The path is padded with blanks; it is stored as typed, while detection reports the bare
        // path.
        const QString typed = u" "_s + simExecutable() + u"  "_s;
        test::typeInto(field, typed);
        QCOMPARE(fx().store()->connectionSettings()->nbdExecutablePath(), typed);
        test::click(detect);
        QTRY_VERIFY(result->isVisible());
        const auto *page = qobject_cast<ConnectionSettingsTab *>(fx().view->page());
        // foundLabel of the unpadded path must equal the page's result, so detection works on the
        // trimmed text.
        QCOMPARE(page->detectResult(), std::optional(ConnectionSettingsTab::foundLabel(simExecutable())));
        QVERIFY(result->text().startsWith(u"已找到"_s));
        QVERIFY(result->text().endsWith(simExecutable()));
        QCOMPARE(result->toneColor(), Theme::success());
        QCOMPARE(fx().store()->connectionSettings()->nbdExecutablePath(), typed);

        test::typeInto(field, u"/nonexistent/nbd"_s);
        test::click(detect);
        // The old result is hidden at the click itself, before the new lookup ends.
        QVERIFY(!result->isVisible()); // cleared while looking
        QTRY_VERIFY(result->isVisible());
        QCOMPARE(result->text(), u"未找到 nbd"_s);
        QCOMPARE(result->toneColor(), Theme::systemRed());
        QCOMPARE(fx().store()->connectionSettings()->nbdExecutablePath(), u"/nonexistent/nbd"_s);
        // The lookup said why in the host log, which the page shows.
        QTRY_VERIFY(fx().find<QPlainTextEdit>(u"settings-host-log"_s)->toPlainText().contains(u"/nonexistent/nbd"_s));
    }

    // The log shows the process manager's lines, the newest 300; a reader's scroll position
    // stays put while lines arrive. "重启内置 NBD" stops the launched host and connects again.
    void logAndRestart()
    {
        QTemporaryDir dir;
        const QString wrapper = dir.filePath(u"nbd"_s);
        {
            QFile script(wrapper);
            QVERIFY(script.open(QIODevice::WriteOnly));
            // The wrapper makes the simulator print 400 lines and passes all arguments on
            // unchanged.
            script.write("#!/bin/sh\nNBD_SIM_OUTPUT_LINES=400 exec '" + simExecutable().toUtf8() + "' \"$@\"\n");
            script.close();
            // The owner-only execute bit lets the process manager run the script; the file is
            // closed before its permissions change.
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        openEmbedded();
        test::typeInto(fx().find<QLineEdit>(u"settings-executable-path"_s), wrapper);
        auto *log = fx().find<QPlainTextEdit>(u"settings-host-log"_s);
        QCOMPARE(log->height(), 160);
        QVERIFY(log->toPlainText().isEmpty());
        test::click(fx().find<QPushButton>(u"settings-connect-button"_s));
        QTRY_VERIFY_WITH_TIMEOUT(fx().store()->connection()->phase().isConnected(), 20000);
        const QStringList lines = fx().store()->nbdProcess()->logLines();
        // Of the 400 lines printed, the process manager keeps only the newest 300.
        QCOMPARE(lines.size(), 300);
        QTRY_COMPARE(log->toPlainText(), lines.join(u'\n'));
        QCOMPARE(log->document()->blockCount(), 300);
        QVERIFY(!log->toPlainText().contains(u"nbd-sim output line 1\n"_s));
        QVERIFY(log->toPlainText().contains(u"nbd-sim output line 400"_s));

        // Scrolling to the top stands for a reader looking at older lines while new ones arrive.
        log->verticalScrollBar()->setValue(0);
        // A lookup of a path that is not executable writes to the log.
        auto *path = fx().find<QLineEdit>(u"settings-executable-path"_s);
        test::typeInto(path, u"/nonexistent/nbd"_s);
        test::click(fx().find<QPushButton>(u"settings-detect-button"_s));
        QTRY_VERIFY(fx().find<QLabel>(u"settings-detect-result"_s)->isVisible());
        // The wrapper path is restored so that the restart below launches it again.
        test::typeInto(path, wrapper);
        // The failed lookup changed the log, and the view follows that change without moving its
        // scroll position.
        QVERIFY(fx().store()->nbdProcess()->logLines() != lines);
        QCOMPARE(log->toPlainText(), fx().store()->nbdProcess()->logLines().join(u'\n'));
        QCOMPARE(log->verticalScrollBar()->value(), 0);

        // Restart: disconnect (the launched host is stopped, the lists empty), then connect.
        auto *restart = fx().find<QPushButton>(u"settings-restart-host"_s);
        const QUrl before = *fx().store()->connection()->baseURL();
        test::click(restart);
        // Right after the click the connection is down and the session list is empty.
        QVERIFY(!fx().store()->connection()->phase().isConnected());
        QVERIFY(fx().store()->sessions()->sessions().empty());
        QTRY_VERIFY_WITH_TIMEOUT(fx().store()->connection()->phase().isConnected(), 20000);
        // A different base URL after the restart shows that the host now running is not the one
        // from before.
        QVERIFY(fx().store()->connection()->baseURL() != std::optional(before));
        QVERIFY(test::accessibilityProblems(fx().window.get()).isEmpty());
    }
};

NBD_GUI_TEST_MAIN(tst_ConnectionSettings)
#include "tst_connectionsettings.moc"
