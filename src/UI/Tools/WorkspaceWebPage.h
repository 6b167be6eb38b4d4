#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QWidget;

namespace nbd {

// The web page of a browser tab, as the tab's toolbar drives it. Implemented in the web view
// library, which is loaded the first time a browser tab opens; only virtual calls cross
// into it.
class WorkspaceWebPage
{
public:
    static constexpr int kLoadTimeoutMs = 60000;

    virtual ~WorkspaceWebPage() = default;

    // What the page asked of the user. The page answers each at once and never holds the
    // window: an alert is only shown, a confirm, prompt, file choice or login is refused.
    // ReachHost: a request of the page to the agent host's own address, refused.
    enum class Request { Alert, Confirm, Prompt, ChooseFiles, Login, ReachHost };

    // Whether an address given to the tab (typed, pasted, a start address) is loaded: web pages
    // and local files only. Every other scheme is refused before the engine sees it: it would
    // run a `javascript:` address inside the shown page, show inline `data:` content under a
    // harmless-looking address or open its own internal pages.
    static bool loadsAddress(const QUrl &url)
    {
        const QString scheme = url.scheme().toLower();
        return url.isValid() && (scheme == u"http" || scheme == u"https" || scheme == u"file");
    }

    // Whether a request of a page to `request` would reach the agent host at `host`: the same
    // port, and the host's own name or a name standing for one of its addresses. For a host
    // on this machine that is every name that resolves to any address of this machine (a
    // listener on 127.0.0.1 or the wildcard address is reached by every local name), decided
    // by all of the name's addresses as the resolver gives them at the time of the request.
    // Called on the main thread, for every request: a lookup is waited for briefly, and a
    // name whose answer is late counts as this machine.
    //
    // A name seen once standing for this machine stays refused for the run; no remote answer
    // is kept for a later request. The same rule is applied again where requests become
    // connections, by the web page library's gate, which sees every connection (redirected
    // ones too) and connects to the addresses it judged.
    static bool reachesHost(const QUrl &request, const QUrl &host);

    // The page's widget; owned by the parent given at creation.
    virtual QWidget *widget() = 0;
    // Loads the address with the default cache policy; a load still running after
    // kLoadTimeoutMs is stopped. An address loadsAddress() refuses is not loaded.
    virtual void load(const QUrl &url) = 0;
    virtual void goBack() = 0;
    virtual void goForward() = 0;
    virtual void reload() = 0;
    virtual void stop() = 0;
    virtual bool canGoBack() const = 0;
    virtual bool canGoForward() const = 0;
    virtual QUrl url() const = 0;

    // A navigation started.
    std::function<void()> onStarted;
    // A navigation finished (true) or failed or was stopped (false).
    std::function<void(bool ok)> onFinished;
    // A link, form or redirect of the page to a scheme it does not load itself (mail, other
    // programs' schemes): the page never hands it to the desktop on its own.
    std::function<void(const QUrl &url)> onExternalLink;
    // The page asked something of the user (already answered); `text` is the page's message,
    // or for a login the host asking, as the page sent it.
    std::function<void(Request request, const QString &text)> onRequest;
    // Whether a request of the page goes to the agent host. A page shown in the tab (a dev
    // server on this machine, any site) has no reason to call the host's API or open its event
    // streams: every such request and WebSocket is refused, so a page cannot send prompts or
    // answer approvals in the user's name.
    std::function<bool(const QUrl &url)> reachesAgentHost;
};

// Creates a page under `parent`, loading the web view library the first time. Nothing (and a
// warning with the loader's reason) when the library cannot be loaded.
WorkspaceWebPage *createWorkspaceWebPage(QWidget *parent);

} // namespace nbd
