/*
 * Sends JSON requests and plain downloads to the host through a WireSession's network manager.
 * Every call goes through send(), which checks cancellation and the session's HostGate, posts or
 * gets, and runs idle and whole-request timers. It then sorts the reply into a Transfer outcome.
 * call, remoteValue, respond, respondRaw and downloadSessionLog each turn a Transfer into a value
 * or their own exceptions. WireClient is copied by value; verifying() returns a copy that asks
 * admission with m_verifying set.
 */
#include "Wire/WireClient.h"

#include "Base/LogCategories.h"
#include "Wire/DecodePool.h"
#include "Wire/TlsFailure.h"

#include <QCoroFuture>
#include <QCoroNetworkReply>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

namespace nbd {

namespace {

const QString kCancelledText = QStringLiteral("cancelled");
const QString kTimedOutText = QStringLiteral("The request timed out.");

// Whether the connection closed before the body the head announced was all there.
// QNetworkAccessManager now and then finishes such a reply without an error; what came is
// then a part of an answer, never the answer. A coded body's length counts the coded bytes,
// and the manager hands back the decoded ones: it is left to the decoder.
bool cutShort(const QNetworkReply &reply, qsizetype received)
{
    const QVariant announced = reply.header(QNetworkRequest::ContentLengthHeader);
    const QByteArray coding = reply.rawHeader("Content-Encoding").trimmed().toLower();
    // For example, Content-Length 1000 with 600 bytes received and no coding counts as cut short.
    // The same bytes under gzip are not judged here.
    return announced.isValid() && (coding.isEmpty() || coding == "identity") && received < announced.toLongLong();
}

} // namespace

QUrl appendingPath(const QUrl &base, const QString &path)
{
    QUrl url = base;
    QString basePath = url.path();
    while (basePath.endsWith(u'/'))
        basePath.chop(1);
    url.setPath(basePath + u'/' + path);
    return url;
}

WireClient::WireClient(QUrl baseURL, WireSession *session, quint64 attachment)
    : m_baseURL(std::move(baseURL))
    , m_session(session)
    , m_attachment(attachment)
{
}

WireClient WireClient::verifying() const
{
    WireClient client = *this;
    client.m_verifying = true;
    return client;
}

namespace {

[[noreturn]] void throwNotAttached()
{
    throw NotAttachedError(HostGate::refusalText());
}

} // namespace

QString WireClient::newRpcId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

QUrl WireClient::methodURL(const QString &method) const
{
    return appendingPath(m_baseURL, QStringLiteral("api/") + method);
}

// Requires exactly two non-empty pieces: "a/b" passes, while "a/", "/b" and "a/b/c" throw before
// anything is sent.
QUrl WireClient::remoteURL(const QString &endpoint) const
{
    const QStringList pieces = endpoint.split(u'/', Qt::KeepEmptyParts);
    if (pieces.size() != 2 || pieces[0].isEmpty() || pieces[1].isEmpty())
        throw WireTransportError(QStringLiteral("invalid Remote endpoint: ") + endpoint);
    return appendingPath(m_baseURL, QStringLiteral("api/") + pieces[0] + u'/' + pieces[1]);
}

QUrl WireClient::exportURL(const QString &sessionId) const
{
    QUrl url = appendingPath(m_baseURL, QStringLiteral("api/session.export"));
    // Encode every reserved character of the id: "+" must not turn into a blank, and
    // "&", "=", "#" must not start another query item or a fragment.
    const QByteArray encoded = QUrl::toPercentEncoding(sessionId);
    // StrictMode keeps the already encoded query as it is.
    url.setQuery(QStringLiteral("sessionId=") + QString::fromLatin1(encoded), QUrl::StrictMode);
    return url;
}

// Never throws for transfer problems: every end is reported as a Transfer outcome, and callers
// decide what to throw.
QCoro::Task<Transfer> WireClient::send(QUrl url, std::optional<QByteArray> body, CancelToken cancel,
                                       bool independent) const
{
    Transfer result;
    if (cancel.isCancelled()) {
        result.outcome = Transfer::Outcome::Cancelled;
        co_return result;
    }
    // Held as a QPointer so the session's deletion during the awaits below is noticed.
    QPointer<WireSession> session = m_session;
    if (!session) {
        result.outcome = Transfer::Outcome::Cancelled;
        co_return result;
    }
    if (HostGate *gate = session->gate()) {
        const bool admitted = co_await gate->admission(m_attachment, m_verifying);
        // A gate replaced while waiting counts as not attached, as a refused admission does.
        if (!admitted || !session || session->gate() != gate) {
            result.outcome = Transfer::Outcome::NotAttached;
            co_return result;
        }
        if (cancel.isCancelled()) {
            result.outcome = Transfer::Outcome::Cancelled;
            co_return result;
        }
    }

    QNetworkRequest request(url);
    // A read neither waits for nor holds back the others, and may reach the host twice.
    if (independent || !body) {
        request.setAttribute(CheckedReply::kIndependentAttribute, true);
        request.setAttribute(CheckedReply::kRepeatableAttribute, true);
    }
    QNetworkReply *reply = nullptr;
    if (body) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        reply = session->manager()->post(request, *body);
    } else {
        reply = session->manager()->get(request);
    }

    // Time-outs are our own timers so that a time-out is never mistaken for a
    // cancellation (Qt reports both as "Operation canceled").
    bool timedOut = false;
    QTimer idle;
    idle.setSingleShot(true);
    idle.setTimerType(Qt::PreciseTimer);
    // Measured as inactivity for every request, the log download included: a large
    // archive that keeps arriving is not cut, a silent host is.
    int idleMs = session->transferIdleTimeout();
    // The shorter positive limit wins. Idle 30000 with request 10000 gives 10000; idle 0 with
    // request 10000 gives 10000; request 0 keeps the idle value.
    if (session->requestTimeout() > 0)
        idleMs = idleMs > 0 ? std::min(idleMs, session->requestTimeout()) : session->requestTimeout();
    QTimer whole;
    whole.setSingleShot(true);
    whole.setTimerType(Qt::PreciseTimer);
    // Both timers share expire: the flag is set before the abort, so the abort is read as a
    // time-out below.
    auto expire = [&timedOut, reply] {
        timedOut = true;
        reply->abort();
    };
    QObject::connect(&idle, &QTimer::timeout, reply, expire);
    QObject::connect(&whole, &QTimer::timeout, reply, expire);
    if (idleMs > 0) {
        idle.start(idleMs);
        // Any progress either way restarts the idle timer, so only silence ends a transfer.
        auto restart = [&idle, idleMs] { idle.start(idleMs); };
        QObject::connect(reply, &QNetworkReply::downloadProgress, &idle, restart);
        QObject::connect(reply, &QNetworkReply::uploadProgress, &idle, restart);
    }
    if (session->resourceTimeout() > 0)
        whole.start(session->resourceTimeout());
    // Cancelling aborts the reply, which Qt reports as OperationCanceledError.
    QObject::connect(cancel.notifier(), &CancelState::cancelRequested, reply, &QNetworkReply::abort);
    QList<QSslError> certificateErrors;
    // The last reported certificate errors are kept for the failure text.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [&certificateErrors](const QList<QSslError> &errors) { certificateErrors = errors; });
    bool encrypted = false;
    QObject::connect(reply, &QNetworkReply::encrypted, reply, [&encrypted] { encrypted = true; });

    co_await reply;

    idle.stop();
    whole.stop();
    const auto error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Codes from ContentAccessDenied (201) up cover content, protocol and server errors. When a
    // status came with them, the transfer counts as finished.
    if (error == QNetworkReply::NoError || (status.isValid() && error >= QNetworkReply::ContentAccessDenied)) {
        // An HTTP error status is not a transfer failure: the caller checks the status.
        result.outcome = Transfer::Outcome::Finished;
        result.isHttp = status.isValid();
        result.status = status.isValid() ? status.toInt() : -1;
        result.body = reply->readAll();
        // A short body becomes a failure of its own, and its status and partial body are dropped.
        if (cutShort(*reply, result.body.size())) {
            result = Transfer();
            result.outcome = Transfer::Outcome::Failed;
            result.errorCode = QNetworkReply::RemoteHostClosedError;
            result.errorText = QStringLiteral("Connection closed");
        }
    } else if (timedOut) {
        result.outcome = Transfer::Outcome::Failed;
        result.errorCode = QNetworkReply::TimeoutError;
        result.errorText = kTimedOutText;
    } else if (error == QNetworkReply::OperationCanceledError) {
        result.outcome = Transfer::Outcome::Cancelled;
    } else {
        result.outcome = Transfer::Outcome::Failed;
        // A failed handshake is said in the app's words, with its reason; so is a connection
        // that ended before its handshake was done (a plain HTTP host hangs up on it).
        const bool handshakeCut = error == QNetworkReply::RemoteHostClosedError && url.scheme() == u"https"
                                  && !encrypted && reply->sslConfiguration().peerCertificate().isNull();
        result.errorCode = handshakeCut ? int(QNetworkReply::SslHandshakeFailedError) : int(error);
        result.errorText = result.errorCode == QNetworkReply::SslHandshakeFailedError
                               ? tlsFailureText(url.host(), certificateErrors)
                               : reply->errorString();
    }
    reply->deleteLater();
    co_return result;
}

// Exact method names only. Those listed are sent independent and repeatable by send().
bool WireClient::onlyReads(QStringView method)
{
    static const QSet<QString> reads{
        QStringLiteral("host.describe"),    QStringLiteral("session.list"),      QStringLiteral("session.history"),
        QStringLiteral("subagent.history"), QStringLiteral("session.models"),    QStringLiteral("subagent.list"),
        QStringLiteral("workspace.list"),   QStringLiteral("settings.describe"), QStringLiteral("credentials.describe"),
        QStringLiteral("skill.list"),       QStringLiteral("session.search"),
    };
    return reads.contains(method.toString());
}

QCoro::Task<QByteArray> WireClient::callData(QString method, JSONValue payload, CancelToken cancel) const
{
    ClientRequest request{newRpcId(), method, std::move(payload)};
    const QByteArray body = encodeJSON(request.toJson()); // throws before anything is sent
    const Transfer t = co_await send(methodURL(method), body, cancel, onlyReads(method));
    switch (t.outcome) {
    case Transfer::Outcome::NotAttached:
        // throwNotAttached never returns, so no case falls through.
        throwNotAttached();
    case Transfer::Outcome::Cancelled:
        throw CancellationError();
    case Transfer::Outcome::Failed: {
        // The network error is kept as the cause under the thrown WireTransportError.
        auto underlying = std::make_exception_ptr(NetworkError(t.errorCode, t.errorText));
        // The user reads a failed handshake as it is; the method is in the log.
        if (t.errorCode == QNetworkReply::SslHandshakeFailedError)
            throw WireTransportError(t.errorText, underlying);
        throw WireTransportError(QStringLiteral("network error calling %1: %2").arg(method, t.errorText), underlying);
    }
    case Transfer::Outcome::Finished:
        break;
    }
    if (!t.isHttp)
        throw WireTransportError(QStringLiteral("not an HTTP response for ") + method);
    // Any status but 200 throws, other 2xx codes included.
    if (t.status != 200)
        throw WireTransportError(QStringLiteral("%1 failed with HTTP %2").arg(method).arg(t.status));
    co_return t.body;
}

QCoro::Task<void> WireClient::offThread(std::function<void()> work)
{
    co_await QtConcurrent::run(decodePool(), std::move(work));
}

QCoro::Task<JSONValue> WireClient::call(QString method, JSONValue payload, CancelToken cancel) const
{
    try {
        const QByteArray body = co_await callData(method, std::move(payload), cancel);
        // Only parse and shape failures are wrapped as a malformed response naming the method; the
        // error valueOrThrow raises passes through unchanged.
        auto decode = [method](const QByteArray &bytes) {
            ServerResponse response;
            try {
                response = ServerResponse::fromJson(parseJSON(bytes));
            } catch (...) {
                throw WireTransportError(QStringLiteral("malformed server response for ") + method,
                                         std::current_exception());
            }
            return response.result.valueOrThrow();
        };
        co_return co_await decodeBody<JSONValue>(body, std::move(decode), std::move(cancel));
    } catch (...) {
        // Every failure is logged and then rethrown as it is.
        logFailedCall(method, std::current_exception());
        throw;
    }
}

// Rethrows only to test the type: a cancellation is not logged, and anything else is logged cut to
// 100 and 300 characters.
void WireClient::logFailedCall(const QString &method, std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError &) {
        return;
    } catch (...) {
    }
    qCWarning(lcWire).noquote() << method.left(100) << "failed:" << describeError(error).left(300);
}

// Unlike call(), a cancellation here is thrown as a WireTransportError with CancellationError as
// its cause, and decoding errors are not wrapped.
QCoro::Task<JSONValue> WireClient::remoteValue(QString endpoint, JSONValue arguments, CancelToken cancel) const
{
    const QUrl url = remoteURL(endpoint);
    // The arguments go under "args" in the payload.
    JSONValue payload = JSONValue::object({{QStringLiteral("args"), std::move(arguments)}});
    ClientRequest request{newRpcId(), endpoint, std::move(payload)};
    const QByteArray body = encodeJSON(request.toJson());
    const Transfer t = co_await send(url, body, cancel);
    if (t.outcome == Transfer::Outcome::NotAttached)
        throwNotAttached();
    if (t.outcome != Transfer::Outcome::Finished) {
        const QString text = t.outcome == Transfer::Outcome::Cancelled ? kCancelledText : t.errorText;
        auto underlying = t.outcome == Transfer::Outcome::Cancelled
                              ? std::make_exception_ptr(CancellationError())
                              : std::make_exception_ptr(NetworkError(t.errorCode, t.errorText));
        throw WireTransportError(QStringLiteral("network error calling Remote %1: %2").arg(endpoint, text), underlying);
    }
    if (!t.isHttp)
        throw WireTransportError(QStringLiteral("not an HTTP response for Remote ") + endpoint);
    if (t.status != 200)
        throw WireTransportError(QStringLiteral("Remote %1 failed with HTTP %2").arg(endpoint).arg(t.status));
    auto decode = [](const QByteArray &bytes) {
        const ServerResponse response = ServerResponse::fromJson(parseJSON(bytes)); // decoder's error as is
        return response.result.valueOrThrow();
    };
    co_return co_await decodeBody<JSONValue>(t.body, std::move(decode), std::move(cancel));
}

QCoro::Task<void> WireClient::respond(QString rpcId, JSONValue value, CancelToken cancel) const
{
    ClientResponse response{std::move(rpcId), std::move(value)};
    co_await respondRaw(response.toJson(), std::move(cancel));
}

QCoro::Task<void> WireClient::respondRaw(JSONValue envelope, CancelToken cancel) const
{
    // A value that cannot be written fails here, before anything is sent: an empty
    // answer would otherwise reach the host as if the user had said nothing.
    const QByteArray body = encodeJSON(envelope);
    const Transfer t = co_await send(appendingPath(m_baseURL, QStringLiteral("api/respond")), body, cancel);
    if (t.outcome == Transfer::Outcome::NotAttached)
        throwNotAttached();
    if (t.outcome == Transfer::Outcome::Cancelled)
        throw CancellationError();
    if (t.outcome == Transfer::Outcome::Failed)
        throw NetworkError(t.errorCode, t.errorText);
    // A non-HTTP answer reports status -1, e.g. "respond failed with HTTP -1".
    if (!t.isHttp || t.status != 200)
        throw WireTransportError(QStringLiteral("respond failed with HTTP %1").arg(t.isHttp ? t.status : -1));
    const JSONValue reply = parseJSON(t.body);
    if (!reply.isObject())
        throw DecodingError(QStringLiteral("expected the answer's reply to be an object"));
    // A missing accepted field counts as accepted. When it is there and boolean() is false, the
    // answer is rejected, with a reason passed only if it is a string.
    if (const JSONValue *accepted = reply.find(u"accepted"); accepted && accepted->boolean() == false) {
        const JSONValue *reason = reply.find(u"reason");
        throw RespondRejectedError(reason && reason->isString() ? std::optional(*reason->stringPtr()) : std::nullopt);
    }
    co_return;
}

// A GET with no body, so send() marks it independent and repeatable. The caller gets the raw bytes
// undecoded.
QCoro::Task<QByteArray> WireClient::downloadSessionLog(QString sessionId, CancelToken cancel) const
{
    const QUrl url = exportURL(sessionId);
    // The URL is checked before anything is sent.
    if (!url.isValid())
        throw WireTransportError(QStringLiteral("invalid export URL"));
    const Transfer t = co_await send(url, std::nullopt, cancel);
    if (t.outcome == Transfer::Outcome::NotAttached)
        throwNotAttached();
    if (t.outcome == Transfer::Outcome::Cancelled)
        throw CancellationError();
    if (t.outcome == Transfer::Outcome::Failed)
        throw NetworkError(t.errorCode, t.errorText);
    if (!t.isHttp || t.status != 200)
        throw WireTransportError(QStringLiteral("session.export failed with HTTP %1").arg(t.isHttp ? t.status : -1));
    co_return t.body;
}

} // namespace nbd
