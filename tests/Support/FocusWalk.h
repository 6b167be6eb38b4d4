#pragma once

#include "AccessibilityWalk.h"
#include "AccessibleFocusRecorder.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QTest>

namespace nbd::test {

// A widget as a problem list names it.
inline QString focusName(const QObject *o)
{
    if (!o)
        return QStringLiteral("(none)");
    return o->objectName().isEmpty() ? QString::fromLatin1(o->metaObject()->className()) : o->objectName();
}

// What one walk of a window's Tab chain saw: each stop the keyboard reached, in order (a
// widget, or a part inside one assistive technology was told of: a link in a text, an entry
// of a menu), and every problem found on the way.
struct FocusWalk
{
    QStringList stops;
    QStringList problems;
    QList<QPointer<QWidget>> widgets; // the widgets holding the stops, once each
    QList<QPointer<QWidget>> holders; // the widget holding each stop
    QSet<QWidget *> present;          // the widgets Tab could reach as the walk began
};

namespace detail {

// The part of the window that reached the user's eyes: a control kept alive above or below the
// visible part of a list and not scrolled into sight is not seen.
inline bool inSight(QWidget *at)
{
    QRect sight = at->rect();
    for (const QWidget *w = at; !w->isWindow() && !sight.isEmpty(); w = w->parentWidget())
        sight = sight.translated(w->pos()) & w->parentWidget()->rect();
    return !sight.isEmpty();
}

// The widgets of the window Tab may reach (for a menu: its entries, counted).
inline QList<QWidget *> tabStops(QWidget *window)
{
    QList<QWidget *> stops;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(window))
            stops << w;
    }
    return stops;
}

inline int menuEntries(const QMenu *menu)
{
    int entries = 0;
    for (const QAction *a : menu->actions())
        entries += !a->isSeparator() && a->isEnabled() && a->isVisible();
    return entries;
}

} // namespace detail

// Walks the Tab chain of `window` (Shift+Tab when `forward` is false) with real key presses on
// the widget holding the focus, from where the first press lands until the chain comes round,
// and checks at every stop what a keyboard and screen-reader user relies on:
// - the stop shows that it has the focus: its pixels with the focus differ from its pixels once
//   the focus went on (a default button: from its pixels while still the default with the focus
//   elsewhere; a scroll area holding the next stop: with no focus inside it), and it is in sight;
// - assistive technology is told of the focus change, for the widget or for the part inside it
//   that took the focus, and that object has a name;
// - each press moves the focus (no stop where Tab seems to do nothing).
// A menu is walked through its entries: Tab there goes to the next entry.
inline FocusWalk walkFocus(QWidget *window, bool forward, int limit = 200)
{
    FocusWalk walk;
    AccessibleFocusRecorder heard;
    auto *menu = qobject_cast<QMenu *>(window);
    const auto holder = [&]() -> QWidget * {
        if (menu)
            return menu->isVisible() ? menu : nullptr;
        QWidget *f = QApplication::focusWidget();
        return f && (f == window || window->isAncestorOf(f)) ? f : nullptr;
    };
    const auto press = [&](QWidget *target) {
        heard.clear();
        if (forward)
            QTest::keyClick(target, Qt::Key_Tab);
        else
            QTest::keyClick(target, Qt::Key_Backtab, Qt::ShiftModifier);
    };
    const QString direction = forward ? QStringLiteral("Tab") : QStringLiteral("Shift+Tab");
    for (QWidget *w : detail::tabStops(window))
        walk.present.insert(w);
    // A menu without an entry to choose has no stop to walk.
    if (menu && detail::menuEntries(menu) == 0)
        return walk;

    // From no focus in the window, as the window's first Tab goes.
    if (!menu && holder())
        holder()->clearFocus();
    if (menu)
        menu->setActiveAction(nullptr);
    press(menu ? menu : window);
    QSet<QString> seen;
    for (int step = 0; step < limit; ++step) {
        if (!QTest::qWaitFor([&] { return holder() != nullptr; }, 5000)) {
            walk.problems << direction + QStringLiteral(" takes the focus out of the window");
            return walk;
        }
        QWidget *at = holder();
        // What assistive technology heard of this stop: the last focus event inside the widget.
        const AccessibleFocusRecorder::Told *told = nullptr;
        for (const auto &t : heard.told()) {
            if (t.isInside(at))
                told = &t;
        }
        QString part;
        QPointer<QAction> entry = menu ? menu->activeAction() : nullptr;
        if (told && told->within.value(0) != at)
            part = told->name;
        if (entry)
            part = entry->text();
        const QString label = focusName(at) + (part.isEmpty() ? QString() : u'/' + part);
        const QString key = QString::number(quintptr(at), 16) + u'|' + part;
        if (seen.contains(key))
            return walk;
        seen.insert(key);
        walk.stops << label;
        walk.holders << at;
        if (!walk.widgets.contains(at))
            walk.widgets << at;
        if (!told)
            walk.problems << QStringLiteral("no focus event told for ") + label + QStringLiteral(" (") + direction
                                 + u')';
        else if (told->name.trimmed().isEmpty())
            walk.problems << QStringLiteral("a focus event told without a name for ") + label;
        if (!menu && !detail::inSight(at)) {
            QStringList chain;
            for (const QWidget *w = at; w; w = w->parentWidget())
                chain << focusName(w)
                             + QStringLiteral("@%1,%2 %3x%4").arg(w->x()).arg(w->y()).arg(w->width()).arg(w->height());
            walk.problems << label + QStringLiteral(" is out of sight: ") + chain.join(u' ');
        }

        const bool wasTold = told != nullptr; // the list told of is cleared by the next press
        auto *button = qobject_cast<QPushButton *>(at);
        const bool wasDefault = button && button->isDefault();
        const QImage focused = at->grab().toImage();
        press(at);
        const bool moved = QTest::qWaitFor(
            [&] {
                QWidget *now = holder();
                return !now || now != at || !heard.told().isEmpty() || (menu && menu->activeAction() != entry);
            },
            5000);
        // The only stop of its window keeps the focus: the chain came round.
        const bool only = menu ? detail::menuEntries(menu) == 1 : detail::tabStops(window) == QList<QWidget *>{at};
        if (!moved && only && wasTold)
            return walk;
        if (!moved) {
            walk.problems << direction + QStringLiteral(" does nothing on ") + label;
            return walk;
        }
        if (!holder())
            continue;
        QWidget *now = holder();
        // A stop that holds the next one (a scroll area) is seen without any focus inside it:
        // the next one's own ring is not the container's.
        QWidget *inside = now != at && at->isAncestorOf(now) ? now : nullptr;
        if (inside)
            inside->clearFocus();
        const QImage unfocused = at->grab().toImage();
        if (inside)
            inside->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        // The dialog's default button looks chosen whether or not it has the focus: seen again
        // as the default still, with the focus nowhere else to take that from it.
        QImage stillDefault;
        if (wasDefault && now != at) {
            now->clearFocus();
            if (button->isDefault())
                stillDefault = at->grab().toImage();
            now->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        }
        if (focused == unfocused || (!stillDefault.isNull() && focused == stillDefault))
            walk.problems << QStringLiteral("no focus seen on ") + label;
    }
    walk.problems << direction + QStringLiteral(" never comes round");
    return walk;
}

// Both ways round: each stop is checked by both walks, and Shift+Tab reaches the stops Tab
// reaches. Problems are prefixed with `where`.
inline QStringList focusProblems(QWidget *window, const QString &where, QList<QPointer<QWidget>> *stops = nullptr)
{
    const FocusWalk ahead = walkFocus(window, true);
    const FocusWalk back = walkFocus(window, false);
    QStringList problems = ahead.problems + back.problems;
    // A stop one way is a stop the other way, unless its widget came or went between the walks
    // (a button shown only while the list is scrolled away from its end).
    const auto compare = [&](const FocusWalk &one, const FocusWalk &other, const QString &missing) {
        for (qsizetype i = 0; i < one.stops.size(); ++i) {
            if (!other.stops.contains(one.stops[i]) && other.present.contains(one.holders[i]))
                problems << missing + one.stops[i];
        }
    };
    compare(ahead, back, QStringLiteral("Shift+Tab never reaches "));
    compare(back, ahead, QStringLiteral("Tab never reaches "));
    if (stops)
        *stops = ahead.widgets;
    for (QString &problem : problems)
        problem = where + QStringLiteral(": ") + problem;
    return problems;
}

} // namespace nbd::test
