/*
 * Shows a long plain text as a widget that lays out only the lines it paints. One scan splits the
 * text into lines, and long lines into pieces, and sums each one's character advances, from which
 * every line gets an estimated height; a Fenwick tree over those heights maps a y to its line and
 * a line to its top. Painting and hit-testing lay lines out lazily in a bounded cache, and a
 * line's first layout replaces its estimate, either recorded for takeHeightChanges or used to keep
 * the scrolled top steady, with at most one heightsRefined notice pending. Past kTallest the view
 * stops growing and scrolls itself with its own bar.
 */
#include "UI/Shared/LongTextView.h"
#include "UI/Shared/ElidedLabel.h"

#include "Domain/BidiIsolate.h"
#include "Domain/Graphemes.h"
#include "UI/Shared/Theme.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QFontMetricsF>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QTextLayout>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

// Long by isLong, or too costly to lay out as a label, as Graphemes::withinLayoutCost judges
// against kLabelLayoutCost.
bool LongTextView::wantsLongView(const QString &text)
{
    return isLong(text) || !Graphemes::withinLayoutCost(text, kLabelLayoutCost);
}

namespace {

// Most layouts kept before trimLayouts drops the older half.
constexpr size_t kKeptLayouts = 400;
// A source line longer than this is laid out in pieces of at most this many units, cut between
// characters: one layout of a megabyte-long line (minified data, a log without line breaks)
// would take seconds.
constexpr qsizetype kPieceLength = 4000;
// Row width for a line that does not wrap; with NoWrap set as well, it only gives the row a finite
// width.
constexpr qreal kUnwrappedWidth = 1e6;

// Bottom of the lowest row rounded up, rather than a row count times one height, since rows can
// differ in height.
int layoutHeight(const QTextLayout &layout)
{
    qreal h = 0;
    for (int i = 0; i < layout.lineCount(); ++i)
        h = std::max(h, layout.lineAt(i).y() + layout.lineAt(i).height());
    return int(std::ceil(h));
}

} // namespace

// ---- HeightTree ----

void LongTextView::HeightTree::assign(const std::vector<int> &heights)
{
    // Builds the Fenwick tree in one pass: slot i (1-based) sums the heights ending at line i-1
    // that its lowest set bit covers, and hands its sum on to its parent i + (i & -i), where `~i +
    // 1` is -i for an unsigned value. Heights {10, 20, 30} give slots {10, 30, 30}.
    const size_t n = heights.size();
    m_tree.assign(n + 1, 0);
    m_total = 0;
    for (size_t i = 1; i <= n; ++i) {
        m_tree[i] += heights[i - 1];
        m_total += heights[i - 1];
        const size_t j = i + (i & (~i + 1));
        if (j <= n)
            m_tree[j] += m_tree[i];
    }
}

void LongTextView::HeightTree::add(qsizetype index, qint64 delta)
{
    // Adds `delta` to line `index` and to every slot that covers it, walking up by the lowest set
    // bit.
    m_total += delta;
    for (size_t i = size_t(index) + 1; i < m_tree.size(); i += i & (~i + 1))
        m_tree[i] += delta;
}

qint64 LongTextView::HeightTree::before(qsizetype index) const
{
    // Sum of the heights of the lines before `index`, which is the top of line `index`; an index
    // past the end gives the total.
    qint64 sum = 0;
    for (size_t i = std::min(size_t(index), m_tree.size() - 1); i > 0; i -= i & (~i + 1))
        sum += m_tree[i];
    return sum;
}

qsizetype LongTextView::HeightTree::lineAt(qint64 y) const
{
    const size_t n = m_tree.size() - 1;
    if (n == 0 || y <= 0)
        return 0;
    size_t pos = 0;
    size_t step = 1;
    while (step * 2 <= n)
        step *= 2;
    for (; step > 0; step /= 2) {
        if (pos + step <= n && m_tree[pos + step] <= y) {
            pos += step;
            y -= m_tree[pos];
        }
    }
    return qsizetype(std::min(pos, n - 1));
}

// ---- LongTextView ----

LongTextView::LongTextView(QWidget *parent)
    : QWidget(parent)
{
    // Expanding width, with the height taken from heightForWidth, so a layout asks for the height
    // at each width.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setCursor(Qt::IBeamCursor);
    // Selectable text is not a control to tab through.
    setFocusPolicy(Qt::ClickFocus);
    setContextMenuPolicy(Qt::DefaultContextMenu);
}

LongTextView::LongTextView(const QString &text, const QFont &font, std::optional<QColor> color, QWidget *parent)
    : LongTextView(parent)
{
    setFont(font);
    m_color = color;
    setText(text);
}

LongTextView::~LongTextView() = default;

void LongTextView::setText(const QString &text)
{
    // The same text, already scanned: nothing to redo, and the selection is kept.
    if (text == m_text && m_scanned)
        return;
    m_text = text;
    // Offsets of an old selection mean nothing in a new text.
    m_selAnchor = m_selCursor = -1;
    // Its start, in words: the direction marks only order the drawing.
    setAccessibleName(text::withoutDirectionControls(rowText(text, 200)));
    resetMeasures();
}

void LongTextView::setTextColor(std::optional<QColor> color)
{
    m_color = color;
    update();
}

void LongTextView::setWrapping(bool wrap)
{
    if (wrap == m_wrap)
        return;
    m_wrap = wrap;
    resetMeasures();
}

void LongTextView::resetMeasures()
{
    // Drops everything derived from text, font or wrapping; the next prepareWidth scans again and
    // re-estimates, and the view starts unscrolled at the top until its height proves otherwise.
    m_scanned = false;
    m_width = -1;
    m_scrolls = false;
    m_top = 0;
    m_layouts.clear();
    m_changes.clear();
    updateGeometry();
    update();
}

int LongTextView::wrapWidth() const
{
    // At least 1, so a view that has not been sized yet still has a width to divide by.
    return std::max(1, width());
}

int LongTextView::scrollBarWidth() const
{
    return style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
}

namespace {

// A unit that joins the character before it: a combining mark, a joiner or a variation selector.
bool stacksOnPrevious(char16_t c)
{
    // Nothing below U+0300 stacks, which spares the category lookup for ASCII and Latin text.
    if (c < 0x0300)
        return false;
    if (c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F))
        return true;
    const QChar::Category category = QChar::category(char32_t(c));
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining
           || category == QChar::Mark_Enclosing;
}

} // namespace

// One pass over the text: line starts and, per line, the sum of its characters' advances
// (from a table of the advances seen, so each distinct character is measured once).
void LongTextView::scanText() const
{
    // Runs once per change of text, font or wrapping; resetMeasures clears m_scanned.
    if (m_scanned)
        return;
    m_scanned = true;
    m_starts.clear();
    m_advances.clear();
    m_tall.clear();
    const QFontMetricsF fm(font());
    // Advances of ASCII are measured up front; a tab counts as eight spaces, matching the tab
    // stops that layoutOf sets.
    std::array<float, 128> ascii{};
    for (int c = 0; c < 128; ++c)
        ascii[size_t(c)] = float(fm.horizontalAdvance(QChar(c)));
    ascii[size_t(u'\t')] = ascii[size_t(u' ')] * 8;
    // Every text here is long: a flat table beats a hash lookup per character.
    std::vector<float> other(size_t(1) << 16, -1.0f);
    // Each surrogate half adds half of this wide advance, so a pair outside the BMP counts as one
    // wide character without being measured.
    const float wide = float(fm.horizontalAdvance(u'中'));
    const QChar *data = m_text.constData();
    const qsizetype size = m_text.size();
    const auto add = [&](char16_t c, float &advance, bool &tall) {
        if (c < 128) {
            advance += ascii[c];
            return;
        }
        // Any non-ASCII unit marks the line tall: it may draw from a fallback font with taller
        // rows.
        tall = true;
        if (QChar::isSurrogate(c)) {
            advance += wide / 2;
            return;
        }
        float &known = other[c];
        if (known < 0)
            known = float(fm.horizontalAdvance(QChar(c)));
        advance += known;
    };
    const auto piece = [this](qsizetype start, float advance, bool tall) {
        m_starts.push_back(start);
        m_advances.push_back(advance);
        m_tall.push_back(tall);
    };
    qsizetype start = 0;
    float advance = 0;
    bool tall = false;
    qsizetype cut = -1;    // where the piece of a long line being read ends, once known
    qsizetype stacked = 0; // marks and joiners in a row before `i`
    // i runs up to size inclusive so the last line, possibly empty, is closed too; an empty text
    // gives one empty line.
    for (qsizetype i = 0; i <= size; ++i) {
        const bool lineEnds = i == size || data[i] == u'\n';
        // This first trips when the piece reaches exactly kPieceLength units, since cut stays -1
        // until then.
        if (!lineEnds && cut < 0 && i - start >= kPieceLength) {
            // A long line goes on in a new piece at the last character boundary in reach.
            cut = Graphemes::pieceEnd(m_text, start, kPieceLength);
            // When the cut lies at or past i, cut stays set and the piece closes when i reaches
            // it, below.
            if (cut < i) {
                // The piece ends before what was read: the shorter side is measured again.
                float head = 0;
                bool headTall = false;
                float rest = 0;
                bool restTall = false;
                // Example: start 0, i 4000, cut 3990: only [3990, 4000) is summed into rest, and
                // head is advance minus rest; the side found by subtraction keeps the whole run's
                // tall flag, which can only err toward taller.
                if (cut - start < i - cut) {
                    for (qsizetype j = start; j < cut; ++j)
                        add(data[j].unicode(), head, headTall);
                    rest = advance - head;
                    restTall = tall;
                } else {
                    for (qsizetype j = cut; j < i; ++j)
                        add(data[j].unicode(), rest, restTall);
                    head = advance - rest;
                    headTall = tall;
                }
                piece(start, head, headTall);
                start = cut;
                advance = rest;
                tall = restTall;
                cut = -1;
            }
        }
        // Marks stacked on one letter by the thousand cost more to place the more there are: a
        // character longer than kLongestCharacter goes on in a new piece, as any piece ends.
        if (!lineEnds && cut < 0 && i > start) {
            if (stacksOnPrevious(data[i].unicode())) {
                // More than kLongestCharacter stacking units in a row: the piece ends before unit
                // i, which starts the next piece.
                if (++stacked > Graphemes::kLongestCharacter)
                    cut = i;
            } else {
                stacked = 0;
            }
        }
        // A line break is not measured, and the next line starts after it; a cut keeps unit i,
        // which is added to the new piece below.
        if (lineEnds || i == cut) {
            piece(start, advance, tall);
            start = lineEnds ? i + 1 : i;
            advance = 0;
            tall = false;
            cut = -1;
            stacked = 0;
            if (lineEnds)
                continue;
        }
        add(data[i].unicode(), advance, tall);
    }
    // The heights the layout gives a line of the font's own characters, and one that holds a
    // character drawn from a fallback font.
    auto sampleHeight = [this](const QString &sample) {
        QTextLayout layout(sample, font());
        layout.beginLayout();
        QTextLine line = layout.createLine();
        layout.endLayout();
        // A layout that yields no line falls back to the font's own height.
        return line.isValid() ? int(std::ceil(line.height())) : QFontMetrics(font()).height();
    };
    m_lineHeight = sampleHeight(u"X"_s);
    // Never less than the plain height, so a tall line's estimate is never shorter than a plain
    // one's.
    m_tallLineHeight = std::max(m_lineHeight, sampleHeight(u"X中"_s));
    m_widest = 0;
    // Widest estimated line in whole pixels, for naturalWidth; unwrapped layouts later raise it to
    // measured widths.
    for (float a : m_advances)
        m_widest = std::max(m_widest, int(std::ceil(a)));
}

int LongTextView::estimateLine(qsizetype line) const
{
    const int height = m_tall[size_t(line)] ? m_tallLineHeight : m_lineHeight;
    if (!m_wrap)
        return height;
    const qint64 rows = std::max<qint64>(1, qint64(std::ceil(double(m_advances[size_t(line)]) / std::max(1, m_width))));
    // The cap keeps the product an int however long the line is. Rows are the advance over the
    // wrap width, rounded up and at least one: an advance of 2500 at width 1000 gives 3 rows.
    return int(std::min<qint64>(rows * height, std::numeric_limits<int>::max() / 4));
}

// `width` is the view's; a view that scrolls itself wraps its text beside its scroll bar.
void LongTextView::prepareWidth(int width) const
{
    scanText();
    const int outer = width;
    // A wrapping view estimates at the width left beside the bar; an unwrapped view keys on 0, so
    // resizing never re-estimates it.
    width = m_wrap ? std::max(1, width - (m_scrolls ? scrollBarWidth() : 0)) : 0;
    // At the same width, estimates, measures and cached layouts all stay valid.
    if (width == m_width)
        return;
    m_width = width;
    // A new width voids every layout and measure: all lines go back to estimates, and exactness is
    // forgotten.
    m_layouts.clear();
    m_changes.clear();
    const qsizetype n = lineCount();
    m_heights.resize(size_t(n));
    m_exact.assign(size_t(n), false);
    for (qsizetype i = 0; i < n; ++i)
        m_heights[size_t(i)] = estimateLine(i);
    m_tree.assign(m_heights);
    // Too tall to be a widget: the view scrolls instead and estimates once more with the bar's
    // width taken off; with m_scrolls set, the recursion goes no further.
    if (!m_scrolls && m_tree.total() > kTallest) {
        m_scrolls = true;
        prepareWidth(outer);
    }
}

QTextLayout *LongTextView::layoutOf(qsizetype line) const
{
    // Cache hit: stamp it as just used, for trimLayouts.
    auto it = m_layouts.find(line);
    if (it != m_layouts.end()) {
        it->second.used = ++m_clock;
        return it->second.layout.get();
    }
    const qsizetype start = m_starts[size_t(line)];
    qsizetype end = line + 1 < lineCount() ? m_starts[size_t(line) + 1] : m_text.size();
    if (end > start && line + 1 < lineCount() && m_text[end - 1] == u'\n')
        --end; // the line break itself is not drawn; a piece of a long line ends without one
    auto layout = std::make_unique<QTextLayout>(m_text.mid(start, end - start), font());
    QTextOption option;
    option.setWrapMode(m_wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    // Tab stops of eight spaces, as scanText counts tabs.
    option.setTabStopDistance(QFontMetricsF(font()).horizontalAdvance(u' ') * 8);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    layout->beginLayout();
    qreal y = 0;
    for (;;) {
        QTextLine row = layout->createLine();
        if (!row.isValid())
            break;
        // Every row gets the wrap width, and rows stack by their own heights.
        row.setLineWidth(m_wrap ? qreal(m_width) : kUnwrappedWidth);
        row.setPosition(QPointF(0, y));
        y += row.height();
    }
    layout->endLayout();

    // At least 1, so every line keeps a span in the tree that can be hit.
    const int height = std::max(1, layoutHeight(*layout));
    int &known = m_heights[size_t(line)];
    // Only a line's first layout at this width corrects its estimate; a layout rebuilt after
    // trimming finds m_exact set and changes nothing.
    if (!m_exact[size_t(line)]) {
        m_exact[size_t(line)] = true;
        if (height != known) {
            // Bottom of the line under its old height.
            const qint64 bottom = m_tree.before(line + 1);
            // A view that grows records (old bottom, delta) for takeHeightChanges so its owner can
            // keep its scroll position; a scrolling view shifts m_top itself when the line ends at
            // or above the top edge.
            if (!m_scrolls)
                m_changes.emplace_back(int(bottom), height - known);
            else if (bottom <= m_top)
                m_top += height - known; // what shows at the top edge stays there
            m_tree.add(line, height - known);
            known = height;
            // At most one notice is pending: however many lines are measured in one turn, geometry
            // is updated once.
            if (!m_refinePosted) {
                m_refinePosted = true;
                // layoutOf is const for painting and hit-testing, while the queued call needs a
                // mutable view.
                auto *self = const_cast<LongTextView *>(this);
                QMetaObject::invokeMethod(
                    self,
                    [self] {
                        self->m_refinePosted = false;
                        if (!self->m_scrolls && self->m_tree.total() > kTallest) {
                            // Measured past what a widget can be: from now on it scrolls itself.
                            self->m_scrolls = true;
                            // -1 makes prepareWidth estimate anew at the narrower width beside the
                            // bar; recorded changes no longer apply.
                            self->m_width = -1;
                            self->m_changes.clear();
                        }
                        self->syncScrollBar();
                        self->updateGeometry();
                        Q_EMIT self->heightsRefined();
                    },
                    Qt::QueuedConnection);
            }
        }
    }
    // Unwrapped, the real width of the first row can raise m_widest, which only grows.
    if (!m_wrap && layout->lineCount() > 0)
        m_widest = std::max(m_widest, int(std::ceil(layout->lineAt(0).naturalTextWidth())));
    QTextLayout *result = layout.get();
    m_layouts.emplace(line, Layout{std::move(layout), ++m_clock});
    // The new layout has the newest stamp, so the trim keeps it and `result` stays valid.
    trimLayouts();
    return result;
}

void LongTextView::trimLayouts() const
{
    if (m_layouts.size() <= kKeptLayouts)
        return;
    std::vector<quint64> uses;
    uses.reserve(m_layouts.size());
    for (const auto &[line, layout] : m_layouts)
        uses.push_back(layout.used);
    // Keep the most recently used half.
    const auto middle = uses.begin() + qsizetype(uses.size() / 2);
    // Median stamp, found by nth_element in linear time; layouts older than it go and ties stay,
    // so about half remain.
    std::nth_element(uses.begin(), middle, uses.end());
    const quint64 cut = *middle;
    for (auto it = m_layouts.begin(); it != m_layouts.end();)
        it = it->second.used < cut ? m_layouts.erase(it) : std::next(it);
}

int LongTextView::heightForWidth(int width) const
{
    prepareWidth(width);
    // A scrolling view asks for a fixed kScrollingHeight and shows the rest through its bar.
    return m_scrolls ? kScrollingHeight : int(m_tree.total());
}

QSize LongTextView::sizeHint() const
{
    // A view one pixel wide or less is given a 400-pixel wrap width; an unwrapped hint is as wide
    // as the widest line.
    const int width = m_wrap ? (this->width() > 1 ? this->width() : 400) : naturalWidth();
    return {width, heightForWidth(this->width() > 1 ? this->width() : 400)};
}

QSize LongTextView::minimumSizeHint() const
{
    return {20, 0};
}

int LongTextView::naturalWidth() const
{
    scanText();
    return m_widest + 1;
}

std::vector<std::pair<int, int>> LongTextView::takeHeightChanges()
{
    // Hands over the (old bottom, delta) pairs recorded since the last call, in the order the
    // lines were measured, and empties the list.
    return std::exchange(m_changes, {});
}

void LongTextView::paintEvent(QPaintEvent *event)
{
    // Estimates must exist at the current width before the tree is read.
    prepareWidth(wrapWidth());
    // The bar follows m_scrolls, which layoutOf or prepareWidth may have turned on.
    if (m_scrolls != (m_bar && m_bar->isVisible()))
        syncScrollBar();
    const QRect exposed = event->rect();
    const qsizetype n = lineCount();
    if (n == 0)
        return;
    const qint64 top = m_scrolls ? m_top : 0;
    // Content y of the exposed top; a line's own measure moves only the lines below it, so `first`
    // stays right while layouts land.
    const qsizetype first = m_tree.lineAt(exposed.top() + top);
    // Lay out what shows first: measured heights move the lines below them.
    qsizetype last = first;
    // before(last) is read anew at each step, so lines pushed down by new measures drop out and
    // lines pulled up come in.
    for (; last < n && m_tree.before(last) <= exposed.bottom() + top; ++last)
        layoutOf(last);

    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(m_color.value_or(Theme::primaryText()));
    const qsizetype selFrom = std::min(m_selAnchor, m_selCursor);
    const qsizetype selTo = std::max(m_selAnchor, m_selCursor);
    QTextCharFormat selected;
    selected.setBackground(palette().brush(QPalette::Highlight));
    selected.setForeground(palette().brush(QPalette::HighlightedText));
    for (qsizetype i = first; i < last; ++i) {
        QTextLayout *layout = layoutOf(i);
        const qsizetype start = m_starts[size_t(i)];
        QList<QTextLayout::FormatRange> ranges;
        // The selection clipped to this line's drawn text; a selected line break has no glyph to
        // highlight.
        if (selFrom >= 0 && selTo > selFrom) {
            const qsizetype from = std::max(selFrom, start) - start;
            const qsizetype to = std::min(selTo, start + layout->text().size()) - start;
            if (to > from)
                ranges.append({int(from), int(to - from), selected});
        }
        // Drawn at the line's top less the scroll offset, with `exposed` clipping the drawing.
        layout->draw(&painter, QPointF(0, qreal(m_tree.before(i) - (m_scrolls ? m_top : 0))), ranges, exposed);
    }
}

qsizetype LongTextView::positionAt(const QPoint &point) const
{
    prepareWidth(wrapWidth());
    if (lineCount() == 0)
        return 0;
    const qint64 at = point.y() + (m_scrolls ? m_top : 0);
    if (at >= m_tree.total())
        return m_text.size();
    const qsizetype line = m_tree.lineAt(std::max<qint64>(0, at));
    QTextLayout *layout = layoutOf(line);
    const qreal y = qreal(at - m_tree.before(line));
    int cursor = 0;
    for (int i = 0; i < layout->lineCount(); ++i) {
        const QTextLine row = layout->lineAt(i);
        // The row that holds y, or the last row for a y in the rounding slack beneath it.
        if (y < row.y() + row.height() || i + 1 == layout->lineCount()) {
            cursor = row.xToCursor(point.x());
            break;
        }
    }
    // An offset within a piece is added to the piece's start, giving an offset in the whole text.
    return m_starts[size_t(line)] + cursor;
}

void LongTextView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    const qsizetype at = positionAt(event->position().toPoint());
    // Shift with an existing anchor extends the selection; otherwise a new selection starts at the
    // press.
    if (!(event->modifiers() & Qt::ShiftModifier) || m_selAnchor < 0)
        m_selAnchor = at;
    m_selCursor = at;
    m_selecting = true;
    update();
}

void LongTextView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_selecting)
        return QWidget::mouseMoveEvent(event);
    m_selCursor = positionAt(event->position().toPoint());
    update();
}

void LongTextView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_selecting || event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    m_selecting = false;
    m_selCursor = positionAt(event->position().toPoint());
    update();
    // A finished, non-empty selection also goes to the selection clipboard where the platform has
    // one.
    if (!selectedText().isEmpty())
        copyTo(int(QClipboard::Selection));
}

void LongTextView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseDoubleClickEvent(event);
    // The word under the pointer, within its line.
    const qsizetype at = positionAt(event->position().toPoint());
    qsizetype from = at;
    qsizetype to = at;
    const auto inWord = [this](qsizetype i) { return i >= 0 && i < m_text.size() && m_text[i].isLetterOrNumber(); };
    // Letters and digits only, so a break or a space ends the word; on any other character the
    // selection is empty.
    while (inWord(from - 1))
        --from;
    while (inWord(to))
        ++to;
    m_selAnchor = from;
    m_selCursor = to;
    update();
}

QString LongTextView::selectedText() const
{
    if (m_selAnchor < 0 || m_selCursor < 0)
        return {};
    const qsizetype from = std::min(m_selAnchor, m_selCursor);
    const qsizetype to = std::max(m_selAnchor, m_selCursor);
    return m_text.mid(from, to - from);
}

void LongTextView::selectAll()
{
    m_selAnchor = 0;
    m_selCursor = m_text.size();
    update();
}

void LongTextView::copyTo(int mode) const
{
    const auto clipboardMode = QClipboard::Mode(mode);
    // Platforms without a selection clipboard get nothing.
    if (clipboardMode == QClipboard::Selection && !QApplication::clipboard()->supportsSelection())
        return;
    QApplication::clipboard()->setText(selectedText(), clipboardMode);
}

void LongTextView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        // Copy is taken even with nothing selected, so the key does not reach the parent.
        if (!selectedText().isEmpty())
            copyTo(int(QClipboard::Clipboard));
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    QWidget::keyPressEvent(event);
}

void LongTextView::contextMenuEvent(QContextMenuEvent *event)
{
    // The two entries of a selectable label's menu, in the toolkit's own words.
    QMenu menu(this);
    // The QWidgetTextControl context reuses the toolkit's existing translations.
    QAction *copy = menu.addAction(QCoreApplication::translate("QWidgetTextControl", "&Copy"));
    copy->setEnabled(!selectedText().isEmpty());
    connect(copy, &QAction::triggered, this, [this] { copyTo(int(QClipboard::Clipboard)); });
    menu.addSeparator();
    QAction *all = menu.addAction(QCoreApplication::translate("QWidgetTextControl", "Select All"));
    all->setEnabled(!m_text.isEmpty());
    connect(all, &QAction::triggered, this, &LongTextView::selectAll);
    menu.exec(event->globalPos());
}

void LongTextView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Advances, line heights and layouts all come from the font.
    if (event->type() == QEvent::FontChange)
        resetMeasures();
}

void LongTextView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Only a change of width rewraps; painting then re-estimates through prepareWidth.
    if (m_wrap && event->size().width() != event->oldSize().width())
        update();
    // A change of height alters the scroll range, so the bar is synced on any resize.
    syncScrollBar();
}

// The bar of a view that scrolls itself, at its right edge over the full height.
void LongTextView::syncScrollBar()
{
    prepareWidth(wrapWidth());
    if (!m_scrolls) {
        if (m_bar)
            m_bar->hide();
        return;
    }
    if (!m_bar) {
        // Made on first need and kept; it is hidden, not deleted, when the view stops scrolling.
        m_bar = new QScrollBar(Qt::Vertical, this);
        m_bar->setCursor(Qt::ArrowCursor);
        connect(m_bar, &QScrollBar::valueChanged, this, [this](int value) {
            // m_syncingBar set means the value was set from here, so it must not scroll again.
            if (!m_syncingBar)
                scrollTo(qint64(value) * m_barScale);
        });
    }
    const qint64 range = std::max<qint64>(0, m_tree.total() - height());
    // A shorter text or a taller view may leave m_top past the end.
    m_top = std::clamp<qint64>(m_top, 0, range);
    // QScrollBar counts in int: a range below int's maximum over two gives scale 1, and beyond
    // that each bar unit stands for m_barScale pixels. A range of 3e9 gives scale 3 and a bar
    // range of 1e9.
    m_barScale = range / (std::numeric_limits<int>::max() / 2) + 1;
    m_syncingBar = true;
    m_bar->setRange(0, int(range / m_barScale));
    m_bar->setPageStep(std::max(1, int(height() / m_barScale)));
    // Arrow steps are three lines.
    m_bar->setSingleStep(std::max(1, int(3 * m_lineHeight / m_barScale)));
    m_bar->setValue(int(m_top / m_barScale));
    m_syncingBar = false;
    const int barWidth = scrollBarWidth();
    // The same width that prepareWidth subtracts, so the text wraps beside the bar.
    m_bar->setGeometry(width() - barWidth, 0, barWidth, height());
    m_bar->show();
}

void LongTextView::scrollTo(qint64 top)
{
    // Kept between the top and the last full page.
    const qint64 clamped = std::clamp<qint64>(top, 0, std::max<qint64>(0, m_tree.total() - height()));
    if (clamped == m_top)
        return;
    m_top = clamped;
    // The bar is set under m_syncingBar so that its valueChanged does not call scrollTo again;
    // setting the value it already holds emits nothing.
    if (m_bar && !m_syncingBar) {
        m_syncingBar = true;
        m_bar->setValue(int(m_top / m_barScale));
        m_syncingBar = false;
    }
    update();
}

void LongTextView::wheelEvent(QWheelEvent *event)
{
    // A view that grows lets the wheel go to whatever scrolls around it.
    if (!m_scrolls)
        return QWidget::wheelEvent(event);
    // Pixel deltas when the device gives them, else 120 angle units per notch times the system's
    // lines per notch.
    const int pixels = !event->pixelDelta().isNull()
                           ? event->pixelDelta().y()
                           : event->angleDelta().y() * QApplication::wheelScrollLines() * m_lineHeight / 120;
    const qint64 before = m_top;
    scrollTo(m_top - pixels);
    // At either end the transcript around the view scrolls on.
    if (m_top == before)
        event->ignore();
    else
        event->accept();
}

} // namespace nbd
