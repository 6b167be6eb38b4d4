#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace nbd {

// What an X11 desktop leaves free of its panels on one monitor, read from the window manager.
namespace workarea {

// The part of `monitor` (in the X server's pixels) that no dock's strut reserves
// (_NET_WM_STRUT_PARTIAL, else _NET_WM_STRUT, of the windows the manager lists). A strut
// reserves a strip along an edge of the whole X screen; it takes from a monitor only where the
// strip crosses that monitor and ends on it. Nothing without X11 or without a window manager that
// lists its clients.
std::optional<QRect> freeArea(const QRect &monitor);
// The same from the struts themselves, on an X screen of `root`'s size: each one left, right,
// top, bottom (distances from the X screen's edges), then the start and end of each strip along
// its edge (left, right, top, bottom); a plain strut of four spans the whole edge.
QRect freeAreaOf(const QRect &monitor, const QSize &root, const std::vector<std::vector<std::uint32_t>> &struts);

// Whether an X event is one after which the free areas may have changed (the manager's work
// area, or a strut, changed).
bool changesFreeArea(const void *xcbEvent);

// The frame the window manager put (or will put) around an X window, in the X server's pixels
// (_NET_FRAME_EXTENTS); nothing while the manager has not told it.
std::optional<QMargins> frameExtents(quint32 window);
// The least size an X window's size hints (WM_NORMAL_HINTS) give the window manager now, in the
// server's pixels; nothing where they give none.
std::optional<QSize> minimumSizeHint(quint32 window);
// Where the X server has an X window now (its contents, in the server's pixels, on the root):
// Qt drops the window manager's news of a window that lies on no screen, as one does while its
// monitor goes.
std::optional<QRect> geometryOf(quint32 window);
// Asks for an X window's place and size (its contents, in the server's pixels, on the root) as
// is, whatever the X server or the window manager has now: a window manager that redirects the
// request takes it after everything it was sent before. The request's sequence number, which an
// X event generated after the server took the request carries or exceeds (eventSequence()).
quint32 requestGeometry(quint32 window, const QRect &geometry);
// The sequence number of the last request of ours the X server had taken when it generated an
// event.
quint32 eventSequence(const void *xcbEvent);
// The sequence number of the last request sent on the application's connection (Qt's too): an X
// event the server generated before it took that request carries a lower one.
quint32 lastRequestSent();
// Whether an X event tells a window's new place or size (the server's, or the window manager's
// account of a move of the window's frame).
bool isConfigureNotify(const void *xcbEvent);
// Where the window manager's own account of a window's move (the ConfigureNotify it sends, in the
// root's coordinates) has the window's contents, in the server's pixels; nothing for any other
// event.
std::optional<QRect> managersReportedGeometry(const void *xcbEvent);
// Asks the window manager (_NET_MOVERESIZE_WINDOW) to put an X window's contents at `at` (the
// root's coordinates, the server's pixels), where the window's own gravity is its contents' top
// left corner (Qt's for a window placed by its contents); false, and nothing asked, for any other.
bool askToKeepContentsAt(quint32 window, const QPoint &at);
// Whether the window manager has an X window maximized one way only (_NET_WM_STATE: at the full
// height or the full width of the room, not both). Qt counts such a window a normal one.
bool maximizedOneWay(quint32 window);
// Asks the window manager to take an X window out of every maximized state.
void askToRestore(quint32 window);
// Asks the window manager to take an X window out of its maximized state and into it again, for
// the manager to size it anew.
void askToMaximizeAgain(quint32 window);
// Whether a pointer button is held down now: the user may be dragging a window.
bool pointerButtonHeld();
// Where the pointer is now, in the root's coordinates (the server's pixels); nothing without X11
// or where the pointer is on another X screen.
std::optional<QPoint> pointerPosition();
// One monitor as the X server shows it now: its output's name and its rectangle in the server's
// pixels.
struct Monitor
{
    QString name;
    QRect rect;
};
// The monitors the X server shows now (RandR). Qt's account of them can stay behind for good:
// where one output goes and another moves in the same change, Qt may keep the one left at its
// old place. Nothing without X11 or RandR.
std::vector<Monitor> monitors();
// Whether an X event says the monitors may have changed.
bool changesMonitors(const void *xcbEvent);
// The X window whose frame extents an X event says changed; 0 for any other event.
quint32 frameExtentsChangedOn(const void *xcbEvent);

} // namespace workarea

} // namespace nbd
