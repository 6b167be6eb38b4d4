#pragma once

#include <QString>

namespace nbd {

// How wide a menu item's text may be: a menu as wide as the screen cannot be read.
constexpr int kMenuTextWidth = 480;

// A menu item's text shown as given: "&" would otherwise mark a mnemonic and vanish, and a tab
// would start the shortcut column. Host and user text goes through here: a text wider than
// kMenuTextWidth in the menus' font is cut with "…", from a bounded first part of it (measuring
// all of a text of megabytes would stall the window whenever the menu is built).
QString menuText(const QString &text);

} // namespace nbd
