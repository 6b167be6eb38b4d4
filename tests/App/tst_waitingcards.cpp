// The requests that wait for the user, in the main window against the simulated host: a
// question with many options on a small window keeps its footer clear of the options and all
// of it in view; any number of waiting approvals takes a bounded part of the conversation
// (a page of cards that scrolls, and "显示更多"), leaves the transcript in view, and each
// arrival or answer touches only its own card; an approval's reason is there whole.
#include "AccessibilityWalk.h"
#include "AppModelTestSupport.h"
#include "AppWindowTestSupport.h"
#include "GuiTestMain.h"
#include "ObservableWaits.h"
#include "WidgetCensus.h"

#include "App/ContentView.h"
#include "Session/SessionModel.h"
#include "SimSessions.h"
#include "SimWorld.h"
#include "Store/AppModel.h"
#include "Store/Interactions.h"
#include "UI/Composer/PendingCardStack.h"
#include "UI/Composer/QuestionViews.h"
#include "UI/Conversation/BottomDock.h"
#include "UI/Conversation/ConversationTranscript.h"
#include "UI/Conversation/ConversationView.h"
#include "UI/Conversation/SessionHeader.h"
#include "UI/Shared/FittedScrollArea.h"
#include "UI/Shared/LongTextView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPointer>
#include <QScrollBar>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;
namespace events = nbd::sim::events;

namespace {

const QString kSession = u"waits"_s;

QRect rectIn(const QWidget *widget, const QWidget *ancestor)
{
    return QRect(widget->mapTo(ancestor, QPoint()), widget->size());
}

QRect globalRect(const QWidget *widget)
{
    return QRect(widget->mapToGlobal(QPoint()), widget->size());
}

JSONValue approval(int i, const QString &reason = {})
{
    JSONValue payload = JSONValue::object(
        {{u"sessionId"_s, kSession}, {u"approvalId"_s, u"ap-"_s + QString::number(i)}, {u"toolName"_s, u"shell"_s}});
    if (!reason.isNull())
        payload = payload.with(u"reason"_s, reason);
    return payload;
}

} // namespace

class tst_WaitingCards : public QObject
{
    Q_OBJECT

    test::AppWindowHarness m_app;

    ConversationView *conversation() const { return m_app.conversation(); }
    BottomDock *dock() const { return conversation()->dock(); }

    void openSession(QSize size)
    {
        m_app.openWindow(size);
        if (QTest::currentTestFailed())
            return;
        m_app.clickSessionRow(kSession);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(conversation()->shownSession() && conversation()->shownSession()->historyLoaded(),
                                 20000);
    }

    // Until the store lists `approvals` approvals and the dock has taken them in.
    void waitForApprovals(size_t approvals)
    {
        QTRY_COMPARE_WITH_TIMEOUT(m_app.store->interactions()->pendingApprovals().size(), approvals, 60000);
        QTRY_COMPARE(dock()->input(), BottomDock::Input::Cards);
        QVERIFY(test::waitUntilMotionSettles(m_app.window.get()));
    }

    // The dock leaves the transcript in view above it: a part of the surface that no card covers.
    void verifyTranscriptInView()
    {
        const int surface = conversation()->height() - SessionHeader::kHeight;
        QVERIFY2(dock()->height() <= surface - ConversationView::kTranscriptLeast,
                 qPrintable(u"dock %1 of %2"_s.arg(dock()->height()).arg(surface)));
        QVERIFY(conversation()->transcript()->isVisible());
    }

private Q_SLOTS:
    void init()
    {
        m_app.startHost();
        sim::SimWorld::Session session = test::session(kSession, 1000);
        session.title = u"等待"_s;
        m_app.world->addSession(session);
        m_app.world->appendEvent(kSession, events::userMessage(u"u1"_s, u"清理构建目录"_s));
        m_app.world->appendEvent(kSession, events::turnStart(1));
        m_app.world->appendEvent(kSession, events::stepStart(1, 1));
        m_app.world->appendEvent(kSession, events::textDelta(1, 1, 0, u"我先看看有哪些文件。"_s));
        m_app.world->appendEvent(kSession, events::assistantMessage(1, 1, u"我先看看有哪些文件。"_s));
    }

    void cleanup() { m_app.stop(); }

    // clang-format off
    void questionCardFitsASmallWindow_data()
    {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<int>("optionCount");
        QTest::newRow("1024x600, 14 options") << QSize(1024, 600) << 14;
        QTest::newRow("900x480, 14 options") << QSize(900, 480) << 14;
        QTest::newRow("1280x800, 14 options") << QSize(1280, 800) << 14;
        QTest::newRow("1024x600, 2 options") << QSize(1024, 600) << 2;
    }
    // clang-format on

    // The footer ("‹ 1 / 1 ›", 跳过本题, 提交) lies below the options, never over them, the whole
    // card is in view with the transcript above it, and Tab reaches the last option in view.
    void questionCardFitsASmallWindow()
    {
        QFETCH(QSize, window);
        QFETCH(int, optionCount);
        openSession(window);
        if (QTest::currentTestFailed())
            return;
        JSONValue::Elements options;
        for (int i = 1; i <= optionCount; ++i)
            options.push_back(JSONValue::object({{u"label"_s, u"选项 "_s + QString::number(i)},
                                                 {u"description"_s, u"第 "_s + QString::number(i) + u" 种做法"_s}}));
        m_app.world->pushQuestionRequested(u"q-1"_s,
                                           JSONValue::object(
                                               {{u"sessionId"_s, kSession},
                                                {u"questions"_s,
                                                 JSONValue::array({JSONValue::object(
                                                     {{u"id"_s, u"how"_s},
                                                      {u"header"_s, u"清理方式"_s},
                                                      {u"question"_s, u"怎么清理构建目录？"_s},
                                                      {u"options"_s, JSONValue::array(std::move(options))}})})}}));
        QTRY_COMPARE(dock()->input(), BottomDock::Input::Cards);
        QVERIFY(test::waitUntilMotionSettles(m_app.window.get()));
        auto *card = qobject_cast<QuestionCard *>(dock()->cards().value(0));
        QVERIFY(card);
        auto *body = card->findChild<FittedScrollArea *>(u"question-body"_s);
        QVERIFY(body);
        QTRY_VERIFY(card->isVisible() && body->height() > 0);

        // The footer under the body, inside the card.
        const QRect bodyRect = rectIn(body, card);
        for (const QString &name : {u"question-previous"_s, u"question-counter"_s, u"question-next"_s,
                                    u"question-skip"_s, u"question-primary"_s}) {
            auto *control = card->findChild<QWidget *>(name);
            QVERIFY2(control && control->isVisible(), qPrintable(name));
            const QRect r = rectIn(control, card);
            QVERIFY2(r.top() > bodyRect.bottom(),
                     qPrintable(u"%1 at %2, body ends at %3"_s.arg(name).arg(r.top()).arg(bodyRect.bottom())));
            QVERIFY2(card->rect().contains(r), qPrintable(name));
        }
        // No option is drawn outside the body's view, and the whole card is in the stack's.
        const QRect view = globalRect(body->viewport());
        const QList<QuestionOptionRow *> rows = card->findChildren<QuestionOptionRow *>(u"question-option"_s);
        QCOMPARE(rows.size(), optionCount);
        for (QuestionOptionRow *row : rows)
            QVERIFY(row->visibleRegion().isEmpty() || view.contains(globalRect(row).intersected(view)));
        PendingCardStack *stack = dock()->cardStack();
        QVERIFY(globalRect(stack->viewport()).contains(globalRect(card).adjusted(0, 0, 0, -10)));
        QVERIFY(globalRect(m_app.window.get()).contains(globalRect(card->findChild<QWidget *>(u"question-primary"_s))));
        verifyTranscriptInView();

        // Tab from the first option to the last: it comes into view.
        rows.first()->setFocus(Qt::TabFocusReason);
        for (int i = 1; i < optionCount; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), rows.last());
        QTRY_VERIFY(view.contains(globalRect(rows.last())));
    }

    // 10 or 1,000 waiting approvals: the same cards, the same widgets, a bounded dock with the
    // transcript above it; the rest behind "显示更多（还有 N 项）". Arrivals past the page and
    // answers touch only their own card.
    void anyNumberOfApprovalsStaysReadable()
    {
        openSession(QSize(1024, 700));
        if (QTest::currentTestFailed())
            return;
        constexpr int kPage = int(PendingCardStack::kCardsPerPage);
        for (int i = 1; i <= kPage; ++i)
            m_app.world->pushApprovalRequested(u"a-"_s + QString::number(i),
                                               approval(i, u"第 "_s + QString::number(i) + u" 个请求"_s));
        waitForApprovals(kPage);
        PendingCardStack *stack = dock()->cardStack();
        QVERIFY(stack);
        QList<QPointer<QWidget>> first;
        for (QWidget *card : dock()->cards())
            first << card;
        QCOMPARE(first.size(), kPage);
        auto *more = stack->findChild<QAbstractButton *>(u"pending-cards-more"_s);
        QVERIFY(more && more->isHidden());
        verifyTranscriptInView();
        const int tenWidgets = test::widgetCensus(dock()).widgets;
        const int tenHeight = dock()->height();

        for (int i = kPage + 1; i <= 1000; ++i)
            m_app.world->pushApprovalRequested(u"a-"_s + QString::number(i), approval(i));
        waitForApprovals(1000);
        QTRY_VERIFY(more->isVisible());
        QCOMPARE(more->text(), u"显示更多（还有 990 项）"_s);
        QCOMPARE(more->accessibleName(), more->text());
        QCOMPARE(stack->waitingCount(), 1000);
        // The same card widgets as before, and not one widget more.
        QCOMPARE(dock()->cards().size(), kPage);
        for (qsizetype i = 0; i < first.size(); ++i)
            QVERIFY(first[i] && dock()->cards()[i] == first[i]);
        QTRY_COMPARE(test::widgetCensus(dock()).widgets, tenWidgets);
        QCOMPARE(dock()->height(), tenHeight);
        verifyTranscriptInView();
        // Every card readable: as tall as it asks to be at its width.
        for (QWidget *card : dock()->cards())
            QVERIFY(card->height() >= card->heightForWidth(card->width()));
        // The stack scrolls the page.
        QVERIFY(stack->verticalScrollBar()->maximum() > 0);

        // An answer takes its own card away; the next waiting one comes in under the others.
        QTest::mouseClick(first[0]->findChild<QAbstractButton *>(u"approval-allow"_s), Qt::LeftButton);
        QTRY_COMPARE(m_app.store->interactions()->pendingApprovals().size(), size_t(999));
        QTRY_VERIFY(!first[0]);
        QTRY_COMPARE(more->text(), u"显示更多（还有 989 项）"_s);
        const QList<QWidget *> after = dock()->cards();
        QCOMPARE(after.size(), kPage);
        for (qsizetype i = 1; i < first.size(); ++i)
            QCOMPARE(after[i - 1], first[i].data());
        QCOMPARE(qobject_cast<ApprovalCard *>(after.last())->approval().approvalId, u"ap-11"_s);

        // "显示更多" from the keyboard: the next page, the focus on the first card added.
        more->setFocus(Qt::TabFocusReason);
        QTest::keyClick(more, Qt::Key_Space);
        QTRY_COMPARE(dock()->cards().size(), 2 * kPage);
        QWidget *firstNew = dock()->cards().at(kPage);
        QVERIFY(firstNew->isAncestorOf(QApplication::focusWidget()));
        QTRY_VERIFY(globalRect(stack->viewport()).intersects(globalRect(firstNew)));
        QCOMPARE(more->text(), u"显示更多（还有 979 项）"_s);
        verifyTranscriptInView();
        QCOMPARE(test::accessibilityProblems(dock()), QStringList());
    }

    // clang-format off
    void approvalReasonIsWhole_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("scrolls");
        QTest::newRow("one line") << u"运行 rm -rf build"_s << false;
        QStringList lines;
        for (int i = 1; i <= 40; ++i)
            lines << u"第 %1 行：删除 build/ 下的中间文件，保留配置。"_s.arg(i);
        QTest::newRow("forty lines") << lines.join(u'\n') << true;
        QTest::newRow("100,000 characters") << QString(100000, u'原') << true;
    }
    // clang-format on

    // The reason is shown whole: in a few lines that scroll where it is longer, the end of it
    // reachable; a text of any size through the view that lays out only what is in sight.
    void approvalReasonIsWhole()
    {
        QFETCH(QString, reason);
        QFETCH(bool, scrolls);
        openSession(QSize(1024, 700));
        if (QTest::currentTestFailed())
            return;
        m_app.world->pushApprovalRequested(u"a-1"_s, approval(1, reason));
        waitForApprovals(1);
        auto *card = qobject_cast<ApprovalCard *>(dock()->cards().value(0));
        QVERIFY(card);
        QCOMPARE(card->reasonText(), reason);
        auto *area = card->findChild<FittedScrollArea *>(u"approval-reason"_s);
        QVERIFY(area && area->isVisible());
        QTRY_VERIFY(area->height() > 0);
        QScrollBar *bar = area->verticalScrollBar();
        QCOMPARE(bar->maximum() > 0, scrolls);
        if (scrolls) {
            // The last line is reached by scrolling the reason.
            bar->setValue(bar->maximum());
            QVERIFY(area->widget()->height() - bar->value() <= area->viewport()->height());
        }
        if (LongTextView::isLong(reason))
            QVERIFY(area->findChild<LongTextView *>());
        QVERIFY(test::widgetCensus(card).longestText <= LongTextView::kLongText);
        verifyTranscriptInView();
    }
};

NBD_GUI_TEST_MAIN(tst_WaitingCards)
#include "tst_waitingcards.moc"
