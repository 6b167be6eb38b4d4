// Finding a host that already runs: the preferred addresses and the listening sockets of
// likely host processes, each asked whether it is an nbd host once the kernel's socket tables
// show that only the user's own process listens there.
#include "Connection/NBDProcessManager.h"

#include "Base/SockDiag.h"
#include "Base/WorkPool.h"
#include "Connection/CapturedCommand.h"
#include "Connection/LineBuffer.h"
#include "Domain/HostDescription.h"
#include "Wire/WireClient.h"
#include "Wire/WireSession.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QFile>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QtEndian>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <QScopeGuard>
#include <QTimer>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <algorithm>
#include <cstring>
#include <vector>
#include <limits>
#include <set>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

struct NBDProcessManager::ListenerPass
{
    int remaining = 0;
    std::optional<QUrl> winner;
    CancelToken cancel; // cancels every probe still running
    OneShot<std::optional<QUrl>> done;
};

// ---- Running-host discovery -------------------------------------------------------------

std::optional<QUrl> NBDProcessManager::normalizedBaseURL(const QUrl &url)
{
    if (!url.isValid())
        return std::nullopt;
    if (url.scheme() != u"http"_s && url.scheme() != u"https"_s)
        return std::nullopt;
    if (url.host().isEmpty())
        return std::nullopt;
    const QUrl base = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    if (!base.isValid())
        return std::nullopt;
    return base;
}

QList<QUrl> NBDProcessManager::listenerURLs(const QString &lsofOutput)
{
    static const QStringList hostCommands = {u"node"_s, u"nbd"_s, u"bun"_s, u"deno"_s};
    std::set<int> ports;
    for (const QString &line : LineBuffer::splitLines(lsofOutput)) {
        QStringList columns;
        QString column;
        for (const QChar c : line) {
            if (c.isSpace()) {
                if (!column.isEmpty())
                    columns.append(std::exchange(column, {}));
            } else {
                column.append(c);
            }
        }
        if (!column.isEmpty())
            columns.append(column);
        if (columns.isEmpty())
            continue;

        const QString command = columns.first().toLower();
        if (std::none_of(hostCommands.begin(), hostCommands.end(),
                         [&command](const QString &prefix) { return command.startsWith(prefix); }))
            continue;
        const qsizetype tcp = columns.indexOf(u"TCP"_s);
        if (tcp < 0 || tcp + 1 >= columns.size())
            continue;
        const QString &address = columns.at(tcp + 1);
        const qsizetype colon = address.lastIndexOf(u':');
        if (colon < 0)
            continue;
        const QString portText = address.mid(colon + 1);
        // A decimal number with an optional sign, nothing else.
        const QStringView digits = portText.startsWith(u'+') || portText.startsWith(u'-') ? QStringView(portText).mid(1)
                                                                                          : QStringView(portText);
        if (digits.isEmpty() || std::any_of(digits.begin(), digits.end(), [](QChar c) { return c < u'0' || c > u'9'; }))
            continue;
        bool ok = false;
        const qlonglong port = portText.toLongLong(&ok, 10);
        if (!ok || port < 1 || port > 65535)
            continue;
        ports.insert(int(port));
    }
    QList<QUrl> urls;
    for (const int port : ports) {
        const QUrl url(u"http://127.0.0.1:"_s + QString::number(port), QUrl::StrictMode);
        if (url.isValid())
            urls.append(url);
    }
    return urls;
}

namespace {

// Hexadecimal digits only: no sign, no "0x", no blanks.
std::optional<quint32> strictHex(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 8)
        return std::nullopt;
    quint32 value = 0;
    for (const char c : text) {
        quint32 digit = 0;
        if (c >= '0' && c <= '9')
            digit = quint32(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = quint32(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = quint32(c - 'A' + 10);
        else
            return std::nullopt;
        value = value << 4 | digit;
    }
    return value;
}

std::optional<uint> strictDecimal(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 10)
        return std::nullopt;
    quint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + quint64(c - '0');
    }
    if (value > std::numeric_limits<uint>::max())
        return std::nullopt;
    return uint(value);
}

QHostAddress withoutIPv4Mapping(const QHostAddress &address)
{
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address;
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    if (std::all_of(bytes.c, bytes.c + 10, [](quint8 b) { return b == 0; }) && bytes.c[10] == 0xff
        && bytes.c[11] == 0xff)
        return QHostAddress(qFromBigEndian<quint32>(bytes.c + 12));
    return address;
}

// The kernel prints an address as 32-bit words in the machine's own byte order, each the
// word that holds four bytes of the address in network order.
std::optional<QHostAddress> tableAddress(QByteArrayView hex)
{
    if (hex.size() != 8 && hex.size() != 32)
        return std::nullopt;
    quint8 bytes[16] = {};
    for (qsizetype word = 0; word < hex.size() / 8; ++word) {
        const std::optional<quint32> value = strictHex(hex.sliced(word * 8, 8));
        if (!value)
            return std::nullopt;
        std::memcpy(bytes + word * 4, &*value, 4);
    }
    if (hex.size() == 8)
        return QHostAddress(qFromBigEndian<quint32>(bytes));
    // ::ffff:a.b.c.d is an IPv6 socket that takes IPv4 connections for a.b.c.d.
    return withoutIPv4Mapping(QHostAddress(bytes));
}

bool isWildcard(const QHostAddress &address)
{
    return address == QHostAddress(QHostAddress::AnyIPv4) || address == QHostAddress(QHostAddress::AnyIPv6);
}

// A dual-stack wildcard socket takes connections of both families; an IPv4 wildcard socket
// only IPv4 ones.
bool takesConnectionsFor(const QHostAddress &bound, const QHostAddress &target)
{
    if (bound == target || bound == QHostAddress(QHostAddress::AnyIPv6))
        return true;
    return bound == QHostAddress(QHostAddress::AnyIPv4) && target.protocol() == QAbstractSocket::IPv4Protocol;
}

bool isThisMachine(const QHostAddress &address)
{
    return address.isLoopback() || isWildcard(address) || QNetworkInterface::allAddresses().contains(address);
}

QHostAddress diagAddress(const inet_diag_msg &socket)
{
    if (socket.idiag_family == AF_INET)
        return QHostAddress(qFromBigEndian<quint32>(socket.id.idiag_src));
    quint8 bytes[16];
    std::memcpy(bytes, socket.id.idiag_src, 16);
    return withoutIPv4Mapping(QHostAddress(bytes));
}

// "ADDRESS:PORT" of a socket table line.
std::optional<std::pair<QHostAddress, quint16>> tableEndpoint(QByteArrayView text)
{
    const qsizetype colon = text.indexOf(':');
    if (colon < 0 || text.size() - colon - 1 != 4)
        return std::nullopt;
    const std::optional<QHostAddress> address = tableAddress(text.first(colon));
    const std::optional<quint32> port = strictHex(text.sliced(colon + 1));
    if (!address || !port)
        return std::nullopt;
    return std::pair(*address, quint16(*port));
}

// What a name names: the literal itself, else what the system's resolver gives (hosts file,
// DNS), read on the pool since it may block. "localhost" is both loopback addresses whatever
// the resolver says.
QList<QHostAddress> resolveHost(const QString &host)
{
    QList<QHostAddress> addresses = NBDProcessManager::connectableAddresses(host);
    if (!QHostAddress(host).isNull())
        return addresses;
    for (const QHostAddress &address : QHostInfo::fromName(host).addresses())
        if (!addresses.contains(withoutIPv4Mapping(address)))
            addresses.append(withoutIPv4Mapping(address));
    return addresses;
}

} // namespace

QList<NBDProcessManager::ListeningSocket> NBDProcessManager::listeningSockets(const QList<QByteArray> &socketTables)
{
    constexpr quint32 kListen = 0x0A;
    QList<ListeningSocket> sockets;
    for (const QByteArray &table : socketTables) {
        // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...";
        // the first line names the columns and fails the checks below.
        for (const QByteArray &line : table.split('\n')) {
            const QList<QByteArray> columns = line.simplified().split(' ');
            if (columns.size() < 8)
                continue;
            if (strictHex(columns.at(3)) != kListen)
                continue;
            const QByteArray &local = columns.at(1);
            const qsizetype colon = local.indexOf(':');
            if (colon < 0)
                continue;
            const std::optional<QHostAddress> address = tableAddress(QByteArrayView(local).first(colon));
            const QByteArrayView portText = QByteArrayView(local).sliced(colon + 1);
            // Port 0 is no port: it reads as a malformed line.
            const quint32 port = portText.size() == 4 ? strictHex(portText).value_or(0) : 0;
            const std::optional<uint> uid = strictDecimal(columns.at(7));
            if (!address || port == 0 || !uid)
                continue;
            sockets.append({*address, quint16(port), *uid});
        }
    }
    return sockets;
}

QList<QHostAddress> NBDProcessManager::connectableAddresses(const QString &host)
{
    if (host.compare(u"localhost"_s, Qt::CaseInsensitive) == 0)
        return {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)};
    const QHostAddress literal(host);
    if (literal.isNull())
        return {};
    return {withoutIPv4Mapping(literal)};
}

NBDProcessManager::ListenerOwner NBDProcessManager::listenerOwner(const QList<ListeningSocket> &sockets,
                                                                  const QList<QHostAddress> &addresses, quint16 port,
                                                                  uint uid)
{
    ListenerOwner owner = ListenerOwner::None;
    for (const QHostAddress &address : addresses) {
        // Connecting to a wildcard address reaches whatever listens on the port.
        const QHostAddress target = withoutIPv4Mapping(address);
        for (const ListeningSocket &socket : sockets) {
            if (socket.port != port)
                continue;
            if (!isWildcard(target) && !takesConnectionsFor(socket.address, target))
                continue;
            if (socket.uid != uid)
                return ListenerOwner::Foreign;
            owner = ListenerOwner::Own;
        }
    }
    return owner;
}

NBDProcessManager::ListenerOwner NBDProcessManager::ownerAt(const QUrl &url, const QList<ListeningSocket> &sockets)
{
    return ownerAt(url, connectableAddresses(url.host()), sockets);
}

NBDProcessManager::ListenerOwner NBDProcessManager::ownerAt(const QUrl &url, const QList<QHostAddress> &addresses,
                                                            const QList<ListeningSocket> &sockets)
{
    const int port = url.port(url.scheme() == u"https"_s ? 443 : 80);
    if (addresses.isEmpty()) {
        log(u"已跳过无法确认归属的地址："_s + url.toString());
        return ListenerOwner::Foreign;
    }
    const ListenerOwner owner = listenerOwner(sockets, addresses, quint16(port), uint(::getuid()));
    if (owner == ListenerOwner::Foreign)
        log(u"已跳过其他用户的监听："_s + url.toString());
    return owner;
}

bool NBDProcessManager::isOwnListener(const QUrl &url, const QList<ListeningSocket> &sockets)
{
    // Nothing listening is nothing to ask: a request there would reach nobody, or whoever
    // started listening since.
    return ownerAt(url, sockets) == ListenerOwner::Own;
}

QCoro::Task<bool> NBDProcessManager::reachesNoOtherUser(QUrl url, bool nobodyListening)
{
    const std::weak_ptr<const bool> alive = m_alive;
    const QString host = url.host();
    const QList<QHostAddress> addresses = co_await QtConcurrent::run(workPool(), resolveHost, host);
    if (alive.expired())
        co_return false;
    // A name that names nothing reaches nobody: the connect fails by itself.
    if (std::none_of(addresses.begin(), addresses.end(), [](const QHostAddress &a) { return isThisMachine(a); }))
        co_return true;
    const quint16 port = quint16(url.port(url.scheme() == u"https"_s ? 443 : 80));
    const QList<ListeningSocket> sockets = co_await QtConcurrent::run(workPool(), readListeningSockets, port);
    if (alive.expired())
        co_return false;
    const ListenerOwner owner = ownerAt(url, addresses, sockets);
    co_return owner == ListenerOwner::Own || (nobodyListening && owner == ListenerOwner::None);
}

std::optional<QList<NBDProcessManager::FarEndSocket>>
NBDProcessManager::farEndRows(const QList<QByteArray> &socketTables, const SocketPair &pair)
{
    const QHostAddress far = withoutIPv4Mapping(pair.peer);
    const QHostAddress near = withoutIPv4Mapping(pair.local);
    QList<FarEndSocket> found;
    for (const QByteArray &table : socketTables) {
        for (const QByteArray &line : table.split('\n')) {
            const QList<QByteArray> columns = line.simplified().split(' ');
            if (columns.size() < 8)
                continue;
            // The far end's socket: its local end is our peer, its remote end is us.
            const auto local = tableEndpoint(columns.at(1));
            const auto remote = tableEndpoint(columns.at(2));
            if (!local || !remote || local->second != pair.peerPort || remote->second != pair.localPort
                || local->first != far || remote->first != near)
                continue;
            const std::optional<quint32> state = strictHex(columns.at(3));
            const std::optional<uint> owner = strictDecimal(columns.at(7));
            if (!state || *state > 0xFF || !owner)
                return std::nullopt;
            found.append({quint8(*state), *owner});
        }
    }
    return found;
}

std::optional<QList<NBDProcessManager::FarEndSocket>> NBDProcessManager::askKernel(const SocketPair &pair)
{
    const QHostAddress far = withoutIPv4Mapping(pair.peer);
    const QHostAddress near = withoutIPv4Mapping(pair.local);
    if (far.protocol() != near.protocol())
        return std::nullopt;
    const bool v4 = far.protocol() == QAbstractSocket::IPv4Protocol;
    if (!v4 && far.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;

    inet_diag_req_v2 question = {};
    question.sdiag_family = v4 ? AF_INET : AF_INET6;
    question.sdiag_protocol = IPPROTO_TCP;
    question.idiag_states = ~0U;
    inet_diag_sockid &id = question.id;
    // Seen from the far end: its own address is the source, ours the destination.
    id.idiag_sport = htons(pair.peerPort);
    id.idiag_dport = htons(pair.localPort);
    if (v4) {
        id.idiag_src[0] = htonl(far.toIPv4Address());
        id.idiag_dst[0] = htonl(near.toIPv4Address());
    } else {
        const Q_IPV6ADDR farBytes = far.toIPv6Address();
        const Q_IPV6ADDR nearBytes = near.toIPv6Address();
        std::memcpy(id.idiag_src, farBytes.c, 16);
        std::memcpy(id.idiag_dst, nearBytes.c, 16);
    }
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // No dump: the kernel looks the one socket up by its address pair.
    const std::optional<QList<inet_diag_msg>> answer = askSockDiag(question, false);
    if (!answer)
        return std::nullopt;
    QList<FarEndSocket> found;
    for (const inet_diag_msg &socket : *answer)
        found.append({socket.idiag_state, socket.idiag_uid});
    return found;
}

std::optional<QList<NBDProcessManager::ListeningSocket>> NBDProcessManager::askKernelForListeners(quint16 port)
{
    constexpr int kListen = 10;
    QList<ListeningSocket> sockets;
    for (const int family : {AF_INET, AF_INET6}) {
        inet_diag_req_v2 question = {};
        question.sdiag_family = quint8(family);
        question.sdiag_protocol = IPPROTO_TCP;
        question.idiag_states = 1U << kListen;
        question.id.idiag_sport = htons(port);
        question.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        question.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        const std::optional<QList<inet_diag_msg>> answer = askSockDiag(question, true);
        if (!answer)
            return std::nullopt;
        for (const inet_diag_msg &socket : *answer) {
            const quint16 localPort = ntohs(socket.id.idiag_sport);
            // The kernel filters by port; an older one may not.
            if (socket.idiag_state != kListen || localPort == 0 || (port != 0 && localPort != port))
                continue;
            sockets.append({diagAddress(socket), localPort, socket.idiag_uid});
        }
    }
    return sockets;
}

QList<NBDProcessManager::ListeningSocket> NBDProcessManager::readListeningSockets(quint16 port)
{
    if (std::optional<QList<ListeningSocket>> asked = askKernelForListeners(port))
        return *asked;
    return listeningSockets(readSocketTables());
}

QList<QByteArray> NBDProcessManager::readSocketTables()
{
    QList<QByteArray> tables;
    for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly))
            tables.append(file.readAll());
    }
    return tables;
}

std::optional<uint> NBDProcessManager::acceptingUid(const QList<FarEndSocket> &found, bool *farEndLive)
{
    constexpr quint8 kSynReceived = 3;
    constexpr quint8 kTimeWait = 6;
    constexpr quint8 kListen = 10;
    constexpr quint8 kNewSynReceived = 12;
    std::optional<uint> owner;
    bool live = false;
    bool unaccepted = false;
    for (const FarEndSocket &socket : found) {
        // A listener stands in for a connection it has no socket of.
        if (socket.state == kListen)
            continue;
        // TIME_WAIT belongs to nobody: the socket was closed, its user is not reported.
        if (socket.state == kTimeWait)
            continue;
        live = true;
        // A connection not yet accepted has no owner of its own; the user reported for it
        // (none, or the listener's) vouches for nothing.
        if (socket.state == kSynReceived || socket.state == kNewSynReceived) {
            unaccepted = true;
            continue;
        }
        // One connection has one owner: sockets that disagree leave it unknown.
        if (owner && *owner != socket.uid) {
            if (farEndLive)
                *farEndLive = true;
            return std::nullopt;
        }
        owner = socket.uid;
    }
    if (farEndLive)
        *farEndLive = live;
    return unaccepted ? std::nullopt : owner;
}

QCoro::Task<NBDProcessManager::ConnectionOwner> NBDProcessManager::connectionOwner(SocketPair pair)
{
    ConnectionOwner owner;
    owner.thisMachine = isThisMachine(withoutIPv4Mapping(pair.peer));
    if (!owner.thisMachine)
        co_return owner;
    // The far end's socket is made as the handshake ends: a look in that instant may find the
    // listener or the half-made connection instead, or nothing. A few more looks, a moment
    // apart, decide; the last one says whether the far end is gone.
    constexpr int kPauses[] = {0, 1, 10};
    for (const int pause : kPauses) {
        if (pause > 0)
            co_await QCoro::sleepFor(std::chrono::milliseconds(pause));
        // The kernel answers at once, about that socket alone; the tables of a busy machine run
        // to megabytes and are read on the pool where it cannot be asked.
        std::optional<QList<FarEndSocket>> found = askKernel(pair);
        if (!found)
            found = co_await QtConcurrent::run(workPool(), [pair] { return farEndRows(readSocketTables(), pair); });
        bool live = true;
        owner.uid = found ? acceptingUid(*found, &live) : std::nullopt;
        owner.closed = !owner.uid && !live;
        if (owner.uid)
            break;
    }
    co_return owner;
}

QCoro::Task<bool> NBDProcessManager::isOwnConnection(SocketPair pair)
{
    const ConnectionOwner owner = co_await connectionOwner(pair);
    if (!owner.thisMachine)
        co_return true;
    // Nothing: the connection was gone before its owner could be seen.
    if (!owner.uid && owner.closed)
        throw ConnectionGone();
    co_return owner.uid == uint(::getuid());
}

QCoro::Task<bool> NBDProcessManager::isNBDHost(QUrl baseURL, CancelToken cancel)
{
    // Each probe has a session of its own, so probes share no connection with each other
    // or with the live connection. It is a child of the manager: if the manager goes away
    // the session aborts the call, and the probe ends without touching the manager.
    QPointer<WireSession> session = new WireSession(this);
    // The listener looked at before the probe may have given its port to another user's since.
    session->setConnectionCheck(&NBDProcessManager::isOwnConnection);
    session->setRequestTimeout(m_timing.probeRequestTimeoutMs);
    session->setResourceTimeout(m_timing.probeResourceTimeoutMs);
    const WireClient client(baseURL, session);
    const JSONValue payload = JSONValue::emptyObject();
    bool isHost = false;
    try {
        const HostDescription description = co_await client.call<HostDescription>(u"host.describe"_s, payload, cancel);
        isHost = !description.version.isEmpty() && !description.cwd.isEmpty();
    } catch (...) {
        isHost = false;
    }
    if (session)
        session->deleteLater();
    co_return isHost;
}

QCoro::Task<void> NBDProcessManager::probeListener(std::shared_ptr<ListenerPass> pass, QUrl url)
{
    bool isHost = false;
    try {
        isHost = co_await isNBDHost(url, pass->cancel);
    } catch (...) {
        isHost = false;
    }
    if (isHost && !pass->winner) {
        pass->winner = url;
        pass->cancel.cancel();
    }
    if (--pass->remaining == 0)
        pass->done.resolve(pass->winner);
}

QCoro::Task<std::optional<QUrl>> NBDProcessManager::listenerPass(QList<QUrl> urls, CancelToken cancel)
{
    if (urls.isEmpty())
        co_return std::nullopt;
    auto pass = std::make_shared<ListenerPass>();
    pass->remaining = int(urls.size());
    const CancelToken passCancel = pass->cancel;
    if (cancel.isCancelled())
        passCancel.cancel();
    const QMetaObject::Connection relay = connect(cancel.notifier(), &CancelState::cancelRequested,
                                                  passCancel.notifier(), [passCancel] { passCancel.cancel(); });
    // Every probe is started before any result is awaited.
    for (const QUrl &url : std::as_const(urls))
        probeListener(pass, url);
    // Ends when every probe has ended, the losers cancelled once a host answered.
    const std::optional<QUrl> winner = co_await pass->done;
    QObject::disconnect(relay);
    co_return winner;
}

QCoro::Task<std::optional<QUrl>> NBDProcessManager::findRunningHost(QList<QUrl> preferredURLs, CancelToken cancel)
{
    const std::weak_ptr<const bool> alive = m_alive;
    setPhase(Phase::probing());
    QSet<QString> seen;

    QList<QUrl> preferred;
    for (const QUrl &url : std::as_const(preferredURLs)) {
        const std::optional<QUrl> base = normalizedBaseURL(url);
        if (!base)
            continue;
        const QString key = base->toString(QUrl::FullyEncoded);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        preferred.append(*base);
    }

    for (const QUrl &url : std::as_const(preferred)) {
        // Read again for each address: a probe can take seconds, and listeners come and go.
        const quint16 port = quint16(url.port(url.scheme() == u"https"_s ? 443 : 80));
        const QList<ListeningSocket> sockets = co_await QtConcurrent::run(workPool(), readListeningSockets, port);
        if (alive.expired())
            co_return std::nullopt;
        if (!isOwnListener(url, sockets))
            continue;
        const bool isHost = co_await isNBDHost(url, cancel);
        if (alive.expired())
            co_return std::nullopt;
        if (!isHost)
            continue;
        if (cancel.isCancelled()) {
            setPhase(Phase::idle());
            co_return std::nullopt;
        }
        setPhase(Phase::attached(url));
        log(u"已附着运行中的 NBD："_s + url.toString());
        co_return url;
    }
    if (cancel.isCancelled()) {
        setPhase(Phase::idle());
        co_return std::nullopt;
    }

    const QString lsof = m_lsofPath;
    const QStringList lsofArguments = {u"-nP"_s, u"-iTCP"_s, u"-sTCP:LISTEN"_s};
    const QString output =
        co_await CapturedCommand::run(lsof, lsofArguments, m_timing.lsofTimeoutMs, this, m_timing.toolKillDelayMs);
    if (alive.expired())
        co_return std::nullopt;

    // Every port's listeners, read on the pool: where the kernel cannot be asked, the tables of
    // a busy machine run to megabytes.
    const QList<ListeningSocket> sockets = co_await QtConcurrent::run(workPool(), readListeningSockets, quint16(0));
    if (alive.expired())
        co_return std::nullopt;

    QList<QUrl> listeners;
    for (const QUrl &url : listenerURLs(output)) {
        const QString key = url.toString(QUrl::FullyEncoded);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        if (isOwnListener(url, sockets))
            listeners.append(url);
    }

    const std::optional<QUrl> found = co_await listenerPass(listeners, cancel);
    if (alive.expired())
        co_return std::nullopt;
    if (!found) {
        setPhase(Phase::idle());
        log(u"未发现可附着的 NBD Host"_s);
        co_return std::nullopt;
    }
    if (cancel.isCancelled()) {
        setPhase(Phase::idle());
        co_return std::nullopt;
    }
    setPhase(Phase::attached(*found));
    log(u"已发现并附着运行中的 NBD："_s + found->toString());
    co_return found;
}

} // namespace nbd
