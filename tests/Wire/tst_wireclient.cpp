#include "AsyncTest.h"
#include "ObservableWaits.h"
#include "SimHost.h"
#include "TestCertificates.h"
#include "Connection/NBDProcessManager.h"
#include "Wire/EventStreamClient.h"
#include "Wire/WireClient.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslServer>
#include <QTcpServer>
#include <QTest>
#include <QThread>

#include <array>
#include <functional>
#include <random>

#include <unistd.h>

using namespace nbd;
using namespace nbd::sim;

namespace {

struct Named
{
    QString name;
    static Named fromJson(const JSONValue &v) { return Named{json::string(v, u"name")}; }
};

// Runs a task to completion and reports what it threw (empty when it succeeded).
template<class T>
QString failureOf(QCoro::Task<T> task, std::optional<T> *result = nullptr)
{
    try {
        if constexpr (std::is_void_v<T>) {
            test::waitFor(std::move(task));
        } else {
            auto v = test::waitFor(std::move(task));
            if (result)
                *result = std::move(v);
        }
        return QString();
    } catch (const CancellationError &) {
        return QStringLiteral("<cancelled>");
    } catch (const Error &e) {
        return e.description();
    }
}

QString failureOf(QCoro::Task<void> task)
{
    try {
        test::waitFor(std::move(task));
        return QString();
    } catch (const CancellationError &) {
        return QStringLiteral("<cancelled>");
    } catch (const Error &e) {
        return e.description();
    }
}

QByteArray envelope(const QByteArray &result)
{
    return QByteArray(R"({"type":"server-response","rpcId":"x","result":)") + result + '}';
}

// A connection check that accepts every connection: the requests then go on connections of
// their own, checked before anything is written (the transport of a host on this machine).
QCoro::Task<bool> acceptAnyConnection(SocketPair)
{
    co_return true;
}

// Whether the socket tables show a connection to `port` still established at this side.
bool establishedTo(quint16 port)
{
    const QByteArray remote = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &table : NBDProcessManager::readSocketTables())
        for (const QByteArray &line : table.split('\n')) {
            const QList<QByteArray> columns = line.simplified().split(' ');
            if (columns.size() > 3 && columns.at(2).endsWith(remote) && columns.at(3) == "01")
                return true;
        }
    return false;
}

// Accepts after `turns` passes of the event loop: the checks of connections made one after
// another then answer in any order, as the kernel's answers about them do.
QCoro::Task<bool> acceptAfterTurns(int turns)
{
    for (int i = 0; i < turns; ++i)
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    co_return true;
}

} // namespace

class TestWireClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every case runs on the pooled transport and on the checked one.
    void initTestCase_data();
    void init();
    void cleanup();

    void postsEnvelopeToMethodPath();
    void callErrors_data();
    void callErrors();
    void typedAndUntypedDiffer();
    void largeRepliesDecodeAsSmallOnes_data();
    void largeRepliesDecodeAsSmallOnes();
    void timeoutIsNotCancellation();
    void cancelDuringCall();
    void cancelDuringEndpointCall();
    void payloadThatCannotBeEncodedSendsNothing();
    void remoteEndpoints_data();
    void remoteEndpoints();
    void endpointResults();
    void respond_data();
    void respond();
    void respondRawNaNFailsBeforeSending();
    void exportQueryIsFullyEncoded();
    void exportFailures();
    void exportLimitIsInactivity();
    void sessionDestroyedMidCall();
    void answerCutShortIsALostConnection();
    void checkedConnectionsAreShared();
    void changesReachTheHostOnce();
    void changeAfterAnUnseenCloseGoesOnce_data();
    void changeAfterAnUnseenCloseGoesOnce();

    void streamFrames();
    void streamCancelClosesWith1001();
    void streamHostCloseEndsWithError();
    void streamRefusedPortEndsOnce();
    void streamUnknownPathIsRefused();
    void streamFramesKeepArrivalOrderAcrossSizes();
    void streamBurstIsHandedOnInOrder();
    void streamEndsAfterEveryEarlierFrame();
    void streamCancelledOrDeletedWhileDecodingDeliversNothingMore();
    void streamTextSplitInsideACharacter_data();
    void streamTextSplitInsideACharacter();
    void streamTextFragmentsAreCheckedWhole_data();
    void streamTextFragmentsAreCheckedWhole();
    void streamOverTls();
    void streamTextIsWellFormedUtf8();
    void streamLetGoHandsOnWhatItRead();

private:
    std::unique_ptr<SimHost> m_host;
    std::unique_ptr<WireSession> m_session;
    WireClient client() const { return WireClient(m_host->baseUrl(), m_session.get()); }
    QStringList methodsThroughBarrier() const { return test::methodsThroughBarrier(*m_host, client()); }
};

// clang-format off
void TestWireClient::initTestCase_data()
{
    QTest::addColumn<bool>("checked");
    QTest::newRow("pooled") << false;
    QTest::newRow("checked") << true;
}
// clang-format on

void TestWireClient::init()
{
    QFETCH_GLOBAL(bool, checked);
    m_host = std::make_unique<SimHost>();
    QVERIFY(m_host->listen(0));
    m_session = std::make_unique<WireSession>();
    if (checked)
        m_session->setConnectionCheck(&acceptAnyConnection);
}

void TestWireClient::cleanup()
{
    m_session.reset();
    m_host.reset();
}

void TestWireClient::postsEnvelopeToMethodPath()
{
    m_host->setReply(QStringLiteral("session.list"), Reply::value(JSONValue::object({{QStringLiteral("n"), 1}})));
    const JSONValue payload = JSONValue::object({{QStringLiteral("limit"), 5}});
    std::optional<JSONValue> v;
    QCOMPARE(failureOf(client().call(QStringLiteral("session.list"), payload), &v), QString());
    QCOMPARE(*v, JSONValue::object({{QStringLiteral("n"), 1}}));
    QCOMPARE(failureOf(client().call(QStringLiteral("session.list"), payload)), QString());

    const auto log = m_host->requests(QStringLiteral("session.list"));
    QCOMPARE(log.size(), 2);
    QCOMPARE(log[0].httpMethod, QStringLiteral("POST"));
    QCOMPARE(log[0].path, QStringLiteral("/api/session.list"));
    QCOMPARE(log[0].headers.value("content-type"), QByteArray("application/json"));
    QCOMPARE(log[0].body[u"type"]->string(), std::optional<QString>(QStringLiteral("client-request")));
    QCOMPARE(log[0].body[u"method"]->string(), std::optional<QString>(QStringLiteral("session.list")));
    QCOMPARE(log[0].payload, payload);
    // Fresh lower-case UUIDs per call.
    QCOMPARE(log[0].rpcId.size(), 36);
    QCOMPARE(log[0].rpcId, log[0].rpcId.toLower());
    QVERIFY(log[0].rpcId != log[1].rpcId);
}

// clang-format off
void TestWireClient::callErrors_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QString>("expected");
    const QByteArray errorEnvelope =
        envelope(R"({"ok":false,"error":{"code":"E","message":"m","details":null}})");
    QTest::newRow("500 with error envelope") << Reply::status(500, errorEnvelope)
                                             << QStringLiteral("session.list failed with HTTP 500");
    QTest::newRow("204") << Reply::status(204) << QStringLiteral("session.list failed with HTTP 204");
    QTest::newRow("201 with body") << Reply::status(201, envelope(R"({"ok":true,"value":1})"))
                                   << QStringLiteral("session.list failed with HTTP 201");
    QTest::newRow("not json") << Reply::raw("not json") << QStringLiteral("malformed server response for session.list");
    QTest::newRow("no ok") << Reply::raw(envelope(R"({"value":1})"))
                           << QStringLiteral("malformed server response for session.list");
    QTest::newRow("host error wins over value") << Reply::raw(envelope(
        R"({"ok":true,"value":{"name":"n"},"error":{"code":"E","message":"m","details":{"x":1}}})")) << QStringLiteral("E: m");
    // A typed value of the wrong shape fails the whole reply before its error is read.
    QTest::newRow("wrong-shaped value beside an error") << Reply::raw(envelope(
        R"({"ok":true,"value":1,"error":{"code":"E","message":"m","details":null}})")) << QStringLiteral("E: m|malformed server response for session.list");
    QTest::newRow("host error") << Reply::error(QStringLiteral("not_found"), QStringLiteral("没有这个会话"))
                                << QStringLiteral("not_found: 没有这个会话");
    QTest::newRow("dropped connection") << Reply::drop() << QStringLiteral("network error calling session.list: ");
}
// clang-format on

void TestWireClient::callErrors()
{
    QFETCH(Reply, reply);
    QFETCH(QString, expected);
    m_host->setReply(QStringLiteral("session.list"), reply);
    const QString untyped = failureOf(client().call(QStringLiteral("session.list"), JSONValue::emptyObject()));
    const QString typed = failureOf(client().call<Named>(QStringLiteral("session.list"), JSONValue::emptyObject()));
    if (expected.contains(u'|')) {
        QCOMPARE(untyped, expected.section(u'|', 0, 0));
        QCOMPARE(typed, expected.section(u'|', 1, 1));
    } else if (expected.endsWith(u' ')) {
        QVERIFY2(untyped.startsWith(expected) && untyped.size() > expected.size(), qPrintable(untyped));
        QVERIFY2(typed.startsWith(expected), qPrintable(typed));
    } else {
        QCOMPARE(untyped, expected);
        QCOMPARE(typed, expected);
    }
}

void TestWireClient::typedAndUntypedDiffer()
{
    // A result with only "ok": null for an untyped call, malformed for a typed one.
    m_host->setReply(QStringLiteral("session.list"), Reply::raw(envelope(R"({"ok":true})")));
    std::optional<JSONValue> v;
    QCOMPARE(failureOf(client().call(QStringLiteral("session.list"), JSONValue()), &v), QString());
    QVERIFY(v->isNull());
    QCOMPARE(failureOf(client().call<Named>(QStringLiteral("session.list"), JSONValue())),
             QStringLiteral("malformed server response for session.list"));

    // A value of the wrong shape is malformed, and keeps the decoder's error underneath.
    m_host->setReply(QStringLiteral("session.list"), Reply::value(JSONValue::object({{QStringLiteral("name"), 3}})));
    try {
        test::waitFor(client().call<Named>(QStringLiteral("session.list"), JSONValue()));
        QFAIL("expected a malformed reply");
    } catch (const WireTransportError &e) {
        QCOMPARE(e.description(), QStringLiteral("malformed server response for session.list"));
        QVERIFY(e.underlyingDescription().contains(QStringLiteral("name")));
    }
    m_host->setReply(QStringLiteral("session.list"),
                     Reply::value(JSONValue::object({{QStringLiteral("name"), QStringLiteral("会话")}})));
    std::optional<Named> named;
    QCOMPARE(failureOf(client().call<Named>(QStringLiteral("session.list"), JSONValue()), &named), QString());
    QCOMPARE(named->name, QStringLiteral("会话"));
}

// clang-format off
void TestWireClient::largeRepliesDecodeAsSmallOnes_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("untyped");
    QTest::addColumn<QString>("typed");
    const QString malformed = QStringLiteral("malformed server response for session.list");
    QTest::newRow("value") << envelope(R"({"ok":true,"value":{"name":"会话"}})") << QString() << QString();
    QTest::newRow("not json") << QByteArray("{\"type\":") << malformed << malformed;
    QTest::newRow("no ok") << envelope(R"({"value":1})") << malformed << malformed;
    QTest::newRow("host error") << envelope(R"({"ok":false,"error":{"code":"E","message":"m","details":null}})")
                                << QStringLiteral("E: m") << QStringLiteral("E: m");
    QTest::newRow("wrong-shaped value beside an error")
        << envelope(R"({"ok":true,"value":1,"error":{"code":"E","message":"m","details":null}})") << QStringLiteral("E: m")
        << malformed;
}
// clang-format on

// A reply body past the size decoded on the spot is decoded on a decoding thread: the same
// value or the same error text either way, typed, untyped or from a remote endpoint.
void TestWireClient::largeRepliesDecodeAsSmallOnes()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, untyped);
    QFETCH(QString, typed);
    const QString ep = QStringLiteral("commands/execute");
    for (const qsizetype padding : {qsizetype(0), WireClient::kDecodedHere + 1}) {
        const QByteArray padded = body + QByteArray(padding, ' ');
        m_host->setReply(QStringLiteral("session.list"), Reply::raw(padded));
        m_host->setReply(ep, Reply::raw(padded));
        std::optional<JSONValue> value;
        QCOMPARE(failureOf(client().call(QStringLiteral("session.list"), JSONValue()), &value), untyped);
        std::optional<Named> named;
        QCOMPARE(failureOf(client().call<Named>(QStringLiteral("session.list"), JSONValue()), &named), typed);
        std::optional<JSONValue> remote;
        const QString remoteFailure = failureOf(client().callRemote<JSONValue>(ep, JSONValue()), &remote);
        if (untyped.isEmpty()) {
            QCOMPARE(value->find(u"name")->string(), std::optional<QString>(QStringLiteral("会话")));
            QCOMPARE(named->name, QStringLiteral("会话"));
            QCOMPARE(*remote, *value);
        } else {
            QVERIFY(!remoteFailure.isEmpty());
        }
    }
}

void TestWireClient::timeoutIsNotCancellation()
{
    m_host->setReply(QStringLiteral("host.describe"), Reply::never());
    m_session->setRequestTimeout(150);
    const QString f = failureOf(client().call(QStringLiteral("host.describe"), JSONValue::emptyObject()));
    QCOMPARE(f, QStringLiteral("network error calling host.describe: The request timed out."));

    m_session->setRequestTimeout(0);
    m_session->setResourceTimeout(150);
    const QString g = failureOf(client().call(QStringLiteral("host.describe"), JSONValue::emptyObject()));
    QCOMPARE(g, QStringLiteral("network error calling host.describe: The request timed out."));
}

void TestWireClient::cancelDuringCall()
{
    m_host->setReply(QStringLiteral("session.list"), Reply::never());
    CancelToken token;
    QTimer::singleShot(50, [token] { token.cancel(); });
    QCOMPARE(failureOf(client().call(QStringLiteral("session.list"), JSONValue(), token)),
             QStringLiteral("<cancelled>"));
    // A token cancelled beforehand sends nothing.
    m_host->clearRequests();
    QCOMPARE(failureOf(client().call<Named>(QStringLiteral("session.list"), JSONValue(), token)),
             QStringLiteral("<cancelled>"));
    QCOMPARE(methodsThroughBarrier(), QStringList{QStringLiteral("test.barrier")});
}

void TestWireClient::cancelDuringEndpointCall()
{
    m_host->setReply(QStringLiteral("pluginInventory/list"), Reply::never());
    CancelToken token;
    QTimer::singleShot(50, [token] { token.cancel(); });
    QCOMPARE(failureOf(client().callRemote<JSONValue>(QStringLiteral("pluginInventory/list"), JSONValue(), token)),
             QStringLiteral("network error calling Remote pluginInventory/list: cancelled"));
}

void TestWireClient::payloadThatCannotBeEncodedSendsNothing()
{
    const JSONValue bad = JSONValue::object({{QStringLiteral("x"), std::numeric_limits<double>::infinity()}});
    QVERIFY_THROWS_EXCEPTION(EncodingError, test::waitFor(client().call(QStringLiteral("session.list"), bad)));
    QVERIFY_THROWS_EXCEPTION(EncodingError, test::waitFor(client().callRemote<JSONValue>(QStringLiteral("a/b"), bad)));
    QCOMPARE(methodsThroughBarrier(), QStringList{QStringLiteral("test.barrier")});
}

// clang-format off
void TestWireClient::remoteEndpoints_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<bool>("valid");
    QTest::newRow("two words") << QStringLiteral("pluginInventory/list") << true;
    QTest::newRow("one word") << QStringLiteral("x") << false;
    QTest::newRow("leading slash") << QStringLiteral("/a/b") << false;
    QTest::newRow("leading slash one word") << QStringLiteral("/a") << false;
    QTest::newRow("trailing slash") << QStringLiteral("a/") << false;
    QTest::newRow("doubled slash") << QStringLiteral("a//b") << false;
    QTest::newRow("three words") << QStringLiteral("a/b/c") << false;
    QTest::newRow("empty") << QString() << false;
}
// clang-format on

void TestWireClient::remoteEndpoints()
{
    QFETCH(QString, endpoint);
    QFETCH(bool, valid);
    if (!valid) {
        try {
            client().remoteURL(endpoint);
            QFAIL("expected a rejection");
        } catch (const WireTransportError &e) {
            QCOMPARE(e.description(), QStringLiteral("invalid Remote endpoint: ") + endpoint);
        }
        QCOMPARE(failureOf(client().callRemote<JSONValue>(endpoint, JSONValue())),
                 QStringLiteral("invalid Remote endpoint: ") + endpoint);
        QCOMPARE(methodsThroughBarrier(), QStringList{QStringLiteral("test.barrier")});
        return;
    }
    QCOMPARE(client().remoteURL(endpoint).path(), QStringLiteral("/api/") + endpoint);
    // A base ending in "/" still gives one "/".
    WireClient slashed(QUrl(m_host->baseUrl().toString() + u'/'), m_session.get());
    QCOMPARE(slashed.remoteURL(endpoint).path(), QStringLiteral("/api/") + endpoint);
}

void TestWireClient::endpointResults()
{
    const QString ep = QStringLiteral("commands/execute");
    // No value: an optional result gives nothing, a required one the decoder's error.
    m_host->setReply(ep, Reply::raw(envelope(R"({"ok":true})")));
    std::optional<std::optional<Named>> none;
    QCOMPARE(failureOf(client().callRemote<std::optional<Named>>(ep, JSONValue::array({1})), &none), QString());
    QVERIFY(none.has_value() && !none->has_value());
    const QString req = failureOf(client().callRemote<Named>(ep, JSONValue()));
    QVERIFY(!req.isEmpty() && !req.startsWith(QStringLiteral("malformed")));
    // Arguments are carried under "args", null included; the method is the endpoint itself.
    const auto log = m_host->requests(ep);
    QCOMPARE(log.size(), 2);
    QCOMPARE(log[0].path, QStringLiteral("/api/commands/execute"));
    QCOMPARE(log[0].payload, JSONValue::object({{QStringLiteral("args"), JSONValue::array({1})}}));
    QCOMPARE(log[1].payload, JSONValue::object({{QStringLiteral("args"), JSONValue()}}));
    QCOMPARE(log[0].body[u"method"]->string(), std::optional<QString>(ep));
    // Non-JSON body: the decoder's own error, not "malformed".
    m_host->setReply(ep, Reply::raw("garbage"));
    const QString garbage = failureOf(client().callRemote<JSONValue>(ep, JSONValue()));
    QVERIFY(garbage.startsWith(QStringLiteral("invalid JSON")));
    m_host->setReply(ep, Reply::status(503));
    QCOMPARE(failureOf(client().callRemote<JSONValue>(ep, JSONValue())),
             QStringLiteral("Remote commands/execute failed with HTTP 503"));
    m_host->setReply(ep, Reply::error(QStringLiteral("E"), QStringLiteral("m")));
    QCOMPARE(failureOf(client().callRemote<JSONValue>(ep, JSONValue())), QStringLiteral("E: m"));
}

// clang-format off
void TestWireClient::respond_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QString>("expected");
    QTest::newRow("accepted") << Reply::raw(R"({"accepted":true})") << QString();
    QTest::newRow("empty object") << Reply::raw("{}") << QString();
    QTest::newRow("accepted as string") << Reply::raw(R"({"accepted":"no"})") << QString();
    QTest::newRow("rejected with reason") << Reply::raw(R"({"accepted":false,"reason":"expired"})")
                                          << QStringLiteral("respond rejected: expired");
    QTest::newRow("rejected without reason") << Reply::raw(R"({"accepted":false})")
                                             << QStringLiteral("respond rejected: unknown");
    QTest::newRow("rejected numeric reason") << Reply::raw(R"({"accepted":false,"reason":7})")
                                             << QStringLiteral("respond rejected: unknown");
    QTest::newRow("empty body") << Reply::raw("") << QStringLiteral("*");
    QTest::newRow("array body") << Reply::raw("[]") << QStringLiteral("*");
    QTest::newRow("http 500") << Reply::status(500, "{}") << QStringLiteral("respond failed with HTTP 500");
}
// clang-format on

void TestWireClient::respond()
{
    QFETCH(Reply, reply);
    QFETCH(QString, expected);
    m_host->setReply(QStringLiteral("respond"), reply);
    const QString f =
        failureOf(client().respond(QStringLiteral("req-1"),
                                   JSONValue::object({{QStringLiteral("outcome"), QStringLiteral("allowed-once")}})));
    if (expected == u"*")
        QVERIFY2(!f.isEmpty() && !f.startsWith(QStringLiteral("respond")), qPrintable(f));
    else
        QCOMPARE(f, expected);
    const auto log = m_host->requests(QStringLiteral("respond"));
    QCOMPARE(log.size(), 1);
    QCOMPARE(log[0].path, QStringLiteral("/api/respond"));
    QCOMPARE(
        log[0].body,
        parseJSON(
            R"({"type":"client-response","rpcId":"req-1","result":{"ok":true,"value":{"outcome":"allowed-once"}}})"));
}

void TestWireClient::respondRawNaNFailsBeforeSending()
{
    const JSONValue bad = JSONValue::object({{QStringLiteral("v"), std::numeric_limits<double>::quiet_NaN()}});
    QVERIFY_THROWS_EXCEPTION(EncodingError, test::waitFor(client().respondRaw(bad)));
    QVERIFY_THROWS_EXCEPTION(EncodingError, test::waitFor(client().respond(QStringLiteral("r"), bad)));
    QCOMPARE(methodsThroughBarrier(), QStringList{QStringLiteral("test.barrier")});
}

void TestWireClient::exportQueryIsFullyEncoded()
{
    const QString id = QStringLiteral("a+b&c=d#e f/中");
    m_host->setExport(id, QByteArray("PK\x03\x04zip"));
    std::optional<QByteArray> bytes;
    QCOMPARE(failureOf(client().downloadSessionLog(id), &bytes), QString());
    QCOMPARE(*bytes, QByteArray("PK\x03\x04zip"));
    const auto log = m_host->requests(QStringLiteral("session.export"));
    QCOMPARE(log.size(), 1);
    QCOMPARE(log[0].httpMethod, QStringLiteral("GET"));
    QCOMPARE(log[0].path, QStringLiteral("/api/session.export"));
    QVERIFY2(log[0].query.startsWith(QStringLiteral("sessionId=")) && !log[0].query.contains(u'&'),
             qPrintable(log[0].query));
    QVERIFY(log[0].query.contains(QStringLiteral("%2B")));
}

void TestWireClient::exportFailures()
{
    QCOMPARE(failureOf(client().downloadSessionLog(QStringLiteral("missing"))),
             QStringLiteral("session.export failed with HTTP 404"));
}

// The download has the same limit as calls, measured as time without data, and its caller
// can cancel it.
void TestWireClient::exportLimitIsInactivity()
{
    m_session->setTransferIdleTimeout(400);
    auto download = [this](CancelToken cancel = {}) -> QString {
        try {
            test::waitFor(client().downloadSessionLog(QStringLiteral("s1"), cancel), 10000);
            return QString();
        } catch (const test::WaitTimedOut &) {
            return QStringLiteral("<still waiting>");
        } catch (const CancellationError &) {
            return QStringLiteral("<cancelled>");
        } catch (const Error &e) {
            return e.description();
        }
    };

    m_host->setReply(QStringLiteral("session.export"), Reply::never());
    QCOMPARE(download(), QStringLiteral("The request timed out."));

    // Twelve pieces 150 ms apart: far longer than the limit in all, never silent that long.
    QByteArray archive("PK\x03\x04");
    for (int i = 0; i < 4000; ++i)
        archive.append(char('a' + i % 26));
    m_host->setReply(QStringLiteral("session.export"), Reply::raw(archive).trickled(12, 150));
    std::optional<QByteArray> bytes;
    QCOMPARE(failureOf(client().downloadSessionLog(QStringLiteral("s1")), &bytes), QString());
    QCOMPARE(*bytes, archive);

    // A transfer that stalls half-way is cut.
    m_host->setReply(QStringLiteral("session.export"), Reply::raw(archive).trickled(2, 2000));
    QCOMPARE(download(), QStringLiteral("The request timed out."));

    m_session->setTransferIdleTimeout(WireSession::kDefaultTransferIdleTimeoutMs);
    m_host->setReply(QStringLiteral("session.export"), Reply::never());
    CancelToken token;
    QTimer::singleShot(100, [token] { token.cancel(); });
    QCOMPARE(download(token), QStringLiteral("<cancelled>"));
}

void TestWireClient::sessionDestroyedMidCall()
{
    // Destroying the session resumes the waiting call instead of leaking it.
    m_host->setReply(QStringLiteral("session.list"), Reply::never());
    QString outcome = QStringLiteral("pending");
    auto task = [](WireClient c, QString *out) -> QCoro::Task<void> {
        try {
            co_await c.call(QStringLiteral("session.list"), JSONValue());
            *out = QStringLiteral("ok");
        } catch (const CancellationError &) {
            *out = QStringLiteral("cancelled");
        } catch (const Error &e) {
            *out = e.description();
        }
    };
    task(client(), &outcome);
    // The call is out and waiting for the answer.
    QTRY_COMPARE(m_host->requests(QStringLiteral("session.list")).size(), 1);
    QCOMPARE(outcome, QStringLiteral("pending"));
    m_session.reset();
    QCOMPARE(outcome, QStringLiteral("cancelled"));
    // A client whose session is gone fails at once.
    WireClient orphan(m_host->baseUrl(), nullptr);
    QCOMPARE(failureOf(orphan.call(QStringLiteral("session.list"), JSONValue())), QStringLiteral("<cancelled>"));
}

// ---- event streams -------------------------------------------------------------------

namespace {

struct StreamRecorder
{
    explicit StreamRecorder(EventStream *s)
        : stream(s)
    {
        QObject::connect(s, &EventStream::opened, s, [this] { ++openings; });
        QObject::connect(s, &EventStream::frameReceived, s, [this](const ServerRequest &f) { frames.push_back(f); });
        QObject::connect(s, &EventStream::ended, s, [this](const std::optional<QString> &e) {
            ++endings;
            error = e;
        });
    }
    EventStream *stream;
    std::vector<ServerRequest> frames;
    int openings = 0;
    int endings = 0;
    std::optional<QString> error;
};

} // namespace

void TestWireClient::streamFrames()
{
    std::unique_ptr<EventStream> s(EventStreamClient().frames(m_host->streamUrl(Stream::Mux)));
    StreamRecorder rec(s.get());
    QTRY_COMPARE(m_host->connectedCount(Stream::Mux), 1);
    const QByteArray good = R"({"type":"server-request","rpcId":"r1","method":"session/event","payload":{}})";
    m_host->pushText(Stream::Mux, good);
    m_host->pushBinary(Stream::Mux, good);
    m_host->pushText(Stream::Mux, "not json");
    m_host->pushText(Stream::Mux, R"({"type":"server-request","rpcId":"r2","method":"m"})"); // no payload
    m_host->pushText(Stream::Mux, R"({"type":"other","rpcId":"r3","method":"m","payload":null})");
    m_host->pushFrame(Stream::Mux, QStringLiteral("approval/requested"),
                      JSONValue::object({{QStringLiteral("k"), QStringLiteral("值")}}), QStringLiteral("r4"));
    QTRY_COMPARE(rec.frames.size(), size_t(4));
    QCOMPARE(rec.frames[0].method, QStringLiteral("session/event"));
    QCOMPARE(rec.frames[1].rpcId, QStringLiteral("r1"));
    QCOMPARE(rec.frames[2].type, QStringLiteral("other"));
    QVERIFY(rec.frames[2].payload.isNull());
    QCOMPARE(rec.frames[3].rpcId, QStringLiteral("r4"));
    QCOMPARE(*rec.frames[3].payload[u"k"]->string(), QStringLiteral("值"));
    QCOMPARE(s->droppedMessages(), 2);
    QCOMPARE(rec.endings, 0);
    QCOMPARE(m_host->messagesFromClients(), 0);
}

void TestWireClient::streamCancelClosesWith1001()
{
    std::unique_ptr<EventStream> s(EventStreamClient().frames(m_host->streamUrl(Stream::Host)));
    StreamRecorder rec(s.get());
    // A second stream on the same path shows when a frame pushed after the end has come in.
    std::unique_ptr<EventStream> witness(EventStreamClient().frames(m_host->streamUrl(Stream::Host)));
    StreamRecorder seen(witness.get());
    // One let go at once, without a cancel: its socket goes with it, so its close frame must
    // be in the connection before it does.
    std::unique_ptr<EventStream> dropped(EventStreamClient().frames(m_host->streamUrl(Stream::Mux)));
    StreamRecorder droppedRec(dropped.get());
    // Cancelled once the client itself has read the host's answer to the upgrade: only an open
    // stream has a closing handshake to make.
    QTRY_COMPARE(rec.openings, 1);
    QTRY_COMPARE(seen.openings, 1);
    QTRY_COMPARE(droppedRec.openings, 1);
    QTRY_COMPARE(m_host->connectedCount(Stream::Host), 2);
    s->cancel();
    QCOMPARE(rec.endings, 1);
    QVERIFY(!rec.error.has_value());
    QTRY_COMPARE(m_host->clientCloseCodes(Stream::Host), QList<int>{1001});
    dropped.reset();
    QTRY_COMPARE(m_host->clientCloseCodes(Stream::Mux), QList<int>{1001});
    // Nothing after the end.
    m_host->pushFrame(Stream::Host, QStringLiteral("m"), JSONValue());
    QTRY_COMPARE(seen.frames.size(), size_t(1));
    QCOMPARE(rec.frames.size(), size_t(0));
    QCOMPARE(rec.endings, 1);
    QCOMPARE(m_host->messagesFromClients(), 0);
}

void TestWireClient::streamHostCloseEndsWithError()
{
    std::unique_ptr<EventStream> s(EventStreamClient().frames(m_host->streamUrl(Stream::Mux)));
    StreamRecorder rec(s.get());
    QTRY_COMPARE(m_host->connectedCount(Stream::Mux), 1);
    m_host->closeStreams(Stream::Mux);
    QTRY_COMPARE(rec.endings, 1);
    QVERIFY(rec.error.has_value());
    QVERIFY(!rec.error->isEmpty());

    std::unique_ptr<EventStream> t(EventStreamClient().frames(m_host->streamUrl(Stream::Mux)));
    StreamRecorder rec2(t.get());
    QTRY_COMPARE(m_host->connectedCount(Stream::Mux), 1);
    m_host->abortStreams(Stream::Mux);
    QTRY_COMPARE(rec2.endings, 1);
    QVERIFY(rec2.error.has_value());
    // A late second error report of the first socket has come by now: the second stream
    // connected and ended after it.
    QCOMPARE(rec.endings, 1);
}

void TestWireClient::streamRefusedPortEndsOnce()
{
    const QUrl url = m_host->streamUrl(Stream::Mux);
    m_host->stop();
    std::unique_ptr<EventStream> s(EventStreamClient().frames(url));
    StreamRecorder rec(s.get());
    QTRY_COMPARE(rec.endings, 1);
    QVERIFY(rec.error.has_value());
    // A second refused stream, started after the first one ended, ends after any late report
    // of the first one's socket.
    std::unique_ptr<EventStream> later(EventStreamClient().frames(url));
    StreamRecorder laterRec(later.get());
    QTRY_COMPARE(laterRec.endings, 1);
    QCOMPARE(rec.endings, 1);
    QVERIFY(s->hasEnded());
}

void TestWireClient::streamUnknownPathIsRefused()
{
    QUrl url = m_host->streamUrl(Stream::Mux);
    url.setPath(QStringLiteral("/api/events.other"));
    std::unique_ptr<EventStream> s(EventStreamClient().frames(url));
    StreamRecorder rec(s.get());
    QTRY_COMPARE(rec.endings, 1);
    QVERIFY(rec.error.has_value());
    QCOMPARE(rec.frames.size(), size_t(0));
}

namespace {

// A frame whose payload carries `size` characters of text, numbered by its rpcId.
QByteArray numberedFrame(int n, int size)
{
    return R"({"type":"server-request","rpcId":")" + QByteArray::number(n) + R"(","method":"m","payload":{"text":")"
           + QByteArray(size, 'x') + R"("}})";
}

} // namespace

void TestWireClient::streamFramesKeepArrivalOrderAcrossSizes()
{
    std::unique_ptr<EventStream> s(EventStreamClient().frames(m_host->streamUrl(Stream::Mux)));
    StreamRecorder rec(s.get());
    QTRY_COMPARE(m_host->connectedCount(Stream::Mux), 1);
    // Large frames take longer to decode than the small ones after them; garbage between.
    constexpr int kFrames = 60;
    for (int n = 0; n < kFrames; ++n) {
        const int size = n % 5 == 0 ? 2 * 1024 * 1024 : n % 3;
        if (n % 2)
            m_host->pushBinary(Stream::Mux, numberedFrame(n, size));
        else
            m_host->pushText(Stream::Mux, numberedFrame(n, size));
        if (n % 7 == 0)
            m_host->pushText(Stream::Mux, "{\"truncated\":");
    }
    QTRY_COMPARE_WITH_TIMEOUT(rec.frames.size(), size_t(kFrames), 30000);
    for (int n = 0; n < kFrames; ++n) {
        QCOMPARE(rec.frames[size_t(n)].rpcId, QString::number(n));
        QCOMPARE(rec.frames[size_t(n)].payload[u"text"]->string()->size(), n % 5 == 0 ? 2 * 1024 * 1024 : n % 3);
    }
    QCOMPARE(s->droppedMessages(), (kFrames + 6) / 7);
    QCOMPARE(rec.endings, 0);
}

// A burst of frames is handed on over several event-loop turns, in arrival order, and the
// end that follows it comes after the last of them.
void TestWireClient::streamBurstIsHandedOnInOrder()
{
    std::unique_ptr<EventStream> s(EventStreamClient().frames(m_host->streamUrl(Stream::Mux)));
    StreamRecorder rec(s.get());
    size_t framesAtEnd = 0;
    QObject::connect(s.get(), &EventStream::ended, s.get(), [&] { framesAtEnd = rec.frames.size(); });
    QTRY_COMPARE(m_host->connectedCount(Stream::Mux), 1);
    constexpr int kFrames = 30000;
    for (int n = 0; n < kFrames; ++n)
        m_host->pushText(Stream::Mux, numberedFrame(n, n % 4));
    m_host->closeStreams(Stream::Mux);
    QTRY_COMPARE_WITH_TIMEOUT(rec.endings, 1, 60000);
    QCOMPARE(framesAtEnd, size_t(kFrames));
    for (int n = 0; n < kFrames; ++n)
        QCOMPARE(rec.frames[size_t(n)].rpcId, QString::number(n));
}

void TestWireClient::streamEndsAfterEveryEarlierFrame()
{
    std::unique_ptr<EventStream> s(EventStreamClient().frames(m_host->streamUrl(Stream::Mux)));
    StreamRecorder rec(s.get());
    size_t framesAtEnd = 0;
    QObject::connect(s.get(), &EventStream::ended, s.get(), [&] { framesAtEnd = rec.frames.size(); });
    QTRY_COMPARE(m_host->connectedCount(Stream::Mux), 1);
    for (int n = 0; n < 10; ++n)
        m_host->pushText(Stream::Mux, numberedFrame(n, 1024 * 1024));
    m_host->closeStreams(Stream::Mux);
    QTRY_COMPARE_WITH_TIMEOUT(rec.endings, 1, 30000);
    QVERIFY(rec.error.has_value());
    QCOMPARE(framesAtEnd, size_t(10));
    QCOMPARE(rec.frames.back().rpcId, QStringLiteral("9"));
    QVERIFY(s->hasEnded());
}

void TestWireClient::streamCancelledOrDeletedWhileDecodingDeliversNothingMore()
{
    // Frames large enough that more of them arrive while the first is decoded: the batch
    // behind it is being decoded when the first frame's receiver acts. A second stream on the
    // same path gets the same frames, decoded beside the first one's, and then one more: once
    // it has that one, the first stream's decoding has long ended and whatever it would still
    // deliver has been delivered.
    constexpr int kFrames = 20;
    auto pushFramesThenMarker = [this](int size, const std::function<bool()> &ended) {
        for (int n = 0; n < kFrames; ++n)
            m_host->pushText(Stream::Mux, numberedFrame(n, size));
        QTRY_VERIFY(ended());
        m_host->pushText(Stream::Mux, numberedFrame(kFrames, 0));
    };
    {
        std::unique_ptr<EventStream> s(EventStreamClient().frames(m_host->streamUrl(Stream::Mux)));
        StreamRecorder rec(s.get());
        std::unique_ptr<EventStream> witness(EventStreamClient().frames(m_host->streamUrl(Stream::Mux)));
        StreamRecorder seen(witness.get());
        size_t framesAtCancel = 0;
        // The first frame cancels the stream; the frames decoded behind it are dropped.
        QObject::connect(s.get(), &EventStream::frameReceived, s.get(), [&] {
            if (!s->hasEnded()) {
                framesAtCancel = rec.frames.size();
                s->cancel();
            }
        });
        QTRY_COMPARE(m_host->connectedCount(Stream::Mux), 2);
        pushFramesThenMarker(512 * 1024, [&] { return rec.endings == 1; });
        QTRY_COMPARE_WITH_TIMEOUT(seen.frames.size(), size_t(kFrames + 1), 30000);
        QVERIFY(!rec.error.has_value());
        QCOMPARE(framesAtCancel, size_t(1));
        QCOMPARE(rec.frames.size(), framesAtCancel);
        QCOMPARE(rec.endings, 1);
        witness.reset();
        QTRY_COMPARE(m_host->connectedCount(Stream::Mux), 0);
    }
    {
        // A receiver deletes the stream from its frame handler while more are being decoded.
        auto *s = EventStreamClient().frames(m_host->streamUrl(Stream::Mux));
        QPointer<EventStream> guard(s);
        int received = 0;
        QObject::connect(s, &EventStream::frameReceived, s, [&] {
            ++received;
            delete guard.data();
        });
        std::unique_ptr<EventStream> witness(EventStreamClient().frames(m_host->streamUrl(Stream::Mux)));
        StreamRecorder seen(witness.get());
        QTRY_COMPARE(m_host->connectedCount(Stream::Mux), 2);
        pushFramesThenMarker(256 * 1024, [&] { return guard.isNull(); });
        QTRY_COMPARE_WITH_TIMEOUT(seen.frames.size(), size_t(kFrames + 1), 30000);
        QCOMPARE(received, 1);
    }
}

namespace {

// Answers every request, once it is in whole, with `answer` as it is, and then closes the
// connection.
class RawReplyHost : public QTcpServer
{
public:
    explicit RawReplyHost(QByteArray reply)
        : m_answer(std::move(reply))
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answerOnce(socket); });
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(serverPort())); }

private:
    void answerOnce(QTcpSocket *socket)
    {
        const QByteArray in = socket->property("in").toByteArray() + socket->readAll();
        socket->setProperty("in", in);
        static const QRegularExpression length(QStringLiteral("content-length:\\s*(\\d+)"),
                                               QRegularExpression::CaseInsensitiveOption);
        const qsizetype head = in.indexOf("\r\n\r\n");
        if (head < 0 || socket->property("answered").toBool())
            return;
        const QRegularExpressionMatch match = length.match(QString::fromLatin1(in.left(head)));
        if (in.size() < head + 4 + (match.hasMatch() ? match.captured(1).toLongLong() : 0))
            return;
        socket->setProperty("answered", true);
        socket->write(m_answer);
        socket->disconnectFromHost();
    }

    QByteArray m_answer;
};

// How a call ended: "answered", "lost" (the connection failed), or the error's text.
QString callEnding(const WireClient &client)
{
    try {
        test::waitFor(client.call(QStringLiteral("m"), JSONValue::emptyObject()));
        return QStringLiteral("answered");
    } catch (const Error &e) {
        return e.description().startsWith(QStringLiteral("network error calling m: ")) ? QStringLiteral("lost")
                                                                                       : e.description();
    }
}

} // namespace

// An answer whose connection closes before the body the head announced is all there (by its
// length, or by its chunks) is a lost connection: never taken as the answer, also where only
// padding after a whole value is missing, and never read as a malformed one. The pooled
// transport leaves chunked bodies to QNetworkAccessManager, which takes one cut short for a
// whole one: only the checked transport is held to the chunked form.
void TestWireClient::answerCutShortIsALostConnection()
{
    QFETCH_GLOBAL(bool, checked);
    for (quint32 seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        const QByteArray value =
            envelope("{\"ok\":true,\"value\":{\"name\":\"" + QByteArray(int(random() % 3000), 'n') + "\"}}");
        const QByteArray body = value + QByteArray(1 + int(random() % 64), ' ');
        const bool chunked = random() % 2 && checked;
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
        QByteArray payload;
        qsizetype lastData = 0; // where the last chunk of data ends
        if (chunked) {
            head += "Transfer-Encoding: chunked\r\n\r\n";
            for (qsizetype at = 0; at < body.size();) {
                const qsizetype size = std::min<qsizetype>(body.size() - at, 1 + random() % 700);
                payload += QByteArray::number(size, 16) + "\r\n" + body.mid(at, size) + "\r\n";
                at += size;
            }
            lastData = payload.size();
            payload += "0\r\n\r\n";
        } else {
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
            payload = body;
        }
        // Anywhere before the end (chunks: up to the last one, which ends the body), by length
        // half of the time after the whole value.
        const qsizetype from = !chunked && random() % 2 ? value.size() : 0;
        const qsizetype end = chunked ? lastData + 1 : body.size();
        const qsizetype cut = from + qsizetype(random() % quint32(end - from));
        const QString where = QStringLiteral("seed %1, %2, cut at %3 of %4")
                                  .arg(seed)
                                  .arg(chunked ? QStringLiteral("chunked") : QStringLiteral("by length"))
                                  .arg(cut)
                                  .arg(payload.size());
        RawReplyHost whole(head + payload);
        QVERIFY2(callEnding(WireClient(whole.url(), m_session.get())) == QStringLiteral("answered"), qPrintable(where));
        RawReplyHost cutShort(head + payload.left(cut));
        const QString ending = callEnding(WireClient(cutShort.url(), m_session.get()));
        QVERIFY2(ending == QStringLiteral("lost"), qPrintable(where + QStringLiteral(": ") + ending));
    }
}

// Calls one after another share one kept-alive connection, checked once: a host that closes
// the connections it holds idle, at any point of a generated run, costs one new connection
// (checked in its turn) and no call. Calls at once each have a connection, and the pool keeps
// them for the next ones, yet reach the host in the order they were made, however their
// connections' checks answer. A new check closes the connections the old one accepted.
void TestWireClient::checkedConnectionsAreShared()
{
    QFETCH_GLOBAL(bool, checked);
    for (quint32 seed = 1; seed <= 30; ++seed) {
        const QString where = QStringLiteral("seed %1").arg(seed);
        std::mt19937 random(seed);
        SimHost host;
        QVERIFY(host.listen(0));
        // A call that changes something keeps its place; reads (host.describe) go as they can.
        const QString ordered = QStringLiteral("session.rename");
        host.setReply(ordered, Reply::value(JSONValue::emptyObject()));
        WireSession session;
        int checks = 0;
        std::mt19937 checkTurns(seed);
        if (checked)
            session.setConnectionCheck([&checks, &checkTurns](SocketPair) {
                ++checks;
                return acceptAfterTurns(int(checkTurns() % 4));
            });
        const WireClient wire(host.baseUrl(), &session);
        int made = 0;     // calls made so far, each numbered in its payload
        int expected = 0; // connections the host has accepted so far, by the rule
        int idle = 0;     // connections kept for the next calls, by the rule
        for (int step = 0; step < 12; ++step) {
            const unsigned what = random() % 6;
            if (what == 0 && idle > 0) {
                host.closeHttpConnections();
                idle = 0;
                continue;
            }
            if (what == 1) {
                // Calls at once: each needs a connection of its own beside the one kept.
                const int together = 2 + int(random() % 3);
                std::vector<QCoro::Task<JSONValue>> calls;
                host.clearRequests();
                for (int i = 0; i < together; ++i)
                    calls.push_back(
                        wire.call(ordered, JSONValue::object({{QStringLiteral("n"), JSONValue(double(made + i))}})));
                for (QCoro::Task<JSONValue> &call : calls)
                    QVERIFY2(failureOf(std::move(call)).isEmpty(), qPrintable(where));
                QStringList arrived;
                QStringList order;
                for (const LoggedRequest &request : host.requests()) {
                    const JSONValue *n = request.payload.find(u"n");
                    arrived << (n ? QString::number(n->number().value_or(-1)) : QStringLiteral("?"));
                }
                for (int i = 0; i < together; ++i)
                    order << QString::number(made + i);
                made += together;
                // The app's calls all go on checked connections; the manager's own pool keeps no
                // order across its connections.
                QVERIFY2(!checked || arrived == order,
                         qPrintable(where + QStringLiteral(": the host read ") + arrived.join(u' ')
                                    + QStringLiteral(", made ") + order.join(u' ')));
                if (!checked)
                    continue;
                // The kept ones carry the first; the next calls reuse all of them.
                expected += std::max(0, together - idle);
                idle = std::max(idle, together);
                QVERIFY2(host.acceptedConnections() == expected, qPrintable(where));
                continue;
            }
            QVERIFY2(failureOf(wire.call(QStringLiteral("host.describe"), JSONValue::emptyObject())).isEmpty(),
                     qPrintable(where));
            if (idle == 0) {
                ++expected;
                idle = 1;
            }
            if (checked)
                QVERIFY2(host.acceptedConnections() == expected,
                         qPrintable(where
                                    + QStringLiteral(": %1 connections, %2 expected at step %3")
                                          .arg(host.acceptedConnections())
                                          .arg(expected)
                                          .arg(step)));
        }
        if (!checked)
            continue;
        QVERIFY2(checks == host.acceptedConnections(), qPrintable(where));
        // Another rule: what the old one accepted is not taken again.
        session.setConnectionCheck(&acceptAnyConnection);
        QVERIFY2(failureOf(wire.call(QStringLiteral("host.describe"), JSONValue::emptyObject())).isEmpty(),
                 qPrintable(where));
        QVERIFY2(host.acceptedConnections() == expected + 1, qPrintable(where));
        // A read that nothing after it depends on may be slow: the calls made after it go on
        // (an ordered call behind it would never reach the host while it is held).
        host.holdReplies(QStringLiteral("session.history"));
        QCoro::Task<QByteArray> read = wire.callData(QStringLiteral("session.history"), JSONValue::emptyObject());
        QTRY_VERIFY2(host.heldCount(QStringLiteral("session.history")) == 1, qPrintable(where));
        const int later = 1 + int(random() % 3);
        for (int i = 0; i < later; ++i) {
            const qsizetype before = host.requests(ordered).size();
            QCoro::Task<JSONValue> call = wire.call(ordered, JSONValue::emptyObject());
            QTRY_VERIFY2(host.requests(ordered).size() == before + 1, qPrintable(where));
            QVERIFY2(failureOf(std::move(call)).isEmpty(), qPrintable(where));
        }
        host.releaseHeld(QStringLiteral("session.history"));
        QVERIFY2(failureOf(std::move(read)).isEmpty(), qPrintable(where));
        if (!checked || seed % 5 != 0)
            continue;
        // A host that sits on a change holds the next one back only for a while: the app does
        // not freeze behind a busy host.
        host.holdReplies(ordered);
        QCoro::Task<JSONValue> first = wire.call(ordered, JSONValue::emptyObject());
        QTRY_VERIFY2(host.heldCount(ordered) == 1, qPrintable(where));
        QCoro::Task<JSONValue> second = wire.call(ordered, JSONValue::emptyObject());
        QTRY_VERIFY2_WITH_TIMEOUT(host.heldCount(ordered) == 2, qPrintable(where), 20000);
        host.releaseHeld(ordered);
        QVERIFY2(failureOf(std::move(first)).isEmpty(), qPrintable(where));
        QVERIFY2(failureOf(std::move(second)).isEmpty(), qPrintable(where));
    }
}

// clang-format off
void TestWireClient::changeAfterAnUnseenCloseGoesOnce_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain") << false;
    QTest::newRow("tls") << true;
}
// clang-format on

// The host closed its kept connections a moment ago, and the event loop has not turned since:
// the close is in this side's kernel, not in the socket's state. A change made now goes on a
// new connection and reaches the host once. Over TLS the request would be written out before
// the close is read, and then it could not tell whether the host read it.
void TestWireClient::changeAfterAnUnseenCloseGoesOnce()
{
    QFETCH(bool, tls);
    std::optional<test::TestCertificates> certificates;
    std::optional<test::TrustedAuthority> trust;
    SimHost host;
    if (tls) {
        if (test::TestCertificates::opensslPath().isEmpty())
            QSKIP("the openssl command makes the test certificates: install it (scripts/deps.sh does)");
        certificates.emplace();
        QVERIFY2(certificates->isValid(), qPrintable(certificates->failure()));
        const std::optional<QSslConfiguration> served =
            certificates->server(QStringLiteral("127.0.0.1"),
                                 {QStringLiteral("IP:127.0.0.1"), QStringLiteral("DNS:127.0.0.1")});
        QVERIFY2(served, qPrintable(certificates->failure()));
        trust.emplace(certificates->authority());
        host.setTls(*served);
    }
    QVERIFY(host.listen(0));
    const QString prompt = QStringLiteral("session.prompt");
    host.setReply(prompt, Reply::value(JSONValue::emptyObject()));
    WireSession session;
    session.setConnectionCheck(&acceptAnyConnection);
    const WireClient wire(host.baseUrl(), &session);
    for (int round = 0; round < 4; ++round) {
        QCOMPARE(failureOf(wire.call(QStringLiteral("host.describe"), JSONValue::emptyObject())), QString());
        host.clearRequests();
        QVERIFY(establishedTo(host.port()));
        // The host closes them in the turn the change starts in, just before it looks for a
        // connection: the close is in this side's kernel, and the event loop has not seen it.
        QMetaObject::invokeMethod(
            &host, [&host] { host.abortHttpConnections(); }, Qt::QueuedConnection);
        QCOMPARE(failureOf(wire.call(prompt, JSONValue::object({{QStringLiteral("n"), round}}))), QString());
        QCOMPARE(host.requests(prompt).size(), 1);
    }
}

// A host may close a kept connection at any moment: after reading a request and before
// answering it, or while the connection sits idle. A read then goes again on a new connection
// and is answered. A change (a prompt) reaches the host at most once: when the host may have
// read it, the call fails as a lost connection and whoever made it decides; when the host
// closed the connection before any of it was written, or long before, it goes on a new one.
void TestWireClient::changesReachTheHostOnce()
{
    // The app's calls to a host always go on checked connections (only those are retried by
    // the client's own rules): the test makes its own checked session in either row.
    const QString prompt = QStringLiteral("session.prompt");
    const QString read = QStringLiteral("session.list");
    const JSONValue payload = JSONValue::object({{QStringLiteral("text"), QStringLiteral("p")}});
    SimHost host;
    QVERIFY(host.listen(0));
    host.setReply(prompt, Reply::value(JSONValue::emptyObject()));
    host.setReply(read, Reply::value(JSONValue::emptyObject()));
    WireSession session;
    session.setConnectionCheck(&acceptAnyConnection);
    const WireClient wire(host.baseUrl(), &session);
    const auto keepOne = [&] {
        return failureOf(wire.call(QStringLiteral("host.describe"), JSONValue::emptyObject())).isEmpty();
    };

    // Read after the host read it and closed: once more, answered.
    QVERIFY(keepOne());
    host.clearRequests();
    host.failNext(read, Reply::drop());
    QCOMPARE(failureOf(wire.call(read, payload)), QString());
    QCOMPARE(host.requests(read).size(), 2);

    // A change the same way: the host has it once, the caller a lost connection.
    QVERIFY(keepOne());
    host.clearRequests();
    host.failNext(prompt, Reply::drop());
    const QString failure = failureOf(wire.call(prompt, payload));
    QVERIFY2(failure.startsWith(QStringLiteral("network error calling session.prompt: ")), qPrintable(failure));
    QCOMPARE(host.requests(prompt).size(), 1);

    // The host closed its idle connections before the change: a new one carries it. Made once
    // the close has reached this side's kernel, whether or not the event loop has seen it.
    QVERIFY(keepOne());
    host.clearRequests();
    QVERIFY(establishedTo(host.port()));
    host.closeHttpConnections();
    QTRY_VERIFY(!establishedTo(host.port()));
    QCOMPARE(failureOf(wire.call(prompt, payload)), QString());
    QCOMPARE(host.requests(prompt).size(), 1);

    // Idle for a while: still good for a read, not for a change.
    QVERIFY(keepOne());
    QTest::qWait(CheckedConnectionPool::kFreshForChangesMs + 100);
    int accepted = host.acceptedConnections();
    QCOMPARE(failureOf(wire.call(read, payload)), QString());
    QCOMPARE(host.acceptedConnections(), accepted);
    QTest::qWait(CheckedConnectionPool::kFreshForChangesMs + 100);
    QCOMPARE(failureOf(wire.call(prompt, payload)), QString());
    QCOMPARE(host.acceptedConnections(), accepted + 1);
    // Used a moment ago: shared.
    accepted = host.acceptedConnections();
    QCOMPARE(failureOf(wire.call(prompt, payload)), QString());
    QCOMPARE(host.acceptedConnections(), accepted);

    // What the kernel shows of a connection, before the event loop has seen it: open, then
    // closed by the far end; open, then holding bytes nobody asked for.
    for (const bool unasked : {false, true}) {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(socket.waitForConnected(5000));
        QVERIFY(server.waitForNewConnection(5000));
        std::unique_ptr<QTcpSocket> far(server.nextPendingConnection());
        QVERIFY(!CheckedConnectionPool::farEndGone(socket));
        if (unasked) {
            far->write("HTTP/1.1 200 OK\r\n");
            QVERIFY(far->waitForBytesWritten(5000));
        } else {
            far->abort();
        }
        // The kernel has it a moment later; the socket's own state is not looked at meanwhile.
        QDeadlineTimer limit(10000);
        while (!CheckedConnectionPool::farEndGone(socket) && !limit.hasExpired())
            QThread::msleep(1);
        QVERIFY2(CheckedConnectionPool::farEndGone(socket), unasked ? "unasked bytes" : "closed");
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
    }
}

// A host may cut a long text message into fragments anywhere, also inside a character (nbd-sim
// cuts every 512 KiB of UTF-8): the message arrives whole and the stream goes on.
// clang-format off
void TestWireClient::streamTextSplitInsideACharacter_data()
{
    QTest::addColumn<int>("lead");  // ASCII characters before the Chinese text
    QTest::addColumn<int>("chars"); // Chinese characters, three bytes each
    for (int lead = 0; lead < 3; ++lead)
        QTest::addRow("one cut, lead %d", lead) << lead << 180000;
    QTest::addRow("several cuts") << 1 << 1000000;
}
// clang-format on

void TestWireClient::streamTextSplitInsideACharacter()
{
    QFETCH(int, lead);
    QFETCH(int, chars);
    std::unique_ptr<EventStream> s(EventStreamClient().frames(m_host->streamUrl(Stream::Mux)));
    StreamRecorder rec(s.get());
    QTRY_COMPARE(m_host->connectedCount(Stream::Mux), 1);
    QString text = QString(lead, u'a');
    for (int i = 0; i < chars; ++i)
        text.append(QChar(0x4E00 + i % 0x5000));
    m_host->pushFrame(Stream::Mux, QStringLiteral("m"), JSONValue::object({{QStringLiteral("text"), text}}),
                      QStringLiteral("big"));
    m_host->pushFrame(Stream::Mux, QStringLiteral("m"), JSONValue(), QStringLiteral("after"));
    QTRY_VERIFY_WITH_TIMEOUT(rec.frames.size() == 2 || rec.endings > 0, 30000);
    QCOMPARE(rec.error, std::nullopt);
    QCOMPARE(rec.frames.size(), size_t(2));
    QCOMPARE(rec.frames[0].rpcId, QStringLiteral("big"));
    QVERIFY(*rec.frames[0].payload[u"text"]->string() == text);
    QCOMPARE(rec.frames[1].rpcId, QStringLiteral("after"));
    QCOMPARE(rec.endings, 0);
    QCOMPARE(s->droppedMessages(), 0);
}

namespace {

// A host that answers the upgrade and then sends `frames` as they are, so that fragments may be
// cut anywhere and carry bytes a well-behaved WebSocket server would never send.
class RawFrameHost : public QObject
{
public:
    // tls: served over TLS with this configuration.
    explicit RawFrameHost(QByteArray frames, const std::optional<QSslConfiguration> &tls = std::nullopt)
        : m_frames(std::move(frames))
    {
        if (tls) {
            auto *secure = new QSslServer(this);
            secure->setSslConfiguration(*tls);
            m_server = secure;
        } else {
            m_server = new QTcpServer(this);
        }
        m_server->listen(QHostAddress::LocalHost, 0);
        // Over TLS a connection is pending only once its handshake is done.
        connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            QTcpSocket *socket = m_server->nextPendingConnection();
            if (!socket)
                return;
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                m_request += socket->readAll();
                if (!m_request.contains("\r\n\r\n") || m_answered)
                    return;
                m_answered = true;
                const QByteArray key = m_request.mid(m_request.indexOf("Sec-WebSocket-Key: ") + 19).split('\r').first();
                const QByteArray accept =
                    QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                        .toBase64();
                socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: "
                              + accept + "\r\n\r\n" + m_frames);
            });
        });
    }
    QUrl url() const
    {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2/")
                        .arg(qobject_cast<QSslServer *>(m_server) ? QStringLiteral("wss") : QStringLiteral("ws"))
                        .arg(m_server->serverPort()));
    }

private:
    QTcpServer *m_server = nullptr;
    QByteArray m_frames;
    QByteArray m_request;
    bool m_answered = false;
};

// One unmasked frame from the host (payloads under 64 KiB).
QByteArray hostFrame(int opcode, bool fin, const QByteArray &payload)
{
    QByteArray frame;
    frame += char((fin ? 0x80 : 0) | opcode);
    if (payload.size() < 126) {
        frame += char(payload.size());
    } else {
        frame += char(126);
        frame += char(payload.size() >> 8);
        frame += char(payload.size() & 0xFF);
    }
    return frame + payload;
}

// A text message cut into fragments after each of the given byte counts.
QByteArray fragmentedText(const QByteArray &text, const QList<int> &cuts)
{
    QByteArray frames;
    int at = 0;
    for (int cut : cuts) {
        frames += hostFrame(at == 0 ? 1 : 0, false, text.mid(at, cut - at));
        at = cut;
    }
    return frames + hostFrame(at == 0 ? 1 : 0, true, text.mid(at));
}

} // namespace

// Text is checked as a whole message: a cut anywhere is taken as sent, invalid UTF-8 still
// ends the stream, and the frame after a good message follows it.
// clang-format off
void TestWireClient::streamTextFragmentsAreCheckedWhole_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QList<int>>("cuts");
    QTest::addColumn<bool>("valid");
    const QByteArray frame = R"({"type":"server-request","rpcId":"big","method":"m","payload":{"text":"中文𝄞"}})";
    const int at = int(frame.indexOf("\xE4"));
    QTest::newRow("every byte its own fragment") << frame << [&] {
        QList<int> cuts;
        for (int i = 1; i < frame.size(); ++i)
            cuts.append(i);
        return cuts;
    }() << true;
    QTest::newRow("cuts inside a 3-byte and a 4-byte character") << frame << QList<int>{at + 1, at + 5, at + 8} << true;
    QByteArray broken = frame;
    broken[at + 1] = 'x';
    QTest::newRow("broken character") << broken << QList<int>{at + 1} << false;
    QTest::newRow("ends inside a character") << frame.left(at + 2) << QList<int>{at + 1} << false;
    QByteArray surrogate = frame;
    surrogate.replace("\xE4\xB8\xAD", "\xED\xA0\x80");
    QTest::newRow("encoded surrogate") << surrogate << QList<int>{at + 2} << false;
}
// clang-format on

void TestWireClient::streamTextFragmentsAreCheckedWhole()
{
    QFETCH(QByteArray, text);
    QFETCH(QList<int>, cuts);
    QFETCH(bool, valid);
    const QByteArray after = R"({"type":"server-request","rpcId":"after","method":"m","payload":null})";
    RawFrameHost host(fragmentedText(text, cuts) + hostFrame(1, true, after));
    std::unique_ptr<EventStream> s(EventStreamClient().frames(host.url()));
    StreamRecorder rec(s.get());
    if (valid) {
        QTRY_COMPARE(rec.frames.size(), size_t(2));
        QCOMPARE(*rec.frames[0].payload[u"text"]->string(), QStringLiteral("中文𝄞"));
        QCOMPARE(rec.frames[1].rpcId, QStringLiteral("after"));
        QCOMPARE(rec.endings, 0);
    } else {
        QTRY_COMPARE(rec.endings, 1);
        QCOMPARE(rec.error, QStringLiteral("Invalid UTF-8 code encountered."));
        QCOMPARE(rec.frames.size(), size_t(0));
    }
}

namespace {

// Text of `length` characters drawn from ASCII, CJK and characters outside the BMP.
QString generatedText(QRandomGenerator &random, int length)
{
    QString text;
    text.reserve(length * 2);
    for (int i = 0; i < length; ++i) {
        switch (random.bounded(3)) {
        case 0:
            text += QChar(char16_t(0x20 + random.bounded(0x5F)));
            break;
        case 1:
            text += QChar(char16_t(0x4E00 + random.bounded(0x5000)));
            break;
        default:
            text += QString::fromUcs4(std::array<char32_t, 1>{char32_t(0x1F300 + random.bounded(0x200))}.data(), 1);
            break;
        }
    }
    return text;
}

} // namespace

// A host serving TLS (a certificate authority made for the test): a "wss" stream goes over
// TLS and checks the host name; frames of any size come whole and in order, a text message
// that is no UTF-8 ends the stream with 1007, a cancel closes with 1001, and the connection
// check sees the connection before anything is sent. A certificate for another name and a
// plain stream to the TLS port are refused before any upgrade.
void TestWireClient::streamOverTls()
{
    QFETCH_GLOBAL(bool, checked);
    if (test::TestCertificates::opensslPath().isEmpty())
        QSKIP("the openssl command makes the test certificates: install it (scripts/deps.sh does)");
    test::TestCertificates certificates;
    QVERIFY2(certificates.isValid(), qPrintable(certificates.failure()));
    const std::optional<QSslConfiguration> good =
        certificates.server(QStringLiteral("127.0.0.1"),
                            {QStringLiteral("IP:127.0.0.1"), QStringLiteral("DNS:127.0.0.1")});
    const std::optional<QSslConfiguration> otherName =
        certificates.server(QStringLiteral("host.example"), {QStringLiteral("DNS:host.example")});
    QVERIFY2(good && otherName, qPrintable(certificates.failure()));
    const test::TrustedAuthority trust(certificates.authority());

    SimHost host;
    host.setTls(*good);
    QVERIFY(host.listen(0));
    const QUrl muxUrl = host.streamUrl(Stream::Mux);
    QCOMPARE(muxUrl.scheme(), QStringLiteral("wss"));
    // Asked before the TLS handshake: the host has then seen no request at all.
    int checks = 0;
    int checksBeforeAnyRequest = 0;
    const ConnectionCheck check = [&](SocketPair pair) {
        ++checks;
        if (host.upgradeRequests().isEmpty() && pair.peerPort == host.port())
            ++checksBeforeAnyRequest;
        return acceptAnyConnection(pair);
    };
    std::unique_ptr<EventStream> mux(EventStreamClient().frames(muxUrl, nullptr, checked ? check : ConnectionCheck()));
    StreamRecorder muxRec(mux.get());
    QTRY_COMPARE(host.connectedCount(Stream::Mux), 1);
    QCOMPARE(checks, checked ? 1 : 0);
    QCOMPARE(checksBeforeAnyRequest, checks);

    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    const QByteArray seedText = "seed " + QByteArray::number(seed);
    QStringList texts;
    for (int i = 0, count = 4 + random.bounded(8); i < count; ++i) {
        // Mostly small, now and then beyond the size of one TLS record many times over.
        const int length = random.bounded(8) == 0 ? 20000 + random.bounded(150000) : random.bounded(300);
        texts.append(generatedText(random, length));
        host.pushFrame(Stream::Mux, QStringLiteral("m"), JSONValue::object({{QStringLiteral("text"), texts.last()}}),
                       QString::number(i));
    }
    QTRY_VERIFY2_WITH_TIMEOUT(muxRec.frames.size() >= size_t(texts.size()) || muxRec.endings > 0, seedText, 20000);
    QVERIFY2(muxRec.endings == 0, seedText + ": " + muxRec.error.value_or(QString()).toUtf8());
    QVERIFY2(muxRec.frames.size() == size_t(texts.size()), seedText);
    for (qsizetype i = 0; i < texts.size(); ++i) {
        QVERIFY2(muxRec.frames[size_t(i)].rpcId == QString::number(i), seedText);
        QVERIFY2(*muxRec.frames[size_t(i)].payload[u"text"]->string() == texts[i], seedText);
    }

    // Over TLS as over TCP: fragments cut inside a character are joined, and text that is no
    // UTF-8 fails the connection (1007).
    const QByteArray text = R"({"type":"server-request","rpcId":"cut","method":"m","payload":{"text":"中文𝄞"}})";
    const int at = int(text.indexOf("\xE4"));
    QByteArray broken = text;
    broken[at + 1] = 'x';
    RawFrameHost raw(fragmentedText(text, {at + 1, at + 5}) + fragmentedText(broken, {at + 2}), *good);
    std::unique_ptr<EventStream> rawStream(
        EventStreamClient().frames(raw.url(), nullptr, checked ? check : ConnectionCheck()));
    StreamRecorder rawRec(rawStream.get());
    QTRY_COMPARE(rawRec.endings, 1);
    QCOMPARE(rawRec.error, QStringLiteral("Invalid UTF-8 code encountered."));
    QCOMPARE(rawRec.frames.size(), size_t(1));
    QCOMPARE(*rawRec.frames[0].payload[u"text"]->string(), QStringLiteral("中文𝄞"));
    // The close handshake, its frame written whole through TLS although the stream goes at once.
    mux->cancel();
    QCOMPARE(muxRec.endings, 1);
    mux.reset();
    QTRY_COMPARE(host.clientCloseCodes(Stream::Mux), QList<int>{1001});
    QCOMPARE(host.messagesFromClients(), 0);

    // Signed by the trusted authority, but for another name: refused in the handshake.
    SimHost wrongName;
    wrongName.setTls(*otherName);
    QVERIFY(wrongName.listen(0));
    std::unique_ptr<EventStream> refused(
        EventStreamClient().frames(wrongName.streamUrl(Stream::Mux), nullptr, checked ? check : ConnectionCheck()));
    StreamRecorder refusedRec(refused.get());
    QSignalSpy refusedOpened(refused.get(), &EventStream::opened);
    QTRY_COMPARE_WITH_TIMEOUT(refusedRec.endings, 1, 20000);
    // Said in the app's words, with the reason; a call there fails saying the same.
    const QString mismatch = QStringLiteral("与 127.0.0.1 的安全连接（TLS）失败：证书不属于此主机名");
    QCOMPARE(refusedRec.error, std::optional(mismatch));
    QCOMPARE(failureOf(WireClient(wrongName.baseUrl(), m_session.get())
                           .call(QStringLiteral("host.describe"), JSONValue::emptyObject())),
             mismatch);
    QVERIFY(wrongName.requests().isEmpty());
    QCOMPARE(refusedOpened.count(), 0);
    QVERIFY(wrongName.upgradeRequests().isEmpty());
    QCOMPARE(wrongName.connectedCount(Stream::Mux), 0);

    // A plain stream to the TLS port: no upgrade is answered, it ends with an error.
    QUrl plainUrl = muxUrl;
    plainUrl.setScheme(QStringLiteral("ws"));
    std::unique_ptr<EventStream> plain(
        EventStreamClient().frames(plainUrl, nullptr, checked ? check : ConnectionCheck()));
    StreamRecorder plainRec(plain.get());
    QSignalSpy plainOpened(plain.get(), &EventStream::opened);
    QTRY_COMPARE_WITH_TIMEOUT(plainRec.endings, 1, 20000);
    QVERIFY(plainRec.error && !plainRec.error->isEmpty());
    QCOMPARE(plainOpened.count(), 0);
    QCOMPARE(host.upgradeRequests().size(), 1); // the first stream's only

    // The other way round, a secure stream and call to a plain host, which hangs up on the
    // handshake: said as a handshake the other end did not complete, not as a lost connection.
    SimHost plainHost;
    QVERIFY(plainHost.listen(0));
    QUrl secureToPlain = plainHost.streamUrl(Stream::Mux);
    secureToPlain.setScheme(QStringLiteral("wss"));
    std::unique_ptr<EventStream> unfinished(
        EventStreamClient().frames(secureToPlain, nullptr, checked ? check : ConnectionCheck()));
    StreamRecorder unfinishedRec(unfinished.get());
    QTRY_COMPARE_WITH_TIMEOUT(unfinishedRec.endings, 1, 20000);
    const QString notTls =
        QStringLiteral("与 127.0.0.1 的安全连接（TLS）失败：对方未完成 TLS 握手（可能不是 https 服务）");
    QCOMPARE(unfinishedRec.error, std::optional(notTls));
    QUrl secureCalls = plainHost.baseUrl();
    secureCalls.setScheme(QStringLiteral("https"));
    QCOMPARE(failureOf(WireClient(secureCalls, m_session.get())
                           .call(QStringLiteral("host.describe"), JSONValue::emptyObject())),
             notTls);
    QVERIFY(plainHost.upgradeRequests().isEmpty());

    // And the remote calls to the same host go over TLS too.
    const WireClient tlsClient(host.baseUrl(), m_session.get());
    QCOMPARE(failureOf(tlsClient.call(QStringLiteral("host.describe"), JSONValue::emptyObject())), QString());

    // An address without a port: "wss" streams to 443, "ws" to 80.
    if (::geteuid() != 0)
        QSKIP("ports 80 and 443 need root: run as root to check the default ports");
    SimHost plainOn80;
    SimHost tlsOn443;
    tlsOn443.setTls(*good);
    if (!plainOn80.listen(80) || !tlsOn443.listen(443))
        QSKIP("port 80 or 443 of 127.0.0.1 is taken");
    for (SimHost *listener : {&plainOn80, &tlsOn443}) {
        QUrl url = listener->streamUrl(Stream::Mux);
        url.setPort(-1);
        std::unique_ptr<EventStream> stream(
            EventStreamClient().frames(url, nullptr, checked ? check : ConnectionCheck()));
        StreamRecorder recorder(stream.get());
        QTRY_VERIFY_WITH_TIMEOUT(recorder.openings == 1 || recorder.endings > 0, 20000);
        QVERIFY2(recorder.openings == 1,
                 qPrintable(url.toString() + QStringLiteral(": ") + recorder.error.value_or(QString())));
        QCOMPARE(listener->connectedCount(Stream::Mux), 1);
    }
}

namespace {

// A piece of a text message: well-formed UTF-8 (and then the text it stands for), or one of
// the forms a checker must refuse.
struct Utf8Piece
{
    QByteArray bytes;
    QString text;
};

Utf8Piece utf8Piece(std::mt19937 &random, bool wellFormed)
{
    if (wellFormed) {
        char32_t c = 0;
        switch (random() % 4) {
        case 0:
            c = 0x20 + random() % 0x5F;
            if (c == '"' || c == '\\')
                c = 'q';
            break;
        case 1:
            c = 0x80 + random() % (0x800 - 0x80);
            break;
        case 2:
            do
                c = 0x800 + random() % (0x10000 - 0x800);
            while (c >= 0xD800 && c <= 0xDFFF);
            break;
        default:
            c = 0x10000 + random() % (0x110000 - 0x10000);
        }
        const QString text = QString::fromUcs4(&c, 1);
        return {text.toUtf8(), text};
    }
    const auto bytes = [](std::initializer_list<std::mt19937::result_type> values) {
        QByteArray out;
        for (const auto v : values)
            out += char(v);
        return out;
    };
    const auto tail = [&random] { return 0x80 + random() % 0x40; };
    switch (random() % 8) {
    case 0:
        return {bytes({0xC0 + random() % 2, tail()}), {}}; // an overlong two-byte form
    case 1:
        return {bytes({0xE0, 0x80 + random() % 0x20, tail()}), {}}; // an overlong three-byte form
    case 2:
        return {bytes({0xF0, 0x80 + random() % 0x10, tail(), tail()}), {}}; // an overlong four-byte form
    case 3:
        return {bytes({0xED, 0xA0 + random() % 0x20, tail()}), {}}; // a surrogate
    case 4:
        return {bytes({0xF4, 0x90 + random() % 0x30, tail(), tail()}), {}}; // past U+10FFFF
    case 5:
        return {bytes({0xF5 + random() % 11}), {}}; // never a first byte
    case 6:
        return {bytes({tail()}), {}}; // a continuation byte alone
    default:
        return {bytes({0xE4, 0xB8, 'a'}), {}}; // a character cut short
    }
}

} // namespace

// Streams of text messages, some with one ill-formed piece, each whole or cut into fragments
// anywhere: every message up to the first ill-formed one arrives with its text, that one ends
// the stream, whatever the messages before it held and however long they were.
void TestWireClient::streamTextIsWellFormedUtf8()
{
    // The cases run side by side: a stream that refused its text waits a while for the host's
    // answer to its close before it ends.
    struct Case
    {
        QStringList texts; // of the messages before the first ill-formed one
        bool illFormed = false;
        std::unique_ptr<RawFrameHost> host;
        std::unique_ptr<EventStream> stream;
        std::unique_ptr<StreamRecorder> recorder;
        bool done() const
        {
            return illFormed ? recorder->endings > 0 : recorder->frames.size() >= size_t(texts.size());
        }
    };
    std::vector<Case> cases(150);
    for (quint32 seed = 1; seed <= cases.size(); ++seed) {
        Case &c = cases[seed - 1];
        std::mt19937 random(seed);
        QByteArray frames;
        const int messages = 1 + int(random() % 5);
        for (int m = 0; m < messages; ++m) {
            const bool wellFormed = random() % 3 != 0;
            const int pieces = 1 + int(random() % (random() % 4 == 0 ? 400 : 30));
            const int bad = wellFormed ? -1 : int(random() % quint32(pieces));
            QByteArray bytes;
            QString text;
            for (int p = 0; p < pieces; ++p) {
                const Utf8Piece piece = utf8Piece(random, p != bad);
                bytes += piece.bytes;
                text += piece.text;
            }
            const QByteArray message = R"({"type":"server-request","rpcId":"m)" + QByteArray::number(m)
                                       + R"(","method":"m","payload":{"text":")" + bytes + "\"}}";
            // Whole, in a few fragments, or in many.
            const quint32 spacing = std::array<quint32, 3>{0, 200, 16}[random() % 3];
            QList<int> cuts;
            for (int at = 1; spacing > 0 && at < message.size(); ++at) {
                if (random() % spacing == 0)
                    cuts.append(at);
            }
            frames += fragmentedText(message, cuts);
            if (!c.illFormed && wellFormed)
                c.texts << text;
            c.illFormed = c.illFormed || !wellFormed;
        }
        c.host = std::make_unique<RawFrameHost>(frames);
        c.stream.reset(EventStreamClient().frames(c.host->url()));
        c.recorder = std::make_unique<StreamRecorder>(c.stream.get());
    }
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(cases.begin(), cases.end(), [](const Case &c) { return c.done(); }), 30000);
    for (quint32 seed = 1; seed <= cases.size(); ++seed) {
        const Case &c = cases[seed - 1];
        const QString where = QStringLiteral("seed %1").arg(seed);
        const StreamRecorder &rec = *c.recorder;
        if (c.illFormed)
            QVERIFY2(rec.error == QStringLiteral("Invalid UTF-8 code encountered."), qPrintable(where));
        else
            QVERIFY2(rec.endings == 0, qPrintable(where));
        QVERIFY2(rec.frames.size() == size_t(c.texts.size()), qPrintable(where));
        for (qsizetype i = 0; i < c.texts.size(); ++i) {
            QVERIFY2(rec.frames[size_t(i)].rpcId == QStringLiteral("m%1").arg(i), qPrintable(where));
            QVERIFY2(rec.frames[size_t(i)].payload[u"text"]->string() == c.texts[i], qPrintable(where));
        }
        QVERIFY2(c.stream->droppedMessages() == 0, qPrintable(where));
    }
}

// A stream let go while it still hands on a burst (as a reconnect lets an older stream go)
// hands on what it had read, in order, then ends without an error; nothing that comes after.
void TestWireClient::streamLetGoHandsOnWhatItRead()
{
    const QUrl mux = m_host->streamUrl(Stream::Mux);
    for (quint32 seed = 1; seed <= 12; ++seed) {
        std::mt19937 random(seed);
        const QString where = QStringLiteral("seed %1").arg(seed);
        std::unique_ptr<EventStream> retired(EventStreamClient().frames(mux));
        QTRY_COMPARE(m_host->connectedCount(Stream::Mux), 1);

        QStringList log; // "f3", "ended", …
        const int before = 1 + int(random() % 3000);
        const int after = int(random() % 300);
        const int letGoAt = int(random() % quint32(before));
        int frames = 0;
        bool ended = false;
        std::optional<QString> error;
        QObject::connect(retired.get(), &EventStream::frameReceived, retired.get(), [&](const ServerRequest &f) {
            log << f.rpcId;
            if (frames++ != letGoAt)
                return;
            retired->closeAfterDelivery();
            for (int i = 0; i < after; ++i)
                m_host->pushFrame(Stream::Mux, QStringLiteral("m"), JSONValue(), QStringLiteral("g%1").arg(i));
        });
        QObject::connect(retired.get(), &EventStream::ended, retired.get(), [&](const std::optional<QString> &e) {
            log << QStringLiteral("ended");
            ended = true;
            error = e;
        });
        for (int i = 0; i < before; ++i) {
            const JSONValue payload = JSONValue::object({{QStringLiteral("pad"), QString(int(random() % 300), u'x')}});
            m_host->pushFrame(Stream::Mux, QStringLiteral("m"), payload, QStringLiteral("f%1").arg(i));
        }
        QTRY_VERIFY2_WITH_TIMEOUT(ended, qPrintable(where), 30000);
        QVERIFY2(!error, qPrintable(where + QStringLiteral(": ") + error.value_or(QString())));
        QTRY_COMPARE(m_host->connectedCount(Stream::Mux), 0);
        const qsizetype end = log.indexOf(QStringLiteral("ended"));
        QCOMPARE(end, log.size() - 1);
        QVERIFY2(end > letGoAt, qPrintable(where));
        QStringList expected;
        for (int i = 0; i < end; ++i)
            expected << QStringLiteral("f%1").arg(i);
        QVERIFY2(log.mid(0, end) == expected, qPrintable(where + QStringLiteral(": ") + log.join(u',')));
        retired.reset();
    }
}

QTEST_GUILESS_MAIN(TestWireClient)
#include "tst_wireclient.moc"
