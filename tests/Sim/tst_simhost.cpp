/*
 * Tests a local HTTP and WebSocket server, SimHost, that plays the host side of the client
 * protocol. Each test gets a fresh listening host from init(), which cleanup() destroys. Small
 * helpers build the JSON request bodies and the envelopes the host answers with. A shared Client
 * sends requests through QNetworkAccessManager and turns each reply into an HttpResult. Replies
 * and socket events arrive asynchronously, so the tests wait on QSignalSpy and the QTRY macros
 * rather than assuming order. The last tests drive SimWorld and the demo world through the same
 * host and fold the served history with TranscriptFold.
 */
#include "SimDemoWorld.h"
#include "SimHost.h"
#include "SimWorld.h"

#include "Domain/SessionEvents.h"
#include "Session/TranscriptFold.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTemporaryDir>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>

using namespace Qt::StringLiterals;
using namespace nbd;
using nbd::sim::Reply;
using nbd::sim::SimHost;
using nbd::sim::Stream;

namespace {

// Milliseconds; passed to the signal waits and timed retries below.
constexpr int kWait = 10000; // a bound against hangs, not a timing check

// Serializes a client-request message for POST /api/<method>. The routes rows change one field at
// a time to show that the host checks each one: type, string rpcId, payload, and a method equal to
// the path.
QByteArray callBody(const QString &method, const JSONValue &payload = JSONValue::emptyObject(),
                    const QString &rpcId = u"r1"_s)
{
    return *JSONValue::object(
                {{u"type"_s, u"client-request"_s}, {u"rpcId"_s, rpcId}, {u"method"_s, method}, {u"payload"_s, payload}})
                .data();
}

// Builds the body that /api/respond accepts: a client-response whose result is ok with a null
// value.
QByteArray respondBody(const QString &rpcId = u"h1"_s)
{
    return *JSONValue::object({{u"type"_s, u"client-response"_s},
                               {u"rpcId"_s, rpcId},
                               {u"result"_s, JSONValue::object({{u"ok"_s, true}, {u"value"_s, nullptr}})}})
                .data();
}

// Builds the wrapper the host puts around a method's result, echoing the caller's rpcId. The
// default "r1" matches callBody's default, so most rows never pass an id.
JSONValue envelope(const JSONValue &result, const QString &rpcId = u"r1"_s)
{
    return JSONValue::object({{u"type"_s, u"server-response"_s}, {u"rpcId"_s, rpcId}, {u"result"_s, result}});
}

JSONValue okResult(const JSONValue &value)
{
    return JSONValue::object({{u"ok"_s, true}, {u"value"_s, value}});
}

// details defaults to a null JSONValue, which the unknown-method rows show is what the host's own
// errors carry.
JSONValue errorResult(const QString &code, const QString &message, const JSONValue &details = {})
{
    return JSONValue::object(
        {{u"ok"_s, false},
         {u"error"_s, JSONValue::object({{u"code"_s, code}, {u"message"_s, message}, {u"details"_s, details}})}});
}

// Snapshot of a reply, taken so the reply itself can be deleted. finished stays false when the
// wait timed out, and status stays 0 when no HTTP status line arrived, as in the drop rows.
struct HttpResult
{
    bool finished = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    QByteArray contentType;
};

// Thin blocking wrapper used by every test. It keeps one QNetworkAccessManager, so connections to
// the host can be pooled between requests.
class Client
{
public:
    // Requests go straight to the loopback listener even if the environment configures a proxy.
    Client() { m_nam.setProxy(QNetworkProxy::NoProxy); }

    // Returns the in-flight reply without waiting; the caller owns it until finish() or an
    // explicit delete. sendCustomRequest lets GET and POST share this path. The JSON content type
    // is set only for POST, and the request log test reads it back from the host.
    QNetworkReply *start(const QByteArray &verb, const QUrl &url, const QByteArray &body = {})
    {
        QNetworkRequest request(url);
        if (verb == "POST")
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        return m_nam.sendCustomRequest(request, verb, body);
    }

    // Waits only when the reply is still running, because a spy created after finished() was
    // emitted would never fire and would burn the whole kWait. All fields are read before
    // deleteLater, so the result outlives the reply.
    static HttpResult finish(QNetworkReply *reply)
    {
        HttpResult r;
        if (!reply->isFinished()) {
            QSignalSpy done(reply, &QNetworkReply::finished);
            done.wait(kWait);
        }
        r.finished = reply->isFinished();
        r.error = reply->error();
        r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        r.body = reply->readAll();
        r.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        reply->deleteLater();
        return r;
    }

    // Sends and blocks until the reply finishes or kWait runs out.
    HttpResult send(const QByteArray &verb, const QUrl &url, const QByteArray &body = {})
    {
        return finish(start(verb, url, body));
    }

private:
    QNetworkAccessManager m_nam;
};

QUrl at(const SimHost &host, const QString &pathAndQuery)
{
    return host.baseUrl().resolved(QUrl(pathAndQuery));
}

// The path and body that reach a reply key.
std::pair<QString, QByteArray> requestFor(const QString &key)
{
    // "respond" is the one key with its own path and body shape. Any other key, such as "a/b", is
    // posted to "/api/a/b" with "a/b" as the method.
    if (key == u"respond"_s)
        return {u"/api/respond"_s, respondBody()};
    return {u"/api/"_s + key, callBody(key)};
}

// open() returns before the handshake completes; callers follow up with waitConnected or an error
// spy.
std::unique_ptr<QWebSocket> openStream(const QUrl &url)
{
    auto socket = std::make_unique<QWebSocket>();
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->open(url);
    return socket;
}

// The state check comes first because connected may already have fired, and a spy made now would
// then wait the full kWait.
bool waitConnected(QWebSocket &socket)
{
    if (socket.state() == QAbstractSocket::ConnectedState)
        return true;
    QSignalSpy connected(&socket, &QWebSocket::connected);
    return connected.wait(kWait);
}

} // namespace

// m_client lives for the whole run, while m_host is replaced for each test, so a test that must
// not reuse old connections makes its own Client.
class tst_SimHost : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // listen() picks a free port, which must be non-zero. baseUrl must then be the IPv4 loopback
    // address with that port.
    void init()
    {
        m_host = std::make_unique<SimHost>();
        QVERIFY(m_host->listen());
        QVERIFY(m_host->port() != 0);
        QCOMPARE(m_host->baseUrl(), QUrl(u"http://127.0.0.1:%1"_s.arg(m_host->port())));
    }
    // Destroying the host between tests keeps replies, logs and streams from leaking into the next
    // test; reset is harmless when a test already destroyed it.
    void cleanup() { m_host.reset(); }

    void routes_data();
    void routes();
    void replyKinds_data();
    void replyKinds();
    void repliesInOrderAndHandlers();
    void exportAndRequestLog();
    void neverAnswersUntilStopAndListenAgain();
    void delayedRepliesAreDueUntilCarriedOut();
    void streams();
    void upgradesElsewhereAreRefused_data();
    void upgradesElsewhereAreRefused();
    void destroyedWhileBusy();
    void demoWorldServesItsSessions();
    void runsGoOnFromTheLoggedTurns();

private:
    // Held by unique_ptr so destroyedWhileBusy can destroy the host in the middle of a test.
    std::unique_ptr<SimHost> m_host;
    Client m_client;
};

// clang-format off
void tst_SimHost::routes_data()
{
    // Rows pair a request with the HTTP status the router must give. Method-level failures still
    // come back as 200 with an error envelope, while malformed paths give 404 and malformed bodies
    // give 400.
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<JSONValue>("expected"); // null: body not compared

    // A default JSONValue is null, which tells routes() to skip the body check.
    const JSONValue none;
    QTest::newRow("host.describe default") << QByteArray("POST") << u"/api/host.describe"_s << callBody(u"host.describe"_s)
                                           << 200 << envelope(okResult(SimHost::defaultHostDescription()));
    // A method with no reply configured is a protocol error inside a 200 response, not an HTTP
    // error.
    QTest::newRow("unknown method") << QByteArray("POST") << u"/api/session.list"_s << callBody(u"session.list"_s) << 200
                                    << envelope(errorResult(u"method_not_found"_s, u"unknown method session.list"_s));
    // A two-part endpoint path is accepted as a method name with a slash. Its rpcId "r2" must be
    // echoed back.
    QTest::newRow("unknown endpoint")
        << QByteArray("POST") << u"/api/commands/execute"_s
        << callBody(u"commands/execute"_s, JSONValue::object({{u"args"_s, nullptr}}), u"r2"_s) << 200
        << envelope(errorResult(u"method_not_found"_s, u"unknown method commands/execute"_s), u"r2"_s);
    // The respond endpoint answers with a bare object, not an envelope.
    QTest::newRow("respond default") << QByteArray("POST") << u"/api/respond"_s << respondBody() << 200
                                     << JSONValue::object({{u"accepted"_s, true}});
    // No archive was registered with setExport, so the export is not found.
    QTest::newRow("export not set") << QByteArray("GET") << u"/api/session.export?sessionId=s1"_s << QByteArray() << 404 << none;
    // 426 tells a plain GET that the stream path only accepts a WebSocket upgrade.
    QTest::newRow("stream path, plain GET") << QByteArray("GET") << u"/api/events.mux"_s << QByteArray() << 426 << none;
    // Method calls are only served over POST.
    QTest::newRow("GET of a method") << QByteArray("GET") << u"/api/host.describe"_s << QByteArray() << 404 << none;
    // Two parts after /api are allowed, as in "a/b", but three are not.
    QTest::newRow("three words") << QByteArray("POST") << u"/api/a/b/c"_s << callBody(u"a/b/c"_s) << 404 << none;
    QTest::newRow("outside api") << QByteArray("POST") << u"/host.describe"_s << callBody(u"host.describe"_s) << 404 << none;
    QTest::newRow("empty method") << QByteArray("POST") << u"/api/"_s << callBody(QString()) << 404 << none;
    QTest::newRow("empty endpoint word") << QByteArray("POST") << u"/api/a//b"_s << callBody(u"a//b"_s) << 404 << none;
    // The rows from here on reach a valid route but carry a body the host must reject with 400.
    QTest::newRow("body not JSON") << QByteArray("POST") << u"/api/host.describe"_s << QByteArray("not json") << 400 << none;
    QTest::newRow("body empty") << QByteArray("POST") << u"/api/host.describe"_s << QByteArray() << 400 << none;
    QTest::newRow("body truncated") << QByteArray("POST") << u"/api/host.describe"_s
                                    << callBody(u"host.describe"_s).chopped(1) << 400 << none;
    QTest::newRow("payload missing") << QByteArray("POST") << u"/api/host.describe"_s
                                     << QByteArray(R"({"type":"client-request","rpcId":"r","method":"host.describe"})") << 400
                                     << none;
    QTest::newRow("wrong type") << QByteArray("POST") << u"/api/host.describe"_s
                                << QByteArray(R"({"type":"client-response","rpcId":"r","method":"host.describe","payload":{}})")
                                << 400 << none;
    QTest::newRow("rpcId a number") << QByteArray("POST") << u"/api/host.describe"_s
                                    << QByteArray(R"({"type":"client-request","rpcId":1,"method":"host.describe","payload":{}})")
                                    << 400 << none;
    // The method named in the body must match the one in the path.
    QTest::newRow("method differs from path") << QByteArray("POST") << u"/api/session.list"_s << callBody(u"host.describe"_s)
                                              << 400 << none;
    QTest::newRow("respond, array body") << QByteArray("POST") << u"/api/respond"_s << QByteArray("[1]") << 400 << none;
    QTest::newRow("respond, no result") << QByteArray("POST") << u"/api/respond"_s
                                        << QByteArray(R"({"type":"client-response","rpcId":"h"})") << 400 << none;
}
// clang-format on

void tst_SimHost::routes()
{
    // Shared by all routes rows. The content type and body are checked only when an expected JSON
    // value is given.
    QFETCH(QByteArray, verb);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(JSONValue, expected);

    const HttpResult r = m_client.send(verb, at(*m_host, path), body);
    QVERIFY(r.finished);
    QCOMPARE(r.status, status);
    if (!expected.isNull()) {
        QCOMPARE(r.contentType, QByteArray("application/json"));
        QCOMPARE(parseJSON(r.body), expected);
    }
}

// clang-format off
void tst_SimHost::replyKinds_data()
{
    // Each row installs one Reply for a key and checks what the client then receives. The kinds
    // cover values, errors, raw bytes, explicit statuses, delays and dropped connections.
    QTest::addColumn<QString>("key");
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QNetworkReply::NetworkError>("error");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body"); // exact bytes, or JSON when it parses

    const JSONValue n1 = JSONValue::object({{u"n"_s, 1}});
    // Its rpcId "other" differs from the request's "r1". Reply::status must therefore send these
    // bytes as given, not rewrap them, which the row checks by expecting the same bytes.
    const QByteArray errorEnvelope = *envelope(errorResult(u"E"_s, u"m"_s), u"other"_s).data();
    const auto ok = QNetworkReply::NoError;

    QTest::newRow("value") << u"session.list"_s << Reply::value(n1) << ok << 200 << *envelope(okResult(n1)).data();
    QTest::newRow("null value") << u"session.list"_s << Reply::value({}) << ok << 200 << *envelope(okResult({})).data();
    QTest::newRow("error with details") << u"a/b"_s << Reply::error(u"E"_s, u"m"_s, n1) << ok << 200
                                        << *envelope(errorResult(u"E"_s, u"m"_s, n1)).data();
    // Qt reports a 500 as InternalServerError but still delivers the body.
    QTest::newRow("500 with an error envelope") << u"session.list"_s << Reply::status(500, errorEnvelope)
                                                << QNetworkReply::InternalServerError << 500 << errorEnvelope;
    QTest::newRow("204 empty") << u"session.list"_s << Reply::status(204) << ok << 204 << QByteArray();
    QTest::newRow("raw not json") << u"session.list"_s << Reply::raw("not json") << ok << 200 << QByteArray("not json");
    QTest::newRow("raw 201") << u"session.list"_s << Reply::raw("{}", 201) << ok << 201 << QByteArray("{}");
    // A 50 ms delay changes only when the answer arrives, not what it is.
    QTest::newRow("delayed value") << u"host.describe"_s << Reply::value(n1).delayed(50) << ok << 200
                                   << *envelope(okResult(n1)).data();
    // A dropped reply closes the connection without a response, so there is no status (0) and the
    // error is RemoteHostClosedError.
    QTest::newRow("drop") << u"session.list"_s << Reply::drop() << QNetworkReply::RemoteHostClosedError << 0 << QByteArray();
    QTest::newRow("delayed drop") << u"a/b"_s << Reply::drop().delayed(50) << QNetworkReply::RemoteHostClosedError << 0
                                  << QByteArray();
    // Values for respond are sent unwrapped, matching the bare object in the routes rows.
    QTest::newRow("respond value is bare")
        << u"respond"_s << Reply::value(JSONValue::object({{u"accepted"_s, false}, {u"reason"_s, u"busy"_s}})) << ok << 200
        << QByteArray(R"({"accepted":false,"reason":"busy"})");
}
// clang-format on

void tst_SimHost::replyKinds()
{
    QFETCH(QString, key);
    QFETCH(Reply, reply);
    QFETCH(QNetworkReply::NetworkError, error);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    // The reply is installed and the spy created before the request, so no announcement can be
    // missed.
    m_host->setReply(key, reply);
    QSignalSpy written(m_host.get(), &SimHost::requestFinished);
    const auto [path, requestBody] = requestFor(key);
    const HttpResult r = m_client.send("POST", at(*m_host, path), requestBody);
    QVERIFY(r.finished);
    // Every answer the client saw was announced first, delayed ones included, and none is
    // still counted as due.
    QVERIFY(!written.isEmpty());
    QCOMPARE(m_host->repliesDue(), 0);
    // The counts match even for drops, where Qt resends the request and each attempt is logged and
    // announced.
    QCOMPARE(written.size(), m_host->requests(key).size());
    QCOMPARE(written.at(0).at(0).value<sim::LoggedRequest>().path, path);
    QCOMPARE(r.error, error);
    QCOMPARE(r.status, status);
    // The body column is compared as JSON when it parses, so key order and spacing don't matter.
    // "not json" falls back to an exact byte comparison.
    if (auto json = tryParseJSON(body))
        QCOMPARE(parseJSON(r.body), *json);
    else
        QCOMPARE(r.body, body);
    if (error == QNetworkReply::RemoteHostClosedError)
        QVERIFY(!m_host->requests(key).isEmpty()); // Qt's client sends a dropped request again
    else
        QCOMPARE(m_host->requests(key).size(), 1);
}

// setReplies queues answers that are used in order, and the last one keeps answering once the
// queue runs out. That is why four calls expect 1, the error, 3, and 3 again.
void tst_SimHost::repliesInOrderAndHandlers()
{
    const QString method = u"session.list"_s;
    m_host->setReplies(method, {Reply::value(1), Reply::error(u"E"_s, u"m"_s), Reply::value(3)});
    const QUrl url = at(*m_host, u"/api/session.list"_s);
    const JSONValue expected[] = {envelope(okResult(1)), envelope(errorResult(u"E"_s, u"m"_s)), envelope(okResult(3)),
                                  envelope(okResult(3))};
    for (const JSONValue &e : expected)
        QCOMPARE(parseJSON(m_client.send("POST", url, callBody(method)).body), e);

    // A handler replaces the queue and builds each answer from the logged request. Here it echoes
    // the payload and rpcId "r7".
    m_host->setHandler(method, [](const sim::LoggedRequest &request) {
        return Reply::value(JSONValue::object({{u"echo"_s, request.payload}, {u"id"_s, request.rpcId}}));
    });
    const JSONValue payload = JSONValue::object({{u"q"_s, u"x"_s}});
    QCOMPARE(parseJSON(m_client.send("POST", url, callBody(method, payload, u"r7"_s)).body),
             envelope(okResult(JSONValue::object({{u"echo"_s, payload}, {u"id"_s, u"r7"_s}})), u"r7"_s));

    // Back to the default, and a description set for every later call.
    m_host->clearReply(method);
    // With no reply left, the method falls back to method_not_found, as in the routes rows.
    QCOMPARE(parseJSON(m_client.send("POST", url, callBody(method)).body),
             envelope(errorResult(u"method_not_found"_s, u"unknown method session.list"_s)));
    // setHostDescription replaces the description host.describe returns. Here it is the default
    // with version changed.
    const JSONValue description = SimHost::defaultHostDescription().with(u"version"_s, u"9.9.9"_s);
    m_host->setHostDescription(description);
    QCOMPARE(parseJSON(m_client.send("POST", at(*m_host, u"/api/host.describe"_s), callBody(u"host.describe"_s)).body),
             envelope(okResult(description)));
}

// Checks that the export endpoint serves registered bytes and that every request is logged in
// arrival order, with its parsed parts and an announcement.
void tst_SimHost::exportAndRequestLog()
{
    QSignalSpy received(m_host.get(), &SimHost::requestReceived);
    // The explicit length of 14 is needed because the literal contains a zero byte, where the
    // const char* constructor would stop.
    const QByteArray zip("PK\x03\x04 archive\x00\xff", 14);
    // The id contains a space; the request below sends it percent-encoded as "s%201", and it must
    // still match.
    m_host->setExport(u"s 1"_s, zip);

    HttpResult r = m_client.send("GET", at(*m_host, u"/api/session.export?sessionId=s%201"_s));
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, zip);
    QCOMPARE(r.contentType, QByteArray("application/zip"));
    QCOMPARE(m_client.send("GET", at(*m_host, u"/api/session.export?sessionId=s2"_s)).status, 404);

    const JSONValue payload = JSONValue::object({{u"args"_s, JSONValue::array({1, 2})}});
    r = m_client.send("POST", at(*m_host, u"/api/pluginInventory/list"_s),
                      callBody(u"pluginInventory/list"_s, payload, u"r5"_s));
    QCOMPARE(r.status, 200);

    // Three requests were made: two export GETs (one found, one 404) and one POST. The log keeps
    // the 404 too.
    const QList<sim::LoggedRequest> all = m_host->requests();
    QCOMPARE(all.size(), 3);
    QCOMPARE(received.size(), 3);
    QCOMPARE(all[0].method, u"session.export"_s);
    QCOMPARE(all[0].httpMethod, u"GET"_s);
    // path excludes the query, and query keeps its percent-encoding as received.
    QCOMPARE(all[0].path, u"/api/session.export"_s);
    QCOMPARE(all[0].query, u"sessionId=s%201"_s);
    const sim::LoggedRequest &call = all[2];
    QCOMPARE(call.httpMethod, u"POST"_s);
    QCOMPARE(call.path, u"/api/pluginInventory/list"_s);
    QCOMPARE(call.method, u"pluginInventory/list"_s);
    QCOMPARE(call.rpcId, u"r5"_s);
    QCOMPARE(call.payload, payload);
    QCOMPARE(call.body, parseJSON(call.rawBody));
    // Header names are looked up in lower case.
    QCOMPARE(call.headers.value("content-type"), QByteArray("application/json"));
    QVERIFY(call.headers.contains("host"));
    QCOMPARE(received.at(2).at(0).value<sim::LoggedRequest>().rpcId, u"r5"_s);
    // Filtering by method name counts both export GETs, whatever their outcome.
    QCOMPARE(m_host->requests(u"session.export"_s).size(), 2);
    QCOMPARE(m_host->requests(u"host.describe"_s).size(), 0);

    m_host->clearRequests();
    QVERIFY(m_host->requests().isEmpty());
}

// Checks that a never-answered request stays open, then that stop() ends it and the streams, and
// that listenAgain() serves on the same port.
void tst_SimHost::neverAnswersUntilStopAndListenAgain()
{
    // Reply::never() keeps the connection open with no answer.
    m_host->setReply(u"session.list"_s, Reply::never());
    QSignalSpy written(m_host.get(), &SimHost::requestFinished);
    QNetworkReply *pending = m_client.start("POST", at(*m_host, u"/api/session.list"_s), callBody(u"session.list"_s));
    // start() does not block, so the test waits until the host has logged the request.
    QTRY_COMPARE_WITH_TIMEOUT(m_host->requests(u"session.list"_s).size(), 1, kWait);

    // Another request is answered while the first still waits; only its answer is announced.
    QCOMPARE(m_client.send("POST", at(*m_host, u"/api/host.describe"_s), callBody(u"host.describe"_s)).status, 200);
    QVERIFY(!pending->isFinished());
    QCOMPARE(written.size(), 1);
    QCOMPARE(written.at(0).at(0).value<sim::LoggedRequest>().method, u"host.describe"_s);

    auto stream = openStream(m_host->streamUrl(Stream::Mux));
    QVERIFY(waitConnected(*stream));
    QTRY_COMPARE_WITH_TIMEOUT(m_host->connectedCount(Stream::Mux), 1, kWait);
    QSignalSpy gone(m_host.get(), &SimHost::streamDisconnected);
    QSignalSpy clientGone(stream.get(), &QWebSocket::disconnected);

    // The port is saved to show that listenAgain reuses it.
    const quint16 port = m_host->port();
    // stop() must end the pending request and the open stream as well as stop listening.
    m_host->stop();
    QVERIFY(!m_host->isListening());
    const HttpResult dropped = Client::finish(pending);
    QVERIFY(dropped.finished);
    // Qt's client retries once when the connection closes unanswered, and finds no listener.
    QVERIFY2(dropped.error == QNetworkReply::RemoteHostClosedError
                 || dropped.error == QNetworkReply::ConnectionRefusedError,
             QByteArray::number(int(dropped.error)).constData());
    QCOMPARE(m_host->connectedCount(Stream::Mux), 0);
    QCOMPARE(gone.size(), 1);
    // The disconnect may already have been seen, so the test only waits when the spy is still
    // empty.
    QVERIFY(clientGone.size() == 1 || clientGone.wait(kWait));
    QVERIFY(m_host->clientCloseCodes(Stream::Mux).isEmpty()); // the host ended it

    Client fresh; // no pooled connection to the old listener
    QCOMPARE(fresh.send("POST", at(*m_host, u"/api/host.describe"_s), callBody(u"host.describe"_s)).error,
             QNetworkReply::ConnectionRefusedError);

    // listenAgain binds the same port, so URLs built before the stop still work.
    QVERIFY(m_host->listenAgain());
    QCOMPARE(m_host->port(), port);
    QCOMPARE(fresh.send("POST", at(*m_host, u"/api/host.describe"_s), callBody(u"host.describe"_s)).status, 200);
    auto again = openStream(m_host->streamUrl(Stream::Mux));
    QVERIFY(waitConnected(*again));
    QTRY_COMPARE_WITH_TIMEOUT(m_host->connectedCount(Stream::Mux), 1, kWait);
}

// Checks that repliesDue counts only answers that are scheduled and not yet sent.
void tst_SimHost::delayedRepliesAreDueUntilCarriedOut()
{
    // Far off, so that it is still due whenever it is looked at.
    m_host->setReply(u"session.list"_s, Reply::value(1).delayed(600000));
    m_host->setReply(u"session.get"_s, Reply::never());
    QNetworkReply *delayed = m_client.start("POST", at(*m_host, u"/api/session.list"_s), callBody(u"session.list"_s));
    QNetworkReply *never = m_client.start("POST", at(*m_host, u"/api/session.get"_s), callBody(u"session.get"_s));
    // Both requests start without blocking, so the test waits until the host has logged both.
    QTRY_COMPARE_WITH_TIMEOUT(m_host->requests().size(), 2, kWait);
    // The answer that never comes leaves the host nothing to do; the delayed one is owed.
    QCOMPARE(m_host->repliesDue(), 1);
    // One answered at once is never counted, not even while the delayed one waits.
    QCOMPARE(m_client.send("POST", at(*m_host, u"/api/host.describe"_s), callBody(u"host.describe"_s)).status, 200);
    QCOMPARE(m_host->repliesDue(), 1);
    QVERIFY(!delayed->isFinished() && !never->isFinished());
    // Neither reply will ever finish on its own and neither went through finish(), so the test
    // aborts and frees them itself.
    delayed->abort();
    never->abort();
    delete delayed;
    delete never;
}

// Checks that each stream type gets its own pushed frames and that client-side and host-side
// endings are tracked apart.
void tst_SimHost::streams()
{
    QSignalSpy connected(m_host.get(), &SimHost::streamConnected);
    auto mux = openStream(m_host->streamUrl(Stream::Mux));
    auto host = openStream(m_host->streamUrl(Stream::Host));
    QVERIFY(waitConnected(*mux));
    QVERIFY(waitConnected(*host));
    QCOMPARE(connected.size(), 2);
    QCOMPARE(m_host->connectedCount(Stream::Mux), 1);
    QCOMPARE(m_host->connectedCount(Stream::Host), 1);
    // Upgrades are logged apart from method requests, which stay empty.
    QCOMPARE(m_host->upgradeRequests().size(), 2);
    QVERIFY(m_host->requests().isEmpty());

    QSignalSpy muxText(mux.get(), &QWebSocket::textMessageReceived);
    QSignalSpy muxBinary(mux.get(), &QWebSocket::binaryMessageReceived);
    QSignalSpy hostText(host.get(), &QWebSocket::textMessageReceived);

    const JSONValue payload = JSONValue::object({{u"a"_s, 1}});
    // pushFrame returns the rpcId it used: the given one, or a generated one when none is passed.
    QCOMPARE(m_host->pushFrame(Stream::Mux, u"session/event"_s, payload, u"r9"_s), u"r9"_s);
    const QString freshId = m_host->pushFrame(Stream::Host, u"host/event"_s, {});
    // The generated id must have this fixed length and be all lower case.
    QCOMPARE(freshId.size(), 36);
    QCOMPARE(freshId, freshId.toLower());
    // pushText and pushBinary send bytes as given, with no frame around them.
    m_host->pushText(Stream::Mux, "garbage");
    m_host->pushBinary(Stream::Mux, "\x01\x02");

    // The mux socket gets the frame and then the raw text, in the order they were pushed.
    QTRY_COMPARE_WITH_TIMEOUT(muxText.size(), 2, kWait);
    QCOMPARE(parseJSON(muxText.at(0).at(0).toString().toUtf8()), JSONValue::object({{u"type"_s, u"server-request"_s},
                                                                                    {u"rpcId"_s, u"r9"_s},
                                                                                    {u"method"_s, u"session/event"_s},
                                                                                    {u"payload"_s, payload}}));
    QCOMPARE(muxText.at(1).at(0).toString(), u"garbage"_s);
    QTRY_COMPARE_WITH_TIMEOUT(muxBinary.size(), 1, kWait);
    QCOMPARE(muxBinary.at(0).at(0).toByteArray(), QByteArray("\x01\x02"));
    // Each stream got only its own frame.
    QTRY_COMPARE_WITH_TIMEOUT(hostText.size(), 1, kWait);
    QCOMPARE(parseJSON(hostText.at(0).at(0).toString().toUtf8()), JSONValue::object({{u"type"_s, u"server-request"_s},
                                                                                     {u"rpcId"_s, freshId},
                                                                                     {u"method"_s, u"host/event"_s},
                                                                                     {u"payload"_s, nullptr}}));

    // messagesFromClients counts messages sent by clients, not frames pushed by the host.
    QCOMPARE(m_host->messagesFromClients(), 0);
    mux->sendTextMessage(u"hello"_s);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->messagesFromClients(), 1, kWait);

    // Client-side endings are recorded: a close frame's code, or -1 for a dropped socket.
    QSignalSpy gone(m_host.get(), &SimHost::streamDisconnected);
    mux->close(QWebSocketProtocol::CloseCodeGoingAway);
    host->abort();
    QTRY_COMPARE_WITH_TIMEOUT(gone.size(), 2, kWait);
    // 1001 is the numeric value of CloseCodeGoingAway. Aborting the host socket sent no close
    // frame, so it records -1.
    QCOMPARE(m_host->clientCloseCodes(Stream::Mux), QList<int>{1001});
    QCOMPARE(m_host->clientCloseCodes(Stream::Host), QList<int>{-1});
    QCOMPARE(m_host->connectedCount(Stream::Mux), 0);
    QCOMPARE(m_host->connectedCount(Stream::Host), 0);

    // Host-side endings reach the client and are not counted as the client's.
    auto closed = openStream(m_host->streamUrl(Stream::Host));
    auto aborted = openStream(m_host->streamUrl(Stream::Mux));
    QVERIFY(waitConnected(*closed));
    QVERIFY(waitConnected(*aborted));
    QTRY_COMPARE_WITH_TIMEOUT(m_host->connectedCount(Stream::Host) + m_host->connectedCount(Stream::Mux), 2, kWait);
    QSignalSpy closedGone(closed.get(), &QWebSocket::disconnected);
    QSignalSpy abortedGone(aborted.get(), &QWebSocket::disconnected);
    // From here on the host ends the streams, once with a close code and once by abort.
    m_host->closeStreams(Stream::Host, QWebSocketProtocol::CloseCodePolicyViolated);
    m_host->abortStreams(Stream::Mux);
    QVERIFY(closedGone.size() == 1 || closedGone.wait(kWait));
    QVERIFY(abortedGone.size() == 1 || abortedGone.wait(kWait));
    // The client sees the code the host closed with.
    QCOMPARE(closed->closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->connectedCount(Stream::Host) + m_host->connectedCount(Stream::Mux), 0, kWait);
    // The lists still hold only the earlier client endings, so host-side closes add nothing to
    // them.
    QCOMPARE(m_host->clientCloseCodes(Stream::Host), QList<int>{-1});
    QCOMPARE(m_host->clientCloseCodes(Stream::Mux), QList<int>{1001});
    QCOMPARE(m_host->messagesFromClients(), 1);
}

// clang-format off
void tst_SimHost::upgradesElsewhereAreRefused_data()
{
    // Paths that look close to a stream path but must not be upgraded.
    QTest::addColumn<QString>("path");
    QTest::newRow("other stream name") << u"/api/events.other"_s;
    QTest::newRow("a method path") << u"/api/session.list"_s;
    QTest::newRow("below a stream") << u"/api/events.mux/x"_s;
    QTest::newRow("doubled slash") << u"//api/events.mux"_s;
    QTest::newRow("root") << u"/"_s;
}
// clang-format on

void tst_SimHost::upgradesElsewhereAreRefused()
{
    QFETCH(QString, path);
    // Only the path changes; scheme, host and port stay those of the mux stream URL.
    QUrl url = m_host->streamUrl(Stream::Mux);
    url.setPath(path);
    auto socket = openStream(url);
    QSignalSpy failed(socket.get(), qOverload<QAbstractSocket::SocketError>(&QWebSocket::error));
    QSignalSpy connected(socket.get(), &QWebSocket::connected);
    QVERIFY(failed.wait(kWait));
    QCOMPARE(connected.size(), 0);
    QCOMPARE(m_host->connectedCount(Stream::Mux) + m_host->connectedCount(Stream::Host), 0);
    // A refused upgrade is still logged, with its path kept as sent, doubled slash included.
    QCOMPARE(m_host->upgradeRequests().size(), 1);
    QCOMPARE(m_host->upgradeRequests().first().path, path);
}

// Destroying the host must end a never-answered request, a delayed one and an open stream. Only
// some error is required, since which one depends on timing.
void tst_SimHost::destroyedWhileBusy()
{
    m_host->setReply(u"session.list"_s, Reply::never());
    m_host->setReply(u"host.describe"_s, Reply::value(1).delayed(60000));
    QNetworkReply *never = m_client.start("POST", at(*m_host, u"/api/session.list"_s), callBody(u"session.list"_s));
    QNetworkReply *late = m_client.start("POST", at(*m_host, u"/api/host.describe"_s), callBody(u"host.describe"_s));
    auto stream = openStream(m_host->streamUrl(Stream::Host));
    QVERIFY(waitConnected(*stream));
    // Both requests and the stream must be registered before the host is destroyed, or the test
    // would not cover busy work.
    QTRY_COMPARE_WITH_TIMEOUT(m_host->requests().size(), 2, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->connectedCount(Stream::Host), 1, kWait);
    QSignalSpy streamGone(stream.get(), &QWebSocket::disconnected);

    // Destroying the host here leaves cleanup()'s later reset with nothing to do.
    m_host.reset();
    QVERIFY(Client::finish(never).error != QNetworkReply::NoError);
    QVERIFY(Client::finish(late).error != QNetworkReply::NoError);
    QVERIFY(streamGone.size() == 1 || streamGone.wait(kWait));
}

// A prompt to a session with history starts the turn after the last one in its log.
void tst_SimHost::runsGoOnFromTheLoggedTurns()
{
    // The world serves its sessions through the test's host.
    sim::SimWorld world(m_host.get());
    sim::SimWorld::Session session;
    session.id = u"s1"_s;
    world.addSession(session);
    world.appendEvent(u"s1"_s, sim::events::userMessage(u"u1"_s, u"earlier"_s));
    // Turn 3 is the last one logged, so the next prompt must start turn 4 rather than 1.
    world.appendEvent(u"s1"_s, sim::events::turnStart(3));
    world.appendEvent(u"s1"_s, sim::events::turnEnd(3));
    world.setScript(sim::SimWorld::textScript(u"again"_s));
    // Collects the turn number of each turn/start event in the session's log, in log order, using
    // -1 when an event has none.
    auto turnsStarted = [&] {
        QList<qint64> turns;
        for (const JSONValue &entry : world.logs().entries(u"s1"_s)) {
            const JSONValue *event = entry.find(u"event");
            if (event && event->find(u"type")->string() == std::optional<QString>(u"turn/start"_s))
                turns << event->find(u"data")->find(u"turn")->toInt().value_or(-1);
        }
        return turns;
    };
    world.promptAsUser(u"s1"_s, u"next"_s);
    // QTRY uses its default timeout here, because the scripted run goes on asynchronously.
    QTRY_COMPARE(turnsStarted(), (QList<qint64>{3, 4}));
    // Waiting for the first run to end makes the second prompt start a new run, which must
    // continue at turn 5.
    QTRY_VERIFY(!world.isRunActive(u"s1"_s));
    world.promptAsUser(u"s1"_s, u"and next"_s);
    QTRY_COMPARE(turnsStarted(), (QList<qint64>{3, 4, 5}));
}

// Creates a QCoreApplication-based main with no GUI. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_SimHost)
#include "tst_simhost.moc"

// The demo world (scripts/run, screenshots) is built from hand-written JSON: every piece of it
// must parse, and the client must decode what it serves.
void tst_SimHost::demoWorldServesItsSessions()
{
    // The demo workspaces are written into this folder, which is deleted when the test ends.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    std::unique_ptr<sim::SimWorld> world;
    // makeDemoWorld reports bad input by throwing, and the message is turned into a test failure.
    try {
        world = sim::makeDemoWorld(m_host.get(), folder.path());
    } catch (const std::exception &error) {
        QFAIL(error.what());
    }
    QVERIFY(world);

    const HttpResult list = m_client.send("POST", at(*m_host, u"/api/session.list"_s), callBody(u"session.list"_s));
    QCOMPARE(list.status, 200);
    // The parser session must appear in the session list.
    QVERIFY(list.body.contains("s-parser"));

    // Fetches up to 200 messages of a session and decodes the result value. It throws with the raw
    // body when the status or shape is wrong, so the failure shows what the host sent.
    const auto historyOf = [this](const QString &sessionId) {
        const JSONValue payload = JSONValue::object({{u"sessionId"_s, sessionId}, {u"maxMessages"_s, 200}});
        const HttpResult page =
            m_client.send("POST", at(*m_host, u"/api/session.history"_s), callBody(u"session.history"_s, payload));
        const JSONValue reply = parseJSON(page.body);
        const JSONValue *value = reply.find(u"result"_s) ? reply.find(u"result"_s)->find(u"value"_s) : nullptr;
        if (page.status != 200 || !value)
            throw std::runtime_error(page.body.toStdString());
        return SessionHistoryValue::fromJson(*value);
    };
    SessionHistoryValue history;
    SessionHistoryValue login;
    try {
        history = historyOf(u"s-parser"_s);
        login = historyOf(u"s-login"_s);
    } catch (const std::exception &error) {
        QFAIL(error.what());
    }

    // The transcript shows a step's blocks by the place they took in the log: each step of the
    // working history must keep its message's order (reasoning, text, then the tool call), not
    // put the call that was logged apart before the text it follows.
    FoldState folded;
    // The login session's history is folded into transcript items and checked below.
    TranscriptFold::foldHistory(login.events, folded);
    int steps = 0;
    for (const TranscriptItem &item : folded.items) {
        const auto *turn = std::get_if<TurnItem>(&item);
        if (!turn)
            continue;
        for (const StepItem &step : turn->steps) {
            // Blocks are sorted by seq, their place in the log, and their indexes must then
            // already be ascending. Blocks with seq 5, 6, 7 and indexes 0, 1, 2 pass. If the call
            // were logged first (seq 4, index 2), the order would be 2, 0, 1 and the test would
            // fail.
            std::vector<BlockItem> shown = step.blocks;
            std::stable_sort(shown.begin(), shown.end(),
                             [](const BlockItem &a, const BlockItem &b) { return a.seq < b.seq; });
            std::vector<qint64> order;
            for (const BlockItem &block : shown)
                order.push_back(block.index);
            std::vector<qint64> message = order;
            std::sort(message.begin(), message.end());
            QCOMPARE(order, message);
            // Only steps with more than one block can test ordering, so at least two of them are
            // required to keep the check from passing with nothing to compare.
            steps += step.blocks.size() > 1 ? 1 : 0;
        }
    }
    QVERIFY(steps >= 2);
    QStringList cards;
    // One entry per history event that has a view, in history order. A view without a string card
    // counts as "-".
    for (const HistoryEntry &entry : history.events) {
        if (!entry.view)
            continue;
        const JSONValue *card = entry.view->view.find(u"card"_s);
        cards.append(card && card->isString() ? *card->string() : u"-"_s);
    }
    QCOMPARE(cards, (QStringList{u"search"_s, u"read"_s, u"diff"_s, u"terminal"_s, u"web"_s, u"web"_s, u"-"_s}));

    // Its turns end as the host reports a finished turn: completed, not for an unknown reason.
    FoldState state;
    // The parser session's turns must each end with an end reason of completed.
    TranscriptFold::foldHistory(history.events, state);
    qsizetype turns = 0;
    for (const TranscriptItem &item : state.items) {
        if (const auto *turn = std::get_if<TurnItem>(&item)) {
            ++turns;
            QVERIFY(turn->status.endReason());
            QCOMPARE(*turn->status.endReason(), TurnEndReason::completed);
        }
    }
    QVERIFY(turns > 0);

    // The login session's calls keep their blocks, each with its result.
    QStringList calls;
    // Walks the login session's folded items: tool calls with a result are collected, and notices
    // must not contain the given text.
    for (const TranscriptItem &item : folded.items) {
        if (const auto *turn = std::get_if<TurnItem>(&item)) {
            for (const StepItem &step : turn->steps) {
                for (const BlockItem &block : step.blocks) {
                    if (block.kind == BlockKind::toolCall && block.resultText)
                        calls << block.toolName.value_or(QString()) + u' ' + block.arguments;
                }
            }
        } else if (const auto *notice = std::get_if<NoticeItem>(&item)) {
            QVERIFY2(!notice->text.contains(u"工具结果"_s), qPrintable(notice->text));
        }
    }
    // Each entry is the tool name, a space, then the raw argument text.
    QCOMPARE(calls, (QStringList{u"read {\"path\": \"src/middleware/session.ts\"}"_s,
                                 u"bash {\"command\": \"npm test -- login\"}"_s}));

    // On a first run every workspace tool has something to show: the workspaces are real
    // folders with files, the web project a repository with a change to review.
    const HttpResult workspaces =
        m_client.send("POST", at(*m_host, u"/api/workspace.list"_s), callBody(u"workspace.list"_s));
    QCOMPARE(workspaces.status, 200);
    // Each of the three workspace folders must appear in the workspace list and hold files.
    for (const char *name : {"nimbrel-web", "handbook/chapters/operations", "core"}) {
        const QString path = folder.filePath(QString::fromLatin1(name));
        // Slashes may be escaped as "\/" in the JSON, so they are unescaped before the path is
        // searched for.
        QVERIFY2(QString::fromUtf8(workspaces.body).replace(u"\\/"_s, u"/"_s).contains(path), name);
        // A folder passes if it has files at its top level or a src subfolder.
        QVERIFY2(!QDir(path).entryList(QDir::Files).isEmpty() || QDir(path + u"/src"_s).exists(), name);
    }
    // Needs git on the PATH. The web workspace must show one modified file and one untracked file.
    QProcess status;
    status.setWorkingDirectory(folder.filePath(u"nimbrel-web"_s));
    status.start(u"git"_s, {u"status"_s, u"--short"_s});
    QVERIFY(status.waitForFinished(10000));
    QCOMPARE(status.readAllStandardOutput(), QByteArray(" M src/session.js\n?? src/redirect.js\n"));

    // Each session's log exports as a zip archive of its events.
    const HttpResult archive = m_client.send("GET", at(*m_host, u"/api/session.export?sessionId=s-login"_s));
    QCOMPARE(archive.status, 200);
    // The body must begin with the same leading bytes as the archive registered in
    // exportAndRequestLog, and must name the events file and a message id of the session.
    QVERIFY(archive.body.startsWith("PK\x03\x04"));
    QVERIFY(archive.body.contains("events.json"));
    QVERIFY(archive.body.contains("s-login-m1"));
    // A session id the world does not know is not found.
    QCOMPARE(m_client.send("GET", at(*m_host, u"/api/session.export?sessionId=nobody"_s)).status, 404);
}
