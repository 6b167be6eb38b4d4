#include "UI/Shared/WindowReach.h"

#include "System/WindowActivation.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd::windowreach {

namespace {

const QString kFitName = u"nbd-frame-fit"_s;

// A window the window manager frames and the user places: not menus, tooltips, or frameless
// panels.
bool isFramedWindow(const QWidget *widget)
{
    if (!widget->isWindow())
        return false;
    const Qt::WindowType type = widget->windowType();
    if (type != Qt::Window && type != Qt::Dialog && type != Qt::Tool)
        return false;
    return !(widget->windowFlags() & (Qt::FramelessWindowHint | Qt::BypassWindowManagerHint));
}

// Follows one window: fits it whenever the frame the platform reports differs from the one it
// was last fitted with. Before the window manager answers, the frame counts as none, which is
// how the window was placed.
class FrameFit : public QObject
{
public:
    explicit FrameFit(QWidget *window)
        : QObject(window)
        , m_window(window)
    {
        setObjectName(kFitName);
        window->installEventFilter(this);
        attach();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window) {
            switch (event->type()) {
            case QEvent::WinIdChange:
                // A re-created native window: its frame is asked for again and followed.
                attach();
                break;
            case QEvent::Show:
                attach();
                check();
                break;
            case QEvent::Move:
                check();
                break;
            default:
                break;
            }
        } else if (watched == m_handle && event->type() == QEvent::Expose) {
            check();
        }
        return false;
    }

private:
    void attach()
    {
        QWindow *handle = m_window->windowHandle();
        if (handle == m_handle)
            return;
        if (m_handle)
            m_handle->removeEventFilter(this);
        m_handle = handle;
        if (!handle)
            return;
        handle->installEventFilter(this);
        if (handle->handle() && !handle->isExposed())
            windowactivation::requestFrameExtents(handle);
    }

    void check()
    {
        if (!m_handle || !m_window->isVisible() || m_fitting)
            return;
        const QMargins frame = m_handle->frameMargins();
        if (frame == m_fitted)
            return;
        m_fitted = frame;
        if (m_window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized))
            return;
        QScreen *screen = m_window->screen();
        if (!screen)
            return;
        m_fitting = true;
        const QRect available = screen->availableGeometry();
        const QSize room = available.size().shrunkBy(frame).expandedTo(QSize(1, 1));
        if (m_window->minimumWidth() > room.width() || m_window->minimumHeight() > room.height())
            m_window->setMinimumSize(m_window->minimumSize().boundedTo(room));
        if (m_window->width() > room.width() || m_window->height() > room.height())
            m_window->resize(m_window->size().boundedTo(room));
        const QRect outer = m_window->geometry().marginsAdded(frame);
        // The frame's top left corner (title bar, window menu) wins where the frame cannot fit.
        const int x = std::max(available.left(), std::min(outer.x(), available.right() + 1 - outer.width()));
        const int y = std::max(available.top(), std::min(outer.y(), available.bottom() + 1 - outer.height()));
        if (QPoint(x, y) != outer.topLeft())
            m_window->move(x, y); // a top-level widget's position is its frame's
        m_fitting = false;
    }

    QWidget *m_window;
    QPointer<QWindow> m_handle;
    QMargins m_fitted;
    bool m_fitting = false;
};

class WindowWatch : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            auto *widget = static_cast<QWidget *>(watched);
            if (isFramedWindow(widget) && !widget->findChild<QObject *>(kFitName, Qt::FindDirectChildrenOnly)) {
                // Qt sent the Show to the window before anything else could see it: the new
                // follower takes it in now.
                (new FrameFit(widget))->eventFilter(widget, event);
            }
        }
        return false;
    }
};

} // namespace

void bringForward(QWidget *window)
{
    if (!window)
        return;
    if (window->windowState() & Qt::WindowMinimized)
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    windowactivation::bringToUser(window->windowHandle());
}

QSize roomOn(const QWidget *window, const QScreen *screen)
{
    const QMargins frame = window->windowHandle() ? window->windowHandle()->frameMargins() : QMargins();
    return screen->availableGeometry().size().shrunkBy(frame).expandedTo(QSize(1, 1));
}

void install(QApplication &app)
{
    // Elsewhere the platform knows the frame before the window is shown, and placement counts it.
    if (QGuiApplication::platformName() != u"xcb"_s)
        return;
    if (app.findChild<QObject *>(u"nbd-window-watch"_s, Qt::FindDirectChildrenOnly))
        return;
    auto *watch = new WindowWatch(&app);
    watch->setObjectName(u"nbd-window-watch"_s);
    app.installEventFilter(watch);
}

} // namespace nbd::windowreach
