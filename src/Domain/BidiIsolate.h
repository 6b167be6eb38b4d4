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

// The explicit embeddings, overrides and isolates (U+202A–202E, U+2066–2069): in code, command
// output or a file name they make the text read otherwise than it runs.
constexpr bool isExplicitBidiControl(char32_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// `text` with each explicit bidi control shown as U+FFFD, as other unprintable code points
// are; one unit for one, so positions in the text stay where they were.
QString explicitBidiControlsShown(QString text);

// `text` without any explicit bidi control: what it says, for an accessible name, where the
// isolates wrapped around host text for drawing would only get in the way.
QString withoutExplicitBidiControls(QString text);

} // namespace nbd::text
