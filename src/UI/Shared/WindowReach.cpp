#include "UI/Shared/WindowReach.h"

#include "System/WindowActivation.h"
#include "System/WorkArea.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QRegion>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <QtGui/private/qhighdpiscaling_p.h>
#include <QtGui/private/qwindow_p.h>
#include <qpa/qplatformscreen.h>
#include <qpa/qplatformwindow.h>
#include <qpa/qwindowsysteminterface.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace nbd::windowreach {

QRect availableDeviceArea(const QScreen *screen);

namespace {

const QString kFitName = u"nbd-frame-fit"_s;
const QString kWatchName = u"nbd-window-watch"_s;
constexpr const char *kWantedSize = "nbdWantedSize";

bool onX11()
{
    return QGuiApplication::platformName() == u"xcb"_s;
}

// A window the window manager frames and the user places: not menus, tooltips, or frameless
// panels.
bool isFramedWindow(const QWidget *widget)
{
    if (!widget->isWindow())
        return false;
    const Qt::WindowType type = widget->windowType();
    if (type != Qt::Window && type != Qt::Dialog && type != Qt::Tool && type != Qt::Sheet)
        return false;
    return !(widget->windowFlags() & (Qt::FramelessWindowHint | Qt::BypassWindowManagerHint));
}

// The last frame the window manager told for any of our windows but a maximized or full-screen
// one, in the server's pixels: the frame a new window will get too, as the manager frames its
// windows alike. Kept as the manager draws it: a window on a monitor of another scale takes it
// at its own scale.
QMargins &lastKnownDeviceFrame()
{
    static QMargins frame;
    return frame;
}

// A frame in the X server's pixels as the application counts it at a scale: rounded up, so that
// what is fitted with it leaves room for all of it.
QMargins inApplicationPixels(const QMargins &device, qreal f)
{
    const auto up = [f](int v) { return int(std::ceil(v / f - 1e-9)); };
    return QMargins(up(device.left()), up(device.top()), up(device.right()), up(device.bottom()));
}

bool integral(qreal factor)
{
    return std::abs(factor - std::round(factor)) < 1e-6;
}

// A screen's rectangle in device pixels: its origin is the same in both coordinates, its size
// is scaled.
QRect deviceRect(const QScreen *screen, const QRect &logical)
{
    const qreal f = screen->devicePixelRatio();
    const QPoint origin = screen->geometry().topLeft();
    const auto scale = [f](int v) { return int(std::lround(v * f)); };
    return QRect(QPoint(origin.x() + scale(logical.x() - origin.x()), origin.y() + scale(logical.y() - origin.y())),
                 QSize(scale(logical.width()), scale(logical.height())));
}

// A screen's rectangle in device pixels as the X server shows its monitor now: Qt's account can
// stay behind (a monitor that moved as another went keeps its old place there).
QRect deviceGeometry(const QScreen *screen)
{
    if (onX11()) {
        for (const workarea::Monitor &monitor : workarea::monitors()) {
            if (monitor.name == screen->name())
                return monitor.rect;
        }
    }
    return deviceRect(screen, screen->geometry());
}

// Where Qt maps a window's device pixels to the application's coordinates and back: around the
// monitor's origin as its platform screen has it now. The screen's geometry told to the
// application can stay behind it (a monitor that moved to the origin as another went keeps its
// old place there until the change is delivered), and the server's account can be ahead of it
// (monitors that came back before Qt read them).
QPoint originOf(const QScreen *screen)
{
    if (const QPlatformScreen *platform = screen->handle())
        return platform->geometry().topLeft();
    return screen->geometry().topLeft();
}

// Qt maps a screen's device pixels to the application's coordinates around the screen's origin,
// at the screen's scale.
QPoint toLogical(const QScreen *screen, const QPoint &device)
{
    // With Qt's own arithmetic: a place that rounds another way than Qt's by a pixel would make
    // the window seem elsewhere than Qt has it, and fitted again by the echo of its own fit.
    return QHighDpi::fromNative(device, screen->devicePixelRatio(), originOf(screen));
}

// A size in device pixels in the application's coordinates, rounded as Qt rounds it.
QSize toLogical(const QScreen *screen, const QSize &device)
{
    return QHighDpi::fromNative(device, screen->devicePixelRatio());
}

// A screen's rectangle in the application's coordinates, as the X server shows its monitor.
QRect logicalGeometry(const QScreen *screen)
{
    const QRect device = deviceGeometry(screen);
    return QRect(toLogical(screen, device.topLeft()), toLogical(screen, device.size()));
}

// The screen whose monitor holds most of `device` (in the server's pixels); null where none
// holds any of it.
QScreen *screenWithMostOfDevice(const QRect &device)
{
    QScreen *best = nullptr;
    qint64 bestArea = 0;
    for (QScreen *screen : QGuiApplication::screens()) {
        const QRect common = deviceGeometry(screen).intersected(device);
        const qint64 area = qint64(common.width()) * common.height();
        if (!common.isEmpty() && area > bestArea) {
            best = screen;
            bestArea = area;
        }
    }
    return best;
}

// Whether the whole of `device` (a frame, in the server's pixels) lies in what one monitor leaves
// free.
bool insideAFreeArea(const QRect &device)
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    return std::any_of(screens.cbegin(), screens.cend(),
                       [&](const QScreen *s) { return availableDeviceArea(s).contains(device); });
}

// The largest rectangle in the application's coordinates whose device pixels all lie in
// `device`. With a fractional scale Qt rounds a window's position and size apart, which can
// add a pixel at the far edges: one device pixel is kept back there.
QRect logicalInside(const QScreen *screen, const QRect &device)
{
    const qreal f = screen->devicePixelRatio();
    const QPoint origin = originOf(screen);
    const int slack = integral(f) ? 0 : 1;
    const auto up = [f](int v) { return int(std::ceil(v / f - 1e-9)); };
    const auto down = [f](int v) { return int(std::floor(v / f + 1e-9)); };
    const int left = origin.x() + up(device.left() - origin.x());
    const int top = origin.y() + up(device.top() - origin.y());
    const int right = origin.x() + down(device.right() + 1 - slack - origin.x());
    const int bottom = origin.y() + down(device.bottom() + 1 - slack - origin.y());
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

// The frame as the window manager told it, in the application's coordinates rounded up; nothing
// while it has not.
std::optional<QMargins> knownFrame(const QWidget *window)
{
    const QWindow *handle = window->windowHandle();
    if (!handle || !handle->handle())
        return std::nullopt;
    if (!onX11())
        return handle->frameMargins();
    const std::optional<QMargins> device = workarea::frameExtents(quint32(window->internalWinId()));
    if (!device)
        return std::nullopt;
    // Once on screen, at the scale of the monitor the server has the window on: Qt can still
    // count it on a monitor it only passed through. (Before, the native window may be anywhere.)
    qreal f = handle->devicePixelRatio();
    const std::optional<QRect> contents =
        handle->isExposed() ? workarea::geometryOf(quint32(window->internalWinId())) : std::nullopt;
    if (contents) {
        if (const QScreen *screen = screenWithMostOfDevice(contents->marginsAdded(*device)))
            f = screen->devicePixelRatio();
    }
    return inApplicationPixels(*device, f);
}

// The frame as the window manager told it, in the application's coordinates of `screen` (at its
// scale, rounded up): the frame a window fitted into that screen has there. Nothing where the
// manager has not told it.
std::optional<QMargins> frameOn(const QWidget *window, const QScreen *screen)
{
    const quint32 id = window->internalWinId() ? quint32(window->internalWinId()) : 0;
    if (!onX11() || !screen || !id)
        return std::nullopt;
    const std::optional<QMargins> device = workarea::frameExtents(id);
    if (!device || device->isNull())
        return std::nullopt;
    return inApplicationPixels(*device, screen->devicePixelRatio());
}

// The frame a window put on `screen` has there: as the window manager told it, else as it
// framed the other windows, at that screen's scale. Before its first show a dialog can stand on
// another screen than the one it is placed on (Qt's rough centring keeps it inside its screen's
// available geometry, which under X11 with several monitors can be empty, and leaves it at that
// rectangle's corner on a monitor of another scale).
QMargins frameIn(const QWidget *window, const QScreen *screen)
{
    if (!onX11() || !screen)
        return frameOf(window);
    if (const std::optional<QMargins> told = frameOn(window, screen))
        return *told;
    return inApplicationPixels(lastKnownDeviceFrame(), screen->devicePixelRatio());
}

// Sets a top-level widget's geometry, its contents' rectangle, without making it a position or
// size the application chose: Qt would otherwise stop centring a dialog on its parent.
void setGeometryKeepingIntent(QWidget *window, const QRect &geometry)
{
    if (geometry == window->geometry())
        return;
    const bool moved = window->testAttribute(Qt::WA_Moved);
    const bool resized = window->testAttribute(Qt::WA_Resized);
    window->setGeometry(geometry);
    window->setAttribute(Qt::WA_Moved, moved);
    window->setAttribute(Qt::WA_Resized, resized);
}

// Gives the window manager news of the window's size limits (`change` makes them) where it
// cannot take them for a reason to move the window. New limits are news to the manager, which may
// place the window again from its own account of it: after a pager's move, openbox takes the
// frame's corner for the contents' and the frame lands a margin up and left, past the free area.
// A request for the place the server has, behind the news, keeps it (in the server's pixels: Qt's
// own request could miss it by one at a fractional scale). Where Qt resized the window, its
// request has the place; where the server's account is not Qt's last, or is the place a move or
// size the application asked for itself left and that request is still on its way
// (`leftByOwnRequest`: Qt can take in a report the manager sent before the request, and its
// account is then the server's place from before it), it is not asked again: the request would
// reach the manager behind the application's own and take the window back.
template<typename Change>
void changeSizeLimitsInPlace(QWidget *window, Change change, bool leftByOwnRequest = false)
{
    QWindow *handle = window->windowHandle();
    const quint32 id = window->internalWinId() ? quint32(window->internalWinId()) : 0;
    const bool shown = onX11() && id && handle && handle->isExposed()
                       && !(window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized));
    const std::optional<QRect> device = shown ? workarea::geometryOf(id) : std::nullopt;
    const QSize before = window->size();
    change();
    QPlatformWindow *platform = handle ? handle->handle() : nullptr;
    if (device && platform && *device == platform->geometry() && window->size() == before
        && !QWindowPrivate::get(handle)->positionAutomatic && !leftByOwnRequest)
        platform->setGeometry(*device);
}

// The screen whose free area holds most of `frame`; where none does (its screen went), the one
// the platform now puts the window on.
QScreen *screenHolding(const QWidget *window, const QRect &frame)
{
    if (QScreen *best = screenWithMostOf(frame))
        return best;
    QScreen *screen = window->screen();
    return screen && QGuiApplication::screens().contains(screen) ? screen : QGuiApplication::primaryScreen();
}

// Brings the whole frame of `window` (contents at `geometry`, frame `frame`) into `area`: the
// minimum and the size shrink to the room where they exceed it, and the frame moves inside.
// The frame's top left corner (title bar, window menu) wins where the frame cannot fit.
QRect fittedGeometry(QWidget *window, QRect geometry, const QMargins &frame, const QRect &area)
{
    const QSize room = area.size().shrunkBy(frame).expandedTo(QSize(1, 1));
    if (window->minimumWidth() > room.width() || window->minimumHeight() > room.height())
        window->setMinimumSize(window->minimumSize().boundedTo(room));
    geometry.setSize(geometry.size().boundedTo(room).expandedTo(window->minimumSize()));
    const QRect outer = geometry.marginsAdded(frame);
    const int x = std::max(area.left(), std::min(outer.x(), area.right() + 1 - outer.width()));
    const int y = std::max(area.top(), std::min(outer.y(), area.bottom() + 1 - outer.height()));
    geometry.moveTopLeft(QPoint(x + frame.left(), y + frame.top()));
    return geometry;
}

// Follows one window: places it just before each map, and fits it again whenever the frame it
// was fitted with, its screen, the screens or the panels change.
class FrameFit;
FrameFit *fitOf(const QWidget *widget);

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

    // Something a fit depends on changed: fitted again soon, once the window manager's news
    // that came with it is in.
    void refit()
    {
        m_pending = true;
        m_frameCurrent = false; // in the application's coordinates it follows the screen's scale
        if (m_queued)
            return;
        m_queued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_queued = false;
                check();
            },
            Qt::QueuedConnection);
    }

    // The window manager changed the frame.
    void frameChanged() { refit(); }

    // The monitors changed: the window is fitted from where the server has it, and again at each
    // report of the server (the window manager's own late steps), until the server has its
    // whole frame on a monitor.
    void monitorsChanged()
    {
        m_monitorsChanged = true;
        refit();
    }
    // The server told a new place or size of the window, in an event it generated once it had
    // taken our requests up to `sequence`.
    void configured(quint32 sequence)
    {
        if (m_ownRequest && qint32(sequence - m_ownRequestSequence) >= 0)
            m_reportSinceOwnRequest = true;
        if (m_asked && qint32(sequence - m_asked->sequence) >= 0 && answersAskedPlace()) {
            // The answer to the placement asked for again: the server's account is the window's
            // own from here.
            m_asked.reset();
            refit();
        }
        if (m_monitorsChanged || titleBarOutOfReach())
            refit();
    }

    // Whether a report the server generated after taking the placement asked for again answers
    // it. The server took the request, but the window manager answers in its own time and reports
    // what it did before meanwhile: as the size limits sent just before the request reach openbox
    // and make it resize the window, it puts the contents where the frame's corner was, a border
    // up and left of the place asked for. That is no place of the window's own, and the wait goes
    // on. Any other place is the answer (the place asked for, or one the manager chose instead,
    // such as one kept on the screen) or a later move that is not ours (a pager's, or the user's
    // drag, of which openbox reports only the end): the server's account is the window's own from
    // there. Reported at the frame's corner again and again, the window is taken to be there.
    bool answersAskedPlace()
    {
        const std::optional<QRect> device = workarea::geometryOf(nativeId());
        const QMargins frame = workarea::frameExtents(nativeId()).value_or(QMargins());
        if (!device || device->topLeft() != m_asked->at - QPoint(frame.left(), frame.top()) || frame.isNull())
            return true;
        return ++m_asked->atFrameCorner >= kReportsAtFrameCorner;
    }

    // A report of the server's is about to reach Qt. Where it puts the window on a screen of
    // another scale than the window manager was last told the size limits at, Qt tells them again
    // as it takes the report in, in that screen's pixels, and the news reaches the manager after
    // its own moves: after a pager's move (as the manager's answer to a change of the monitors),
    // openbox places the window again from its own account, takes the frame's corner for the
    // contents' and the frame lands a margin up and left of where it put it. Where Qt has the
    // window on that screen already (its monitor went before the report came), the limits are
    // told now, before the report, and the place the server has is asked for right behind them;
    // the fit waits for the server to show the window there. Where Qt has yet to take the window
    // to that screen, the limits come later, from Qt and from the application (a minimum fitted
    // to the screen's room): the manager's own account of a move it made is mended first, see
    // mendManagersMove(). The server's own reports of a framed window (a resize) tell no place:
    // Qt reads the place the server has as it takes one in. Read late (a busy application; the
    // resize that answers limits told on the monitor the window left), such a report can come
    // after a move of the manager's, which Qt takes in with it: the manager's report of the move
    // shows none then, and the account is mended on the server's report instead.
    void limitsBeforeReport(const std::optional<QRect> &managersReport)
    {
        QPlatformWindow *platform = m_handle ? m_handle->handle() : nullptr;
        if (!platform || !m_handle->isExposed() || leftToWindowManager() || m_fitting) {
            m_lastReport.reset();
            return;
        }
        const std::optional<QRect> device = workarea::geometryOf(nativeId());
        // Qt takes a report sent by the manager as it says; any other from the server as it is.
        const std::optional<QRect> before = std::exchange(m_lastReport, managersReport ? managersReport : device);
        const QPlatformScreen *to = device ? platformScreenFor(*device) : nullptr;
        const qreal f = to && to->screen() ? to->screen()->devicePixelRatio() : m_limitsRatio;
        if (std::abs(f - m_limitsRatio) < 1e-6)
            return;
        if (std::abs(m_handle->devicePixelRatio() - f) > 1e-6) {
            if (before && device)
                mendManagersMove(managersReport.value_or(*device), *before, *device);
            return;
        }
        m_limitsRatio = f;
        platform->propagateSizeHints();
        // Asked to stay where it is, the window shows nothing by being there: only the manager's
        // report answers (where a manager frames it; the server takes the request itself at once
        // otherwise).
        const bool managed = !workarea::frameExtents(nativeId()).value_or(QMargins()).isNull();
        m_asked = Asked{workarea::requestGeometry(nativeId(), *device), device->topLeft(), managed};
        refit();
    }

    quint32 nativeId() const { return m_window->internalWinId() ? quint32(m_window->internalWinId()) : 0; }

    // Whether the window is on screen where it was put: mapped, and fitted since from where the
    // server shows it. Until then the server's account is the window manager's taking it in hand
    // (openbox moves the unmapped window to where its frame would lie at the root's origin, on
    // whatever monitor lies there, and can keep it there past the map until the placement is
    // asked for again): no place of the window's own.
    bool onScreenWherePut() const
    {
        if (!m_handle || !m_handle->isExposed())
            return false;
        return leftToWindowManager() || !m_justMapped;
    }

    // Where the X server has the window's whole frame, in the application's coordinates of the
    // screen whose monitor holds most of it, and that screen. Nothing while the window is not on
    // screen, or while a place or size asked for is still on its way to the window manager (the
    // server's account is the older one then).
    std::optional<std::pair<QRect, QScreen *>> frameWhereServerHas()
    {
        if (!onX11() || !m_handle || !m_handle->isExposed() || m_asked || ownRequestUnanswered())
            return std::nullopt;
        const std::optional<QRect> device = workarea::geometryOf(nativeId());
        const std::optional<QMargins> extents = workarea::frameExtents(nativeId());
        QScreen *screen = device && extents ? screenWithMostOfDevice(device->marginsAdded(*extents)) : nullptr;
        if (!screen)
            return std::nullopt;
        const QRect contents(toLogical(screen, device->topLeft()), toLogical(screen, device->size()));
        return std::pair(contents.marginsAdded(inApplicationPixels(*extents, screen->devicePixelRatio())), screen);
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
                m_pending = true;
                m_ownRequest.reset();
                holdQtsCentring();
                break;
            case QEvent::Move:
                // Whose place Qt holds now: the server's report, or the application's own request
                // the server may not have yet.
                m_placeFromServer = event->spontaneous();
                [[fallthrough]];
            case QEvent::Resize:
                // A place or size the application asked for itself, on its way to the window
                // manager, which answers in its own time.
                if (!event->spontaneous() && !m_fitting && onX11() && m_handle && m_handle->handle()
                    && m_handle->isExposed()) {
                    m_ownRequest = m_handle->handle()->geometry();
                    m_ownRequestSequence = workarea::lastRequestSent();
                    m_reportSinceOwnRequest = false;
                    m_ownRequestFrom = workarea::geometryOf(nativeId());
                }
                // The server's account of the window: once it has the window where it was put,
                // what it reports later is the window's own (the user's or the manager's doing).
                // A move or size the application asks for itself is the window's own at once.
                if (!m_settled && (event->spontaneous() ? nearPlacement() || mappedOnServer() : !m_fitting))
                    m_settled = true;
                if (event->spontaneous() && nearPlacement())
                    m_inManagersFrame = false;
                if (event->type() == QEvent::Resize && event->spontaneous()
                    && (cutToAnotherScalesLimit(m_window->size(), m_window->screen()) || fitRefused()
                        || grownPastItsRoom()))
                    m_pending = true;
                // Wherever the window was put, by whomever, its title bar stays within reach.
                if (event->spontaneous() && titleBarOutOfReach())
                    m_pending = true;
                // Put mostly on another monitor than the screen Qt keeps it on: fitted there, as a
                // window Qt follows onto another screen is.
                if (event->spontaneous() && keptOnScreenLeft())
                    m_pending = true;
                // Put across monitors, its frame outside every free area, and kept on its screen:
                // fitted into the monitor that holds most of it, as a window Qt follows onto
                // another screen is (once what follows the report is through).
                if (event->spontaneous() && acrossMonitorsOutsideFreeAreas())
                    refit();
                check();
                break;
            default:
                break;
            }
        } else if (watched == m_centredOn) {
            // The window it was centred on moved or resized by the application (its own fit, late
            // news of its frame), or a maximized one sized anew by the window manager (as the
            // monitors or the panels change): centred on that window again where it still stands
            // where it was centred. The user's or the manager's moves of a window of its own size
            // are not followed.
            if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && m_window->isVisible()) {
                if (!event->spontaneous()) {
                    m_ownerRefit = frameAround(m_centredOn);
                    refit();
                } else if (m_centredOn->windowState() & Qt::WindowMaximized) {
                    if (const std::optional<std::pair<QRect, QScreen *>> there = ownersFrame(m_centredOn)) {
                        m_ownerRefit = there->first;
                        refit();
                    }
                }
            }
        } else if (watched == m_handle) {
            if (event->type() == QEvent::Show)
                place(); // after the widget's own show handling (a dialog centres itself), before the map
            else if (event->type() == QEvent::Expose) {
                check();
                // Mapped: the manager has taken the window in hand, and what the server reports
                // from now on is no longer from before the placement.
                if (m_handle->isExposed())
                    m_settled = true;
            } else if (event->type() == QEvent::Hide)
                releaseMaximum();
        }
        if (m_maximumHeld
            && (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Expose))
            releaseMaximumOnceShown();
        return false;
    }

private:
    void attach()
    {
        QWindow *handle = m_window->windowHandle();
        if (handle == m_handle)
            return;
        if (m_handle) {
            m_handle->removeEventFilter(this);
            disconnect(m_handle, nullptr, this, nullptr);
        }
        m_handle = handle;
        if (!handle)
            return;
        handle->installEventFilter(this);
        m_frameCurrent = false;
        m_limitsRatio = handle->devicePixelRatio();
        connect(handle, &QWindow::screenChanged, this, [this] {
            // Once what follows the screen (a minimum fitted to its room) is through.
            QMetaObject::invokeMethod(this, &FrameFit::resendSizeLimits, Qt::QueuedConnection);
        });
        connect(handle, &QWindow::screenChanged, this, &FrameFit::refit);
        if (handle->handle() && !handle->isExposed())
            windowactivation::requestFrameExtents(handle);
    }

    // Qt tells the window manager the window's size limits in the pixels of the screen it has the
    // window on as they are set, and not again as the window goes to a screen of another scale:
    // moved from a scaled monitor onto an unscaled one, the window could not be made smaller than
    // its minimum times the other monitor's scale (nor larger, from the other side, than its
    // maximum divided by it). Told again in this screen's pixels. A maximized window brought back
    // onto a monitor by a change of the monitors is told them as soon as the manager has them in
    // another screen's pixels (Qt sends them again itself with its own moves, so the server's are
    // the ones to compare): held at its least size in the pixels of the monitor it left, it would
    // stay larger than the monitor. Any other window waits for the change to be through: the
    // request that keeps it in place would keep it where the change left it.
    void resendSizeLimits()
    {
        QPlatformWindow *platform = m_handle ? m_handle->handle() : nullptr;
        if (!platform || (m_monitorsChanged && !leftToWindowManager()))
            return;
        if (onX11() && leftToWindowManager()) {
            const QSize least = platform->windowMinimumSize();
            const QSize told = workarea::minimumSizeHint(nativeId()).value_or(QSize(0, 0));
            if (told == least || (least.width() <= 0 && least.height() <= 0))
                return;
        } else if (m_monitorsChanged || std::abs(m_handle->devicePixelRatio() - m_limitsRatio) < 1e-6) {
            return;
        }
        m_limitsRatio = m_handle->devicePixelRatio();
        // Where the manager's account of the window's place was mended as it moved the window
        // there, the limits change nothing in it, and no request for the place follows them: one
        // that reached the manager after a later move (a pager's, the user's) would take the
        // window back.
        const std::optional<QPoint> mended = std::exchange(m_mendedAt, std::nullopt);
        const std::optional<QRect> device = mended ? workarea::geometryOf(nativeId()) : std::nullopt;
        if (device && device->topLeft() == *mended)
            platform->propagateSizeHints();
        else
            changeSizeLimitsInPlace(
                m_window, [platform] { platform->propagateSizeHints(); }, serverHasPlaceLeftByOwnRequest());
    }

    bool leftToWindowManager() const
    {
        return m_window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized);
    }

    // The window it belongs to, when that is on screen: a dialog's or a sheet's parent.
    const QWidget *owner() const
    {
        const QWidget *parent = m_window->parentWidget();
        parent = parent ? parent->window() : nullptr;
        return parent && parent->isVisible() && !parent->isMinimized() ? parent : nullptr;
    }

    // Just before the map: own size where there is room, centred on the owner or the screen
    // unless placed on purpose, the whole frame inside the free area.
    // A dialog centres itself as its show begins, inside its owner's screen's available
    // geometry. Under X11 with several monitors that is the window manager's single work area cut
    // to the screen, which a panel on another monitor can leave empty: the dialog then goes to
    // that empty rectangle's corner, on another monitor, maybe of another scale, and Qt sizes its
    // native window there. It is placed here instead, on its owner's screen: until then it counts
    // as placed on purpose, so that Qt leaves it where it is.
    void holdQtsCentring()
    {
        if (qobject_cast<QDialog *>(m_window) && !m_window->testAttribute(Qt::WA_Moved)) {
            m_window->setAttribute(Qt::WA_Moved);
            m_centringHeld = true;
        }
    }

    void place()
    {
        // Qt's centring held back: not placed on purpose, and centred by Qt again at the next show.
        if (std::exchange(m_centringHeld, false))
            m_window->setAttribute(Qt::WA_Moved, false);
        if (!m_window->isWindow() || leftToWindowManager())
            return;
        const QWidget *ownerWindow = owner();
        // The window it belongs to where the server has it: Qt's account can stay behind the
        // server's after a change of the monitors (a maximized window the window manager keeps
        // where it was while the monitor under it is replaced by one of another scale is reported
        // nowhere else, and Qt keeps its place in the old monitor's coordinates; a window moved
        // while its monitor went is not followed), and a dialog centred on that account opens
        // off its window, or past the free area.
        const std::optional<std::pair<QRect, QScreen *>> ownerOnServer =
            ownerWindow ? ownersFrame(ownerWindow) : std::nullopt;
        QScreen *screen = ownerOnServer ? ownerOnServer->second
                          : ownerWindow ? ownerWindow->screen()
                                        : m_window->screen();
        if (!screen)
            return;
        const QMargins frame = frameIn(m_window, screen);
        const QRect area = availableArea(screen);
        QRect geometry = m_window->geometry();
        // The size it asked for before any room was counted: the frame it is fitted with now
        // may be an estimate, and the real one may leave more room.
        const QSize wanted = m_window->property(kWantedSize).toSize();
        m_wanted = wanted.isValid() ? wanted : geometry.size();
        m_centredAround = QRect();
        m_ownerRefit.reset();
        if (m_centredOn)
            m_centredOn->removeEventFilter(this);
        m_centredOn = nullptr;
        if (!m_window->testAttribute(Qt::WA_Moved)) {
            // Qt's choice (a dialog's rough centring, or none): centred on what the window
            // belongs to, with the frame counted.
            const QSize room = area.size().shrunkBy(frame).expandedTo(QSize(1, 1));
            // The owner's frame as the window manager told it: Qt's own account of it can lag
            // behind (a window just shown, whose frame came after its last move) and leave the
            // dialog centred on the contents, half a title bar low.
            const QRect around = ownerOnServer ? ownerOnServer->first : ownerWindow ? frameAround(ownerWindow) : area;
            geometry.moveTopLeft(centredIn(around, geometry.size().boundedTo(room), frame));
            m_centredAround = around;
            if (ownerWindow && m_window->isModal()) {
                m_centredOn = const_cast<QWidget *>(ownerWindow);
                m_centredOn->installEventFilter(this);
            }
        }
        const bool wasFitting = std::exchange(m_fitting, true);
        const QRect fitted = fittedGeometry(m_window, geometry, frame, area);
        setGeometryKeepingIntent(m_window, fitted);
        if (m_centredAround.isValid() && m_window->size() != fitted.size()) {
            // The layout answered the size with another one at once (a wrapped text's height):
            // centred at the size it took, not left where the asked-for size would be centred.
            QRect again(centredIn(m_centredAround, m_window->size(), frame), m_window->size());
            setGeometryKeepingIntent(m_window, fittedGeometry(m_window, again, frame, area));
        }
        // The last word on the window's place before its map is ours. The window manager answers
        // a request for the frame's extents when it gets to it, and may move the unmapped window
        // then (openbox sizes it to the size steps Qt announces at a fractional scale and leaves
        // it at the frame's offset from the screen's corner, where it would frame it); it takes
        // requests in order, so one sent now reaches it after that and before the map. Qt asks
        // the server for nothing where the window already has the geometry by its own account,
        // and the server may hold another one too (a request of the last time it was shown that
        // reached the server after the one Qt took for the last).
        const QRect placed = m_window->geometry();
        if (const std::optional<QRect> actual = onX11() ? serverGeometry() : std::nullopt;
            actual && !nearly(*actual, placed))
            m_beforePlacement = actual;
        else
            m_beforePlacement.reset();
        m_asked.reset();
        if (onX11())
            workarea::requestGeometry(nativeId(), nativeGeometry(placed));
        m_fitting = wasFitting;
        m_placedSize = m_window->size();
        m_placedAt = m_window->geometry().topLeft();
        m_placedRatio = screen->devicePixelRatio();
        m_settled = false;
        m_justMapped = true;
        m_inManagersFrame = onX11();
        m_placementAsked = 0;
        m_restoreAsked = false;
        m_remaximizeAsked = false;
        m_fitSize = QSize();
        m_fitRefused = 0;
        holdMaximumOverMap();
    }

    // The window manager takes a window's largest size as it maps it, in the pixels of the screen
    // Qt has the window on when it reads them. As openbox frames a new window it moves it for a
    // moment to where it lies in a frame at the root's origin; Qt follows it onto the monitor
    // there and tells the limits again at that monitor's scale, and openbox can read them before
    // Qt tells them again at the scale of the window's own monitor: Settings placed on a monitor
    // at 1.5 below one at 1 was cut to its maximum counted at 1 and shown so for a moment. Until
    // the window is shown on the screen it is on, the manager is told no largest size (the
    // widget's own is kept and its size already within it); then it is told again.
    void holdMaximumOverMap()
    {
        QPlatformWindow *platform = m_handle ? m_handle->handle() : nullptr;
        const QSize unbounded(QWINDOWSIZE_MAX, QWINDOWSIZE_MAX);
        if (!onX11() || !platform || m_handle->maximumSize() == unbounded)
            return;
        QWindowPrivate::get(m_handle)->maximumSize = unbounded;
        platform->propagateSizeHints();
        m_maximumHeld = true;
    }

    void releaseMaximumOnceShown()
    {
        if (!m_handle || !m_handle->isExposed() || m_asked)
            return;
        const std::optional<QRect> device = workarea::geometryOf(nativeId());
        const QPlatformScreen *on = device ? platformScreenFor(*device) : nullptr;
        if (on && on->screen() && std::abs(on->screen()->devicePixelRatio() - m_handle->devicePixelRatio()) < 1e-6)
            releaseMaximum();
    }

    void releaseMaximum()
    {
        if (!std::exchange(m_maximumHeld, false) || !m_handle)
            return;
        // The widget's largest size, unless set again since (which told the manager itself).
        QWindowPrivate::get(m_handle)->maximumSize = m_window->maximumSize();
        if (QPlatformWindow *platform = m_handle->handle())
            changeSizeLimitsInPlace(m_window, [platform] { platform->propagateSizeHints(); });
    }

    // The same but for the pixel that rounding at a fractional scale can add.
    static bool nearly(const QRect &a, const QRect &b)
    {
        return std::abs(a.x() - b.x()) <= 1 && std::abs(a.y() - b.y()) <= 1 && std::abs(a.width() - b.width()) <= 1
               && std::abs(a.height() - b.height()) <= 1;
    }
    // The server has mapped the window. The manager takes a new window in hand before it maps
    // it, so a report the server sent since is the window's own (the user's resize as the window
    // opens), not news from before the placement: Qt can pass such a report on before the
    // window's Expose.
    bool mappedOnServer() const { return m_handle && m_handle->handle() && m_handle->handle()->isExposed(); }
    // Where it was put.
    bool nearPlacement() const { return nearly(m_window->geometry(), QRect(m_placedAt, m_placedSize)); }

    // Qt gives the window manager the window's size limits in the pixels of the screen it has the
    // window on at that moment. A window Qt followed for a moment onto a monitor of another scale
    // (the manager's own first placement) can be cut by the manager to its maximum in that
    // monitor's pixels: a size of nobody's choosing, to be fitted again.
    bool cutToAnotherScalesLimit(const QSize &size, const QScreen *screen) const
    {
        // Only a side with a limit counts: a dialog of a fixed width has none on its height.
        const QSize most = m_window->maximumSize();
        const bool wide = most.width() < QWIDGETSIZE_MAX;
        const bool tall = most.height() < QWIDGETSIZE_MAX;
        if (!m_wanted.isValid() || !screen || (!wide && !tall))
            return false;
        const qreal here = screen->devicePixelRatio();
        const QSize device(int(std::lround(size.width() * here)), int(std::lround(size.height() * here)));
        const QList<QScreen *> screens = QGuiApplication::screens();
        return std::any_of(screens.cbegin(), screens.cend(), [&](const QScreen *other) {
            const qreal f = other->devicePixelRatio();
            // One side is enough: the other can be cut to the room the monitor leaves.
            return std::abs(f - here) > 1e-6
                   && ((wide && std::abs(device.width() - int(std::lround(most.width() * f))) <= 1)
                       || (tall && std::abs(device.height() - int(std::lround(most.height() * f))) <= 1));
        });
    }

    // Whether the server reports the window larger than the size the last fit asked for (in its
    // pixels), with its frame beyond every free area: the window manager kept, or gave back, a
    // larger size. Qt tells the manager the size limits in the pixels of the screen it has the
    // window on at that moment, and a minimum told as the window changes monitors can reach the
    // manager in the other monitor's pixels: it then holds the window at that size, and grows it
    // to it (a window fitted to 1022 x 573 on an unscaled monitor became 1788 x 1002, that minimum
    // at 1.75), larger than the monitor. Asked again (Qt has the window on its monitor by the time
    // the report comes), a few times at most; once the server shows another size, the size is the
    // window's own again.
    bool fitRefused()
    {
        if (!m_fitSize.isValid() || !onX11())
            return false;
        // In the server's pixels: Qt's size of the window follows the scale of its screen.
        const std::optional<QRect> device = workarea::geometryOf(nativeId());
        const QSize now = device ? device->size() : QSize();
        const std::optional<QRect> frame = serverFrame();
        const bool larger = now.width() > m_fitSize.width() + 1 || now.height() > m_fitSize.height() + 1;
        if (!larger || !frame || insideAFreeArea(*frame) || m_fitRefused >= 3) {
            m_fitSize = QSize();
            m_fitRefused = 0;
            return false;
        }
        ++m_fitRefused;
        return true;
    }

    // Whether the window manager made the window larger than the room its screen leaves, its
    // frame beyond every free area, while the window's own minimum fits that room: a minimum
    // it had on a monitor of another scale reached the manager in this monitor's pixels (Qt tells
    // the limits again as the window changes screens, before the application lowers them to the
    // room there), and the window was grown past the monitor's edge and kept so. A few times in a
    // row at most, where the manager holds it there.
    bool grownPastItsRoom()
    {
        const QScreen *screen = m_window->screen();
        if (!onX11() || !screen || leftToWindowManager())
            return false;
        const QSize room = roomOn(m_window, screen);
        const QSize size = m_window->size(), least = m_window->minimumSize();
        const bool past = size.width() > room.width() || size.height() > room.height();
        const bool fits = least.width() <= room.width() && least.height() <= room.height();
        const std::optional<QRect> frame = past && fits ? serverFrame() : std::nullopt;
        if (!frame || insideAFreeArea(*frame) || m_grownPastRoom >= 3) {
            m_grownPastRoom = 0;
            return false;
        }
        ++m_grownPastRoom;
        return true;
    }

    static QRect frameAround(const QWidget *window) { return window->geometry().marginsAdded(frameOf(window)); }

    // The frame of the window a dialog belongs to where the X server has it, and the screen
    // holding it (see frameWhereServerHas()); nothing where that is not known.
    static std::optional<std::pair<QRect, QScreen *>> ownersFrame(const QWidget *window)
    {
        FrameFit *fit = fitOf(window);
        return fit ? fit->frameWhereServerHas() : std::nullopt;
    }

    // Where the contents go for the frame of a window of `size` to be centred in `around`.
    static QPoint centredIn(const QRect &around, const QSize &size, const QMargins &frame)
    {
        const QSize outer = size.grownBy(frame);
        return QPoint(around.x() + (around.width() - outer.width()) / 2 + frame.left(),
                      around.y() + (around.height() - outer.height()) / 2 + frame.top());
    }

    // A modal dialog whose layout sets its width or height, centred at placement, not moved
    // since, and another size now: its layout settled after the map (a dialog whose text wraps
    // takes its height then). A window the user may resize freely keeps its place.
    bool resizedWhereCentred() const
    {
        const bool laidOut = m_window->minimumWidth() == m_window->maximumWidth()
                             || m_window->minimumHeight() == m_window->maximumHeight();
        // At a fractional scale the position comes back from the server rounded: a pixel off
        // is still where it was put.
        const QPoint moved = m_window->geometry().topLeft() - m_placedAt;
        return m_centredAround.isValid() && laidOut && m_window->isModal() && std::abs(moved.x()) <= 1
               && std::abs(moved.y()) <= 1 && m_window->size() != m_placedSize;
    }

    // A modal dialog centred at placement and not moved since, whose window the application
    // moved or sized since: that window's fit after a late report of the server's can come after
    // the dialog's placement, and left it off its centre.
    bool ownerRefitWhereCentred() const
    {
        const QPoint moved = m_window->geometry().topLeft() - m_placedAt;
        return m_centredAround.isValid() && m_centredOn && m_ownerRefit && *m_ownerRefit != m_centredAround
               && std::abs(moved.x()) <= 1 && std::abs(moved.y()) <= 1;
    }

    void check()
    {
        if (!m_handle || !m_window->isVisible() || m_fitting)
            return;
        // The placement asked for again is with the window manager: until the server reports on
        // the window after taking that request, or has it there already where that shows the
        // request taken, its account is from before it (the manager answers in its own time), no
        // place of the window's own to fit. A window asked to stay where it is shows nothing by
        // being there: the manager may still move it before it takes the request up (openbox
        // places it again as the size limits sent just before reach it).
        if (m_asked) {
            const std::optional<QRect> device = workarea::geometryOf(nativeId());
            if (!device || device->topLeft() != m_asked->at || m_asked->reportDue)
                return;
            m_asked.reset();
        }
        // Until the window is on screen, Qt's account of where it is is not to be trusted: while
        // the window manager takes a new window in hand, Qt reads the window's place inside the
        // frame not yet moved to its spot (the screen's corner), or a size from before the last
        // resize. Fitted from that, the window would be sent to the corner at Qt's default size.
        // The Expose comes once the manager has placed it.
        if (!m_handle->isExposed())
            return;
        // Asked of the server until known, then again only when the manager says it changed.
        if (!m_frameCurrent) {
            m_frame = knownFrame(m_window);
            m_frameCurrent = m_frame.has_value();
        }
        const std::optional<QMargins> frame = m_frame;
        // A maximized or full-screen window's frame is no guide to the next window's: the manager
        // draws it without its side and bottom borders, and a dialog centred with that frame
        // opened off its window's centre by half of them. Taken only where none other is known.
        if (frame && !frame->isNull() && (!leftToWindowManager() || lastKnownDeviceFrame().isNull())) {
            if (const std::optional<QMargins> device = workarea::frameExtents(nativeId()); device && !device->isNull())
                lastKnownDeviceFrame() = *device;
        }
        const bool frameChanged = frame && (!m_fitted || *m_fitted != *frame);
        const bool recentre = resizedWhereCentred() || ownerRefitWhereCentred();
        if (!frameChanged && !m_pending && !recentre)
            return;
        const bool hadFrame = m_fitted.has_value();
        if (frame) {
            m_fitted = frame;
            m_pending = false;
        }
        countOnItsMonitor();
        // Maximized with its frame past every free area: KWin maximizes a window as large as the
        // room as it maps it, with the minimum it had then, set before the frame was known and
        // lowered to the room once it was; KWin keeps the size it gave and does not size the
        // window again for the lower minimum. Asked to maximize it anew, once each time the window
        // is shown, it sizes it with the minimum it has now. Not while the monitors change: the
        // manager maximizes its windows on what is left itself.
        if (m_window->windowState() == Qt::WindowMaximized && !m_remaximizeAsked && !m_monitorsChanged && onX11()) {
            const QScreen *screen = m_window->screen();
            const QSize least = m_window->minimumSize();
            const QSize room = screen ? roomOn(m_window, screen) : QSize();
            const std::optional<QRect> onServer =
                least.width() <= room.width() && least.height() <= room.height() ? serverFrame() : std::nullopt;
            if (onServer && !insideAFreeArea(*onServer)) {
                m_remaximizeAsked = true;
                workarea::askToMaximizeAgain(nativeId());
                return;
            }
        }
        if (leftToWindowManager())
            return;
        // Maximized one way with its frame past the free area: KWin maximizes a window whose
        // frame makes it as tall or as wide as the room as it maps it (a frame it tells only then,
        // too late for the first size to leave room for it), keeps that side as it was, and
        // refuses every fit of it. The application asks for no such state (Qt asks for a window
        // maximized both ways or not at all, and shows a window again as it has it), and a user's
        // leaves the frame in the free area: the manager is asked to drop it, once each time the
        // window is shown, and the window is fitted as the answer comes.
        if (!m_restoreAsked && onX11() && workarea::maximizedOneWay(nativeId())) {
            if (const std::optional<QRect> onServer = serverFrame(); onServer && !insideAFreeArea(*onServer)) {
                m_restoreAsked = true;
                m_pending = true;
                workarea::askToRestore(nativeId());
                return;
            }
        }
        const QMargins known = frame.value_or(frameOf(m_window));
        QRect geometry = m_window->geometry();
        // Qt may not know where the window is: it ignores the manager's moves of a window on no
        // screen (its monitor just went), and as the manager takes a new window in hand Qt can
        // read its place inside the frame before the frame is moved to its spot (the screen's
        // corner), with the size the window had before its placement (Qt's default), and hold
        // that until after the window is on screen. The server's account is the one to fit then
        // (and only then: a move the application asks for later is not on the server at once).
        const QRect outer = geometry.marginsAdded(known);
        const bool onAScreen = std::any_of(QGuiApplication::screens().cbegin(), QGuiApplication::screens().cend(),
                                           [&](const QScreen *s) { return logicalGeometry(s).intersects(outer); });
        const bool justMapped = std::exchange(m_justMapped, false);
        // After a change of the monitors the server's account is taken only once it is not older
        // than a move or size the application asked for: a late piece of the change can come
        // while the request is still with the manager, and the place from before it would be
        // asked for behind it and win. So too for a window Qt counts on no screen: taking in such
        // a piece, Qt can convert the place it asked for at the scale of another monitor, off
        // every screen, while the server still has the window where the request left it.
        const bool ownRequestOnItsWay = ownRequestUnanswered();
        const bool lostTrack = !onAScreen && !serverHasPlaceLeftByOwnRequest();
        const std::optional<QRect> actual =
            onX11() && (lostTrack || justMapped || (m_monitorsChanged && !ownRequestOnItsWay)) ? serverGeometry()
                                                                                               : std::nullopt;
        const bool managersOwn = m_inManagersFrame && managersFrameAtOrigin();
        if ((managersOwn || (justMapped && actual && m_beforePlacement && nearly(*actual, *m_beforePlacement)))
            && m_placementAsked < 3) {
            ++m_placementAsked;
            // The server still has the window where its native window was made, before the
            // placement reached it, or where the manager made its frame: that is no place of its
            // own to fit. The placement is asked for again, as it is: Qt's account back to it
            // where Qt followed the window away, and the request sent in any case (Qt asks for
            // nothing where its own account already has it). The server's first report after
            // taking the request is read as the first.
            m_justMapped = true;
            const QRect placed(m_placedAt, m_placedSize);
            m_fitting = true;
            setGeometryKeepingIntent(m_window, placed);
            m_fitting = false;
            const QRect device = nativeGeometry(placed);
            m_asked = Asked{workarea::requestGeometry(nativeId(), device), device.topLeft(), false};
            // Checked again soon too: where the server has the window there already, no report
            // may come.
            refit();
            return;
        }
        // Stale only by more than rounding: a window the manager holds a device pixel off what Qt
        // asked (its size limits taken at a fractional scale) would otherwise count as lost for
        // good, and every later move of the window's own be fitted back from the server's account.
        const bool stale = actual && !nearly(*actual, geometry);
        const std::optional<QRect> onServer = onX11() ? serverFrame() : std::nullopt;
        if (m_monitorsChanged && !ownRequestOnItsWay && !stale && onServer && insideAFreeArea(*onServer))
            m_monitorsChanged = false;
        if (stale && m_settled && !justMapped && onServer && insideAFreeArea(*onServer) && !recentre) {
            // Qt lost track of a window shown where it was put (it drops the manager's moves of a
            // window on no screen, as one does while its monitor goes), and the server has the
            // whole frame in a free area: Qt is told that place as it is, in the server's pixels.
            // Fitted from the application's coordinates, the window would move by the pixel a
            // fractional scale keeps back at the far edges.
            QPlatformWindow *platform = m_handle->handle();
            if (const std::optional<QRect> device = workarea::geometryOf(nativeId()); platform && device)
                platform->setGeometry(*device);
            return;
        }
        if (stale)
            geometry = *actual;
        // A window of a size of its own, which the server has yet to show where it was put: what
        // the server reports until then is from before the placement reached it (the native
        // window's first size, the manager's own first placement), not a size or place to keep.
        // Fitted from its placement instead, the window keeps its size when such news comes
        // late.
        const bool awaitingPlacement =
            !m_settled && !stale && m_placedSize.isValid() && m_window->property(kWantedSize).isValid();
        if (awaitingPlacement)
            geometry = QRect(m_placedAt, m_placedSize);
        // Where the server still has the window where a move or size the application asked for
        // itself left it, and the manager has yet to answer, the server's account is from before
        // the request, and so can be Qt's: taking in a report of that old place (a monitor away),
        // Qt puts the window back on that place's screen and converts its own last request again
        // at that screen's scale, which it tells as a move of the window system's. Fitted from
        // there, the window went back where it was moved from. The place is the one last asked
        // for (the application's own request where Qt holds the old place itself).
        const bool leftByOwnRequest = !awaitingPlacement && !stale && serverHasPlaceLeftByOwnRequest();
        if (leftByOwnRequest) {
            const QRect qts = m_handle->handle()->geometry();
            // (Qt's own place where it is that but for rounding.)
            const std::optional<QRect> asked = inApplicationCoordinates(qts != *m_ownRequestFrom ? qts : *m_ownRequest);
            if (asked && !nearly(*asked, geometry))
                geometry = *asked;
        }
        // Where Qt's place of the window is the server's report, the server's own account is
        // taken: Qt can convert it at the scale of the screen the window left.
        const bool fromServer = onServer && !awaitingPlacement && m_placeFromServer && !leftByOwnRequest;
        const bool inPlace = fromServer && insideAFreeArea(*onServer);
        // The server's place of the contents where the fit starts from it, in its pixels.
        QRect serverPlace;
        if (fromServer && !stale) {
            const QRect device = workarea::geometryOf(nativeId()).value_or(QRect());
            if (const std::optional<QRect> there = device.isValid() ? inApplicationCoordinates(device) : std::nullopt) {
                serverPlace = device;
                // Its size too where Qt still counts the window on another screen than the
                // server's: Qt read the server's size at that screen's scale.
                if (onServer && screenWithMostOfDevice(*onServer) != m_window->screen())
                    geometry = *there;
                else
                    geometry.moveTopLeft(there->topLeft());
            }
        }
        // Still the size it was placed at, or cut to a limit of another scale: as near its own
        // size as the room now allows.
        if (m_wanted.isValid()
            && (geometry.size() == m_placedSize
                || cutToAnotherScalesLimit(geometry.size(), screenHolding(m_window, geometry.marginsAdded(known)))))
            geometry.setSize(m_wanted);
        QScreen *screen = screenHolding(m_window, geometry.marginsAdded(known));
        if (!screen)
            return;
        // That place was read in the coordinates of the screen whose monitor holds most of the
        // frame at the size the server has: fitted into another screen, it is read in that one's,
        // the size kept as Qt keeps a window's on another screen. A window larger than the
        // monitor it was moved onto, which Qt follows there by its contents' centre while most of
        // its frame at the old scale still lies on the monitor it leaves, went from the corner it
        // was put in to that monitor's far edge (a place around the other monitor's origin read
        // around this one's).
        if (serverPlace.isValid())
            geometry.moveTopLeft(toLogical(screen, serverPlace.topLeft()));
        // Put by the window manager, as it mapped the window, on a monitor of another scale than
        // the one it was placed on (metacity puts a window whose frame does not fit where it was
        // placed wherever it finds room): the size it was placed at was cut to the other
        // monitor's room, in that monitor's pixels, and is nobody's choice here. It opens at its
        // own size there, as near to it as the room allows.
        const bool putOnAnotherScale = justMapped && m_window->property(kWantedSize).isValid()
                                       && std::abs(screen->devicePixelRatio() - m_placedRatio) > 1e-6;
        m_fitting = true;
        const bool placed = (actual ? actual->size() : m_window->size()) == m_placedSize;
        const QRect area = availableArea(screen);
        // The frame as the manager draws it, counted at the scale of the screen the window is
        // fitted into: a window the server has mostly on a monitor of another scale (one larger
        // than the monitor it was moved onto) had it counted at that monitor's scale, and its
        // title bar went past the free area's edge by the difference.
        const QMargins margins = frameOn(m_window, screen).value_or(known);
        if (putOnAnotherScale) {
            // Where the manager put it in a free area, only as large as the room from that place
            // lets it be: it stays where it was put.
            const QSize fromPlace(area.right() + 1 - margins.right() - geometry.x(),
                                  area.bottom() + 1 - margins.bottom() - geometry.y());
            geometry.setSize(inPlace ? m_wanted.boundedTo(fromPlace) : m_wanted);
        }
        if (inPlace && !recentre) {
            // Dropped wholly inside a free area, the window keeps its place and its size: where
            // that is below its minimum (larger in this monitor's coordinates than in the one it
            // came from), the minimum comes down to it. Grown, it would move too: at a fractional
            // scale Qt cannot ask for every place in the server's pixels.
            const QSize least = m_window->minimumSize();
            if (least.width() > geometry.width() || least.height() > geometry.height())
                changeSizeLimitsInPlace(
                    m_window, [&] { m_window->setMinimumSize(least.boundedTo(geometry.size())); },
                    serverHasPlaceLeftByOwnRequest());
        }
        QRect fitted = fittedGeometry(m_window, geometry, margins, area);
        // Centred where it was put and not moved since: a size it takes now (its layout's, or
        // its own size back once the frame leaves room) keeps it centred.
        const QPoint moved = m_window->geometry().topLeft() - m_placedAt;
        const bool whereCentred = m_centredAround.isValid() && std::abs(moved.x()) <= 1 && std::abs(moved.y()) <= 1;
        // Its frame drawn anew since it was centred, still where it was centred (openbox can
        // draw a dialog of a fixed size with a thinner bottom edge a moment after it was
        // centred at the frame it first had): centred again with the frame it has now, else
        // left off centre by the difference.
        const bool frameRedrawn = !stale && whereCentred && frameChanged && hadFrame;
        if (!stale && (recentre || frameRedrawn || (whereCentred && fitted.size() != m_window->size()))) {
            // Around the same point as at its placement, at the size it has now (the window it is
            // centred on where the application moved or sized that since).
            if (m_ownerRefit && whereCentred)
                m_centredAround = *m_ownerRefit;
            m_ownerRefit.reset();
            fitted.moveTopLeft(centredIn(m_centredAround, fitted.size(), margins));
            fitted = fittedGeometry(m_window, fitted, margins, area);
        }
        if (inPlace && !recentre && !frameRedrawn && fitted.size() == m_window->size()) {
            // Its whole frame lies in a free area where the server has it: a move would only
            // take the window from where it was put or dropped (Qt can hold a place converted at
            // the scale of the screen it leaves).
            m_fitting = false;
            return;
        }
        if (!stale && onServer && !insideAFreeArea(*onServer) && m_handle->geometry() == fitted && !serverHas(fitted)) {
            // The server has the frame beyond every free area (the window manager placed the
            // window again from its own account, as size limits reached it after a pager's move),
            // and Qt, yet to take that report in, has the window where the fit puts it already:
            // it would ask the server for nothing. Asked for here, as Qt converts the place.
            m_handle->handle()->setGeometry(QHighDpi::toNativeWindowGeometry(fitted, m_handle.data()));
        }
        if (stale && fitted == m_window->geometry() && !serverHas(fitted)) {
            // Qt would take the fit for no change and ask the server for nothing. (Where the
            // server has the window just so already, the step would only be echoed back and
            // fitted again, one pixel up and down for as long as the echo lasts.)
            setGeometryKeepingIntent(m_window, fitted.adjusted(0, 0, 0, fitted.height() > 1 ? -1 : 1));
        }
        const QRect before = m_window->geometry();
        setGeometryKeepingIntent(m_window, fitted);
        if (m_window->geometry() != before && m_handle->handle())
            m_fitSize = m_handle->handle()->geometry().size();
        if (awaitingPlacement) {
            // Placed anew: what Qt made of the request (its minimum and maximum applied).
            m_placedSize = m_window->size();
            m_placedAt = m_window->geometry().topLeft();
        } else if (placed || recentre || frameRedrawn) {
            // What was asked for: where the layout answered the new size with another one (a
            // wrapped text's height), that change is seen by the next check, not taken as placed.
            m_placedSize = fitted.size();
            m_placedAt = fitted.topLeft();
        }
        m_fitting = false;
        if (m_window->geometry() != fitted)
            QMetaObject::invokeMethod(this, &FrameFit::check, Qt::QueuedConnection);
    }

    // Whether a place or size the application asked for itself is still with the window manager:
    // the server shows the window neither there nor where Qt has it now after a report made since
    // the request (where Qt took in a report of another place, the manager's answer, Qt's account
    // is the server's). A report made before, or one that still shows the place the server had
    // as the request was made, says nothing: Qt reads the server's place as it is at any report
    // the server makes itself, also at one of a resize the manager answered before it got to a
    // move asked for right after, and takes that place from before the move for the window's
    // (and may pass it on as a move); a busy manager can send its own report of that resize after
    // the server took the move.
    bool ownRequestUnanswered()
    {
        if (!m_ownRequest)
            return false;
        const std::optional<QRect> device = workarea::geometryOf(nativeId());
        const QPlatformWindow *platform = m_handle ? m_handle->handle() : nullptr;
        if (!device || !platform || nearly(*device, *m_ownRequest)
            || (m_reportSinceOwnRequest && *device != m_ownRequestFrom && nearly(*device, platform->geometry()))) {
            m_ownRequest.reset();
            return false;
        }
        return true;
    }

    // Whether the server still has the window where it was as the application asked for a move or
    // size of its own, and the manager has yet to answer that request.
    bool serverHasPlaceLeftByOwnRequest()
    {
        return ownRequestUnanswered() && m_ownRequestFrom && workarea::geometryOf(nativeId()) == m_ownRequestFrom;
    }

    // Whether the window manager showed the window just placed in the frame it made at the root
    // window's origin rather than where the window was put. Asked for the frame's extents before
    // the map, the manager can move the native window to where it would lie in such a frame and
    // then keep that place; Qt follows the window there, onto whatever monitor lies at the origin
    // (with a stacked monitor of another scale, at that monitor's scale). Compared in the
    // server's pixels: a window put in the corner of a monitor at the origin is where it was put
    // there. Once the server has the frame anywhere else, the manager has placed the window and
    // this is not asked again.
    bool managersFrameAtOrigin()
    {
        const std::optional<QRect> device = workarea::geometryOf(nativeId());
        if (!device)
            return false;
        const QPoint frameAt = device->marginsAdded(workarea::frameExtents(nativeId()).value_or(QMargins())).topLeft();
        const QPoint placedAt = nativeGeometry(QRect(m_placedAt, m_placedSize)).topLeft();
        if (frameAt == QPoint(0, 0)
            && (std::abs(device->x() - placedAt.x()) > 1 || std::abs(device->y() - placedAt.y()) > 1))
            return true;
        m_inManagersFrame = false;
        return false;
    }

    // Whether the X server has the window's contents exactly where Qt would put them for
    // `geometry`: compared in the server's pixels, converted as Qt converts this window's.
    bool serverHas(const QRect &geometry) const
    {
        const std::optional<QRect> device = workarea::geometryOf(nativeId());
        return device && m_handle && QHighDpi::toNativeWindowGeometry(geometry, m_handle.data()) == *device;
    }

    // Whether no free area holds any of the frame's top row where the X server has it: the
    // title bar is out of the user's reach (the window manager can leave it above the screen
    // after moving a window at another gravity than the window's own).
    bool titleBarOutOfReach() const
    {
        if (!onX11() || !m_window->isVisible() || leftToWindowManager())
            return false;
        const std::optional<QRect> frame = serverFrame();
        if (!frame || !screenWithMostOfDevice(*frame))
            return false; // on no monitor: the change of the monitors brings it back
        const QRect top(frame->left(), frame->top(), frame->width(), 1);
        const QList<QScreen *> screens = QGuiApplication::screens();
        return std::none_of(screens.cbegin(), screens.cend(),
                            [&](const QScreen *s) { return availableDeviceArea(s).intersects(top); });
    }

    // Whether the server has most of the frame on another monitor than the one Qt puts the window
    // on for its report, and no monitor holds the contents' centre. Qt follows a window by that
    // centre, and where no monitor holds it (a window larger than the monitor it was dropped on,
    // reaching past the screen's edge) keeps it on the screen it left: no change of its screen is
    // told, and the window would stay mostly off the screen, drawn at the scale of a monitor it
    // barely touches.
    bool keptOnScreenLeft() const
    {
        if (!onX11() || !m_window->isVisible() || leftToWindowManager())
            return false;
        const std::optional<QRect> device = workarea::geometryOf(nativeId());
        const std::optional<QRect> frame = serverFrame();
        const QPlatformScreen *qts = device ? platformScreenFor(*device) : nullptr;
        const QScreen *most = frame ? screenWithMostOfDevice(*frame) : nullptr;
        if (!qts || !most || qts->screen() == most)
            return false;
        const QList<QPlatformScreen *> all = qts->virtualSiblings(); // itself among them
        return std::none_of(all.cbegin(), all.cend(),
                            [&](const QPlatformScreen *s) { return s->geometry().contains(device->center()); });
    }

    // Whether the server has the frame on more than one monitor, no free area holding it, and Qt
    // keeps the window on the screen it is on for the report. Qt follows a window by its contents'
    // centre, and a window the window manager moves towards a monitor too small for it (a pager's
    // move, a keyboard move, a drop) can keep that centre on the screen it is on: no change of its
    // screen is told, and the frame would stay past the edge of its free area, its title bar on
    // another monitor, part of it on no monitor at all. (Where Qt takes the window to another
    // screen, that change fits it.) A window the user leaves across two monitors with all of it
    // on one or the other is left there, as any other window is. Not while a pointer button is
    // held: a manager that reports a drag as it goes would have the window taken from under the
    // pointer.
    bool acrossMonitorsOutsideFreeAreas() const
    {
        if (!onX11() || !m_window->isVisible() || leftToWindowManager() || !m_handle || !m_handle->screen())
            return false;
        const std::optional<QRect> device = workarea::geometryOf(nativeId());
        const std::optional<QRect> frame = serverFrame();
        if (!device || !frame || insideAFreeArea(*frame) || platformScreenFor(*device) != m_handle->screen()->handle())
            return false;
        int on = 0;
        QRegion offEveryMonitor(*frame);
        for (const QScreen *s : QGuiApplication::screens()) {
            const QRect monitor = deviceGeometry(s);
            on += monitor.intersects(*frame) ? 1 : 0;
            offEveryMonitor -= monitor;
        }
        return on > 1 && !offEveryMonitor.isEmpty() && !workarea::pointerButtonHeld();
    }

    // `geometry` in the server's pixels, converted as Qt converts it when asked for it: at the
    // scale of the screen that holds its centre, the window's own where that does.
    QRect nativeGeometry(const QRect &geometry) const
    {
        const QScreen *screen = m_handle ? m_handle->screen() : nullptr;
        if (!screen || !screen->geometry().contains(geometry.center())) {
            if (QScreen *at = QGuiApplication::screenAt(geometry.center()))
                screen = at;
        }
        if (!screen)
            return geometry;
        return QHighDpi::toNativePixels(geometry, screen);
    }

    // The window manager reports a move of its own (a pager's, or its answer to a change of the
    // monitors) onto a screen of another scale, or the server reports the window there in a report
    // of its own, and Qt has the window on the screen it leaves.
    // openbox moves a window by its frame's corner where a pager asks so, and keeps that corner
    // as the contents' in its account of a window whose own gravity is the contents': the next
    // change of the size limits that resizes the window (Qt's, or a minimum fitted to the new
    // screen's room, told in that screen's pixels) puts the contents at the frame's corner, a
    // margin up and left of where the manager put the frame. Asked now, before any such change,
    // to move the window by its contents' corner to the place the server has (a move the manager
    // makes with the window's own gravity; a request for the window's geometry as it is changes
    // nothing in that account), the manager keeps the contents' place and resizes the window
    // from there. Only where the request cannot take the window back from a place it went to
    // since: the server still has it where reported, no move of the application's own is on its
    // way (Qt's place of the window is the last report before, but for the pixel a fractional
    // scale rounds), no request of the fit's is unanswered, and no pointer button is held (the
    // user's drag).
    void mendManagersMove(const QRect &reported, const QRect &before, const QRect &device)
    {
        const QPoint own = m_handle->handle()->geometry().topLeft() - before.topLeft();
        if (reported == device && reported.topLeft() != before.topLeft() && std::abs(own.x()) <= 1
            && std::abs(own.y()) <= 1 && !m_asked && !workarea::pointerButtonHeld()
            && workarea::askToKeepContentsAt(nativeId(), reported.topLeft()))
            m_mendedAt = reported.topLeft();
    }

    // The screen Qt puts the window on for a report of its place in the server's pixels: its
    // own where that holds the report's centre, else the one that does, else the last it meets.
    const QPlatformScreen *platformScreenFor(const QRect &device) const
    {
        const QPlatformScreen *current = m_handle && m_handle->screen() ? m_handle->screen()->handle() : nullptr;
        const QPoint centre = device.center();
        if (!current || current->geometry().contains(centre))
            return current;
        const QPlatformScreen *fallback = current;
        for (const QPlatformScreen *screen : current->virtualSiblings()) {
            if (screen->geometry().contains(centre))
                return screen;
            if (screen->geometry().intersects(device))
                fallback = screen;
        }
        return fallback;
    }

    // Qt counts a window on a screen whose monitor still has part of it: it changes the screen
    // only as the server reports a move. Where the monitors change under a window the server
    // reports no move of (a window on a monitor replaced at its place by another, as a laptop's
    // lid opens again and the other monitors move back beside it), Qt keeps it on the screen it
    // had, now elsewhere: it converts the window's place with that screen's origin and scale
    // (and draws it at that scale), the fit reads it where it is not, and the application's menus
    // and dialogs on it open there. It is counted on the monitor holding most of it then, as Qt
    // counts it on the next report. Only where Qt has the window where the server has it: a
    // place the application asked for and the manager has yet to answer is on Qt's screen, not
    // yet on the server.
    void countOnItsMonitor()
    {
        if (!onX11() || (m_window->windowState() & Qt::WindowMinimized) || !m_handle->isExposed() || !m_handle->screen()
            || !m_handle->handle())
            return;
        const std::optional<QRect> device = workarea::geometryOf(nativeId());
        if (!device || m_handle->handle()->geometry() != *device
            || deviceGeometry(m_handle->screen()).intersects(*device))
            return;
        const QRect frame = device->marginsAdded(workarea::frameExtents(nativeId()).value_or(QMargins()));
        if (QScreen *screen = screenWithMostOfDevice(frame))
            QWindowSystemInterface::handleWindowScreenChanged<QWindowSystemInterface::SynchronousDelivery>(m_handle,
                                                                                                           screen);
    }

    // The whole frame where the X server has it, in the server's pixels.
    std::optional<QRect> serverFrame() const
    {
        const std::optional<QRect> device = workarea::geometryOf(nativeId());
        if (!device)
            return std::nullopt;
        return device->marginsAdded(workarea::frameExtents(nativeId()).value_or(QMargins()));
    }

    // The window's contents where the X server has them, in the application's coordinates.
    std::optional<QRect> serverGeometry() const
    {
        const std::optional<QRect> device = workarea::geometryOf(nativeId());
        return device ? inApplicationCoordinates(*device) : std::nullopt;
    }

    // The window's contents at `device` (in the server's pixels) in the application's coordinates.
    std::optional<QRect> inApplicationCoordinates(const QRect &device) const
    {
        if (!m_handle)
            return std::nullopt;
        // Converted at the scale of the monitor holding most of the frame, not of the screen Qt
        // still counts the window on (a window just dropped on a monitor of another scale).
        const QRect outer = device.marginsAdded(workarea::frameExtents(nativeId()).value_or(QMargins()));
        QScreen *screen = screenWithMostOfDevice(outer);
        if (!screen)
            screen = m_handle->screen();
        if (!screen)
            return std::nullopt;
        return QRect(toLogical(screen, device.topLeft()), toLogical(screen, device.size()));
    }

    QWidget *m_window;
    QPointer<QWindow> m_handle;
    std::optional<QMargins> m_fitted;
    std::optional<QMargins> m_frame;
    QSize m_wanted;
    QSize m_placedSize;
    QPoint m_placedAt;
    qreal m_placedRatio = 0;           // the scale of the screen it was placed on
    QRect m_centredAround;             // what it was centred in at its placement; nothing when placed on purpose
    QPointer<QWidget> m_centredOn;     // the window it was centred on, followed while it stays there
    std::optional<QRect> m_ownerRefit; // that window's frame as the application last moved or sized it
    bool m_frameCurrent = false;
    qreal m_limitsRatio = 1;        // the scale the window manager was last told the size limits at
    bool m_settled = true;          // the server has shown the window where it was put
    bool m_inManagersFrame = false; // placed, and the manager's frame may still be at the origin
    bool m_pending = true;
    bool m_queued = false;
    bool m_fitting = false;
    bool m_justMapped = false;              // placed, and not fitted since it came on screen
    bool m_monitorsChanged = false;         // and the server has yet to show the whole frame on one
    std::optional<QRect> m_beforePlacement; // where the server had the window as it was placed
    bool m_remaximizeAsked = false;         // the manager asked to maximize the window anew
    bool m_restoreAsked = false;            // the manager asked to drop a maximized state it chose
    int m_placementAsked = 0;               // times asked again since, for a manager that refuses
    bool m_placeFromServer = false;         // Qt's place of the window is the server's last report
    bool m_centringHeld = false;            // Qt's own centring of the dialog held back until placed
    bool m_maximumHeld = false;             // its largest size kept from the manager over the map
    std::optional<QRect> m_ownRequest;      // the application's own last request, in the server's pixels
    quint32 m_ownRequestSequence = 0;       // the last request sent with it
    bool m_reportSinceOwnRequest = false;   // and the server reported on the window after taking it
    std::optional<QRect> m_ownRequestFrom;  // where the server had the window as it was asked
    // The size the last fit asked for, in the server's pixels, until the server shows another, and
    // the times it was asked again since.
    QSize m_fitSize;
    int m_fitRefused = 0;
    int m_grownPastRoom = 0;
    // The placement asked for again (its request's sequence number and its place in the server's
    // pixels), until the server reports on it.
    struct Asked
    {
        quint32 sequence;
        QPoint at;
        bool reportDue;        // only the server's report after the request answers it
        int atFrameCorner = 0; // reports since that show the contents at the frame's corner
    };
    static constexpr int kReportsAtFrameCorner = 3;
    std::optional<Asked> m_asked;
    std::optional<QRect> m_lastReport; // where the server's last report had the window, in its pixels
    std::optional<QPoint> m_mendedAt;  // where the manager's account of a move of its own was mended
};

FrameFit *fitOf(const QWidget *widget)
{
    return static_cast<FrameFit *>(widget->findChild<QObject *>(kFitName, Qt::FindDirectChildrenOnly));
}

void refitAll()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (FrameFit *fit = fitOf(widget))
            fit->refit();
    }
}

void monitorsChanged()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (FrameFit *fit = fitOf(widget))
            fit->monitorsChanged();
    }
}

class WindowWatch
    : public QObject
    , public QAbstractNativeEventFilter
{
public:
    explicit WindowWatch(QApplication *app)
        : QObject(app)
    {
        setObjectName(kWatchName);
        app->installEventFilter(this);
        app->installNativeEventFilter(this);
        const auto followScreen = [this](QScreen *screen) {
            connect(screen, &QScreen::geometryChanged, this, &monitorsChanged);
            connect(screen, &QScreen::availableGeometryChanged, this, &refitAll);
        };
        for (QScreen *screen : QGuiApplication::screens())
            followScreen(screen);
        connect(app, &QGuiApplication::screenAdded, this, [followScreen](QScreen *screen) {
            followScreen(screen);
            monitorsChanged();
        });
        connect(app, &QGuiApplication::screenRemoved, this, &monitorsChanged);
        connect(app, &QGuiApplication::primaryScreenChanged, this, &monitorsChanged);
    }
    ~WindowWatch() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

    // A window of ours went away while Qt counted it (or nothing) active: the window that holds
    // the server's keyboard focus is made Qt's active one.
    void confirmFocus()
    {
        const QWindow *focus = QGuiApplication::focusWindow();
        if (focus && focus->isVisible())
            return;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && isFramedWindow(widget) && widget->windowHandle())
                windowactivation::confirmActiveWhereFocused(widget->windowHandle());
        }
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        if (const quint32 window = workarea::frameExtentsChangedOn(message)) {
            // Qt reads the new frame after this filter: the fit waits for the event loop.
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                FrameFit *fit = fitOf(widget);
                if (fit && fit->nativeId() == window)
                    fit->frameChanged();
            }
        } else if (workarea::changesFreeArea(message)) {
            refitAll();
        } else if (workarea::changesMonitors(message)) {
            // Qt may not pass every change of the monitors on.
            monitorsChanged();
        } else if (workarea::isConfigureNotify(message)) {
            const quint32 window = reinterpret_cast<const xcb_configure_notify_event_t *>(message)->window;
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                FrameFit *fit = fitOf(widget);
                if (fit && fit->nativeId() == window) {
                    fit->configured(workarea::eventSequence(message));
                    // Before Qt takes the report in.
                    fit->limitsBeforeReport(workarea::managersReportedGeometry(message));
                }
            }
        }
        return false;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Hide && watched->isWidgetType() && isFramedWindow(static_cast<QWidget *>(watched))
            && onX11()) {
            // Once the hide is through: the window below may hold the keyboard without Qt knowing.
            QMetaObject::invokeMethod(this, &WindowWatch::confirmFocus, Qt::QueuedConnection);
        }
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            auto *widget = static_cast<QWidget *>(watched);
            if (isFramedWindow(widget) && !fitOf(widget)) {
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
    // Onto the user's desktop before Qt asks for anything: a window on another desktop counts as
    // minimized there (KWin says so), and KWin answers Qt's map of it, or its activation, by
    // taking the user to that desktop.
    windowactivation::bringToUser(window->windowHandle());
    if (window->windowState() & Qt::WindowMinimized)
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

// What a screen leaves free of the desktop's panels, in device pixels.
QRect availableDeviceArea(const QScreen *screen)
{
    QRect device = deviceRect(screen, screen->availableGeometry());
    if (onX11()) {
        // The manager's work area is one rectangle for the whole desktop: Qt takes it for every
        // screen or for none, depending on how many there are, and with panels on two monitors
        // either is wrong for one of them. The struts tell each monitor's part.
        if (const std::optional<QRect> free = workarea::freeArea(deviceGeometry(screen)))
            device = *free;
    }
    return device;
}

QRect availableArea(const QScreen *screen)
{
    if (!screen)
        return {};
    const QRect area = logicalInside(screen, availableDeviceArea(screen));
    return area.isEmpty() ? screen->availableGeometry() : area;
}

QMargins frameOf(const QWidget *window)
{
    if (const std::optional<QMargins> frame = knownFrame(window); frame && !frame->isNull())
        return *frame;
    if (!onX11())
        return window->windowHandle() ? window->windowHandle()->frameMargins() : QMargins();
    // Not framed yet: as the manager framed the others, at the scale of the window's screen.
    const QScreen *screen = window->screen();
    return inApplicationPixels(lastKnownDeviceFrame(), screen ? screen->devicePixelRatio() : 1.0);
}

void setWantedSize(QWidget *window, const QSize &size)
{
    window->setProperty(kWantedSize, size);
}

QScreen *screenWithMostOf(const QRect &frame)
{
    QScreen *best = nullptr;
    qint64 bestArea = 0;
    for (QScreen *screen : QGuiApplication::screens()) {
        const QRect common = logicalGeometry(screen).intersected(frame);
        const qint64 area = qint64(common.width()) * common.height();
        if (!common.isEmpty() && area > bestArea) {
            best = screen;
            bestArea = area;
        }
    }
    return best;
}

namespace {

// The pointer in the server's pixels and the screen whose monitor holds it, as the server shows
// both now; nothing without X11 or where no screen's monitor holds the pointer.
std::optional<std::pair<QScreen *, QPoint>> pointerOnServer()
{
    if (!onX11())
        return std::nullopt;
    const std::optional<QPoint> device = workarea::pointerPosition();
    if (!device)
        return std::nullopt;
    const QList<QScreen *> screens = QGuiApplication::screens();
    for (QScreen *screen : screens) {
        if (deviceGeometry(screen).contains(*device))
            return std::pair(screen, *device);
    }
    return std::nullopt;
}

} // namespace

QScreen *screenUnderPointer()
{
    if (const auto on = pointerOnServer())
        return on->first;
    return QGuiApplication::screenAt(QCursor::pos());
}

QPoint pointerPosition()
{
    const auto on = pointerOnServer();
    if (!on)
        return QCursor::pos();
    // Converted as Qt converts it, then kept inside the screen the rounding may take it past.
    const QPoint at = toLogical(on->first, on->second);
    const QRect screen = on->first->geometry();
    return QPoint(std::clamp(at.x(), screen.left(), screen.right()), std::clamp(at.y(), screen.top(), screen.bottom()));
}

Whereabouts whereabouts(const QWidget *window)
{
    QScreen *qtScreen = window->screen();
    const QRect frame = window->geometry().marginsAdded(frameOf(window));
    QScreen *holding = screenWithMostOf(frame);
    Whereabouts where{holding ? holding : qtScreen, true};
    const quint32 id = window->internalWinId() ? quint32(window->internalWinId()) : 0;
    if (!onX11() || !id)
        return where;
    const std::optional<QRect> contents = workarea::geometryOf(id);
    if (!contents)
        return where;
    const QRect outer = contents->marginsAdded(workarea::frameExtents(id).value_or(QMargins()));
    QScreen *best = screenWithMostOfDevice(outer);
    if (!best) {
        // On no screen: its monitor went, and the window manager has yet to bring it back.
        where.settled = false;
        return where;
    }
    where.screen = best;
    // Qt's geometry of the window may stay behind the server's for a while (or for good: it
    // drops the manager's account of a window it has on no screen); its screen is what matters.
    // A window the manager is still taking in hand is on no screen of its own yet: Qt follows it
    // for a moment onto the monitor where the manager made its frame, maybe of another scale, and
    // what the application sizes after that (a minimum raised to that monitor's room) would
    // resize the window there and be taken for the window's own size and place.
    const FrameFit *fit = fitOf(window);
    where.settled = qtScreen == best && (!fit || fit->onScreenWherePut());
    return where;
}

bool frameInFreeArea(const QWidget *window, const QScreen *screen)
{
    if (!screen)
        return false;
    const QWindow *handle = window->windowHandle();
    const quint32 id = window->internalWinId() ? quint32(window->internalWinId()) : 0;
    if (onX11() && id && handle && handle->isExposed()) {
        if (const std::optional<QRect> contents = workarea::geometryOf(id))
            return availableDeviceArea(screen).contains(
                contents->marginsAdded(workarea::frameExtents(id).value_or(QMargins())));
    }
    return availableArea(screen).contains(window->geometry().marginsAdded(frameOf(window)));
}

QSize roomOn(const QWidget *window, const QScreen *screen)
{
    // The frame as the manager draws it on that screen, at that screen's scale: the window may
    // be on another one just now.
    const QMargins frame = frameIn(window, screen);
    return availableArea(screen).size().shrunkBy(frame).expandedTo(QSize(1, 1));
}

void install(QApplication &app)
{
    // Elsewhere the platform knows the frame before the window is shown, and placement counts it.
    if (!onX11())
        return;
    if (app.findChild<QObject *>(kWatchName, Qt::FindDirectChildrenOnly))
        return;
    new WindowWatch(&app);
}

} // namespace nbd::windowreach
