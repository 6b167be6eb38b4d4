#pragma once

#include "Store/AgentMenuBarMenu.h"

#include <QObject>
#include <QPointer>

#include <functional>

class QIcon;
class QMenu;

namespace nbd {

class AppModel;
class ApprovalNotificationCoordinator;

// The tray icon's one persistent menu. Its content is rebuilt from agentMenuBarMenu() whenever
// the sessions, the pending approvals or the notification state change; the rebuild waits for
// the event loop so an entry is never deleted while its own action runs.
class TrayMenu : public QObject
{
    Q_OBJECT
public:
    struct Actions
    {
        std::function<void()> openMainWindow;
        std::function<void()> openQuickAsk;
        std::function<void()> openSettings;
        std::function<void()> quit;
    };

    // Where the menu is offered: the tray icon's menu, or, on a desktop without a tray, a menu
    // of the main window's menu bar titled with the status title (the same entries).
    enum class Placement { Tray, MenuBar };

    TrayMenu(AppModel *appModel, ApprovalNotificationCoordinator *coordinator, Actions actions,
             QObject *parent = nullptr, Placement placement = Placement::Tray);
    ~TrayMenu() override;

    QMenu *menu() const { return m_menu; }
    // The status title: the tray's tooltip.
    QString title() const;
    // The status the title and the tray icon's badge show.
    AgentMenuBarStatus status() const { return m_status; }
    // The tray icon for a status: the application's icon with the status's symbol as a badge.
    static QIcon iconFor(const AgentMenuBarStatus &status);
    AgentMenuBarInput input() const;
    // Rebuilds at once (normally it runs from the event loop after a change).
    void rebuild();

    // Opens the desktop's notification settings when one is installed; false when none is.
    static bool openNotificationSettings();

Q_SIGNALS:
    void titleChanged(const QString &title);
    void statusChanged();

private:
    void scheduleRebuild();
    // The menu or one of its submenus is shown.
    bool isOpen() const;
    // One of the menus is about to close.
    void menuClosing();
    // The status title and the icon's state; both follow at once, even while the menu is open.
    void setStatus(const AgentMenuBarStatus &status);
    void fill(QMenu *menu, const std::vector<AgentMenuEntry> &entries, const QString &path);
    void run(const AgentMenuEntry &entry);

    QPointer<AppModel> m_appModel;
    QPointer<ApprovalNotificationCoordinator> m_coordinator;
    Actions m_actions;
    Placement m_placement;
    QMenu *m_menu;
    // An update is on its way (one per turn of the event loop, however many changes came).
    bool m_updateScheduled = false;
    // Entries changed while the menu was open: they are rebuilt once it closes.
    bool m_rebuildQueued = false;
    // How long the paged submenus are; they grow each time their "显示更多" is chosen.
    qsizetype m_approvalsShown = AgentMenuBarInput::kRowsPerPage;
    qsizetype m_cancelsShown = AgentMenuBarInput::kRowsPerPage;
    QString m_title;
    AgentMenuBarStatus m_status;
};

} // namespace nbd
