/*
 * Holds the host's plugin inventory and the dynamic plugin rows, with a loading flag and a
 * per-list availability flag. refreshPluginInventories() fetches the two lists one after the other
 * over the current wire. It checks the connection epoch from ConnectionSettings, so results from a
 * connection that has since changed are dropped. A ticket decides which refresh may release the
 * loading flag. routeRemoteEvent() schedules a refresh on plugin lifecycle events, and clear()
 * resets everything for a closed connection.
 */
#include "Store/PluginInventory.h"

#include "Connection/ConnectionController.h"
#include "Domain/PayloadMembers.h"
#include "Store/ConnectionSettings.h"
#include "Store/FieldAssign.h"

#include <QPointer>
#include <QSet>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace nbd {

PluginInventory::PluginInventory(std::weak_ptr<const bool> alive, ConnectionController *connection,
                                 const ConnectionSettings *connectionSettings, QObject *parent)
    : QObject(parent)
    , m_alive(std::move(alive))
    , m_connection(connection)
    , m_connectionSettings(connectionSettings)
{
}

void PluginInventory::setHostPlugins(std::vector<PluginInventoryEntry> value)
{
    // Each setter emits its signal only when the stored value actually changes.
    if (assignChanged(m_hostPlugins, std::move(value)))
        Q_EMIT hostPluginsChanged();
}

void PluginInventory::setDynamicPlugins(std::vector<DynamicPluginInventoryRow> value)
{
    if (assignChanged(m_dynamicPlugins, std::move(value)))
        Q_EMIT dynamicPluginsChanged();
}

void PluginInventory::setPluginInventoryLoading(bool value)
{
    if (assignChanged(m_pluginInventoryLoading, value))
        Q_EMIT pluginInventoryLoadingChanged();
}

void PluginInventory::setHostPluginInventoryAvailable(std::optional<bool> value)
{
    if (assignChanged(m_hostPluginInventoryAvailable, std::move(value)))
        Q_EMIT hostPluginInventoryAvailableChanged();
}

void PluginInventory::setDynamicPluginInventoryAvailable(std::optional<bool> value)
{
    if (assignChanged(m_dynamicPluginInventoryAvailable, std::move(value)))
        Q_EMIT dynamicPluginInventoryAvailableChanged();
}

void PluginInventory::clear()
{
    setHostPlugins({});
    setDynamicPlugins({});
    // Zeroing the owner means a refresh still pending from the old connection no longer matches
    // its ticket, so it leaves the loading flag alone.
    m_pluginRefreshOwner = 0;
    setPluginInventoryLoading(false);
    // nothing means not yet known; false means the last fetch failed.
    setHostPluginInventoryAvailable(std::nullopt);
    setDynamicPluginInventoryAvailable(std::nullopt);
}

QCoro::Task<void> PluginInventory::refreshPluginInventories()
{
    QPointer<PluginInventory> self(this);
    const std::weak_ptr<const bool> alive = m_alive;
    const std::optional<WireClient> client = m_connection->wire();
    // One refresh at a time: a request made while loading is dropped, not queued.
    if (!client || m_pluginInventoryLoading)
        co_return;
    const quint64 epoch = m_connectionSettings->epoch();
    // Tickets only grow: the first refresh holds 1, the next 2, so a zeroed owner never matches a
    // live ticket.
    const quint64 ticket = ++m_pluginRefreshTicketsIssued;
    m_pluginRefreshOwner = ticket;
    setPluginInventoryLoading(true);
    // The inventories of a connection that has since been dropped or replaced are not shown.
    // The loading flag is released only by the refresh that still holds it: a disconnect has
    // reset it and the next connection's refresh may own it by now, but a connection
    // replaced without a disconnect leaves it to this refresh, which must not keep it set.
    const auto stale = [&] {
        // If the store or this object is gone, it stops without touching any state.
        if (alive.expired() || !self)
            return true;
        // The epoch is unchanged, so the results still belong to the current connection.
        if (epoch == m_connectionSettings->epoch())
            return false;
        if (m_pluginRefreshOwner == ticket) {
            m_pluginRefreshOwner = 0;
            setPluginInventoryLoading(false);
        }
        return true;
    };

    // Any failure is swallowed and shows up only as availability false; the previous entries are
    // kept.
    std::optional<PluginInventorySnapshot> snapshot;
    try {
        snapshot =
            co_await client->callRemote<PluginInventorySnapshot>(u"pluginInventory/list"_s, JSONValue::emptyObject());
    } catch (...) {
    }
    if (stale())
        co_return;
    if (snapshot) {
        setHostPlugins(std::move(snapshot->entries));
        setHostPluginInventoryAvailable(true);
    } else {
        setHostPluginInventoryAvailable(false);
    }

    // Asked for even when the first call failed; the two availability flags are independent.
    std::optional<std::vector<DynamicPluginInventoryRow>> rows;
    try {
        rows = co_await client->callRemote<std::vector<DynamicPluginInventoryRow>>(u"dynamicTalvorRunner/inventory"_s,
                                                                                   JSONValue::emptyObject());
    } catch (...) {
    }
    if (stale())
        co_return;
    if (rows) {
        setDynamicPlugins(std::move(*rows));
        setDynamicPluginInventoryAvailable(true);
    } else {
        setDynamicPluginInventoryAvailable(false);
    }
    // Reached only while the epoch is unchanged, so this refresh still holds the flag and releases
    // it.
    m_pluginRefreshOwner = 0;
    setPluginInventoryLoading(false);
}

void PluginInventory::routeRemoteEvent(const JSONValue &payload)
{
    // A payload without a string event is ignored.
    const std::optional<QString> event = payload::stringMember(payload, u"event");
    if (!event)
        return;
    static const QSet<QString> pluginLifecycleEvents = {
        u"talvor/request-run"_s,
        u"talvor/request-run-resolved"_s,
        u"talvor/dynamic-package"_s,
        u"talvor/dynamic-retract"_s,
    };
    // One event-loop turn later, so that routing a frame never re-enters itself.
    if (pluginLifecycleEvents.contains(*event))
        QTimer::singleShot(0, this, [this] { refreshPluginInventories(); });
}

} // namespace nbd
