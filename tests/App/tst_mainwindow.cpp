#include "AccessibilityWalk.h"
#include "AppModelTestSupport.h"
#include "GuiTestMain.h"
#include "SimSessions.h"
#include "App/ContentView.h"
#include "App/MainWindow.h"
#include "UI/Settings/SettingsSection.h"
#include "Store/AppModel.h"
#include "UI/Shared/Theme.h"
#include "UI/Sidebar/SidebarRowViews.h"
#include "UI/Sidebar/SidebarView.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QDialog>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

class tst_MainWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<AppModel> m_store;
    std::unique_ptr<MainWindow> m_window;
    int m_settingsOpened = 0;
    int m_quits = 0;

    void showWindow(AppModel *store)
    {
        m_window = std::make_unique<MainWindow>(
            store, [this] { ++m_settingsOpened; }, nullptr, [this] { ++m_quits; });
        m_window->resize(1280, 820);
        m_window->show();
        QApplication::setActiveWindow(m_window.get());
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    }

    // Lets the window's collapse and show/hide animations finish.
    bool settle() const
    {
        ContentView *content = m_window->content();
        return QTest::qWaitFor([content] { return !content->isAnimating(); }, 5000);
    }

    QAbstractButton *button(const QString &name) const { return m_window->findChild<QAbstractButton *>(name); }

private Q_SLOTS:
    void init()
    {
        m_settingsOpened = 0;
        m_quits = 0;
        auto settings = std::make_unique<QSettings>(m_dir.filePath(u"settings.ini"_s), QSettings::IniFormat);
        m_store = std::make_unique<AppModel>(std::move(settings), false);
        showWindow(m_store.get());
    }

    void cleanup()
    {
        m_window.reset();
        m_store.reset();
    }

    void identityAndMinimumSize()
    {
        QCOMPARE(m_window->objectName(), u"main"_s);
        QCOMPARE(m_window->windowTitle(), u"Nimbrel Deck"_s);
        m_window->resize(400, 300);
        QVERIFY(m_window->width() >= 1080);
        QVERIFY(m_window->height() >= 680);
    }

    void oneActionPerShortcut()
    {
        QHash<QKeySequence, QString> seen;
        const auto actions = m_window->findChildren<QAction *>();
        for (QAction *action : actions) {
            if (action->shortcut().isEmpty())
                continue;
            QVERIFY2(!seen.contains(action->shortcut()), qPrintable(action->shortcut().toString()));
            seen.insert(action->shortcut(), action->text());
        }
        QCOMPARE(seen.size(), 8);
        QCOMPARE(seen.value(QKeySequence(Qt::CTRL | Qt::Key_N)), u"新建会话"_s);
        QCOMPARE(seen.value(QKeySequence(Qt::CTRL | Qt::Key_Q)), u"退出"_s);
        QCOMPARE(seen.value(QKeySequence(Qt::CTRL | Qt::Key_Comma)), u"设置…"_s);
    }

    // Settings and Quit sit in the first menu, Quit last; their shortcuts reach them.
    void quitAndSettingsInTheFirstMenu()
    {
        const QList<QAction *> menus = m_window->menuBar()->actions();
        QVERIFY(!menus.isEmpty());
        QList<QAction *> items = menus.first()->menu()->actions();
        items.removeIf([](QAction *a) { return a->isSeparator(); });
        QCOMPARE(items.last()->objectName(), u"quit-command"_s);
        QVERIFY(std::any_of(items.begin(), items.end(),
                            [](QAction *a) { return a->objectName() == u"settings-command"_s; }));

        QTest::keySequence(m_window.get(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
        QCOMPARE(m_settingsOpened, 1);
        QCOMPARE(m_quits, 0);
        QTest::keySequence(m_window.get(), QKeySequence(Qt::CTRL | Qt::Key_Q));
        QCOMPARE(m_quits, 1);
    }

    // The restart of the launched host sits in the first menu while the client launches one,
    // and starts a connect like the Settings button does.
    void restartCommandFollowsTheLaunchMode()
    {
        QList<QAction *> items = m_window->menuBar()->actions().first()->menu()->actions();
        const auto restart = std::find_if(items.begin(), items.end(),
                                          [](QAction *a) { return a->objectName() == u"restart-host-command"_s; });
        QVERIFY(restart != items.end());
        QCOMPARE((*restart)->text(), u"重启内置 NBD"_s);
        ConnectionSettings *connection = m_store->connectionSettings();
        connection->setLaunchMode(LaunchMode::External);
        QVERIFY(!(*restart)->isVisible());
        connection->setLaunchMode(LaunchMode::Embedded);
        QVERIFY((*restart)->isVisible());

        // No host of this machine is attached to, and none is found to launch.
        connection->setHostLookup(
            [](QList<QUrl>, CancelToken) -> QCoro::Task<std::optional<QUrl>> { co_return std::nullopt; });
        connection->setNbdExecutablePath(m_dir.filePath(u"missing-nbd"_s));
        (*restart)->trigger();
        QCOMPARE(m_store->connection()->phase().kind(), ConnectionPhase::Kind::Connecting);
    }

    // Every animated part of the window, toggled several times in a row with motion on, by
    // the keyboard and by clicks, letting each animation end and cutting others short.
    void animatedPanelsToggleRepeatedly()
    {
        ContentView *content = m_window->content();
        const QKeySequence terminal(Qt::CTRL | Qt::Key_QuoteLeft);
        for (int i = 0; i < 4; ++i) {
            QTest::keySequence(m_window.get(), terminal);
            QVERIFY(content->isAnimating());
            QVERIFY(settle());
        }
        for (int i = 0; i < 3; ++i)
            QTest::keySequence(m_window.get(), terminal);
        QVERIFY(settle());
        QVERIFY(content->terminalVisible());

        QAbstractButton *tools = button(u"workspace-tools-toggle"_s);
        QVERIFY(tools);
        for (int i = 0; i < 4; ++i) {
            QTest::mouseClick(tools, Qt::LeftButton);
            QVERIFY(content->isAnimating());
            QVERIFY(settle());
        }
        QVERIFY(!content->rightSidebarVisible());
        QTest::keySequence(m_window.get(), QKeySequence(Qt::CTRL | Qt::Key_T));
        QVERIFY(settle());
        QVERIFY(content->rightSidebarVisible());

        for (int i = 0; i < 3; ++i) {
            QTest::mouseClick(button(u"sidebar-collapse"_s), Qt::LeftButton);
            QVERIFY(content->sidebarCollapsed());
            QVERIFY(settle());
            QTest::mouseClick(button(u"rail-expand"_s), Qt::LeftButton, {}, QPoint(18, 18));
            QVERIFY(!content->sidebarCollapsed());
            QVERIFY(settle());
        }
        QCOMPARE(m_window->findChild<QWidget *>(u"conversation"_s)->x(), 281);
    }

    // A keyboard user folds the sidebar and opens it again by Tab and Space alone: the focus
    // follows the fold onto the rail's expand button and back, showing on each.
    void sidebarFoldsAndOpensFromTheKeyboard()
    {
        ContentView *content = m_window->content();
        QVERIFY(!content->sidebarCollapsed());
        QAbstractButton *collapse = button(u"sidebar-collapse"_s);
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        // Reached by Tab, as a keyboard user reaches it.
        for (int i = 0; i < 200 && QApplication::focusWidget() != collapse; ++i)
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : m_window.get(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), collapse);
        for (int round = 0; round < 2; ++round) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
            QVERIFY(content->sidebarCollapsed());
            QVERIFY(settle());
            QAbstractButton *expand = button(u"rail-expand"_s);
            QVERIFY(expand->isVisible());
            QCOMPARE(QApplication::focusWidget(), expand);
            const QImage focused = expand->grab().toImage();
            QTest::keyClick(expand, Qt::Key_Tab);
            QVERIFY(QApplication::focusWidget() != expand);
            QVERIFY2(expand->grab().toImage() != focused, "the rail's focus shows");
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
            QCOMPARE(QApplication::focusWidget(), expand);
            QTest::keyClick(expand, Qt::Key_Space);
            QVERIFY(!content->sidebarCollapsed());
            QVERIFY(settle());
            QCOMPARE(QApplication::focusWidget(), collapse);
        }
    }

    // "展开并搜索" on the rail opens the sidebar with the search field ready for typing.
    void railSearchFocusesTheField()
    {
        ContentView *content = m_window->content();
        content->collapseSidebar();
        QVERIFY(settle());
        QTest::mouseClick(button(u"rail-search"_s), Qt::LeftButton, {}, QPoint(18, 18));
        QVERIFY(content->sidebarSearchVisible());
        auto *field = m_window->findChild<QLineEdit *>(u"sidebar-search-field"_s);
        QVERIFY(field);
        QTRY_COMPARE(QApplication::focusWidget(), field);
        QTest::keyClicks(QApplication::focusWidget(), u"ab"_s);
        QCOMPARE(content->findChild<SidebarView *>()->searchText(), u"ab"_s);
    }

    // The window as a screen reader sees it, with the sidebar listing sessions of a host.
    // A window on a host with a workspace of two sessions, one without a workspace, and "b"
    // selected.
    AppModel *showPopulatedWindow(test::StoreHarness &h)
    {
        m_window.reset();
        auto session = [](QString id, double t, QString title, bool running) {
            auto s = test::session(id, t);
            s.title = title;
            s.running = running;
            return s;
        };
        h.world.addSession(session(u"a"_s, 1000, u"Alpha & <more>"_s, false));
        h.world.addSession(session(u"b"_s, 3000, u"Beta"_s, true));
        h.world.addSession(session(u"c"_s, 2000, u"Gamma"_s, false));
        h.world.addWorkspace({u"w1"_s, u"/src/one"_s, u"One"_s, {u"a"_s, u"b"_s}});
        AppModel *store = h.connected();
        showWindow(store);
        store->selection()->selectSession(u"b"_s);
        auto *sidebar = m_window->findChild<SidebarView *>();
        [&] {
            QTRY_COMPARE(sidebar->list()->rows().size(), size_t(5)); // header, two rows, "最近", one row
            QTRY_VERIFY(sidebar->list()->rows()[1].session() && sidebar->list()->rows()[1].session()->isSelected);
        }();
        return store;
    }

    void accessibleWithAPopulatedSidebar()
    {
        test::StoreHarness h;
        AppModel *store = showPopulatedWindow(h);
        if (QTest::currentTestFailed())
            return;
        auto *sidebar = m_window->findChild<SidebarView *>();

        const QStringList problems = test::accessibilityProblems(m_window.get());
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));

        // Rows tell their title and state; pressing one through accessibility selects it.
        QWidget *beta = m_window->findChild<QWidget *>(u"session-row-w1-b"_s);
        QVERIFY(beta);
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(beta);
        QCOMPARE(iface->text(QAccessible::Name), u"Beta"_s);
        QCOMPARE(iface->role(), QAccessible::ListItem);
        QVERIFY(iface->state().selected);
        QVERIFY(iface->state().busy);
        QWidget *alpha = m_window->findChild<QWidget *>(u"session-row-w1-a"_s);
        QAccessibleInterface *alphaIface = QAccessible::queryAccessibleInterface(alpha);
        QCOMPARE(alphaIface->text(QAccessible::Name), u"Alpha & <more>"_s);
        QVERIFY(!alphaIface->state().selected);
        QVERIFY(alphaIface->actionInterface());
        alphaIface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QTRY_COMPARE(store->selection()->selectedSessionId(), std::optional<QString>(u"a"_s));

        QWidget *header = m_window->findChild<QWidget *>(u"workspace-header-w1"_s);
        QAccessibleInterface *headerIface = QAccessible::queryAccessibleInterface(header);
        QCOMPARE(headerIface->text(QAccessible::Name), u"One"_s);
        QVERIFY(headerIface->state().expanded);
        headerIface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QTRY_VERIFY(!sidebar->collapsedWorkspaceIds().isEmpty());
        QVERIFY(QAccessible::queryAccessibleInterface(m_window->findChild<QWidget *>(u"workspace-header-w1"_s))
                    ->state()
                    .collapsed);

        for (const QString &name : {u"sidebar-new-session-button"_s, u"sidebar-settings-button"_s,
                                    u"sidebar-product-title"_s, u"sidebar-collapse"_s}) {
            QWidget *control = m_window->findChild<QWidget *>(name);
            QVERIFY2(control, qPrintable(name));
            QVERIFY2(!QAccessible::queryAccessibleInterface(control)->text(QAccessible::Name).isEmpty(),
                     qPrintable(name));
        }
        m_window.reset();
    }

    // Every stop of the Tab chain shows that it has the focus, in sight: its pixels change when
    // the focus comes and goes (light, or dark with NBD_APPEARANCE=dark). The same for the rows of the
    // new-session popover, which takes the focus when it opens and gives it back to its button.
    void everyTabStopShowsItsFocus()
    {
        QCOMPARE(Theme::isDark(), qgetenv("NBD_APPEARANCE") == "dark");
        test::StoreHarness h;
        // A transcript longer than the window, with controls in its rows above the visible part.
        for (int turn = 1; turn <= 12; ++turn) {
            const QString callId = u"b-c"_s + QString::number(turn);
            h.world.appendEvent(u"b"_s, sim::events::userMessage(u"b-m"_s + QString::number(turn), u"问题"_s));
            h.world.appendEvent(u"b"_s, sim::events::turnStart(turn));
            h.world.appendEvent(u"b"_s, sim::events::stepStart(turn, 1));
            h.world.appendEvent(u"b"_s, sim::events::toolCall(turn, 1, callId, u"bash"_s, u"{\"command\":\"ls\"}"_s));
            h.world.appendEvent(u"b"_s, sim::events::toolResult(turn, 1, callId, u"a\nb"_s));
            h.world.appendEvent(u"b"_s,
                                sim::events::assistantMessage(turn, 1, u"第 %1 轮\n\n一\n\n二\n\n三"_s.arg(turn)));
            h.world.appendEvent(u"b"_s, sim::events::turnEnd(turn));
        }
        showPopulatedWindow(h);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(settle());
        const auto name = [](const QWidget *w) {
            return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
        };
        // Tabs from `first` until the focus comes round again; every stop whose pixels do not
        // change with the focus is named in `unseen`.
        QStringList visited, unseen;
        const auto walk = [&](QWidget *window, QWidget *first, const std::function<void()> &next) {
            QWidget *at = first;
            for (int step = 0; step < 200; ++step) {
                visited << name(at);
                // Shown where the user looks: a row's control kept alive above or below the
                // visible part of a list is scrolled into sight.
                QRect sight = at->rect();
                for (const QWidget *w = at; !w->isWindow() && !sight.isEmpty(); w = w->parentWidget())
                    sight = sight.translated(w->pos()) & w->parentWidget()->rect();
                if (sight.isEmpty())
                    unseen << name(at) + u" (out of sight)"_s;
                const QImage focused = at->grab().toImage();
                next();
                QTRY_VERIFY2(QApplication::focusWidget() != at, qPrintable(u"the focus stays on "_s + name(at)));
                // A stop that holds the next one (a scroll area) is seen without any focus inside
                // it: the next one's own ring is not the container's.
                QWidget *inside = at->isAncestorOf(QApplication::focusWidget()) ? QApplication::focusWidget() : nullptr;
                if (inside)
                    inside->clearFocus();
                const QImage unfocused = at->grab().toImage();
                if (inside)
                    inside->setFocus(Qt::TabFocusReason);
                if (focused == unfocused)
                    unseen << name(at);
                at = QApplication::focusWidget();
                if (!at || at == first || !window->isAncestorOf(at))
                    return;
            }
            QFAIL("the Tab chain never comes round");
        };
        QWidget *newSession = m_window->findChild<QWidget *>(u"sidebar-new-session-button"_s);
        QVERIFY(newSession);
        QTest::keyClick(m_window.get(), Qt::Key_Tab);
        QTRY_VERIFY(QApplication::focusWidget());
        walk(m_window.get(), QApplication::focusWidget(), [&] { QTest::keyClick(m_window.get(), Qt::Key_Tab); });
        if (QTest::currentTestFailed())
            return;
        for (const QString &stop : {u"session-row-w1-a"_s, u"session-row-w1-b"_s, u"workspace-header-w1"_s,
                                    u"sidebar-new-session-button"_s, u"sidebar-settings-button"_s})
            QVERIFY2(visited.contains(stop), qPrintable(stop + u" is no Tab stop: "_s + visited.join(u", "_s)));
        QVERIFY2(unseen.isEmpty(), qPrintable(u"no focus seen on "_s + unseen.join(u", "_s)));

        // The popover, opened by a click while the keyboard is elsewhere: its first row has the
        // focus, Down walks the rows, Escape gives the focus to 新建会话.
        QVERIFY(QApplication::focusWidget() != newSession);
        QTest::mouseClick(newSession, Qt::LeftButton);
        QWidget *popover = nullptr;
        QTRY_VERIFY((popover = m_window->findChild<QWidget *>(u"new-session-workspace-popover"_s))
                    && popover->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(popover));
        QTRY_VERIFY(QApplication::focusWidget() && popover->isAncestorOf(QApplication::focusWidget()));
        QWidget *firstRow = QApplication::focusWidget();
        QCOMPARE(firstRow->objectName(), u"new-session-workspace-w1"_s);
        visited.clear();
        walk(popover, firstRow, [&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down); });
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(visited.size() >= 3, qPrintable(visited.join(u", "_s)));
        QVERIFY2(unseen.isEmpty(), qPrintable(u"no focus seen on "_s + unseen.join(u", "_s)));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!popover->isVisible());
        QTRY_COMPARE(QApplication::focusWidget(), newSession);

        // The Settings sheet, on its connection page: every stop, its scroll areas included.
        QTest::mouseClick(m_window->findChild<QWidget *>(u"sidebar-settings-button"_s), Qt::LeftButton);
        QDialog *sheet = nullptr;
        QTRY_VERIFY((sheet = m_window->findChild<QDialog *>(u"settings-sheet"_s)) && sheet->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        if (auto *connection = sheet->findChild<QAbstractButton *>(
                u"settings-section-"_s + settingsSectionRawValue(SettingsSection::Connection)))
            QTest::mouseClick(connection, Qt::LeftButton);
        QVERIFY(settle());
        QTest::keyClick(sheet, Qt::Key_Tab);
        QTRY_VERIFY(QApplication::focusWidget() && sheet->isAncestorOf(QApplication::focusWidget()));
        visited.clear();
        walk(sheet, QApplication::focusWidget(), [&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); });
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(unseen.isEmpty(), qPrintable(u"no focus seen in Settings on "_s + unseen.join(u", "_s)));
        sheet->reject();
        QTRY_VERIFY(!sheet->isVisible());

        // A dialog with a default button (确定), which looks chosen whether or not it has the
        // focus: the focus shows on it all the same.
        QDialog *dialog = openTextFieldDialog(m_window.get(), u"focus-dialog"_s, u"重命名"_s, u"输入新的标题"_s,
                                              u"标题"_s, 260, [](const QString &) {});
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QTRY_VERIFY(QApplication::focusWidget() && dialog->isAncestorOf(QApplication::focusWidget()));
        visited.clear();
        walk(dialog, QApplication::focusWidget(), [&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); });
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(visited.contains(u"dialog-confirm"_s), qPrintable(visited.join(u", "_s)));
        QVERIFY2(unseen.isEmpty(), qPrintable(u"no focus seen in the dialog on "_s + unseen.join(u", "_s)));
        // The walk saw 确定 after the focus left it for 取消, which takes the default's frame
        // from it. Seen with the focus in the field instead, where it is the default still,
        // only the focus tells the two apart.
        auto *confirm = dialog->findChild<QPushButton *>(u"dialog-confirm"_s);
        QVERIFY(confirm);
        QTRY_COMPARE(QApplication::focusWidget()->objectName(), u"rename-field"_s);
        QVERIFY(confirm->isDefault());
        const QImage unfocused = confirm->grab().toImage();
        for (int step = 0; step < 5 && QApplication::focusWidget() != confirm; ++step)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), confirm);
        QVERIFY(confirm->isDefault());
        QVERIFY2(confirm->grab().toImage() != unfocused, "确定 looks the same with and without the focus");
        dialog->reject();
    }

    // clang-format off
    void shortcutsTriggerTheirCommands_data()
    {
        QTest::addColumn<QKeySequence>("keys");
        QTest::addColumn<int>("tool"); // -1: the terminal dock
        QTest::newRow("review") << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_G) << int(WorkspaceTool::Review);
        QTest::newRow("terminal") << QKeySequence(Qt::CTRL | Qt::Key_QuoteLeft) << -1;
        QTest::newRow("browser") << QKeySequence(Qt::CTRL | Qt::Key_T) << int(WorkspaceTool::Browser);
        QTest::newRow("files") << QKeySequence(Qt::CTRL | Qt::Key_P) << int(WorkspaceTool::Files);
        QTest::newRow("side chat") << QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S) << int(WorkspaceTool::SideChat);
    }
    // clang-format on

    void shortcutsTriggerTheirCommands()
    {
        QFETCH(QKeySequence, keys);
        QFETCH(int, tool);
        ContentView *content = m_window->content();
        QTest::keySequence(m_window.get(), keys);
        if (tool < 0) {
            QVERIFY(content->terminalVisible());
            QVERIFY(content->workspaceToolTabs().tabs.empty());
            QTest::keySequence(m_window.get(), keys);
            QVERIFY(!content->terminalVisible());
            return;
        }
        QCOMPARE(content->workspaceToolTabs().tabs.size(), size_t(1));
        QCOMPARE(int(content->workspaceToolTabs().tabs[0].tool), tool);
        QVERIFY(content->rightSidebarVisible());
        QVERIFY(!content->terminalVisible());
    }

    void newSessionWithoutHostChangesNoLayout()
    {
        ContentView *content = m_window->content();
        QTest::keySequence(m_window.get(), QKeySequence(Qt::CTRL | Qt::Key_N));
        QVERIFY(content->workspaceToolTabs().tabs.empty());
        QVERIFY(!m_store->selection()->selectedSessionId().has_value());
    }
};

NBD_GUI_TEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
