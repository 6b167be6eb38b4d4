/*
 * Builds the workspace tools panel: a launcher of tools, a tab bar (back button, a
 * sideways-scrolling strip of tab chips, and a menu button for a new tab), and a stacked layout
 * holding the launcher plus one view per open tab. Tab state is never held here. It is read from
 * the m_tabState binding by refresh() and written back only through changeTabState(), which
 * copies, changes and sets it. refresh() rebuilds the whole tab bar, deletes views whose tabs left
 * the state, creates views for new tabs, updates each open one, and picks the current page.
 * Choosing a tool from the launcher or the menu goes to chooseTool(), which hands the request to
 * the caller's actions rather than opening a tab itself.
 */
#include "UI/Tools/WorkspaceToolsView.h"

#include "Session/SessionModel.h"
#include "Store/Interactions.h"
#include "Store/SessionActions.h"
#include "Store/SessionDirectory.h"
#include "Store/SessionSelection.h"
#include "UI/Inspection/RuntimeInspectorView.h"
#include "UI/Shared/Accessibility.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/LazyIcon.h"
#include "UI/Shared/PlainToolTip.h"
#include "UI/Shared/Theme.h"
#include "UI/Tools/ToolChrome.h"
#include "UI/Tools/WorkspaceBrowserView.h"
#include "UI/Tools/WorkspaceFileBrowserView.h"
#include "UI/Tools/WorkspaceReviewView.h"
#include "UI/Tools/WorkspaceSideChatView.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cstdlib>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// One launcher row: the tool's icon, label and shortcut, the whole row clickable.
class LauncherRow : public QAbstractButton
{
public:
    // The object name carries the tool's raw value, so each row can be found by name. The help
    // starts in its terminal-hidden form until setTerminalVisible() says otherwise. The fixed
    // height pins the height that sizeHint also reports.
    LauncherRow(WorkspaceTool tool, QWidget *parent)
        : QAbstractButton(parent)
        , m_tool(tool)
    {
        setObjectName(u"workspace-tool-"_s + workspaceToolRawValue(tool));
        setText(workspaceToolLabel(tool));
        setAccessibleName(workspaceToolLabel(tool));
        setFixedHeight(52);
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        setProperty("symbolName", workspaceToolIcon(tool));
        setHelp(false);
    }

    // Only the Terminal row's help depends on terminalVisible. Every other row always gets the
    // open text joined with its label. The tooltip and the accessible description are kept
    // identical.
    void setHelp(bool terminalVisible)
    {
        const QString help = m_tool == WorkspaceTool::Terminal && terminalVisible
                                 ? u"隐藏终端"_s
                                 : u"打开"_s + workspaceToolLabel(m_tool);
        setToolTip(plainToolTip(help));
        setAccessibleDescription(help);
    }

    // Only the 240 width is a real preference; the height is already fixed by setFixedHeight.
    QSize sizeHint() const override { return {240, 52}; }

protected:
    // The hover flag is kept by enter and leave events and read by paintEvent, so each change
    // requests a repaint.
    void enterEvent(QEnterEvent *) override
    {
        m_hovered = true;
        update();
    }
    void leaveEvent(QEvent *) override
    {
        m_hovered = false;
        update();
    }
    // Layout for a 52-high row: the 18px icon sits at x 13, y (52-18)/2 = 17, and the label starts
    // at 10+24+14 = 48 and spans width-48. With a shortcut advance of 30, the capsule is 44 wide,
    // right-aligned 10px from the edge, at y (52-20)/2 = 16.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A pressed row takes the selection colour in preference to the hover colour; an idle,
        // unfocused row draws no background.
        if (isDown() || m_hovered) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(isDown() ? Theme::selection() : Theme::hover());
            painter.drawRoundedRect(QRectF(rect()), 7, 7);
        }
        if (hasFocus())
            paintFocusRing(&painter, QRectF(rect()), 7);
        const qreal x = 10;
        Icons::paint(&painter, QRectF(x + 3, (height() - 18) / 2.0, 18, 18), workspaceToolIcon(m_tool),
                     Theme::secondaryText());
        painter.setFont(Fonts::system(14));
        painter.setPen(Theme::primaryText());
        painter.drawText(QRectF(x + 24 + 14, 0, width() - x - 38, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
        // Only tools that report a shortcut get the capsule; the rest draw icon and label alone.
        if (const auto shortcut = workspaceToolShortcut(m_tool)) {
            const QFont font = Fonts::system(10, QFont::Medium);
            const QFontMetrics fm(font);
            const qreal w = fm.horizontalAdvance(*shortcut) + 14;
            const QRectF capsule(width() - 10 - w, (height() - 20) / 2.0, w, 20);
            painter.setPen(Qt::NoPen);
            painter.setBrush(Theme::inset());
            painter.drawRoundedRect(capsule, 10, 10);
            painter.setFont(font);
            painter.setPen(Theme::tertiaryText());
            painter.drawText(capsule, Qt::AlignCenter, *shortcut);
        }
    }

private:
    WorkspaceTool m_tool;
    bool m_hovered = false;
};

// The select part of a tab: the tool's icon and the tab's title.
class TabSelectButton : public QAbstractButton
{
public:
    // Checkable, and checked exactly when this tab is the selected one. The toggled connection in
    // rebuildTabBar turns a check into a selection. Selection is also shown by the font weight and
    // by the accessibility state.
    TabSelectButton(const WorkspaceToolTab &tab, bool selected, QWidget *parent)
        : QAbstractButton(parent)
        , m_symbol(workspaceToolIcon(tab.tool))
        , m_selected(selected)
    {
        // A page's title is the page's to choose; the tab elides it at every paint.
        setText(rowText(tab.title()));
        setAccessibleName(text());
        setCheckable(true);
        setChecked(selected);
        setFocusPolicy(Qt::StrongFocus);
        setFont(Fonts::system(11, selected ? QFont::DemiBold : QFont::Normal));
        setToolTip(plainToolTip(tab.title()));
        Accessibility::describe(this, QAccessible::PageTab, {.selectable = true, .selected = selected});
        followFocusRing(this);
    }
    // Width is 8 margin + 13 icon + 5 gap + text + 2, with the text capped at 120. A 40px title
    // gives 68; a 200px title gives 148, and paintEvent elides the rest.
    QSize sizeHint() const override
    {
        const int textWidth = std::min(120, QFontMetrics(font()).horizontalAdvance(text()));
        return {8 + 13 + 5 + textWidth + 2, 28};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor fg = m_selected ? Theme::primaryText() : Theme::secondaryText();
        Icons::paint(&painter, QRectF(8, (height() - 13) / 2.0, 13, 13), m_symbol, fg);
        painter.setFont(font());
        painter.setPen(fg);
        // The text box starts after the icon and gap (x 26). The title is elided to whatever width
        // the button actually got, which may be less than its hint.
        const QRectF textRect(8 + 13 + 5, 0, width() - 26, height());
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetrics(font()).elidedText(text(), Qt::ElideRight, int(textRect.width())));
        if (focusRingShown(this))
            paintFocusRing(&painter, QRectF(rect()), 7);
    }

private:
    QString m_symbol;
    bool m_selected;
};

// The rounded body of one tab: the select button and the close button.
class TabChip : public QWidget
{
public:
    // Same fixed 28px height as the select button inside it, so the chip and its rounded fill
    // frame the button exactly.
    TabChip(bool selected, QWidget *parent)
        : QWidget(parent)
        , m_selected(selected)
    {
        setFixedHeight(28);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Unselected chips use the inset colour at 55% of its alpha (an opaque inset becomes
        // 0.55), so the selected chip stands out.
        QColor fill = m_selected ? Theme::selection() : Theme::inset();
        if (!m_selected)
            fill.setAlphaF(fill.alphaF() * 0.55f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), 7, 7);
    }

private:
    bool m_selected;
};

// The strip of tabs: one row that scrolls sideways, under the wheel as well (a mouse wheel
// turns vertically), without scroll bars.
class TabStrip : public QScrollArea
{
public:
    using QScrollArea::QScrollArea;

protected:
    // A pixel delta (trackpads) is used as is. Otherwise the angle delta is halved, so one
    // standard notch of 120 scrolls 60px. The larger axis wins, so a vertical wheel scrolls the
    // row sideways. The event is ignored, and so passes to the parent, when there is no step or
    // nothing to scroll.
    void wheelEvent(QWheelEvent *event) override
    {
        const QPoint delta = event->pixelDelta().isNull() ? event->angleDelta() / 2 : event->pixelDelta();
        const int step = std::abs(delta.x()) > std::abs(delta.y()) ? delta.x() : delta.y();
        QScrollBar *bar = horizontalScrollBar();
        if (step == 0 || bar->maximum() == 0) {
            event->ignore();
            return;
        }
        // Subtracting moves a positive delta (wheel up or left) toward the row's start.
        bar->setValue(bar->value() - step);
        event->accept();
    }
};

} // namespace

// The launcher: one row per tool of the launcher list.
class LauncherView : public QWidget
{
public:
    // One row per entry of workspaceLauncherTools, in that order. Each click calls choose with the
    // row's own tool captured by value. The stretches split the spare height 1:2 after 80px of
    // spacing, so the rows sit above the middle.
    LauncherView(std::function<void(WorkspaceTool)> choose, QWidget *parent)
        : QWidget(parent)
    {
        setObjectName(u"workspace-launcher"_s);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(18, 0, 18, 0);
        layout->setSpacing(0);
        layout->addStretch(1);
        layout->addSpacing(80);
        for (WorkspaceTool tool : workspaceLauncherTools) {
            auto *row = new LauncherRow(tool, this);
            connect(row, &QAbstractButton::clicked, this, [choose, tool] { choose(tool); });
            layout->addWidget(row);
            m_rows.push_back(row);
        }
        layout->addStretch(2);
    }
    // Every row receives the flag, but only the Terminal row's help changes with it.
    void setTerminalVisible(bool visible)
    {
        for (LauncherRow *row : m_rows)
            row->setHelp(visible);
    }

private:
    std::vector<LauncherRow *> m_rows;
};

// m_tabRow and m_stack are created without a parent; they become owned when installed into the
// strip widget and the main layout below. The launcher's choice callback leads to chooseTool, the
// same path as the new-tab menu.
WorkspaceToolsView::WorkspaceToolsView(SessionSelection *selection, SessionDirectory *directory,
                                       Interactions *interactions, SessionActions *sessionActions,
                                       Binding<WorkspaceToolTabState> tabState,
                                       Binding<RuntimeInspectorPanel> inspectorPanel, Actions actions, QWidget *parent)
    : QWidget(parent)
    , m_selection(selection)
    , m_directory(directory)
    , m_interactions(interactions)
    , m_sessionActions(sessionActions)
    , m_tabState(std::move(tabState))
    , m_inspectorPanel(std::move(inspectorPanel))
    , m_actions(std::move(actions))
    , m_topSpacer(new QWidget(this))
    , m_tabBar(new QWidget(this))
    , m_tabRow(new QHBoxLayout)
    , m_tabRule(new ThemeRule(&Theme::strongHairline, this))
    , m_stack(new QStackedLayout)
    , m_launcher(new LauncherView([this](WorkspaceTool tool) { chooseTool(tool); }, this))
{
    setObjectName(u"workspace-tools"_s);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // refresh() shows this spacer instead of the tab bar and its rule whenever no tab is open.
    m_topSpacer->setFixedHeight(48);
    layout->addWidget(m_topSpacer);

    m_tabBar->setFixedHeight(42);
    auto *bar = new QHBoxLayout(m_tabBar);
    bar->setContentsMargins(7, 0, 7, 0);
    bar->setSpacing(5);
    // Back only flips the state to showing the launcher; the open tabs and their views are kept.
    auto *back = new ChromeIconButton(
        u"chevron.left"_s, u"工具列表"_s, Theme::secondaryText(),
        [this] { changeTabState([](WorkspaceToolTabState &s) { s.showLauncher(); }); }, m_tabBar);
    back->setObjectName(u"workspace-tool-back"_s);
    bar->addWidget(back);
    // The scroll bars are hidden but the range stays, so TabStrip's wheel handling and
    // ensureWidgetVisible still scroll. The style sheet clears the background of the area and of
    // its content widget inside the viewport.
    auto *scroll = new TabStrip(m_tabBar);
    m_tabStrip = scroll;
    scroll->setObjectName(u"workspace-tab-strip"_s);
    scroll->setAccessibleName(u"工具标签"_s);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(u"QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"_s);
    // The strip widget is m_tabRow's parent; rebuildTabBar finds it through parentWidget() to
    // parent new chips.
    auto *strip = new QWidget(scroll);
    strip->setLayout(m_tabRow);
    m_tabRow->setContentsMargins(0, 0, 0, 0);
    m_tabRow->setSpacing(4);
    scroll->setWidget(strip);
    bar->addWidget(scroll, 1);
    // InstantPopup opens the menu on a plain press, and the style sheet removes the drop-down
    // arrow that this mode would draw.
    auto *newTool = new QToolButton(m_tabBar);
    newTool->setObjectName(u"workspace-new-tool-tab"_s);
    newTool->setToolTip(u"新建工具标签"_s);
    newTool->setAccessibleName(u"新建工具标签"_s);
    newTool->setAutoRaise(true);
    newTool->setFixedSize(28, 28);
    newTool->setIcon(QIcon(Icons::pixmap(u"plus"_s, 15, Theme::secondaryText(), devicePixelRatioF())));
    newTool->setPopupMode(QToolButton::InstantPopup);
    newTool->setStyleSheet(u"QToolButton::menu-indicator { image: none; width: 0; }"_s);
    auto *menu = new QMenu(newTool);
    menu->setObjectName(u"workspace-new-tool-menu"_s);
    // Drawn when the menu first opens; the panel is built hidden at start-up.
    const QColor menuTint = Theme::secondaryText();
    for (WorkspaceTool tool : workspaceLauncherTools) {
        const QString symbol = workspaceToolIcon(tool);
        const QIcon icon = lazyIcon([symbol, menuTint] { return QIcon(Icons::pixmap(symbol, 16, menuTint)); });
        QAction *action = menu->addAction(icon, workspaceToolLabel(tool));
        action->setObjectName(u"workspace-new-tool-"_s + workspaceToolRawValue(tool));
        // Menu entries go through chooseTool like the launcher rows, so picking Terminal toggles
        // the terminal instead of adding a tab.
        connect(action, &QAction::triggered, this, [this, tool] { chooseTool(tool); });
    }
    newTool->setMenu(menu);
    // Qt's own accessibility action of an instant-popup tool button opens nothing; pressing
    // it as a click does opens the menu.
    Accessibility::describe(newTool, QAccessible::ButtonMenu);
    bar->addWidget(newTool);
    layout->addWidget(m_tabBar);
    layout->addWidget(m_tabRule);

    // The launcher is always in the stack; refresh() makes it current when no open tab is
    // selected.
    m_stack->addWidget(m_launcher);
    layout->addLayout(m_stack, 1);
    // The first refresh builds the bar and views for whatever state the binding already holds.
    refresh();
}

// Terminal never becomes a tab here. A missing callback makes the choice do nothing.
void WorkspaceToolsView::chooseTool(WorkspaceTool tool)
{
    if (tool == WorkspaceTool::Terminal) {
        if (m_actions.onToggleTerminal)
            m_actions.onToggleTerminal();
    } else if (m_actions.onOpenTool) {
        m_actions.onOpenTool(tool);
    }
}

// A copy-change-write on the bound state. If either getter or setter is missing, nothing happens.
// No redraw is done here; the panel shows the change only when refresh() runs next.
void WorkspaceToolsView::changeTabState(const std::function<void(WorkspaceToolTabState &)> &change)
{
    if (!m_tabState.get || !m_tabState.set)
        return;
    WorkspaceToolTabState state = m_tabState.get();
    change(state);
    m_tabState.set(state);
}

void WorkspaceToolsView::setRootURL(const QUrl &rootURL)
{
    m_rootURL = rootURL;
    refresh();
}

void WorkspaceToolsView::setInspectorEvent(std::optional<TrajectoryEventSelection> event)
{
    m_inspectorEvent = std::move(event);
}

void WorkspaceToolsView::setTerminalVisible(bool visible)
{
    m_terminalVisible = visible;
    m_launcher->setTerminalVisible(visible);
}

void WorkspaceToolsView::setSideChatRuntimes(const QHash<QUuid, WorkspaceSideChatRuntime> &runtimes)
{
    m_sideChatRuntimes = runtimes;
}

// The view class follows the tab's tool. Session inspector and Terminal tabs get an empty
// container, which updateToolView fills for the inspector. The tab id, without braces, is stored
// on the view as a property.
QWidget *WorkspaceToolsView::createToolView(const WorkspaceToolTab &tab)
{
    QWidget *view = nullptr;
    switch (tab.tool) {
    case WorkspaceTool::Review:
        view = new WorkspaceReviewView(m_rootURL, this);
        break;
    case WorkspaceTool::Files:
        view = new WorkspaceFileBrowserView(m_rootURL, tab.requestedFileURL, this);
        break;
    case WorkspaceTool::Browser:
        view = new WorkspaceBrowserView(tab.browserStartURL, m_actions.hostAddress, this);
        break;
    case WorkspaceTool::SideChat: {
        const QUuid id = tab.id;
        // The retry callback captures the tab id and checks onRetrySideChat when it fires, so the
        // action may be set or cleared later.
        auto *chat = new WorkspaceSideChatView(
            m_interactions, m_sessionActions,
            [this, id] {
                if (m_actions.onRetrySideChat)
                    m_actions.onRetrySideChat(id);
            },
            this);
        // The selection is captured as a QPointer, so a retry after the selection is gone does
        // nothing.
        chat->setHistoryRetry([selection = m_selection](const QString &sessionId) {
            if (selection)
                selection->retryHistory(sessionId);
        });
        view = chat;
        break;
    }
    case WorkspaceTool::SessionInspector:
    case WorkspaceTool::Terminal:
        view = new QWidget(this);
        break;
    }
    view->setProperty("workspaceTabId", tab.id.toString(QUuid::WithoutBraces));
    return view;
}

void WorkspaceToolsView::updateToolView(const WorkspaceToolTab &tab, QWidget *view)
{
    // The view's class decides the update. A side chat whose id has no runtime in the hash gets a
    // default-constructed one from QHash::value.
    if (auto *review = qobject_cast<WorkspaceReviewView *>(view))
        review->setRootURL(m_rootURL);
    else if (auto *files = qobject_cast<WorkspaceFileBrowserView *>(view))
        files->setRootURL(m_rootURL);
    else if (auto *chat = qobject_cast<WorkspaceSideChatView *>(view))
        chat->setRuntime(m_sideChatRuntimes.value(tab.id));
    else if (tab.tool == WorkspaceTool::SessionInspector) {
        // The run inspector of the selected session, kept while a session is selected so that
        // it keeps its scroll position; the hint while none is.
        const std::shared_ptr<SessionModel> session = m_selection && m_selection->selectedSessionId()
                                                          ? m_selection->sessionModel(*m_selection->selectedSessionId())
                                                          : nullptr;
        auto *inspector = view->findChild<RuntimeInspectorView *>(QString(), Qt::FindDirectChildrenOnly);
        // The children are rebuilt only when the presence of a session and of an inspector
        // disagree, or when the container has no layout yet (its first update). For example,
        // selecting a session under the placeholder swaps in an inspector; clearing the selection
        // swaps the placeholder back.
        if (bool(session) != bool(inspector) || !view->layout()) {
            // Direct child widgets and the old layout are deleted first, because a widget holds
            // only one layout.
            qDeleteAll(view->findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
            delete view->layout();
            auto *layout = new QVBoxLayout(view);
            layout->setContentsMargins(0, 0, 0, 0);
            inspector = nullptr;
            if (session) {
                inspector =
                    new RuntimeInspectorView(m_directory, session, m_inspectorPanel, m_inspectorEvent, true,
                                             {kAllRuntimeInspectorPanels.begin(), kAllRuntimeInspectorPanels.end()},
                                             view);
                layout->addWidget(inspector);
            } else {
                layout->addWidget(new ContentUnavailableView(u"未选择会话"_s, u"info.circle"_s,
                                                             u"选择一个会话后查看运行信息"_s, view));
            }
        }
        // A kept inspector still receives the session, the event and a refresh on every pass,
        // since the selected session or event may have changed.
        if (inspector) {
            inspector->setSession(session);
            inspector->setEvent(m_inspectorEvent);
            inspector->refresh();
        }
    }
}

// Every item is taken out, including the trailing stretch, which has no widget and is only
// deleted. Widgets are hidden at once so the old and new chips never show together.
void WorkspaceToolsView::rebuildTabBar(const WorkspaceToolTabState &state)
{
    // Later, not now: the button being clicked may be the reason for this rebuild.
    while (QLayoutItem *item = m_tabRow->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    QWidget *strip = m_tabRow->parentWidget();
    QWidget *selectedChip = nullptr;
    for (const WorkspaceToolTab &tab : state.tabs) {
        // Compared with the state's selected id, so no chip is selected when that id is absent or
        // names no tab.
        const bool selected = state.selectedTabID == tab.id;
        auto *chip = new TabChip(selected, strip);
        chip->setObjectName(u"workspace-tab-"_s + tab.id.toString(QUuid::WithoutBraces));
        auto *row = new QHBoxLayout(chip);
        row->setContentsMargins(0, 0, 4, 0);
        row->setSpacing(5);
        auto *select = new TabSelectButton(tab, selected, chip);
        select->setObjectName(u"workspace-tab-select"_s);
        const QUuid id = tab.id;
        // Checked however it happens (a click, the accessibility action, a key): the tab is
        // selected. The shown tab stays checked.
        connect(select, &QAbstractButton::toggled, this, [this, id, select, selected](bool checked) {
            if (!checked && selected) {
                select->setChecked(true);
                return;
            }
            if (checked)
                changeTabState([id](WorkspaceToolTabState &s) { s.select(id); });
        });
        row->addWidget(select);
        // Closing is left to onCloseTab; the chip itself goes at the next rebuild.
        auto *close = new ChromeIconButton(
            u"xmark"_s, u"关闭"_s + tab.title(), std::nullopt,
            [this, id] {
                if (m_actions.onCloseTab)
                    m_actions.onCloseTab(id);
            },
            chip);
        close->setObjectName(u"workspace-tab-close"_s);
        close->setFixedSize(16, 16);
        row->addWidget(close);
        m_tabRow->addWidget(chip);
        if (selected)
            selectedChip = chip;
    }
    // The trailing stretch keeps the chips packed at the start of the row.
    m_tabRow->addStretch(1);
    // The selected tab (a new one, last in the row) is always in view; once the row is laid out.
    if (selectedChip) {
        const QPointer<QWidget> target = selectedChip;
        const QPointer<QScrollArea> scroll = m_tabStrip;
        // The deferred call runs after this rebuild returns. The QPointers turn it into a no-op if
        // another rebuild or the panel's deletion removed the chip or the strip first.
        QTimer::singleShot(0, this, [target, scroll] {
            if (!target || !scroll)
                return;
            // The row's new width and the scroll range with it, at once rather than at the
            // next layout pass (setting the flag again has the area size its widget anew).
            scroll->widget()->layout()->activate();
            scroll->setWidgetResizable(true);
            scroll->ensureWidgetVisible(target, 0, 0);
        });
    }
}

// Without a getter the state is empty, so the launcher shows. The order matters: views must exist
// in m_views and the stack before the current page is picked.
void WorkspaceToolsView::refresh()
{
    const WorkspaceToolTabState state = m_tabState.get ? m_tabState.get() : WorkspaceToolTabState{};
    const bool empty = state.tabs.empty();
    m_topSpacer->setVisible(empty);
    m_tabBar->setVisible(!empty);
    m_tabRule->setVisible(!empty);
    rebuildTabBar(state);

    // Views of closed tabs go; new tabs get theirs; every open one follows the root.
    QSet<QUuid> open;
    for (const WorkspaceToolTab &tab : state.tabs)
        open.insert(tab.id);
    // Each view is removed from the stack before being deleted, and erase returns the next
    // iterator so the walk continues safely.
    for (auto it = m_views.begin(); it != m_views.end();) {
        if (!open.contains(it.key())) {
            m_stack->removeWidget(it.value());
            delete it.value();
            it = m_views.erase(it);
        } else {
            ++it;
        }
    }
    for (const WorkspaceToolTab &tab : state.tabs) {
        // An existing view is never recreated while its tab stays open; it is only updated, which
        // keeps its own state.
        QWidget *view = m_views.value(tab.id);
        if (!view) {
            view = createToolView(tab);
            m_views.insert(tab.id, view);
            m_stack->addWidget(view);
        }
        updateToolView(tab, view);
    }
    // A selected id with no matching tab leaves find() null, and the launcher is shown instead of
    // an empty page.
    const WorkspaceToolTab *selected = state.selectedTabID ? state.find(*state.selectedTabID) : nullptr;
    m_stack->setCurrentWidget(selected ? m_views.value(selected->id) : static_cast<QWidget *>(m_launcher));
}

// Fills the whole panel with the canvas colour under the launcher and tab views.
void WorkspaceToolsView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::canvas());
}

} // namespace nbd
