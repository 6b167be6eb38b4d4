#include "UI/Shared/ShapingFonts.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <fontconfig/fontconfig.h>

#include <cstdio>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

namespace {

// N'Ko: shaped only through a font's tables. Its common letter, and a letter that the fonts
// holding the common one lack.
constexpr char32_t kNkoLetter = 0x07CA;
constexpr char32_t kNkoLate = 0x07FE;
// Another letter the fonts holding the common one hold too.
constexpr char32_t kNkoOther = 0x07CB;

quint32 u32(const QByteArray &bytes, qsizetype at)
{
    return at + 4 <= bytes.size() ? qFromBigEndian<quint32>(bytes.constData() + at) : 0;
}
quint16 u16(const QByteArray &bytes, qsizetype at)
{
    return at + 2 <= bytes.size() ? qFromBigEndian<quint16>(bytes.constData() + at) : 0;
}

// Where the substitution table of a single-face font file lists `script` in its script list; -1
// when it does not.
qsizetype scriptTagAt(const QByteArray &font, const char (&script)[5])
{
    const quint32 wanted = qFromBigEndian<quint32>(script);
    const quint16 tables = u16(font, 4);
    for (int n = 0; n < tables; ++n) {
        const qsizetype record = 12 + 16 * qsizetype(n);
        if (font.mid(record, 4) != "GSUB")
            continue;
        const qsizetype table = u32(font, record + 8);
        const qsizetype list = table + u16(font, table + 4);
        const quint16 scripts = u16(font, list);
        for (int k = 0; k < scripts; ++k) {
            if (u32(font, list + 2 + 6 * qsizetype(k)) == wanted)
                return list + 2 + 6 * qsizetype(k);
        }
    }
    return -1;
}

// A single-face font file of the system that holds `codePoint` and has tables for N'Ko.
QString fontWithNkoTables()
{
    FcPattern *pattern = FcPatternCreate();
    FcCharSet *letters = FcCharSetCreate();
    FcCharSetAddChar(letters, kNkoLetter);
    FcPatternAddCharSet(pattern, FC_CHARSET, letters);
    FcCharSetDestroy(letters);
    FcObjectSet *objects = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet *fonts = FcFontList(nullptr, pattern, objects);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    QString found;
    for (int n = 0; fonts && n < fonts->nfont && found.isEmpty(); ++n) {
        FcChar8 *file = nullptr;
        if (FcPatternGetString(fonts->fonts[n], FC_FILE, 0, &file) != FcResultMatch)
            continue;
        const QString path = QString::fromLocal8Bit(reinterpret_cast<const char *>(file));
        QFile font(path);
        if (!font.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = font.readAll();
        // Neither a collection nor a font that also holds the late letter.
        if (bytes.startsWith("ttcf") || scriptTagAt(bytes, "nko ") < 0)
            continue;
        FcCharSet *held = nullptr;
        if (FcPatternGetCharSet(fonts->fonts[n], FC_CHARSET, 0, &held) == FcResultMatch
            && FcCharSetHasChar(held, kNkoLate))
            continue;
        found = path;
    }
    if (fonts)
        FcFontSetDestroy(fonts);
    return found;
}

// The answers of a process whose only font is `font` (its N'Ko tables renamed away unless
// `tables`; `dropped`, when not 0, taken out of what the font configuration says it holds), for
// each code point in the order given: whether its script has a shaping font, or with `drawn`,
// whether a label draws it as it is (not as U+FFFD).
QString answersWithOnly(const QString &font, bool tables, const QList<char32_t> &codePoints, bool drawn = false,
                        char32_t dropped = 0)
{
    QTemporaryDir dir;
    QFile source(font);
    if (!dir.isValid() || !source.open(QIODevice::ReadOnly) || !QDir(dir.path()).mkpath(u"fonts"_s))
        return u"no world"_s;
    QByteArray bytes = source.readAll();
    if (!tables) {
        const qsizetype at = scriptTagAt(bytes, "nko ");
        if (at < 0)
            return u"no tables to rename"_s;
        bytes.replace(at, 4, "zzzz");
    }
    QFile copy(dir.filePath(u"fonts/only.ttf"_s));
    if (!copy.open(QIODevice::WriteOnly) || copy.write(bytes) != bytes.size())
        return u"not written"_s;
    copy.close();
    QFile conf(dir.filePath(u"fonts.conf"_s));
    if (!conf.open(QIODevice::WriteOnly))
        return u"no configuration"_s;
    const QString drop = dropped
                             ? QStringLiteral("<match target=\"scan\"><edit name=\"charset\" mode=\"assign\">"
                                              "<minus><name>charset</name><charset><int>0x%1</int></charset></minus>"
                                              "</edit></match>")
                                   .arg(quint32(dropped), 0, 16)
                             : QString();
    conf.write(QStringLiteral("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                              "<fontconfig><dir>%1</dir><cachedir>%2</cachedir>%3</fontconfig>\n")
                   .arg(dir.filePath(u"fonts"_s), dir.filePath(u"cache"_s), drop)
                   .toUtf8());
    conf.close();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"FONTCONFIG_FILE"_s, conf.fileName());
    child.setProcessEnvironment(environment);
    QStringList arguments{drawn ? u"--drawn"_s : u"--answers"_s};
    for (const char32_t codePoint : codePoints)
        arguments << QString::number(codePoint, 16);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!child.waitForFinished(60000) || child.exitCode() != 0)
        return u"child failed: "_s + QString::fromLocal8Bit(child.readAllStandardError());
    return QString::fromLatin1(child.readAllStandardOutput()).trimmed();
}

} // namespace

class ShapingFontsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each in a world of one font holding N'Ko letters: with its tables, N'Ko is shaped; without
    // them, every N'Ko code point is shown as U+FFFD, also one that no font holds (the fonts
    // that hold the script lack the tables, whatever order the letters are asked in). Latin
    // needs no tables; Syriac, held by no font at all, is drawn as boxes without a search.
    void answers_data()
    {
        QTest::addColumn<bool>("tables");
        QTest::addColumn<char32_t>("dropped");
        QTest::addColumn<QList<char32_t>>("codePoints");
        QTest::addColumn<QString>("expected");
        QTest::newRow("tables, letter first")
            << true << char32_t(0) << QList<char32_t>{kNkoLetter, kNkoLate, U'A', 0x0710} << u"1 1 1 1"_s;
        QTest::newRow("tables, late letter first")
            << true << char32_t(0) << QList<char32_t>{kNkoLate, kNkoLetter} << u"1 1"_s;
        QTest::newRow("no tables, letter first")
            << false << char32_t(0) << QList<char32_t>{kNkoLetter, kNkoLate, U'A', 0x0710} << u"0 0 1 1"_s;
        QTest::newRow("no tables, late letter first")
            << false << char32_t(0) << QList<char32_t>{kNkoLate, kNkoLetter, 0x0710} << u"0 0 1"_s;
        // The common letter in no font says nothing of the font that holds the others: without
        // its tables they are still not shapable, whichever is asked first; with them they are.
        QTest::newRow("no tables, common letter in no font")
            << false << kNkoLetter << QList<char32_t>{kNkoLetter, kNkoOther} << u"1 0"_s;
        QTest::newRow("no tables, common letter in no font, asked last")
            << false << kNkoLetter << QList<char32_t>{kNkoOther, kNkoLetter} << u"0 1"_s;
        QTest::newRow("tables, common letter in no font")
            << true << kNkoLetter << QList<char32_t>{kNkoLetter, kNkoOther} << u"1 1"_s;
    }
    void answers()
    {
        QFETCH(bool, tables);
        QFETCH(char32_t, dropped);
        QFETCH(QList<char32_t>, codePoints);
        const QString font = fontWithNkoTables();
        if (font.isEmpty())
            QSKIP("no installed font holds N'Ko with its tables");
        QTEST(answersWithOnly(font, tables, codePoints, false, dropped), "expected");
    }

    // In the same world a label draws as U+FFFD each character no font holds, a letter outside
    // the basic plane included, and everything else as it is: a letter the font holds, whatever
    // its tables, ASCII, and the joiners and direction marks, which no font needs to hold.
    void drawnText()
    {
        const QString font = fontWithNkoTables();
        if (font.isEmpty())
            QSKIP("no installed font holds N'Ko with its tables");
        const QList<char32_t> codePoints{kNkoLetter, 0x0710, U'A', 0x200D, 0x1F468, 0x2067, kNkoLate};
        QCOMPARE(answersWithOnly(font, false, codePoints, true), u"1 0 1 1 0 1 0"_s);
    }
};

int main(int argc, char **argv)
{
    // The child: the answers for the code points given, in the font world of its environment.
    if (argc > 1 && qstrcmp(argv[1], "--answers") == 0) {
        for (int i = 2; i < argc; ++i)
            std::printf("%s%d", i > 2 ? " " : "",
                        scriptHasShapingFont(char32_t(strtoul(argv[i], nullptr, 16))) ? 1 : 0);
        std::printf("\n");
        return 0;
    }
    if (argc > 1 && qstrcmp(argv[1], "--drawn") == 0) {
        for (int i = 2; i < argc; ++i) {
            const char32_t codePoint = char32_t(strtoul(argv[i], nullptr, 16));
            const QString text = u"x"_s + QString::fromUcs4(&codePoint, 1) + u"y"_s;
            const QString drawn = drawableText(text);
            const bool kept = drawn == text;
            const bool replaced = drawn == u"x\uFFFDy"_s;
            std::printf("%s%s", i > 2 ? " " : "", kept ? "1" : replaced ? "0" : "?");
        }
        std::printf("\n");
        return 0;
    }
    QCoreApplication app(argc, argv);
    ShapingFontsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_shapingfonts.moc"
