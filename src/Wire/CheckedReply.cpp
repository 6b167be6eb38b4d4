/*
 * Carries an HTTP/1.1 request over a socket of its own and runs an asynchronous check on each new
 * connection's address pair before any request byte is written, and for https before the TLS
 * handshake starts. Replies with the same address and pool generation queue in the pool, so each
 * writes only after the one before it has seen its answer head or given up its turn. A connection
 * whose answer ended exactly where its framing said goes back to the pool under its scheme, host
 * and port for the next request. A reply moves through Connecting, Checking, Sending, Waiting,
 * Head, then Body or Chunks and Trailer, to Done; complete() is the one exit, which pools or
 * aborts the socket and emits finished(). Clearing the pool bumps its generation, so sockets and
 * order queues of replies started earlier are never used by later ones.
 */
#include "Wire/CheckedReply.h"

#include "Wire/TlsFailure.h"

#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

using namespace Qt::StringLiterals;

namespace nbd {

namespace {

// A response head this long without its end is no HTTP.
constexpr qsizetype kHeadLimit = 256 * 1024;

// Takes only plain digits of `base`, with no sign, prefix or inner space, and at most 16
// characters after trimming. For example " 1a " in base 16 gives 26, while "+5", "0x1a" or an
// empty text give nothing.
std::optional<qint64> strictNumber(QByteArrayView text, int base)
{
    text = text.trimmed();
    if (text.isEmpty() || text.size() > 16)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

} // namespace

// The pool's idle sockets are deleted now, not later. They are disconnected first so that none of
// their drop() handlers runs against a pool that is being destroyed.
CheckedConnectionPool::~CheckedConnectionPool()
{
    for (const QList<Idle> &sockets : std::as_const(m_idle))
        for (const Idle &idle : sockets) {
            idle.socket->disconnect(this);
            delete idle.socket;
        }
}

// Judges without reading whether an idle connection can still carry a request. The kernel's TCP
// state comes first; where it cannot be had, a one-byte peek stands in: 0 means the far end
// closed, and an error other than would-block means a reset.
bool CheckedConnectionPool::farEndGone(const QTcpSocket &socket)
{
    if (socket.state() != QAbstractSocket::ConnectedState)
        return true;
    const qintptr fd = socket.socketDescriptor();
    if (fd < 0)
        return true;
    tcp_info info = {};
    socklen_t length = sizeof info;
    // The length check makes sure the kernel filled in at least the state field.
    if (::getsockopt(int(fd), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && length >= sizeof info.tcpi_state) {
        // Anything but established: the far end's close (or reset) is there, unread.
        if (info.tcpi_state != TCP_ESTABLISHED)
            return true;
    } else {
        char byte = 0;
        const ssize_t peeked = ::recv(int(fd), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return true;
    }
    // Over TLS the host may send records of its own (session tickets); in plain HTTP nothing
    // comes unasked.
    if (qobject_cast<const QSslSocket *>(&socket))
        return false;
    // On plain HTTP an unread byte on an idle connection answers nothing the client asked, so the
    // connection counts as unusable.
    int pending = 0;
    return ::ioctl(int(fd), FIONREAD, &pending) == 0 && pending > 0;
}

// Pops the newest idle socket for `key`, discarding closed or stale ones until one is usable or
// none is left. A request that cannot be repeated (`forChange`) gets no connection that has been
// idle for kFreshForChangesMs or more, because once some of its bytes are written a close from the
// host cannot be retried.
QTcpSocket *CheckedConnectionPool::take(const QString &key, bool forChange)
{
    auto it = m_idle.find(key);
    while (it != m_idle.end() && !it->isEmpty()) {
        // The newest is the freshest: when it has been idle too long for a change, so have all.
        if (forChange && m_clock.elapsed() - it->last().since >= kFreshForChangesMs)
            return nullptr;
        QTcpSocket *socket = it->takeLast().socket;
        socket->disconnect(this);
        // The idle timer's timeout is connected from the timer, not the socket, so disconnecting
        // the socket does not cut it; deleting the timer does.
        qDeleteAll(socket->findChildren<QTimer *>(u"idle limit"_s, Qt::FindDirectChildrenOnly));
        if (socket->bytesAvailable() == 0 && !farEndGone(*socket))
            return socket;
        socket->abort();
        socket->deleteLater();
    }
    return nullptr;
}

// A socket from an earlier generation, or one no longer connected, is thrown away. When the key
// already holds kIdlePerAddress sockets, the oldest is dropped. The clock starts on the first put,
// and each entry records its idle start in that clock's milliseconds.
void CheckedConnectionPool::put(const QString &key, QTcpSocket *socket, quint64 generation)
{
    socket->setParent(this);
    if (generation != m_generation || socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    if (!m_clock.isValid())
        m_clock.start();
    QList<Idle> &idle = m_idle[key];
    if (idle.size() >= kIdlePerAddress)
        drop(idle.first().socket);
    idle.append({socket, m_clock.elapsed()});
    // Nothing is asked on an idle connection: whatever comes is no answer, and an end ends it.
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { drop(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] { drop(socket); });
    auto *limit = new QTimer(socket);
    limit->setObjectName(u"idle limit"_s);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, this, [this, socket] { drop(socket); });
    limit->start(kIdleLimitMs);
}

// After the generation bump, replies started earlier neither pool their sockets nor share order
// queues with new replies, since the generation is part of their order key. The map is swapped out
// first, so the loop walks a copy that nothing changes.
void CheckedConnectionPool::clear()
{
    ++m_generation;
    const QHash<QString, QList<Idle>> idle = std::exchange(m_idle, {});
    for (const QList<Idle> &sockets : idle)
        for (const Idle &entry : sockets) {
            entry.socket->disconnect(this);
            entry.socket->abort();
            entry.socket->deleteLater();
        }
}

// Replies enter the queue as they are made, so they write in the order they were made even when
// their connections become ready in another order.
void CheckedConnectionPool::enqueue(const QString &key, CheckedReply *reply)
{
    m_inOrder[key].append(reply);
}

// A key with no queue, or an empty one, lets any reply write.
bool CheckedConnectionPool::mayWrite(const QString &key, const CheckedReply *reply) const
{
    const auto it = m_inOrder.constFind(key);
    return it == m_inOrder.cend() || it->isEmpty() || it->first() == reply;
}

// An empty queue is erased, so that keys of past generations do not pile up. Only when the head
// leaves is the next reply woken, and only if it is already Waiting; one still connecting asks
// mayWrite() itself once it is ready.
void CheckedConnectionPool::leave(const QString &key, CheckedReply *reply)
{
    const auto it = m_inOrder.find(key);
    if (it == m_inOrder.end())
        return;
    const bool wasFirst = !it->isEmpty() && it->first() == reply;
    if (!it->removeOne(reply))
        return;
    if (it->isEmpty()) {
        m_inOrder.erase(it);
        return;
    }
    if (!wasFirst)
        return;
    // A turn later: the reply that left may be in the middle of reading its answer.
    QMetaObject::invokeMethod(
        this,
        [next = QPointer<CheckedReply>(it->first())] {
            if (next && next->m_stage == CheckedReply::Stage::Waiting)
                next->connectionReady();
        },
        Qt::QueuedConnection);
}

// Only a socket still listed as idle is destroyed. A socket that take() has already handed out is
// left alone, so a late signal for it does nothing.
void CheckedConnectionPool::drop(QTcpSocket *socket)
{
    for (QList<Idle> &sockets : m_idle)
        if (sockets.removeIf([socket](const Idle &idle) { return idle.socket == socket; }) > 0) {
            socket->disconnect(this);
            socket->abort();
            socket->deleteLater();
            return;
        }
}

QString CheckedReply::refusedText()
{
    return u"Connection refused: another user's process listens at this address"_s;
}

QString CheckedReply::poolKey(const QUrl &url)
{
    const bool tls = url.scheme() == u"https"_s;
    return url.scheme() + u"://"_s + url.host(QUrl::FullyEncoded) + u':' + QString::number(url.port(tls ? 443 : 80));
}

// The generation is captured now, so a pool cleared while this request runs keeps its socket. The
// body is held so that a retry can send it again. The device is opened unbuffered, because
// readData() serves straight from the received body.
CheckedReply::CheckedReply(QNetworkAccessManager::Operation operation, const QNetworkRequest &request, QByteArray body,
                           ConnectionCheck check, QPointer<CheckedConnectionPool> pool, QObject *parent)
    : QNetworkReply(parent)
    , m_check(std::move(check))
    , m_pool(std::move(pool))
    , m_generation(m_pool ? m_pool->generation() : 0)
    , m_requestBody(std::move(body))
{
    setRequest(request);
    setUrl(request.url());
    setOperation(operation);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    m_ordered = m_pool && !request.attribute(kIndependentAttribute).toBool();
    m_repeatable = request.attribute(kRepeatableAttribute).toBool();
    if (m_ordered)
        m_pool->enqueue(orderKey(), this);
    // Started from the event loop, as the manager's own replies are: the caller connects to
    // the reply first.
    QMetaObject::invokeMethod(this, &CheckedReply::start, Qt::QueuedConnection);
}

// Resetting m_alive lets a check still awaiting see that the reply is gone and return without
// touching it. Leaving the order lets the next reply go.
CheckedReply::~CheckedReply()
{
    m_alive.reset();
    leaveOrder();
    if (m_socket)
        m_socket->disconnect(this);
}

// The guard turns a second start into a no-op, and also a start after the reply was aborted before
// the event loop ran it.
void CheckedReply::start()
{
    if (m_stage != Stage::Connecting || m_socket)
        return;
    const QUrl address = url();
    const bool tls = address.scheme() == u"https"_s;
    if (tls && !QSslSocket::supportsSsl()) {
        failWith(QNetworkReply::SslHandshakeFailedError, tlsUnavailableText());
        return;
    }
    // A connection checked by the same rule before, and still open, carries this request too.
    if (m_pool && m_pool->generation() == m_generation && !m_reused) {
        if (QTcpSocket *kept = m_pool->take(poolKey(address), !m_repeatable)) {
            m_socket = kept;
            m_socket->setParent(this);
            m_reused = true;
            watch();
            connectionReady();
            return;
        }
    }
    m_reused = false;
    m_socket = tls ? new QSslSocket(this) : new QTcpSocket(this);
    // The check judges the socket's peer address, so the connection must go straight to the host
    // and not through a proxy.
    m_socket->setProxy(QNetworkProxy::NoProxy);
    connect(m_socket, &QTcpSocket::connected, this, [this] {
        m_stage = Stage::Checking;
        check(
            SocketPair{m_socket->localAddress(), m_socket->localPort(), m_socket->peerAddress(), m_socket->peerPort()});
    });
    watch();
    if (tls) {
        auto *secure = static_cast<QSslSocket *>(m_socket);
        secure->setPeerVerifyName(address.host());
        connect(secure, &QSslSocket::encrypted, this, &CheckedReply::connectionReady);
        // Plain first: the check comes before the handshake, which names the host.
        secure->connectToHost(address.host(), quint16(address.port(443)));
    } else {
        m_socket->connectToHost(address.host(), quint16(address.port(80)));
    }
}

// Wires the socket's signals for a new connection and for a kept one alike.
void CheckedReply::watch()
{
    connect(m_socket, &QTcpSocket::readyRead, this, &CheckedReply::readAvailable);
    // m_written counts head and body bytes together, so that retryOnNewConnection() knows whether
    // anything went out. Upload progress is the body size less what is still queued, clamped: with
    // a 1000-byte body and 300 bytes still queued it reports 700 of 1000.
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this](qint64 written) {
        m_written += written;
        Q_EMIT uploadProgress(m_requestBody.size() - qMin<qint64>(m_socket->bytesToWrite(), m_requestBody.size()),
                              m_requestBody.size());
    });
    connect(m_socket, &QTcpSocket::disconnected, this, &CheckedReply::socketEnded);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // A close by the host is treated as the end of the stream, which can complete a body that
        // runs until the connection ends.
        if (error == QAbstractSocket::RemoteHostClosedError) {
            socketEnded();
            return;
        }
        if (m_stage == Stage::Done || retryOnNewConnection())
            return;
        switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
            failWith(QNetworkReply::ConnectionRefusedError, u"Connection refused"_s);
            break;
        case QAbstractSocket::HostNotFoundError:
            failWith(QNetworkReply::HostNotFoundError, u"Host %1 not found"_s.arg(url().host()));
            break;
        case QAbstractSocket::SslHandshakeFailedError: {
            const QList<QSslError> errors = static_cast<QSslSocket *>(m_socket)->sslHandshakeErrors();
            if (!errors.isEmpty())
                Q_EMIT sslErrors(errors);
            failWith(QNetworkReply::SslHandshakeFailedError, tlsFailureText(url().host(), errors));
            break;
        }
        default:
            failWith(QNetworkReply::UnknownNetworkError, m_socket->errorString());
            break;
        }
    });
}

// Only a kept connection is retried, and only when the host cannot have acted on the request. For
// example a POST without the repeatable attribute that wrote 200 bytes and then saw the close
// before any answer fails, rather than risk being sent twice.
bool CheckedReply::retryOnNewConnection()
{
    if (!m_reused)
        return false;
    // Connecting or Waiting: nothing was written on it yet. Head with nothing arrived: the
    // request went, or some of it; the host may have read it and closed before answering.
    const bool unanswered = m_stage == Stage::Head && m_in.isEmpty();
    if (!(m_stage == Stage::Connecting || m_stage == Stage::Waiting
          || (unanswered && (m_repeatable || m_written == 0))))
        return false;
    reconnect();
    return true;
}

// m_reused stays true, so start() skips the pool and opens, and checks, a fresh connection.
void CheckedReply::reconnect()
{
    QTcpSocket *ended = std::exchange(m_socket, nullptr);
    ended->disconnect(this);
    ended->abort();
    ended->deleteLater();
    m_stage = Stage::Connecting;
    m_written = 0;
    m_in.clear();
    // Still marked reused: the next connection is a new one, checked as any other.
    start();
}

// The check is copied into the coroutine frame so it outlives an await during which the reply may
// be destroyed. A check that throws counts as a refusal. A stage other than Checking means the
// reply was aborted or ended meanwhile.
QCoro::Task<void> CheckedReply::check(SocketPair pair)
{
    const std::weak_ptr<const bool> alive = m_alive;
    bool accepted = false;
    try {
        const ConnectionCheck check = m_check;
        accepted = check && co_await check(pair);
    } catch (...) {
        accepted = false;
    }
    if (alive.expired() || m_stage != Stage::Checking)
        co_return;
    if (!accepted) {
        failWith(QNetworkReply::ConnectionRefusedError, refusedText());
        co_return;
    }
    // The handshake runs in the Sending stage; its encrypted signal leads on to connectionReady().
    if (auto *secure = qobject_cast<QSslSocket *>(m_socket)) {
        m_stage = Stage::Sending;
        secure->startClientEncryption();
        co_return;
    }
    connectionReady();
}

// Reached from an accepted plain check, a finished handshake, a kept socket, and the pool's
// wake-up of the next reply in the queue.
void CheckedReply::connectionReady()
{
    if (m_stage == Stage::Done)
        return;
    // As a pooled reply says it: a connection that ends from now on ended after its handshake.
    if (const auto *secure = qobject_cast<QSslSocket *>(m_socket); secure && secure->isEncrypted())
        Q_EMIT encrypted();
    if (m_ordered && m_pool && !m_pool->mayWrite(orderKey(), this)) {
        m_stage = Stage::Waiting;
        return;
    }
    sendRequest();
}

// The exchange makes this safe to call more than once. It runs when the head arrives, when the
// hold timer fires, on completion, and on destruction, and only the first call leaves the queue.
void CheckedReply::leaveOrder()
{
    if (!std::exchange(m_ordered, false))
        return;
    if (m_pool)
        m_pool->leave(orderKey(), this);
}

QString CheckedReply::orderKey() const
{
    // A new check starts a new attachment: what the calls of an earlier one still wait for holds
    // nothing of the new one back (a reconnect's first look at the host goes at once).
    return poolKey(url()) + u' ' + QString::number(m_generation);
}

void CheckedReply::sendRequest()
{
    if (m_stage == Stage::Done)
        return;
    // A kept connection the host closed since it was taken (while this one waited its turn, or
    // before the event loop saw the close): nothing was written, so a new one carries it.
    if (m_reused && CheckedConnectionPool::farEndGone(*m_socket)) {
        reconnect();
        return;
    }
    m_stage = Stage::Head;
    const QUrl address = url();
    QByteArray target = address.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (address.hasQuery())
        target += '?' + address.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = address.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (address.port() >= 0)
        host += ':' + QByteArray::number(address.port());
    QByteArray verb;
    switch (operation()) {
    case QNetworkAccessManager::HeadOperation:
        verb = "HEAD";
        break;
    case QNetworkAccessManager::PutOperation:
        verb = "PUT";
        break;
    case QNetworkAccessManager::PostOperation:
        verb = "POST";
        break;
    case QNetworkAccessManager::DeleteOperation:
        verb = "DELETE";
        break;
    case QNetworkAccessManager::CustomOperation:
        verb = request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
        break;
    default:
        verb = "GET";
        break;
    }
    // POST and PUT send a Content-Length even with an empty body (0); any other verb sends one
    // only when it has a body.
    const bool post = !m_requestBody.isEmpty() || operation() == QNetworkAccessManager::PostOperation
                      || operation() == QNetworkAccessManager::PutOperation;
    QByteArray head = verb + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const QByteArray &name : request().rawHeaderList()) {
        const QByteArray lower = name.toLower();
        if (lower == "host" || lower == "content-length" || lower == "connection")
            continue;
        head += name + ": " + request().rawHeader(name) + "\r\n";
    }
    if (post)
        head += "Content-Length: " + QByteArray::number(m_requestBody.size()) + "\r\n";
    head += "\r\n";
    m_socket->write(head);
    if (post)
        m_socket->write(m_requestBody);
    // A host slow to answer this one holds the calls made after it back only so long: the order
    // is kept where the host answers as it usually does, and a busy host freezes nothing.
    if (m_ordered)
        QTimer::singleShot(kOrderHoldLimitMs, Qt::PreciseTimer, this, [this] { leaveOrder(); });
}

// Received bytes gather in m_in. Bytes that arrive before the request is written are discarded.
void CheckedReply::readAvailable()
{
    if (!m_socket || m_stage == Stage::Done)
        return;
    const QByteArray arrived = m_socket->readAll();
    if (arrived.isEmpty())
        return;
    m_in += arrived;
    if (m_stage == Stage::Connecting || m_stage == Stage::Checking || m_stage == Stage::Sending
        || m_stage == Stage::Waiting) {
        // Nothing was asked yet: what a listener says first answers nothing.
        m_in.clear();
        return;
    }
    // parseHead() returns true only after moving to Body or Chunks, so the bytes after the head
    // are handled in this same call.
    if (m_stage == Stage::Head && !parseHead())
        return;
    if (m_stage == Stage::Body) {
        // With a known length only the remainder is taken. With length 10, 6 bytes held and 8
        // arriving, 4 are taken and 4 stay in m_in, so the answer completes but the socket is not
        // kept.
        const qint64 take =
            m_contentLength < 0 ? m_in.size() : qMin<qint64>(m_in.size(), m_contentLength - m_body.size());
        m_body += m_in.first(take);
        m_in.remove(0, take);
        if (take > 0)
            Q_EMIT downloadProgress(m_body.size(), m_contentLength);
        if (m_contentLength >= 0 && m_body.size() >= m_contentLength)
            complete(true);
        return;
    }
    if ((m_stage == Stage::Chunks || m_stage == Stage::Trailer) && parseChunks())
        complete(true);
}

// The loop skips interim 1xx heads. Lines are split on the line feed and then trimmed, which
// removes the carriage returns. A later Content-Length replaces an earlier one.
bool CheckedReply::parseHead()
{
    for (;;) {
        const qsizetype end = m_in.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_in.size() > kHeadLimit)
                failWith(QNetworkReply::ProtocolFailure, u"Error parsing response"_s);
            return false;
        }
        const QList<QByteArray> lines = m_in.first(end).split('\n');
        m_in.remove(0, end + 4);
        const QList<QByteArray> status = lines.first().trimmed().split(' ');
        // For example "HTTP/1.1 204 No Content" gives code 204 and the reason "No Content"; a
        // status that is missing or not a number gives 0, which fails.
        const qint64 code = status.size() >= 2 ? strictNumber(status.at(1), 10).value_or(0) : 0;
        if (!status.first().startsWith("HTTP/1.") || code < 100 || code > 999) {
            failWith(QNetworkReply::ProtocolFailure, u"Error parsing response"_s);
            return false;
        }
        if (code < 200)
            continue; // an interim answer: the real one follows
        bool chunked = false;
        // HTTP/1.1 keeps the connection unless the answer says otherwise.
        m_keepAlive = status.first() == "HTTP/1.1";
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.first(colon).trimmed();
            const QByteArray value = line.sliced(colon + 1).trimmed();
            setRawHeader(name, value);
            if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
                const std::optional<qint64> length = strictNumber(value, 10);
                if (!length) {
                    failWith(QNetworkReply::ProtocolFailure, u"Error parsing response"_s);
                    return false;
                }
                m_contentLength = *length;
            } else if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0) {
                chunked = value.toLower().contains("chunked");
            } else if (name.compare("connection", Qt::CaseInsensitive) == 0 && value.toLower().contains("close")) {
                m_keepAlive = false;
            }
        }
        // The host has read the request: the next one may go.
        leaveOrder();
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, int(code));
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(status.mid(2).join(' ')));
        // These answers carry no body, so they finish here and their connection can still be kept.
        if (code == 204 || code == 304 || operation() == QNetworkAccessManager::HeadOperation) {
            complete(true);
            return false;
        }
        // Chunking overrides any Content-Length. Without either, the body runs until the close,
        // and such a connection is never kept.
        m_stage = chunked ? Stage::Chunks : Stage::Body;
        if (chunked)
            m_contentLength = -1;
        else if (m_contentLength < 0)
            m_keepAlive = false; // the answer runs to the end of the connection
        return true;
    }
}

// True when the last chunk and the trailer have arrived.
bool CheckedReply::parseChunks()
{
    // m_chunkLeft below 0 means a size line is due, and 0 means the line end after a chunk's data
    // is due. Extensions after ';' are ignored. For example "5\r\nhello\r\n0\r\n\r\n" reads a size
    // of 5, then hello, then its line end, then size 0, and the empty trailer line ends it.
    for (;;) {
        if (m_stage == Stage::Trailer) {
            const qsizetype end = m_in.indexOf("\r\n");
            if (end < 0)
                return false;
            m_in.remove(0, end + 2);
            if (end == 0)
                return true;
            continue;
        }
        if (m_chunkLeft < 0) {
            const qsizetype end = m_in.indexOf("\r\n");
            if (end < 0) {
                if (m_in.size() > kHeadLimit)
                    failWith(QNetworkReply::ProtocolFailure, u"Error parsing response"_s);
                return false;
            }
            QByteArrayView sizeText = QByteArrayView(m_in).first(end);
            if (const qsizetype semicolon = sizeText.indexOf(';'); semicolon >= 0)
                sizeText = sizeText.first(semicolon);
            const std::optional<qint64> size = strictNumber(sizeText, 16);
            if (!size) {
                failWith(QNetworkReply::ProtocolFailure, u"Error parsing response"_s);
                return false;
            }
            m_in.remove(0, end + 2);
            if (*size == 0) {
                m_stage = Stage::Trailer;
                continue;
            }
            m_chunkLeft = *size;
        }
        if (m_chunkLeft > 0) {
            const qint64 take = qMin<qint64>(m_in.size(), m_chunkLeft);
            m_body += m_in.first(take);
            m_in.remove(0, take);
            m_chunkLeft -= take;
            if (take > 0)
                Q_EMIT downloadProgress(m_body.size(), -1);
            if (m_chunkLeft > 0)
                return false;
        }
        // Until both bytes of that line end are there, m_chunkLeft stays at 0 and the next call
        // resumes here.
        if (m_in.size() < 2)
            return false;
        m_in.remove(0, 2); // the line end after the chunk's data
        m_chunkLeft = -1;
    }
}

// Bytes that arrived along with the close are read first, so an answer that is already complete
// finishes normally.
void CheckedReply::socketEnded()
{
    if (m_stage == Stage::Done)
        return;
    readAvailable();
    if (m_stage == Stage::Done || retryOnNewConnection())
        return;
    if (m_stage == Stage::Body && m_contentLength < 0) {
        // Completed as not answered, so the socket is not pooled.
        complete(); // the answer runs to the end of the connection
        return;
    }
    failWith(QNetworkReply::RemoteHostClosedError, u"Connection closed"_s);
}

// The error is set and signalled before complete() emits finished().
void CheckedReply::failWith(NetworkError code, const QString &text)
{
    if (m_stage == Stage::Done)
        return;
    setError(code, text);
    Q_EMIT errorOccurred(code);
    complete();
}

// Done is set first, so calls reentered from the signals emitted here return at once.
void CheckedReply::complete(bool answered)
{
    if (m_stage == Stage::Done)
        return;
    m_stage = Stage::Done;
    leaveOrder();
    if (m_socket) {
        m_socket->disconnect(this);
        // Kept for the next request only when this answer ended exactly where its framing says
        // and nothing else came.
        const bool keep = answered && m_keepAlive && m_pool && m_in.isEmpty() && error() == NoError
                          && m_socket->state() == QAbstractSocket::ConnectedState && m_socket->bytesAvailable() == 0
                          && m_socket->bytesToWrite() == 0;
        if (keep)
            m_pool->put(poolKey(url()), std::exchange(m_socket, nullptr), m_generation);
        else
            m_socket->abort();
    }
    setFinished(true);
    Q_EMIT finished();
}

void CheckedReply::abort()
{
    failWith(QNetworkReply::OperationCanceledError, u"Operation canceled"_s);
}

// Counts unread body bytes plus whatever QIODevice itself still buffers.
qint64 CheckedReply::bytesAvailable() const
{
    return m_body.size() - m_readOffset + QIODevice::bytesAvailable();
}

// The body stays whole and the offset advances. The result is 0 while more may come, and -1 only
// once the reply is done and everything has been read.
qint64 CheckedReply::readData(char *data, qint64 maxSize)
{
    const qint64 count = qMin<qint64>(maxSize, m_body.size() - m_readOffset);
    if (count <= 0)
        return m_stage == Stage::Done ? -1 : 0;
    std::memcpy(data, m_body.constData() + m_readOffset, size_t(count));
    m_readOffset += count;
    return count;
}

} // namespace nbd
