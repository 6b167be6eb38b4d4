#pragma once

#include <QHostAddress>
#include <QList>

#include <functional>

namespace nbd::ConnectionGate {

// Whether a connection to `port` at a name that resolves to `addresses` (all of them, as the
// resolver answered just now) is refused. Called on a thread of the gate.
using Refuses = std::function<bool(const QList<QHostAddress> &addresses, quint16 port)>;

// Starts a SOCKS5 relay on 127.0.0.1 (a port of its own, threads of its own) and returns its
// port, or 0 when it cannot listen. A web engine told to send every connection through it
// hands it names, not addresses: the relay looks each name up once, asks `refuses` with every
// address it got, and connects to exactly those addresses. No later lookup can answer
// differently from the one that was judged.
quint16 start(Refuses refuses);

} // namespace nbd::ConnectionGate
