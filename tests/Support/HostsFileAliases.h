#pragma once

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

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

// A name server of the test's own on 127.0.0.1:53 (on a thread of its own, so that it answers
// while the main thread waits), for names whose answer changes from one lookup to the next.
// A name is given its IPv4 addresses by the number of the lookup (the last answer repeats),
// or never answered at all; IPv6 lookups get no address, other names none at all.
class NameServerStandIn
{
public:
    // Answers `name`'s n-th lookup of an IPv4 address with `answers[n]` (or the last one).
    void answer(const QByteArray &name, const QList<QByteArray> &answers)
    {
        const std::lock_guard lock(m_mutex);
        m_answers.insert(name.toLower(), answers);
    }
    // Never answers `name`.
    void ignore(const QByteArray &name)
    {
        const std::lock_guard lock(m_mutex);
        m_ignored.insert(name.toLower());
    }
    // How many IPv4 lookups of `name` came.
    int lookups(const QByteArray &name)
    {
        const std::lock_guard lock(m_mutex);
        return m_lookups.value(name.toLower());
    }

    // Listens, and makes the resolver of this process ask it alone (through a resolver
    // configuration of this mount namespace: call after addHostsFileAliases()). Returns why
    // it could not.
    QString start()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0)
            return QStringLiteral("cannot listen on 127.0.0.1:53: ") + QString::fromLocal8Bit(std::strerror(errno));
        std::thread([this] { serve(); }).detach();
        return detail::mountOver("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    }

private:
    void serve()
    {
        unsigned char query[512];
        for (;;) {
            sockaddr_storage from{};
            socklen_t fromSize = sizeof from;
            const ssize_t size =
                ::recvfrom(m_fd, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&from), &fromSize);
            if (size < 12)
                continue;
            // The question: labels up to the empty one, then its type and class.
            QByteArray name;
            ssize_t at = 12;
            while (at < size && query[at] != 0 && at + query[at] < size) {
                if (!name.isEmpty())
                    name += '.';
                name += QByteArray(reinterpret_cast<const char *>(query + at + 1), query[at]).toLower();
                at += query[at] + 1;
            }
            if (at + 5 > size)
                continue;
            const int type = query[at + 1] << 8 | query[at + 2];
            const ssize_t questionEnd = at + 5;
            QByteArray answer;
            bool known = false;
            {
                const std::lock_guard lock(m_mutex);
                if (m_ignored.contains(name))
                    continue;
                known = m_answers.contains(name);
                if (known && type == 1) {
                    const QList<QByteArray> &answers = m_answers[name];
                    const int n = m_lookups[name]++;
                    answer = answers.value(std::min<qsizetype>(n, answers.size() - 1));
                }
            }
            QByteArray reply(reinterpret_cast<const char *>(query), int(questionEnd));
            reply[2] = char(0x81);
            reply[3] = char(known ? 0x80 : 0x83); // no error, or no such name
            reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
            in_addr address{};
            if (!answer.isEmpty() && ::inet_pton(AF_INET, answer.constData(), &address) == 1) {
                reply[7] = 1;
                // The name (by reference to the question), A, IN, no lifetime, 4 bytes.
                reply += QByteArray("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04", 12);
                reply += QByteArray(reinterpret_cast<const char *>(&address), 4);
            }
            ::sendto(m_fd, reply.constData(), size_t(reply.size()), 0, reinterpret_cast<sockaddr *>(&from), fromSize);
        }
    }

    int m_fd = -1;
    std::mutex m_mutex;
    QHash<QByteArray, QList<QByteArray>> m_answers;
    QSet<QByteArray> m_ignored;
    QHash<QByteArray, int> m_lookups;
};

} // namespace nbd::test
