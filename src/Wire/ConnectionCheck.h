#pragma once

#include <QCoroTask>
#include <QHostAddress>

#include <functional>

namespace nbd {

// The two ends of one TCP connection as this side sees them.
struct SocketPair
{
    QHostAddress local;
    quint16 localPort = 0;
    QHostAddress peer;
    quint16 peerPort = 0;
};

// Asked about each connection once it is made and before anything is written on it: false
// closes it unused. A listener's port can change hands between any look at it and the
// connect, so only the connection itself tells who answers.
using ConnectionCheck = std::function<QCoro::Task<bool>(SocketPair pair)>;

// Thrown by a check whose connection was closed, at either end, before its owner could be
// seen: it is closed unused like a refused one, but says nothing about who listens there.
struct ConnectionGone
{ };

} // namespace nbd
