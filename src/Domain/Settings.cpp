#include "Domain/Settings.h"

#include "Domain/Graphemes.h"
#include "Wire/JSONDecode.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <deque>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// An array index as a path text: decimal digits without a sign or leading zeros.
std::optional<size_t> arrayIndex(const QString &text)
{
    if (text.isEmpty() || text.size() > 15 || (text.size() > 1 && text.front() == u'0'))
        return std::nullopt;
    size_t index = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        index = index * 10 + size_t(c.unicode() - u'0');
    }
    return index;
}

const JSONValue *childAt(const JSONValue &value, const QString &text)
{
    if (value.isObject())
        return value.find(text);
    if (value.isArray()) {
        const std::optional<size_t> index = arrayIndex(text);
        return index && *index < value.elements().size() ? &value.elements()[*index] : nullptr;
    }
    return nullptr;
}

QString joinedPath(std::span<const QString> path)
{
    return QStringList(path.begin(), path.end()).join(u'.');
}

using Path = std::vector<QString>;

// Paths compared by what they hold.
struct PathHash
{
    size_t operator()(const Path *path) const noexcept { return qHashRange(path->begin(), path->end()); }
};
struct PathEqual
{
    bool operator()(const Path *a, const Path *b) const noexcept { return *a == *b; }
};

// The way an edited value is read against the host's: which node of the host's value each
// node of the edit came from, as far as the text tells. A member keeps its name or was
// renamed with its value unchanged; an array element stayed equal, or took the place of one
// changed between the elements that stayed. A host that takes the value whole keeps a stored
// secret only where the edit holds, at that slot, what the host described there: a mask
// that came from anywhere else would land as a value, and the secret it stood for would go.
class MaskCheck
{
public:
    MaskCheck(const JSONValue &edited, const SettingsNamespaceView &loaded)
        : m_edited(edited)
        , m_loaded(loaded.value)
    {
        std::unordered_set<const Path *, PathHash, PathEqual> seen;
        seen.reserve(loaded.secrets.size());
        m_sitesAt.reserve(loaded.secrets.size());
        for (const SettingsSecretView &secret : loaded.secrets) {
            if (!secret.set || secret.path.empty() || !seen.insert(&secret.path).second)
                continue;
            addSlot(secret.path);
        }
    }

    std::optional<QString> refusal()
    {
        if (m_slots.empty())
            return std::nullopt;
        walk(&m_loaded, true, &m_loaded, m_edited, nullptr);
        // A mask moved or changed names its own slot; a copy of one, the slot it copies.
        for (const Sighting &sighting : m_sightings) {
            const Slot &slot = m_slots[m_sites[sighting.site].slot];
            if (!(sighting.inPlace && slot.kept))
                return refusalFor(*slot.path);
        }
        if (m_movedLeftOut)
            return refusalFor(*m_slots[*m_movedLeftOut].path);
        if (m_copied) {
            const std::vector<size_t> &candidates = *m_copied;
            const auto loose =
                std::find_if(candidates.begin(), candidates.end(), [&](size_t slot) { return !m_slots[slot].kept; });
            return refusalFor(*m_slots[loose != candidates.end() ? *loose : candidates.front()].path);
        }
        if (m_strangerInPlace)
            return refusalFor(*m_slots[*m_strangerInPlace].path);
        return std::nullopt;
    }

private:
    struct Slot
    {
        const Path *path; // in the namespace the check reads
        bool kept = false;
    };
    // Where a slot's mask lies in the host's value: the slot itself, or each scalar inside a
    // slot shown as an object or array.
    struct Site
    {
        const JSONValue *value;
        size_t slot;
        bool whole;
    };
    struct Sighting
    {
        size_t site;
        bool inPlace;
    };
    // Masks a copy may be told by: the member name (none for an array element) and the value.
    using MaskKey = std::pair<bool, QString>;

    void addSlot(const Path &path)
    {
        const JSONValue *mask = settingsValueAt(m_loaded, path);
        const JSONValue *parent = settingsValueAt(m_loaded, std::span(path).first(path.size() - 1));
        if (!mask && !(parent && parent->isObject()))
            return; // the path leads nowhere: nothing in the value stands for it
        const size_t index = m_slots.size();
        m_slots.push_back({&path, false});
        if (!mask) {
            m_leftOut[parent].push_back(index);
            return;
        }
        addSite(mask, index, true);
        if (mask->isObject() || mask->isArray())
            addInnerSites(*mask, index);
        const bool distinctive = (mask->isString() && !mask->stringPtr()->isEmpty())
                                 || ((mask->isObject() || mask->isArray()) && mask->size() > 0);
        if (distinctive) {
            const MaskKey key{parent && parent->isArray(), parent && parent->isArray() ? QString() : path.back()};
            m_copyable[key][*mask].push_back(index);
        }
    }

    // Sites and left-out slots are known by their node in the host's value, which the walk
    // meets by address.
    void addSite(const JSONValue *value, size_t slot, bool whole)
    {
        m_sitesAt[value].push_back(m_sites.size());
        m_sites.push_back({value, slot, whole});
    }

    void addInnerSites(const JSONValue &value, size_t slot)
    {
        if (value.isObject()) {
            for (const JSONMember &m : value.members())
                addInnerSites(m.value, slot);
        } else if (value.isArray()) {
            for (const JSONValue &element : value.elements())
                addInnerSites(element, slot);
        } else {
            addSite(&value, slot, false);
        }
    }

    // `edit` came from `loaded`, or from nowhere known (null); inPlace: at the same path;
    // samePlace: what the host's value has at the edit's path, if anything.
    void walk(const JSONValue *loaded, bool inPlace, const JSONValue *samePlace, const JSONValue &edit,
              const MaskKey *key)
    {
        if (loaded) {
            if (const auto sites = m_sitesAt.find(loaded); sites != m_sitesAt.end()) {
                for (const size_t site : sites->second) {
                    if (edit != *m_sites[site].value)
                        continue;
                    m_sightings.push_back({site, inPlace});
                    if (inPlace && m_sites[site].whole)
                        m_slots[m_sites[site].slot].kept = true;
                }
            }
        }
        if (edit.isObject() && !m_leftOut.empty())
            checkLeftOut(loaded, inPlace, samePlace, edit);
        if (key && !m_copied && !m_copyable.empty()) {
            if (const auto masks = m_copyable.constFind(*key); masks != m_copyable.constEnd()) {
                const auto slots = masks->find(edit);
                if (!m_copied && slots != masks->end() && !(loaded && *loaded == edit))
                    m_copied = &slots->second;
            }
        }
        if (edit.isObject())
            walkMembers(loaded && loaded->isObject() ? loaded : nullptr, inPlace, samePlace, edit);
        else if (edit.isArray())
            walkElements(loaded && loaded->isArray() ? loaded : nullptr, inPlace, samePlace, edit);
    }

    // A slot the host left out is kept where its object stays in place without it; the
    // object moved, or another one in its place, would take the secret along or get it.
    void checkLeftOut(const JSONValue *loaded, bool inPlace, const JSONValue *samePlace, const JSONValue &edit)
    {
        if (inPlace)
            return;
        for (const JSONValue *holder : {loaded, samePlace}) {
            if (!holder)
                continue;
            const auto slots = m_leftOut.find(holder);
            if (slots == m_leftOut.end())
                continue;
            for (const size_t slot : slots->second) {
                if (edit.contains(m_slots[slot].path->back()))
                    continue;
                std::optional<size_t> &found = holder == loaded ? m_movedLeftOut : m_strangerInPlace;
                if (!found)
                    found = slot;
            }
        }
    }

    void walkMembers(const JSONValue *loaded, bool inPlace, const JSONValue *samePlace, const JSONValue &edit)
    {
        // Members renamed with their value unchanged: the removed ones by value.
        std::unordered_map<JSONValue, std::vector<const JSONMember *>> removed;
        if (loaded) {
            bool added = false;
            for (const JSONMember &m : edit.members())
                added = added || !loaded->contains(m.key);
            if (added) {
                for (const JSONMember &m : loaded->members()) {
                    if (!edit.contains(m.key))
                        removed[m.value].push_back(&m);
                }
            }
        }
        const JSONValue *sameObject = samePlace && samePlace->isObject() ? samePlace : nullptr;
        for (const JSONMember &m : edit.members()) {
            const JSONValue *same = loaded ? loaded->find(m.key) : nullptr;
            bool renamed = false;
            if (!same && !removed.empty()) {
                if (const auto it = removed.find(m.value); it != removed.end() && !it->second.empty()) {
                    same = &it->second.front()->value;
                    it->second.erase(it->second.begin());
                    renamed = true;
                }
            }
            const MaskKey key{false, m.key};
            walk(same, inPlace && same && !renamed, sameObject ? sameObject->find(m.key) : nullptr, m.value, &key);
        }
    }

    void walkElements(const JSONValue *loaded, bool inPlace, const JSONValue *samePlace, const JSONValue &edit)
    {
        const std::span<const JSONValue> after = edit.elements();
        const std::vector<std::optional<size_t>> from =
            loaded ? alignElements(loaded->elements(), after) : std::vector<std::optional<size_t>>(after.size());
        const std::span<const JSONValue> same = samePlace ? samePlace->elements() : std::span<const JSONValue>();
        const MaskKey key{true, QString()};
        for (size_t i = 0; i < after.size(); ++i) {
            walk(from[i] ? &loaded->elements()[*from[i]] : nullptr, inPlace && from[i] == i,
                 i < same.size() ? &same[i] : nullptr, after[i], &key);
        }
    }

    // For each element of `after`, the element of `before` it came from: equal elements in
    // order (the common ends first), then, between two of those, the changed ones pairwise.
    static std::vector<std::optional<size_t>> alignElements(std::span<const JSONValue> before,
                                                            std::span<const JSONValue> after)
    {
        std::vector<std::optional<size_t>> from(after.size());
        size_t head = 0;
        while (head < before.size() && head < after.size() && before[head] == after[head]) {
            from[head] = head;
            ++head;
        }
        size_t tail = 0;
        while (tail < before.size() - head && tail < after.size() - head
               && before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) {
            from[after.size() - 1 - tail] = before.size() - 1 - tail;
            ++tail;
        }
        const size_t beforeEnd = before.size() - tail, afterEnd = after.size() - tail;
        if (head < beforeEnd && head < afterEnd) {
            std::unordered_map<JSONValue, std::deque<size_t>> byValue;
            for (size_t i = head; i < beforeEnd; ++i)
                byValue[before[i]].push_back(i);
            size_t next = head; // the first element of `before` still free to match in order
            for (size_t i = head; i < afterEnd; ++i) {
                const auto it = byValue.find(after[i]);
                if (it == byValue.end())
                    continue;
                std::deque<size_t> &indices = it->second;
                while (!indices.empty() && indices.front() < next)
                    indices.pop_front();
                if (indices.empty())
                    continue;
                from[i] = indices.front();
                next = indices.front() + 1;
                indices.pop_front();
            }
        }
        // The changed elements between two that stayed take each other's places in order.
        size_t previous = head; // in `before`, just past the last element matched
        for (size_t i = head; i <= afterEnd;) {
            size_t run = i;
            while (run < afterEnd && !from[run])
                ++run;
            const size_t limit = run < afterEnd ? *from[run] : beforeEnd;
            for (size_t j = i, k = previous; j < run && k < limit; ++j, ++k)
                from[j] = k;
            if (run >= afterEnd)
                break;
            previous = *from[run] + 1;
            i = run + 1;
        }
        return from;
    }

public:
    static QString refusalFor(std::span<const QString> slot)
    {
        return u"无法保存：已保存的密钥 %1 的掩码被移到别处、复制或改动，主机会把掩码当作新的值保存；请让它留在原处不变，或重新填写 %1 后再保存"_s
            .arg(joinedPath(slot));
    }

private:
    const JSONValue &m_edited;
    const JSONValue &m_loaded;
    std::vector<Slot> m_slots;
    std::vector<Site> m_sites;
    std::unordered_map<const JSONValue *, std::vector<size_t>> m_sitesAt;
    std::unordered_map<const JSONValue *, std::vector<size_t>> m_leftOut; // by their object
    QHash<MaskKey, std::unordered_map<JSONValue, std::vector<size_t>>> m_copyable;

    std::vector<Sighting> m_sightings;
    const std::vector<size_t> *m_copied = nullptr; // the slots whose mask was first copied
    std::optional<size_t> m_movedLeftOut;
    std::optional<size_t> m_strangerInPlace;
};

// A stored secret's mask held anywhere in the edit but in a slot that shows that very mask:
// moved into another object, copied under a new name, at any depth. A host that takes the
// value whole keeps a secret only where its own mask comes back in its slot; anywhere else
// the mask is stored as the text of a new value. Only masks that can be told from a value
// are looked for: non-empty texts, objects and arrays.
class StrayMaskCheck
{
public:
    explicit StrayMaskCheck(const SettingsNamespaceView &loaded)
        : m_loaded(loaded.value)
    {
        for (const SettingsSecretView &secret : loaded.secrets) {
            if (!secret.set || secret.path.empty())
                continue;
            const JSONValue *mask = settingsValueAt(m_loaded, secret.path);
            if (!mask)
                continue;
            m_slotNodes.insert(mask);
            if (mask->isString() ? mask->stringPtr()->isEmpty() : mask->size() == 0)
                continue;
            if (mask->isObject())
                m_objectSizes.insert(mask->size());
            else if (mask->isArray())
                m_arraySizes.insert(mask->size());
            m_slotsOf[*mask].push_back(&secret.path);
        }
    }

    // The slot whose mask strayed first, if any.
    std::optional<Path> stray(const JSONValue &edited)
    {
        if (m_slotsOf.empty())
            return std::nullopt;
        m_edited = &edited;
        return walk(edited, &m_loaded, false);
    }

private:
    // `same`: what the host's value holds at the edit's path, if anything; underSlot: the
    // path is inside a set slot.
    std::optional<Path> walk(const JSONValue &edit, const JSONValue *same, bool underSlot)
    {
        const bool slot = same && m_slotNodes.contains(same);
        const bool candidate = edit.isString()   ? !edit.stringPtr()->isEmpty()
                               : edit.isObject() ? m_objectSizes.contains(edit.size())
                                                 : edit.isArray() && m_arraySizes.contains(edit.size());
        if (candidate) {
            if (const auto slots = m_slotsOf.find(edit); slots != m_slotsOf.end()) {
                // In place: in a set slot that shows this very mask, or the host's own text
                // where it was, outside every set slot (stored as text, it loses nothing).
                if (same && *same == edit && (slot || !underSlot))
                    return std::nullopt;
                return moved(slots->second, edit);
            }
        }
        underSlot = underSlot || slot;
        if (edit.isObject()) {
            const JSONValue *object = same && same->isObject() ? same : nullptr;
            for (const JSONMember &m : edit.members()) {
                if (std::optional<Path> found = walk(m.value, object ? object->find(m.key) : nullptr, underSlot))
                    return found;
            }
        } else if (edit.isArray()) {
            const std::span<const JSONValue> elements = edit.elements();
            const std::span<const JSONValue> before = same ? same->elements() : std::span<const JSONValue>();
            for (size_t i = 0; i < elements.size(); ++i) {
                if (std::optional<Path> found = walk(elements[i], i < before.size() ? &before[i] : nullptr, underSlot))
                    return found;
            }
        }
        return std::nullopt;
    }

    // Of the secrets showing a strayed mask, one whose own slot no longer holds it.
    Path moved(const std::vector<const Path *> &slots, const JSONValue &mask) const
    {
        const auto gone = std::ranges::find_if(slots, [&](const Path *slot) {
            const JSONValue *now = settingsValueAt(*m_edited, *slot);
            return !now || *now != mask;
        });
        return **(gone != slots.end() ? gone : slots.begin());
    }

    const JSONValue &m_loaded;
    const JSONValue *m_edited = nullptr;
    std::unordered_set<const JSONValue *> m_slotNodes; // in the host's value, every set slot shown
    std::unordered_map<JSONValue, std::vector<const Path *>> m_slotsOf;
    std::unordered_set<qsizetype> m_objectSizes, m_arraySizes;
};

// A stored secret's mask with text typed beside it ("••••••sk-new"): the host takes the whole
// text, bullets and all, as the new value, and the secret the user meant to type is not the
// one stored. Masks are the non-empty texts a set slot shows, or shows inside it; a text the
// host's value holds at the same place is its own and passes.
class MaskWithTextCheck
{
public:
    explicit MaskWithTextCheck(const SettingsNamespaceView &loaded)
        : m_loaded(loaded.value)
    {
        for (const SettingsSecretView &secret : loaded.secrets) {
            if (!secret.set || secret.path.empty())
                continue;
            if (const JSONValue *mask = settingsValueAt(m_loaded, secret.path))
                addMasks(*mask, &secret.path);
        }
    }

    // The slot a text holding a mask with more beside it belongs to, if any: the slot it is
    // in, else one whose mask it holds.
    std::optional<Path> found(const JSONValue &edited)
    {
        if (m_masks.empty())
            return std::nullopt;
        Path at;
        return walk(edited, &m_loaded, at);
    }

private:
    void addMasks(const JSONValue &shown, const Path *slot)
    {
        if (shown.isString() && !shown.stringPtr()->isEmpty()) {
            m_masks.push_back({*shown.stringPtr(), slot});
            m_exact.insert(*shown.stringPtr());
        }
        for (const JSONMember &m : shown.members())
            addMasks(m.value, slot);
        for (const JSONValue &e : shown.elements())
            addMasks(e, slot);
    }

    std::optional<Path> walk(const JSONValue &edit, const JSONValue *same, Path &at)
    {
        if (edit.isString()) {
            const QString &text = *edit.stringPtr();
            if (m_exact.contains(text) || (same && *same == edit))
                return std::nullopt;
            const Path *holder = nullptr;
            for (const Mask &mask : m_masks) {
                if (!text.contains(mask.text))
                    continue;
                if (!holder
                    || (at.size() >= mask.slot->size() && std::equal(mask.slot->begin(), mask.slot->end(), at.begin())))
                    holder = mask.slot;
            }
            return holder ? std::optional<Path>(*holder) : std::nullopt;
        }
        if (edit.isObject()) {
            const JSONValue *object = same && same->isObject() ? same : nullptr;
            for (const JSONMember &m : edit.members()) {
                at.push_back(m.key);
                std::optional<Path> found = walk(m.value, object ? object->find(m.key) : nullptr, at);
                at.pop_back();
                if (found)
                    return found;
            }
        } else if (edit.isArray()) {
            const std::span<const JSONValue> elements = edit.elements();
            const std::span<const JSONValue> before =
                same && same->isArray() ? same->elements() : std::span<const JSONValue>();
            for (size_t i = 0; i < elements.size(); ++i) {
                at.push_back(QString::number(i));
                std::optional<Path> found = walk(elements[i], i < before.size() ? &before[i] : nullptr, at);
                at.pop_back();
                if (found)
                    return found;
            }
        }
        return std::nullopt;
    }

    struct Mask
    {
        QString text;
        const Path *slot;
    };
    const JSONValue &m_loaded;
    std::vector<Mask> m_masks;
    QSet<QString> m_exact;
};

} // namespace

const JSONValue *settingsValueAt(const JSONValue &value, std::span<const QString> path)
{
    const JSONValue *at = &value;
    for (const QString &text : path) {
        at = childAt(*at, text);
        if (!at)
            return nullptr;
    }
    return at;
}

namespace {

// `line` with its characters outside ASCII written as JSON escapes, which read back as the same
// value (outside its strings a pretty-printed line is ASCII, so only the strings' change).
QString escapedLine(QStringView line)
{
    static constexpr char16_t hex[] = u"0123456789abcdef";
    QString text;
    text.reserve(line.size() * 2);
    for (const QChar c : line) {
        const char16_t unit = c.unicode();
        if (unit < 0x80) {
            text += c;
            continue;
        }
        const char16_t escape[] =
            {u'\\', u'u', hex[unit >> 12], hex[(unit >> 8) & 0xF], hex[(unit >> 4) & 0xF], hex[unit & 0xF]};
        text.append(reinterpret_cast<const QChar *>(escape), 6);
    }
    return text;
}

// `line` in lines of at most kEditorLineUnits: inside a string it goes on after a backslash that
// ends the line, never inside an escape or a surrogate pair; outside one before a blank.
void appendInPieces(QString &text, QStringView line)
{
    bool inString = false;
    qsizetype pieceStart = 0;
    for (qsizetype i = 0; i < line.size();) {
        const QChar c = line[i];
        // How many units go together from here: an escape is never cut.
        qsizetype step = 1;
        if (inString && c == u'\\')
            step = i + 1 < line.size() && line[i + 1] == u'u' ? 6 : 2;
        else if (c.isHighSurrogate())
            step = 2;
        step = std::min(step, line.size() - i);
        // Room for the backslash that ends a piece inside a string.
        if (i > pieceStart && i - pieceStart + step > kEditorLineUnits - 1) {
            if (inString) {
                text += line.mid(pieceStart, i - pieceStart);
                text += u"\\\n"_s;
                pieceStart = i;
            } else if (c == u' ') {
                text += line.mid(pieceStart, i - pieceStart);
                text += u'\n';
                pieceStart = i;
            }
        }
        if (c == u'"')
            inString = !inString;
        i += step;
    }
    text += line.mid(pieceStart);
}

} // namespace

QString editorText(const JSONValue &value)
{
    const QString pretty = QString::fromUtf8(value.prettyPrinted());
    QString text;
    qsizetype done = 0;
    for (qsizetype start = 0; start < pretty.size();) {
        qsizetype end = pretty.indexOf(u'\n', start);
        if (end < 0)
            end = pretty.size();
        const QStringView line = QStringView(pretty).mid(start, end - start);
        const bool costly = !Graphemes::withinLayoutCost(line, kEditorLineCost);
        if (costly || line.size() > kEditorLineUnits) {
            text += QStringView(pretty).mid(done, start - done);
            appendInPieces(text, costly ? QStringView(escapedLine(line)) : line);
            done = end;
        }
        start = end + 1;
    }
    if (done == 0)
        return pretty;
    text += QStringView(pretty).mid(done);
    return text;
}

QString editorJsonText(const QString &text)
{
    // In JSON a backslash inside a string is never followed by a line break: one that is ends a
    // piece of the string, and both go. A text without any is JSON as it is.
    if (!text.contains(u"\\\n"_s))
        return text;
    QString json;
    json.reserve(text.size());
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (inString && c == u'\\' && i + 1 < text.size()) {
            if (text[i + 1] != u'\n') {
                json += c;
                json += text[i + 1];
            }
            ++i;
            continue;
        }
        if (c == u'"')
            inString = !inString;
        json += c;
    }
    return json;
}

QString SettingsPatch::unchangedMessage()
{
    return u"没有更改"_s;
}

QString SettingsPatch::maskWithTextMessage(std::span<const QString> slot)
{
    return u"无法保存：密钥 %1 里除了新输入的文字还留着原来的掩码，主机会把掩码连同文字一起当作新的密钥保存；请删掉掩码，只保留新的密钥后再保存"_s
        .arg(joinedPath(slot));
}

QString SettingsPatch::repeatedKeyMessage(std::span<const QString> path)
{
    return u"无法保存：键 %1 出现了不止一次，只有最后一个会被保存；请只保留其中一个"_s.arg(joinedPath(path));
}

std::variant<SettingsPatch, QString> SettingsPatch::fromEditorText(const QString &text,
                                                                   const SettingsNamespaceView &loaded)
{
    std::optional<std::vector<QString>> repeated;
    const std::optional<JSONValue> parsed = tryParseJSON(editorJsonText(text).toUtf8(), nullptr, &repeated);
    if (!parsed)
        return u"不是合法的 JSON"_s;
    if (!parsed->isObject())
        return u"值必须是 JSON 对象"_s;
    // Only the last of a repeated key would be sent: a line the user wrote would vanish.
    if (repeated)
        return repeatedKeyMessage(*repeated);
    return fromEdit(*parsed, loaded);
}

std::variant<SettingsPatch, QString> SettingsPatch::fromEdit(const JSONValue &edited,
                                                             const SettingsNamespaceView &loaded)
{
    if (edited == loaded.value)
        return unchangedMessage();
    if (std::optional<QString> refused = MaskCheck(edited, loaded).refusal())
        return *std::move(refused);
    if (const std::optional<Path> slot = StrayMaskCheck(loaded).stray(edited))
        return MaskCheck::refusalFor(*slot);
    if (const std::optional<Path> slot = MaskWithTextCheck(loaded).found(edited))
        return maskWithTextMessage(*slot);
    return SettingsPatch{edited};
}

SettingsSecretView SettingsSecretView::fromJson(const JSONValue &value)
{
    json::expectObject(value);
    SettingsSecretView s;
    s.path = json::field<std::vector<QString>>(value, u"path");
    s.set = json::boolean(value, u"set");
    return s;
}

SettingsNamespaceView SettingsNamespaceView::fromJson(const JSONValue &value)
{
    json::expectObject(value);
    SettingsNamespaceView n;
    n.ns = json::string(value, u"ns");
    n.schema = json::member(value, u"schema");
    n.value = json::member(value, u"value");
    n.base = json::optValue(value, u"base");
    n.user = json::optValue(value, u"user");
    n.applies = json::string(value, u"applies");
    n.secrets = json::field<std::vector<SettingsSecretView>>(value, u"secrets");
    n.revision = json::integer(value, u"revision");
    return n;
}

SettingsDescribeValue SettingsDescribeValue::fromJson(const JSONValue &value)
{
    json::expectObject(value);
    SettingsDescribeValue d;
    d.writable = json::boolean(value, u"writable");
    d.hasDocument = json::boolean(value, u"hasDocument");
    d.namespaces = json::field<std::vector<SettingsNamespaceView>>(value, u"namespaces");
    return d;
}

CredentialView CredentialView::fromJson(const JSONValue &value)
{
    json::expectObject(value);
    CredentialView c;
    c.configured = json::boolean(value, u"configured");
    c.source = json::optString(value, u"source");
    c.writable = json::boolean(value, u"writable");
    return c;
}

CredentialsDescribeValue CredentialsDescribeValue::fromJson(const JSONValue &value)
{
    json::expectObject(value);
    return {json::field<std::map<QString, CredentialView, std::less<>>>(value, u"credentials")};
}

SkillEntry SkillEntry::fromJson(const JSONValue &value)
{
    json::expectObject(value);
    SkillEntry s;
    s.name = json::string(value, u"name");
    s.description = json::string(value, u"description");
    s.whenToUse = json::optString(value, u"whenToUse");
    s.modelInvocable = json::boolean(value, u"modelInvocable");
    return s;
}

SkillListValue SkillListValue::fromJson(const JSONValue &value)
{
    json::expectObject(value);
    return {json::field<std::vector<SkillEntry>>(value, u"skills")};
}

} // namespace nbd
