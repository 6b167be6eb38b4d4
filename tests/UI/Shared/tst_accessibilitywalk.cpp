/*
 * Checks that nbd::test::accessibilityProblems reports what a screen reader would miss in a shown
 * window, and reports nothing once each case is given a plain name or tooltip. One window holds
 * six widgets: a labelled button, an icon-only tool button, an unnamed line edit, a hidden tool
 * button, a button with a markup tooltip, and a button whose text wraps a word in direction
 * isolates. The walk runs twice: once as the window is built, and again after the names and
 * tooltip are set.
 */
#include "AccessibilityWalk.h"
#include "GuiTestMain.h"

#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

// The walk every view test relies on: it must find what a screen reader would miss.
class tst_AccessibilityWalk : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void findsUnnamedControlsMarksAndMarkup()
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *named = new QPushButton(QStringLiteral("发送"), &window);
        auto *iconOnly = new QToolButton(&window);
        // Object names let each reported line be matched by a filter below; the walk's report must
        // carry them for those filters to find one entry each.
        iconOnly->setObjectName(QStringLiteral("icon-only"));
        auto *field = new QLineEdit(&window);
        field->setObjectName(QStringLiteral("field"));
        auto *hidden = new QToolButton(&window);
        hidden->setObjectName(QStringLiteral("hidden"));
        auto *marked = new QPushButton(QStringLiteral("好"), &window);
        marked->setToolTip(QStringLiteral("<p>提示</p>"));
        auto *isolated = new QPushButton(QStringLiteral("打开 \u2068build\u2069"), &window);
        isolated->setObjectName(QStringLiteral("isolated"));
        for (QWidget *w :
             {static_cast<QWidget *>(named), static_cast<QWidget *>(iconOnly), static_cast<QWidget *>(field),
              static_cast<QWidget *>(hidden), static_cast<QWidget *>(marked), static_cast<QWidget *>(isolated)})
            layout->addWidget(w);
        window.show();
        // Hidden after the window is shown, so it is an unshown child of an exposed window; the
        // expected count of five has no entry for it.
        hidden->hide();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QStringList problems = nbd::test::accessibilityProblems(&window);
        // The tooltip is caught twice: as a tooltip and as the description it becomes.
        QVERIFY2(problems.size() == 5, qPrintable(problems.join(u'\n')));
        QVERIFY(problems.filter(QStringLiteral("icon-only")).size() == 1);
        QVERIFY(problems.filter(QStringLiteral("field")).size() == 1);
        QVERIFY(problems.filter(QStringLiteral("markup in the")).size() == 2);
        QVERIFY(problems.filter(QStringLiteral("direction marks in the name of QPushButton#isolated")).size() == 1);

        iconOnly->setAccessibleName(QStringLiteral("新建会话"));
        field->setAccessibleName(QStringLiteral("搜索"));
        // A tooltip without tags clears both markup entries at once.
        marked->setToolTip(QStringLiteral("提示"));
        // The shown text keeps its isolates; only the accessible name drops them, and that is
        // enough to clear its entry.
        isolated->setAccessibleName(QStringLiteral("打开 build"));
        problems = nbd::test::accessibilityProblems(&window);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    }
};

NBD_GUI_TEST_MAIN(tst_AccessibilityWalk)
#include "tst_accessibilitywalk.moc"
