#pragma once

#include "Domain/Settings.h"
#include "RecordTestSupport.h"
#include "SimSettings.h"

#include <algorithm>
#include <random>

// A deterministic generator of host settings namespaces that hold secrets: nested objects
// and arrays with secret slots at any depth, on scalars and on whole objects or arrays, set
// and unset, each set one shown by the host as a mask of some form (or not shown at all),
// and an editor text made from it by a few user edits, or by none. The generator follows
// where each secret went: typed anew, deleted, moved by a renamed member or a shifted
// element, moved into another object under a new name, or changed in place with its mask
// left in it; and which masks were copied under new names. Scalars include integers beyond
// 2^53.
namespace nbd::test {

using namespace Qt::StringLiterals;

namespace detail {

using Path = std::vector<QString>;

struct SettingsNodes
{
    std::vector<Path> leaves, objects, arrays;
};

inline void collectNodes(const JSONValue &value, Path &path, SettingsNodes &nodes)
{
    if (value.isObject()) {
        nodes.objects.push_back(path);
        for (const JSONMember &m : value.members()) {
            path.push_back(m.key);
            collectNodes(m.value, path, nodes);
            path.pop_back();
        }
    } else if (value.isArray()) {
        nodes.arrays.push_back(path);
        for (size_t i = 0; i < value.elements().size(); ++i) {
            path.push_back(QString::number(i));
            collectNodes(value.elements()[i], path, nodes);
            path.pop_back();
        }
    } else {
        nodes.leaves.push_back(path);
    }
}

inline SettingsNodes nodesOf(const JSONValue &value)
{
    SettingsNodes nodes;
    Path path;
    collectNodes(value, path, nodes);
    return nodes;
}

inline bool startsWith(const Path &path, const Path &prefix)
{
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// An integer of 17 to 20 digits: beyond 2^53, more than a double holds.
inline JSONValue bigInteger(std::mt19937 &rng)
{
    QByteArray digits = QByteArray::number(1 + rng() % 9);
    const int length = 17 + int(rng() % 4);
    while (digits.size() < length)
        digits.append(char('0' + rng() % 10));
    return parseJSON(digits);
}

inline JSONValue scalar(std::mt19937 &rng, int serial)
{
    switch (rng() % 4) {
    case 0:
        return JSONValue(u"v"_s + QString::number(serial));
    case 1:
        return JSONValue(int(rng() % 1000));
    case 2:
        return bigInteger(rng);
    default:
        return JSONValue(rng() % 2 == 0);
    }
}

// A mask the editor can tell from a value: a non-empty text, object or array.
inline bool distinctive(const JSONValue &mask)
{
    return mask.isString() ? !mask.stringPtr()->isEmpty() : mask.size() > 0;
}

// Whether `node` is `value` or is inside it.
inline bool holdsNode(const JSONValue &value, const JSONValue &node)
{
    if (value == node)
        return true;
    for (const JSONMember &m : value.members()) {
        if (holdsNode(m.value, node))
            return true;
    }
    return std::ranges::any_of(value.elements(), [&](const JSONValue &e) { return holdsNode(e, node); });
}

// The value of the first member named `key` at any depth.
inline const JSONValue *memberNamed(const JSONValue &value, const QString &key)
{
    if (const JSONValue *found = value.find(key))
        return found;
    for (const JSONMember &m : value.members()) {
        if (const JSONValue *found = memberNamed(m.value, key))
            return found;
    }
    for (const JSONValue &e : value.elements()) {
        if (const JSONValue *found = memberNamed(e, key))
            return found;
    }
    return nullptr;
}

inline JSONValue tree(std::mt19937 &rng, int depth, int &serial)
{
    static const QString keys[] = {u"a"_s, u"b"_s, u"key"_s, u"name"_s, u"0"_s, u"providers"_s, u"api"_s};
    const unsigned roll = rng() % 10;
    if (depth >= 4 || (depth > 0 && roll < 4))
        return scalar(rng, ++serial);
    if (roll < 7 || depth == 0) {
        JSONValue::Members members;
        const int count = 1 + int(rng() % 4);
        for (int i = 0; i < count; ++i)
            members.emplace_back(keys[rng() % std::size(keys)], tree(rng, depth + 1, serial));
        return JSONValue::object(std::move(members));
    }
    JSONValue::Elements elements;
    const int count = 1 + int(rng() % 3);
    for (int i = 0; i < count; ++i)
        elements.push_back(tree(rng, depth + 1, serial));
    return JSONValue::array(std::move(elements));
}

// `value` with every scalar replaced by `leaf(serial)`.
template<class Leaf>
JSONValue withLeaves(const JSONValue &value, Leaf leaf)
{
    if (value.isObject()) {
        JSONValue::Members members;
        for (const JSONMember &m : value.members())
            members.emplace_back(m.key, withLeaves(m.value, leaf));
        return JSONValue::object(std::move(members));
    }
    if (value.isArray()) {
        JSONValue::Elements elements;
        for (const JSONValue &e : value.elements())
            elements.push_back(withLeaves(e, leaf));
        return JSONValue::array(std::move(elements));
    }
    return leaf();
}

inline JSONValue withoutMember(const JSONValue &object, const QString &key)
{
    JSONValue::Members members;
    for (const JSONMember &m : object.members()) {
        if (m.key != key)
            members.emplace_back(m.key, m.value);
    }
    return JSONValue::object(std::move(members));
}

inline Path parentOf(const Path &path)
{
    return Path(path.begin(), path.end() - 1);
}

template<class T>
const T &pick(std::mt19937 &rng, const std::vector<T> &items)
{
    return items[rng() % items.size()];
}

} // namespace detail

struct GeneratedSecret
{
    std::vector<QString> path;
    bool set = false;
    bool whole = false;             // the slot is an object or array
    JSONValue stored;               // what the host keeps
    std::optional<JSONValue> shown; // what it shows instead; nothing when it leaves it out
    // Where the secret is in the edit: its path, or nothing once deleted.
    std::optional<std::vector<QString>> now;
    bool typed = false;      // the user typed a new value in its place
    bool shiftedOut = false; // deleted with an array element the next one took the place of
    // Changed in its slot with a mask of it left there: text typed beside the mask
    // ("••••••sk-new"), or a slot shown as an object or array given one more member.
    bool maskLeftInChange = false;
};

// A stored secret's mask copied under a new member name (as the value of that member, or
// inside an object made for it).
struct GeneratedCopy
{
    QString key;     // unique in the edit
    JSONValue value; // as first written
    JSONValue mask;
};

struct GeneratedSettings
{
    JSONValue stored; // the real secrets in their slots
    JSONValue secretsJson;
    SettingsNamespaceView view;
    JSONValue edited;
    std::vector<GeneratedSecret> secrets;
    std::vector<GeneratedCopy> copies;
    int edits = 0;
    int movesAndCopies = 0; // of masks, under new names

    // A set secret the user neither typed anew nor deleted.
    bool untouched(const GeneratedSecret &secret) const { return secret.set && !secret.typed && secret.now; }

    // The slots a save must be refused for: a set secret whose mask (or, left out, whose
    // object) the edit moved, or a left-out one whose object was deleted while another took
    // its place; a set secret whose mask the edit holds copied under a new name. Only such a
    // slot may be named; where several set secrets show the same mask, any of them.
    std::vector<std::vector<QString>> misplaced() const
    {
        std::vector<std::vector<QString>> out;
        // A copied or moved mask is also a copy of every mask equal to it or to a part of it.
        const auto sharing = [&](const JSONValue &copied) {
            for (const GeneratedSecret &other : secrets) {
                if (other.set && other.shown && detail::distinctive(*other.shown)
                    && detail::holdsNode(copied, *other.shown))
                    out.push_back(other.path);
            }
        };
        for (const GeneratedCopy &copy : copies) {
            const JSONValue *now = detail::memberNamed(edited, copy.key);
            if (now && *now == copy.value)
                sharing(copy.mask);
        }
        for (const GeneratedSecret &secret : secrets) {
            if (untouched(secret) && *secret.now != secret.path) {
                out.push_back(secret.path);
                if (secret.shown && detail::distinctive(*secret.shown))
                    sharing(*secret.shown);
            }
            if (secret.maskLeftInChange && secret.now)
                out.push_back(secret.path);
            if (secret.set && !secret.shown && secret.shiftedOut) {
                const JSONValue *holder = settingsValueAt(edited, std::span(secret.path).first(secret.path.size() - 1));
                if (holder && holder->isObject() && !holder->contains(secret.path.back()))
                    out.push_back(secret.path);
            }
        }
        return out;
    }
};

inline GeneratedSettings generateSettings(quint32 seed)
{
    using namespace detail;
    std::mt19937 rng(seed);
    int serial = 0;
    GeneratedSettings g;
    g.stored = tree(rng, 0, serial);

    // Secret slots: a few whole objects or arrays, then scalars outside them, at any depth.
    const std::vector<JSONValue> masks = {u"••••••"_s, u"******"_s,     u"***"_s,    u""_s,
                                          JSONValue(), u"<redacted>"_s, JSONValue(0)};
    const SettingsNodes nodes = nodesOf(g.stored);
    std::vector<Path> candidates;
    for (const Path &p : nodes.objects)
        candidates.push_back(p);
    for (const Path &p : nodes.arrays)
        candidates.push_back(p);
    std::vector<Path> wholes;
    for (const Path &p : candidates) {
        if (p.empty() || rng() % 8 != 0)
            continue;
        if (std::ranges::any_of(wholes, [&](const Path &w) { return startsWith(p, w) || startsWith(w, p); }))
            continue;
        wholes.push_back(p);
    }
    std::vector<Path> slotPaths = wholes;
    for (const Path &leaf : nodes.leaves) {
        if (leaf.empty() || rng() % 3 != 0)
            continue;
        if (std::ranges::any_of(wholes, [&](const Path &w) { return startsWith(leaf, w); }))
            continue;
        slotPaths.push_back(leaf);
    }
    JSONValue::Elements slots;
    for (const Path &path : slotPaths) {
        GeneratedSecret secret;
        secret.path = path;
        secret.now = path;
        secret.whole = std::ranges::find(wholes, path) != wholes.end();
        secret.set = rng() % 4 != 0;
        const QString real = u"sk-"_s + QString::number(seed) + u"-"_s + QString::number(++serial);
        const JSONValue *at = settingsValueAt(g.stored, path);
        if (secret.whole) {
            int inner = 0;
            secret.stored = withLeaves(*at, [&] { return JSONValue(real + u"-"_s + QString::number(++inner)); });
        } else {
            secret.stored = secret.set ? JSONValue(real) : JSONValue(u""_s);
        }
        const bool inObject = settingsValueAt(g.stored, parentOf(path))->isObject();
        const unsigned form = rng() % (masks.size() + 2);
        if (!secret.set)
            secret.shown = secret.stored;
        else if (secret.whole && form % 2 == 0)
            secret.shown = withLeaves(*at, [] { return JSONValue(u"••••••"_s); });
        else if (form < masks.size())
            secret.shown = masks[form];
        else if (form == masks.size() || !inObject)
            secret.shown = JSONValue(u"sk-…"_s + real.right(4)); // a hint of the real one
        g.secrets.push_back(secret);
        JSONValue::Elements pathJson;
        for (const QString &text : path)
            pathJson.emplace_back(text);
        slots.push_back(
            JSONValue::object({{u"path"_s, JSONValue::array(std::move(pathJson))}, {u"set"_s, secret.set}}));
    }
    for (const GeneratedSecret &secret : g.secrets)
        g.stored = sim::withValueAt(g.stored, secret.path, secret.stored);
    JSONValue shown = g.stored;
    for (const GeneratedSecret &secret : g.secrets) {
        if (secret.shown) {
            shown = sim::withValueAt(shown, secret.path, *secret.shown);
        } else {
            const Path parent = parentOf(secret.path);
            shown = sim::withValueAt(shown, parent, withoutMember(*settingsValueAt(shown, parent), secret.path.back()));
        }
    }
    g.secretsJson = JSONValue::array(std::move(slots));
    g.view = SettingsNamespaceView::fromJson(settingsNamespaceValue(u"n"_s, u"live"_s, g.secretsJson, 3, shown));

    // None, or a few edits. Only the first may move things (a renamed member, an element
    // inserted or deleted before others), and nothing is edited after it inside the container
    // it changed, so that the edit reads one way only. Inside a whole-object secret only a new
    // value typed over all of it.
    g.edited = shown;
    const int wanted = rng() % 4 == 0 ? 0 : 1 + int(rng() % 3);
    std::optional<Path> fixed; // the container a move changed
    const auto movable = [&](const Path &path) { return !fixed || !startsWith(path, *fixed); };
    const auto editable = [&](const Path &path) {
        return movable(path) && std::ranges::none_of(g.secrets, [&](const GeneratedSecret &s) {
                   return s.whole && s.now && startsWith(path, *s.now);
               });
    };
    const auto shift = [&](const Path &array, size_t from, int by) {
        const size_t depth = array.size();
        for (GeneratedSecret &s : g.secrets) {
            if (!s.now || s.now->size() <= depth || !startsWith(*s.now, array))
                continue;
            const size_t index = (*s.now)[depth].toULongLong();
            if (by < 0 && index == from) {
                s.now.reset();
                s.shiftedOut = true;
            } else if (index >= from)
                (*s.now)[depth] = QString::number(qsizetype(index) + by);
        }
    };
    for (int attempt = 0; g.edits < wanted && attempt < 30; ++attempt) {
        const SettingsNodes now = nodesOf(g.edited);
        const unsigned kind = rng() % 11;
        if (kind == 0 && !now.leaves.empty()) {
            const Path &leaf = pick(rng, now.leaves);
            if (leaf.empty() || !editable(leaf)
                || std::ranges::any_of(g.secrets, [&](const GeneratedSecret &s) { return s.now == leaf; }))
                continue;
            g.edited = sim::withValueAt(g.edited, leaf, JSONValue(u"edit"_s + QString::number(++serial)));
        } else if (kind == 1) {
            const Path &at = pick(rng, now.objects);
            if (!editable(at))
                continue;
            const QString key = u"added"_s + QString::number(++serial);
            g.edited = sim::withValueAt(g.edited, at, settingsValueAt(g.edited, at)->with(key, scalar(rng, serial)));
        } else if (kind == 2) {
            const Path &at = pick(rng, now.objects);
            const JSONValue *object = settingsValueAt(g.edited, at);
            if (!editable(at) || object->size() == 0)
                continue;
            const QString key = object->members()[rng() % object->members().size()].key;
            Path gone = at;
            gone.push_back(key);
            for (GeneratedSecret &s : g.secrets) {
                if (s.now && !s.shown && *s.now == gone)
                    s.typed = false; // back to nothing, as the host showed it
                else if (s.now && startsWith(*s.now, gone))
                    s.now.reset();
            }
            g.edited = sim::withValueAt(g.edited, at, withoutMember(*object, key));
        } else if (kind == 3 && !g.secrets.empty()) {
            GeneratedSecret &secret = g.secrets[rng() % g.secrets.size()];
            if (!secret.now || !movable(*secret.now))
                continue;
            const JSONValue *holder = settingsValueAt(g.edited, parentOf(*secret.now));
            if (!holder || !(holder->isObject() || settingsValueAt(g.edited, *secret.now)))
                continue;
            const QString typed = u"typed-"_s + QString::number(++serial);
            g.edited = sim::withValueAt(g.edited, *secret.now,
                                        secret.whole ? JSONValue::object({{u"t"_s, typed}}) : JSONValue(typed));
            secret.typed = true;
            secret.maskLeftInChange = false;
        } else if (kind == 4 && !now.arrays.empty()) {
            const Path &at = pick(rng, now.arrays);
            if (!editable(at))
                continue;
            const std::span<const JSONValue> elements = settingsValueAt(g.edited, at)->elements();
            JSONValue::Elements grown(elements.begin(), elements.end());
            grown.emplace_back(u"app-"_s + QString::number(++serial));
            g.edited = sim::withValueAt(g.edited, at, JSONValue::array(std::move(grown)));
        } else if (kind == 5 && g.edits == 0) {
            // A member renamed, its value unchanged.
            const Path &at = pick(rng, now.objects);
            const JSONValue *object = settingsValueAt(g.edited, at);
            if (!editable(at) || object->size() == 0)
                continue;
            const JSONMember &member = object->members()[rng() % object->members().size()];
            if (std::ranges::count_if(object->members(), [&](const JSONMember &m) { return m.value == member.value; })
                > 1)
                continue;
            const QString key = u"renamed"_s + QString::number(++serial);
            Path from = at;
            from.push_back(member.key);
            for (GeneratedSecret &s : g.secrets) {
                if (s.now && startsWith(*s.now, from))
                    (*s.now)[at.size()] = key;
            }
            g.edited = sim::withValueAt(g.edited, at, withoutMember(*object, member.key).with(key, member.value));
            fixed = at;
        } else if (kind == 6 && g.edits == 0 && !now.arrays.empty()) {
            // An element inserted or deleted before the last one.
            const Path &at = pick(rng, now.arrays);
            const std::span<const JSONValue> elements = settingsValueAt(g.edited, at)->elements();
            if (!editable(at) || elements.size() < 2)
                continue;
            bool distinct = true;
            for (size_t i = 0; i < elements.size() && distinct; ++i)
                distinct = std::count(elements.begin(), elements.end(), elements[i]) == 1;
            if (!distinct)
                continue;
            const size_t index = rng() % (elements.size() - 1);
            JSONValue::Elements changed(elements.begin(), elements.end());
            if (rng() % 2 == 0) {
                changed.insert(changed.begin() + qsizetype(index), JSONValue(u"ins-"_s + QString::number(++serial)));
                shift(at, index, 1);
            } else {
                changed.erase(changed.begin() + qsizetype(index));
                shift(at, index, -1);
            }
            g.edited = sim::withValueAt(g.edited, at, JSONValue::array(std::move(changed)));
            fixed = at;
        } else if ((kind == 7 || kind == 8) && !g.secrets.empty()) {
            // A set secret's mask, still as shown, moved out of its object into another
            // object under a new name (7), or copied under a new name, alone or inside an
            // object made for it (8).
            GeneratedSecret &secret = g.secrets[rng() % g.secrets.size()];
            if (!g.untouched(secret) || !secret.shown || !distinctive(*secret.shown) || !movable(*secret.now))
                continue;
            const JSONValue *mask = settingsValueAt(g.edited, *secret.now);
            const JSONValue *holder = settingsValueAt(g.edited, parentOf(*secret.now));
            const Path &at = pick(rng, now.objects);
            if (!mask || *mask != *secret.shown || !holder || !holder->isObject() || !editable(at)
                || startsWith(at, *secret.now))
                continue;
            const JSONValue shown = *secret.shown;
            const QString key = (kind == 7 ? u"moved"_s : u"copied"_s) + QString::number(++serial);
            const JSONValue placed = kind == 7 || rng() % 2 == 0 ? JSONValue::object({{u"key"_s, shown}}) : shown;
            if (kind == 7) {
                g.edited =
                    sim::withValueAt(g.edited, parentOf(*secret.now), withoutMember(*holder, secret.now->back()));
                Path moved = at;
                moved.push_back(key);
                moved.push_back(u"key"_s);
                secret.now = moved;
            } else {
                g.copies.push_back({key, placed, shown});
            }
            g.edited = sim::withValueAt(g.edited, at, settingsValueAt(g.edited, at)->with(key, placed));
            ++g.movesAndCopies;
        } else if ((kind == 9 || kind == 10) && !g.secrets.empty()) {
            // A set secret changed in its slot with a mask of it left there: a new key typed
            // before, after or around a mask text (9), or a slot shown as an object or array
            // given one more member or element beside its masks (10).
            GeneratedSecret &secret = g.secrets[rng() % g.secrets.size()];
            if (!g.untouched(secret) || !secret.shown || *secret.now != secret.path || !movable(*secret.now))
                continue;
            const JSONValue *slot = settingsValueAt(g.edited, *secret.now);
            if (!slot)
                continue;
            if (kind == 9) {
                std::vector<Path> texts;
                for (const Path &leaf : nodesOf(*slot).leaves) {
                    const JSONValue *text = settingsValueAt(*slot, leaf);
                    if (text->isString() && !text->stringPtr()->isEmpty())
                        texts.push_back(leaf);
                }
                if (texts.empty())
                    continue;
                Path at = *secret.now;
                const Path &inner = pick(rng, texts);
                at.insert(at.end(), inner.begin(), inner.end());
                const QString mask = *settingsValueAt(g.edited, at)->stringPtr();
                const QString key = u"sk-new-"_s + QString::number(++serial);
                const unsigned side = rng() % 3;
                const QString typed = side == 0 ? mask + key : side == 1 ? key + mask : key + mask + key;
                g.edited = sim::withValueAt(g.edited, at, JSONValue(typed));
            } else if (slot->isObject() && slot->size() > 0) {
                const QString key = u"added"_s + QString::number(++serial);
                g.edited = sim::withValueAt(g.edited, *secret.now, slot->with(key, scalar(rng, serial)));
            } else if (slot->isArray() && slot->size() > 0) {
                const std::span<const JSONValue> elements = slot->elements();
                JSONValue::Elements grown(elements.begin(), elements.end());
                grown.emplace_back(u"app-"_s + QString::number(++serial));
                g.edited = sim::withValueAt(g.edited, *secret.now, JSONValue::array(std::move(grown)));
            } else {
                continue;
            }
            secret.typed = true;
            secret.maskLeftInChange = true;
        } else {
            continue;
        }
        ++g.edits;
    }
    return g;
}

// The compact text of `value` with one key of the object at `object` written twice: first
// with `typed` (a line the user added above), then with its value. The key is the object's
// member `pick` modulo its size.
inline QByteArray textWithRepeatedKey(const JSONValue &value, std::span<const QString> object, size_t pick,
                                      const JSONValue &typed, std::vector<QString> &repeated)
{
    if (object.empty() && value.isObject() && value.size() > 0) {
        const JSONMember &twice = value.members()[pick % value.members().size()];
        repeated.push_back(twice.key);
        QByteArray out = "{" + *JSONValue(twice.key).data() + ":" + *typed.data();
        for (const JSONMember &m : value.members())
            out += "," + *JSONValue(m.key).data() + ":" + *m.value.data();
        return out + "}";
    }
    if (object.empty() || !(value.isObject() || value.isArray()))
        return *value.data();
    QByteArray out = value.isObject() ? "{" : "[";
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (i > 0)
            out += ",";
        const QString step = value.isObject() ? value.members()[size_t(i)].key : QString::number(i);
        const JSONValue &inner = value.isObject() ? value.members()[size_t(i)].value : value.elements()[size_t(i)];
        if (value.isObject())
            out += *JSONValue(step).data() + ":";
        if (step == object.front()) {
            repeated.push_back(step);
            out += textWithRepeatedKey(inner, object.subspan(1), pick, typed, repeated);
        } else {
            out += *inner.data();
        }
    }
    return out + (value.isObject() ? "}" : "]");
}

} // namespace nbd::test
