#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nbd::test {

// Gives this process, and what it starts from now on, a hosts file of its own: the machine's
// with `lines` added ("127.0.0.1 name" each), in a private mount namespace, so that the
// system resolver and everything in the process answers the added names while the machine's
// file stays as it was. Call it from the main thread before other threads that resolve names
// start: a mount namespace is a thread's. Returns why it could not (it needs root).
inline QString addHostsFileAliases(const QByteArray &lines)
{
    QFile machine(QStringLiteral("/etc/hosts"));
    if (!machine.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read /etc/hosts");
    QByteArray content = machine.readAll();
    if (!content.isEmpty() && !content.endsWith('\n'))
        content += '\n';
    content += lines;
    if (::unshare(CLONE_NEWNS) != 0)
        return QStringLiteral("cannot create a mount namespace: ") + QString::fromLocal8Bit(std::strerror(errno));
    // Mounts made here must not reach the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return QStringLiteral("cannot make the mounts private: ") + QString::fromLocal8Bit(std::strerror(errno));
    char path[] = "/tmp/nbd-hosts-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return QStringLiteral("cannot create a hosts file: ") + QString::fromLocal8Bit(std::strerror(errno));
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    ::fchmod(fd, 0644);
    ::close(fd);
    const int mounted = written ? ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) : -1;
    const int error = errno;
    ::unlink(path); // the mount keeps the file
    if (!written)
        return QStringLiteral("cannot write the hosts file");
    if (mounted != 0)
        return QStringLiteral("cannot mount the hosts file: ") + QString::fromLocal8Bit(std::strerror(error));
    return {};
}

} // namespace nbd::test
