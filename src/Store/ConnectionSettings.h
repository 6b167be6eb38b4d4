#pragma once

#include "Base/CancelToken.h"
#include "Wire/ConnectionCheck.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace nbd {

class SettingsFile;

class ConnectionController;
class NBDProcessManager;
class SessionDirectory;
class WireClient;

// Whether the client attaches to (or launches) a local host, or only connects to the
// configured address.
enum class LaunchMode { Embedded, External };

QString launchModeRawValue(LaunchMode mode);
// Exactly "embedded" or "external", case-sensitive.
std::optional<LaunchMode> launchModeFromRawValue(const QString &raw);
QString launchModeLabel(LaunchMode mode);
inline constexpr LaunchMode allLaunchModes[] = {LaunchMode::Embedded, LaunchMode::External};

// Where and how the client reaches its host: the saved configuration, the connect flow
// (attach, launch or connect to the configured address) and which connection is current.
class ConnectionSettings : public QObject
{
    Q_OBJECT
public:
    // alive: the store's token, expired once the store goes; settings: where the
    // configuration is kept.
    ConnectionSettings(std::weak_ptr<const bool> alive, SettingsFile *settings, ConnectionController *connection,
                       NBDProcessManager *nbdProcess, QObject *parent = nullptr);
    ~ConnectionSettings() override;

    static QString defaultServerURLString();
    // The configured address made a URL: trimmed, "http://" added when it has no scheme,
    // "/" removed from both ends. Nothing when it is empty or does not parse.
    static std::optional<QUrl> normalizedServerURL(const QString &text);
    // The addresses an embedded connect probes first: the configured one when it names a
    // loopback host, then the default address.
    static QList<QUrl> preferredURLs(const QString &serverURLString);
    static QString invalidServerURLMessage();

    // External mode: the address is the user's choice, whose process answers there is not. A
    // connection to an address of this machine that the user's own process accepted is always
    // taken. One that another user's process accepted is refused before anything is sent on
    // it: where the user's own process was seen before, the connect fails with
    // changedHandsMessage(); else it fails with otherUsersListenerMessage() until the user
    // confirms that process, which trusts that user at that address and nowhere else.
    struct OtherUsersListener
    {
        QUrl address;
        uint uid = 0;

        bool operator==(const OtherUsersListener &) const = default;
    };
    // The listener that awaits the user's word; nothing when none does.
    const std::optional<OtherUsersListener> &otherUsersListener() const { return m_otherUsersListener; }
    static QString otherUsersListenerMessage(const OtherUsersListener &listener);
    static QString changedHandsMessage(const OtherUsersListener &listener);
    // Takes the awaiting listener as the address's owner and connects to it.
    void confirmOtherUsersListener();

    // How an embedded connect looks for a host that is already running: the process
    // manager's search unless replaced (tests confine it to their own simulated host).
    using HostLookup = std::function<QCoro::Task<std::optional<QUrl>>(QList<QUrl> preferredURLs, CancelToken cancel)>;
    void setHostLookup(HostLookup lookup) { m_hostLookup = std::move(lookup); }

    // Configuration; each assignment is saved at once, also when the value is unchanged.
    const QString &serverURLString() const { return m_serverURLString; }
    void setServerURLString(const QString &value);
    LaunchMode launchMode() const { return m_launchMode; }
    void setLaunchMode(LaunchMode value);
    const QString &nbdExecutablePath() const { return m_nbdExecutablePath; }
    void setNbdExecutablePath(const QString &value);

    // Starts a connect by the launch mode; a connect still looking for its host is dropped.
    void connect();
    // Drops the connect still looking for its host.
    void cancelConnecting();
    // Closes the connection, and stops the host an embedded connect launched.
    void closeConnection();

    // Where the host executable would be found: the explicit path when it is one, else a
    // search of the usual places. Empty when none is found; it never throws.
    QCoro::Task<std::optional<QString>> locateExecutable(QString explicitPath);
    // Bumped by every connection started and by every close: work started on an earlier
    // connection recognises itself as stale.
    quint64 epoch() const { return m_connectionEpoch; }

Q_SIGNALS:
    void serverURLStringChanged();
    void launchModeChanged();
    void nbdExecutablePathChanged();
    // A connection is about to be opened: emitted before the controller is told, so that
    // the lists are awaited before its first phase change is heard.
    void connectionStarting();
    // The controller has been told to connect: the lists may be read.
    void connectionStarted();
    void otherUsersListenerChanged();

private:
    // The wire is for the store's owners, not for the views that read these settings.
    friend class SessionDirectory;
    std::optional<WireClient> wire() const;
    bool isSameConnection(const WireClient &startedOn, quint64 epoch) const;

    QCoro::Task<void> connectEmbedded(CancelToken cancel);
    // launchFailure: why an embedded connect falls back to the configured address.
    void connectExternal(const QString &launchFailure = {});
    void startConnection(const QUrl &url, const QString &launchFailure = {});
    static QCoro::Task<bool> checkExternalConnection(QPointer<ConnectionSettings> self, QUrl address, SocketPair pair);
    bool admitListener(const QUrl &address, uint uid);
    void setOtherUsersListener(std::optional<OtherUsersListener> listener);

    std::weak_ptr<const bool> m_alive;
    SettingsFile *m_settings = nullptr;
    ConnectionController *m_connection = nullptr;
    NBDProcessManager *m_nbdProcess = nullptr;
    HostLookup m_hostLookup;

    QString m_serverURLString;
    LaunchMode m_launchMode = LaunchMode::Embedded;
    QString m_nbdExecutablePath;

    // The connect flow, cancelled before it is replaced.
    std::optional<CancelToken> m_connectionCancel;
    quint64 m_connectionEpoch = 0;
    // External mode (see otherUsersListener): the other user's process the user confirmed, and
    // the addresses where the user's own process was seen.
    std::optional<OtherUsersListener> m_trustedListener;
    QList<QUrl> m_ownListenerAddresses;
    std::optional<OtherUsersListener> m_otherUsersListener;
};

} // namespace nbd
