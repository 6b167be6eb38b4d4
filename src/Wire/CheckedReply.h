#pragma once

#include "Wire/ConnectionCheck.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include <memory>

class QTcpSocket;

namespace nbd {

class CheckedReply;

// Connections a check accepted, kept alive between requests: a connection's far end is one
// socket with one owner for as long as it stays open, so a connection checked once may carry
// request after request. Each is kept for the scheme, host and port it was made to. A new
// check (another attempt, or another rule) starts a new generation: connections checked
// before it are closed as they come back. An idle connection that the far end closes, or that
// hears anything unasked, is dropped; one idle for kIdleLimitMs is closed.
//
// A host may close an idle connection at any moment, also while a request is on its way: a
// request that found the connection closed may or may not have been read. Only a request that
// may reach the host twice without harm (kRepeatableAttribute: a read) is sent again then. A
// change goes again only when none of it left this side; otherwise it fails, and whoever made
// it decides. So a change takes only a connection used a moment ago (kFreshForChangesMs) whose
// far end the kernel does not show closed, and a new one otherwise.
//
// Calls made one after another reach the host in the order made. Nothing orders requests on
// different connections: the host reads whichever socket it looks at first, even when one
// request was written well before the other. What proves the host has read a request is its
// answer, so a request to an address is written only once every earlier one to it has had
// the head of its answer (or has ended), or has waited kOrderHoldLimitMs for it. Its connection is still taken or made and checked at
// once, so the wait adds nothing to a call made after the earlier one was answered. A request
// marked kIndependentAttribute (a read whose result no later call depends on, such as a
// history page) neither waits nor is waited on, so it may take as long as it needs. The order
// holds among the requests of one check (one attachment to the host).
class CheckedConnectionPool : public QObject
{
    Q_OBJECT
public:
    static constexpr int kIdleLimitMs = 30000;
    static constexpr int kIdlePerAddress = 6;
    // The longest a kept connection may have been idle to carry a change: well inside the idle
    // limits hosts usually keep (seconds), so the host is not closing it as the change arrives.
    static constexpr int kFreshForChangesMs = 2000;

    using QObject::QObject;
    ~CheckedConnectionPool() override;

    quint64 generation() const { return m_generation; }
    // The most recently used idle connection to `key` that is still open, handed over to the
    // caller; nothing when none is left. forChange: only one idle for less than
    // kFreshForChangesMs.
    QTcpSocket *take(const QString &key, bool forChange = false);
    // An idle connection given back; closed when it was checked in an earlier generation.
    void put(const QString &key, QTcpSocket *socket, quint64 generation);
    // Closes every idle connection and starts a new generation.
    void clear();

    // The requests to `key` that keep their place, in the order they were made.
    void enqueue(const QString &key, CheckedReply *reply);
    bool mayWrite(const QString &key, const CheckedReply *reply) const;
    // The reply was answered or ended: the next one may be written.
    void leave(const QString &key, CheckedReply *reply);

    // Whether the kernel shows the connection unable to carry a request: closed or reset by
    // the far end, or holding bytes nobody asked for. Asked of the socket itself, not of what
    // the event loop has seen of it yet.
    static bool farEndGone(const QTcpSocket &socket);

private:
    struct Idle
    {
        QTcpSocket *socket = nullptr;
        qint64 since = 0; // ms on the pool's clock
    };
    void drop(QTcpSocket *socket);

    quint64 m_generation = 0;
    QElapsedTimer m_clock;
    QHash<QString, QList<Idle>> m_idle;
    QHash<QString, QList<CheckedReply *>> m_inOrder;
};

// One HTTP/1.1 exchange on a connection that a connection check has accepted before anything
// was written on it: a kept-alive one of the pool, else a new one checked now. A refused
// connection is closed unused and the reply fails with ConnectionRefusedError. The reply's
// answer, status and errors read as a QNetworkAccessManager reply's do.
class CheckedReply : public QNetworkReply
{
    Q_OBJECT
public:
    // Set to true on a request that no later one depends on: it neither waits for earlier
    // requests nor holds back later ones.
    static constexpr QNetworkRequest::Attribute kIndependentAttribute =
        QNetworkRequest::Attribute(QNetworkRequest::User + 1);
    // Set to true on a request that may reach the host twice without harm (a read): it is sent
    // again on a new connection when a kept one closes before any answer. Any other request is
    // sent again only when none of it was written.
    static constexpr QNetworkRequest::Attribute kRepeatableAttribute =
        QNetworkRequest::Attribute(QNetworkRequest::User + 2);

    // How long a written request that has no answer yet holds back the ordered ones after it.
    static constexpr int kOrderHoldLimitMs = 1000;

    static QString refusedText();
    // "scheme://host:port" of the address: the connections it may share.
    static QString poolKey(const QUrl &url);

    CheckedReply(QNetworkAccessManager::Operation operation, const QNetworkRequest &request, QByteArray body,
                 ConnectionCheck check, QPointer<CheckedConnectionPool> pool, QObject *parent = nullptr);
    ~CheckedReply() override;

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    friend class CheckedConnectionPool;
    // Waiting: the connection is ready, an earlier request is not answered yet.
    enum class Stage { Connecting, Checking, Sending, Waiting, Head, Body, Chunks, Trailer, Done };

    void start();
    void watch();
    QCoro::Task<void> check(SocketPair pair);
    // A kept-alive connection that ended before any answer arrived (the far end closed it
    // while idle): the request goes again on a new connection, once, when the host cannot have
    // read it (none of it was written) or may read it twice (repeatable).
    bool retryOnNewConnection();
    void reconnect();
    // The connection may carry the request: written now, or once the earlier ones are answered.
    void connectionReady();
    void leaveOrder();
    // The requests that keep their order among themselves: same address, same check.
    QString orderKey() const;
    void sendRequest();
    void readAvailable();
    bool parseHead();
    bool parseChunks();
    void socketEnded();
    void failWith(NetworkError code, const QString &text);
    // answered: the answer was read whole as its framing says (the connection may be kept).
    void complete(bool answered = false);

    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
    ConnectionCheck m_check;
    QPointer<CheckedConnectionPool> m_pool;
    quint64 m_generation = 0;
    bool m_reused = false;
    bool m_ordered = false;
    bool m_repeatable = false;
    qint64 m_written = 0; // bytes of the request handed to the kernel on this connection
    bool m_keepAlive = false;
    QByteArray m_requestBody;
    QTcpSocket *m_socket = nullptr;
    Stage m_stage = Stage::Connecting;
    QByteArray m_in;
    QByteArray m_body;
    qint64 m_contentLength = -1;
    qint64 m_chunkLeft = -1;
    qint64 m_readOffset = 0;
};

} // namespace nbd
