#include "App/WindowPlacement.h"

#include "System/WindowActivation.h"
#include "UI/Shared/WindowReach.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace nbd::windowplacement {

QSize roomOn(const QWidget *window, const QScreen *screen)
{
    // The frame as far as the platform knows it; under an X11 window manager it is known only
    // once the manager answered, and the window is fitted again then (windowreach).
    return windowreach::roomOn(window, screen);
}

QScreen *screenForNewWindow()
{
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    return screen ? screen : QGuiApplication::primaryScreen();
}

void openCentred(QWidget *window, QScreen *screen, QSize preferred)
{
    window->setScreen(screen);
    // The platform window, so that its frame is known where the platform knows it this early,
    // and the window manager asked for it where it is not.
    window->winId();
    windowactivation::requestFrameExtents(window->windowHandle());
    window->resize(preferred.boundedTo(roomOn(window, screen)));
    const QRect available = screen->availableGeometry();
    const QSize outer = window->size().grownBy(window->windowHandle()->frameMargins());
    // A top-level widget's position is its frame's.
    window->move(available.x() + std::max(0, (available.width() - outer.width()) / 2),
                 available.y() + std::max(0, (available.height() - outer.height()) / 2));
}

} // namespace nbd::windowplacement
