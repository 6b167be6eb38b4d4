/*
 * Keeps track of which session, or which subagent child, the user is looking at, holds one
 * SessionModel per open session, and routes the host's session frames to those models. It follows
 * SessionDirectory's signals. A list read drops a selection that is no longer listed and may
 * restore the last session. A running change is pushed into every open model. Created, forked and
 * archived sessions are selected or forgotten. Selecting cancels the previous selection's token,
 * remembers an id in settings, makes sure a model exists, then starts history, model catalog and
 * subagent tree loads under a fresh token. The asynchronous tasks check the alive token and a
 * QPointer after each await, and the frame routers ignore sessions that have no open model.
 */
#include "Store/SessionSelection.h"

#include "Connection/ConnectionController.h"
#include "Domain/PayloadMembers.h"
#include "Domain/ProtocolNames.h"
#include "Domain/Trimming.h"
#include "Session/SessionModel.h"
#include "Store/FieldAssign.h"
#include "Store/SessionDirectory.h"
#include "Store/SettingsFile.h"
#include "Store/StoreErrors.h"
#include "Wire/WireClient.h"

#include <QPointer>
#include <QSet>
#include <QTimer>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace nbd {

using payload::stringMember;
using payload::typedMember;

namespace {

using AliveToken = std::weak_ptr<const bool>;

// Settings key of the session restored on a later connection: a subagent selection stores its
// parent's id, and archiving the selected session removes the key.
const QString kLastSessionIdKey = u"nbd.lastSessionId"_s;

// Tells a cancelled call from a real failure by rethrowing it; every other exception type counts
// as a real failure.
bool isCancellation(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

SessionSelection::SessionSelection(std::weak_ptr<const bool> alive, SettingsFile *settings,
                                   ConnectionController *connection, StoreErrors *errors, SessionDirectory *directory,
                                   QObject *parent)
    : QObject(parent)
    , m_alive(std::move(alive))
    , m_settings(settings)
    , m_connection(connection)
    , m_errors(errors)
    , m_directory(directory)
{
    // Each directory outcome becomes a selection change here: a created session goes straight to
    // selectSession, so it is selected, remembered and loaded.
    connect(directory, &SessionDirectory::runningChanged, this, &SessionSelection::followRunning);
    connect(directory, &SessionDirectory::listsRead, this, &SessionSelection::followListedSessions);
    connect(directory, &SessionDirectory::subagentListRead, this, &SessionSelection::followSubagentParent);
    connect(directory, &SessionDirectory::sessionCreated, this, &SessionSelection::selectSession);
    connect(directory, &SessionDirectory::sessionForked, this, &SessionSelection::selectForkedSession);
    connect(directory, &SessionDirectory::sessionArchived, this, &SessionSelection::forgetArchivedSession);
}

SessionSelection::~SessionSelection()
{
    // Cancels the running selection's token so that its pending loads drop their replies.
    cancelLoads();
}

void SessionSelection::setSelectedSessionId(std::optional<QString> value)
{
    // The model is there before anyone hears of the selection: a view that looks it up at
    // once would otherwise show no session for a moment and drop what it holds, the
    // composer's draft among it.
    if (value)
        modelFor(*value);
    // The signal goes out only when assignChanged reports a change; the model was already made
    // above, so listeners can look it up.
    if (assignChanged(m_selectedSessionId, std::move(value)))
        Q_EMIT selectedSessionIdChanged();
}

void SessionSelection::setSelectedSubagent(std::optional<SelectedSubagent> value)
{
    if (assignChanged(m_selectedSubagent, std::move(value)))
        Q_EMIT selectedSubagentChanged();
}

void SessionSelection::setDidRestoreInitialSession(bool value)
{
    if (assignChanged(m_didRestoreInitialSession, value))
        Q_EMIT didRestoreInitialSessionChanged();
}

void SessionSelection::clearSessionModels()
{
    // Only this object's references are dropped: a model still held elsewhere lives on, but routed
    // frames no longer reach it.
    m_sessionModels.clear();
    Q_EMIT sessionModelsChanged();
}

void SessionSelection::clearSelection()
{
    // The subagent is cleared before the session id, so no listener of the id change sees a
    // subagent still naming a session that is gone.
    setSelectedSubagent(std::nullopt);
    setSelectedSessionId(std::nullopt);
    setDidRestoreInitialSession(false);
}

void SessionSelection::cancelLoads()
{
    if (m_selectionCancel)
        m_selectionCancel->cancel();
    // Reset after cancelling, so a later cancelLoads or selection finds no stale token.
    m_selectionCancel.reset();
}

void SessionSelection::applyRunning(SessionModel &model) const
{
    // A session the host said nothing about is shown idle: nullopt becomes false.
    model.setRunning(m_directory->isRunning(model.sessionId()).value_or(false));
}

void SessionSelection::followRunning()
{
    // Every open model takes the directory's answer again, selected or not.
    for (const std::shared_ptr<SessionModel> &model : std::as_const(m_sessionModels))
        applyRunning(*model);
}

// Returns the open model for the id, or creates one. A new model gets its running state before it
// is inserted, and the resync hook captures the id rather than the model, so the connection does
// not keep the model alive.
std::shared_ptr<SessionModel> SessionSelection::modelFor(const QString &sessionId)
{
    if (std::shared_ptr<SessionModel> model = m_sessionModels.value(sessionId))
        return model;
    std::shared_ptr<SessionModel> model = SessionModel::create(sessionId);
    applyRunning(*model);
    QObject::connect(model.get(), &SessionModel::needsResyncChanged, this,
                     [this, sessionId] { followNeedsResync(sessionId); });
    // Inserted before the signal, so listeners of sessionModelsChanged already find it.
    m_sessionModels.insert(sessionId, model);
    Q_EMIT sessionModelsChanged();
    return model;
}

// For a subagent selection, climbs from its parent through listed subagent-origin rows to the
// first ancestor that is not one. Example: C is a subagent of B, which is a subagent of top-level
// A. Starting at C it goes to B, then to A, and returns A. An unlisted id is returned as it
// stands. In a loop where B's parent is C and C's parent is B, it returns C when C comes up a
// second time.
std::optional<QString> SessionSelection::selectedSidebarSessionId() const
{
    if (!m_selectedSubagent)
        return m_selectedSessionId;
    const std::vector<SessionSummary> &sessions = m_directory->sessions();
    QString current = m_selectedSubagent->address.parentSessionId;
    QSet<QString> passed;
    for (;;) {
        // A linear search at each level, so each step up costs one pass over the whole list.
        const auto row = std::find_if(sessions.begin(), sessions.end(),
                                      [&](const SessionSummary &s) { return s.sessionId == current; });
        if (row == sessions.end())
            return current;
        if (row->origin.value_or(QString()) != names::subagentOrigin || !row->parentSessionId)
            return current;
        passed.insert(current);
        current = *row->parentSessionId;
        if (passed.contains(current))
            return current;
    }
}

std::shared_ptr<SessionModel> SessionSelection::selectedSession() const
{
    return m_selectedSessionId ? m_sessionModels.value(*m_selectedSessionId) : nullptr;
}

// A non-blank title held by the open model wins, trimmed. A title that is only whitespace falls
// through to the first listed row with the id; the result is nothing when neither exists.
std::optional<QString> SessionSelection::displayTitle(const QString &sessionId) const
{
    if (const std::shared_ptr<SessionModel> model = m_sessionModels.value(sessionId)) {
        if (const std::optional<QString> title = model->title()) {
            const QStringView trimmed = text::trimWhitespaceAndNewlines(*title);
            if (!trimmed.isEmpty())
                return trimmed.toString();
        }
    }
    for (const SessionSummary &row : m_directory->sessions()) {
        if (row.sessionId == sessionId)
            return row.displayTitle();
    }
    return std::nullopt;
}

// ---- Following the lists ------------------------------------------------------------------

void SessionSelection::followListedSessions()
{
    if (m_selectedSessionId) {
        const QString selected = *m_selectedSessionId;
        const std::vector<SessionSummary> &sessions = m_directory->sessions();
        const bool listed = std::any_of(sessions.begin(), sessions.end(),
                                        [&](const SessionSummary &s) { return s.sessionId == selected; });
        // A selected session that is missing from the new list is unselected together with its
        // subagent; the remembered id in settings stays as it is.
        if (!listed) {
            setSelectedSessionId(std::nullopt);
            setSelectedSubagent(std::nullopt);
        }
    }
    // Runs after every list read until the first restore succeeds.
    restoreLastSessionIfNeeded();
}

void SessionSelection::restoreLastSessionIfNeeded()
{
    if (m_didRestoreInitialSession)
        return;
    const SessionDirectory *directory = m_directory;
    std::vector<const SessionSummary *> candidates;
    for (const SessionSummary &row : directory->sessions()) {
        // Archived, blank and subagent-origin rows are never picked on restore.
        if (directory->archivedSessionIds().contains(row.sessionId) || row.blank)
            continue;
        if (row.origin && *row.origin == names::subagentOrigin)
            continue;
        candidates.push_back(&row);
    }
    // The restored flag is set only when nothing is selected and there is a candidate, so an empty
    // first list leaves the restore waiting for a later read.
    if (m_selectedSessionId || candidates.empty())
        return;
    setDidRestoreInitialSession(true);

    // The remembered id counts only while it is still a candidate; otherwise the newest row is
    // chosen.
    const QVariant remembered = m_settings->value(kLastSessionIdKey);
    if (remembered.isValid()) {
        const QString lastId = remembered.toString();
        for (const SessionSummary *row : candidates) {
            if (row->sessionId == lastId) {
                selectSession(lastId);
                return;
            }
        }
    }
    // Strict comparison, so the earliest row wins a tie: with updatedAt values 5, 9, 9 the second
    // row is picked.
    const SessionSummary *newest = candidates.front();
    for (const SessionSummary *row : candidates) {
        if (row->updatedAt > newest->updatedAt)
            newest = row;
    }
    selectSession(newest->sessionId);
}

void SessionSelection::followSubagentParent(const QString &parentSessionId, bool parentAvailable)
{
    // Only the selected subagent's own parent matters; lists of other parents leave the selection
    // as it is.
    if (!m_selectedSubagent || m_selectedSubagent->address.parentSessionId != parentSessionId)
        return;
    SelectedSubagent updated = *m_selectedSubagent;
    updated.parentAvailable = parentAvailable;
    setSelectedSubagent(std::move(updated));
}

void SessionSelection::forgetArchivedSession(const QString &sessionId)
{
    // Only the selected session is forgotten; the settings key is removed too, so the archived
    // session is not restored later.
    if (m_selectedSessionId != sessionId)
        return;
    setSelectedSessionId(std::nullopt);
    m_settings->remove(kLastSessionIdKey);
}

void SessionSelection::selectForkedSession(const QString &sessionId)
{
    setSelectedSessionId(sessionId);
    selectSession(sessionId);
}

// ---- Selecting ----------------------------------------------------------------------------

void SessionSelection::selectSession(const QString &sessionId)
{
    // Cancelled before any state changes, so replies to the previous selection's loads are
    // dropped.
    if (m_selectionCancel)
        m_selectionCancel->cancel();
    setSelectedSubagent(std::nullopt);
    setSelectedSessionId(sessionId);
    // Remembered at once, whether or not its history later loads.
    m_settings->setValue(kLastSessionIdKey, sessionId);
    const std::shared_ptr<SessionModel> model = modelFor(sessionId);

    // A fresh token for each selection. runSelection is started and not awaited; it goes on by
    // itself after its first suspension.
    const CancelToken cancel;
    m_selectionCancel = cancel;
    runSelection(sessionId, model, cancel);
}

QCoro::Task<void> SessionSelection::runSelection(QString sessionId, std::weak_ptr<SessionModel> weakModel,
                                                 CancelToken cancel)
{
    const AliveToken alive = m_alive;
    // The weak model is locked for the whole task, so the model outlives a release during its
    // loads.
    const std::shared_ptr<SessionModel> model = weakModel.lock();
    if (alive.expired() || !model)
        co_return;
    try {
        // The three loads run side by side, all stopped by the selection's token.
        QCoro::Task<void> history = model->loadInitialHistory(m_connection->wire(), std::nullopt, cancel);
        // All three requests are started before the first await, so they are in flight together;
        // the awaits below only decide when this task ends.
        QCoro::Task<void> models = refreshModels(sessionId, cancel);
        QCoro::Task<void> tree = m_directory->refreshSubagentTree(sessionId, 0, cancel);
        co_await std::move(history);
        co_await std::move(models);
        co_await std::move(tree);
    } catch (...) {
        // History failures are the session model's to show.
    }
}

void SessionSelection::selectSubagent(const QString &parentSessionId, const SubagentListEntry &entry,
                                      bool parentAvailable)
{
    // Entries that are not children cannot be selected; the call does nothing at all, and the
    // current selection and its loads are kept.
    if (!entry.isChild())
        return;
    if (m_selectionCancel)
        m_selectionCancel->cancel();

    QString label;
    // The label falls back from the session's title, to the entry's label, to a fixed prefix plus
    // the first 8 characters of the id: id "abcdef123456" gives "子代理 abcdef12".
    if (const std::optional<QString> title = displayTitle(entry.id))
        label = *title;
    else if (entry.label)
        label = *entry.label;
    else
        label = u"子代理 "_s + entry.id.left(8);

    SelectedSubagent selected;
    // An entry without a mode gets an empty mode string.
    selected.address = SubagentAddress{parentSessionId, entry.id, entry.mode.value_or(QString())};
    selected.label = label;
    selected.parentAvailable = parentAvailable;
    // Copied before the move below, because the address is still needed for the loads.
    const SubagentAddress address = selected.address;
    // The subagent is set before the id, so that by the time the id signal goes out,
    // followNeedsResync and other listeners already see a subagent selected.
    setSelectedSubagent(std::move(selected));
    setSelectedSessionId(entry.id);
    // The parent is remembered, not the child; the restore skips subagent-origin rows anyway.
    m_settings->setValue(kLastSessionIdKey, parentSessionId);
    const std::shared_ptr<SessionModel> model = modelFor(entry.id);

    const CancelToken cancel;
    m_selectionCancel = cancel;
    // The child's own subtree loads only after its history, and only when the entry says it has
    // children.
    runSubagentSelection(address, entry.hasChildren.value_or(false), model, cancel);
}

QCoro::Task<void> SessionSelection::runSubagentSelection(SubagentAddress address, bool hasChildren,
                                                         std::weak_ptr<SessionModel> weakModel, CancelToken cancel)
{
    QPointer<SessionSelection> self(this);
    const AliveToken alive = m_alive;
    if (alive.expired() || weakModel.expired())
        co_return;
    try {
        QCoro::Task<void> history = weakModel.lock()->loadInitialHistory(m_connection->wire(), address, cancel);
        co_await std::move(history);
        // Re-checked after the await: the store, this object or the selection may be gone by now.
        if (alive.expired() || !self || cancel.isCancelled() || !hasChildren)
            co_return;
        co_await m_directory->refreshSubagentTree(address.childSessionId, 0, cancel);
    } catch (...) {
    }
}

// If the parent of the current subagent is itself a child in some listed subagent list, it is
// selected as a subagent under its own parent; otherwise it is selected as an ordinary session.
// With several matching lists, the first one in hash order wins.
void SessionSelection::selectParentOfCurrentSubagent()
{
    if (!m_selectedSubagent)
        return;
    const QString parentId = m_selectedSubagent->address.parentSessionId;
    const QHash<QString, SubagentListValue> &lists = m_directory->subagentsByParent();
    for (auto it = lists.cbegin(); it != lists.cend(); ++it) {
        for (const SubagentListEntry &entry : it.value().entries) {
            if (entry.id == parentId && entry.isChild()) {
                // Copies: selecting may replace the list this entry lives in.
                const QString grandParent = it.key();
                const SubagentListEntry found = entry;
                const bool available = it.value().parentAvailable;
                selectSubagent(grandParent, found, available);
                return;
            }
        }
    }
    selectSession(parentId);
}

QCoro::Task<void> SessionSelection::refreshModels(QString sessionId, CancelToken cancel)
{
    QPointer<SessionSelection> self(this);
    const AliveToken alive = m_alive;
    const std::optional<WireClient> client = m_connection->wire();
    // Only for a session whose model is open when the call starts. Failures, cancellation
    // included, are dropped without a message.
    if (!client || !m_sessionModels.contains(sessionId))
        co_return;
    std::optional<SessionModelsValue> value;
    try {
        const JSONValue payload = JSONValue::object({{u"sessionId"_s, sessionId}});
        value = co_await client->call<SessionModelsValue>(u"session.models"_s, payload, cancel);
    } catch (...) {
        co_return;
    }
    if (alive.expired() || !self || cancel.isCancelled())
        co_return;
    // Applied only if the model is still open after the reply.
    if (const std::shared_ptr<SessionModel> model = m_sessionModels.value(sessionId))
        model->applyModelCatalog(*value);
}

std::shared_ptr<SessionModel> SessionSelection::registerDetachedSessionModel(const QString &sessionId)
{
    return modelFor(sessionId);
}

// Creates a side chat that is not selected. It returns a null model when there is no connection,
// when creation fails, or when the store or this object went away during the call; a cancelled
// creation reports nothing.
QCoro::Task<std::shared_ptr<SessionModel>> SessionSelection::createDetachedSession(std::optional<QString> cwd,
                                                                                   std::optional<QString> workspaceId)
{
    QPointer<SessionSelection> self(this);
    const AliveToken alive = m_alive;
    const std::optional<WireClient> client = m_connection->wire();
    if (!client) {
        m_errors->setTransientError(u"创建侧边会话失败：未连接"_s);
        co_return std::shared_ptr<SessionModel>();
    }
    // A side chat is the user's choice of what to look at: the last-session restore of this
    // connection must not select something else once the lists arrive.
    setDidRestoreInitialSession(true);
    std::optional<SessionCreateValue> created;
    std::exception_ptr failure;
    try {
        created = co_await SessionDirectory::requestSessionCreation(*client, cwd, workspaceId,
                                                                    names::sideChatAgentPreset.toString());
    } catch (...) {
        failure = std::current_exception();
    }
    // Even a session the host did create yields no model once the store or this object has gone.
    if (alive.expired() || !self)
        co_return std::shared_ptr<SessionModel>();
    if (!created) {
        if (!isCancellation(failure))
            m_errors->reportFailure(u"创建侧边会话失败："_s, failure);
        co_return std::shared_ptr<SessionModel>();
    }
    const std::shared_ptr<SessionModel> model = registerDetachedSessionModel(created->sessionId);
    // Started without awaiting, so the caller gets the model before its history arrives.
    loadDetachedSession(*client, model, created->sessionId);
    co_return model;
}

QCoro::Task<void> SessionSelection::loadDetachedSession(WireClient client, std::weak_ptr<SessionModel> weakModel,
                                                        QString sessionId)
{
    // Runs detached and holds neither the store nor the model: a side chat discarded before
    // its history arrives is simply not loaded.
    const std::shared_ptr<SessionModel> model = weakModel.lock();
    if (!model)
        co_return;
    try {
        QCoro::Task<void> history = model->loadInitialHistory(client, std::nullopt);
        // Without a token, this runs to its end; refreshModels still applies nothing if the model
        // was released meanwhile.
        QCoro::Task<void> models = refreshModels(sessionId);
        co_await std::move(history);
        co_await std::move(models);
    } catch (...) {
    }
}

void SessionSelection::resyncSession(const QString &sessionId)
{
    // Does nothing for a session without an open model.
    if (const std::shared_ptr<SessionModel> model = m_sessionModels.value(sessionId))
        model->resyncIfNeeded(m_connection->wire());
}

void SessionSelection::followNeedsResync(const QString &sessionId)
{
    const std::shared_ptr<SessionModel> model = m_sessionModels.value(sessionId);
    // Resync is only for the selected top-level session: never while a subagent is shown, and
    // never for side chats.
    if (!model || !model->needsResync() || m_selectedSessionId != sessionId || m_selectedSubagent)
        return;
    // Next turn: the flag is raised while a frame is routed.
    QTimer::singleShot(0, this, [this, sessionId] {
        // Checked again on the next turn, because the selection may have changed since the flag
        // was raised.
        if (m_selectedSessionId == sessionId && !m_selectedSubagent)
            resyncSession(sessionId);
    });
}

void SessionSelection::reloadOpenSessions()
{
    const std::optional<WireClient> client = m_connection->wire();
    if (!client)
        return;
    // A copy: what the models tell their views while they reset may change the open set.
    const QHash<QString, std::shared_ptr<SessionModel>> open = m_sessionModels;
    for (auto it = open.cbegin(); it != open.cend(); ++it) {
        std::optional<SubagentAddress> address;
        // Only the selected subagent child reloads with its address; every other open model
        // reloads as a top-level session.
        if (m_selectedSubagent && m_selectedSubagent->address.childSessionId == it.key())
            address = m_selectedSubagent->address;
        it.value()->reloadHistory(client, address);
        // Not awaited; each catalog refresh runs on its own.
        refreshModels(it.key());
    }
    // The tree reloaded is that of the sidebar's highlighted top-level session, not necessarily
    // the selected child.
    if (const std::optional<QString> highlighted = selectedSidebarSessionId())
        m_directory->refreshSubagentTree(*highlighted, 0);
}

bool SessionSelection::historyAsked() const
{
    // True once any open model has loaded history or is loading it.
    return std::any_of(m_sessionModels.cbegin(), m_sessionModels.cend(),
                       [](const std::shared_ptr<SessionModel> &model) {
                           return model->historyLoaded() || model->isLoadingHistory();
                       });
}

void SessionSelection::retryHistory(const QString &sessionId)
{
    const std::shared_ptr<SessionModel> model = m_sessionModels.value(sessionId);
    const std::optional<WireClient> client = m_connection->wire();
    if (!model || !client)
        return;
    // Reloads with the model's own address, so a subagent's history is asked for again as a
    // subagent's.
    model->reloadHistory(client, model->historyAddress());
}

QCoro::Task<void> SessionSelection::loadOlderHistory(QString sessionId)
{
    // The model is held while its page loads: a side chat released meanwhile is not freed
    // under the load.
    if (const std::shared_ptr<SessionModel> model = m_sessionModels.value(sessionId))
        co_await model->loadOlder(m_connection->wire());
}

void SessionSelection::releaseDetachedSessionModel(const QString &sessionId)
{
    // The selected session's model is never released; an id that was not open raises no signal.
    if (m_selectedSessionId == sessionId)
        return;
    if (m_sessionModels.remove(sessionId) == 0)
        return;
    Q_EMIT sessionModelsChanged();
}

// ---- Session frames -----------------------------------------------------------------------

void SessionSelection::routeLiveEvent(const JSONValue &payload)
{
    const std::optional<QString> sessionId = stringMember(payload, u"sessionId");
    const JSONValue *eventValue = payload.find(u"event");
    if (!sessionId || !eventValue)
        return;
    std::optional<SessionEvent> event;
    try {
        event = SessionEvent::fromLiveValue(*eventValue);
    } catch (...) {
        // A live event that fails to decode is dropped without a message, as are frames missing
        // sessionId or event.
        return;
    }
    std::optional<JSONValue> view;
    if (const JSONValue *viewValue = payload.find(u"view"))
        view = *viewValue;
    // Frames for sessions without an open model are dropped.
    if (const std::shared_ptr<SessionModel> model = m_sessionModels.value(*sessionId))
        model->applyLive(*event, view);
}

void SessionSelection::routeSubscribed(const JSONValue &payload)
{
    const std::optional<QString> sessionId = stringMember(payload, u"sessionId");
    const JSONValue *lastSeqValue = payload.find(u"lastSeq");
    // A lastSeq of zero is accepted; only a missing one, or one with no integer reading, drops the
    // frame.
    const std::optional<qint64> lastSeq = lastSeqValue ? lastSeqValue->toInt() : std::nullopt;
    if (!sessionId || !lastSeq)
        return;
    if (const std::shared_ptr<SessionModel> model = m_sessionModels.value(*sessionId))
        model->markSubscribed(*lastSeq);
}

void SessionSelection::routeProjection(const JSONValue &payload)
{
    const std::optional<QString> sessionId = stringMember(payload, u"sessionId");
    const std::optional<QString> key = stringMember(payload, u"key");
    if (!sessionId || !key)
        return;
    const JSONValue *value = payload.find(u"value");
    // A missing value is passed on as a default JSONValue rather than dropping the frame.
    if (const std::shared_ptr<SessionModel> model = m_sessionModels.value(*sessionId))
        model->applyProjection(*key, value ? *value : JSONValue());
}

void SessionSelection::routeQueue(const JSONValue &payload)
{
    const std::optional<QString> sessionId = stringMember(payload, u"sessionId");
    if (!sessionId)
        return;
    const std::shared_ptr<SessionModel> model = m_sessionModels.value(*sessionId);
    if (!model)
        return;
    const JSONValue *array = typedMember(payload, u"items", JSONValue::Type::Array);
    // A missing or non-array items member is handed over as an empty span.
    model->applyQueue(array ? array->elements() : std::span<const JSONValue>());
}

void SessionSelection::routeListChange()
{
    // Deferred to the next event loop turn. Each frame schedules its own refresh; SessionDirectory
    // drops a refresh that ends after a newer one has applied its lists.
    QTimer::singleShot(0, this, [this] { refreshListsThenTree(); });
}

QCoro::Task<void> SessionSelection::refreshListsThenTree()
{
    QPointer<SessionSelection> self(this);
    const AliveToken alive = m_alive;
    // The tree waits for the lists, so the highlighted session is worked out from the rows just
    // read.
    co_await m_directory->refreshAll();
    if (alive.expired() || !self)
        co_return;
    if (const std::optional<QString> highlighted = selectedSidebarSessionId())
        co_await m_directory->refreshSubagentTree(*highlighted, 0);
}

void SessionSelection::routeJobs(const JSONValue &payload)
{
    const std::optional<QString> sessionId = stringMember(payload, u"sessionId");
    const JSONValue *array = typedMember(payload, u"jobs", JSONValue::Type::Array);
    if (!sessionId || !array)
        return;
    // Decoded before the model lookup, so jobs for a session without an open model are decoded and
    // then dropped.
    std::vector<JobView> jobs = JobView::decodeEach(array->elements());
    if (const std::shared_ptr<SessionModel> model = m_sessionModels.value(*sessionId))
        model->applyJobs(std::move(jobs));
}

} // namespace nbd
