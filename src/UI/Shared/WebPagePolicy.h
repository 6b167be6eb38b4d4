#pragma once

class QAuthenticator;
class QWebEnginePage;

namespace nbd::WebPagePolicy {

// What every page of the app's web views (a browser tab, a plugin overlay) may reach. A page
// from a local file sees only itself: it reads no other file or folder (its frames and images
// of other files are as closed to its scripts as another site's), and it reaches no address
// at all, a WebSocket included, which the engine's own settings leave open to it.
void apply(QWebEnginePage *page);

// Cancels a login the engine waits on: a null authenticator ends it at once. Answered with
// empty credentials instead, the engine sends them and asks again on every refusal.
void refuseLogin(QAuthenticator *authenticator);

} // namespace nbd::WebPagePolicy
