#pragma once

#include <QList>
#include <QScopeGuard>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

// Inline: the web view's library, loaded on its own, uses it as well.
namespace nbd {

// One question to the kernel's socket diagnostics (sock_diag): the sockets it reports, or
// nothing when it cannot be asked (no such interface, no permission, an answer cut short).
// A question of one socket (no dump) is answered about that socket alone; a dump of listeners
// walks only the listening sockets, so neither grows with the machine's connections.
inline std::optional<QList<inet_diag_msg>> askSockDiag(const inet_diag_req_v2 &question, bool dump)
{
    struct Request
    {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request = {};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    request.body = question;

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    const auto closing = qScopeGuard([fd] { ::close(fd); });
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel)
        != ssize_t(sizeof request))
        return std::nullopt;
    // The kernel answers while the request is sent, and queues each next part of a dump as the
    // one before is read: the answer is there now or never.
    constexpr size_t kBufferSize = 64 * 1024;
    std::vector<nlmsghdr> storage(kBufferSize / sizeof(nlmsghdr));
    char *buffer = reinterpret_cast<char *>(storage.data());
    QList<inet_diag_msg> found;
    for (;;) {
        const ssize_t size = ::recv(fd, buffer, kBufferSize, MSG_DONTWAIT | MSG_TRUNC);
        if (size > ssize_t(kBufferSize))
            return std::nullopt; // a part longer than the buffer: cut, so not read
        if (size <= 0)
            return !dump && !found.isEmpty() ? std::optional(found) : std::nullopt;
        int length = int(size);
        for (auto *message = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_type == NLMSG_DONE)
                return found;
            if (message->nlmsg_type == NLMSG_ERROR) {
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return std::nullopt;
                const int error = static_cast<const nlmsgerr *>(NLMSG_DATA(message))->error;
                // No such socket: an answer. Anything else: the kernel could not be asked.
                if (error == -ENOENT || error == 0)
                    return found;
                return std::nullopt;
            }
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            found.append(*static_cast<const inet_diag_msg *>(NLMSG_DATA(message)));
        }
        // An exact request has one answer, with nothing after it.
        if (!dump && !found.isEmpty())
            return found;
    }
}

} // namespace nbd
