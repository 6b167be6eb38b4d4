#pragma once

#include "Wire/Arrival.h"
#include "Wire/ConnectionCheck.h"
#include "Wire/StreamSocket.h"
#include "Wire/WireEnvelope.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace nbd {

// One open host event stream: a WebSocket whose messages are decoded into frames and
// delivered in arrival order. It only listens (it never sends, not even a ping) and never
// reconnects. It ends exactly once: normally when cancelled, or with the transport's
// error text when the socket fails or the host closes it. After it ended no frame is
// delivered.
//
// Messages are decoded off the main thread, one stream's messages one after another, and the
// frames come back to the stream's thread in arrival order. An end of the socket is reported
// after the frames of every message that arrived before it; a cancel ends the stream at once
// and drops what is still being decoded. Each message takes an arrival number (nextArrival())
// as it is read, so that what is applied later can tell which frames came after it.
class EventStream : public QObject
{
    Q_OBJECT
public:
    static constexpr int kHandshakeTimeoutMs = 30000;
    // Frames are handed on for at most this long in one event-loop turn.
    static constexpr int kDeliveryBudgetMs = 8;

    // Starts connecting at once. check: asked about the connection once it is open; until it
    // accepts, no frame is delivered, and a refusal ends the stream with refusedText().
    explicit EventStream(const QUrl &url, QObject *parent = nullptr, ConnectionCheck check = {});
    ~EventStream() override;

    QUrl url() const { return m_url; }
    bool hasEnded() const { return m_ended; }
    // Whether opened() was emitted.
    bool hasOpened() const { return m_opened; }
    // Whether the host may have written on it: its upgrade request went out (the host may
    // have taken the stream and sent frames behind its answer, which is not read yet).
    bool mayCarryFrames() const { return m_opened || m_socket.upgradeSent(); }
    // Open, or opening with its upgrade gone out, and reading on: neither ended nor about to
    // end (the socket gone, or let go).
    bool isLive() const { return mayCarryFrames() && !m_ended && !m_pendingEnd; }

    // Ends the stream without an error and closes the socket with 1001 (going away).
    void cancel();
    // Reads no more messages and closes the socket, but hands on the frames of every message
    // already read first; then ends without an error.
    void closeAfterDelivery();
    // Bytes of the stream that came and are not read yet (an event loop that was busy).
    qint64 unreadBytes() const { return m_socket.unreadBytes(); }
    // The arrival number of the frame being handed on (inside frameReceived), else 0.
    quint64 frameArrival() const { return m_frameArrival; }

    // Frames dropped because they did not decode (diagnostics and tests only).
    int droppedMessages() const { return m_dropped; }

    static QString refusedText();

Q_SIGNALS:
    // The socket is open (the handshake is done) and, where asked, its connection checked.
    void opened();
    void frameReceived(const nbd::ServerRequest &frame);
    // Bytes of the open stream came in: a message, or a part of one still on its way.
    void bytesReceived();
    // error is empty for a normal end (cancelled).
    void ended(const std::optional<QString> &error);

private:
    struct DecodeLane;
    // A decoded message: a frame, or nothing for one that did not decode.
    struct Ready
    {
        std::optional<ServerRequest> frame;
        quint64 arrival = 0;
    };
    using Decoded = std::vector<Ready>;

    void handleMessage(QString text, QByteArray bytes);
    void deliver(Decoded frames);
    void drainReady();
    // The socket ended: reported once every message before it is delivered.
    void finish(std::optional<QString> error);
    void end(std::optional<QString> error);
    QCoro::Task<void> checkConnection(SocketPair pair);

    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
    ConnectionCheck m_check;
    // Frames wait until the connection check accepted the connection.
    bool m_held = false;
    QUrl m_url;
    StreamSocket m_socket;
    QTimer m_handshakeTimer;
    bool m_ended = false;
    bool m_opened = false;
    bool m_handshakeTimedOut = false;
    int m_dropped = 0;
    std::shared_ptr<DecodeLane> m_lane;
    // Messages handed to the lane whose frames have not come back yet.
    qint64 m_inFlight = 0;
    std::optional<std::optional<QString>> m_pendingEnd;
    // Decoded frames not handed on yet, and whether a drain of them is under way.
    std::deque<Ready> m_ready;
    bool m_draining = false;
    quint64 m_frameArrival = 0;
};

// Opens event streams. A plain value; it keeps no state between streams.
class EventStreamClient
{
public:
    // The caller owns the stream (a parent may be given).
    EventStream *frames(const QUrl &url, QObject *parent = nullptr, ConnectionCheck check = {}) const
    {
        return new EventStream(url, parent, std::move(check));
    }
};

} // namespace nbd
