#include "GuiTestMain.h"
#include "LaunchedApp.h"
#include "App/AppDelegate.h"
#include "App/MainWindow.h"
#include "App/NativeApp.h"
#include "Store/WorkspaceTerminalModel.h"
#include "Store/AppModel.h"
#include "System/DesktopIntegration.h"
#include "UI/Conversation/ConversationView.h"
#include "UI/QuickAsk/QuickAskCoordinator.h"
#include "UI/QuickAsk/QuickAskHUDView.h"
#include "UI/QuickAsk/QuickAskPanel.h"

#include <QAbstractButton>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QtTest>

#include <functional>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

class tst_AppEntry : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void startSequenceHandsTheStoreToTheDelegate()
    {
        AppDelegate delegate;
        QVERIFY(!delegate.appModel);
        nbd_nativeApp entry(&delegate, false);
        QCOMPARE(delegate.appModel, entry.appModel());
        QCOMPARE(delegate.approvalNotificationCoordinator, entry.approvalNotificationCoordinator());
        QVERIFY(!delegate.quickAskCoordinator());

        entry.openQuickAsk(); // before launching has finished: nothing happens

        delegate.applicationWillFinishLaunching();
        QVERIFY(!QApplication::windowIcon().isNull());
        entry.showScenes();
        QVERIFY(entry.mainWindow());
        QCOMPARE(entry.mainWindow()->objectName(), u"main"_s);
        // Offscreen there is no tray: closing the main window must quit.
        QVERIFY(QApplication::quitOnLastWindowClosed());

        // Offscreen has no X11 connection: the hot key fails, is logged once, and Quick Ask
        // stays reachable from the tray.
        QTest::ignoreMessage(QtWarningMsg,
                             "Quick Ask hot key unavailable: 全局快捷键 Ctrl+Alt+Space 不可用：当前会话没有 X11 显示");
        delegate.applicationDidFinishLaunching();
        QVERIFY(delegate.quickAskCoordinator());
        QVERIFY(!delegate.quickAskCoordinator()->isHotKeyRegistered());
        QVERIFY(entry.approvalNotificationCoordinator()->isStarted());
        entry.openQuickAsk();
        QVERIFY(delegate.quickAskCoordinator()->isPanelVisible());

        delegate.applicationWillTerminate();
        QVERIFY(!delegate.quickAskCoordinator()->isPanelVisible());
        QVERIFY(delegate.quickAskCoordinator()->isStopped());
        QCOMPARE(entry.appModel()->nbdProcess()->phase().kind, NBDProcessManager::Phase::Kind::Idle);
    }

    // A left click on the tray icon brings the main window back, also after it was closed;
    // the context click only opens the menu.
    void trayClickShowsTheMainWindow()
    {
        AppDelegate delegate;
        nbd_nativeApp entry(&delegate, false);
        entry.showScenes();
        entry.createTray(); // offscreen has no tray: build it as on a desktop with one
        QSystemTrayIcon *tray = entry.tray();
        QVERIFY(tray && tray->contextMenu());
        QPointer<MainWindow> window = entry.mainWindow();
        window->hide();
        Q_EMIT tray->activated(QSystemTrayIcon::Context);
        QVERIFY(!window->isVisible());
        Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
        QVERIFY(window->isVisible());

        window->close();
        QTRY_VERIFY(!window); // closed windows are deleted; with a tray the app goes on
        Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
        QVERIFY(entry.mainWindow() && entry.mainWindow()->isVisible());
    }

    // A command started in the terminal, and a job started with "&", run on while the window is
    // closed to the tray, three times over; each window that comes back shows them: what they
    // wrote before and meanwhile, and the stop button, which stops the command and then the job.
    // A command that ends while no window is there is shown ended by the next one.
    void terminalCommandStaysWithinReachAfterTheWindowWasClosed()
    {
        QTemporaryDir dir;
        AppDelegate delegate;
        nbd_nativeApp entry(&delegate, false);
        entry.showScenes();
        entry.createTray(); // offscreen has no tray: build it as on a desktop with one
        QPointer<MainWindow> window = entry.mainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        window->findChild<QAction *>(u"workspace-terminal-command"_s)->trigger();
        auto *input = window->findChild<QLineEdit *>(u"workspace-terminal-input"_s);
        QVERIFY(input);
        QTest::keyClicks(input, u"cd "_s + dir.path());
        QTest::keyClick(input, Qt::Key_Return);
        QTest::keyClicks(input, u"(echo job-started; while :; do sleep 0.02; done) &"_s);
        QTest::keyClick(input, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(entry.terminal()->hasJobs() && !entry.terminal()->isRunning(), 20000);
        // A server that says when it starts, and once more each time a window has gone, and runs
        // until it is stopped.
        QTest::keyClicks(input, u"echo serving; n=0; while :; do if [ -e gone ]; then rm gone; n=$((n+1)); "
                                u"echo still-serving-$n; fi; sleep 0.02; done"_s);
        QTest::keyClick(input, Qt::Key_Return);
        auto *output = window->findChild<QPlainTextEdit *>(u"workspace-terminal-output"_s);
        QTRY_VERIFY_WITH_TIMEOUT(output->toPlainText().contains(u"serving"_s), 20000);

        const auto printed = [&entry] {
            QString all;
            for (const TerminalRecord &record : entry.terminal()->records())
                all += record.text;
            return all;
        };
        // Closes the window, lets `done` happen meanwhile, brings the window back from the tray
        // and shows its terminal.
        const auto closeAndReopen = [&](const std::function<void()> &meanwhile) -> MainWindow * {
            QPointer<MainWindow> closing = entry.mainWindow();
            closing->close();
            if (!QTest::qWaitFor([&] { return !closing; }))
                return nullptr;
            meanwhile();
            Q_EMIT entry.tray()->activated(QSystemTrayIcon::Trigger);
            MainWindow *reopened = entry.mainWindow();
            if (!reopened || !reopened->isVisible() || !QTest::qWaitForWindowExposed(reopened))
                return nullptr;
            reopened->findChild<QAction *>(u"workspace-terminal-command"_s)->trigger();
            return reopened;
        };
        MainWindow *reopened = nullptr;
        QAbstractButton *stop = nullptr;
        for (int round = 1; round <= 3; ++round) {
            const QString said = u"still-serving-%1"_s.arg(round);
            reopened = closeAndReopen([&] {
                QVERIFY(QFile(QDir(dir.path()).filePath(u"gone"_s)).open(QIODevice::WriteOnly));
                QTRY_VERIFY2_WITH_TIMEOUT(printed().contains(said), qPrintable(printed()), 20000);
            });
            if (QTest::currentTestFailed())
                return;
            QVERIFY2(reopened, qPrintable(said));
            output = reopened->findChild<QPlainTextEdit *>(u"workspace-terminal-output"_s);
            QVERIFY(output);
            QTRY_VERIFY(output->toPlainText().contains(u"job-started"_s));
            QTRY_VERIFY(output->toPlainText().contains(u"serving\n"_s));
            QTRY_VERIFY2(output->toPlainText().contains(said), qPrintable(output->toPlainText()));
            stop = reopened->findChild<QAbstractButton *>(u"workspace-terminal-stop"_s);
            QTRY_VERIFY(stop && stop->isVisible());
            QVERIFY(!reopened->findChild<QLineEdit *>(u"workspace-terminal-input"_s)->isEnabled());
        }
        QTest::mouseClick(stop, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(output->toPlainText().contains(u"进程退出，状态码 "_s), 20000);
        QVERIFY(!entry.terminal()->isRunning());
        // The job is still there, and so is the button; the field takes commands again.
        QVERIFY(entry.terminal()->hasJobs());
        input = reopened->findChild<QLineEdit *>(u"workspace-terminal-input"_s);
        QTRY_VERIFY(input->isEnabled());
        QVERIFY(stop->isVisible());
        QTest::mouseClick(stop, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!entry.terminal()->hasJobs(), 20000);
        QTRY_VERIFY(!stop->isVisible());

        // A command that ends while the window is away: the next window shows its last words
        // and its end (a status of its own, which is told), and takes commands.
        QTest::keyClicks(input, u"while [ ! -e end ]; do sleep 0.02; done; echo ended-unseen; exit 3"_s);
        QTest::keyClick(input, Qt::Key_Return);
        QTRY_VERIFY(entry.terminal()->isRunning());
        const qsizetype exits = printed().count(u"进程退出"_s);
        reopened = closeAndReopen([&] {
            QVERIFY(QFile(QDir(dir.path()).filePath(u"end"_s)).open(QIODevice::WriteOnly));
            QTRY_VERIFY_WITH_TIMEOUT(!entry.terminal()->isRunning(), 20000);
        });
        QVERIFY(reopened);
        QCOMPARE(printed().count(u"进程退出"_s), exits + 1);
        output = reopened->findChild<QPlainTextEdit *>(u"workspace-terminal-output"_s);
        QTRY_VERIFY2(output->toPlainText().contains(u"ended-unseen"_s), qPrintable(output->toPlainText()));
        QTRY_VERIFY2(output->toPlainText().count(u"进程退出，状态码 3"_s) == 1, qPrintable(output->toPlainText()));
        QVERIFY(reopened->findChild<QLineEdit *>(u"workspace-terminal-input"_s)->isEnabled());
        QVERIFY(!reopened->findChild<QAbstractButton *>(u"workspace-terminal-stop"_s)->isVisible());
    }

    void settingsOpensOneWindow()
    {
        AppDelegate delegate;
        nbd_nativeApp entry(&delegate, false);
        entry.openSettings();
        QWidget *first = entry.settingsWindow();
        QVERIFY(first && first->isVisible());
        entry.openSettings();
        QCOMPARE(entry.settingsWindow(), first);
    }

    // Escape closes the Settings window as it closes a Linux dialog, and so does Ctrl+W; keys
    // typed into its fields are not taken for it.
    // clang-format off
    void settingsClosesFromTheKeyboard_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::newRow("Escape") << int(Qt::Key_Escape) << Qt::KeyboardModifiers();
        QTest::newRow("Ctrl+W") << int(Qt::Key_W) << Qt::KeyboardModifiers(Qt::ControlModifier);
    }
    // clang-format on
    void settingsClosesFromTheKeyboard()
    {
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        AppDelegate delegate;
        nbd_nativeApp entry(&delegate, false);
        entry.openSettings();
        QPointer<QWidget> window = entry.settingsWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QWidget *focus = window->focusWidget() ? window->focusWidget() : window.data();
        QTest::keyClick(focus, Qt::Key_W);
        QVERIFY(window && window->isVisible());
        QTest::keyClick(focus, Qt::Key(key), modifiers);
        QTRY_VERIFY(!window);
        QVERIFY(!entry.settingsWindow());
        entry.openSettings();
        QVERIFY(entry.settingsWindow() && entry.settingsWindow()->isVisible());
    }

    // With a tray, a question sent from Quick Ask after the main window was closed opens the
    // window again, on the session it made.
    void quickAskOpensTheClosedMainWindow()
    {
        test::LaunchedApp app;
        app.launchConnectedWithOneSession();
        if (QTest::currentTestFailed())
            return;
        app.entry->createTray(); // offscreen has no tray: build it as on a desktop with one
        QPointer<MainWindow> window = app.entry->mainWindow();
        window->close();
        QTRY_VERIFY(!window);
        QVERIFY(!app.entry->mainWindow());

        app.quickAsk()->show();
        QuickAskHUDView *view = app.quickAskView();
        QTRY_VERIFY(view->questionField()->hasFocus());
        QTest::keyClicks(view->questionField(), u"Where is the window?"_s);
        QTest::keyClick(view->questionField(), Qt::Key_Return);
        QTRY_COMPARE(app.host.requests(u"session.prompt"_s).size(), qsizetype(1));
        const QString created = test::sessionIdOf(app.host.requests(u"session.prompt"_s).first());
        QTRY_VERIFY(app.entry->mainWindow());
        MainWindow *reopened = app.entry->mainWindow();
        QTRY_VERIFY(reopened->isVisible());
        QCOMPARE(app.store()->selection()->selectedSessionId(), std::optional<QString>(created));
        auto *conversation = reopened->findChild<ConversationView *>();
        QVERIFY(conversation);
        QTRY_VERIFY(conversation->shownSession() && conversation->shownSession()->sessionId() == created);
    }
};

NBD_GUI_TEST_MAIN(tst_AppEntry)
#include "tst_appentry.moc"
