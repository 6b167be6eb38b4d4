/*
 * Draws a run as a strip of small marks, one per entry, each in the lane row for its entry and
 * laid out by TrajectoryTimelineGeometry to the right of a label column. Turn changes are drawn as
 * vertical separators, and marks fade when a search is shown and their entry does not match. Mouse
 * moves set the hovered index, which feeds the tooltip and the outline; a left release over a mark
 * reports its event through the select callback. The same geometry and selection state are exposed
 * to accessibility as a list, so each mark can be read, located and activated.
 */
#include "UI/Inspection/TrajectoryTimelineOverview.h"

#include "UI/Inspection/TrajectoryTimelineGeometry.h"
#include "UI/Inspection/InspectorMetrics.h"
#include "UI/Shared/Accessibility.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/Theme.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// Errors are red whatever their lane; lanes other than 0 and 1, negative ones included, take the
// warning colour.
QColor laneColor(const TrajectoryTimelineEntry &entry)
{
    if (entry.isError())
        return Theme::systemRed();
    switch (entry.lane) {
    case 0:
        return Theme::brand();
    case 1:
        return QColor::fromRgbF(0.66f, 0.34f, 0.52f);
    default:
        return Theme::warning();
    }
}

} // namespace

TrajectoryTimelineOverview::TrajectoryTimelineOverview(Select onSelect, QWidget *parent)
    : QWidget(parent)
    , m_onSelect(std::move(onSelect))
{
    setObjectName(u"trajectory-timeline"_s);
    setAccessibleName(u"轨迹时间线"_s);
    setMouseTracking(true);
    setFixedHeight(int(TrajectoryTimelineGeometry::kHeight));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    refreshToolTip();

    // Each mark reads as its event's title in its lane and picks the event as a click does.
    Accessibility::Rows rows;
    // The row callbacks read m_entries and the width when called, so they follow later setEntries
    // and resizes without being re-registered.
    rows.count = [this] { return int(m_entries.size()); };
    rows.name = [this](int i) { return m_entries[size_t(i)].title(); };
    rows.description = [this](int i) {
        const qint64 lane = m_entries[size_t(i)].lane;
        // A lane outside the labels' range gives an empty description.
        return lane >= 0 && lane < laneLabels().size() ? laneLabels()[lane] : QString();
    };
    rows.rect = [this](int i) {
        // Geometry is rebuilt per call from the current width, matching what paintEvent draws.
        const auto g = TrajectoryTimelineGeometry::make(width(), kLabelWidth, qsizetype(m_entries.size()));
        return g.markRect(i, m_entries[size_t(i)].lane).toAlignedRect();
    };
    rows.state = [this](int i) {
        Accessibility::RowState state;
        state.selectable = true;
        state.selected = m_selectedId && m_entries[size_t(i)].idEquals(*m_selectedId);
        return state;
    };
    rows.rowAt = [this](QPoint point) {
        const auto i =
            TrajectoryTimelineGeometry::indexAt(point.x(), width(), kLabelWidth, qsizetype(m_entries.size()));
        // A point over no mark reports -1.
        return i ? int(*i) : -1;
    };
    // Activating a row goes through pick, so it reports the same event a click would.
    rows.activate = [this](int i) { pick(i); };
    Accessibility::describeRows(this, QAccessible::List, std::move(rows));
}

// Out-of-range indices and a missing callback are ignored.
void TrajectoryTimelineOverview::pick(qsizetype index)
{
    if (index >= 0 && index < qsizetype(m_entries.size()) && m_onSelect)
        m_onSelect(m_entries[size_t(index)].event());
}

const QStringList &TrajectoryTimelineOverview::laneLabels()
{
    // Lane numbers index this list, and paintEvent uses the same indices for each label's row.
    static const QStringList labels{u"Input"_s, u"Model"_s, u"Tools"_s};
    return labels;
}

void TrajectoryTimelineOverview::setEntries(std::vector<TrajectoryTimelineEntry> entries, std::vector<bool> matching,
                                            const QString &query)
{
    m_entries = std::move(entries);
    // Entries are replaced first because setSearch checks the answer's length against m_entries.
    setSearch(query, std::move(matching));
    refreshToolTip();
    update();
}

void TrajectoryTimelineOverview::setSelectedEventId(std::optional<QString> id)
{
    if (id == m_selectedId)
        return;
    m_selectedId = std::move(id);
    update();
}

void TrajectoryTimelineOverview::setSearch(const QString &query, std::vector<bool> matching)
{
    m_query = query;
    m_matching.clear();
    // An answer that does not cover every entry fades none of them.
    if (!m_query.isEmpty() && matching.size() == m_entries.size())
        m_matching = std::move(matching);
    update();
}

void TrajectoryTimelineOverview::setHoveredIndex(std::optional<qsizetype> index)
{
    // Unchanged hover skips the tooltip rebuild, the repaint and the signal.
    if (index == m_hoveredIndex)
        return;
    m_hoveredIndex = index;
    refreshToolTip();
    update();
    Q_EMIT hoveredIndexChanged();
}

void TrajectoryTimelineOverview::refreshToolTip()
{
    setToolTip(shownAsPlainText(TrajectoryTimelineGeometry::tooltip(m_entries, m_hoveredIndex)));
}

void TrajectoryTimelineOverview::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    const double h = height();
    painter.fillRect(rect(), Theme::inset());

    painter.setFont(Fonts::system(9));
    painter.setPen(Theme::secondaryText());
    const QStringList &labels = laneLabels();
    for (qsizetype i = 0; i < labels.size(); ++i) {
        const double cy = TrajectoryTimelineGeometry::labelCentreY(i);
        // Each label is right-aligned in a 14-pixel box centred on its lane, ending 4 pixels
        // before the divider.
        painter.drawText(QRectF(0, cy - 7, kLabelWidth - 4, 14), Qt::AlignRight | Qt::AlignVCenter, labels[i]);
    }
    const QColor strong = Theme::strongHairline();
    auto verticalLine = [&](double x) { painter.fillRect(QRectF(x, 0, 1, h), strong); };
    verticalLine(kLabelWidth);

    if (m_entries.empty()) {
        painter.setFont(Fonts::system(10));
        painter.setPen(Theme::secondaryText());
        // The empty-state text is centred in the area right of the label column.
        const double cx = kLabelWidth + (w - kLabelWidth) / 2;
        painter.drawText(QRectF(cx - 200, 25 - 10, 400, 20), Qt::AlignCenter, u"暂无轨迹数据"_s);
    } else {
        const qsizetype n = qsizetype(m_entries.size());
        const auto g = TrajectoryTimelineGeometry::make(w, kLabelWidth, n);
        const bool searching = !m_query.isEmpty();
        std::optional<qint64> previousTurn;
        painter.setPen(Qt::NoPen);
        for (qsizetype i = 0; i < n; ++i) {
            const TrajectoryTimelineEntry &entry = m_entries[size_t(i)];
            const double x = g.slotX(i);
            // The marks' events are not made whole to draw them.
            if (const std::optional<qint64> turn = entry.turn()) {
                // A separator is drawn before the first mark of a new turn; entries with no turn
                // leave the last seen turn in place, so a change across them still draws one.
                if (previousTurn && *previousTurn != *turn)
                    verticalLine(x);
                previousTurn = turn;
            }
            const bool selected = m_selectedId && entry.idEquals(*m_selectedId);
            const bool hovered = m_hoveredIndex && *m_hoveredIndex == i;
            // Without an answer covering every entry, all marks count as matching.
            const bool matching = !searching || m_matching.empty() || m_matching[size_t(i)];
            QColor color = laneColor(entry);
            color.setAlphaF(
                float(color.alphaF() * TrajectoryTimelineGeometry::opacity(selected, hovered, searching, matching)));
            const QRectF mark = g.markRect(i, entry.lane);
            painter.setBrush(color);
            painter.drawRoundedRect(mark, 1, 1);
            if (selected || hovered) {
                QColor outline = selected ? Theme::brand() : Theme::primaryText();
                // A hovered mark that is not selected gets a fainter outline than a selected one.
                if (!selected)
                    outline.setAlphaF(outline.alphaF() * 0.45f); // of the primary colour as it is
                painter.setBrush(Qt::NoBrush);
                painter.setPen(QPen(outline, 1));
                // The outline sits 1.5 pixels outside the mark; the pen is then cleared so later
                // marks fill without a stroke.
                painter.drawRoundedRect(mark.adjusted(-1.5, -1.5, 1.5, 1.5), 2, 2);
                painter.setPen(Qt::NoPen);
            }
        }
    }
    painter.fillRect(QRectF(0, h - 1, w, 1), strong);
}

void TrajectoryTimelineOverview::mouseMoveEvent(QMouseEvent *event)
{
    setHoveredIndex(
        TrajectoryTimelineGeometry::indexAt(event->position().x(), width(), kLabelWidth, qsizetype(m_entries.size())));
    QWidget::mouseMoveEvent(event);
}

void TrajectoryTimelineOverview::mouseReleaseEvent(QMouseEvent *event)
{
    // A press dragged off the widget and released outside it picks nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        const auto i = TrajectoryTimelineGeometry::indexAt(event->position().x(), width(), kLabelWidth,
                                                           qsizetype(m_entries.size()));
        if (i)
            pick(*i);
    }
    QWidget::mouseReleaseEvent(event);
}

void TrajectoryTimelineOverview::leaveEvent(QEvent *event)
{
    // Leaving the widget clears the hover so no mark keeps its outline or tooltip.
    setHoveredIndex(std::nullopt);
    QWidget::leaveEvent(event);
}

} // namespace nbd
