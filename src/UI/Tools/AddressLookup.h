#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

#include <optional>

namespace nbd::AddressLookup {

// Every address `name` resolves to now (both families, as the system resolver answers it,
// IPv4-mapped addresses unmapped). The lookup runs on a thread of its own; the caller waits
// at most `waitMs`. Nothing when no answer came in that time or too many lookups are still
// unanswered (the caller then waits not at all). An empty list is a name that resolves to
// nothing.
std::optional<QList<QHostAddress>> addressesOf(const QString &name, int waitMs);

} // namespace nbd::AddressLookup
