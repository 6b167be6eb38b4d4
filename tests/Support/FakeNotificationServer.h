/*
 * Stands in for the desktop notification service on a private session-bus connection.
 * registerOnBus exports the scriptable slots and claims the service name; after that, calls to
 * GetCapabilities, Notify and CloseNotification land in the public fields, which a test sets
 * beforehand and reads afterwards. Notify can answer with an error, or hold its reply until
 * releaseHeld sends it. invoke and closed emit the service's signals, and the destructor
 * unregisters and drops the connection.
 */
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

// The desktop's notification service (org.freedesktop.Notifications) as tests need it, on its
// own bus connection: records every call, can hold its answers to Notify back, fail them, or
// leave out capabilities.
class FakeNotificationServer
    : public QObject
    , protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    static QString serviceName() { return QStringLiteral("org.freedesktop.Notifications"); }
    static QString objectPath() { return QStringLiteral("/org/freedesktop/Notifications"); }

    struct Posted
    {
        uint id = 0;
        QString appName;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout = 0;
    };

    // s_count rises with each instance, so each gets its own connection name: the first is
    // fake-notifications-1.
    FakeNotificationServer()
        : m_name(QStringLiteral("fake-notifications-") + QString::number(++s_count))
        , m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_name))
    {
    }
    ~FakeNotificationServer() override
    {
        unregister();
        QDBusConnection::disconnectFromBus(m_name);
    }

    bool registerOnBus()
    {
        // The object is registered before the name is claimed; if registering the object fails, &&
        // skips claiming the name.
        return m_bus.registerObject(objectPath(), this, QDBusConnection::ExportScriptableSlots)
               && m_bus.registerService(serviceName());
    }
    void unregister()
    {
        m_bus.unregisterService(serviceName());
        m_bus.unregisterObject(objectPath());
    }

    void emitSignal(const QString &member, const QVariantList &arguments)
    {
        QDBusMessage signal = QDBusMessage::createSignal(objectPath(), serviceName(), member);
        signal.setArguments(arguments);
        m_bus.send(signal);
    }
    void invoke(uint id, const QString &key) { emitSignal(QStringLiteral("ActionInvoked"), {id, key}); }
    void closed(uint id, uint reason) { emitSignal(QStringLiteral("NotificationClosed"), {id, reason}); }

    void releaseHeld()
    {
        // Each held call is answered with the id it was given on arrival, in the order the calls
        // came in.
        for (const auto &[message, id] : std::as_const(m_held))
            m_bus.send(message.createReply(QVariant::fromValue(id)));
        m_held.clear();
    }
    int heldCount() const { return int(m_held.size()); }

    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};
    bool holdReplies = false;
    // While non-empty, every Notify fails with this text and records nothing in posted.
    QString failWith;
    // Real services confirm a requested close with NotificationClosed (reason 3).
    bool confirmClose = true;
    QList<Posted> posted;
    QList<uint> closedIds;
    int capabilityReads = 0;

public Q_SLOTS:
    Q_SCRIPTABLE QStringList GetCapabilities()
    {
        ++capabilityReads;
        return capabilities;
    }

    Q_SCRIPTABLE uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                             const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout)
    {
        Q_UNUSED(replacesId);
        if (!failWith.isEmpty()) {
            sendErrorReply(QDBusError::Failed, failWith);
            return 0;
        }
        // Ids start at 101 and only grow; replacesId is ignored, so every Notify gets a new id.
        const uint id = ++m_nextId;
        posted.append({id, appName, appIcon, summary, body, actions, hints, timeout});
        if (holdReplies) {
            // A delayed reply keeps QtDBus from answering with the return value; the call is still
            // recorded in posted, and its message is kept for releaseHeld.
            setDelayedReply(true);
            m_held.append({message(), id});
            return 0;
        }
        return id;
    }

    Q_SCRIPTABLE void CloseNotification(uint id)
    {
        // The id is recorded even when confirmClose is false and no signal follows.
        closedIds.append(id);
        if (confirmClose)
            closed(id, 3);
    }

private:
    static inline int s_count = 0;
    QString m_name;
    QDBusConnection m_bus;
    uint m_nextId = 100;
    QList<std::pair<QDBusMessage, uint>> m_held;
};
