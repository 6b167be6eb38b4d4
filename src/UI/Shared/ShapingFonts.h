#pragma once

#include <QChar>
#include <QString>

namespace nbd {

// Whether the font engine can draw a code point's script without looking through every
// installed font first.
//
// Some scripts (Syriac, Thaana, the Indic scripts, Sinhala, Khmer, N'Ko) are shaped only with a
// font that has OpenType substitution tables for them. When the font holding a character
// lacks those tables, the font engine opens every installed font in turn looking for one that
// has them — hundreds of font files read in one go on the GUI thread — and, finding none,
// draws empty boxes. scriptHasShapingFont() is false for a code point of such a script when
// no installed font holding the script's letters has the tables: text of it would cost that
// search and show boxes, so a view shows U+FFFD in its place without asking. Scripts shaped
// without tables, and code points no installed font holds, are always true.
//
// The answer is found once per script for its common letter, and once for each other code
// point of it asked about while fonts holding the letter have no tables (a font configuration
// query and the table directories of the few font files it names), and kept for the life of the
// process. GUI thread only.
bool scriptHasShapingFont(char32_t codePoint);

// Whether the font engine shapes `script` only with a font that has OpenType tables for it.
bool scriptNeedsShapingTables(QChar::Script script);

// Whether some installed font holds `codePoint`. The coverage of every installed font is read
// once, on the first question (a few milliseconds), and kept for the life of the process. GUI
// thread only.
bool installedFontHolds(char32_t codePoint);

// `text` as a label measures and draws it: each character no installed font holds (an emoji
// where no emoji font is installed, an unassigned code point) as U+FFFD, which the text fonts
// have. For such a character the font engine asks the font configuration about every
// installed family, once for each font it is drawn in (a hundred lookups and more on the GUI
// thread, for a box in the end). Controls and format characters (direction marks, joiners)
// stay as they are. The text itself, when nothing needs replacing.
QString drawableText(const QString &text);

// As drawableText(), unit for unit: each UTF-16 unit of such a character becomes U+FFFD (two
// for a character outside the basic plane), so that a place in the result is the same place in
// `text`. For views whose text is selected and copied: the copy is taken from `text`.
QString drawableUnits(QStringView text);

} // namespace nbd
