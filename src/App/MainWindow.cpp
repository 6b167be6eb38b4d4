#include "App/MainWindow.h"

#include "App/ContentView.h"
#include "App/WindowPlacement.h"
#include "UI/Shared/WindowReach.h"
#include "Store/AppModel.h"
#include "System/WorkArea.h"
#include "UI/Shared/StoreActions.h"
#include "UI/Shared/WorkspaceTools.h"

#include <QAction>
#include <QGuiApplication>
#include <QCloseEvent>
#include <QScreen>
#include <QWindow>
#include <QMenuBar>
#include <QTimer>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

QAction *addCommand(QMenu *menu, const QString &objectName, const QString &title, const QKeySequence &shortcut)
{
    QAction *action = menu->addAction(title);
    action->setObjectName(objectName);
    action->setShortcut(shortcut);
    action->setShortcutContext(Qt::WindowShortcut);
    return action;
}

} // namespace

MainWindow::MainWindow(AppModel *appModel, std::function<void()> settingsOpener, QWidget *parent,
                       std::function<void()> quit, WorkspaceTerminalModel *terminal)
    : QMainWindow(parent)
    , m_content(new ContentView(appModel, settingsOpener, this, terminal))
{
    setObjectName(u"main"_s);
    setWindowTitle(u"Nimbrel Deck"_s);
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    setCentralWidget(m_content);

    QMenu *fileMenu = menuBar()->addMenu(u"文件"_s);
    QAction *newSession =
        addCommand(fileMenu, u"new-session-command"_s, u"新建会话"_s, QKeySequence(Qt::CTRL | Qt::Key_N));
    connect(newSession, &QAction::triggered, this,
            [appModel] { startCreateSession(appModel ? appModel->sessions() : nullptr); });
    // Within reach when the launched host has gone: the same restart as the Settings button's.
    QAction *restartHost = addCommand(fileMenu, u"restart-host-command"_s, u"重启内置 NBD"_s, QKeySequence());
    connect(restartHost, &QAction::triggered, this, [appModel] {
        if (!appModel)
            return;
        appModel->disconnect();
        appModel->connect();
    });
    if (appModel) {
        ConnectionSettings *connection = appModel->connectionSettings();
        const auto followMode = [restartHost, connection] {
            restartHost->setVisible(connection->launchMode() == LaunchMode::Embedded);
        };
        connect(connection, &ConnectionSettings::launchModeChanged, restartHost, followMode);
        followMode();
    } else {
        restartHost->setVisible(false);
    }
    // Without an application menu on this desktop, Settings and Quit live in the first menu,
    // where Linux users look for them.
    fileMenu->addSeparator();
    QAction *settings = addCommand(fileMenu, u"settings-command"_s, u"设置…"_s, QKeySequence(Qt::CTRL | Qt::Key_Comma));
    settings->setMenuRole(QAction::PreferencesRole);
    connect(settings, &QAction::triggered, this, [settingsOpener] {
        if (settingsOpener)
            settingsOpener();
    });
    fileMenu->addSeparator();
    QAction *quitAction = addCommand(fileMenu, u"quit-command"_s, u"退出"_s, QKeySequence(Qt::CTRL | Qt::Key_Q));
    quitAction->setMenuRole(QAction::QuitRole);
    // Application-wide: Ctrl+Q quits from the Settings window too.
    quitAction->setShortcutContext(Qt::ApplicationShortcut);
    connect(quitAction, &QAction::triggered, this, [quit = std::move(quit)] {
        if (quit)
            quit();
        else
            QCoreApplication::quit();
    });

    QMenu *workspace = menuBar()->addMenu(u"工作区"_s);
    ContentView *content = m_content;
    const auto addToolCommand = [&](const QString &objectName, const QString &title, const QKeySequence &shortcut,
                                    WorkspaceTool tool) {
        QAction *action = addCommand(workspace, objectName, title, shortcut);
        connect(action, &QAction::triggered, content, [content, tool] { content->openWorkspaceTool(tool); });
    };
    addToolCommand(u"workspace-review-command"_s, u"审阅"_s, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_G),
                   WorkspaceTool::Review);
    QAction *terminalCommand =
        addCommand(workspace, u"workspace-terminal-command"_s, u"终端"_s, QKeySequence(Qt::CTRL | Qt::Key_QuoteLeft));
    connect(terminalCommand, &QAction::triggered, content, &ContentView::toggleTerminal);
    addToolCommand(u"workspace-browser-command"_s, u"浏览器"_s, QKeySequence(Qt::CTRL | Qt::Key_T),
                   WorkspaceTool::Browser);
    addToolCommand(u"workspace-files-command"_s, u"文件"_s, QKeySequence(Qt::CTRL | Qt::Key_P), WorkspaceTool::Files);
    addToolCommand(u"workspace-side-chat-command"_s, u"侧边聊天"_s, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S),
                   WorkspaceTool::SideChat);
}

void MainWindow::fitMinimumTo(const QScreen *screen, bool mayGrow)
{
    if (!screen)
        return;
    const QSize room = windowplacement::roomOn(this, screen);
    QSize minimum = QSize(kMinimumWidth, kMinimumHeight).boundedTo(room);
    if (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) {
        // The window manager gives a maximized window its new place itself: a minimum above
        // the size it has now would resize it, and that would un-maximize it. The rest of the
        // minimum comes when it is a normal window again.
        minimum = minimum.boundedTo(size());
        setMinimumSize(mayGrow ? minimum : minimum.boundedTo(minimumSize()));
        return;
    }
    if (!mayGrow) {
        // Never above the size it has either: Qt takes the server's size even a device pixel under
        // the minimum (the window manager rounds it so at a fractional scale), and a minimum above
        // it resizes the window with the place Qt holds, which the manager may just have moved it
        // from.
        minimum = minimum.boundedTo(minimumSize()).boundedTo(size());
    } else if (minimum.width() > width() || minimum.height() > height()) {
        // The window grows to the raised minimum. Grown where it stands, its frame must still lie
        // mostly on this screen: on the next one it would be lowered and shrunk again, and
        // grown and shrunk for ever. It keeps its size then. A window whose whole frame lies in
        // what the monitor leaves free where the server has it (dropped there from a monitor of
        // another scale, where it was larger; in the application's coordinates a frame that
        // meets the free area's edge can seem a pixel past it) keeps it too unless it can grow
        // where it stands and stay there: not beyond the free area, nor on a scaled monitor,
        // where Qt cannot ask for every place in the server's pixels and the window would move
        // by one.
        const QMargins frame = windowreach::frameOf(this);
        const QRect grown = QRect(geometry().topLeft(), size().expandedTo(minimum)).marginsAdded(frame);
        const QRect area = windowreach::availableArea(screen);
        const bool growsInPlace = area.contains(grown) && std::abs(screen->devicePixelRatio() - 1) < 1e-6;
        if (windowreach::screenWithMostOf(grown) != screen
            || (windowreach::frameInFreeArea(this, screen) && !growsInPlace))
            minimum = minimum.boundedTo(size().expandedTo(minimumSize()));
    }
    if (minimum != minimumSize())
        setMinimumSize(minimum);
    // On another screen than before: within its room (where windows are not fitted to their
    // screen otherwise). A move on the same screen leaves the size to the fit. Only once Qt
    // agrees where the window is: Qt asks for a size with the place it holds, and a place it
    // has yet to learn (the window manager just moved the window) would take the window back.
    if (!mayGrow)
        return;
    const bool otherScreen = screen != m_minimumScreen;
    m_minimumScreen = screen;
    if (otherScreen && (size().width() > room.width() || size().height() > room.height()))
        resize(size().boundedTo(room));
}

void MainWindow::followMinimum()
{
    if (!m_followsScreen || m_minimumQueued)
        return;
    m_minimumQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_minimumQueued = false;
            settleMinimum();
        },
        Qt::QueuedConnection);
}

void MainWindow::settleMinimum()
{
    if (!isVisible() || isMinimized())
        return;
    // Qt switches a window's screen on its way across a monitor's edge, and back on a late
    // account of an older place: a minimum following each switch resized the window each time,
    // and the window went back and forth between the monitors. The minimum follows where the
    // server has the window; it is lowered at once (that resizes nothing), and raised only once
    // Qt agrees where the window is.
    const windowreach::Whereabouts where = windowreach::whereabouts(this);
    fitMinimumTo(where.screen, where.settled);
}

void MainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && !(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))
        && minimumSize() != QSize(kMinimumWidth, kMinimumHeight))
        followMinimum();
}

void MainWindow::placeOnScreen()
{
    QScreen *screen = windowplacement::screenForNewWindow();
    if (!screen)
        return;
    setScreen(screen);
    winId(); // the frame, where the platform knows it before the window is shown
    // The minimum first: it would hold the window above the room otherwise.
    fitMinimumTo(screen);
    windowplacement::openCentred(this, screen, QSize(kPreferredWidth, kPreferredHeight));
    m_followsScreen = true;
    followScreen();
}

void MainWindow::followScreen()
{
    if (QWindow *handle = windowHandle())
        connect(handle, &QWindow::screenChanged, this, &MainWindow::followMinimum, Qt::UniqueConnection);
}

bool MainWindow::event(QEvent *event)
{
    // The window manager's account of where the window went, or the application's request.
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Show)
        followMinimum();
    // The first web view placed in the window (browser tool, plugin overlay) switches the window
    // to GPU composition, and Qt re-creates its native window for that. The new window is not
    // active, so application shortcuts such as Ctrl+Q would stop working until the user clicks
    // it: hand activation back to it when it was the active window before.
    if (event->type() == QEvent::WinIdChange) {
        if (internalWinId() == 0) {
            // Qt has already dropped the window's activation by now; the application's state still
            // tells whether the user was working in it rather than in another of our windows.
            const QWindow *focus = QGuiApplication::focusWindow();
            m_reactivateWhenRecreated =
                QGuiApplication::applicationState() == Qt::ApplicationActive && (!focus || focus == windowHandle());
        } else {
            followScreen();
        }
        if (internalWinId() != 0 && m_reactivateWhenRecreated) {
            m_reactivateWhenRecreated = false;
            QTimer::singleShot(0, this, [this] {
                if (isVisible())
                    activateWindow();
            });
        }
    }
    return QMainWindow::event(event);
}

bool MainWindow::nativeEvent(const QByteArray &eventType, void *message, qintptr *result)
{
    // The server's account of the window's place, also when it only confirms the place Qt
    // already has (no Move follows then): the minimum held back until they agree follows now.
    if (eventType == "xcb_generic_event_t" && workarea::isConfigureNotify(message))
        followMinimum();
    return QMainWindow::nativeEvent(eventType, message, result);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    QMainWindow::closeEvent(event);
    if (event->isAccepted())
        Q_EMIT closed();
}

} // namespace nbd
