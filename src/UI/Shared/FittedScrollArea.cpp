/*
 * Sizes a frameless vertical scroll area to its content's height at the width it gets, capped by a
 * limit function. heightForWidth takes the lesser of contentHeight and heightLimit. The event
 * filter passes the content's layout requests on as updateGeometry, so enclosing layouts ask for
 * the height again.
 */
#include "UI/Shared/FittedScrollArea.h"

#include "UI/Shared/CardWidgets.h"

#include <QEvent>
#include <QScrollBar>

#include <algorithm>

namespace nbd {

FittedScrollArea::FittedScrollArea(QWidget *parent)
    : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void FittedScrollArea::setHeightLimit(int limit)
{
    setHeightLimit([limit](int) { return limit; });
}

void FittedScrollArea::setHeightLimit(std::function<int(int)> limit)
{
    m_limit = std::move(limit);
    updateGeometry();
}

int FittedScrollArea::heightLimit(int width) const
{
    // A negative limit counts as 0; with no limit set, the height is bounded only by Qt's largest
    // widget size.
    return m_limit ? std::max(0, m_limit(width)) : QWIDGETSIZE_MAX;
}

int FittedScrollArea::contentHeight(int width) const
{
    const QWidget *content = widget();
    if (!content || content->isHidden())
        return 0;
    const QMargins margins = contentsMargins();
    // The content is measured at the width left inside the margins, at least 1 px: a width of 10
    // with margins of 6 and 6 measures at 1.
    return heightForWidthOf(content, std::max(1, width - margins.left() - margins.right())) + margins.top()
           + margins.bottom();
}

void FittedScrollArea::placeContent()
{
    QWidget *content = widget();
    const int width = viewport()->width();
    if (!content || width <= 0)
        return;
    // The content is never shorter than the viewport, so it fills the viewport when its own height
    // is smaller.
    content->resize(width, std::max(viewport()->height(), heightForWidthOf(content, width)));
}

int FittedScrollArea::heightForWidth(int width) const
{
    // Where the content is taller than the limit the scroll bar takes some of the width and the
    // content grows taller still: the limit it is either way.
    return std::min(contentHeight(width), heightLimit(width));
}

QSize FittedScrollArea::sizeHint() const
{
    const int width = widget() ? widget()->sizeHint().width() : 100;
    return {width, heightForWidth(width)};
}

QSize FittedScrollArea::minimumSizeHint() const
{
    return {0, 0};
}

bool FittedScrollArea::eventFilter(QObject *watched, QEvent *event)
{
    const bool handled = QScrollArea::eventFilter(watched, event);
    if (watched == widget() && event->type() == QEvent::LayoutRequest)
        updateGeometry();
    return handled;
}

} // namespace nbd
