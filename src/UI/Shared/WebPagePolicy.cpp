#include "UI/Shared/WebPagePolicy.h"

#include <QAuthenticator>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>

namespace nbd::WebPagePolicy {

namespace {

// The engine's settings keep a local page from other files and from the network's images,
// frames, requests and beacons, but not from WebSockets. Only its own navigation to another
// address goes through: the page and its scripts end there.
class LocalPageFilter : public QWebEngineUrlRequestInterceptor
{
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        const bool fromLocalPage = info.initiator().isLocalFile() || info.firstPartyUrl().isLocalFile();
        if (fromLocalPage && info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeMainFrame
            && !info.requestUrl().isLocalFile())
            info.block(true);
    }
};

} // namespace

void apply(QWebEnginePage *page)
{
    QWebEngineSettings *settings = page->settings();
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    page->setUrlRequestInterceptor(new LocalPageFilter(page));
}

void refuseLogin(QAuthenticator *authenticator)
{
    if (authenticator)
        *authenticator = QAuthenticator();
}

} // namespace nbd::WebPagePolicy
