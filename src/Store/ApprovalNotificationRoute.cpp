/*
 * Identifies one pending approval's desktop notification by its rpc, session and approval ids, and
 * carries that triple out through the notification's user info and back in again. The category,
 * both action keys and each request identifier are built on the application identifier plus
 * ".approval". The free functions sort the authorization states into those that let notifications
 * be delivered, and give each state the label views show.
 */
#include "Store/ApprovalNotificationRoute.h"

#include "Domain/ProtocolNames.h"

using namespace Qt::Literals::StringLiterals;

namespace nbd {

ApprovalNotificationRoute::ApprovalNotificationRoute(QString rpcId, QString sessionId, QString approvalId)
    : rpcId(std::move(rpcId))
    , sessionId(std::move(sessionId))
    , approvalId(std::move(approvalId))
{
}

ApprovalNotificationRoute::ApprovalNotificationRoute(const PendingApproval &approval)
    : ApprovalNotificationRoute(approval.rpcId, approval.sessionId, approval.approvalId)
{
}

// All three ids must agree, so the same rpcId paired with another approval id is a different
// route.
bool ApprovalNotificationRoute::matches(const PendingApproval &approval) const
{
    return approval.rpcId == rpcId && approval.sessionId == sessionId && approval.approvalId == approvalId;
}

QHash<QString, QString> ApprovalNotificationRoute::userInfo() const
{
    return {{u"rpcId"_s, rpcId}, {u"sessionId"_s, sessionId}, {u"approvalId"_s, approvalId}};
}

std::optional<ApprovalNotificationRoute>
ApprovalNotificationRoute::fromUserInfo(const QHash<QString, QString> &userInfo)
{
    // A missing key reads as an empty string here, so any user info lacking one of the three ids
    // yields no route rather than a partial one.
    const QString rpc = userInfo.value(u"rpcId"_s);
    const QString session = userInfo.value(u"sessionId"_s);
    const QString approval = userInfo.value(u"approvalId"_s);
    if (rpc.isEmpty() || session.isEmpty() || approval.isEmpty())
        return std::nullopt;
    return ApprovalNotificationRoute(rpc, session, approval);
}

QString ApprovalNotificationRoute::notificationIdentifier() const
{
    // Keyed by rpcId alone, so routes differing only in session or approval id share one
    // identifier; rpcId r1 gives "<application id>.approval.r1".
    return approvalnotification::requestIdentifierPrefix() + rpcId;
}

bool canDeliverNotifications(NotificationAuthorizationStatus status)
{
    switch (status) {
    case NotificationAuthorizationStatus::Authorized:
    case NotificationAuthorizationStatus::Provisional:
    case NotificationAuthorizationStatus::Ephemeral:
        return true;
    case NotificationAuthorizationStatus::NotDetermined:
    case NotificationAuthorizationStatus::Denied:
    case NotificationAuthorizationStatus::Unavailable:
        break;
    }
    // A value outside the enumerators also ends here and counts as undeliverable.
    return false;
}

QString notificationAuthorizationLabel(NotificationAuthorizationStatus status)
{
    switch (status) {
    case NotificationAuthorizationStatus::NotDetermined:
        return u"审批通知未设置"_s;
    case NotificationAuthorizationStatus::Denied:
        return u"审批通知已关闭"_s;
    case NotificationAuthorizationStatus::Authorized:
    case NotificationAuthorizationStatus::Provisional:
    case NotificationAuthorizationStatus::Ephemeral:
        return u"审批通知已开启"_s;
    case NotificationAuthorizationStatus::Unavailable:
        return names::notificationsUnavailableLabel.toString();
    }
    // Only a value outside the enumerators reaches this label.
    return u"审批通知状态未知"_s;
}

namespace approvalnotification {
QString categoryIdentifier()
{
    return names::applicationIdentifier.toString() + u".approval"_s;
}
QString allowOnceActionIdentifier()
{
    return categoryIdentifier() + u".allow-once"_s;
}
QString rejectActionIdentifier()
{
    return categoryIdentifier() + u".reject"_s;
}
QString requestIdentifierPrefix()
{
    return categoryIdentifier() + u"."_s;
}
} // namespace approvalnotification

} // namespace nbd
