/*
 * Creates a plugin overlay through `nbd_create_plugin_overlay`, looked up by name in the web view
 * library; the lookup runs once, and if it fails every call returns null.
 */
#include "UI/Sidebar/PluginOverlayLoader.h"

#include "UI/Shared/WebViewLibrary.h"

#include <QWidget>

namespace nbd {

QWidget *createPluginOverlay(const QUrl &baseURL, QWidget *parent)
{
    using Factory = QWidget *(*)(const QUrl &, QWidget *);
    // The static is resolved on the first call only, and a null result is kept as well, so a
    // failed lookup is not retried.
    static const auto factory =
        reinterpret_cast<Factory>(WebViewLibrary::resolve("nbd_create_plugin_overlay", "Plugin overlay unavailable"));
    return factory ? factory(baseURL, parent) : nullptr;
}

} // namespace nbd
