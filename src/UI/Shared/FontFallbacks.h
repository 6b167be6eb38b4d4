#pragma once

namespace nbd {

// The font engine's search for a font holding a character, made cheap for every text.
//
// When the font a text is drawn in lacks one of its characters (a rare script, a symbol, an
// emoji), the font engine walks its list of fallback families in order — every installed
// family — and asks the font configuration to match each family's name before it looks at that
// family's characters: a tenth of a millisecond and more per family, for each font (face, size
// and weight) the text is drawn in, for each script, on the thread that lays the text out. A
// letter of a script whose font comes late in the list cost 10–70 ms per font; a character no
// font holds, the whole list.
//
// Those name matches depend on nothing but the family's name and the installed fonts, so the
// process keeps one answer per family: the first ask of a family is answered by the font
// configuration and every later one, on any thread, from the table. startFontFallbackWarmUp()
// asks for every installed family on a worker thread, so that the GUI thread's first walk
// finds every answer ready; the font configuration is loaded and listed on the calling thread.
// Called once at start-up; later calls do nothing.
void startFontFallbackWarmUp();

// Whether the answers for every installed family are in the table (the warm-up has ended).
bool fontFallbacksWarm();

// How many family names the font configuration itself was asked to match so far, on any thread:
// a walk answered from the table adds nothing.
int fontFallbackMatchesAsked();

} // namespace nbd
