#include "Wire/WireSession.h"

#include "Wire/CheckedReply.h"

#include <QNetworkProxy>
#include <QNetworkReply>

namespace nbd {

WireSession::WireSession(QObject *parent)
    : QObject(parent)
{
    m_manager.setProxy(QNetworkProxy::NoProxy);
    m_manager.setAutoDeleteReplies(false);
}

WireSession::~WireSession()
{
    // Requests still waiting at the gate resume refused, before the manager goes.
    m_gate.shut();
    invalidate();
}

void WireSession::setConnectionCheck(ConnectionCheck check)
{
    const bool wasPooled = !m_manager.check;
    m_manager.check = std::move(check);
    // Connections checked by the rule replaced are not taken again.
    m_manager.pool.clear();
    if (!wasPooled || !m_manager.check)
        return;
    // A pooled connection opened before the check would go on carrying requests unchecked, so
    // the pool goes. A request still on one of its connections would then wait out its whole
    // time-out for an answer that can no longer come: it ends now. Only here: a new attempt
    // that keeps the pool (or keeps checking) leaves the calls in flight to finish.
    const auto replies = m_manager.findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies)
        if (reply->isRunning() && !qobject_cast<CheckedReply *>(reply))
            reply->abort();
    m_manager.clearConnectionCache();
}

void WireSession::invalidate()
{
    m_manager.pool.clear();
    const auto replies = m_manager.findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies)
        if (reply->isRunning())
            reply->abort();
}

QNetworkReply *WireSession::Manager::createRequest(Operation operation, const QNetworkRequest &request,
                                                   QIODevice *outgoingData)
{
    const QString scheme = request.url().scheme();
    if (!check || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return QNetworkAccessManager::createRequest(operation, request, outgoingData);
    QByteArray body;
    if (outgoingData)
        body = outgoingData->readAll();
    return new CheckedReply(operation, request, std::move(body), check, &pool, this);
}

} // namespace nbd
