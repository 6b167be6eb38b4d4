#pragma once

#include <QDialog>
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

// The shown dialog of that name on `window`. One closed just before can linger, hidden, until its
// deferred deletion runs, and findChild() finds that older one first.
inline QDialog *visibleDialog(const QWidget *window, const QString &name)
{
    const auto dialogs = window->findChildren<QDialog *>(name);
    for (QDialog *dialog : dialogs) {
        if (dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

} // namespace nbd::test
