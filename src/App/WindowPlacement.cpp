#include "App/WindowPlacement.h"

#include "System/WindowActivation.h"
#include "UI/Shared/WindowReach.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace nbd::windowplacement {

QSize roomOn(const QWidget *window, const QScreen *screen)
{
    // The frame as far as it is known; under an X11 window manager it is known only once the
    // manager answered, and the window is fitted again then (windowreach).
    return windowreach::roomOn(window, screen);
}

QScreen *screenForNewWindow()
{
    QScreen *screen = windowreach::screenUnderPointer();
    return screen ? screen : QGuiApplication::primaryScreen();
}

void openCentred(QWidget *window, QScreen *screen, QSize preferred)
{
    window->setScreen(screen);
    windowreach::setWantedSize(window, preferred);
    const auto place = [&] {
        const QMargins frame = windowreach::frameOf(window);
        const QRect available = windowreach::availableArea(screen);
        const QSize size = preferred.boundedTo(roomOn(window, screen)).expandedTo(window->minimumSize());
        const QSize outer = size.grownBy(frame);
        // The contents' rectangle, so that the frame is counted the same way whether or not the
        // platform knows it yet.
        window->setGeometry(
            QRect(QPoint(available.x() + std::max(0, (available.width() - outer.width()) / 2) + frame.left(),
                         available.y() + std::max(0, (available.height() - outer.height()) / 2) + frame.top()),
                  size));
    };
    // Placed before the platform window exists, so that it is made at that place and size on
    // that screen: made first, at a size of Qt's choosing, it could take the size asked for later
    // at the wrong scale.
    place();
    // The platform window, so that its frame is known where the platform knows it this early,
    // and the window manager asked for it where it is not; placed again with that frame.
    window->winId();
    windowactivation::requestFrameExtents(window->windowHandle());
    place();
}

} // namespace nbd::windowplacement
