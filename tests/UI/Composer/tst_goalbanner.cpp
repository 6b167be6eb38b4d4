// The goal bar and the todo checklist, driven by mouse and keyboard, against a store connected
// to the simulated host.
#include "AccessibilityWalk.h"
#include "ShownWindow.h"
#include "AppModelTestSupport.h"
#include "GuiTestMain.h"
#include "TypeText.h"
#include "Store/SessionActions.h"
#include "Store/StoreErrors.h"
#include "UI/Composer/GoalBannerView.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/Spinner.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

namespace {

// Builds the projection value for a session's goal. Revision is always 4, which the pause payload
// check relies on, and the timestamps and round count are fixed. A blockedReason object holding
// the message is added only when one is given, so an unblocked goal carries no such key at all.
JSONValue goalValue(const QString &id, const QString &phase, const QString &objective = u"让测试全部通过"_s,
                    std::optional<QString> blocked = std::nullopt)
{
    // The phase is passed through unchanged, so a phase the banner does not know, such as
    // "stalled" in the data table, still reaches it.
    JSONValue goal =
        JSONValue::object({{u"id"_s, id}, {u"revision"_s, 4}, {u"objective"_s, objective}, {u"phase"_s, phase}});
    if (blocked)
        goal = goal.with(u"blockedReason"_s, JSONValue::object({{u"message"_s, *blocked}}));
    return JSONValue::object(
        {{u"goal"_s, goal}, {u"roundsStarted"_s, 1}, {u"createdAt"_s, 1.0}, {u"updatedAt"_s, 2.0}});
}

JSONValue todosValue(QStringList statuses)
{
    JSONValue::Elements items;
    int n = 0;
    for (const QString &status : statuses)
        items.push_back(
            JSONValue::object({{u"content"_s, u"第 "_s + QString::number(++n) + u" 项任务"_s}, {u"status"_s, status}}));
    return JSONValue::array(std::move(items));
}

} // namespace

class tst_GoalBanner : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::StoreHarness> m_h;
    // Owns the top-level window. The banner is its child, so resetting this deletes the banner and
    // leaves m_banner dangling until showBanner runs again.
    std::unique_ptr<QWidget> m_window;
    GoalBannerView *m_banner = nullptr;
    // Holds the opened session s1 so its goal can be read directly, for example to wait until a
    // pushed projection has actually arrived.
    std::shared_ptr<SessionModel> m_session;

    // Opens s1 and places the banner under a stretch in a 900 by 500 window, so the banner sits at
    // the bottom. The banner is given the store's session actions and the session, which is where
    // its goal requests go.
    void showBanner()
    {
        m_session = m_h->openSession(u"s1"_s);
        QVERIFY(m_session);
        m_window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(m_window.get());
        layout->addStretch(1);
        m_banner = new GoalBannerView(m_h->store->sessionActions(), m_session, m_window.get());
        layout->addWidget(m_banner);
        QVERIFY(test::showAt(*m_window, QSize(900, 500)));
    }

    // Returns null when no button has that name, so every symbol passed here must exist as a
    // button in the banner.
    QAbstractButton *button(const QString &symbol) const
    {
        return m_banner->findChild<QAbstractButton *>(u"goal-"_s + symbol);
    }

    // Checks the six symbols in a fixed order, so expected lists must be written in this order:
    // pause, play, pencil, trash, xmark, checkmark. It dereferences every lookup, so all six
    // buttons must exist even when hidden.
    QStringList visibleButtons() const
    {
        QStringList names;
        for (const QString &symbol : {u"pause"_s, u"play"_s, u"pencil"_s, u"trash"_s, u"xmark"_s, u"checkmark"_s}) {
            if (button(symbol)->isVisible())
                names << symbol;
        }
        return names;
    }

    // Returns the payload of the most recent host request named "goal." plus the action. It
    // returns an empty JSONValue when none was sent, so callers that then call find on it are
    // assuming a request exists.
    JSONValue lastGoalPayload(const QString &action) const
    {
        const auto requests = m_h->host.requests(u"goal."_s + action);
        return requests.isEmpty() ? JSONValue() : requests.last().payload;
    }

private Q_SLOTS:
    // Each test starts from a new harness whose simulated world already has session s1, and is
    // connected and streaming before any test opens that session.
    void init()
    {
        m_h = std::make_unique<test::StoreHarness>();
        m_h->world.addSession(test::session(u"s1"_s, 2000));
        m_h->connectedAndStreaming();
    }

    // Tears down in reverse order of dependence. The window, and with it the banner, goes before
    // the session and the store whose actions the banner was given.
    void cleanup()
    {
        m_window.reset();
        m_session.reset();
        m_h.reset();
    }

    void drawsOnlyRowsWithSomethingToShow()
    {
        showBanner();
        QVERIFY(m_banner->isHidden());
        m_h->world.pushProjection(u"s1"_s, u"goal"_s, goalValue(u"g1"_s, u"complete"_s));
        QTRY_VERIFY(m_session->goal().has_value());
        QVERIFY(m_banner->isHidden());
        m_h->world.pushProjection(u"s1"_s, u"todos"_s, todosValue({u"pending"_s}));
        QTRY_VERIFY(m_banner->isVisible());
        QVERIFY(m_banner->findChild<QWidget *>(u"todo-dock"_s)->isVisible());
        QVERIFY(!m_banner->findChild<QWidget *>(u"goal-dock"_s)->isVisible());
        m_h->world.pushProjection(u"s1"_s, u"goal"_s, goalValue(u"g1"_s, u"active"_s));
        QTRY_VERIFY(m_banner->findChild<QWidget *>(u"goal-dock"_s)->isVisible());
        test::requireAccessible(m_window.get());
    }

    // clang-format off
    void phaseDecidesTheButtons_data()
    {
        // Each row gives a goal phase, the text expected in the phase label, and the buttons
        // expected to be visible, listed in visibleButtons order.
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QStringList>("buttons");
        QTest::newRow("active") << u"active"_s << u"目标进行中"_s << QStringList{u"pause"_s, u"pencil"_s, u"trash"_s};
        QTest::newRow("paused") << u"paused"_s << u"目标已暂停"_s << QStringList{u"play"_s, u"pencil"_s, u"trash"_s};
        QTest::newRow("blocked") << u"blocked"_s << u"目标受阻"_s << QStringList{u"pencil"_s, u"trash"_s};
        // A phase outside the three known ones gets the plain label and the same edit and delete
        // buttons as a blocked goal, with no pause or play.
        QTest::newRow("unknown") << u"stalled"_s << u"目标"_s << QStringList{u"pencil"_s, u"trash"_s};
    }
    // clang-format on

    void phaseDecidesTheButtons()
    {
        QFETCH(QString, phase);
        QFETCH(QString, label);
        QFETCH(QStringList, buttons);
        showBanner();
        m_h->world.pushProjection(u"s1"_s, u"goal"_s, goalValue(u"g1"_s, phase));
        QTRY_VERIFY(m_banner->isVisible());
        QCOMPARE(m_banner->findChild<QLabel *>(u"goal-phase"_s)->text(), label);
        QCOMPARE(visibleButtons(), buttons);
        test::requireAccessible(m_window.get());
    }

    // The objective is shown as literal text, with its angle brackets kept rather than treated as
    // markup. While the goal is blocked, the tooltip carries the blocked reason instead of the
    // objective.
    void blockedReasonIsTheTooltip()
    {
        showBanner();
        m_h->world.pushProjection(u"s1"_s, u"goal"_s,
                                  goalValue(u"g1"_s, u"blocked"_s, u"修复 <b>CI</b>"_s, u"缺少部署凭据"_s));
        QTRY_VERIFY(m_banner->isVisible());
        auto *objective = m_banner->findChild<ElidedLabel *>(u"goal-objective"_s);
        QCOMPARE(objective->text(), u"修复 <b>CI</b>"_s);
        QCOMPARE(objective->toolTip(), u"缺少部署凭据"_s);
        // Once the goal is active again without a reason, the tooltip falls back to the objective.
        m_h->world.pushProjection(u"s1"_s, u"goal"_s, goalValue(u"g1"_s, u"active"_s, u"修复 CI"_s));
        QTRY_COMPARE(objective->toolTip(), u"修复 CI"_s);
    }

    // Clicking pause sends goal.pause with the session id and a ref made of the goal id and its
    // revision, here 4 from goalValue. The payload has no objective.
    void buttonsSendGoalActions()
    {
        showBanner();
        m_h->world.pushProjection(u"s1"_s, u"goal"_s, goalValue(u"g1"_s, u"active"_s));
        QTRY_VERIFY(m_banner->isVisible());
        QTest::mouseClick(button(u"pause"_s), Qt::LeftButton);
        QTRY_COMPARE(m_h->requestCount(u"goal.pause"_s), 1);
        const JSONValue pause = lastGoalPayload(u"pause"_s);
        QCOMPARE(pause.find(u"sessionId")->string(), std::optional<QString>(u"s1"_s));
        QCOMPARE(pause.find(u"ref")->find(u"id")->string(), std::optional<QString>(u"g1"_s));
        QCOMPARE(pause.find(u"ref")->find(u"revision")->toInt(), std::optional<qint64>(4));
        QVERIFY(!pause.find(u"objective"));
        // Nothing changes until the host says so.
        QCOMPARE(visibleButtons(), (QStringList{u"pause"_s, u"pencil"_s, u"trash"_s}));
        // The trash button sends goal.clear. The play button only appears, and sends goal.resume,
        // after the host reports the goal as paused.
        QTest::mouseClick(button(u"trash"_s), Qt::LeftButton);
        QTRY_COMPARE(m_h->requestCount(u"goal.clear"_s), 1);
        m_h->world.pushProjection(u"s1"_s, u"goal"_s, goalValue(u"g1"_s, u"paused"_s));
        QTRY_VERIFY(button(u"play"_s)->isVisible());
        QTest::mouseClick(button(u"play"_s), Qt::LeftButton);
        QTRY_COMPARE(m_h->requestCount(u"goal.resume"_s), 1);
    }

    // Opening the editor fills the field with the current objective and swaps the row's buttons
    // for cancel and confirm only.
    void editInPlaceRefusesBlanksAndSendsTheTrimmedObjective()
    {
        showBanner();
        m_h->world.pushProjection(u"s1"_s, u"goal"_s, goalValue(u"g1"_s, u"active"_s));
        QTRY_VERIFY(m_banner->isVisible());
        QTest::mouseClick(button(u"pencil"_s), Qt::LeftButton);
        auto *field = m_banner->findChild<QLineEdit *>(u"goal-edit-field"_s);
        QVERIFY(field->isVisible());
        QCOMPARE(field->text(), u"让测试全部通过"_s);
        QCOMPARE(visibleButtons(), (QStringList{u"xmark"_s, u"checkmark"_s}));
        test::requireAccessible(m_window.get());

        // Selecting all and typing three spaces leaves a blank draft. Confirm is disabled, and
        // Return neither closes the field nor sends goal.edit.
        field->setFocus();
        field->selectAll();
        test::typeText(field, u"   "_s);
        QVERIFY(!button(u"checkmark"_s)->isEnabled());
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(field->isVisible());
        QCOMPARE(m_h->requestCount(u"goal.edit"_s), 0);

        // The spaces are still in the field, so it holds "   " followed by the new text and two
        // trailing spaces. The request carries the text with both ends trimmed, and the editor
        // closes.
        test::typeText(field, u"新的目标  "_s);
        QVERIFY(button(u"checkmark"_s)->isEnabled());
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_COMPARE(m_h->requestCount(u"goal.edit"_s), 1);
        QCOMPARE(lastGoalPayload(u"edit"_s).find(u"objective")->string(), std::optional<QString>(u"新的目标"_s));
        QVERIFY(!field->isVisible());

        // Cancel keeps nothing: the next edit starts from the objective again.
        QTest::mouseClick(button(u"pencil"_s), Qt::LeftButton);
        // The typed text is appended to the objective. Cancelling throws it away, and reopening
        // the editor shows the objective again with no extra request.
        test::typeText(field, u" 放弃"_s);
        QTest::mouseClick(button(u"xmark"_s), Qt::LeftButton);
        QVERIFY(!field->isVisible());
        QTest::mouseClick(button(u"pencil"_s), Qt::LeftButton);
        QCOMPARE(field->text(), u"让测试全部通过"_s);
        QCOMPARE(m_h->requestCount(u"goal.edit"_s), 1);

        // Another goal closes the edit without sending anything.
        test::typeText(field, u"半途"_s);
        // A different goal id arriving while the editor is open closes it and empties the draft
        // without sending the half-typed text.
        m_h->world.pushProjection(u"s1"_s, u"goal"_s, goalValue(u"g2"_s, u"active"_s, u"另一个目标"_s));
        QTRY_VERIFY(!field->isVisible());
        QVERIFY(m_banner->goalEdit().draft().isEmpty());
        QCOMPARE(m_h->requestCount(u"goal.edit"_s), 1);
    }

    // Text a screen reader or an automation tool puts into the field through its accessible
    // interface is what is saved, as if typed; so is a mix of both.
    // clang-format off
    void accessibleTextIsSaved_data()
    {
        // Selects how the accessible interface changes the text. Case 3 types keys first, so the
        // later setText has to replace the typed text rather than add to it.
        QTest::addColumn<int>("way"); // 0 the value, 1 replaced text, 2 inserted text, 3 keys then the value
        QTest::newRow("value") << 0;
        QTest::newRow("replaced text") << 1;
        QTest::newRow("inserted text") << 2;
        QTest::newRow("typed, then the value") << 3;
    }
    // clang-format on

    void accessibleTextIsSaved()
    {
        QFETCH(int, way);
        showBanner();
        m_h->world.pushProjection(u"s1"_s, u"goal"_s, goalValue(u"g1"_s, u"active"_s));
        QTRY_VERIFY(m_banner->isVisible());
        QTest::mouseClick(button(u"pencil"_s), Qt::LeftButton);
        auto *field = m_banner->findChild<QLineEdit *>(u"goal-edit-field"_s);
        QVERIFY(field->isVisible());
        // The field must expose both the editable-text and text interfaces, or the replace and
        // insert cases cannot run.
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(field);
        QVERIFY(face && face->editableTextInterface() && face->textInterface());
        const QString objective = u"无障碍写入的目标"_s;
        QString expected = objective;
        switch (way) {
        case 0:
            face->setText(QAccessible::Value, objective);
            break;
        case 1:
            face->editableTextInterface()->replaceText(0, face->textInterface()->characterCount(), objective);
            break;
        case 2:
            // Inserting at position 0 puts the new text in front of the existing objective, so the
            // expected value is the two joined, new text first.
            face->editableTextInterface()->insertText(0, objective);
            expected = objective + u"让测试全部通过"_s;
            break;
        default:
            test::typeText(field, u"键入"_s);
            face->setText(QAccessible::Value, objective);
            break;
        }
        // Confirm must be enabled by accessible changes alone, not only by key events, and the
        // saved objective must equal the field text.
        QCOMPARE(field->text(), expected);
        QVERIFY(button(u"checkmark"_s)->isEnabled());
        QTest::mouseClick(button(u"checkmark"_s), Qt::LeftButton);
        QTRY_COMPARE(m_h->requestCount(u"goal.edit"_s), 1);
        QCOMPARE(lastGoalPayload(u"edit"_s).find(u"objective")->string(), std::optional<QString>(expected));
    }

    // An objective the host refuses comes back into the open editor as typed, with the
    // refusal said; the pause, resume and clear buttons say theirs too.
    void refusedGoalActionsSaySoAndKeepTheObjective()
    {
        // The host fails goal.edit, goal.pause and goal.clear with status 500 after a 200 ms
        // delay, so each refusal arrives after the click has been handled.
        showBanner();
        m_h->world.pushProjection(u"s1"_s, u"goal"_s, goalValue(u"g1"_s, u"active"_s));
        QTRY_VERIFY(m_banner->isVisible());
        for (const QString &method : {u"goal.edit"_s, u"goal.pause"_s, u"goal.clear"_s})
            m_h->host.setReply(method, sim::Reply::status(500).delayed(200));
        QTest::mouseClick(button(u"pencil"_s), Qt::LeftButton);
        auto *field = m_banner->findChild<QLineEdit *>(u"goal-edit-field"_s);
        field->setFocus();
        field->selectAll();
        test::typeText(field, u"新的目标"_s);
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_COMPARE(m_h->requestCount(u"goal.edit"_s), 1);
        // The refusal becomes a transient store error with the goal-not-updated prefix. The editor
        // then reopens holding the rejected text, with confirm enabled.
        QTRY_VERIFY(m_h->store->errors()->transientError().has_value());
        QVERIFY2(m_h->store->errors()->transientError()->startsWith(u"目标未更新："_s),
                 qPrintable(*m_h->store->errors()->transientError()));
        QTRY_VERIFY(field->isVisible());
        QCOMPARE(field->text(), u"新的目标"_s);
        QVERIFY(button(u"checkmark"_s)->isEnabled());
        // Saved again as it stands once the host takes it.
        m_h->host.setReply(u"goal.edit"_s, sim::Reply::value(JSONValue::object({{u"accepted"_s, true}})));
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_COMPARE(m_h->requestCount(u"goal.edit"_s), 2);
        QCOMPARE(lastGoalPayload(u"edit"_s).find(u"objective")->string(), std::optional<QString>(u"新的目标"_s));
        QTRY_VERIFY(!field->isVisible());

        const QList<std::pair<QString, QString>> buttons = {{u"pause"_s, u"暂停目标失败："_s},
                                                            {u"trash"_s, u"清除目标失败："_s}};
        // The error is dismissed before each click so that the QTRY wait sees a new error, not the
        // previous one. The goal is still active because no new projection was pushed, so pause is
        // still visible.
        for (const auto &[symbol, prefix] : buttons) {
            m_h->store->errors()->dismissTransientError();
            QTest::mouseClick(button(symbol), Qt::LeftButton);
            QTRY_VERIFY(m_h->store->errors()->transientError().has_value());
            QVERIFY2(m_h->store->errors()->transientError()->startsWith(prefix),
                     qPrintable(*m_h->store->errors()->transientError()));
        }
    }

    // A save refused after the banner went with its session (the user went to another), or
    // after the host replaced the goal, gives the words to that session's composer.
    // clang-format off
    void aRefusedSaveOutlivingItsGoalKeepsTheWords_data()
    {
        QTest::addColumn<bool>("bannerGone");
        QTest::newRow("banner gone") << true;
        QTest::newRow("goal replaced") << false;
    }
    // clang-format on
    void aRefusedSaveOutlivingItsGoalKeepsTheWords()
    {
        // Either destroys the banner or replaces its goal while the failing edit reply is held
        // back.
        QFETCH(bool, bannerGone);
        showBanner();
        m_h->world.pushProjection(u"s1"_s, u"goal"_s, goalValue(u"g1"_s, u"active"_s));
        QTRY_VERIFY(m_banner->isVisible());
        // holdReplies keeps the 500 reply back until releaseHeld. That way the refusal lands only
        // after the banner or goal it came from is gone.
        m_h->host.setReply(u"goal.edit"_s, sim::Reply::status(500));
        m_h->host.holdReplies(u"goal.edit"_s);
        QTest::mouseClick(button(u"pencil"_s), Qt::LeftButton);
        auto *field = m_banner->findChild<QLineEdit *>(u"goal-edit-field"_s);
        field->setFocus();
        field->selectAll();
        test::typeText(field, u"留下的目标"_s);
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_COMPARE(m_h->requestCount(u"goal.edit"_s), 1);
        // Resetting the window deletes the banner. m_banner is not touched again after this point
        // in this branch.
        if (bannerGone) {
            m_window.reset();
        } else {
            m_h->world.pushProjection(u"s1"_s, u"goal"_s, goalValue(u"g2"_s, u"active"_s));
            QTRY_COMPARE(m_session->goal()->goal.id, u"g2"_s);
        }
        m_h->host.releaseHeld(u"goal.edit"_s);
        QTRY_VERIFY(m_h->store->errors()->transientError().has_value());
        // The refused objective is stored as exactly one unsent prompt for s1, carrying the typed
        // text.
        const QList<UnsentPrompt> kept = m_h->store->sessionActions()->takeUnsentPrompts(u"s1"_s);
        QCOMPARE(kept.size(), 1);
        QCOMPARE(kept.first().text, u"留下的目标"_s);
    }

    // Every control of the goal bar and the todo panel does by its accessibility action what
    // its click does, in the bar's normal state and while the objective is being edited: the
    // same goal call, the same edit opened or closed, the list folded the same way.
    // clang-format off
    void actionsDoWhatClicksDo_data()
    {
        // Runs the parity check in the bar's normal state and again with the editor open and a
        // draft typed.
        QTest::addColumn<bool>("editing");
        QTest::newRow("goal shown") << false;
        QTest::newRow("objective being edited") << true;
    }
    // clang-format on

    void actionsDoWhatClicksDo()
    {
        QFETCH(bool, editing);
        qsizetype baseline = 0;
        test::ActionParityCheck check;
        // Rebuilds the window from scratch on each call, with an active goal and a three-item
        // list, so every control starts from the same state. The qWaitFor result is discarded, so
        // a slow update leaves the later state to show the difference.
        check.open = [&]() -> QWidget * {
            m_window.reset();
            showBanner();
            m_h->world.pushProjection(u"s1"_s, u"goal"_s, goalValue(u"g1"_s, u"active"_s));
            m_h->world.pushProjection(u"s1"_s, u"todos"_s,
                                      todosValue({u"completed"_s, u"in_progress"_s, u"pending"_s}));
            (void)QTest::qWaitFor([&] {
                return button(u"pause"_s)->isVisible() && m_banner->findChild<QWidget *>(u"todo-dock"_s)->isVisible();
            });
            if (editing) {
                QTest::mouseClick(button(u"pencil"_s), Qt::LeftButton);
                test::typeText(m_banner->findChild<QLineEdit *>(u"goal-edit-field"_s), u"改"_s);
            }
            // Records the host's request count once the host is quiet, so the state below lists
            // only the methods sent after this point.
            m_h->waitForQuietHost();
            baseline = m_h->host.requests().size();
            return m_window.get();
        };
        check.state = [&] {
            auto *field = m_banner->findChild<QLineEdit *>(u"goal-edit-field"_s);
            auto *list = m_banner->findChild<QWidget *>(u"todo-list"_s);
            return m_h->methodsSince(baseline) + u" buttons "_s + visibleButtons().join(u',') + u" edit "_s
                   + QString::number(field->isVisible()) + u" list "_s + QString::number(list->isVisible());
        };
        // Marks the effects as asynchronous and supplies the wait for host quiet.
        check.async = true;
        check.quiet = [&] { m_h->waitForQuietHost(); };
        const test::ActionParityReport report = test::actionParity(check);
        QVERIFY2(report.problems.isEmpty(), qPrintable(report.problems.join(u'\n')));
        // Requires at least three controls to have changed the state, and lists the controls when
        // fewer did.
        QVERIFY2(report.changed >= 3, qPrintable(report.controls.join(u'\n')));
    }

    // The header's accessible name counts items by status. The "weird" status is counted as
    // pending, which is why the expected text shows 2 pending for the five statuses given here.
    void todoPanelSummaryAndHeights()
    {
        showBanner();
        m_h->world.pushProjection(u"s1"_s, u"todos"_s,
                                  todosValue(
                                      {u"completed"_s, u"in_progress"_s, u"pending"_s, u"completed"_s, u"weird"_s}));
        QTRY_VERIFY(m_banner->isVisible());
        auto *header = m_banner->findChild<QAbstractButton *>(u"todo-header"_s);
        auto *list = m_banner->findChild<QScrollArea *>(u"todo-list"_s);
        QCOMPARE(header->accessibleName(), u"任务 2 已完成  ·  1 进行中  ·  2 待处理"_s);
        // The list starts collapsed, and clicking the header expands it.
        QVERIFY(!list->isVisible());
        QTest::mouseClick(header, Qt::LeftButton);
        QVERIFY(m_banner->todosExpanded());
        QTRY_VERIFY(list->isVisible());
        // Rows are 16 high with 8 between them plus 8 of padding, so five rows give 80 + 32 + 8 =
        // 120.
        QCOMPARE(list->height(), 16 * 5 + 8 * 4 + 8);
        // Only the in-progress item gets a spinner, and it must be animating. Each row's tooltip
        // is its full content.
        const auto spinners = m_banner->findChildren<Spinner *>(u"todo-spinner"_s);
        QCOMPARE(spinners.size(), 1);
        QTRY_VERIFY(spinners.first()->isAnimating());
        const auto rows = m_banner->findChildren<ElidedLabel *>(u"todo-row"_s);
        QCOMPARE(rows.size(), 5);
        QCOMPARE(rows.first()->toolTip(), u"第 1 项任务"_s);
        test::requireAccessible(m_window.get());

        // One row: 16 + 8 = 24. Seven rows: 112 + 48 + 8 = 168.
        m_h->world.pushProjection(u"s1"_s, u"todos"_s, todosValue({u"pending"_s}));
        QTRY_COMPARE(list->height(), 24);
        QStringList seven(7, u"pending"_s);
        m_h->world.pushProjection(u"s1"_s, u"todos"_s, todosValue(seven));
        QTRY_COMPARE(list->height(), 168);
        // Eight rows would need 128 + 56 + 8 = 192, so 180 shows the cap on the list's height. The
        // stream operator also makes seven into eight entries.
        m_h->world.pushProjection(u"s1"_s, u"todos"_s, todosValue(seven << u"pending"_s));
        QTRY_COMPARE(list->height(), 180);

        // Emptied while open: gone, and the next list starts collapsed.
        m_h->world.pushProjection(u"s1"_s, u"todos"_s, JSONValue::array(JSONValue::Elements{}));
        // An empty array hides the whole banner and resets the expanded flag. The next list
        // therefore appears collapsed.
        QTRY_VERIFY(m_banner->isHidden());
        QVERIFY(!m_banner->todosExpanded());
        m_h->world.pushProjection(u"s1"_s, u"todos"_s, todosValue({u"pending"_s}));
        QTRY_VERIFY(m_banner->isVisible());
        QVERIFY(!list->isVisible());
        // Space on the focused header opens it too.
        header->setFocus();
        // Space on the focused header expands the list just as a click does.
        QTest::keyClick(header, Qt::Key_Space);
        QVERIFY(m_banner->todosExpanded());
    }

    // A long list is as tall as its count says, but only the rows near what shows exist; a
    // change to one item updates that row alone.
    void longTodoListBuildsOnlyVisibleRows()
    {
        // Ten thousand items, the first completed and the rest pending, so no spinner is built.
        showBanner();
        QStringList statuses(10000, u"pending"_s);
        statuses[0] = u"completed"_s;
        m_h->world.pushProjection(u"s1"_s, u"todos"_s, todosValue(statuses));
        QTRY_VERIFY(m_banner->isVisible());
        auto *header = m_banner->findChild<QAbstractButton *>(u"todo-header"_s);
        auto *list = m_banner->findChild<QScrollArea *>(u"todo-list"_s);
        QCOMPARE(header->accessibleName(), u"任务 1 已完成  ·  9999 待处理"_s);
        // No rows exist while the list is collapsed.
        QVERIFY(m_banner->findChildren<ElidedLabel *>(u"todo-row"_s).isEmpty());
        QTest::mouseClick(header, Qt::LeftButton);
        QTRY_VERIFY(list->isVisible());
        // The viewport is held at the 180 cap. The content widget, however, is as tall as all the
        // rows: 160000 + 79992 + 8 = 240000, that is 24 per item.
        QCOMPARE(list->height(), 180);
        QCOMPARE(list->widget()->height(), 16 * 10000 + 8 * 9999 + 8);
        // Maps each built row's container y position to its text. With a pitch of 24, item n sits
        // at y = 24 × (n − 1).
        const auto rowTexts = [&] {
            QMap<int, QString> texts;
            for (ElidedLabel *row : m_banner->findChildren<ElidedLabel *>(u"todo-row"_s))
                texts.insert(row->parentWidget()->y(), row->text());
            return texts;
        };
        const QMap<int, QString> first = rowTexts();
        // Only a window of rows near the top is built, between 8 and 30, starting with item 1 at y
        // 0 and item 2 at y 24.
        QVERIFY2(first.size() >= 8 && first.size() <= 30, qPrintable(QString::number(first.size())));
        QCOMPARE(first.first(), u"第 1 项任务"_s);
        QCOMPARE(first.value(24), u"第 2 项任务"_s);

        // The end of the list: its rows are made as they come into view; those far away go.
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
        const QMap<int, QString> last = rowTexts();
        QVERIFY(last.size() <= 30);
        QCOMPARE(last.last(), u"第 10000 项任务"_s);
        QCOMPARE(last.lastKey(), 9999 * 24);
        QVERIFY(!last.contains(0));
        // Scrolling back to the top means the identity snapshot below covers the first rows,
        // including item 3.
        list->verticalScrollBar()->setValue(0);

        // One item changes: its row shows the new glyph; every other row is the same widget,
        // with the same glyph.
        const auto glyphOf = [](ElidedLabel *row) -> QWidget * {
            QWidget *frame = row->parentWidget()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly).value(0);
            return frame ? frame->findChildren<QWidget *>(Qt::FindDirectChildrenOnly).value(0) : nullptr;
        };
        // QPointer becomes null if a widget is deleted, so a rebuilt row or glyph would fail the
        // comparisons below.
        QHash<QString, QPointer<QWidget>> rows;
        QHash<QString, QPointer<QWidget>> glyphs;
        for (ElidedLabel *row : m_banner->findChildren<ElidedLabel *>(u"todo-row"_s)) {
            rows.insert(row->text(), row->parentWidget());
            glyphs.insert(row->text(), glyphOf(row));
            QVERIFY(glyphOf(row));
        }
        QVERIFY(m_banner->findChildren<Spinner *>(u"todo-spinner"_s).isEmpty());
        // Index 2 is item 3. Marking it in progress must add exactly one spinner and update the
        // header counts to 1, 1 and 9998.
        statuses[2] = u"in_progress"_s;
        m_h->world.pushProjection(u"s1"_s, u"todos"_s, todosValue(statuses));
        QTRY_COMPARE(m_banner->findChildren<Spinner *>(u"todo-spinner"_s).size(), 1);
        QCOMPARE(header->accessibleName(), u"任务 1 已完成  ·  1 进行中  ·  9998 待处理"_s);
        Spinner *spinner = m_banner->findChildren<Spinner *>(u"todo-spinner"_s).first();
        // The spinner belongs to item 3's existing row container, and every other built row keeps
        // both its container and its glyph widget.
        QCOMPARE(spinner->parentWidget()->parentWidget(), rows.value(u"第 3 项任务"_s).data());
        for (ElidedLabel *row : m_banner->findChildren<ElidedLabel *>(u"todo-row"_s)) {
            QCOMPARE(row->parentWidget(), rows.value(row->text()).data());
            if (row->text() != u"第 3 项任务"_s)
                QCOMPARE(glyphOf(row), glyphs.value(row->text()).data());
        }
        test::requireAccessible(m_window.get());
    }
};

NBD_GUI_TEST_MAIN(tst_GoalBanner)
#include "tst_goalbanner.moc"
