#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

class QApplication;
class QScreen;
class QWidget;

namespace nbd {

// Keeps the application's windows within the user's reach under a real window manager.
namespace windowreach {

// Brings a top-level window to the user from wherever it is: shown, restored when minimized,
// moved to the desktop the user is on, raised and activated.
void bringForward(QWidget *window);

// What a screen leaves free of the desktop's panels, in the application's coordinates: every
// device pixel of it lies in the free area. Where the platform does not know the panels of one
// monitor among several (X11 with more than one screen), the window manager's struts tell.
QRect availableArea(const QScreen *screen);

// The frame the window manager puts around `window`, rounded up to whole pixels of the
// application's coordinates: as the manager told it, else as it framed our other windows, else
// none.
QMargins frameOf(const QWidget *window);

// The size `window` opens at where the screen has room for it, when it is not the size it has
// before its first show (which may already be shrunk to the room as far as it was known).
void setWantedSize(QWidget *window, const QSize &size);

// The room a screen leaves a window's contents once the window's frame is counted.
QSize roomOn(const QWidget *window, const QScreen *screen);

// The screen whose geometry holds most of `frame` (in the application's coordinates); null
// where none holds any of it.
QScreen *screenWithMostOf(const QRect &frame);

// The screen whose monitor holds the pointer; null where none does. Under X11 found in the
// server's pixels: Qt converts the pointer's place to its coordinates rounded, and at a
// fractional scale a monitor's last row or column of pixels can come out past the screen's edge
// there, on no screen at all.
QScreen *screenUnderPointer();
// Where the pointer is in the application's coordinates: inside the screen whose monitor holds
// it, wherever on that monitor it is.
QPoint pointerPosition();

// Whether the whole frame of `window` lies in what `screen` leaves free: for a window on screen
// under X11, where the server has it, in the server's pixels. In the application's coordinates a
// frame that meets the free area's edge can stand a pixel past it at a scale above 1 (its place
// rounded, its margins rounded up), and a window that needs nothing would be taken for one to fit.
bool frameInFreeArea(const QWidget *window, const QScreen *screen);

// Where a shown window is: the screen holding most of its frame where the X server has it (Qt
// can put a window on a screen a move only passed through, and back), and whether Qt has it on
// that screen too, once the window manager has it where it was put (not yet while the manager
// takes a new window in hand). Without X11, Qt's account, always settled.
struct Whereabouts
{
    QScreen *screen = nullptr;
    bool settled = true;
};
Whereabouts whereabouts(const QWidget *window);

// From now on every framed top-level window (main window, Settings, dialogs and sheets) is
// placed one way. Just before it is mapped it opens at its own size where the screen has room
// for it (shrunk to the room where not, its minimum too), centred on the window it belongs to,
// or on its screen, unless it was placed on purpose; its whole frame, title bar included, inside
// what the screen leaves free. Once the window manager tells the real frame, and whenever the
// frame, the window's screen, the screens or the panels change, the whole frame is fitted again
// (a window whose screen went comes onto a remaining one), as it is where the window manager
// leaves it across monitors, outside every free area and partly on no monitor. A window the user
// moves is left where it is (the last report of a drop under X11 tells no drop from a pager's
// move: one left so is fitted too); a maximized or full-screen one is left to the window
// manager. A window the platform re-creates (as the first web view does) is followed onto
// its new native window.
// Only on X11, where the frame is unknown until the window manager has answered.
void install(QApplication &app);

} // namespace windowreach

} // namespace nbd
