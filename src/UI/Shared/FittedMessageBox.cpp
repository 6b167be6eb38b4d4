#include "UI/Shared/FittedMessageBox.h"

#include "UI/Shared/WindowReach.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QResizeEvent>
#include <QScreen>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

void FittedMessageBox::showEvent(QShowEvent *event)
{
    // Sized once Qt's own show handling is through: a box Qt made 0 px wide is not on screen
    // yet, and a valid size would map it at once, before Qt centres it on its window.
    m_fitting = true;
    QMessageBox::showEvent(event);
    m_fitting = false;
    fit();
}

void FittedMessageBox::resizeEvent(QResizeEvent *event)
{
    QMessageBox::resizeEvent(event);
    // Qt sizes the box again whenever its texts change while it is shown: each time it ends in
    // a resize to the fixed size it worked out.
    fit();
}

void FittedMessageBox::fit()
{
    if (m_fitting || !isVisible() || !layout() || !screen())
        return;
    m_fitting = true;
    const QSize size = fittedSize();
    if (!size.isEmpty() && size != this->size())
        setFixedSize(size);
    m_fitting = false;
}

QSize FittedMessageBox::fittedSize()
{
    const int room = windowreach::availableArea(screen()).width();
    if (room <= 0)
        return {};
    // Never wider than this; a small screen may be filled.
    const int hardLimit = room <= 1024 ? room : std::min(room - 480, 1000);
    // Past this the text wraps.
    const int softLimit = std::min(room / 2, 500);
    auto *label = findChild<QLabel *>(u"qt_msgbox_label"_s, Qt::FindDirectChildrenOnly);
    const auto minimumWidth = [this] {
        layout()->activate();
        return layout()->totalMinimumSize().width();
    };
    int width = 0;
    if (label) {
        label->setWordWrap(false);
        width = minimumWidth();
        if (width > softLimit) {
            label->setWordWrap(true);
            width = std::max(softLimit, minimumWidth());
        }
    }
    // The informative text takes the width it is given, wrapped at words (a pass of Qt's on a
    // screen with no room may have left it wrapping anywhere).
    if (auto *informative = findChild<QLabel *>(u"qt_msgbox_informativelabel"_s, Qt::FindDirectChildrenOnly))
        informative->setWordWrap(true);
    width = std::max(width, minimumWidth());
    // The title too, as far as the screen allows.
    const QFontMetrics title(QApplication::font("QMdiSubWindowTitleBar"));
    width = std::min(std::max(width, title.horizontalAdvance(windowTitle()) + 50), hardLimit);
    layout()->activate();
    const int height =
        layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : layout()->totalMinimumSize().height();
    return {width, height};
}

} // namespace nbd
