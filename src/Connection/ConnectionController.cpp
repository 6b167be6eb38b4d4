#include "Connection/ConnectionController.h"

#include "Base/LogCategories.h"
#include "Domain/ProtocolNames.h"
#include "Wire/WireErrors.h"
#include "Wire/WireSession.h"

#include <QTimer>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

QString ConnectionPhase::label() const
{
    switch (m_kind) {
    case Kind::Disconnected:
        return u"未连接"_s;
    case Kind::Connecting:
        return u"连接中…"_s;
    case Kind::Ready:
        return names::connectedLabel.toString();
    case Kind::Reconnecting:
        return u"重连中…"_s;
    case Kind::Failed:
        return u"连接失败："_s + m_message;
    }
    return {};
}

ConnectionController::ConnectionController(QObject *parent)
    : QObject(parent)
    , m_session(new WireSession(this))
{
    m_session->setGated(true);
}

ConnectionController::~ConnectionController()
{
    m_alive.reset();
    const auto streams = findChildren<EventStream *>(Qt::FindDirectChildrenOnly);
    for (EventStream *stream : streams) {
        stream->QObject::disconnect(this);
        stream->cancel();
    }
    // A pending "host.describe" is aborted here, while every member still lives, rather
    // than when the session (a child) goes after them: the attempt resumes at once, sees
    // the controller going and ends without a phase.
    m_session->gate()->shut();
    m_session->invalidate();
    m_shouldStayConnected = false;
}

QUrl ConnectionController::streamURL(const QUrl &baseURL, QStringView path)
{
    QUrl url = baseURL;
    if (url.scheme() == u"http"_s)
        url.setScheme(u"ws"_s);
    else if (url.scheme() == u"https"_s)
        url.setScheme(u"wss"_s);
    // A base ending in "/" must not give "//api/…", which the host does not serve: the
    // controller would reconnect to it forever.
    return appendingPath(url, path.toString());
}

QString ConnectionController::refusedAddressMessage(const QUrl &url)
{
    return u"其他用户的进程正在此地址监听，未连接："_s + url.toString();
}

bool ConnectionController::holdsHost() const
{
    return m_phase.isConnected() && m_session->gate()->holds(m_attempt);
}

void ConnectionController::setPhase(const ConnectionPhase &phase)
{
    // The gate follows the phase before anyone hears of it: a host lost, refused or gone
    // stops every request at once. An attempt under way opens nothing (startConnection()).
    if (phase.kind() == ConnectionPhase::Kind::Ready)
        m_session->gate()->open(m_attempt);
    else if (phase.kind() != ConnectionPhase::Kind::Connecting)
        m_session->gate()->shut();
    if (m_phase == phase)
        return;
    m_phase = phase;
    // The label already carries a failure's message; the address never its user part.
    qCInfo(lcConnection).noquote() << "phase:" << phase.label().left(300) << "at"
                                   << (m_currentURL ? m_currentURL->toString(QUrl::RemoveUserInfo) : u"-"_s);
    Q_EMIT phaseChanged();
}

void ConnectionController::setHostDescription(std::optional<HostDescription> description)
{
    if (m_hostDescription == description)
        return;
    m_hostDescription = std::move(description);
    Q_EMIT hostDescriptionChanged();
}

void ConnectionController::setWire(std::optional<WireClient> wire)
{
    // Always announced: a new client for the same address is still a new client.
    m_wire = std::move(wire);
    Q_EMIT wireChanged();
}

void ConnectionController::setCurrentURL(std::optional<QUrl> url)
{
    if (m_currentURL == url)
        return;
    m_currentURL = std::move(url);
    Q_EMIT baseURLChanged();
}

void ConnectionController::connectTo(QUrl url, QString launchFailure)
{
    m_launchFailure = std::move(launchFailure);
    setCurrentURL(std::move(url));
    m_shouldStayConnected = true;
    // A reconnect still pending belongs to the connection this one replaces.
    cancelReconnects();
    startConnection();
}

void ConnectionController::markConnecting()
{
    m_session->gate()->shut();
    setPhase(ConnectionPhase::connecting());
}

void ConnectionController::fail(QString message)
{
    setPhase(ConnectionPhase::failed(std::move(message)));
}

void ConnectionController::abandon(QString message)
{
    m_shouldStayConnected = false;
    cancelReconnects();
    cancelStreams();
    setPhase(ConnectionPhase::failed(std::move(message)));
}

void ConnectionController::disconnect()
{
    m_shouldStayConnected = false;
    m_launchFailure.clear();
    setCurrentURL(std::nullopt);
    cancelReconnects();
    cancelStreams();
    m_mux = nullptr;
    m_host = nullptr;
    m_attachedBefore = false;
    setWire(std::nullopt);
    setHostDescription(std::nullopt);
    setPhase(ConnectionPhase::disconnected());
}

void ConnectionController::startConnection(bool reconnecting)
{
    if (!m_currentURL)
        return;
    const QUrl url = *m_currentURL;
    if (reconnecting) {
        // A frame the host sent once and will not send again (a question) may still wait in
        // a backlog or be on its way: the streams go on reading and handing on, and the new
        // ones hand on nothing before them. One that never opened has read nothing.
        m_mux = nullptr;
        m_host = nullptr;
        for (StreamChain *chain : {&m_muxChain, &m_hostChain}) {
            for (auto it = chain->links.begin(); it != chain->links.end();) {
                if (it->stream && !it->stream->hasOpened()) {
                    EventStream *unopened = it->stream;
                    unopened->QObject::disconnect(this);
                    unopened->cancel();
                    unopened->deleteLater();
                    it = chain->links.erase(it);
                } else {
                    ++it;
                }
            }
        }
    } else {
        cancelStreams();
    }
    m_streamsOpened = 0;
    const quint64 attempt = ++m_attempt;
    m_session->gate()->setPending(attempt);
    m_session->setConnectionCheck(m_connectionCheck ? attemptCheck(url, attempt) : ConnectionCheck());
    setPhase(ConnectionPhase::connecting());
    setWire(WireClient(url, m_session, attempt));
    describe(url, m_wire->verifying(), attempt);
    if (reconnecting) {
        // Links whose streams went meanwhile hand on what they held.
        advance(m_muxChain);
        advance(m_hostChain);
    }
}

ConnectionCheck ConnectionController::attemptCheck(const QUrl &url, quint64 attempt)
{
    return [check = m_connectionCheck, controller = QPointer(this), url, attempt](SocketPair pair) {
        return checkConnection(check, controller, url, attempt, pair);
    };
}

QCoro::Task<bool> ConnectionController::checkConnection(ConnectionCheck check,
                                                        QPointer<ConnectionController> controller, QUrl url,
                                                        quint64 attempt, SocketPair pair)
{
    bool accepted = false;
    try {
        accepted = co_await check(pair);
    } catch (const ConnectionGone &) {
        // Closed before its owner was seen (a drop, a cancelled call): refused, since nothing
        // vouches for it, but no sign of another user's listener. What it was for fails, and
        // a stream that ends so reconnects.
        co_return false;
    }
    if (!accepted && controller)
        controller->refuseConnection(url, attempt);
    co_return accepted;
}

void ConnectionController::refuseConnection(const QUrl &url, quint64 attempt)
{
    if (!m_alive || !m_shouldStayConnected || m_currentURL != url || attempt != m_attempt)
        return;
    abandon(refusedAddressMessage(url));
}

QCoro::Task<void> ConnectionController::describe(QUrl url, WireClient wire, quint64 attempt)
{
    const std::weak_ptr<const bool> alive = m_alive;
    std::optional<HostDescription> description;
    QString failure;
    if (m_addressCheck) {
        const AddressCheck check = m_addressCheck;
        const bool allowed = co_await check(url);
        if (alive.expired())
            co_return;
        if (!m_shouldStayConnected || m_currentURL != url || attempt != m_attempt)
            co_return;
        if (!allowed) {
            setPhase(ConnectionPhase::failed(refusedAddressMessage(url)));
            co_return;
        }
    }
    try {
        const JSONValue payload = JSONValue::emptyObject();
        const HostDescription answer = co_await wire.call<HostDescription>(u"host.describe"_s, payload);
        description = answer;
    } catch (const Error &error) {
        failure = error.description(); // an RpcError reads "<code>: <message>"
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    } catch (...) {
        failure = u"unknown error"_s;
    }
    if (alive.expired())
        co_return;
    // Dropped when the connection is no longer wanted, moved to another address, or a
    // later attempt has started.
    if (!m_shouldStayConnected || m_currentURL != url || attempt != m_attempt)
        co_return;
    if (!description) {
        // The fallback's refusal hides the real cause: the host that should have served.
        setPhase(ConnectionPhase::failed(m_launchFailure.isEmpty() ? failure : m_launchFailure));
        co_return;
    }
    setHostDescription(*description);
    if (openStreams(url))
        setPhase(ConnectionPhase::ready());
}

bool ConnectionController::openStreams(const QUrl &baseURL)
{
    const QUrl mux = streamURL(baseURL, u"api/events.mux");
    const QUrl host = streamURL(baseURL, u"api/events.host");
    if (!mux.isValid() || mux.isRelative() || !host.isValid() || host.isRelative()) {
        setPhase(ConnectionPhase::failed(u"invalid server URL"_s));
        return false;
    }
    cancelStream(m_mux);
    m_mux = openStream(mux, m_muxChain);
    cancelStream(m_host);
    m_host = openStream(host, m_hostChain);
    return true;
}

EventStream *ConnectionController::openStream(const QUrl &url, StreamChain &chain)
{
    EventStream *stream =
        m_streamClient.frames(url, this,
                              m_connectionCheck && m_currentURL ? attemptCheck(*m_currentURL, m_attempt)
                                                                : ConnectionCheck());
    ChainLink link;
    link.stream = stream;
    chain.links.push_back(std::move(link));
    const quint64 attempt = m_attempt;
    connect(stream, &EventStream::opened, this, [this, stream, attempt] { streamOpened(stream, attempt); });
    connect(stream, &EventStream::frameReceived, this,
            [this, stream](const ServerRequest &frame) { handleFrame(stream, frame); });
    connect(stream, &EventStream::ended, this,
            [this, stream](const std::optional<QString> &error) { handleStreamEnd(stream, error); });
    return stream;
}

void ConnectionController::cancelStream(QPointer<EventStream> &stream)
{
    // The handle stays: a cancelled stream ends quietly and deletes itself.
    if (stream)
        stream->cancel();
}

void ConnectionController::cancelStreams()
{
    // Forgotten first: a stream that ends now hands nothing on that another one held.
    for (StreamChain *chain : {&m_muxChain, &m_hostChain}) {
        chain->links.clear();
        chain->handed.clear();
        chain->handedOrder.clear();
        if (chain->limit)
            chain->limit->stop();
    }
    // Every stream still alive, those of earlier reconnects included.
    const auto streams = findChildren<EventStream *>(Qt::FindDirectChildrenOnly);
    for (EventStream *stream : streams)
        stream->cancel();
}

ConnectionController::StreamChain *ConnectionController::chainOf(EventStream *stream, qsizetype *index)
{
    for (StreamChain *chain : {&m_muxChain, &m_hostChain}) {
        for (qsizetype i = 0; i < qsizetype(chain->links.size()); ++i) {
            if (chain->links[size_t(i)].stream == stream) {
                if (index)
                    *index = i;
                return chain;
            }
        }
    }
    return nullptr;
}

void ConnectionController::streamOpened(EventStream *stream, quint64 attempt)
{
    if (attempt != m_attempt || (stream != m_mux && stream != m_host))
        return;
    if (++m_streamsOpened < 2 || !m_phase.isConnected())
        return;
    if (std::exchange(m_attachedBefore, true))
        Q_EMIT reattached();
}

void ConnectionController::handleFrame(EventStream *stream, const ServerRequest &frame)
{
    if (!m_shouldStayConnected) {
        stream->cancel();
        return;
    }
    qsizetype index = 0;
    StreamChain *chain = chainOf(stream, &index);
    if (!chain)
        return;
    const QString &id = frame.rpcId;
    if (!id.isEmpty() && chain->handed.contains(id)) {
        // An older stream handed this one on already: the host writes to both, and this one
        // carries the rest.
        if (index > 0)
            letGo(*chain, index);
        return;
    }
    if (index > 0) {
        ChainLink &link = chain->links[size_t(index)];
        link.held.push_back(HeldFrame{frame, stream->frameArrival()});
        if (!id.isEmpty())
            link.heldIds.insert(id);
        armHandOverLimit(*chain);
        return;
    }
    if (chain->limit && chain->limit->isActive())
        chain->limit->start(kHandOverLimitMs); // the oldest stream still reads
    const std::weak_ptr<const bool> alive = m_alive;
    handOn(*chain, frame, stream->frameArrival());
    if (alive.expired() || id.isEmpty())
        return;
    // A newer stream holds it too: everything before it on the older streams is handed on.
    for (qsizetype i = 1; i < qsizetype(chain->links.size()); ++i) {
        if (chain->links[size_t(i)].heldIds.contains(id)) {
            letGo(*chain, i);
            return;
        }
    }
}

void ConnectionController::handOn(StreamChain &chain, const ServerRequest &frame, quint64 arrival)
{
    if (!frame.rpcId.isEmpty()) {
        if (chain.handed.contains(frame.rpcId))
            return;
        rememberHanded(chain, frame.rpcId);
    }
    if (!m_frameHandler)
        return;
    // A copy: the handler may replace itself, or disconnect, while it runs.
    const FrameHandler handler = m_frameHandler;
    const std::optional<quint64> outer = std::exchange(m_frameArrival, arrival);
    const std::weak_ptr<const bool> alive = m_alive;
    handler(frame);
    if (!alive.expired())
        m_frameArrival = outer;
}

void ConnectionController::rememberHanded(StreamChain &chain, const QString &rpcId)
{
    chain.handed.insert(rpcId);
    chain.handedOrder.push_back(rpcId);
    while (qsizetype(chain.handedOrder.size()) > kHandedMemory) {
        chain.handed.remove(chain.handedOrder.front());
        chain.handedOrder.pop_front();
    }
}

void ConnectionController::letGo(StreamChain &chain, qsizetype count)
{
    count = std::min<qsizetype>(count, qsizetype(chain.links.size()));
    std::vector<ChainLink> gone;
    for (qsizetype i = 0; i < count; ++i) {
        gone.push_back(std::move(chain.links.front()));
        chain.links.pop_front();
    }
    for (ChainLink &link : gone) {
        if (EventStream *stream = link.stream) {
            stream->QObject::disconnect(this);
            stream->cancel();
            stream->deleteLater();
        }
    }
    // What the streams let go held came before what the next one holds.
    const std::weak_ptr<const bool> alive = m_alive;
    for (ChainLink &link : gone) {
        for (const HeldFrame &held : link.held) {
            handOn(chain, held.frame, held.arrival);
            if (alive.expired() || !m_shouldStayConnected)
                return;
        }
    }
    advance(chain);
}

void ConnectionController::advance(StreamChain &chain)
{
    const std::weak_ptr<const bool> alive = m_alive;
    while (!chain.links.empty()) {
        ChainLink &head = chain.links.front();
        const QPointer<EventStream> stream = head.stream;
        if (!head.held.empty()) {
            const HeldFrame held = std::move(head.held.front());
            head.held.pop_front();
            head.heldIds.remove(held.frame.rpcId);
            handOn(chain, held.frame, held.arrival);
            if (alive.expired() || !m_shouldStayConnected)
                return;
            if (chain.links.empty() || chain.links.front().stream != stream)
                continue;
            if (!held.frame.rpcId.isEmpty()) {
                for (qsizetype i = 1; i < qsizetype(chain.links.size()); ++i) {
                    if (chain.links[size_t(i)].heldIds.contains(held.frame.rpcId)) {
                        letGo(chain, i);
                        return;
                    }
                }
            }
            continue;
        }
        if (stream && !stream->hasEnded())
            break;
        chain.links.pop_front(); // ended, and all it held handed on
    }
    if (chain.links.size() <= 1 && chain.limit)
        chain.limit->stop();
}

void ConnectionController::armHandOverLimit(StreamChain &chain)
{
    if (!chain.limit) {
        chain.limit = new QTimer(this);
        chain.limit->setSingleShot(true);
        chain.limit->setTimerType(Qt::PreciseTimer);
        connect(chain.limit, &QTimer::timeout, this, [this, &chain] {
            if (chain.links.size() > 1)
                letGo(chain, 1);
        });
    }
    if (!chain.limit->isActive())
        chain.limit->start(kHandOverLimitMs);
}

void ConnectionController::handleStreamEnd(EventStream *stream, const std::optional<QString> &error)
{
    // Never deleted here: the stream may be inside its own frame or end signal.
    stream->QObject::disconnect(this);
    stream->deleteLater();
    const bool current = stream == m_mux || stream == m_host;
    qsizetype index = 0;
    if (StreamChain *chain = chainOf(stream, &index)) {
        // Kept until it is first: what it held comes after what the streams before it read.
        chain->links[size_t(index)].stream = nullptr;
        if (index == 0) {
            // Handed on from the next event-loop turn: the stream may be inside its own signal,
            // and a reconnect is scheduled first.
            QTimer::singleShot(0, this, [this, chain] { advance(*chain); });
        }
    }
    // No error means cancelled by us: nothing to repair. The stream's own error is never
    // shown; the new attempt tells the user what is wrong.
    if (!error)
        return;
    if (!current)
        return;
    if (m_shouldStayConnected)
        scheduleReconnect();
}

void ConnectionController::scheduleReconnect()
{
    if (!m_shouldStayConnected)
        return;
    setPhase(ConnectionPhase::reconnecting());
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    m_reconnectTimers.append(timer);
    qCInfo(lcConnection) << "reconnecting in" << m_reconnectDelayMs << "ms";
    connect(timer, &QTimer::timeout, this, [this, timer] {
        m_reconnectTimers.removeOne(timer);
        timer->deleteLater();
        if (m_shouldStayConnected)
            startConnection(true);
    });
    timer->start(m_reconnectDelayMs);
}

void ConnectionController::cancelReconnects()
{
    for (QTimer *timer : std::exchange(m_reconnectTimers, {})) {
        timer->stop();
        timer->deleteLater();
    }
}

} // namespace nbd
