#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QSslSocket>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWebSocketProtocol>

namespace nbd {

// The listening end of a WebSocket client connection: opens it, hands on each whole message as
// its bytes, answers pings and closing handshakes, and sends nothing else. Its signals and
// getters are those of QWebSocket that an event stream uses.
//
// Fragments of a message are joined as bytes and a text message's UTF-8 is checked across them in
// whole characters: a host may cut a message inside a character, which QWebSocket 6.4 refuses
// because it checks each fragment on its own. Invalid UTF-8 in a whole message still fails the
// connection (1007, "Invalid UTF-8 code encountered.").
//
// "wss" goes over TLS (port 443 unless named), with the host's certificate checked against the
// trusted certificates and the host name of the address; "ws" is plain TCP (port 80). The TCP
// connection is made first and TLS starts from proceed(), so a connection check sees the
// connection before anything, the TLS hello included, is sent on it.
class StreamSocket : public QObject
{
    Q_OBJECT
public:
    // QWebSocket's own limits.
    static constexpr qint64 kMaxMessageBytes = 2147483646;
    static constexpr qint64 kMaxFrameBytes = 2147483646;

    explicit StreamSocket(QObject *parent = nullptr);
    // 443 for "wss", 80 otherwise.
    static quint16 defaultPort(const QUrl &url);
    ~StreamSocket() override;

    void setProxy(const QNetworkProxy &proxy) { m_tcp.setProxy(proxy); }
    // With `hold`, the upgrade request is written only once proceed() is called after
    // tcpConnected(): the connection can be checked before anything is sent on it. A URL of
    // another scheme than "ws" or "wss" fails at once.
    void open(const QNetworkRequest &request, bool hold = false);
    void proceed();
    // Sends a close frame with `code` and closes the connection.
    void close(QWebSocketProtocol::CloseCode code);
    void abort() { m_tcp.abort(); }

    QAbstractSocket::SocketState state() const { return m_tcp.state(); }
    QAbstractSocket::SocketError error() const { return m_error; }
    QString errorString() const { return m_errorString; }
    QWebSocketProtocol::CloseCode closeCode() const { return m_closeCode; }
    QHostAddress localAddress() const { return m_tcp.localAddress(); }
    quint16 localPort() const { return m_tcp.localPort(); }
    QHostAddress peerAddress() const { return m_tcp.peerAddress(); }
    quint16 peerPort() const { return m_tcp.peerPort(); }
    QString closeReason() const { return m_closeReason; }
    // Whether the upgrade request went out: from then on the host may have taken the stream
    // and written on it, although its answer has not been read yet.
    bool upgradeSent() const { return !m_key.isEmpty(); }
    // Bytes that came and are not read yet: in the socket's buffer or still in the kernel's.
    qint64 unreadBytes() const;

Q_SIGNALS:
    // The TCP connection is made and, with hold, waits for proceed().
    void tcpConnected();
    // The handshake is done.
    void connected();
    void disconnected();
    void error(QAbstractSocket::SocketError error);
    // A whole text (valid UTF-8) or binary message.
    void messageReceived(const QByteArray &bytes);
    // Bytes came in: a part of the answer to the upgrade, or of a message, or more.
    void bytesReceived();

private:
    void onConnected();
    void sendUpgrade();
    void onReadyRead();
    bool readHandshake();
    // Takes every whole frame from the buffer; false once the connection is failing.
    bool readFrames();
    bool handleFrame(quint8 opcode, bool fin, QByteArray payload);
    void sendFrame(quint8 opcode, const QByteArray &payload);
    void fail(QWebSocketProtocol::CloseCode code, const QString &reason);
    void setError(QAbstractSocket::SocketError error, const QString &text);

    // A TLS socket that stays plain for "ws".
    QSslSocket m_tcp;
    QTimer m_closeTimer;
    QNetworkRequest m_request;
    QByteArray m_key;
    QByteArray m_buffer;
    bool m_open = false; // handshake done
    bool m_hold = false;
    bool m_tls = false;
    bool m_closing = false; // a close frame was sent
    // The message being joined from fragments; opcode 0 when none.
    quint8 m_opcode = 0;
    QByteArray m_message;
    qsizetype m_checked = 0; // bytes of a text message found to be whole UTF-8 characters
    QAbstractSocket::SocketError m_error = QAbstractSocket::UnknownSocketError;
    QString m_errorString;
    QWebSocketProtocol::CloseCode m_closeCode = QWebSocketProtocol::CloseCodeNormal;
    QString m_closeReason;
};

} // namespace nbd
