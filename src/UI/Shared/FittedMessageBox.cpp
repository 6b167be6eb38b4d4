#include "UI/Shared/FittedMessageBox.h"

#include "UI/Shared/WindowReach.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QResizeEvent>
#include <QScreen>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

bool FittedMessageBox::event(QEvent *event)
{
    if (event->type() != QEvent::LayoutRequest)
        return QMessageBox::event(event);
    // Qt's box answers the request with its own sizing, 0 px wide where its screen's available
    // geometry is empty: the window, on its way to the screen or on it, would be unmapped, and
    // on screen again only once the window manager has taken in the map asked for after it (each
    // report of the server's size at a fractional scale set that going once more). The layout is
    // activated on the way in; the size is ours.
    const bool handled = QDialog::event(event);
    fit();
    return handled;
}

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
    // On the screen of the window it belongs to: where it is placed, whatever screen Qt has it
    // on for a moment.
    const QWidget *owner = parentWidget() ? parentWidget()->window() : nullptr;
    const QScreen *screen = owner && owner->isVisible() ? owner->screen() : this->screen();
    if (m_fitting || !isVisible() || !layout() || !screen)
        return;
    m_fitting = true;
    const QSize size = fittedSize(screen);
    if (!size.isEmpty()) {
        if (size != this->size() || minimumSize() != size || maximumSize() != size)
            setFixedSize(size);
        // Turning the labels' wrapping on and off to measure them asked for another layout
        // pass, which this one has answered: left to come, it would fit the box again, and again.
        QCoreApplication::removePostedEvents(this, QEvent::LayoutRequest);
    }
    m_fitting = false;
}

QSize FittedMessageBox::fittedSize(const QScreen *screen)
{
    const int room = windowreach::availableArea(screen).width();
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
