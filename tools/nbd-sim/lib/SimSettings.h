#pragma once

#include "Wire/JSONValue.h"

#include <QString>

#include <span>

namespace nbd::sim {

// What a host that never hands out a secret describes of a settings namespace: its stored
// value with `mask` in each set secret slot. secrets: [{"path": [...], "set": bool}].
JSONValue maskedSettings(const JSONValue &stored, const JSONValue &secrets, const JSONValue &mask);

struct SettingsReplacement
{
    JSONValue value;
    JSONValue secrets; // the slots with "set" as the new value has them
};

// "settings.update" as the host applies it: the patch is the namespace's new value, whole.
// Where the patch holds, at a set secret slot, the very value the host described there (or
// nothing, as described, inside an object that is still there), the stored secret stays; any
// other slot holds what the patch holds and is set when that is neither null nor "".
SettingsReplacement replaceSettings(const JSONValue &stored, const JSONValue &described, const JSONValue &secrets,
                                    const JSONValue &patch);

// `value` with the member or element at `path` set to `replacement` (a missing last member of
// an object is added); unchanged when the path leads nowhere.
JSONValue withValueAt(const JSONValue &value, std::span<const QString> path, const JSONValue &replacement);

} // namespace nbd::sim
