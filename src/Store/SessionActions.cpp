// Actions within a session: one remote call each, a fixed payload built on the main thread
// before the first await, and a fixed reading of the outcome.
#include "Store/SessionActions.h"

#include "Connection/ConnectionController.h"
#include "Domain/BidiIsolate.h"
#include "Domain/Graphemes.h"
#include "Domain/ProtocolNames.h"
#include "Session/SessionModel.h"
#include "Store/SessionSelection.h"
#include "Store/StoreErrors.h"

#include <QPointer>
#include <QTimeZone>

using namespace Qt::StringLiterals;

namespace nbd {

namespace {

using AliveToken = std::weak_ptr<const bool>;

} // namespace

// Holds the connection, errors and selection as plain pointers without owning them. Coroutines
// that need members after an await check the alive token and a QPointer to this before using them.
SessionActions::SessionActions(std::weak_ptr<const bool> alive, ConnectionController *connection, StoreErrors *errors,
                               const SessionSelection *selection, QObject *parent)
    : QObject(parent)
    , m_alive(std::move(alive))
    , m_connection(connection)
    , m_errors(errors)
    , m_selection(selection)
{
}

SessionActions::~SessionActions()
{
    // Cancelling the shared export token ends every exportSession download still linked to it.
    m_exportsCancel.cancel();
}

// ---- Wire shapes --------------------------------------------------------------------------

JSONValue SessionActions::promptContent(const QString &text)
{
    // Example: "hi" becomes [{"type":"text","text":"hi"}], a one-block content array used by
    // prompts and queue edits.
    const JSONValue block = JSONValue::object({{u"type"_s, u"text"_s}, {u"text"_s, text}});
    return JSONValue::array({block});
}

QString SessionActions::clientTimeZone()
{
    const QByteArray id = QTimeZone::systemTimeZoneId();
    // An empty system identifier falls back to "UTC", so the payload always carries a zone name.
    return id.isEmpty() ? u"UTC"_s : QString::fromUtf8(id);
}

QString SessionActions::exportFileName(const std::optional<QString> &title, const QString &sessionId)
{
    // Only a missing title becomes "session"; an empty title gives an empty segment, as in
    // "nbd--12345678.zip". Example: title "a/b" with id "1234567890" gives "nbd-a-b-12345678.zip".
    const QString raw = title.value_or(u"session"_s);
    // The name goes to a save panel as a single path component: a separator, NUL or any
    // other control character would cut it, nest it or make it unwritable. Direction
    // controls are dropped: unseen, they would show the name's end (the .zip) elsewhere.
    QString segment;
    segment.reserve(raw.size());
    // Walks UTF-16 code units; direction controls are removed entirely, while '/', C0 controls and
    // DEL are replaced by '-'.
    for (const QChar c : raw) {
        const char16_t u = c.unicode();
        if (text::isDirectionControl(u))
            continue;
        segment.append(c == u'/' || u < 0x20 || u == 0x7f ? u'-' : c);
    }
    return u"nbd-"_s + segment + u'-' + Graphemes::prefix(sessionId, 8) + u".zip"_s;
}

// ---- Prompts and the queue ----------------------------------------------------------------

QCoro::Task<bool> SessionActions::sendPrompt(QString text)
{
    // Without a selected session or a live connection this returns false without a message. With a
    // subagent selected, only a continuable one whose parent is available gets subagent.prompt;
    // any other subagent gets the read-only message. Otherwise the text goes to the selected
    // session in queue mode.
    const SessionSelection *selection = m_selection;
    if (!selection->selectedSessionId())
        co_return false;
    const std::optional<WireClient> client = m_connection->wire();
    if (!client)
        co_return false;
    const JSONValue content = promptContent(text);
    if (selection->selectedSubagent()) {
        const SelectedSubagent &subagent = *selection->selectedSubagent();
        if (subagent.address.mode == names::continuableMode && subagent.parentAvailable) {
            const JSONValue payload = JSONValue::object({
                {u"parentSessionId"_s, subagent.address.parentSessionId},
                {u"childSessionId"_s, subagent.address.childSessionId},
                {u"mode"_s, names::continuableMode.toString()},
                {u"content"_s, content},
                {u"clientTimeZone"_s, clientTimeZone()},
            });
            co_return co_await runSubagentPrompt(*client, payload);
        }
        m_errors->setTransientError(u"此子代理当前只读"_s);
        co_return false;
    }
    co_return co_await sendPrompt(content, *selection->selectedSessionId(), *client);
}

// Targets the given session directly, whatever is selected, including a subagent; a missing
// connection gives false with no message.
QCoro::Task<bool> SessionActions::sendPrompt(QString text, QString sessionId)
{
    const std::optional<WireClient> client = m_connection->wire();
    if (!client)
        co_return false;
    co_return co_await sendPrompt(promptContent(text), sessionId, *client);
}

QCoro::Task<bool> SessionActions::sendPrompt(JSONValue content, QString sessionId, WireClient client)
{
    // Every session prompt is sent in "queue" mode with the client's time zone.
    const JSONValue payload = JSONValue::object({
        {u"sessionId"_s, sessionId},
        {u"mode"_s, u"queue"_s},
        {u"content"_s, content},
        {u"clientTimeZone"_s, clientTimeZone()},
    });
    co_return co_await runSendPrompt(client, payload);
}

// m_errors is copied before the await. A reply that arrives but has accepted false gets its own
// message; true means a reply arrived and was accepted.
QCoro::Task<bool> SessionActions::runSendPrompt(WireClient client, JSONValue payload)
{
    StoreErrors *errors = m_errors;
    const auto reply =
        co_await errors->callReporting<SessionPromptValue>(client, u"session.prompt"_s, payload, u"发送失败："_s);
    // The message itself arrives as the host's echo: nothing is added here.
    if (reply && !reply->accepted)
        errors->setTransientError(u"主机未接受该消息"_s);
    co_return reply && reply->accepted;
}

QCoro::Task<bool> SessionActions::runSubagentPrompt(WireClient client, JSONValue payload)
{
    // Unlike session prompts, any decoded reply counts as taken; no accepted flag is checked.
    const auto reply =
        co_await m_errors->callReporting<SubagentPromptValue>(client, u"subagent.prompt"_s, payload, u"发送失败："_s);
    co_return reply.has_value();
}

void SessionActions::keepUnsentPrompt(const QString &sessionId, const QString &text, qint64 order)
{
    // Empty text is not kept and emits no signal.
    if (text.isEmpty())
        return;
    QList<UnsentPrompt> &kept = m_unsentPrompts[sessionId];
    // upper_bound keeps each list in ascending order, and an equal order goes after the ones
    // already there. Example: kept orders [2, 5]; inserting 3 gives [2, 3, 5], and inserting 5
    // gives [2, 3, 5, 5(new)].
    const auto place = std::upper_bound(kept.begin(), kept.end(), order,
                                        [](qint64 o, const UnsentPrompt &prompt) { return o < prompt.order; });
    kept.insert(place, UnsentPrompt{order, text});
    Q_EMIT unsentPromptKept(sessionId);
}

QList<UnsentPrompt> SessionActions::takeUnsentPrompts(const QString &sessionId)
{
    // take removes the session's entry, so a second call returns an empty list.
    return m_unsentPrompts.take(sessionId);
}

QCoro::Task<bool> SessionActions::editQueuedMessage(QString itemId, QString text)
{
    // The edit awaits the queue result; remove and steer below drop their task, so their outcome
    // is seen only through reported errors.
    const JSONValue action = JSONValue::object({{u"kind"_s, u"edit"_s}, {u"content"_s, promptContent(text)}});
    co_return co_await updateQueue(itemId, action);
}

void SessionActions::removeQueuedMessage(const QString &itemId)
{
    updateQueue(itemId, JSONValue::object({{u"kind"_s, u"remove"_s}}));
}

void SessionActions::steerQueuedMessage(const QString &itemId)
{
    updateQueue(itemId, JSONValue::object({{u"kind"_s, u"steer"_s}}));
}

QCoro::Task<bool> SessionActions::updateQueue(QString itemId, JSONValue action)
{
    // The queue shown belongs to the top-level session, not to a subagent in its place.
    const SessionSelection *selection = m_selection;
    // A selected subagent or no selected session returns false silently; only a missing connection
    // is reported.
    if (selection->selectedSubagent() || !selection->selectedSessionId())
        co_return false;
    const std::optional<WireClient> client = m_connection->wire();
    if (!client) {
        m_errors->setTransientError(u"队列操作失败：尚未连接到 Host"_s);
        co_return false;
    }
    const JSONValue payload = JSONValue::object({
        {u"sessionId"_s, *selection->selectedSessionId()},
        {u"itemId"_s, itemId},
        {u"action"_s, action},
    });
    co_return co_await runUpdateQueue(*client, payload);
}

QCoro::Task<bool> SessionActions::runUpdateQueue(WireClient client, JSONValue payload)
{
    StoreErrors *errors = m_errors;
    // Same reading as runSendPrompt: the result is true only when a reply arrived and was
    // accepted, and a refusal gets its own message.
    const auto reply = co_await errors->callReporting<SessionUpdateQueueValue>(client, u"session.updateQueue"_s,
                                                                               payload, u"队列操作失败："_s);
    if (reply && !reply->accepted)
        errors->setTransientError(u"主机未接受队列操作"_s);
    co_return reply && reply->accepted;
}

// ---- Cancelling, goals and the model --------------------------------------------------------

void SessionActions::cancelCurrentSession()
{
    const SessionSelection *selection = m_selection;
    if (!selection->selectedSessionId())
        return;
    const std::optional<WireClient> client = m_connection->wire();
    if (!client) {
        m_errors->setTransientError(u"停止失败：尚未连接到 Host"_s);
        return;
    }
    // A continuable subagent is interrupted through its parent and child ids; unlike sendPrompt,
    // parentAvailable is not checked here.
    if (selection->selectedSubagent() && selection->selectedSubagent()->address.mode == names::continuableMode) {
        const SubagentAddress &address = selection->selectedSubagent()->address;
        const JSONValue payload = JSONValue::object({
            {u"parentSessionId"_s, address.parentSessionId},
            {u"childSessionId"_s, address.childSessionId},
            {u"mode"_s, names::continuableMode.toString()},
        });
        m_errors->runReporting(*client, u"subagent.interrupt"_s, payload, u"停止失败："_s);
        return;
    }
    // Without a continuable subagent, the selected session itself is cancelled.
    cancelSession(*selection->selectedSessionId(), *client);
}

void SessionActions::cancelSession(const QString &sessionId)
{
    // Cancels the given session regardless of selection; no connection gives the stop-failure
    // message.
    const std::optional<WireClient> client = m_connection->wire();
    if (!client) {
        m_errors->setTransientError(u"停止失败：尚未连接到 Host"_s);
        return;
    }
    cancelSession(sessionId, *client);
}

void SessionActions::cancelSession(const QString &sessionId, const WireClient &client)
{
    // What the host did shows in the session's frames; a stop that did not reach it says so.
    m_errors->runReporting(client, u"session.cancel"_s, JSONValue::object({{u"sessionId"_s, sessionId}}),
                           u"停止失败："_s);
}

// Unknown actions get a generic prefix, so any "goal." method still reports with a readable
// message.
QString SessionActions::goalFailurePrefix(const QString &action)
{
    if (action == u"edit")
        return u"目标未更新："_s;
    if (action == u"pause")
        return u"暂停目标失败："_s;
    if (action == u"resume")
        return u"恢复目标失败："_s;
    if (action == u"clear")
        return u"清除目标失败："_s;
    return u"目标操作失败："_s;
}

// Payload example: action "pause", session "s", ref {"g1", 3} gives method "goal.pause" with
// {"sessionId":"s","ref":{"id":"g1","revision":3}}. The objective is added under
// names::goalActionObjectiveKey only when given.
QCoro::Task<bool> SessionActions::goalAction(QString action, QString sessionId, std::optional<GoalRef> ref,
                                             std::optional<QString> objective)
{
    const std::optional<WireClient> client = m_connection->wire();
    if (!client) {
        m_errors->setTransientError(goalFailurePrefix(action) + u"尚未连接到 Host"_s);
        co_return false;
    }
    JSONValue payload = JSONValue::object({{u"sessionId"_s, sessionId}});
    if (ref) {
        // with returns a new value, so the payload is reassigned at each step.
        payload = payload.with(u"ref"_s, JSONValue::object({{u"id"_s, ref->id}, {u"revision"_s, ref->revision}}));
    }
    if (objective)
        payload = payload.with(names::goalActionObjectiveKey.toString(), *objective);
    // The goal shown changes only when the host's goal frames arrive.
    co_return co_await m_errors->runReporting(*client, u"goal."_s + action, payload, goalFailurePrefix(action));
}

void SessionActions::selectModel(const QString &provider, const QString &model, std::optional<QString> reasoningEffort)
{
    const SessionSelection *selection = m_selection;
    // Same guard as the queue: subagents and an empty selection are ignored silently.
    if (selection->selectedSubagent() || !selection->selectedSessionId())
        return;
    const std::optional<WireClient> client = m_connection->wire();
    if (!client) {
        m_errors->setTransientError(u"切换模型失败：尚未连接到 Host"_s);
        return;
    }
    JSONValue payload = JSONValue::object({
        {u"sessionId"_s, *selection->selectedSessionId()},
        {u"provider"_s, provider},
        {u"model"_s, model},
    });
    if (reasoningEffort)
        payload = payload.with(u"reasoningEffort"_s, *reasoningEffort);
    // The model shown changes only when the host's frames say so.
    m_errors->runReporting(*client, u"session.selectModel"_s, payload, u"切换模型失败："_s);
}

// Sends the slash command "/permission <preset>" for agentId through commands/execute. The
// exception is captured rather than reported in the handler, so the liveness check runs before any
// message. A nullopt reply means the host offers no such command. Only a result kind of "success"
// returns true; any other kind is reported with the host's text or a default.
QCoro::Task<bool> SessionActions::selectPermissionPreset(QString preset, QString agentId)
{
    QPointer<SessionActions> self(this);
    const AliveToken alive = m_alive;
    StoreErrors *errors = m_errors;
    const std::optional<WireClient> client = m_connection->wire();
    if (!client) {
        errors->setTransientError(u"权限切换失败：尚未连接到 Host"_s);
        co_return false;
    }
    const JSONValue arguments = JSONValue::object({{u"agentId"_s, agentId}, {u"line"_s, u"/permission "_s + preset}});
    std::optional<CommandExecutionValue> execution;
    std::exception_ptr failure;
    try {
        execution = co_await client->callRemote<std::optional<CommandExecutionValue>>(u"commands/execute"_s, arguments);
    } catch (...) {
        failure = std::current_exception();
    }
    // If the store or this object went away during the call, it ends with false and no message.
    if (alive.expired() || !self)
        co_return false;
    if (failure) {
        errors->reportFailure(u"权限切换失败："_s, failure);
        co_return false;
    }
    if (!execution) {
        errors->setTransientError(u"权限切换失败：当前 Host 未提供 /permission 命令"_s);
        co_return false;
    }
    if (execution->result.kind == u"success")
        co_return true;
    errors->setTransientError(u"权限切换失败："_s + execution->result.text.value_or(u"Host 拒绝了该权限模式"_s));
    co_return false;
}

// ---- Attachments and export ---------------------------------------------------------------

QCoro::Task<std::optional<QByteArray>> SessionActions::imageData(QString sessionId, QString attachmentId)
{
    // Looks in the cache under "<session>/<attachment>" before checking the connection, so cached
    // bytes return even while disconnected. A failed call returns nothing without reporting. Bytes
    // are cached only while this object is alive, but they are returned either way.
    QPointer<SessionActions> self(this);
    const AliveToken alive = m_alive;
    const QString key = sessionId + u'/' + attachmentId;
    if (const auto cached = m_imageCache.constFind(key); cached != m_imageCache.cend())
        co_return *cached;
    const std::optional<WireClient> client = m_connection->wire();
    if (!client)
        co_return std::nullopt;
    const JSONValue payload = JSONValue::object({{u"sessionId"_s, sessionId}, {u"attachmentId"_s, attachmentId}});
    std::optional<SessionAttachmentValue> value;
    try {
        value = co_await client->call<SessionAttachmentValue>(u"session.attachment"_s, payload);
    } catch (...) {
        co_return std::nullopt;
    }
    // Text that is not plain Base64 is not cached: the next look-up fetches it again.
    std::optional<QByteArray> bytes = value->imageData();
    if (!bytes)
        co_return std::nullopt;
    if (!alive.expired() && self)
        m_imageCache.insert(key, *bytes);
    co_return bytes;
}

// Cancels the current downloads, then installs a fresh token so exports started later do not begin
// cancelled.
void SessionActions::cancelExports()
{
    m_exportsCancel.cancel();
    m_exportsCancel = CancelToken();
}

// A download of its own is created, cancelled at once if the caller's token or the store's export
// token already is, and linked to both for later cancellations. Both links are removed after the
// download however it ended. A cancelled download returns nothing with no message even if the
// archive arrived. Otherwise a missing archive is reported once with the captured failure.
QCoro::Task<std::optional<SessionExport>> SessionActions::exportSession(QString sessionId, CancelToken cancel)
{
    QPointer<SessionActions> self(this);
    const AliveToken alive = m_alive;
    const std::optional<WireClient> client = m_connection->wire();
    if (!client)
        co_return std::nullopt;
    // Ends with the caller's cancellation or with the connection, whichever comes first.
    const CancelToken download;
    // Taken before the await, this copy keeps the download linked to the token that cancelExports
    // cancels, even after the member is replaced.
    const CancelToken exports = m_exportsCancel;
    if (cancel.isCancelled() || exports.isCancelled())
        download.cancel();
    const QMetaObject::Connection byCaller = QObject::connect(cancel.notifier(), &CancelState::cancelRequested,
                                                              download.notifier(), [download] { download.cancel(); });
    const QMetaObject::Connection byStore = QObject::connect(exports.notifier(), &CancelState::cancelRequested,
                                                             download.notifier(), [download] { download.cancel(); });
    std::optional<QByteArray> archive;
    std::exception_ptr failure;
    try {
        archive = co_await client->downloadSessionLog(sessionId, download);
    } catch (...) {
        failure = std::current_exception();
    }
    QObject::disconnect(byCaller);
    QObject::disconnect(byStore);
    if (alive.expired() || !self || download.isCancelled())
        co_return std::nullopt;
    if (!archive) {
        m_errors->reportFailure(u"导出失败："_s, failure);
        co_return std::nullopt;
    }
    // The title as it is when the archive has arrived.
    std::optional<QString> title;
    // The title is read after the download, so a rename during it is reflected; a session with no
    // model gets the "session" name.
    if (const std::shared_ptr<SessionModel> model = m_selection->sessionModel(sessionId))
        title = model->title();
    co_return SessionExport{std::move(*archive), exportFileName(title, sessionId)};
}

} // namespace nbd
