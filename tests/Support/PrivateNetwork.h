#pragma once

#include <QString>

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nbd::test {

// Moves this process, and what it starts from now on, into a network of its own with only a
// loopback interface: the applications it launches find no host of another test or of the
// user on this machine, and nothing outside can reach the hosts it starts. Returns why it
// could not (creating a network namespace needs root or a user namespace).
inline QString enterPrivateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0)
        return QStringLiteral("cannot create a network namespace: ") + QString::fromLocal8Bit(std::strerror(errno));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QStringLiteral("no socket in the new network: ") + QString::fromLocal8Bit(std::strerror(errno));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    QString why;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        why = QStringLiteral("no loopback interface: ") + QString::fromLocal8Bit(std::strerror(errno));
    request.ifr_flags = short(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (why.isEmpty() && ::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
        why = QStringLiteral("cannot bring the loopback interface up: ") + QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    return why;
}

} // namespace nbd::test
