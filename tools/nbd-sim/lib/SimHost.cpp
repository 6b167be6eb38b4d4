/*
 * Serves HTTP requests against a fixed route table, logs each one, and answers with scripted
 * replies; it also keeps WebSocket stream connections open so frames can be pushed to clients. A
 * request flows from the listener, which records the raw request target, to SimHttpServer, which
 * builds a LoggedRequest, then to SimHost::handleRequest, which matches a route, checks the body,
 * and passes the reply chosen by chooseReply to carryOut. Upgrades on the plain TCP listener may
 * be taken over by takeStream and framed here, so that writes can be paced or the upgrade held;
 * otherwise they go to the HTTP server's own WebSocket handling. Shared state includes the stream
 * list, the open HTTP sockets, the held replies and the count of replies still due. setTrickle and
 * holdUpgrades must be called before an upgrade arrives, and holdReplies before the request
 * arrives, to have any effect on it.
 */
#include "SimHost.h"

#include <QAbstractHttpServer>
#include <QCryptographicHash>
#include <QHttpServerRequest>
#include <QNetworkProxy>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>
#include <QWebSocket>

using namespace Qt::StringLiterals;

namespace nbd::sim {

// --- Routes --------------------------------------------------------------------------------

namespace {

// Call and Endpoint are client RPC posts answered in an envelope; Respond takes a client's answer
// to a pushed frame; Export sends bytes as they are; the two stream kinds serve only WebSocket
// upgrades, and a plain GET to them gets 426.
enum class RouteKind { Call, Endpoint, Respond, Export, MuxStream, HostStream };

// How a route's request body must look. Empty text when it is acceptable, else why not.
using BodyCheck = QString (*)(const JSONValue &body, const QString &key);

// Requires an object with type "client-request", a string rpcId, a string method equal to the
// path's key, and a payload member of any type. Example: POST /api/a/b has key "a/b", so the
// body's method must be "a/b".
QString checkClientRequest(const JSONValue &body, const QString &key)
{
    if (!body.isObject())
        return u"body is not a JSON object"_s;
    const JSONValue *type = body.find(u"type");
    if (!type || type->string() != u"client-request"_s)
        return u"\"type\" is not \"client-request\""_s;
    const JSONValue *rpcId = body.find(u"rpcId");
    if (!rpcId || !rpcId->isString())
        return u"\"rpcId\" is missing or not a string"_s;
    const JSONValue *method = body.find(u"method");
    if (!method || !method->isString())
        return u"\"method\" is missing or not a string"_s;
    if (*method->stringPtr() != key)
        return u"\"method\" %1 does not match the path's %2"_s.arg(*method->stringPtr(), key);
    if (!body.contains(u"payload"))
        return u"\"payload\" is missing"_s;
    return {};
}

// The key is ignored: any object with a string rpcId and an object result passes.
QString checkClientResponse(const JSONValue &body, const QString &)
{
    if (!body.isObject())
        return u"body is not a JSON object"_s;
    const JSONValue *rpcId = body.find(u"rpcId");
    if (!rpcId || !rpcId->isString())
        return u"\"rpcId\" is missing or not a string"_s;
    const JSONValue *result = body.find(u"result");
    if (!result || !result->isObject())
        return u"\"result\" is missing or not an object"_s;
    return {};
}

struct Route
{
    QByteArray httpMethod;
    QLatin1StringView pattern; // "*" stands for one non-empty path segment
    RouteKind kind;
    QLatin1StringView fixedKey; // the reply key, when the path does not give it
    BodyCheck checkBody;        // nullptr: the body is not read
    bool envelope;              // values and errors go out wrapped in a server-response
};

// First match wins.
const Route kRoutes[] = {
    {"GET", "/api/events.mux"_L1, RouteKind::MuxStream, {}, nullptr, false},
    {"GET", "/api/events.host"_L1, RouteKind::HostStream, {}, nullptr, false},
    {"GET", "/api/session.export"_L1, RouteKind::Export, "session.export"_L1, nullptr, false},
    {"GET", "/"_L1, RouteKind::Export, "page"_L1, nullptr, false}, // the host's own web page
    {"POST", "/api/respond"_L1, RouteKind::Respond, "respond"_L1, checkClientResponse, false},
    {"POST", "/api/*"_L1, RouteKind::Call, {}, checkClientRequest, true},
    {"POST", "/api/*/*"_L1, RouteKind::Endpoint, {}, checkClientRequest, true},
};

// A null route means nothing matched; key is the method name used to look up the reply.
struct RouteMatch
{
    const Route *route = nullptr;
    QString key;
};

RouteMatch matchRoute(const QString &httpMethod, const QString &decodedPath)
{
    const QStringList segments = decodedPath.split(u'/');
    for (const Route &route : kRoutes) {
        if (httpMethod.toLatin1() != route.httpMethod)
            continue;
        const QStringList pattern = QString(route.pattern).split(u'/');
        if (pattern.size() != segments.size())
            continue;
        QStringList wild;
        bool matches = true;
        for (qsizetype i = 0; i < pattern.size() && matches; ++i) {
            // A wildcard rejects an empty segment, so "/api/" and "/api/x/" (trailing slash) match
            // neither wildcard route and are answered with 404.
            if (pattern[i] == u"*"_s) {
                matches = !segments[i].isEmpty();
                wild.append(segments[i]);
            } else {
                matches = pattern[i] == segments[i];
            }
        }
        // A fixed key overrides the wildcards; otherwise the wildcards are joined, so "/api/a/b"
        // gives "a/b".
        if (matches)
            return {&route, route.fixedKey.isEmpty() ? wild.join(u'/') : QString(route.fixedKey)};
    }
    return {};
}

// Used as a yes/no test in handleRequest: any value means the route is a stream path.
std::optional<Stream> streamOf(RouteKind kind)
{
    switch (kind) {
    case RouteKind::MuxStream:
        return Stream::Mux;
    case RouteKind::HostStream:
        return Stream::Host;
    default:
        return std::nullopt;
    }
}

// Names used in the log and in route matching; "UNKNOWN" fits no route and so is answered with
// 404.
QString httpMethodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get:
        return u"GET"_s;
    case QHttpServerRequest::Method::Put:
        return u"PUT"_s;
    case QHttpServerRequest::Method::Delete:
        return u"DELETE"_s;
    case QHttpServerRequest::Method::Post:
        return u"POST"_s;
    case QHttpServerRequest::Method::Head:
        return u"HEAD"_s;
    case QHttpServerRequest::Method::Options:
        return u"OPTIONS"_s;
    case QHttpServerRequest::Method::Patch:
        return u"PATCH"_s;
    case QHttpServerRequest::Method::Connect:
        return u"CONNECT"_s;
    case QHttpServerRequest::Method::Trace:
        return u"TRACE"_s;
    default:
        return u"UNKNOWN"_s;
    }
}

// Any other status gets the generic phrase, e.g. "HTTP/1.1 418 Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 426:
        return "Upgrade Required";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Statuses below 200, 204 and 304 go out with a blank line after the status line and no length or
// body.
bool statusHasBody(int status)
{
    return status >= 200 && status != 204 && status != 304;
}

// False once the socket has been deleted, since the QPointer is then null, and in any state other
// than connected; every late write checks it first.
bool isOpen(const QPointer<QTcpSocket> &socket)
{
    return socket && socket->state() == QAbstractSocket::ConnectedState;
}

// No Connection header is written, so the connection stays open for the next request.
// Content-Length is always written for statuses that carry a body, even when it is 0, while
// Content-Type is added only for a non-empty body with a known type. Example: 204 becomes
// "HTTP/1.1 204 No Content\r\n\r\n".
QByteArray httpBytes(int status, const QByteArray &contentType, const QByteArray &body)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    if (statusHasBody(status)) {
        if (!body.isEmpty() && !contentType.isEmpty())
            out += "Content-Type: " + contentType + "\r\n";
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    } else {
        out += "\r\n";
    }
    return out;
}

void writeHttp(QTcpSocket *socket, int status, const QByteArray &contentType, const QByteArray &body)
{
    socket->write(httpBytes(status, contentType, body));
}

// Writes the answer in `pieces` parts, one every intervalMs: the head with the first part at
// once, the last part (pieces - 1) intervals later.
void writeHttpTrickled(QPointer<QTcpSocket> socket, QByteArray bytes, int pieces, int intervalMs)
{
    // Ceiling division, so pieces must be at least 1. Example: 10 bytes in 3 pieces writes 4 bytes
    // now, then 3 of the 6 left, then the last 3.
    const qsizetype size = (bytes.size() + pieces - 1) / pieces;
    socket->write(bytes.left(size));
    if (bytes.size() <= size)
        return;
    // The socket is the timer's context, so a deleted socket cancels the pending piece; isOpen
    // also catches a socket that has disconnected.
    QTimer::singleShot(intervalMs, socket, [socket, rest = bytes.mid(size), pieces, intervalMs] {
        if (isOpen(socket))
            writeHttpTrickled(socket, rest, std::max(pieces - 1, 1), intervalMs);
    });
}

// When the value cannot be encoded, data() gives nothing and the literal null is sent in its
// place.
QByteArray jsonBytes(const JSONValue &value)
{
    return value.data().value_or(QByteArray("null"));
}

// Every error body is {"error": why}.
QByteArray errorText(const QString &why)
{
    return jsonBytes(JSONValue::object({{u"error"_s, why}}));
}

// A lowercase UUID without braces, used when a pushed frame was given no rpcId.
QString freshRpcId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

// Remembers the request target of each connection's first request as it came on the wire
// (property kTarget). QHttpServerRequest::url() reads a target such as "//api/events.mux" as a
// host and a path, and WebSocket clients send exactly one request per connection: the upgrade.
constexpr const char *kTarget = "nbdSimRequestTarget";

// take: offered each connection once its request head is in; true when it took the socket.
void recordTarget(QTcpSocket *socket, std::function<bool(QTcpSocket *)> take = {})
{
    // Connected before the HTTP server's own slot, so the bytes are still unread here.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, connection, take] {
        // Peeking leaves the bytes in place for the HTTP server; at most 8192 bytes are looked at.
        const QByteArray head = socket->peek(8192);
        const qsizetype end = head.indexOf("\r\n");
        // Waits for more data until the request line is complete, unless 8192 bytes have arrived
        // without a line end.
        if (end < 0 && head.size() < 8192)
            return;
        // With a take function, the whole head, up to the blank line, must be in, because
        // takeStream reads its headers.
        if (take && head.size() < 8192 && !head.contains("\r\n\r\n"))
            return;
        // "GET /api/events.mux HTTP/1.1" splits to three parts; parts[1] is the target as sent.
        const QList<QByteArray> parts = head.left(end).split(' ');
        if (parts.size() >= 2)
            socket->setProperty(kTarget, parts[1]);
        // Disconnecting after the first complete head means only a connection's first request is
        // recorded.
        QObject::disconnect(*connection);
        // The result is not needed here; a socket that is taken has already lost its other slots
        // inside take, so the HTTP server's readyRead slot does not run for these bytes.
        if (take)
            take(socket);
    });
}

// Plain TCP listener: counts each accepted connection through a shared counter and installs
// recordTarget, with the host's take function, before queueing the socket for the HTTP server.
class TargetRecordingServer : public QTcpServer
{
public:
    TargetRecordingServer(QObject *parent, int *accepted, std::function<bool(QTcpSocket *)> take)
        : QTcpServer(parent)
        , m_accepted(accepted)
        , m_take(std::move(take))
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        // Counted before the descriptor is set, so connections that fail to set up are counted
        // too.
        ++*m_accepted;
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // Installed before addPendingConnection, so this readyRead slot is connected before the
        // HTTP server's and sees the bytes first.
        recordTarget(socket, m_take);
        addPendingConnection(socket);
    }

private:
    // Points at the SimHost's counter; the SimHost owns the HTTP server this listener is parented
    // to.
    int *m_accepted;
    std::function<bool(QTcpSocket *)> m_take;
};

// The same over TLS: a connection reaches the HTTP server once its handshake is done, and its
// decrypted bytes are what is peeked at.
class TlsTargetRecordingServer : public QSslServer
{
public:
    // Counts when the handshake starts rather than on accept, and passes no take function, so
    // pacing and held upgrades apply only on the plain TCP listener.
    TlsTargetRecordingServer(QObject *parent, int *accepted)
        : QSslServer(parent)
    {
        connect(this, &QSslServer::startedEncryptionHandshake, this, [accepted](QSslSocket *socket) {
            ++*accepted;
            recordTarget(socket);
        });
    }
};

} // namespace

// --- HTTP server ---------------------------------------------------------------------------

// QAbstractHttpServer rather than QHttpServer: the host needs the raw socket of each request
// to answer late, never, or drop the connection, which QHttpServer's router hides.
class SimHttpServer : public QAbstractHttpServer
{
public:
    // The host is borrowed, not owned; SimHost owns this server.
    explicit SimHttpServer(SimHost *host)
        : m_host(host)
    {
    }

protected:
    // Turns Qt's request into a LoggedRequest, with lowercased header names and the path fully
    // decoded, then lets the host decide.
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        LoggedRequest logged;
        logged.httpMethod = httpMethodName(request.method());
        logged.path = request.url().path(QUrl::FullyDecoded);
        logged.query = request.url().query(QUrl::FullyEncoded);
        // Repeated headers are joined under one lowercased name, e.g. "X-A: 1" and "X-A: 2" are
        // stored as "1, 2".
        for (const auto &[name, value] : request.headers()) {
            const QByteArray lower = name.toLower();
            auto it = logged.headers.find(lower);
            if (it == logged.headers.end())
                logged.headers.insert(lower, value);
            else
                *it += ", " + value;
        }
        logged.rawBody = request.body();
        const bool isUpgrade = logged.headers.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
        if (isUpgrade) {
            const QByteArray target = socket->property(kTarget).toByteArray();
            // For upgrades, the path and query come from the target as it arrived on the wire, so
            // "//api/events.mux" stays that path and then matches no route, rather than being read
            // as a host plus a path.
            if (target.startsWith('/')) {
                const qsizetype q = target.indexOf('?');
                logged.path = QUrl::fromPercentEncoding(q < 0 ? target : target.left(q));
                // The query is kept percent-encoded as Latin-1, the same form
                // url().query(FullyEncoded) gives for other requests.
                logged.query = q < 0 ? QString() : QString::fromLatin1(target.mid(q + 1));
            }
        }
        // For an upgrade, true hands the socket to the WebSocket side and false leads to
        // missingHandler; for other requests the host always returns true.
        return m_host->handleRequest(logged, socket, isUpgrade);
    }

    // Reached for upgrades the host declined; the client gets a 404 with a JSON error.
    void missingHandler(const QHttpServerRequest &, QTcpSocket *socket) override { m_host->handleMissing(socket); }

private:
    SimHost *m_host;
};

// --- SimHost -------------------------------------------------------------------------------

struct SimHost::Script
{
    // Takes precedence over the queue when it is set.
    Handler handler;
    // Replies used in order, with the last one staying and answering every later request.
    QList<Reply> queue;
};

// One stream socket: a QWebSocket, or a connection framed here (`raw`) whose messages may go
// out a few bytes at a time.
struct SimHost::StreamSocket
{
    // Exactly one of socket and raw is set.
    QWebSocket *socket = nullptr;
    QTcpSocket *raw = nullptr;
    Stream stream = Stream::Mux;
    // Set by close and abort; a socket the host ended records no client close code.
    bool closedByHost = false;
    bool closeFrameReceived = false;
    // -1 until the client sends a close frame; 1005 when that frame carries no code.
    int closeCode = -1;
    // Raw only: bytes still to write, bytes read and not yet framed, the pace of the writes.
    QByteArray out;
    QByteArray in;
    // A child of the raw socket; it exists only when pacing was on when the upgrade was answered.
    QTimer *pace = nullptr;
    // 0 means writes go out whole and at once.
    int pieceBytes = 0;
    // Set once a close frame is queued. From then on, targets() skips the socket and, for raw
    // sockets, connectedCount no longer counts it.
    bool disconnectAfterOut = false;

    // Used to disconnect, delete and find the entry by the QObject that signals.
    QObject *object() const { return socket ? static_cast<QObject *>(socket) : raw; }

    // A server frame with FIN set and no mask. The length takes 7 bits, or the marker 126 plus 16
    // bits, or 127 plus 64 bits, big-endian. Example: a 300-byte text payload starts 0x81, 126,
    // 0x01, 0x2C.
    static QByteArray frame(quint8 opcode, const QByteArray &payload)
    {
        QByteArray bytes;
        bytes += char(0x80 | opcode);
        const qint64 size = payload.size();
        if (size < 126) {
            bytes += char(size);
        } else if (size < 65536) {
            bytes += char(126);
            bytes += char(size >> 8);
            bytes += char(size & 0xFF);
        } else {
            bytes += char(127);
            for (int shift = 56; shift >= 0; shift -= 8)
                bytes += char((size >> shift) & 0xFF);
        }
        return bytes + payload;
    }

    void write(const QByteArray &bytes)
    {
        out += bytes;
        flush();
    }

    // Writes what is due: everything, or one piece per tick of the pace.
    void flush()
    {
        if (!raw)
            return;
        if (pieceBytes <= 0 || !pace) {
            raw->write(out);
            out.clear();
        } else if (!pace->isActive() && !out.isEmpty()) {
            pace->start();
        }
        // With pacing, tick makes this disconnect once the last piece is out.
        if (out.isEmpty() && disconnectAfterOut)
            raw->disconnectFromHost();
    }

    // Example: with 10-byte pieces and 25 bytes queued, three ticks write 10, 10 and 5 bytes, then
    // the timer stops.
    void tick()
    {
        if (!raw)
            return;
        raw->write(out.left(pieceBytes));
        out.remove(0, pieceBytes);
        if (out.isEmpty()) {
            pace->stop();
            if (disconnectAfterOut)
                raw->disconnectFromHost();
        }
    }

    void sendText(const QString &text)
    {
        if (socket)
            socket->sendTextMessage(text);
        else
            write(frame(0x1, text.toUtf8()));
    }
    void sendBinary(const QByteArray &bytes)
    {
        if (socket)
            socket->sendBinaryMessage(bytes);
        else
            write(frame(0x2, bytes));
    }
    // The close payload is the code as two big-endian bytes, e.g. 1000 as 0x03 0xE8. The raw
    // socket disconnects once that frame is written, even when paced, and does not wait for the
    // client's reply.
    void close(QWebSocketProtocol::CloseCode code)
    {
        closedByHost = true;
        if (socket) {
            socket->close(code);
            return;
        }
        QByteArray payload;
        payload += char((int(code) >> 8) & 0xFF);
        payload += char(int(code) & 0xFF);
        disconnectAfterOut = true;
        write(frame(0x8, payload));
    }
    void abort()
    {
        closedByHost = true;
        if (socket)
            socket->abort();
        else
            raw->abort();
    }
    // Raw only: reads the client's frames (masked); a close frame is answered and ends it.
    // Returns how many messages the client sent.
    int readClient()
    {
        in += raw->readAll();
        int messages = 0;
        for (;;) {
            // Each pass consumes one complete frame; a partial frame stays in `in` until more
            // bytes arrive.
            if (in.size() < 2)
                return messages;
            const quint8 opcode = quint8(in[0]) & 0x0F;
            // The same three length forms as frame(); the mask bit is read separately below.
            qint64 size = quint8(in[1]) & 0x7F;
            qsizetype at = 2;
            if (size == 126) {
                if (in.size() < 4)
                    return messages;
                size = (qint64(quint8(in[2])) << 8) | quint8(in[3]);
                at = 4;
            } else if (size == 127) {
                if (in.size() < 10)
                    return messages;
                size = 0;
                for (int i = 0; i < 8; ++i)
                    size = (size << 8) | quint8(in[2 + i]);
                at = 10;
            }
            const bool masked = (quint8(in[1]) & 0x80) != 0;
            // The whole frame, including the 4-byte mask key when the client masked it, must be
            // buffered before it is taken.
            if (in.size() < at + (masked ? 4 : 0) + size)
                return messages;
            QByteArray payload = in.mid(at + (masked ? 4 : 0), size);
            // Each payload byte is XORed with mask key byte i % 4, and the key sits right after
            // the length.
            if (masked) {
                for (qsizetype i = 0; i < payload.size(); ++i)
                    payload[i] = char(payload[i] ^ in[at + (i % 4)]);
            }
            in.remove(0, at + (masked ? 4 : 0) + size);
            if (opcode == 0x8) {
                // The host sent its close first, so this frame is the client's answer and the
                // connection can end now.
                if (closedByHost) {
                    raw->disconnectFromHost();
                    return messages;
                }
                // What was still to be written is not: the client has stopped reading.
                closeFrameReceived = true;
                // Codes are two big-endian bytes, so 0x03 0xE8 gives 1000.
                closeCode = payload.size() >= 2 ? (quint8(payload[0]) << 8) | quint8(payload[1]) : 1005;
                out.clear();
                disconnectAfterOut = true;
                // The client's code is echoed back, and the socket disconnects once that frame is
                // written.
                write(frame(0x8, payload.left(2)));
                return messages;
            }
            // A ping is answered with a pong carrying the same payload. Only text, binary and pong
            // frames are counted; continuation and other opcodes are dropped.
            if (opcode == 0x9)
                write(frame(0xA, payload));
            else if (opcode == 0x1 || opcode == 0x2 || opcode == 0xA)
                ++messages;
        }
    }
};

SimHost::SimHost(QObject *parent)
    : QObject(parent)
    , m_http(std::make_unique<SimHttpServer>(this))
    , m_hostDescription(defaultHostDescription())
{
    // The upgrade is handed over only while something listens to this signal.
    connect(m_http.get(), &QAbstractHttpServer::newWebSocketConnection, this, &SimHost::acceptStreams);

    // m_hostDescription is read when a request comes in, so setHostDescription applies to later
    // requests without re-registering.
    m_defaults.insert(u"host.describe"_s, [this](const LoggedRequest &) { return Reply::value(m_hostDescription); });
    m_defaults.insert(u"respond"_s, [](const LoggedRequest &) {
        return Reply::value(JSONValue::object({{u"accepted"_s, true}}));
    });
    m_defaults.insert(u"session.export"_s, [this](const LoggedRequest &request) {
        // The session id comes from the query, e.g. "?sessionId=s-1", decoded.
        const QString sessionId = QUrlQuery(request.query).queryItemValue(u"sessionId"_s, QUrl::FullyDecoded);
        auto it = m_exports.constFind(sessionId);
        if (it == m_exports.constEnd())
            return Reply::status(404, errorText(u"no export for session %1"_s.arg(sessionId)));
        return Reply::raw(*it).withContentType("application/zip");
    });
}

SimHost::~SimHost()
{
    // Tear down while the members still exist, with nothing left to call back into us.
    for (const auto &entry : std::as_const(m_streams)) {
        // Each socket is disconnected from the host before it is deleted, so its disconnected
        // signal cannot reach streamSocketGone while the host is being destroyed.
        entry->object()->disconnect(this);
        delete entry->object();
    }
    m_streams.clear();
    for (const HeldUpgrade &held : std::as_const(m_heldUpgrades)) {
        if (held.socket) {
            held.socket->disconnect(this);
            delete held.socket;
        }
    }
    m_heldUpgrades.clear();
    // The listener is a child of m_http and is destroyed with it below; its sockets are cut off
    // from the host first.
    m_http->disconnect(this);
    if (m_tcp) {
        const auto sockets = m_tcp->findChildren<QTcpSocket *>();
        for (QTcpSocket *socket : sockets)
            socket->disconnect(this);
    }
    m_http.reset();
}

// Answer to host.describe until setHostDescription replaces it.
JSONValue SimHost::defaultHostDescription()
{
    return JSONValue::object({
        {u"version"_s, u"0.0.0-sim"_s},
        {u"cwd"_s, u"/tmp/nbd-sim"_s},
        {u"provider"_s, u"sim"_s},
        {u"model"_s, u"sim-model"_s},
        {u"attachedSessions"_s, 0},
        {u"canOpenPath"_s, true},
    });
}

bool SimHost::bindPort(quint16 port, bool retry)
{
    QTcpServer *tcp = nullptr;
    // A null TLS configuration means plain TCP, the only listener given takeStream, so only it can
    // pace streams or hold upgrades.
    if (m_tls.isNull()) {
        tcp = new TargetRecordingServer(m_http.get(), &m_acceptedConnections,
                                        [this](QTcpSocket *socket) { return takeStream(socket); });
    } else {
        auto *secure = new TlsTargetRecordingServer(m_http.get(), &m_acceptedConnections);
        secure->setSslConfiguration(m_tls);
        tcp = secure;
    }
    tcp->setProxy(QNetworkProxy::NoProxy);
    // QTcpServer sets SO_REUSEADDR on Unix, so a port whose old connections sit in TIME_WAIT
    // binds again at once; the retry only covers a port still held by a closing listener.
    bool ok = tcp->listen(m_listenAddress, port);
    // Up to 40 more attempts, 50 ms apart, so a retry can block the thread for about two seconds.
    for (int attempt = 0; !ok && retry && attempt < 40; ++attempt) {
        QThread::msleep(50);
        ok = tcp->listen(m_listenAddress, port);
    }
    // The failed listener is deleted, and m_tcp and m_port keep their earlier values.
    if (!ok) {
        qWarning("nbd-sim: cannot listen on %s:%u: %s", qPrintable(m_listenAddress.toString()), unsigned(port),
                 qPrintable(tcp->errorString()));
        delete tcp;
        return false;
    }
    m_http->bind(tcp);
    m_tcp = tcp;
    // Reads the actual port, so listening on 0 records the port the system chose, and listenAgain
    // reuses it.
    m_port = tcp->serverPort();
    return true;
}

// An existing listener is stopped first, which aborts its streams and connections; the new bind
// does not retry.
bool SimHost::listen(quint16 port)
{
    if (isListening())
        stop();
    return bindPort(port, false);
}

// Binds the last port again with retries; false when no port was ever bound.
bool SimHost::listenAgain()
{
    if (isListening())
        return true;
    if (m_port == 0)
        return false;
    return bindPort(m_port, true);
}

bool SimHost::isListening() const
{
    return m_tcp && m_tcp->isListening();
}

void SimHost::stop()
{
    // m_tcp is cleared first so isListening is false at once, while the local QPointer keeps the
    // listener for the steps below.
    QPointer<QTcpServer> tcp = m_tcp;
    m_tcp = nullptr;
    if (tcp)
        tcp->close();

    // Iterates a copy, because aborting emits disconnected, and streamSocketGone erases from
    // m_streams.
    const auto streams = m_streams;
    for (const auto &entry : streams)
        entry->abort();
    for (const HeldUpgrade &held : std::exchange(m_heldUpgrades, {})) {
        if (held.socket)
            held.socket->abort();
    }

    // Besides the sockets that carried a request, the listener's children include connections
    // accepted but not yet through handleRequest.
    QList<QPointer<QTcpSocket>> sockets = m_httpSockets;
    m_httpSockets.clear();
    if (tcp) {
        const auto children = tcp->findChildren<QTcpSocket *>();
        for (QTcpSocket *socket : children)
            sockets.append(socket);
    }
    for (const auto &socket : std::as_const(sockets)) {
        if (socket)
            socket->abort();
    }
    // Deleted later, taking its child sockets with it; m_port is kept so listenAgain can bind the
    // same port.
    if (tcp)
        tcp->deleteLater();
}

QUrl SimHost::baseUrl() const
{
    QUrl url;
    // The scheme follows the TLS setting, and the host is the listen address as text.
    url.setScheme(m_tls.isNull() ? u"http"_s : u"https"_s);
    url.setHost(m_listenAddress.toString());
    url.setPort(m_port);
    return url;
}

// Ends only the sockets that have carried a plain HTTP request, with a graceful close; streams are
// untouched.
void SimHost::closeHttpConnections()
{
    const QList<QPointer<QTcpSocket>> sockets = std::exchange(m_httpSockets, {});
    for (const QPointer<QTcpSocket> &socket : sockets)
        if (socket)
            socket->disconnectFromHost();
}

// The same sockets as closeHttpConnections, but reset at once instead of closed gracefully.
void SimHost::abortHttpConnections()
{
    const QList<QPointer<QTcpSocket>> sockets = std::exchange(m_httpSockets, {});
    for (const QPointer<QTcpSocket> &socket : sockets)
        if (socket)
            socket->abort();
}

QString SimHost::streamPath(Stream stream)
{
    return stream == Stream::Mux ? u"/api/events.mux"_s : u"/api/events.host"_s;
}

QUrl SimHost::streamUrl(Stream stream) const
{
    QUrl url = baseUrl();
    // ws or wss to match the http or https of baseUrl.
    url.setScheme(m_tls.isNull() ? u"ws"_s : u"wss"_s);
    url.setPath(streamPath(stream));
    return url;
}

// --- scripting -----------------------------------------------------------------------------

void SimHost::setReply(const QString &method, Reply reply)
{
    setReplies(method, {std::move(reply)});
}

void SimHost::setReplies(const QString &method, QList<Reply> replies)
{
    // An empty list removes the script and any pending faults, so the method falls back to its
    // default or to method_not_found.
    if (replies.isEmpty()) {
        clearReply(method);
        return;
    }
    // Replaces any earlier script, including a handler.
    auto script = std::make_shared<Script>();
    script->queue = std::move(replies);
    m_scripts.insert(method, std::move(script));
}

void SimHost::setHandler(const QString &method, Handler handler)
{
    // Replaces any earlier script, including a queue of replies.
    auto script = std::make_shared<Script>();
    script->handler = std::move(handler);
    m_scripts.insert(method, std::move(script));
}

void SimHost::failNext(const QString &method, Reply fault)
{
    // Faults are used once each, in the order added, before any script is consulted.
    m_faults[method].append(std::move(fault));
}

void SimHost::clearReply(const QString &method)
{
    // Pending faults go too, so the method behaves as if never scripted.
    m_scripts.remove(method);
    m_faults.remove(method);
}

void SimHost::clearAllReplies()
{
    m_scripts.clear();
    m_faults.clear();
}

void SimHost::setHostDescription(JSONValue description)
{
    m_hostDescription = std::move(description);
}

void SimHost::setExport(const QString &sessionId, QByteArray zipBytes)
{
    // One archive per session id; a second call for the same id replaces it.
    m_exports.insert(sessionId, std::move(zipBytes));
}

QList<LoggedRequest> SimHost::requests(const QString &method) const
{
    QList<LoggedRequest> out;
    // Only requests that reached a route are here, under the route's key; bodies that failed the
    // check are included, but 404, 426 and upgrade requests are not.
    for (const LoggedRequest &request : m_requests) {
        if (request.method == method)
            out.append(request);
    }
    return out;
}

void SimHost::clearRequests()
{
    // All three request logs are emptied; stream records are cleared separately by
    // clearStreamRecords.
    m_requests.clear();
    m_upgradeRequests.clear();
    m_received.clear();
}

Reply SimHost::chooseReply(const LoggedRequest &request)
{
    // Order of choice: a queued fault, then the script's handler, then its queue, then a built-in
    // default, then a method_not_found error.
    if (auto faults = m_faults.find(request.method); faults != m_faults.end() && !faults->isEmpty())
        return faults->takeFirst();
    // Held by value: a handler may replace its own script while it runs.
    if (std::shared_ptr<Script> script = m_scripts.value(request.method)) {
        if (script->handler) {
            try {
                return script->handler(request);
            } catch (const std::exception &e) {
                qWarning("nbd-sim: the handler of %s threw: %s", qPrintable(request.method), e.what());
                // A throwing handler becomes a 500 whose JSON error carries the exception's text.
                return Reply::status(500, errorText(u"handler threw: "_s + QString::fromUtf8(e.what())));
            }
        }
        // A queue stored by setReplies is never empty. Example: [A, B] answers A, then B, then B
        // for every later request.
        Reply reply = script->queue.first();
        if (script->queue.size() > 1)
            script->queue.removeFirst();
        return reply;
    }
    if (auto it = m_defaults.constFind(request.method); it != m_defaults.constEnd())
        return (*it)(request);
    return Reply::error(u"method_not_found"_s, u"unknown method "_s + request.method);
}

// --- HTTP ----------------------------------------------------------------------------------

bool SimHost::handleRequest(const LoggedRequest &received, QTcpSocket *socket, bool isUpgrade)
{
    LoggedRequest request = received;
    // Every request lands here, including upgrades, unmatched paths and bad bodies.
    m_received.append(request);
    const RouteMatch match = matchRoute(request.httpMethod, request.path);

    if (isUpgrade) {
        const bool isStream = match.route && streamOf(match.route->kind);
        // Upgrades are logged apart from ordinary requests and never reach chooseReply.
        m_upgradeRequests.append(request);
        // Returning true hands the socket to the WebSocket server; false answers 404.
        return isStream;
    }

    // Sockets already deleted drop out of the list before the current one is added.
    m_httpSockets.removeAll(nullptr);
    m_httpSockets.append(socket);

    if (!match.route) {
        writeHttp(socket, 404, "application/json",
                  errorText(u"no route for %1 %2"_s.arg(request.httpMethod, request.path)));
        return true;
    }
    // A plain GET to a stream path is refused with 426.
    if (streamOf(match.route->kind)) {
        writeHttp(socket, 426, "application/json", errorText(u"WebSocket upgrade required"_s));
        return true;
    }

    request.method = match.key;
    QString invalid;
    // Only routes with a check read the body. A parse or check failure becomes a 400 below, after
    // the request has been logged and signalled. rpcId and payload are taken out either way, so
    // even a rejected request records them.
    if (match.route->checkBody) {
        QString parseError;
        if (auto body = tryParseJSON(request.rawBody, &parseError)) {
            request.body = *body;
            invalid = match.route->checkBody(request.body, request.method);
        } else {
            invalid = u"body is not JSON: "_s + parseError;
        }
        if (const JSONValue *rpcId = request.body.find(u"rpcId"); rpcId && rpcId->isString())
            request.rpcId = *rpcId->stringPtr();
        if (const JSONValue *payload = request.body.find(u"payload"))
            request.payload = *payload;
    }

    m_requests.append(request);
    // A requestReceived slot may close or drop the socket; in that case nothing is written and
    // requestFinished is not emitted.
    QPointer<QTcpSocket> guard(socket);
    Q_EMIT requestReceived(request);
    if (!isOpen(guard))
        return true;

    if (!invalid.isEmpty()) {
        writeHttp(socket, 400, "application/json", errorText(invalid));
        Q_EMIT requestFinished(request);
        return true;
    }
    // The reply is chosen now, so later script changes do not alter a reply that is delayed or
    // held.
    carryOut(chooseReply(request), request, socket, match.route->envelope);
    return true;
}

void SimHost::handleMissing(QTcpSocket *socket)
{
    if (isOpen(socket))
        writeHttp(socket, 404, "application/json", errorText(u"no WebSocket stream here"_s));
}

// Each string is passed to m_rewrite with its path; nullopt keeps the original. Members extend the
// path and array elements share their parent's path. Example: in a session.get reply,
// {"items":[{"name":"x"}]} offers "x" at "session.get/items/name".
JSONValue SimHost::rewritten(const QString &where, const JSONValue &value) const
{
    if (!m_rewrite)
        return value;
    if (value.isString()) {
        std::optional<QString> changed = m_rewrite(where, *value.stringPtr());
        return changed ? JSONValue(std::move(*changed)) : value;
    }
    if (value.isArray()) {
        JSONValue::Elements elements;
        elements.reserve(size_t(value.size()));
        for (const JSONValue &element : value.elements())
            elements.push_back(rewritten(where, element));
        return JSONValue::array(std::move(elements));
    }
    if (value.isObject()) {
        JSONValue::Members members;
        members.reserve(size_t(value.size()));
        for (const JSONMember &member : value.members())
            members.emplace_back(member.key, rewritten(where + u'/' + member.key, member.value));
        return JSONValue::object(std::move(members));
    }
    return value;
}

void SimHost::carryOut(const Reply &given, const LoggedRequest &request, QTcpSocket *socket, bool envelope)
{
    // Each JSON part of the reply is rewritten under the method, or under method/part when the
    // reply names a part.
    const Reply reply = m_rewrite ? given.withChangedJson([&](const JSONValue &value, const QString &part) {
        return rewritten(part.isEmpty() ? request.method : request.method + u'/' + part, value);
    })
                                  : given;
    QPointer<QTcpSocket> guard(socket);
    // Everything is captured by value, because the reply may be written after a delay or a hold.
    auto act = [reply, rpcId = request.rpcId, envelope, guard] {
        if (!isOpen(guard))
            return;
        const QByteArray contentType = reply.contentType();
        auto json = [&](const QByteArray &fallback) { return contentType.isEmpty() ? fallback : contentType; };
        switch (reply.kind()) {
        case Reply::Kind::Value: {
            // With an envelope:
            // {"type":"server-response","rpcId":…,"result":{"ok":true,"value":…}}. The respond and
            // export routes send the bare value.
            const JSONValue body =
                envelope ? JSONValue::object(
                    {{u"type"_s, u"server-response"_s},
                     {u"rpcId"_s, rpcId},
                     {u"result"_s, JSONValue::object({{u"ok"_s, true}, {u"value"_s, reply.jsonValue()}})}})
                         : reply.jsonValue();
            // Written once: a large page's encoding is most of the time its reply takes.
            const std::optional<QByteArray> bytes = body.data();
            if (!bytes) {
                writeHttp(guard, 500, "application/json", errorText(u"the scripted value holds NaN or infinity"_s));
                return;
            }
            writeHttp(guard, 200, json("application/json"), *bytes);
            return;
        }
        // Errors are always wrapped in a server-response, whatever the route's envelope setting.
        case Reply::Kind::Error: {
            const JSONValue error = JSONValue::object({{u"code"_s, reply.errorCode()},
                                                       {u"message"_s, reply.errorMessage()},
                                                       {u"details"_s, reply.errorDetails()}});
            const JSONValue body =
                JSONValue::object({{u"type"_s, u"server-response"_s},
                                   {u"rpcId"_s, rpcId},
                                   {u"result"_s, JSONValue::object({{u"ok"_s, false}, {u"error"_s, error}})}});
            writeHttp(guard, 200, json("application/json"), jsonBytes(body));
            return;
        }
        case Reply::Kind::Status:
            writeHttp(guard, reply.httpStatus(), json("application/json"), reply.body());
            return;
        case Reply::Kind::Raw:
            // Only raw replies can trickle, and only with more than one piece; the head is cut
            // along with the body.
            if (reply.tricklePieces() > 1)
                writeHttpTrickled(guard, httpBytes(reply.httpStatus(), json("application/octet-stream"), reply.body()),
                                  reply.tricklePieces(), reply.trickleIntervalMs());
            else
                writeHttp(guard, reply.httpStatus(), json("application/octet-stream"), reply.body());
            return;
        // No answer is written and the connection stays open.
        case Reply::Kind::Never:
            return;
        case Reply::Kind::Drop:
            guard->abort();
            return;
        }
    };

    // A drop is deferred even without a delay: the HTTP server still uses the socket after
    // handing us the request.
    const bool never = reply.kind() == Reply::Kind::Never;
    // A delay of 0 still makes a drop wait for a zero-length timer, so it runs on a later turn of
    // the event loop.
    const bool later = reply.delayMs() > 0 || reply.kind() == Reply::Kind::Drop;
    // m_repliesDue counts replies scheduled but not yet written. It goes up when a delayed,
    // dropped or held reply is scheduled and down just before the reply acts; replies of kind
    // Never are not counted and never emit requestFinished.
    auto actAndTell = [this, act, request, never, later] {
        if (later && !never)
            --m_repliesDue;
        act();
        if (!never)
            Q_EMIT requestFinished(request);
    };
    // A held reply is counted at once, and its delay only starts when the method is released.
    if (m_holding.contains(request.method)) {
        if (!never)
            ++m_repliesDue;
        m_held[request.method].append([this, actAndTell, reply, later, never] {
            if (later) {
                QTimer::singleShot(std::max(reply.delayMs(), 0), this, actAndTell); // still counted
                return;
            }
            if (!never)
                --m_repliesDue;
            actAndTell();
        });
        return;
    }
    if (later) {
        if (!never)
            ++m_repliesDue;
        QTimer::singleShot(std::max(reply.delayMs(), 0), this, actAndTell);
    } else {
        actAndTell();
    }
}

void SimHost::holdReplies(const QString &method)
{
    // Affects requests that arrive after this call; replies already scheduled proceed.
    m_holding.insert(method);
}

void SimHost::releaseHeld(const QString &method)
{
    // Held replies run in the order they arrived, each starting its own delay now.
    m_holding.remove(method);
    const QList<std::function<void()>> held = m_held.take(method);
    for (const std::function<void()> &carryOutNow : held)
        carryOutNow();
}

// --- streams -------------------------------------------------------------------------------

void SimHost::acceptStreams()
{
    // Drains every upgrade the HTTP server has handed over since the last signal.
    while (m_http->hasPendingWebSocketConnections()) {
        QWebSocket *socket = m_http->nextPendingWebSocketConnection().release();
        if (!socket)
            continue;
        // Reparented so the host owns the socket and deletes it in streamSocketGone or its
        // destructor.
        socket->setParent(this);
        const QString path = socket->requestUrl().path();
        std::optional<Stream> stream;
        for (Stream s : {Stream::Mux, Stream::Host}) {
            if (path == streamPath(s))
                stream = s;
        }
        if (!stream) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto entry = std::make_shared<StreamSocket>();
        entry->socket = socket;
        entry->stream = *stream;

        // Text, binary and pong messages from clients all count toward m_messagesFromClients, the
        // same messages readClient counts for raw sockets.
        auto count = [this] { ++m_messagesFromClients; };
        connect(socket, &QWebSocket::textMessageReceived, this, count);
        connect(socket, &QWebSocket::binaryMessageReceived, this, count);
        connect(socket, &QWebSocket::pong, this, count);
        std::weak_ptr<StreamSocket> weak = entry;
        // aboutToClose without the host closing means a close frame came from the client.
        connect(socket, &QWebSocket::aboutToClose, this, [weak] {
            if (auto e = weak.lock(); e && !e->closedByHost)
                e->closeFrameReceived = true;
        });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { streamSocketGone(socket); });
        addStream(entry);
    }
}

void SimHost::addStream(const std::shared_ptr<StreamSocket> &entry)
{
    m_streams.append(entry);
    // The peak number of live sockets per stream, kept across disconnects until
    // clearStreamRecords.
    int &most = m_mostConnected[entry->stream];
    most = std::max(most, connectedCount(entry->stream));
    Q_EMIT streamConnected(entry->stream);
}

bool SimHost::takeStream(QTcpSocket *socket)
{
    // Takes nothing unless pacing is on or some stream's upgrades are held; the HTTP server then
    // handles the upgrade.
    if (m_trickleBytes <= 0 && m_holdingUpgrades.isEmpty())
        return false;
    const QByteArray head = socket->peek(8192);
    // Lines are split on '\n' and trimmed, which removes the '\r'.
    const QList<QByteArray> lines = head.left(head.indexOf("\r\n\r\n")).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    std::optional<Stream> stream;
    for (Stream s : {Stream::Mux, Stream::Host}) {
        // The target must equal the stream path exactly, so "/api/events.mux?x=1" is left to the
        // HTTP server.
        if (requestLine.value(1) == streamPath(s).toUtf8())
            stream = s;
    }
    QByteArray key;
    bool upgrade = false;
    for (const QByteArray &line : lines) {
        const qsizetype colon = line.indexOf(':');
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "sec-websocket-key")
            key = value;
        else if (name == "upgrade")
            upgrade = value.compare("websocket", Qt::CaseInsensitive) == 0;
    }
    // Anything other than a WebSocket upgrade to a stream path, with a key, stays with the HTTP
    // server.
    if (!stream || !upgrade || key.isEmpty())
        return false;
    // Taken from the HTTP server, which hears nothing more of it; its slots after this one do
    // not run for the bytes that came.
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    // An open read transaction is committed first, so the read below removes the head from the
    // socket for good.
    if (socket->isTransactionStarted())
        socket->commitTransaction();
    // Exactly the head is consumed; frames the client sent right behind it stay buffered for
    // readClient.
    socket->read(head.indexOf("\r\n\r\n") + 4);
    socket->setParent(this);
    // Only the method, path and upgrade header are logged, and the request is not added to
    // m_received.
    LoggedRequest logged;
    logged.httpMethod = u"GET"_s;
    logged.path = streamPath(*stream);
    logged.headers.insert("upgrade", "websocket");
    m_upgradeRequests.append(logged);
    // A held upgrade gets no 101 answer yet; a held socket that disconnects deletes itself, and
    // releaseUpgrades skips it.
    if (m_holdingUpgrades.contains(*stream)) {
        m_heldUpgrades.append(HeldUpgrade{socket, *stream, key});
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        return true;
    }
    answerRawUpgrade(socket, *stream, key);
    return true;
}

void SimHost::answerRawUpgrade(QTcpSocket *socket, Stream stream, const QByteArray &key)
{
    // Removes the deleteLater connection a held socket carries, so a socket that later disconnects
    // stays alive until streamSocketGone deletes it.
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    // The accept value is the base64 SHA-1 of the client's key followed by the fixed WebSocket
    // GUID.
    const QByteArray accept =
        QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
    auto entry = std::make_shared<StreamSocket>();
    entry->raw = socket;
    entry->stream = stream;
    // Pacing is copied from the current settings, so a later setTrickle leaves this socket's pace
    // unchanged.
    entry->pieceBytes = m_trickleBytes;
    if (m_trickleBytes > 0) {
        entry->pace = new QTimer(socket);
        entry->pace->setTimerType(Qt::PreciseTimer);
        entry->pace->setInterval(m_trickleIntervalMs);
        std::weak_ptr<StreamSocket> weak = entry;
        connect(entry->pace, &QTimer::timeout, socket, [weak] {
            if (auto e = weak.lock())
                e->tick();
        });
    }
    // Over a slow link the answer comes as slowly as what follows it: the host has taken the
    // stream, and writes on it, well before the client has read that it did.
    entry->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: "
                 + accept + "\r\n\r\n");
    std::weak_ptr<StreamSocket> weak = entry;
    connect(socket, &QTcpSocket::readyRead, this, [this, weak] {
        if (auto e = weak.lock())
            m_messagesFromClients += e->readClient();
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { streamSocketGone(socket); });
    addStream(entry);
    // Frames that arrived with the head are already buffered and raise no new readyRead, so they
    // are read here.
    if (socket->bytesAvailable() > 0)
        m_messagesFromClients += entry->readClient();
}

void SimHost::setTrickle(int bytesPerPiece, int intervalMs)
{
    // Negative values become 0, and 0 bytes turns pacing off for upgrades answered later.
    m_trickleBytes = std::max(0, bytesPerPiece);
    m_trickleIntervalMs = std::max(0, intervalMs);
}

void SimHost::holdUpgrades(Stream stream)
{
    // Works only on the plain TCP listener, where takeStream can take the upgrade.
    m_holdingUpgrades.insert(stream);
}

void SimHost::releaseUpgrades(Stream stream)
{
    m_holdingUpgrades.remove(stream);
    // Held upgrades for other streams are put back; those for this stream are answered if still
    // connected and dropped otherwise.
    const QList<HeldUpgrade> held = m_heldUpgrades;
    m_heldUpgrades.clear();
    for (const HeldUpgrade &upgrade : held) {
        if (upgrade.stream != stream) {
            m_heldUpgrades.append(upgrade);
        } else if (upgrade.socket && upgrade.socket->state() == QAbstractSocket::ConnectedState) {
            answerRawUpgrade(upgrade.socket, upgrade.stream, upgrade.key);
        }
    }
}

// Counts only sockets still connected, so a client that gave up while waiting is not counted.
int SimHost::heldUpgrades(Stream stream) const
{
    return int(std::count_if(m_heldUpgrades.begin(), m_heldUpgrades.end(), [stream](const HeldUpgrade &held) {
        return held.stream == stream && held.socket && held.socket->state() == QAbstractSocket::ConnectedState;
    }));
}

void SimHost::streamSocketGone(QObject *socket)
{
    const auto it =
        std::find_if(m_streams.begin(), m_streams.end(), [socket](const auto &e) { return e->object() == socket; });
    if (it == m_streams.end())
        return; // disconnected can come twice
    const std::shared_ptr<StreamSocket> entry = *it;
    m_streams.erase(it);
    // A socket the host closed or aborted records nothing; one the client ended records its close
    // code, or -1 if it dropped without a close frame.
    if (!entry->closedByHost) {
        const int code = entry->socket ? int(entry->socket->closeCode()) : entry->closeCode;
        m_clientCloseCodes[entry->stream].append(entry->closeFrameReceived ? code : -1);
    }
    socket->disconnect(this);
    // Deleted later because this runs inside the socket's own disconnected signal.
    socket->deleteLater();
    Q_EMIT streamDisconnected(entry->stream);
}

QList<std::shared_ptr<SimHost::StreamSocket>> SimHost::targets(Stream stream) const
{
    QList<std::shared_ptr<StreamSocket>> found;
    for (const auto &entry : m_streams) {
        // Sockets closing behind a queued close frame receive nothing more.
        if (entry->stream == stream && !entry->disconnectAfterOut)
            found.append(entry);
    }
    // With NewestOnly, only the socket added last receives pushes.
    if (m_fanOut == FanOut::NewestOnly && found.size() > 1)
        found = {found.last()};
    return found;
}

void SimHost::pushFrameToNewest(Stream stream, const QString &method, JSONValue payload, const QString &rpcId)
{
    // Unlike pushFrame, the payload is not rewritten and the rpcId is used as given, even when it
    // is empty.
    const JSONValue frame = JSONValue::object({
        {u"type"_s, u"server-request"_s},
        {u"rpcId"_s, rpcId},
        {u"method"_s, method},
        {u"payload"_s, std::move(payload)},
    });
    QList<std::shared_ptr<StreamSocket>> found = targets(stream);
    // Always the socket added last among the targets, whatever the fan-out setting.
    if (!found.isEmpty())
        found.last()->sendText(QString::fromUtf8(jsonBytes(frame)));
}

int SimHost::connectedCount(Stream stream) const
{
    // A framed-here socket whose close waits behind a slow write is the host's no more.
    return int(std::count_if(m_streams.begin(), m_streams.end(), [stream](const auto &e) {
        return e->stream == stream && !(e->raw && e->disconnectAfterOut);
    }));
}

// Closing sockets are included, unlike in targets().
void SimHost::forEachSocket(Stream stream, const std::function<void(StreamSocket &)> &f)
{
    const auto streams = m_streams; // f may end a socket, which edits the list
    for (const auto &entry : streams) {
        if (entry->stream == stream)
            f(*entry);
    }
}

QString SimHost::pushFrame(Stream stream, const QString &method, JSONValue payload, QString rpcId)
{
    // An empty id gets a fresh UUID; the id is returned so the caller can match the client's
    // respond request to it.
    if (rpcId.isEmpty())
        rpcId = freshRpcId();
    const JSONValue frame = JSONValue::object({
        {u"type"_s, u"server-request"_s},
        {u"rpcId"_s, rpcId},
        {u"method"_s, method},
        {u"payload"_s, rewritten(method, payload)},
    });
    pushText(stream, jsonBytes(frame));
    return rpcId;
}

void SimHost::pushText(Stream stream, const QByteArray &text)
{
    // Decoded once for all targets; raw sockets encode it back to UTF-8 when framing.
    const QString message = QString::fromUtf8(text);
    for (const auto &entry : targets(stream))
        entry->sendText(message);
}

void SimHost::pushBinary(Stream stream, const QByteArray &bytes)
{
    for (const auto &entry : targets(stream))
        entry->sendBinary(bytes);
}

void SimHost::closeStreams(Stream stream, QWebSocketProtocol::CloseCode code)
{
    forEachSocket(stream, [&](StreamSocket &e) { e.close(code); });
}

void SimHost::abortStreams(Stream stream)
{
    forEachSocket(stream, [&](StreamSocket &e) { e.abort(); });
    // Held upgrades for this stream are aborted too; those for other streams are kept.
    for (const HeldUpgrade &held : std::exchange(m_heldUpgrades, {})) {
        if (held.socket && held.stream == stream)
            held.socket->abort();
        else
            m_heldUpgrades.append(held);
    }
}

void SimHost::clearStreamRecords()
{
    // Live streams are untouched; only the peak counts, close codes and message count are reset.
    m_mostConnected.clear();
    m_clientCloseCodes.clear();
    m_messagesFromClients = 0;
}

QList<int> SimHost::clientCloseCodes(Stream stream) const
{
    // Codes in the order the sockets went away; empty for a stream with none.
    return m_clientCloseCodes.value(stream);
}

} // namespace nbd::sim
