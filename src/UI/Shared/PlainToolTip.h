#pragma once

#include <QString>

namespace nbd {

// A tooltip that shows `text` as plain text: lines longer than the tooltip's width are wrapped
// between words (never inside one), and text that Qt would take for markup stays plain. Of a
// text longer than a tooltip can show it keeps the first part (rowText()). Host text goes
// through here.
QString plainToolTip(const QString &text);

// The same, its lines as given (not wrapped): a short text that cannot be taken for markup comes
// back unchanged.
QString plainToolTipAsGiven(const QString &text);

} // namespace nbd
