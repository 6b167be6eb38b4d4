/*
 * Builds the main window's content and positions every child by hand in relayout(), using no Qt
 * layout. The geometry comes from a few numbers: the stored widths, the dock height and three
 * animated progress fractions. User actions such as toggles, resize drags and tool openings change
 * those numbers, call relayout() and emit layoutStateChanged. Signals from the app model point the
 * terminal and tools panel at the selected working directory and rebuild the plugin overlay. Side
 * chats are created asynchronously per tab; a per-id generation counter, a cancel token and the
 * m_alive weak reference let late results be dropped and their detached sessions released.
 */
#include "App/ContentView.h"
#include "App/ViewOwners.h"

#include "Store/AppModel.h"
#include "Session/SessionModel.h"
#include "UI/Conversation/ConversationView.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/LinkOpener.h"
#include "UI/Shared/Motion.h"
#include "UI/Shared/SidebarMaterialBackground.h"
#include "UI/Sidebar/PluginOverlayLoader.h"
#include "UI/Settings/SettingsView.h"
#include "UI/Sidebar/SidebarRailView.h"
#include "UI/Sidebar/SidebarView.h"
#include "UI/Shared/Theme.h"
#include "Store/WorkspaceTerminalModel.h"
#include "UI/Tools/WorkspaceTerminalDock.h"
#include "UI/Tools/WorkspaceToolsView.h"
#include "Base/CancelToken.h"
#include "Connection/ConnectionController.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// A plain rectangle in a theme colour, read at paint time.
class Rule : public QWidget
{
public:
    // The colour is a function called on every paint, so a theme change shows on the next repaint
    // without rebuilding the rule.
    Rule(QColor (*color)(), QWidget *parent)
        : QWidget(parent)
        , m_color(color)
    {
        // Rules sit beside resize handles; passing mouse events through keeps them from taking
        // clicks meant for the widgets beneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), m_color());
    }

private:
    QColor (*m_color)();
};

QUrl directoryURL(const QString &path)
{
    return QUrl::fromLocalFile(QDir::cleanPath(QDir::current().absoluteFilePath(path)));
}

} // namespace

// ---- ResizeHandle ----

ResizeHandle::ResizeHandle(Qt::Orientation orientation, QWidget *parent)
    : QWidget(parent)
{
    setCursor(orientation == Qt::Horizontal ? Qt::SizeHorCursor : Qt::SizeVerCursor);
    setAttribute(Qt::WA_NoSystemBackground);
}

void ResizeHandle::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // The start is kept in global coordinates because the handle itself moves as the layout
    // follows the drag.
    m_pressGlobal = event->globalPosition();
    // A zero translation on press lets listeners capture the starting size before any movement
    // arrives.
    Q_EMIT dragChanged(QPointF(0, 0));
}

void ResizeHandle::mouseMoveEvent(QMouseEvent *event)
{
    // Without a press in progress the move is not a drag and goes to the base class.
    if (!m_pressGlobal)
        return QWidget::mouseMoveEvent(event);
    Q_EMIT dragChanged(event->globalPosition() - *m_pressGlobal);
}

void ResizeHandle::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_pressGlobal)
        return QWidget::mouseReleaseEvent(event);
    // The final translation is applied before dragEnded, so the last pointer position is not lost.
    Q_EMIT dragChanged(event->globalPosition() - *m_pressGlobal);
    m_pressGlobal.reset();
    Q_EMIT dragEnded();
}

// ---- ContentView ----

qreal ContentView::clampedSidebarWidth(qreal wanted)
{
    // Range 264 to 420.
    return std::clamp(wanted, kSidebarMinWidth, kSidebarMaxWidth);
}

qreal ContentView::clampedRightSidebarWidth(qreal wanted)
{
    return std::clamp(wanted, kRightMinWidth, kRightMaxWidth);
}

qreal ContentView::clampedTerminalHeight(qreal wanted, qreal maximum)
{
    // Example: content height 200 gives a maximum of 116; wanted 230 stays 230 after the minimum,
    // then drops to 116, below the 150 minimum.
    return std::min(std::max(wanted, kTerminalMinHeight), maximum);
}

// Members initialise in declaration order, and m_leftBackground is declared before m_sidebar and
// m_rail, which are parented to it. A fallback terminal is parented to this view; a terminal
// passed in is not.
ContentView::ContentView(AppModel *appModel, std::function<void()> settingsOpener, QWidget *parent,
                         WorkspaceTerminalModel *terminal)
    : QWidget(parent)
    , m_appModel(appModel)
    , m_settingsOpener(std::move(settingsOpener))
    , m_terminal(terminal ? terminal : new WorkspaceTerminalModel(QUrl::fromLocalFile(QDir::homePath()), this))
    , m_leftBackground(new SidebarMaterialBackground(this))
    , m_sidebar(new SidebarView(
          appModel ? appModel->sessions() : nullptr, appModel ? appModel->selection() : nullptr,
          settingsOwners(appModel), [this] { collapseSidebar(); },
          Binding<bool>{[this] { return m_sidebarSearchVisible; },
                        [this](bool v) {
                            // Setting the search flag refreshes the sidebar, so its search field
                            // shows or hides at once.
                            m_sidebarSearchVisible = v;
                            m_sidebar->refresh();
                        }},
          m_leftBackground))
    , m_rail(new SidebarRailView(
          appModel ? appModel->sessions() : nullptr, [this] { expandSidebar(); },
          [this] {
              // The rail's search action shows the search field before expanding, so the sidebar
              // appears with it already open.
              m_sidebarSearchVisible = true;
              m_sidebar->refresh();
              expandSidebar();
              // Expanding into the search means typing next.
              m_sidebar->focusSearchField();
          },
          [this] {
              // The settings opener is optional; with none, the rail's settings action does
              // nothing.
              if (m_settingsOpener)
                  m_settingsOpener();
          },
          m_leftBackground))
    , m_leftHairline(new Rule(&Theme::hairline, this))
    , m_conversation(new ConversationView(
          conversationOwners(appModel), [this] { toggleRightSidebar(); }, [this] { toggleTerminal(); },
          [this](RuntimeInspectorPanel panel, std::optional<TrajectoryEventSelection> event) {
              // Inspector requests from the conversation set the panel and event and open the
              // inspector tab.
              openSessionInspector(panel, std::move(event));
          },
          this))
    , m_rightRule(new Rule(&Theme::strongHairline, this))
    , m_tools(new WorkspaceToolsView(
          appModel ? appModel->selection() : nullptr, appModel ? appModel->sessions() : nullptr,
          appModel ? appModel->interactions() : nullptr, appModel ? appModel->sessionActions() : nullptr,
          Binding<WorkspaceToolTabState>{[this] { return m_workspaceToolTabs; },
                                         [this](WorkspaceToolTabState s) {
                                             // Tab changes made inside the tools view come back
                                             // here and are pushed into the view again through
                                             // refreshTools().
                                             m_workspaceToolTabs = std::move(s);
                                             refreshTools();
                                         }},
          Binding<RuntimeInspectorPanel>{[this] { return m_inspectorPanel; },
                                         [this](RuntimeInspectorPanel p) { m_inspectorPanel = p; }},
          WorkspaceToolsView::Actions{[this] { toggleTerminal(); },
                                      [this](WorkspaceTool tool) { openWorkspaceTool(tool); },
                                      [this](QUuid id) { closeWorkspaceToolTab(id); },
                                      [this](QUuid id) { createSideChat(id); }, [this] { return hostAddress(); }},
          this))
    , m_terminalRule(new Rule(&Theme::strongHairline, this))
    , m_sidebarHandle(new ResizeHandle(Qt::Horizontal, this))
    , m_rightHandle(new ResizeHandle(Qt::Horizontal, this))
    , m_terminalHandle(new ResizeHandle(Qt::Vertical, this))
{
    setObjectName(u"content"_s);
    // Links opened anywhere inside the window go to its workspace tools first.
    LinkOpener::install(this, [this](const QUrl &url) { return openWorkspaceLink(url); });
    m_sidebarHandle->setObjectName(u"sidebar-resize-handle"_s);
    m_rightHandle->setObjectName(u"workspace-tools-resize-handle"_s);
    m_terminalHandle->setObjectName(u"terminal-resize-handle"_s);
    // These start hidden; relayout() sets their visibility from the layout state on the first
    // resize.
    m_rail->hide();
    m_tools->hide();
    m_rightRule->hide();
    m_terminalRule->hide();
    m_rightHandle->hide();
    m_terminalHandle->hide();

    // Drags take the value at their start and add the pointer's translation; never animated.
    connect(m_sidebarHandle, &ResizeHandle::dragChanged, this, [this](QPointF t) {
        // The first dragChanged of a drag, which is the press's zero translation, records the base
        // width; later ones add to it. Example: base 280, +60 gives 340, +200 gives 480, which is
        // clamped to 420.
        if (!m_dragStartWidth)
            m_dragStartWidth = m_sidebarWidth;
        m_sidebarWidth = clampedSidebarWidth(*m_dragStartWidth + t.x());
        relayout();
        Q_EMIT layoutStateChanged();
    });
    // Clearing the base makes the next drag start from the width current at its press.
    connect(m_sidebarHandle, &ResizeHandle::dragEnded, this, [this] { m_dragStartWidth.reset(); });
    connect(m_rightHandle, &ResizeHandle::dragChanged, this, [this](QPointF t) {
        if (!m_rightDragStartWidth)
            m_rightDragStartWidth = m_rightSidebarWidth;
        // The translation is subtracted because the handle sits on the panel's left edge: dragging
        // left by 100 turns 360 into 460.
        m_rightSidebarWidth = clampedRightSidebarWidth(*m_rightDragStartWidth - t.x());
        relayout();
        Q_EMIT layoutStateChanged();
    });
    connect(m_rightHandle, &ResizeHandle::dragEnded, this, [this] { m_rightDragStartWidth.reset(); });
    connect(m_terminalHandle, &ResizeHandle::dragChanged, this, [this](QPointF t) {
        if (!m_terminalDragStartHeight)
            m_terminalDragStartHeight = m_terminalHeight;
        // Dragging up gives a negative y, which grows the dock; the maximum is taken from the
        // view's current height.
        m_terminalHeight = clampedTerminalHeight(*m_terminalDragStartHeight - t.y(), maximumTerminalHeight(height()));
        relayout();
        Q_EMIT layoutStateChanged();
    });
    connect(m_terminalHandle, &ResizeHandle::dragEnded, this, [this] { m_terminalDragStartHeight.reset(); });

    if (appModel) {
        connect(appModel->selection(), &SessionSelection::selectedSessionIdChanged, this,
                &ContentView::selectedSessionChanged);
        connect(appModel->selection(), &SessionSelection::sessionModelsChanged, this,
                &ContentView::selectedSessionChanged);
        // Session, workspace, selection and host changes can each change which working directory
        // applies.
        for (auto signal : {&SessionDirectory::sessionsChanged, &SessionDirectory::workspacesChanged})
            connect(appModel->sessions(), signal, this, &ContentView::moveTerminalToWorkingDirectory);
        for (auto signal : {&SessionSelection::selectedSessionIdChanged, &SessionSelection::selectedSubagentChanged})
            connect(appModel->selection(), signal, this, &ContentView::moveTerminalToWorkingDirectory);
        connect(appModel->connection(), &ConnectionController::hostDescriptionChanged, this,
                &ContentView::moveTerminalToWorkingDirectory);
        connect(appModel->plugins(), &PluginInventory::dynamicPluginsChanged, this, &ContentView::refreshOverlay);
        connect(appModel->connection(), &ConnectionController::baseURLChanged, this, &ContentView::refreshOverlay);
        connect(appModel->connection(), &ConnectionController::phaseChanged, this, &ContentView::refreshOverlay);
        // Seeding the shown session keeps the first selection signal for the same session from
        // clearing the inspector event.
        if (const auto session = appModel->selection()->selectedSession())
            m_shownSessionId = session->sessionId();
    }
    // Runs once at construction, so the terminal and tools start in the right directory even with
    // no model.
    moveTerminalToWorkingDirectory();
    refreshOverlay();
    refreshTools();
}

ContentView::~ContentView()
{
    // Late side-chat results must find the window gone; the detached sessions are released.
    m_alive.reset();
    // m_alive is already reset here, so discardSideChat skips refreshing the tools view and
    // emitting signals during destruction.
    discardAllSideChats();
}

void ContentView::setSidebarWidth(qreal wanted)
{
    // The stored value is not clamped; relayout() and leftColumnWidth() clamp it when reading.
    m_sidebarWidth = wanted;
    relayout();
}

void ContentView::setRightSidebarWidth(qreal wanted)
{
    m_rightSidebarWidth = wanted;
    relayout();
}

void ContentView::setTerminalHeight(qreal wanted)
{
    m_terminalHeight = wanted;
    relayout();
}

bool ContentView::hostsClientPluginUI() const
{
    if (!m_appModel)
        return false;
    // True as soon as one running plugin's selected package has a client half.
    for (const DynamicPluginInventoryRow &row : m_appModel->plugins()->dynamicPlugins()) {
        if (!row.isRunning())
            continue;
        const auto package = row.selectedPackage();
        if (package && package->hasClientHalf)
            return true;
    }
    return false;
}

void ContentView::refreshOverlay()
{
    // The overlay's page is the host's own: only while a verified host is held.
    const std::optional<QUrl> base =
        m_appModel && m_appModel->connection()->holdsHost() ? m_appModel->connection()->baseURL() : std::nullopt;
    const bool show = hostsClientPluginUI() && base.has_value();
    // The overlay is rebuilt when the base URL changes and kept while it stays the same.
    if (show && (!m_overlay || m_overlayBaseURL != *base)) {
        delete m_overlay;
        m_overlayBaseURL = *base;
        // A null result leaves no overlay; the next refresh tries again because m_overlay is still
        // null.
        m_overlay = createPluginOverlay(*base, this);
        if (!m_overlay)
            return;
        // The overlay covers the whole view and stays on top; relayout() re-applies both after
        // each layout.
        m_overlay->setGeometry(rect());
        m_overlay->show();
        m_overlay->raise();
    } else if (!show && m_overlay) {
        delete m_overlay;
        m_overlay = nullptr;
    }
}

// ---- Animated state ----

void ContentView::animate(QVariantAnimation *&animation, qreal &value, qreal target, int durationMs)
{
    // One animation per state, owned by the view and reused: a finished animation stays
    // alive, so the next toggle can always stop it and start again from where the value is.
    if (animation)
        animation->stop();
    // With reduced motion, a hidden view, or the value already at the target, the value jumps
    // straight there.
    if (Motion::reduceMotion() || !isVisible() || value == target) {
        value = target;
        relayout();
        return;
    }
    if (!animation) {
        animation = new QVariantAnimation(this);
        animation->setEasingCurve(Motion::easeInOut());
        QVariantAnimation *anim = animation;
        qreal *slot = &value;
        // The lambdas keep a pointer to the value member, so each animation must always be passed
        // with the same member, as the three setters do.
        connect(anim, &QVariantAnimation::valueChanged, this, [this, slot](const QVariant &v) {
            *slot = v.toReal();
            relayout();
        });
        connect(anim, &QVariantAnimation::finished, this, [this, slot, anim] {
            *slot = anim->endValue().toReal();
            relayout();
        });
    }
    animation->setDuration(durationMs);
    // Starting from the current value lets a reversal continue smoothly: collapsing at 0.4 and
    // reopening animates 0.4 to 0 over the full duration.
    animation->setStartValue(value);
    animation->setEndValue(target);
    animation->start();
}

bool ContentView::isAnimating() const
{
    for (const QVariantAnimation *animation : {m_sidebarAnimation, m_rightAnimation, m_terminalAnimation}) {
        if (animation && animation->state() == QAbstractAnimation::Running)
            return true;
    }
    return false;
}

void ContentView::setSidebarCollapsed(bool collapsed)
{
    // An unchanged state returns early, so a running animation is not restarted.
    if (m_sidebarCollapsed == collapsed)
        return;
    m_sidebarCollapsed = collapsed;
    animate(m_sidebarAnimation, m_sidebarProgress, collapsed ? 1.0 : 0.0, Motion::kSidebarMs);
    Q_EMIT layoutStateChanged();
}

void ContentView::setRightSidebarVisible(bool visible)
{
    if (m_rightSidebarVisible == visible)
        return;
    m_rightSidebarVisible = visible;
    animate(m_rightAnimation, m_rightProgress, visible ? 1.0 : 0.0, Motion::kLayoutMs);
    Q_EMIT layoutStateChanged();
}

void ContentView::setTerminalVisible(bool visible)
{
    if (m_terminalVisible == visible)
        return;
    m_terminalVisible = visible;
    if (visible && !m_terminalDock) {
        // Made when first shown: its monospaced fonts and text views are not needed before.
        m_terminalDock = new WorkspaceTerminalDock(
            m_terminal, [this] { hideTerminal(); }, this);
        // Kept hidden until relayout() shows it from the dock's progress.
        m_terminalDock->hide();
    }
    // The tools view is told the dock's state, so its terminal action stays in step with it.
    m_tools->setTerminalVisible(visible);
    animate(m_terminalAnimation, m_terminalProgress, visible ? 1.0 : 0.0, Motion::kLayoutMs);
    Q_EMIT layoutStateChanged();
}

void ContentView::expandSidebar()
{
    setSidebarCollapsed(false);
}
void ContentView::collapseSidebar()
{
    setSidebarCollapsed(true);
}
std::optional<QUrl> ContentView::hostAddress()
{
    // The last host stays kept out after a disconnect: it may well still be listening.
    if (m_appModel && m_appModel->connection()->baseURL())
        m_lastHostAddress = m_appModel->connection()->baseURL();
    return m_lastHostAddress;
}

void ContentView::toggleTerminal()
{
    setTerminalVisible(!m_terminalVisible);
}
void ContentView::hideTerminal()
{
    setTerminalVisible(false);
}

void ContentView::toggleRightSidebar()
{
    if (m_rightSidebarVisible) {
        setRightSidebarVisible(false);
        return;
    }
    // Opening the panel shows the launcher tab first; closing leaves the tabs as they are.
    m_workspaceToolTabs.showLauncher();
    refreshTools();
    setRightSidebarVisible(true);
}

// ---- Geometry ----

void ContentView::setSidebarShown(bool shown)
{
    QWidget *going = shown ? static_cast<QWidget *>(m_rail) : m_sidebar;
    QWidget *coming = shown ? static_cast<QWidget *>(m_sidebar) : m_rail;
    // Nothing to swap: this runs on every relayout, and the focus handling below should only run
    // on a real change.
    if (coming->isVisibleTo(this) && !going->isVisibleTo(this))
        return;
    // The keyboard follows the fold: it would otherwise fall to whatever comes next in the
    // window, and a keyboard user would have to find the way back.
    const QWidget *focus = QApplication::focusWidget();
    // Checked before hiding, because hiding the widget that has focus moves focus elsewhere.
    const bool focusGoing = focus && going->isAncestorOf(focus);
    coming->setVisible(true);
    going->setVisible(false);
    const QWidget *now = QApplication::focusWidget();
    // If focus did not land inside the incoming column, it goes to that column's toggle button.
    if (focusGoing && !(now && coming->isAncestorOf(now))) {
        if (QWidget *toggle = shown ? m_sidebar->collapseButton() : m_rail->expandButton())
            toggle->setFocus(Qt::TabFocusReason);
    }
}

void ContentView::relayout()
{
    const int W = width();
    const int H = height();
    const qreal expanded = clampedSidebarWidth(m_sidebarWidth);
    // The left column is interpolated between the expanded width and the rail: 280 expanded at
    // progress 0.5 gives 280 + (80 - 280) * 0.5 = 180.
    const int leftW = int(std::lround(expanded + (kRailWidth - expanded) * m_sidebarProgress));

    m_leftBackground->setGeometry(0, 0, leftW, H);
    // The column clips its content: the sidebar keeps its own width while the column narrows.
    m_sidebar->setGeometry(0, 0, int(expanded), H);
    m_rail->setGeometry(0, 0, int(kRailWidth), H);
    // The collapsed flag, not the progress, chooses sidebar or rail, so the swap happens when the
    // animation starts.
    setSidebarShown(!m_sidebarCollapsed);
    m_leftHairline->setGeometry(leftW, 0, 1, H);

    // The workspace starts right of the 1 px hairline.
    const int x0 = leftW + 1;
    const int ww = std::max(0, W - x0);

    const int dockH = int(std::lround(clampedTerminalHeight(m_terminalHeight, maximumTerminalHeight(H))));
    const bool dockShown = m_terminalProgress > 0;
    // At height 800 with a 230 dock at progress 0.5, the dock shows 115 and the stack gets 800 - 1
    // - 115 = 684.
    const int dockShownH = int(std::lround(dockH * m_terminalProgress));
    const int stackH = dockShown ? std::max(0, H - 1 - dockShownH) : H;

    int rw = int(std::lround(clampedRightSidebarWidth(m_rightSidebarWidth) * m_rightProgress));
    const bool toolsShown = rw > 0;
    // The rule stays while the panel is set visible or still has width while animating closed.
    const int ruleW = m_rightSidebarVisible || toolsShown ? 1 : 0;
    if (toolsShown)
        rw = std::clamp(ww - ruleW - kConversationMinWidth, std::min(rw, kRightYieldWidth), rw);
    const int convW = std::max(0, ww - rw - ruleW);

    m_conversation->setGeometry(x0, 0, convW, stackH);
    m_rightRule->setVisible(ruleW > 0);
    m_rightRule->setGeometry(x0 + convW, 0, 1, stackH);
    m_rightHandle->setVisible(m_rightSidebarVisible);
    // From the rule into the panel's own padding: straddling the rule, it would take the clicks
    // and the hover of the conversation's right edge (the trajectory strip's last entries).
    m_rightHandle->setGeometry(x0 + convW, 0, kHandleThickness, stackH);
    // Hidden, not removed: its tabs and live tool views survive.
    m_tools->setVisible(toolsShown);
    m_tools->setGeometry(x0 + convW + ruleW, 0, rw, stackH);

    m_terminalRule->setVisible(dockShown);
    m_terminalRule->setGeometry(x0, stackH, ww, 1);
    m_terminalHandle->setVisible(m_terminalVisible);
    // With an 8 px handle the strip starts 4 px above the rule's row and ends 3 px below it,
    // straddling the rule.
    m_terminalHandle->setGeometry(x0, stackH - (kHandleThickness - 1) / 2 - 1, ww, kHandleThickness);
    if (m_terminalDock) {
        m_terminalDock->setVisible(dockShown);
        // The dock is always laid out at full height under the rule; while animating, the part
        // below the view is clipped.
        m_terminalDock->setGeometry(x0, stackH + 1, ww, dockH);
    }

    m_sidebarHandle->setVisible(!m_sidebarCollapsed);
    // Centred on the left column's edge, so it follows the column while it animates.
    m_sidebarHandle->setGeometry(leftW - kHandleThickness / 2, 0, kHandleThickness, H);

    // Handles are raised above the columns so their strips take the drags; the overlay is raised
    // last and covers everything.
    m_sidebarHandle->raise();
    m_rightHandle->raise();
    m_terminalHandle->raise();
    if (m_overlay) {
        m_overlay->setGeometry(rect());
        m_overlay->raise();
    }
}

void ContentView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayout();
}

void ContentView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::canvas());
}

void ContentView::changeEvent(QEvent *event)
{
    // A new system palette may flip the appearance: every view repaints from the theme.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
        // Every descendant is updated, not only direct children.
        const auto children = findChildren<QWidget *>();
        for (QWidget *child : children)
            child->update();
    }
    QWidget::changeEvent(event);
}

// ---- Workspace tools ----

QUrl ContentView::selectedWorkingDirectory() const
{
    // The order of preference is the selected session's own directory, then the workspace that
    // lists it, then the host's directory, then the home directory.
    if (m_appModel) {
        if (const auto id = m_appModel->selection()->selectedSidebarSessionId()) {
            const auto &sessions = m_appModel->sessions()->sessions();
            const auto row = std::find_if(sessions.begin(), sessions.end(),
                                          [&](const SessionSummary &s) { return s.sessionId == *id; });
            if (row != sessions.end() && row->cwd && !row->cwd->isEmpty())
                return directoryURL(*row->cwd);
            const auto &workspaces = m_appModel->sessions()->workspaces();
            const auto ws = std::find_if(workspaces.begin(), workspaces.end(), [&](const WorkspaceView &w) {
                return std::find(w.sessionIds.begin(), w.sessionIds.end(), *id) != w.sessionIds.end();
            });
            if (ws != workspaces.end())
                return directoryURL(ws->path);
        }
        const auto &description = m_appModel->connection()->hostDescription();
        if (description && !description->cwd.isEmpty())
            return directoryURL(description->cwd);
    }
    return QUrl::fromLocalFile(QDir::homePath());
}

void ContentView::moveTerminalToWorkingDirectory()
{
    const QUrl directory = selectedWorkingDirectory();
    const QString path = directory.toLocalFile();
    // Many signals arrive with no change; an unchanged path returns before the terminal and tools
    // are touched.
    if (path == m_lastWorkingDirectory)
        return;
    m_lastWorkingDirectory = path;
    m_terminal->useDirectory(directory);
    m_tools->setRootURL(directory);
}

void ContentView::refreshTools()
{
    // Side-chat runtimes and the inspector event live here and are pushed in before every refresh.
    m_tools->setSideChatRuntimes(m_sideChatRuntimes);
    m_tools->setInspectorEvent(m_selectedTrajectoryEvent);
    m_tools->refresh();
}

void ContentView::openWorkspaceTool(WorkspaceTool tool, std::optional<QUrl> browserStartURL,
                                    std::optional<QUrl> requestedFileURL)
{
    // The terminal is the dock, not a tab, so it is only toggled.
    if (tool == WorkspaceTool::Terminal) {
        toggleTerminal();
        return;
    }
    std::optional<QUrl> start;
    std::optional<QUrl> file;
    // A browser tab opened without an address starts empty: the host's own address, once its
    // default, is one the tab refuses to show.
    if (tool == WorkspaceTool::Browser)
        start = browserStartURL;
    else if (tool == WorkspaceTool::Files)
        file = requestedFileURL;
    const QUuid id = QUuid::createUuid();
    // Inspector and review ask for reuse through open()'s flag; every other tool gets a fresh id
    // each time.
    const bool reuse = tool == WorkspaceTool::SessionInspector || tool == WorkspaceTool::Review;
    m_workspaceToolTabs.open(tool, id, start, file, reuse);
    refreshTools();
    setRightSidebarVisible(true);
    // Runs after open(), because createSideChat looks up the tab by this id.
    if (tool == WorkspaceTool::SideChat)
        createSideChat(id);
    Q_EMIT layoutStateChanged();
}

void ContentView::closeWorkspaceToolTab(const QUuid &id)
{
    const auto removed = m_workspaceToolTabs.close(id);
    // Only side-chat tabs hold a runtime to discard, and true drops its entries for good.
    if (removed && removed->tool == WorkspaceTool::SideChat)
        discardSideChat(id, true);
    refreshTools();
    Q_EMIT layoutStateChanged();
}

void ContentView::openSessionInspector(RuntimeInspectorPanel panel, std::optional<TrajectoryEventSelection> event)
{
    m_inspectorPanel = panel;
    m_selectedTrajectoryEvent = std::move(event);
    openWorkspaceTool(WorkspaceTool::SessionInspector);
}

void ContentView::selectedSessionChanged()
{
    std::optional<QString> current;
    if (m_appModel) {
        if (const auto session = m_appModel->selection()->selectedSession())
            current = session->sessionId();
    }
    if (current == m_shownSessionId)
        return;
    m_shownSessionId = current;
    // A trajectory event belongs to the previous session, so it is cleared and the Event panel
    // falls back to Runtime.
    m_selectedTrajectoryEvent.reset();
    if (m_inspectorPanel == RuntimeInspectorPanel::Event)
        m_inspectorPanel = RuntimeInspectorPanel::Runtime;
    refreshTools();
}

bool ContentView::openWorkspaceLink(const QUrl &url)
{
    const WorkspaceLinkDestination destination = WorkspaceLinkRouter::destination(url, selectedWorkingDirectory());
    switch (destination.kind) {
    case WorkspaceLinkDestination::Kind::Browser:
        openWorkspaceTool(WorkspaceTool::Browser, destination.url, std::nullopt);
        return true;
    case WorkspaceLinkDestination::Kind::File:
        openWorkspaceTool(WorkspaceTool::Files, std::nullopt, destination.url);
        return true;
    case WorkspaceLinkDestination::Kind::System:
        // System links return false, leaving them to the system opener.
        return false;
    }
    return false;
}

// ---- Side chats ----

void ContentView::createSideChat(const QUuid &id)
{
    const WorkspaceToolTab *tab = m_workspaceToolTabs.find(id);
    // Ignored unless the id names an open side-chat tab.
    if (!tab || tab->tool != WorkspaceTool::SideChat)
        return;
    // A creation still loading is not started again.
    if (m_sideChatRuntimes.contains(id) && m_sideChatRuntimes.value(id).loading)
        return;
    // Any earlier session is released and its creation cancelled; the entry stays, because false
    // keeps it.
    discardSideChat(id, false);
    // The discard above already bumped the generation, so this bumps it again: 0 becomes 1, then
    // 2, and the coroutine carries 2.
    const qint64 generation = ++m_sideChatCreationGenerations[id];
    // The directory is captured now, so a selection change during creation does not move the new
    // chat.
    const QString cwd = selectedWorkingDirectory().toLocalFile();
    m_sideChatRuntimes[id] = WorkspaceSideChatRuntime{nullptr, true, std::nullopt};
    auto cancel = std::make_shared<CancelToken>();
    m_sideChatCreationTasks.insert(id, cancel);
    refreshTools();
    Q_EMIT sideChatsChanged();
    // The coroutine runs until its first co_await and returns here; the task is not awaited.
    runSideChatCreation(id, generation, cwd, cancel);
}

QCoro::Task<void> ContentView::runSideChatCreation(QUuid id, qint64 generation, QString cwd,
                                                   std::shared_ptr<CancelToken> cancel)
{
    // The weak reference and the QPointer are copied before the await, because the view or the
    // model may be destroyed meanwhile.
    const std::weak_ptr<const bool> alive = m_alive;
    QPointer<AppModel> store = m_appModel;
    std::shared_ptr<SessionModel> session;
    if (store)
        session = co_await store->selection()->createDetachedSession(std::optional<QString>(cwd), std::nullopt);
    // Hands the detached session back to the model whenever the result is dropped.
    const auto release = [&] {
        if (session && store)
            store->selection()->releaseDetachedSessionModel(session->sessionId());
    };
    // Checked before touching any member: an expired reference means this view is gone.
    if (alive.expired() || cancel->isCancelled()) {
        release();
        co_return;
    }
    const auto generationIt = m_sideChatCreationGenerations.constFind(id);
    // A discard or a newer creation bumps the generation, and a closed tab is missing; either way
    // the result is stale.
    if (generationIt == m_sideChatCreationGenerations.constEnd() || *generationIt != generation
        || !m_workspaceToolTabs.find(id)) {
        release();
        co_return;
    }
    // A null session stores an error text instead of a session, ending the loading state.
    m_sideChatRuntimes[id] =
        WorkspaceSideChatRuntime{session, false,
                                 session ? std::nullopt : std::optional<QString>(u"无法创建新的侧边会话"_s)};
    m_sideChatCreationTasks.remove(id);
    refreshTools();
    Q_EMIT sideChatsChanged();
}

void ContentView::discardSideChat(const QUuid &id, bool removeRuntime)
{
    // Bumping the generation makes any creation in flight drop its result, even one with no token
    // stored.
    ++m_sideChatCreationGenerations[id];
    if (const auto task = m_sideChatCreationTasks.take(id))
        task->cancel();
    const auto runtime = m_sideChatRuntimes.constFind(id);
    if (runtime != m_sideChatRuntimes.constEnd() && runtime->session && m_appModel)
        m_appModel->selection()->releaseDetachedSessionModel(runtime->session->sessionId());
    // Closed tabs lose all their entries; otherwise an empty runtime remains for a re-creation.
    if (removeRuntime) {
        m_sideChatRuntimes.remove(id);
        m_sideChatCreationGenerations.remove(id);
    } else {
        m_sideChatRuntimes[id] = WorkspaceSideChatRuntime{};
    }
    // During destruction m_alive is null, so the tools view and listeners are left alone.
    if (!m_alive)
        return;
    refreshTools();
    Q_EMIT sideChatsChanged();
}

void ContentView::discardAllSideChats()
{
    // Ids are gathered first because discardSideChat changes both hashes; the union also covers
    // ids that have only a runtime or only a task.
    QSet<QUuid> ids;
    for (auto it = m_sideChatRuntimes.cbegin(); it != m_sideChatRuntimes.cend(); ++it)
        ids.insert(it.key());
    for (auto it = m_sideChatCreationTasks.cbegin(); it != m_sideChatCreationTasks.cend(); ++it)
        ids.insert(it.key());
    for (const QUuid &id : ids)
        discardSideChat(id, true);
}

} // namespace nbd
