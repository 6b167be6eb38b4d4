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

namespace detail {

// Puts `content` over `target` for this mount namespace, through a file that is gone once
// mounted.
inline QString mountOver(const char *target, const QByteArray &content)
{
    char path[] = "/tmp/nbd-etc-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return QStringLiteral("cannot create a file: ") + QString::fromLocal8Bit(std::strerror(errno));
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    ::fchmod(fd, 0644);
    ::close(fd);
    const int mounted = written ? ::mount(path, target, nullptr, MS_BIND, nullptr) : -1;
    const int error = errno;
    ::unlink(path); // the mount keeps the file
    if (!written)
        return QStringLiteral("cannot write a file");
    if (mounted != 0)
        return QStringLiteral("cannot mount over ") + QString::fromLatin1(target) + QStringLiteral(": ")
               + QString::fromLocal8Bit(std::strerror(error));
    return {};
}

} // namespace detail

// Gives this process, and what it starts from now on, a hosts file of its own: the machine's
// with `lines` added ("127.0.0.1 name" each), in a private mount namespace, so that the
// system resolver and everything in the process answers the added names while the machine's
// file stays as it was. `firstAddress`, when given, is the address the resolver lists first
// among a name's addresses (by the order of /etc/gai.conf, where the machine has one). Call
// it from the main thread before other threads that resolve names start: a mount namespace is
// a thread's. Returns why it could not (it needs root).
inline QString addHostsFileAliases(const QByteArray &lines, const QByteArray &firstAddress = {})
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
    if (QString why = detail::mountOver("/etc/hosts", content); !why.isEmpty())
        return why;
    if (firstAddress.isEmpty() || !QFile::exists(QStringLiteral("/etc/gai.conf")))
        return {};
    // The default order, with the one address above all (an IPv4 address as IPv4-mapped).
    return detail::mountOver("/etc/gai.conf", "precedence ::1/128 50\n"
                                              "precedence ::/0 40\n"
                                              "precedence 2002::/16 30\n"
                                              "precedence ::/96 20\n"
                                              "precedence ::ffff:0:0/96 10\n"
                                              "precedence ::ffff:"
                                                  + firstAddress + "/128 100\n");
}

} // namespace nbd::test
