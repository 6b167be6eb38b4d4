#include "AsyncTest.h"
#include "ForeignListener.h"
#include "HostTestSupport.h"
#include "ObservableWaits.h"

#include "SimHost.h"
#include "TestCertificates.h"
#include "Connection/ConnectionController.h"
#include "Connection/NBDProcessManager.h"

#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;
using namespace nbd::test;
using nbd::sim::Reply;
using nbd::sim::SimHost;
using nbd::sim::Stream;
using Kind = ConnectionPhase::Kind;

namespace nbd {
char *toString(const ConnectionPhase &phase)
{
    return qstrdup(phase.label().toUtf8().constData());
}
} // namespace nbd

namespace {

constexpr int kShortDelayMs = 150;

// What follows a connect whose check is still unanswered.
enum class Then { Disconnect, OtherAddress, SameAddress };

// How an older session stream's backlog ends, beside the newer stream a reconnect opened.
enum class Backlog { Ends, CatchesUp, OutlastsTheLimit, NewerDrops };

// The paths of the stream upgrades a host received.
QStringList upgradePaths(const SimHost &host)
{
    QStringList paths;
    for (const auto &request : host.upgradeRequests())
        paths.append(request.path);
    paths.sort();
    return paths;
}

const QStringList kBothStreams = {u"/api/events.host"_s, u"/api/events.mux"_s};

using Foreign = std::shared_ptr<std::optional<ForeignListener>>;

// The address check of a connect on this machine, after which another user's process starts
// listening on `port` (when `foreign` is given): the check saw the port free or the user's own.
QCoro::Task<bool> ownAddressThenListener(NBDProcessManager *process, QUrl url, Foreign foreign, quint16 port)
{
    const bool own = co_await process->reachesNoOtherUser(url, true);
    if (foreign && !*foreign)
        foreign->emplace(u"127.0.0.1"_s, port);
    co_return own;
}

// The description of a prompt's failure, or "answered".
QString promptOutcome(const WireClient &client)
{
    try {
        const JSONValue payload = JSONValue::object({{u"sessionId"_s, u"s1"_s}, {u"content"_s, u"secret"_s}});
        nbd::test::waitFor(client.call(u"session.prompt"_s, payload));
        return u"answered"_s;
    } catch (const Error &error) {
        return error.description();
    }
}

} // namespace

class ConnectionControllerTest : public QObject
{
    Q_OBJECT

private:
    // Every phase the controller passes through, in order.
    static std::shared_ptr<QList<ConnectionPhase>> recordPhases(ConnectionController &controller)
    {
        auto phases = std::make_shared<QList<ConnectionPhase>>();
        connect(&controller, &ConnectionController::phaseChanged, &controller,
                [phases, &controller] { phases->append(controller.phase()); });
        return phases;
    }

    static bool bothStreamsLive(const SimHost &host)
    {
        return host.connectedCount(Stream::Mux) == 1 && host.connectedCount(Stream::Host) == 1;
    }

    // Connects to `host` and waits until the connection is ready with both streams open.
    static void connectLive(ConnectionController &controller, const SimHost &host)
    {
        controller.connectTo(host.baseUrl());
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase(), ConnectionPhase::ready(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(bothStreamsLive(host), 30000);
    }

    // A controller that reconnects after a short delay, connected to a host with both streams live.
    struct LiveConnection
    {
        SimHost host;
        ConnectionController controller;

        LiveConnection()
        {
            QVERIFY(host.listen());
            controller.setReconnectDelay(kShortDelayMs);
            connectLive(controller, host);
        }
    };

private Q_SLOTS:
    // A move the connection's machine does not allow only logs in a release build.
    void init() { QTest::failOnWarning(QRegularExpression(u"illegal connection stage transition"_s)); }

    // clang-format off
    void streamURL_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("mux");

        QTest::newRow("http") << u"http://127.0.0.1:3080"_s << u"ws://127.0.0.1:3080/api/events.mux"_s;
        QTest::newRow("https") << u"https://host.example:8443"_s << u"wss://host.example:8443/api/events.mux"_s;
        QTest::newRow("trailing slash") << u"http://127.0.0.1:3080/"_s << u"ws://127.0.0.1:3080/api/events.mux"_s;
        QTest::newRow("several trailing slashes") << u"http://127.0.0.1:3080//"_s << u"ws://127.0.0.1:3080/api/events.mux"_s;
        QTest::newRow("path prefix") << u"https://h/nbd/"_s << u"wss://h/nbd/api/events.mux"_s;
        QTest::newRow("http inside the path stays") << u"http://h/http://x"_s << u"ws://h/http://x/api/events.mux"_s;
    }
    // clang-format on

    void streamURL()
    {
        QFETCH(QString, base);
        QFETCH(QString, mux);
        QCOMPARE(ConnectionController::streamURL(QUrl(base), u"api/events.mux").toString(), mux);
    }

    // An https host: the call and both streams go over TLS, frames of both streams arrive, and
    // the connection stays ready (no stream ends, nothing reconnects). With the connection check
    // of a host on this machine, too.
    void httpsHostStreamsOverTls_data()
    {
        QTest::addColumn<bool>("checked");
        QTest::newRow("pooled") << false;
        QTest::newRow("checked") << true;
    }

    void httpsHostStreamsOverTls()
    {
        QFETCH(bool, checked);
        if (TestCertificates::opensslPath().isEmpty())
            QSKIP("the openssl command makes the test certificates: install it (scripts/deps.sh does)");
        TestCertificates certificates;
        QVERIFY2(certificates.isValid(), qPrintable(certificates.failure()));
        const std::optional<QSslConfiguration> tls = certificates.server(u"127.0.0.1"_s, {u"IP:127.0.0.1"_s});
        QVERIFY2(tls, qPrintable(certificates.failure()));
        const TrustedAuthority trust(certificates.authority());
        SimHost host;
        host.setTls(*tls);
        QVERIFY(host.listen());
        QCOMPARE(host.baseUrl().scheme(), u"https"_s);
        ConnectionController controller;
        controller.setReconnectDelay(kShortDelayMs);
        if (checked)
            controller.setConnectionCheck(&NBDProcessManager::isOwnConnection);
        const auto phases = recordPhases(controller);
        QStringList seen;
        controller.setFrameHandler([&seen](const ServerRequest &frame) { seen.append(frame.method); });
        connectLive(controller, host);
        host.pushFrame(Stream::Mux, u"on.mux"_s, JSONValue());
        host.pushFrame(Stream::Host, u"on.host"_s, JSONValue());
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 2, 20000);
        seen.sort();
        QCOMPARE(seen, (QStringList{u"on.host"_s, u"on.mux"_s}));
        QCOMPARE(upgradePaths(host), kBothStreams);
        QCOMPARE(*phases, (QList<ConnectionPhase>{ConnectionPhase::connecting(), ConnectionPhase::ready()}));

        // A certificate for another name fails the connection in the app's words, with why.
        const std::optional<QSslConfiguration> otherName =
            certificates.server(u"host.example"_s, {u"DNS:host.example"_s});
        QVERIFY2(otherName, qPrintable(certificates.failure()));
        SimHost wrongName;
        wrongName.setTls(*otherName);
        QVERIFY(wrongName.listen());
        ConnectionController refused;
        if (checked)
            refused.setConnectionCheck(&NBDProcessManager::isOwnConnection);
        refused.connectTo(wrongName.baseUrl());
        QTRY_COMPARE_WITH_TIMEOUT(refused.phase().kind(), ConnectionPhase::Kind::Failed, 30000);
        QCOMPARE(refused.phase().label(), u"连接失败：与 127.0.0.1 的安全连接（TLS）失败：证书不属于此主机名"_s);
        QVERIFY(wrongName.requests().isEmpty());
    }

    // However a secure connection fails before the host could answer (an issuer not trusted, a
    // plain HTTP host at an https address, a listener that hangs up or answers garbage during
    // the handshake), the failure is said in the app's words with why, pooled or checked. A host
    // that hangs up after the handshake is a lost connection, not a failed handshake.
    void tlsFailuresAreSaidInTheAppsWords_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QString>("why");
        for (const bool checked : {false, true}) {
            const char *road = checked ? "checked" : "pooled";
            QTest::addRow("untrusted issuer, %s", road) << u"untrusted"_s << checked << u"证书的签发者不受信任"_s;
            QTest::addRow("plain http, %s", road)
                << u"plain"_s << checked << u"对方未完成 TLS 握手（可能不是 https 服务）"_s;
            QTest::addRow("hangs up, %s", road)
                << u"hangup"_s << checked << u"对方未完成 TLS 握手（可能不是 https 服务）"_s;
            QTest::addRow("garbage, %s", road)
                << u"garbage"_s << checked << u"对方未完成 TLS 握手（可能不是 https 服务）"_s;
            QTest::addRow("hangs up after the handshake, %s", road) << u"trusted"_s << checked << QString();
        }
    }

    void tlsFailuresAreSaidInTheAppsWords()
    {
        QFETCH(QString, peer);
        QFETCH(bool, checked);
        QFETCH(QString, why);
        if (TestCertificates::opensslPath().isEmpty())
            QSKIP("the openssl command makes the test certificates: install it (scripts/deps.sh does)");
        TestCertificates certificates;
        QVERIFY2(certificates.isValid(), qPrintable(certificates.failure()));
        SimHost host;
        QTcpServer raw;
        QList<QTcpSocket *> accepted;
        QUrl address;
        std::optional<TrustedAuthority> trust;
        if (peer == u"untrusted"_s || peer == u"trusted"_s || peer == u"plain"_s) {
            if (peer != u"plain"_s) {
                const std::optional<QSslConfiguration> tls = certificates.server(u"127.0.0.1"_s, {u"IP:127.0.0.1"_s});
                QVERIFY2(tls, qPrintable(certificates.failure()));
                host.setTls(*tls);
            }
            if (peer == u"trusted"_s) {
                trust.emplace(certificates.authority());
                // Every try of the first call, the transport's own included.
                host.setReply(u"host.describe"_s, Reply::drop());
            }
            QVERIFY(host.listen());
            address = host.baseUrl();
            address.setScheme(u"https"_s);
        } else {
            QVERIFY(raw.listen(QHostAddress::LocalHost));
            connect(&raw, &QTcpServer::newConnection, this, [&] {
                while (QTcpSocket *socket = raw.nextPendingConnection()) {
                    if (peer == u"hangup"_s) {
                        socket->abort();
                        socket->deleteLater();
                        continue;
                    }
                    accepted.append(socket);
                    connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                        socket->readAll();
                        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
                    });
                }
            });
            address = QUrl(u"https://127.0.0.1:%1"_s.arg(raw.serverPort()));
        }
        ConnectionController controller;
        if (checked)
            controller.setConnectionCheck(&NBDProcessManager::isOwnConnection);
        controller.connectTo(address);
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase().kind(), ConnectionPhase::Kind::Failed, 30000);
        if (why.isEmpty()) {
            QVERIFY2(!controller.phase().label().contains(u"TLS"_s), qPrintable(controller.phase().label()));
            QVERIFY(!host.requests(u"host.describe"_s).isEmpty());
        } else {
            QCOMPARE(controller.phase().label(), u"连接失败：与 127.0.0.1 的安全连接（TLS）失败："_s + why);
        }
    }

    void phaseLabels()
    {
        QCOMPARE(ConnectionPhase::disconnected().label(), u"未连接"_s);
        QCOMPARE(ConnectionPhase::connecting().label(), u"连接中…"_s);
        QCOMPARE(ConnectionPhase::reconnecting().label(), u"重连中…"_s);
        QCOMPARE(ConnectionPhase::failed(u"E: m"_s).label(), u"连接失败：E: m"_s);
        QVERIFY(!ConnectionPhase::ready().label().isEmpty());
        QVERIFY(ConnectionPhase::ready().isConnected());
        QVERIFY(!ConnectionPhase::connecting().isConnected());
        QVERIFY(ConnectionPhase::failed(u"a"_s) != ConnectionPhase::failed(u"b"_s));

        // Writing the phase it already has notifies nobody.
        ConnectionController controller;
        int changes = 0;
        connect(&controller, &ConnectionController::phaseChanged, this, [&changes] { ++changes; });
        controller.markConnecting();
        controller.markConnecting();
        controller.fail(u"无效的服务器地址（可在设置中配置）"_s);
        controller.fail(u"无效的服务器地址（可在设置中配置）"_s);
        QCOMPARE(changes, 2);
        controller.disconnect();
        controller.disconnect();
        QCOMPARE(changes, 3);
        QCOMPARE(controller.phase(), ConnectionPhase::disconnected());
    }

    // clang-format off
    void connectsAndOpensBothStreams_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("bare base") << QString();
        QTest::newRow("base ending in a slash") << u"/"_s;
    }
    // clang-format on

    void connectsAndOpensBothStreams()
    {
        QFETCH(QString, suffix);
        SimHost host;
        QVERIFY(host.listen());
        ConnectionController controller;
        int wireChanges = 0;
        connect(&controller, &ConnectionController::wireChanged, this, [&wireChanges] { ++wireChanges; });
        const auto phases = recordPhases(controller);

        const QUrl base(host.baseUrl().toString() + suffix);
        controller.connectTo(base);
        QCOMPARE(controller.baseURL(), std::optional<QUrl>(base));
        QCOMPARE(controller.phase(), ConnectionPhase::connecting());
        QVERIFY(controller.wire());
        QCOMPARE(controller.wire()->baseURL(), base);
        QCOMPARE(wireChanges, 1);

        QTRY_COMPARE_WITH_TIMEOUT(controller.phase(), ConnectionPhase::ready(), 30000);
        QCOMPARE(*phases, (QList<ConnectionPhase>{ConnectionPhase::connecting(), ConnectionPhase::ready()}));
        QVERIFY(controller.hostDescription());
        QCOMPARE(controller.hostDescription()->version, u"0.0.0-sim"_s);
        QTRY_VERIFY_WITH_TIMEOUT(bothStreamsLive(host), 30000);
        QCOMPARE(upgradePaths(host), kBothStreams);
        QCOMPARE(host.requests(u"host.describe"_s).size(), 1);
        // The host counts a stream before the client has read its upgrade answer: a frame on
        // each shows that the client's side is open too, so that its close is a close frame.
        QStringList seen;
        controller.setFrameHandler([&seen](const ServerRequest &frame) { seen.append(frame.method); });
        host.pushFrame(Stream::Mux, u"probe/mux"_s, JSONValue::emptyObject());
        host.pushFrame(Stream::Host, u"probe/host"_s, JSONValue::emptyObject());
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 2, 30000);

        controller.disconnect();
        QCOMPARE(controller.baseURL(), std::nullopt);
        QVERIFY(!controller.wire());
        QVERIFY(!controller.hostDescription());
        QCOMPARE(wireChanges, 2);
        QTRY_COMPARE_WITH_TIMEOUT(host.connectedCount(Stream::Mux) + host.connectedCount(Stream::Host), 0, 30000);
        QCOMPARE(host.clientCloseCodes(Stream::Mux), QList<int>{1001});
    }

    // clang-format off
    void describeError_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("message");

        QTest::newRow("host error") << Reply::error(u"E"_s, u"m"_s) << u"E: m"_s;
        QTest::newRow("HTTP status") << Reply::status(503) << u"host.describe failed with HTTP 503"_s;
        QTest::newRow("unreadable answer") << Reply::raw("{\"nope\"") << u"malformed server response for host.describe"_s;
        QTest::newRow("not a description") << Reply::value(JSONValue::object({{u"version"_s, 3}}))
                                           << u"malformed server response for host.describe"_s;
    }
    // clang-format on

    void describeError()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, message);
        SimHost host;
        QVERIFY(host.listen());
        host.setReply(u"host.describe"_s, reply);
        ConnectionController controller;
        controller.setReconnectDelay(kShortDelayMs);

        controller.connectTo(host.baseUrl());
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase().kind(), Kind::Failed, 30000);
        QCOMPARE(controller.phase(), ConnectionPhase::failed(message));
        QCOMPARE(controller.phase().label(), u"连接失败："_s + message);
        QVERIFY(!controller.hostDescription());
        // No streams and no retry: a retry's timer would have fired before this one.
        QVERIFY(waitPastInterval(kShortDelayMs));
        QCOMPARE(methodsThroughBarrier(host), (QStringList{u"host.describe"_s, kBarrierMethod}));
        QVERIFY(host.upgradeRequests().isEmpty());
        QCOMPARE(controller.phase(), ConnectionPhase::failed(message));
    }

    // clang-format off
    void lateAnswerIsDropped_data()
    {
        QTest::addColumn<bool>("firstSucceeds");
        QTest::addColumn<Then>("then");
        QTest::addColumn<bool>("secondSucceeds");

        QTest::newRow("disconnect, late success") << true << Then::Disconnect << false;
        QTest::newRow("disconnect, late failure") << false << Then::Disconnect << false;
        QTest::newRow("another address, late success") << true << Then::OtherAddress << false;
        QTest::newRow("another address, late failure") << false << Then::OtherAddress << true;
        // A second attempt at the same address answers first: the first one's answer comes
        // last and must not replace it.
        QTest::newRow("same address, late success") << true << Then::SameAddress << false;
        QTest::newRow("same address, late failure") << false << Then::SameAddress << true;
    }
    // clang-format on

    void lateAnswerIsDropped()
    {
        QFETCH(bool, firstSucceeds);
        QFETCH(Then, then);
        QFETCH(bool, secondSucceeds);

        LiveConnection live;
        SimHost &first = live.host;
        ConnectionController &controller = live.controller;
        SimHost other;
        QVERIFY(other.listen());
        SimHost &second = then == Then::SameAddress ? first : other;
        // The first attempt's outcome, its late answer or a time-out should the answer be lost,
        // must be dropped; a shorter limit keeps the lost case short.
        controller.wire()->session()->setTransferIdleTimeout(2000);
        first.clearRequests();
        const Reply answer =
            firstSucceeds ? Reply::value(SimHost::defaultHostDescription()) : Reply::error(u"A"_s, u"late"_s);
        first.setReply(u"host.describe"_s, answer.delayed(300));
        QSignalSpy written(&first, &SimHost::requestFinished);

        controller.connectTo(first.baseUrl());
        // Every client of the controller shares its session: this one shows what is in flight.
        const WireClient firstClient = *controller.wire();
        QTRY_COMPARE_WITH_TIMEOUT(first.requests(u"host.describe"_s).size(), 1, 30000);
        const QString lateId = first.requests(u"host.describe"_s).first().rpcId;
        QVERIFY(!lateId.isEmpty());
        if (secondSucceeds)
            second.setReply(u"host.describe"_s, Reply::value(SimHost::defaultHostDescription()));
        else
            second.setReply(u"host.describe"_s, Reply::error(u"B"_s, u"down"_s));
        if (then == Then::Disconnect)
            controller.disconnect();
        else
            controller.connectTo(second.baseUrl());
        if (then != Then::Disconnect) {
            if (secondSucceeds)
                QTRY_COMPARE_WITH_TIMEOUT(controller.phase(), ConnectionPhase::ready(), 30000);
            else
                QTRY_COMPARE_WITH_TIMEOUT(controller.phase(), ConnectionPhase::failed(u"B: down"_s), 30000);
        }
        // The late answer has been written, and the client has taken in the first attempt's
        // outcome and handled it.
        QTRY_VERIFY_WITH_TIMEOUT(std::ranges::any_of(answered(written, u"host.describe"_s),
                                                     [&lateId](const auto &request) {
                                                         return request.rpcId == lateId;
                                                     }),
                                 30000);
        QVERIFY(waitUntilHostQuiet(first, firstClient));

        if (then == Then::Disconnect) {
            QCOMPARE(controller.phase(), ConnectionPhase::disconnected());
            QVERIFY(!controller.hostDescription());
        } else if (secondSucceeds) {
            QCOMPARE(controller.phase(), ConnectionPhase::ready());
            QTRY_VERIFY_WITH_TIMEOUT(bothStreamsLive(second), 30000);
        } else {
            QCOMPARE(controller.phase(), ConnectionPhase::failed(u"B: down"_s));
            QVERIFY(second.upgradeRequests().isEmpty());
        }
        if (then != Then::SameAddress)
            QVERIFY(first.upgradeRequests().isEmpty());
    }

    void reconnectsAfterTheHostClosesBothStreams()
    {
        LiveConnection live;
        if (QTest::currentTestFailed())
            return;
        auto &[host, controller] = live;
        const auto phases = recordPhases(controller);

        host.closeStreams(Stream::Mux);
        host.closeStreams(Stream::Host);
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase(), ConnectionPhase::reconnecting(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase(), ConnectionPhase::ready(), 30000);
        QCOMPARE(phases->mid(0, 3), (QList<ConnectionPhase>{ConnectionPhase::reconnecting(),
                                                            ConnectionPhase::connecting(), ConnectionPhase::ready()}));
        // Each ended stream started its own attempt; once both settled one pair is live.
        QTRY_COMPARE_WITH_TIMEOUT(host.requests(u"host.describe"_s).size(), 3, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(bothStreamsLive(host), 30000);
        // Settled: no further reconnect is pending.
        QVERIFY(waitPastInterval(kShortDelayMs));
        QCOMPARE(countOf(methodsThroughBarrier(host), u"host.describe"_s), 3);
        QVERIFY(bothStreamsLive(host));
        QCOMPARE(controller.phase(), ConnectionPhase::ready());
        QCOMPARE(phases->last(), ConnectionPhase::ready());
    }

    // Only a host held again on the same connection counts as a return: the first attach, and
    // the first after the user disconnected, read what they need themselves; a reconnect says
    // so once the host is held, and again as each new stream opens.
    void onlyAReconnectIsAReturn()
    {
        LiveConnection live;
        if (QTest::currentTestFailed())
            return;
        auto &[host, controller] = live;
        QSignalSpy reattached(&controller, &ConnectionController::reattached);
        QSignalSpy reopened(&controller, &ConnectionController::streamReopened);
        QStringList seen;
        controller.setFrameHandler([&seen](const ServerRequest &frame) { seen.append(frame.method); });
        // A frame on each stream shows that the client's side of both is open.
        const auto bothOpenAtTheClient = [&] {
            seen.clear();
            host.pushFrame(Stream::Mux, u"probe/mux"_s, JSONValue::emptyObject());
            host.pushFrame(Stream::Host, u"probe/host"_s, JSONValue::emptyObject());
            QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 2, 30000);
        };
        const auto connectAfresh = [&] {
            controller.disconnect();
            connectLive(controller, host);
            bothOpenAtTheClient();
        };
        // The controller's first attach (made before the spies) and a later one of its own.
        bothOpenAtTheClient();
        connectAfresh();
        QCOMPARE(reattached.size(), 0);
        QCOMPARE(reopened.size(), 0);

        host.closeStreams(Stream::Mux);
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase(), ConnectionPhase::reconnecting(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase(), ConnectionPhase::ready(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(bothStreamsLive(host), 30000);
        bothOpenAtTheClient();
        QCOMPARE(reattached.size(), 1);
        QList<bool> kinds;
        for (const QList<QVariant> &signal : std::as_const(reopened))
            kinds.append(signal.at(0).toBool());
        // The host stream stayed open: only the session stream is new.
        QCOMPARE(kinds, (QList<bool>{true}));

        // The user disconnects and connects again: a first attach once more.
        connectAfresh();
        QCOMPARE(reattached.size(), 1);
        QCOMPARE(reopened.size(), 1);
    }

    // A second reconnect comes while the first one's mux stream is still opening: the host has
    // taken that stream and written a question on it right behind its answer, which crawls over
    // a slow link. The host sends that question once: the stream is read on, and it is handed on.
    void questionBehindAnUnreadUpgradeAnswerIsHandedOn()
    {
        LiveConnection live;
        if (QTest::currentTestFailed())
            return;
        auto &[host, controller] = live;
        QStringList seen;
        controller.setFrameHandler([&seen](const ServerRequest &frame) { seen.append(frame.rpcId); });
        // Streams opened from now on: a byte every 40 ms, seconds for the answer to an upgrade,
        // each byte a sign of life to a client that lets an older stream go after a silent second.
        host.setTrickle(1, 40);
        controller.setSilenceLimit(1000);
        int muxTaken = 0;
        connect(&host, &SimHost::streamConnected, this, [&](Stream stream) {
            if (stream == Stream::Mux && muxTaken++ == 0)
                host.pushFrameToNewest(Stream::Mux, u"question/requested"_s, JSONValue::emptyObject(), u"behind"_s);
        });
        host.closeStreams(Stream::Mux);
        // The reconnect's mux: taken by the host, its answer not read by the client yet.
        QTRY_COMPARE_WITH_TIMEOUT(muxTaken, 1, 30000);
        QVERIFY(controller.phase() != ConnectionPhase::reconnecting());
        // The host stream goes: a second reconnect starts while the mux's answer is on its way.
        host.abortStreams(Stream::Host);
        QTRY_COMPARE_WITH_TIMEOUT(seen, QStringList{u"behind"_s}, 60000);
        QCOMPARE(controller.phase(), ConnectionPhase::ready());
    }

    // clang-format off
    void newerStreamWaitsOnlyForTheOlderOnesBacklog_data()
    {
        QTest::addColumn<Backlog>("backlog");
        QTest::newRow("the older stream ends") << Backlog::Ends;
        QTest::newRow("the older stream catches up") << Backlog::CatchesUp;
        QTest::newRow("the older stream outlasts the hold limit") << Backlog::OutlastsTheLimit;
        QTest::newRow("the newer stream drops while it holds") << Backlog::NewerDrops;
    }
    // clang-format on

    // The host closes the session stream with a backlog the client is still taking in, and the
    // host stream drops: the reconnect opens a new session stream beside the old one, which
    // hands on the rest of its backlog. What the new one reads waits behind that backlog, and
    // no longer: once the old one has handed on a frame the new one brought too (a host that
    // sends what is pending again on a new stream), once it has ended, or once the hold limit
    // has passed. A new stream that ends while it holds frames still hands them on, after
    // another reconnect.
    void newerStreamWaitsOnlyForTheOlderOnesBacklog()
    {
        QFETCH(Backlog, backlog);
        const bool resent = backlog == Backlog::CatchesUp;
        SimHost host;
        QVERIFY(host.listen());
        ConnectionController controller;
        controller.setReconnectDelay(10);
        connectLive(controller, host);
        const auto muxOf = [&controller](const QList<const EventStream *> &besides) -> EventStream * {
            for (EventStream *stream : controller.findChildren<EventStream *>(Qt::FindDirectChildrenOnly))
                if (!besides.contains(stream) && stream->url().path().endsWith(u"events.mux"_s) && !stream->hasEnded())
                    return stream;
            return nullptr;
        };
        const QPointer<EventStream> older = muxOf({});
        QVERIFY(older);

        int muxJoined = 0;
        connect(&host, &SimHost::streamConnected, this, [&](Stream stream) {
            if (stream != Stream::Mux || muxJoined++ > 0)
                return;
            if (resent)
                host.pushFrameToNewest(Stream::Mux, u"question/requested"_s, JSONValue::emptyObject(), u"pending"_s);
            host.pushFrameToNewest(Stream::Mux, u"question/requested"_s, JSONValue::emptyObject(), u"newer"_s);
        });
        QStringList seen;
        int newerRead = 0;
        bool busy = false;
        controller.setFrameHandler([&](const ServerRequest &frame) {
            seen.append(frame.rpcId);
            if (frame.rpcId != u"busy"_s || std::exchange(busy, true))
                return;
            // The app takes a while over this frame (a nested event loop, as under a dialog).
            // Meanwhile the old stream has read the host's close, the host stream drops, and
            // the reconnect's new session stream reads what the host writes it. One pass of the
            // event loop at a time: the new stream is seen as soon as it is made, long before it
            // has read anything.
            const auto turnUntil = [](const std::function<bool()> &condition) {
                QDeadlineTimer deadline(30000);
                QTimer wake;
                wake.start(5);
                while (!condition() && !deadline.hasExpired())
                    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
                return condition();
            };
            if (!turnUntil([&] { return older && !older->isLive(); }))
                return;
            host.abortStreams(Stream::Host);
            QPointer<EventStream> newer;
            if (!turnUntil([&] { return bool(newer = muxOf({older})); }))
                return;
            QVERIFY2(!newer->hasOpened(), "the new stream was seen late");
            connect(newer, &EventStream::frameReceived, this, [&newerRead] { ++newerRead; });
            if (!turnUntil([&] { return newerRead == (resent ? 2 : 1); }))
                return;
            if (backlog == Backlog::OutlastsTheLimit)
                turnUntil([&] { return seen.contains(u"newer"_s); });
            if (backlog == Backlog::NewerDrops) {
                host.closeStreams(Stream::Mux);
                turnUntil([&] {
                    const EventStream *third = muxOf({older});
                    return (!newer || newer->hasEnded()) && third && third->hasOpened();
                });
            }
        });
        const JSONValue payload = JSONValue::emptyObject();
        host.pushFrame(Stream::Mux, u"question/requested"_s, payload, u"busy"_s);
        host.pushFrame(Stream::Mux, u"question/requested"_s, payload, u"pending"_s);
        host.pushFrame(Stream::Mux, u"question/requested"_s, payload, u"backlog"_s);
        host.closeStreams(Stream::Mux);
        QTRY_VERIFY_WITH_TIMEOUT(seen.contains(u"newer"_s) && seen.contains(u"backlog"_s), 30000);
        QCOMPARE(newerRead, resent ? 2 : 1);
        // Caught up: the new stream's frames go at once, ahead of the rest of the old backlog.
        // Ended: they go right after it, not at the hold limit. Past the limit: while the old
        // one is still busy.
        const QStringList order =
            backlog == Backlog::CatchesUp          ? QStringList{u"busy"_s, u"pending"_s, u"newer"_s, u"backlog"_s}
            : backlog == Backlog::OutlastsTheLimit ? QStringList{u"busy"_s, u"newer"_s, u"pending"_s, u"backlog"_s}
                                                   : QStringList{u"busy"_s, u"pending"_s, u"backlog"_s, u"newer"_s};
        QCOMPARE(seen, order);
        QCOMPARE(controller.needlessHolds(), 0);
        QCOMPARE(controller.phase(), ConnectionPhase::ready());
    }

    // clang-format off
    void callInFlightOutlivesAReconnect_data()
    {
        QTest::addColumn<bool>("checked");
        QTest::newRow("pooled connections") << false;
        QTest::newRow("checked connections") << true;
    }
    // clang-format on

    void callInFlightOutlivesAReconnect()
    {
        QFETCH(bool, checked);
        SimHost host;
        QVERIFY(host.listen());
        ConnectionController controller;
        controller.setReconnectDelay(kShortDelayMs);
        if (checked)
            controller.setConnectionCheck(&NBDProcessManager::isOwnConnection);
        connectLive(controller, host);
        // Far past the answer's delay: a call stranded by the reconnect ends with this time-out.
        controller.wire()->session()->setTransferIdleTimeout(20000);
        host.setReply(u"session.list"_s, Reply::value(u"listed"_s).delayed(4000));

        QCoro::Task<JSONValue> call = controller.wire()->call(u"session.list"_s, JSONValue());
        QTRY_COMPARE_WITH_TIMEOUT(host.requests(u"session.list"_s).size(), 1, 30000);
        host.closeStreams(Stream::Mux);
        host.closeStreams(Stream::Host);
        QTRY_VERIFY_WITH_TIMEOUT(host.requests(u"host.describe"_s).size() >= 2, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase(), ConnectionPhase::ready(), 30000);
        QCOMPARE(host.repliesDue(), 1); // the reconnect happened while the answer was on its way
        JSONValue answer;
        QVERIFY_THROWS_NO_EXCEPTION(answer = nbd::test::waitFor(std::move(call), 30000));
        QCOMPARE(answer, JSONValue(u"listed"_s));
    }

    // A drop of one stream keeps the other open through the reconnect, one stream of each
    // kind at the host; when that reconnect fails, the kept stream goes too and nothing tries
    // again.
    void oneKindDropKeepsTheOtherUntilAnAttemptFails()
    {
        LiveConnection live;
        if (QTest::currentTestFailed())
            return;
        auto &[host, controller] = live;
        host.clearStreamRecords();
        for (int i = 0; i < 3; ++i) {
            const qsizetype described = host.requests(u"host.describe"_s).size();
            host.closeStreams(Stream::Mux);
            QTRY_VERIFY_WITH_TIMEOUT(host.requests(u"host.describe"_s).size() > described, 30000);
            QTRY_COMPARE_WITH_TIMEOUT(controller.phase(), ConnectionPhase::ready(), 30000);
            QTRY_VERIFY_WITH_TIMEOUT(bothStreamsLive(host), 30000);
        }
        // The host stream was never opened again; each mux opened alone.
        QCOMPARE(host.mostConnected(Stream::Host), 0);
        QCOMPARE(host.mostConnected(Stream::Mux), 1);

        host.setReply(u"host.describe"_s, Reply::error(u"unavailable"_s, u"going away"_s));
        host.closeStreams(Stream::Mux);
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase().kind(), Kind::Failed, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(host.connectedCount(Stream::Host), 0, 30000);
        const qsizetype described = host.requests(u"host.describe"_s).size();
        QVERIFY(waitPastInterval(kShortDelayMs));
        QCOMPARE(host.requests(u"host.describe"_s).size(), described);
        QCOMPARE(controller.phase().kind(), Kind::Failed);
    }

    void hostDownStaysFailed()
    {
        LiveConnection live;
        if (QTest::currentTestFailed())
            return;
        auto &[host, controller] = live;
        const auto phases = recordPhases(controller);

        host.stop();
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase().kind(), Kind::Failed, 30000);
        QVERIFY2(controller.phase().message().startsWith(u"network error calling host.describe: "_s),
                 qPrintable(controller.phase().message()));
        QCOMPARE(phases->first(), ConnectionPhase::reconnecting());
        // Each ended stream scheduled an attempt; once both have run and the last one failed,
        // nothing tries again.
        QVERIFY(waitPastInterval(kShortDelayMs));
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase().kind(), Kind::Failed, 30000);
        const qsizetype settled = phases->size();
        QVERIFY(waitPastInterval(kShortDelayMs));
        QCOMPARE(phases->size(), settled);
        QCOMPARE(phases->last().kind(), Kind::Failed);
        QCOMPARE(controller.phase().kind(), Kind::Failed);
    }

    void restartedHostIsReachedAgain()
    {
        SimHost host;
        QVERIFY(host.listen());
        ConnectionController controller;
        controller.setReconnectDelay(kShortDelayMs);
        controller.connectTo(host.baseUrl());
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase(), ConnectionPhase::ready(), 30000);
        host.stop();
        QVERIFY(host.listenAgain());
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase(), ConnectionPhase::reconnecting(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase(), ConnectionPhase::ready(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(bothStreamsLive(host), 30000);
    }

    void framesReachTheHandlerUntilDisconnect()
    {
        SimHost host;
        QVERIFY(host.listen());
        ConnectionController controller;
        QList<QString> received;
        controller.setFrameHandler([&received](const ServerRequest &frame) { received.append(frame.method); });
        connectLive(controller, host);
        if (QTest::currentTestFailed())
            return;

        host.pushFrame(Stream::Mux, u"session/event"_s, JSONValue::emptyObject());
        host.pushFrame(Stream::Host, u"host/notice"_s, JSONValue::emptyObject());
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, 30000);
        QCOMPARE(QSet<QString>(received.begin(), received.end()),
                 (QSet<QString>{u"session/event"_s, u"host/notice"_s}));

        controller.disconnect();
        host.pushFrame(Stream::Mux, u"session/event"_s, JSONValue::emptyObject());
        host.pushFrame(Stream::Host, u"host/notice"_s, JSONValue::emptyObject());
        QTRY_COMPARE_WITH_TIMEOUT(host.connectedCount(Stream::Mux) + host.connectedCount(Stream::Host), 0, 30000);
        // Once the ended streams are gone nothing can deliver a frame any more.
        QTRY_VERIFY(controller.findChildren<EventStream *>().isEmpty());
        QCOMPARE(received.size(), 2);
        QCOMPARE(controller.phase(), ConnectionPhase::disconnected());
    }

    void handlerMayDisconnect()
    {
        SimHost host;
        QVERIFY(host.listen());
        ConnectionController controller;
        controller.setReconnectDelay(kShortDelayMs);
        int calls = 0;
        controller.setFrameHandler([&calls, &controller](const ServerRequest &) {
            ++calls;
            controller.disconnect();
        });
        connectLive(controller, host);
        if (QTest::currentTestFailed())
            return;

        // Several frames in one burst on both streams: the first handler call disconnects.
        for (int i = 0; i < 3; ++i) {
            host.pushFrame(Stream::Mux, u"session/event"_s, JSONValue::emptyObject());
            host.pushFrame(Stream::Host, u"host/notice"_s, JSONValue::emptyObject());
        }
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 30000);
        QCOMPARE(controller.phase(), ConnectionPhase::disconnected());
        QTRY_COMPARE_WITH_TIMEOUT(host.connectedCount(Stream::Mux) + host.connectedCount(Stream::Host), 0, 30000);
        QTRY_VERIFY(controller.findChildren<EventStream *>().isEmpty());
        QVERIFY(waitPastInterval(kShortDelayMs));
        QCOMPARE(methodsThroughBarrier(host), (QStringList{u"host.describe"_s, kBarrierMethod}));
        QCOMPARE(calls, 1);
        QCOMPARE(controller.phase(), ConnectionPhase::disconnected());
    }

    void handlerMayReconnectElsewhere()
    {
        SimHost first;
        SimHost second;
        QVERIFY(first.listen());
        QVERIFY(second.listen());
        ConnectionController controller;
        int calls = 0;
        controller.setFrameHandler([&](const ServerRequest &) {
            if (++calls == 1)
                controller.connectTo(second.baseUrl());
        });
        connectLive(controller, first);
        if (QTest::currentTestFailed())
            return;
        first.pushFrame(Stream::Mux, u"session/event"_s, JSONValue::emptyObject());
        QTRY_VERIFY_WITH_TIMEOUT(bothStreamsLive(second), 30000);
        QCOMPARE(controller.phase(), ConnectionPhase::ready());
        QTRY_COMPARE_WITH_TIMEOUT(first.connectedCount(Stream::Mux) + first.connectedCount(Stream::Host), 0, 30000);
    }

    void disconnectThenConnectInOneTurn()
    {
        LiveConnection live;
        if (QTest::currentTestFailed())
            return;
        auto &[host, controller] = live;
        const auto phases = recordPhases(controller);

        controller.disconnect();
        controller.connectTo(host.baseUrl());
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase(), ConnectionPhase::ready(), 30000);
        QVERIFY(waitPastInterval(kShortDelayMs));
        // The old streams ended without scheduling a reconnect.
        QCOMPARE(methodsThroughBarrier(host), (QStringList{u"host.describe"_s, u"host.describe"_s, kBarrierMethod}));
        QCOMPARE(*phases, (QList<ConnectionPhase>{ConnectionPhase::disconnected(), ConnectionPhase::connecting(),
                                                  ConnectionPhase::ready()}));
        QTRY_VERIFY_WITH_TIMEOUT(bothStreamsLive(host), 30000);
    }

    void pendingReconnectDoesNotOutliveTheConnection_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("the user disconnects") << 0;
        // The store looks for a host anew (embedded mode), or gives up: the old address's
        // reconnect must not make the search ready behind its back.
        QTest::newRow("the store looks anew") << 1;
        QTest::newRow("the store gives up") << 2;
    }

    void pendingReconnectDoesNotOutliveTheConnection()
    {
        QFETCH(int, how);
        LiveConnection live;
        if (QTest::currentTestFailed())
            return;
        auto &[host, controller] = live;

        host.closeStreams(Stream::Mux);
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase(), ConnectionPhase::reconnecting(), 30000);
        const ConnectionPhase expected = how == 0   ? ConnectionPhase::disconnected()
                                         : how == 1 ? ConnectionPhase::connecting()
                                                    : ConnectionPhase::failed(u"no host"_s);
        if (how == 0)
            controller.disconnect();
        else if (how == 1)
            controller.markConnecting();
        else
            controller.fail(u"no host"_s);
        QVERIFY(waitPastInterval(kShortDelayMs));
        QCOMPARE(methodsThroughBarrier(host), (QStringList{u"host.describe"_s, kBarrierMethod}));
        QCOMPARE(controller.phase(), expected);
        // Nor does the stream that stayed open hand on what the old host says.
        QTRY_COMPARE_WITH_TIMEOUT(host.connectedCount(Stream::Host), 0, 30000);
    }

    void destroyedWhileDescribing()
    {
        SimHost host;
        QVERIFY(host.listen());
        host.setReply(u"host.describe"_s, Reply::never());
        auto controller = std::make_unique<ConnectionController>();
        const auto phases = recordPhases(*controller);
        controller->connectTo(host.baseUrl());
        QTRY_COMPARE_WITH_TIMEOUT(host.requests(u"host.describe"_s).size(), 1, 30000);
        controller.reset();
        // The aborted call is no failure to show: a controller going announces no phase.
        QCOMPARE(*phases, QList<ConnectionPhase>{ConnectionPhase::connecting()});
        // The abandoned call sends nothing more, and the event loop turns with the frame of
        // the describing task released.
        QCOMPARE(methodsThroughBarrier(host), (QStringList{u"host.describe"_s, kBarrierMethod}));
    }
    // A client of an attachment the connection has left (a host that was lost) never sends
    // again: not while the next attachment is being verified, not once that one is open. The
    // current attachment's client is answered.
    void clientOfALostAttachmentSendsNothing()
    {
        LiveConnection live;
        if (QTest::currentTestFailed())
            return;
        auto &[host, controller] = live;
        host.setReply(u"session.prompt"_s, Reply::value(JSONValue()));
        const WireClient lost = *controller.wire();
        QCOMPARE(promptOutcome(lost), u"answered"_s);

        // The reconnect's look at the host takes a while: its attachment is pending meanwhile.
        host.setReply(u"host.describe"_s, Reply::value(host.hostDescription()).delayed(400));
        host.closeStreams(Stream::Mux);
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase(), ConnectionPhase::connecting(), 30000);
        QCOMPARE(promptOutcome(lost), HostGate::refusalText());
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase(), ConnectionPhase::ready(), 30000);
        QCOMPARE(promptOutcome(lost), HostGate::refusalText());
        QCOMPARE(promptOutcome(*controller.wire()), u"answered"_s);
        QCOMPARE(host.requests(u"session.prompt"_s).size(), 2);
    }

    // Another user's process takes the port of a host that has gone: before the reconnect, or
    // just after the reconnect's look at the address. It hears nothing: not the reconnect, not
    // a prompt on the lost connection's wire nor on the current one; both fail with the gate's
    // text and the phase names the address.
    // clang-format off
    void lostHostsPortTakenByAnotherUserGetsNothing_data()
    {
        QTest::addColumn<bool>("afterTheCheck");
        QTest::newRow("before the reconnect") << false;
        QTest::newRow("just after the reconnect's check") << true;
    }
    // clang-format on

    void lostHostsPortTakenByAnotherUserGetsNothing()
    {
        QFETCH(bool, afterTheCheck);
        if (::geteuid() != 0)
            QSKIP("a listener of another user needs root to start: run as root to check that no request reaches it");
        NBDProcessManager process;
        SimHost host;
        QVERIFY(host.listen());
        const QUrl url = host.baseUrl();
        const quint16 port = quint16(url.port());
        const Foreign foreign = std::make_shared<std::optional<ForeignListener>>();
        ConnectionController controller;
        controller.setReconnectDelay(kShortDelayMs);
        controller.setAddressCheck([&process](QUrl address) { return process.reachesNoOtherUser(address, true); });
        controller.setConnectionCheck(&NBDProcessManager::isOwnConnection);
        connectLive(controller, host);
        if (afterTheCheck) {
            controller.setAddressCheck([&process, foreign, port](QUrl address) {
                return ownAddressThenListener(&process, address, foreign, port);
            });
        }
        const WireClient lost = *controller.wire();
        QVERIFY(promptOutcome(lost) != HostGate::refusalText()); // the user's own host is reached

        host.stop();
        if (!afterTheCheck)
            foreign->emplace(u"127.0.0.1"_s, port);
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase(),
                                  ConnectionPhase::failed(ConnectionController::refusedAddressMessage(url)), 30000);
        QVERIFY(!controller.holdsHost());
        QCOMPARE(promptOutcome(lost), HostGate::refusalText());
        QCOMPARE(promptOutcome(*controller.wire()), HostGate::refusalText());
        QVERIFY2(*foreign && (*foreign)->port() == port, "the listener of uid 65534 did not take the host's port");
        const std::optional<QByteArray> seen = (*foreign)->connectionsSoFar(QHostAddress(QHostAddress::LocalHost));
        QVERIFY(seen);
        QVERIFY2(ForeignListener::onlyUnusedConnections(*seen), seen->constData());
    }

    // A first connect to a port of this machine where another user's process listens: one that
    // starts just after the address was looked at, or one behind a name of the hosts file. A
    // prompt sent while the connect is under way waits for it and fails; the listener hears
    // nothing (at most connections closed unused).
    // clang-format off
    void firstConnectReachesNoOtherUser_data()
    {
        QTest::addColumn<bool>("byName");
        QTest::newRow("listener starts just after the check") << false;
        QTest::newRow("name of the hosts file") << true;
    }
    // clang-format on

    void firstConnectReachesNoOtherUser()
    {
        QFETCH(bool, byName);
        if (::geteuid() != 0)
            QSKIP("a listener of another user needs root to start: run as root to check that no request reaches it");
        const std::optional<QString> name = loopbackNameOfHostsFile();
        if (byName && !name)
            QSKIP("no loopback name in the hosts file, and no mount namespace (needs root) to add one");
        NBDProcessManager process;
        const Foreign foreign = std::make_shared<std::optional<ForeignListener>>();
        quint16 port = 0;
        {
            SimHost gone; // a port nobody listens on now
            QVERIFY(gone.listen());
            port = gone.port();
        }
        if (byName)
            foreign->emplace(u"0.0.0.0"_s, port);
        QUrl url;
        url.setScheme(u"http"_s);
        url.setHost(byName ? *name : u"127.0.0.1"_s);
        url.setPort(port);
        ConnectionController controller;
        controller.setAddressCheck([&process, foreign, port, byName](QUrl address) {
            return ownAddressThenListener(&process, address, byName ? nullptr : foreign, port);
        });
        controller.setConnectionCheck(&NBDProcessManager::isOwnConnection);
        controller.connectTo(url);
        QCOMPARE(promptOutcome(*controller.wire()), HostGate::refusalText());
        QTRY_COMPARE_WITH_TIMEOUT(controller.phase(),
                                  ConnectionPhase::failed(ConnectionController::refusedAddressMessage(url)), 30000);
        QVERIFY2(*foreign && (*foreign)->port() == port, "the listener of uid 65534 did not take the port");
        const std::optional<QByteArray> seen = (*foreign)->connectionsSoFar(QHostAddress(QHostAddress::LocalHost));
        QVERIFY(seen);
        QVERIFY2(ForeignListener::onlyUnusedConnections(*seen), seen->constData());
        // The listener that came after the check was connected to, and the connection refused;
        // the name's listener was refused by its address alone.
        QCOMPARE(seen->isEmpty(), byName);
    }
};

int main(int argc, char **argv)
{
    nbd::test::ensureLoopbackNameInHostsFile();
    QCoreApplication app(argc, argv);
    ConnectionControllerTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_connectioncontroller.moc"
