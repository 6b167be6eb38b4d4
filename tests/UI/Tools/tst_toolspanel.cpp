// The tools panel in the main window: every tool from its menu shortcut, the launcher, the tab
// bar and the new-tool menu, driven by keys and clicks.
#include "AccessibilityWalk.h"
#include "GuiTestMain.h"
#include "RenderedWidget.h"

#include "App/ContentView.h"
#include "App/MainWindow.h"
#include "Store/AppModel.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Tools/ToolChrome.h"
#include "UI/Tools/WorkspaceBrowserView.h"
#include "UI/Tools/WorkspaceFileBrowserView.h"
#include "UI/Tools/WorkspaceReviewView.h"
#include "UI/Tools/WorkspaceSideChatView.h"
#include "UI/Tools/WorkspaceTerminalDock.h"
#include "UI/Tools/WorkspaceToolsView.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QToolButton>
#include <QWheelEvent>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

class ToolsPanelTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<AppModel> m_store;
    std::unique_ptr<MainWindow> m_window;

    // The content view owns the tool-tab state; the tests read tabs, selection and terminal
    // visibility from it rather than from the widgets.
    ContentView *content() { return m_window->content(); }
    // Looked up by object name on each call, so it still finds the panel of the window rebuilt by
    // each init().
    WorkspaceToolsView *panel() { return m_window->findChild<WorkspaceToolsView *>(u"workspace-tools"_s); }
    QWidget *selectedView()
    {
        const auto &tabs = content()->workspaceToolTabs();
        // selectedTabID is empty while the launcher is shown, so this is null then, and also when
        // the panel has no view for the selected tab.
        return tabs.selectedTabID ? panel()->toolView(*tabs.selectedTabID) : nullptr;
    }
    QWidget *chip(const QUuid &id)
    {
        // Each tab chip is named after its tab's id without braces, so a chip is found from the
        // model's tab id alone.
        return panel()->findChild<QWidget *>(u"workspace-tab-"_s + id.toString(QUuid::WithoutBraces));
    }
    void verifyAccessible()
    {
        // The terminal dock is not inside the panel, so it is found from the window and walked
        // separately when it exists.
        QStringList problems = nbd::test::accessibilityProblems(panel());
        if (auto *dock = m_window->findChild<QWidget *>(u"workspace-terminal"_s))
            problems += nbd::test::accessibilityProblems(dock);
        // All problems from both walks are joined into one failure message.
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u"; "_s)));
    }

private Q_SLOTS:
    // Each test gets a new model and window; the settings file sits in m_dir, which is declared
    // first and so outlives the model that reads it.
    void init()
    {
        auto settings = std::make_unique<QSettings>(m_dir.filePath(u"settings.ini"_s), QSettings::IniFormat);
        // The model takes ownership of the settings object.
        m_store = std::make_unique<AppModel>(std::move(settings), false);
        m_window = std::make_unique<MainWindow>(m_store.get(), std::function<void()>());
        m_window->resize(1280, 800);
        m_window->show();
        // Key sequences sent by the tests reach the window's shortcuts only once it is active,
        // hence the wait.
        QApplication::setActiveWindow(m_window.get());
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    }

    // The window is reset before the model because it was built with a raw pointer to the model.
    void cleanup()
    {
        m_window.reset();
        m_store.reset();
    }

    // The tabs as text: each tab's tool, the shown one marked; the launcher when none is.
    QString tabsState()
    {
        // For tabs titled A and B with B shown and the terminal closed, the result is "A,*B
        // shown"; with no tab selected it is "launcher A,B shown".
        const WorkspaceToolTabState &tabs = content()->workspaceToolTabs();
        QStringList out;
        for (const WorkspaceToolTab &tab : tabs.tabs)
            out << (tabs.selectedTabID == tab.id ? u"*"_s : QString()) + tab.title();
        return (tabs.selectedTabID ? QString() : u"launcher "_s) + out.join(u',')
               + (panel()->isVisible() ? u" shown"_s : u" hidden"_s)
               + (content()->terminalVisible() ? u" terminal"_s : QString());
    }

    // The panel's chrome (tab chips, back, new tool, the launcher's rows) does by its
    // accessibility action what its click does, from the launcher and from an open tab. The
    // tools' own content is checked by their tests.
    // clang-format off
    void actionsDoWhatClicksDo_data()
    {
        // One row checks from the launcher, the other from an open tab.
        QTest::addColumn<bool>("launcher");
        QTest::newRow("launcher") << true;
        QTest::newRow("a tab") << false;
    }
    // clang-format on

    void actionsDoWhatClicksDo()
    {
        QFETCH(bool, launcher);
        // The parity check reopens the window through open, reads state through state, and leaves
        // out any interface for which skip returns true.
        nbd::test::ActionParityCheck check;
        bool settled = true;
        check.open = [&]() -> QWidget * {
            // open starts from a fresh window each time, so every control is tried from the same
            // state.
            cleanup();
            init();
            // A files tab and then a review tab; the review is left selected.
            QTest::keySequence(m_window.get(), QKeySequence(Qt::CTRL | Qt::Key_P));
            QTest::keySequence(m_window.get(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_G));
            // The panel slides in: its controls are where a click finds them once it has.
            settled = settled && QTest::qWaitFor([&] {
                          return panel()->isVisible() && selectedView() && selectedView()->isVisible()
                                 && !content()->isAnimating();
                      });
            if (launcher) {
                // Back shows the launcher while both tabs stay open.
                QTest::mouseClick(panel()->findChild<QWidget *>(u"workspace-tool-back"_s), Qt::LeftButton);
                settled =
                    settled && QTest::qWaitFor([&] {
                        return !selectedView() && panel()->findChild<QWidget *>(u"workspace-launcher"_s)->isVisible();
                    });
            }
            // Lets pending layout and paint events run before the walk starts.
            QCoreApplication::processEvents();
            return m_window.get();
        };
        // Actions and clicks are compared through the tabs-and-terminal text, so a control counts
        // as changing something only if that text changes.
        check.state = [&] { return tabsState(); };
        check.skip = [&](QAccessibleInterface *iface) {
            auto *widget = qobject_cast<QWidget *>(iface->object());
            QWidget *shown = selectedView();
            // Skips anything that is not a widget, anything outside the panel, and the shown tool
            // view with its children, leaving only the panel's chrome.
            return !widget || !panel()->isAncestorOf(widget)
                   || (shown && (shown == widget || shown->isAncestorOf(widget)));
        };
        const nbd::test::ActionParityReport report = nbd::test::actionParity(check);
        QVERIFY(settled);
        QVERIFY2(report.problems.isEmpty(), qPrintable(report.problems.join(u'\n')));
        // At least three controls must have been exercised, and at least two of them must have
        // changed the state.
        QVERIFY2(report.controls.size() >= 3, qPrintable(report.controls.join(u'\n')));
        QVERIFY2(report.changed >= 2, qPrintable(report.controls.join(u'\n')));
    }

    void everyToolOpensFromItsShortcut()
    {
        // A fresh window starts with the panel hidden.
        QVERIFY(panel()->isHidden());
        QTest::keySequence(m_window.get(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_G));
        QTRY_VERIFY(panel()->isVisible());
        // The review shortcut opens the panel with a review tab selected.
        QVERIFY(qobject_cast<WorkspaceReviewView *>(selectedView()));
        QTRY_VERIFY(selectedView()->isVisible());

        QTest::keySequence(m_window.get(), QKeySequence(Qt::CTRL | Qt::Key_P));
        QVERIFY(qobject_cast<WorkspaceFileBrowserView *>(selectedView()));
        // The files tool is rooted at the selected working directory.
        QCOMPARE(qobject_cast<WorkspaceFileBrowserView *>(selectedView())->rootURL(),
                 content()->selectedWorkingDirectory());

        QTest::keySequence(m_window.get(), QKeySequence(Qt::CTRL | Qt::Key_T));
        QVERIFY(qobject_cast<WorkspaceBrowserView *>(selectedView()));

        QTest::keySequence(m_window.get(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S));
        // Each shortcut adds a tab and selects it, so selectedView() is always the tool just
        // opened.
        auto *chat = qobject_cast<WorkspaceSideChatView *>(selectedView());
        QVERIFY(chat);
        // Offline the detached session cannot be created: the failure shows with a retry.
        QTRY_VERIFY(chat->findChild<QLabel *>(u"workspace-side-chat-error"_s)->isVisible());
        // The side chat shows its creation error in that label, with this exact text.
        QCOMPARE(chat->findChild<QLabel *>(u"workspace-side-chat-error"_s)->text(), u"无法创建新的侧边会话"_s);

        // The terminal opens as a dock rather than a tab, so the count stays at the four tabs from
        // review, files, browser and side chat.
        QTest::keySequence(m_window.get(), QKeySequence(Qt::CTRL | Qt::Key_QuoteLeft));
        auto *dock = m_window->findChild<WorkspaceTerminalDock *>(u"workspace-terminal"_s);
        QTRY_VERIFY(dock->isVisible());
        QCOMPARE(content()->workspaceToolTabs().tabs.size(), size_t(4));
        // The height is polled because the dock may not reach it at once.
        QTRY_VERIFY(dock->height() > 100);
        verifyAccessible();
    }

    // The same tools from the menu bar's 工作区 menu, opened and picked with the mouse.
    void everyToolOpensFromTheWorkspaceMenu()
    {
        QMenuBar *bar = m_window->menuBar();
        QAction *workspace = nullptr;
        for (QAction *action : bar->actions()) {
            // The menu is found by its title; if two titles match, the last one wins.
            if (action->text() == u"工作区"_s)
                workspace = action;
        }
        QVERIFY(workspace && workspace->menu());
        auto pick = [&](const QString &objectName) {
            // Clicking the bar item's centre opens its menu as a popup.
            QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(workspace).center());
            QMenu *menu = nullptr;
            // The assignment inside the condition keeps the popup once it appears.
            QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())));
            QVERIFY(QTest::qWaitForWindowExposed(menu));
            // If the action is not a child of the menu, it is looked for among the menu's actions
            // by object name.
            QAction *command = menu->findChild<QAction *>(objectName);
            if (!command) {
                for (QAction *action : menu->actions()) {
                    if (action->objectName() == objectName)
                        command = action;
                }
            }
            QVERIFY2(command, qPrintable(objectName));
            // An empty text would give nothing visible to click.
            QVERIFY(!command->text().isEmpty());
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(command).center());
            // The menu must be closed before the next pick clicks the bar again.
            QTRY_VERIFY(!QApplication::activePopupWidget());
        };

        pick(u"workspace-review-command"_s);
        QTRY_VERIFY(panel()->isVisible());
        QVERIFY(qobject_cast<WorkspaceReviewView *>(selectedView()));
        pick(u"workspace-files-command"_s);
        QVERIFY(qobject_cast<WorkspaceFileBrowserView *>(selectedView()));
        pick(u"workspace-browser-command"_s);
        QVERIFY(qobject_cast<WorkspaceBrowserView *>(selectedView()));
        pick(u"workspace-side-chat-command"_s);
        QVERIFY(qobject_cast<WorkspaceSideChatView *>(selectedView()));
        pick(u"workspace-terminal-command"_s);
        QTRY_VERIFY(m_window->findChild<WorkspaceTerminalDock *>(u"workspace-terminal"_s)
                    && m_window->findChild<WorkspaceTerminalDock *>(u"workspace-terminal"_s)->isVisible());
        // The terminal has no tab; the review picked again re-selects its tab.
        QCOMPARE(content()->workspaceToolTabs().tabs.size(), size_t(4));
        // Picking a tool that is already open re-selects its tab and adds no second one.
        pick(u"workspace-review-command"_s);
        QVERIFY(qobject_cast<WorkspaceReviewView *>(selectedView()));
        QCOMPARE(content()->workspaceToolTabs().tabs.size(), size_t(4));
    }

    void launcherBackButtonAndNewToolMenu()
    {
        // Opening the sidebar with no tabs shows the launcher only.
        content()->toggleRightSidebar();
        QTRY_VERIFY(panel()->isVisible());
        // No tabs: the launcher alone, no tab bar.
        auto *backButton = panel()->findChild<ChromeIconButton *>(u"workspace-tool-back"_s);
        QVERIFY(!backButton->isVisible());
        auto *reviewRow = panel()->findChild<QAbstractButton *>(u"workspace-tool-review"_s);
        // The panel slides open: the rows are clickable once it has its width.
        QTRY_VERIFY(reviewRow->isVisible() && reviewRow->width() > 200);
        verifyAccessible();
        QTest::mouseClick(reviewRow, Qt::LeftButton);
        // Clicking a launcher row opens its tool as the first tab.
        QCOMPARE(content()->workspaceToolTabs().tabs.size(), size_t(1));
        const QUuid review = content()->workspaceToolTabs().tabs[0].id;
        QVERIFY(chip(review));

        // Back to the launcher: the tabs stay and the review row re-selects the open review.
        QTest::mouseClick(backButton, Qt::LeftButton);
        // Back clears the selection only; the tab list is unchanged.
        QVERIFY(!content()->workspaceToolTabs().selectedTabID);
        QTRY_VERIFY(reviewRow->isVisible());
        // The row reuses the open review tab instead of adding a second one.
        QTest::mouseClick(reviewRow, Qt::LeftButton);
        QCOMPARE(content()->workspaceToolTabs().tabs.size(), size_t(1));
        QCOMPARE(content()->workspaceToolTabs().selectedTabID, review);

        // The terminal row toggles the dock and opens no tab; its help text follows the dock.
        QTest::mouseClick(backButton, Qt::LeftButton);
        auto *terminalRow = panel()->findChild<QAbstractButton *>(u"workspace-tool-terminal"_s);
        // The row's description tracks the dock: one text while it is closed, another once it is
        // shown.
        QCOMPARE(terminalRow->accessibleDescription(), u"打开终端"_s);
        QTest::mouseClick(terminalRow, Qt::LeftButton);
        QVERIFY(content()->terminalVisible());
        QCOMPARE(terminalRow->accessibleDescription(), u"隐藏终端"_s);
        QCOMPARE(content()->workspaceToolTabs().tabs.size(), size_t(1));

        // The new-tool menu adds files tabs.
        auto *menuButton = panel()->findChild<QToolButton *>(u"workspace-new-tool-tab"_s);
        QMenu *menu = menuButton->menu();
        // The new-tool menu holds five actions.
        QCOMPARE(menu->actions().size(), 5);
        // Queued before the click, so it runs once the click has opened the menu; it makes the
        // files action active and presses Return on it.
        QTimer::singleShot(0, this, [menu] {
            menu->findChild<QAction *>(u"workspace-new-tool-files"_s);
            const auto actions = menu->actions();
            for (QAction *a : actions)
                if (a->objectName() == u"workspace-new-tool-files"_s)
                    menu->setActiveAction(a);
            QTest::keyClick(menu, Qt::Key_Return);
        });
        QTest::mouseClick(menuButton, Qt::LeftButton);
        QTRY_COMPARE(content()->workspaceToolTabs().tabs.size(), size_t(2));
        // A new tab is appended after the existing ones.
        QCOMPARE(content()->workspaceToolTabs().tabs[1].tool, WorkspaceTool::Files);
    }

    // However many tabs are open, the one just opened (and so selected) is in the strip's view,
    // never behind "+"; a vertical wheel over the strip scrolls it sideways.
    void newTabsAreInViewAndTheWheelScrollsTheStrip()
    {
        QScrollArea *strip = nullptr;
        // Seven tabs, which the test expects to be more than the strip can show at once.
        const WorkspaceTool tools[] = {WorkspaceTool::Files,  WorkspaceTool::Review, WorkspaceTool::Files,
                                       WorkspaceTool::Review, WorkspaceTool::Files,  WorkspaceTool::Review,
                                       WorkspaceTool::Files};
        for (WorkspaceTool tool : tools) {
            // Each open appends a tab and selects it.
            content()->openWorkspaceTool(tool);
            strip = panel()->findChild<QScrollArea *>(u"workspace-tab-strip"_s);
            QVERIFY(strip);
            // Dereferenced without a check because opening a tool always leaves a tab selected.
            const QUuid selected = *content()->workspaceToolTabs().selectedTabID;
            QTRY_VERIFY(chip(selected) && chip(selected)->isVisible());
            // Along the strip: its left and right edges inside the viewport's.
            auto inView = [&] {
                // In a 300-pixel viewport, a chip at x 250 that is 80 pixels wide ends at 330 and
                // counts as out of view.
                const int left = chip(selected)->mapTo(strip->viewport(), QPoint()).x();
                return left >= 0 && left + chip(selected)->width() <= strip->viewport()->width();
            };
            QTRY_VERIFY2(inView(), qPrintable(u"tab %1"_s.arg(content()->workspaceToolTabs().tabs.size())));
        }
        QScrollBar *bar = strip->horizontalScrollBar();
        // The strip must overflow, or the scroll checks below would prove nothing.
        QVERIFY(bar->maximum() > 0); // more tabs than the strip shows
        // The newest tab is at the end of the strip, so the strip is scrolled fully to the right.
        QCOMPARE(bar->value(), bar->maximum());
        const QPoint at = strip->viewport()->rect().center();
        auto wheel = [&](int dy) {
            // A vertical angle delta only, with no pixel delta; 120 is one standard wheel notch.
            QWheelEvent event(at, strip->viewport()->mapToGlobal(at), QPoint(), QPoint(0, dy), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(strip->viewport(), &event);
        };
        // A positive vertical delta moves the strip left, away from its right end.
        wheel(120);
        QVERIFY(bar->value() < bar->maximum());
        const int back = bar->value();
        // The opposite notch moves it back to the right.
        wheel(-120);
        QVERIFY(bar->value() > back);
    }

    void closingTabsMovesTheSelection()
    {
        content()->openWorkspaceTool(WorkspaceTool::Files);
        content()->openWorkspaceTool(WorkspaceTool::Review);
        content()->openWorkspaceTool(WorkspaceTool::Files);
        // A copy of the tab list, so the ids stay readable after tabs are closed.
        const auto tabs = content()->workspaceToolTabs().tabs;
        QTRY_VERIFY(chip(tabs[1].id) && chip(tabs[1].id)->isVisible());
        // Select the middle tab by its title, close it by its close button.
        QTest::mouseClick(chip(tabs[1].id)->findChild<QAbstractButton *>(u"workspace-tab-select"_s), Qt::LeftButton);
        QCOMPARE(content()->workspaceToolTabs().selectedTabID, tabs[1].id);
        QTRY_VERIFY(qobject_cast<WorkspaceReviewView *>(selectedView()));
        auto *close = chip(tabs[1].id)->findChild<ChromeIconButton *>(u"workspace-tab-close"_s);
        QCOMPARE(close->accessibleName(), u"关闭审阅"_s);
        QTest::mouseClick(close, Qt::LeftButton);
        // Closing the selected middle tab selects the tab to its right.
        QCOMPARE(content()->workspaceToolTabs().selectedTabID, tabs[2].id);
        // The closed tab's view is removed from the panel.
        QVERIFY(!panel()->toolView(tabs[1].id));
        // The last one, then the only one.
        QTRY_VERIFY(chip(tabs[2].id) && chip(tabs[2].id)->isVisible());
        QTest::mouseClick(chip(tabs[2].id)->findChild<ChromeIconButton *>(u"workspace-tab-close"_s), Qt::LeftButton);
        // With no tab to the right of the closed one, the tab before it is selected.
        QCOMPARE(content()->workspaceToolTabs().selectedTabID, tabs[0].id);
        QTRY_VERIFY(chip(tabs[0].id) && chip(tabs[0].id)->isVisible());
        QTest::mouseClick(chip(tabs[0].id)->findChild<ChromeIconButton *>(u"workspace-tab-close"_s), Qt::LeftButton);
        // Closing the only tab leaves nothing selected, and the launcher returns.
        QVERIFY(!content()->workspaceToolTabs().selectedTabID);
        QTRY_VERIFY(panel()->findChild<QAbstractButton *>(u"workspace-tool-review"_s)->isVisible());
    }

    void inspectorWithoutASessionSaysSo()
    {
        // No session is passed, so the inspector has nothing to show.
        content()->openSessionInspector(RuntimeInspectorPanel::Runtime, std::nullopt);
        // The placeholder lives inside the inspector's tab view.
        auto *placeholder = selectedView()->findChild<ContentUnavailableView *>();
        QVERIFY(placeholder);
        QCOMPARE(placeholder->title(), u"未选择会话"_s);
        QCOMPARE(placeholder->description(), u"选择一个会话后查看运行信息"_s);
    }

    // A long title is cut with "…" in the narrow tab; the full title stays the tab's tooltip and
    // accessible name, and the painted text never runs past the tab.
    void longTabTitlesAreElided()
    {
        // The name mixes ASCII and non-ASCII characters and is far wider than a tab.
        const QString name = u"a-very-long-file-name-that-cannot-fit-into-one-tab-中文名字.md"_s;
        // A relative path is opened as a file tab, so the call reports success.
        QVERIFY(content()->openWorkspaceLink(QUrl(name)));
        const QUuid id = content()->workspaceToolTabs().tabs.back().id;
        QTRY_VERIFY(chip(id) && chip(id)->isVisible());
        auto *select = chip(id)->findChild<QAbstractButton *>(u"workspace-tab-select"_s);
        QCOMPARE(select->accessibleName(), name);
        QVERIFY(select->toolTip().contains(name));
        // The button is narrower than the full title, so the title has to be elided.
        QVERIFY(select->width() < QFontMetrics(select->font()).horizontalAdvance(name));

        // What is painted: render the button and compare with the title elided to the space
        // beside the icon, and with the unelided title.
        const QString elided = QFontMetrics(select->font()).elidedText(name, Qt::ElideRight, select->width() - 26);
        // The elided text must end in the ellipsis and keep some of the title in front of it.
        QVERIFY(elided.endsWith(u"…"_s));
        QVERIFY(elided.size() > 1);
        // The button's own painting is captured, so the check covers what is drawn, not just the
        // label string.
        const QImage shown = test::rendered(select);
        QImage expected(select->size(), QImage::Format_ARGB32_Premultiplied);
        // A transparent background means the only ink in the expected image is the text.
        expected.fill(Qt::transparent);
        {
            QPainter painter(&expected);
            painter.setFont(select->font());
            painter.setPen(select->palette().color(QPalette::Text));
            painter.drawText(QRectF(26, 0, select->width() - 26, select->height()), Qt::AlignLeft | Qt::AlignVCenter,
                             elided);
        }
        // The glyphs of the elided text cover the same columns as what the button painted.
        auto lastInkColumn = [](const QImage &image, int from) {
            // Columns are scanned from the right, down to from; the first one holding a pixel with
            // alpha above 60 is the text's right edge, so faint antialiasing is ignored. It
            // returns -1 when there is no ink.
            for (int x = image.width() - 1; x >= from; --x)
                for (int y = 0; y < image.height(); ++y)
                    if (qAlpha(image.pixel(x, y)) > 60)
                        return x;
            return -1;
        };
        const int shownEnd = lastInkColumn(shown, 26);
        // The painted text must start past the icon area and end inside the button.
        QVERIFY(shownEnd > 26);
        QVERIFY(shownEnd < select->width());
        // Allows two pixels for rendering differences between the button and the plain painter.
        QVERIFY(std::abs(shownEnd - lastInkColumn(expected, 26)) <= 2);
        verifyAccessible();
    }

    void linksRouteToTheTools()
    {
        // A link without a scheme opens a browser tab, and the start URL is given https.
        QVERIFY(content()->openWorkspaceLink(QUrl(u"//example.com/docs"_s)));
        const auto &tabs = content()->workspaceToolTabs().tabs;
        QCOMPARE(tabs.back().browserStartURL, QUrl(u"https://example.com/docs"_s));
        // A relative link is resolved against the working directory into a files tab; the fragment
        // does not appear in the local path.
        QVERIFY(content()->openWorkspaceLink(QUrl(u"notes.md#intro"_s)));
        QCOMPARE(content()->workspaceToolTabs().tabs.back().requestedFileURL->toLocalFile(),
                 QDir::cleanPath(content()->selectedWorkingDirectory().toLocalFile() + u"/notes.md"_s));
        // A mail link matches no tool, so nothing opens and the call returns false.
        QVERIFY(!content()->openWorkspaceLink(QUrl(u"mailto:a@b.c"_s)));
    }
};

// Supplies the test executable's main function for this class.
NBD_GUI_TEST_MAIN(ToolsPanelTest)
#include "tst_toolspanel.moc"
