// The first use of each script in a font: one letter of every script some installed font holds
// (and one character no font holds) laid out in three fonts after start-up, as the application
// starts. Prints the total and the worst per font, and how many family matches the font
// configuration was asked on the GUI thread.
#include "UI/Shared/AppStartup.h"
#include "UI/Shared/FontFallbacks.h"
#include "UI/Shared/ShapingFonts.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMap>
#include <QTextLayout>
#include <QThread>

#include <cstdio>

using namespace nbd;

int main(int argc, char **argv)
{
    prepareApplication();
    QApplication app(argc, argv);
    finishApplicationSetup(app);
    QElapsedTimer warmUp;
    warmUp.start();
    while (!fontFallbacksWarm() && warmUp.elapsed() < 60000)
        QThread::msleep(1);
    std::printf("font.warm_up_wait_ms: %lld\n", warmUp.elapsed());

    // The first letter of each script some installed font holds; scripts a font must have
    // tables for are left to the views' own test (scriptHasShapingFont).
    QMap<int, char32_t> letters;
    for (char32_t u = 0x80; u < 0x20000; ++u) {
        const QChar::Category category = QChar::category(u);
        if (category != QChar::Letter_Other && category != QChar::Letter_Lowercase)
            continue;
        const QChar::Script script = QChar::script(u);
        if (!letters.contains(script) && !scriptNeedsShapingTables(script) && installedFontHolds(u))
            letters.insert(script, u);
    }
    letters.insert(-1, 0x10FFFD);
    const int asked = fontFallbackMatchesAsked();
    for (int n = 0; n < 3; ++n) {
        QFont font = QApplication::font();
        font.setPixelSize(40 + n);
        double total = 0;
        double worst = 0;
        for (const char32_t letter : std::as_const(letters)) {
            QElapsedTimer timer;
            timer.start();
            QTextLayout layout(QString::fromUcs4(&letter, 1), font);
            layout.beginLayout();
            layout.createLine();
            layout.endLayout();
            const double ms = double(timer.nsecsElapsed()) / 1e6;
            total += ms;
            worst = std::max(worst, ms);
        }
        std::printf("font.first_use_%d_scripts_font%d_total_ms: %.1f\n", int(letters.size()), n + 1, total);
        std::printf("font.first_use_font%d_worst_ms: %.1f\n", n + 1, worst);
    }
    std::printf("font.family_matches_asked_on_gui_thread: %d\n", fontFallbackMatchesAsked() - asked);
    return 0;
}
