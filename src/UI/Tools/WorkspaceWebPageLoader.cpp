#include "UI/Tools/WorkspaceWebPage.h"

#include "UI/Shared/WebViewLibrary.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QWidget>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

WorkspaceWebPage *createWorkspaceWebPage(QWidget *parent)
{
    using Factory = WorkspaceWebPage *(*)(QWidget *);
    static const auto factory = reinterpret_cast<Factory>(
        WebViewLibrary::resolve("nbd_create_workspace_web_page", "Workspace browser unavailable"));
    return factory ? factory(parent) : nullptr;
}

namespace {

int portOf(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    const bool secure = scheme == u"https" || scheme == u"wss";
    return url.port(secure ? 443 : 80);
}

QString hostName(const QUrl &url)
{
    QString host = url.host(QUrl::FullyEncoded).toLower();
    if (host.endsWith(u'.'))
        host.chop(1);
    return host;
}

// A name or address that reaches this machine.
bool isThisMachine(const QString &host)
{
    if (host == u"localhost" || host.endsWith(u".localhost"))
        return true;
    QHostAddress address;
    if (address.setAddress(host)) {
        bool mapped = false;
        const quint32 v4 = address.toIPv4Address(&mapped);
        if (mapped)
            address = QHostAddress(v4);
        if (address.isLoopback() || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6)
            return true;
        const QList<QHostAddress> own = QNetworkInterface::allAddresses();
        return std::any_of(own.cbegin(), own.cend(),
                           [&](const QHostAddress &a) { return a.isEqual(address, QHostAddress::TolerantConversion); });
    }
    const QString machine = QHostInfo::localHostName().toLower();
    return !machine.isEmpty() && (host == machine || host.startsWith(machine + u'.'));
}

} // namespace

bool WorkspaceWebPage::reachesHost(const QUrl &request, const QUrl &host)
{
    const QString scheme = request.scheme().toLower();
    if (scheme != u"http" && scheme != u"https" && scheme != u"ws" && scheme != u"wss")
        return false;
    if (!host.isValid() || host.host().isEmpty() || portOf(request) != portOf(host))
        return false;
    const QString requested = hostName(request);
    const QString hostAt = hostName(host);
    return requested == hostAt || (isThisMachine(hostAt) && isThisMachine(requested));
}

} // namespace nbd
