/*
 * Shows a session's run statistics as one clickable line of segments joined by bars. The line is
 * centred and, where it does not fit, cut with an ellipsis. The constructor follows the session's
 * stats and usage signals, and each of them calls refresh. refresh rebuilds the segments from
 * RunSummary and resets the text, accessible name and tooltip. sizeHint measures the whole line,
 * lineLayout places the pieces against the current width, and paintEvent draws them and, when the
 * bar has focus, a ring. A click runs the action given at construction, if there is one.
 */
#include "UI/Inspection/RuntimeSummaryBar.h"

#include "Session/SessionModel.h"
#include "UI/Inspection/InspectorMetrics.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/Theme.h"

#include <QFontMetrics>
#include <QPainter>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

const QString kSeparator = u"|"_s;
// Gap on each side of a bar, so one separator costs twice this plus the width of the bar itself.
constexpr int kSeparatorPadding = 10;

} // namespace

RuntimeSummaryBar::RuntimeSummaryBar(std::shared_ptr<SessionModel> session, std::function<void()> action,
                                     QWidget *parent)
    : QAbstractButton(parent)
    , m_session(std::move(session))
    , m_action(std::move(action))
{
    setFont(Fonts::system(12));
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(24);
    // The widget never grows past the longest line plus its side padding; sizeHint and lineLayout
    // cap the text itself at kMaxLineWidth.
    setMaximumWidth(kMaxLineWidth + 2 * kSidePadding);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_action)
            m_action();
    });
    // Without a session the bar still builds, with no segments and no signals to follow.
    if (m_session) {
        connect(m_session.get(), &SessionModel::statsChanged, this, &RuntimeSummaryBar::refresh);
        connect(m_session.get(), &SessionModel::usageChanged, this, &RuntimeSummaryBar::refresh);
    }
    // Fills the segments before the first layout, so sizeHint is right from the start.
    refresh();
}

void RuntimeSummaryBar::refresh()
{
    m_segments =
        m_session ? RunSummary::summarySegments(m_session->stats(), m_session->usage()) : std::vector<QString>{};
    const QString joined = RunSummary::toolTip(m_segments);
    setText(joined);
    // An empty line still gets a fixed accessible name, so the button always has something to
    // announce.
    setAccessibleName(joined.isEmpty() ? u"运行概况"_s : joined);
    setToolTip(shownAsPlainText(joined));
    // The natural width depends on the segments, so the layout is told to read sizeHint again.
    updateGeometry();
    update();
}

QSize RuntimeSummaryBar::sizeHint() const
{
    int width = 0;
    // Example: segments 40 and 60 wide with a bar 4 wide give 40 + (20 + 4) + 60 = 124 before the
    // cap and the padding.
    for (size_t i = 0; i < m_segments.size(); ++i) {
        if (i > 0)
            width += 2 * kSeparatorPadding + Fonts::textWidth(font(), kSeparator);
        width += Fonts::textWidth(font(), m_segments[i]);
    }
    return {std::min(width, kMaxLineWidth) + 2 * kSidePadding, 24};
}

QSize RuntimeSummaryBar::minimumSizeHint() const
{
    // Only the padding, so a layout may squeeze the bar to nothing; lineLayout then cuts the line
    // to whatever width is left.
    return {2 * kSidePadding, 24};
}

std::vector<RuntimeSummaryBar::Piece> RuntimeSummaryBar::lineLayout() const
{
    std::vector<Piece> pieces;
    const QFontMetrics metrics(font());
    // Room for text, clamped to zero when the widget is narrower than its padding.
    const int available = std::max(0, std::min(width() - 2 * kSidePadding, kMaxLineWidth));
    // The line is centred; what does not fit is cut at its end.
    const int natural = sizeHint().width() - 2 * kSidePadding;
    // Centred on the whole widget. Example: with width 300 and a natural width of 124 that fits, x
    // starts at (300 - 124) / 2 = 88.
    int x = (width() - std::min(natural, available)) / 2;
    const int right = x + available;
    const int separator = Fonts::textWidth(font(), kSeparator);
    const int ellipsis = Fonts::textWidth(font(), u"…"_s);
    for (size_t i = 0; i < m_segments.size(); ++i) {
        // With no room at all, nothing is placed.
        if (i == 0 && x >= right)
            break;
        if (i > 0) {
            // A separator with no room for even the ellipsis of its segment after it would
            // end the line on a bare bar: the line ends with an ellipsis instead.
            if (x + 2 * kSeparatorPadding + separator + ellipsis > right) {
                // The ellipsis alone still fits, so it takes the place of the separator and of
                // everything after it.
                if (x + ellipsis <= right) {
                    pieces.push_back({u"…"_s, x});
                } else if (Piece &last = pieces.back(); last.text == m_segments[i - 1]) {
                    // No room for the ellipsis either: the whole segment before gives up its end.
                    const int room = std::min(right, x) - last.x - 1;
                    // The check on the text above means only a segment that was placed whole gets
                    // cut here. The room stops one unit short of x, or of right if that is
                    // smaller.
                    last.text = metrics.elidedText(last.text, Qt::ElideRight, std::max(0, room));
                }
                break;
            }
            x += kSeparatorPadding;
            pieces.push_back({kSeparator, x});
            x += separator + kSeparatorPadding;
        }
        // Each segment is elided to the room left. x then moves by the segment's full width, so
        // after a cut segment x reaches right and the next separator check ends the loop.
        pieces.push_back({metrics.elidedText(m_segments[i], Qt::ElideRight, right - x), x});
        x += Fonts::textWidth(font(), m_segments[i]);
    }
    return pieces;
}

void RuntimeSummaryBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font());
    painter.setPen(Theme::tertiaryText());
    for (const Piece &piece : lineLayout())
        painter.drawText(QRect(piece.x, 0, width() - piece.x, height()), Qt::AlignVCenter | Qt::AlignLeft, piece.text);
    if (hasFocus()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::brand(), 1));
        // The ring reaches 4.5 px past the text area on each side and sits half a pixel in at the
        // top and bottom, so the 1 px pen lands on whole pixels.
        painter.drawRoundedRect(QRectF(rect()).adjusted(kSidePadding - 4.5, 0.5, -kSidePadding + 4.5, -0.5), 4, 4);
    }
}

} // namespace nbd
