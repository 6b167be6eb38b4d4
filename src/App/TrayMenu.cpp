/*
 * Builds the tray's menu, or its menu-bar copy, from agentMenuBarMenu() over an input gathered
 * from the app model and the notification coordinator. Each change signal they send ends in
 * scheduleRebuild(), which merges the changes of one event-loop turn into one queued update. While
 * a menu is open only the status title and the top status line change; the full rebuild waits
 * until menuClosing() sees a menu hide. rebuild() empties the menu and calls fill() recursively,
 * which wires each action item to run(); run() hands each command to the Actions callbacks, the
 * coordinator or the model.
 */
#include "App/TrayMenu.h"

#include "Store/AppModel.h"
#include "System/DesktopIntegration.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/LazyIcon.h"
#include "UI/Shared/MenuText.h"
#include "UI/Shared/Theme.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// The icon theme's closest counterpart of a symbol name.
QIcon themeIcon(const QString &symbol)
{
    // A symbol missing from this table gives an empty name and so an empty QIcon.
    static const QHash<QString, QString> names{
        {u"macwindow"_s, u"window-new"_s},
        {u"text.bubble"_s, u"dialog-question"_s},
        {u"checkmark.shield"_s, u"security-high"_s},
        {u"checkmark"_s, u"dialog-ok"_s},
        {u"xmark"_s, u"dialog-cancel"_s},
        {u"arrow.up.forward.app"_s, u"go-jump"_s},
        {u"stop.circle"_s, u"process-stop"_s},
        {u"bell.slash"_s, u"notifications-disabled"_s},
        {u"gearshape"_s, u"preferences-system"_s},
        {u"power"_s, u"application-exit"_s},
    };
    const QString name = names.value(symbol);
    // Looked up in the theme when the menu is first shown, not while the first window is built.
    return name.isEmpty() ? QIcon() : lazyIcon([name] { return QIcon::fromTheme(name); });
}

// Only used to build the actions' object names; Command::None falls through to "text".
QString commandName(AgentMenuEntry::Command command)
{
    using Command = AgentMenuEntry::Command;
    switch (command) {
    case Command::OpenMainWindow:
        return u"open-main-window"_s;
    case Command::OpenQuickAsk:
        return u"quick-ask"_s;
    case Command::ApproveOnce:
        return u"approve"_s;
    case Command::Reject:
        return u"reject"_s;
    case Command::ShowInMainWindow:
        return u"show"_s;
    case Command::CancelSession:
        return u"cancel"_s;
    case Command::OpenNotificationSettings:
        return u"notification-settings"_s;
    case Command::OpenSettings:
        return u"settings"_s;
    case Command::Quit:
        return u"quit"_s;
    case Command::ShowMore:
        return u"more"_s;
    case Command::DismissRefused:
        return u"dismiss"_s;
    case Command::None:
        break;
    }
    return u"text"_s;
}

} // namespace

TrayMenu::TrayMenu(AppModel *appModel, ApprovalNotificationCoordinator *coordinator, Actions actions, QObject *parent,
                   Placement placement)
    : QObject(parent)
    , m_appModel(appModel)
    , m_coordinator(coordinator)
    , m_actions(std::move(actions))
    , m_placement(placement)
    , m_menu(new QMenu)
{
    // The object name tells the two placements apart, and fill() uses the matching prefix for
    // every item.
    m_menu->setObjectName(m_placement == Placement::Tray ? u"tray-menu"_s : u"menubar-extra-menu"_s);
    // With a null model nothing is connected, and the menu is still built once, from an input with
    // no sessions or approvals.
    if (appModel) {
        connect(appModel->sessions(), &SessionDirectory::sessionsChanged, this, &TrayMenu::scheduleRebuild);
        connect(appModel->interactions(), &Interactions::pendingApprovalsChanged, this, &TrayMenu::scheduleRebuild);
        connect(appModel->interactions(), &Interactions::refusalsChanged, this, &TrayMenu::scheduleRebuild);
        // Session titles come from the open session models as well.
        connect(appModel->selection(), &SessionSelection::sessionModelsChanged, this, &TrayMenu::scheduleRebuild);
    }
    if (coordinator) {
        connect(coordinator, &ApprovalNotificationCoordinator::authorizationStatusChanged, this,
                &TrayMenu::scheduleRebuild);
        connect(coordinator, &ApprovalNotificationCoordinator::lastErrorChanged, this, &TrayMenu::scheduleRebuild);
    }
    // Only the top menu's closing is connected here; fill() connects each submenu the same way.
    connect(m_menu, &QMenu::aboutToHide, this, &TrayMenu::menuClosing);
    // Built at once, so the menu has entries and a title before the first change arrives.
    rebuild();
}

TrayMenu::~TrayMenu()
{
    // The menu is made without a parent, so it is deleted here; submenus parented to it go with
    // it.
    delete m_menu;
}

QIcon TrayMenu::iconFor(const AgentMenuBarStatus &status)
{
    QColor tint;
    switch (status.kind) {
    case AgentMenuBarStatus::Kind::AwaitingApproval:
        tint = Theme::warning();
        break;
    case AgentMenuBarStatus::Kind::Running:
        tint = Theme::brand();
        break;
    case AgentMenuBarStatus::Kind::Done:
        tint = Theme::success();
        break;
    }
    // The badge symbol comes from the status and its tint from the kind: warning while awaiting
    // approval, brand while running, success when done.
    return Icons::appIconWithBadge(status.symbolName(), tint);
}

QString TrayMenu::title() const
{
    return m_title;
}

AgentMenuBarInput TrayMenu::input() const
{
    AgentMenuBarInput input;
    // Without a model, sessions and approvals stay empty and the two lookups are left unset.
    if (m_appModel) {
        // The menu counts and lists running sessions only: copying a list of a hundred
        // thousand for each change would stall the window.
        for (const SessionSummary &session : m_appModel->sessions()->sessions()) {
            if (session.running)
                input.sessions.push_back(session);
        }
        input.pendingApprovals = m_appModel->interactions()->pendingApprovals();
        // A guarded pointer, so a lookup run after the model is destroyed returns nullopt instead
        // of touching it.
        QPointer<AppModel> model = m_appModel;
        input.displayTitle = [model](const QString &sessionId) -> std::optional<QString> {
            return model ? model->selection()->displayTitle(sessionId) : std::nullopt;
        };
        input.refusal = [model](const QString &id) -> std::optional<QString> {
            return model ? model->interactions()->refusal(id) : std::nullopt;
        };
    }
    if (m_coordinator) {
        input.authorizationStatus = m_coordinator->authorizationStatus();
        input.lastError = m_coordinator->lastError();
    }
    // The page lengths go into the input so the builder cuts the paged submenus at these counts.
    input.approvalsShown = m_approvalsShown;
    input.cancelsShown = m_cancelsShown;
    return input;
}

void TrayMenu::scheduleRebuild()
{
    // Three change signals in one turn start one timer: the second and third calls return here.
    if (m_updateScheduled)
        return;
    m_updateScheduled = true;
    QTimer::singleShot(0, this, [this] {
        // A direct rebuild() in the meantime clears the flag, and this pending turn then does
        // nothing.
        if (!m_updateScheduled)
            return;
        m_updateScheduled = false;
        // An open menu keeps its entries: rebuilt under the pointer, the submenu being opened
        // or the entry being chosen would vanish. The title follows at once, for every change
        // that comes while it stays open.
        if (isOpen()) {
            m_rebuildQueued = true;
            const AgentMenuBarInput current = input();
            setStatus(agentMenuBarStatus(current));
            // The status line at the top says the same as the title: it changes in place.
            const std::vector<AgentMenuEntry> entries = agentMenuBarMenu(current);
            const QList<QAction *> actions = m_menu->actions();
            // Only the status line fill() made from a Text entry (a disabled action without a
            // submenu) is retitled; otherwise the open menu is left untouched.
            if (!entries.empty() && entries.front().kind == AgentMenuEntry::Kind::Text && !actions.isEmpty()
                && !actions.front()->isEnabled() && !actions.front()->menu())
                actions.front()->setText(menuText(entries.front().title));
            return;
        }
        rebuild();
    });
}

void TrayMenu::menuClosing()
{
    // What changed while the menu was open is shown once the last of its menus closes: the top
    // one, or a submenu shown on its own.
    if (!m_rebuildQueued)
        return;
    m_rebuildQueued = false;
    scheduleRebuild();
}

bool TrayMenu::isOpen() const
{
    if (m_menu->isVisible())
        return true;
    // Every submenu fill() makes is parented to the top menu, so this finds each level, however
    // deep.
    const QList<QMenu *> subs = m_menu->findChildren<QMenu *>();
    return std::any_of(subs.begin(), subs.end(), [](const QMenu *sub) { return sub->isVisible(); });
}

void TrayMenu::setStatus(const AgentMenuBarStatus &status)
{
    const QString title = status.title();
    if (title != m_title) {
        m_title = title;
        if (m_placement == Placement::MenuBar)
            m_menu->setTitle(menuText(m_title));
        Q_EMIT titleChanged(m_title);
    }
    const bool kindChanged = status.kind != m_status.kind;
    m_status = status;
    if (kindChanged)
        Q_EMIT statusChanged();
}

void TrayMenu::rebuild()
{
    // Both flags are cleared, so a timer already queued, or a later close, does not rebuild a
    // second time.
    m_rebuildQueued = false;
    m_updateScheduled = false;
    const AgentMenuBarInput current = input();
    const AgentMenuBarStatus status = agentMenuBarStatus(current);

    // Submenus are children of the menu and go with clear()'s actions only when deleted here.
    for (QMenu *sub : m_menu->findChildren<QMenu *>(QString(), Qt::FindDirectChildrenOnly))
        sub->deleteLater();
    m_menu->clear();
    // The path is the object-name prefix for every item below, "tray" or "menubar-extra".
    fill(m_menu, agentMenuBarMenu(current), m_placement == Placement::Tray ? u"tray"_s : u"menubar-extra"_s);
    setStatus(status);
}

void TrayMenu::fill(QMenu *menu, const std::vector<AgentMenuEntry> &entries, const QString &path)
{
    for (const AgentMenuEntry &entry : entries) {
        switch (entry.kind) {
        case AgentMenuEntry::Kind::Separator:
            menu->addSeparator();
            break;
        case AgentMenuEntry::Kind::Text: {
            QAction *line = menu->addAction(menuText(entry.title));
            line->setEnabled(false);
            break;
        }
        case AgentMenuEntry::Kind::Action: {
            QAction *item = menu->addAction(themeIcon(entry.symbolName), menuText(entry.title));
            // For example, path "tray", ApproveOnce and id "a1" give the object name
            // "tray-approve-a1"; without an id it is "tray-approve".
            QString name = path + u'-' + commandName(entry.command);
            if (!entry.id.isEmpty())
                name += u'-' + entry.id;
            item->setObjectName(name);
            if (!entry.shortcut.isEmpty()) {
                item->setShortcut(QKeySequence(entry.shortcut));
                // In the window the File menu's command holds the key already (Quit on Ctrl+Q):
                // here it counts only while this menu is open, so the key is never ambiguous.
                if (m_placement == Placement::MenuBar)
                    item->setShortcutContext(Qt::WidgetShortcut);
            }
            // Copied into the slot, because the entries vector is gone once fill() returns.
            const AgentMenuEntry copy = entry;
            connect(item, &QAction::triggered, this, [this, copy] { run(copy); });
            break;
        }
        case AgentMenuEntry::Kind::Submenu: {
            // Parented to the top menu so a rebuild finds and deletes every level.
            auto *sub = new QMenu(menuText(entry.title), m_menu);
            sub->setIcon(themeIcon(entry.symbolName));
            // A submenu without an id gets the name "<path>-submenu", and its children keep the
            // parent's path; with an id, its children are named under "<path>-<id>".
            const QString name = entry.id.isEmpty() ? path + u"-submenu"_s : path + u'-' + entry.id;
            sub->setObjectName(name);
            sub->menuAction()->setObjectName(name);
            connect(sub, &QMenu::aboutToHide, this, &TrayMenu::menuClosing);
            fill(sub, entry.children, entry.id.isEmpty() ? path : name);
            menu->addMenu(sub);
            break;
        }
        }
    }
}

void TrayMenu::run(const AgentMenuEntry &entry)
{
    using Command = AgentMenuEntry::Command;
    // An Actions callback left empty is skipped, so a missing action makes its item do nothing.
    const auto call = [](const std::function<void()> &f) {
        if (f)
            f();
    };
    switch (entry.command) {
    case Command::OpenMainWindow:
        call(m_actions.openMainWindow);
        break;
    case Command::OpenQuickAsk:
        call(m_actions.openQuickAsk);
        break;
    case Command::ApproveOnce:
    case Command::Reject:
        // Without a route nothing is answered; true approves once, false rejects.
        if (m_coordinator && entry.route)
            m_coordinator->answer(*entry.route, entry.command == Command::ApproveOnce);
        break;
    case Command::DismissRefused:
        if (m_appModel && entry.route) {
            // Only the first pending approval the route matches is dismissed.
            for (const PendingApproval &approval : m_appModel->interactions()->pendingApprovals()) {
                if (entry.route->matches(approval)) {
                    const QString id = approval.id; // the list changes under the reference
                    m_appModel->interactions()->dismissRefused(id);
                    break;
                }
            }
        }
        break;
    case Command::ShowInMainWindow:
        // Selected first, so the main window opens on that session.
        if (m_appModel)
            m_appModel->selection()->selectSession(entry.sessionId);
        call(m_actions.openMainWindow);
        break;
    case Command::CancelSession:
        if (m_appModel)
            m_appModel->sessionActions()->cancelSession(entry.sessionId);
        break;
    case Command::OpenNotificationSettings:
        openNotificationSettings();
        break;
    case Command::OpenSettings:
        call(m_actions.openSettings);
        break;
    case Command::Quit:
        call(m_actions.quit);
        break;
    // An id starting with "approvals" lengthens the approvals page by kRowsPerPage; every other id
    // lengthens the cancel page.
    case Command::ShowMore:
        // Choosing it closes the menu, as any item does: the submenu is longer next time.
        if (entry.id.startsWith(u"approvals"))
            m_approvalsShown += AgentMenuBarInput::kRowsPerPage;
        else
            m_cancelsShown += AgentMenuBarInput::kRowsPerPage;
        // The menu is closing by now, so this normally leads to a full rebuild on the next turn.
        scheduleRebuild();
        break;
    case Command::None:
        break;
    }
}

bool TrayMenu::openNotificationSettings()
{
    // Tried in this order: the first program that is found on PATH and starts wins, and it is
    // started detached.
    const std::pair<QString, QStringList> candidates[] = {
        {u"gnome-control-center"_s, {u"notifications"_s}},
        {u"systemsettings"_s, {u"kcm_notifications"_s}},
        {u"xfce4-notifyd-config"_s, {}},
    };
    for (const auto &[program, arguments] : candidates) {
        const QString path = QStandardPaths::findExecutable(program);
        if (!path.isEmpty() && QProcess::startDetached(path, arguments))
            return true;
    }
    // Also reached when a program is found but fails to start and no later one starts; run()
    // ignores the result.
    return false;
}

} // namespace nbd
