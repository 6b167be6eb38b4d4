/*
 * Implements the JSON value type as a tagged union: strings are stored inline, numbers carry an
 * optional shared original text, and objects and arrays point at a shared, reference-counted
 * block. Copying bumps a count rather than copying contents, and release() drops it and frees the
 * block when the last owner goes. Objects are built through JSONValueAccess::makeObject, which
 * sorts members by key and keeps the last of each repeated key. Lookup, equality and hashing all
 * rely on that sorted order. The writer turns a value into compact or indented UTF-8 text and
 * fails, unless lenient, on NaN or infinite numbers.
 */
#include "Wire/JSONValue.h"

#include "Wire/JSONValueAccess.h"

#include <QHashFunctions>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

namespace nbd {

// ---- construction and lifetime ------------------------------------------------------

JSONValue::JSONValue() noexcept
    : m_type(Type::Null)
    , m_shared(nullptr)
{
}
JSONValue::JSONValue(std::nullptr_t) noexcept
    : JSONValue()
{
}
JSONValue::JSONValue(const QString &text)
    : m_type(Type::String)
{
    // The string lives in the union, so it must be constructed in place; release() runs the
    // matching destructor.
    new (&m_string) QString(text);
}
JSONValue::JSONValue(QString &&text) noexcept
    : m_type(Type::String)
{
    new (&m_string) QString(std::move(text));
}
JSONValue::JSONValue(const char16_t *text)
    : JSONValue(QString::fromUtf16(text))
{
}
// Numbers made by the constructors carry no original text, so they are written and compared by
// their double alone.
JSONValue::JSONValue(double number) noexcept
    : m_type(Type::Number)
    , m_number{number, nullptr}
{
}
JSONValue::JSONValue(int number) noexcept
    : m_type(Type::Number)
    , m_number{double(number), nullptr}
{
}
JSONValue::JSONValue(qint64 number) noexcept
    : m_type(Type::Number)
    , m_number{double(number), nullptr}
{
}
JSONValue::JSONValue(bool value) noexcept
    : m_type(Type::Bool)
    , m_shared(nullptr)
{
    m_bool = value;
}

// Nothing is deep-copied: strings use QString's own sharing, and number text and object or array
// blocks get one more reference each.
JSONValue::JSONValue(const JSONValue &other) noexcept
    : m_type(other.m_type)
    , m_shared(nullptr)
{
    switch (m_type) {
    case Type::String:
        new (&m_string) QString(other.m_string);
        break;
    case Type::Number:
        m_number = other.m_number;
        // Only numbers made by JSONValueAccess::makeNumber carry text, so this is usually null.
        if (m_number.text)
            m_number.text->ref.fetch_add(1, std::memory_order_relaxed);
        break;
    case Type::Bool:
        m_bool = other.m_bool;
        break;
    case Type::Object:
    case Type::Array:
        m_shared = other.m_shared;
        retain();
        break;
    case Type::Null:
        break;
    }
}

JSONValue::JSONValue(JSONValue &&other) noexcept
    : m_type(other.m_type)
    , m_shared(nullptr)
{
    switch (m_type) {
    case Type::String:
        new (&m_string) QString(std::move(other.m_string));
        break;
    case Type::Number:
        m_number = other.m_number;
        // The source keeps its double but gives up the text pointer, so its later release() does
        // not decrement a count it no longer owns.
        other.m_number.text = nullptr;
        break;
    case Type::Bool:
        m_bool = other.m_bool;
        break;
    case Type::Object:
    case Type::Array:
        m_shared = other.m_shared;
        // A moved-from object or array becomes null. A moved-from string stays a string holding
        // QString's moved-from state.
        other.m_type = Type::Null;
        other.m_shared = nullptr;
        break;
    case Type::Null:
        break;
    }
}

JSONValue &JSONValue::operator=(const JSONValue &other) noexcept
{
    if (this != &other) {
        // Copy then move, so the old payload is released only after the new references are taken;
        // assigning a value that sits inside this one's own array still works.
        JSONValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

JSONValue &JSONValue::operator=(JSONValue &&other) noexcept
{
    if (this != &other) {
        // release() ends the current payload and resets the tag to null before the move
        // constructor rebuilds the object in the same storage.
        release();
        new (this) JSONValue(std::move(other));
    }
    return *this;
}

JSONValue::~JSONValue()
{
    release();
}

// Relaxed is enough for the increment because the caller already holds a reference.
void JSONValue::retain() const noexcept
{
    if (m_shared)
        m_shared->ref.fetch_add(1, std::memory_order_relaxed);
}

void JSONValue::release() noexcept
{
    switch (m_type) {
    case Type::String:
        m_string.~QString();
        break;
    case Type::Number:
        // The acq_rel decrement makes all earlier uses by other owners visible to the one that
        // deletes. Only the owner that sees the count fall from 1 frees the payload.
        if (m_number.text && m_number.text->ref.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete m_number.text;
        break;
    case Type::Object:
        if (m_shared && m_shared->ref.fetch_sub(1, std::memory_order_acq_rel) == 1)
            static_cast<ObjectData *>(m_shared)->destroy();
        break;
    case Type::Array:
        if (m_shared && m_shared->ref.fetch_sub(1, std::memory_order_acq_rel) == 1)
            static_cast<ArrayData *>(m_shared)->destroy();
        break;
    default:
        break;
    }
    // The tag is reset so that a second release(), such as the destructor after move assignment's
    // release(), finds nothing to free.
    m_type = Type::Null;
    m_shared = nullptr;
}

JSONValue JSONValue::object(Members members)
{
    std::vector<JSONMember> tmp;
    tmp.reserve(members.size());
    for (auto &m : members)
        tmp.push_back(JSONMember{std::move(m.first), std::move(m.second)});
    // makeObject moves the keys and values out of tmp. The moved-from shells are destroyed with
    // tmp on return.
    return JSONValueAccess::makeObject(tmp.data(), qsizetype(tmp.size()));
}

JSONValue JSONValue::object(std::initializer_list<std::pair<QString, JSONValue>> members)
{
    return object(Members(members.begin(), members.end()));
}

// Allocates a block with zero items, so the result is an object of size 0 and not null.
JSONValue JSONValue::emptyObject()
{
    return JSONValueAccess::makeObject(nullptr, 0);
}

// The vector is taken by value, and makeArray moves each element into the new block.
JSONValue JSONValue::array(Elements elements)
{
    return JSONValueAccess::makeArray(elements.data(), qsizetype(elements.size()));
}

JSONValue JSONValue::array(std::initializer_list<JSONValue> elements)
{
    return array(Elements(elements.begin(), elements.end()));
}

// ---- accessors ---------------------------------------------------------------------

std::optional<QString> JSONValue::string() const
{
    if (m_type == Type::String)
        return m_string;
    return std::nullopt;
}

const QString *JSONValue::stringPtr() const noexcept
{
    return m_type == Type::String ? &m_string : nullptr;
}

std::optional<double> JSONValue::number() const noexcept
{
    if (m_type == Type::Number)
        return m_number.value;
    return std::nullopt;
}

const QByteArray *JSONValue::numberText() const noexcept
{
    return m_type == Type::Number && m_number.text ? &m_number.text->text : nullptr;
}

std::optional<bool> JSONValue::boolean() const noexcept
{
    if (m_type == Type::Bool)
        return m_bool;
    return std::nullopt;
}

std::optional<qint64> integralInt64(double value) noexcept
{
    // round(v) != v rejects fractions, for example 2.5 rounds to 3, so it is refused. The isfinite
    // check rejects NaN and the infinities before the range test.
    if (!std::isfinite(value) || std::round(value) != value)
        return std::nullopt;
    // -2^63 is exact as a double; 2^63 is the first double out of range.
    if (value < -9223372036854775808.0 || value >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<qint64>(value);
}

std::optional<qint64> JSONValue::toInt() const noexcept
{
    if (m_type != Type::Number)
        return std::nullopt;
    return integralInt64(m_number.value);
}

std::span<const JSONMember> JSONValue::members() const noexcept
{
    if (m_type != Type::Object)
        return {};
    const auto *d = JSONValueAccess::object(*this);
    return {d->items(), size_t(d->size)};
}

std::span<const JSONValue> JSONValue::elements() const noexcept
{
    if (m_type != Type::Array)
        return {};
    const auto *d = JSONValueAccess::array(*this);
    return {d->items(), size_t(d->size)};
}

// Objects and arrays share the Shared header, so either one's length is read through m_shared.
qsizetype JSONValue::size() const noexcept
{
    if (m_type == Type::Object || m_type == Type::Array)
        return m_shared->size;
    return 0;
}

const JSONValue *JSONValue::find(QStringView key) const noexcept
{
    if (m_type != Type::Object)
        return nullptr;
    auto items = members();
    // Up to 8 members are scanned linearly. For example, looking up "id" (2 units, 4 bytes) skips
    // a member "name" on length alone, with no memcmp. An empty key matches on length alone, so
    // memcmp is never called with zero bytes.
    if (items.size() <= 8) {
        // Keys mostly differ in length: compare units only where the lengths agree.
        const auto units = size_t(key.size()) * sizeof(char16_t);
        for (const auto &m : items) {
            if (m.key.size() == key.size() && (units == 0 || std::memcmp(m.key.constData(), key.data(), units) == 0))
                return &m.value;
        }
        return nullptr;
    }
    // Larger objects use binary search, which holds only because makeObject left the members
    // sorted in the same UTF-16 order that QStringView's < uses.
    auto it = std::lower_bound(items.begin(), items.end(), key,
                               [](const JSONMember &m, QStringView k) { return QStringView(m.key) < k; });
    if (it != items.end() && it->key == key)
        return &it->value;
    return nullptr;
}

std::optional<JSONValue> JSONValue::operator[](QStringView key) const
{
    if (const JSONValue *v = find(key))
        return *v;
    return std::nullopt;
}

JSONValue JSONValue::with(const QString &key, JSONValue value) const
{
    std::vector<JSONMember> tmp;
    for (const auto &m : members())
        tmp.push_back(m);
    // The new member goes last. makeObject's stable sort keeps it after any existing member with
    // the same key, and its dedup keeps the last one, so the new value replaces the old. On a
    // non-object, members() is empty and the result is a one-member object.
    tmp.push_back(JSONMember{key, std::move(value)});
    return JSONValueAccess::makeObject(tmp.data(), qsizetype(tmp.size()));
}

// ---- equality and hashing ----------------------------------------------------------

bool JSONValue::operator==(const JSONValue &other) const noexcept
{
    if (m_type != other.m_type)
        return false;
    switch (m_type) {
    case Type::String:
        return m_string == other.m_string;
    // Because NaN compares unequal, a value holding NaN is not equal even to itself.
    case Type::Number:
        if (!(m_number.value == other.m_number.value)) // IEEE: NaN equals nothing
            return false;
        // A number with text never equals one without, even with the same double. Two numbers with
        // text are equal only when both the doubles and the texts match.
        if (!m_number.text || !other.m_number.text)
            return !m_number.text && !other.m_number.text;
        return m_number.text->text == other.m_number.text->text;
    case Type::Bool:
        return m_bool == other.m_bool;
    case Type::Null:
        return true;
    case Type::Object: {
        // Copies share one block, so comparing them costs nothing.
        if (m_shared == other.m_shared)
            return true;
        // Members are kept sorted by key, so equal objects line up whatever the source order.
        auto a = members(), b = other.members();
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].key != b[i].key || !(a[i].value == b[i].value))
                return false;
        return true;
    }
    case Type::Array: {
        if (m_shared == other.m_shared)
            return true;
        auto a = elements(), b = other.elements();
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!(a[i] == b[i]))
                return false;
        return true;
    }
    }
    return false;
}

size_t JSONValue::hash(size_t seed) const noexcept
{
    QtPrivate::QHashCombine combine;
    // The type ordinal is mixed in first, so an empty object and an empty array (ordinals 3 and 4)
    // hash differently.
    size_t h = combine(seed, size_t(m_type));
    switch (m_type) {
    case Type::String:
        return combine(h, ::qHash(m_string, 0));
    case Type::Number:
        // == treats -0.0 and 0.0 as equal, so both must hash alike. Number text is left out, which
        // keeps values that compare equal hashing equal.
        return combine(h, ::qHash(m_number.value == 0.0 ? 0.0 : m_number.value, 0)); // -0.0 hashes as 0.0
    case Type::Bool:
        return combine(h, size_t(m_bool));
    case Type::Null:
        return h;
    case Type::Object:
        // Sorted members make the hash independent of the source order.
        for (const auto &m : members())
            h = combine(combine(h, ::qHash(m.key, 0)), m.value.hash());
        return h;
    case Type::Array:
        for (const auto &e : elements())
            h = combine(h, e.hash());
        return h;
    }
    return h;
}

size_t qHash(const JSONValue &value, size_t seed) noexcept
{
    return value.hash(seed);
}

// ---- writer --------------------------------------------------------------------------

namespace {

// The text as a JSON string: UTF-8 made straight from the UTF-16 units through a small buffer
// (a large reply holds hundreds of thousands of strings; a temporary UTF-8 copy of each one
// cost more than the escaping). A lone surrogate has no UTF-8 form: it is written as its
// escape ("\uD800"), so that the text reads back exactly as it was.
void writeString(QByteArray &out, const QString &text, bool escapeSlash = false)
{
    // Control characters use lowercase hex and lone surrogates use uppercase.
    static const char lowerHex[] = "0123456789abcdef";
    static const char upperHex[] = "0123456789ABCDEF";
    char buffer[256];
    // The flush check runs before each unit, and one unit adds at most 6 bytes. From n ≤ 247 the
    // buffer reaches at most 253, plus the closing quote gives 254 of 256.
    constexpr qsizetype kRoom = qsizetype(sizeof(buffer)) - 8; // the longest piece is 6 bytes
    qsizetype n = 0;
    buffer[n++] = '"';
    // Reads raw UTF-16 units so that surrogate pairs can be combined by hand below.
    const char16_t *units = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        // The flush empties the buffer, so any string length works with the fixed 256 bytes.
        if (n >= kRoom) {
            out.append(buffer, n);
            n = 0;
        }
        const char16_t u = units[i];
        // ASCII: printable characters pass through unchanged, DEL (0x7F) included. Quotes,
        // backslash, control characters and an optional slash get escapes.
        if (u < 0x80) {
            // '/' is escaped only when escapeSlash is set, which prettyData requests with
            // Slash::Escaped.
            if (u >= 0x20 && u != u'"' && u != u'\\' && (u != u'/' || !escapeSlash)) {
                buffer[n++] = char(u);
                continue;
            }
            buffer[n++] = '\\';
            switch (u) {
            case u'"':
                buffer[n++] = '"';
                break;
            case u'/':
                buffer[n++] = '/';
                break;
            case u'\\':
                buffer[n++] = '\\';
                break;
            case u'\n':
                buffer[n++] = 'n';
                break;
            case u'\r':
                buffer[n++] = 'r';
                break;
            case u'\t':
                buffer[n++] = 't';
                break;
            case u'\b':
                buffer[n++] = 'b';
                break;
            case u'\f':
                buffer[n++] = 'f';
                break;
            default:
                buffer[n++] = 'u';
                buffer[n++] = '0';
                buffer[n++] = '0';
                buffer[n++] = lowerHex[u >> 4];
                buffer[n++] = lowerHex[u & 15];
            }
        } else if (u < 0x800) {
            // Two-byte form, for example U+00E9 becomes 0xC3 0xA9.
            buffer[n++] = char(0xC0 | (u >> 6));
            buffer[n++] = char(0x80 | (u & 0x3F));
        } else if (u < 0xD800 || u > 0xDFFF) {
            // Three-byte form, for all units outside the surrogate range.
            buffer[n++] = char(0xE0 | (u >> 12));
            buffer[n++] = char(0x80 | ((u >> 6) & 0x3F));
            buffer[n++] = char(0x80 | (u & 0x3F));
        } else if (u <= 0xDBFF && i + 1 < size && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // A high surrogate followed by a low one forms one code point. For example, D83D DE00
            // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four bytes. ++i consumes
            // the low surrogate.
            const char32_t c = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[++i]) - 0xDC00);
            buffer[n++] = char(0xF0 | (c >> 18));
            buffer[n++] = char(0x80 | ((c >> 12) & 0x3F));
            buffer[n++] = char(0x80 | ((c >> 6) & 0x3F));
            buffer[n++] = char(0x80 | (c & 0x3F));
        } else {
            // A high surrogate without a following low one, or a low surrogate on its own, is
            // written as a six-character escape.
            buffer[n++] = '\\';
            buffer[n++] = 'u';
            buffer[n++] = upperHex[(u >> 12) & 15];
            buffer[n++] = upperHex[(u >> 8) & 15];
            buffer[n++] = upperHex[(u >> 4) & 15];
            buffer[n++] = upperHex[u & 15];
        }
    }
    buffer[n++] = '"';
    out.append(buffer, n);
}

// Fails only when writeNumberTo returns -1 for NaN or an infinity. In that case nothing is
// appended.
bool writeNumber(QByteArray &out, double v)
{
    char buf[kNumberRoom];
    const qsizetype n = writeNumberTo(buf, v);
    if (n < 0)
        return false;
    out.append(buf, n);
    return true;
}

// indent < 0 means compact output; otherwise it is the nesting level of v. On failure, out is left
// holding partial text, which the callers discard.
bool write(QByteArray &out, const JSONValue &v, int indent, bool lenient, bool escapeSlash = false)
{
    // Each level indents by two spaces; compact mode writes no line breaks at all.
    auto newline = [&](int level) {
        if (indent < 0)
            return;
        out.append('\n');
        out.append(QByteArray(level * 2, ' '));
    };
    switch (v.type()) {
    case JSONValue::Type::Null:
        out.append("null", 4);
        return true;
    case JSONValue::Type::Bool:
        out.append(*v.boolean() ? QByteArrayView("true") : QByteArrayView("false"));
        return true;
    case JSONValue::Type::String:
        writeString(out, *v.stringPtr(), escapeSlash);
        return true;
    case JSONValue::Type::Number:
        // Stored text is copied verbatim and is not checked for finiteness, so numbers read from
        // text never fail here.
        if (const QByteArray *text = v.numberText()) {
            out.append(*text);
            return true;
        }
        if (writeNumber(out, *v.number()))
            return true;
        // The lenient mode (prettyPrinted) writes null in place of a value it cannot represent, so
        // output continues.
        if (lenient) {
            out.append("null", 4);
            return true;
        }
        return false;
    case JSONValue::Type::Array: {
        auto items = v.elements();
        out.append('[');
        // Compact mode keeps the level at -1 all the way down, so newline stays a no-op in nested
        // values too.
        const int level = indent < 0 ? -1 : indent + 1;
        bool first = true;
        for (const auto &e : items) {
            if (!first)
                out.append(',');
            first = false;
            newline(level);
            if (!write(out, e, level, lenient, escapeSlash))
                return false;
        }
        // Empty containers come out as [] and {} with no line break. A non-empty one, for example
        // [1,2] at indent 0, comes out as "[\n  1,\n  2\n]".
        if (!items.empty())
            newline(indent);
        out.append(']');
        return true;
    }
    case JSONValue::Type::Object: {
        auto items = v.members();
        out.append('{');
        const int level = indent < 0 ? -1 : indent + 1;
        bool first = true;
        for (const auto &m : items) {
            if (!first)
                out.append(',');
            first = false;
            newline(level);
            writeString(out, m.key, escapeSlash);
            // The key and value separator is ":" when compact and " : " when indented.
            out.append(indent < 0 ? QByteArrayView(":") : QByteArrayView(" : "));
            if (!write(out, m.value, level, lenient, escapeSlash))
                return false;
        }
        if (!items.empty())
            newline(indent);
        out.append('}');
        return true;
    }
    }
    return false;
}

} // namespace

// Strict compact form: a NaN or infinity anywhere in the tree yields nothing rather than partial
// text.
std::optional<QByteArray> JSONValue::data() const
{
    QByteArray out;
    if (!write(out, *this, -1, false))
        return std::nullopt;
    return out;
}

QByteArray JSONValue::prettyPrinted() const
{
    QByteArray out;
    // Lenient writing cannot fail, so the result is ignored.
    write(out, *this, 0, true);
    return out;
}

std::optional<QByteArray> JSONValue::prettyData(Slash slash) const
{
    QByteArray out;
    // Same layout as prettyPrinted but strict, with slash escaping chosen by the caller.
    if (!write(out, *this, 0, false, slash == Slash::Escaped))
        return std::nullopt;
    return out;
}

} // namespace nbd
