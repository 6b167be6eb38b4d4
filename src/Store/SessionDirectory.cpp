/*
 * Keeps the client's copy of the host's sessions, workspaces, archived ids and subagent trees, and
 * which sessions run. refreshAll fetches workspace.list and session.list and has the session list
 * decoded and indexed off the main thread; setSessions installs it and overlays status frames
 * newer than the request. Status frames go through routeSessionStatus, which updates a row or a
 * side map and refetches subagent trees that list the session. Arrival numbers from nextArrival
 * order requests, frames and connection loss, and markNothingRunning records a loss that older
 * lists and frames cannot undo. isRunning reads listed rows first, then reported words, then
 * subagent entries.
 */
#include "Store/SessionDirectory.h"

#include "Domain/ProtocolNames.h"
#include "Domain/Trimming.h"
#include "Store/ConnectionSettings.h"
#include "Store/FieldAssign.h"
#include "Store/PluginInventory.h"
#include "Store/StoreErrors.h"
#include "Wire/Arrival.h"

#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

namespace nbd {

namespace {

using AliveToken = std::weak_ptr<const bool>;

// Freeing a hundred thousand rows takes tens of milliseconds; it need not be done here.
template<class... Values>
void releaseElsewhere(Values &&...values)
{
    // The task body does nothing: the moved captures are destroyed when the pool task finishes, so
    // the freeing happens on a pool thread. The fold only marks them used.
    QThreadPool::globalInstance()->start([... held = std::forward<Values>(values)]() mutable { ((void)held, ...); });
}

} // namespace

SessionDirectory::SessionDirectory(std::weak_ptr<const bool> alive, ConnectionSettings *connection, StoreErrors *errors,
                                   PluginInventory *plugins, QObject *parent)
    : QObject(parent)
    , m_alive(std::move(alive))
    , m_connection(connection)
    , m_errors(errors)
    , m_plugins(plugins)
{
}

// Static, so it can run inside the decode lambda. Each id maps to its first row, so duplicate ids
// make the index smaller than the rows. Example: ids [a, b, a] give {a:0, b:1}, 2 entries for 3
// rows. sameAsCompared records equality with the snapshot passed in.
SessionDirectory::ListedSessions
SessionDirectory::listSessions(std::vector<SessionSummary> rows,
                               std::shared_ptr<const std::vector<SessionSummary>> before)
{
    ListedSessions listed;
    listed.rowById.reserve(qsizetype(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!listed.rowById.contains(rows[i].sessionId))
            listed.rowById.insert(rows[i].sessionId, i);
    }
    listed.sameAsCompared = before && *before == rows;
    listed.comparedWith = std::move(before);
    listed.rows = std::move(rows);
    return listed;
}

void SessionDirectory::setSessions(ListedSessions listed, quint64 asked)
{
    std::vector<SessionSummary> &rows = listed.rows;
    // What was compared off the main thread holds only if the list has not changed since.
    bool same = listed.sameAsCompared && listed.comparedWith.get() == m_sessions.get();
    listed.comparedWith.reset();
    const bool uniqueIds = size_t(listed.rowById.size()) == rows.size();
    if (!m_statusWords.isEmpty()) {
        if (uniqueIds) {
            // Example: asked = 10; a word "a running" at arrival 12 sets row a running, while a
            // word at arrival 8 is skipped and then dropped, because the list already reflects it.
            for (auto word = m_statusWords.cbegin(); word != m_statusWords.cend(); ++word) {
                if (word->arrival <= asked)
                    continue;
                const auto row = listed.rowById.constFind(word.key());
                if (row == listed.rowById.cend())
                    continue;
                rows[*row].running = word->running;
                // Equal rows sit at the same places, so only the rows set here can differ.
                if (same && (*m_sessions)[*row].running != word->running)
                    same = false;
            }
        } else {
            // With duplicate ids the index cannot place every row, so each row is looked up by id
            // and equality is recomputed in full.
            for (SessionSummary &row : rows) {
                const auto word = m_statusWords.constFind(row.sessionId);
                if (word != m_statusWords.cend() && word->arrival > asked)
                    row.running = word->running;
            }
            same = *m_sessions == rows;
        }
        // Words the list already covers are dropped; newer ones stay for the next refresh's
        // overlay.
        m_statusWords.removeIf([asked](const auto &word) { return word.value().arrival <= asked; });
    }
    if (same) {
        // An unchanged list keeps the current vector and index, emits nothing, and frees the new
        // copy off the main thread.
        releaseElsewhere(std::move(listed));
        return;
    }
    // The old vector and index are freed on a pool thread; the new index matches the new rows by
    // construction.
    releaseElsewhere(std::exchange(m_sessions, std::make_shared<std::vector<SessionSummary>>(std::move(rows))),
                     std::exchange(m_rowBySessionId, std::move(listed.rowById)));
    // The rows hold the newest word now: what frames read after the list said is in them.
    if (!m_reportedRunning.isEmpty())
        m_reportedRunning.removeIf([this](const auto &entry) { return m_rowBySessionId.contains(entry.key()); });
    Q_EMIT sessionsChanged();
    Q_EMIT runningChanged();
}

std::vector<SessionSummary> &SessionDirectory::writableSessions()
{
    // Copy-on-write: while a snapshot is held elsewhere, for example by a decode in flight, the
    // rows are copied first so that the holder's view does not change.
    if (m_sessions.use_count() > 1)
        m_sessions = std::make_shared<std::vector<SessionSummary>>(*m_sessions);
    return *m_sessions;
}

void SessionDirectory::setAwaitingSessionList(bool value)
{
    // Like the setters below, this signals only when assignChanged reports that the stored value
    // changed.
    if (assignChanged(m_awaitingSessionList, value))
        Q_EMIT awaitingSessionListChanged();
}

void SessionDirectory::setWorkspaces(std::vector<WorkspaceView> value)
{
    if (assignChanged(m_workspaces, std::move(value)))
        Q_EMIT workspacesChanged();
}

void SessionDirectory::setArchivedSessionIds(QSet<QString> value)
{
    if (assignChanged(m_archivedSessionIds, std::move(value)))
        Q_EMIT archivedSessionIdsChanged();
}

void SessionDirectory::setSubagentsByParent(QHash<QString, SubagentListValue> value)
{
    if (!assignChanged(m_subagentsByParent, std::move(value)))
        return;
    // Rebuilds the running flags from every child entry of every list; when an id appears in
    // several lists, the last one read wins.
    m_entryRunning.clear();
    for (const SubagentListValue &list : std::as_const(m_subagentsByParent)) {
        for (const SubagentListEntry &entry : list.entries) {
            if (entry.isChild())
                m_entryRunning.insert(entry.id, entry.isRunning());
        }
    }
    Q_EMIT subagentsByParentChanged();
    Q_EMIT runningChanged();
}

void SessionDirectory::clearLists()
{
    if (!m_reportedRunning.isEmpty()) {
        m_reportedRunning.clear();
        Q_EMIT runningChanged();
    }
    m_statusWords.clear();
    // Installs an empty list through setSessions, compared against the current snapshot, so
    // clearing an already empty list emits nothing. Archived ids and subagent trees are left as
    // they are.
    setSessions(listSessions({}, sessionsSnapshot()), nextArrival());
    setWorkspaces({});
}

void SessionDirectory::clearSubagentTree()
{
    setSubagentsByParent({});
    if (!m_subagentCatalogLoading.isEmpty()) {
        m_subagentCatalogLoading.clear();
        Q_EMIT subagentCatalogLoadingChanged();
    }
}

// Listed rows take precedence over frame words for unlisted sessions, which in turn take
// precedence over subagent entries; nullopt means the session is known to none of them.
std::optional<bool> SessionDirectory::isRunning(const QString &sessionId) const
{
    if (const auto row = m_rowBySessionId.constFind(sessionId); row != m_rowBySessionId.cend())
        return (*m_sessions)[*row].running;
    if (const auto reported = m_reportedRunning.constFind(sessionId); reported != m_reportedRunning.cend())
        return *reported;
    if (const auto entry = m_entryRunning.constFind(sessionId); entry != m_entryRunning.cend())
        return *entry;
    return std::nullopt;
}

// The loss arrival is taken first, so lists and frames asked or read before it cannot mark
// anything running. Rows are rewritten only if one was running, which avoids a needless copy and
// signal. Subagent entries that say running are overruled with false, and runningChanged is always
// emitted.
void SessionDirectory::markNothingRunning()
{
    m_lossArrival = nextArrival();
    m_statusWords.clear();
    const bool rowsChanged =
        std::any_of(m_sessions->begin(), m_sessions->end(), [](const SessionSummary &row) { return row.running; });
    if (rowsChanged) {
        for (SessionSummary &row : writableSessions())
            row.running = false;
    }
    // The subagent lists stay as they were read; what they say runs is overruled until the
    // host reports on it again. Nothing else needs a word kept.
    m_reportedRunning.clear();
    for (auto entry = m_entryRunning.cbegin(); entry != m_entryRunning.cend(); ++entry) {
        if (*entry)
            m_reportedRunning.insert(entry.key(), false);
    }
    if (rowsChanged)
        Q_EMIT sessionsChanged();
    Q_EMIT runningChanged();
}

// ---- Lists ------------------------------------------------------------------------------

QCoro::Task<void> SessionDirectory::refreshAll()
{
    QPointer<SessionDirectory> self(this);
    const AliveToken alive = m_alive;
    const ConnectionSettings *connection = m_connection;
    const std::optional<WireClient> client = connection->wire();
    if (!client)
        co_return;
    // The epoch and ticket identify this refresh; asked is taken before the first request, so any
    // frame with a later arrival may be newer than the lists.
    const quint64 epoch = connection->epoch();
    const quint64 ticket = ++m_refreshTicketsIssued;
    // Frames read from now on may be newer than the lists; the host cannot have written them
    // before it was asked.
    const quint64 asked = nextArrival();

    WorkspaceListValue workspaceList;
    ListedSessions sessionList;
    try {
        workspaceList = co_await client->call<WorkspaceListValue>(u"workspace.list"_s, JSONValue::emptyObject());
        // The connection is checked again between the two calls, so no session list is requested
        // from a replaced or dropped connection.
        if (alive.expired() || !self || !connection->isSameConnection(*client, epoch))
            co_return;
        const QByteArray body = co_await client->callData(u"session.list"_s, JSONValue::emptyObject());
        if (alive.expired() || !self)
            co_return;
        // Indexed and compared with the list shown where it is decoded: at 100,000 rows either
        // takes tens of milliseconds.
        std::shared_ptr<const std::vector<SessionSummary>> before = sessionsSnapshot();
        auto decode = [before](const QByteArray &bytes) {
            return listSessions(WireClient::decodeReply<SessionListValue>(u"session.list"_s, bytes).items, before);
        };
        // The lambda keeps its own reference to the snapshot; the local one is dropped so the
        // frame does not hold a second one while decoding.
        before.reset();
        sessionList = co_await WireClient::decodeBody<ListedSessions>(body, std::move(decode), CancelToken());
    } catch (...) {
        // No list to wait for any more: what is untitled now stays so until a later refresh.
        if (!alive.expired() && self && connection->isSameConnection(*client, epoch))
            setAwaitingSessionList(false);
        co_return;
    }
    if (alive.expired() || !self)
        co_return;
    // Lists of a connection that has since been dropped or replaced, or older than lists
    // already shown, would overwrite newer state.
    if (!connection->isSameConnection(*client, epoch) || ticket < m_refreshTicketApplied)
        co_return;
    // Lists asked for before the connection was lost would say the gone host still runs what
    // it ran; the refresh after the reconnect reads them again.
    if (asked < m_lossArrival) {
        // A pre-loss list is discarded, but the waiting flag still ends.
        setAwaitingSessionList(false);
        co_return;
    }
    m_refreshTicketApplied = ticket;
    m_listedEpoch = epoch;

    setWorkspaces(std::move(workspaceList.items));
    setArchivedSessionIds(
        QSet<QString>(workspaceList.archivedSessionIds.begin(), workspaceList.archivedSessionIds.end()));
    setSessions(std::move(sessionList), asked);
    setAwaitingSessionList(false);

    Q_EMIT listsRead();
    // Plugin inventories are refreshed only after the lists are applied, and the refresh awaits
    // them.
    co_await m_plugins->refreshPluginInventories();
}

void SessionDirectory::routeSessionStatus(const JSONValue &payload, quint64 arrival)
{
    const std::optional<SessionStatusUpdate> status = SessionStatusUpdate::fromJson(payload);
    if (!status)
        return;
    const QString &sessionId = status->sessionId;
    // Read before the connection was lost, handed on after: the loss is the newer word.
    const bool running = status->running && arrival > m_lossArrival;
    // Recorded for setSessions, which replays words newer than a list's request over that list's
    // rows.
    m_statusWords.insert(sessionId, StatusWord{running, arrival});
    if (const auto index = m_rowBySessionId.constFind(sessionId); index != m_rowBySessionId.cend()) {
        // Listed sessions update their row (copy-on-write) and signal only when the flag actually
        // changes.
        if ((*m_sessions)[*index].running != running) {
            writableSessions()[*index].running = running;
            Q_EMIT sessionsChanged();
            Q_EMIT runningChanged();
        }
    } else {
        // isRunning is read before and after the change, so runningChanged fires only when the
        // visible answer differs.
        const bool before = isRunning(sessionId).value_or(false);
        // A stop needs keeping only where a subagent list would still call the run busy, so
        // frames about sessions nobody lists leave nothing behind once they end.
        if (running || m_entryRunning.value(sessionId))
            m_reportedRunning.insert(sessionId, running);
        else
            m_reportedRunning.remove(sessionId);
        if (isRunning(sessionId).value_or(false) != before)
            Q_EMIT runningChanged();
    }

    // Each parent whose stored list names this session gets its tree refetched at depth 0, without
    // a cancel token.
    for (auto it = m_subagentsByParent.cbegin(); it != m_subagentsByParent.cend(); ++it) {
        const auto &entries = it.value().entries;
        const bool listsChild =
            std::any_of(entries.begin(), entries.end(), [&](const SubagentListEntry &e) { return e.id == sessionId; });
        if (!listsChild)
            continue;
        const QString parentId = it.key();
        // One event-loop turn later, so that routing a frame never re-enters itself.
        QTimer::singleShot(0, this, [this, parentId] { refreshSubagentTree(parentId, 0); });
    }
}

// ---- Subagent trees -----------------------------------------------------------------------

QCoro::Task<void> SessionDirectory::refreshSubagentTree(QString parentSessionId, int depth, CancelToken cancel)
{
    // A public entry point that starts the walk with an empty path of ancestors.
    return walkSubagentTree(std::move(parentSessionId), depth, std::move(cancel), {});
}

QCoro::Task<void> SessionDirectory::walkSubagentTree(QString parentSessionId, int depth, CancelToken cancel,
                                                     QSet<QString> path)
{
    QPointer<SessionDirectory> self(this);
    const AliveToken alive = m_alive;
    // Depths beyond kMaxSubagentDepth stop the walk before any request or loading flag.
    if (depth > kMaxSubagentDepth)
        co_return;
    const ConnectionSettings *connection = m_connection;
    const std::optional<WireClient> client = connection->wire();
    if (!client)
        co_return;
    const quint64 epoch = connection->epoch();
    const quint64 asked = nextArrival();
    // The parent is marked loading and unmarked at the end whether or not a list was stored; an
    // early return because this object is gone skips the unmarking.
    m_subagentCatalogLoading.insert(parentSessionId);
    Q_EMIT subagentCatalogLoadingChanged();

    std::optional<SubagentListValue> value;
    try {
        const JSONValue payload = JSONValue::object({{u"parentSessionId"_s, parentSessionId}});
        // Failures and cancellations are swallowed: value stays empty and nothing is stored.
        value = co_await client->call<SubagentListValue>(u"subagent.list"_s, payload, cancel);
    } catch (...) {
    }
    if (alive.expired() || !self)
        co_return;

    // A list of an earlier connection is not stored (the disconnect emptied the map), nor one
    // asked for before the connection was lost (what it says runs has ended with the host).
    if (value && !cancel.isCancelled() && connection->isSameConnection(*client, epoch) && asked > m_lossArrival) {
        // The whole map is copied and replaced, so setSubagentsByParent rebuilds the running flags
        // from it.
        QHash<QString, SubagentListValue> lists = m_subagentsByParent;
        lists.insert(parentSessionId, *value);
        setSubagentsByParent(std::move(lists));
        Q_EMIT subagentListRead(parentSessionId, value->parentAvailable);
        // A child that names a session already on the way down would walk the same loop
        // again until the depth limit: its list is the one already fetched.
        path.insert(parentSessionId);
        // Children are walked one after another, each with its own copy of path, so a branch sees
        // only its ancestors and not its siblings.
        for (const SubagentListEntry &entry : value->entries) {
            if (!entry.isChild() || !entry.hasChildren.value_or(false) || path.contains(entry.id))
                continue;
            if (cancel.isCancelled())
                break;
            co_await walkSubagentTree(entry.id, depth + 1, cancel, path);
            if (alive.expired() || !self)
                co_return;
        }
    }

    m_subagentCatalogLoading.remove(parentSessionId);
    Q_EMIT subagentCatalogLoadingChanged();
}

// ---- Session actions ----------------------------------------------------------------------

JSONValue SessionDirectory::sessionCreationPayload(const std::optional<QString> &cwd,
                                                   const std::optional<QString> &workspaceId,
                                                   const std::optional<QString> &agentPreset)
{
    // workspaceId wins over cwd when both are given. Example: workspace "w", cwd "/x", no preset
    // gives {"workspaceId":"w"}; neither gives an empty object.
    JSONValue payload = JSONValue::emptyObject();
    if (workspaceId)
        payload = payload.with(u"workspaceId"_s, *workspaceId);
    else if (cwd)
        payload = payload.with(u"cwd"_s, *cwd);
    if (agentPreset)
        payload = payload.with(names::agentPresetKey.toString(), *agentPreset);
    return payload;
}

QCoro::Task<SessionCreateValue> SessionDirectory::requestSessionCreation(WireClient client, std::optional<QString> cwd,
                                                                         std::optional<QString> workspaceId,
                                                                         std::optional<QString> agentPreset)
{
    const JSONValue payload = sessionCreationPayload(cwd, workspaceId, agentPreset);
    co_return co_await client.call<SessionCreateValue>(u"session.create"_s, payload);
}

QCoro::Task<void> SessionDirectory::createSession(std::optional<QString> cwd, std::optional<QString> workspaceId)
{
    co_await createAndSelectSession(std::move(cwd), std::move(workspaceId));
}

QCoro::Task<std::optional<QString>> SessionDirectory::createAndSelectSession(std::optional<QString> cwd,
                                                                             std::optional<QString> workspaceId)
{
    QPointer<SessionDirectory> self(this);
    const AliveToken alive = m_alive;
    const std::optional<WireClient> client = m_connection->wire();
    if (!client)
        co_return std::nullopt;
    std::optional<SessionCreateValue> created;
    std::exception_ptr failure;
    // The exception is captured rather than reported in the handler, so the liveness check runs
    // before showCreatedSession reports it.
    try {
        created = co_await requestSessionCreation(*client, cwd, workspaceId, std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired() || !self)
        co_return std::nullopt;
    co_return co_await showCreatedSession(std::move(created), failure);
}

// Nothing created reports the captured failure. Otherwise the lists are refreshed first, so the
// new session is in the rows when sessionCreated is emitted with its id.
QCoro::Task<std::optional<QString>> SessionDirectory::showCreatedSession(std::optional<SessionCreateValue> created,
                                                                         std::exception_ptr failure)
{
    QPointer<SessionDirectory> self(this);
    const AliveToken alive = m_alive;
    if (!created) {
        m_errors->reportFailure(u"创建会话失败："_s, failure);
        co_return std::nullopt;
    }
    co_await refreshAll();
    if (alive.expired() || !self)
        co_return std::nullopt;
    Q_EMIT sessionCreated(created->sessionId);
    co_return created->sessionId;
}

QCoro::Task<void> SessionDirectory::createWorkspaceSession(QString path)
{
    QPointer<SessionDirectory> self(this);
    const AliveToken alive = m_alive;
    const std::optional<WireClient> client = m_connection->wire();
    if (!client)
        co_return;
    const JSONValue payload = JSONValue::object({{u"path"_s, path}});
    std::optional<SessionCreateValue> created;
    std::exception_ptr failure;
    // Creating the workspace and then its session share one try block, so a failure of either is
    // reported under the session-creation prefix.
    try {
        const WorkspaceCreateValue workspace =
            co_await client->call<WorkspaceCreateValue>(u"workspace.create"_s, payload);
        const QString workspaceId = workspace.workspace.workspaceId;
        created = co_await requestSessionCreation(*client, std::nullopt, workspaceId, std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired() || !self)
        co_return;
    co_await showCreatedSession(std::move(created), failure);
}

QCoro::Task<bool> SessionDirectory::renameSession(QString sessionId, QString title)
{
    QPointer<SessionDirectory> self(this);
    const AliveToken alive = m_alive;
    const std::optional<WireClient> client = m_connection->wire();
    if (!client) {
        m_errors->setTransientError(u"重命名失败：尚未连接到 Host"_s);
        co_return false;
    }
    const JSONValue payload = JSONValue::object({{u"sessionId"_s, sessionId}, {u"title"_s, title}});
    StoreErrors *errors = m_errors;
    // m_errors is copied before the await; the result only says whether a reply was decoded.
    const bool renamed =
        (co_await errors->callReporting<SessionRenameValue>(*client, u"session.rename"_s, payload, u"重命名失败："_s))
            .has_value();
    if (alive.expired() || !self)
        co_return false;
    // The lists follow on their own: the caller hears of the outcome without waiting for them.
    refreshAll();
    co_return renamed;
}

void SessionDirectory::archiveSession(const QString &sessionId)
{
    const std::optional<WireClient> client = m_connection->wire();
    if (!client)
        return;
    // The returned task is not kept; the archive reply is handled inside runArchiveSession.
    runArchiveSession(*client, JSONValue::object({{u"sessionId"_s, sessionId}}), sessionId);
}

QCoro::Task<void> SessionDirectory::runArchiveSession(WireClient client, JSONValue payload, QString sessionId)
{
    const auto reply =
        co_await m_errors->callReporting<WorkspaceArchiveSessionValue>(client, u"workspace.archiveSession"_s, payload,
                                                                       u"归档失败："_s);
    if (!reply)
        co_return;
    // The reply's archived ids replace the whole set; the session list itself is not refreshed.
    setArchivedSessionIds(QSet<QString>(reply->archivedSessionIds.begin(), reply->archivedSessionIds.end()));
    Q_EMIT sessionArchived(sessionId);
}

QCoro::Task<void> SessionDirectory::forkSession(QString sessionId)
{
    QPointer<SessionDirectory> self(this);
    const AliveToken alive = m_alive;
    const std::optional<WireClient> client = m_connection->wire();
    if (!client)
        co_return;
    const JSONValue payload = JSONValue::object({{u"sessionId"_s, sessionId}});
    const auto fork =
        co_await m_errors->callReporting<SessionForkValue>(*client, u"session.fork"_s, payload, u"Fork 失败："_s);
    if (!fork)
        co_return;
    // The lists are refreshed before sessionForked, so the fork's id can already be found in the
    // rows.
    co_await refreshAll();
    if (alive.expired() || !self)
        co_return;
    Q_EMIT sessionForked(fork->sessionId);
}

QCoro::Task<QSet<QString>> SessionDirectory::searchSessionIds(QString query)
{
    const std::optional<WireClient> client = m_connection->wire();
    if (!client)
        co_return QSet<QString>();
    const JSONValue payload = JSONValue::object({{u"query"_s, query}});
    QSet<QString> ids;
    // Any failure gives an empty set with no message, the same as a search that matched nothing.
    try {
        const SessionSearchValue found = co_await client->call<SessionSearchValue>(u"session.search"_s, payload);
        for (const SessionSearchItem &item : found.items)
            ids.insert(item.sessionId);
    } catch (...) {
        co_return QSet<QString>();
    }
    co_return ids;
}

// ---- Workspaces ---------------------------------------------------------------------------

void SessionDirectory::renameWorkspace(const QString &workspaceId, const QString &title)
{
    const std::optional<WireClient> client = m_connection->wire();
    if (!client)
        return;
    // A title that trims to empty is ignored without a message; the trimmed title is what gets
    // sent.
    const QString trimmed = text::trimWhitespaceAndNewlines(title).toString();
    if (trimmed.isEmpty())
        return;
    const JSONValue payload = JSONValue::object({{u"workspaceId"_s, workspaceId}, {u"title"_s, trimmed}});
    runWorkspaceChange(*client, u"workspace.rename"_s, payload, u"项目重命名失败："_s);
}

void SessionDirectory::deleteWorkspace(const QString &workspaceId)
{
    const std::optional<WireClient> client = m_connection->wire();
    if (!client)
        return;
    const JSONValue payload = JSONValue::object({{u"workspaceId"_s, workspaceId}});
    runWorkspaceChange(*client, u"workspace.delete"_s, payload, u"移除项目失败："_s);
}

QCoro::Task<void> SessionDirectory::runWorkspaceChange(WireClient client, QString method, JSONValue payload,
                                                       QString errorPrefix)
{
    // Both replies are decoded for validity only; a delete that says it deleted nothing
    // still refreshes the lists.
    StoreErrors *errors = m_errors;
    bool done = false;
    // The method name picks the reply type: anything other than "workspace.rename" is decoded as a
    // delete reply.
    if (method == u"workspace.rename")
        done = (co_await errors->callReporting<WorkspaceRenameValue>(client, method, payload, errorPrefix)).has_value();
    else
        done = (co_await errors->callReporting<WorkspaceDeleteValue>(client, method, payload, errorPrefix)).has_value();
    if (done)
        co_await refreshAll();
}

} // namespace nbd
