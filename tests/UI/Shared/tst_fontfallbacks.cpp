#include "GuiTestMain.h"

#include "UI/Shared/FontFallbacks.h"
#include "UI/Shared/ShapingFonts.h"

#include <QFont>
#include <QGlyphRun>
#include <QProcess>
#include <QRawFont>
#include <QTextLayout>

#include <fontconfig/fontconfig.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

namespace {

// Every read of the process environment through the C library, with the thread that made it,
// as it comes (the C library's own function answers).
struct EnvironmentRead
{
    pid_t thread = 0;
    char name[40] = {};
};
constexpr int kEnvironmentReads = 8192;
EnvironmentRead environmentRead[kEnvironmentReads];
std::atomic<int> environmentReads{0};

} // namespace

extern "C" char *getenv(const char *name)
{
    using Read = char *(*)(const char *);
    static const auto own = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "getenv"));
    const int n = environmentReads.fetch_add(1);
    if (n < kEnvironmentReads) {
        environmentRead[n].thread = ::gettid();
        std::strncpy(environmentRead[n].name, name, sizeof environmentRead[n].name - 1);
    }
    return own(name);
}

namespace {

// Letters whose fonts come late in the fallback lists (Mongolian, Runic, Cuneiform, Tai Le,
// Old Italic, Ogham), a symbol, and characters no installed font holds (an emoji sequence
// here, a private-use letter of the last plane).
const QList<char32_t> &farLetters()
{
    static const QList<char32_t> all{0x1820, 0x16A0, 0x12000, 0x1950, 0x10300, 0x1681, 0x2A00, 0x1F468, 0x10FFFD};
    return all;
}

// The layout of `text` in `font`, done.
QList<QGlyphRun> laidOut(const QString &text, const QFont &font)
{
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    return layout.glyphRuns();
}

// Fonts the test has not drawn in before: each its own size, weight and slant.
QFont freshFont(int n)
{
    QFont font = QApplication::font();
    font.setPixelSize(31 + n);
    font.setWeight(n % 2 ? QFont::Bold : QFont::Normal);
    font.setItalic(n % 3 == 0);
    return font;
}

using MatchFunction = FcPattern *(*)(FcConfig *, FcPattern *, FcResult *);

FcPattern *familyQuestion(const QByteArray &family)
{
    FcPattern *question = FcPatternCreate();
    FcValue name;
    name.type = FcTypeString;
    name.u.s = reinterpret_cast<const FcChar8 *>(family.constData());
    FcPatternAdd(question, FC_FAMILY, name, FcTrue);
    return question;
}

} // namespace

class tst_FontFallbacks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Once the start-up's warm-up has ended, the font engine's walk through its fallback
    // families for a letter of a late script, or for a character no font holds, asks the font
    // configuration nothing, in any font; and each letter some font holds is still drawn in a
    // font that holds it.
    void everyWalkIsAnsweredFromTheTable()
    {
        QTRY_VERIFY_WITH_TIMEOUT(fontFallbacksWarm(), 60000);
        const int before = fontFallbackMatchesAsked();
        for (int n = 0; n < 6; ++n) {
            const QFont font = freshFont(n);
            for (const char32_t letter : farLetters()) {
                const QString text = u"a"_s + QString::fromUcs4(&letter, 1) + u"b"_s;
                const QList<QGlyphRun> runs = laidOut(text, font);
                if (!installedFontHolds(letter))
                    continue;
                const bool drawn = std::any_of(runs.begin(), runs.end(), [letter](const QGlyphRun &run) {
                    return run.rawFont().supportsCharacter(uint(letter));
                });
                QVERIFY2(drawn, qPrintable(u"U+%1 in a font of %2 px is drawn in no font that holds it"_s
                                               .arg(quint32(letter), 4, 16, QChar(u'0'))
                                               .arg(font.pixelSize())));
            }
        }
        QCOMPARE(fontFallbackMatchesAsked() - before, 0);
    }

    // The table's answer about a family is the font configuration's own, family by family, and
    // a question about more than a family's name is the configuration's to answer.
    void answersAreTheConfigurations()
    {
        const auto own = reinterpret_cast<MatchFunction>(::dlsym(RTLD_NEXT, "FcFontMatch"));
        QVERIFY(own);
        QTRY_VERIFY_WITH_TIMEOUT(fontFallbacksWarm(), 60000);
        FcPattern *any = FcPatternCreate();
        FcObjectSet *objects = FcObjectSetBuild(FC_FAMILY, nullptr);
        FcFontSet *fonts = FcFontList(nullptr, any, objects);
        FcObjectSetDestroy(objects);
        FcPatternDestroy(any);
        QVERIFY(fonts && fonts->nfont > 1);
        int compared = 0;
        for (int n = 0; n < fonts->nfont; n += std::max(1, fonts->nfont / 40)) {
            FcChar8 *name = nullptr;
            if (FcPatternGetString(fonts->fonts[n], FC_FAMILY, 0, &name) != FcResultMatch)
                continue;
            const QByteArray family(reinterpret_cast<const char *>(name));
            FcPattern *question = familyQuestion(family);
            FcResult result = FcResultNoMatch;
            FcPattern *fromTable = FcFontMatch(nullptr, question, &result);
            FcResult ownResult = FcResultNoMatch;
            FcPattern *fromConfiguration = own(nullptr, question, &ownResult);
            const bool same = fromTable && fromConfiguration && FcPatternEqual(fromTable, fromConfiguration);
            if (fromTable)
                FcPatternDestroy(fromTable);
            if (fromConfiguration)
                FcPatternDestroy(fromConfiguration);
            FcPatternDestroy(question);
            QVERIFY2(same && result == ownResult, family.constData());
            ++compared;
        }
        FcFontSetDestroy(fonts);
        QVERIFY(compared > 1);

        // A family asked at a size is asked of the configuration each time.
        const int before = fontFallbackMatchesAsked();
        FcPattern *sized = familyQuestion("sans-serif");
        FcPatternAddDouble(sized, FC_PIXEL_SIZE, 40);
        FcResult result = FcResultNoMatch;
        FcPattern *answer = FcFontMatch(nullptr, sized, &result);
        FcPatternDestroy(sized);
        QVERIFY(answer);
        double size = 0;
        QCOMPARE(FcPatternGetDouble(answer, FC_PIXEL_SIZE, 0, &size), FcResultMatch);
        QCOMPARE(size, 40.0);
        FcPatternDestroy(answer);
        QCOMPARE(fontFallbackMatchesAsked(), before);
    }

    // Until the warm-up has ended, only the main thread reads the process environment through
    // the C library: the main thread sets variables, and a setting frees the array of variables
    // that a reader on another thread may still be walking (Qt's reads of its own QT_ and
    // QTEST_ variables take the lock its settings take). The font configuration's first load
    // and first listing each read variables. Checked in this process, and in one started on a
    // platform whose font database reads nothing of the font configuration itself.
    void onlyTheMainThreadReadsTheEnvironment_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::newRow("offscreen") << u"offscreen"_s;
        QTest::newRow("minimal") << u"minimal"_s;
    }
    void onlyTheMainThreadReadsTheEnvironment()
    {
        QFETCH(QString, platform);
        if (QGuiApplication::platformName() != platform) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(u"QT_QPA_PLATFORM"_s, platform);
            QProcess child;
            child.setProcessEnvironment(environment);
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(QCoreApplication::applicationFilePath(),
                        {u"onlyTheMainThreadReadsTheEnvironment:"_s + platform});
            const bool finished = child.waitForFinished(120000);
            const QByteArray output = child.readAll();
            QVERIFY2(finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                     output.constData());
            QVERIFY2(output.contains("PASS   : tst_FontFallbacks::onlyTheMainThreadReadsTheEnvironment("),
                     output.constData());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(fontFallbacksWarm(), 60000);
        const int reads = std::min(environmentReads.load(), kEnvironmentReads);
        QVERIFY(reads < kEnvironmentReads);
        QStringList offMain;
        for (int n = 0; n < reads; ++n) {
            const EnvironmentRead &read = environmentRead[n];
            const QByteArray name(read.name);
            if (read.thread != ::getpid() && !name.startsWith("QT_") && !name.startsWith("QTEST_"))
                offMain << QString::fromLatin1(read.name);
        }
        QVERIFY2(offMain.isEmpty(), qPrintable(offMain.join(u", "_s)));
    }
};

NBD_GUI_TEST_MAIN(tst_FontFallbacks)
#include "tst_fontfallbacks.moc"
