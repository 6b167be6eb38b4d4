// The question and approval cards, clicked and typed into, against a store connected to the
// simulated host.
#include "AccessibilityWalk.h"
#include "ShownWindow.h"
#include "AppModelTestSupport.h"
#include "GuiTestMain.h"
#include "TypeText.h"
#include "UI/Shared/ComposerControls.h"
#include "Store/Interactions.h"
#include "UI/Composer/PendingCardStack.h"
#include "UI/Composer/QuestionViews.h"
#include "UI/Shared/MarkdownText.h"
#include "UI/Shared/PagedColumn.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/Theme.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLabel>
#include <QTextDocument>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <random>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

namespace {

// Builds one question of a request. The id is embedded in its text ("问题 <id>？"), and each label
// becomes an option whose description is the label plus " 的说明". A header is added only when one is
// given. For example, question("a", {"A1", "A2"}) has two options and multiSelect false.
JSONValue question(const QString &id, QStringList labels, bool multi = false, std::optional<QString> header = {})
{
    JSONValue::Elements options;
    for (const QString &label : labels)
        options.push_back(JSONValue::object({{u"label"_s, label}, {u"description"_s, label + u" 的说明"_s}}));
    JSONValue q = JSONValue::object({{u"id"_s, id},
                                     {u"question"_s, u"问题 "_s + id + u"？"_s},
                                     {u"options"_s, JSONValue::array(std::move(options))},
                                     {u"multiSelect"_s, multi}});
    // with() returns a new value rather than changing q, hence the assignment.
    if (header)
        q = q.with(u"header"_s, *header);
    return q;
}

} // namespace

// Each test gets a harness with the single session s1. m_window holds the window the current card
// sits in; cleanup destroys it before the harness so no card outlives the store whose interactions
// it was given.
class tst_QuestionCards : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::StoreHarness> m_h;
    // Replaced by every call to show, which destroys the previous window and its card.
    std::unique_ptr<QWidget> m_window;

    // Pushes a question request for s1, waits until the store lists it under rpcId, and returns
    // the store's copy so the card gets exactly what the store holds. The QTRY_VERIFY is wrapped
    // in a lambda because the macro returns on failure. If the request never arrives, the function
    // returns an empty PendingQuestion.
    PendingQuestion ask(const QString &rpcId, JSONValue::Elements questions)
    {
        m_h->world.pushQuestionRequested(rpcId,
                                         JSONValue::object({{u"sessionId"_s, u"s1"_s},
                                                            {u"questions"_s, JSONValue::array(std::move(questions))}}));
        [&] {
            QTRY_VERIFY(std::any_of(m_h->store->interactions()->pendingQuestions().begin(),
                                    m_h->store->interactions()->pendingQuestions().end(),
                                    [&](const PendingQuestion &q) { return q.rpcId == rpcId; }));
        }();
        for (const PendingQuestion &q : m_h->store->interactions()->pendingQuestions()) {
            if (q.rpcId == rpcId)
                return q;
        }
        return {};
    }

    // Puts the card in a new 760×640 window, above a stretch so it keeps its natural height at the
    // top, and waits until the window is exposed. The window owns the card, so the returned
    // pointer is valid only until the next show or cleanup.
    template<class Card, class Record>
    Card *show(Record record)
    {
        m_window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(m_window.get());
        auto *card = new Card(m_h->store->interactions(), std::move(record), m_window.get());
        layout->addWidget(card);
        layout->addStretch(1);
        m_window->resize(760, 640);
        m_window->show();
        [&] { QVERIFY(QTest::qWaitForWindowExposed(m_window.get())); }();
        return card;
    }

    // Only rows that are not hidden are returned. Options beyond the paged-in count stay hidden,
    // so with 45 options this first returns 30.
    QList<QuestionOptionRow *> rows(QWidget *card) const
    {
        QList<QuestionOptionRow *> visible;
        for (QuestionOptionRow *row : card->findChildren<QuestionOptionRow *>(u"question-option"_s)) {
            if (!row->isHidden())
                visible << row;
        }
        return visible;
    }

    // Compares against displayLabel, which leaves out the "(Recommended)" suffix: the option "缓存
    // (Recommended)" is found as "缓存". Returns null for a row that is hidden or absent.
    QuestionOptionRow *row(QWidget *card, const QString &display) const
    {
        for (QuestionOptionRow *r : rows(card)) {
            if (r->displayLabel() == display)
                return r;
        }
        return nullptr;
    }

    // Reads the page counter, shown as "<page> / <count>", for example "2 / 3".
    QString counter(QWidget *card) const { return card->findChild<QLabel *>(u"question-counter"_s)->text(); }
    QAbstractButton *primary(QWidget *card) const { return card->findChild<QAbstractButton *>(u"question-primary"_s); }

    // The value of the last answer the host received.
    JSONValue lastAnswer() const
    {
        const auto answers = m_h->world.answers();
        return answers.isEmpty() ? JSONValue() : answers.last().result;
    }

    // Turns the last answer into one entry per question: "id:selected,…", with "+custom" appended
    // when typed text was sent. For example, selected 乙 with custom "另外" gives "m:乙+另外", and a
    // skipped question gives "b:". An answer without value.answer.answers, such as a cancellation,
    // gives an empty list.
    QStringList answerSummary() const
    {
        QStringList out;
        const JSONValue *value = lastAnswer().find(u"value");
        const JSONValue *answer = value ? value->find(u"answer") : nullptr;
        const JSONValue *list = answer ? answer->find(u"answers") : nullptr;
        if (!list)
            return out;
        for (const JSONValue &a : list->elements()) {
            QStringList selected;
            for (const JSONValue &s : a.find(u"selected")->elements())
                selected << s.string().value_or(QString());
            const JSONValue *custom = a.find(u"custom");
            out << a.find(u"id")->string().value_or(QString()) + u":"_s + selected.join(u',')
                       + (custom ? u"+"_s + custom->string().value_or(QString()) : QString());
        }
        return out;
    }

    // The card's own state and what the host received since `baseline` answers, as text.
    QString cardState(const QuestionCard *card, qsizetype baseline) const
    {
        const QuestionFlow &flow = card->flow();
        QString out = u"page "_s + QString::number(flow.index());
        for (const PendingQuestion::AskUserQuestion &q : flow.question().questions) {
            const QuestionDraft d = flow.draft(q);
            out += u" | "_s + q.id + u" selected "_s + QStringList(d.selected.begin(), d.selected.end()).join(u',')
                   + u" custom "_s + d.custom + (d.skipped ? u" skipped"_s : QString());
        }
        out += u" feedback "_s + flow.feedback().value_or(QString());
        return out + hostAnswers(baseline);
    }

    // Answers before baseline belong to earlier requests and are left out.
    QString hostAnswers(qsizetype baseline) const
    {
        QString out;
        const auto answers = m_h->world.answers();
        for (qsizetype i = baseline; i < answers.size(); ++i)
            out += u" answer "_s + QString::fromUtf8(answers[i].result.data().value_or(QByteArray()));
        return out;
    }

    // Tab from the card's first control, the names of the controls it reaches in order.
    QStringList tabStops(QWidget *card, QWidget *first, int count)
    {
        first->setFocus(Qt::TabFocusReason);
        QStringList stops{first->objectName()};
        for (int i = 1; i < count; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget *focus = QApplication::focusWidget();
            if (!focus || !card->isAncestorOf(focus))
                break;
            stops << (focus->objectName().isEmpty() ? QString::fromLatin1(focus->metaObject()->className())
                                                    : focus->objectName());
        }
        return stops;
    }

private Q_SLOTS:
    // Each test gets a fresh harness holding only session s1, connected and streaming.
    void init()
    {
        m_h = std::make_unique<test::StoreHarness>();
        m_h->world.addSession(test::session(u"s1"_s, 2000));
        m_h->connectedAndStreaming();
    }

    // The window goes first: its cards hold the store's interactions, which the harness owns.
    void cleanup()
    {
        m_window.reset();
        m_h.reset();
    }

    // Questions and approvals of several sessions in any mix: the stack shows the waiting
    // requests of its own session only, its questions first, in the store's order, a page of
    // cards at a time and never one more, each press of "显示更多" a page more; the cards of a
    // page are made one per event-loop turn, the first at once.
    void cardStackPagesOneSessionsRequests()
    {
        Interactions *interactions = m_h->store->interactions();
        for (quint32 seed = 1; seed <= 16; ++seed) {
            std::mt19937 random(seed);
            const QStringList sessions{u"c%1-a"_s.arg(seed), u"c%1-b"_s.arg(seed), u"c%1-c"_s.arg(seed)};
            // From 0 to 44 requests, so a round can also have none.
            const int requests = int(random() % 45);
            // Questions a third, two thirds or all of them; one to three sessions.
            const quint32 questionShare = 1 + random() % 3;
            const quint32 sessionsUsed = 1 + random() % 3;
            for (int i = 0; i < requests; ++i) {
                const QString session = sessions[int(random() % sessionsUsed)];
                const QString id = u"c%1-r%2"_s.arg(seed).arg(i);
                if (random() % 3 < questionShare) {
                    m_h->world.pushQuestionRequested(id, JSONValue::object(
                                                             {{u"sessionId"_s, session},
                                                              {u"questions"_s,
                                                               JSONValue::array({question(u"q"_s, {u"是"_s})})}}));
                } else {
                    m_h->world.pushApprovalRequested(id, JSONValue::object({{u"sessionId"_s, session},
                                                                            {u"approvalId"_s, id},
                                                                            {u"toolName"_s, u"shell"_s}}));
                }
            }
            // Counts only pending requests of this seed's sessions, since the store still lists
            // those of earlier rounds.
            const auto arrived = [&] {
                qsizetype count = 0;
                for (const PendingQuestion &q : interactions->pendingQuestions())
                    count += sessions.contains(q.sessionId);
                for (const PendingApproval &a : interactions->pendingApprovals())
                    count += sessions.contains(a.sessionId);
                return count;
            };
            QTRY_COMPARE_WITH_TIMEOUT(arrived(), qsizetype(requests), 20000);

            const QString shown = sessions[int(random() % sessionsUsed)];
            // The expected order: the shown session's questions, then its approvals, each in the
            // store's order.
            QStringList waiting;
            for (const PendingQuestion &q : interactions->pendingQuestions())
                if (q.sessionId == shown)
                    waiting << q.id;
            for (const PendingApproval &a : interactions->pendingApprovals())
                if (a.sessionId == shown)
                    waiting << a.id;
            m_window = std::make_unique<QWidget>();
            auto *stack = new PendingCardStack(interactions, 480, 8, m_window.get());
            (new QVBoxLayout(m_window.get()))->addWidget(stack);
            stack->setSessionId(shown);
            const QString where = u"seed %1: %2 of %3 waiting"_s.arg(seed).arg(waiting.size()).arg(requests);
            // A card is made per event-loop turn, the first at once.
            QVERIFY2(stack->cards().size() == std::min<qsizetype>(waiting.size(), 1), qPrintable(where));
            m_window->resize(600, 700);
            m_window->show();
            QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
            auto *more = stack->findChild<QAbstractButton *>(u"pending-cards-more"_s);
            QVERIFY(more);
            // Lists the ids of the cards made so far, in their order in the stack.
            const auto made = [&] {
                QStringList cards;
                for (QWidget *card : stack->cards()) {
                    if (auto *approval = qobject_cast<ApprovalCard *>(card))
                        cards << approval->approval().id;
                    else
                        cards << qobject_cast<QuestionCard *>(card)->flow().question().id;
                }
                return cards;
            };
            // For each page count, shownCount is how many cards should exist. For example, with 25
            // waiting and pages of kCardsPerPage it grows a page per press until it reaches 25.
            for (qsizetype pages = 1;; ++pages) {
                const qsizetype shownCount = std::min(waiting.size(), pages * PendingCardStack::kCardsPerPage);
                // QTRY because the remaining cards of a page appear over later event-loop turns.
                QTRY_VERIFY2(made() == waiting.mid(0, shownCount), qPrintable(where + u": "_s + made().join(u',')));
                QVERIFY2(stack->waitingCount() == waiting.size(), qPrintable(where));
                // The "more" control shows only while requests lie beyond the cards made so far.
                QVERIFY2(more->isVisible() == (shownCount < waiting.size()), qPrintable(where));
                if (shownCount == waiting.size())
                    break;
                // Its text comes from PagedColumn::moreText with the number not yet shown.
                QVERIFY2(more->text() == PagedColumn::moreText(waiting.size() - shownCount), qPrintable(where));
                QTest::mouseClick(more, Qt::LeftButton);
                // The next page's first card at once, the others in turns after it; the control
                // names only the requests beyond that page meanwhile.
                QVERIFY2(made() == waiting.mid(0, shownCount + 1), qPrintable(where + u": "_s + made().join(u',')));
                const qsizetype next = std::min(waiting.size(), shownCount + PendingCardStack::kCardsPerPage);
                // Meanwhile the control's visibility already reflects the page being filled, so it
                // hides when that page reaches the end.
                QVERIFY2(more->isVisible() == (next < waiting.size()), qPrintable(where));
            }
            m_window.reset();
        }
    }

    // A single question with one option marked recommended. The shown label drops the
    // "(Recommended)" suffix and the accessible name adds "推荐", but the answer sends the label as
    // the host gave it.
    void oneSingleChoiceQuestion()
    {
        auto *card = show<QuestionCard>(
            ask(u"r1"_s, {question(u"q1"_s, {u"缓存 (Recommended)"_s, u"不缓存"_s}, false, u"存储"_s)}));
        QCOMPARE(card->findChild<QLabel *>(u"question-header"_s)->text(), u"存储"_s);
        QCOMPARE(card->findChild<QLabel *>(u"question-text"_s)->text(), u"问题 q1？"_s);
        QCOMPARE(counter(card), u"1 / 1"_s);
        QCOMPARE(rows(card).size(), 2);
        QuestionOptionRow *recommended = row(card, u"缓存"_s);
        QVERIFY(recommended && recommended->isRecommended());
        QCOMPARE(recommended->accessibleName(), u"缓存 推荐"_s);
        QCOMPARE(primary(card)->text(), u"提交"_s);
        // Submit stays disabled until an option is chosen.
        QVERIFY(!primary(card)->isEnabled());
        test::requireAccessible(m_window.get());

        // With one question there is no page to move to, so the counter stays at "1 / 1" and
        // submit becomes enabled.
        QTest::mouseClick(recommended, Qt::LeftButton);
        QTRY_VERIFY(row(card, u"缓存"_s)->isChecked());
        QCOMPARE(counter(card), u"1 / 1"_s);
        QVERIFY(primary(card)->isEnabled());
        QTest::mouseClick(primary(card), Qt::LeftButton);
        QTRY_COMPARE(answerSummary(), QStringList{u"q1:缓存 (Recommended)"_s});
        // Answering removes the request from the store's pending list.
        QTRY_VERIFY(m_h->store->interactions()->pendingQuestions().empty());
    }

    // Many options come a page at a time: one from a later page is chosen and sent like any.
    void manyOptionsComeAPageAtATime()
    {
        QStringList labels;
        for (int i = 1; i <= 45; ++i)
            labels << u"选项 %1"_s.arg(i);
        auto *card = show<QuestionCard>(ask(u"r1"_s, {question(u"q1"_s, labels)}));
        QCOMPARE(rows(card).size(), 30);
        auto *more = card->findChild<QAbstractButton *>(u"show-more"_s);
        QVERIFY(more && more->isVisible());
        QCOMPARE(more->text(), u"显示更多（还有 15 项）"_s);
        test::requireAccessible(m_window.get());
        QTest::mouseClick(more, Qt::LeftButton);
        // One press shows the last 15 rows and hides the control.
        QTRY_COMPARE(rows(card).size(), 45);
        QVERIFY(!more->isVisible());
        QuestionOptionRow *late = row(card, u"选项 40"_s);
        QVERIFY(late);
        QTest::mouseClick(late, Qt::LeftButton);
        QTRY_VERIFY(row(card, u"选项 40"_s) && row(card, u"选项 40"_s)->isChecked());
        QTest::mouseClick(primary(card), Qt::LeftButton);
        // The answer names the chosen option, wherever its row was paged in.
        QTRY_COMPARE(answerSummary(), QStringList{u"q1:选项 40"_s});
    }

    // On a single-choice page that is not the last, choosing an option moves to the next page.
    // Choosing A2 turns "1 / 3" into "2 / 3".
    void threeQuestionsPageAndMoveOn()
    {
        auto *card = show<QuestionCard>(ask(u"r1"_s, {question(u"a"_s, {u"A1"_s, u"A2"_s}), question(u"b"_s, {u"B1"_s}),
                                                      question(u"c"_s, {u"C1"_s})}));
        auto *previous = card->findChild<QAbstractButton *>(u"question-previous"_s);
        auto *next = card->findChild<QAbstractButton *>(u"question-next"_s);
        QCOMPARE(counter(card), u"1 / 3"_s);
        QVERIFY(!previous->isEnabled());
        QVERIFY(next->isEnabled());
        QCOMPARE(primary(card)->text(), u"下一题"_s);
        QTest::mouseClick(row(card, u"A2"_s), Qt::LeftButton);
        QTRY_COMPARE(counter(card), u"2 / 3"_s);
        QVERIFY(previous->isEnabled());
        // Paging never checks answers.
        QTest::mouseClick(next, Qt::LeftButton);
        QCOMPARE(counter(card), u"3 / 3"_s);
        QVERIFY(!next->isEnabled());
        // On the last page the primary button reads "提交" instead of "下一题".
        QCOMPARE(primary(card)->text(), u"提交"_s);
        QTest::mouseClick(row(card, u"C1"_s), Qt::LeftButton);
        QTRY_VERIFY(row(card, u"C1"_s)->isChecked());
        QCOMPARE(counter(card), u"3 / 3"_s);
        // Submitting with the second question open shows it with its message.
        QTest::mouseClick(primary(card), Qt::LeftButton);
        QTRY_COMPARE(counter(card), u"2 / 3"_s);
        auto *feedback = card->findChild<QLabel *>(u"question-feedback"_s);
        QVERIFY(feedback->isVisible());
        QCOMPARE(feedback->text(), u"请完成或跳过这道题"_s);
        // Skipping b moves to page 3 and clears the message.
        QTest::mouseClick(card->findChild<QAbstractButton *>(u"question-skip"_s), Qt::LeftButton);
        QCOMPARE(counter(card), u"3 / 3"_s);
        QVERIFY(!feedback->isVisible());
        QTest::mouseClick(primary(card), Qt::LeftButton);
        // The skipped question is sent with nothing selected, which gives "b:".
        QTRY_COMPARE(answerSummary(), (QStringList{u"a:A2"_s, u"b:"_s, u"c:C1"_s}));
    }

    // In a multi-choice question, ticking options leaves the typed text in place, and the field
    // keeps its spaces as typed.
    void multiChoiceTogglesAndKeepsTheTypedAnswer()
    {
        auto *card = show<QuestionCard>(ask(u"r1"_s, {question(u"m"_s, {u"甲"_s, u"乙"_s}, true)}));
        QLineEdit *custom = card->findChild<QLineEdit *>(u"question-custom"_s);
        QTest::mouseClick(custom, Qt::LeftButton);
        test::typeText(custom, u"  另外 "_s);
        QTest::mouseClick(row(card, u"甲"_s), Qt::LeftButton);
        QTest::mouseClick(row(card, u"乙"_s), Qt::LeftButton);
        // Pressing 甲 a second time unticks it, so only 乙 stays chosen.
        QTest::mouseClick(row(card, u"甲"_s), Qt::LeftButton);
        QTRY_VERIFY(!row(card, u"甲"_s)->isChecked());
        QVERIFY(row(card, u"乙"_s)->isChecked());
        QCOMPARE(custom->text(), u"  另外 "_s);
        test::requireAccessible(m_window.get());
        QTest::mouseClick(primary(card), Qt::LeftButton);
        // The answer carries 乙 plus the typed text with its outer spaces trimmed: "另外".
        QTRY_COMPARE(answerSummary(), QStringList{u"m:乙+另外"_s});
    }

    // Text made only of spaces does not count as an answer.
    void blankTypedTextIsNoAnswer()
    {
        auto *card =
            show<QuestionCard>(ask(u"r1"_s, {question(u"s"_s, {u"是"_s, u"否"_s}), question(u"t"_s, {u"好"_s})}));
        QLineEdit *custom = card->findChild<QLineEdit *>(u"question-custom"_s);
        // Choosing 是 moves to page 2; Previous returns to page 1 to type.
        QTest::mouseClick(row(card, u"是"_s), Qt::LeftButton);
        QTRY_COMPARE(counter(card), u"2 / 2"_s);
        QTest::mouseClick(card->findChild<QAbstractButton *>(u"question-previous"_s), Qt::LeftButton);
        // Typing on a single-choice question drops the chosen option.
        QTest::mouseClick(custom, Qt::LeftButton);
        // On a single-choice question, typing drops the chosen option. Spaces alone leave nothing
        // to submit, so the primary button is disabled.
        test::typeText(custom, u"   "_s);
        QVERIFY(!row(card, u"是"_s)->isChecked());
        QVERIFY(!primary(card)->isEnabled());
        // Return with only spaces shows the "choose or type" message and stays on page 1.
        QTest::keyClick(custom, Qt::Key_Return);
        auto *feedback = card->findChild<QLabel *>(u"question-feedback"_s);
        QVERIFY(feedback->isVisible());
        QCOMPARE(feedback->text(), u"请选择一个选项或输入答案"_s);
        QCOMPARE(counter(card), u"1 / 2"_s);
        // Text set through the field's accessible interface is an answer as typed text is.
        QAccessible::queryAccessibleInterface(custom)->setText(QAccessible::Value, u"也许"_s);
        QVERIFY(!feedback->isVisible());
        QVERIFY(primary(card)->isEnabled());
        // Return with real text moves to page 2.
        QTest::keyClick(custom, Qt::Key_Return);
        QCOMPARE(counter(card), u"2 / 2"_s);
        // The last page skipped: everything answered or skipped, so it submits.
        QTest::mouseClick(card->findChild<QAbstractButton *>(u"question-skip"_s), Qt::LeftButton);
        QTRY_COMPARE(answerSummary(), (QStringList{u"s:+也许"_s, u"t:"_s}));
    }

    // Close cancels every question of the set at once. The host gets ok false with the error code
    // "cancelled", and the request leaves the store.
    void closeCancelsTheWholeSet()
    {
        auto *card = show<QuestionCard>(ask(u"r1"_s, {question(u"a"_s, {u"A"_s}), question(u"b"_s, {u"B"_s})}));
        QTest::mouseClick(card->findChild<QAbstractButton *>(u"question-cancel"_s), Qt::LeftButton);
        QTRY_VERIFY(m_h->store->interactions()->pendingQuestions().empty());
        const JSONValue result = lastAnswer();
        QCOMPARE(result.find(u"ok")->boolean(), std::optional<bool>(false));
        QCOMPARE(result.find(u"error")->find(u"code")->string(), std::optional<QString>(u"cancelled"_s));
    }

    // An answer the host did not take leaves the card as it was, its choices kept, and says
    // so; skipping the last question again sends it.
    void undeliveredAnswerKeepsTheCard()
    {
        const PendingQuestion asked = ask(u"r1"_s, {question(u"a"_s, {u"A"_s, u"B"_s}), question(u"b"_s, {u"C"_s})});
        auto *card = show<QuestionCard>(asked);
        QTest::mouseClick(row(card, u"B"_s), Qt::LeftButton);
        QTRY_COMPARE(counter(card), u"2 / 2"_s);
        // Only the next "respond" call fails, with HTTP status 500.
        m_h->host.failNext(u"respond"_s, sim::Reply::status(500));
        auto *skip = card->findChild<QAbstractButton *>(u"question-skip"_s);
        QTest::mouseClick(skip, Qt::LeftButton);
        QTRY_VERIFY(m_h->store->errors()->transientError().has_value());
        QVERIFY2(m_h->store->errors()->transientError()->startsWith(u"回答未送达："_s),
                 qPrintable(*m_h->store->errors()->transientError()));
        // After the failure the store still lists the same request unchanged, and the host has
        // recorded no answer.
        QCOMPARE(m_h->store->interactions()->pendingQuestions(), std::vector<PendingQuestion>{asked});
        QVERIFY(m_h->world.answers().isEmpty());
        QVERIFY(card->isVisible());
        QTest::mouseClick(card->findChild<QAbstractButton *>(u"question-previous"_s), Qt::LeftButton);
        QCOMPARE(counter(card), u"1 / 2"_s);
        // The earlier choice survives the failure.
        QVERIFY(row(card, u"B"_s)->isChecked());

        // On page 1 of 2 the primary button is "下一题", so this returns to the last page rather than
        // sending.
        QTest::mouseClick(primary(card), Qt::LeftButton);
        QTRY_COMPARE(counter(card), u"2 / 2"_s);
        QTest::mouseClick(skip, Qt::LeftButton);
        // The second attempt is delivered with both answers, and the request leaves the store.
        QTRY_COMPARE(answerSummary(), (QStringList{u"a:B"_s, u"b:"_s}));
        QTRY_VERIFY(m_h->store->interactions()->pendingQuestions().empty());
    }

    // An empty set has no rows, so there is nothing to choose and submit is enabled at once.
    void anEmptySetAndAnotherRequest()
    {
        // The store lists no empty set; a card can still be given one.
        PendingQuestion empty;
        empty.id = empty.rpcId = u"r0"_s;
        empty.sessionId = u"s1"_s;
        auto *card = show<QuestionCard>(empty);
        QVERIFY(rows(card).isEmpty());
        QVERIFY(primary(card)->isEnabled());
        test::requireAccessible(m_window.get());

        const PendingQuestion three =
            ask(u"r1"_s, {question(u"a"_s, {u"A"_s}), question(u"b"_s, {u"B"_s}), question(u"c"_s, {u"C"_s})});
        // setQuestion replaces the card's request. The counter now reflects three questions.
        card->setQuestion(three);
        QCOMPARE(counter(card), u"1 / 3"_s);
        // Each choice on a single-choice page that is not the last moves on: two choices reach "3
        // / 3".
        QTest::mouseClick(row(card, u"A"_s), Qt::LeftButton);
        QTest::mouseClick(row(card, u"B"_s), Qt::LeftButton);
        QTRY_COMPARE(counter(card), u"3 / 3"_s);
        // Another, shorter request starts from its first question with nothing chosen.
        const PendingQuestion one = ask(u"r2"_s, {question(u"a"_s, {u"A"_s})});
        // A new request resets the page and the drafts: A, chosen under r1, is not chosen here.
        card->setQuestion(one);
        QCOMPARE(counter(card), u"1 / 1"_s);
        QVERIFY(!row(card, u"A"_s)->isChecked());
        // Back to the empty set, submitting sends one answer addressed to r0 with an empty answer
        // list.
        card->setQuestion(empty);
        QTest::mouseClick(primary(card), Qt::LeftButton);
        QTRY_COMPARE(m_h->world.answers().size(), 1);
        QCOMPARE(m_h->world.answers().first().rpcId, u"r0"_s);
        QCOMPARE(answerSummary(), QStringList{});
    }

    // Two approvals for s1: the first with a reason and the second without one.
    void approvalCardAnswersOnceOrRejects()
    {
        m_h->world.pushApprovalRequested(u"a1"_s, JSONValue::object({{u"sessionId"_s, u"s1"_s},
                                                                     {u"approvalId"_s, u"ap-1"_s},
                                                                     {u"toolName"_s, u"shell"_s},
                                                                     {u"reason"_s, u"运行 rm -rf build"_s}}));
        m_h->world.pushApprovalRequested(u"a2"_s, JSONValue::object({{u"sessionId"_s, u"s1"_s},
                                                                     {u"approvalId"_s, u"ap-2"_s},
                                                                     {u"toolName"_s, u"write_file"_s}}));
        QTRY_COMPARE(m_h->store->interactions()->pendingApprovals().size(), size_t(2));
        auto *card = show<ApprovalCard>(m_h->store->interactions()->pendingApprovals()[0]);
        // The tool name sits between U+2068 and U+2069, the Unicode first-strong-isolate and
        // pop-directional-isolate marks, so its text direction cannot leak into the title around
        // it.
        QCOMPARE(card->findChild<ElidedLabel *>(u"approval-title"_s)->text(),
                 u"工具「\u2068shell\u2069」请求执行许可"_s);
        // The reason area is shown because this approval carries a reason.
        auto *reason = card->findChild<QWidget *>(u"approval-reason"_s);
        QVERIFY(reason->isVisible());
        QCOMPARE(card->reasonText(), u"运行 rm -rf build"_s);
        test::requireAccessible(m_window.get());
        // Allow sends outcome "allowed-once" with the approval's own approvalId, and the approval
        // leaves the store.
        QTest::mouseClick(card->findChild<QAbstractButton *>(u"approval-allow"_s), Qt::LeftButton);
        QTRY_COMPARE(m_h->store->interactions()->pendingApprovals().size(), size_t(1));
        QCOMPARE(lastAnswer().find(u"value")->find(u"outcome")->string(), std::optional<QString>(u"allowed-once"_s));
        QCOMPARE(lastAnswer().find(u"value")->find(u"approvalId")->string(), std::optional<QString>(u"ap-1"_s));

        // The same card is reused for the second approval. It has no reason, so the reason area
        // hides.
        card->setApproval(m_h->store->interactions()->pendingApprovals()[0]);
        QVERIFY(!reason->isVisible());
        // Reject sends outcome "rejected"; no approval is left.
        QTest::mouseClick(card->findChild<QAbstractButton *>(u"approval-reject"_s), Qt::LeftButton);
        QTRY_VERIFY(m_h->store->interactions()->pendingApprovals().empty());
        QCOMPARE(lastAnswer().find(u"value")->find(u"outcome")->string(), std::optional<QString>(u"rejected"_s));
    }

    // Options of a single question are radio buttons, of a set to tick check boxes. A tick
    // that comes from the accessibility action or from code is recorded as a choice; a radio
    // button cannot be unticked, and ticking another moves the choice.
    void optionsAreRadioButtonsOrCheckBoxes()
    {
        const PendingQuestion single = ask(u"r1"_s, {question(u"q1"_s, {u"甲"_s, u"乙"_s, u"丙 (Recommended)"_s})});
        auto *card = show<QuestionCard>(single);
        QList<QuestionOptionRow *> options = rows(card);
        QCOMPARE(options.size(), 3);
        for (QuestionOptionRow *option : options) {
            // Every option of a single-choice question is a checkable radio button that starts
            // unticked.
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(option);
            QCOMPARE(iface->role(), QAccessible::RadioButton);
            QVERIFY(iface->state().checkable);
            QVERIFY(!iface->state().checked);
        }
        QCOMPARE(QAccessible::queryAccessibleInterface(options[2])->text(QAccessible::Name), u"丙 推荐"_s);
        QVERIFY(!primary(card)->isEnabled());

        QAccessibleInterface *second = QAccessible::queryAccessibleInterface(row(card, u"乙"_s));
        // The press action ticks 乙 and records it as the only selection, which enables submit.
        second->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QVERIFY(second->state().checked);
        QCOMPARE(card->flow().draft(*card->flow().current()).selected, std::vector<QString>{u"乙"_s});
        QVERIFY(primary(card)->isEnabled());

        // Ticking 丙 from code moves the choice and unticks 乙. The draft keeps the full label with
        // its suffix.
        row(card, u"丙"_s)->setChecked(true);
        QCOMPARE(card->flow().draft(*card->flow().current()).selected, std::vector<QString>{u"丙 (Recommended)"_s});
        QVERIFY(!row(card, u"乙"_s)->isChecked());
        QVERIFY(!second->state().checked);
        // Unticking a radio button from code is ignored: 丙 stays ticked and stays chosen.
        row(card, u"丙"_s)->setChecked(false);
        QVERIFY(row(card, u"丙"_s)->isChecked());
        QCOMPARE(card->flow().draft(*card->flow().current()).selected, std::vector<QString>{u"丙 (Recommended)"_s});

        // Return on the focused submit button answers, as its click does.
        primary(card)->setFocus(Qt::TabFocusReason);
        QTest::keyClick(primary(card), Qt::Key_Return);
        QTRY_COMPARE(answerSummary(), QStringList{u"q1:丙 (Recommended)"_s});

        // A multi-choice question uses check boxes. The draft lists the ticks in the order they
        // were made: 三, then 一.
        const PendingQuestion multi = ask(u"r2"_s, {question(u"m1"_s, {u"一"_s, u"二"_s, u"三"_s}, true)});
        card = show<QuestionCard>(multi);
        for (QuestionOptionRow *option : rows(card))
            QCOMPARE(QAccessible::queryAccessibleInterface(option)->role(), QAccessible::CheckBox);
        row(card, u"三"_s)->toggle();
        QAccessible::queryAccessibleInterface(row(card, u"一"_s))
            ->actionInterface()
            ->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(card->flow().draft(*card->flow().current()).selected, (std::vector<QString>{u"三"_s, u"一"_s}));
        QVERIFY(QAccessible::queryAccessibleInterface(row(card, u"三"_s))->state().checked);
        // Unticking both options, one from code and one by toggle, empties the draft and disables
        // submit again.
        row(card, u"三"_s)->setChecked(false);
        row(card, u"一"_s)->toggle();
        QVERIFY(card->flow().draft(*card->flow().current()).selected.empty());
        QVERIFY(!primary(card)->isEnabled());
        // Space on a focused option ticks it.
        row(card, u"二"_s)->setFocus(Qt::TabFocusReason);
        QTest::keyClick(row(card, u"二"_s), Qt::Key_Space);
        QCOMPARE(card->flow().draft(*card->flow().current()).selected, std::vector<QString>{u"二"_s});
        test::requireAccessible(m_window.get());
    }

    // The chosen answer shows without the focus, in the accent colour, and the keyboard focus
    // is a ring of its own: neither looks like the other, nor like an idle option.
    void chosenAndFocusedOptionsLookApart()
    {
        auto *card = show<QuestionCard>(ask(u"r1"_s, {question(u"q1"_s, {u"甲"_s, u"乙"_s, u"丙"_s})}));
        QuestionOptionRow *focused = row(card, u"甲"_s);
        QuestionOptionRow *chosen = row(card, u"乙"_s);
        QuestionOptionRow *idle = row(card, u"丙"_s);
        QTest::mouseClick(chosen, Qt::LeftButton);
        focused->setFocus(Qt::TabFocusReason);
        // The pointer is moved away so no row is drawn in its hover state.
        QTest::mouseMove(m_window.get(), QPoint(1, 1)); // no option under the pointer
        QTRY_VERIFY(focused->hasFocus() && !chosen->hasFocus() && !chosen->underMouse());
        QVERIFY(chosen->isChecked() && !focused->isChecked());
        QAccessibleInterface *chosenInterface = QAccessible::queryAccessibleInterface(chosen);
        QAccessibleInterface *focusedInterface = QAccessible::queryAccessibleInterface(focused);
        QVERIFY(chosenInterface->state().checked && !chosenInterface->state().focused);
        QVERIFY(!focusedInterface->state().checked && focusedInterface->state().focused);

        // Inside the row right of its text, and on its edge.
        const auto look = [](QuestionOptionRow *option) {
            const QImage image = option->grab().toImage();
            return std::pair{image.pixelColor(image.width() - 16, image.height() / 2),
                             image.pixelColor(image.width() / 2, 1)};
        };
        const auto [chosenInside, chosenEdge] = look(chosen);
        const auto [focusedInside, focusedEdge] = look(focused);
        const auto [idleInside, idleEdge] = look(idle);
        // The chosen fill differs from both the focused and the idle fill, and the focus edge
        // differs from both the idle and the chosen edge.
        QVERIFY(chosenInside != focusedInside);
        QVERIFY(chosenInside != idleInside);
        QVERIFY(focusedEdge != idleEdge);
        QVERIFY(focusedEdge != chosenEdge);
        // The choice is in the accent colour, not a grey.
        QVERIFY(chosenInside.hueF() >= 0 && std::abs(chosenInside.hueF() - Theme::brand().hueF()) < 0.05);
    }

    // Tab goes through the card from top to bottom: close, the options, the typed answer,
    // then the footer, on every page.
    void tabFollowsTheCardTopToBottom()
    {
        JSONValue first = question(u"q1"_s, {u"甲"_s, u"乙"_s}).with(u"detail"_s, u"见 [说明](https://example.org)"_s);
        const PendingQuestion asked = ask(u"r1"_s, {first, question(u"q2"_s, {u"丙"_s, u"丁"_s, u"戊"_s})});
        auto *card = show<QuestionCard>(asked);
        QWidget *close = card->findChild<QWidget *>(u"question-cancel"_s);
        const QStringList expectedFirst = {u"question-cancel"_s, u"question-body"_s,   u"question-option"_s,
                                           u"question-option"_s, u"question-custom"_s, u"question-next"_s,
                                           u"question-skip"_s,   u"question-cancel"_s};
        // Twelve presses cover a full pass round the card. Both expected lists end where focus
        // wraps back to close.
        QStringList stops = tabStops(card, close, 12);
        stops.removeAll(u"markdown-blocks"_s); // the detail's text takes focus for its link
        QCOMPARE(stops.mid(0, expectedFirst.size()), expectedFirst);
        // On page 2 the disabled Next drops out of the tab order, and Previous takes a place in
        // it.
        QTest::mouseClick(card->findChild<QAbstractButton *>(u"question-skip"_s), Qt::LeftButton);
        QCOMPARE(counter(card), u"2 / 2"_s);
        const QStringList expectedSecond = {u"question-cancel"_s,   u"question-body"_s,   u"question-option"_s,
                                            u"question-option"_s,   u"question-option"_s, u"question-custom"_s,
                                            u"question-previous"_s, u"question-skip"_s,   u"question-cancel"_s};
        QCOMPARE(tabStops(card, close, 12).mid(0, expectedSecond.size()), expectedSecond);
    }

    // The detail is Markdown drawn as the transcript draws it, smaller and secondary: no
    // marks, a link by its text, host text that looks like HTML shown as written.
    void detailIsRenderedMarkdown()
    {
        JSONValue q = question(u"q1"_s, {u"甲"_s})
                          .with(u"detail"_s, u"**注意**：见 [文档](https://example.org/d) <b>原样</b>\n\n- 一项"_s);
        auto *card = show<QuestionCard>(ask(u"r1"_s, {q}));
        auto *detail = card->findChild<MarkdownText *>(u"question-detail"_s);
        QVERIFY(detail);
        QVERIFY(detail->isVisible());
        auto *blocks = detail->findChild<MarkdownDocumentView *>();
        QVERIFY(blocks);
        // The rendered text keeps "<b>原样</b>" literally and turns the list item into "•" followed
        // by a tab.
        QCOMPARE(blocks->document()->toPlainText(), u"注意：见 文档 <b>原样</b>\n•\t一项"_s);
        // The detail uses the 12-point system font.
        QCOMPARE(blocks->document()->defaultFont().pointSizeF(), Fonts::system(12).pointSizeF());
        test::requireAccessible(m_window.get());

        // The next request has no detail, so the same widget hides.
        card->setQuestion(ask(u"r2"_s, {question(u"q2"_s, {u"乙"_s})}));
        QVERIFY(!detail->isVisible());
    }

    // Every control of the cards does by its accessibility action what its click does: the
    // same choice, page, message, and answer to the host.
    // clang-format off
    void actionsDoWhatClicksDo_data()
    {
        QTest::addColumn<bool>("multi");
        QTest::addColumn<int>("questions");
        QTest::newRow("one single choice") << false << 1;
        QTest::newRow("single choices, two pages") << false << 2;
        QTest::newRow("multiple choice") << true << 1;
    }
    // clang-format on

    void actionsDoWhatClicksDo()
    {
        QFETCH(bool, multi);
        QFETCH(int, questions);
        JSONValue::Elements set;
        for (int i = 0; i < questions; ++i)
            set.push_back(question(u"q"_s + QString::number(i), {u"甲"_s, u"乙"_s, u"丙"_s}, multi));
        QuestionCard *card = nullptr;
        qsizetype baseline = 0;
        int asked = 0;
        test::ActionParityCheck check;
        // A new request each time: the host takes one answer per request.
        check.open = [&]() -> QWidget * {
            card = show<QuestionCard>(ask(u"r"_s + QString::number(++asked), set));
            baseline = m_h->world.answers().size();
            return m_window.get();
        };
        check.state = [&] { return cardState(card, baseline); };
        // Actions may reach the host asynchronously, so the check waits until the host is quiet
        // before reading the state.
        check.async = true;
        check.quiet = [&] { m_h->waitForQuietHost(); };
        const test::ActionParityReport report = test::actionParity(check);
        QVERIFY2(report.problems.isEmpty(), qPrintable(report.problems.join(u'\n')));
        // Close, three options and skip at least (the submit button waits for a choice), and
        // each of them changes something.
        QVERIFY2(report.controls.size() >= 5, qPrintable(report.controls.join(u'\n')));
        QCOMPARE(report.changed, report.controls.size());
    }

    // Both of the approval card's controls must send the same outcome by click and by
    // accessibility action.
    void approvalActionsDoWhatClicksDo()
    {
        qsizetype baseline = 0;
        int asked = 0;
        test::ActionParityCheck check;
        // A new request each time: the host takes one answer per request.
        check.open = [&]() -> QWidget * {
            const QString rpcId = u"a"_s + QString::number(++asked);
            m_h->world.pushApprovalRequested(rpcId, JSONValue::object({{u"sessionId"_s, u"s1"_s},
                                                                       {u"approvalId"_s, u"ap-"_s + rpcId},
                                                                       {u"toolName"_s, u"shell"_s}}));
            std::optional<PendingApproval> approval;
            (void)QTest::qWaitFor([&] {
                for (const PendingApproval &pending : m_h->store->interactions()->pendingApprovals()) {
                    if (pending.rpcId == rpcId)
                        approval = pending;
                }
                return approval.has_value();
            });
            if (!approval)
                return nullptr;
            show<ApprovalCard>(*approval);
            baseline = m_h->world.answers().size();
            return m_window.get();
        };
        // The outcome, without the request's own id.
        check.state = [&] {
            QString answers = hostAnswers(baseline);
            // Each request carries its own approvalId ("ap-a1", "ap-a2", …). Blanking that id lets
            // the states of two different requests compare equal.
            answers.replace(QRegularExpression(u"\"approvalId\":\"[^\"]*\""_s), u"\"approvalId\""_s);
            return answers;
        };
        check.async = true;
        check.quiet = [&] { m_h->waitForQuietHost(); };
        const test::ActionParityReport report = test::actionParity(check);
        QVERIFY2(report.problems.isEmpty(), qPrintable(report.problems.join(u'\n')));
        // Exactly two controls, allow and reject, and both change what the host receives.
        QCOMPARE(report.controls.size(), 2);
        QCOMPARE(report.changed, 2);
    }

    // In a narrow column (the side chat) text wraps: each card grows to show all of it, and
    // the question's body is no taller than its options; an approval's title is one line.
    void narrowCardsShowAllTheirText()
    {
        m_h->world.pushApprovalRequested(u"a1"_s,
                                         JSONValue::object({{u"sessionId"_s, u"s1"_s},
                                                            {u"approvalId"_s, u"ap-1"_s},
                                                            {u"toolName"_s, u"grep"_s},
                                                            {u"reason"_s, u"在整个工作区中替换 notes.md 的引用"_s}}));
        QTRY_COMPARE(m_h->store->interactions()->pendingApprovals().size(), size_t(1));
        const PendingQuestion asked =
            ask(u"r1"_s, {question(u"q1"_s, {u"第一个选项，说明很长很长很长很长很长很长很长很长"_s, u"第二个选项"_s})});

        m_window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(m_window.get());
        auto *questionCard = new QuestionCard(m_h->store->interactions(), asked, m_window.get());
        auto *approvalCard = new ApprovalCard(m_h->store->interactions(),
                                              m_h->store->interactions()->pendingApprovals()[0], m_window.get());
        layout->addWidget(questionCard);
        layout->addWidget(approvalCard);
        layout->addStretch(1);
        // At 340 px wide the text of both cards has to wrap.
        QVERIFY(test::showAt(*m_window, QSize(340, 900)));

        // The approval's title is one line; too narrow for it beside the buttons, the card puts
        // them below, and the title reads whole.
        auto *title = approvalCard->findChild<ElidedLabel *>(u"approval-title"_s);
        QTRY_VERIFY(title->width() > 0);
        // The title is exactly one line high and shows its text whole. Its tooltip, with line
        // breaks removed, is the same text.
        QCOMPARE(title->height(), title->fontMetrics().height());
        QCOMPARE(title->shownText(), ApprovalCard::titleText(u"grep"_s));
        QCOMPARE(title->toolTip().remove(u'\n'), ApprovalCard::titleText(u"grep"_s));
        // Both buttons lie inside the card and start below the bottom of the title.
        for (const char *name : {"approval-reject", "approval-allow"}) {
            const auto *button = approvalCard->findChild<QAbstractButton *>(QString::fromLatin1(name));
            QVERIFY(approvalCard->rect().contains(QRect(button->mapTo(approvalCard, QPoint()), button->size())));
            QVERIFY(button->y() > title->mapTo(approvalCard, QPoint(0, title->height())).y());
        }
        // The card is at least as tall as its height-for-width, so no text is cut off.
        QVERIFY(approvalCard->height() >= approvalCard->heightForWidth(approvalCard->width()));

        auto *body = questionCard->findChild<QScrollArea *>(u"question-body"_s);
        QWidget *content = body->widget();
        // The question body has nothing to scroll. Its height matches what its content's layout
        // needs at the viewport width.
        QTRY_COMPARE(body->verticalScrollBar()->maximum(), 0);
        QCOMPARE(body->height(), content->layout()->totalHeightForWidth(body->viewport()->width()));
        QVERIFY(questionCard->height() >= questionCard->heightForWidth(questionCard->width()));
        test::requireAccessible(m_window.get());
    }
};

NBD_GUI_TEST_MAIN(tst_QuestionCards)
#include "tst_questioncards.moc"
