// The side chat: which bubbles show, and its three states driven by clicks and keys.
#include "AccessibilityWalk.h"
#include "ShownWindow.h"
#include "AppModelTestSupport.h"
#include "GuiTestMain.h"

#include "Session/SessionModel.h"
#include "Store/AppModel.h"
#include "UI/Composer/PendingCardStack.h"
#include "UI/Composer/QuestionViews.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Tools/WorkspaceSideChatView.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStackedLayout>
#include <QTemporaryDir>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;
using Role = SideMessage::Role;

namespace {

// Builds a user message with id, text and source kind. The source defaults to "user";
// bubblesFromTheTranscript passes "plugin" to show that such a message makes no bubble.
UserMessageItem user(const QString &id, const QString &text, const QString &source = u"user"_s)
{
    UserMessageItem item;
    item.id = id;
    item.text = text;
    item.sourceKind = source;
    return item;
}

// Builds one block of a step. Its kind decides whether sideMessages keeps the text: text blocks
// show, and reasoning and tool-call blocks do not, as bubblesFromTheTranscript expects.
BlockItem block(BlockKind kind, const QString &text)
{
    BlockItem b;
    b.kind = kind;
    b.text = text;
    return b;
}

// Builds a turn from its steps, moving them in. The turn number becomes part of the bubble id, so
// turn 2 is expected as "t-2".
TurnItem turn(qint64 number, std::vector<StepItem> steps)
{
    TurnItem t;
    t.turn = number;
    t.steps = std::move(steps);
    return t;
}

// Builds a notice with the fixed text "note". The tests use it only as an item that makes no
// bubble, so its id just tells items apart.
NoticeItem notice(const QString &id)
{
    NoticeItem n;
    n.id = id;
    n.text = u"note"_s;
    return n;
}

// Lists the bubble ids in order, so that a whole result can be checked with one QCOMPARE.
QStringList ids(const std::vector<SideMessage> &messages)
{
    QStringList out;
    for (const SideMessage &m : messages)
        out << m.id;
    return out;
}

} // namespace

// Each slot builds its own view and store. The temporary dir holds the settings file of the store
// built in blankTextCannotBeSentAndSentTextEmptiesTheField.
class SideChatTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    // Each user item, turn and notice below is chosen to land on one side of a rule that
    // WorkspaceSideChatView::sideMessages keeps, and the expected ids list which of the nine items
    // survive.
    void bubblesFromTheTranscript()
    {
        std::vector<TranscriptItem> items;
        items.push_back(user(u"u1"_s, u"hello"_s));
        items.push_back(user(u"u2"_s, u"from a plugin"_s, u"plugin"_s));
        items.push_back(user(u"u3"_s, QString()));
        items.push_back(user(u"u4"_s, u"  "_s));
        items.push_back(
            turn(1,
                 {StepItem{1, {block(BlockKind::reasoning, u"thinking"_s), block(BlockKind::toolCall, u"call"_s)}}}));
        items.push_back(
            turn(2, {StepItem{1, {block(BlockKind::text, u"first"_s)}},
                     StepItem{2, {block(BlockKind::reasoning, u"r"_s), block(BlockKind::text, u"second"_s)}}}));
        items.push_back(notice(u"n1"_s));
        items.push_back(turn(3, {StepItem{1, {block(BlockKind::text, QString(5000, u'a'))}}}));
        // sideMessages is static, so no widget is needed; the empty second argument means nothing
        // is pending.
        const auto messages = WorkspaceSideChatView::sideMessages(items, {});
        // u1 stays. u2 goes for its plugin source and u3 for its empty text. u4 stays though
        // blank. Turn 1 goes, having only reasoning and a tool call, and the notice goes too.
        // Turns 2 and 3 stay as "t-2" and "t-3".
        QCOMPARE(ids(messages), (QStringList{u"u1"_s, u"u4"_s, u"t-2"_s, u"t-3"_s}));
        // Blank text is not trimmed: the bubble keeps the two spaces as given.
        QCOMPARE(messages[1].text, u"  "_s);
        QCOMPARE(messages[2].role, Role::Assistant);
        // The text blocks of all steps of a turn are joined with a newline, and the reasoning
        // block between them is left out.
        QCOMPARE(messages[2].text, u"first\nsecond"_s);
        // A 5000-character answer is cut to 4000 characters.
        QCOMPARE(messages[3].text.size(), 4000);
    }

    void windowsOfTwentyAndFivePendingLast()
    {
        std::vector<TranscriptItem> items;
        // 25 items, the first five of which would make bubbles but lie outside the window.
        for (int i = 0; i < 25; ++i)
            items.push_back(user(u"u%1"_s.arg(i), u"m%1"_s.arg(i)));
        std::vector<PendingUserMessage> pending;
        for (int i = 0; i < 3; ++i)
            pending.push_back(PendingUserMessage{u"p%1"_s.arg(i), i == 0 ? QString() : u"queued"_s, u"queue"_s});
        auto messages = WorkspaceSideChatView::sideMessages(items, pending);
        // 25 transcript bubbles and 3 pending ones are capped at 20. With the 3 pending last, 17
        // transcript bubbles remain, u8 to u24, since 25 - 17 = 8.
        QCOMPARE(messages.size(), size_t(20));
        QCOMPARE(messages.front().id, u"u8"_s);
        QCOMPARE(ids(messages).mid(17), (QStringList{u"pending-p0"_s, u"pending-p1"_s, u"pending-p2"_s}));
        QCOMPARE(messages[17].text, QString());

        // Erasing u0 to u4 leaves u5 to u24, 20 items. Replacing u5 with a notice leaves 19 that
        // would make bubbles.
        items.erase(items.begin(), items.begin() + 5);
        items[0] = notice(u"n"_s);
        // Five more pending messages make eight, p0 to p7.
        for (int i = 3; i < 8; ++i)
            pending.push_back(PendingUserMessage{u"p%1"_s.arg(i), u"more"_s, u"queue"_s});
        messages = WorkspaceSideChatView::sideMessages(items, pending);
        QCOMPARE(messages.size(), size_t(20));
        QCOMPARE(messages.back().id, u"pending-p7"_s);
        // pending-p3 at index 15 and pending-p7 at index 19 put the pending bubbles from p3 on in
        // the last five places.
        QCOMPARE(messages[15].id, u"pending-p3"_s);
    }

    void statesBeforeTheSessionAndRetry()
    {
        int retries = 0;
        // Null interactions and session actions; the third argument is called when Retry is
        // clicked, and here it only counts.
        WorkspaceSideChatView view(nullptr, nullptr, [&] { ++retries; });
        QVERIFY(test::showAt(view, QSize(360, 500)));
        // Without a runtime: the failure state with the generic text.
        auto *stack = view.findChild<QStackedLayout *>();
        QCOMPARE(stack->currentWidget()->objectName(), u"workspace-side-chat-failed"_s);
        QCOMPARE(view.findChild<QLabel *>(u"workspace-side-chat-error"_s)->text(), u"无法创建侧边会话"_s);
        QTest::mouseClick(view.findChild<QPushButton *>(u"workspace-side-chat-retry"_s), Qt::LeftButton);
        QCOMPARE(retries, 1);
        // A runtime with no session but its loading flag set shows the loading page instead of the
        // failure page.
        view.setRuntime(WorkspaceSideChatRuntime{nullptr, true, std::nullopt});
        QCOMPARE(stack->currentWidget()->objectName(), u"workspace-side-chat-loading"_s);
        // With no session and an error text, the failure page shows that text in place of the
        // generic one.
        view.setRuntime(WorkspaceSideChatRuntime{nullptr, false, u"无法创建新的侧边会话"_s});
        QCOMPARE(view.findChild<QLabel *>(u"workspace-side-chat-error"_s)->text(), u"无法创建新的侧边会话"_s);
        const QStringList problems = nbd::test::accessibilityProblems(&view);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u"; "_s)));
    }

    // A blank draft never enables send, and Return on it leaves the field as it is. Return on
    // non-blank text hands it to the session, which here has no host behind it.
    void blankTextCannotBeSentAndSentTextEmptiesTheField()
    {
        // The store reads and writes this file in the temporary dir, so the test's settings stay
        // apart from any others.
        auto settings = std::make_unique<QSettings>(m_dir.filePath(u"s.ini"_s), QSettings::IniFormat);
        AppModel store(std::move(settings), false);
        // Created on its own, not through a host-backed store, so a send has nowhere to go. That
        // is why the text comes back at the last Return.
        auto session = SessionModel::create(u"side-1"_s);
        WorkspaceSideChatView view(store.interactions(), store.sessionActions(), [] {});
        view.setRuntime(WorkspaceSideChatRuntime{session, false, std::nullopt});
        QVERIFY(test::showAt(view, QSize(360, 500)));
        // With no items the empty page shows, and it carries the session id as a property.
        QWidget *empty = view.findChild<QWidget *>(u"workspace-side-chat-empty"_s);
        QVERIFY(empty->isVisible());
        QCOMPARE(empty->property("sessionId").toString(), u"side-1"_s);
        auto *input = view.findChild<QPlainTextEdit *>(u"workspace-side-chat-input"_s);
        auto *send = view.findChild<ChromeIconButton *>(u"workspace-side-chat-send"_s);
        QVERIFY(!send->isEnabled());
        QTest::mouseClick(input->viewport(), Qt::LeftButton);
        QTest::keyClicks(input, u"   "_s);
        // Shift+Return puts a newline into the field; the text is still only whitespace, so send
        // stays disabled.
        QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier);
        QVERIFY(!send->isEnabled());
        // Plain Return on blank text sends nothing. The field keeps the three spaces and the
        // newline from Shift+Return, "   \n".
        QTest::keyClick(input, Qt::Key_Return);
        QCOMPARE(input->toPlainText(), u"   \n"_s);
        QTest::keyClicks(input, u"question  "_s);
        // One non-blank word is enough to enable send. The leading and trailing spaces stay in the
        // field.
        QVERIFY(send->isEnabled());
        // Without a host nothing is sent, and the text comes back as typed.
        QTest::keyClick(input, Qt::Key_Return);
        QCOMPARE(input->toPlainText(), u"   \nquestion  "_s);
        // Stop shows only while the session runs, and this one was never set running.
        QVERIFY(!view.findChild<ChromeIconButton *>(u"workspace-side-chat-stop"_s)->isVisible());
        const QStringList problems = nbd::test::accessibilityProblems(&view);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u"; "_s)));
    }
    // clang-format off
    void unsentTextComesBack_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::addColumn<bool>("spoken"); // set through the field's accessible interface
        QTest::newRow("host error") << true << false;
        QTest::newRow("accepted") << false << false;
        QTest::newRow("host error, spoken") << true << true;
        QTest::newRow("accepted, spoken") << false << true;
    }
    // clang-format on

    // Sent text leaves the field; text the host did not take comes back as typed. Text a
    // screen reader or dictation put into the field counts as typed.
    void unsentTextComesBack()
    {
        // The four rows cross a host error or acceptance with text that is typed or set through
        // accessibility.
        QFETCH(bool, fails);
        QFETCH(bool, spoken);
        nbd::test::StoreHarness h;
        h.world.addSession(nbd::test::session(u"side-1"_s, 1));
        AppModel *store = h.connected();
        h.waitForStreams();
        // Only in the failing rows does the host answer the prompt request with an error.
        if (fails)
            h.host.setReply(u"session.prompt"_s, sim::Reply::error(u"busy"_s, u"try later"_s));
        // The store hands out a session model for the side chat's id, outside the main selection;
        // it is released at the end of the slot.
        const std::shared_ptr<SessionModel> session = store->selection()->registerDetachedSessionModel(u"side-1"_s);
        WorkspaceSideChatView view(store->interactions(), store->sessionActions(), [] {});
        view.setRuntime(WorkspaceSideChatRuntime{session, false, std::nullopt});
        QVERIFY(test::showAt(view, QSize(360, 500)));
        auto *input = view.findChild<QPlainTextEdit *>(u"workspace-side-chat-input"_s);
        QTest::mouseClick(input->viewport(), Qt::LeftButton);
        if (spoken)
            QAccessible::queryAccessibleInterface(input)->setText(QAccessible::Value, u" why? "_s);
        else
            QTest::keyClicks(input, u" why? "_s);
        QVERIFY(view.findChild<ChromeIconButton *>(u"workspace-side-chat-send"_s)->isEnabled());
        QTest::keyClick(input, Qt::Key_Return);
        // The field empties at once on Return, before the host has answered.
        QCOMPARE(input->toPlainText(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(h.requestCount(u"session.prompt"_s), 1, 10000);
        // The prompt goes out trimmed, "why?", while a failed send restores the untrimmed " why? "
        // exactly as it was entered.
        QCOMPARE(nbd::test::promptText(h.host.requests(u"session.prompt"_s).first()), u"why?"_s);
        if (fails) {
            // The restore waits on the host's error reply, hence QTRY; the error also shows as the
            // store's transient error.
            QTRY_COMPARE(input->toPlainText(), u" why? "_s);
            QVERIFY(store->errors()->transientError());
        } else {
            // Once the accepted prompt's answer is in, the field stays empty.
            QVERIFY(h.methodsThroughBarrier().endsWith(nbd::test::kBarrierMethod));
            QCOMPARE(input->toPlainText(), QString());
        }
        store->selection()->releaseDetachedSessionModel(u"side-1"_s);
    }

    // A reconnect reads the side chat's history again: the reader scrolled back keeps the
    // place, and a read that fails says so with a retry, keeping what was shown.
    void aReconnectKeepsWhatWasShown()
    {
        nbd::test::StoreHarness h;
        h.world.addSession(nbd::test::session(u"side-1"_s, 1));
        // Twenty user messages, enough that the list at a height of 400 must scroll.
        for (int i = 0; i < 20; ++i)
            h.world.appendEvent(u"side-1"_s, sim::events::userMessage(u"m%1"_s.arg(i), u"第 %1 条"_s.arg(i)));
        AppModel *store = h.connected();
        h.waitForStreams();
        const std::shared_ptr<SessionModel> session = store->selection()->registerDetachedSessionModel(u"side-1"_s);
        // History is loaded before the view exists, so the view starts with all 20 items.
        QCoro::waitFor(session->loadInitialHistory(store->connection()->wire(), std::nullopt));
        WorkspaceSideChatView view(store->interactions(), store->sessionActions(), [] {});
        int retries = 0;
        view.setHistoryRetry([&](const QString &id) {
            ++retries;
            store->selection()->retryHistory(id);
        });
        view.setRuntime(WorkspaceSideChatRuntime{session, false, std::nullopt});
        QVERIFY(test::showAt(view, QSize(360, 400)));
        QScrollBar *bar = view.findChild<QScrollArea *>(u"workspace-side-chat-list"_s)->verticalScrollBar();
        // Layout and the scroll to the end happen after showing, hence QTRY. More than 100 px of
        // range leaves room to scroll away from the bottom.
        QTRY_VERIFY(bar->maximum() > 100 && bar->value() == bar->maximum());
        auto *failed = view.findChild<QWidget *>(u"history-failed"_s);
        QVERIFY(failed && !failed->isVisible());
        // Moving off the bottom lets the checks below tell a kept place from a jump to the end.
        bar->setValue(40);

        // First a reconnect whose history read fails, then one that succeeds. Each must keep the
        // 20 items and the scroll value of 40, and show the banner only after the failure.
        for (const bool fail : {true, false}) {
            // Counting reads before the abort lets the wait below see the read that the reconnect
            // makes.
            const int reads = h.requestCount(u"session.history"_s);
            if (fail)
                h.host.failNext(u"session.history"_s, sim::Reply::status(500));
            // Dropping the stream makes the store reconnect, and the reconnect reads the history
            // again.
            h.host.abortStreams(sim::Stream::Mux);
            QTRY_VERIFY_WITH_TIMEOUT(h.requestCount(u"session.history"_s) > reads, 20000);
            // Waiting until the host is quiet settles the banner before its visibility is
            // compared.
            h.waitForQuietHost();
            QTRY_COMPARE(failed->isVisible(), fail);
            QCOMPARE(session->items().size(), size_t(20));
            QCOMPARE(bar->value(), 40);
        }
        // A third failing read leaves the banner up, ready for its retry button.
        h.host.failNext(u"session.history"_s, sim::Reply::status(500));
        h.host.abortStreams(sim::Stream::Mux);
        QTRY_VERIFY_WITH_TIMEOUT(failed->isVisible(), 20000);
        auto *retry = failed->findChild<QPushButton *>(u"history-retry"_s);
        QCOMPARE(retry->text(), u"重试"_s);
        QCOMPARE(failed->findChild<QLabel *>(u"history-failed-text"_s)->text(),
                 u"未能读取会话记录，显示的内容可能不完整"_s);
        QVERIFY(test::accessibilityProblems(&view).isEmpty());
        // The click goes through setHistoryRetry's callback to the store. The next read is not set
        // to fail, so the banner hides again and the place is still kept.
        QTest::mouseClick(retry, Qt::LeftButton);
        QCOMPARE(retries, 1);
        QTRY_VERIFY_WITH_TIMEOUT(!failed->isVisible(), 20000);
        QCOMPARE(bar->value(), 40);
        store->selection()->releaseDetachedSessionModel(u"side-1"_s);
    }

    // Send and stop do by their accessibility action what their click does: the prompt or the
    // cancel reaches the host either way, and send empties the field. Retry on the failed page
    // likewise calls for a new session.
    void actionsDoWhatClicksDo()
    {
        nbd::test::StoreHarness h;
        h.world.addSession(nbd::test::session(u"side-1"_s, 1));
        AppModel *store = h.connected();
        h.waitForStreams();
        // The host takes the prompts without running them, so no run's requests take the
        // input row's place in the next view.
        h.host.setReply(u"session.prompt"_s, sim::Reply::value(JSONValue::object({{u"accepted"_s, true}})));
        const std::shared_ptr<SessionModel> session = store->selection()->registerDetachedSessionModel(u"side-1"_s);
        // Held by pointer so that open can destroy the view and build it again for each trial.
        std::unique_ptr<WorkspaceSideChatView> view;
        int retries = 0;
        bool failed = false;
        nbd::test::ActionParityCheck check;
        // open rebuilds the view, clears logged requests and zeroes retries. Each trial, by click
        // or by accessibility action, then starts from the same state.
        check.open = [&]() -> QWidget * {
            view.reset();
            h.host.clearRequests();
            retries = 0;
            view = std::make_unique<WorkspaceSideChatView>(store->interactions(), store->sessionActions(),
                                                           [&] { ++retries; });
            // With failed set, the runtime has no session, which shows the failed page and its
            // retry button.
            view->setRuntime(failed ? WorkspaceSideChatRuntime{nullptr, false, std::nullopt}
                                    : WorkspaceSideChatRuntime{session, false, std::nullopt});
            view->resize(360, 500);
            view->show();
            (void)QTest::qWaitForWindowExposed(view.get());
            if (!failed) {
                // A question typed, and the session running so that stop shows.
                session->setRunning(true);
                auto *input = view->findChild<QPlainTextEdit *>(u"workspace-side-chat-input"_s);
                QTest::mouseClick(input->viewport(), Qt::LeftButton);
                QTest::keyClicks(input, u"why?"_s);
            }
            return view.get();
        };
        // The compared state covers prompt texts, cancel count, retries and the field's text, so a
        // click and an action must leave the same string.
        check.state = [&] {
            QStringList prompts;
            for (const sim::LoggedRequest &request : h.host.requests(u"session.prompt"_s))
                prompts << nbd::test::promptText(request);
            return u"prompts="_s + prompts.join(u',') + u" cancels="_s
                   + QString::number(h.requestCount(u"session.cancel"_s)) + u" retries="_s + QString::number(retries)
                   + u" input="_s + view->findChild<QPlainTextEdit *>(u"workspace-side-chat-input"_s)->toPlainText();
        };
        // Requests reach the host after the action, so the check waits for a quiet host before
        // reading the state.
        check.async = true;
        check.quiet = [&] { h.waitForQuietHost(); };
        for (bool failedPage : {false, true}) {
            failed = failedPage;
            const nbd::test::ActionParityReport report = nbd::test::actionParity(check);
            QVERIFY2(report.problems.isEmpty(), qPrintable(report.problems.join(u'\n')));
            // The failed page offers one control, retry; the chat page offers two, stop and send.
            QVERIFY2(report.controls.size() == (failed ? 1 : 2), qPrintable(report.controls.join(u'\n')));
            // Every control found must have changed the state.
            QCOMPARE(qsizetype(report.changed), report.controls.size());
        }
        view.reset();
        // The view is destroyed first; the session is then set back to idle before it is released.
        session->setRunning(false);
        store->selection()->releaseDetachedSessionModel(u"side-1"_s);
    }

    // Tab goes down the messages to the field, then to stop and send as they stand in the row;
    // Return on the focused send button sends.
    void keyboardFollowsTheInputRow()
    {
        nbd::test::StoreHarness h;
        h.world.addSession(nbd::test::session(u"side-1"_s, 1));
        AppModel *store = h.connected();
        h.waitForStreams();
        const std::shared_ptr<SessionModel> session = store->selection()->registerDetachedSessionModel(u"side-1"_s);
        session->setRunning(true);
        auto view = std::make_unique<WorkspaceSideChatView>(store->interactions(), store->sessionActions(), [] {});
        view->setRuntime(WorkspaceSideChatRuntime{session, false, std::nullopt});
        view->resize(360, 500);
        view->show();
        // Tab moves and key clicks go to the active window, so activation is awaited.
        QApplication::setActiveWindow(view.get());
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        auto *input = view->findChild<QPlainTextEdit *>(u"workspace-side-chat-input"_s);
        QTest::mouseClick(input->viewport(), Qt::LeftButton);
        QTest::keyClicks(input, u"question"_s);
        const QStringList problems = nbd::test::tabOrderProblems(view.get(), 3);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
        const QList<QWidget *> chain = nbd::test::tabChain(view.get());
        QVERIFY(chain.size() >= 3);
        // The last three stops in the tab chain are the field, then stop, then send, in their row
        // order.
        QCOMPARE(chain.at(chain.size() - 3), static_cast<QWidget *>(input));
        QCOMPARE(chain.at(chain.size() - 2)->objectName(), u"workspace-side-chat-stop"_s);
        QWidget *send = chain.last();
        QCOMPARE(send->objectName(), u"workspace-side-chat-send"_s);
        // Focus is moved as Tab would move it. Return on the focused send button then sends and
        // empties the field like a click.
        send->setFocus(Qt::TabFocusReason);
        QTest::keyClick(send, Qt::Key_Return);
        QCOMPARE(input->toPlainText(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(h.requestCount(u"session.prompt"_s), 1, 10000);
        QCOMPARE(nbd::test::promptText(h.host.requests(u"session.prompt"_s).first()), u"question"_s);
        view.reset();
        session->setRunning(false);
        store->selection()->releaseDetachedSessionModel(u"side-1"_s);
    }

    // The session's own questions and approvals take the input row's place as the real cards,
    // answer the host through the store, and give the row back once nothing is pending.
    void pendingRequestsShowAsCardsInTheInputRowsPlace()
    {
        test::StoreHarness h;
        h.world.addSession(test::session(u"side-1"_s, 2000));
        h.world.addSession(test::session(u"main"_s, 1000));
        AppModel *store = h.connected();
        h.waitForStreams();
        // Made directly by its id. Cards still come from the store's interactions, which match
        // requests to this id.
        auto session = SessionModel::create(u"side-1"_s);
        WorkspaceSideChatView view(store->interactions(), store->sessionActions(), [] {});
        view.setRuntime(WorkspaceSideChatRuntime{session, false, std::nullopt});
        QVERIFY(test::showAt(view, QSize(380, 640)));
        auto *input = view.findChild<QPlainTextEdit *>(u"workspace-side-chat-input"_s);
        auto *cards = view.findChild<QScrollArea *>(u"workspace-side-chat-cards"_s);
        QVERIFY(input->isVisible());
        QVERIFY(!cards->isVisible());

        // Another session's request changes nothing here.
        h.world.pushApprovalRequested(u"a-main"_s, JSONValue::object({{u"sessionId"_s, u"main"_s},
                                                                      {u"approvalId"_s, u"ap-main"_s},
                                                                      {u"toolName"_s, u"shell"_s}}));
        // The store now holds the main session's approval. The side chat must still show the input
        // row and no cards.
        QTRY_COMPARE(store->interactions()->pendingApprovals().size(), size_t(1));
        QVERIFY(input->isVisible());
        QVERIFY(!cards->isVisible());

        // This session's approval and question: the question first, then the approval.
        h.world.pushApprovalRequested(u"a-side"_s, JSONValue::object({{u"sessionId"_s, u"side-1"_s},
                                                                      {u"approvalId"_s, u"ap-side"_s},
                                                                      {u"toolName"_s, u"write_file"_s},
                                                                      {u"reason"_s, u"writes notes.md"_s}}));
        // The second label ends in " (Recommended)". The option row shows "蓝色", yet the answer is
        // expected to carry the full label.
        const JSONValue options = JSONValue::array(
            {JSONValue::object({{u"label"_s, u"红色"_s}}), JSONValue::object({{u"label"_s, u"蓝色 (Recommended)"_s}})});
        h.world.pushQuestionRequested(u"q-side"_s,
                                      JSONValue::object({{u"sessionId"_s, u"side-1"_s},
                                                         {u"questions"_s, JSONValue::array({JSONValue::object(
                                                                              {{u"id"_s, u"colour"_s},
                                                                               {u"question"_s, u"哪种颜色？"_s},
                                                                               {u"options"_s, options}})})}}));
        // Cards take the input row's place: the cards area shows and the field hides.
        QTRY_VERIFY(cards->isVisible());
        QVERIFY(!input->isVisible());
        QTRY_COMPARE(cards->widget()->findChildren<QWidget *>(u"approval-card"_s).size(), 1);
        // Reads the card stack's current order by object name.
        auto order = [&] {
            QStringList names;
            for (QWidget *card : view.findChild<PendingCardStack *>()->cards())
                names << card->objectName();
            return names;
        };
        // The question was sent after the approval: once its card is there, both are.
        QTRY_COMPARE(order(), (QStringList{u"question-card"_s, u"approval-card"_s}));
        // The cards area is capped at kCardsMaxHeight but is at least as tall as the approval card
        // wants.
        QVERIFY(cards->height() <= WorkspaceSideChatView::kCardsMaxHeight);
        QVERIFY(cards->height() >= cards->widget()->findChild<QWidget *>(u"approval-card"_s)->sizeHint().height());
        QVERIFY2(nbd::test::accessibilityProblems(&view).isEmpty(),
                 qPrintable(nbd::test::accessibilityProblems(&view).join(u"; "_s)));

        // Choosing an option keeps the card (its drafts) when the approval's card goes away.
        auto *card = cards->widget()->findChild<QuestionCard *>(u"question-card"_s);
        QuestionOptionRow *blue = nullptr;
        // Picks the visible option row whose shown label, without the suffix, is "蓝色".
        for (QuestionOptionRow *row : card->findChildren<QuestionOptionRow *>(u"question-option"_s))
            if (!row->isHidden() && row->displayLabel() == u"蓝色"_s)
                blue = row;
        QVERIFY(blue);
        QTest::mouseClick(blue, Qt::LeftButton);
        QTest::mouseClick(cards->widget()->findChild<QAbstractButton *>(u"approval-allow"_s), Qt::LeftButton);
        // Allowing answers only the approval, with outcome "allowed-once"; the question is still
        // pending.
        QTRY_COMPARE(h.world.answers().size(), 1);
        QCOMPARE(h.world.answers().first().rpcId, u"a-side"_s);
        QCOMPARE(h.world.answers().first().result.find(u"value")->find(u"outcome")->string(),
                 std::optional<QString>(u"allowed-once"_s));
        QTRY_COMPARE(order(), QStringList{u"question-card"_s});
        // The same card object is kept, so the chosen option survives the approval card's removal.
        QCOMPARE(cards->widget()->findChild<QuestionCard *>(u"question-card"_s), card);
        // The click answered the current question in the card's flow, though nothing has been
        // submitted yet.
        QVERIFY(card->flow().answered(*card->flow().current()));
        QVERIFY(cards->isVisible());

        // Submitting the question answers it with the full label and gives the input row back.
        QTest::mouseClick(card->findChild<QAbstractButton *>(u"question-primary"_s), Qt::LeftButton);
        QTRY_COMPARE(h.world.answers().size(), 2);
        const JSONValue *answers = h.world.answers().last().result.find(u"value")->find(u"answer")->find(u"answers");
        QVERIFY(answers && answers->size() == 1);
        QCOMPARE(answers->elements()[0].find(u"selected")->elements()[0].string(),
                 std::optional<QString>(u"蓝色 (Recommended)"_s));
        QTRY_VERIFY(input->isVisible());
        QVERIFY(!cards->isVisible());
        // Once nothing is pending for this session, a question card is either gone or hidden.
        QVERIFY(cards->widget()->findChildren<QuestionCard *>().isEmpty()
                || !cards->widget()->findChild<QuestionCard *>()->isVisible());
        // The main session's approval was never shown here and is still pending.
        QCOMPARE(store->interactions()->pendingApprovals().size(), size_t(1)); // the main session's stays
    }
};

NBD_GUI_TEST_MAIN(SideChatTest)
#include "tst_sidechat.moc"
