#pragma once

#include <QWidget>

#include <functional>

class QScrollArea;
class QVBoxLayout;

namespace nbd {

class LinkButton;

// The first widget Tab stops at inside `root` (root itself included), in the window's tab order.
QWidget *firstTabStop(QWidget *root);
// Scrolls `area` so that `widget`, inside it, is in view: whole, or from its top where it is
// taller than the view.
void scrollToShow(QScrollArea *area, QWidget *widget);

// A column of rows made a page at a time: the first page at once, then a "显示更多" control under
// them that adds the next page at each press. However many rows the host sends, the column
// costs one page of widgets and layout until the user asks for more, and rows never shown are
// never made. Rows are made by `make` from their index, so the rows' data stays where it is.
class PagedColumn : public QWidget
{
    Q_OBJECT
public:
    using MakeRow = std::function<QWidget *(qsizetype index, QWidget *parent)>;
    // What laying out the texts of the row of an index costs (Graphemes::costBoundEnd's measure,
    // as far as the row shows them).
    using RowCost = std::function<qsizetype(qsizetype index)>;

    PagedColumn(qsizetype count, qsizetype pageSize, MakeRow make, QWidget *parent = nullptr);
    // Rows whose texts cost so much to lay out that a page of them would hold the window come
    // fewer to a page: a page ends before the row that would take it past kPageLayoutCost (it
    // always holds one).
    PagedColumn(qsizetype count, qsizetype pageSize, RowCost cost, MakeRow make, QWidget *parent = nullptr);
    // About what a screen of rows of short texts costs, and what the window lays out in one go
    // without a stall.
    static constexpr qsizetype kPageLayoutCost = 12'000;

    // The layout the rows are added to (the control stays under them): spacing, margins.
    QVBoxLayout *rows() const { return m_rows; }
    // Rows are added left-aligned at their size hint's width rather than stretched.
    void setRowAlignment(Qt::Alignment alignment) { m_alignment = alignment; }
    qsizetype count() const { return m_count; }
    qsizetype shown() const { return m_shown; }
    // Adds the next page (the first one when nothing is shown yet). Pressed from the keyboard,
    // the focus goes on to the first row added, kept in view where the column scrolls.
    void showMore();

    // The control's text: how many entries are not shown yet.
    static QString moreText(qsizetype remaining);

Q_SIGNALS:
    void rowsAdded(qsizetype from, qsizetype to);

private:
    void refreshControl();

    qsizetype m_count;
    qsizetype m_pageSize;
    qsizetype m_shown = 0;
    RowCost m_cost;
    MakeRow m_make;
    Qt::Alignment m_alignment;
    QVBoxLayout *m_rows;
    LinkButton *m_more;
};

} // namespace nbd
