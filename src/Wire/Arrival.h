#pragma once

#include <QtGlobal>

namespace nbd {

// One count over everything the host tells the client: each event stream message takes the
// next number as it is read, and a remote call one as it is sent. A result applied later (a
// reply decoded on another thread, frames handed on from a backlog) compares numbers to know
// which facts reached the client after it. Main thread only.
quint64 nextArrival();

} // namespace nbd
