/*
 * Builds rows a page at a time: showMore asks the make callback for rows from m_shown onward,
 * stopping at the page size or, when a cost callback is set, at kPageLayoutCost, and then
 * refreshes the "show more" control. The constructor puts the rows layout above the control and
 * shows the first page. If the control held keyboard focus, the focus moves to the first new row's
 * first tab stop, and a deferred scrollToShow keeps that row in view.
 */
#include "UI/Shared/PagedColumn.h"

#include "UI/Shared/CardWidgets.h"
#include "UI/Shared/Theme.h"

#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

// Walks the focus chain once around from root and returns the first widget inside it that takes
// Tab focus, is enabled and is visible within root; it returns null if root itself is hidden.
QWidget *firstTabStop(QWidget *root)
{
    if (!root)
        return nullptr;
    QWidget *w = root;
    do {
        if ((w == root || root->isAncestorOf(w)) && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled()
            && (w == root || w->isVisibleTo(root)) && !root->isHidden())
            return w;
        w = w->nextInFocusChain();
    } while (w && w != root);
    return nullptr;
}

void scrollToShow(QScrollArea *area, QWidget *widget)
{
    if (!area || !widget || !area->widget() || !area->widget()->isAncestorOf(widget))
        return;
    // Activating the layout first gives newly added rows their real geometry before they are
    // mapped.
    if (QLayout *layout = area->widget()->layout())
        layout->activate();
    const QRect rect(widget->mapTo(area->widget(), QPoint()), widget->size());
    if (rect.height() > area->viewport()->height())
        area->verticalScrollBar()->setValue(rect.top());
    else
        area->ensureWidgetVisible(widget, 0, 0);
}

PagedColumn::PagedColumn(qsizetype count, qsizetype pageSize, MakeRow make, QWidget *parent)
    : PagedColumn(count, pageSize, RowCost(), std::move(make), parent)
{
}

// Count is clamped to at least 0 and page size to at least 1, so each call to showMore advances
// while rows remain.
PagedColumn::PagedColumn(qsizetype count, qsizetype pageSize, RowCost cost, MakeRow make, QWidget *parent)
    : QWidget(parent)
    , m_count(std::max<qsizetype>(0, count))
    , m_pageSize(std::max<qsizetype>(1, pageSize))
    , m_cost(std::move(cost))
    , m_make(std::move(make))
    , m_rows(new QVBoxLayout)
    , m_more(new LinkButton(QString(), Fonts::system(11), u"chevron.down"_s, this))
{
    m_more->setObjectName(u"show-more"_s);
    m_more->setTextColor([] { return Theme::brand(); });
    m_more->setToolTip(QString());
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    column->addLayout(m_rows);
    column->addWidget(m_more, 0, Qt::AlignLeft);
    connect(m_more, &QAbstractButton::clicked, this, &PagedColumn::showMore);
    // With no rows the column takes no room, not even the spacing around it.
    if (m_count == 0)
        hide();
    showMore();
}

QString PagedColumn::moreText(qsizetype remaining)
{
    return u"显示更多（还有 %1 项）"_s.arg(remaining);
}

void PagedColumn::showMore()
{
    const qsizetype from = m_shown;
    qsizetype to = std::min(m_count, m_shown + m_pageSize);
    if (m_cost) {
        qsizetype spent = 0;
        for (qsizetype i = from; i < to; ++i) {
            spent += m_cost(i);
            // For example, costs of 5000 from index 0 give spent values of 5000, 10000 and 15000;
            // at i=2 the total passes 12000, so to becomes 2 and two rows are added. The i > from
            // test keeps at least one row in each page.
            if (i > from && spent > kPageLayoutCost) {
                to = i;
                break;
            }
        }
    }
    QWidget *firstNew = nullptr;
    for (qsizetype i = from; i < to; ++i) {
        // A null row adds no widget, but its index still counts as shown.
        if (QWidget *row = m_make(i, this)) {
            m_rows->addWidget(row, 0, m_alignment);
            if (isVisible())
                row->show();
            if (!firstNew)
                firstNew = row;
        }
    }
    m_shown = to;
    if (to > from)
        Q_EMIT rowsAdded(from, to);
    // Pressed from the keyboard, the control goes on to the first new row before it may hide:
    // a hidden focus widget would hand the focus to the next in the window's chain, which can
    // lie anywhere (the top of the page), and the scroll area would follow it there.
    if (firstNew && m_more->hasFocus()) {
        if (QWidget *stop = firstTabStop(firstNew))
            stop->setFocus(Qt::OtherFocusReason);
        QScrollArea *area = nullptr;
        for (QWidget *w = parentWidget(); w && !area; w = w->parentWidget())
            area = qobject_cast<QScrollArea *>(w);
        if (area) {
            const QPointer<QScrollArea> scroll = area;
            const QPointer<QWidget> target = firstNew;
            // Deferred so that the new rows are laid out first; the QPointers make the call do
            // nothing if the area or the row is deleted in the meantime.
            QTimer::singleShot(0, area, [scroll, target] { scrollToShow(scroll, target); });
        }
    }
    refreshControl();
}

void PagedColumn::refreshControl()
{
    const QString text = moreText(m_count - m_shown);
    m_more->setText(text);
    m_more->setAccessibleName(text);
    // The control hides once all rows are shown.
    m_more->setVisible(m_shown < m_count);
    m_more->updateGeometry();
}

} // namespace nbd
