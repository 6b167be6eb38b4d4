#pragma once

#include "Domain/HostDescription.h"
#include "Wire/EventStreamClient.h"
#include "Wire/WireClient.h"
#include "Wire/WireEnvelope.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringView>
#include <QSet>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace nbd {

class WireSession;

// The state of the connection as the user interface shows it.
class ConnectionPhase
{
public:
    enum class Kind { Disconnected, Connecting, Ready, Reconnecting, Failed };

    ConnectionPhase() = default;
    static ConnectionPhase disconnected() { return ConnectionPhase(Kind::Disconnected); }
    static ConnectionPhase connecting() { return ConnectionPhase(Kind::Connecting); }
    static ConnectionPhase ready() { return ConnectionPhase(Kind::Ready); }
    static ConnectionPhase reconnecting() { return ConnectionPhase(Kind::Reconnecting); }
    static ConnectionPhase failed(QString message) { return ConnectionPhase(Kind::Failed, std::move(message)); }

    Kind kind() const { return m_kind; }
    // The failure's message; empty for the other cases.
    const QString &message() const { return m_message; }
    QString label() const;
    bool isConnected() const { return m_kind == Kind::Ready; }

    bool operator==(const ConnectionPhase &) const = default;

private:
    explicit ConnectionPhase(Kind kind, QString message = {})
        : m_kind(kind)
        , m_message(std::move(message))
    {
    }

    Kind m_kind = Kind::Disconnected;
    QString m_message;
};

// The client's live connection to one host base address: checks the host with
// "host.describe", keeps its description and a wire client for the address, keeps the two
// event streams open and hands every frame to the installed frame handler, and reconnects
// after a fixed pause when a stream ends while the connection is wanted. Main thread only.
//
// A connection's life is one machine, its stage (Stage), changed only by transition(): an
// attempt (the gate pending) is verified by "host.describe" (the gate held, phase ready; a
// return when a host was held before in the same wanted connection: reattached()), its two
// streams open (streamReopened() for each, on a return) and it is live; a current stream that
// ends makes it wait for a reconnect. The phase, the gate and hostLost() follow the stage.
// A reconnect opens anew only the kinds whose stream ended: one still open stays the
// attempt's own, so that the host never writes a frame to two streams of a kind. A replaced
// stream hands on what it had read (one older stream of a kind at most, let go when the host
// closes it or it goes silent), and what the new one reads waits behind it for a second at most.
class ConnectionController : public QObject
{
    Q_OBJECT
public:
    using FrameHandler = std::function<void(const ServerRequest &)>;

    // Where the connection's life stands. The phase shown is read from it.
    enum class Stage {
        Idle,       // nothing wanted: never connected, or the user disconnected
        Seeking,    // the store looks for or launches a host and has no address yet
        Attempting, // an attempt checks the host; its requests wait at the gate
        Verified,   // the attempt holds the host (the gate open); its streams are still opening
        Live,       // the host held and both current streams open
        Waiting,    // a current stream ended: a reconnect is due
        Failed,     // an attempt failed, or the store found no host: no reconnect is scheduled for it
        Abandoned,  // the host went for good, or its connection was refused; no longer wanted
    };
    Q_ENUM(Stage)

    static constexpr int kReconnectDelayMs = 1500;

    explicit ConnectionController(QObject *parent = nullptr);
    ~ConnectionController() override;

    Stage stage() const { return m_stage; }
    // Verified or Live after an earlier hold in the same wanted connection (since the last
    // disconnect): a reconnect, or a new attempt that replaced a held one.
    bool returning() const;
    static QString stageName(Stage stage);

    ConnectionPhase phase() const;
    // Of the last accepted "host.describe".
    const std::optional<HostDescription> &hostDescription() const { return m_hostDescription; }
    // The client for the current address, replaced at every attempt; every remote call of
    // the store and the session models goes through it. Its requests pass the connection's
    // gate (HostGate): they go out only while the attempt they belong to holds a verified
    // host, wait while that attempt is under way, and otherwise fail with
    // HostGate::refusalText() having sent nothing.
    const std::optional<WireClient> &wire() const { return m_wire; }
    // Whether the connection holds a verified host: what the views that load the host's own
    // pages follow.
    bool holdsHost() const;
    // The address the controller is meant to be connected to: set by connectTo() before
    // the host answered, cleared by disconnect().
    const std::optional<QUrl> &baseURL() const { return m_currentURL; }

    // Called on the main thread for each frame, one at a time; frames arriving while none is
    // set are dropped. The handler may call disconnect() or connectTo().
    void setFrameHandler(FrameHandler handler) { m_frameHandler = std::move(handler); }
    // While the handler runs: the arrival number the frame took when its message was read.
    std::optional<quint64> frameArrival() const { return m_frameArrival; }

    // launchFailure: why the address is a fallback (an embedded host that did not start);
    // while set, a failed check of the address reports it instead of its own refusal.
    void connectTo(QUrl url, QString launchFailure = {});
    // The store is looking for or launching a host and has no address yet.
    void markConnecting();
    void fail(QString message);
    // The host at the address has gone for good (the launched host exited): the phase fails
    // with the message and no reconnect is tried; the address and wire client stay, so that
    // views still show what was there until the next connect or disconnect.
    void abandon(QString message);
    // Drops the connection: no step still under way applies a result or reconnects.
    // (Hides QObject::disconnect(); that one is reached through QObject:: explicitly.)
    void disconnect();

    // Asked before every "host.describe", the first and each reconnect: false fails the
    // attempt with the address named and tries no more. The store sets it for hosts it found
    // on this machine, whose port another user's process may have taken since.
    using AddressCheck = std::function<QCoro::Task<bool>(QUrl url)>;
    void setAddressCheck(AddressCheck check) { m_addressCheck = std::move(check); }
    // The failure of an attempt whose address the check refused.
    static QString refusedAddressMessage(const QUrl &url);
    // Asked about every connection the requests and streams make, once made and before
    // anything is written on it; a refusal fails the connection with the address named and
    // tries no more. Applies from the next attempt on.
    void setConnectionCheck(ConnectionCheck check) { m_connectionCheck = std::move(check); }

    void setReconnectDelay(int ms) { m_reconnectDelayMs = ms; }
    int reconnectDelay() const { return m_reconnectDelayMs; }

    // The event stream address for a base address: "http" becomes "ws", "https" "wss", and
    // the path is joined to the base's with exactly one "/".
    static QUrl streamURL(const QUrl &baseURL, QStringView path);

    // A frame read on a newer stream of a kind waits at most this long for what the older
    // streams of the kind still bring (their backlog came first); then each stream hands on
    // what it reads as it comes, every frame once.
    static constexpr int kHoldLimitMs = 1000;
    // A stream that a reconnect replaced is let go when the host closes it, or once no byte
    // has come on it for this long: a host that moved to the new stream and never closed the
    // old one. Bytes, not frames: a stream still receiving a long message is not silent.
    static constexpr int kSilenceLimitMs = 5000;
    void setSilenceLimit(int ms) { m_silenceLimitMs = ms; }

    // The frame handler installed (a frame counter may wrap it).
    const FrameHandler &frameHandler() const { return m_frameHandler; }
    // The longest a frame read on a newer stream waited for an older one, in milliseconds
    // (diagnostics and tests only).
    qint64 longestHoldMs() const { return m_longestHoldMs; }
    // Frames the hold limit found still held while no older stream of their kind read on: they
    // waited for nothing (diagnostics and tests only).
    int needlessHolds() const { return m_needlessHolds; }

Q_SIGNALS:
    void phaseChanged();
    // Every transition, also into the stage it was in (a new attempt, another reconnect due).
    void stageChanged(nbd::ConnectionController::Stage from, nbd::ConnectionController::Stage to);
    // A held host was lost: the stage went from Verified or Live to Waiting, Failed or
    // Abandoned. Emitted before phaseChanged().
    void hostLost();
    void hostDescriptionChanged();
    void wireChanged();
    void baseURLChanged();
    // A verified host is held again after one was held before (a reconnect, or a new attempt
    // that replaced a ready one): what was read before, or refused at the gate meanwhile, is
    // to be read again. Its streams are still opening.
    void reattached();
    // A stream of the attempt that reattached opened (mux: the session stream, else the host
    // stream): what the host wrote while it was not open is to be read again.
    void streamReopened(bool mux);
    // A stream of a first attach opened: the lists were asked for when the host was verified,
    // and what the host wrote before this stream opened went to no stream.
    void firstStreamOpened(bool mux);

private:
    // The one way the stage changes; failure: the message of Failed and Abandoned.
    void transition(Stage to, QString failure = {});
    // Whether the machine may go from one stage to the other.
    static bool isLegal(Stage from, Stage to);
    // Verified becomes Live once both current streams are open.
    void goLiveWhenOpen();
    void setHostDescription(std::optional<HostDescription> description);
    void setWire(std::optional<WireClient> wire);
    void setCurrentURL(std::optional<QUrl> url);

    // reconnecting: the streams of the attempt before still hand on what they had read.
    void startConnection(bool reconnecting = false);
    QCoro::Task<void> describe(QUrl url, WireClient wire, quint64 attempt);
    bool openStreams(const QUrl &baseURL);

    // The streams of one kind, oldest first: the newest is the attempt's, the others were
    // replaced by a reconnect and read on, since a frame the host sent once (a question) may
    // still be on its way there. The first hands on what it reads as it comes; a later one
    // holds what it reads until those before it have ended or the hold limit passed. A frame
    // whose rpcId was handed on already is not handed on again.
    struct HeldFrame
    {
        ServerRequest frame;
        quint64 arrival = 0;
        qint64 heldAtMs = 0;
    };
    struct ChainLink
    {
        QPointer<EventStream> stream; // null once it ended
        std::deque<HeldFrame> held;
        bool holding = false;
        bool lettingGo = false;
        qint64 lastByteMs = 0;
        qint64 endedAtMs = -1;
    };
    struct StreamChain
    {
        std::deque<ChainLink> links;
        // rpcIds handed on lately, oldest first, bounded.
        std::deque<QString> handedOrder;
        QSet<QString> handed;
        QTimer *hold = nullptr;
        QTimer *silence = nullptr;
    };
    static constexpr qsizetype kHandedMemory = 8192;

    EventStream *openStream(const QUrl &url, StreamChain &chain);
    void cancelStreams();
    void dropKeptStreams();
    void endEarlierConnection();
    StreamChain *chainOf(EventStream *stream, qsizetype *index = nullptr);
    void handleFrame(EventStream *stream, const ServerRequest &frame);
    // Hands the frame on unless its rpcId was handed on already. The handler may disconnect,
    // or delete the controller, while it runs.
    void handOn(StreamChain &chain, const ServerRequest &frame, quint64 arrival);
    void rememberHanded(StreamChain &chain, const QString &rpcId);
    // Drops the links whose streams ended, handing on what they held, and lets the first
    // link and, past the hold limit, every link hand on what it holds.
    void advance(StreamChain &chain);
    void releaseHeld(StreamChain &chain);
    // Older streams that went silent, and all but the newest older one, are let go: they
    // hand on what they read and close.
    void letGoOlder(StreamChain &chain, bool silentOnly);
    QTimer *chainTimer(StreamChain &chain, QTimer *StreamChain::*member,
                       void (ConnectionController::*act)(StreamChain &));
    void checkSilence(StreamChain &chain);
    void handleStreamEnd(EventStream *stream, const std::optional<QString> &error);
    void streamOpened(EventStream *stream);
    void scheduleReconnect();
    void cancelReconnects();
    void refuseConnection(const QUrl &url, quint64 attempt);
    static QCoro::Task<bool> checkConnection(ConnectionCheck check, QPointer<ConnectionController> controller, QUrl url,
                                             quint64 attempt, SocketPair pair);
    ConnectionCheck attemptCheck(const QUrl &url, quint64 attempt);

    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
    Stage m_stage = Stage::Idle;
    QString m_failure;
    // Set by transition() only. Wanted: from connectTo() until disconnect() or abandon();
    // looking for another host, or failing to, leaves a wanted connection's streams as they
    // are. Holds: how often the wanted connection entered Verified.
    bool m_wanted = false;
    int m_holds = 0;
    std::optional<HostDescription> m_hostDescription;
    FrameHandler m_frameHandler;
    AddressCheck m_addressCheck;
    ConnectionCheck m_connectionCheck;
    EventStreamClient m_streamClient;
    WireSession *m_session = nullptr; // shared by every wire client of this controller
    std::optional<WireClient> m_wire;
    std::optional<QUrl> m_currentURL;
    QPointer<EventStream> m_mux;
    QPointer<EventStream> m_host;
    StreamChain m_muxChain;
    StreamChain m_hostChain;
    QElapsedTimer m_clock;
    qint64 m_longestHoldMs = 0;
    int m_needlessHolds = 0;
    int m_silenceLimitMs = kSilenceLimitMs;
    std::optional<quint64> m_frameArrival;
    QString m_launchFailure;
    // Only the latest attempt's "host.describe" may move the stage: two reconnects after one
    // drop overlap, and an earlier one may answer last.
    quint64 m_attempt = 0;
    QList<QTimer *> m_reconnectTimers;
    int m_reconnectDelayMs = kReconnectDelayMs;
};

} // namespace nbd
