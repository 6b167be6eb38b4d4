#include "UI/Tools/WorkspaceWebPage.h"

#include "UI/Shared/WebViewLibrary.h"
#include "UI/Tools/AddressLookup.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QSet>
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

QHostAddress unmapped(QHostAddress address)
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped && address.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress(v4) : address;
}

bool isThisMachine(const QHostAddress &given)
{
    const QHostAddress address = unmapped(given);
    if (address.isLoopback() || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6)
        return true;
    const QList<QHostAddress> own = QNetworkInterface::allAddresses();
    return std::any_of(own.cbegin(), own.cend(),
                       [&](const QHostAddress &a) { return a.isEqual(address, QHostAddress::TolerantConversion); });
}

// How long a request of a page waits for its name's addresses. Names of the hosts file answer
// at once; a resolver slower than this leaves the name unknown.
constexpr int kLookupWaitMs = 40;

// The addresses a name or address stands for now; nothing when the resolver did not answer
// in time. Names are looked up again for every request: a name's answer can change between
// two requests (a resolver answering with a zero lifetime), so no earlier answer vouches for
// a later request.
std::optional<QList<QHostAddress>> addressesOf(const QString &host)
{
    QHostAddress literal;
    if (literal.setAddress(host))
        return QList<QHostAddress>{unmapped(literal)};
    if (host == u"localhost" || host.endsWith(u".localhost"))
        return QList<QHostAddress>{QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)};
    return AddressLookup::addressesOf(host, kLookupWaitMs);
}

// Names that were once seen to stand for this machine keep counting as this machine for the
// rest of the run (main thread only): a name that answers with this machine once and with
// another address the next time is a name that is made to switch.
QSet<QString> &namesOfThisMachine()
{
    static QSet<QString> names;
    return names;
}

// Whether `host` reaches this machine. A name the resolver did not answer for in time counts
// as this machine: the request is refused rather than let through on a guess.
bool reachesThisMachine(const QString &host)
{
    if (namesOfThisMachine().contains(host))
        return true;
    const std::optional<QList<QHostAddress>> addresses = addressesOf(host);
    if (!addresses)
        return true;
    if (std::none_of(addresses->cbegin(), addresses->cend(), [](const QHostAddress &a) { return isThisMachine(a); }))
        return false;
    if (QHostAddress(host).isNull())
        namesOfThisMachine().insert(host);
    return true;
}

// Whether `host` shares an address with the remote host at `hostAt` (or is this machine, for
// a host on this machine). A name that does not answer in time is taken as another machine
// here: a remote host's port is every site's port (443), and refusing each slow name would
// refuse the web.
bool sharesAddress(const QString &requested, const QString &hostAt)
{
    const std::optional<QList<QHostAddress>> hostAddresses = addressesOf(hostAt);
    if (!hostAddresses)
        return false;
    const bool hostIsHere = std::any_of(hostAddresses->cbegin(), hostAddresses->cend(),
                                        [](const QHostAddress &a) { return isThisMachine(a); });
    if (hostIsHere)
        return reachesThisMachine(requested);
    const std::optional<QList<QHostAddress>> addresses = addressesOf(requested);
    return addresses && std::any_of(addresses->cbegin(), addresses->cend(), [&](const QHostAddress &a) {
               return hostAddresses->contains(a);
           });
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
    return requested == hostAt || sharesAddress(requested, hostAt);
}

} // namespace nbd
