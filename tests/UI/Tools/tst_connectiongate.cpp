// The browser tab's connection gate, spoken to as the web engine speaks to it.
#include "HostsFileAliases.h"
#include "ObservableWaits.h"

#include "UI/Tools/ConnectionGate.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <mutex>

#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

namespace {

// The engine's side of the protocol: greets, asks for `name` (a name, or an address of the
// given type) at `port`, and returns the gate's answer code, -1 when none came.
int ask(QTcpSocket &socket, quint16 gate, const QByteArray &name, quint16 port, int type = 3)
{
    socket.connectToHost(QHostAddress::LocalHost, gate);
    if (!socket.waitForConnected(10000))
        return -1;
    socket.write(QByteArray("\x05\x01\x00", 3));
    QByteArray request("\x05\x01\x00", 3);
    request += char(type);
    if (type == 3)
        request += char(name.size()) + name;
    else
        request += QByteArray::fromRawData(reinterpret_cast<const char *>(
                                               QHostAddress(QString::fromLatin1(name)).toIPv6Address().c),
                                           16)
                       .right(type == 1 ? 4 : 16);
    request += char(port >> 8);
    request += char(port & 0xFF);
    socket.write(request);
    QByteArray answer;
    while (answer.size() < 12 && socket.waitForReadyRead(30000))
        answer += socket.read(12 - answer.size());
    if (answer.size() < 12 || answer.left(2) != QByteArray("\x05\x00", 2))
        return -1;
    return answer.at(3);
}

// From a forked child running as `uid` (system calls only, as a child of a threaded process
// must): asks the gate for 127.0.0.1:`port`. The child's exit status: 1 when the gate answered,
// 0 when it closed the connection without a word, 2 when the child could not ask.
int askAs(uid_t uid, quint16 gate, quint16 port)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const gid_t gid = gid_t(uid);
        if (uid != ::geteuid()
            && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0))
            ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(gate);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0)
            ::_exit(2);
        const unsigned char request[] =
            {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, (unsigned char)(port >> 8), (unsigned char)(port & 0xFF)};
        if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != ssize_t(sizeof request))
            ::_exit(2);
        char answer[12];
        const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        ::_exit(n > 0 ? 1 : 0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return 2;
    return WEXITSTATUS(status);
}

} // namespace

class ConnectionGateTest : public QObject
{
    Q_OBJECT

    QTcpServer m_target; // where connections are asked to go
    int m_connections = 0;
    quint16 m_gate = 0;
    std::mutex m_mutex;
    QList<QHostAddress> m_judged;

private Q_SLOTS:
    // A name for a far address that refuses at once and for this machine, the far one listed
    // first; the gate refuses this machine at the target's port only.
    void initTestCase()
    {
        const QString why = test::addHostsFileAliases("224.0.0.1 both.test\n127.0.0.1 both.test\n"
                                                      "127.0.0.1 here.test\n",
                                                      "224.0.0.1");
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QVERIFY(m_target.listen(QHostAddress::LocalHost));
        connect(&m_target, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_target.nextPendingConnection()) {
                ++m_connections;
                connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->write(socket->readAll()); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        const quint16 refusedPort = m_target.serverPort();
        m_gate = ConnectionGate::start([this, refusedPort](const QList<QHostAddress> &addresses, quint16 port) {
            const std::lock_guard lock(m_mutex);
            m_judged = addresses;
            return port == refusedPort && std::any_of(addresses.cbegin(), addresses.cend(), [](const QHostAddress &a) {
                       return a.isLoopback();
                   });
        });
        QVERIFY(m_gate != 0);
    }

    // A name or address that stands for this machine at the refused port is refused, whatever
    // else it stands for too, and nothing reaches the port; the same at another port is
    // relayed both ways.
    void aNameIsJudgedByAllItsAddresses_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("judged"); // addresses the gate must have judged
        QTest::newRow("far first, then here") << QByteArray("both.test") << 3 << 2;
        QTest::newRow("here") << QByteArray("HERE.test") << 3 << 1;
        QTest::newRow("address as text") << QByteArray("127.0.0.1") << 3 << 1;
        QTest::newRow("address") << QByteArray("127.0.0.1") << 1 << 1;
        QTest::newRow("ipv6 address") << QByteArray("::ffff:127.0.0.1") << 4 << 1;
    }
    void aNameIsJudgedByAllItsAddresses()
    {
        QFETCH(QByteArray, name);
        QFETCH(int, type);
        QFETCH(int, judged);
        m_connections = 0;
        {
            QTcpSocket socket;
            QCOMPARE(ask(socket, m_gate, name, m_target.serverPort(), type), 2); // not allowed
            QVERIFY(socket.waitForDisconnected(10000) || socket.state() == QAbstractSocket::UnconnectedState);
        }
        {
            const std::lock_guard lock(m_mutex);
            QCOMPARE(m_judged.size(), judged);
        }
        // Another port of this machine is open to the page: here the target again, reached
        // through a listener the gate does not refuse.
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost));
        QTcpSocket socket;
        QCOMPARE(ask(socket, m_gate, name, other.serverPort(), type), 0);
        QVERIFY(other.waitForNewConnection(10000));
        QTcpSocket *inside = other.nextPendingConnection();
        socket.write("ping");
        QTRY_COMPARE(inside->bytesAvailable(), qint64(4));
        QCOMPARE(inside->readAll(), QByteArray("ping"));
        inside->write("pong");
        inside->disconnectFromHost();
        QTRY_COMPARE(socket.bytesAvailable(), qint64(4));
        QCOMPARE(socket.readAll(), QByteArray("pong"));
        QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);
        test::drainEventLoop();
        QCOMPARE(m_connections, 0);
    }

    // Another user's process gets no word from the gate, and reaches nothing through it: it
    // would reach this user's listeners as this user. This user's own is answered.
    void onlyThisUserIsServed()
    {
        if (::geteuid() != 0)
            QSKIP("a process of another user needs root to start");
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost));
        int accepted = 0;
        connect(&other, &QTcpServer::newConnection, &other, [&] {
            while (QTcpSocket *socket = other.nextPendingConnection()) {
                ++accepted;
                socket->deleteLater();
            }
        });
        QCOMPARE(askAs(65534, m_gate, other.serverPort()), 0);
        test::drainEventLoop();
        QCOMPARE(accepted, 0);
        QCOMPARE(askAs(::geteuid(), m_gate, other.serverPort()), 1);
        QTRY_COMPARE(accepted, 1);
    }
};

QTEST_GUILESS_MAIN(ConnectionGateTest)

#include "tst_connectiongate.moc"
