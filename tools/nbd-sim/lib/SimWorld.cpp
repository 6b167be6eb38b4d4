/*
 * Keeps an in-memory model of a host (workspaces, sessions, archived ids, subagent trees, model
 * catalogues, settings namespaces and credentials) and serves it through request handlers
 * registered on the SimHost in the constructor. Those handlers read the member containers on every
 * call, so changes made later through the setters show up in the next answer. The subagent setter
 * also maps each child's history to its own log in m_logs. Each push* helper sends one frame
 * through the host, on the mux or the host stream, and returns what pushFrame returns. The
 * approval and question helpers also maintain m_pendingRequests, so a newly joined mux stream can
 * be sent again whatever still waits for an answer.
 */
#include "SimWorld.h"
#include "SimWorldValues.h"
#include "SimSettings.h"

#include "Domain/Settings.h"

#include "Domain/ProtocolNames.h"

#include <QTimer>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace nbd::sim {

using namespace detail;

// The logs are built on the same host, so their frames and history handlers go through it. host is
// dereferenced here, so it must not be null.
SimWorld::SimWorld(SimHost *host)
    : m_host(host)
    , m_logs(*host)
{
    // On each newly connected mux stream, when resending is on, every pending approval and
    // question is pushed again in the order it was first pushed, with its original rpcId.
    // pushFrameToNewest is used so that only the new stream sees the repeat.
    QObject::connect(host, &SimHost::streamConnected, host, [this](Stream stream) {
        if (!m_resendPendingOnJoin || stream != Stream::Mux)
            return;
        for (const PendingRequest &pending : std::as_const(m_pendingRequests))
            m_host->pushFrameToNewest(Stream::Mux, pending.method, pending.payload, pending.rpcId);
    });
    // Both list handlers build their reply from the current containers on each call, so sessions
    // and workspaces added after construction appear in the next list.
    host->setHandler(u"workspace.list"_s, [this](const LoggedRequest &) { return Reply::value(workspaceListValue()); });
    host->setHandler(u"session.list"_s, [this](const LoggedRequest &) { return Reply::value(sessionListValue()); });
    host->setHandler(u"session.models"_s, [this](const LoggedRequest &request) {
        // A request without a sessionId looks up the empty id, so it gets not_found unless a
        // catalogue was stored under that id.
        const QString id = payloadString(request, u"sessionId").value_or(QString());
        if (!m_models.contains(id))
            return Reply::error(u"not_found"_s, u"no such session"_s);
        return Reply::value(m_models.value(id));
    });
    host->setHandler(u"subagent.list"_s, [this](const LoggedRequest &request) {
        // An unknown parent yields an empty entries list. parentAvailable defaults to true when
        // setSubagents never recorded a flag for that parent.
        const QString parent = payloadString(request, u"parentSessionId").value_or(QString());
        JSONValue::Elements entries;
        for (const SubagentEntry &entry : m_subagents.value(parent)) {
            JSONValue::Members members{{u"kind"_s, entry.kind}, {u"id"_s, entry.id}};
            // Optional fields are added only when set. An entry left at its defaults therefore
            // carries kind, id and mode, but no activity, hasChildren or label.
            addIfSet(members, u"mode"_s, entry.mode);
            addIfSet(members, u"activity"_s, entry.activity);
            addIfSet(members, u"hasChildren"_s, entry.hasChildren);
            addIfSet(members, u"label"_s, entry.label);
            entries.push_back(JSONValue::object(std::move(members)));
        }
        JSONValue::Members value{{u"entries"_s, JSONValue::array(std::move(entries))},
                                 {u"parentAvailable"_s, m_parentAvailable.value(parent, true)}};
        return Reply::value(JSONValue::object(std::move(value)));
    });
    // The inventories are returned as stored: plugin entries wrapped under "entries", dynamic rows
    // as the whole reply value. Both start as empty arrays.
    host->setHandler(u"pluginInventory/list"_s, [this](const LoggedRequest &) {
        return Reply::value(JSONValue::object({{u"entries"_s, m_pluginEntries}}));
    });
    host->setHandler(u"dynamicTalvorRunner/inventory"_s,
                     [this](const LoggedRequest &) { return Reply::value(m_dynamicRows); });
    // Registers the user-action handlers, which share this world's state and its m_host.
    installActionHandlers();
}

SimWorld::~SimWorld() = default;

void SimWorld::addWorkspace(Workspace workspace)
{
    m_workspaces.append(std::move(workspace));
}

// Removing first turns addSession into a replace. A session with an existing id is dropped and the
// new one is appended at the end, so list order follows the latest add.
void SimWorld::addSession(Session session)
{
    removeSession(session.id);
    m_sessions.append(std::move(session));
}

void SimWorld::removeSession(const QString &id)
{
    m_sessions.removeIf([&](const Session &s) { return s.id == id; });
}

// Updates every session with that id. An unknown id changes nothing, and no frame is pushed here.
void SimWorld::setRunning(const QString &id, bool running)
{
    for (Session &session : m_sessions) {
        if (session.id == id)
            session.running = running;
    }
}

// Each child's history is mapped to a log under its own id, so its history reads the same log as
// its session. Calling again for the same parent replaces its whole entry list and its
// availability flag.
void SimWorld::setSubagents(const QString &parentId, QList<SubagentEntry> entries, bool parentAvailable)
{
    for (const SubagentEntry &entry : entries)
        m_logs.setSubagentLog(parentId, entry.id, entry.id);
    m_subagents.insert(parentId, std::move(entries));
    m_parentAvailable.insert(parentId, parentAvailable);
}

QStringList SimWorld::buildSubagentChain(const QString &rootId, int levels, const QString &prefix)
{
    QStringList ids;
    QString parent = rootId;
    // Example: root "r", levels 3, prefix "s" gives r → s1 → s2 → s3, returned as [s1, s2, s3]. s1
    // and s2 have hasChildren true and s3 has it false. A levels value of 0 or less builds nothing
    // and returns an empty list.
    for (int level = 1; level <= levels; ++level) {
        const QString child = prefix + QString::number(level);
        SubagentEntry entry;
        entry.id = child;
        entry.hasChildren = level < levels;
        setSubagents(parent, {entry});
        ids.append(child);
        parent = child;
    }
    return ids;
}

// Each side lists the other as its only child with hasChildren true. A walk that follows
// hasChildren therefore goes a, b, a, … and never reaches a leaf.
void SimWorld::buildSubagentCycle(const QString &a, const QString &b)
{
    SubagentEntry toB;
    toB.id = b;
    toB.hasChildren = true;
    SubagentEntry toA;
    toA.id = a;
    toA.hasChildren = true;
    setSubagents(a, {toB});
    setSubagents(b, {toA});
}

// Builds one provider group holding one model, selects that pair as current, sets routable true
// and lists no failures. For example, ("sim", "sim-1") is the catalogue createSession gives every
// new session.
JSONValue SimWorld::modelCatalogue(const QString &provider, const QString &model)
{
    const JSONValue current = JSONValue::object({{u"provider"_s, provider}, {u"model"_s, model}});
    const JSONValue modelEntry = JSONValue::object({{u"id"_s, model}, {u"name"_s, model}});
    const JSONValue group =
        JSONValue::object({{u"id"_s, provider}, {u"name"_s, provider}, {u"models"_s, JSONValue::array({modelEntry})}});
    return JSONValue::object({{u"current"_s, current},
                              {u"routable"_s, true},
                              {u"groups"_s, JSONValue::array({group})},
                              {u"failures"_s, JSONValue::array(JSONValue::Elements{})}});
}

// The four counters are always present; each optional timing is included only when set.
JSONValue SimWorld::sessionStats(const RunStats &stats)
{
    JSONValue::Members m{{u"turns"_s, JSONValue(stats.turns)},
                         {u"steps"_s, JSONValue(stats.steps)},
                         {u"llmMs"_s, JSONValue(stats.llmMs)},
                         {u"toolMs"_s, JSONValue(stats.toolMs)}};
    addIfSet(m, u"ttftMs"_s, stats.ttftMs);
    addIfSet(m, u"ttftSteps"_s, stats.ttftSteps);
    addIfSet(m, u"decodeMs"_s, stats.decodeMs);
    addIfSet(m, u"decodeTokens"_s, stats.decodeTokens);
    return JSONValue::object(std::move(m));
}

JSONValue SimWorld::tokenUsage(const TokenUsage &usage)
{
    JSONValue::Members m{{u"inputTokens"_s, JSONValue(usage.inputTokens)},
                         {u"outputTokens"_s, JSONValue(usage.outputTokens)}};
    addIfSet(m, u"cacheReadTokens"_s, usage.cacheReadTokens);
    addIfSet(m, u"reasoningTokens"_s, usage.reasoningTokens);
    return JSONValue::object(std::move(m));
}

// The four core fields are always present.
JSONValue SimWorld::sessionValue(const Session &session) const
{
    JSONValue::Members members{{u"sessionId"_s, session.id},
                               {u"updatedAt"_s, session.updatedAt},
                               {u"running"_s, session.running},
                               {u"blank"_s, session.blank}};
    addIfSet(members, u"parentSessionId"_s, session.parentSessionId);
    addIfSet(members, u"origin"_s, session.origin);
    addIfSet(members, u"cwd"_s, session.cwd);
    addIfSet(members, u"agentPreset"_s, session.agentPreset);
    // The title is not sent as a plain field but as a projection. Its asOfSeq is the session log's
    // last sequence number at the time the list is built.
    if (session.title) {
        const JSONValue values = JSONValue::object({{names::titleProjection.toString(), *session.title}});
        members.emplace_back(u"projections"_s, JSONValue::object({{u"asOfSeq"_s, JSONValue(m_logs.lastSeq(session.id))},
                                                                  {u"values"_s, values}}));
    }
    return JSONValue::object(std::move(members));
}

// The timestamps are fixed strings, so every workspace reports the same creation and update time.
JSONValue SimWorld::workspaceValue(const Workspace &w) const
{
    return JSONValue::object({{u"workspaceId"_s, w.id},
                              {u"path"_s, w.path},
                              {u"title"_s, w.title},
                              {u"sessionIds"_s, stringArray(w.sessionIds)},
                              {u"createdAt"_s, u"2026-01-01T00:00:00Z"_s},
                              {u"updatedAt"_s, u"2026-01-01T00:00:00Z"_s}});
}

// Sessions are listed in m_sessions order, which is the order of their latest addSession.
JSONValue SimWorld::sessionListValue() const
{
    JSONValue::Elements items;
    for (const Session &session : m_sessions)
        items.push_back(sessionValue(session));
    return JSONValue::object({{u"items"_s, JSONValue::array(std::move(items))}});
}

// The archived ids travel next to the workspaces. They come from setArchived or
// workspace.archiveSession.
JSONValue SimWorld::workspaceListValue() const
{
    JSONValue::Elements items;
    for (const Workspace &w : m_workspaces)
        items.push_back(workspaceValue(w));
    return JSONValue::object(
        {{u"items"_s, JSONValue::array(std::move(items))}, {u"archivedSessionIds"_s, stringArray(m_archived)}});
}

// ---- Frames ---------------------------------------------------------------------------------

QString SimWorld::pushProjection(const QString &sessionId, const QString &key, std::optional<JSONValue> value)
{
    // With no value, the frame carries only sessionId and key, and the "value" member is left out
    // entirely.
    JSONValue::Members members{{u"sessionId"_s, sessionId}, {u"key"_s, key}};
    if (value)
        members.emplace_back(u"value"_s, std::move(*value));
    return m_host->pushFrame(Stream::Mux, u"session/projection"_s, JSONValue::object(std::move(members)));
}

QString SimWorld::pushQueue(const QString &sessionId, std::optional<JSONValue> items)
{
    JSONValue::Members members{{u"sessionId"_s, sessionId}};
    if (items)
        members.emplace_back(u"items"_s, std::move(*items));
    return m_host->pushFrame(Stream::Mux, u"session/queue"_s, JSONValue::object(std::move(members)));
}

QString SimWorld::pushJobs(const QString &sessionId, JSONValue jobs)
{
    return m_host->pushFrame(Stream::Mux, names::jobsFrameMethod.toString(),
                             JSONValue::object({{u"sessionId"_s, sessionId}, {u"jobs"_s, std::move(jobs)}}));
}

// Removes every pending entry with that rpcId. Approvals and questions share this one list.
void SimWorld::forgetPending(const QString &rpcId)
{
    m_pendingRequests.removeIf([&](const PendingRequest &pending) { return pending.rpcId == rpcId; });
}

// Asking again with the same rpcId clears its answered mark, so it can be answered once more. It
// also drops the older pending entry, so a joining stream gets it only once.
QString SimWorld::pushApprovalRequested(const QString &rpcId, JSONValue payload)
{
    m_answeredRpcIds.remove(rpcId);
    forgetPending(rpcId);
    m_pendingRequests.append({rpcId, u"approval/requested"_s, payload});
    return m_host->pushFrame(Stream::Mux, u"approval/requested"_s, std::move(payload), rpcId);
}

// Pending approvals are matched by the approvalId inside their payload rather than by rpcId,
// because the resolution frame names only the approval. Entries for questions are never removed
// here.
QString SimWorld::pushApprovalResolved(const QString &sessionId, const QString &approvalId)
{
    m_pendingRequests.removeIf([&](const PendingRequest &pending) {
        const JSONValue *id = pending.payload.find(u"approvalId");
        return pending.method == u"approval/requested" && id && id->string() == approvalId;
    });
    return m_host->pushFrame(Stream::Mux, u"approval/resolved"_s,
                             JSONValue::object({{u"sessionId"_s, sessionId}, {u"approvalId"_s, approvalId}}));
}

QString SimWorld::pushQuestionRequested(const QString &rpcId, JSONValue payload)
{
    m_answeredRpcIds.remove(rpcId);
    forgetPending(rpcId);
    m_pendingRequests.append({rpcId, u"question/requested"_s, payload});
    return m_host->pushFrame(Stream::Mux, u"question/requested"_s, std::move(payload), rpcId);
}

// Questions are keyed by rpcId, so the pending entry is dropped directly.
QString SimWorld::pushQuestionResolved(const QString &questionRpcId)
{
    forgetPending(questionRpcId);
    return m_host->pushFrame(Stream::Mux, u"question/resolved"_s,
                             JSONValue::object({{u"questionRpcId"_s, questionRpcId}}));
}

// Records the running flag before pushing, so a session.list answered after this frame agrees with
// it.
QString SimWorld::pushSessionStatus(const QString &sessionId, bool running)
{
    setRunning(sessionId, running);
    return m_host->pushFrame(Stream::Host, u"host/session-status"_s,
                             JSONValue::object({{u"sessionId"_s, sessionId}, {u"running"_s, running}}));
}

// The function-local static is built once on first use and shared by every world.
const QStringList &SimWorld::listChangeMethods()
{
    static const QStringList methods = {
        u"host/session-added"_s,     u"host/session-removed"_s,         u"host/workspace-changed"_s,
        u"host/workspace-removed"_s, u"host/workspace-order-changed"_s, u"host/archived-sessions-changed"_s,
    };
    return methods;
}

QString SimWorld::pushListChange(const QString &method, JSONValue payload)
{
    return m_host->pushFrame(Stream::Host, method, std::move(payload));
}

QString SimWorld::pushAgentError(JSONValue payload)
{
    return m_host->pushFrame(Stream::Host, u"host/agent-error"_s, std::move(payload));
}

QString SimWorld::pushRemoteEvent(const QString &event)
{
    return m_host->pushFrame(Stream::Host, u"host/remote-event"_s, JSONValue::object({{u"event"_s, event}}));
}

QString SimWorld::pushStreamError(JSONValue error)
{
    return m_host->pushFrame(Stream::Mux, u"stream/error"_s, JSONValue::object({{u"error"_s, std::move(error)}}));
}

// Returns a pointer into m_workspaces, or null for an unknown id. Any later append or removal may
// invalidate the pointer.
const SimWorld::Workspace *SimWorld::workspace(const QString &id) const
{
    for (const Workspace &w : m_workspaces) {
        if (w.id == id)
            return &w;
    }
    return nullptr;
}

// Same lookup over sessions. addSession and removeSession can invalidate the returned pointer.
const SimWorld::Session *SimWorld::session(const QString &id) const
{
    for (const Session &s : m_sessions) {
        if (s.id == id)
            return &s;
    }
    return nullptr;
}

// Attachments are keyed "sessionId/attachmentId", the same key the session.attachment handler
// builds from its request. A second call with the same key replaces the first.
void SimWorld::setAttachment(const QString &sessionId, JSONValue attachmentRef, QString base64)
{
    const QString key = sessionId + u'/' + stringOf(attachmentRef, u"attachmentId");
    m_attachments.insert(key, {std::move(attachmentRef), std::move(base64)});
}

// Adding a namespace again replaces its schema, value, applies word and secrets, and resets its
// revision to 1.
void SimWorld::addSettingsNamespace(const QString &ns, JSONValue schema, JSONValue value, QString applies,
                                    JSONValue secrets)
{
    m_settings.insert_or_assign(ns, std::pair{std::move(schema), std::move(value)});
    m_settingsRevisions.insert(ns, 1);
    m_settingsDetails.insert(ns, {std::move(applies), std::move(secrets)});
}

std::optional<JSONValue> SimWorld::settingsValue(const QString &ns) const
{
    const auto it = m_settings.find(ns);
    return it == m_settings.end() ? std::nullopt : std::optional<JSONValue>(it->second.second);
}

// An unknown namespace reports revision 0.
qint64 SimWorld::settingsRevision(const QString &ns) const
{
    return m_settingsRevisions.value(ns);
}

namespace {

// What the host shows in place of each stored secret.
const JSONValue &secretMask()
{
    static const JSONValue mask(u"••••••"_s);
    return mask;
}

} // namespace

// m_settings.at throws for an unknown namespace, so only namespaces already added may be passed.
// Both "value" and "user" carry the same masked copy.
JSONValue SimWorld::settingsNamespaceValue(const QString &ns) const
{
    const auto &[schema, value] = m_settings.at(ns);
    const auto &[applies, secrets] = m_settingsDetails.value(ns);
    // Like the host, never hand out a stored secret: its place shows a mask.
    const JSONValue shown = maskedSettings(value, secrets, secretMask());
    return JSONValue::object({{u"ns"_s, ns},
                              {u"schema"_s, schema},
                              {u"value"_s, shown},
                              {u"user"_s, shown},
                              {u"applies"_s, applies},
                              {u"secrets"_s, secrets},
                              {u"revision"_s, JSONValue(m_settingsRevisions.value(ns))}});
}

// Precondition: ns is already in m_settings. The patch is compared against what the client was
// shown, the masked value, so a slot that still holds the mask keeps its stored secret. A secrets
// entry that is not an array is treated as having no slots and is left unchanged.
void SimWorld::applySettingsPatch(const QString &ns, const JSONValue &patch)
{
    JSONValue &stored = m_settings.at(ns).second;
    JSONValue &secrets = m_settingsDetails[ns].second;
    const JSONValue slots = secrets.isArray() ? secrets : JSONValue::array(JSONValue::Elements{});
    SettingsReplacement replaced = replaceSettings(stored, maskedSettings(stored, slots, secretMask()), slots, patch);
    stored = std::move(replaced.value);
    if (secrets.isArray())
        secrets = std::move(replaced.secrets);
}

// A configured credential has a source, an unconfigured one has std::nullopt. writable adds the
// name to, or removes it from, the read-only set that credentials.set and credentials.unset check.
void SimWorld::setCredential(const QString &name, std::optional<QString> source, bool writable)
{
    m_credentials.insert(name, std::move(source));
    if (writable)
        m_readOnlyCredentials.remove(name);
    else
        m_readOnlyCredentials.insert(name);
}

// Unknown names and known but unconfigured ones both report false.
bool SimWorld::credentialConfigured(const QString &name) const
{
    return m_credentials.value(name).has_value();
}

// Returns the preset last accepted by a "/permission" command for that agent, or nullopt when none
// was accepted.
std::optional<QString> SimWorld::permissionPreset(const QString &agentId) const
{
    const auto it = m_currentPresets.constFind(agentId);
    return it == m_currentPresets.cend() ? std::nullopt : std::optional<QString>(*it);
}

} // namespace nbd::sim
