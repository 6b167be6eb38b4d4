#include "Connection/ConnectionController.h"

#include "Base/LogCategories.h"
#include "Domain/ProtocolNames.h"
#include "Wire/WireErrors.h"
#include "Wire/WireSession.h"

#include <QMetaEnum>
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
    m_clock.start();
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

namespace {

bool holding(ConnectionController::Stage stage)
{
    return stage == ConnectionController::Stage::Verified || stage == ConnectionController::Stage::Live;
}

} // namespace

bool ConnectionController::holdsHost() const
{
    // The gate is open for the current attempt exactly then (transition()).
    return holding(m_stage);
}

bool ConnectionController::returning() const
{
    return holding(m_stage) && m_holds > 1;
}

ConnectionPhase ConnectionController::phase() const
{
    switch (m_stage) {
    case Stage::Idle:
        return ConnectionPhase::disconnected();
    case Stage::Seeking:
    case Stage::Attempting:
        return ConnectionPhase::connecting();
    case Stage::Verified:
    case Stage::Live:
        return ConnectionPhase::ready();
    case Stage::Waiting:
        return ConnectionPhase::reconnecting();
    case Stage::Failed:
    case Stage::Abandoned:
        return ConnectionPhase::failed(m_failure);
    }
    return {};
}

QString ConnectionController::stageName(Stage stage)
{
    return QString::fromLatin1(QMetaEnum::fromType<Stage>().valueToKey(int(stage)));
}

bool ConnectionController::isLegal(Stage from, Stage to)
{
    switch (to) {
    case Stage::Idle:       // the user disconnects
    case Stage::Seeking:    // the store looks for a host anew
    case Stage::Attempting: // a connect, or a reconnect due meanwhile (also after another one)
    case Stage::Failed:     // the store gives up, or the attempt fails
        return true;
    case Stage::Verified:
        // The attempt's answer; a stream it kept may have ended meanwhile. A search for a host
        // anew, or the store giving up, ends the attempt before its answer can come.
        return from == Stage::Attempting || from == Stage::Waiting;
    case Stage::Live:
        return from == Stage::Verified;
    case Stage::Waiting: // a current stream ended
        return from == Stage::Attempting || from == Stage::Verified || from == Stage::Live || from == Stage::Waiting;
    case Stage::Abandoned:
        return from != Stage::Idle;
    }
    return false;
}

void ConnectionController::transition(Stage to, QString failure)
{
    const Stage from = m_stage;
    // A host is verified, and a reconnect made, only for a connection still wanted.
    const bool needsWanted = to == Stage::Verified || to == Stage::Live || to == Stage::Waiting;
    if (!isLegal(from, to) || (needsWanted && !m_wanted)) {
        qCWarning(lcConnection).noquote()
            << "illegal connection stage transition:" << stageName(from) << "->" << stageName(to);
        Q_ASSERT_X(false, "ConnectionController::transition", "illegal stage transition");
    }
    // The gate follows the stage before anyone hears of it: a host lost, refused or gone stops
    // every request at once, and an attempt's own wait for its verdict.
    if (holding(to))
        m_session->gate()->open(m_attempt);
    else if (to == Stage::Attempting)
        m_session->gate()->setPending(m_attempt);
    else
        m_session->gate()->shut();
    const ConnectionPhase before = phase();
    m_stage = to;
    m_failure = to == Stage::Failed || to == Stage::Abandoned ? std::move(failure) : QString();
    switch (to) {
    case Stage::Idle:
        m_wanted = false;
        m_holds = 0;
        break;
    case Stage::Abandoned:
        m_wanted = false;
        break;
    case Stage::Attempting:
        m_wanted = true;
        break;
    case Stage::Verified:
        ++m_holds;
        break;
    default:
        break;
    }
    qCDebug(lcConnection).noquote() << "stage:" << stageName(from) << "->" << stageName(to)
                                    << (returning() ? "(a return)" : "");
    const std::weak_ptr<const bool> alive = m_alive;
    Q_EMIT stageChanged(from, to);
    if (alive.expired())
        return;
    if (holding(from) && (to == Stage::Waiting || to == Stage::Failed || to == Stage::Abandoned)) {
        Q_EMIT hostLost();
        if (alive.expired())
            return;
    }
    const ConnectionPhase now = phase();
    if (now == before)
        return;
    // The label already carries a failure's message; the address never its user part.
    qCInfo(lcConnection).noquote() << "phase:" << now.label().left(300) << "at"
                                   << (m_currentURL ? m_currentURL->toString(QUrl::RemoveUserInfo) : u"-"_s);
    Q_EMIT phaseChanged();
}

void ConnectionController::goLiveWhenOpen()
{
    if (m_stage == Stage::Verified && m_mux && m_mux->hasOpened() && !m_mux->hasEnded() && m_host && m_host->hasOpened()
        && !m_host->hasEnded())
        transition(Stage::Live);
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
    // A reconnect still pending belongs to the connection this one replaces.
    cancelReconnects();
    startConnection();
}

void ConnectionController::markConnecting()
{
    endEarlierConnection();
    transition(Stage::Seeking);
}

void ConnectionController::fail(QString message)
{
    endEarlierConnection();
    transition(Stage::Failed, std::move(message));
}

void ConnectionController::endEarlierConnection()
{
    // The store looks for a host anew, or gave up: what the connection before still runs (its
    // streams, a reconnect due, an answer on its way) must not make the new search ready, nor
    // reconnect to the old address behind it.
    cancelReconnects();
    dropKeptStreams();
    ++m_attempt;
}

void ConnectionController::abandon(QString message)
{
    cancelReconnects();
    cancelStreams();
    transition(Stage::Abandoned, std::move(message));
}

void ConnectionController::disconnect()
{
    m_launchFailure.clear();
    setCurrentURL(std::nullopt);
    cancelReconnects();
    cancelStreams();
    m_mux = nullptr;
    m_host = nullptr;
    setWire(std::nullopt);
    setHostDescription(std::nullopt);
    transition(Stage::Idle);
}

void ConnectionController::startConnection(bool reconnecting)
{
    if (!m_currentURL)
        return;
    const QUrl url = *m_currentURL;
    if (reconnecting) {
        // A frame the host sent once and will not send again (a question) may still wait in
        // a backlog or be on its way: the streams go on reading and handing on, and the new
        // ones hold what they read behind them for a while. One whose upgrade never went out
        // carries nothing. A stream of a kind that did not end stays the attempt's own, also
        // one still opening: the host may have taken it and written behind its answer, which
        // is not read yet (and never writes that again), and a second one beside it would only
        // bring the host's frames twice.
        for (QPointer<EventStream> *current : {&m_mux, &m_host}) {
            if (*current && !(*current)->isLive())
                *current = nullptr;
        }
        for (StreamChain *chain : {&m_muxChain, &m_hostChain}) {
            for (auto it = chain->links.begin(); it != chain->links.end();) {
                if (it->stream && !it->stream->mayCarryFrames()) {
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
        m_mux = nullptr;
        m_host = nullptr;
    }
    const quint64 attempt = ++m_attempt;
    m_session->setConnectionCheck(m_connectionCheck ? attemptCheck(url, attempt) : ConnectionCheck());
    transition(Stage::Attempting);
    setWire(WireClient(url, m_session, attempt));
    describe(url, m_wire->verifying(), attempt);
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
    if (!m_alive || !m_wanted || m_currentURL != url || attempt != m_attempt)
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
        if (!m_wanted || m_currentURL != url || attempt != m_attempt)
            co_return;
        if (!allowed) {
            dropKeptStreams();
            transition(Stage::Failed, refusedAddressMessage(url));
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
    if (!m_wanted || m_currentURL != url || attempt != m_attempt)
        co_return;
    if (!description) {
        dropKeptStreams();
        // The fallback's refusal hides the real cause: the host that should have served.
        transition(Stage::Failed, m_launchFailure.isEmpty() ? failure : m_launchFailure);
        co_return;
    }
    setHostDescription(*description);
    if (!openStreams(url))
        co_return;
    // The lists are read as soon as the gate is held, not once both streams are open: a
    // stream whose opening hangs must not leave what runs shown as idle.
    const bool muxKept = m_mux && m_mux->hasOpened();
    transition(Stage::Verified);
    if (alive.expired() || !m_wanted || attempt != m_attempt)
        co_return;
    if (returning()) {
        Q_EMIT reattached();
        // A session stream that stayed open lost nothing, but what was asked of the host while
        // none was held was refused at the gate: it is read again as after a reopening.
        if (muxKept && !alive.expired() && m_wanted && attempt == m_attempt && holdsHost())
            Q_EMIT streamReopened(true);
    }
    // Both streams may have stayed open through the reconnect.
    if (!alive.expired() && attempt == m_attempt)
        goLiveWhenOpen();
}

bool ConnectionController::openStreams(const QUrl &baseURL)
{
    const QUrl mux = streamURL(baseURL, u"api/events.mux");
    const QUrl host = streamURL(baseURL, u"api/events.host");
    if (!mux.isValid() || mux.isRelative() || !host.isValid() || host.isRelative()) {
        transition(Stage::Failed, u"invalid server URL"_s);
        return false;
    }
    // Kept through a reconnect while still live (startConnection()); else opened anew.
    if (!m_mux || !m_mux->isLive())
        m_mux = openStream(mux, m_muxChain);
    if (!m_host || !m_host->isLive())
        m_host = openStream(host, m_hostChain);
    return true;
}

EventStream *ConnectionController::openStream(const QUrl &url, StreamChain &chain)
{
    EventStream *stream =
        m_streamClient.frames(url, this,
                              m_connectionCheck && m_currentURL ? attemptCheck(*m_currentURL, m_attempt)
                                                                : ConnectionCheck());
    // The streams already there are older from now on: their silence counts from here.
    const qint64 now = m_clock.elapsed();
    for (ChainLink &link : chain.links)
        link.lastByteMs = now;
    ChainLink link;
    link.stream = stream;
    link.holding = !chain.links.empty();
    link.lastByteMs = now;
    chain.links.push_back(std::move(link));
    connect(stream, &EventStream::opened, this, [this, stream] { streamOpened(stream); });
    connect(stream, &EventStream::frameReceived, this,
            [this, stream](const ServerRequest &frame) { handleFrame(stream, frame); });
    connect(stream, &EventStream::bytesReceived, this, [this, stream] {
        qsizetype index = 0;
        if (StreamChain *chain = chainOf(stream, &index))
            chain->links[size_t(index)].lastByteMs = m_clock.elapsed();
    });
    connect(stream, &EventStream::ended, this,
            [this, stream](const std::optional<QString> &error) { handleStreamEnd(stream, error); });
    // One older stream of a kind at most: a reconnect after a drop of the other kind leaves no
    // pile of idle ones.
    letGoOlder(chain, false);
    if (chain.links.size() > 1)
        chainTimer(chain, &StreamChain::silence, &ConnectionController::checkSilence)
            ->start(std::max(10, m_silenceLimitMs / 4));
    return stream;
}

void ConnectionController::dropKeptStreams()
{
    // A failed attempt tries no more: a stream kept from before it must not end in a reconnect,
    // nor hand on what a host not held says.
    cancelStreams();
    m_mux = nullptr;
    m_host = nullptr;
}

void ConnectionController::cancelStreams()
{
    // Forgotten first: a stream that ends now hands nothing on that another one held.
    for (StreamChain *chain : {&m_muxChain, &m_hostChain}) {
        chain->links.clear();
        chain->handed.clear();
        chain->handedOrder.clear();
        if (chain->hold)
            chain->hold->stop();
        if (chain->silence)
            chain->silence->stop();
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

void ConnectionController::streamOpened(EventStream *stream)
{
    // A stream kept through a reconnect while it was still opening is the later attempt's own.
    if (stream != m_mux && stream != m_host)
        return;
    const std::weak_ptr<const bool> alive = m_alive;
    goLiveWhenOpen();
    if (alive.expired() || !holdsHost())
        return;
    if (returning())
        Q_EMIT streamReopened(stream == m_mux);
    else
        Q_EMIT firstStreamOpened(stream == m_mux);
}

void ConnectionController::handleFrame(EventStream *stream, const ServerRequest &frame)
{
    if (!m_wanted) {
        stream->cancel();
        return;
    }
    qsizetype index = 0;
    StreamChain *chain = chainOf(stream, &index);
    if (!chain)
        return;
    // Handed on already by another stream of the kind (a host writes to every stream open, or
    // sends a pending request again on the new one). That says nothing of what the other
    // stream still carries: it is let go only when it ends or goes silent.
    if (!frame.rpcId.isEmpty() && chain->handed.contains(frame.rpcId))
        return;
    ChainLink &link = chain->links[size_t(index)];
    if (index > 0 && link.holding) {
        link.held.push_back(HeldFrame{frame, stream->frameArrival(), m_clock.elapsed()});
        QTimer *hold = chainTimer(*chain, &StreamChain::hold, &ConnectionController::releaseHeld);
        if (!hold->isActive())
            hold->start(kHoldLimitMs);
        return;
    }
    const std::weak_ptr<const bool> alive = m_alive;
    handOn(*chain, frame, stream->frameArrival());
    if (alive.expired() || frame.rpcId.isEmpty() || chain->links.size() < 2)
        return;
    // A newer stream holds it too: the host writes to both, and what the newer one read
    // before it is handed on now. The older one reads on: it may still carry a frame the host
    // sent it alone.
    for (qsizetype i = 1; i < qsizetype(chain->links.size()); ++i) {
        ChainLink &later = chain->links[size_t(i)];
        if (later.holding && std::any_of(later.held.begin(), later.held.end(), [&](const HeldFrame &held) {
                return held.frame.rpcId == frame.rpcId;
            })) {
            for (qsizetype k = 1; k <= i; ++k)
                chain->links[size_t(k)].holding = false;
            advance(*chain);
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

QTimer *ConnectionController::chainTimer(StreamChain &chain, QTimer *StreamChain::*member,
                                         void (ConnectionController::*act)(StreamChain &))
{
    QTimer *&timer = chain.*member;
    if (!timer) {
        timer = new QTimer(this);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setSingleShot(member == &StreamChain::hold);
        connect(timer, &QTimer::timeout, this, [this, &chain, act] { (this->*act)(chain); });
    }
    return timer;
}

void ConnectionController::releaseHeld(StreamChain &chain)
{
    // The older streams took their time: each stream hands on what it reads as it comes.
    bool olderReads = false;
    for (ChainLink &link : chain.links) {
        if (link.holding && !olderReads)
            m_needlessHolds += int(link.held.size());
        // One that ended a moment ago still has its frames handed on from the next turn.
        olderReads = olderReads || (link.stream && !link.stream->hasEnded())
                     || (link.endedAtMs >= 0 && m_clock.elapsed() - link.endedAtMs < 200);
        link.holding = false;
    }
    advance(chain);
}

void ConnectionController::advance(StreamChain &chain)
{
    const std::weak_ptr<const bool> alive = m_alive;
    for (qsizetype i = 0; i < qsizetype(chain.links.size());) {
        ChainLink &link = chain.links[size_t(i)];
        const bool first = i == 0;
        if (first || !link.holding) {
            link.holding = false;
            if (!link.held.empty()) {
                const HeldFrame held = std::move(link.held.front());
                link.held.pop_front();
                m_longestHoldMs = std::max(m_longestHoldMs, m_clock.elapsed() - held.heldAtMs);
                handOn(chain, held.frame, held.arrival);
                if (alive.expired() || !m_wanted)
                    return;
                i = 0; // the handler may have changed the chain
                continue;
            }
        }
        if (link.held.empty() && (!link.stream || link.stream->hasEnded())) {
            chain.links.erase(chain.links.begin() + i); // ended, and all it held handed on
            i = 0;
            continue;
        }
        // A later link holds on behind a stream still reading, until that one ends or the
        // hold limit passes.
        ++i;
    }
    const bool holds =
        std::any_of(chain.links.begin(), chain.links.end(), [](const ChainLink &l) { return l.holding; });
    if (!holds && chain.hold)
        chain.hold->stop();
    if (chain.links.size() <= 1 && chain.silence)
        chain.silence->stop();
}

void ConnectionController::letGoOlder(StreamChain &chain, bool silentOnly)
{
    const qint64 now = m_clock.elapsed();
    // Live older streams, newest last; the newest link of all is never let go here.
    std::vector<EventStream *> older;
    for (qsizetype i = 0; i + 1 < qsizetype(chain.links.size()); ++i) {
        ChainLink &link = chain.links[size_t(i)];
        if (!link.stream || link.stream->hasEnded() || link.lettingGo)
            continue;
        if (silentOnly && now - link.lastByteMs < m_silenceLimitMs)
            continue;
        if (silentOnly && link.stream->unreadBytes() > 0) {
            // Bytes came while the event loop was busy elsewhere: not silent.
            link.lastByteMs = now;
            continue;
        }
        older.push_back(link.stream);
        link.lettingGo = true;
    }
    if (!silentOnly) {
        // All but the newest older one; those it keeps are not being let go after all.
        if (!older.empty()) {
            for (ChainLink &link : chain.links) {
                if (link.stream == older.back())
                    link.lettingGo = false;
            }
            older.pop_back();
        }
    }
    // They hand on what they had read, then end without an error.
    for (EventStream *stream : older)
        stream->closeAfterDelivery();
}

void ConnectionController::checkSilence(StreamChain &chain)
{
    letGoOlder(chain, true);
    if (chain.links.size() <= 1 && chain.silence)
        chain.silence->stop();
}

void ConnectionController::handleStreamEnd(EventStream *stream, const std::optional<QString> &error)
{
    // Never deleted here: the stream may be inside its own frame or end signal.
    stream->QObject::disconnect(this);
    stream->deleteLater();
    const bool current = stream == m_mux || stream == m_host;
    qsizetype index = 0;
    if (StreamChain *chain = chainOf(stream, &index)) {
        // Kept until what it held is handed on: it came before what the streams after it read.
        chain->links[size_t(index)].stream = nullptr;
        chain->links[size_t(index)].endedAtMs = m_clock.elapsed();
        // Handed on from the next event-loop turn: the stream may be inside its own signal,
        // and a reconnect is scheduled first.
        QTimer::singleShot(0, this, [this, chain] { advance(*chain); });
    }
    // No error means cancelled or let go by us: nothing to repair. The stream's own error is
    // never shown; the new attempt tells the user what is wrong.
    if (!error)
        return;
    if (!current)
        return;
    if (m_wanted)
        scheduleReconnect();
}

void ConnectionController::scheduleReconnect()
{
    if (!m_wanted)
        return;
    transition(Stage::Waiting);
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    m_reconnectTimers.append(timer);
    qCInfo(lcConnection) << "reconnecting in" << m_reconnectDelayMs << "ms";
    connect(timer, &QTimer::timeout, this, [this, timer] {
        m_reconnectTimers.removeOne(timer);
        timer->deleteLater();
        if (m_wanted)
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
