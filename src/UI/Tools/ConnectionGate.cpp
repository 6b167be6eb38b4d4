#include "UI/Tools/ConnectionGate.h"

#include "Base/SockDiag.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nbd::ConnectionGate {

namespace {

// Replies of the protocol.
constexpr unsigned char kSucceeded = 0;
constexpr unsigned char kFailed = 1;
constexpr unsigned char kNotAllowed = 2;
constexpr unsigned char kHostUnreachable = 4;
constexpr unsigned char kConnectionRefused = 5;
constexpr unsigned char kCommandNotSupported = 7;
constexpr unsigned char kAddressTypeNotSupported = 8;

class Socket
{
public:
    explicit Socket(int fd = -1)
        : m_fd(fd)
    {
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

bool readExactly(int fd, void *into, size_t size)
{
    auto *at = static_cast<char *>(into);
    while (size > 0) {
        const ssize_t n = ::recv(fd, at, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= size_t(n);
    }
    return true;
}

bool writeAll(int fd, const void *from, size_t size)
{
    const auto *at = static_cast<const char *>(from);
    while (size > 0) {
        const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= size_t(n);
    }
    return true;
}

void reply(int fd, unsigned char code)
{
    const unsigned char answer[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    writeAll(fd, answer, sizeof answer);
}

struct Resolved
{
    std::vector<sockaddr_storage> endpoints;
    QList<QHostAddress> addresses;
};

// Every address of `name` (an address's text stands for itself), each with `port`.
Resolved resolve(const QByteArray &name, quint16 port)
{
    Resolved resolved;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    if (::getaddrinfo(name.constData(), nullptr, &hints, &result) != 0)
        return resolved;
    for (const addrinfo *entry = result; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
            continue;
        sockaddr_storage endpoint{};
        std::memcpy(&endpoint, entry->ai_addr, entry->ai_addrlen);
        if (entry->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in *>(&endpoint)->sin_port = htons(port);
        else
            reinterpret_cast<sockaddr_in6 *>(&endpoint)->sin6_port = htons(port);
        QHostAddress address(entry->ai_addr);
        bool mapped = false;
        const quint32 v4 = address.toIPv4Address(&mapped);
        if (mapped && address.protocol() == QAbstractSocket::IPv6Protocol)
            address = QHostAddress(v4);
        resolved.endpoints.push_back(endpoint);
        resolved.addresses.append(address);
    }
    ::freeaddrinfo(result);
    return resolved;
}

// Copies bytes both ways until both sides have finished sending.
void relay(int a, int b)
{
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const int to = i == 0 ? b : a;
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return;
            if (n == 0) {
                ::shutdown(to, SHUT_WR);
                fds[i].fd = -1;
                --open;
                continue;
            }
            if (!writeAll(to, buffer, size_t(n)))
                return;
        }
    }
}

// The user whose socket is at the far end of the accepted connection `fd` (an engine's
// connection to the gate, on this machine's loopback), as the kernel tells it: asked by the
// connection's address pair, else read from its socket table. Nothing when neither tells.
std::optional<uid_t> clientOwner(int fd)
{
    sockaddr_in near{};
    sockaddr_in far{};
    socklen_t nearSize = sizeof near;
    socklen_t farSize = sizeof far;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&near), &nearSize) != 0
        || ::getpeername(fd, reinterpret_cast<sockaddr *>(&far), &farSize) != 0 || near.sin_family != AF_INET
        || far.sin_family != AF_INET)
        return std::nullopt;
    constexpr quint8 kEstablished = 1;

    inet_diag_req_v2 question = {};
    question.sdiag_family = AF_INET;
    question.sdiag_protocol = IPPROTO_TCP;
    question.idiag_states = 1U << kEstablished;
    // Seen from the far end: its own address is the source, the gate's the destination.
    question.id.idiag_sport = far.sin_port;
    question.id.idiag_dport = near.sin_port;
    question.id.idiag_src[0] = far.sin_addr.s_addr;
    question.id.idiag_dst[0] = near.sin_addr.s_addr;
    question.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    question.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (const std::optional<QList<inet_diag_msg>> answer = askSockDiag(question, false); answer && !answer->isEmpty())
        return answer->front().idiag_uid;
    // "sl local_address rem_address st ... uid": addresses as the kernel holds them, in hex.
    FILE *table = std::fopen("/proc/net/tcp", "re");
    if (!table)
        return std::nullopt;
    std::optional<uid_t> owner;
    char line[512];
    while (!owner && std::fgets(line, sizeof line, table)) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0, uid = 0;
        if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %u", &localAddress, &localPort,
                        &remoteAddress, &remotePort, &state, &uid)
                == 6
            && state == kEstablished && localAddress == far.sin_addr.s_addr && localPort == ntohs(far.sin_port)
            && remoteAddress == near.sin_addr.s_addr && remotePort == ntohs(near.sin_port))
            owner = uid;
    }
    std::fclose(table);
    return owner;
}

void serve(int clientFd, const Refuses &refuses)
{
    const Socket client(clientFd);
    // Only this user's processes (the engine's) are served: another user's connection made
    // through the gate would reach this user's listeners as this user. A connection whose
    // owner the kernel does not tell is served, as the gate could not work at all otherwise.
    if (const std::optional<uid_t> owner = clientOwner(client.fd()); owner && *owner != ::geteuid())
        return;
    unsigned char greeting[2];
    if (!readExactly(client.fd(), greeting, 2) || greeting[0] != 5)
        return;
    unsigned char methods[255];
    if (!readExactly(client.fd(), methods, greeting[1]))
        return;
    const bool plain = std::memchr(methods, 0, greeting[1]) != nullptr;
    const unsigned char choice[2] = {5, static_cast<unsigned char>(plain ? 0 : 0xFF)};
    if (!writeAll(client.fd(), choice, 2) || !plain)
        return;

    unsigned char request[4];
    if (!readExactly(client.fd(), request, 4) || request[0] != 5)
        return;
    if (request[1] != 1) // only CONNECT
        return reply(client.fd(), kCommandNotSupported);
    QByteArray name;
    if (request[3] == 3) {
        unsigned char length = 0;
        if (!readExactly(client.fd(), &length, 1))
            return;
        name.resize(length);
        if (!readExactly(client.fd(), name.data(), length))
            return;
        if (name.startsWith('[') && name.endsWith(']'))
            name = name.mid(1, name.size() - 2);
    } else if (request[3] == 1 || request[3] == 4) {
        const int family = request[3] == 1 ? AF_INET : AF_INET6;
        unsigned char raw[16];
        if (!readExactly(client.fd(), raw, family == AF_INET ? 4 : 16))
            return;
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(family, raw, text, sizeof text);
        name = text;
    } else {
        return reply(client.fd(), kAddressTypeNotSupported);
    }
    unsigned char portBytes[2];
    if (!readExactly(client.fd(), portBytes, 2))
        return;
    const auto port = quint16(portBytes[0] << 8 | portBytes[1]);
    if (name.isEmpty() || name.contains('\0'))
        return reply(client.fd(), kHostUnreachable);

    // The one lookup: what is judged is what is connected to.
    const Resolved resolved = resolve(name, port);
    if (resolved.endpoints.empty())
        return reply(client.fd(), kHostUnreachable);
    if (!refuses || refuses(resolved.addresses, port))
        return reply(client.fd(), kNotAllowed);
    for (const sockaddr_storage &endpoint : resolved.endpoints) {
        const Socket target(::socket(endpoint.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (target.fd() < 0)
            return reply(client.fd(), kFailed);
        const socklen_t size = endpoint.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::connect(target.fd(), reinterpret_cast<const sockaddr *>(&endpoint), size) != 0)
            continue;
        reply(client.fd(), kSucceeded);
        relay(client.fd(), target.fd());
        return;
    }
    reply(client.fd(), kConnectionRefused);
}

} // namespace

quint16 start(Refuses refuses)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return 0;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&at), size) != 0 || ::listen(listener, 64) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&at), &size) != 0) {
        ::close(listener);
        return 0;
    }
    // For the rest of the run: the engine keeps its connections through the gate as long as
    // it runs. Each connection has a thread of its own, as its lookup and connect block.
    auto check = std::make_shared<const Refuses>(std::move(refuses));
    std::thread([listener, check] {
        for (;;) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                // Out of descriptors or memory for a moment: the engine retries.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                return;
            }
            std::thread([client, check] { serve(client, *check); }).detach();
        }
    }).detach();
    return ntohs(at.sin_port);
}

} // namespace nbd::ConnectionGate
