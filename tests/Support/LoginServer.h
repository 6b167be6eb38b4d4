#pragma once

#include <QByteArrayList>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace nbd::test {

// A web server on 127.0.0.1 that asks every request for a login (HTTP Basic) and refuses
// whatever it is given. It keeps the head of each request it received.
class LoginServer : public QTcpServer
{
public:
    struct Request
    {
        QByteArray path;
        QByteArray authorization; // empty: none sent
    };

    LoginServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
            }
        });
    }

    QList<Request> requests;

    QList<Request> requestsFor(const QByteArray &path) const
    {
        QList<Request> found;
        for (const Request &request : requests) {
            if (request.path == path)
                found << request;
        }
        return found;
    }

private:
    void read(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        qsizetype end;
        while ((end = buffer.indexOf("\r\n\r\n")) >= 0) {
            const QByteArrayList lines = buffer.left(end).split('\n');
            buffer.remove(0, end + 4);
            Request request;
            request.path = lines.value(0).split(' ').value(1);
            for (const QByteArray &line : lines) {
                const qsizetype colon = line.indexOf(':');
                const QByteArray name = line.left(colon).trimmed().toLower();
                if (colon > 0 && (name == "authorization" || name == "proxy-authorization"))
                    request.authorization = line.mid(colon + 1).trimmed();
            }
            requests << request;
            const QByteArray body = "<html><body>login refused</body></html>";
            socket->write("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"nbd\"\r\n"
                          "Content-Type: text/html\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        }
    }

    QHash<QTcpSocket *, QByteArray> m_buffers;
};

} // namespace nbd::test
