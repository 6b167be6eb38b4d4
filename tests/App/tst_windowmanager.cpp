// The application's windows under a real window manager (openbox) with a panel along the top,
// on the screen size the run chooses (1024 × 600, 1366 × 768), started through the
// application's own start-up path. The whole frame of the main window and of Settings, title
// bar included, lies in the work area the manager leaves free. Minimized, or sent to another
// desktop, the main window comes back to the user by every way of asking for it: the tray
// icon's click, the tray menu's entry, a second launch of the executable, a question sent from
// Quick Ask, and a click on an approval notification. The window that the first web view makes
// Qt create anew is fitted the same way. A window opened while the manager is stopped, the
// monitors changing meanwhile, shows where it belongs once the manager takes it in hand and is
// not moved from there; dragged by the user as soon as it is shown, it stays where it is dropped.

#include "AppModelTestSupport.h"
#include "DesktopTray.h"
#include "FakeNotificationServer.h"
#include "GuiTestMain.h"
#include "LaunchedApp.h"
#include "ManagedDesktop.h"
#include "ShownWindow.h"
#include "X11EventBarrier.h"
#include "App/MainWindow.h"
#include "App/TrayMenu.h"
#include "System/ApprovalNotificationCoordinator.h"
#include "System/SingleInstance.h"
#include "System/WorkArea.h"
#include "UI/QuickAsk/QuickAskHUDView.h"
#include "UI/QuickAsk/QuickAskPanel.h"

#include <QAbstractButton>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDBusConnection>
#include <QDialog>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QtTest>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;
using namespace nbd::test;

namespace {

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool xdotool(const QStringList &arguments)
{
    return run(u"xdotool"_s, arguments);
}

// Counts the notices of a change of the monitors (RandR's) the application has dispatched.
class MonitorNews : public QAbstractNativeEventFilter
{
public:
    MonitorNews() { QCoreApplication::instance()->installNativeEventFilter(this); }
    ~MonitorNews() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    MonitorNews(const MonitorNews &) = delete;
    MonitorNews &operator=(const MonitorNews &) = delete;
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type == "xcb_generic_event_t" && workarea::changesMonitors(message))
            ++heard;
        return false;
    }
    int heard = 0;
};

// Whether RandR names that output the primary one.
bool namedPrimary(const QString &output)
{
    QProcess process;
    process.start(u"xrandr"_s, {u"--query"_s});
    process.waitForFinished(20000);
    const QStringList lines = QString::fromLocal8Bit(process.readAllStandardOutput()).split(u'\n');
    return std::any_of(lines.cbegin(), lines.cend(),
                       [&](const QString &line) { return line.startsWith(output + u" connected primary"_s); });
}

QString describe(const QRect &r)
{
    return u"%1,%2 %3x%4"_s.arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The places and sizes the X server reports for a window once it is on screen (its contents'
// rectangle, as the application hears them).
class ReportedPlaces : public QObject
{
public:
    explicit ReportedPlaces(QWidget *window)
        : m_window(window)
    {
        window->installEventFilter(this);
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && (event->type() == QEvent::Move || event->type() == QEvent::Resize)
            && event->spontaneous() && m_window->windowHandle() && m_window->windowHandle()->isExposed())
            reported << m_window->geometry();
        return false;
    }
    // Those off `place` by more than rounding.
    QStringList awayFrom(const QRect &place) const
    {
        QStringList away;
        for (const QRect &r : reported) {
            if (std::abs(r.x() - place.x()) > 1 || std::abs(r.y() - place.y()) > 1
                || std::abs(r.width() - place.width()) > 1 || std::abs(r.height() - place.height()) > 1)
                away << describe(r);
        }
        return away;
    }
    QList<QRect> reported;

private:
    QWidget *m_window;
};

// The moves the application asks for itself of a window (an event filter on it): its frame's
// places.
struct OwnMoves : QObject
{
    QList<QPoint> moves;
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::Move && !e->spontaneous())
            moves << static_cast<QWidget *>(o)->pos();
        return false;
    }
    // Those off `at` by more than rounding (Qt may be told the place the window has).
    QStringList awayFrom(const QPoint &at) const
    {
        QStringList away;
        for (const QPoint &p : moves) {
            if (std::abs(p.x() - at.x()) > 1 || std::abs(p.y() - at.y()) > 1)
                away << u"%1,%2"_s.arg(p.x()).arg(p.y());
        }
        return away;
    }
};

enum class Road { TrayClick, TrayMenu, SecondLaunch, QuickAsk, Notification };
enum class Away { Minimized, OtherDesktop };

} // namespace

Q_DECLARE_METATYPE(Road)
Q_DECLARE_METATYPE(Away)

class tst_WindowManager : public QObject
{
    Q_OBJECT

    ManagedDesktop m_desktop;
    DesktopTray m_tray;

    // Settings opened as a user opens it while the window manager is busy (stopped): the sheet
    // by its button, the window by its shortcut. Null where it did not open.
    QPointer<QWidget> openSettingsWithTheManagerBusy(LaunchedApp &app, QWidget *window, bool sheet)
    {
        if (!m_desktop.pauseManager())
            return nullptr;
        if (sheet) {
            auto *button = window->findChild<QAbstractButton *>(u"sidebar-settings-button"_s);
            if (!button)
                return nullptr;
            QTest::mouseClick(button, Qt::LeftButton);
            return visibleDialog(window, u"settings-sheet"_s);
        }
        QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
        return app.entry->settingsWindow();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run under dbus-run-session");
        QVERIFY2(!qEnvironmentVariableIsEmpty("NBD_APP_EXE"), "the application is built");
        // The Settings sheet is not given the focus as it opens: the focus comes with the
        // manager's answer to the application's own request, which a busy manager gives late.
        m_desktop.start({DesktopPanel{}}, "<applications><application type=\"dialog\" title=\"设置\">"
                                          "<focus>no</focus></application></applications>\n");
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(m_tray.start(), "the tray helper is built");
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        // The platform has taken the panel's strip out of the screen too.
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::primaryScreen()->availableGeometry(), m_desktop.workArea(), 10000);
    }

    void cleanup() { QSettings(u"Nimbrel"_s, u"Nimbrel Deck"_s).clear(); }

    // clang-format off
    void theWholeFrameIsInTheWorkArea_data()
    {
        QTest::addColumn<bool>("settings");
        QTest::newRow("main window") << false;
        QTest::newRow("Settings") << true;
    }
    // clang-format on
    void theWholeFrameIsInTheWorkArea()
    {
        QFETCH(bool, settings);
        LaunchedApp app;
        app.launchConnectedWithOneSession();
        if (QTest::currentTestFailed())
            return;
        QWidget *window = app.entry->mainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        if (settings) {
            // Opened again and again in one run: each time centred where it opens, not where Qt
            // believed the new window to be while the window manager was still taking it in hand
            // (the work area's corner).
            QWidget *main = window;
            for (int open = 1; open <= 8; ++open) {
                QTRY_VERIFY_WITH_TIMEOUT(main->isActiveWindow(), 20000);
                QTest::keyClick(main, Qt::Key_Comma, Qt::ControlModifier);
                QTRY_VERIFY(app.entry->settingsWindow());
                QPointer<QWidget> shown = app.entry->settingsWindow();
                QVERIFY(QTest::qWaitForWindowExposed(shown));
                const quint32 id = quint32(shown->winId());
                const QRect area = m_desktop.workArea();
                const auto centred = [&] {
                    const QPoint offset = m_desktop.frameOf(id).center() - area.center();
                    return m_desktop.hasFrameExtents(id) && std::abs(offset.x()) <= 2 && std::abs(offset.y()) <= 2;
                };
                QTRY_VERIFY2_WITH_TIMEOUT(centred(),
                                          qPrintable(u"open %1: "_s.arg(open) + describe(m_desktop.frameOf(id))
                                                     + u" in "_s + describe(area)),
                                          20000);
                if (open == 8)
                    break;
                shown->close();
                QTRY_VERIFY(!shown);
            }
            window = app.entry->settingsWindow();
        }
        const quint32 id = quint32(window->winId());
        QTRY_VERIFY_WITH_TIMEOUT(m_desktop.hasFrameExtents(id), 20000);
        const QRect area = m_desktop.workArea();
        QTRY_VERIFY2_WITH_TIMEOUT(area.contains(m_desktop.frameOf(id)),
                                  qPrintable(describe(m_desktop.frameOf(id)) + u" in "_s + describe(area)), 20000);
        // Qt counts the same frame: what the window's own placement relies on.
        QTRY_COMPARE_WITH_TIMEOUT(window->frameGeometry(), m_desktop.frameOf(id), 20000);
        // It still takes the room there is: no smaller than its preferred size needs it to be.
        if (!settings) {
            QVERIFY(m_desktop.frameOf(id).width() >= std::min(area.width(), MainWindow::kPreferredWidth));
            QVERIFY(m_desktop.frameOf(id).height() >= std::min(area.height(), MainWindow::kPreferredHeight));
        }
    }

    // After a dialog closes, typed keys and the window's shortcuts reach the main window again:
    // also where the manager was too busy to give the dialog the focus before it closed. Qt
    // counts the dialog active from its own activation request then, while the keyboard never
    // left the main window, so no focus event tells Qt whose the keys are once the dialog goes.
    void keysReachTheMainWindowAfterADialogCloses()
    {
        LaunchedApp app;
        app.launchConnectedWithOneSession();
        if (QTest::currentTestFailed())
            return;
        QPointer<MainWindow> window = app.entry->mainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const quint32 id = quint32(window->winId());
        QTRY_VERIFY_WITH_TIMEOUT(window->isActiveWindow(), 20000);
        const auto where = [&] {
            const QWindow *focus = QGuiApplication::focusWindow();
            return u"keyboard at %1, manager's active %2, main window %3, Qt's focus window %4"_s
                .arg(m_desktop.inputFocus(), 0, 16)
                .arg(m_desktop.activeWindow(), 0, 16)
                .arg(id, 0, 16)
                .arg(focus ? focus->objectName() : u"none"_s);
        };
        // Only openbox is told to leave the sheet's focus to the application's request: another
        // manager gives it the keyboard as it maps it, before the test can hold the manager.
        const bool byRequest = ManagedDesktop::isOpenbox();
        for (const bool busyManager : {true, false, true}) {
            if (busyManager && !byRequest)
                continue;
            auto *button = window->findChild<QAbstractButton *>(u"sidebar-settings-button"_s);
            QVERIFY(button && button->isVisible());
            QTest::mouseClick(button, Qt::LeftButton);
            QPointer<QDialog> sheet = visibleDialog(window, u"settings-sheet"_s);
            QVERIFY(sheet && sheet->isVisible());
            const quint32 sheetId = quint32(sheet->winId());
            auto resume = qScopeGuard([&] { m_desktop.resumeManager(); });
            if (busyManager) {
                // The manager puts the sheet on the screen and is held still before the
                // application sees it there and asks for the focus.
                for (QDeadlineTimer deadline(20000); !m_desktop.isShown(sheetId) && !deadline.hasExpired();) {
                }
                QVERIFY(m_desktop.isShown(sheetId));
                QVERIFY(m_desktop.pauseManager());
                QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::focusWindow() == sheet->windowHandle(), 20000);
                QVERIFY2(m_desktop.inputFocus() == id, qPrintable(where()));
            } else {
                QTRY_VERIFY2_WITH_TIMEOUT(m_desktop.inputFocus() == sheetId, qPrintable(where()), 20000);
            }
            // Qt hands the keys to the window it counts focused: the sheet takes its Escape.
            QVERIFY(xdotool({u"key"_s, u"Escape"_s}));
            QTRY_VERIFY_WITH_TIMEOUT(!sheet || !sheet->isVisible(), 20000);
            resume.dismiss();
            m_desktop.resumeManager();
            QTRY_VERIFY2_WITH_TIMEOUT(m_desktop.inputFocus() == id && m_desktop.activeWindow() == id,
                                      qPrintable(where()), 20000);
            QTRY_VERIFY2_WITH_TIMEOUT(window->isActiveWindow(), qPrintable(where()), 20000);
            // The window's own shortcut, typed a moment later as a user types (Qt gives up
            // waiting for a focus event after a window of ours lost one, and counts no window
            // active then): Settings opens, and Escape closes it again.
            QProcess typing;
            typing.start(u"xdotool"_s, {u"key"_s, u"--delay"_s, u"300"_s, u"shift"_s, u"ctrl+comma"_s});
            QTRY_VERIFY2_WITH_TIMEOUT(app.entry->settingsWindow() && app.entry->settingsWindow()->isVisible(),
                                      qPrintable(where()), 20000);
            QVERIFY(typing.waitForFinished(20000));
            QPointer<QWidget> settings = app.entry->settingsWindow();
            QTRY_VERIFY2_WITH_TIMEOUT(m_desktop.inputFocus() == quint32(settings->winId()), qPrintable(where()), 20000);
            QVERIFY(xdotool({u"key"_s, u"Escape"_s}));
            QTRY_VERIFY_WITH_TIMEOUT(!settings, 20000);
            QTRY_VERIFY2_WITH_TIMEOUT(window->isActiveWindow(), qPrintable(where()), 20000);
        }
        app.terminate();
        if (!byRequest)
            QSKIP("the sheet closed while the manager is busy: only openbox leaves its focus to the application");
    }

    // The window manager is busy (stopped, as on a loaded machine) from before a window opens
    // until after: the window's map waits in the manager's queue, and the X server holds the
    // window where its native window was made (a dialog's in the screen's corner) at the size it
    // had then. The monitors change meanwhile, none, once, or again and again, each change a
    // cause to fit the window again. Once the manager takes the window in hand, the Settings
    // sheet lies centred on the main window and the Settings window in the work area, each
    // whole inside the work area.
    void aWindowOpenedWhileTheManagerIsBusyIsPlacedOnceShown()
    {
        LaunchedApp app;
        app.launchConnectedWithOneSession();
        if (QTest::currentTestFailed())
            return;
        QPointer<MainWindow> window = app.entry->mainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const quint32 mainId = quint32(window->winId());
        QTRY_VERIFY_WITH_TIMEOUT(m_desktop.hasFrameExtents(mainId), 20000);
        X11EventBarrier barrier;
        MonitorNews news;
        const QString output = QGuiApplication::primaryScreen()->name();
        const bool primaryNamedFirst = namedPrimary(output);
        bool primaryNamed = primaryNamedFirst;
        // A stopped manager is taken up again, and the monitors left as they were, whatever
        // happens below.
        const auto restore = qScopeGuard([&] {
            m_desktop.resumeManager();
            m_desktop.unwatchFrames();
            if (primaryNamed != primaryNamedFirst)
                run(u"xrandr"_s, {u"--output"_s, output, primaryNamedFirst ? u"--primary"_s : u"--noprimary"_s});
        });
        for (const bool sheet : {true, false}) {
            for (const int changes : {0, 1, 6}) {
                const QString what =
                    (sheet ? u"Settings sheet, "_s : u"Settings window, "_s) + u"%1 monitor changes"_s.arg(changes);
                QTRY_VERIFY_WITH_TIMEOUT(window->isActiveWindow(), 20000);
                auto *button = window->findChild<QAbstractButton *>(u"sidebar-settings-button"_s);
                QVERIFY(button);
                QTRY_VERIFY_WITH_TIMEOUT(button->isVisible(), 20000);
                const QPointer<QWidget> shown = openSettingsWithTheManagerBusy(app, window, sheet);
                QVERIFY2(shown && shown->isVisible(), qPrintable(what));
                const quint32 id = quint32(shown->winId());
                // The map and the placement are with the manager, behind everything the
                // application sent before.
                QVERIFY(barrier.pass());
                QVERIFY2(!shown->windowHandle()->isExposed(), qPrintable(what));
                // A desktop setting its monitors up again: the primary one named, then none,
                // each a RandR change the application hears of and fits its windows for.
                for (int change = 0; change < changes; ++change) {
                    primaryNamed = !primaryNamed;
                    const int heard = news.heard;
                    QVERIFY(
                        run(u"xrandr"_s, {u"--output"_s, output, primaryNamed ? u"--primary"_s : u"--noprimary"_s}));
                    // Once the application has heard of the change and done what it queued for it.
                    QVERIFY2(QTest::qWaitFor([&] { return news.heard > heard; }, 20000), qPrintable(what));
                    QCoreApplication::sendPostedEvents();
                }
                QVERIFY2(!shown->windowHandle()->isExposed(), qPrintable(what));
                const ReportedPlaces reports(shown);
                m_desktop.watchFrames();
                m_desktop.resumeManager();
                QTRY_VERIFY2_WITH_TIMEOUT(shown && shown->windowHandle()->isExposed(), qPrintable(what), 20000);
                const QRect area = m_desktop.workArea();
                const auto placed = [&] {
                    const QRect frame = m_desktop.frameOf(id);
                    const QPoint offset = frame.center() - (sheet ? m_desktop.frameOf(mainId) : area).center();
                    return m_desktop.hasFrameExtents(id) && std::abs(offset.x()) <= 2 && std::abs(offset.y()) <= 2
                           && area.contains(frame);
                };
                QTRY_VERIFY2_WITH_TIMEOUT(placed(),
                                          qPrintable(what + u": "_s + describe(m_desktop.frameOf(id))
                                                     + u", main window "_s + describe(m_desktop.frameOf(mainId))
                                                     + u" in "_s + describe(area)),
                                          20000);
                // Shown where it belongs, it stays there: nothing the manager was asked for while
                // it was busy moves it once it has taken up its queue and the application has
                // heard the outcome.
                QVERIFY2(m_desktop.waitForManager(), qPrintable(what));
                QVERIFY(barrier.pass());
                QCoreApplication::sendPostedEvents();
                QVERIFY2(m_desktop.waitForManager(), qPrintable(what));
                QVERIFY(barrier.pass());
                QVERIFY2(placed(), qPrintable(what + u": "_s + describe(m_desktop.frameOf(id))));
                QCOMPARE(reports.awayFrom(shown->geometry()), QStringList());
                const QRect frame = m_desktop.frameOf(id);
                QStringList away;
                for (const QRect &r : m_desktop.shownFramePlaces(id)) {
                    if (std::abs(r.x() - frame.x()) > 1 || std::abs(r.y() - frame.y()) > 1
                        || std::abs(r.width() - frame.width()) > 1 || std::abs(r.height() - frame.height()) > 1)
                        away << describe(r);
                }
                m_desktop.unwatchFrames();
                QVERIFY2(away.isEmpty(),
                         qPrintable(what + u": shown at "_s + away.join(u", "_s) + u" before "_s + describe(frame)));
                shown->close();
                QTRY_VERIFY(!shown);
            }
        }
        app.terminate();
    }

    // The user drags a window by its title bar as soon as the server shows it, with the real
    // pointer, while what the application asked of a busy manager as the window opened may still
    // be on its way and the application has yet to hear the outcome: the window stays where the
    // user dropped it. The application asks for no place of its own from then on, and the server
    // shows the frame nowhere else once it is dropped.
    void aWindowDraggedAsItOpensStaysWhereDropped()
    {
        LaunchedApp app;
        app.launchConnectedWithOneSession();
        if (QTest::currentTestFailed())
            return;
        QPointer<MainWindow> window = app.entry->mainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_VERIFY_WITH_TIMEOUT(m_desktop.hasFrameExtents(quint32(window->winId())), 20000);
        X11EventBarrier barrier;
        const auto restore = qScopeGuard([&] {
            m_desktop.resumeManager();
            m_desktop.unwatchFrames();
            xdotool({u"mouseup"_s, u"1"_s});
        });
        for (const bool sheet : {false, true}) {
            const QString what = sheet ? u"Settings sheet"_s : u"Settings window"_s;
            QTRY_VERIFY_WITH_TIMEOUT(window->isActiveWindow(), 20000);
            const QPointer<QWidget> shown = openSettingsWithTheManagerBusy(app, window, sheet);
            QVERIFY2(shown && shown->isVisible(), qPrintable(what));
            const quint32 id = quint32(shown->winId());
            QVERIFY(barrier.pass());
            m_desktop.resumeManager();
            // On screen by the server's account; the application has not run since it asked.
            QDeadlineTimer opening(20000);
            while (!(m_desktop.hasFrameExtents(id) && m_desktop.isShown(id)) && !opening.hasExpired()) {
            }
            QVERIFY2(m_desktop.isShown(id), qPrintable(what));
            // By the middle of its title bar, away from the work area's edges (where the manager
            // would hold the frame back): sideways and down or up where there is room.
            const QRect area = m_desktop.workArea();
            const QRect frame = m_desktop.frameOf(id);
            const std::vector<int> margins = {frame.left() - area.left(), area.right() - frame.right(),
                                              frame.top() - area.top(), area.bottom() - frame.bottom()};
            // Towards the side with more room, stopping 20 pixels short of the edge; not at all
            // along an axis the frame fills.
            const auto along = [](int before, int after, int most) {
                const int room = std::max(before, after) - 20;
                return room < 20 ? 0 : (after >= before ? 1 : -1) * std::min(most, room);
            };
            const int dx = along(margins[0], margins[1], 60);
            const int dy = along(margins[2], margins[3], 40);
            QVERIFY2(std::abs(dx) >= 20 || std::abs(dy) >= 20,
                     qPrintable(what + u": no room to drag "_s + describe(frame) + u" in "_s + describe(area)));
            const QPoint grab(frame.center().x(), frame.top() + 6);
            const QPoint drop = frame.topLeft() + QPoint(dx, dy);
            OwnMoves own;
            shown->installEventFilter(&own);
            m_desktop.watchFrames();
            const auto at = [](const QPoint &p) { return QStringList{QString::number(p.x()), QString::number(p.y())}; };
            QVERIFY(xdotool(QStringList{u"mousemove"_s, u"--sync"_s} + at(grab)));
            // At a hand's pace: the manager takes up each step before the next. One behind with
            // its queue, reading the press and the steps after it at once, starts the move and
            // never follows the pointer: the release drops the frame where it was.
            const QList<QStringList> steps{
                {u"mousedown"_s, u"1"_s},
                QStringList{u"mousemove"_s, u"--sync"_s} + at(grab + QPoint(dx, dy) / 2),
                QStringList{u"mousemove"_s, u"--sync"_s} + at(grab + QPoint(dx, dy)),
            };
            for (const QStringList &step : steps) {
                QVERIFY(xdotool(step));
                // Without the application hearing of it yet.
                QVERIFY2(m_desktop.waitForManagerAlone(), qPrintable(what));
            }
            QVERIFY(xdotool({u"mouseup"_s, u"1"_s}));
            QVERIFY2(m_desktop.waitForManager(), qPrintable(what));
            QVERIFY2(m_desktop.frameOf(id).topLeft() == drop,
                     qPrintable(what + u": dropped at "_s + describe(m_desktop.frameOf(id)) + u", not "_s
                                + describe(QRect(drop, frame.size()))));
            // Once the application has heard everything and done what it queued on the way, and
            // the manager has taken up whatever the application asked of it meanwhile.
            for (int round = 0; round < 2; ++round) {
                QVERIFY(barrier.pass());
                QCoreApplication::processEvents();
                QCoreApplication::sendPostedEvents();
                QVERIFY2(m_desktop.waitForManager(), qPrintable(what));
            }
            shown->removeEventFilter(&own);
            QStringList away;
            for (const QRect &r : m_desktop.shownFramePlaces(id)) {
                if (r.topLeft() != drop && r.topLeft() != frame.topLeft()
                    && !QRect(frame.topLeft(), drop).normalized().contains(r.topLeft()))
                    away << describe(r);
            }
            m_desktop.unwatchFrames();
            QVERIFY2(m_desktop.frameOf(id).topLeft() == drop,
                     qPrintable(what + u": moved to "_s + describe(m_desktop.frameOf(id)) + u" after the drop at "_s
                                + describe(QRect(drop, frame.size()))));
            QVERIFY2(away.isEmpty(), qPrintable(what + u": shown at "_s + away.join(u", "_s)));
            QVERIFY2(own.awayFrom(drop).isEmpty(),
                     qPrintable(what + u": the application moved it to "_s + own.awayFrom(drop).join(u", "_s)
                                + u" after the drop at "_s + describe(QRect(drop, frame.size())) + u" from "_s
                                + describe(frame)));
            shown->close();
            QTRY_VERIFY(!shown);
        }
        app.terminate();
    }

    // The icon in the desktop's tray shows the state the host reports (running, waiting for
    // an approval, done) as the tray menu draws it, and follows each change.
    void theTrayIconShowsTheState()
    {
        LaunchedApp app;
        app.launchConnectedWithOneSession();
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(!app.store()->sessions()->sessions().empty(), 20000);
        QWidget *icon = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((icon = trayIconWindow()) && icon->isVisible(), 20000);
        // What the tray shows, next to what the icon of that state paints at the same place.
        const auto shown = [icon] {
            return icon->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        };
        const auto drawn = [icon](AgentMenuBarStatus::Kind kind) {
            const AgentMenuBarStatus status = kind == AgentMenuBarStatus::Kind::Done ? AgentMenuBarStatus::make(0, 0)
                                              : kind == AgentMenuBarStatus::Kind::Running
                                                  ? AgentMenuBarStatus::make(1, 0)
                                                  : AgentMenuBarStatus::make(1, 1);
            QPixmap pixmap(icon->size() * icon->devicePixelRatioF());
            pixmap.setDevicePixelRatio(icon->devicePixelRatioF());
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            TrayMenu::iconFor(status).paint(&painter, icon->rect());
            painter.end();
            return pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        };
        using Kind = AgentMenuBarStatus::Kind;
        QVERIFY(drawn(Kind::Done) != drawn(Kind::Running) && drawn(Kind::Running) != drawn(Kind::AwaitingApproval)
                && drawn(Kind::Done) != drawn(Kind::AwaitingApproval));
        QTRY_VERIFY_WITH_TIMEOUT(shown() == drawn(Kind::Done), 20000);

        app.world.pushSessionStatus(u"s1"_s, true);
        QTRY_VERIFY_WITH_TIMEOUT(shown() == drawn(Kind::Running), 20000);
        app.world.pushApprovalRequested(u"rpc-1"_s, JSONValue::object({{u"sessionId"_s, u"s1"_s},
                                                                       {u"approvalId"_s, u"a-1"_s},
                                                                       {u"toolName"_s, u"shell"_s}}));
        QTRY_VERIFY_WITH_TIMEOUT(shown() == drawn(Kind::AwaitingApproval), 20000);
        app.world.pushApprovalResolved(u"s1"_s, u"a-1"_s);
        QTRY_VERIFY_WITH_TIMEOUT(shown() == drawn(Kind::Running), 20000);
        app.world.pushSessionStatus(u"s1"_s, false);
        QTRY_VERIFY_WITH_TIMEOUT(shown() == drawn(Kind::Done), 20000);
        app.terminate();
    }

    // The first web view (the browser tool) makes Qt re-create the main window's native window:
    // the new one is fitted as well.
    void theNativeWindowOfTheFirstWebViewIsFollowed()
    {
        LaunchedApp app;
        app.launchConnectedWithOneSession();
        if (QTest::currentTestFailed())
            return;
        QPointer<MainWindow> window = app.entry->mainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_VERIFY_WITH_TIMEOUT(window->isActiveWindow(), 20000);
        const quint32 first = quint32(window->winId());
        QPointer<QWindow> firstHandle = window->windowHandle();
        QTest::keyClick(window, Qt::Key_T, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(quint32(window->internalWinId()) != first && window->internalWinId() != 0, 60000);
        // A new QWindow too: whatever followed the first one must follow this one.
        QVERIFY(window->windowHandle() != firstHandle);
        const quint32 id = quint32(window->winId());
        QTRY_VERIFY_WITH_TIMEOUT(m_desktop.hasFrameExtents(id), 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(m_desktop.workArea().contains(m_desktop.frameOf(id)),
                                  qPrintable(describe(m_desktop.frameOf(id))), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(m_desktop.isWithTheUser(id), 20000);

        app.terminate();
    }

    // clang-format off
    void eachRoadBringsTheWindowBack_data()
    {
        QTest::addColumn<Road>("road");
        QTest::addColumn<Away>("away");
        const QList<QPair<const char *, Road>> roads{{"tray click", Road::TrayClick},
                                                     {"tray menu", Road::TrayMenu},
                                                     {"second launch", Road::SecondLaunch},
                                                     {"Quick Ask", Road::QuickAsk},
                                                     {"notification click", Road::Notification}};
        for (const auto &[name, road] : roads) {
            QTest::addRow("%s, minimized", name) << road << Away::Minimized;
            QTest::addRow("%s, on another desktop", name) << road << Away::OtherDesktop;
        }
    }
    // clang-format on
    void eachRoadBringsTheWindowBack()
    {
        QFETCH(Road, road);
        QFETCH(Away, away);
        FakeNotificationServer notifications;
        QVERIFY(notifications.registerOnBus());
        LaunchedApp app;
        app.launchConnectedWithOneSession();
        if (QTest::currentTestFailed())
            return;
        // The running instance serves later launches, as main() sets it up.
        SingleInstance instance(QDBusConnection::sessionBus(), qEnvironmentVariable("XDG_RUNTIME_DIR"));
        QCOMPARE(instance.claimOrHandOver(ActivationToken()), SingleInstance::Outcome::Primary);
        QObject::connect(&instance, &SingleInstance::activationRequested, app.entry.get(),
                         [&app](const ActivationToken &token) { app.entry->activateFromLaunch(token); });
        QVERIFY(app.entry->tray());

        QPointer<MainWindow> window = app.entry->mainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const quint32 id = quint32(window->winId());
        QTRY_VERIFY_WITH_TIMEOUT(m_desktop.isWithTheUser(id), 20000);

        const QString idText = QString::number(id);
        if (away == Away::Minimized) {
            QVERIFY(xdotool({u"windowminimize"_s, idText}));
            QTRY_VERIFY_WITH_TIMEOUT(m_desktop.isMinimized(id) && !m_desktop.isShown(id), 20000);
            QTRY_VERIFY_WITH_TIMEOUT(window->isMinimized(), 20000);
        } else {
            QVERIFY(xdotool({u"set_desktop_for_window"_s, idText, u"1"_s}));
            QTRY_VERIFY_WITH_TIMEOUT(m_desktop.desktopOf(id) == 1 && !m_desktop.isShown(id), 20000);
            QCOMPARE(m_desktop.currentDesktop(), 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(m_desktop.activeWindow() != id, 20000);

        switch (road) {
        case Road::TrayClick: {
            QWidget *icon = trayIconWindow();
            QVERIFY(icon);
            QTest::mouseClick(icon, Qt::LeftButton);
            break;
        }
        case Road::TrayMenu: {
            QWidget *icon = trayIconWindow();
            QVERIFY(icon);
            QTest::mouseClick(icon, Qt::RightButton);
            QMenu *menu = app.entry->trayMenu()->menu();
            QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 20000);
            auto *open = menu->findChild<QAction *>(u"tray-open-main-window"_s);
            QVERIFY(open);
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(open).center());
            break;
        }
        case Road::SecondLaunch: {
            QProcess second;
            second.start(qEnvironmentVariable("NBD_APP_EXE"), QStringList());
            QVERIFY(second.waitForStarted(10000));
            // The event loop runs while the launch waits for this instance's answer.
            QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 30000);
            QCOMPARE(second.exitStatus(), QProcess::NormalExit);
            QCOMPARE(second.exitCode(), 0);
            break;
        }
        case Road::QuickAsk: {
            QuickAskCoordinator *quickAsk = app.quickAsk();
            QVERIFY(xdotool({u"key"_s, u"ctrl+alt+space"_s}));
            QTRY_VERIFY_WITH_TIMEOUT(quickAsk->isPanelVisible(), 20000);
            // Typed keys go where the X server has the focus, which the window manager moves to
            // the panel some time after it is shown. Qt counts the panel focused earlier: it takes
            // its own activation request, which it sees again on the root window, for the focus.
            // The keys are typed once the manager has given the panel the keyboard, as a user
            // types into a panel that has come up.
            const quint32 panelId = quint32(quickAsk->panel()->winId());
            QTRY_VERIFY2_WITH_TIMEOUT(m_desktop.activeWindow() == panelId,
                                      qPrintable(u"panel shown %1, on desktop %2 of %3, active window %4"_s
                                                     .arg(m_desktop.isShown(panelId))
                                                     .arg(m_desktop.desktopOf(panelId))
                                                     .arg(m_desktop.currentDesktop())
                                                     .arg(m_desktop.activeWindow() == id ? u"main"_s : u"other"_s)),
                                      20000);
            QTRY_VERIFY_WITH_TIMEOUT(quickAsk->panel()->view()->questionField()->hasFocus(), 20000);
            // Up on the user's desktop without taking them anywhere, and no window of its own on
            // the taskbar.
            QCOMPARE(m_desktop.currentDesktop(), 0);
            QVERIFY(!m_desktop.isOnTaskbar(panelId));
            QVERIFY(m_desktop.isOnTaskbar(id));
            QVERIFY(xdotool({u"type"_s, u"where is it"_s}));
            QTRY_COMPARE_WITH_TIMEOUT(quickAsk->model()->question(), u"where is it"_s, 20000);
            QVERIFY(xdotool({u"key"_s, u"Return"_s}));
            QTRY_COMPARE_WITH_TIMEOUT(app.host.requests(u"session.prompt"_s).size(), qsizetype(1), 20000);
            break;
        }
        case Road::Notification: {
            QTRY_COMPARE_WITH_TIMEOUT(app.entry->approvalNotificationCoordinator()->authorizationLabel(),
                                      u"审批通知已开启"_s, 20000);
            // The host's approvals reach a client that has listed the sessions.
            QTRY_VERIFY_WITH_TIMEOUT(!app.store()->sessions()->sessions().empty(), 20000);
            app.world.pushApprovalRequested(u"rpc-1"_s, JSONValue::object({{u"sessionId"_s, u"s1"_s},
                                                                           {u"approvalId"_s, u"a-1"_s},
                                                                           {u"toolName"_s, u"shell"_s}}));
            QTRY_COMPARE_WITH_TIMEOUT(app.store()->interactions()->pendingApprovals().size(), size_t(1), 20000);
            QTRY_COMPARE_WITH_TIMEOUT(notifications.posted.size(), 1, 20000);
            notifications.invoke(notifications.posted.at(0).id, u"default"_s);
            break;
        }
        }

        QCOMPARE(app.entry->mainWindow(), window.data());
        QTRY_VERIFY2_WITH_TIMEOUT(m_desktop.isWithTheUser(id),
                                  qPrintable(u"shown %1, desktop %2 of %3, active %4"_s.arg(m_desktop.isShown(id))
                                                 .arg(m_desktop.desktopOf(id))
                                                 .arg(m_desktop.currentDesktop())
                                                 .arg(m_desktop.activeWindow() == id)),
                                  20000);
        // The window manager's word reaches the application as a later property change.
        QTRY_VERIFY_WITH_TIMEOUT(!window->isMinimized(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(window->isActiveWindow(), 20000);
        // The user stays on the desktop they were on.
        QCOMPARE(m_desktop.currentDesktop(), 0);
        app.terminate();
    }
};

NBD_GUI_TEST_MAIN(tst_WindowManager)
#include "tst_windowmanager.moc"
