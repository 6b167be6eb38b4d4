#pragma once

#include <QMargins>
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

// The room a screen leaves a window's contents once the window's frame is counted: the frame
// as far as it is known yet (see install()).
QSize roomOn(const QWidget *window, const QScreen *screen);

// From now on every framed top-level window (main window, Settings, dialogs) asks the window
// manager for its frame before it is mapped, and once the frame is known (or changes) its whole
// frame, title bar included, is fitted into its screen's available area: the minimum and the
// size shrink to the room where they exceed it, and the window moves inside. A window the
// platform re-creates (as the first web view does) is followed onto its new native window.
// Only on X11, where the frame is unknown until the window manager has answered.
void install(QApplication &app);

} // namespace windowreach

} // namespace nbd
