#pragma once

#include <QSize>
#include <QTest>
#include <QWidget>

namespace nbd::test {

// Resizes `window` to `size`, shows it and waits until it is on screen; false when it never is.
[[nodiscard]] inline bool showAt(QWidget &window, QSize size)
{
    window.resize(size);
    window.show();
    return QTest::qWaitForWindowExposed(&window);
}

} // namespace nbd::test
