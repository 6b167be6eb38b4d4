#pragma once

// Every text a widget tree shows, with its tooltips and accessible names: for checks that hold
// for whatever a view puts on screen, found by walking the widgets rather than named one by one.

#include "Domain/BidiIsolate.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/LineBox.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QList>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <algorithm>
#include <utility>

namespace nbd::test {

// Each text under `root` (labels, elided and clamped labels, text views, line boxes, buttons,
// menu items),
// each tooltip and accessible name and description, after the class and name of its widget.
inline QList<std::pair<QString, QString>> widgetTexts(QWidget *root)
{
    QList<std::pair<QString, QString>> texts;
    QList<QWidget *> all = root->findChildren<QWidget *>();
    all.prepend(root);
    for (QWidget *w : std::as_const(all)) {
        const QString who = QString::fromLatin1(w->metaObject()->className()) + u' ' + w->objectName();
        if (auto *label = qobject_cast<QLabel *>(w))
            texts.append({who, label->text()});
        else if (auto *elided = qobject_cast<ElidedLabel *>(w))
            texts.append({who, elided->shownText()});
        else if (auto *clamped = qobject_cast<ClampedLabel *>(w))
            texts.append({who, clamped->shownLines(std::max(1, clamped->width())).join(u'\n')});
        else if (auto *plain = qobject_cast<QPlainTextEdit *>(w))
            texts.append({who, plain->toPlainText()});
        else if (auto *rich = qobject_cast<QTextEdit *>(w))
            texts.append({who, rich->toPlainText()});
        else if (auto *lines = qobject_cast<LineBox *>(w))
            texts.append({who, lines->lines().join(u'\n')});
        else if (auto *button = qobject_cast<QAbstractButton *>(w))
            texts.append({who, button->text()});
        if (auto *menu = qobject_cast<QMenu *>(w)) {
            for (const QAction *action : menu->actions()) {
                texts.append({who + QStringLiteral(" item"), action->text()});
                texts.append({who + QStringLiteral(" item tooltip"), action->toolTip()});
            }
        }
        texts.append({who + QStringLiteral(" tooltip"), w->toolTip()});
        if (QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w)) {
            texts.append({who + QStringLiteral(" accessible name"), face->text(QAccessible::Name)});
            texts.append({who + QStringLiteral(" accessible description"), face->text(QAccessible::Description)});
        }
    }
    return texts;
}

// Whether `text` holds a direction control or mark that steers it unseen: any but the isolate
// the app wraps a name in itself (FIRST STRONG ISOLATE … POP DIRECTIONAL ISOLATE), which only
// keeps the name apart from what stands around it.
inline bool hidesDirectionControl(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        return text::isDirectionControl(c.unicode()) && c.unicode() != 0x2068 && c.unicode() != 0x2069;
    });
}

} // namespace nbd::test
