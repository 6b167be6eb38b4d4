#include "HostTestSupport.h"
#include "ProcessPhaseText.h"

#include "ForeignListener.h"
#include "SimHost.h"
#include "Connection/NBDProcessManager.h"
#include "Store/ConnectionSettings.h"

#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;
using namespace nbd::test;
using nbd::sim::Reply;
using nbd::sim::SimHost;
using Phase = NBDProcessManager::Phase;

namespace {

const QString kNothingFound = u"未发现可附着的 NBD Host"_s;
const QByteArray kLsofHeader = "COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n";

// One line of `lsof -nP -iTCP -sTCP:LISTEN` for a listening socket.
QByteArray lsofLine(const QByteArray &command, const QByteArray &address)
{
    return command + "   4242 user   23u  IPv4 0x5f3e2a1c      0t0  TCP " + address + " (LISTEN)\n";
}

QByteArray loopback(quint16 port)
{
    return "127.0.0.1:" + QByteArray::number(port);
}

// One TCP connection made here with plain sockets to a listener of this process, its two ends
// kept by the test: the far end can be closed first (TIME_WAIT there), reset (gone at both
// ends) or left open.
struct RawConnection
{
    int listener = -1;
    int client = -1;
    int server = -1;
    SocketPair pair;

    // family: AF_INET or AF_INET6; bindAddress the listener's ("::" for dual-stack), target
    // the address connected to.
    RawConnection(int family, const char *bindAddress, const char *target)
    {
        sockaddr_storage address = {};
        socklen_t length = 0;
        if (!fill(family, bindAddress, 0, &address, &length))
            return;
        listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int off = 0;
        if (family == AF_INET6)
            ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::listen(listener, 4) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        const quint16 port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                                                      : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
        const int targetFamily = QByteArray(target).contains(':') ? AF_INET6 : AF_INET;
        sockaddr_storage to = {};
        socklen_t toLength = 0;
        if (!fill(targetFamily, target, port, &to, &toLength))
            return;
        client = ::socket(targetFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr *>(&to), toLength) != 0)
            return;
        server = ::accept(listener, nullptr, nullptr);
        QTcpSocket view;
        view.setSocketDescriptor(::dup(client));
        pair = SocketPair{view.localAddress(), view.localPort(), view.peerAddress(), view.peerPort()};
    }
    ~RawConnection()
    {
        for (const int fd : {listener, client, server})
            if (fd >= 0)
                ::close(fd);
    }
    bool isValid() const { return server >= 0 && pair.peerPort != 0; }

    // The far end closes first and the near end follows: the far end's socket waits in TIME_WAIT.
    bool closeFarEndFirst()
    {
        ::close(std::exchange(server, -1));
        char byte = 0;
        if (::recv(client, &byte, 1, 0) != 0)
            return false;
        ::close(std::exchange(client, -1));
        return true;
    }
    // The far end resets the connection: neither end is left.
    void reset()
    {
        const linger abrupt{1, 0};
        ::setsockopt(server, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
        ::close(std::exchange(server, -1));
        char byte = 0;
        ::recv(client, &byte, 1, 0);
    }

    static bool fill(int family, const char *text, quint16 port, sockaddr_storage *address, socklen_t *length)
    {
        if (family == AF_INET) {
            auto *v4 = reinterpret_cast<sockaddr_in *>(address);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            *length = sizeof(sockaddr_in);
            return ::inet_pton(AF_INET, text, &v4->sin_addr) == 1;
        }
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *length = sizeof(sockaddr_in6);
        return ::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1;
    }
};

QList<QByteArray> socketTables()
{
    return NBDProcessManager::readSocketTables();
}

// Where the kernel's listeners on `port` differ from the tables' (or the tables show none
// there); empty when they agree. Those of every port include them.
QString listenersDisagree(quint16 port)
{
    using Listener = NBDProcessManager::ListeningSocket;
    const std::optional<QList<Listener>> asked = NBDProcessManager::askKernelForListeners(port);
    const std::optional<QList<Listener>> everyPort = NBDProcessManager::askKernelForListeners(0);
    if (!asked || !everyPort)
        return u"the kernel was not asked"_s;
    QList<Listener> read;
    for (const Listener &socket : NBDProcessManager::listeningSockets(socketTables()))
        if (socket.port == port)
            read.append(socket);
    const auto text = [](const QList<Listener> &sockets) {
        QStringList items;
        for (const Listener &socket : sockets)
            items << u"%1:%2 uid %3"_s.arg(socket.address.toString()).arg(socket.port).arg(socket.uid);
        return items.join(u", "_s);
    };
    const bool same = read.size() == asked->size()
                      && std::all_of(read.begin(), read.end(), [&](const Listener &s) { return asked->contains(s); });
    if (read.isEmpty() || !same)
        return u"the kernel: %1; the tables: %2"_s.arg(text(*asked), text(read));
    if (!std::all_of(read.begin(), read.end(), [&](const Listener &s) { return everyPort->contains(s); }))
        return u"not among every port's: "_s + text(read);
    return {};
}

// 1: the user's own connection; 0: refused; -1: gone before its owner was seen.
QCoro::Task<int> ownConnectionVerdict(SocketPair pair)
{
    try {
        co_return (co_await NBDProcessManager::isOwnConnection(pair)) ? 1 : 0;
    } catch (const ConnectionGone &) {
        co_return -1;
    }
}

} // namespace

class HostDiscoveryTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QString file(const QString &name) const { return m_dir.filePath(name); }

    // The lsof stand-in prints what the test asks for, records that it ran and its arguments,
    // and may linger.
    std::unique_ptr<NBDProcessManager> makeManager()
    {
        auto manager = std::make_unique<NBDProcessManager>();
        manager->setLsofPath(file(u"fake-lsof"_s));
        return manager;
    }

    struct Lsof
    {
        Lsof(const QString &argsFile, const QByteArray &output, const QByteArray &sleep = {})
            : args("NBD_TEST_LSOF_ARGS", argsFile.toUtf8())
            , out("NBD_TEST_LSOF_OUTPUT", output)
            , linger("NBD_TEST_LSOF_SLEEP", sleep)
        {
            QFile::remove(argsFile);
        }
        ScopedEnv args;
        ScopedEnv out;
        ScopedEnv linger;
    };

    bool lsofRan() const { return QFile::exists(file(u"lsof-args"_s)); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(writeScript(file(u"fake-lsof"_s), "printf '%s\\n' \"$@\" > \"$NBD_TEST_LSOF_ARGS\"\n"
                                                  "printf '%s' \"$NBD_TEST_LSOF_OUTPUT\"\n"
                                                  "[ -n \"$NBD_TEST_LSOF_SLEEP\" ] && sleep \"$NBD_TEST_LSOF_SLEEP\"\n"
                                                  "exit 0\n"));
    }

    // The owner of a connection is the one socket the kernel shows at its far end, by its
    // address pair: the user's own while it is open, whatever the family; nobody once it is in
    // TIME_WAIT, reset, or was never there, nor while nobody has accepted it yet (it is not the
    // user's own then); another user's where another user accepted it.
    // The kernel's answer agrees with the socket tables' rows, and so do the listeners it
    // reports on the connection's port.
    // clang-format off
    void connectionOwnerOfRealConnections_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<QString>("bindAddress");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("end"); // "open", "time-wait", "reset", "unaccepted", "foreign"
        const QList<std::tuple<const char *, int, QString, QString>> shapes = {
            {"IPv4", AF_INET, u"127.0.0.1"_s, u"127.0.0.1"_s},
            {"IPv6", AF_INET6, u"::1"_s, u"::1"_s},
            {"IPv4 to a dual-stack listener", AF_INET6, u"::"_s, u"127.0.0.1"_s},
        };
        for (const auto &[name, family, bind, target] : shapes)
            for (const char *end : {"open", "time-wait", "reset", "unaccepted", "foreign"})
                QTest::newRow(qPrintable(u"%1, %2"_s.arg(QLatin1StringView(name), QLatin1StringView(end))))
                    << family << bind << target << QString::fromLatin1(end);
    }
    // clang-format on

    void connectionOwnerOfRealConnections()
    {
        QFETCH(int, family);
        QFETCH(QString, bindAddress);
        QFETCH(QString, target);
        QFETCH(QString, end);
        if (family == AF_INET6) {
            QTcpServer probe;
            if (!probe.listen(QHostAddress::LocalHostIPv6))
                QSKIP("this machine has no IPv6 loopback");
        }
        const uint own = uint(::getuid());
        if (end == u"foreign") {
            if (::geteuid() != 0)
                QSKIP("a listener of another user needs root to start");
            ForeignListener foreign(bindAddress);
            QVERIFY2(foreign.port() != 0, "the listener of uid 65534 did not start");
            const QString disagreement = listenersDisagree(foreign.port());
            QVERIFY2(disagreement.isEmpty(), qPrintable(disagreement));
            QTcpSocket socket;
            socket.connectToHost(QHostAddress(target), foreign.port());
            QVERIFY(socket.waitForConnected(10000));
            const SocketPair pair{socket.localAddress(), socket.localPort(), socket.peerAddress(), socket.peerPort()};
            Pending<NBDProcessManager::ConnectionOwner> owner(NBDProcessManager::connectionOwner(pair));
            AWAIT_DONE(owner);
            QCOMPARE(owner.value().uid, std::optional<uint>(ForeignListener::kUid));
            QVERIFY(owner.value().thisMachine);
            QVERIFY(!owner.value().closed);
            Pending<int> verdict(ownConnectionVerdict(pair));
            AWAIT_DONE(verdict);
            QCOMPARE(verdict.value(), 0);
            return;
        }
        if (end == u"unaccepted") {
            // A listener that takes a connection only once data comes: the far end is a half-made
            // connection, whose reported user owns nothing.
            QTcpServer listener;
            // Qt's "::" takes IPv6 alone; its Any is the dual-stack one.
            QVERIFY(
                listener.listen(bindAddress == u"::"_s ? QHostAddress(QHostAddress::Any) : QHostAddress(bindAddress)));
            const int deferSeconds = 60;
            QVERIFY(::setsockopt(int(listener.socketDescriptor()), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds,
                                 sizeof deferSeconds)
                    == 0);
            QTcpSocket socket;
            socket.connectToHost(QHostAddress(target), listener.serverPort());
            QVERIFY(socket.waitForConnected(10000));
            const SocketPair pair{socket.localAddress(), socket.localPort(), socket.peerAddress(), socket.peerPort()};
            Pending<NBDProcessManager::ConnectionOwner> owner(NBDProcessManager::connectionOwner(pair));
            AWAIT_DONE(owner);
            QVERIFY(owner.value().thisMachine);
            QCOMPARE(owner.value().uid, std::optional<uint>());
            QVERIFY(!owner.value().closed);
            Pending<int> verdict(ownConnectionVerdict(pair));
            AWAIT_DONE(verdict);
            QCOMPARE(verdict.value(), 0);
            return;
        }
        RawConnection connection(family, bindAddress.toLatin1().constData(), target.toLatin1().constData());
        QVERIFY(connection.isValid());
        const SocketPair pair = connection.pair;
        const std::optional<QList<NBDProcessManager::FarEndSocket>> asked = NBDProcessManager::askKernel(pair);
        if (!asked)
            QSKIP("the kernel cannot be asked about one socket here (no sock_diag)");
        if (end == u"open") {
            const QList<NBDProcessManager::FarEndSocket> established{{1, own}};
            QCOMPARE(*asked, established);
            QCOMPARE(NBDProcessManager::farEndRows(socketTables(), pair), std::optional(established));
            // The listener, asked for its port alone, as the tables show it.
            const QString disagreement = listenersDisagree(pair.peerPort);
            QVERIFY2(disagreement.isEmpty(), qPrintable(disagreement));
        } else if (end == u"time-wait") {
            QVERIFY(connection.closeFarEndFirst());
            // The far end's FIN_WAIT turns into TIME_WAIT as the near end's close arrives.
            QTRY_VERIFY_WITH_TIMEOUT(NBDProcessManager::askKernel(pair)
                                         && NBDProcessManager::askKernel(pair)->size() == 1
                                         && NBDProcessManager::askKernel(pair)->first().state == 6,
                                     10000);
            QTRY_VERIFY_WITH_TIMEOUT(NBDProcessManager::farEndRows(socketTables(), pair)
                                         && NBDProcessManager::farEndRows(socketTables(), pair)->size() == 1,
                                     10000);
        } else {
            connection.reset();
            // Only the listener, which the kernel names where it has no socket of the pair.
            const auto onlyListener = [&pair] {
                const auto found = NBDProcessManager::askKernel(pair);
                return found && std::all_of(found->begin(), found->end(), [](const auto &s) { return s.state == 10; });
            };
            QTRY_VERIFY_WITH_TIMEOUT(onlyListener(), 10000);
        }
        Pending<NBDProcessManager::ConnectionOwner> owner(NBDProcessManager::connectionOwner(pair));
        AWAIT_DONE(owner);
        QVERIFY(owner.value().thisMachine);
        const bool open = end == u"open";
        QCOMPARE(owner.value().uid, open ? std::optional(own) : std::nullopt);
        QCOMPARE(owner.value().closed, !open);
        Pending<int> verdict(ownConnectionVerdict(pair));
        AWAIT_DONE(verdict);
        QCOMPARE(verdict.value(), open ? 1 : -1);
    }

    // What the far end's sockets, as the kernel or the tables report them, make of a
    // connection's owner, over generated reports: one owner or none, never a TIME_WAIT socket's,
    // a listener's or a half-made connection's reported user, never one of two that disagree.
    void acceptingUidOfGeneratedReports()
    {
        using FarEnd = NBDProcessManager::FarEndSocket;
        const quint8 states[] = {1, 2, 3, 4, 5, 6, 6, 7, 8, 9, 10, 11, 12};
        const uint uids[] = {0, 1000, 65534};
        for (quint32 seed = 1; seed <= 600; ++seed) {
            std::mt19937 random(seed);
            QList<FarEnd> found;
            const int count = int(random() % 4);
            for (int i = 0; i < count; ++i)
                found.append({states[random() % std::size(states)], uids[random() % std::size(uids)]});
            // The rule, spelled out on its own.
            QSet<uint> owners;
            bool live = false;
            bool halfMade = false;
            for (const FarEnd &socket : found) {
                if (socket.state == 6 || socket.state == 10)
                    continue;
                live = true;
                if (socket.state == 3 || socket.state == 12)
                    halfMade = true;
                else
                    owners.insert(socket.uid);
            }
            const std::optional<uint> expected =
                owners.size() == 1 && !halfMade ? std::optional(*owners.begin()) : std::nullopt;
            bool reportedLive = !live;
            const std::optional<uint> uid = NBDProcessManager::acceptingUid(found, &reportedLive);
            QVERIFY2(uid == expected && reportedLive == live, qPrintable(u"seed %1"_s.arg(seed)));
        }
    }

    // clang-format off
    void listenerURLs_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QList<int>>("ports");

        const QString header = QString::fromUtf8(kLsofHeader);
        auto line = [](const char *command, const char *address) { return QString::fromUtf8(lsofLine(command, address)); };

        QTest::newRow("empty") << QString() << QList<int>{};
        QTest::newRow("header only") << header << QList<int>{};
        QTest::newRow("host-like command names, case and prefix")
            << header + line("node", "127.0.0.1:3080") + line("Node", "127.0.0.1:3081") + line("nodejs", "127.0.0.1:3082")
                   + line("nbd", "127.0.0.1:3083") + line("bun", "127.0.0.1:3084") + line("DENO", "127.0.0.1:3085")
            << QList<int>{3080, 3081, 3082, 3083, 3084, 3085};
        QTest::newRow("other commands skipped")
            << line("python3", "127.0.0.1:8000") + line("postgres", "127.0.0.1:5432") + line("xnode", "127.0.0.1:1")
            << QList<int>{};
        QTest::newRow("any address, IPv6 included")
            << line("node", "*:8080") + line("node", "[::1]:3080") + line("node", "0.0.0.0:4000") << QList<int>{3080, 4000, 8080};
        QTest::newRow("same port on several lines counts once")
            << line("node", "127.0.0.1:5173") + line("node", "[::1]:5173") + line("bun", "*:5173") << QList<int>{5173};
        QTest::newRow("ascending order") << line("node", "*:5173") + line("node", "*:3000") << QList<int>{3000, 5173};
        QTest::newRow("ports out of range skipped")
            << line("node", "*:0") + line("node", "*:70000") + line("node", "*:65535") + line("node", "*:-1")
            << QList<int>{65535};
        QTest::newRow("sign accepted") << line("node", "*:+3080") << QList<int>{3080};
        QTest::newRow("service names and garbage ports skipped")
            << line("node", "localhost:http") + line("node", "*:30x0") + line("node", "*:") + line("node", "*:99999999999999999999")
            << QList<int>{};
        QTest::newRow("address without a colon skipped") << line("node", "3080") << QList<int>{};
        QTest::newRow("no TCP column") << u"node 1 user 3u IPv4 0x1 0t0 UDP *:3080\n"_s << QList<int>{};
        QTest::newRow("TCP in another case") << u"node 1 user 3u IPv4 0x1 0t0 tcp *:3080\n"_s << QList<int>{};
        QTest::newRow("TCP as the last column") << u"node 1 user 3u IPv4 0x1 0t0 TCP\n"_s << QList<int>{};
        QTest::newRow("first TCP column counts") << u"node TCP *:3000 TCP *:4000\n"_s << QList<int>{3000};
        QTest::newRow("tabs and runs of blanks") << u"node\t1   user\t\tTCP\t*:3080\t(LISTEN)"_s << QList<int>{3080};
        QTest::newRow("other line breaks")
            << u"node TCP *:1001\r\nnode TCP *:1002\rnode TCP *:1003\u000Bnode TCP *:1004\u000Cnode TCP *:1005\u0085"
               u"node TCP *:1006\u2028node TCP *:1007\u2029node TCP *:1008"_s
            << QList<int>{1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008};
        QTest::newRow("blank lines and a malformed line in between")
            << u"\n\n   \nnode\nnode TCP\ngarbage ::: (((\nnode 1 u TCP *:2000\n"_s << QList<int>{2000};
    }
    // clang-format on

    void listenerURLs()
    {
        QFETCH(QString, output);
        QFETCH(QList<int>, ports);
        QList<QUrl> expected;
        for (const int port : std::as_const(ports))
            expected.append(QUrl(u"http://127.0.0.1:"_s + QString::number(port)));
        QCOMPARE(NBDProcessManager::listenerURLs(output), expected);
    }

    // clang-format off
    void listenerOwner_data()
    {
        QTest::addColumn<QList<QByteArray>>("tables");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<NBDProcessManager::ListenerOwner>("owner");
        using Owner = NBDProcessManager::ListenerOwner;
        const QByteArray header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
        // One socket of the table: local address, state, owner.
        auto line = [](const QByteArray &local, const char *state, const char *uid) {
            return QByteArray("   0: ") + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000 "
                   + uid + "        0 4242 1 0000000000000000 100 0 0 10 0\n";
        };
        // As the kernel prints them on this machine: 32-bit words in little-endian order.
        const QByteArray v4Loopback = "0100007F";
        const QByteArray v4Any = "00000000";
        const QByteArray v6Any = "00000000000000000000000000000000";
        const QByteArray v6Loopback = "00000000000000000000000001000000";
        const QByteArray v6MappedLoopback = "0000000000000000FFFF00000100007F";
        const QByteArray v6MappedAny = "0000000000000000FFFF000000000000";
        auto at = [](const QByteArray &address, const char *port) { return address + ':' + port; };
        auto v4 = [&](const QByteArray &address, const char *port, const char *uid) {
            return QList<QByteArray>{header + line(at(address, port), "0A", uid), header};
        };
        auto v6 = [&](const QByteArray &address, const char *port, const char *uid) {
            return QList<QByteArray>{header, header + line(at(address, port), "0A", uid)};
        };

        QTest::newRow("no sockets") << QList<QByteArray>{header, header} << u"127.0.0.1"_s << 3000 << Owner::None;
        QTest::newRow("no tables") << QList<QByteArray>{} << u"127.0.0.1"_s << 3000 << Owner::None;
        QTest::newRow("own loopback listener") << v4(v4Loopback, "0BB8", "1000") << u"127.0.0.1"_s << 3000 << Owner::Own;
        QTest::newRow("another user's listener") << v4(v4Loopback, "0BB8", "1001") << u"127.0.0.1"_s << 3000 << Owner::Foreign;
        QTest::newRow("root is another user") << v4(v4Any, "0050", "0") << u"127.0.0.1"_s << 80 << Owner::Foreign;
        QTest::newRow("other port") << v4(v4Loopback, "0BB9", "1001") << u"127.0.0.1"_s << 3000 << Owner::None;
        QTest::newRow("connections are not listeners")
            << QList<QByteArray>{header + line("0100007F:0BB8", "01", "1001") + line("0100007F:0BB8", "06", "1001")}
            << u"127.0.0.1"_s << 3000 << Owner::None;
        QTest::newRow("lower-case hex") << QList<QByteArray>{header + line("0100007f:0bb8", "0a", "1000")}
                                        << u"127.0.0.1"_s << 3000 << Owner::Own;
        QTest::newRow("last port") << v4(v4Loopback, "FFFF", "1000") << u"127.0.0.1"_s << 65535 << Owner::Own;
        QTest::newRow("line without a break at the end")
            << QList<QByteArray>{(header + line("0100007F:0BB8", "0A", "1001")).chopped(1)} << u"127.0.0.1"_s << 3000
            << Owner::Foreign;

        // What listens on the wildcard address takes connections to every address.
        QTest::newRow("IPv4 wildcard, foreign") << v4(v4Any, "0BB8", "1001") << u"127.0.0.1"_s << 3000 << Owner::Foreign;
        QTest::newRow("IPv4 wildcard, own") << v4(v4Any, "0BB8", "1000") << u"127.0.0.1"_s << 3000 << Owner::Own;
        QTest::newRow("IPv6 wildcard takes IPv4 too") << v6(v6Any, "1F90", "1001") << u"127.0.0.1"_s << 8080 << Owner::Foreign;
        QTest::newRow("IPv6 wildcard, own") << v6(v6Any, "1F90", "1000") << u"127.0.0.1"_s << 8080 << Owner::Own;
        QTest::newRow("IPv4-mapped loopback in tcp6") << v6(v6MappedLoopback, "0BB8", "1001") << u"127.0.0.1"_s << 3000
                                                     << Owner::Foreign;
        QTest::newRow("IPv4-mapped wildcard in tcp6") << v6(v6MappedAny, "0BB8", "1001") << u"127.0.0.1"_s << 3000
                                                     << Owner::Foreign;
        QTest::newRow("IPv6 loopback") << v6(v6Loopback, "0BB8", "1001") << u"::1"_s << 3000 << Owner::Foreign;
        QTest::newRow("IPv6 loopback is not IPv4 loopback") << v6(v6Loopback, "0BB8", "1001") << u"127.0.0.1"_s << 3000
                                                           << Owner::None;
        QTest::newRow("IPv4 wildcard does not take IPv6") << v4(v4Any, "0BB8", "1001") << u"::1"_s << 3000 << Owner::None;
        QTest::newRow("IPv6 wildcard takes IPv6") << v6(v6Any, "0BB8", "1001") << u"::1"_s << 3000 << Owner::Foreign;
        QTest::newRow("IPv4-mapped address asked") << v4(v4Loopback, "0BB8", "1001") << u"::ffff:127.0.0.1"_s << 3000
                                                  << Owner::Foreign;
        QTest::newRow("another address on the port")
            << QList<QByteArray>{header + line("0100007F:0BB8", "0A", "1000") + line("0501A8C0:0BB8", "0A", "1001")}
            << u"127.0.0.1"_s << 3000 << Owner::Own;
        QTest::newRow("another loopback address") << v4(v4Loopback, "0BB8", "1000") << u"127.0.0.2"_s << 3000 << Owner::None;

        // Another user beside an own listener: a connection could reach either process.
        QTest::newRow("shared port, same table")
            << QList<QByteArray>{header + line("0100007F:1F90", "0A", "1000") + line("00000000:1F90", "0A", "1001")}
            << u"127.0.0.1"_s << 8080 << Owner::Foreign;
        QTest::newRow("shared port, other table")
            << QList<QByteArray>{header + line("0100007F:1F90", "0A", "1000"), header + line(at(v6Any, "1F90"), "0A", "1001")}
            << u"127.0.0.1"_s << 8080 << Owner::Foreign;

        // "localhost" is both loopback addresses.
        QTest::newRow("localhost, own IPv4 only") << v4(v4Loopback, "10F7", "1000") << u"localhost"_s << 4343 << Owner::Own;
        QTest::newRow("localhost, own IPv6 only") << v6(v6Loopback, "10F7", "1000") << u"LocalHost"_s << 4343 << Owner::Own;
        QTest::newRow("localhost, foreign IPv6 beside own IPv4")
            << QList<QByteArray>{header + line("0100007F:10F7", "0A", "1000"), header + line(at(v6Loopback, "10F7"), "0A", "1001")}
            << u"localhost"_s << 4343 << Owner::Foreign;
        QTest::newRow("localhost, foreign IPv4") << v4(v4Loopback, "10F7", "1001") << u"localhost"_s << 4343 << Owner::Foreign;
        QTest::newRow("localhost, nothing") << v4(v4Loopback, "10F8", "1000") << u"localhost"_s << 4343 << Owner::None;
        QTest::newRow("a name cannot be checked") << v4(v4Any, "0BB8", "1000") << u"example.org"_s << 3000 << Owner::None;
        QTest::newRow("wildcard address asked") << v6(v6Loopback, "0BB8", "1001") << u"0.0.0.0"_s << 3000 << Owner::Foreign;

        QTest::newRow("garbage and truncated lines")
            << QList<QByteArray>{QByteArray("garbage\n\n   1: 0100007F:0BB8 00000000:0000 0A\n\0\0\n", 49)
                                 + line("0100007F:zz", "0A", "1001") + line("0100007F:0000", "0A", "1001")
                                 + line("0100007F", "0A", "1001") + line("0100007F:0BB8", "0A", "-1")
                                 + line("0100007F:0BB8", "0A", "10x0") + line("0100007F:0BB8", "0A", "+1001")
                                 + line("0100007F:0BB8", "0A", "99999999999") + line("0100007F:0BB8", "0x0A", "1001")
                                 + line("0100007F:0BB80", "0A", "1001") + line("0100007F:BB8", "0A", "1001")
                                 + line("100007F:0BB8", "0A", "1001") + line("0x00007F:0BB8", "0A", "1001")
                                 + line("0100007F0100007F:0BB8", "0A", "1001") + line(":0BB8", "0A", "1001")
                                 + line("0000000000000000FFFF00000100007:0BB8", "0A", "1001")
                                 + line("0000000000000000FFFF00000100007G:0BB8", "0A", "1001")}
            << u"127.0.0.1"_s << 3000 << Owner::None;
        QTest::newRow("garbage beside a good line")
            << QList<QByteArray>{QByteArray("\xff\xfe garbage :::: 0A\n") + line("0100007F:0BB8", "0A", "1001")}
            << u"127.0.0.1"_s << 3000 << Owner::Foreign;
    }
    // clang-format on

    void listenerOwner()
    {
        QFETCH(QList<QByteArray>, tables);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(NBDProcessManager::ListenerOwner, owner);
        const QList<NBDProcessManager::ListeningSocket> sockets = NBDProcessManager::listeningSockets(tables);
        QCOMPARE(NBDProcessManager::listenerOwner(sockets, NBDProcessManager::connectableAddresses(host), quint16(port),
                                                  1000),
                 owner);
    }

    // On a shared machine another user's process can listen where the client looks for its
    // host: it would receive this user's prompts and credentials. Whatever address the
    // search probes, nothing at all is sent there, and the search goes on to the user's own.
    // clang-format off
    void anotherUsersListenerReceivesNothing_data()
    {
        QTest::addColumn<QString>("bindAddress");
        QTest::addColumn<QString>("preferred"); // "%1" is the foreign port
        QTest::addColumn<bool>("throughSettings");

        QTest::newRow("IPv4 loopback") << u"127.0.0.1"_s << u"http://127.0.0.1:%1"_s << false;
        QTest::newRow("IPv4 wildcard") << u"0.0.0.0"_s << u"http://127.0.0.1:%1"_s << false;
        QTest::newRow("dual-stack wildcard") << u"::"_s << u"http://127.0.0.1:%1"_s << false;
        QTest::newRow("IPv4-mapped loopback") << u"::ffff:127.0.0.1"_s << u"http://127.0.0.1:%1"_s << false;
        QTest::newRow("IPv6 loopback") << u"::1"_s << u"http://[::1]:%1"_s << false;
        QTest::newRow("IPv6 by the wildcard") << u"::"_s << u"http://[::1]:%1"_s << false;
        QTest::newRow("localhost by IPv4") << u"127.0.0.1"_s << u"http://localhost:%1"_s << false;
        QTest::newRow("localhost by IPv6") << u"::1"_s << u"http://localhost:%1"_s << false;
        QTest::newRow("configured localhost") << u"127.0.0.1"_s << u"localhost:%1"_s << true;
        QTest::newRow("configured IPv4 loopback") << u"0.0.0.0"_s << u"127.0.0.1:%1/"_s << true;
        QTest::newRow("configured IPv6 loopback") << u"::"_s << u"http://[::1]:%1"_s << true;
    }
    // clang-format on

    void anotherUsersListenerReceivesNothing()
    {
        QFETCH(QString, bindAddress);
        QFETCH(QString, preferred);
        QFETCH(bool, throughSettings);
        if (::geteuid() != 0)
            QSKIP("a listener of another user needs root to start: run as root to check that no request reaches it");
        if (bindAddress.contains(u':')) {
            QTcpServer probe;
            if (!probe.listen(QHostAddress::LocalHostIPv6))
                QSKIP("this machine has no IPv6 loopback");
        }
        ForeignListener foreign(bindAddress);
        QVERIFY2(foreign.port() != 0, "the listener of uid 65534 did not start");
        const QString address = preferred.arg(foreign.port());
        const QList<QUrl> preferredURLs =
            throughSettings ? ConnectionSettings::preferredURLs(address) : QList<QUrl>{QUrl(address)};
        QVERIFY(!preferredURLs.isEmpty());
        QCOMPARE(preferredURLs.first().port(), int(foreign.port()));

        // The user's own host is found next, by the listeners that lsof names; the foreign port
        // is among them.
        SimHost own;
        QVERIFY(own.listen());
        const QByteArray output = kLsofHeader + lsofLine("nbd", "*:" + QByteArray::number(foreign.port()))
                                  + lsofLine("node", loopback(own.port()));
        Lsof lsof(file(u"lsof-args"_s), output);
        auto manager = makeManager();
        Pending<std::optional<QUrl>> found(manager->findRunningHost(preferredURLs));
        AWAIT_DONE(found);

        const QHostAddress marker(bindAddress == u"::1" ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost);
        QCOMPARE(foreign.connectionsSoFar(marker), std::optional<QByteArray>(QByteArray()));
        QVERIFY(found.value().has_value());
        QVERIFY(found.value()->port() != foreign.port());
        // The settings' list names the default address too, where a host of this machine's
        // may answer first: only the simulated host's own address is known to win.
        if (!throughSettings)
            QCOMPARE(found.value(), std::optional<QUrl>(own.baseUrl()));
        const QUrl skipped =
            preferredURLs.first().adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
        QVERIFY2(manager->logLines().contains(u"已跳过其他用户的监听："_s + skipped.toString()),
                 qPrintable(manager->logLines().join(u'\n')));
    }

    // The user's own host is attached by every address shape that reaches it.
    // clang-format off
    void ownListenerAttached_data()
    {
        QTest::addColumn<QString>("preferred"); // "%1" is the host's port
        QTest::newRow("IPv4 loopback") << u"http://127.0.0.1:%1"_s;
        QTest::newRow("localhost") << u"http://localhost:%1"_s;
        QTest::newRow("IPv4-mapped loopback") << u"http://[::ffff:127.0.0.1]:%1"_s;
    }
    // clang-format on

    void ownListenerAttached()
    {
        QFETCH(QString, preferred);
        SimHost host;
        QVERIFY(host.listen());
        Lsof lsof(file(u"lsof-args"_s), QByteArray());
        auto manager = makeManager();
        const QUrl url(preferred.arg(host.port()));
        Pending<std::optional<QUrl>> found(manager->findRunningHost({url}));
        AWAIT_DONE(found);
        QCOMPARE(found.value(), std::optional<QUrl>(url));
        QCOMPARE(host.requests(u"host.describe"_s).size(), 1);
        QVERIFY(!lsofRan());
    }

    void preferredAddressesReducedAndProbedOnce()
    {
        SimHost host;
        QVERIFY(host.listen());
        const QString base = host.baseUrl().toString();
        Lsof lsof(file(u"lsof-args"_s), QByteArray());
        auto manager = makeManager();

        const QList<QUrl> preferred = {
            QUrl(u"ws://127.0.0.1:1/"_s),          QUrl(u"file:///tmp/nbd"_s), QUrl(),
            QUrl(base + u"/some/path?x=1#frag"_s), QUrl(base + u"/"_s),
        };
        Pending<std::optional<QUrl>> found(manager->findRunningHost(preferred));
        AWAIT_DONE(found);

        QVERIFY(found.value());
        QCOMPARE(found.value()->toString(), base);
        QCOMPARE(manager->phase(), Phase::attached(QUrl(base)));
        QCOMPARE(manager->logLines(), QStringList{u"已附着运行中的 NBD："_s + base});
        QCOMPARE(host.requests(u"host.describe"_s).size(), 1);
        QCOMPARE(host.requests().first().path, u"/api/host.describe"_s);
        QVERIFY(!lsofRan());
    }

    void preferredAddressesProbedOneAtATime()
    {
        // The first address accepts the connection and never answers.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QStringList events;
        QList<QTcpSocket *> sockets;
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *socket = silent.nextPendingConnection()) {
                events.append(u"silent: connected"_s);
                sockets.append(socket);
                connect(socket, &QTcpSocket::disconnected, this, [&events] { events.append(u"silent: closed"_s); });
            }
        });
        SimHost host;
        QVERIFY(host.listen());
        connect(&host, &SimHost::requestReceived, this, [&events] { events.append(u"host: request"_s); });

        Lsof lsof(file(u"lsof-args"_s), QByteArray());
        auto manager = makeManager();
        NBDProcessManager::Timing timing;
        // Long enough for the real host to answer on a busy machine; the silent one waits it out.
        timing.probeRequestTimeoutMs = 3000;
        timing.probeResourceTimeoutMs = 4000;
        manager->setTiming(timing);
        const QUrl silentURL(u"http://127.0.0.1:"_s + QString::number(silent.serverPort()));
        Pending<std::optional<QUrl>> found(manager->findRunningHost({silentURL, host.baseUrl()}));
        AWAIT_DONE(found);

        QCOMPARE(found.value(), std::optional<QUrl>(host.baseUrl()));
        QTRY_COMPARE_WITH_TIMEOUT(events.size(), 3, 30000);
        QCOMPARE(events, (QStringList{u"silent: connected"_s, u"silent: closed"_s, u"host: request"_s}));
        qDeleteAll(sockets);
    }

    // clang-format off
    void notAHost_data()
    {
        QTest::addColumn<Reply>("reply");

        JSONValue::Members noVersion;
        JSONValue::Members noCwd;
        const JSONValue description = SimHost::defaultHostDescription();
        for (const JSONMember &member : description.members()) {
            noVersion.emplace_back(member.key, member.key == u"version"_s ? JSONValue(QString()) : member.value);
            noCwd.emplace_back(member.key, member.key == u"cwd"_s ? JSONValue(QString()) : member.value);
        }
        QTest::newRow("empty version") << Reply::value(JSONValue::object(noVersion));
        QTest::newRow("empty cwd") << Reply::value(JSONValue::object(noCwd));
        QTest::newRow("host error") << Reply::error(u"E"_s, u"no"_s);
        QTest::newRow("HTTP error") << Reply::status(500);
        QTest::newRow("not a description") << Reply::value(JSONValue(u"nbd"_s));
    }
    // clang-format on

    void notAHost()
    {
        QFETCH(Reply, reply);
        SimHost host;
        QVERIFY(host.listen());
        host.setReply(u"host.describe"_s, reply);
        // The same port is listed by lsof: it is not probed a second time.
        Lsof lsof(file(u"lsof-args"_s), kLsofHeader + lsofLine("node", loopback(host.port())));
        auto manager = makeManager();
        QList<Phase> phases;
        connect(manager.get(), &NBDProcessManager::phaseChanged, this, [&] { phases.append(manager->phase()); });

        Pending<std::optional<QUrl>> found(manager->findRunningHost({host.baseUrl()}));
        AWAIT_DONE(found);
        QCOMPARE(found.value(), std::nullopt);
        QCOMPARE(phases, (QList<Phase>{Phase::probing(), Phase::idle()}));
        QCOMPARE(manager->logLines(), QStringList{kNothingFound});
        QCOMPARE(host.requests(u"host.describe"_s).size(), 1);
        QVERIFY(lsofRan());
    }

    void listenerPassFirstAnswerWins()
    {
        SimHost a;
        SimHost b;
        SimHost other;
        QVERIFY(a.listen());
        QVERIFY(b.listen());
        QVERIFY(other.listen());
        // The lower port answers late: the winner is the first to answer, not the lowest port.
        SimHost &slow = a.port() < b.port() ? a : b;
        SimHost &fast = a.port() < b.port() ? b : a;
        slow.setReply(u"host.describe"_s, Reply::value(SimHost::defaultHostDescription()).delayed(3000));
        // Not at once either: each probe's connection is checked before it asks, and the slow
        // probe's question must be out before the fast answer cancels it.
        fast.setReply(u"host.describe"_s, Reply::value(SimHost::defaultHostDescription()).delayed(1000));

        const QByteArray fastPort = QByteArray::number(fast.port());
        const QByteArray output = kLsofHeader + lsofLine("node", loopback(slow.port()))
                                  + lsofLine("Node", "*:" + fastPort) + lsofLine("nodejs", "[::1]:" + fastPort)
                                  + lsofLine("python3", loopback(other.port()));
        Lsof lsof(file(u"lsof-args"_s), output);
        auto manager = makeManager();
        Pending<std::optional<QUrl>> found(manager->findRunningHost({}));
        AWAIT_DONE(found);

        QCOMPARE(found.value(), std::optional<QUrl>(fast.baseUrl()));
        QCOMPARE(manager->phase(), Phase::attached(fast.baseUrl()));
        QCOMPARE(manager->logLines(), QStringList{u"已发现并附着运行中的 NBD："_s + fast.baseUrl().toString()});
        QCOMPARE(slow.requests(u"host.describe"_s).size(), 1);
        QCOMPARE(fast.requests(u"host.describe"_s).size(), 1);
        QVERIFY(other.requests().isEmpty());
        QFile args(file(u"lsof-args"_s));
        QVERIFY(args.open(QIODevice::ReadOnly));
        QCOMPARE(args.readAll(), QByteArray("-nP\n-iTCP\n-sTCP:LISTEN\n"));
    }

    void sameHostThroughAnotherAddressIsProbedAgain()
    {
        // "[::1]" is not "127.0.0.1": the listener on the same port is still probed.
        SimHost host;
        QVERIFY(host.listen());
        Lsof lsof(file(u"lsof-args"_s), lsofLine("node", "*:" + QByteArray::number(host.port())));
        auto manager = makeManager();
        const QUrl viaIPv6(u"http://[::1]:"_s + QString::number(host.port()));
        Pending<std::optional<QUrl>> found(manager->findRunningHost({viaIPv6}));
        AWAIT_DONE(found);
        QCOMPARE(found.value(), std::optional<QUrl>(host.baseUrl()));
        QCOMPARE(manager->logLines(), QStringList{u"已发现并附着运行中的 NBD："_s + host.baseUrl().toString()});
    }

    // clang-format off
    void noListeners_data()
    {
        QTest::addColumn<QString>("lsofPath");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("lsof missing") << file(u"no-such-lsof"_s) << QByteArray();
        QTest::newRow("lsof prints nothing") << QString() << QByteArray();
        QTest::newRow("no likely host") << QString() << kLsofHeader + lsofLine("python3", "*:8000");
        QTest::newRow("listener that is not a host") << QString() << lsofLine("node", "127.0.0.1:1");
    }
    // clang-format on

    void noListeners()
    {
        QFETCH(QString, lsofPath);
        QFETCH(QByteArray, output);
        Lsof lsof(file(u"lsof-args"_s), output);
        auto manager = makeManager();
        if (!lsofPath.isEmpty())
            manager->setLsofPath(lsofPath);
        Pending<std::optional<QUrl>> found(manager->findRunningHost({}));
        AWAIT_DONE(found);
        QCOMPARE(found.value(), std::nullopt);
        QCOMPARE(manager->phase(), Phase::idle());
        QCOMPARE(manager->logLines(), QStringList{kNothingFound});
    }

    // clang-format off
    void cancellation_data()
    {
        QTest::addColumn<int>("when");
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<bool>("lsofRuns");

        QTest::newRow("while a preferred address is probed") << 0 << QStringList{} << false;
        QTest::newRow("before the call") << 1 << QStringList{} << false;
        QTest::newRow("while lsof runs") << 2 << QStringList{kNothingFound} << true;
    }
    // clang-format on

    void cancellation()
    {
        QFETCH(int, when);
        QFETCH(QStringList, log);
        QFETCH(bool, lsofRuns);

        // A real host everywhere: only the cancellation keeps it from being attached.
        SimHost host;
        QVERIFY(host.listen());
        const QString started = file(u"lsof-args"_s);
        Lsof lsof(started, lsofLine("node", loopback(host.port())), when == 2 ? "0.5" : QByteArray());
        auto manager = makeManager();
        CancelToken cancel;
        if (when == 0) {
            host.setReply(u"host.describe"_s, Reply::never());
            connect(&host, &SimHost::requestReceived, this, [cancel] { cancel.cancel(); });
        }
        if (when == 1)
            cancel.cancel();
        const QList<QUrl> preferred = when == 2 ? QList<QUrl>{} : QList<QUrl>{host.baseUrl()};
        Pending<std::optional<QUrl>> found(manager->findRunningHost(preferred, cancel));
        if (when == 2) {
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started), 30000);
            cancel.cancel();
        }
        AWAIT_DONE(found);

        QCOMPARE(found.value(), std::nullopt);
        QCOMPARE(manager->phase(), Phase::idle());
        QCOMPARE(manager->logLines(), log);
        QCOMPARE(lsofRan(), lsofRuns);
        if (when != 0)
            QVERIFY(host.requests().isEmpty());
    }

    void destroyedWhileProbing()
    {
        SimHost host;
        QVERIFY(host.listen());
        host.setReply(u"host.describe"_s, Reply::never());
        auto manager = makeManager();
        Pending<std::optional<QUrl>> found(manager->findRunningHost({host.baseUrl()}));
        QTRY_COMPARE_WITH_TIMEOUT(host.requests().size(), 1, 30000);
        manager.reset();
        AWAIT_DONE(found);
        QCOMPARE(found.value(), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(HostDiscoveryTest)
#include "tst_hostdiscovery.moc"
