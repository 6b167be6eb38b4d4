/*
 * Runs the client side of a WebSocket connection by hand over a QSslSocket. open() connects plain
 * TCP, and proceed() either starts TLS or writes the upgrade request; it is called at once or,
 * with hold, by the caller after tcpConnected. onReadyRead collects bytes in m_buffer and feeds
 * them to readHandshake until m_open is set, then to readFrames. readFrames cuts whole frames and
 * passes each to handleFrame, which joins fragments in m_message and answers pings and close
 * frames. Outgoing frames come only from sendFrame, as masked control frames. Protocol faults go
 * through fail() and close(), and socket failures through setError.
 */
#include "Wire/StreamSocket.h"

#include "Wire/TlsFailure.h"

#include <QCryptographicHash>
#include <QNetworkProxy>
#include <QPointer>
#include <QRandomGenerator>
#include <QtEndian>

#include <algorithm>

#include <sys/ioctl.h>

namespace nbd {

namespace {

// Frame opcodes, the low four bits of a frame's first byte; those with bit 0x8 set are control
// frames.
constexpr quint8 kContinuation = 0x0;
constexpr quint8 kText = 0x1;
constexpr quint8 kBinary = 0x2;
constexpr quint8 kClose = 0x8;
constexpr quint8 kPing = 0x9;
constexpr quint8 kPong = 0xA;
// How long the host may take to end the connection after our close frame.
constexpr int kCloseWaitMs = 2000;
// An answer to the upgrade longer than this is not an answer.
constexpr qsizetype kMaxHandshakeBytes = 64 * 1024;

// Checks bytes[from..] for well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF). Returns where a character cut off by the end starts (the size when none is), or -1
// at the first invalid byte.
qsizetype checkUtf8(const QByteArray &bytes, qsizetype from)
{
    const auto *const begin = reinterpret_cast<const uchar *>(bytes.constData());
    const uchar *p = begin + from;
    const uchar *const end = begin + bytes.size();
    while (p < end) {
        const uchar c = *p;
        // ASCII bytes stand alone and need no further check.
        if (c < 0x80) {
            ++p;
            continue;
        }
        int more = 0;
        uchar lo = 0x80;
        uchar hi = 0xBF;
        // Lead bytes 0x80 to 0xC1 and 0xF5 and up fall to the final else: they are continuation
        // bytes, start only overlong forms, or lead past U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            // lo and hi narrow the second byte only. After 0xE0 it must be at least 0xA0 (no
            // overlong forms), and after 0xED at most 0x9F (no surrogates). After 0xF0 it must be
            // at least 0x90, and after 0xF4 at most 0x8F (nothing past U+10FFFF).
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        } else {
            return -1;
        }
        // have counts the continuation bytes actually present, so a character cut by the end is
        // still checked as far as it goes. For example, E2 82 at the end gives more 2 and have 1:
        // the 0x82 is checked and E2's offset is returned.
        const qsizetype have = std::min<qsizetype>(more, end - p - 1);
        if (have >= 1 && (p[1] < lo || p[1] > hi))
            return -1;
        for (int i = 2; i <= have; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return -1;
        }
        if (have < more)
            return p - begin;
        p += more + 1;
    }
    return bytes.size();
}

} // namespace

// The close timer is single-shot and ends the TCP connection if the host has not done so within
// kCloseWaitMs of our close frame.
StreamSocket::StreamSocket(QObject *parent)
    : QObject(parent)
{
    m_closeTimer.setSingleShot(true);
    m_closeTimer.setInterval(kCloseWaitMs);
    connect(&m_closeTimer, &QTimer::timeout, &m_tcp, &QTcpSocket::disconnectFromHost);
    connect(&m_tcp, &QTcpSocket::connected, this, &StreamSocket::onConnected);
    // encrypted() comes only after the certificate passed verification, so the upgrade request is
    // never written before that.
    connect(&m_tcp, &QSslSocket::encrypted, this, &StreamSocket::sendUpgrade);
    connect(&m_tcp, &QTcpSocket::readyRead, this, &StreamSocket::onReadyRead);
    connect(&m_tcp, &QTcpSocket::disconnected, this, &StreamSocket::disconnected);
    // handshakeUnfinished also routes a hang-up during the TLS handshake, which the socket reports
    // as another error, to the TLS failure text.
    connect(&m_tcp, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        // A failed handshake is said in the app's words, with its reason.
        setError(e, e == QAbstractSocket::SslHandshakeFailedError || handshakeUnfinished(m_tcp)
                        ? tlsFailureText(m_request.url().host(), m_tcp.sslHandshakeErrors())
                        : m_tcp.errorString());
    });
}

StreamSocket::~StreamSocket()
{
    // Cut off from m_tcp's signals so that anything the member socket emits while it is destroyed
    // after this body does not reach this object's handlers.
    m_tcp.disconnect(this);
}

// Adds Qt's decrypted buffer, the ciphertext not yet decrypted, and what the kernel still holds
// (FIONREAD). Without a descriptor, or if the ioctl fails, the kernel's share is simply left out.
qint64 StreamSocket::unreadBytes() const
{
    qint64 bytes = m_tcp.bytesAvailable() + m_tcp.encryptedBytesAvailable();
    int waiting = 0;
    if (m_tcp.socketDescriptor() >= 0 && ::ioctl(int(m_tcp.socketDescriptor()), FIONREAD, &waiting) == 0)
        bytes += waiting;
    return bytes;
}

quint16 StreamSocket::defaultPort(const QUrl &url)
{
    return url.scheme() == u"wss" ? 443 : 80;
}

// The scheme alone decides TLS. Both early failures are queued, so error() fires after open()
// returns, once the caller is listening.
void StreamSocket::open(const QNetworkRequest &request, bool hold)
{
    m_request = request;
    m_hold = hold;
    const QUrl url = request.url();
    m_tls = url.scheme() == u"wss";
    if (!m_tls && url.scheme() != u"ws") {
        // Reported from the event loop, as a socket's own failures are: the caller connects first.
        QMetaObject::invokeMethod(
            this,
            [this, scheme = url.scheme()] {
                setError(QAbstractSocket::UnsupportedSocketOperationError,
                         QStringLiteral("Unsupported WebSocket scheme: %1").arg(scheme.left(40)));
            },
            Qt::QueuedConnection);
        return;
    }
    if (m_tls && !QSslSocket::supportsSsl()) {
        QMetaObject::invokeMethod(
            this, [this] { setError(QAbstractSocket::SslInternalError, tlsUnavailableText()); }, Qt::QueuedConnection);
        return;
    }
    // The name the certificate must match is set before connecting, because TLS only starts later,
    // in proceed().
    if (m_tls)
        m_tcp.setPeerVerifyName(url.host());
    // Plain first, also for TLS: the connection is checked before the hello goes out.
    m_tcp.connectToHost(url.host(), quint16(url.port(defaultPort(url))));
}

void StreamSocket::onConnected()
{
    Q_EMIT tcpConnected();
    // With hold, nothing more happens until the caller calls proceed().
    if (!m_hold)
        proceed();
}

void StreamSocket::proceed()
{
    // Does nothing before the connection is made or once the upgrade went out (m_key set), so a
    // repeated or early call is harmless.
    if (m_tcp.state() != QAbstractSocket::ConnectedState || !m_key.isEmpty())
        return;
    if (m_tls) {
        // The upgrade follows once the host has shown a certificate valid for its name
        // (encrypted()); any other certificate fails the handshake and with it the socket.
        if (m_tcp.mode() == QSslSocket::UnencryptedMode)
            m_tcp.startClientEncryption();
        return;
    }
    sendUpgrade();
}

void StreamSocket::sendUpgrade()
{
    // The same guard as proceed(): the request is written at most once per socket.
    if (m_tcp.state() != QAbstractSocket::ConnectedState || !m_key.isEmpty())
        return;
    // A 24-character base64 key from 16 random bytes. It is kept so readHandshake can check the
    // answer and upgradeSent() turns true.
    QByteArray nonce(16, Qt::Uninitialized);
    for (char &c : nonce)
        c = char(QRandomGenerator::global()->bounded(256));
    m_key = nonce.toBase64();
    const QUrl url = m_request.url();
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']'; // an IPv6 address
    QByteArray head =
        "GET " + target + " HTTP/1.1\r\nHost: " + host + ':' + QByteArray::number(url.port(defaultPort(url)))
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + m_key
        + "\r\n";
    // The caller's raw headers follow the fixed ones, each written as given.
    for (const QByteArray &name : m_request.rawHeaderList())
        head += name + ": " + m_request.rawHeader(name) + "\r\n";
    // The empty line ends the request head.
    m_tcp.write(head + "\r\n");
}

void StreamSocket::onReadyRead()
{
    if (m_closing) {
        m_tcp.readAll(); // only the host's end of the connection is awaited
        return;
    }
    m_buffer += m_tcp.readAll();
    // Slots on bytesReceived or connected may delete this socket, so self is checked after each
    // signal.
    const QPointer<StreamSocket> self(this);
    // Also while the answer to the upgrade is still coming: over a slow link that takes a
    // while, and a stream still receiving is not silent.
    Q_EMIT bytesReceived();
    // Before m_open, readHandshake must take the answer first. It returns false while the answer
    // is incomplete, after a failure, or when a connected() handler closed or destroyed the
    // socket.
    if (!self || (!m_open && !readHandshake()))
        return;
    readFrames();
}

bool StreamSocket::readHandshake()
{
    const qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        // Without a blank line yet, only the size is bounded. Past 64 KiB the answer is refused
        // and the connection aborted.
        if (m_buffer.size() > kMaxHandshakeBytes) {
            setError(QAbstractSocket::ConnectionRefusedError,
                     QStringLiteral("The host's answer to the WebSocket upgrade is too long."));
            m_tcp.abort();
        }
        return false;
    }
    // Lines keep their trailing '\r', which the trims below remove.
    const QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');
    // Bytes after the head stay in m_buffer: they are frames the host sent right behind its
    // answer.
    m_buffer.remove(0, headEnd + 4);
    const QList<QByteArray> status = lines.first().trimmed().split(' ');
    // "HTTP/1.1 101 Switching Protocols" passes; "HTTP/1.1 200 OK" or a one-word line fails.
    if (status.size() < 2 || !status[0].startsWith("HTTP/1.") || status[1] != "101") {
        setError(QAbstractSocket::ConnectionRefusedError,
                 QStringLiteral("The host refused the WebSocket upgrade: %1")
                     .arg(QString::fromLatin1(lines.first().trimmed().left(200))));
        m_tcp.abort();
        return false;
    }
    QByteArray upgrade;
    QByteArray accept;
    // Header names are compared in lower case. A repeated header keeps its last value.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        if (name == "upgrade")
            upgrade = lines[i].mid(colon + 1).trimmed().toLower();
        else if (name == "sec-websocket-accept")
            accept = lines[i].mid(colon + 1).trimmed();
    }
    // The host must return base64(SHA-1(key + the handshake's fixed GUID)); an answer made for
    // another key fails.
    const QByteArray expected =
        QCryptographicHash::hash(m_key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
    if (upgrade != "websocket" || accept != expected) {
        setError(QAbstractSocket::ConnectionRefusedError,
                 QStringLiteral("The host's answer to the WebSocket upgrade is invalid."));
        m_tcp.abort();
        return false;
    }
    m_open = true;
    const QPointer<StreamSocket> self(this);
    Q_EMIT connected();
    // False when a connected() handler destroyed or closed the socket, so no frames are read then.
    return !self.isNull() && m_open && !m_closing;
}

bool StreamSocket::readFrames()
{
    const QPointer<StreamSocket> self(this);
    // pos walks across the frames in the buffer, which is trimmed once after the loop.
    qsizetype pos = 0;
    bool going = true;
    while (going) {
        const auto *p = reinterpret_cast<const uchar *>(m_buffer.constData()) + pos;
        const qsizetype available = m_buffer.size() - pos;
        // A frame whose header or body is not all there yet ends the loop; its bytes stay for the
        // next read.
        if (available < 2)
            break;
        const bool fin = p[0] & 0x80;
        const quint8 opcode = p[0] & 0x0F;
        const bool masked = p[1] & 0x80;
        quint64 length = p[1] & 0x7F;
        qsizetype head = 2;
        // 126 means a 16-bit length follows and 127 a 64-bit one. For example, 0x7E then 0x01 0x00
        // gives 256 bytes and a 4-byte head.
        if (length == 126) {
            if (available < 4)
                break;
            length = qFromBigEndian<quint16>(p + 2);
            head = 4;
        } else if (length == 127) {
            if (available < 10)
                break;
            length = qFromBigEndian<quint64>(p + 2);
            head = 10;
        }
        // The three RSV bits must be zero: no extension was negotiated.
        if (p[0] & 0x70) {
            fail(QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("Rsv field is non-zero"));
            return false;
        }
        // Control frames must be final and carry at most 125 bytes.
        if ((opcode & 0x8) && (!fin || length > 125)) {
            fail(QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("Invalid control frame."));
            return false;
        }
        // Checked before length is cast to qsizetype below.
        if (length > quint64(kMaxFrameBytes)) {
            fail(QWebSocketProtocol::CloseCodeTooMuchData, QStringLiteral("Maximum framesize exceeded."));
            return false;
        }
        // A mask key sits right after the length fields.
        const qsizetype maskAt = head;
        if (masked)
            head += 4;
        if (available < head + qsizetype(length))
            break;
        QByteArray payload = m_buffer.mid(pos + head, qsizetype(length));
        // Unmasking XORs each byte with the key byte at i mod 4.
        if (masked) {
            char *data = payload.data();
            for (qsizetype i = 0; i < payload.size(); ++i)
                data[i] = char(data[i] ^ p[maskAt + i % 4]);
        }
        pos += head + qsizetype(length);
        // handleFrame returns false after a close frame or a failure, which ends the loop.
        going = handleFrame(opcode, fin, std::move(payload));
        if (self.isNull())
            return false;
    }
    m_buffer.remove(0, pos);
    return going;
}

bool StreamSocket::handleFrame(quint8 opcode, bool fin, QByteArray payload)
{
    switch (opcode) {
    case kContinuation:
    case kText:
    case kBinary: {
        // m_opcode 0 means no message is being joined.
        if (opcode == kContinuation && m_opcode == 0) {
            fail(QWebSocketProtocol::CloseCodeProtocolError,
                 QStringLiteral("Received Continuation frame, while there is nothing to continue."));
            return false;
        }
        if (opcode != kContinuation && m_opcode != 0) {
            fail(QWebSocketProtocol::CloseCodeProtocolError,
                 QStringLiteral("All data frames after the initial data frame must have opcode 0 (continuation)."));
            return false;
        }
        if (opcode != kContinuation)
            m_opcode = opcode;
        // Checked before appending, so m_message never grows past kMaxMessageBytes.
        if (m_message.size() + payload.size() > kMaxMessageBytes) {
            fail(QWebSocketProtocol::CloseCodeTooMuchData, QStringLiteral("Received message is too big."));
            return false;
        }
        if (m_message.isEmpty())
            m_message = std::move(payload);
        else
            m_message += payload;
        // Each fragment's text is checked as it comes, on from the last whole character.
        if (m_opcode == kText) {
            // m_checked resumes at the start of the last cut-off character. For example, a
            // fragment ending E2 82 leaves m_checked at E2, and the next fragment's AC completes
            // it.
            m_checked = checkUtf8(m_message, m_checked);
            // On the last fragment, a character still cut off is invalid too.
            if (m_checked < 0 || (fin && m_checked != m_message.size())) {
                fail(QWebSocketProtocol::CloseCodeWrongDatatype, QStringLiteral("Invalid UTF-8 code encountered."));
                return false;
            }
        }
        if (!fin)
            return true;
        // The joined bytes are taken out and the joining state is reset before the signal, so the
        // next frame starts a new message.
        QByteArray message = std::move(m_message);
        m_message = QByteArray();
        m_checked = 0;
        m_opcode = 0;
        Q_EMIT messageReceived(message);
        return true;
    }
    case kClose: {
        // The code is read big-endian. A close frame without one is recorded as
        // CloseCodeMissingStatusCode.
        if (payload.size() >= 2) {
            m_closeCode = QWebSocketProtocol::CloseCode(qFromBigEndian<quint16>(payload.constData()));
            m_closeReason = QString::fromUtf8(payload.mid(2));
        } else {
            m_closeCode = QWebSocketProtocol::CloseCodeMissingStatusCode;
        }
        // Only the code is echoed; an empty close frame is echoed empty.
        sendFrame(kClose, payload.left(2));
        // From here on, onReadyRead discards incoming bytes.
        m_closing = true;
        m_tcp.disconnectFromHost();
        return false;
    }
    // The payload is at most 125 bytes, as the control-frame check above ensures.
    case kPing:
        sendFrame(kPong, payload);
        return true;
    case kPong:
        return true;
    // Opcodes 3 to 7 and 0xB to 0xF.
    default:
        fail(QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("Invalid opcode %1.").arg(opcode));
        return false;
    }
}

// Writes one final frame whose mask bit is set, as a client's frames must be, with a fresh random
// key each time.
void StreamSocket::sendFrame(quint8 opcode, const QByteArray &payload)
{
    QByteArray frame;
    frame.reserve(payload.size() + 6);
    frame += char(0x80 | opcode);
    frame += char(0x80 | payload.size()); // control frames only: at most 125 bytes
    const quint32 mask = QRandomGenerator::global()->generate();
    char key[4];
    qToBigEndian(mask, key);
    frame.append(key, 4);
    for (qsizetype i = 0; i < payload.size(); ++i)
        frame += char(payload[i] ^ key[i % 4]);
    m_tcp.write(frame);
    // Into the connection now, whole: a socket let go right after its close frame discards
    // whatever is still buffered here, and flush() writes one buffered block per call.
    while (m_tcp.bytesToWrite() > 0 && m_tcp.flush()) {
    }
}

// Repeat calls are ignored. Before the handshake is done, or without a connection, the TCP
// connection is aborted and no close frame is sent.
void StreamSocket::close(QWebSocketProtocol::CloseCode code)
{
    if (m_closing)
        return;
    if (!m_open || m_tcp.state() != QAbstractSocket::ConnectedState) {
        m_tcp.abort();
        return;
    }
    // The close payload is just the two-byte code, big-endian.
    QByteArray payload(2, Qt::Uninitialized);
    qToBigEndian(quint16(code), payload.data());
    sendFrame(kClose, payload);
    m_closing = true;
    m_closeCode = code;
    // The host answers and then ends the connection; one that does not is left after a while.
    m_closeTimer.start();
}

// The reason is kept for closeReason(); a close frame from the host later replaces it.
void StreamSocket::fail(QWebSocketProtocol::CloseCode code, const QString &reason)
{
    m_closeReason = reason;
    close(code);
}

void StreamSocket::setError(QAbstractSocket::SocketError error, const QString &text)
{
    // Only a later RemoteHostClosedError is dropped; any other error replaces the stored one and
    // emits error() again.
    if (m_error != QAbstractSocket::UnknownSocketError && error == QAbstractSocket::RemoteHostClosedError)
        return; // the first reason stands
    m_error = error;
    m_errorString = text;
    Q_EMIT this->error(error);
}

} // namespace nbd
