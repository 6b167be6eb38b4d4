#include "UI/Shared/ShapingFonts.h"

#include <QFile>
#include <QHash>
#include <QString>
#include <QtEndian>

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

namespace nbd {

namespace {

constexpr quint32 tag(const char (&name)[5])
{
    return quint32(quint8(name[0])) << 24 | quint32(quint8(name[1])) << 16 | quint32(quint8(name[2])) << 8
           | quint32(quint8(name[3]));
}

// A script shaped only through OpenType tables: a letter of it, and the script tags a font's
// substitution table may list it under (the old tag and the newer shaping models).
struct TableScript
{
    QChar::Script script;
    char32_t letter;
    std::array<quint32, 3> tags;
};

// clang-format off
constexpr TableScript kTableScripts[] = {
    {QChar::Script_Syriac, U'\u0710', {tag("syrc")}},
    {QChar::Script_Thaana, U'\u0780', {tag("thaa")}},
    {QChar::Script_Devanagari, U'\u0915', {tag("deva"), tag("dev2"), tag("dev3")}},
    {QChar::Script_Bengali, U'\u0995', {tag("beng"), tag("bng2"), tag("bng3")}},
    {QChar::Script_Gurmukhi, U'\u0A15', {tag("guru"), tag("gur2"), tag("gur3")}},
    {QChar::Script_Gujarati, U'\u0A95', {tag("gujr"), tag("gjr2"), tag("gjr3")}},
    {QChar::Script_Oriya, U'\u0B15', {tag("orya"), tag("ory2"), tag("ory3")}},
    {QChar::Script_Tamil, U'\u0B95', {tag("taml"), tag("tml2"), tag("tml3")}},
    {QChar::Script_Telugu, U'\u0C15', {tag("telu"), tag("tel2"), tag("tel3")}},
    {QChar::Script_Kannada, U'\u0C95', {tag("knda"), tag("knd2"), tag("knd3")}},
    {QChar::Script_Malayalam, U'\u0D15', {tag("mlym"), tag("mlm2"), tag("mlm3")}},
    {QChar::Script_Sinhala, U'\u0D9A', {tag("sinh")}},
    {QChar::Script_Khmer, U'\u1780', {tag("khmr")}},
    {QChar::Script_Nko, U'\u07CA', {tag("nko ")}},
};
// clang-format on

const TableScript *tableScript(QChar::Script script)
{
    const auto *found = std::find_if(std::begin(kTableScripts), std::end(kTableScripts),
                                     [script](const TableScript &entry) { return entry.script == script; });
    return found == std::end(kTableScripts) ? nullptr : found;
}

// Reads big-endian numbers from a font file at given offsets; nothing past its end.
class FontFile
{
public:
    explicit FontFile(const QString &path)
        : m_file(path)
    {
        m_open = m_file.open(QIODevice::ReadOnly);
    }
    std::optional<quint32> u32(qint64 at) { return read<quint32>(at); }
    std::optional<quint16> u16(qint64 at) { return read<quint16>(at); }

private:
    template<typename T>
    std::optional<T> read(qint64 at)
    {
        T value;
        if (!m_open || at < 0 || !m_file.seek(at)
            || m_file.read(reinterpret_cast<char *>(&value), sizeof value) != sizeof value)
            return std::nullopt;
        return qFromBigEndian(value);
    }

    QFile m_file;
    bool m_open = false;
};

// Whether face `index` of the font file has a substitution table listing one of `tags`, or
// the layout tables of the other format, which the font engine takes for every script.
bool hasShapingTables(const QString &path, int index, const std::array<quint32, 3> &tags)
{
    FontFile file(path);
    qint64 directory = 0;
    const auto kind = file.u32(0);
    if (!kind)
        return false;
    if (*kind == tag("ttcf")) {
        const auto faces = file.u32(8);
        if (!faces || index < 0 || quint32(index) >= *faces)
            return false;
        const auto offset = file.u32(12 + 4 * qint64(index));
        if (!offset)
            return false;
        directory = *offset;
    }
    const auto tables = file.u16(directory + 4);
    if (!tables)
        return false;
    std::optional<quint32> substitutions;
    for (int n = 0; n < *tables; ++n) {
        const qint64 record = directory + 12 + 16 * qint64(n);
        const auto name = file.u32(record);
        if (!name)
            return false;
        if (*name == tag("morx") || *name == tag("mort"))
            return true;
        if (*name == tag("GSUB"))
            substitutions = file.u32(record + 8);
    }
    if (!substitutions)
        return false;
    const auto scriptList = file.u16(*substitutions + 4);
    if (!scriptList)
        return false;
    const qint64 list = qint64(*substitutions) + *scriptList;
    const auto scripts = file.u16(list);
    if (!scripts)
        return false;
    for (int n = 0; n < *scripts; ++n) {
        const auto name = file.u32(list + 2 + 6 * qint64(n));
        if (!name)
            return false;
        if (std::find(tags.begin(), tags.end(), *name) != tags.end())
            return true;
    }
    return false;
}

enum class Answer { Yes, No, NoFontHoldsIt };

// Whether a font holding `codePoint` has tables for the script; whether any font holds it.
Answer fontsHoldingHaveTables(char32_t codePoint, const std::array<quint32, 3> &tags)
{
    FcPattern *pattern = FcPatternCreate();
    FcCharSet *letters = FcCharSetCreate();
    FcCharSetAddChar(letters, codePoint);
    FcPatternAddCharSet(pattern, FC_CHARSET, letters);
    FcCharSetDestroy(letters);
    FcObjectSet *objects = FcObjectSetBuild(FC_FILE, FC_INDEX, nullptr);
    FcFontSet *fonts = FcFontList(nullptr, pattern, objects);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    if (!fonts)
        return Answer::NoFontHoldsIt;
    Answer answer = fonts->nfont > 0 ? Answer::No : Answer::NoFontHoldsIt;
    for (int n = 0; n < fonts->nfont && answer != Answer::Yes; ++n) {
        FcChar8 *file = nullptr;
        int index = 0;
        if (FcPatternGetString(fonts->fonts[n], FC_FILE, 0, &file) != FcResultMatch)
            continue;
        FcPatternGetInteger(fonts->fonts[n], FC_INDEX, 0, &index);
        // A face index carries named instances of a variable font above its low 16 bits.
        if (hasShapingTables(QString::fromLocal8Bit(reinterpret_cast<const char *>(file)), index & 0xFFFF, tags))
            answer = Answer::Yes;
    }
    FcFontSetDestroy(fonts);
    return answer;
}

} // namespace

bool scriptNeedsShapingTables(QChar::Script script)
{
    return tableScript(script) != nullptr;
}

bool scriptHasShapingFont(char32_t codePoint)
{
    const QChar::Script script = QChar::script(codePoint);
    const TableScript *entry = tableScript(script);
    if (!entry)
        return true;
    // By script, the answer for its common letter; -1: not looked up yet.
    static std::array<signed char, QChar::ScriptCount> byLetter = [] {
        std::array<signed char, QChar::ScriptCount> all;
        all.fill(-1);
        return all;
    }();
    signed char &known = byLetter[script];
    if (known < 0)
        known = static_cast<signed char>(fontsHoldingHaveTables(entry->letter, entry->tags));
    const auto letter = static_cast<Answer>(known);
    if (letter == Answer::Yes)
        return true;
    // The script is judged by the fonts that hold its common letter and this one: shapable
    // when a font holding either has the tables, or when no font holds either (boxes, drawn
    // without a search). A letter no font holds says nothing of the fonts holding another:
    // each other code point is looked up once for itself.
    if (codePoint == entry->letter)
        return letter == Answer::NoFontHoldsIt;
    static QHash<char32_t, bool> byCodePoint;
    const auto found = byCodePoint.constFind(codePoint);
    if (found != byCodePoint.cend())
        return *found;
    const Answer own = fontsHoldingHaveTables(codePoint, entry->tags);
    const bool answer = own == Answer::Yes || (own == Answer::NoFontHoldsIt && letter == Answer::NoFontHoldsIt);
    byCodePoint.insert(codePoint, answer);
    return answer;
}

bool installedFontHolds(char32_t codePoint)
{
    static FcCharSet *const all = [] {
        FcCharSet *merged = FcCharSetCreate();
        for (const FcSetName set : {FcSetSystem, FcSetApplication}) {
            const FcFontSet *fonts = FcConfigGetFonts(nullptr, set);
            for (int n = 0; fonts && n < fonts->nfont; ++n) {
                FcCharSet *letters = nullptr;
                if (FcPatternGetCharSet(fonts->fonts[n], FC_CHARSET, 0, &letters) == FcResultMatch)
                    FcCharSetMerge(merged, letters, nullptr);
            }
        }
        return merged;
    }();
    return FcCharSetHasChar(all, codePoint);
}

namespace {

bool drawnAsItIs(char32_t u)
{
    if (u < 0x80)
        return true;
    switch (QChar::category(u)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Surrogate:
        return true;
    default:
        return installedFontHolds(u);
    }
}

// Calls `undrawn(at, units)` for each character of `text` no installed font draws.
template<typename Undrawn>
void forEachUndrawn(QStringView text, Undrawn &&undrawn)
{
    for (qsizetype i = 0; i < text.size();) {
        char32_t u = text[i].unicode();
        qsizetype units = 1;
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            u = QChar::surrogateToUcs4(text[i], text[i + 1]);
            units = 2;
        }
        if (!drawnAsItIs(u))
            undrawn(i, units);
        i += units;
    }
}

} // namespace

QString drawableUnits(QStringView text)
{
    QString drawn;
    forEachUndrawn(text, [&](qsizetype at, qsizetype units) {
        if (drawn.isNull())
            drawn = text.toString();
        for (qsizetype k = 0; k < units; ++k)
            drawn[at + k] = QChar::ReplacementCharacter;
    });
    return drawn.isNull() ? text.toString() : drawn;
}

QString drawableText(const QString &text)
{
    QString drawn;
    qsizetype copied = 0;
    forEachUndrawn(text, [&](qsizetype at, qsizetype units) {
        if (drawn.isNull())
            drawn.reserve(text.size());
        drawn += QStringView(text).mid(copied, at - copied);
        drawn += QChar::ReplacementCharacter;
        copied = at + units;
    });
    if (copied == 0)
        return text;
    drawn += QStringView(text).mid(copied);
    return drawn;
}

} // namespace nbd
