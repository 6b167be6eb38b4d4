/*
 * Tests the shared look of the interface: short relative times, light and dark colours, how the
 * appearance is chosen, status pill colours and sizes, tinted icons and their fallback, icon
 * widgets, tooltip text, and font weights in mixed titles. Several tests change process-wide state
 * (the appearance override, the NBD_APPEARANCE variable, the default locale, the application
 * palette). cleanup() clears the first two after every test function. The tests that change the
 * locale or the palette put them back themselves.
 */
#include "GuiTestMain.h"
#include "ShownText.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/PlainToolTip.h"
#include "UI/Sidebar/SidebarRailView.h"
#include "UI/Shared/StatusPill.h"
#include "UI/Shared/Theme.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QTextDocument>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>
#include <QToolTip>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

using ColorGetter = QColor (*)();
// Registering the function pointer type lets each data row carry the Theme getter it checks, so
// one test body covers every colour.
Q_DECLARE_METATYPE(ColorGetter)
Q_DECLARE_METATYPE(nbd::StatusPill::Kind)

class tst_Theme : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls this after each test function, so an appearance forced by colours or
    // statusPillKinds, or set through the environment, does not reach the next test;
    // appearanceFollowsEnvironmentThenPalette depends on starting with neither set.
    void cleanup()
    {
        Theme::setAppearanceOverride(std::nullopt);
        qunsetenv("NBD_APPEARANCE");
    }

    // clang-format off
    void relativeShort_data()
    {
        // The rows sit on each side of every boundary. 59 900 ms is still 刚刚 and 60 000 ms is 1
        // 分钟前; 3 599 000 ms is 59 min 59 s and shows 59 分钟前, so counts round down. Negative ages,
        // a time after now, also read 刚刚.
        QTest::addColumn<qint64>("msAgo");
        QTest::addColumn<QString>("expected");
        QTest::newRow("now") << qint64(0) << u"刚刚"_s;
        QTest::newRow("59.9 s") << qint64(59'900) << u"刚刚"_s;
        QTest::newRow("60 s") << qint64(60'000) << u"1 分钟前"_s;
        QTest::newRow("hour less a second") << qint64(3'599'000) << u"59 分钟前"_s;
        QTest::newRow("3600 s") << qint64(3'600'000) << u"1 小时前"_s;
        QTest::newRow("day less a second") << qint64(86'399'000) << u"23 小时前"_s;
        QTest::newRow("86400 s") << qint64(86'400'000) << u"1 天前"_s;
        QTest::newRow("week less a second") << qint64(604'799'000) << u"6 天前"_s;
        QTest::newRow("future, a minute") << qint64(-60'000) << u"刚刚"_s;
        QTest::newRow("future, a year") << qint64(-365LL * 86'400'000) << u"刚刚"_s;
    }
    // clang-format on

    void relativeShort()
    {
        QFETCH(qint64, msAgo);
        QFETCH(QString, expected);
        // A fixed UTC instant keeps the result independent of the clock; subtracting msAgo puts
        // the compared time that far before it, or after it when msAgo is negative.
        const QDateTime now(QDate(2026, 3, 14), QTime(12, 0), Qt::UTC);
        QCOMPARE(nbd::relativeShort(now.addMSecs(-msAgo), now), expected);
    }

    // clang-format off
    void relativeShortBeyondAWeekShowsMonthAndDay_data()
    {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QString>("expected");
        QTest::newRow("chinese") << QLocale(QLocale::Chinese, QLocale::China) << u"3月7日"_s;
        QTest::newRow("english") << QLocale(QLocale::English, QLocale::UnitedStates) << u"Mar 7"_s;
    }
    // clang-format on

    void relativeShortBeyondAWeekShowsMonthAndDay()
    {
        QFETCH(QLocale, locale);
        QFETCH(QString, expected);
        // relativeShort is expected to format by the default locale, so the test sets it for the
        // row and restores the saved one afterwards.
        const QLocale saved;
        QLocale::setDefault(locale);
        const QDateTime now = QDateTime(QDate(2026, 3, 14), QTime(12, 0)); // local time
        // 604 800 s is exactly seven days, one more than the "week less a second" row, so 14 March
        // becomes 7 March written as month and day.
        QCOMPARE(nbd::relativeShort(now.addSecs(-604800), now), expected);
        QLocale::setDefault(saved);
    }

    // clang-format off
    void colours_data()
    {
        QTest::addColumn<ColorGetter>("getter");
        QTest::addColumn<QColor>("light");
        QTest::addColumn<QColor>("dark");
        // Builds a colour with a fractional alpha; the test compares rgba(), so 0.04 is checked as
        // the 8-bit alpha it rounds to, 10.
        const auto a = [](int r, int g, int b, qreal alpha) {
            QColor c(r, g, b);
            c.setAlphaF(float(alpha));
            return c;
        };
        QTest::newRow("canvas") << ColorGetter(&Theme::canvas) << QColor(255, 255, 255) << QColor(21, 21, 23);
        QTest::newRow("panel") << ColorGetter(&Theme::panel) << QColor(255, 255, 255) << QColor(27, 27, 28);
        QTest::newRow("sidebar") << ColorGetter(&Theme::sidebar) << QColor(249, 250, 251) << QColor(27, 27, 28);
        QTest::newRow("inset") << ColorGetter(&Theme::inset) << QColor(245, 246, 247) << QColor(35, 35, 36);
        QTest::newRow("bubble") << ColorGetter(&Theme::bubble) << QColor(237, 243, 254) << QColor(44, 44, 46);
        QTest::newRow("selection") << ColorGetter(&Theme::selection) << QColor(241, 243, 245) << QColor(44, 44, 46);
        QTest::newRow("raised") << ColorGetter(&Theme::raised) << QColor(255, 255, 255) << QColor(44, 44, 46);
        QTest::newRow("sendButton") << ColorGetter(&Theme::sendButton) << QColor(57, 100, 254) << QColor(103, 158, 254);
        QTest::newRow("hairline") << ColorGetter(&Theme::hairline) << a(0, 0, 0, 0.04) << a(255, 255, 255, 0.04);
        QTest::newRow("strongHairline") << ColorGetter(&Theme::strongHairline) << a(0, 0, 0, 0.10) << a(255, 255, 255, 0.06);
        // These rows repeat the selection and sidebar values to show that hover and tableHeader
        // follow them in both appearances; the "fixed" rows give the same colour twice.
        QTest::newRow("hover follows selection") << ColorGetter(&Theme::hover) << QColor(241, 243, 245) << QColor(44, 44, 46);
        QTest::newRow("tableHeader follows sidebar") << ColorGetter(&Theme::tableHeader) << QColor(249, 250, 251) << QColor(27, 27, 28);
        QTest::newRow("brand is fixed") << ColorGetter(&Theme::brand) << QColor(65, 118, 230) << QColor(65, 118, 230);
        QTest::newRow("brandSoft is fixed") << ColorGetter(&Theme::brandSoft) << a(65, 118, 230, 0.11) << a(65, 118, 230, 0.11);
        QTest::newRow("success is fixed") << ColorGetter(&Theme::success) << QColor::fromRgbF(0.12f, 0.58f, 0.35f)
                                          << QColor::fromRgbF(0.12f, 0.58f, 0.35f);
        QTest::newRow("warning is fixed") << ColorGetter(&Theme::warning) << QColor::fromRgbF(0.82f, 0.49f, 0.12f)
                                          << QColor::fromRgbF(0.82f, 0.49f, 0.12f);
        QTest::newRow("softShadow is fixed") << ColorGetter(&Theme::softShadow) << a(0, 0, 0, 0.1) << a(0, 0, 0, 0.1);
    }
    // clang-format on

    void colours()
    {
        QFETCH(ColorGetter, getter);
        QFETCH(QColor, light);
        QFETCH(QColor, dark);
        // Each getter is read once under each forced appearance. Comparing rgba() rather than
        // QColor keeps the RGB and float-built rows (fromRgbF) comparable at 8 bits a channel.
        Theme::setAppearanceOverride(Theme::Appearance::Light);
        QCOMPARE(getter().rgba(), light.rgba());
        Theme::setAppearanceOverride(Theme::Appearance::Dark);
        QCOMPARE(getter().rgba(), dark.rgba());
    }

    // Without an override, a dark Window colour in the palette means Dark. NBD_APPEARANCE, when it
    // names a known appearance, wins over the palette either way. An unknown value leaves the
    // choice to the palette.
    void appearanceFollowsEnvironmentThenPalette()
    {
        const QPalette saved = QApplication::palette();
        QPalette darkPalette = saved;
        darkPalette.setColor(QPalette::Window, QColor(30, 30, 30));
        QPalette lightPalette = saved;
        lightPalette.setColor(QPalette::Window, QColor(240, 240, 240));

        QApplication::setPalette(darkPalette);
        QCOMPARE(Theme::appearance(), Theme::Appearance::Dark);
        // The canvas matches the dark value from colours, so the getters follow the detected
        // appearance and not only a forced one.
        QCOMPARE(Theme::canvas(), QColor(21, 21, 23));
        qputenv("NBD_APPEARANCE", "light");
        QCOMPARE(Theme::appearance(), Theme::Appearance::Light);

        QApplication::setPalette(lightPalette);
        qputenv("NBD_APPEARANCE", "dark");
        QCOMPARE(Theme::appearance(), Theme::Appearance::Dark);
        qputenv("NBD_APPEARANCE", "sepia"); // not a known appearance: the palette decides
        QCOMPARE(Theme::appearance(), Theme::Appearance::Light);
        // Only the palette is restored here; cleanup() unsets the environment variable.
        QApplication::setPalette(saved);
    }

    // clang-format off
    void statusPillKinds_data()
    {
        QTest::addColumn<StatusPill::Kind>("kind");
        QTest::addColumn<QColor>("expected");
        // Success, warning and neutral must match the Theme getters; accent and danger are
        // literal, and accent is the same value as Theme::brand.
        QTest::newRow("success") << StatusPill::Kind::Success << Theme::success();
        QTest::newRow("warning") << StatusPill::Kind::Warning << Theme::warning();
        QTest::newRow("accent") << StatusPill::Kind::Accent << QColor(65, 118, 230);
        QTest::newRow("danger") << StatusPill::Kind::Danger << QColor(255, 59, 48);
        QTest::newRow("neutral") << StatusPill::Kind::Neutral << Theme::secondaryText();
    }
    // clang-format on

    void statusPillKinds()
    {
        QFETCH(StatusPill::Kind, kind);
        QFETCH(QColor, expected);
        Theme::setAppearanceOverride(Theme::Appearance::Light);
        QCOMPARE(StatusPill::color(kind).rgba(), expected.rgba());
    }

    void statusPillIconAddsItsWidthOnly()
    {
        StatusPill plain(u"运行中"_s, StatusPill::Kind::Success);
        StatusPill withIcon(u"运行中"_s, StatusPill::Kind::Success, u"checkmark"_s);
        QCOMPARE(plain.symbolName(), QString());
        QCOMPARE(withIcon.symbolName(), u"checkmark"_s);
        // Adding the icon widens the pill by exactly 11 px and leaves its height unchanged.
        QCOMPARE(withIcon.sizeHint().width() - plain.sizeHint().width(), 8 + 3);
        QCOMPARE(withIcon.sizeHint().height(), plain.sizeHint().height());
        // 7 px each side around the text.
        QCOMPARE(plain.sizeHint().width(), QFontMetrics(plain.font()).horizontalAdvance(u"运行中"_s) + 14);
    }

    // clang-format off
    void iconsAreTintedAndUnknownNamesFallBack_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("known");
        // Each of these names must be a known symbol. The "path-like" row checks that a
        // relative-path name is not found as an icon either.
        for (const char *name : {"chevron.right", "sparkles", "gearshape", "square.and.pencil", "magnifyingglass",
                                 "sidebar.left", "terminal", "xmark"})
            QTest::newRow(name) << QString::fromLatin1(name) << true;
        QTest::newRow("unknown") << u"no.such.symbol"_s << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("path-like") << u"../App/main"_s << false;
    }
    // clang-format on

    void iconsAreTintedAndUnknownNamesFallBack()
    {
        QFETCH(QString, name);
        QFETCH(bool, known);
        QCOMPARE(Icons::has(name), known);
        // Every strongly opaque pixel (alpha above 200) must be close to pure red, and more than
        // 10 such pixels are needed, so a blank image fails. A known name must draw something
        // other than the fallback; an unknown, empty or path-like name must draw exactly the
        // fallback.
        const QImage red = Icons::pixmap(name, 24, QColor(255, 0, 0)).toImage();
        const QImage fallback = Icons::pixmap(u"no.such.symbol"_s, 24, QColor(255, 0, 0)).toImage();
        int inked = 0;
        for (int y = 0; y < red.height(); ++y)
            for (int x = 0; x < red.width(); ++x) {
                const QColor c = red.pixelColor(x, y);
                if (c.alpha() > 200) {
                    ++inked;
                    QVERIFY2(c.red() > 200 && c.green() < 40 && c.blue() < 40, "icon ink takes the tint");
                }
            }
        QVERIFY(inked > 10);
        QCOMPARE(red == fallback, !known);
    }

    void iconWidgetsRecordTheirSymbol()
    {
        IconView view(u"sparkles"_s);
        QCOMPARE(view.property("symbolName").toString(), u"sparkles"_s);
        view.setSymbolName(u"gearshape"_s);
        QCOMPARE(view.property("symbolName").toString(), u"gearshape"_s);

        int clicks = 0;
        // Clicks at (1, 1) and (27, 27), the far corners of the 28×28 button, must both reach the
        // callback, so the whole square is clickable.
        ChromeIconButton button(u"sidebar.right"_s, u"工具"_s, std::nullopt, [&] { ++clicks; });
        QCOMPARE(button.property("symbolName").toString(), u"sidebar.right"_s);
        QCOMPARE(button.size(), QSize(28, 28));
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(1, 1));
        QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(27, 27));
        QCOMPARE(clicks, 2);
    }

    // Help texts are shown as given, whatever characters they hold: never read as markup and
    // never with their escapes showing.
    // clang-format off
    void helpIsShownVerbatim_data()
    {
        QTest::addColumn<QString>("help");
        QTest::newRow("plain") << u"收起侧栏"_s;
        QTest::newRow("markup") << u"<b>工具</b>"_s;
        QTest::newRow("ampersand") << u"Tom & Jerry"_s;
        QTest::newRow("less-than") << u"1 < 2"_s;
        QTest::newRow("written entity") << u"&lt;tag&gt;"_s;
        QTest::newRow("path with quotes") << u"/tmp/\"a\"/b's"_s;
        QTest::newRow("inner blanks") << u"a   b"_s;
    }
    // clang-format on

    void helpIsShownVerbatim()
    {
        QFETCH(QString, help);
        // Each row compares the text the tooltip shows, as read through the shared test helper,
        // with the help string exactly as given, for both button kinds.
        const auto shown = &nbd::test::shownToolTip;
        ChromeIconButton chrome(u"xmark"_s, help, std::nullopt, {});
        QCOMPARE(shown(chrome.toolTip()), help);
        RailIconButton rail(u"gearshape"_s, help, {});
        QCOMPARE(shown(rail.toolTip()), help);
        // Plain text: no markup reaches the tooltip or assistive technology.
        QVERIFY(!Qt::mightBeRichText(chrome.toolTip()));
        // Beyond the rich-text guess, no paragraph tag may be added around the text.
        QVERIFY(!chrome.toolTip().contains(u"<p"_s));
    }

    // A title that mixes Latin and Chinese renders in one font, so in one weight, for every
    // weight the views use.
    // clang-format off
    void titlesRenderInOneWeight_data()
    {
        QTest::addColumn<int>("weight");
        QTest::newRow("normal") << int(QFont::Normal);
        QTest::newRow("medium") << int(QFont::Medium);
        QTest::newRow("semibold") << int(QFont::DemiBold);
        QTest::newRow("bold") << int(QFont::Bold);
    }
    // clang-format on

    void titlesRenderInOneWeight()
    {
        QFETCH(int, weight);
        // The string mixes Latin and Han, so it lays out in several glyph runs; the family, style
        // and weight of each run's font are collected.
        const QFont font = Fonts::system(14, QFont::Weight(weight));
        QTextLayout layout(u"Nimbrel 会话 Deck 新建会话"_s, font);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        QSet<QString> faces;
        QSet<int> weights;
        for (const QGlyphRun &run : layout.glyphRuns()) {
            faces.insert(run.rawFont().familyName() + u' ' + run.rawFont().styleName());
            weights.insert(run.rawFont().weight());
        }
        // At Normal and Bold the runs may come from two families as long as every run has one
        // weight; at Medium and DemiBold every run must come from the same face.
        if (weight == QFont::Normal || weight == QFont::Bold) {
            // Both families have these weights.
            QCOMPARE(weights.size(), 1);
        } else {
            QVERIFY2(faces.size() == 1, qPrintable(QStringList(faces.values()).join(u", "_s)));
        }
    }

    // Long tooltips wrap into lines of a readable width, between words only; short ones and
    // their line breaks stay as they are.
    // clang-format off
    void tooltipsWrapBetweenWords_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("short") << u"设置 · NBD 0.9.3-sim · 内置 Host"_s;
        // Eighteen copies joined by blanks give a long Latin text with many break points; "one
        // long word" is 300 letters that cannot be broken, followed by a short tail.
        QTest::newRow("latin") << QStringList(18, u"NBD 0.9.3-sim /home/user/projects/example-project"_s).join(u' ');
        QTest::newRow("chinese") << QString(u"只会移除 NBD 中的项目分组。目录与会话日志都会保留，相关会话将移到“最近”。"_s).repeated(4);
        QTest::newRow("chinese, many lines") << QString(u"只会移除 NBD 中的项目分组。目录与会话日志都会保留，相关会话将移到“最近”。"_s).repeated(20);
        QTest::newRow("one long word") << QString(u"x"_s).repeated(300) + u" tail"_s;
        QTest::newRow("own lines") << u"第一行\nsecond line"_s;
    }
    // clang-format on

    void tooltipsWrapBetweenWords()
    {
        QFETCH(QString, text);
        // For every row the result must be plain text with no empty line. A line wider than 420 px
        // may only be a single unbroken word. Joining the lines back must give the input exactly.
        const QString tip = plainToolTip(text);
        QVERIFY(!Qt::mightBeRichText(tip));
        const QFontMetrics metrics(QToolTip::font());
        const QStringList lines = tip.split(u'\n');
        QString rejoined;
        for (const QString &line : lines) {
            QVERIFY2(!line.isEmpty(), qPrintable(tip));
            // A line wider than the limit is one word that could not be broken.
            if (metrics.horizontalAdvance(line) > 420)
                QVERIFY2(!line.contains(u' '), qPrintable(line));
            if (!rejoined.isEmpty()) {
                // Breaks fall at blanks (dropped) or between characters of Chinese text.
                const QChar before = rejoined.back();
                const QChar after = line.front();
                const bool cjk = before.script() == QChar::Script_Han || after.script() == QChar::Script_Han
                                 || before.unicode() >= 0x3000 || after.unicode() >= 0x3000;
                // at is where the next line would start in the input. A blank or newline there was
                // taken by the break and is put back. Any other break must border Han text or a
                // code point at or above U+3000; "，" and "。" count, so "。|目" is accepted.
                const qsizetype at = rejoined.size();
                if (text.mid(at, 1) == u" "_s)
                    rejoined += u' ';
                else if (text.mid(at, 1) == u"\n"_s)
                    rejoined += u'\n';
                else
                    QVERIFY2(cjk, qPrintable(rejoined.right(10) + u" | "_s + line.left(10)));
            }
            rejoined += line;
        }
        QCOMPARE(rejoined, text);
        // Text that fits within 420 px must come back unchanged, so the "own lines" row keeps its
        // newline and gets no extra break.
        if (metrics.horizontalAdvance(text) <= 420)
            QCOMPARE(tip, text);
    }
};

NBD_GUI_TEST_MAIN(tst_Theme)
#include "tst_theme.moc"
