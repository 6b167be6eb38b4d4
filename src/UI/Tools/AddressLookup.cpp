#include "UI/Tools/AddressLookup.h"

#include <QHash>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <netdb.h>
#include <sys/socket.h>

namespace nbd::AddressLookup {

namespace {

struct Lookup
{
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    QList<QHostAddress> addresses;
};

// Lookups started and not yet answered, by name (the caller's thread only). A hostile page
// naming ever new hosts with a resolver that never answers holds one thread each until the
// resolver gives up; past the limit a name is not looked up and not waited for.
constexpr int kUnansweredLimit = 4;
QHash<QByteArray, std::shared_ptr<Lookup>> &unanswered()
{
    static QHash<QByteArray, std::shared_ptr<Lookup>> lookups;
    return lookups;
}

QList<QHostAddress> resolve(const QByteArray &name)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    QList<QHostAddress> addresses;
    if (getaddrinfo(name.constData(), nullptr, &hints, &result) != 0)
        return addresses;
    for (const addrinfo *entry = result; entry; entry = entry->ai_next) {
        QHostAddress address(entry->ai_addr);
        bool mapped = false;
        const quint32 v4 = address.toIPv4Address(&mapped);
        if (mapped && address.protocol() == QAbstractSocket::IPv6Protocol)
            address = QHostAddress(v4);
        if (!address.isNull() && !addresses.contains(address))
            addresses.append(address);
    }
    freeaddrinfo(result);
    return addresses;
}

} // namespace

std::optional<QList<QHostAddress>> addressesOf(const QString &name, int waitMs)
{
    auto &pending = unanswered();
    for (auto it = pending.begin(); it != pending.end();) {
        const std::lock_guard lock(it.value()->mutex);
        it = it.value()->answered ? pending.erase(it) : std::next(it);
    }
    const QByteArray key = name.toUtf8();
    std::shared_ptr<Lookup> lookup = pending.value(key);
    if (!lookup) {
        if (pending.size() >= kUnansweredLimit)
            return std::nullopt;
        lookup = std::make_shared<Lookup>();
        pending.insert(key, lookup);
        std::thread([lookup, key] {
            QList<QHostAddress> addresses = resolve(key);
            const std::lock_guard lock(lookup->mutex);
            lookup->addresses = std::move(addresses);
            lookup->answered = true;
            lookup->done.notify_all();
        }).detach();
    }
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return lookup->answered; }))
        return std::nullopt;
    pending.remove(key);
    return lookup->addresses;
}

} // namespace nbd::AddressLookup
