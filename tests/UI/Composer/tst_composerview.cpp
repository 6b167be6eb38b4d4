// The composer driven by keyboard, input method and mouse, against a store connected to the
// simulated host.
#include "AccessibilityWalk.h"
#include "ShownWindow.h"
#include "AppModelTestSupport.h"
#include "GuiTestMain.h"
#include "RenderedWidget.h"
#include "TypeText.h"
#include "UI/Shared/ComposerControls.h"
#include "UI/Composer/ComposerView.h"
#include "UI/Composer/PermissionSwitch.h"
#include "UI/Shared/Theme.h"
#include "UI/Shared/UnsentPrompt.h"

#include <QCheckBox>
#include <QInputMethodEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

namespace {

// Builds the permissions projection: one option per value, named with a "Host " prefix, plus the
// current value. For example, current "read-only" with values {"read-only", "custom"} gives
// options [{value "read-only", name "Host read-only"}, {value "custom", name "Host custom"}] and
// current "read-only".
JSONValue permissionsValue(const QString &current, QStringList values)
{
    JSONValue::Elements options;
    for (const QString &value : values)
        options.push_back(JSONValue::object({{u"value"_s, value}, {u"name"_s, u"Host "_s + value}}));
    return JSONValue::object({{u"options"_s, JSONValue::array(std::move(options))}, {u"current"_s, current}});
}

// Two provider groups both list a model with id "vendor/m1", so only the provider tells the two
// apart. The current selection is alpha's copy. The name "Alpha & Co" carries an ampersand, which
// the menus must escape.
JSONValue catalogue()
{
    auto model = [](QString id, QString name) { return JSONValue::object({{u"id"_s, id}, {u"name"_s, name}}); };
    const JSONValue groupA =
        JSONValue::object({{u"id"_s, u"alpha"_s},
                           {u"name"_s, u"Alpha & Co"_s},
                           {u"models"_s, JSONValue::array({model(u"vendor/m1"_s, u"M1"_s), model(u"m2"_s, u"M2"_s)})}});
    const JSONValue groupB =
        JSONValue::object({{u"id"_s, u"beta"_s},
                           {u"name"_s, u"Beta"_s},
                           {u"models"_s, JSONValue::array({model(u"vendor/m1"_s, u"M1 (beta)"_s)})}});
    return JSONValue::object(
        {{u"current"_s, JSONValue::object({{u"provider"_s, u"alpha"_s}, {u"model"_s, u"vendor/m1"_s}})},
         {u"routable"_s, true},
         {u"groups"_s, JSONValue::array({groupA, groupB})},
         {u"failures"_s, JSONValue::array(JSONValue::Elements{})}});
}

// Clicks the button the way a user would, then looks for the QMenu child and waits for it to show.
// Returns nullptr if the button has no menu child or the menu never becomes visible within
// qWaitFor's default timeout.
QMenu *openMenu(QAbstractButton *button)
{
    QTest::mouseClick(button, Qt::LeftButton);
    QMenu *menu = button->findChild<QMenu *>();
    if (!menu || !QTest::qWaitFor([menu] { return menu->isVisible(); }))
        return nullptr;
    return menu;
}

// Matches the action text exactly and returns the first match, or nullptr. Text escaped for
// mnemonics has to be searched in escaped form, for example "Host R&&D".
QAction *actionNamed(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

// Clicks the centre of the action's rectangle inside the menu, going through the menu's own mouse
// handling instead of calling trigger().
void clickAction(QMenu *menu, QAction *action)
{
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
}

} // namespace

// init and cleanup rebuild the harness for every test function. showComposer makes a fresh window,
// so no state carries over from one function or data row to the next.
class tst_ComposerView : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::StoreHarness> m_h;
    // Owns the top-level window. The composer is its child, so resetting the window also deletes
    // the composer; m_composer is only valid while m_window lives.
    std::unique_ptr<QWidget> m_window;
    ComposerView *m_composer = nullptr;

    // Assigning a new window deletes any earlier window and composer, so check.open can call this
    // again and again. The stretch above the composer pins it to the foot of the window;
    // runModeMenuSendsPlanCommands relies on that when it expects menus to open upwards. Focus
    // goes to the prompt field last, so typed keys land there.
    void showComposer(std::shared_ptr<SessionModel> session)
    {
        m_window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(m_window.get());
        layout->addStretch(1);
        m_composer =
            new ComposerView(m_h->store->selection(), m_h->store->sessionActions(), std::move(session), m_window.get());
        layout->addWidget(m_composer);
        QVERIFY(test::showAt(*m_window, QSize(900, 400)));
        m_composer->promptField()->setFocus();
    }

    // Looks the control up by object name; the result is null if no child carries that name.
    QAbstractButton *actionButton() const { return m_composer->findChild<QAbstractButton *>(u"composer-action"_s); }
    CompactMenuButton *menuButton(const QString &name) const
    {
        return m_composer->findChild<CompactMenuButton *>(name);
    }

    // Gathers the text of every logged session.prompt request, in the host's log order. Comparing
    // the whole list catches extra, missing or reordered sends, not just a wrong last one.
    QStringList promptTexts() const
    {
        QStringList texts;
        for (const sim::LoggedRequest &r : m_h->host.requests(u"session.prompt"_s))
            texts << test::promptText(r);
        return texts;
    }

private Q_SLOTS:
    // Runs before each test function. Only s1 gets a model catalogue, and
    // modelPickerWithoutACatalogue depends on that by opening s2. The harness is connected only
    // after the world is filled in.
    void init()
    {
        m_h = std::make_unique<test::StoreHarness>();
        m_h->world.addSession(test::session(u"s1"_s, 2000));
        m_h->world.addSession(test::session(u"s2"_s, 1000));
        m_h->world.setModels(u"s1"_s, catalogue());
        m_h->world.setPermissionPresets(QStringList{u"read-only"_s, u"workspace-write"_s, u"danger-full-access"_s});
        m_h->world.setScript(sim::SimWorld::textScript(u"好的"_s));
        m_h->connectedAndStreaming();
    }

    // The window goes first, so the composer is destroyed before the store whose selection and
    // session actions it was built with.
    void cleanup()
    {
        m_window.reset();
        m_h.reset();
    }

    // Every control of the composer does by its accessibility action what its click does:
    // the same call to the host, the same menu, the same text left in the field. Return on
    // a focused button presses it.
    void actionsDoWhatClicksDo()
    {
        // The session is opened once and shared by every check.open call, so each reopened
        // composer shows the same session.
        const std::shared_ptr<SessionModel> session = m_h->openSession(u"s1"_s);
        // Captured by reference and reset on each open, so check.state only counts requests made
        // after the latest reopen and its typed draft.
        qsizetype baseline = 0;
        test::ActionParityCheck check;
        // Rebuilds the composer, types a draft so the send button is enabled, waits until the host
        // is quiet, and then records the request count as the new baseline.
        check.open = [&]() -> QWidget * {
            showComposer(session);
            test::typeText(m_composer->promptField(), u"你好"_s);
            m_h->waitForQuietHost();
            baseline = m_h->host.requests().size();
            return m_window.get();
        };
        // Sums up the effect as one string: the methods sent since the baseline, the prompt texts
        // among those requests, and what is left in the field. Two control paths count as equal
        // only if all three match.
        check.state = [&] {
            QStringList prompts;
            const QList<sim::LoggedRequest> all = m_h->host.requests();
            for (qsizetype i = baseline; i < all.size(); ++i) {
                if (all[i].method == u"session.prompt"_s)
                    prompts << test::promptText(all[i]);
            }
            return m_h->methodsSince(baseline) + u" prompts "_s + prompts.join(u',') + u" field "_s
                   + m_composer->promptField()->text();
        };
        // Requests reach the host asynchronously, so the check is marked async and given a way to
        // wait for the host to go quiet.
        check.async = true;
        check.quiet = [&] { m_h->waitForQuietHost(); };
        const test::ActionParityReport report = test::actionParity(check);
        QVERIFY2(report.problems.isEmpty(), qPrintable(report.problems.join(u'\n')));
        // The send button and the menus at least, each with an effect.
        QVERIFY2(report.controls.size() >= 3, qPrintable(report.controls.join(u'\n')));
        // Besides the number of controls found, at least three of them must actually have changed
        // the state.
        QVERIFY2(report.changed >= 3, qPrintable(report.controls.join(u'\n')));

        // Opens a fresh composer with the same draft typed, then presses Return on the focused
        // send button as a keyboard user would.
        check.open();
        actionButton()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(actionButton(), Qt::Key_Return);
        // Compares only the last prompt, because the parity run has already sent prompts of its
        // own.
        QTRY_COMPARE(promptTexts().last(), u"你好"_s);
        QVERIFY(m_composer->promptField()->text().isEmpty());
    }

    // clang-format off
    void focusRingOnTheMenuButtons_data()
    {
        // Each row runs the focus-ring check under one appearance, so the ring must stand out from
        // the resting look in both palettes.
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    // clang-format on

    // Tab onto the Agent, permission and model buttons shows the focus ring the other controls
    // have (the brand colour), not the faint hover fill; off the focus the ring goes.
    void focusRingOnTheMenuButtons()
    {
        QFETCH(bool, dark);
        const Theme::Appearance appearance = dark ? Theme::Appearance::Dark : Theme::Appearance::Light;
        // The scope guard puts back the saved palette and clears the override even when a QVERIFY
        // returns early, so later tests run under the default look.
        const QPalette saved = QApplication::palette();
        Theme::setAppearanceOverride(appearance);
        QApplication::setPalette(Theme::palette(appearance));
        auto restore = qScopeGuard([&] {
            Theme::setAppearanceOverride(std::nullopt);
            QApplication::setPalette(saved);
        });
        showComposer(m_h->openSession(u"s1"_s));
        // The permission button shows once the session reports its presets.
        m_h->world.pushProjection(u"s1"_s, u"permissions"_s,
                                  permissionsValue(u"read-only"_s, {u"read-only"_s, u"custom"_s}));
        const QStringList names{u"composer-mode-menu"_s, u"composer-permission-menu"_s, u"composer-model-picker"_s};
        // Waits for all three buttons. The permission button appears only after the projection
        // pushed above has arrived.
        QTRY_VERIFY(
            std::all_of(names.begin(), names.end(), [&](const QString &n) { return menuButton(n)->isVisible(); }));
        const QList<QWidget *> chain = test::tabChain(m_window.get());
        for (const QString &name : names) {
            CompactMenuButton *button = menuButton(name);
            QVERIFY2(chain.contains(button), qPrintable(name)); // reached by Tab
            // For each button, focus is cleared before the ring is checked for, so the brand
            // colour must be absent without focus (tolerance 24) and present with Tab focus.
            button->clearFocus();
            QVERIFY2(!test::paintsNear(test::rendered(button), Theme::brand(), 24), qPrintable(name));
            button->setFocus(Qt::TabFocusReason);
            QVERIFY(button->hasFocus());
            QVERIFY2(test::paintsNear(test::rendered(button), Theme::brand(), 24), qPrintable(name));
        }
    }

    void returnSendsTheTextAsTypedAndShiftReturnStartsALine()
    {
        showComposer(m_h->openSession(u"s1"_s));
        PromptField *field = m_composer->promptField();
        // With an empty field the placeholder shows and the send button is disabled.
        QCOMPARE(field->placeholderText(), u"询问 Nimbrel Deck"_s);
        QVERIFY(!actionButton()->isEnabled());

        // Blanks only: the button stays disabled and Return leaves the text alone.
        test::typeText(field, u"   "_s);
        // Three blanks plus Shift+Return gives "   \n". Whitespace alone never enables sending,
        // and Return then leaves the text exactly as it was.
        QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
        QCOMPARE(field->text(), u"   \n"_s);
        QVERIFY(!actionButton()->isEnabled());
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(field->text(), u"   \n"_s);

        field->clear();
        // Leading blanks count as text, so the button enables. The trailing Shift+Return makes two
        // visible lines, and the prompt sent is "  word\n" with nothing trimmed; the field is
        // cleared after sending.
        test::typeText(field, u"  word"_s);
        QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
        QVERIFY(actionButton()->isEnabled());
        QCOMPARE(field->visibleLines(), 2);
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(field->text().isEmpty());
        QTRY_COMPARE(promptTexts(), QStringList{u"  word\n"_s});
        // The keypad's Enter submits as well.
        test::typeText(field, u"again"_s);
        // Keypad Enter comes with KeypadModifier, so it is checked apart from plain Return; the
        // second prompt must follow the first.
        QTest::keyClick(field, Qt::Key_Enter, Qt::KeypadModifier);
        QTRY_COMPARE(promptTexts(), (QStringList{u"  word\n"_s, u"again"_s}));
        test::requireAccessible(m_window.get());
    }

    // A prompt that did not reach the host comes back before what the user typed since, and
    // the user's place (cursor and selection) stays on their own text: the next key lands
    // where it would have, in the prompt field and in a side chat's plain field alike.
    void aGivenBackPromptKeepsTheUsersPlace()
    {
        showComposer(m_h->openSession(u"s1"_s));
        // A plain QPlainTextEdit on the same window stands in for a side chat's field, so one
        // give-back path is checked on both kinds of field.
        QPlainTextEdit plain(m_window.get());
        QPlainTextEdit *fields[] = {m_composer->promptField(), &plain};
        // A PromptEdit has its own text(); any other field falls back to toPlainText().
        // qobject_cast gives null for the plain field.
        const auto text = [](QPlainTextEdit *field) {
            auto *prompt = qobject_cast<PromptEdit *>(field);
            return prompt ? prompt->text() : field->toPlainText();
        };
        // Seeds 1 to 200 are fixed, so any failure can be replayed. Even seeds drive the prompt
        // field and odd seeds the plain field.
        for (quint32 seed = 1; seed <= 200; ++seed) {
            QRandomGenerator random(seed);
            // Makes 1 to most lines. Each line has a 3-in-4 chance (bounded(4) non-zero) of being
            // one to five 'w' followed by the seed, and is empty otherwise; so seed 7 might give
            // "ww7\n\nwwww7".
            const auto words = [&random, seed](int most) {
                QStringList lines;
                for (int n = int(random.bounded(1, most + 1)); n > 0; --n)
                    lines << (random.bounded(4) ? u"w"_s.repeated(random.bounded(1, 6)) + QString::number(seed)
                                                : QString());
                return lines.join(u'\n');
            };
            QPlainTextEdit *field = fields[seed % 2];
            // The closing "t" and "g" mean neither text ends in an empty line, and the two stay
            // easy to tell apart in expected.
            const QString typed = words(4) + u"t"_s;
            const QString given = words(3) + u"g"_s;
            field->setPlainText(QString());
            // The prompt field sends on Return and starts a line on Shift+Return.
            const Qt::KeyboardModifiers newLine =
                field == &plain ? Qt::KeyboardModifiers() : Qt::KeyboardModifiers(Qt::ShiftModifier);
            // Types line by line, because the newline key differs per field: Shift+Return in the
            // prompt field, where plain Return would send, and plain Return in the other field.
            const QStringList lines = typed.split(u'\n');
            for (qsizetype n = 0; n < lines.size(); ++n) {
                if (n > 0)
                    QTest::keyClick(field, Qt::Key_Return, newLine);
                QTest::keyClicks(field, lines.at(n));
            }
            QCOMPARE(text(field), typed);
            // Anchor and position are drawn on their own in 0..size, so the selection can run
            // forwards, backwards or be empty.
            const int anchor = int(random.bounded(int(typed.size()) + 1));
            const int position = int(random.bounded(int(typed.size()) + 1));
            QTextCursor place(field->document());
            place.setPosition(anchor);
            place.setPosition(position, QTextCursor::KeepAnchor);
            field->setTextCursor(place);

            giveBackInto(field, given);
            QTest::keyClicks(field, u"Z"_s);
            // The given text comes first, then a newline, then the typed text with the selection
            // replaced by "Z". Say typed is "ww1t", the anchor is 3, the position is 1 and given
            // is "w1g": left(1) is "w" and mid(3) is "t", so the expected text is "w1g\nwZt".
            const QString expected =
                given + u'\n' + typed.left(std::min(anchor, position)) + u"Z"_s + typed.mid(std::max(anchor, position));
            // The failure message carries the seed, so the exact case can be rerun.
            QVERIFY2(text(field) == expected,
                     qPrintable(u"seed %1: \"%2\", not \"%3\""_s.arg(seed).arg(text(field), expected)));
        }
    }

    void fieldGrowsToFourteenLines()
    {
        showComposer(m_h->openSession(u"s1"_s));
        PromptField *field = m_composer->promptField();
        // Measured before anything is typed, as the height of one line.
        const int oneLine = field->height();
        for (int i = 0; i < 20; ++i) {
            test::typeText(field, u"line"_s);
            QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
        }
        // After twenty Shift+Return lines the field shows fourteen, well over eight single-line
        // heights. From then on more text scrolls instead of growing, so the height stays put.
        QCOMPARE(field->visibleLines(), 14);
        QVERIFY(field->height() > oneLine * 8);
        const int tall = field->height();
        test::typeText(field, u"more"_s);
        QCOMPARE(field->height(), tall);
    }

    // Chinese is drawn in a fallback font taller than the field's own: the field still grows
    // to show every line whole, without scrolling.
    void chineseLinesShowWhole()
    {
        showComposer(m_h->openSession(u"s1"_s));
        PromptField *field = m_composer->promptField();
        // A mouse click focuses the field as a user would before typing the mixed Chinese and
        // Latin text.
        QTest::mouseClick(field->viewport(), Qt::LeftButton);
        test::typeText(field, u"把 notes.md 改名为 journal.md"_s);
        QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
        test::typeText(field, u"然后更新 README 里的链接。"_s);
        QCOMPARE(field->visibleLines(), 2);
        // A scroll-bar maximum of 0 means both lines fit with nothing to scroll. QTRY allows for a
        // relayout after the fallback font has been measured.
        QTRY_COMPARE(field->verticalScrollBar()->maximum(), 0);
        QVERIFY(field->height() > 2 * field->fontMetrics().lineSpacing());
    }

    void inputMethodCompositionNeverSubmits()
    {
        showComposer(m_h->openSession(u"s1"_s));
        PromptField *field = m_composer->promptField();
        // Text stands before the composition, so a Return taken as "send" would send it.
        QTest::mouseClick(field->viewport(), Qt::LeftButton);
        test::typeText(field, u"先写 "_s);
        // A preedit event with no attributes starts a composition.
        QInputMethodEvent preedit(u"nihao"_s, {});
        QCoreApplication::sendEvent(field, &preedit);
        QVERIFY(field->isComposing());
        // Return is pressed during the composition; the field should treat it as part of
        // composing, not as a send.
        QTest::keyClick(field, Qt::Key_Return);
        // The commit event ends the composition and replaces the preedit with the committed text
        // after the earlier draft.
        QInputMethodEvent commit;
        commit.setCommitString(u"你好"_s);
        QCoreApplication::sendEvent(field, &commit);
        QVERIFY(!field->isComposing());
        QCOMPARE(field->text(), u"先写 你好"_s);
        QTest::keyClick(field, Qt::Key_Return);
        // A prompt sent by the Return during composition would stand ahead of this one.
        QTRY_COMPARE(promptTexts(), QStringList{u"先写 你好"_s});
    }

    void runningSessionShowsStopAndStillSends()
    {
        const auto session = m_h->openSession(u"s1"_s);
        showComposer(session);
        // The run a prompt starts stays under way until it is cancelled.
        m_h->world.setStepDelay(600000);
        m_h->world.pushSessionStatus(u"s1"_s, true);
        QTRY_VERIFY(session->running());
        QAbstractButton *button = actionButton();
        // While the session runs, the action button shows the stop symbol and its stop name, and
        // it stays enabled.
        QCOMPARE(button->property("symbolName").toString(), u"stop.fill"_s);
        QCOMPARE(button->accessibleName(), u"停止运行"_s);
        QVERIFY(button->isEnabled());
        // A prompt typed during the run still goes out, and the button keeps its stop symbol
        // afterwards.
        test::typeText(m_composer->promptField(), u"排队的消息"_s);
        QTest::keyClick(m_composer->promptField(), Qt::Key_Return);
        QTRY_COMPARE(promptTexts(), QStringList{u"排队的消息"_s});
        QCOMPARE(button->property("symbolName").toString(), u"stop.fill"_s);
        // Clicking the button now cancels: exactly one session.cancel must reach the host.
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_COMPARE(m_h->requestCount(u"session.cancel"_s), 1);
        test::requireAccessible(m_window.get());
        // Once the host reports the run has ended, the button returns to its send symbol and name.
        m_h->world.pushSessionStatus(u"s1"_s, false);
        QTRY_COMPARE(button->property("symbolName").toString(), u"arrow.up"_s);
        QCOMPARE(button->accessibleName(), u"发送"_s);
    }

    void runModeMenuSendsPlanCommands()
    {
        const auto session = m_h->openSession(u"s1"_s);
        showComposer(session);
        // A draft in the field is neither sent nor touched by the mode commands.
        test::typeText(m_composer->promptField(), u"先别发"_s);
        CompactMenuButton *mode = menuButton(u"composer-mode-menu"_s);
        QCOMPARE(mode->text(), u"Agent"_s);
        QCOMPARE(mode->symbolName(), u"terminal"_s);
        QMenu *menu = openMenu(mode);
        QVERIFY(menu);
        // The row is at the foot of the window: the menu opens upwards, inside the window.
        QVERIFY(menu->geometry().bottom() < mode->mapToGlobal(QPoint(0, 0)).y());
        QVERIFY(menu->geometry().top() >= m_window->mapToGlobal(QPoint(0, 0)).y());
        // The current mode is marked with a checkmark and the other with a circle.
        QCOMPARE(actionNamed(menu, u"Agent 模式"_s)->property("symbolName").toString(), u"checkmark"_s);
        QCOMPARE(actionNamed(menu, u"计划模式"_s)->property("symbolName").toString(), u"circle"_s);
        // Choosing Agent while already in Agent sends nothing; the later check that only "/plan"
        // was sent proves it.
        clickAction(menu, actionNamed(menu, u"Agent 模式"_s));
        menu = openMenu(mode);
        clickAction(menu, actionNamed(menu, u"计划模式"_s));
        QTRY_COMPARE(promptTexts(), QStringList{u"/plan"_s});

        // Plan mode changes only when the host projection says so, not when the command is sent.
        m_h->world.pushProjection(u"s1"_s, u"plan"_s, JSONValue::object({{u"active"_s, true}, {u"pending"_s, false}}));
        QTRY_COMPARE(mode->text(), u"计划"_s);
        QCOMPARE(mode->symbolName(), u"map"_s);
        menu = openMenu(mode);
        QCOMPARE(actionNamed(menu, u"计划模式"_s)->property("symbolName").toString(), u"checkmark"_s);
        // Plan mode already in force: choosing it sends nothing.
        clickAction(menu, actionNamed(menu, u"计划模式"_s));
        menu = openMenu(mode);
        clickAction(menu, actionNamed(menu, u"Agent 模式"_s));
        // Leaving plan mode sends "/plan off" as a second prompt. The earlier choice of plan mode
        // while it was active added nothing in between.
        QTRY_COMPARE(promptTexts(), (QStringList{u"/plan"_s, u"/plan off"_s}));
        QCOMPARE(m_composer->promptField()->text(), u"先别发"_s);

        // A pending plan switch disables the mode button and shows the switching label.
        m_h->world.pushProjection(u"s1"_s, u"plan"_s, JSONValue::object({{u"active"_s, true}, {u"pending"_s, true}}));
        QTRY_COMPARE(mode->text(), u"切换中"_s);
        QVERIFY(!mode->isEnabled());
        test::requireAccessible(m_window.get());
    }

    void permissionMenuAndFullAccessConfirmation()
    {
        const auto session = m_h->openSession(u"s1"_s);
        showComposer(session);
        CompactMenuButton *permission = menuButton(u"composer-permission-menu"_s);
        // The permission button stays hidden until the session's permissions projection arrives.
        QVERIFY(permission->isHidden());
        m_h->world.pushProjection(u"s1"_s, u"permissions"_s,
                                  permissionsValue(u"read-only"_s,
                                                   {u"read-only"_s, u"custom"_s, u"R&D"_s, u"danger-full-access"_s}));
        QTRY_VERIFY(!permission->isHidden());
        QCOMPARE(permission->text(), u"只读"_s);
        QCOMPARE(permission->symbolName(), u"lock"_s);

        QMenu *menu = openMenu(permission);
        QVERIFY(menu);
        // Four options come in but the menu holds three actions. The current one is listed but
        // disabled.
        QCOMPARE(menu->actions().size(), 3);
        QVERIFY(!actionNamed(menu, u"只读"_s)->isEnabled());
        // A host name with "&" keeps it (escaped, not a mnemonic).
        QVERIFY(actionNamed(menu, u"Host R&&D"_s));
        clickAction(menu, actionNamed(menu, u"完全访问"_s));

        FullAccessConfirmation *dialog = m_composer->fullAccessConfirmation();
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isVisible());
        QCOMPARE(dialog->objectName(), u"full-access-confirmation"_s);
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        // Confirmation is not possible until the acknowledgement box is ticked.
        QVERIFY(!dialog->confirmButton()->isEnabled());
        {
            const QStringList problems = test::accessibilityProblems(dialog);
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
        }
        // Ticking enables Confirm. Cancel then closes the dialog and leaves no full-access
        // candidate behind.
        QTest::mouseClick(dialog->acknowledgeBox(), Qt::LeftButton);
        QVERIFY(dialog->confirmButton()->isEnabled());
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(!dialog->isVisible());
        QVERIFY(!m_composer->permissionSwitch()->fullAccessCandidate());

        // Escape dismisses too; each opening starts unticked.
        menu = openMenu(permission);
        clickAction(menu, actionNamed(menu, u"完全访问"_s));
        QTRY_VERIFY(dialog->isVisible());
        // The tick from the last opening is gone; it is ticked here again and Escape dismisses
        // anyway. No commands/execute request has gone out.
        QVERIFY(!dialog->acknowledgeBox()->isChecked());
        QVERIFY(!dialog->confirmButton()->isEnabled());
        QTest::mouseClick(dialog->acknowledgeBox(), Qt::LeftButton);
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(m_h->requestCount(u"commands/execute"_s), 0);

        menu = openMenu(permission);
        clickAction(menu, actionNamed(menu, u"完全访问"_s));
        QTRY_VERIFY(dialog->isVisible());
        QVERIFY(!dialog->acknowledgeBox()->isChecked());
        // Return does nothing while the box is unticked.
        QTest::keyClick(dialog, Qt::Key_Return);
        QVERIFY(dialog->isVisible());
        QTest::mouseClick(dialog->acknowledgeBox(), Qt::LeftButton);
        QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
        QTRY_VERIFY(!dialog->isVisible());
        // After confirming, the button shows a disabled switching state with a shield symbol until
        // the host answers.
        QCOMPARE(permission->text(), u"切换中"_s);
        QCOMPARE(permission->symbolName(), u"exclamationmark.shield"_s);
        QVERIFY(!permission->isEnabled());
        // The host's preset moves to full access through exactly one commands/execute request.
        QTRY_COMPARE(m_h->world.permissionPreset(u"s1"_s), std::optional<QString>(u"danger-full-access"_s));
        QCOMPARE(m_h->requestCount(u"commands/execute"_s), 1);
        // The label and the enabled state come back only with the host's new projection.
        m_h->world.pushProjection(u"s1"_s, u"permissions"_s,
                                  permissionsValue(u"danger-full-access"_s, {u"read-only"_s, u"danger-full-access"_s}));
        QTRY_COMPARE(permission->text(), u"完全访问"_s);
        QVERIFY(permission->isEnabled());
        test::requireAccessible(m_window.get());
    }

    void aSessionChangeKeepsTheDraftAndDropsTheSwitch()
    {
        const auto first = m_h->openSession(u"s1"_s);
        const auto second = m_h->openSession(u"s2"_s);
        showComposer(first);
        m_h->world.pushProjection(u"s1"_s, u"permissions"_s,
                                  permissionsValue(u"read-only"_s, {u"read-only"_s, u"workspace-write"_s}));
        // The command never gets a reply, so the switch stays pending when the session changes.
        m_h->host.setReply(u"commands/execute"_s, sim::Reply::never());
        CompactMenuButton *permission = menuButton(u"composer-permission-menu"_s);
        QTRY_VERIFY(!permission->isHidden());
        test::typeText(m_composer->promptField(), u"草稿"_s);
        QMenu *menu = openMenu(permission);
        clickAction(menu, actionNamed(menu, u"工作区写入"_s));
        QTRY_COMPARE(permission->text(), u"切换中"_s);

        // Switching sessions keeps the typed draft, drops the pending permission value and hides
        // the button, since s2 has no permissions projection.
        m_composer->setSession(second);
        QCOMPARE(m_composer->promptField()->text(), u"草稿"_s);
        QVERIFY(!m_composer->permissionSwitch()->pendingValue());
        QVERIFY(permission->isHidden()); // the second session has no permission state
    }

    void modelPickerListsGroupsAndSelects()
    {
        const auto session = m_h->openSession(u"s1"_s);
        showComposer(session);
        CompactMenuButton *picker = menuButton(u"composer-model-picker"_s);
        // The model label is wrapped in Unicode directional isolate marks, so it keeps its own
        // direction inside surrounding text.
        QTRY_COMPARE(picker->text(), u"\u2068m1\u2069"_s);
        QMenu *menu = openMenu(picker);
        QVERIFY(menu);
        // There is one action per provider, each opening a submenu; the ampersand is escaped in
        // the action text.
        QCOMPARE(menu->actions().size(), 2);
        QAction *alpha = actionNamed(menu, u"Alpha && Co"_s);
        QVERIFY(alpha && alpha->menu());
        // A screen reader and voice control get the provider's words.
        QAccessibleInterface *menuInterface = QAccessible::queryAccessibleInterface(menu);
        // The accessible name of the provider's item carries the unescaped name.
        QCOMPARE(menuInterface->child(menu->actions().indexOf(alpha))->text(QAccessible::Name), u"Alpha & Co"_s);
        // Only alpha's M1 has the checkmark. Beta's model with the same id has no symbolName at
        // all, so the mark depends on the provider as well as the model id.
        QCOMPARE(actionNamed(alpha->menu(), u"M1"_s)->property("symbolName").toString(), u"checkmark"_s);
        QAction *beta = actionNamed(menu, u"Beta"_s);
        QVERIFY(!actionNamed(beta->menu(), u"M1 (beta)"_s)->property("symbolName").isValid());
        // Open the second provider's submenu and choose its model.
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(beta).center());
        QTRY_VERIFY(beta->menu()->isVisible());
        clickAction(beta->menu(), actionNamed(beta->menu(), u"M1 (beta)"_s));
        QTRY_COMPARE(m_h->requestCount(u"session.selectModel"_s), 1);
        // The selectModel payload names provider and model and leaves reasoningEffort out.
        const JSONValue payload = m_h->host.requests(u"session.selectModel"_s).first().payload;
        QCOMPARE(payload.find(u"provider"_s)->string(), std::optional<QString>(u"beta"_s));
        QCOMPARE(payload.find(u"model"_s)->string(), std::optional<QString>(u"vendor/m1"_s));
        QVERIFY(!payload.find(u"reasoningEffort"_s));
        test::requireAccessible(m_window.get());
    }

    void modelPickerWithoutACatalogue()
    {
        // s2 has no catalogue from init, so the picker falls back to its generic label and a
        // single disabled entry.
        showComposer(m_h->openSession(u"s2"_s));
        CompactMenuButton *picker = menuButton(u"composer-model-picker"_s);
        QCOMPARE(picker->text(), u"模型"_s);
        QMenu *menu = openMenu(picker);
        QVERIFY(menu);
        QCOMPARE(menu->actions().size(), 1);
        QCOMPARE(menu->actions().first()->text(), u"模型目录不可用"_s);
        QVERIFY(!menu->actions().first()->isEnabled());
        menu->close();
    }

    // clang-format off
    void subagentModeShowsTheChip_data()
    {
        // Each row sets whether the parent session of the subagent is reported available.
        QTest::addColumn<bool>("parentAvailable");
        QTest::newRow("parent available") << true;
        QTest::newRow("parent unavailable") << false;
    }
    // clang-format on

    void subagentModeShowsTheChip()
    {
        QFETCH(bool, parentAvailable);
        sim::SimWorld::SubagentEntry entry;
        entry.id = u"child-1"_s;
        entry.label = u"审查代理"_s;
        // The child needs its own session in the world; the subagent list ties it to s1 together
        // with the parentAvailable flag.
        m_h->world.addSession(test::session(u"child-1"_s, 500));
        m_h->world.setSubagents(u"s1"_s, {entry}, parentAvailable);
        const auto parent = m_h->openSession(u"s1"_s);
        showComposer(parent);
        test::typeText(m_composer->promptField(), u"先写好的"_s);
        SubagentListEntry listed;
        listed.kind = u"child"_s;
        listed.id = u"child-1"_s;
        listed.mode = u"continuable"_s;
        listed.label = u"审查代理"_s;
        // Selecting the subagent through the store's selection drives the composer the same way
        // the app would.
        m_h->store->selection()->selectSubagent(u"s1"_s, listed, parentAvailable);
        QTRY_VERIFY(m_h->store->selection()->selectedSubagent().has_value());
        QWidget *chip = m_composer->findChild<QWidget *>(u"composer-subagent-chip"_s);
        // The chip's tooltip is the selected subagent's label, and all three menu buttons hide
        // while the subagent is selected.
        QTRY_VERIFY(chip->isVisible());
        QCOMPARE(chip->toolTip(), m_h->store->selection()->selectedSubagent()->label);
        QVERIFY(menuButton(u"composer-mode-menu"_s)->isHidden());
        QVERIFY(menuButton(u"composer-permission-menu"_s)->isHidden());
        QVERIFY(menuButton(u"composer-model-picker"_s)->isHidden());
        PromptField *field = m_composer->promptField();
        // The field and the send button are enabled only when the parent is available, and the
        // placeholder text depends on that too.
        QCOMPARE(field->isEnabled(), parentAvailable);
        QCOMPARE(field->placeholderText(), parentAvailable ? u"继续此子代理"_s : u"父会话当前不可用"_s);
        QCOMPARE(actionButton()->isEnabled(), parentAvailable);
        test::requireAccessible(m_window.get());
    }
};

NBD_GUI_TEST_MAIN(tst_ComposerView)
#include "tst_composerview.moc"
