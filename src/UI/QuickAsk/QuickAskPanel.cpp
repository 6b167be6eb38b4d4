#include "UI/QuickAsk/QuickAskPanel.h"

#include "System/WindowActivation.h"

#include "UI/QuickAsk/QuickAskHUDView.h"
#include "UI/Shared/WindowReach.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <qpa/qplatformwindow_p.h>

#include <algorithm>
#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

std::optional<QRect> quickAskPanelFrame(QPoint pointer, const std::vector<QuickAskScreenFrame> &screens,
                                        std::optional<QuickAskScreenFrame> primary, QSize panelSize)
{
    std::optional<QuickAskScreenFrame> chosen;
    for (const QuickAskScreenFrame &screen : screens) {
        if (screen.frame.contains(pointer)) {
            chosen = screen;
            break;
        }
    }
    if (!chosen)
        chosen = primary;
    if (!chosen)
        return std::nullopt;
    const QRect area = chosen->availableFrame;
    const QSize size = panelSize.boundedTo(area.size()).expandedTo(QSize(1, 1));
    const int top = std::max(0, std::min(96, area.height() - size.height()));
    return QRect(QPoint(area.x() + (area.width() - size.width()) / 2, area.y() + top), size);
}

QuickAskPanel::QuickAskPanel(QuickAskHUDModel *model, Actions actions, QWidget *parent)
    // A window of its own for Qt, not a tool window: Qt marks a tool window without a parent
    // transient for the application's whole group as it maps it, and a window manager keeps such
    // a window with the group's main windows (KWin takes the user to the main window's desktop to
    // show it). The manager is told it is a utility panel instead, as it is shown.
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , m_onDismiss(actions.onDismiss)
{
    setObjectName(u"quick-ask-panel"_s);
    setWindowTitle(u"快速提问"_s);
    setAttribute(Qt::WA_DeleteOnClose, false);
    // Without a tray, closing the main window quits, open panel or not.
    setAttribute(Qt::WA_QuitOnClose, false);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_view = new QuickAskHUDView(model, std::move(actions), this);
    layout->addWidget(m_view);
    setPanelSize(kPreferredSize);
}

void QuickAskPanel::setPanelSize(QSize size)
{
    if (size == this->size() && minimumSize() == maximumSize())
        return;
    setFixedSize(size);
    // Rounded corners by a mask rather than a translucent window: without a compositing manager
    // translucent pixels come out black.
    QPainterPath outline;
    outline.addRoundedRect(QRectF(rect()), 8, 8);
    setMask(QRegion(outline.toFillPolygon().toPolygon()));
}

void QuickAskPanel::present()
{
    std::vector<QuickAskScreenFrame> frames;
    for (QScreen *screen : QGuiApplication::screens())
        frames.push_back({screen->geometry(), windowreach::availableArea(screen)});
    std::optional<QuickAskScreenFrame> primary;
    if (QScreen *screen = QGuiApplication::primaryScreen())
        primary = QuickAskScreenFrame{screen->geometry(), windowreach::availableArea(screen)};
    if (const std::optional<QRect> frame =
            quickAskPanelFrame(windowreach::pointerPosition(), frames, primary, kPreferredSize)) {
        setPanelSize(frame->size());
        move(frame->topLeft());
    }
    if (!isVisible()) {
        winId();
        if (QWindow *window = windowHandle()) {
            if (auto *xcb = window->nativeInterface<QNativeInterface::Private::QXcbWindow>())
                xcb->setWindowType(QNativeInterface::Private::QXcbWindow::Utility);
            windowactivation::openAsPanelWithUser(window);
        }
    }
    show();
    raise();
    activateWindow();
    windowactivation::takeFocusForUser(windowHandle());
    // Hiding the active panel drops it as the application's active window at once, but on X11
    // the platform keeps its window as the focus window for a while (400 ms in the xcb plugin)
    // in case a FocusIn follows. Shown again within that time (Escape and the hot key in quick
    // succession), the server's FocusIn for the panel is then no change to Qt, nothing makes
    // the panel active again, and the typed keys reach no widget. The platform already counts
    // the panel as focused, so the application is told the same.
    if (QWindow *window = windowHandle();
        window && QGuiApplication::focusWindow() == window && QApplication::activeWindow() != this)
        QApplication::setActiveWindow(this);
}

void QuickAskPanel::dismiss()
{
    hide();
}

void QuickAskPanel::closeEvent(QCloseEvent *event)
{
    // A close (the window manager's, or the application quitting) is a dismissal. It must be
    // accepted: quitting asks every window to close and stops if one refuses. The panel is only
    // hidden, never deleted, and is there for the next time.
    QWidget::closeEvent(event);
    if (m_onDismiss)
        m_onDismiss();
}

} // namespace nbd
