/*
 * Turns a session's items into the entry list of a TranscriptListView and keeps it current, with a
 * round button floating over the bottom edge that returns to the latest message. The entries run
 * in a fixed order: an optional "load older" entry, one entry per render row, then the tail of
 * status, steering messages, history state and a bottom anchor. Item changes are merged by
 * revision so that only rows after the first touched item are rebuilt, and rebuilds run at most
 * once per frame. Large rebuilds are staged over event-loop turns: Rows, then Entries, then Fill.
 * Scrolling is decided by m_follow; each Scroll it returns goes through apply(), and the button
 * shows whenever following is off.
 */
#include "UI/Conversation/ConversationTranscript.h"

#include "Session/SessionModel.h"
#include "Store/SessionSelection.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/PlainToolTip.h"
#include "UI/Shared/SoftShadow.h"
#include "UI/Shared/Theme.h"

#include <QAbstractButton>
#include <QCoroTask>
#include <QCoroTimer>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

// The round "back to latest" button floating over the transcript's bottom edge.
class BackToLatestButton : public QAbstractButton
{
public:
    explicit BackToLatestButton(QWidget *parent)
        : QAbstractButton(parent)
    {
        setObjectName(u"scroll-to-latest"_s);
        const QString help = u"回到最新消息"_s;
        setToolTip(plainToolTip(help));
        setAccessibleName(help);
        setAccessibleDescription(help);
        setCursor(Qt::PointingHandCursor);
        // Repainted as the pointer comes and goes: the face follows underMouse().
        setAttribute(Qt::WA_Hover);
        // The 30-pt circle plus a kShadow margin on every side for its shadow: 30 + 2 × 8 = 46 pt
        // square.
        setFixedSize(30 + 2 * kShadow, 30 + 2 * kShadow);
        followFocusRing(this);
    }
    static constexpr int kShadow = 8;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Inset by kShadow so the shadow drawn around the circle stays inside the widget.
        const QRectF circle(kShadow, kShadow, 30, 30);
        paintSoftShadow(painter, circle,
                        {.color = Theme::softShadow(),
                         .opacity = 0.3,
                         .first = 0,
                         .last = 4,
                         .span = 5,
                         .offsetY = 3,
                         .grow = {1.5, 1.5, 1.5, 1.5},
                         .ellipse = true});
        painter.setBrush(Theme::raised());
        painter.setPen(QPen(Theme::hairline(), 1));
        // Half a pixel in on each side, so the 1-px hairline falls inside the 30-pt circle.
        painter.drawEllipse(circle.adjusted(0.5, 0.5, -0.5, -0.5));
        // A 13-pt icon centred on the circle: its top-left is the centre less half its size, 6.5.
        Icons::paint(&painter, QRectF(circle.center() - QPointF(6.5, 6.5), QSizeF(13, 13)), u"arrow.down"_s,
                     underMouse() ? Theme::primaryText() : Theme::secondaryText());
        if (focusRingShown(this))
            paintFocusRing(&painter, circle.adjusted(-3, -3, 3, 3), 18);
    }
};

ConversationTranscript::ConversationTranscript(SessionActions *sessionActions, SessionSelection *selection,
                                               QWidget *parent)
    : QWidget(parent)
    , m_selection(selection)
    , m_list(new TranscriptListView(sessionActions, this))
    , m_back(new BackToLatestButton(this))
{
    setObjectName(u"conversation-transcript"_s);
    m_back->hide();
    // The follow state decides what a press does; apply() carries out the Scroll it returns.
    connect(m_back, &QAbstractButton::clicked, this, [this] { apply(m_follow.backToLatestPressed()); });
    // Each scroll phase and geometry change updates the follow state first; only then does the
    // list learn whether it still follows, and the button is updated to match.
    connect(m_list, &TranscriptListView::scrollPhaseChanged, this, [this](TranscriptFollowState::Phase phase) {
        m_follow.phaseChanged(phase, m_list->scrollGeometry());
        m_list->setFollowing(m_follow.following());
        updateBackButton();
    });
    connect(m_list, &TranscriptListView::geometryChanged, this, [this] {
        m_follow.geometryChanged(m_list->scrollGeometry());
        m_list->setFollowing(m_follow.following());
        updateBackButton();
    });
    connect(m_list, &TranscriptListView::loadOlderRequested, this, &ConversationTranscript::loadOlder);
    // The frame timer delivers a throttled rebuild through showPending. The stage timer runs at 0
    // ms, so the staged fill advances one step per event-loop turn.
    m_frameTimer.setSingleShot(true);
    connect(&m_frameTimer, &QTimer::timeout, this, &ConversationTranscript::showPending);
    m_stageTimer.setSingleShot(true);
    connect(&m_stageTimer, &QTimer::timeout, this, &ConversationTranscript::advanceFill);
    connect(m_list, &TranscriptListView::retryHistoryRequested, this, [this] {
        if (m_session && m_selection)
            m_selection->retryHistory(m_session->sessionId());
    });
}

ConversationTranscript::~ConversationTranscript()
{
    // Expiring m_alive makes any runLoadOlder still waiting return without touching this view.
    m_alive.reset();
    for (const auto &c : m_connections)
        disconnect(c);
}

QWidget *ConversationTranscript::backToLatestButton() const
{
    return m_back;
}

void ConversationTranscript::setSession(std::shared_ptr<SessionModel> session)
{
    if (session == m_session)
        return;
    for (const auto &c : m_connections)
        disconnect(c);
    m_connections.clear();
    m_session = std::move(session);
    // Everything derived from the old session is cleared: cached rows, revisions, timers, any
    // staged fill and its tail, and any deferred scroll. This way nothing of it reaches the new
    // list.
    m_list->setSessionId(m_session ? m_session->sessionId() : QString());
    m_rows.clear();
    m_rowsRevision.reset();
    m_changeRevision.reset();
    m_frameTimer.stop();
    m_stageTimer.stop();
    m_stage = Stage::None;
    m_tail = TranscriptTail();
    m_changesWaiting = false;
    m_scrollPending = false;
    m_head.reset();
    // With no session the list is emptied, and no signal connections are made.
    if (!m_session) {
        m_list->setEntries({});
        return;
    }
    SessionModel *model = m_session.get();
    // Baselines for the steering count and the running state, so the handlers below notify the
    // follow state only on a real change.
    m_steeringCount = qsizetype(model->steeringMessages().size());
    m_running = model->running();
    m_connections << connect(model, &SessionModel::itemsChanged, this, &ConversationTranscript::itemsChanged);
    for (auto signal : {&SessionModel::hasMoreHistoryChanged, &SessionModel::isLoadingOlderChanged,
                        &SessionModel::isLoadingHistoryChanged, &SessionModel::historyLoadFailedChanged})
        m_connections << connect(model, signal, this, &ConversationTranscript::showPending);
    m_connections << connect(model, &SessionModel::transcriptRevisionChanged, this, [this] {
        // Following waits for the rows it follows.
        if (isUpdatePending())
            m_scrollPending = true;
        else
            apply(m_follow.transcriptRevisionChanged());
    });
    m_connections << connect(model, &SessionModel::pendingMessagesChanged, this, [this] {
        showPending();
        const qsizetype count = qsizetype(m_session->steeringMessages().size());
        if (count != m_steeringCount) {
            m_steeringCount = count;
            apply(m_follow.steeringCountChanged());
        }
    });
    m_connections << connect(model, &SessionModel::runningChanged, this, [this] {
        showPending();
        const bool running = m_session->running();
        if (running != m_running) {
            m_running = running;
            apply(m_follow.runningChanged(running));
        }
    });
    // The scroll view appears: follow, and start at the end.
    m_list->setFollowing(true);
    rebuild();
    apply(m_follow.appeared(m_list->scrollGeometry()));
    m_list->setFollowing(m_follow.following());
    updateBackButton();
}

// Builds a session's full entry list in one pass, in the same order as the incremental path below.
std::vector<TranscriptEntry> ConversationTranscript::entriesFor(const SessionModel &session)
{
    const std::vector<TranscriptRenderRow> rows = TranscriptRenderRow::make(session.items());
    const Head head{session.hasMoreHistory(), session.isLoadingOlder(), session.running()};
    std::vector<TranscriptEntry> entries;
    appendHeadEntries(head, entries);
    appendRowEntries(rows, 0, rows.size(), head.running, entries);
    appendTailEntries(session, entries);
    return entries;
}

void ConversationTranscript::appendHeadEntries(const Head &head, std::vector<TranscriptEntry> &entries)
{
    // At most one head entry, and only while more history exists. showRows counts it as 1 in the
    // entries it keeps.
    if (!head.loadOlder)
        return;
    TranscriptEntry e;
    e.kind = TranscriptEntry::Kind::LoadOlder;
    e.key = u"load-older"_s;
    e.loadingOlder = head.loadingOlder;
    entries.push_back(std::move(e));
}

void ConversationTranscript::appendRowEntries(const std::vector<TranscriptRenderRow> &rows, size_t fromRow,
                                              size_t toRow, bool running, std::vector<TranscriptEntry> &entries)
{
    // The range is clamped. For example, with 10 rows, fromRow 12 and toRow 15, toRow becomes 10;
    // the reserve adds 0 and the loop adds nothing.
    toRow = std::min(toRow, rows.size());
    entries.reserve(entries.size() + toRow - std::min(fromRow, toRow));
    for (size_t i = fromRow; i < toRow; ++i) {
        const TranscriptRenderRow &row = rows[i];
        TranscriptEntry e;
        e.kind = TranscriptEntry::Kind::Row;
        e.key = row.id;
        e.topPadding = row.leadingSpacing;
        // The cursor shows only on a streaming endpoint row, and only while the session runs.
        e.showCursor = running && row.isStreamingEndpoint;
        e.row = row; // shares the row's content
        entries.push_back(std::move(e));
    }
}

void ConversationTranscript::appendTailEntries(const SessionModel &session, std::vector<TranscriptEntry> &entries)
{
    if (session.running()) {
        TranscriptEntry e;
        e.kind = TranscriptEntry::Kind::Status;
        e.key = u"deep-diving-status"_s;
        e.topPadding = 16;
        entries.push_back(std::move(e));
    }
    for (const PendingUserMessage &message : session.steeringMessages()) {
        TranscriptEntry e;
        e.kind = TranscriptEntry::Kind::Steering;
        e.key = u"pending-"_s + message.id;
        e.topPadding = 16;
        e.steering = message;
        entries.push_back(std::move(e));
    }
    // If history is both loading and failed, only the loading entry shows.
    if (session.isLoadingHistory()) {
        TranscriptEntry e;
        e.kind = TranscriptEntry::Kind::HistoryLoading;
        e.key = u"history-loading"_s;
        e.topPadding = 16;
        entries.push_back(std::move(e));
    } else if (session.historyLoadFailed()) {
        TranscriptEntry e;
        e.kind = TranscriptEntry::Kind::HistoryFailed;
        e.key = u"history-failed"_s;
        e.topPadding = 16;
        entries.push_back(std::move(e));
    }
    // The bottom anchor is always last, so every tail ends with it.
    TranscriptEntry anchor;
    anchor.kind = TranscriptEntry::Kind::BottomAnchor;
    anchor.key = u"bottom-anchor"_s;
    anchor.topPadding = 16;
    entries.push_back(std::move(anchor));
}

namespace {
// A frame of the screen: the rows are made and laid out at most this often.
constexpr int kFrameMs = 16;
} // namespace

void ConversationTranscript::itemsChanged()
{
    if (!m_session)
        return;
    const SessionModel &session = *m_session;
    const quint64 revision = session.itemsRevision();
    const size_t from = session.itemsChangedFrom();
    const size_t blocks = session.itemsChangedBlocks();
    // The revision directly follows the rows' revision, so this change alone is what the rows
    // lack, and its range is taken as it is.
    if (m_rowsRevision && revision == *m_rowsRevision + 1) {
        m_changedFrom = from;
        m_changedBlocks = blocks;
        m_changeRevision = revision;
    } else if (m_changeRevision && revision == *m_changeRevision + 1) {
        // Items before the first either change touched are as they were. Of a turn both
        // changed from, the blocks that both kept are kept.
        if (from < m_changedFrom) {
            m_changedFrom = from;
            m_changedBlocks = blocks;
        } else if (from == m_changedFrom) {
            const bool unknown =
                blocks == TranscriptRowCache::kUnknown || m_changedBlocks == TranscriptRowCache::kUnknown;
            m_changedBlocks = unknown ? TranscriptRowCache::kUnknown : std::min(blocks, m_changedBlocks);
        }
        m_changeRevision = revision;
    } else {
        // A revision was skipped, so the changed range is unknown. Dropping it makes
        // unchangedItems() report none unchanged, and the rows are rebuilt from the start.
        m_changeRevision.reset();
    }
    if (m_frameTimer.isActive())
        return;
    // Throttled to a frame: if the rows were shown 10 ms ago, the timer waits the remaining 6 ms.
    if (m_sinceShown.isValid() && m_sinceShown.elapsed() < kFrameMs) {
        m_frameTimer.start(int(kFrameMs - m_sinceShown.elapsed()));
        return;
    }
    rebuild();
}

void ConversationTranscript::showPending()
{
    m_frameTimer.stop();
    rebuild();
    // The deferred scroll is applied only once no update is pending any longer.
    if (!isUpdatePending() && std::exchange(m_scrollPending, false))
        apply(m_follow.transcriptRevisionChanged());
}

void ConversationTranscript::rebuild()
{
    if (!m_session)
        return;
    m_frameTimer.stop();
    m_sinceShown.start();
    // A staged fill is running, so the change is only noted. finishFill shows it a frame after the
    // fill ends.
    if (m_stage != Stage::None) {
        m_changesWaiting = true;
        return;
    }
    const SessionModel &session = *m_session;
    m_list->setFollowing(m_follow.following());
    // Rows made afresh, when many, are made over the next turns of the event loop.
    if (unchangedItems().first == 0 && TranscriptRowCache::rowCount(session.items()) >= kRowsPerStretch) {
        m_stage = Stage::Rows;
        m_firstRow = 0;
        m_stageTimer.start(0);
        return;
    }
    makeRows();
    showRows();
}

std::pair<size_t, size_t> ConversationTranscript::unchangedItems() const
{
    // Items before the first one the changes since the rows were made touched are as they
    // were then, if none of the changes was missed.
    const SessionModel &session = *m_session;
    // The rows already match this revision, so every item is unchanged.
    if (m_rowsRevision && session.itemsRevision() == *m_rowsRevision)
        return {session.items().size(), TranscriptRowCache::kUnknown};
    // The merged change range leads straight from the rows' revision to the current one.
    if (m_rowsRevision && m_changeRevision == session.itemsRevision())
        return {m_changedFrom, m_changedBlocks};
    return {0, TranscriptRowCache::kUnknown};
}

void ConversationTranscript::makeRows(size_t maxNewRows)
{
    const SessionModel &session = *m_session;
    const auto [items, blocks] = unchangedItems();
    // The index returned by update() becomes m_firstRow; showRows replaces entries from that row
    // on.
    const size_t first = m_rows.update(session.items(), items, blocks, maxNewRows);
    // Rows made in parts: the list has none of them yet.
    m_firstRow = m_stage == Stage::Rows ? std::min(m_firstRow, first) : first;
    m_rowsRevision = session.itemsRevision();
    // The rows now include every change recorded, so the merged range is spent.
    m_changeRevision.reset();
}

void ConversationTranscript::showRows()
{
    const SessionModel &session = *m_session;
    // The entries before the rows, and each row's cursor, depend on these.
    const Head head{session.hasMoreHistory(), session.isLoadingOlder(), session.running()};
    const std::vector<TranscriptRenderRow> &rows = m_rows.rows();
    // When the head changes, the load-older entry and every row's cursor may differ, so entries
    // are rebuilt from row 0.
    const size_t fromRow = m_head == head ? std::min(m_firstRow, rows.size()) : 0;
    // fromRow never exceeds rows.size() because of the min above, so this unsigned difference does
    // not wrap.
    if (rows.size() - fromRow >= kRowsPerStretch) {
        // Many: their entries are made and indexed a part at a time, and taken at once.
        m_tail = TranscriptTail(m_head == head ? (head.loadOlder ? 1 : 0) + fromRow : 0, rows.size() - fromRow + 8);
        if (m_head != head)
            appendHeadEntries(head, m_tail.entries);
        m_head = head;
        m_nextRow = fromRow;
        m_stage = Stage::Entries;
        m_stageTimer.start(0);
        return;
    }
    std::vector<TranscriptEntry> entries;
    if (m_head != head)
        appendHeadEntries(head, entries);
    appendRowEntries(rows, fromRow, rows.size(), head.running, entries);
    appendTailEntries(session, entries);
    // The entries kept are the head entry plus the unchanged rows. For example, with load-older
    // shown and fromRow 40, the list keeps its first 41 entries and replaces the rest.
    const size_t keep = m_head == head ? (head.loadOlder ? 1 : 0) + fromRow : 0;
    m_head = head;
    m_list->replaceEntriesFrom(keep, std::move(entries));
}

void ConversationTranscript::advanceFill()
{
    if (!m_session)
        return;
    m_list->setFollowing(m_follow.following());
    switch (m_stage) {
    case Stage::None:
        return;
    case Stage::Rows:
        // Each tick makes at most kRowsPerStretch new rows.
        makeRows(kRowsPerStretch);
        if (m_rows.complete()) {
            m_stage = Stage::None;
            showRows();
            // showRows may itself start an Entries stage. The fill ends here only if it did not.
            if (m_stage == Stage::None)
                finishFill();
            return;
        }
        m_stageTimer.start(0);
        return;
    case Stage::Entries: {
        const std::vector<TranscriptRenderRow> &rows = m_rows.rows();
        const size_t to = std::min(rows.size(), m_nextRow + kRowsPerStretch);
        std::vector<TranscriptEntry> part;
        // m_head is always set here, because showRows assigns it before entering this stage.
        appendRowEntries(rows, m_nextRow, to, m_head->running, part);
        m_nextRow = to;
        // After the last stretch the tail entries follow, and the next tick moves to Fill.
        if (to == rows.size()) {
            appendTailEntries(*m_session, part);
            m_stage = Stage::Fill;
        }
        m_list->appendToTail(m_tail, std::move(part));
        m_stageTimer.start(0);
        return;
    }
    case Stage::Fill:
        break;
    }
    m_stage = Stage::None;
    // The assembled entries replace the list's in one step; the exchange leaves m_tail empty for
    // the next fill.
    m_list->replaceEntries(std::exchange(m_tail, TranscriptTail()));
    finishFill();
}

void ConversationTranscript::finishFill()
{
    m_sinceShown.start();
    // What changed meanwhile is shown at its frame.
    if (std::exchange(m_changesWaiting, false))
        m_frameTimer.start(kFrameMs);
    else if (std::exchange(m_scrollPending, false))
        apply(m_follow.transcriptRevisionChanged());
}

void ConversationTranscript::apply(TranscriptFollowState::Scroll scroll)
{
    m_list->setFollowing(m_follow.following());
    switch (scroll) {
    case TranscriptFollowState::Scroll::None:
        break;
    case TranscriptFollowState::Scroll::Jump:
        // Jump scrolls to the bottom at once; Animated scrolls there smoothly.
        m_list->scrollToBottom(false);
        break;
    case TranscriptFollowState::Scroll::Animated:
        m_list->scrollToBottom(true);
        break;
    }
    updateBackButton();
}

void ConversationTranscript::setBottomInset(int inset)
{
    m_list->setBottomInset(inset);
    placeBackButton();
}

void ConversationTranscript::updateBackButton()
{
    const bool show = !m_follow.following();
    if (show != m_back->isVisible())
        m_back->setVisible(show);
    if (show)
        m_back->raise();
}

void ConversationTranscript::placeBackButton()
{
    const int x = (width() - m_back->width()) / 2;
    // Centred, with the circle's bottom 12 pt above the inset: the top of the button is the height
    // less the inset, 12, 30 and the shadow margin, and the circle begins kShadow below that.
    const int y = height() - m_list->bottomInset() - 12 - 30 - BackToLatestButton::kShadow;
    m_back->move(x, y);
}

void ConversationTranscript::resizeEvent(QResizeEvent *)
{
    // The list covers the whole widget, and the button floats over it.
    m_list->setGeometry(rect());
    placeBackButton();
}

namespace {

// The guards and copies are passed in because the view, its selection or its session may change or
// go while the coroutine waits.
QCoro::Task<void> runLoadOlder(std::weak_ptr<const bool> alive, QPointer<ConversationTranscript> view,
                               QPointer<SessionSelection> selection, std::shared_ptr<SessionModel> session,
                               std::optional<QString> firstRowId)
{
    co_await selection->loadOlderHistory(session->sessionId());
    // Without a row to keep in view there is nothing to restore.
    if (!firstRowId)
        co_return;
    // One turn of the event loop so the prepended rows are laid out first.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await timer;
    // The view may be gone or showing another session by now. The expired flag and the null
    // QPointer both stop the coroutine here.
    if (alive.expired() || !view || view->session() != session.get())
        co_return;
    // Returns to the row that was first before the older rows were prepended, so the reader stays
    // where they were.
    view->list()->scrollToKey(*firstRowId);
}

} // namespace

void ConversationTranscript::loadOlder()
{
    if (!m_session)
        return;
    std::optional<QString> firstRowId;
    // The first row's key is taken before loading, because older rows will be prepended ahead of
    // it.
    for (const TranscriptEntry &entry : m_list->entries()) {
        if (entry.kind == TranscriptEntry::Kind::Row) {
            firstRowId = entry.key;
            break;
        }
    }
    if (!m_selection)
        return;
    runLoadOlder(m_alive, QPointer<ConversationTranscript>(this), m_selection, m_session, std::move(firstRowId));
}

} // namespace nbd
