#pragma once

#include <QRect>

#include <algorithm>

namespace nbd::test {

// Takes a panel out of what `monitor` leaves free: `thickness` pixels along one of its edges
// ('l', 'r', 't', anything else the bottom), as a desktop reserves them for the panel.
inline void takePanel(QRect &free, const QRect &monitor, char edge, int thickness)
{
    switch (edge) {
    case 'l':
        free.setLeft(std::max(free.left(), monitor.left() + thickness));
        break;
    case 'r':
        free.setRight(std::min(free.right(), monitor.right() - thickness));
        break;
    case 't':
        free.setTop(std::max(free.top(), monitor.top() + thickness));
        break;
    default:
        free.setBottom(std::min(free.bottom(), monitor.bottom() - thickness));
        break;
    }
}

} // namespace nbd::test
