#pragma once

#include "Wire/ConnectionCheck.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include <memory>

class QTcpSocket;

namespace nbd {

// Connections a check accepted, kept alive between requests: a connection's far end is one
// socket with one owner for as long as it stays open, so a connection checked once may carry
// request after request. Each is kept for the scheme, host and port it was made to. A new
// check (another attempt, or another rule) starts a new generation: connections checked
// before it are closed as they come back. An idle connection that the far end closes, or that
// hears anything unasked, is dropped; one idle for kIdleLimitMs is closed.
class CheckedConnectionPool : public QObject
{
    Q_OBJECT
public:
    static constexpr int kIdleLimitMs = 30000;
    static constexpr int kIdlePerAddress = 6;

    using QObject::QObject;
    ~CheckedConnectionPool() override;

    quint64 generation() const { return m_generation; }
    // The most recently used idle connection to `key`, handed over to the caller; nothing
    // when none is left.
    QTcpSocket *take(const QString &key);
    // An idle connection given back; closed when it was checked in an earlier generation.
    void put(const QString &key, QTcpSocket *socket, quint64 generation);
    // Closes every idle connection and starts a new generation.
    void clear();

private:
    void drop(QTcpSocket *socket);

    quint64 m_generation = 0;
    QHash<QString, QList<QTcpSocket *>> m_idle;
};

// One HTTP/1.1 exchange on a connection that a connection check has accepted before anything
// was written on it: a kept-alive one of the pool, else a new one checked now. A refused
// connection is closed unused and the reply fails with ConnectionRefusedError. The reply's
// answer, status and errors read as a QNetworkAccessManager reply's do.
class CheckedReply : public QNetworkReply
{
    Q_OBJECT
public:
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
    enum class Stage { Connecting, Checking, Sending, Head, Body, Chunks, Trailer, Done };

    void start();
    void watch();
    QCoro::Task<void> check(SocketPair pair);
    // A kept-alive connection that ended before any answer arrived (the far end closed it
    // while idle): the request goes again on a new connection, once.
    bool retryOnNewConnection();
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
