// A column of rows made a page at a time, paged through with real clicks and key presses.
#include "GuiTestMain.h"
#include "UI/Shared/PagedColumn.h"

#include <QAbstractButton>
#include <QLabel>
#include <QVBoxLayout>

#include <numeric>
#include <random>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

class tst_PagedColumn : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Any number of rows, any page size: each press of "显示更多" makes the next page and only
    // it; the control names how many are left and is there exactly while one is.
    void everyPressShowsTheNextPage()
    {
        for (quint32 seed = 1; seed <= 60; ++seed) {
            std::mt19937 random(seed);
            const qsizetype count = qsizetype(random() % 4 == 0 ? random() % 3 : random() % 90);
            const qsizetype page = 1 + qsizetype(random() % 12);
            const QString where = u"seed %1: %2 rows, %3 a page"_s.arg(seed).arg(count).arg(page);
            QWidget window;
            auto *layout = new QVBoxLayout(&window);
            QList<qsizetype> made;
            auto *column = new PagedColumn(count, page, [&made](qsizetype index, QWidget *parent) {
                made << index;
                return new QLabel(QString::number(index), parent);
            });
            layout->addWidget(column);
            layout->addStretch(1);
            window.resize(400, 300);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            auto *more = column->findChild<QAbstractButton *>(u"show-more"_s);
            QVERIFY(more);
            for (qsizetype presses = 0;; ++presses) {
                const qsizetype shown = std::min(count, (presses + 1) * page);
                QList<qsizetype> expected(shown);
                std::iota(expected.begin(), expected.end(), 0);
                QVERIFY2(column->shown() == shown && made == expected, qPrintable(where));
                QVERIFY2(more->isVisible() == (shown < count), qPrintable(where));
                if (shown == count)
                    break;
                QVERIFY2(more->text() == PagedColumn::moreText(count - shown), qPrintable(where));
                QCOMPARE(more->accessibleName(), more->text());
                if (random() % 2) {
                    QTest::mouseClick(more, Qt::LeftButton);
                } else {
                    more->setFocus(Qt::TabFocusReason);
                    QTest::keyClick(more, Qt::Key_Space);
                }
            }
        }
    }
};

NBD_GUI_TEST_MAIN(tst_PagedColumn)
#include "tst_pagedcolumn.moc"
