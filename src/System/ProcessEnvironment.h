#pragma once

#include <QByteArray>

namespace nbd::processenvironment {

// The C library's setenv() grows the array of variables by allocating a new one and freeing
// the old, while getenv() on another thread may be walking it: a variable added while threads
// run can crash a reader. These keep that array in place.

// Gives the environment room for `variables` more, in an array of the process's own that is
// never freed. Call on the main thread before any other thread starts.
void reserveRoom(int variables);

// Sets `name` to `value` without moving or freeing the array of variables: the variable's slot
// takes the new text, or a free slot of the room reserved takes the variable. The old text is
// kept (a reader may hold it). False, with nothing changed, where neither is possible (no room
// reserved or left, or someone else has since replaced the array). The main thread only.
bool setInPlace(const char *name, const QByteArray &value);

} // namespace nbd::processenvironment
