#pragma once

#include "Wire/ConnectionCheck.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include <memory>

class QTcpSocket;

namespace nbd {

// One HTTP/1.1 exchange on a connection of its own that a connection check has accepted
// before anything is written on it; a refused connection is closed unused and the reply
// fails with ConnectionRefusedError. One request per connection ("Connection: close"): a
// kept-alive connection could outlive the host it was checked for. The reply's answer, status
// and errors read as a QNetworkAccessManager reply's do.
class CheckedReply : public QNetworkReply
{
    Q_OBJECT
public:
    static QString refusedText();

    CheckedReply(QNetworkAccessManager::Operation operation, const QNetworkRequest &request, QByteArray body,
                 ConnectionCheck check, QObject *parent = nullptr);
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
    QCoro::Task<void> check(SocketPair pair);
    void sendRequest();
    void readAvailable();
    bool parseHead();
    bool parseChunks();
    void socketEnded();
    void failWith(NetworkError code, const QString &text);
    void complete();

    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
    ConnectionCheck m_check;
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
