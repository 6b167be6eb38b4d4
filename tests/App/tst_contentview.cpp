/*
 * Exercises ContentView, the main window's content, against an AppModel that reads a settings file
 * in a temporary directory and has no host connection. Each test builds a fresh window through
 * makeView and drives it with public calls or synthetic mouse and enter events. It then checks the
 * widgets it finds by object name, the workspace tool tabs, the terminal dock and the side chat
 * bookkeeping. The settle and underWay helpers wait on the window's animations, so toggles can be
 * checked both after a transition and in the middle of one. init builds the store before each
 * test, and cleanup destroys the view before the store it was given.
 */
#include "App/ContentView.h"
#include "Store/AppModel.h"
#include "UI/Shared/LinkOpener.h"
#include "UI/Shared/Motion.h"
#include "UI/Sidebar/SidebarRailView.h"
#include "UI/Shared/Theme.h"
#include "Store/WorkspaceTerminalModel.h"
#include "UI/Tools/WorkspaceTerminalDock.h"

#include <QDesktopServices>
#include <QDir>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QVariantAnimation>
#include <QtTest>

#include "DesktopLinkRecorder.h"
#include "GuiTestMain.h"

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

namespace {

// Returns null when no descendant has that object name; the warning names the widget a later
// failure was looking for.
QWidget *child(QWidget *root, const QString &name)
{
    auto *w = root->findChild<QWidget *>(name);
    if (!w)
        qWarning("no widget named %s", qPrintable(name));
    return w;
}

// Presses on the handle's centre, moves by `delta` in global coordinates, and releases.
void drag(QWidget *handle, QPoint delta)
{
    // The press lands on the handle's centre, in the handle's own coordinates.
    const QPointF local(handle->width() / 2.0, handle->height() / 2.0);
    const QPointF global = handle->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &press);
    // The drag goes in four equal moves, so a handle that follows each move sees a gradual drag: a
    // delta of (60, 0) passes +15, +30, +45 and +60.
    for (int step = 1; step <= 4; ++step) {
        const QPointF g = global + QPointF(delta) * step / 4.0;
        // The left button is reported as held during the moves, and the local position is
        // recomputed because the handle may itself have moved.
        QMouseEvent move(QEvent::MouseMove, handle->mapFromGlobal(g), g, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(handle, &move);
    }
    // The release happens at the full delta, matching the last move.
    const QPointF end = global + QPointF(delta);
    QMouseEvent release(QEvent::MouseButtonRelease, handle->mapFromGlobal(end), end, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &release);
}

// Lets the running collapse or show/hide animations of the window finish.
bool settle(ContentView *view)
{
    // Polls until no animation runs; it gives false after 5 s, which makes the caller's QVERIFY
    // fail.
    return QTest::qWaitFor([view] { return !view->isAnimating(); }, 5000);
}

// Until a running animation of the window has moved past its first frame: a toggle then lands
// half-way through.
bool underWay(ContentView *view)
{
    return QTest::qWaitFor(
        [view] {
            // Any running QVariantAnimation child whose time has passed zero counts, whichever
            // state it animates.
            for (const QVariantAnimation *animation : view->findChildren<QVariantAnimation *>()) {
                if (animation->state() == QAbstractAnimation::Running && animation->currentTime() > 0)
                    return true;
            }
            return false;
        },
        5000);
}

} // namespace

class tst_ContentView : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The view keeps the raw pointer from m_store.get(), so the view has to go first, as cleanup
    // does.
    std::unique_ptr<AppModel> m_store;
    std::unique_ptr<ContentView> m_view;

    // Replaces any earlier view and waits until the window is exposed, so geometry checks see a
    // laid-out window.
    ContentView *makeView(QSize size = {1280, 820})
    {
        m_view = std::make_unique<ContentView>(m_store.get());
        m_view->resize(size);
        m_view->show();
        if (!QTest::qWaitForWindowExposed(m_view.get()))
            qWarning("window not exposed");
        return m_view.get();
    }

private Q_SLOTS:
    void init()
    {
        // The settings file lives in the temporary directory, so tests never read or write the
        // user's real settings.
        auto settings = std::make_unique<QSettings>(m_dir.filePath(u"settings.ini"_s), QSettings::IniFormat);
        m_store = std::make_unique<AppModel>(std::move(settings), false);
    }

    void cleanup()
    {
        m_view.reset();
        m_store.reset();
    }

    // clang-format off
    void sidebarWidthIsClamped_data()
    {
        // The sidebar's shown width is kept within 264..420, while the wanted value itself is
        // stored unchanged.
        QTest::addColumn<qreal>("wanted");
        QTest::addColumn<int>("shown");
        QTest::newRow("default") << 280.0 << 280;
        QTest::newRow("below minimum") << 100.0 << 264;
        QTest::newRow("at minimum") << 264.0 << 264;
        QTest::newRow("at maximum") << 420.0 << 420;
        QTest::newRow("above maximum") << 900.0 << 420;
        QTest::newRow("negative") << -50.0 << 264;
    }
    // clang-format on

    void sidebarWidthIsClamped()
    {
        QFETCH(qreal, wanted);
        QFETCH(int, shown);
        ContentView *view = makeView();
        view->setSidebarWidth(wanted);
        // Only the shown column is clamped: wanting 900 keeps 900 here, while the column is 420.
        QCOMPARE(view->sidebarWidth(), wanted); // the wanted width is kept as it is
        QCOMPARE(view->leftColumnWidth(), qreal(shown));
        QCOMPARE(child(view, u"sidebar"_s)->width(), shown);
        QWidget *handle = child(view, u"sidebar-resize-handle"_s);
        QVERIFY(handle->isVisible());
        // The 8 px handle straddles the column edge: for 280 it covers x 276..283 over the full
        // height.
        QCOMPARE(handle->geometry(), QRect(shown - 4, 0, 8, view->height()));
        // The conversation starts after the column and its 1 px hairline.
        QCOMPARE(child(view, u"conversation"_s)->x(), shown + 1);
    }

    void collapsedSidebarIsARailWithoutHandle()
    {
        ContentView *view = makeView();
        // The wider width is remembered, so expanding the sidebar later comes back to 400 rather
        // than the default.
        view->setSidebarWidth(400);
        view->collapseSidebar();
        QVERIFY(view->sidebarCollapsed());
        QVERIFY(settle(view));
        // Collapsed, the column is an 80 px rail, so with the hairline the conversation starts at
        // 81.
        QCOMPARE(view->leftColumnWidth(), 80.0);
        QVERIFY(!child(view, u"sidebar-resize-handle"_s)->isVisible());
        QVERIFY(child(view, u"sidebar-rail"_s)->isVisible());
        QVERIFY(!child(view, u"sidebar"_s)->isVisible());
        QCOMPARE(child(view, u"conversation"_s)->x(), 81);

        // The rail's search expands the sidebar straight into its search.
        QTest::mouseClick(static_cast<QAbstractButton *>(child(view, u"rail-search"_s)), Qt::LeftButton);
        QVERIFY(!view->sidebarCollapsed());
        QVERIFY(view->sidebarSearchVisible());
        // leftColumnWidth already gives the target before the expand animation ends; only the
        // conversation's position waits for settle.
        QCOMPARE(view->leftColumnWidth(), 400.0);
        QVERIFY(settle(view));
        QCOMPARE(child(view, u"conversation"_s)->x(), 401);
    }

    void railLogoTurnsIntoTheExpandIcon()
    {
        ContentView *view = makeView();
        view->collapseSidebar();
        // The rail's expand button shows the app icon at rest and swaps its symbol on hover.
        auto *logo = qobject_cast<RailLogoButton *>(child(view, u"rail-expand"_s));
        QVERIFY(logo);
        QCOMPARE(logo->property("symbolName").toString(), u"app-icon"_s);
        // The enter event is sent directly, so no real pointer or cursor movement is needed.
        QEnterEvent enter(QPointF(18, 18), QPointF(18, 18), logo->mapToGlobal(QPointF(18, 18)));
        QCoreApplication::sendEvent(logo, &enter);
        QCOMPARE(logo->property("symbolName").toString(), u"sidebar.left"_s);
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(logo, &leave);
        QCOMPARE(logo->property("symbolName").toString(), u"app-icon"_s);
        // A click on the logo expands the sidebar, whatever symbol it shows.
        QTest::mouseClick(logo, Qt::LeftButton, {}, QPoint(18, 18));
        QVERIFY(!view->sidebarCollapsed());
    }

    // The rail's round buttons fill their circle under the pointer; the Settings link is a bare
    // symbol that never does. All draw their symbol in the primary foreground colour.
    // clang-format off
    void railButtonsUnderThePointer_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("fills");
        QTest::newRow("new session") << u"rail-new-session"_s << true;
        QTest::newRow("search") << u"rail-search"_s << true;
        QTest::newRow("settings") << u"rail-settings"_s << false;
    }
    // clang-format on

    void railButtonsUnderThePointer()
    {
        QFETCH(QString, name);
        QFETCH(bool, fills);
        // The light appearance is forced so that colours can be compared with Theme::sidebar().
        Theme::setAppearanceOverride(Theme::Appearance::Light);
        ContentView *view = makeView();
        view->collapseSidebar();
        QVERIFY(settle(view));
        QWidget *button = child(view, name);
        QVERIFY(button && button->isVisible());
        // The area is given in view coordinates and grabbed from the view, so the parents'
        // background is part of the image.
        const QRect area(button->mapTo(view, QPoint(0, 0)), button->size());
        const QImage before = view->grab(area).toImage();
        QEnterEvent enter(QPointF(18, 18), QPointF(18, 18), button->mapToGlobal(QPointF(18, 18)));
        QCoreApplication::sendEvent(button, &enter);
        const QImage after = view->grab(area).toImage();
        // The override is removed before any assertion, so a failing check cannot leave it set for
        // later tests.
        Theme::setAppearanceOverride(std::nullopt);

        // Inside the circle, clear of the symbol.
        const QPoint probe(18 * before.width() / 36, 5 * before.height() / 36);
        // Before hover the probe shows the plain sidebar background.
        QCOMPARE(before.pixelColor(probe).rgb(), Theme::sidebar().rgb());
        // The pixel changes on hover only for buttons that fill their circle.
        QCOMPARE(after.pixelColor(probe) != before.pixelColor(probe), fills);
        // The darkest pixel of the resting image is the symbol itself; a lightness under 90 on the
        // light background shows the dark primary foreground. The failure message prints the
        // value.
        int darkest = 255;
        for (int y = 0; y < before.height(); ++y)
            for (int x = 0; x < before.width(); ++x)
                darkest = std::min(darkest, before.pixelColor(x, y).lightness());
        QVERIFY2(darkest < 90, qPrintable(QString::number(darkest)));
    }

    // Each animated state toggled many times in a row: after a finished animation, and again
    // while one is still moving. The window ends where the last toggle sent it.
    // clang-format off
    void animatedTogglesRepeat_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("sidebar") << u"sidebar"_s;
        QTest::newRow("tools panel") << u"tools"_s;
        QTest::newRow("terminal dock") << u"terminal"_s;
    }
    // clang-format on

    void animatedTogglesRepeat()
    {
        QFETCH(QString, state);
        ContentView *view = makeView();
        const auto toggle = [&] {
            if (state == u"sidebar"_s)
                view->sidebarCollapsed() ? view->expandSidebar() : view->collapseSidebar();
            else if (state == u"tools"_s)
                view->toggleRightSidebar();
            else
                view->toggleTerminal();
        };
        // An even number of settled toggles brings the state back to where it started.
        for (int i = 0; i < 4; ++i) {
            toggle();
            // Each toggle has to start an animation, or this test would only cover the instant
            // path.
            QVERIFY(view->isAnimating()); // the animated path runs
            QVERIFY(settle(view));
        }
        // Each of these toggles waits until the previous animation has moved, so the next toggle
        // reverses it halfway. Five toggles leave the state flipped.
        for (int i = 0; i < 5; ++i) {
            toggle();
            QVERIFY(underWay(view));
        }
        QVERIFY(settle(view));
        // Five quick toggles after four settled ones: the state is flipped.
        QWidget *conversation = child(view, u"conversation"_s);
        if (state == u"sidebar"_s) {
            QVERIFY(view->sidebarCollapsed());
            // The sidebar starts expanded, so it ends collapsed as the 80 px rail, with the
            // conversation at 81.
            QCOMPARE(conversation->x(), 81);
        } else if (state == u"tools"_s) {
            QVERIFY(view->rightSidebarVisible());
            QCOMPARE(child(view, u"workspace-tools"_s)->width(), 360);
            // The panel starts hidden and ends at 360 px; at 1280 wide the conversation is 1280 −
            // 281 − 361 = 638, leaving room for the sidebar with its hairline and the panel with
            // its rule.
            QCOMPARE(conversation->width(), view->width() - 281 - 361);
        } else {
            QVERIFY(view->terminalVisible());
            // The dock starts closed and ends at its default 230 px; at 820 high the conversation
            // is 820 − 231 = 589.
            QCOMPARE(child(view, u"workspace-terminal"_s)->height(), 230);
            QCOMPARE(conversation->height(), view->height() - 231);
        }
    }

    // clang-format off
    void dragsStopAtTheLimits_data()
    {
        // The drags start from a 280 px sidebar and a 360 px panel. The sidebar is held to
        // 264..420 and the panel to 300..520; the panel sits on the right, so dragging its handle
        // left widens it.
        QTest::addColumn<QString>("handle");
        QTest::addColumn<QPoint>("delta");
        QTest::addColumn<qreal>("sidebar");
        QTest::addColumn<qreal>("panel");
        QTest::newRow("sidebar wider") << u"sidebar-resize-handle"_s << QPoint(60, 0) << 340.0 << 360.0;
        QTest::newRow("sidebar far right") << u"sidebar-resize-handle"_s << QPoint(2000, 0) << 420.0 << 360.0;
        QTest::newRow("sidebar far left") << u"sidebar-resize-handle"_s << QPoint(-2000, 0) << 264.0 << 360.0;
        QTest::newRow("panel left widens") << u"workspace-tools-resize-handle"_s << QPoint(-40, 0) << 280.0 << 400.0;
        QTest::newRow("panel far left") << u"workspace-tools-resize-handle"_s << QPoint(-2000, 0) << 280.0 << 520.0;
        QTest::newRow("panel far right") << u"workspace-tools-resize-handle"_s << QPoint(2000, 0) << 280.0 << 300.0;
    }
    // clang-format on

    void dragsStopAtTheLimits()
    {
        QFETCH(QString, handle);
        QFETCH(QPoint, delta);
        QFETCH(qreal, sidebar);
        QFETCH(qreal, panel);
        ContentView *view = makeView();
        // Opening a tool shows the panel, so its resize handle exists and can be dragged.
        view->openWorkspaceTool(WorkspaceTool::Review);
        QVERIFY(settle(view));
        drag(child(view, handle), delta);
        QCOMPARE(view->sidebarWidth(), sidebar);
        QCOMPARE(view->rightSidebarWidth(), panel);
        QWidget *tools = child(view, u"workspace-tools"_s);
        QCOMPARE(tools->width(), int(panel));
        // The panel always ends on the window's right edge, however wide it is.
        QCOMPARE(tools->geometry().right(), view->width() - 1);
        // The panel's handle starts on the 1 px rule left of the panel and leaves the
        // conversation's edge alone.
        const QRect h = child(view, u"workspace-tools-resize-handle"_s)->geometry();
        QCOMPARE(h.width(), 8);
        // The handle starts on the rule at the panel's x − 1 and reaches 7 px into the panel.
        QCOMPARE(h.left(), tools->x() - 1);
        QVERIFY(!h.intersects(child(view, u"conversation"_s)->geometry()));
        // The sidebar handle stays centred on the sidebar's edge, 4 px to each side.
        QCOMPARE(child(view, u"sidebar-resize-handle"_s)->x(), int(sidebar) - 4);
    }

    // clang-format off
    void terminalHeightIsClamped_data()
    {
        // The dock height is kept within 150 and 0.58 × content height, and the upper limit wins
        // when the two conflict. At 820 high the limit is 475.6, shown as 476; at 200 high it is
        // 116, below the 150 minimum.
        QTest::addColumn<int>("contentHeight");
        QTest::addColumn<qreal>("wanted");
        QTest::addColumn<int>("shown");
        QTest::newRow("default") << 820 << 230.0 << 230;
        QTest::newRow("below minimum") << 820 << 90.0 << 150;
        QTest::newRow("above 0.58") << 820 << 700.0 << 476;
        QTest::newRow("maximum wins over minimum") << 200 << 230.0 << 116;
        QTest::newRow("maximum wins over a small wish") << 200 << 90.0 << 116;
    }
    // clang-format on

    void terminalHeightIsClamped()
    {
        QFETCH(int, contentHeight);
        QFETCH(qreal, wanted);
        QFETCH(int, shown);
        ContentView *view = makeView({1280, contentHeight});
        // The wanted height is set before the dock opens, so the first opening already uses it.
        view->setTerminalHeight(wanted);
        view->toggleTerminal();
        QVERIFY(view->terminalVisible());
        QVERIFY(settle(view));
        QWidget *dock = child(view, u"workspace-terminal"_s);
        QVERIFY(dock->isVisible());
        QCOMPARE(dock->height(), shown);
        QCOMPARE(dock->geometry().bottom(), contentHeight - 1);
        // The conversation ends at the dock's 1 px rule.
        QCOMPARE(child(view, u"conversation"_s)->height(), contentHeight - shown - 1);
        // The static helper gives min(max(wanted, 150), limit); with a limit of 116 both 230 and
        // 90 become 116.
        QCOMPARE(ContentView::clampedTerminalHeight(wanted, 0.58 * contentHeight),
                 std::min(std::max(wanted, 150.0), 0.58 * contentHeight));
    }

    void terminalDragUpHeightensTheDock()
    {
        ContentView *view = makeView({1280, 820});
        view->toggleTerminal();
        QVERIFY(settle(view));
        drag(child(view, u"terminal-resize-handle"_s), QPoint(0, -50));
        // A drag up by 50 px from the default 230 gives 280.
        QCOMPARE(view->terminalHeight(), 280.0);
        drag(child(view, u"terminal-resize-handle"_s), QPoint(0, -5000));
        // The stored height keeps the unrounded limit, 0.58 × 820 = 475.6.
        QCOMPARE(view->terminalHeight(), 0.58 * 820);
        drag(child(view, u"terminal-resize-handle"_s), QPoint(0, 5000));
        // A drag far down stops at the 150 px minimum, in the model and on screen.
        QCOMPARE(view->terminalHeight(), 150.0);
        QCOMPARE(child(view, u"workspace-terminal"_s)->height(), 150);
    }

    // The dock is made the first time it opens. What the terminal printed before is in it, and
    // the resize strip on its top edge still takes the pointer: it stays above the dock.
    void terminalDockMadeOnFirstOpenShowsEarlierOutput()
    {
        ContentView *view = makeView({1280, 820});
        // Before its first opening there is no dock widget at all, yet the terminal model already
        // exists and can run commands.
        QCOMPARE(view->findChild<QWidget *>(u"workspace-terminal"_s), nullptr);
        WorkspaceTerminalModel *terminal = view->terminal();
        // The shell works out the number: the command line itself does not hold the output.
        terminal->execute(u"echo early-$((40 + 2))"_s);
        const auto printed = [terminal] {
            for (const TerminalRecord &record : terminal->records()) {
                if (record.text.contains(u"early-42"_s))
                    return true;
            }
            return false;
        };
        // The test waits for both the output and the end of the command, so the dock opens on a
        // finished record list.
        QTRY_VERIFY(printed() && !terminal->isRunning());

        view->toggleTerminal();
        QVERIFY(settle(view));
        auto *dock = qobject_cast<WorkspaceTerminalDock *>(child(view, u"workspace-terminal"_s));
        QVERIFY(dock && dock->isVisible());
        auto *output = dock->findChild<QPlainTextEdit *>(u"workspace-terminal-output"_s);
        QVERIFY(output);
        // QTRY is used because the output view may be filled after the dock is shown.
        QTRY_VERIFY(output->toPlainText().contains(u"early-42"_s));

        // The strip's lower rows lie over the dock's top edge.
        QWidget *handle = child(view, u"terminal-resize-handle"_s);
        // This point is on the handle's bottom row, in view coordinates.
        const QPoint overDock = handle->mapTo(view, QPoint(handle->width() / 2, handle->height() - 1));
        QVERIFY(dock->geometry().contains(overDock));
        // childAt returns the handle and not the dock, which shows the strip is stacked above the
        // dock where they overlap.
        QCOMPARE(view->childAt(overDock), handle);
        // Closed and opened again: the same dock.
        view->toggleTerminal();
        QVERIFY(settle(view));
        view->toggleTerminal();
        QVERIFY(settle(view));
        // Closing only hides the dock: reopening shows the same widget, and only one dock is ever
        // made.
        QCOMPARE(child(view, u"workspace-terminal"_s), dock);
        QCOMPARE(view->findChildren<WorkspaceTerminalDock *>().size(), 1);
    }

    void toolTabsReuseOnlyInspectorAndReview()
    {
        ContentView *view = makeView();
        // Opening Review twice around a Browser gives two tabs, and the second Review call selects
        // the existing first tab.
        view->openWorkspaceTool(WorkspaceTool::Review);
        view->openWorkspaceTool(WorkspaceTool::Browser);
        view->openWorkspaceTool(WorkspaceTool::Review);
        const auto &tabs = view->workspaceToolTabs();
        QCOMPARE(tabs.tabs.size(), size_t(2));
        QCOMPARE(tabs.selectedTabID, tabs.tabs[0].id);
        // Browser tabs are never reused: a second one is appended and selected.
        view->openWorkspaceTool(WorkspaceTool::Browser);
        QCOMPARE(view->workspaceToolTabs().tabs.size(), size_t(3));
        QCOMPARE(view->workspaceToolTabs().selectedTabID, view->workspaceToolTabs().tabs[2].id);
        // Without a connection the browser tab has no start address.
        QVERIFY(!view->workspaceToolTabs().tabs[2].browserStartURL.has_value());
        TrajectoryEventSelection selection;
        selection.id = u"e"_s;
        // The inspector gets a single tab. The second call reuses it, switches the panel to
        // Runtime and clears the event, because it passes nullopt.
        view->openSessionInspector(RuntimeInspectorPanel::Event, selection);
        view->openSessionInspector(RuntimeInspectorPanel::Runtime, std::nullopt);
        QCOMPARE(view->workspaceToolTabs().tabs.size(), size_t(4));
        QCOMPARE(view->inspectorPanel(), RuntimeInspectorPanel::Runtime);
        QVERIFY(!view->selectedTrajectoryEvent().has_value());
        QVERIFY(view->rightSidebarVisible());
    }

    void terminalToolTogglesTheDockOnly()
    {
        ContentView *view = makeView();
        view->openWorkspaceTool(WorkspaceTool::Files);
        // A copy taken by value, compared whole later to show the terminal tool left the tabs
        // untouched.
        const WorkspaceToolTabState before = view->workspaceToolTabs();
        view->toggleRightSidebar(); // hide the panel
        // The Terminal tool only toggles the dock. It neither adds a tab nor shows the hidden
        // panel.
        view->openWorkspaceTool(WorkspaceTool::Terminal);
        QVERIFY(view->terminalVisible());
        QVERIFY(!view->rightSidebarVisible());
        QCOMPARE(view->workspaceToolTabs(), before);
        view->openWorkspaceTool(WorkspaceTool::Terminal);
        QVERIFY(!view->terminalVisible());
    }

    void hidingThePanelKeepsTabsAndReopensOnTheLauncher()
    {
        ContentView *view = makeView();
        view->openWorkspaceTool(WorkspaceTool::Review);
        QWidget *tools = child(view, u"workspace-tools"_s);
        view->toggleRightSidebar();
        QVERIFY(!view->rightSidebarVisible());
        QVERIFY(settle(view));
        // Hiding keeps the panel widget and its tab; only its visibility changes.
        QVERIFY(!tools->isVisible());
        QCOMPARE(view->findChild<QWidget *>(u"workspace-tools"_s), tools); // not removed
        QCOMPARE(view->workspaceToolTabs().tabs.size(), size_t(1));
        QTest::mouseClick(static_cast<QAbstractButton *>(child(view, u"workspace-tools-toggle"_s)), Qt::LeftButton);
        QVERIFY(view->rightSidebarVisible());
        QVERIFY(settle(view));
        QVERIFY(tools->isVisible());
        QCOMPARE(view->workspaceToolTabs().tabs.size(), size_t(1));
        // Reopened from the launcher button, the panel keeps its tab but has no tab selected.
        QVERIFY(!view->workspaceToolTabs().selectedTabID.has_value());
    }

    void closingATabSelectsANeighbour()
    {
        ContentView *view = makeView();
        // Each opening selects its own new tab, so tabs[2] is selected when the closing starts.
        view->openWorkspaceTool(WorkspaceTool::Browser);
        view->openWorkspaceTool(WorkspaceTool::Files);
        view->openWorkspaceTool(WorkspaceTool::Browser);
        // The list is copied because closing changes the live tab list.
        const auto tabs = view->workspaceToolTabs().tabs;
        view->workspaceToolTabs();
        // Closing the selected last tab selects its left neighbour, tabs[1].
        view->closeWorkspaceToolTab(tabs[2].id);
        QCOMPARE(view->workspaceToolTabs().selectedTabID, tabs[1].id);
        view->closeWorkspaceToolTab(QUuid::createUuid()); // unknown: nothing changes
        QCOMPARE(view->workspaceToolTabs().tabs.size(), size_t(2));
        view->closeWorkspaceToolTab(tabs[0].id); // not selected: the selection stays
        QCOMPARE(view->workspaceToolTabs().selectedTabID, tabs[1].id);
    }

    void sideChatWithoutHostFailsAndIsReleasedOnClose()
    {
        ContentView *view = makeView();
        // Without a host connection, the side chat creation that starts on opening can only fail.
        view->openWorkspaceTool(WorkspaceTool::SideChat);
        const QUuid id = view->workspaceToolTabs().tabs.back().id;
        // Starting discards whatever came before (one step), then counts the new creation.
        QCOMPARE(view->sideChatCreationGenerations().value(id), 2);
        // The failure ends with a creation error, no loading flag, no session and no pending
        // creation task.
        QTRY_COMPARE(view->sideChatRuntimes().value(id).creationError,
                     std::optional<QString>(u"无法创建新的侧边会话"_s));
        QVERIFY(!view->sideChatRuntimes().value(id).loading);
        QVERIFY(!view->sideChatRuntimes().value(id).session);
        QVERIFY(!view->hasSideChatCreationTask(id));

        // Retry discards (one generation) and starts again (another).
        view->createSideChat(id);
        // The retry goes from 2 to 4: one step for discarding and one for the new creation.
        QCOMPARE(view->sideChatCreationGenerations().value(id), 4);
        QTRY_VERIFY(!view->sideChatRuntimes().value(id).loading);

        // Closing the tab drops its runtime, its generation count and any pending task.
        view->closeWorkspaceToolTab(id);
        QVERIFY(!view->sideChatRuntimes().contains(id));
        QVERIFY(!view->sideChatCreationGenerations().contains(id));
        QVERIFY(!view->hasSideChatCreationTask(id));
    }

    void sideChatIsOnlyForSideChatTabs()
    {
        ContentView *view = makeView();
        view->openWorkspaceTool(WorkspaceTool::Review);
        const QUuid review = view->workspaceToolTabs().tabs.back().id;
        // createSideChat ignores a tab of another tool and an id with no tab, leaving no entries
        // behind.
        view->createSideChat(review);
        view->createSideChat(QUuid::createUuid());
        QVERIFY(view->sideChatRuntimes().isEmpty());
        QVERIFY(view->sideChatCreationGenerations().isEmpty());
    }

    void workingDirectoryFallsBackToHome()
    {
        ContentView *view = makeView();
        // With no connection and no selected session, the working directory is the home directory,
        // and the terminal starts there too.
        QCOMPARE(view->selectedWorkingDirectory(), QUrl::fromLocalFile(QDir::homePath()));
        QCOMPARE(view->terminal()->currentDirectoryURL().toLocalFile(), QDir::homePath());
    }

    // clang-format off
    void linksGoToTheRightTool_data()
    {
        // Rows that are not handled carry −1 and an empty address; those values are never
        // compared.
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("handled");
        QTest::addColumn<int>("tool");
        QTest::addColumn<QString>("address");
        const QString home = QDir::homePath();
        QTest::newRow("web page") << u"https://example.com/a?b=1"_s << true << int(WorkspaceTool::Browser)
                                  << u"https://example.com/a?b=1"_s;
        // The scheme is lower-cased in the start address.
        QTest::newRow("upper-case scheme") << u"HTTP://example.com"_s << true << int(WorkspaceTool::Browser)
                                           << u"http://example.com"_s;
        // File URLs are normalised, so /etc/../etc/hosts becomes /etc/hosts.
        QTest::newRow("absolute file") << u"file:///etc/../etc/hosts"_s << true << int(WorkspaceTool::Files)
                                       << u"file:///etc/hosts"_s;
        QTest::newRow("bare path") << u"/tmp/x.txt"_s << true << int(WorkspaceTool::Files) << u"file:///tmp/x.txt"_s;
        // A relative path is resolved under the home directory, and the expected address is built
        // the same way.
        QTest::newRow("relative path") << u"src/main.cpp"_s << true << int(WorkspaceTool::Files)
                                       << QUrl::fromLocalFile(home + u"/src/main.cpp"_s).toString();
        // A host without a scheme opens as https.
        QTest::newRow("host without scheme") << u"//example.org/page"_s << true << int(WorkspaceTool::Browser)
                                             << u"https://example.org/page"_s;
        QTest::newRow("mail") << u"mailto:a@example.com"_s << false << -1 << QString();
        QTest::newRow("empty") << QString() << false << -1 << QString();
    }
    // clang-format on

    // A view inside the window opens links through the window's action; what the window
    // leaves alone goes to the desktop.
    void linksFromViewsGoThroughTheWindow()
    {
        ContentView *view = makeView();
        test::DesktopLinkRecorder desktop;
        // Both schemes are routed to the recorder's open slot, so nothing reaches the real desktop
        // and every desktop hand-off is recorded.
        QDesktopServices::setUrlHandler(u"mailto"_s, &desktop, "open");
        QDesktopServices::setUrlHandler(u"https"_s, &desktop, "open");
        // Any descendant of the window serves, as long as it sits inside it.
        QWidget *inside = view->findChild<QWidget *>();
        QVERIFY(inside);
        // The window takes the https link itself, shows the panel and passes nothing to the
        // desktop.
        LinkOpener::open(inside, QUrl(u"https://example.com/docs"_s));
        QVERIFY(view->rightSidebarVisible());
        QVERIFY(desktop.opened.isEmpty());
        // The window does not handle mailto, so the link falls through to the desktop.
        LinkOpener::open(inside, QUrl(u"mailto:a@example.com"_s));
        QCOMPARE(desktop.opened, QList<QUrl>{QUrl(u"mailto:a@example.com"_s)});
        // Outside any window that installed an action, every link goes to the desktop.
        QWidget stray;
        // A parentless widget has no window action, so even an https link goes to the desktop.
        LinkOpener::open(&stray, QUrl(u"https://example.com/"_s));
        QCOMPARE(desktop.opened.size(), 2);
        // The handlers are removed so that later tests get the normal desktop behaviour.
        QDesktopServices::unsetUrlHandler(u"mailto"_s);
        QDesktopServices::unsetUrlHandler(u"https"_s);
    }

    void linksGoToTheRightTool()
    {
        QFETCH(QString, link);
        QFETCH(bool, handled);
        QFETCH(int, tool);
        QFETCH(QString, address);
        ContentView *view = makeView();
        // openWorkspaceLink reports whether the window took the link.
        QCOMPARE(view->openWorkspaceLink(QUrl(link)), handled);
        if (!handled) {
            // An unhandled link adds no tab and leaves the panel hidden.
            QVERIFY(view->workspaceToolTabs().tabs.empty());
            QVERIFY(!view->rightSidebarVisible());
            return;
        }
        QVERIFY(view->rightSidebarVisible());
        const WorkspaceToolTab &tab = view->workspaceToolTabs().tabs.back();
        QCOMPARE(int(tab.tool), tool);
        // A Browser tab keeps its address as its start URL, and a Files tab as the file it was
        // asked for.
        const std::optional<QUrl> url = tab.tool == WorkspaceTool::Browser ? tab.browserStartURL : tab.requestedFileURL;
        QVERIFY(url.has_value());
        QCOMPARE(url->toString(), address);
    }
};

NBD_GUI_TEST_MAIN(tst_ContentView)
#include "tst_contentview.moc"
