/*
 * Shows a conversation transcript as a virtualized list, where only entries near the scroll
 * position have widgets. It keeps the entries, an index from key to position, each entry's placed
 * height (measured or estimated) and the prefix sums of those heights. New entries come through a
 * TranscriptTail: appendToTail and indexTail prepare it, possibly in several parts. replaceEntries
 * then reconciles widgets and heights and calls relayout. relayout sums tops, picks the scroll
 * position (bottom, an anchor captured before the change, a key, or unchanged), creates and
 * measures widgets in a window around it, places them and sets the scroll bar. User scrolling
 * moves a phase through Interacting, Tracking, Animating and Idle, which is reported by
 * scrollPhaseChanged.
 */
#include "UI/Conversation/TranscriptListView.h"

#include "UI/Conversation/TranscriptRowViews.h"

#include "Store/SessionActions.h"
#include "System/HeapTrim.h"
#include "UI/Shared/Motion.h"
#include "UI/Shared/Theme.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// The keyboard focus ring of a scroll area whose rows cover all of its viewport: drawn by a
// layer above the rows, which the mouse passes through.
class FocusRingLayer : public QWidget
{
public:
    explicit FocusRingLayer(QAbstractScrollArea *area)
        : QWidget(area)
        , m_area(area)
    {
        // The mouse passes through so the rows beneath still get clicks; the layer stays hidden
        // until a focus change shows it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hide();
        // Installed before the follower, so that it sees the focus reason the follower records.
        area->installEventFilter(this);
        followFocusRing(area);
    }

protected:
    // On resize only the geometry follows the area; on focus changes it also shows or hides itself
    // and raises itself above rows created since. It returns false, so the area still gets every
    // event.
    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Resize:
            setGeometry(m_area->rect());
            break;
        case QEvent::FocusIn:
        case QEvent::FocusOut:
            setGeometry(m_area->rect());
            setVisible(focusRingShown(m_area));
            raise();
            break;
        default:
            break;
        }
        return false;
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paintFocusRing(&painter, QRectF(rect()), 6);
    }

private:
    QAbstractScrollArea *m_area;
};

// kAnchorHeight is the height of an entry without a widget, kIdleAfterMs the quiet time before the
// phase returns to Idle, kMaxMeasurePasses the cap on relayout's measuring loop, and
// kOverscanViewsPerTurn the cap on off-screen widgets made per layout while following.
constexpr int kAnchorHeight = 12;
constexpr int kIdleAfterMs = 180;
constexpr int kMaxMeasurePasses = 4;
constexpr int kOverscanViewsPerTurn = 6;

// Counts wrapped lines: each newline-separated run takes ceil(run / perLine) lines, at least one.
// Example: width 300 and charWidth 7.5 give 40 per line, so "abc\n" followed by 90 narrow
// characters is 1 + 3 = 4 lines, which is 80 px at lineHeight 20. A trailing newline adds one more
// empty line.
int estimatedTextHeight(const QString &text, int width, double charWidth, int lineHeight)
{
    if (text.isEmpty())
        return 0;
    // At least one character per line, so a column narrower than one character does not divide by
    // zero.
    const int perLine = std::max(1, int(width / charWidth));
    qsizetype lines = 0;
    qsizetype run = 0;
    for (QChar c : text) {
        if (c == u'\n') {
            lines += std::max<qsizetype>(1, (run + perLine - 1) / perLine);
            run = 0;
        } else {
            run += c.unicode() >= 0x2E80 ? 2 : 1; // wide characters take about two cells
        }
    }
    lines += std::max<qsizetype>(1, (run + perLine - 1) / perLine);
    // Lines are capped at 200000 so the product with lineHeight stays within int.
    return int(std::min<qsizetype>(lines, 200000)) * lineHeight;
}

// Tells whether a Tab (or Shift+Tab) key press is being handled now: the focus moves while it is.
class TabPressWatch : public QObject
{
public:
    // Sets the flag on a Tab press and clears it at the next turn of the event loop, so it is true
    // only while the focus change that press causes is handled.
    TabPressWatch(QObject *parent, bool *pressed)
        : QObject(parent)
        , m_pressed(pressed)
    {
    }
    bool eventFilter(QObject *, QEvent *event) override
    {
        // A press while the flag is already set queues no second reset.
        if (event->type() != QEvent::KeyPress || *m_pressed)
            return false;
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
            *m_pressed = true;
            QMetaObject::invokeMethod(
                this, [this] { *m_pressed = false; }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    bool *m_pressed;
};

} // namespace

TranscriptListView::TranscriptListView(SessionActions *sessionActions, QWidget *parent)
    : QAbstractScrollArea(parent)
    , m_sessionActions(sessionActions)
{
    setObjectName(u"transcript"_s);
    setAccessibleName(u"对话记录"_s);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::StrongFocus);
    new FocusRingLayer(this);
    // A scroll area's viewport fills with its Base colour, which is the raised surfaces' colour
    // (in dark also the user's bubbles): the transcript lies on the canvas.
    QPalette palette = viewport()->palette();
    palette.setColor(QPalette::Window, Theme::canvas());
    palette.setColor(QPalette::Base, Theme::canvas());
    viewport()->setPalette(palette);
    viewport()->setAutoFillBackground(true);
    // An arrow click or arrow key scrolls 40 px.
    verticalScrollBar()->setSingleStep(40);

    // userScrolled restarts this timer each time, so Idle comes 180 ms after the last user scroll.
    m_idleTimer.setSingleShot(true);
    m_idleTimer.setInterval(kIdleAfterMs);
    connect(&m_idleTimer, &QTimer::timeout, this, [this] { setPhase(TranscriptFollowState::Phase::Idle); });
    // Dragging stops an animated scroll and the idle timer, so the phase stays Tracking until
    // release.
    connect(verticalScrollBar(), &QScrollBar::sliderPressed, this, [this] {
        if (m_scrollAnimation)
            m_scrollAnimation->stop();
        m_idleTimer.stop();
        setPhase(TranscriptFollowState::Phase::Tracking);
    });
    connect(verticalScrollBar(), &QScrollBar::sliderReleased, this,
            [this] { setPhase(TranscriptFollowState::Phase::Idle); });
    // Covers arrow and page clicks and the actions keyPressEvent triggers. SliderMove during a
    // drag is left out because Tracking already covers it.
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, [this](int action) {
        if (action != QAbstractSlider::SliderMove && !verticalScrollBar()->isSliderDown())
            userScrolled();
    });
    // A control of a row that Tab gives the focus to (not one clicked, which is where the user
    // looks, nor one the focus passes to as another control hides).
    qApp->installEventFilter(new TabPressWatch(this, &m_tabPressed));
    // The walk up stops at the viewport, and only a row widget that is a direct child of the
    // viewport counts, so focus elsewhere in the window is ignored.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
        if (!now || !m_tabPressed)
            return;
        for (QWidget *w = now; w && w != viewport(); w = w->parentWidget()) {
            if (qobject_cast<TranscriptEntryView *>(w) && w->parentWidget() == viewport()) {
                revealFocused(now);
                return;
            }
        }
    });
}

TranscriptListView::~TranscriptListView() = default;

// Bumping the version makes any tail prepared against the old list recheck itself in appendToTail.
void TranscriptListView::setSessionId(const QString &sessionId)
{
    if (sessionId == m_sessionId)
        return;
    m_sessionId = sessionId;
    ++m_entriesVersion;
    // Another session: nothing of the old one's widgets or view state carries over.
    for (const QString &key : m_views.keys())
        destroyView(key);
    m_entries.clear();
    m_placed.clear();
    m_topsDirtyFrom = 0;
    m_index.clear();
    m_tops.clear();
    m_heights.clear();
    m_expanded.clear();
    m_heldByUser = false;
    m_anchor.reset();
    m_scrollKey.reset();
    m_scrollY = 0;
}

void TranscriptListView::setEntries(std::vector<TranscriptEntry> entries)
{
    replaceEntriesFrom(0, std::move(entries));
}

// Keeps the first keep entries and replaces all that follow them with tail in one step; setEntries
// is the case keep = 0.
void TranscriptListView::replaceEntriesFrom(size_t keep, std::vector<TranscriptEntry> tail)
{
    TranscriptTail prepared(keep);
    appendToTail(prepared, std::move(tail));
    replaceEntries(std::move(prepared));
}

// A tail may be built in several parts before replaceEntries takes it. Each part is appended and
// its keys are compared one by one with the list's from keep on. While they all match, the list's
// index stays valid and no new index is built.
void TranscriptListView::appendToTail(TranscriptTail &tail, std::vector<TranscriptEntry> part) const
{
    size_t from = tail.entries.size();
    // The list changed meanwhile: renames made by indexTail are undone, restoring the given keys,
    // and everything is checked again from the start.
    if (tail.listVersion != m_entriesVersion) {
        // The list changed since the tail's first part: its keys are checked again, as given.
        for (auto &[at, key] : tail.renamed)
            tail.entries[at].key = std::move(key);
        tail.renamed.clear();
        tail.index.clear();
        tail.indexed = 0;
        tail.sameKeys = true;
        tail.listVersion = m_entriesVersion;
        from = 0;
    }
    // Keeping more entries than exist keeps all of them.
    const size_t keep = std::min(tail.keep, m_entries.size());
    if (tail.entries.empty())
        tail.entries = std::move(part);
    else
        tail.entries.insert(tail.entries.end(), std::make_move_iterator(part.begin()),
                            std::make_move_iterator(part.end()));
    // While text streams the keys stand where they stood, and the list's index is kept: the
    // keys are only compared until one differs.
    for (size_t i = tail.sameKeys ? from : tail.entries.size(); i < tail.entries.size(); ++i) {
        if (keep + i >= m_entries.size() || tail.entries[i].key != m_entries[keep + i].key) {
            tail.sameKeys = false;
            break;
        }
    }
    if (!tail.sameKeys)
        indexTail(tail);
}

// Maps each tail key to its final position keep + i. A key already in the tail's index or among
// the kept entries is renamed to key + '\x1f' + n, with the smallest free n. Each rename is
// recorded so appendToTail can undo it. Entries from tail.indexed on are handled, so successive
// parts are indexed once each.
void TranscriptListView::indexTail(TranscriptTail &tail) const
{
    // Duplicate keys: later ones get internal keys, so the first stays the scroll target. The
    // kept entries keep theirs (looked up in the list's index, which is changed in place when
    // the tail is taken rather than copied: a publish appends a few rows to thousands). A key
    // is hashed once for the new index; a list filled afresh (a session's history) has
    // thousands of them.
    const size_t keep = std::min(tail.keep, m_entries.size());
    QHash<QString, qsizetype> &index = tail.index;
    const auto kept = [this, keep](const QString &key) { return isAmongFirst(key, keep); };
    const auto taken = [&](const QString &key) { return index.contains(key) || kept(key); };
    // Reserving for the expected size up front spares repeated rehashing while thousands of keys
    // go in.
    if (index.capacity() < qsizetype(tail.entries.size()))
        index.reserve(qsizetype(std::max(tail.entries.size(), tail.expected)));
    for (size_t i = tail.indexed; i < tail.entries.size(); ++i) {
        TranscriptEntry &entry = tail.entries[i];
        if (!kept(entry.key)) {
            // operator[] with a size check finds and inserts in one hash lookup. A new key records
            // its position; an existing one falls through to renaming. Example: tail keys a, b, a
            // with keep 0 give a→0, b→1 and "a\x1f1"→2.
            const qsizetype before = index.size();
            qsizetype &at = index[entry.key];
            if (index.size() != before) {
                at = qsizetype(keep + i);
                continue;
            }
        }
        int n = 1;
        QString internal;
        do {
            internal = entry.key + u'\x1f' + QString::number(n++);
        } while (taken(internal));
        // The original key goes into renamed and the entry takes the internal one.
        tail.renamed.emplace_back(i, std::exchange(entry.key, internal));
        index.insert(entry.key, qsizetype(keep + i));
    }
    tail.indexed = tail.entries.size();
}

// True when the key sits in the list's index at a position below count; with count 0 the lookup is
// skipped.
bool TranscriptListView::isAmongFirst(const QString &key, size_t count) const
{
    if (count == 0)
        return false;
    auto it = m_index.constFind(key);
    return it != m_index.constEnd() && size_t(*it) < count;
}

void TranscriptListView::replaceEntries(TranscriptTail prepared)
{
    // A tail prepared before the list last changed is brought up to date by appending an empty
    // part.
    if (prepared.listVersion != m_entriesVersion)
        appendToTail(prepared, {});
    // The anchor is taken before anything moves, so an Anchor-mode relayout can keep the same
    // content on screen.
    captureAnchor();
    // Any transcript change ends the hold an expand click set.
    m_heldByUser = false;
    const size_t keep = std::min(prepared.keep, m_entries.size());
    std::vector<TranscriptEntry> &tail = prepared.entries;
    const size_t count = keep + tail.size();
    // The list's index is reused only if the tail also replaces exactly the remaining entries, so
    // the count is unchanged.
    const bool sameKeys = prepared.sameKeys && count == m_entries.size();
    if (!sameKeys)
        indexTail(prepared);
    QHash<QString, qsizetype> &index = prepared.index;
    const auto kept = [this, keep](const QString &key) { return isAmongFirst(key, keep); };
    const auto taken = [&](const QString &key) { return index.contains(key) || kept(key); };
    // The entry each of the tail had before: keys are unique, and the tail's differ from the
    // kept ones, so it stood among the replaced entries. Looked up from there: a list filled
    // afresh replaces a few.
    std::vector<const TranscriptEntry *> before(tail.size(), nullptr);
    if (sameKeys) {
        for (size_t t = 0; t < tail.size(); ++t)
            before[t] = &m_entries[keep + t];
    } else {
        // Each replaced entry whose key is in the tail's index matches the tail entry at position
        // minus keep.
        for (size_t i = keep; i < m_entries.size(); ++i) {
            if (auto it = index.constFind(m_entries[i].key); it != index.constEnd())
                before[size_t(*it) - keep] = &m_entries[i];
        }
    }

    m_lastTouched.clear();
    // -1 leaves the height to heightOf: a measured height if one is known, otherwise an estimate.
    std::vector<int> estimates(tail.size(), -1);
    for (size_t t = 0; t < tail.size(); ++t) {
        const TranscriptEntry &entry = tail[t];
        const TranscriptEntry *old = before[t];
        // An unchanged entry keeps its widget and measured height, and its placed height moves to
        // its new position.
        if (old && *old == entry) {
            const size_t at = size_t(old - m_entries.data());
            if (at < m_placed.size())
                estimates[t] = m_placed[at];
            continue;
        }
        // A changed entry loses its measured height, so the next layout measures it again.
        m_heights.remove(entry.key);
        // Only the entries that were have widgets.
        if (TranscriptEntryView *view = old ? m_views.value(entry.key) : nullptr) {
            if (old && old->kind == entry.kind) {
                view->setEntry(entry);
                m_lastTouched.append(entry.key);
                // The live widget is measured again at the layout; until then the row stands
                // at its last height, which spares estimating from the whole text.
                if (const size_t at = size_t(old - m_entries.data()); at < m_placed.size())
                    estimates[t] = m_placed[at];
            } else {
                destroyView(entry.key);
            }
        }
    }
    // With unchanged keys m_index answers; otherwise a key stays if it is in the tail's index or
    // among the kept entries.
    const auto stays = [&](const QString &key) { return sameKeys ? m_index.contains(key) : taken(key); };
    // Widgets of entries that are gone.
    for (const QString &key : m_views.keys()) {
        if (!stays(key))
            destroyView(key);
    }
    // Pruned only when there are more than twice as many measured heights as entries (e.g. 201 for
    // 100), so most calls skip this pass.
    if (m_heights.size() > qsizetype(count) * 2) {
        QHash<QString, int> measured;
        for (auto it = m_heights.constBegin(); it != m_heights.constEnd(); ++it) {
            if (stays(it.key()))
                measured.insert(it.key(), it.value());
        }
        m_heights = std::move(measured);
    }
    if (!sameKeys) {
        // The replaced entries give their keys up; the tail's take their places.
        for (size_t i = keep; i < m_entries.size(); ++i) {
            // A key is erased only where m_index points at this very position.
            if (auto it = m_index.constFind(m_entries[i].key); it != m_index.constEnd() && size_t(*it) == i)
                m_index.erase(it);
        }
        // When nothing was kept the new index is moved in whole rather than copied key by key.
        if (m_index.isEmpty()) {
            m_index = std::move(index);
        } else {
            for (auto it = index.constBegin(); it != index.constEnd(); ++it)
                m_index.insert(it.key(), it.value());
        }
    }
    if (keep == 0) {
        m_entries = std::move(tail);
    } else {
        m_entries.resize(keep);
        m_entries.insert(m_entries.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    }
    // Tails prepared against the previous list will recheck themselves.
    ++m_entriesVersion;
    // New slots start at -1. The tail's carried heights are copied after resizing, so positions
    // keep onward hold them.
    m_placed.resize(count, -1);
    std::copy(estimates.begin(), estimates.end(), m_placed.begin() + qsizetype(keep));
    m_topsDirtyFrom = std::min(m_topsDirtyFrom, keep);
    // Follows the bottom when following; otherwise it restores the anchor captured above.
    relayout(followMode());
}

// The inset is added below the content in computeTops; the anchor keeps the visible content in
// place.
void TranscriptListView::setBottomInset(int inset)
{
    if (inset == m_bottomInset)
        return;
    captureAnchor();
    m_bottomInset = inset;
    relayout(followMode());
}

// Non-row kinds get fixed heights. Rows are estimated from their text with fixed character widths
// and line heights. Example for a user message at width 700: min(525, 592) - 32 = 493 px gives 58
// characters per line, so 100 characters is 2 × 21 + 20 = 62, and images add 160 + 8.
int TranscriptListView::estimateHeight(const TranscriptEntry &entry, int width, bool expanded)
{
    switch (entry.kind) {
    case TranscriptEntry::Kind::LoadOlder:
        return 44;
    case TranscriptEntry::Kind::Status:
        return 26;
    case TranscriptEntry::Kind::HistoryLoading:
        return 48;
    case TranscriptEntry::Kind::HistoryFailed:
        return 56;
    case TranscriptEntry::Kind::BottomAnchor:
        return kAnchorHeight;
    case TranscriptEntry::Kind::Steering:
        return estimatedTextHeight(entry.steering.text, std::max(40, width - 136), 7, 16) + 20;
    case TranscriptEntry::Kind::Row:
        break;
    }
    const TranscriptRenderRow &row = *entry.row;
    if (const UserMessageItem *user = row.user()) {
        int h =
            user->text.isEmpty() ? 0 : estimatedTextHeight(user->text, std::min(525, width - 108) - 32, 8.5, 21) + 20;
        if (!user->images.empty())
            h += 160 + (h ? 8 : 0);
        return h;
    }
    if (row.notice())
        return expanded ? 280 : 34;
    const BlockItem &block = *row.block();
    switch (block.kind) {
    case BlockKind::text:
        return estimatedTextHeight(block.text, width, 7.5, 20) + (entry.showCursor ? 24 : 0);
    case BlockKind::reasoning:
        return 26 + (expanded ? estimatedTextHeight(block.text, width - 19, 7.2, 16) + 14 : 0);
    case BlockKind::toolCall:
        return 28 + (expanded ? 120 : 0);
    }
    // Block kinds not listed above get 30.
    return 30;
}

// Fills m_placed lazily even though the method is const. It prefers the placed height, then a
// measured one, then an estimate, and caches the result. A size mismatch resets every slot and
// marks all tops dirty. index must be in range.
int TranscriptListView::heightOf(qsizetype index) const
{
    const TranscriptEntry &entry = m_entries[size_t(index)];
    if (m_placed.size() != m_entries.size()) {
        m_placed.assign(m_entries.size(), -1);
        m_topsDirtyFrom = 0;
    }
    int &placed = m_placed[size_t(index)];
    if (placed >= 0)
        return placed;
    auto it = m_heights.constFind(entry.key);
    placed = it != m_heights.constEnd() ? *it : estimateHeight(entry, m_columnWidth, m_expanded.value(entry.key));
    return placed;
}

// The next heightOf re-estimates this entry and relayout measures it again; tops from its position
// on are summed again.
void TranscriptListView::forgetPlacedHeight(const QString &key)
{
    m_heights.remove(key);
    if (auto at = m_index.constFind(key); at != m_index.constEnd() && size_t(*at) < m_placed.size()) {
        m_placed[size_t(*at)] = -1;
        m_topsDirtyFrom = std::min(m_topsDirtyFrom, size_t(*at));
    }
}

// m_tops has one slot per entry plus one for the end; m_tops[i] is where entry i starts, before
// its topPadding. Example: padding P and entries of heights 30 and 40 with topPadding 8 give P, P
// + 38 and P + 86. The content height adds the padding and the inset, capped at INT_MAX / 2.
void TranscriptListView::computeTops()
{
    // Only the tops from the first entry whose place or height changed are summed again.
    const size_t count = m_entries.size();
    size_t from = std::min(m_topsDirtyFrom, count);
    if (m_tops.size() != count + 1) {
        // When the entry count changed, the old end slot is no entry's top, so summing restarts no
        // later than that slot.
        from = std::min(from, m_tops.empty() ? size_t(0) : m_tops.size() - 1);
        m_tops.resize(count + 1);
    }
    qint64 y = from == 0 ? qint64(kVerticalPadding) : m_tops[from];
    for (size_t i = from; i < count; ++i) {
        m_tops[i] = y;
        y += m_entries[i].topPadding + heightOf(qsizetype(i));
    }
    m_tops[count] = y;
    m_topsDirtyFrom = count;
    m_contentHeight = int(std::min<qint64>(y + kVerticalPadding + m_bottomInset, std::numeric_limits<int>::max() / 2));
}

// Records the first entry whose bottom is below the scroll top and how far into it the scroll top
// is. It does nothing if an anchor is already held, so the first capture before a layout wins, or
// if the tops are stale. Example: tops 16, 100, 250, 400 with scroll 120 give entry 1 at offset
// 20.
void TranscriptListView::captureAnchor()
{
    if (m_anchor || m_entries.empty() || m_tops.size() != m_entries.size() + 1)
        return;
    // The first entry whose bottom is below the viewport's top edge.
    auto it = std::upper_bound(m_tops.begin() + 1, m_tops.end(), qint64(m_scrollY));
    // A scroll position past the last entry anchors to the last entry.
    const size_t i = std::min(size_t(it - m_tops.begin()) - 1, m_entries.size() - 1);
    m_anchor = Anchor{m_entries[i].key, int(m_scrollY - m_tops[i])};
}

void TranscriptListView::relayout(Mode mode)
{
    // A call made during layout, e.g. from a row reporting a new height while measured, is
    // deferred to the next turn.
    if (m_inLayout) {
        scheduleRelayout();
        return;
    }
    m_inLayout = true;
    const int vw = viewport()->width();
    const int vh = viewport()->height();
    // A new column width drops every measured height, since text wraps differently.
    m_columnWidth = std::max(1, std::min(kMaxColumnWidth, vw - 2 * kSidePadding));
    if (m_columnWidth != m_measuredWidth) {
        m_heights.clear();
        m_placed.assign(m_entries.size(), -1);
        m_topsDirtyFrom = 0;
        m_measuredWidth = m_columnWidth;
    }
    // The anchor and key are used once; without one the mode falls back to Keep.
    std::optional<Anchor> anchor = std::move(m_anchor);
    m_anchor.reset();
    std::optional<QString> scrollKey = std::move(m_scrollKey);
    m_scrollKey.reset();
    if (mode == Mode::Key && !scrollKey)
        mode = Mode::Keep;
    if (mode == Mode::Anchor && !anchor)
        mode = Mode::Keep;

    int y = m_scrollY;
    qsizetype first = 0;
    qsizetype last = -1;
    int overscanMade = 0;
    bool overscanWaits = false;
    const bool following = followMode() == Mode::Bottom;
    // Each pass sums tops, picks y for the mode, finds the window, and creates and measures
    // widgets for unmeasured entries in it. A measurement that differs from its estimate shifts y
    // and the window, so another pass runs, up to four.
    for (int pass = 0; pass < kMaxMeasurePasses; ++pass) {
        computeTops();
        const int maxY = std::max(0, m_contentHeight - vh);
        switch (mode) {
        case Mode::Keep:
            y = m_scrollY;
            break;
        case Mode::Bottom:
            y = maxY;
            break;
        // An anchor key no longer in the list leaves y at its previous value.
        case Mode::Anchor:
            if (auto it = m_index.constFind(anchor->key); it != m_index.constEnd())
                y = int(m_tops[size_t(*it)] + anchor->offset);
            break;
        case Mode::Key:
            if (auto it = m_index.constFind(*scrollKey); it != m_index.constEnd())
                y = int(m_tops[size_t(*it)] + m_entries[size_t(*it)].topPadding);
            break;
        }
        y = std::clamp(y, 0, maxY);

        // About one viewport of overscan each way.
        const qint64 windowTop = qint64(y) - vh;
        const qint64 windowBottom = qint64(y) + 2 * qint64(vh);
        // first is the first entry ending after windowTop and last the last one starting before
        // windowBottom. Example: vh 500 and y 1000 give the window 500..2000.
        first = qsizetype(std::upper_bound(m_tops.begin() + 1, m_tops.end(), windowTop) - m_tops.begin()) - 1;
        first = std::max<qsizetype>(0, first);
        last = qsizetype(std::lower_bound(m_tops.begin(), m_tops.end() - 1, windowBottom) - m_tops.begin()) - 1;
        last = std::min<qsizetype>(last, qsizetype(m_entries.size()) - 1);

        bool changed = false;
        for (qsizetype i = first; i <= last; ++i) {
            const TranscriptEntry &entry = m_entries[size_t(i)];
            // An entry measured before keeps its height, but its widget went when it left the
            // window: coming back into it, it gets a new one. While the end is followed (also
            // while scrolling to it), entries in sight get theirs at once, those of the overscan
            // a few at each turn of the event loop: a stream that moves the end by a window of
            // rows each frame would have a window of widgets made in each.
            TranscriptEntryView *view = m_views.value(entry.key);
            if (!view && entry.kind != TranscriptEntry::Kind::BottomAnchor) {
                // Only while following is creation rationed; otherwise every entry in the window
                // gets its widget now.
                const bool inSight = !following || (m_tops[size_t(i) + 1] > y && m_tops[size_t(i)] < qint64(y) + vh);
                if (!inSight && overscanMade >= kOverscanViewsPerTurn) {
                    overscanWaits = true;
                    continue;
                }
                view = createView(entry);
                overscanMade += view && !inSight ? 1 : 0;
            }
            if (m_heights.contains(entry.key))
                continue;
            const int estimate = heightOf(i);
            // A negative measure counts as 0, and an entry without a widget takes kAnchorHeight.
            const int measured = view ? std::max(0, view->measure(m_columnWidth)) : kAnchorHeight;
            m_heights.insert(entry.key, measured);
            if (size_t(i) < m_placed.size() && m_placed[size_t(i)] != measured) {
                m_placed[size_t(i)] = measured;
                m_topsDirtyFrom = std::min(m_topsDirtyFrom, size_t(i));
            }
            // Only a measurement differing from the height it was placed at calls for another
            // pass.
            changed = changed || measured != estimate;
        }
        if (!changed)
            break;
    }

    // Widgets far from the viewport go, and the memory of their laid-out text with them;
    // those near it are placed.
    for (auto it = m_views.begin(); it != m_views.end();) {
        // A key missing from the index maps to -1, which is below first, so its widget goes.
        const qsizetype i = m_index.value(it.key(), -1);
        if (i < first || i > last) {
            TranscriptEntryView *view = it.value();
            it = m_views.erase(it);
            view->hide();
            view->deleteLater();
            HeapTrim::soon();
        } else {
            ++it;
        }
    }
    // The column is centred horizontally.
    const int x = (vw - m_columnWidth) / 2;
    for (qsizetype i = first; i <= last; ++i) {
        const TranscriptEntry &entry = m_entries[size_t(i)];
        TranscriptEntryView *view = m_views.value(entry.key);
        if (!view)
            continue;
        const int top = int(m_tops[size_t(i)] + entry.topPadding - y);
        view->setGeometry(x, top, m_columnWidth, heightOf(i));
        if (!view->isVisible())
            view->show();
    }

    m_scrollY = y;
    // The flag makes scrollContentsBy ignore the bar updates that follow, so they are not taken as
    // user scrolls.
    m_settingScroll = true;
    QScrollBar *bar = verticalScrollBar();
    bar->setRange(0, std::max(0, m_contentHeight - vh));
    bar->setPageStep(vh);
    bar->setValue(y);
    m_settingScroll = false;
    m_inLayout = false;
    if (overscanWaits && !m_overscanQueued) {
        // The rest of the overscan at the next turn: what is on screen stays where it is while
        // the rows made then above it take their measured heights.
        m_overscanQueued = true;
        // captureAnchor runs before the queued relayout so rows made above the visible ones do not
        // move them.
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_overscanQueued = false;
                captureAnchor();
                relayout(followMode());
            },
            Qt::QueuedConnection);
    }
    Q_EMIT geometryChanged();
}

// Several requests in one turn give a single queued relayout.
void TranscriptListView::scheduleRelayout()
{
    if (m_relayoutQueued)
        return;
    m_relayoutQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_relayoutQueued = false;
            relayout(followMode());
        },
        Qt::QueuedConnection);
}

// The factory may return null; relayout then places the entry at kAnchorHeight without a widget.
// Connections capture the key by value, since the entry reference does not outlive this call.
TranscriptEntryView *TranscriptListView::createView(const TranscriptEntry &entry)
{
    const bool expanded = m_expanded.value(entry.key);
    TranscriptEntryView *view = createTranscriptEntryView(entry, m_sessionActions, m_sessionId, expanded, viewport());
    if (!view)
        return nullptr;
    const QString key = entry.key;
    // Only expanded keys are stored. The height is forgotten, so the row is measured again at the
    // anchor.
    connect(view, &TranscriptEntryView::expandedChanged, this, [this, key](bool expanded) {
        if (expanded)
            m_expanded.insert(key, true);
        else
            m_expanded.remove(key);
        captureAnchor();
        forgetPlacedHeight(key);
        // Until the transcript changes, what follows from the user's click (text laid out late,
        // a scroll bar coming or going) keeps what is on screen where it is, also while following.
        m_heldByUser = true;
        relayout(Mode::Anchor);
    });
    connect(view, &TranscriptEntryView::heightMayHaveChanged, this, [this, key] {
        captureAnchor();
        if (TranscriptEntryView *changed = m_views.value(key)) {
            const bool anchored = m_anchor && m_anchor->key == key;
            // The row's takeShiftAbove gets the anchor's offset when the anchor is this row, and 0
            // otherwise; its result is added to that offset.
            const int shift = changed->takeShiftAbove(anchored ? m_anchor->offset : 0);
            if (anchored)
                m_anchor->offset += shift;
        }
        forgetPlacedHeight(key);
        if (m_inLayout)
            scheduleRelayout();
        else
            relayout(followMode());
    });
    connect(view, &TranscriptEntryView::loadOlderRequested, this, &TranscriptListView::loadOlderRequested);
    connect(view, &TranscriptEntryView::retryHistoryRequested, this, &TranscriptListView::retryHistoryRequested);
    m_views.insert(key, view);
    // Only the width is set here; relayout gives the height through setGeometry.
    view->resize(m_columnWidth, view->height());
    return view;
}

void TranscriptListView::destroyView(const QString &key)
{
    // Hidden at once and deleted later, so a widget whose own signal led here is not deleted while
    // that signal is still delivered.
    if (TranscriptEntryView *view = m_views.take(key)) {
        view->hide();
        view->deleteLater();
        HeapTrim::soon();
    }
}

// Only the widgets of entries in the last layout's window.
QList<TranscriptEntryView *> TranscriptListView::liveViews() const
{
    return m_views.values();
}

// Computed from the tops, so it works for entries without a widget, possibly at an estimated
// height. It gives nullopt for an unknown key or stale tops.
std::optional<QRect> TranscriptListView::entryRect(const QString &key) const
{
    auto it = m_index.constFind(key);
    if (it == m_index.constEnd() || m_tops.size() != m_entries.size() + 1)
        return std::nullopt;
    const size_t i = size_t(*it);
    const int top = int(m_tops[i] + m_entries[i].topPadding - m_scrollY);
    return QRect((viewport()->width() - m_columnWidth) / 2, top, m_columnWidth, heightOf(qsizetype(i)));
}

TranscriptFollowState::Geometry TranscriptListView::scrollGeometry() const
{
    TranscriptFollowState::Geometry g;
    g.contentHeight = m_contentHeight;
    g.containerHeight = viewport()->height();
    // The bottom edge of the visible area, in content coordinates.
    g.visibleMaxY = m_scrollY + viewport()->height();
    return g;
}

void TranscriptListView::scrollToBottom(bool animated)
{
    m_heldByUser = false;
    if (m_scrollAnimation)
        m_scrollAnimation->stop();
    // Jumps straight to the bottom when no animation is wanted, motion is reduced or the view is
    // hidden.
    if (!animated || Motion::reduceMotion() || !isVisible()) {
        relayout(Mode::Bottom);
        return;
    }
    if (!m_scrollAnimation) {
        m_scrollAnimation = new QVariantAnimation(this);
        m_scrollAnimation->setDuration(150);
        m_scrollAnimation->setEasingCurve(QEasingCurve::OutCubic);
        m_scrollAnimation->setStartValue(0.0);
        m_scrollAnimation->setEndValue(1.0);
        connect(m_scrollAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
            // The target is recomputed each frame because content can grow during the 150 ms.
            // Example: start 1000, target 2000, value 0.5 give 1500.
            const int start = m_scrollAnimation->property("startY").toInt();
            const int target = std::max(0, m_contentHeight - viewport()->height());
            const int y = start + int(std::lround((target - start) * value.toReal()));
            m_scrollY = y;
            relayout(Mode::Keep);
        });
        connect(m_scrollAnimation, &QVariantAnimation::finished, this, [this] {
            // Lands on the exact bottom even if content grew after the last frame.
            relayout(Mode::Bottom);
            setPhase(TranscriptFollowState::Phase::Idle);
        });
    }
    m_scrollAnimation->setProperty("startY", m_scrollY);
    setPhase(TranscriptFollowState::Phase::Animating);
    m_scrollAnimation->start();
}

bool TranscriptListView::isAnimatingScroll() const
{
    return m_scrollAnimation && m_scrollAnimation->state() == QAbstractAnimation::Running;
}

// An unknown key leaves the scroll position where it was.
void TranscriptListView::scrollToKey(const QString &key)
{
    m_scrollKey = key;
    relayout(Mode::Key);
}

void TranscriptListView::resizeEvent(QResizeEvent *event)
{
    // The anchor keeps the same content in view at the new size.
    QAbstractScrollArea::resizeEvent(event);
    captureAnchor();
    relayout(followMode());
}

TranscriptListView::Mode TranscriptListView::followMode() const
{
    // Without an anchor the Anchor mode falls back to Keep in relayout.
    return m_following && !m_heldByUser ? Mode::Bottom : Mode::Anchor;
}

// Rows are not scrolled by pixels; relayout places them again at the bar's value. Changes the
// layout makes itself are ignored.
void TranscriptListView::scrollContentsBy(int, int)
{
    if (m_settingScroll || m_inLayout)
        return;
    m_scrollY = verticalScrollBar()->value();
    relayout(Mode::Keep);
}

bool TranscriptListView::viewportEvent(QEvent *event)
{
    // The wheel stops an animated scroll and counts as interaction; the base class still scrolls.
    if (event->type() == QEvent::Wheel) {
        if (m_scrollAnimation)
            m_scrollAnimation->stop();
        userScrolled();
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void TranscriptListView::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
        // Navigation keys count as interaction before they scroll.
        userScrolled();
        break;
    default:
        break;
    }
    switch (event->key()) {
    case Qt::Key_Home:
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
        return;
    case Qt::Key_End:
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
        return;
    default:
        QAbstractScrollArea::keyPressEvent(event);
    }
}

// Scrolls the least that brings the focused widget within the area above the bottom inset, with an
// 8 px margin. Example: visible 600 and a widget spanning 580..619 give a delta of 28. One
// spanning 100..900 gives min(308, 92) = 92, bringing its top in.
void TranscriptListView::revealFocused(QWidget *focused)
{
    constexpr int margin = 8;
    const QRect at(focused->mapTo(viewport(), QPoint()), focused->size());
    const int visible = std::max(1, viewport()->height() - m_bottomInset);
    int delta = 0;
    if (at.top() < 0)
        delta = at.top() - margin;
    else if (at.bottom() >= visible)
        delta = std::min(at.bottom() + 1 - visible + margin, at.top() - margin); // a tall one: its top
    if (delta == 0)
        return;
    if (m_scrollAnimation)
        m_scrollAnimation->stop();
    userScrolled();
    // setValue goes through scrollContentsBy, which lays out at the new value.
    verticalScrollBar()->setValue(verticalScrollBar()->value() + delta);
}

void TranscriptListView::userScrolled()
{
    // Each call restarts the idle countdown.
    setPhase(TranscriptFollowState::Phase::Interacting);
    m_idleTimer.start();
}

void TranscriptListView::setPhase(TranscriptFollowState::Phase phase)
{
    // scrollPhaseChanged is emitted only on a real change.
    if (phase == m_phase)
        return;
    m_phase = phase;
    Q_EMIT scrollPhaseChanged(phase);
}

} // namespace nbd
