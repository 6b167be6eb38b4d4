#pragma once

#include "System/SingleInstance.h"

#include <QByteArray>
#include <QString>

#include <optional>

class QWindow;

namespace nbd {

// Brings an already running window forward for a launch that was handed over, with the token
// the desktop gave that launch, so the window manager lets it take the focus and the
// launcher's busy feedback ends.
namespace windowactivation {

// Before the window is shown and activated: under Wayland the platform reads the token from
// XDG_ACTIVATION_TOKEN when it asks the compositor for the focus.
void prepare(const ActivationToken &token);
// After the window is shown, raised and asked to activate: under X11 the window carries the
// startup id, activation is asked for again with the launch's own time, and the launch's
// startup sequence is ended.
void complete(QWindow *window, const ActivationToken &token);

// Under an X11 window manager: `window` goes to the desktop the user is on when it sits on
// another one, and the window manager is asked to activate it as the user's own request (the
// way a pager or panel asks), once now and once more when the window is next mapped: a
// minimized or hidden window's activation would otherwise wait for a map that the manager may
// refuse as focus stealing. Nothing happens without X11 or without such a window manager.
void bringToUser(QWindow *window);
// Without an X11 window manager: gives the keyboard focus to `window`, just shown on the user's
// own request, as of the server's present time. Qt asks with the time of the last event it
// saw, which can be older than the focus change that hiding one of our windows caused a moment
// before (its window reverting the focus); the server ignores such a request and the typed keys
// reach no window. Under a window manager that handles activation, the manager decides.
void takeFocusForUser(QWindow *window);
// Under an X11 window manager that offers it: asks for the frame extents `window` will get, so
// they are known (QWindow::frameMargins()) as soon as possible, before the window is mapped.
void requestFrameExtents(QWindow *window);

// Under X11, before the panel `window` is shown: it opens on the desktop the user is on, and the
// taskbar and the pager leave it out, as a panel that comes and goes is no window to switch to.
// (A window manager may count a utility window with the application's other windows and open
// it on their desktop: openbox leaves it there unseen, KWin takes the user there.)
void openAsPanelWithUser(QWindow *window);

// Under X11: when Qt counts none of our windows active while the server's keyboard focus is on
// the shown window `window` of ours (a dialog closed before the window manager could give it the
// focus Qt had already counted for it: the focus never left the window below, so no focus event
// tells Qt), Qt is told the window has the focus the way the server tells it. Keys typed there
// would otherwise reach no control and its shortcuts would not work. Nothing happens where the
// focus is elsewhere.
void confirmActiveWhereFocused(QWindow *window);

// The X server time a startup id carries ("…_TIME<decimal>"), if any.
std::optional<quint32> startupIdTimestamp(const QString &startupId);
// The startup-notification message that ends a launch's startup sequence.
QByteArray startupRemoveMessage(const QString &startupId);

} // namespace windowactivation

} // namespace nbd
