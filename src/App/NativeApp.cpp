#include "App/NativeApp.h"

#include "App/AppDelegate.h"
#include "App/ViewOwners.h"
#include "App/WindowPlacement.h"
#include "App/MainWindow.h"
#include "App/TrayMenu.h"
#include "Store/AppModel.h"
#include "Store/WorkspaceTerminalModel.h"
#include "System/DesktopIntegration.h"
#include "System/DesktopNotifications.h"
#include "System/TrayWatcher.h"
#include "System/WindowActivation.h"
#include "UI/QuickAsk/QuickAskCoordinator.h"
#include "UI/Shared/Icons.h"
#include "UI/Settings/SettingsView.h"
#include "UI/Shared/WindowReach.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

nbd_nativeApp::nbd_nativeApp(AppDelegate *appDelegate, bool connectOnLaunch, QObject *parent)
    : QObject(parent)
    , m_appDelegate(appDelegate)
{
    m_appModel = std::make_unique<AppModel>(std::unique_ptr<QSettings>(), connectOnLaunch);
    m_notificationCenter = std::make_unique<DesktopNotificationCenter>(QDBusConnection::sessionBus());
    m_approvalNotificationCoordinator =
        std::make_unique<ApprovalNotificationCoordinator>(m_appModel.get(), m_notificationCenter.get());
    m_appDelegate->appModel = m_appModel.get();
    m_appDelegate->approvalNotificationCoordinator = m_approvalNotificationCoordinator.get();
    // Quick Ask may outlive this entry (the delegate stops it only at quit).
    m_appDelegate->mainWindowOpener = [app = QPointer<nbd_nativeApp>(this)] {
        if (app)
            app->openMainWindow();
    };
    // A click on an approval notification opens the main window the way the tray's entry does
    // (also after the window was closed).
    m_approvalNotificationCoordinator->installMainWindowOpener([this] { openMainWindow(); });
}

nbd_nativeApp::~nbd_nativeApp()
{
    delete m_settingsWindow;
    delete m_mainWindow;
    delete m_terminal;
    delete m_tray;
    delete m_trayWatcher;
    m_approvalNotificationCoordinator.reset();
    m_notificationCenter.reset();
    m_appDelegate->appModel = nullptr;
    m_appDelegate->approvalNotificationCoordinator = nullptr;
    m_appDelegate->mainWindowOpener = nullptr;
}

MainWindow *nbd_nativeApp::mainWindow() const
{
    return m_mainWindow;
}

QWidget *nbd_nativeApp::settingsWindow() const
{
    return m_settingsWindow;
}

void nbd_nativeApp::showScenes()
{
    // Watching first: a tray that comes while we look is not missed.
    if (!m_trayWatcher) {
        m_trayWatcher = new TrayWatcher(this);
        connect(m_trayWatcher, &TrayWatcher::trayMayHaveChanged, this, &nbd_nativeApp::followTray);
    }
    const bool tray = isTrayAvailable();
    QApplication::setQuitOnLastWindowClosed(!tray);
    openMainWindow();
    if (tray)
        createTray();
    m_scenesShown = true;
    syncMenuBarExtra();
}

bool nbd_nativeApp::isTrayAvailable() const
{
    // Qt still counts a tray that gave its selection up but kept its window, and docks the icon
    // there even once another tray has taken the selection: no icon would be seen.
    return QSystemTrayIcon::isSystemTrayAvailable() && !(m_trayWatcher && m_trayWatcher->isTrayUnreachable());
}

void nbd_nativeApp::followTray()
{
    const bool available = isTrayAvailable();
    if (available == (m_tray != nullptr))
        return;
    if (available) {
        QApplication::setQuitOnLastWindowClosed(false);
        createTray();
    } else {
        delete m_tray;
        m_tray = nullptr;
        m_trayMenu = nullptr;
        // Nothing would bring a hidden window back: it comes now, and closing it quits.
        QApplication::setQuitOnLastWindowClosed(true);
        if (!m_mainWindow || !m_mainWindow->isVisible())
            openMainWindow();
    }
    syncMenuBarExtra();
}

TrayMenu *nbd_nativeApp::menuBarExtra() const
{
    return m_menuBarExtra.data();
}

void nbd_nativeApp::syncMenuBarExtra()
{
    if (m_tray || !m_mainWindow) {
        delete m_menuBarExtra;
        return;
    }
    if (m_menuBarExtra)
        return;
    TrayMenu::Actions actions;
    actions.openMainWindow = [this] { openMainWindow(); };
    actions.openQuickAsk = [this] { openQuickAsk(); };
    actions.openSettings = [this] { openSettings(); };
    actions.quit = [this] { quit(); };
    m_menuBarExtra = new TrayMenu(m_appModel.get(), m_approvalNotificationCoordinator.get(), std::move(actions),
                                  m_mainWindow, TrayMenu::Placement::MenuBar);
    m_mainWindow->menuBar()->addMenu(m_menuBarExtra->menu());
}

void nbd_nativeApp::activateFromLaunch(const ActivationToken &token)
{
    windowactivation::prepare(token);
    openMainWindow();
    windowactivation::complete(m_mainWindow->windowHandle(), token);
}

void nbd_nativeApp::openMainWindow()
{
    if (!m_mainWindow) {
        // A window closed to the tray is deleted, its terminal dock with it, but not the
        // terminal: a dev server started there runs on, and the next window shows it.
        if (!m_terminal)
            m_terminal = new WorkspaceTerminalModel(QUrl::fromLocalFile(QDir::homePath()));
        m_mainWindow = new MainWindow(
            m_appModel.get(), [this] { openSettings(); }, nullptr, [this] { quit(); }, m_terminal);
        m_mainWindow->setAttribute(Qt::WA_DeleteOnClose);
        m_mainWindow->placeOnScreen();
        // Without a tray nothing could bring the window back: closing it quits, also while the
        // Settings window is still open.
        connect(m_mainWindow, &MainWindow::closed, this, [this] {
            if (!m_tray)
                QCoreApplication::quit();
        });
    }
    // Before the scenes are up the tray is not known yet.
    if (m_scenesShown)
        syncMenuBarExtra();
    // Every way of asking for the window (tray, launch, Quick Ask, notification, menu) brings it
    // back from wherever the user left it: minimized, or on another desktop.
    windowreach::bringForward(m_mainWindow);
}

void nbd_nativeApp::openSettings()
{
    // A closed window is deleted once the event loop comes round: asked for again before that,
    // a new one opens, not one that goes at the next turn with whatever it opened since.
    if (m_settingsWindow && !m_settingsWindow->isVisible())
        m_settingsWindow = nullptr;
    if (!m_settingsWindow) {
        auto *window = new QWidget;
        window->setObjectName(u"settings-window"_s);
        window->setWindowTitle(u"设置"_s);
        window->setAttribute(Qt::WA_DeleteOnClose);
        auto *layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        QScrollArea *scroll = scrolledSettingsView(settingsOwners(m_appModel.get()), window);
        layout->addWidget(scroll);
        if (QScreen *screen = windowplacement::screenForNewWindow())
            windowplacement::openCentred(window, screen, scroll->widget()->size());
        // Closed from the keyboard as Linux dialogs are: Escape, and Ctrl+W as a document window.
        for (const QKeySequence &keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
            auto *shortcut = new QShortcut(keys, window);
            shortcut->setContext(Qt::WindowShortcut);
            connect(shortcut, &QShortcut::activated, window, &QWidget::close);
        }
        m_settingsWindow = window;
    }
    windowreach::bringForward(m_settingsWindow);
}

void nbd_nativeApp::quit()
{
    // The event loop ends; aboutToQuit runs the delegate's termination (Quick Ask, then the
    // launched host) before the process exits.
    QCoreApplication::quit();
}

void nbd_nativeApp::openQuickAsk()
{
    if (QuickAskCoordinator *coordinator = m_appDelegate->quickAskCoordinator())
        coordinator->show();
}

void nbd_nativeApp::createTray()
{
    m_tray = new QSystemTrayIcon;
    TrayMenu::Actions actions;
    actions.openMainWindow = [this] { openMainWindow(); };
    actions.openQuickAsk = [this] { openQuickAsk(); };
    actions.openSettings = [this] { openSettings(); };
    actions.quit = [this] { quit(); };
    m_trayMenu = new TrayMenu(m_appModel.get(), m_approvalNotificationCoordinator.get(), std::move(actions), m_tray);
    m_tray->setToolTip(m_trayMenu->title());
    // The state at a glance: a badge on the icon, as the tooltip and the menu's first line say.
    m_tray->setIcon(TrayMenu::iconFor(m_trayMenu->status()));
    connect(m_trayMenu, &TrayMenu::statusChanged, m_tray,
            [tray = m_tray, menu = m_trayMenu] { tray->setIcon(TrayMenu::iconFor(menu->status())); });
    connect(m_trayMenu, &TrayMenu::titleChanged, m_tray, &QSystemTrayIcon::setToolTip);
    m_tray->setContextMenu(m_trayMenu->menu());
    // A left click (or the keyboard's activation) brings the main window; the menu stays on
    // the context click.
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            openMainWindow();
    });
    m_tray->show();
    syncMenuBarExtra();
}

} // namespace nbd
