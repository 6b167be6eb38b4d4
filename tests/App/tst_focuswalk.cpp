// Every window of the application walked by the keyboard, as a keyboard and screen-reader user
// meets them: the application started through its own start-up path under a real window manager
// (openbox) with a tray, attached to a simulated host with a session in a workspace. The windows
// are not listed here: they are found the way a user finds them. From the main window, the
// menus of its menu bar and the tray menu, each control Tab reaches (and each menu entry) is
// pressed through its accessibility action, and every widget in sight takes a right click; a
// window that opens (a dialog, a popover, a menu, a context menu, a file dialog, Settings as a
// window or as a sheet, Quick Ask, one that opens once the host has answered) is walked in turn
// and closed, then opened again while it has entries or buttons left to press. A press that
// changes what a window holds (a page of Settings, a panel of the main window) has the window
// walked anew, and is undone where it can be so that what it hid is pressed too.
// Each walk goes round by Tab and by Shift+Tab and checks each stop (FocusWalk.h): the focus
// shows, assistive technology is told of it, and it has a name. A control that opens a window
// opens the same one when clicked. Light, and dark with NBD_APPEARANCE=dark.

#include "AppModelTestSupport.h"
#include "DesktopTray.h"
#include "FocusWalk.h"
#include "GuiTestMain.h"
#include "LaunchedApp.h"
#include "ManagedDesktop.h"
#include "SimSessions.h"
#include "X11EventBarrier.h"
#include "App/ContentView.h"
#include "App/MainWindow.h"
#include "App/TrayMenu.h"
#include "UI/Shared/Theme.h"

#include <QAbstractAnimation>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMenuBar>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;
using namespace nbd::test;

namespace {

// Controls whose press ends what the walk stands on: the application, the host's process or
// its connection, or the session under the walk.
bool endsTheWalk(const QString &name)
{
    static const QStringList words{u"退出"_s, u"重启"_s, u"断开"_s, u"归档"_s, u"删除"_s, u"移除"_s, u"停止"_s};
    return std::any_of(words.begin(), words.end(), [&](const QString &w) { return name.contains(w); });
}

QSet<QWidget *> shownWindows()
{
    QSet<QWidget *> shown;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->objectName() != u"QSystemTrayIconSys"_s)
            shown.insert(w);
    }
    return shown;
}

// What a window holds for the keyboard: the names of the widgets Tab may stop on.
QString holding(QWidget *window)
{
    QStringList names;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(window))
            names << focusName(w);
    }
    if (auto *menu = qobject_cast<QMenu *>(window)) {
        for (QAction *a : menu->actions())
            names << a->text();
    }
    names.sort();
    return names.join(u',');
}

} // namespace

class tst_FocusWalk : public QObject
{
    Q_OBJECT

    ManagedDesktop m_desktop;
    DesktopTray m_tray;

    // ---- the crawl ----
    LaunchedApp *m_app = nullptr;
    QStringList m_problems;
    QStringList m_walked;    // each window and view walked
    QSet<QString> m_pressed; // each control pressed once in the whole run
    QSet<QString> m_held;    // what each walked window held, so a view is walked once
    QSet<QString> m_windows; // the windows walked, by name
    int m_budget = 0;
    std::unique_ptr<X11EventBarrier> m_barrier; // the keys typed through the X server are taken
    qint64 m_keyboardMenusMs = 0;               // the time the keyboard's context menus took

    static bool insideWebView(const QWidget *w)
    {
        for (; w; w = w->parentWidget()) {
            if (w->inherits("QWebEngineView"))
                return true;
        }
        return false;
    }

    // Types `keys` (xdotool's names) through the X server, to the window holding its keyboard,
    // and returns once the application has taken them.
    bool typeKeys(const QString &keys)
    {
        QProcess xdotool;
        xdotool.start(u"xdotool"_s, {u"key"_s, keys});
        if (!xdotool.waitForFinished(20000) || xdotool.exitCode() != 0) {
            m_problems << u"xdotool key "_s + keys + u": "_s + QString::fromLocal8Bit(xdotool.readAllStandardError());
            return false;
        }
        if (!m_barrier->pass()) {
            m_problems << u"the keys "_s + keys + u" never reached the application"_s;
            return false;
        }
        drainEventLoop();
        return true;
    }

    QString where(QWidget *window) const { return focusName(window) + u'[' + window->windowTitle() + u']'; }

    // The window ready for keys: shown, and active unless it is a menu (which takes the keys
    // while it is open).
    bool ready(QPointer<QWidget> window)
    {
        if (!window || !QTest::qWaitForWindowExposed(window, 20000) || !window)
            return false;
        if (qobject_cast<QMenu *>(window))
            return true;
        if (!QTest::qWaitFor([&] { return !window || window->isActiveWindow(); }, 20000) || !window)
            return false;
        // A menu bar a menu of it was opened from keeps the keyboard until Escape.
        if (auto *bar = qobject_cast<QMenuBar *>(QApplication::focusWidget())) {
            QTest::keyClick(bar, Qt::Key_Escape);
            (void)QTest::qWaitFor([&] { return QApplication::focusWidget() != bar; }, 5000);
        }
        drainEventLoop();
        // What moves comes to rest first (a panel opening, a banner coming down): the keyboard
        // walks what the user sees.
        const auto moving = [&] {
            if (!window)
                return false;
            const auto animations = window->findChildren<QAbstractAnimation *>();
            return std::any_of(animations.begin(), animations.end(), [](const QAbstractAnimation *a) {
                return a->state() == QAbstractAnimation::Running && a->loopCount() > 0;
            });
        };
        (void)QTest::qWaitFor([&] { return !moving(); }, 5000);
        if (ContentView *content = m_app->entry->mainWindow()->content())
            (void)QTest::qWaitFor([&] { return !content->isAnimating(); }, 5000);
        return window;
    }

    // Closes a window the walk opened, as a user does (Escape), or through its close button.
    void dismiss(QPointer<QWidget> w)
    {
        if (!w)
            return;
        if (QWidget *focus = qobject_cast<QMenu *>(w) ? w.data() : QApplication::focusWidget())
            QTest::keyClick(focus, Qt::Key_Escape);
        drainEventLoop();
        if (w && w->isVisible())
            w->close();
        QTRY_VERIFY_WITH_TIMEOUT(!w || !w->isVisible(), 10000);
        // Menus opened from a menu close with it.
        for (QWidget *other : shownWindows()) {
            if (qobject_cast<QMenu *>(other))
                other->close();
        }
    }

    // Presses `act`; a window it opens is handed to `onOpened` as it shows, from inside the press
    // when the press holds until that window closes (a menu a tool button opens). Returns the
    // name of what opened, empty for nothing.
    QString press(const std::function<void()> &act, const std::function<void(QWidget *)> &onOpened)
    {
        const QSet<QWidget *> before = shownWindows();
        QList<QPointer<QWidget>> settling;
        for (QWidget *w : before)
            settling << w;
        QString opened;
        QTimer watch;
        const auto look = [&] {
            if (!opened.isEmpty())
                return;
            for (QWidget *w : shownWindows()) {
                if (before.contains(w))
                    continue;
                watch.stop();
                opened = focusName(w);
                onOpened(w);
                return;
            }
        };
        watch.setInterval(5);
        connect(&watch, &QTimer::timeout, this, look);
        watch.start();
        const qsizetype asked = m_app ? m_app->host.requests().size() : 0;
        act();
        // An accessibility press of a button clicks once its short press animation has run.
        for (const QPointer<QWidget> &w : std::as_const(settling)) {
            if (w)
                detail::settle(w);
        }
        drainEventLoop();
        // A window shown a few turns later (Quick Ask comes up once the menu that asked for it
        // has gone): until the keyboard is back in a window that was there, or one opened.
        (void)QTest::qWaitFor(
            [&] {
                look();
                return !opened.isEmpty() || before.contains(QApplication::activeWindow());
            },
            3000);
        // A window that opens once the host has answered (a file dialog for what the host sends):
        // when the press asked the host something, until nothing is on its way.
        if (opened.isEmpty() && m_app) {
            const std::optional<WireClient> &wire = m_app->store()->connection()->wire();
            if (m_app->host.requests().size() != asked || (wire && callsInFlight(*wire))) {
                (void)waitUntilHostQuiet(m_app->host, wire);
                look();
            }
        }
        watch.stop();
        return opened;
    }

    // Walks `window` both ways, then presses its controls one by one: a window they open is
    // explored in turn, a change of what the window holds is walked anew. `reopen` shows the
    // window again after a press closed it (a menu's entry).
    void explore(QWidget *window, const QString &path, int depth, const std::function<QWidget *()> &reopen)
    {
        if (--m_budget < 0 || !window)
            return;
        if (!ready(window)) {
            m_problems << path + u": never ready for keys"_s;
            return;
        }
        // A window opened again to press what the last opening left is walked once.
        const QString held = focusName(window) + u'|' + holding(window);
        QList<QPointer<QWidget>> stops;
        if (!m_held.contains(held)) {
            m_held.insert(held);
            m_walked << path;
            m_windows.insert(focusName(window));
            m_problems << focusProblems(window, path, &stops);
            for (const QString &p : accessibilityProblems(window))
                m_problems << path + u": "_s + p;
        } else {
            for (QWidget *w : detail::tabStops(window))
                stops << w;
        }
        if (depth >= 3)
            return;

        const QPointer<QWidget> self = window;
        QPointer<QWidget> current = window;
        const auto again = [&]() -> QWidget * {
            if (current && current->isVisible())
                return current;
            current = reopen ? reopen() : nullptr;
            return current && ready(current) ? current.data() : nullptr;
        };
        if (auto *menu = qobject_cast<QMenu *>(window)) {
            // By their words: a menu may make its entries anew each time it opens.
            QStringList texts;
            for (QAction *a : menu->actions()) {
                if (!a->isSeparator() && a->isEnabled() && a->isVisible() && !endsTheWalk(a->text()))
                    texts << a->text();
            }
            // A menu made for one opening goes as it closes.
            const QString menuName = focusName(menu);
            for (const QString &text : std::as_const(texts)) {
                const QString key = menuName + u'/' + text;
                if (m_pressed.contains(key))
                    continue;
                m_pressed.insert(key);
                const QPointer<QMenu> shown = qobject_cast<QMenu *>(again());
                if (!shown)
                    break;
                const QList<QAction *> now = shown->actions();
                const auto found =
                    std::find_if(now.begin(), now.end(), [&](const QAction *a) { return a->text() == text; });
                if (found == now.end())
                    continue;
                QPointer<QAction> entry = *found;
                QAccessibleInterface *item =
                    QAccessible::queryAccessibleInterface(shown)->child(int(shown->actions().indexOf(entry)));
                if (!item || !item->actionInterface()) {
                    m_problems << path + u": no accessible action on "_s + text;
                    continue;
                }
                if (entry->menu()) {
                    // A submenu: its entries are walked from the keyboard's way in.
                    QTest::keyClick(shown, Qt::Key_Down);
                    shown->setActiveAction(entry);
                    QTest::keyClick(shown, Qt::Key_Right);
                    QMenu *sub = entry->menu();
                    if (QTest::qWaitFor([&] { return sub->isVisible(); }, 5000))
                        explore(sub, path + u" › "_s + text, depth + 1, {});
                    dismiss(shown.data());
                    continue;
                }
                const QString entryPath = path + u" › "_s + entry->text();
                const QPointer<QMenu> pressedIn = shown;
                bool stayedOpen = false;
                press(
                    [&] {
                        item->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
                        // A click on an entry closes the menu before the entry does its work.
                        stayedOpen = pressedIn && pressedIn->isVisible();
                    },
                    [&](QWidget *opened) {
                        QPointer<QWidget> w = opened;
                        explore(opened, entryPath, depth + 1, {});
                        dismiss(w);
                    });
                if (stayedOpen)
                    m_problems << entryPath + u": the menu stays open when the entry's action runs"_s;
                if (pressedIn && pressedIn->isVisible())
                    dismiss(pressedIn.data());
                walkIfChanged(m_app->entry->mainWindow(), u"main › "_s + text, depth);
            }
            return;
        }

        exploreContextMenus(window, path, depth);
        exploreKeyboardContextMenus(window, path, stops);
        for (const QPointer<QWidget> &control : stops) {
            if (!control || !control->isVisible() || !again())
                continue;
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(control);
            const QString action = iface ? defaultAction(iface) : QString();
            const QString name = iface ? iface->text(QAccessible::Name) : QString();
            const QString key = focusName(window) + u'/' + focusName(control) + u'|' + name;
            if (action.isEmpty() || iface->state().disabled || m_pressed.contains(key) || endsTheWalk(name))
                continue;
            m_pressed.insert(key);
            const QString heldBefore = holding(self);
            QSet<QWidget *> shownBefore;
            for (QWidget *w : self->findChildren<QWidget *>()) {
                if (w->isVisible())
                    shownBefore.insert(w);
            }
            const QString kind = pressUntilDone(control, path + u" › "_s + name, depth, [&] {
                if (QAccessibleInterface *now = QAccessible::queryAccessibleInterface(control))
                    now->actionInterface()->doAction(action);
            });
            if (!kind.isEmpty()) {
                // A click opens the same window (a menu a click opens may hold the click until it
                // closes: the watcher closes what opens as it comes).
                if (control && self && again() && ready(self)) {
                    QString clicked;
                    {
                        detail::TransientWatcher watcher(self);
                        QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center());
                        if (self)
                            detail::settle(self);
                        drainEventLoop();
                        clicked = watcher.opened();
                    }
                    if (!clicked.split(u',').contains(kind))
                        m_problems << path + u": a click on "_s + name + u" opens ["_s + clicked + u"], its action "_s
                                          + kind;
                    for (QWidget *w : shownWindows()) {
                        if (w != self && w != m_app->entry->mainWindow())
                            w->close();
                    }
                }
                continue;
            }
            if (!self)
                return;
            if (!self->isVisible())
                continue;
            walkIfChanged(self, path + u" › "_s + name, depth);
            // A press that showed or hid a part of the window (a side bar, a panel) is undone
            // where it can be, so the controls it hid are pressed in turn: by pressing it again,
            // or, where it went with what it hid, by pressing what came in its place.
            if (self && ready(self) && holding(self) != heldBefore)
                undo(self, control, action, heldBefore, shownBefore);
        }
    }

    // Undoes a press that changed what `window` holds from `heldBefore`: presses `control` again
    // where it is still shown, else each control shown since (`shownBefore` were shown before),
    // until the window holds what it held.
    void undo(QPointer<QWidget> window, QPointer<QWidget> control, const QString &action, const QString &heldBefore,
              const QSet<QWidget *> &shownBefore)
    {
        QList<QPointer<QWidget>> candidates;
        if (control && control->isVisible())
            candidates << control;
        else {
            for (QWidget *w : window->findChildren<QWidget *>()) {
                if (w->isVisible() && !shownBefore.contains(w))
                    candidates << w;
            }
        }
        for (const QPointer<QWidget> &w : std::as_const(candidates)) {
            if (!window)
                return;
            if (!w || !w->isVisible() || !window->isVisible())
                continue;
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(w);
            const QString act = w == control ? action : (iface ? defaultAction(iface) : QString());
            if (!iface || act.isEmpty() || iface->state().disabled || endsTheWalk(iface->text(QAccessible::Name)))
                continue;
            press(
                [&] {
                    if (QAccessibleInterface *now = w ? QAccessible::queryAccessibleInterface(w) : nullptr)
                        now->actionInterface()->doAction(act);
                },
                [&](QWidget *opened) { dismiss(opened); });
            if (!ready(window) || holding(window) == heldBefore)
                return;
        }
    }

    // Presses what opens a window (`act`) and explores what opens; while that presses something
    // not pressed before (a menu or a dialog closes with the entry or button pressed), opens it
    // again for the rest. Returns the name of what opened the first time.
    QString pressUntilDone(QPointer<QWidget> opener, const QString &path, int depth, const std::function<void()> &act)
    {
        QString first;
        for (int round = 0; round < 32; ++round) {
            const qsizetype pressedBefore = m_pressed.size();
            const QString kind = press(act, [&](QWidget *opened) {
                QPointer<QWidget> w = opened;
                explore(opened, path, depth + 1, {});
                dismiss(w);
            });
            if (round == 0)
                first = kind;
            if (kind.isEmpty() || m_pressed.size() == pressedBefore || !opener || !opener->isVisible()
                || !ready(opener->window()))
                break;
        }
        return first;
    }

    // A right click as the mouse gives it, through the window system, on the middle of every
    // widget in sight: the request goes to the widget there and up through its parents until
    // one takes it. A context menu that opens is walked like any window, once for each chain of
    // kinds of widget a request passes through.
    void exploreContextMenus(QPointer<QWidget> window, const QString &path, int depth)
    {
        QList<QPointer<QWidget>> targets;
        for (QWidget *w : window->findChildren<QWidget *>()) {
            if (w->isWindow() || !w->isVisible() || !detail::inSight(w))
                continue;
            QWidget *hit = window->childAt(w->mapTo(window, w->rect().center()));
            QString chain = u"context|"_s;
            for (QWidget *up = hit; up && up != window; up = up->parentWidget())
                chain += QString::fromLatin1(up->metaObject()->className()) + u'/';
            // A web page's menu comes after the walk has moved on (see the keyboard's menus).
            if (!hit || insideWebView(hit) || m_pressed.contains(chain))
                continue;
            m_pressed.insert(chain);
            targets << w;
        }
        for (const QPointer<QWidget> &w : std::as_const(targets)) {
            if (!window)
                return;
            if (!w || !w->isVisible() || !window->isVisible() || !ready(window))
                continue;
            pressUntilDone(w, path + u" › 右键 "_s + focusName(w), depth, [&] {
                if (w && window && window->windowHandle())
                    QTest::mouseClick(window->windowHandle(), Qt::RightButton, {},
                                      w->mapTo(window, w->rect().center()));
            });
        }
    }

    // What `act` opens, as a context menu is seen: its name and its entries, empty for nothing.
    // A menu that shows is handed to `check` while it is open (from inside the act when the menu
    // holds it until it closes), and whatever is left open afterwards is closed.
    QString contextMenuFrom(const std::function<void()> &act, const std::function<void(QMenu *)> &check)
    {
        const QSet<QWidget *> before = shownWindows();
        QString shape;
        bool seen = false;
        QTimer watch;
        const auto look = [&] {
            if (seen)
                return;
            for (QWidget *w : shownWindows()) {
                if (before.contains(w))
                    continue;
                seen = true;
                watch.stop();
                QPointer<QWidget> opened = w;
                auto *menu = qobject_cast<QMenu *>(w);
                shape = focusName(w) + u'{' + holding(w) + u'}';
                if (menu)
                    check(menu);
                if (opened && opened->isVisible())
                    dismiss(opened);
                return;
            }
        };
        watch.setInterval(5);
        connect(&watch, &QTimer::timeout, this, look);
        watch.start();
        act();
        drainEventLoop();
        look();
        watch.stop();
        for (QWidget *w : shownWindows()) {
            if (!before.contains(w))
                dismiss(w);
        }
        return shape;
    }

    // A keyboard user opens a context menu with the Menu key or Shift+F10 on the widget holding
    // the focus: at each stop of the window, once for each chain of kinds of widget, the same
    // menu a right click on the widget opens must come (or none where none comes), its entries
    // named, with the keyboard in it (a key moves its entry, assistive technology is told), and
    // Escape must give the focus back to the widget, told too.
    void exploreKeyboardContextMenus(QPointer<QWidget> window, const QString &path,
                                     const QList<QPointer<QWidget>> &stops)
    {
        QElapsedTimer spent;
        spent.start();
        const auto count = qScopeGuard([&] { m_keyboardMenusMs += spent.elapsed(); });
        const QPointer<QWidget> restore = window ? window->focusWidget() : nullptr;
        for (const QPointer<QWidget> &w : stops) {
            if (!window || !window->isVisible())
                return;
            if (!w || !w->isVisible() || !w->isEnabled() || !detail::inSight(w))
                continue;
            // A web page's menu is the web engine's, made a while after the request once the page
            // has answered it: the browser tab's own test opens it from the mouse and the keyboard.
            if (insideWebView(w))
                continue;
            QString chain = u"keys|"_s;
            for (QWidget *up = w; up && up != window; up = up->parentWidget())
                chain += QString::fromLatin1(up->metaObject()->className()) + u'/';
            if (m_pressed.contains(chain))
                continue;
            m_pressed.insert(chain);
            const QString at = path + u" › "_s + focusName(w);
            // Where the keyboard's request points: the text cursor of an editor, else the middle.
            QPoint point = w->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
            if (!w->rect().contains(point))
                point = w->rect().center();
            const auto focusOn = [&]() -> bool {
                if (!w || !window || !ready(window) || !w)
                    return false;
                w->setFocus(Qt::TabFocusReason);
                return QTest::qWaitFor([&] { return w && QApplication::focusWidget() == w; }, 5000);
            };
            if (!focusOn())
                continue;
            // The right click where the keyboard's request points, else on the widget's middle.
            QString clicked;
            QStringList hit;
            for (const QPoint &click : {point, w->rect().center()}) {
                if (!clicked.isEmpty() || !focusOn())
                    break;
                const QPoint there = w->mapTo(window, click);
                hit << focusName(window->childAt(there));
                clicked = contextMenuFrom(
                    [&] {
                        if (w && window && window->windowHandle())
                            QTest::mouseClick(window->windowHandle(), Qt::RightButton, {}, there);
                    },
                    [](QMenu *) {});
            }
            for (const QString &keys : {u"Menu"_s, u"shift+F10"_s}) {
                if (!focusOn()) {
                    m_problems << at + u": the focus never came back for "_s + keys;
                    break;
                }
                const QString typed =
                    contextMenuFrom([&] { (void)typeKeys(keys); },
                                    [&](QMenu *menu) { checkKeyboardMenu(menu, w, at + u" "_s + keys); });
                if (typed != clicked)
                    m_problems << at + u": "_s + keys + u" opens ["_s + typed + u"], a right click on "_s
                                      + hit.join(u'/') + u" ["_s + clicked + u']';
            }
        }
        // The focus back where the walk found it: a stop given the focus scrolls its list.
        if (restore && window && window->isVisible())
            restore->setFocus(Qt::OtherFocusReason);
    }

    // A context menu the keyboard opened on `owner`: its entries named, the keyboard in it, and
    // Escape gives the focus back to `owner`.
    void checkKeyboardMenu(QPointer<QMenu> menu, QPointer<QWidget> owner, const QString &at)
    {
        if (!QTest::qWaitForWindowExposed(menu, 10000) || !menu)
            return;
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(menu);
        const QList<QAction *> actions = menu->actions();
        for (qsizetype i = 0; iface && i < actions.size(); ++i) {
            if (actions[i]->isSeparator() || !actions[i]->isVisible())
                continue;
            QAccessibleInterface *entry = iface->child(int(i));
            if (!entry || entry->text(QAccessible::Name).trimmed().isEmpty())
                m_problems << at + u": an entry without a name: "_s + actions[i]->text();
        }
        if (QApplication::activePopupWidget() != menu) {
            m_problems << at + u": the menu does not take the keyboard"_s;
            return;
        }
        AccessibleFocusRecorder heard;
        if (detail::menuEntries(menu) > 0) {
            QAction *was = menu->activeAction();
            if (!typeKeys(u"Down"_s) || !menu)
                return;
            const bool told = std::any_of(heard.told().begin(), heard.told().end(), [&](const auto &t) {
                return t.isInside(menu) && !t.name.trimmed().isEmpty();
            });
            if (menu->activeAction() == was || !told)
                m_problems << at + u": the Down key chooses no entry that assistive technology is told of"_s;
        }
        heard.clear();
        if (!typeKeys(u"Escape"_s))
            return;
        if (!QTest::qWaitFor([&] { return !menu || !menu->isVisible(); }, 5000)) {
            m_problems << at + u": Escape leaves the menu open"_s;
            return;
        }
        drainEventLoop();
        if (!owner)
            return;
        if (QApplication::focusWidget() != owner.data())
            m_problems << at + u": after Escape the focus is on "_s + focusName(QApplication::focusWidget());
        else if (std::none_of(heard.told().begin(), heard.told().end(),
                              [&](const auto &t) { return t.isInside(owner); }))
            m_problems << at + u": the focus back on the widget after Escape is not told"_s;
    }

    // Walks the window again when a press changed what it holds into something not walked yet.
    void walkIfChanged(QPointer<QWidget> window, const QString &path, int depth)
    {
        if (!window || !window->isVisible() || !ready(window) || !window)
            return;
        if (m_held.contains(focusName(window) + u'|' + holding(window)))
            return;
        explore(window, path, depth, {});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run under dbus-run-session");
        m_desktop.start();
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(m_tray.start(), "the tray helper is built");
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
    }

    void everyStopOfEveryWindow()
    {
        QCOMPARE(Theme::isDark(), qgetenv("NBD_APPEARANCE") == "dark");
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // The file dialogs start at home and the walk presses what they hold (a new folder, a
        // save): a home of the walk's own.
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QByteArray homeBefore = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(home.path()));
        const auto restoreHome = qScopeGuard([&] { qputenv("HOME", homeBefore); });
        for (const QString &file : {u"README.md"_s, u"main.cpp"_s}) {
            QFile f(folder.filePath(file));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("hello\n");
        }
        LaunchedApp app;
        m_app = &app;
        QVERIFY(app.host.listen());
        auto s1 = session(u"s1"_s, 2000);
        s1.title = u"工作"_s;
        s1.cwd = folder.path();
        auto s2 = session(u"s2"_s, 1000);
        s2.title = u"另一个"_s;
        app.world.addSession(s1);
        app.world.addSession(s2);
        // Any session's log, those the walk makes included, for the save dialog to open.
        app.host.setHandler(u"session.export"_s, [](const sim::LoggedRequest &) {
            return sim::Reply::raw(QByteArrayLiteral("PK\x03\x04 log")).withContentType("application/zip");
        });
        app.world.addWorkspace({u"w1"_s, folder.path(), u"项目"_s, {u"s1"_s}});
        // An answer with a link, a tool call above it, over more than the window's height.
        for (int turn = 1; turn <= 6; ++turn) {
            const QString callId = u"c"_s + QString::number(turn);
            app.world.appendEvent(u"s1"_s, sim::events::userMessage(u"m"_s + QString::number(turn), u"问题"_s));
            app.world.appendEvent(u"s1"_s, sim::events::turnStart(turn));
            app.world.appendEvent(u"s1"_s, sim::events::stepStart(turn, 1));
            app.world.appendEvent(u"s1"_s,
                                  sim::events::toolCall(turn, 1, callId, u"bash"_s, u"{\"command\":\"ls\"}"_s));
            app.world.appendEvent(u"s1"_s, sim::events::toolResult(turn, 1, callId, u"a\nb"_s));
            app.world.appendEvent(u"s1"_s,
                                  sim::events::assistantMessage(
                                      turn, 1,
                                      u"第 %1 轮：先读 [说明文档](https://a.example/docs) 再说\n\n一\n\n二"_s.arg(
                                          turn)));
            app.world.appendEvent(u"s1"_s, sim::events::turnEnd(turn));
        }
        app.launch();
        QTRY_VERIFY_WITH_TIMEOUT(app.connected(), 20000);
        MainWindow *main = app.entry->mainWindow();
        QVERIFY(main);
        app.store()->selection()->selectSession(u"s1"_s);
        QTRY_VERIFY_WITH_TIMEOUT(!app.store()->sessions()->sessions().empty(), 20000);
        QVERIFY(waitUntilHostQuiet(app.host, std::nullopt));
        m_budget = 1000;
        m_barrier = std::make_unique<X11EventBarrier>();

        // Quick Ask, opened by its hot key from anywhere on the desktop.
        const auto openQuickAsk = [&app]() -> QWidget * {
            // A menu left open holds the keyboard, the hot key with it.
            for (int open = 0; open < 16 && QApplication::activePopupWidget(); ++open)
                QApplication::activePopupWidget()->close();
            drainEventLoop();
            QProcess xdotool;
            xdotool.start(u"xdotool"_s, {u"key"_s, u"ctrl+alt+space"_s});
            if (!xdotool.waitForFinished(20000) || xdotool.exitCode() != 0) {
                qWarning("xdotool: %s", xdotool.readAllStandardError().constData());
                return nullptr;
            }
            QuickAskCoordinator *quickAsk = app.quickAsk();
            if (!QTest::qWaitFor([&] { return quickAsk->isPanelVisible(); }, 20000)) {
                qWarning("the hot key brought no Quick Ask");
                return nullptr;
            }
            return quickAsk->panel();
        };
        // From the main window with the keyboard in it: the keyboard comes back to it.
        QVERIFY(ready(main));
        explore(openQuickAsk(), u"快速提问"_s, 1, openQuickAsk);
        dismiss(app.quickAsk()->panel());

        explore(main, u"main"_s, 0, {});
        // The menus of the menu bar, opened as the keyboard opens them.
        for (QAction *top : main->menuBar()->actions()) {
            QMenu *menu = top->menu();
            if (!menu)
                continue;
            const auto open = [main, top, menu]() -> QWidget * {
                if (!main->isActiveWindow())
                    return nullptr;
                main->menuBar()->setActiveAction(top);
                return QTest::qWaitFor([&] { return menu->isVisible(); }, 5000) ? menu : nullptr;
            };
            explore(open(), u"菜单 "_s + top->text(), 1, open);
            for (QWidget *w : shownWindows()) {
                if (qobject_cast<QMenu *>(w))
                    w->close();
            }
        }
        // The tray menu, opened by the icon's context click.
        const auto openTray = [&app]() -> QWidget * {
            QWidget *icon = trayIconWindow();
            if (!icon)
                return nullptr;
            QTest::mouseClick(icon, Qt::RightButton);
            QMenu *menu = app.entry->trayMenu()->menu();
            return QTest::qWaitFor([&] { return menu->isVisible(); }, 10000) ? menu : nullptr;
        };
        QTRY_VERIFY_WITH_TIMEOUT(trayIconWindow() && trayIconWindow()->isVisible(), 20000);
        explore(openTray(), u"托盘菜单"_s, 1, openTray);

        qInfo().noquote() << u"budget left %1, keyboard context menus %2 s, walked:\n  "_s.arg(m_budget)
                                     .arg(double(m_keyboardMenusMs) / 1000, 0, 'f', 1)
                                 + m_walked.join(u"\n  "_s);
        QVERIFY2(m_budget > 0, "the walk ran out of its budget of windows");
        m_problems.removeDuplicates();
        for (const QString &problem : std::as_const(m_problems))
            qInfo().noquote() << problem;
        // The windows found on the way: each kind a user meets.
        for (const QString &window :
             {u"main"_s, u"settings-window"_s, u"settings-sheet"_s, u"tray-menu"_s, u"quick-ask-panel"_s,
              u"session-actions-menu"_s, u"workspace-new-tool-menu"_s, u"new-session-workspace-popover"_s,
              u"rename-session-dialog"_s, u"rename-workspace-dialog"_s, u"workspace-folder-chooser"_s,
              u"session-log-export-dialog"_s, u"qt_edit_menu"_s})
            QVERIFY2(m_windows.contains(window),
                     qPrintable(window + u" never walked: "_s + m_windows.values().join(u", "_s)));
        QVERIFY2(m_problems.isEmpty(), qPrintable(u"%1 problems, listed above"_s.arg(m_problems.size())));
        app.terminate();
        m_app = nullptr;
    }
};

NBD_GUI_TEST_MAIN(tst_FocusWalk)
#include "tst_focuswalk.moc"
