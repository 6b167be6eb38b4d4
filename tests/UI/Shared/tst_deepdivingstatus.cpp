/*
 * Tests two animated status widgets: DeepDivingStatusView, whose gradient band sweeps across its
 * text, and BlinkingCursor, whose opacity fades in a 1.1 s cycle. Motion::setReduceMotion is
 * global state that both widgets react to while shown, so cleanup turns it off after every test.
 * The view's band is tested through three values: isAnimating, gradientTranslation and
 * animatedWidth. The drawing test rebuilds the expected image by hand, filling the text's outline
 * with a three-width gradient, and compares it pixel by pixel. The cursor's easing is checked by
 * pausing its animation at fixed times.
 */
#include "GuiTestMain.h"
#include "UI/Shared/BlinkingCursor.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/DeepDivingStatusView.h"
#include "UI/Shared/Motion.h"
#include "UI/Shared/Theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <QVBoxLayout>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

class tst_DeepDivingStatus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs after each test function, so a test that left reduced motion on cannot stop the sweep
    // or fade in the next one.
    void cleanup() { Motion::setReduceMotion(false); }

    void identity()
    {
        DeepDivingStatusView view;
        QCOMPARE(view.objectName(), u"deep-diving-status"_s);
        QCOMPARE(view.accessibleName(), u"Deep diving..."_s);
        // The hint's width is the text's own width, and its height is fixed at 26.
        QCOMPARE(view.sizeHint(), QSize(DeepDivingStatusView::textWidth(), 26));
        QVERIFY(DeepDivingStatusView::textWidth() > 60);
    }

    void sweepsOnlyWhileShown()
    {
        QWidget window;
        auto *view = new DeepDivingStatusView(&window);
        view->resize(view->sizeHint());
        // A widget that is laid out but not visible does not run the sweep.
        QVERIFY(!view->isAnimating()); // laid out, but in no shown window

        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(view->isAnimating());
        QCOMPARE(view->animatedWidth(), qreal(view->width()));
        const qreal first = view->gradientTranslation();
        QTRY_VERIFY(view->gradientTranslation() != first);
        // Over the range 0 to 2w, the band's centre moves from half a width left of the view to
        // half a width past its right edge. With the gradient laid out as in the drawing test and
        // w = 100, the centre runs from -50 to 150.
        QVERIFY(view->gradientTranslation() >= 0 && view->gradientTranslation() <= 2 * view->width());

        window.hide();
        QVERIFY(!view->isAnimating());
    }

    void reduceMotionHoldsTheBandInTheMiddle()
    {
        Motion::setReduceMotion(true);
        QWidget window;
        auto *view = new DeepDivingStatusView(&window);
        view->resize(view->sizeHint());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!view->isAnimating());
        // A translation of one width sets the gradient's start at -w. Its 0.5 stop then falls at
        // half the width, so the band rests in the middle.
        QCOMPARE(view->gradientTranslation(), qreal(view->width()));

        // Turning it off while shown starts the sweep at once; on again stops it.
        Motion::setReduceMotion(false);
        // The view reacts to the setting while shown, without a resize or a re-show.
        QVERIFY(view->isAnimating());
        Motion::setReduceMotion(true);
        QVERIFY(!view->isAnimating());
        QCOMPARE(view->gradientTranslation(), qreal(view->width()));
    }

    // What is drawn is the text's outline filled with the band's gradient, wherever the band
    // stands, and again after a resize.
    void drawnAsTheTextFilledWithTheBand()
    {
        Motion::setReduceMotion(true);
        QWidget window;
        auto *view = new DeepDivingStatusView(&window);
        view->resize(view->sizeHint());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const auto expected = [&] {
            const qreal w = view->width();
            QImage image(view->size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            const QFont font = Fonts::system(14, QFont::DemiBold);
            const QFontMetricsF fm(font);
            // The line height is rounded up and the leftover room halved and floored, so the
            // baseline sits on a whole pixel; the view must use the same rounding for the pixels
            // to match.
            const qreal top = std::floor((view->height() - std::ceil(fm.ascent() + fm.descent() + fm.leading())) / 2);
            QPainterPath glyphs;
            glyphs.addText(QPointF(0, top + fm.ascent()), font, DeepDivingStatusView::text());
            // The gradient spans three widths. The band is the stretch from 0.36 to 0.64 around
            // the 0.5 stop, and the solid colour beyond it reaches past both edges wherever the
            // band stands.
            const qreal x0 = -2 * w + view->gradientTranslation();
            QLinearGradient gradient(QPointF(x0, 0), QPointF(x0 + 3 * w, 0));
            gradient.setColorAt(0.0, QColor(65, 118, 230));
            gradient.setColorAt(0.36, QColor(65, 118, 230));
            gradient.setColorAt(0.5, QColor(211, 226, 255));
            gradient.setColorAt(0.64, QColor(65, 118, 230));
            gradient.setColorAt(1.0, QColor(65, 118, 230));
            painter.fillPath(glyphs, gradient);
            return image;
        };
        const auto verifyDrawn = [&] {
            const QImage drawn = view->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
            const QImage reference = expected();
            QCOMPARE(drawn.size(), reference.size());
            int inked = 0;
            for (int y = 0; y < drawn.height(); ++y) {
                for (int x = 0; x < drawn.width(); ++x) {
                    const QRgb a = drawn.pixel(x, y);
                    const QRgb b = reference.pixel(x, y);
                    // A pixel passes if its largest channel difference is at most 3, which leaves
                    // room for antialiasing to differ slightly between the path fill and the
                    // widget's own painting.
                    const int off = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                              std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
                    QVERIFY2(off <= 3, qPrintable(u"pixel %1,%2 differs by %3"_s.arg(x).arg(y).arg(off)));
                    // Only strongly covered reference pixels are counted. This ensures the text
                    // was actually drawn, so two empty images cannot pass.
                    inked += qAlpha(b) > 128 ? 1 : 0;
                }
            }
            QVERIFY(inked > 100);
        };
        verifyDrawn();
        // Wider, the band rests elsewhere and the outline is filled again at the new size.
        view->resize(view->width() + 40, view->height() + 6);
        // With reduced motion on, the band follows the new width and stays centred rather than
        // keeping its old translation.
        QCOMPARE(view->gradientTranslation(), qreal(view->width()));
        verifyDrawn();
    }

    void widthChangeRebuildsTheSweep()
    {
        QWidget window;
        auto *view = new DeepDivingStatusView(&window);
        view->resize(view->sizeHint());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const int w = view->width();
        QCOMPARE(view->animatedWidth(), qreal(w));
        // A one-pixel wider view must restart the sweep over the new width, while it keeps
        // running.
        view->resize(w + 1, view->height());
        QVERIFY(view->isAnimating());
        QCOMPARE(view->animatedWidth(), qreal(w + 1));
        view->resize(w + 1, view->height() + 4); // height only: the running sweep stays
        QCOMPARE(view->animatedWidth(), qreal(w + 1));
    }

    // clang-format off
    void blinkingCursorFadesUnlessMotionIsReduced_data()
    {
        QTest::addColumn<bool>("reduce");
        QTest::newRow("motion") << false;
        QTest::newRow("reduced") << true;
    }
    // clang-format on

    void blinkingCursorFadesUnlessMotionIsReduced()
    {
        QFETCH(bool, reduce);
        Motion::setReduceMotion(reduce);
        BlinkingCursor cursor;
        cursor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&cursor));
        QCOMPARE(cursor.isAnimating(), !reduce);
        if (reduce) {
            // With reduced motion on, the cursor stays fully shown and does not fade.
            QCOMPARE(cursor.opacity(), 1.0);
        } else {
            QTRY_VERIFY(cursor.opacity() < 0.9);
        }
        cursor.hide();
        QVERIFY(!cursor.isAnimating());
    }

    // Each 0.55 s half of the blink eases in and out: the cursor slows into invisible and out
    // of it again, and is fully shown at the start and end of every 1.1 s cycle.
    // clang-format off
    void blinkingCursorEasesIntoEachTurn_data()
    {
        QTest::addColumn<int>("ms");
        QTest::addColumn<qreal>("low");
        QTest::addColumn<qreal>("high");
        QTest::newRow("start") << 0 << 1.0 << 1.0;
        QTest::newRow("half way out") << 275 << 0.45 << 0.55;
        // A linear fade would still be at 20/550, about 0.036, at 530 ms; the bound of 0.01 passes
        // only if the fade slows into invisible.
        QTest::newRow("just before invisible") << 530 << 0.0 << 0.01;
        QTest::newRow("invisible") << 550 << 0.0 << 0.0;
        QTest::newRow("just after invisible") << 570 << 0.0 << 0.01;
        QTest::newRow("half way in") << 825 << 0.45 << 0.55;
        QTest::newRow("just before fully shown") << 1080 << 0.99 << 1.0;
    }
    // clang-format on

    void blinkingCursorEasesIntoEachTurn()
    {
        QFETCH(int, ms);
        QFETCH(qreal, low);
        QFETCH(qreal, high);
        BlinkingCursor cursor;
        cursor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&cursor));
        auto *animation = cursor.findChild<QVariantAnimation *>();
        QVERIFY(animation);
        QCOMPARE(animation->duration(), 1100);
        // Pausing first keeps the timer from moving the time after it is set, so the opacity read
        // is the one at exactly this time.
        animation->pause();
        animation->setCurrentTime(ms);
        // The small margin lets the exact bounds 0.0 and 1.0 pass despite rounding in the easing
        // curve.
        QVERIFY2(cursor.opacity() >= low - 1e-9 && cursor.opacity() <= high + 1e-9,
                 qPrintable(QString::number(cursor.opacity())));
    }
};

NBD_GUI_TEST_MAIN(tst_DeepDivingStatus)
#include "tst_deepdivingstatus.moc"
