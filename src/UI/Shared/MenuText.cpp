/*
 * Builds a menu item's text: it is first cut to kMenuTextWidth in the menus' font, then each '&'
 * is doubled and each tab becomes a space.
 */
#include "UI/Shared/MenuText.h"

#include "UI/Shared/ElidedLabel.h"

#include <QApplication>
#include <QFontMetrics>

namespace nbd {

QString menuText(const QString &text)
{
    QString shown = elidedToWidth(text, QFontMetrics(QApplication::font("QMenu")), kMenuTextWidth);
    shown.replace(u'&', QStringLiteral("&&"));
    shown.replace(u'\t', u' ');
    return shown;
}

} // namespace nbd
