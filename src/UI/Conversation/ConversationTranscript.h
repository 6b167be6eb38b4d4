#pragma once

#include "UI/Conversation/TranscriptFollowState.h"
#include "UI/Conversation/TranscriptListView.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>

namespace nbd {

class SessionActions;
class SessionSelection;
class SessionModel;
class BackToLatestButton;

// The scrolling middle of the conversation: the session's transcript in the host's event
// order, the working indicator and the steering messages, following new output while the user
// stays at the end, with a round button back to the latest output when they scrolled away.
class ConversationTranscript : public QWidget
{
    Q_OBJECT
public:
    // connection: where older history is read from; both may be null (nothing loads then).
    ConversationTranscript(SessionActions *sessionActions, SessionSelection *selection, QWidget *parent = nullptr);
    ~ConversationTranscript() override;

    // A new session builds afresh: the scroll position resets and following is re-armed.
    void setSession(std::shared_ptr<SessionModel> session);
    SessionModel *session() const { return m_session.get(); }

    void setBottomInset(int inset);
    bool followsOutput() const { return m_follow.following(); }
    TranscriptListView *list() const { return m_list; }
    QWidget *backToLatestButton() const;

    // The entries of the session as they stand, without touching any widget.
    static std::vector<TranscriptEntry> entriesFor(const SessionModel &session);

    // Starts loading the page before the oldest loaded entry; afterwards the row that was
    // first stays at the top.
    void loadOlder();

    // Whether changes of the transcript wait for the next frame to be shown: the rows are made
    // and laid out at most once a frame, however many changes the host sends meanwhile.
    // A fill of many rows at once (a session's history opened) is spread over a few turns of
    // the event loop, the list showing what it showed until the last; it is pending meanwhile.
    bool isUpdatePending() const { return m_frameTimer.isActive() || m_stage != Stage::None; }
    // Fills with fewer new rows than this are made and shown in one go; larger ones make this
    // many rows, or entries, at each turn of the event loop.
    static constexpr size_t kRowsPerStretch = 20000;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();
    // The session's rows changed: shown now, or at the next frame when a frame was shown
    // just now (what changed is gathered meanwhile).
    void itemsChanged();
    // Shows what waited for the frame, now.
    void showPending();
    // Makes the rows of the session's items, from the first one a change since they were made
    // last touched; at most `maxNewRows` of them, the rest at the next calls.
    void makeRows(size_t maxNewRows = TranscriptRowCache::kUnknown);
    // How many items, and blocks of the next when a turn, are as they were when the rows were
    // made last.
    std::pair<size_t, size_t> unchangedItems() const;
    // Gives the list the entries of the rows from the first that changed, now or, when there
    // are many, over the next turns of the event loop.
    void showRows();
    // The next stage of a fill spread over turns of the event loop.
    void advanceFill();
    // After a fill spread over turns: what changed meanwhile is shown at its frame.
    void finishFill();
    struct Head
    {
        bool loadOlder = false;
        bool loadingOlder = false;
        bool running = false;
        bool operator==(const Head &) const = default;
    };
    // The entries before the rows, those of the rows from `fromRow` to `toRow`, and those after.
    static void appendHeadEntries(const Head &head, std::vector<TranscriptEntry> &entries);
    static void appendRowEntries(const std::vector<TranscriptRenderRow> &rows, size_t fromRow, size_t toRow,
                                 bool running, std::vector<TranscriptEntry> &entries);
    static void appendTailEntries(const SessionModel &session, std::vector<TranscriptEntry> &entries);
    void apply(TranscriptFollowState::Scroll scroll);
    void updateBackButton();
    void placeBackButton();

    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
    QPointer<SessionSelection> m_selection;
    std::shared_ptr<SessionModel> m_session;
    QList<QMetaObject::Connection> m_connections;
    TranscriptListView *m_list;
    BackToLatestButton *m_back;
    TranscriptFollowState m_follow;
    TranscriptRowCache m_rows;
    std::optional<quint64> m_rowsRevision;
    // What changed since the rows were made: the revision of the last change taken in, the
    // first item any of them changed and how many of that turn's blocks all kept. Absent when
    // a change was missed (the rows are compared whole then).
    std::optional<quint64> m_changeRevision;
    size_t m_changedFrom = 0;
    size_t m_changedBlocks = 0;
    QTimer m_frameTimer;
    // A fill spread over turns of the event loop: the rows are made, a part at each turn,
    // then their entries, a part at each turn, which the list indexes as they come, then the
    // list takes them. Changes meanwhile wait for its end, but for those the rows still to be
    // made see.
    enum class Stage { None, Rows, Entries, Fill };
    Stage m_stage = Stage::None;
    QTimer m_stageTimer;
    bool m_changesWaiting = false;
    size_t m_firstRow = 0; // the first row that may differ from the list's
    TranscriptTail m_tail; // the entries for the list, while they are made in parts
    size_t m_nextRow = 0;  // the row whose entry is made next
    QElapsedTimer m_sinceShown;
    bool m_scrollPending = false;
    std::optional<Head> m_head; // as the list's entries were last made
    qsizetype m_steeringCount = 0;
    bool m_running = false;
};

} // namespace nbd
