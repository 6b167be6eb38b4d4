#pragma once

#include <QString>
#include <QStringView>

namespace nbd::text {

// Text from the host (a session or workspace title, a tool, plugin, skill or model name) as a
// piece of its own inside whatever is shown around it: wrapped in FIRST STRONG ISOLATE … POP
// DIRECTIONAL ISOLATE, so that its direction comes from its own first strong character and a
// right-to-left override inside it reorders nothing outside. Embeddings, overrides and isolates
// the text opens without closing are closed before the final isolate pop, and a pop with nothing
// of the text's own to close is dropped, so the text can never end the wrapping early or leave
// it open.
QString bidiIsolated(QStringView hostText);

// `text` with the embeddings and isolates that are open at `cut` closed there: for a text cut
// short (elided), whose closing marks may have been cut away with the rest, so that nothing
// after the cut is reordered by an override begun before it.
QString closedAtCut(QStringView text, qsizetype cut);

// The explicit embeddings, overrides and isolates (U+202A–202E, U+2066–2069).
constexpr bool isExplicitBidiControl(char32_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Every code point that steers the direction of text without being seen: the explicit
// controls and the implicit marks (LEFT-TO-RIGHT MARK, RIGHT-TO-LEFT MARK, ARABIC LETTER MARK).
// In code, a command, command output, a path or a tool's name any of them makes the text read
// otherwise than it runs: "kill -9 <RLM>1 2345<RLM>" reads "kill -9 2345 1".
constexpr bool isDirectionControl(char32_t c)
{
    return isExplicitBidiControl(c) || c == 0x200E || c == 0x200F || c == 0x061C;
}

// `text` with each direction control shown as U+FFFD, as other unprintable code points are;
// one unit for one, so positions in the text stay where they were.
QString directionControlsShown(QString text);

// A command, path or tool name as a piece of its own inside other text: its direction controls
// shown, then isolated (bidiIsolated), so that it reads in the order it runs and its own
// right-to-left letters reorder nothing around it.
QString shownIsolated(QStringView text);

// `text` without any direction control: what it says, for an accessible name, where the
// isolates wrapped around host text for drawing would only get in the way.
QString withoutDirectionControls(QString text);

} // namespace nbd::text
