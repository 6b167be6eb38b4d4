/*
 * Handles the application's lifecycle callbacks. It sets the window icon before launch finishes,
 * then turns termination signals into a queued quit and starts Quick Ask and approval
 * notifications. When the app becomes active it refreshes notification authorization, and it runs
 * a one-time shutdown that stops Quick Ask and waits for the host process. appModel and
 * approvalNotificationCoordinator are null-checked at each use, so the delegate also runs without
 * them.
 */
#include "App/AppDelegate.h"

#include "App/ViewOwners.h"
#include "Base/LogCategories.h"
#include "Store/AppModel.h"
#include "System/DesktopIntegration.h"
#include "System/TerminationSignals.h"
#include "UI/QuickAsk/QuickAskCoordinator.h"
#include "UI/Shared/Icons.h"

#include <QApplication>

namespace nbd {

AppDelegate::AppDelegate(QObject *parent)
    : QObject(parent)
{
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationWillFinishLaunching()
{
    const QIcon icon = Icons::appIcon();
    // A null icon leaves the platform's default window icon in place.
    if (!icon.isNull())
        QApplication::setWindowIcon(icon);
}

void AppDelegate::applicationDidFinishLaunching()
{
    // SIGTERM, SIGINT and SIGHUP take the normal quit path, which stops the host.
    if (TerminationSignals *signals_ = TerminationSignals::install())
        connect(
            signals_, &TerminationSignals::terminationRequested, qApp, [] { QCoreApplication::quit(); },
            Qt::QueuedConnection);
    // Without a model no coordinator is made, and applicationWillTerminate then has no Quick Ask
    // to stop.
    if (appModel) {
        m_quickAskCoordinator = std::make_unique<QuickAskCoordinator>(quickAskOwners(appModel));
        m_quickAskCoordinator->installMainWindowOpener(mainWindowOpener);
        try {
            m_quickAskCoordinator->start();
        } catch (const GlobalHotKeyRegistrationError &error) {
            // Once, and the app goes on without the hot key: the tray still opens Quick Ask.
            qCWarning(lcSystem, "Quick Ask hot key unavailable: %s", qUtf8Printable(error.errorDescription()));
        }
    }
    if (approvalNotificationCoordinator)
        approvalNotificationCoordinator->start();
}

void AppDelegate::applicationDidBecomeActive()
{
    if (approvalNotificationCoordinator)
        approvalNotificationCoordinator->refreshAuthorization(false);
}

void AppDelegate::applicationWillTerminate()
{
    // Termination can be reported more than once; the flag makes later calls no-ops, so
    // stopAndWait runs only once.
    if (m_terminated)
        return;
    m_terminated = true;
    if (m_quickAskCoordinator)
        m_quickAskCoordinator->stop();
    if (appModel)
        appModel->nbdProcess()->stopAndWait();
}

} // namespace nbd
