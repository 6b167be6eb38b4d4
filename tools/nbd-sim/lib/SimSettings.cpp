/*
 * Handles secret slots in settings values on the simulated host. maskedSettings hides each set
 * slot by writing the mask at its path. replaceSettings takes a whole new value from the client
 * and decides, slot by slot, whether the stored secret comes back or the client's value stands,
 * updating each slot's "set" flag to match. Paths are read with settingsValueAt and written with
 * withValueAt, which rebuilds the value along the path and returns a new value.
 */
#include "SimSettings.h"

#include "Domain/Settings.h"

#include <algorithm>
#include <vector>

using namespace Qt::StringLiterals;

namespace nbd::sim {

namespace {

// A missing "path" gives an empty path, which both callers skip; non-string elements become empty
// strings.
std::vector<QString> secretPath(const JSONValue &secret)
{
    std::vector<QString> path;
    if (const JSONValue *texts = secret.find(u"path")) {
        for (const JSONValue &text : texts->elements())
            path.push_back(text.string().value_or(QString()));
    }
    return path;
}

bool secretSet(const JSONValue &secret)
{
    const JSONValue *set = secret.find(u"set");
    return set && set->boolean().value_or(false);
}

// Absent, null and "" all count as holding no secret.
bool holdsSecret(const JSONValue *value)
{
    return value && !value->isNull() && !(value->isString() && value->stringPtr()->isEmpty());
}

// This is the path without its last element; the only caller passes non-empty paths.
const JSONValue *parentAt(const JSONValue &value, std::span<const QString> path)
{
    return settingsValueAt(value, path.first(path.size() - 1));
}

} // namespace

JSONValue maskedSettings(const JSONValue &stored, const JSONValue &secrets, const JSONValue &mask)
{
    JSONValue shown = stored;
    for (const JSONValue &secret : secrets.elements()) {
        const std::vector<QString> path = secretPath(secret);
        // Only set slots whose path already exists in the stored value are masked; a missing path
        // is not created.
        if (secretSet(secret) && !path.empty() && settingsValueAt(shown, path))
            shown = withValueAt(shown, path, mask);
    }
    return shown;
}

SettingsReplacement replaceSettings(const JSONValue &stored, const JSONValue &described, const JSONValue &secrets,
                                    const JSONValue &patch)
{
    // Outer slots first: one kept whole brings back whatever it holds.
    std::vector<std::pair<std::vector<QString>, size_t>> order;
    for (size_t i = 0; i < secrets.elements().size(); ++i)
        order.emplace_back(secretPath(secrets.elements()[i]), i);
    // Lexicographic order puts a prefix before its extensions (["a"] before ["a", "b"]), so an
    // outer slot that restores its whole stored subtree is settled before the slots inside it.
    std::sort(order.begin(), order.end());

    JSONValue value = patch;
    JSONValue::Elements slots(secrets.elements().begin(), secrets.elements().end());
    for (const auto &[path, index] : order) {
        if (path.empty())
            continue;
        const JSONValue *sent = settingsValueAt(patch, path);
        const JSONValue *shown = settingsValueAt(described, path);
        const JSONValue *secret = settingsValueAt(stored, path);
        bool kept = false;
        if (secretSet(slots[index]) && secret) {
            if (shown) {
                kept = sent && *sent == *shown;
            } else {
                const JSONValue *describedParent = parentAt(described, path);
                const JSONValue *sentParent = parentAt(patch, path);
                // The described value has nothing at the path here, so the secret is kept only
                // when the patch also omits it and both parents are still objects.
                kept = !sent && describedParent && describedParent->isObject() && sentParent && sentParent->isObject();
            }
        }
        if (kept)
            value = withValueAt(value, path, *secret);
        else
            slots[index] = slots[index].with(u"set"_s, holdsSecret(sent));
    }
    return {value, JSONValue::array(std::move(slots))};
}

JSONValue withValueAt(const JSONValue &value, std::span<const QString> path, const JSONValue &replacement)
{
    if (path.empty())
        return replacement;
    const JSONValue *child = settingsValueAt(value, path.first(1));
    if (!child)
        return value.isObject() && path.size() == 1 ? value.with(path.front(), replacement) : value;
    const JSONValue changed = withValueAt(*child, path.subspan(1), replacement);
    if (value.isObject())
        return value.with(path.front(), changed);
    // The array branch copies the elements and replaces the one at the index read from the path
    // element.
    JSONValue::Elements elements(value.elements().begin(), value.elements().end());
    elements[size_t(path.front().toULongLong())] = changed;
    return JSONValue::array(std::move(elements));
}

} // namespace nbd::sim
