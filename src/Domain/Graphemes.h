#pragma once

#include <QString>
#include <QStringView>

#include <utility>

namespace nbd {

// Lengths and cuts of text as a person counts characters: extended grapheme clusters, not
// UTF-16 units. A cut never splits a surrogate pair, a combining sequence or an emoji sequence.
// Only the stretches around units that may join a neighbour are segmented exactly, so long
// ASCII and CJK texts are counted at the speed of a plain scan.
struct Graphemes
{
    static qsizetype count(QStringView text);
    // Where the first `limit` characters end (in UTF-16 units), and whether the text has that
    // many. A negative limit walks the whole text.
    static std::pair<qsizetype, bool> prefixEnd(QStringView text, qsizetype limit);
    // The first `limit` characters (all of the text when it is shorter; none for limit <= 0).
    static QString prefix(const QString &text, qsizetype limit);
    // Where a piece of `text` that starts at `from` (a character boundary) and holds at most
    // `length` units ends: the end of the text, else the last character boundary in reach. A
    // character longer than `length` (a base under thousands of combining marks) is cut
    // anyway, into pieces of kLongestCharacter units, never inside a surrogate pair: laying it
    // out whole would stall the window; so is a run of more than kLongestCharacter combining
    // marks, joiners or variation selectors, however long the piece may be. Always past `from`
    // for a positive length; segments at most `length` units.
    static constexpr qsizetype kLongestCharacter = 64;
    static qsizetype pieceEnd(QStringView text, qsizetype from, qsizetype length);
    // Where the first part of `text` that costs at most `budget` to lay out ends (in UTF-16
    // units, between characters), and whether that is all of the text. Shaping costs far more
    // than counting: a unit that stands alone as a letter of a simple script costs one, a letter
    // of a script shaped in context (Arabic, Syriac, Mongolian, Tibetan, the Indic scripts…)
    // kContextLetterCost, each unit of a character joined from several code points (combining
    // marks, emoji sequences, flags, surrogate pairs) and each direction control or mark
    // kJoinedUnitCost, and each turn of the text from one direction to the other
    // kJoinedUnitCost more. A character longer than kLongestCharacter units
    // ends the part inside it, kLongestCharacter units on (never inside a surrogate pair), when
    // it comes first or those units fit the budget, else the part ends before it: thousands of
    // marks stacked on one letter are not drawn anyway. Reads only as far as the budget reaches.
    // With `spent`, the cost of that first part is stored there (the piece of a cut character
    // counted in full: it may go past the budget).
    static constexpr qsizetype kJoinedUnitCost = 16;
    static constexpr qsizetype kContextLetterCost = 8;
    static std::pair<qsizetype, bool> costBoundEnd(QStringView text, qsizetype budget, qsizetype *spent = nullptr);
    // Whether all of `text` costs at most `budget` to lay out (as above); stops reading once
    // past it.
    static bool withinLayoutCost(QStringView text, qsizetype budget) { return costBoundEnd(text, budget).second; }
    // All of `text` when it costs at most `budget` (as above), else its first part that does
    // and "…" after it.
    static QString costBoundPart(const QString &text, qsizetype budget);
    // What laying out costBoundPart(text, budget) costs: about `budget` at most.
    static qsizetype shownCost(QStringView text, qsizetype budget)
    {
        qsizetype spent = 0;
        costBoundEnd(text, budget, &spent);
        return spent;
    }
    // The count formatted in the locale's integer format, with its digit grouping.
    static QString formattedCount(qsizetype count);
};

} // namespace nbd
