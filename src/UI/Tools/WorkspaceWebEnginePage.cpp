#include "UI/Tools/WorkspaceWebEnginePage.h"

#include "UI/Shared/ScriptDialogs.h"
#include "UI/Shared/WebPagePolicy.h"
#include "UI/Tools/ConnectionGate.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QPointer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineProfile>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include <algorithm>
#include <unordered_set>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// The pages of the shared profile that are alive (main thread only).
std::unordered_set<WorkspaceWebEnginePage *> &livePages()
{
    static std::unordered_set<WorkspaceWebEnginePage *> pages;
    return pages;
}

// On the profile rather than on each page, so that requests of a page's workers, which belong
// to no page, are seen too. Qt 6 calls it on the main thread.
class HostRequestInterceptor : public QWebEngineUrlRequestInterceptor
{
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        const QUrl url = info.requestUrl();
        const auto &pages = livePages();
        if (std::none_of(pages.cbegin(), pages.cend(), [&](auto *page) { return page->refusesRequest(url); }))
            return;
        info.block(true);
        // Said in the tab that shows the page asking, where that can be told.
        const QUrl firstParty = info.firstPartyUrl();
        auto said = std::find_if(pages.cbegin(), pages.cend(), [&](auto *page) {
            return page->QWebEnginePage::url().adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
                   == firstParty.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
        });
        if (said == pages.cend())
            said = pages.cbegin();
        (*said)->noteRefusedRequest(url);
    }
};

// Where the gate's questions are answered: an object of the main thread that is never
// deleted, so that a question asked as the app ends finds it still there (it is then never
// answered, and the connection never made).
QObject *mainThreadContext()
{
    static QObject *context = new QObject;
    return context;
}

// Whether the live pages refuse a connection to `port` at a name standing for `addresses`
// (asked from a thread of the gate; answered on the main thread, where the pages' rule
// lives). Refused when no page is there to ask, or the answer cannot be had.
bool pagesRefuseConnection(const QList<QHostAddress> &addresses, quint16 port)
{
    bool refused = true;
    QMetaObject::invokeMethod(
        mainThreadContext(),
        [&] {
            const auto &pages = livePages();
            if (pages.empty())
                return;
            refused = std::any_of(addresses.cbegin(), addresses.cend(), [&](const QHostAddress &address) {
                QUrl url;
                url.setScheme(u"http"_s);
                url.setHost(address.toString());
                url.setPort(port);
                return std::any_of(pages.cbegin(), pages.cend(), [&](auto *page) { return page->refusesRequest(url); });
            });
        },
        Qt::BlockingQueuedConnection);
    return refused;
}

// The profile's own settings file, which the engine reads as the profile is made: it sends
// every connection of the profile's pages through the gate at `port`, those to this
// machine's own addresses included (the engine would let them bypass it). The other profiles
// (the plugin overlay, which shows the host's own pages) connect directly.
bool sendThroughGate(const QString &storage, quint16 port)
{
    QFile current(storage + u"/user_prefs.json"_s);
    QJsonObject prefs;
    if (current.open(QIODevice::ReadOnly))
        prefs = QJsonDocument::fromJson(current.readAll()).object();
    current.close();
    prefs.insert(u"proxy"_s, QJsonObject{{u"mode"_s, u"fixed_servers"_s},
                                         {u"server"_s, u"socks5://127.0.0.1:%1"_s.arg(port)},
                                         {u"bypass_list"_s, u"<-loopback>"_s}});
    QSaveFile file(current.fileName());
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(prefs).toJson()) >= 0 && file.commit();
}

} // namespace

QWebEngineProfile *WorkspaceWebEnginePage::sharedProfile()
{
    static QPointer<QWebEngineProfile> shared;
    if (!shared) {
        const QString name = QString::fromLatin1(kProfileName);
        const QString storage =
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + u"/QtWebEngine/"_s + name;
        // A page's requests are judged again where they become connections: by the gate,
        // which sees every connection of the profile, redirected ones included, and connects
        // to the very addresses it judged. A gate that could not start leaves the profile
        // pointed at a port where nothing listens: its pages load nothing.
        mainThreadContext();
        static const quint16 gate = ConnectionGate::start(pagesRefuseConnection);
        if (!gate)
            qWarning("the browser tab cannot check its connections: its pages load nothing");
        // Under a lock: another copy of the app making the same profile at the same moment
        // reads its own gate's port, not ours.
        QDir().mkpath(storage);
        QLockFile lock(storage + u"/.nbd-gate-lock"_s);
        lock.lock();
        if (!sendThroughGate(storage, gate))
            qWarning("the browser tab cannot keep its pages from the host's other names");
        shared = new QWebEngineProfile(name, QCoreApplication::instance());
        if (shared->persistentStoragePath() != storage)
            shared->setPersistentStoragePath(storage);
        lock.unlock();
        QObject::connect(shared, &QWebEngineProfile::downloadRequested, shared,
                         [](QWebEngineDownloadRequest *download) { download->cancel(); });
        shared->setUrlRequestInterceptor(new HostRequestInterceptor(shared));
    }
    return shared;
}

bool WorkspaceWebEnginePage::refusesRequest(const QUrl &url) const
{
    return reachesAgentHost && reachesAgentHost(url);
}

void WorkspaceWebEnginePage::noteRefusedRequest(const QUrl &url)
{
    // Said once a load: a page calling the host in a loop would otherwise fill the notice bar.
    if (m_reportedHostRequest)
        return;
    m_reportedHostRequest = true;
    report(Request::ReachHost, url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment));
}

WorkspaceWebEnginePage::WorkspaceWebEnginePage(QWidget *parent)
    : QWebEnginePage(sharedProfile(), nullptr)
    , m_view(new QWebEngineView(parent))
{
    setParent(m_view);
    livePages().insert(this);
    m_view->setObjectName(u"workspace-browser-web-view"_s);
    m_view->setAccessibleName(u"网页"_s);
    m_view->setPage(this);
    WebPagePolicy::apply(this);
    settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    // The page's menu offers no entry the tab refuses to carry out: new windows and tabs
    // (pop-ups, the page's source), and downloads; chosen, they would do nothing at all.
    for (const WebAction refused : {OpenLinkInNewWindow, OpenLinkInNewTab, OpenLinkInNewBackgroundTab,
                                    DownloadLinkToDisk, DownloadImageToDisk, DownloadMediaToDisk, SavePage, ViewSource})
        action(refused)->setVisible(false);
    m_timeout.setSingleShot(true);
    m_timeout.setTimerType(Qt::PreciseTimer);
    m_timeout.setInterval(kLoadTimeoutMs);
    connect(&m_timeout, &QTimer::timeout, this, [this] { triggerAction(QWebEnginePage::Stop); });

    connect(this, &QWebEnginePage::loadStarted, this, [this] {
        m_timeout.start();
        m_reportedHostRequest = false;
        if (onStarted)
            onStarted();
    });
    connect(this, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        m_timeout.stop();
        if (onFinished)
            onFinished(ok);
    });
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl &origin, QWebEnginePage::Feature feature) {
                setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
            });
    connect(this, &QWebEnginePage::fullScreenRequested, this,
            [](QWebEngineFullScreenRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
            [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
            [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
    // The engine waits for the credentials while the signal is delivered: only a modal dialog
    // could ask for them. The login is cancelled and the page shows the host's refusal; an
    // address with the user name in it still logs in.
    connect(this, &QWebEnginePage::authenticationRequired, this,
            [this](const QUrl &requestUrl, QAuthenticator *authenticator) {
                WebPagePolicy::refuseLogin(authenticator);
                report(Request::Login, requestUrl.host());
            });
    connect(this, &QWebEnginePage::proxyAuthenticationRequired, this,
            [this](const QUrl &, QAuthenticator *authenticator, const QString &proxyHost) {
                WebPagePolicy::refuseLogin(authenticator);
                report(Request::Login, proxyHost);
            });
}

WorkspaceWebEnginePage::~WorkspaceWebEnginePage()
{
    livePages().erase(this);
    reachesAgentHost = nullptr;
    onStarted = nullptr;
    onFinished = nullptr;
    onExternalLink = nullptr;
    onRequest = nullptr;
}

QWidget *WorkspaceWebEnginePage::widget()
{
    return m_view;
}

void WorkspaceWebEnginePage::load(const QUrl &url)
{
    if (loadsAddress(url))
        QWebEnginePage::load(url);
}
void WorkspaceWebEnginePage::goBack()
{
    triggerAction(QWebEnginePage::Back);
}
void WorkspaceWebEnginePage::goForward()
{
    triggerAction(QWebEnginePage::Forward);
}
void WorkspaceWebEnginePage::reload()
{
    triggerAction(QWebEnginePage::Reload);
}
void WorkspaceWebEnginePage::stop()
{
    triggerAction(QWebEnginePage::Stop);
}
bool WorkspaceWebEnginePage::canGoBack() const
{
    return action(QWebEnginePage::Back)->isEnabled();
}
bool WorkspaceWebEnginePage::canGoForward() const
{
    return action(QWebEnginePage::Forward)->isEnabled();
}

bool WorkspaceWebEnginePage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    // Asked before a redirect of a page or frame is followed, where the request interceptor is
    // asked only after the engine has started the redirected request: a redirect to the host
    // stops here before anything is sent.
    if (refusesRequest(url)) {
        noteRefusedRequest(url);
        return false;
    }
    // An address given to the tab is only refused: the field takes web addresses.
    if (type == NavigationTypeTyped)
        return loadsAddress(url);
    // A frame of a local page would show another file or a folder's listing: a local page
    // sees only itself.
    if (!isMainFrame && url.isLocalFile())
        return false;
    // The page's own frames may also show inline and generated content.
    static const QStringList allowed = {u"http"_s, u"https"_s, u"file"_s, u"about"_s, u"data"_s, u"blob"_s};
    if (allowed.contains(url.scheme().toLower()))
        return true;
    // A link, form or redirect of the page goes on to the window's link handling, which asks
    // the user; later, not inside the engine's callback.
    QMetaObject::invokeMethod(
        this,
        [this, url] {
            if (onExternalLink)
                onExternalLink(url);
        },
        Qt::QueuedConnection);
    return false;
}

QWebEnginePage *WorkspaceWebEnginePage::createWindow(WebWindowType)
{
    return nullptr; // no pop-ups
}

void WorkspaceWebEnginePage::report(Request request, const QString &text)
{
    if (onRequest)
        onRequest(request, text);
}

void WorkspaceWebEnginePage::javaScriptAlert(const QUrl &, const QString &msg)
{
    report(Request::Alert, msg);
}

bool WorkspaceWebEnginePage::javaScriptConfirm(const QUrl &, const QString &msg)
{
    if (ScriptDialogs::isLeaveQuestion(msg))
        return true;
    report(Request::Confirm, msg);
    return false;
}

bool WorkspaceWebEnginePage::javaScriptPrompt(const QUrl &, const QString &msg, const QString &, QString *)
{
    report(Request::Prompt, msg);
    return false;
}

QStringList WorkspaceWebEnginePage::chooseFiles(FileSelectionMode, const QStringList &, const QStringList &)
{
    // The engine waits for the answer: only a modal file dialog could give it. Files dropped
    // onto the page's file field still reach it.
    report(Request::ChooseFiles, {});
    return {};
}

} // namespace nbd

// The entry point the application resolves when it first opens a browser tab.
extern "C" Q_DECL_EXPORT nbd::WorkspaceWebPage *nbd_create_workspace_web_page(QWidget *parent)
{
    return new nbd::WorkspaceWebEnginePage(parent);
}
