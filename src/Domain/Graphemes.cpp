#include "Domain/Graphemes.h"

#include "Domain/BidiIsolate.h"

#include <QLocale>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace nbd {

namespace {

// Whether a UTF-16 unit is a whole character by itself, whatever stands around it: no
// surrogate, carriage return (CR LF is one character), combining or spacing mark, joiner,
// Hangul jamo, prepended or other extending character. Errs towards "no": those texts are
// counted exactly, only slower.
bool standsAlone(char16_t u) noexcept
{
    if (u < 0x0300)
        return u != u'\r';
    if (u >= 0x3400 && u <= 0x9FFF)
        return true; // CJK ideographs
    if ((u >= 0xD800 && u <= 0xDFFF) || (u >= 0x1100 && u <= 0x11FF) || (u >= 0xA960 && u <= 0xA97F)
        || (u >= 0xD7B0 && u <= 0xD7FF) || u == 0x200C || u == 0x200D || (u >= 0x0600 && u <= 0x0605) || u == 0x06DD
        || u == 0x070F || u == 0x0890 || u == 0x0891 || u == 0x08E2 || u == 0x0D4E || u == 0x0E33 || u == 0x0EB3
        || u == 0xFF9E || u == 0xFF9F)
        return false;
    switch (QChar::category(char32_t(u))) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return false;
    default:
        return true;
    }
}

// A unit that stands alone and is no direction control (each of those starts a run of its
// own, shaped apart): its cost is letterCost()'s.
bool costsOne(char16_t u) noexcept
{
    return standsAlone(u) && !text::isDirectionControl(u);
}

// Scripts whose letters take their forms from their neighbours or are reordered and stacked:
// the shaper runs their font's substitution and positioning tables over every letter, and
// their fonts are looked up apart from the text's own.
bool shapedInContext(char16_t u) noexcept
{
    if (u < 0x0590)
        return false;
    switch (QChar::script(char32_t(u))) {
    case QChar::Script_Common:
    case QChar::Script_Inherited:
    case QChar::Script_Latin:
    case QChar::Script_Greek:
    case QChar::Script_Cyrillic:
    case QChar::Script_Armenian:
    case QChar::Script_Georgian:
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Bopomofo:
    case QChar::Script_Hangul:
    case QChar::Script_Yi:
        return false;
    default:
        return true;
    }
}

// The direction of a strong character: 1 left to right, 2 right to left, 0 none.
int strongDirection(char16_t u) noexcept
{
    if (u < 0x00C0)
        return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') ? 1 : 0;
    // Half of a code point beyond the first plane (an emoji, a historic script): no direction
    // of its own as a unit.
    if (QChar::isSurrogate(u))
        return 0;
    switch (QChar::direction(char32_t(u))) {
    case QChar::DirL:
        return 1;
    case QChar::DirR:
    case QChar::DirAL:
        return 2;
    default:
        return 0;
    }
}

// What laying out a unit that stands alone costs: one for a letter of a simple script, more
// for one shaped in context, a joined unit's cost for a direction control, and a joined unit's
// cost more where the text turns from one direction to the other: each turn begins a run of its
// own, reordered and shaped apart. `direction` is the text's last strong direction so far.
qsizetype letterCost(char16_t u, int &direction) noexcept
{
    if (text::isDirectionControl(u))
        return Graphemes::kJoinedUnitCost;
    qsizetype cost = shapedInContext(u) ? Graphemes::kContextLetterCost : 1;
    if (const int strong = strongDirection(u)) {
        if (direction != 0 && strong != direction)
            cost += Graphemes::kJoinedUnitCost;
        direction = strong;
    }
    return cost;
}

// A unit that joins the character before it: a combining mark, a joiner or a variation
// selector.
bool stacksOnPrevious(char16_t u) noexcept
{
    if (u < 0x0300)
        return false;
    if (u == 0x200D || (u >= 0xFE00 && u <= 0xFE0F))
        return true;
    switch (QChar::category(char32_t(u))) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return true;
    default:
        return false;
    }
}

// Walks the characters of `text` from its start and stops after `limit` characters (-1: no
// limit). Returns how many there were and where the last one ends. Two neighbouring units
// that each stand alone always have a boundary between them, so only the stretches around the
// other units need the exact (and slow) segmentation.
std::pair<qsizetype, qsizetype> walk(QStringView text, qsizetype limit)
{
    const qsizetype n = text.size();
    const char16_t *u = text.utf16();
    qsizetype count = 0;
    qsizetype i = 0;
    while (i < n && count != limit) {
        // A run of units that stand alone: each is a whole character, but the run's last one
        // when a unit follows that may join it. Past the limit only the unit after it matters.
        const qsizetype stop = limit < 0 ? n : std::min<qsizetype>(n, i + (limit - count) + 1);
        qsizetype j = i;
        while (j < stop && ((u[j] < 0x0300 && u[j] != u'\r') || standsAlone(u[j])))
            ++j;
        qsizetype whole = j == n ? j - i : j - i - 1;
        if (j == stop && stop < n)
            whole = j - i; // the run goes on past the limit: all its units so far are whole
        if (whole > 0) {
            if (limit >= 0)
                whole = std::min<qsizetype>(whole, limit - count);
            count += whole;
            i += whole;
            continue;
        }
        j = i + 1;
        while (j < n && (!standsAlone(u[j]) || !standsAlone(u[j - 1])))
            ++j;
        const QString stretch = text.mid(i, j - i).toString();
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, stretch);
        qsizetype end = 0;
        while (count != limit) {
            const qsizetype next = finder.toNextBoundary();
            if (next <= 0)
                break;
            end = next;
            ++count;
        }
        i += end;
    }
    return {count, i};
}

} // namespace

qsizetype Graphemes::count(QStringView text)
{
    return walk(text, -1).first;
}

std::pair<qsizetype, bool> Graphemes::prefixEnd(QStringView text, qsizetype limit)
{
    if (limit == 0)
        return {0, true};
    const auto [taken, end] = walk(text, limit);
    return {end, limit < 0 || taken == limit};
}

QString Graphemes::prefix(const QString &text, qsizetype limit)
{
    if (limit <= 0)
        return {};
    const qsizetype end = prefixEnd(text, limit).first;
    return end == text.size() ? text : text.left(end);
}

QString Graphemes::costBoundPart(const QString &text, qsizetype budget)
{
    const auto [end, whole] = costBoundEnd(text, budget);
    return whole ? text : text.left(end) + QChar(u'…');
}

qsizetype Graphemes::pieceEnd(QStringView text, qsizetype from, qsizetype length)
{
    const qsizetype n = text.size();
    length = std::max<qsizetype>(1, length);
    const char16_t *u = text.utf16();
    // Marks stacked on one letter by the hundred: cut after kLongestCharacter of them, even
    // where the segmentation would find a boundary further on.
    const auto stackedCut = [&](qsizetype end) {
        qsizetype stacked = 0;
        for (qsizetype i = from; i < end; ++i) {
            if (!stacksOnPrevious(u[i]))
                stacked = 0;
            else if (++stacked > kLongestCharacter)
                return i;
        }
        return end;
    };
    if (n - from <= length)
        return stackedCut(n);
    const qsizetype at = from + length;
    if (standsAlone(u[at - 1]) && standsAlone(u[at]))
        return stackedCut(at);
    // Segmented from the piece's start: the rules that join emoji sequences and flag pairs
    // look back, and a stretch starting anywhere else could pair the flags wrongly.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.mid(from, length + 1).toString());
    finder.setPosition(length);
    if (finder.isAtBoundary())
        return stackedCut(at);
    const qsizetype before = finder.toPreviousBoundary();
    if (before > 0)
        return stackedCut(from + before);
    // One character longer than the reach: cut between two code points, into short pieces,
    // as the marks stacked on one base cost more to place the more there are.
    const qsizetype cut = from + std::min(length, kLongestCharacter);
    if (QChar::isLowSurrogate(u[cut]) && QChar::isHighSurrogate(u[cut - 1]))
        return cut - 1 > from ? cut - 1 : cut + 1;
    return cut;
}

std::pair<qsizetype, bool> Graphemes::costBoundEnd(QStringView text, qsizetype budget, qsizetype *spent)
{
    const qsizetype n = text.size();
    const char16_t *u = text.utf16();
    qsizetype cost = 0;
    const auto result = [&](qsizetype end, bool whole) {
        if (spent)
            *spent = cost;
        return std::pair{end, whole};
    };
    qsizetype i = 0;
    int direction = 0;
    while (i < n) {
        // Units that stand alone, but the last of a run that a joining unit follows.
        // Read only as far as the budget reaches.
        qsizetype j = i;
        while (j < n && costsOne(u[j]) && (j + 1 == n || standsAlone(u[j + 1]))) {
            const qsizetype letter = letterCost(u[j], direction);
            if (cost + letter > budget)
                return result(j, false);
            cost += letter;
            ++j;
        }
        if (j > i) {
            i = j;
            continue;
        }
        // A stretch of joining units and their neighbours, segmented only as far as the budget
        // can reach into it (and a character's length beyond, to see where it ends).
        // Looked for only a unit past the reach: a run of a million marks is not read to its
        // end for a part of a few hundred units.
        const qsizetype reach = (budget - cost) / kJoinedUnitCost + kLongestCharacter + 2;
        const qsizetype limit = std::min(n, i + reach + 1);
        j = i + 1;
        while (j < limit && (!standsAlone(u[j]) || !standsAlone(u[j - 1]) || !costsOne(u[j])))
            ++j;
        const qsizetype windowEnd = std::min(j, i + reach);
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.mid(i, windowEnd - i).toString());
        qsizetype start = 0;
        while (i + start < windowEnd) {
            qsizetype end = finder.toNextBoundary();
            if (end <= 0)
                end = windowEnd - i;
            const qsizetype length = end - start;
            if (length > kLongestCharacter) {
                // Cut into only where nothing comes before it: after other characters, the part
                // ends before it unless its first kLongestCharacter units fit the budget too.
                if (i + start > 0 && cost + kLongestCharacter * kJoinedUnitCost > budget)
                    return result(i + start, false);
                qsizetype cut = i + start + kLongestCharacter;
                if (QChar::isLowSurrogate(u[cut]) && QChar::isHighSurrogate(u[cut - 1]))
                    --cut;
                cost += (cut - i - start) * kJoinedUnitCost;
                return result(cut, false);
            }
            // The window's end is a boundary to the finder, not necessarily in the text.
            if (i + end == windowEnd && windowEnd < j)
                return result(i + start, false);
            // A lone unit costs as a letter, a direction control as a joined unit; a character
            // joined from several code points a joined unit's cost per unit, and its base's
            // turn of direction on top.
            int turned = direction;
            const qsizetype base = letterCost(u[i + start], turned);
            const qsizetype characterCost =
                length == 1 ? base : length * kJoinedUnitCost + (base > kContextLetterCost ? kJoinedUnitCost : 0);
            if (cost + characterCost > budget)
                return result(i + start, false);
            direction = turned;
            cost += characterCost;
            start = end;
        }
        i = windowEnd;
    }
    return result(n, true);
}

QString Graphemes::formattedCount(qsizetype count)
{
    return QLocale().toString(qint64(count));
}

} // namespace nbd
