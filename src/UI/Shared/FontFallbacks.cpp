#include "UI/Shared/FontFallbacks.h"

#include "Base/WorkPool.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QHash>
#include <QMutex>
#include <QThreadPool>

#include <fontconfig/fontconfig.h>

#include <dlfcn.h>

#include <atomic>
#include <optional>

namespace nbd {

namespace {

using MatchFunction = FcPattern *(*)(FcConfig *, FcPattern *, FcResult *);

// The font configuration's own match, which the definition below stands in front of.
MatchFunction configurationMatch()
{
    static const auto match = reinterpret_cast<MatchFunction>(::dlsym(RTLD_NEXT, "FcFontMatch"));
    return match;
}

// One answer per family name, for the configuration and its set of application fonts at the
// time: fonts the process adds later make other answers.
struct FamilyKey
{
    const FcConfig *config = nullptr;
    int applicationFonts = 0;
    QByteArray family;
    friend bool operator==(const FamilyKey &, const FamilyKey &) = default;
    friend size_t qHash(const FamilyKey &key, size_t seed = 0)
    {
        return qHashMulti(seed, quintptr(key.config), key.applicationFonts, key.family);
    }
};

struct Answers
{
    QMutex lock;
    QHash<FamilyKey, FcPattern *> byFamily;
};

Answers &answers()
{
    // Kept for the life of the process: the font engine may ask until the very end.
    static auto *all = new Answers;
    return *all;
}

std::atomic<int> asked{0};
std::atomic<bool> warm{false};

// The family a pattern asks for, when it asks for nothing but one family name: the font
// engine's question about each fallback family. Any other question is the configuration's.
std::optional<FamilyKey> familyQuestion(FcConfig *config, FcPattern *pattern)
{
    FcChar8 *family = nullptr;
    if (config || !pattern || FcPatternObjectCount(pattern) != 1
        || FcPatternGetString(pattern, FC_FAMILY, 0, &family) != FcResultMatch
        || FcPatternGetString(pattern, FC_FAMILY, 1, &family) == FcResultMatch)
        return std::nullopt;
    FcPatternGetString(pattern, FC_FAMILY, 0, &family);
    FcConfig *current = FcConfigGetCurrent();
    const FcFontSet *applicationFonts = FcConfigGetFonts(current, FcSetApplication);
    return FamilyKey{current, applicationFonts ? applicationFonts->nfont : 0,
                     QByteArray(reinterpret_cast<const char *>(family))};
}

FcPattern *match(FcConfig *config, FcPattern *pattern, FcResult *result)
{
    const std::optional<FamilyKey> key = familyQuestion(config, pattern);
    Answers &all = answers();
    if (key) {
        QMutexLocker locked(&all.lock);
        const auto found = all.byFamily.constFind(*key);
        if (found != all.byFamily.cend()) {
            // The caller destroys what it is given: it gets a reference of its own.
            FcPatternReference(*found);
            if (result)
                *result = FcResultMatch;
            return *found;
        }
    }
    const MatchFunction own = configurationMatch();
    if (!own) {
        if (result)
            *result = FcResultNoMatch;
        return nullptr;
    }
    if (key)
        ++asked;
    FcPattern *answer = own(config, pattern, result);
    if (key && answer) {
        QMutexLocker locked(&all.lock);
        const auto found = all.byFamily.constFind(*key);
        if (found == all.byFamily.cend()) {
            FcPatternReference(answer);
            all.byFamily.insert(*key, answer);
        }
    }
    return answer;
}

// Every installed font, by its family names.
FcFontSet *listEveryFamily()
{
    FcPattern *any = FcPatternCreate();
    FcObjectSet *objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet *fonts = FcFontList(nullptr, any, objects);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(any);
    return fonts;
}

// Asks about the family of each of `fonts` as the font engine asks: its name alone; then frees
// them.
void askEveryFamily(FcFontSet *fonts)
{
    // The work pool is drained before the application takes the font configuration down.
    for (int n = 0; n < fonts->nfont && !QCoreApplication::closingDown(); ++n) {
        FcChar8 *family = nullptr;
        if (FcPatternGetString(fonts->fonts[n], FC_FAMILY, 0, &family) != FcResultMatch)
            continue;
        FcPattern *question = FcPatternCreate();
        FcValue name;
        name.type = FcTypeString;
        name.u.s = family;
        FcPatternAdd(question, FC_FAMILY, name, FcTrue);
        FcResult result = FcResultNoMatch;
        if (FcPattern *answer = match(nullptr, question, &result))
            FcPatternDestroy(answer);
        FcPatternDestroy(question);
    }
    FcFontSetDestroy(fonts);
    warm = true;
}

} // namespace

void startFontFallbackWarmUp()
{
    static const bool started = [] {
        // The configuration is loaded and listed on this thread, whatever the platform's font
        // database has read so far: the first load and the first listing read the process
        // environment (the configuration's files, the default languages), and this thread may
        // set a variable meanwhile, which frees the array of variables a reader on another
        // thread may still be walking. The worker only asks the loaded configuration questions.
        FcFontSet *fonts = listEveryFamily();
        if (!fonts) {
            warm = true;
            return false;
        }
        workPool()->start([fonts] { askEveryFamily(fonts); });
        return true;
    }();
    Q_UNUSED(started);
}

bool fontFallbacksWarm()
{
    return warm;
}

int fontFallbackMatchesAsked()
{
    return asked;
}

} // namespace nbd

// Stands in front of the font configuration's FcFontMatch for the whole process (the font
// engine calls it through the dynamic linker, which finds the program's own definition first).
// A question about one family's name is answered from the table; every other one goes on to
// the configuration unchanged.
extern "C" FcPattern *FcFontMatch(FcConfig *config, FcPattern *pattern, FcResult *result)
{
    return nbd::match(config, pattern, result);
}
