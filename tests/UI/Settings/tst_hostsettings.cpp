/*
 * Qt Test GUI tests for the host settings page. Each test primes the simulated host through the
 * fixture, either with replies or with namespaces in its world, and then opens the Host section.
 * It drives the namespace cards the way a user would, with keys, clicks or the accessible
 * interface, and checks three things: widgets found by object name, the requests the host
 * recorded, and the value the world ends up storing. A fresh SettingsFixture is built before every
 * test function and data row and dropped after it, so no host, world or window state carries from
 * one test to the next.
 */
#include "GuiTestMain.h"
#include "RecordTestSupport.h"
#include "SettingsTestSupport.h"
#include "UI/Settings/HostSettingsTab.h"
#include "UI/Settings/SettingsControls.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/StatusPill.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QApplication>
#include <QCoroTask>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;
using nbd::sim::Reply;

namespace {

using nbd::test::settingsNamespaceValue;

// Lets tests write JSON literals in place of building JSONValue trees by hand.
JSONValue parsed(const char *text)
{
    return nbd::test::json(text);
}

} // namespace

class tst_HostSettings : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::SettingsFixture> fixture;
    // Dereferences the fixture without a check, so it is only usable between init() and cleanup().
    test::SettingsFixture &fx() const { return *fixture; }

    // Opens the window, optionally connected, and switches to the Host section; the result is null
    // when the shown page is not a HostSettingsTab.
    HostSettingsTab *openHost(bool connect = true)
    {
        fx().open(connect);
        fx().select(SettingsSection::Host);
        auto *page = qobject_cast<HostSettingsTab *>(fx().view->page());
        // Waits up to 5000 ms for either outcome of the first read; on timeout it only warns and
        // still returns the page, so each test asserts the state it needs.
        if (page && !QTest::qWaitFor([page] { return page->loaded() || page->loadFailure(); }, 5000))
            qWarning("the host settings page did not finish loading");
        return page;
    }

    // Cards are named "settings-namespace-" plus the namespace; the result is null when no card
    // has that name.
    QWidget *card(const QString &ns) const { return fx().find(u"settings-namespace-"_s + ns); }

    template<class T = QWidget>
    T *inCard(const QString &ns, const QString &name) const
    {
        // Yields nullptr rather than crashing when the card is missing, so the caller's QVERIFY
        // reports it.
        QWidget *c = card(ns);
        return c ? c->findChild<T *>(name) : nullptr;
    }

    // Replaces the editor's text the way a user does.
    void typeInEditor(const QString &ns, const QString &text)
    {
        // QVERIFY and QCOMPARE inside a helper only return from the helper; the test is marked
        // failed but its own later lines still run.
        auto *editor = inCard<QPlainTextEdit>(ns, u"settings-namespace-editor"_s);
        QVERIFY(editor);
        editor->setFocus();
        // Ctrl+A then Delete empties the editor through key events, so the page sees the same
        // edits a user would make.
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(editor, Qt::Key_Delete);
        QTest::keyClicks(editor, text);
        // Confirms the keys arrived as typed; auto-indent or auto-closing would show up here.
        QCOMPARE(editor->toPlainText(), text);
    }

    // Selects `from` in the editor (its last occurrence when asked) and types `to` over it.
    void replaceInEditor(const QString &ns, const QString &from, const QString &to, bool last = false)
    {
        auto *editor = inCard<QPlainTextEdit>(ns, u"settings-namespace-editor"_s);
        QVERIFY(editor);
        // The offset is counted in QChars of the plain text. For example, "\"a\" : 1" in "{\n
        // \"a\" : 1\n}" is at 4, so the caret moves right four times and then extends the
        // selection by 7.
        const qsizetype at = last ? editor->toPlainText().lastIndexOf(from) : editor->toPlainText().indexOf(from);
        QVERIFY2(at >= 0, qPrintable(from));
        editor->setFocus();
        // Ctrl+Home puts the caret at the very start, whatever an earlier step left selected, so
        // the Right presses count from offset 0.
        QTest::keyClick(editor, Qt::Key_Home, Qt::ControlModifier);
        for (qsizetype i = 0; i < at; ++i)
            QTest::keyClick(editor, Qt::Key_Right);
        for (qsizetype i = 0; i < from.size(); ++i)
            QTest::keyClick(editor, Qt::Key_Right, Qt::ShiftModifier);
        // Typing over the selection replaces it, which keeps the change a keyboard edit.
        QTest::keyClicks(editor, to);
    }

    QString editorText(const QString &ns) const
    {
        // Dereferences the editor without a null check, so it may only be called for a card that
        // exists.
        return inCard<QPlainTextEdit>(ns, u"settings-namespace-editor"_s)->toPlainText();
    }

    // Returns the error text when it is shown, nullopt when it is hidden, and a sentinel when the
    // card's border and the message are out of step.
    std::optional<QString> shownError(const QString &ns) const
    {
        auto *label = inCard<QLabel>(ns, u"settings-namespace-error"_s);
        // Takes the first CardFrame under the label's parent; its alert flag must match the
        // label's visibility.
        auto *frame = label->parentWidget()->findChildren<CardFrame *>().value(0);
        // Visibility is judged relative to the card, so a card that is scrolled out of view still
        // reports its message.
        if (frame && frame->alert() != label->isVisibleTo(card(ns)))
            return u"<border and message disagree>"_s;
        return label->isVisibleTo(card(ns)) ? std::optional(label->text()) : std::nullopt;
    }

private Q_SLOTS:
    // Runs before every test function and every data row, so each one starts with a new host and
    // window.
    void init() { fixture = std::make_unique<test::SettingsFixture>(); }
    void cleanup() { fixture.reset(); }

    // Cards follow the host's order; the header shows when a change applies, the revision and
    // the secret slots; editing one card leaves the other alone.
    void cardsInHostOrder()
    {
        // Two secret slots are given: api.key is set and token is not.
        const JSONValue secrets =
            parsed(R"([{"path": ["api", "key"], "set": true}, {"path": ["token"], "set": false}])");
        // zeta comes first in the reply with applies "restart" and revision 12, so the expected
        // order is the host's and not the alphabetical one.
        const JSONValue describe = JSONValue::object(
            {{u"writable"_s, true},
             {u"hasDocument"_s, true},
             {u"namespaces"_s,
              JSONValue::array(
                  {settingsNamespaceValue(u"zeta"_s, u"restart"_s, secrets, 12, parsed(R"({"k": 1})")),
                   settingsNamespaceValue(u"alpha"_s, u"live"_s, JSONValue::array({}), 3, parsed(R"({"m": "x"})"))})}});
        fx().harness.host.setReply(u"settings.describe"_s, Reply::value(describe));
        HostSettingsTab *page = openHost();
        QVERIFY(page);
        QCOMPARE(page->namespaces().size(), size_t(2));
        QCOMPARE(page->namespaces()[0].ns, u"zeta"_s);
        // Compares on-screen positions, so the layout order is checked and not only the model's
        // order.
        QVERIFY(card(u"zeta"_s)->y() < card(u"alpha"_s)->y());

        auto *pill = inCard<StatusPill>(u"zeta"_s, u"settings-namespace-applies"_s);
        QCOMPARE(pill->text(), u"重启生效"_s);
        QCOMPARE(pill->kind(), StatusPill::Kind::Warning);
        QCOMPARE(inCard<QLabel>(u"zeta"_s, u"settings-namespace-revision"_s)->text(), u"rev 12"_s);
        // A slot's object name joins its path with dots, so ["api", "key"] becomes
        // "settings-secret-api.key".
        QWidget *apiKey = inCard(u"zeta"_s, u"settings-secret-api.key"_s);
        QVERIFY(apiKey);
        QCOMPARE(apiKey->findChild<IconView *>()->symbolName(), u"lock.fill"_s);
        // Only a slot that is set shows the lock symbol.
        QVERIFY(inCard(u"zeta"_s, u"settings-secret-token"_s)->findChild<IconView *>()->symbolName() != u"lock.fill"_s);
        QCOMPARE(inCard<StatusPill>(u"alpha"_s, u"settings-namespace-applies"_s)->text(), u"即时生效"_s);
        // A namespace with no secret slots has no icons in its card at all.
        QCOMPARE(card(u"alpha"_s)->findChildren<IconView *>().size(), 0);
        // The loaded value is shown pretty-printed, with two-space indents and " : " between key
        // and value.
        QCOMPARE(editorText(u"alpha"_s), u"{\n  \"m\" : \"x\"\n}"_s);

        // "[1]" parses as JSON but is not an object, so it is refused when saved.
        typeInEditor(u"zeta"_s, u"[1]"_s);
        test::click(inCard(u"zeta"_s, u"settings-namespace-save"_s));
        QCOMPARE(shownError(u"zeta"_s), std::optional(u"值必须是 JSON 对象"_s));
        // The refusal stays in the zeta card; alpha shows no message and keeps its text.
        QCOMPARE(shownError(u"alpha"_s), std::nullopt);
        QCOMPARE(editorText(u"alpha"_s), u"{\n  \"m\" : \"x\"\n}"_s);
        // Checks that no widget in the window has an accessibility problem, as judged by the test
        // support helper.
        QVERIFY(test::accessibilityProblems(fx().window.get()).isEmpty());
    }

    // "显示更多" pressed from the keyboard, the last page too (where the control goes away): the
    // focus moves to the first card added and the list stays where the user was, rather than
    // the focus and the list jumping to the first card's editor at the top.
    void showMoreKeepsTheUsersPlace()
    {
        // 25 namespaces named ns00 to ns24; the two-digit padding makes the names match "ns10" and
        // "ns20".
        JSONValue::Elements namespaces;
        for (int i = 0; i < 25; ++i)
            namespaces.push_back(settingsNamespaceValue(u"ns%1"_s.arg(i, 2, 10, QChar(u'0')), u"live"_s,
                                                        JSONValue::array({}), 1, parsed(R"({"k": 1})")));
        fx().harness.host.setReply(u"settings.describe"_s,
                                   Reply::value(JSONValue::object(
                                       {{u"writable"_s, true},
                                        {u"hasDocument"_s, true},
                                        {u"namespaces"_s, JSONValue::array(std::move(namespaces))}})));
        QVERIFY(openHost());
        auto *list = fx().find<QAbstractScrollArea>(u"settings-host-list"_s);
        QVERIFY(list);
        // Each press is expected to reveal ten more cards: the first press adds ns10 onward and
        // the second adds ns20 onward, which is the last page.
        for (const QString &firstNew : {u"ns10"_s, u"ns20"_s}) {
            auto *more = fx().find<QAbstractButton>(u"show-more"_s);
            QVERIFY(more && more->isVisible());
            // The user scrolled down to the control.
            QScrollBar *bar = list->verticalScrollBar();
            // Scrolling to the bottom stands in for the user reaching the control; a maximum of
            // zero would mean the list does not overflow.
            bar->setValue(bar->maximum());
            const int scrolled = bar->value();
            QVERIFY(scrolled > 0);
            // Focusing with a Tab reason and pressing Space triggers the button the way a keyboard
            // user would.
            more->setFocus(Qt::TabFocusReason);
            QTest::keyClick(more, Qt::Key_Space);
            // QTRY waits for the new cards to be laid out and shown.
            QTRY_VERIFY(card(firstNew) && card(firstNew)->isVisible());
            QWidget *focus = QApplication::focusWidget();
            QVERIFY2(focus && card(firstNew)->isAncestorOf(focus), qPrintable(focus ? focus->objectName() : u"none"_s));
            // The scroll position must not have moved back up toward the top.
            QVERIFY(bar->value() >= scrolled);
            const QRect view(list->viewport()->mapToGlobal(QPoint()), list->viewport()->size());
            // The focused widget's global rectangle must overlap the viewport, so the new focus is
            // on screen.
            QTRY_VERIFY(view.intersects(QRect(focus->mapToGlobal(QPoint()), focus->size())));
        }
        // After the second press nothing is left to show, so the control is hidden.
        QVERIFY(!fx().find<QAbstractButton>(u"show-more"_s)->isVisible());
    }

    // clang-format off
    void appliesBadge_data()
    {
        QTest::addColumn<QString>("applies");
        QTest::addColumn<QString>("text");
        QTest::addColumn<StatusPill::Kind>("kind");
        // Only the exact word "live" gives the success pill; a different case, an empty value or
        // "restart" all fall back to the restart pill.
        QTest::newRow("live") << u"live"_s << u"即时生效"_s << StatusPill::Kind::Success;
        QTest::newRow("Live") << u"Live"_s << u"重启生效"_s << StatusPill::Kind::Warning;
        QTest::newRow("empty") << QString() << u"重启生效"_s << StatusPill::Kind::Warning;
        QTest::newRow("restart") << u"restart"_s << u"重启生效"_s << StatusPill::Kind::Warning;
    }
    // clang-format on

    void appliesBadge()
    {
        QFETCH(QString, applies);
        QFETCH(QString, text);
        QFETCH(StatusPill::Kind, kind);
        // A namespace with empty objects and this row's applies word.
        fx().harness.world.addSettingsNamespace(u"n"_s, JSONValue::emptyObject(), JSONValue::emptyObject(), applies);
        QVERIFY(openHost());
        auto *pill = inCard<StatusPill>(u"n"_s, u"settings-namespace-applies"_s);
        QCOMPARE(pill->text(), text);
        QCOMPARE(pill->kind(), kind);
    }

    // clang-format off
    void refusedText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        // The first four rows parse as JSON but are not objects; the rest do not parse at all.
        // That includes the empty text, a trailing word after a valid object, and an unquoted key.
        QTest::newRow("array") << u"[1, 2]"_s << u"值必须是 JSON 对象"_s;
        QTest::newRow("number") << u"3"_s << u"值必须是 JSON 对象"_s;
        QTest::newRow("string") << u"\"text\""_s << u"值必须是 JSON 对象"_s;
        QTest::newRow("null") << u"null"_s << u"值必须是 JSON 对象"_s;
        QTest::newRow("lone brace") << u"{"_s << u"不是合法的 JSON"_s;
        QTest::newRow("empty") << QString() << u"不是合法的 JSON"_s;
        QTest::newRow("trailing garbage") << u"{} x"_s << u"不是合法的 JSON"_s;
        QTest::newRow("unquoted key") << u"{a: 1}"_s << u"不是合法的 JSON"_s;
    }
    // clang-format on

    // Text that is not a JSON object is refused under the editor and nothing is sent; the
    // text stays for the user to fix.
    void refusedText()
    {
        QFETCH(QString, text);
        QFETCH(QString, message);
        // The namespace starts at revision 1 with {"a": 1}.
        fx().harness.world.addSettingsNamespace(u"n"_s, JSONValue::emptyObject(), parsed(R"({"a": 1})"));
        QVERIFY(openHost());
        typeInEditor(u"n"_s, text);
        test::click(inCard(u"n"_s, u"settings-namespace-save"_s));
        QCOMPARE(shownError(u"n"_s), std::optional(message));
        QCOMPARE(editorText(u"n"_s), text);
        // Counts the update calls that passed the harness barrier; zero means nothing went to the
        // host.
        QCOMPARE(test::countOf(fx().harness.methodsThroughBarrier(), u"settings.update"_s), 0);
        // A refused save leaves the card at the revision it loaded with.
        QCOMPARE(inCard<QLabel>(u"n"_s, u"settings-namespace-revision"_s)->text(), u"rev 1"_s);
    }

    // A save sends the whole object with the revision the card was loaded at; the editor
    // then shows the host's value with sorted keys, and the card its new revision.
    void saveSendsTheExpectedRevision()
    {
        fx().harness.world.addSettingsNamespace(u"n"_s, JSONValue::emptyObject(), parsed(R"({"a": 1})"));
        HostSettingsTab *page = openHost();
        // Keys are typed out of order and nested, so that the later check shows the host's sorted
        // formatting.
        typeInEditor(u"n"_s, u"{\"z\": 1, \"a\": {\"y\": 2, \"b\": [3]}}"_s);
        test::click(inCard(u"n"_s, u"settings-namespace-save"_s));
        // The update reply arrives asynchronously, so QTRY waits for the revision label to change.
        QTRY_COMPARE(inCard<QLabel>(u"n"_s, u"settings-namespace-revision"_s)->text(), u"rev 2"_s);
        const auto requests = fx().harness.host.requests(u"settings.update"_s);
        QCOMPARE(requests.size(), 1);
        // The patch is the whole typed object, and expectedRevision is the revision the card
        // loaded with.
        QCOMPARE(requests[0].payload, JSONValue::object({{u"ns"_s, u"n"_s},
                                                         {u"patch"_s, parsed(R"({"z": 1, "a": {"y": 2, "b": [3]}})")},
                                                         {u"expectedRevision"_s, 1}}));
        // The value coming back is shown with sorted keys at every level (a before z, b before y)
        // and one array element per line.
        QCOMPARE(editorText(u"n"_s),
                 u"{\n  \"a\" : {\n    \"b\" : [\n      3\n    ],\n    \"y\" : 2\n  },\n  \"z\" : 1\n}"_s);
        QCOMPARE(shownError(u"n"_s), std::nullopt);
        // The page's model takes the host's new revision as well as the label.
        QCOMPARE(page->namespaces()[0].revision, 2);
        QCOMPARE(fx().harness.world.settingsValue(u"n"_s),
                 std::optional(parsed(R"({"z": 1, "a": {"y": 2, "b": [3]}})")));
    }

    // A host that has moved on refuses the save: its error shows, the card keeps its old
    // revision and a second save sends that same revision. "重置" brings back the last value
    // received and clears the message.
    void rejectedRevisionKeepsTheOldOne()
    {
        fx().harness.world.addSettingsNamespace(u"n"_s, JSONValue::emptyObject(), parsed(R"({"a": 1})"));
        QVERIFY(openHost());
        // Someone else changes the namespace after the page loaded it.
        const auto elsewhere =
            QCoro::waitFor(fx().store()->hostSettings()->updateSettings(u"n"_s, parsed(R"({"a": 2})"), 1));
        // A successful update yields a SettingsNamespaceView carrying the host's new revision.
        QVERIFY(std::holds_alternative<SettingsNamespaceView>(elsewhere));
        QCOMPARE(std::get<SettingsNamespaceView>(elsewhere).revision, 2);

        typeInEditor(u"n"_s, u"{\"a\": 3}"_s);
        auto *save = inCard(u"n"_s, u"settings-namespace-save"_s);
        test::click(save);
        QTRY_VERIFY(shownError(u"n"_s).has_value());
        // The host's conflict error is shown as its code, a colon, and its message.
        QCOMPARE(*shownError(u"n"_s), u"revision_conflict: settings changed since revision 1"_s);
        QCOMPARE(inCard<QLabel>(u"n"_s, u"settings-namespace-revision"_s)->text(), u"rev 1"_s);
        // The refused text stays exactly as typed and is not reformatted.
        QCOMPARE(editorText(u"n"_s), u"{\"a\": 3}"_s);
        test::click(save);
        // Three updates in all: the one made through the store, the first save, and this second
        // save.
        QTRY_COMPARE(fx().harness.requestCount(u"settings.update"_s), 3);
        // A refusal does not advance the card, so the retry again claims revision 1.
        QCOMPARE(fx().harness.host.requests(u"settings.update"_s).last().payload.find(u"expectedRevision")->toInt(), 1);
        QTRY_VERIFY(shownError(u"n"_s).has_value());

        test::click(inCard(u"n"_s, u"settings-namespace-reset"_s));
        // Reset brings back the value the card last received, {"a": 1}, and not the host's current
        // {"a": 2}.
        QCOMPARE(editorText(u"n"_s), u"{\n  \"a\" : 1\n}"_s);
        QCOMPARE(shownError(u"n"_s), std::nullopt);
        // Nothing from the card has changed the stored value.
        QCOMPARE(fx().harness.world.settingsValue(u"n"_s), std::optional(parsed(R"({"a": 2})")));
    }

    // Text typed while a save is under way is newer than the host's answer: it stays, with
    // "保存" enabled, while the card takes the answer's revision; the next save, left alone,
    // shows what the host stored. An integer beyond 2^53 the user did not touch goes out and
    // comes back as it was written.
    void textTypedDuringASaveStays()
    {
        // The integer is larger than 2^53, so a double cannot hold it exactly; it has to survive
        // as written.
        const JSONValue value = parsed(R"({"a": 1, "big": 12345678901234567890})");
        fx().harness.world.addSettingsNamespace(u"n"_s, JSONValue::emptyObject(), value);
        QVERIFY(openHost());
        QVERIFY(editorText(u"n"_s).contains(u"12345678901234567890"_s));
        auto *save = inCard<QPushButton>(u"n"_s, u"settings-namespace-save"_s);
        // Holds each update reply until released, which keeps the save in flight.
        fx().harness.host.holdReplies(u"settings.update"_s);
        // The pretty-printed text contains "\"a\" : 1", so this edits only a and leaves big as
        // written.
        replaceInEditor(u"n"_s, u"\"a\" : 1"_s, u"\"a\" : 2"_s);
        test::click(save);
        // Waits until the host actually holds the request before typing again, so the next edit
        // lands during the save.
        QTRY_COMPARE(fx().harness.host.heldCount(u"settings.update"_s), 1);
        replaceInEditor(u"n"_s, u"\"a\" : 2"_s, u"\"a\" : 3"_s);
        const QString typed = editorText(u"n"_s);
        // Lets the held reply through; it answers with revision 2 for the value with a = 2.
        fx().harness.host.releaseHeld(u"settings.update"_s);
        QTRY_COMPARE(inCard<QLabel>(u"n"_s, u"settings-namespace-revision"_s)->text(), u"rev 2"_s);
        // The newer typed text (a = 3) is kept rather than replaced by the host's answer.
        QCOMPARE(editorText(u"n"_s), typed);
        // Save stays enabled because the text still differs from what the host stored.
        QVERIFY(save->isEnabled());
        QCOMPARE(shownError(u"n"_s), std::nullopt);
        // The host stored a = 2 and kept big unchanged.
        QCOMPARE(fx().harness.world.settingsValue(u"n"_s), std::optional(value.with(u"a"_s, 2)));

        // This save carries the text with a = 3 and claims revision 2, which the card took from
        // the answer.
        test::click(save);
        QTRY_COMPARE(inCard<QLabel>(u"n"_s, u"settings-namespace-revision"_s)->text(), u"rev 3"_s);
        QCOMPARE(fx().harness.host.requests(u"settings.update"_s).last().payload.find(u"expectedRevision")->toInt(), 2);
        QCOMPARE(fx().harness.world.settingsValue(u"n"_s), std::optional(value.with(u"a"_s, 3)));
        // With no newer edit, the editor now shows the host's value, formatted and with big's
        // digits intact.
        QCOMPARE(editorText(u"n"_s), u"{\n  \"a\" : 3,\n  \"big\" : 12345678901234567890\n}"_s);
        // The text matches the stored value, so there is nothing left to save.
        QVERIFY(!save->isEnabled());
    }

    // clang-format off
    void saveFailures_data()
    {
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("message");
        // The failure codes are 0 for not connected, 1 for a reply of the wrong shape, and 2 for
        // an error from the host.
        QTest::addColumn<bool>("spoken"); // the text set through the editor's accessible interface
        QTest::newRow("not connected") << 0 << u"未连接"_s << false;
        QTest::newRow("reply that does not decode") << 1 << u"malformed server response for settings.update"_s << false;
        QTest::newRow("host error") << 2 << u"forbidden: read-only settings"_s << false;
        QTest::newRow("host error, spoken") << 2 << u"forbidden: read-only settings"_s << true;
        QTest::newRow("not connected, spoken") << 0 << u"未连接"_s << true;
    }
    // clang-format on

    // Every failed save shows the store's description of it and keeps the text and record,
    // typed or put in by a screen reader or dictation.
    void saveFailures()
    {
        QFETCH(int, failure);
        QFETCH(QString, message);
        QFETCH(bool, spoken);
        fx().harness.world.addSettingsNamespace(u"n"_s, JSONValue::emptyObject(), parsed(R"({"a": 1})"));
        QVERIFY(openHost());
        // Each failure code is set up before any text is entered.
        if (failure == 0)
            fx().store()->disconnect();
        else if (failure == 1)
            fx().harness.host.setReply(u"settings.update"_s, Reply::value(parsed(R"({"unexpected": true})")));
        else
            fx().harness.host.setReply(u"settings.update"_s, Reply::error(u"forbidden"_s, u"read-only settings"_s));
        if (spoken)
            QAccessible::queryAccessibleInterface(inCard<QPlainTextEdit>(u"n"_s, u"settings-namespace-editor"_s))
                ->setText(QAccessible::Value, u"{\"a\": 5}"_s);
        else
            typeInEditor(u"n"_s, u"{\"a\": 5}"_s);
        test::click(inCard(u"n"_s, u"settings-namespace-save"_s));
        QTRY_COMPARE(shownError(u"n"_s), std::optional(message));
        // Whatever the failure, the text entered stays in the editor.
        QCOMPARE(editorText(u"n"_s), u"{\"a\": 5}"_s);
        // The revision stays at 1.
        QCOMPARE(inCard<QLabel>(u"n"_s, u"settings-namespace-revision"_s)->text(), u"rev 1"_s);
    }

    // clang-format off
    void unreadableSettingsSayWhy_data()
    {
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("reason");
        QTest::newRow("not connected") << 0 << u"未连接"_s;
        QTest::newRow("answer that does not decode") << 1 << u"malformed server response for settings.describe"_s;
        QTest::newRow("host error") << 2 << u"internal: settings store unavailable"_s;
        QTest::newRow("HTTP failure") << 3 << u"settings.describe failed with HTTP 503"_s;
    }
    // clang-format on

    // Settings that cannot be read are not "none": the page says so and why, and "重试" reads
    // them again once the cause is gone.
    void unreadableSettingsSayWhy()
    {
        QFETCH(int, failure);
        QFETCH(QString, reason);
        // A describe reply that works, with one live namespace n at revision 1.
        const Reply readable = Reply::value(JSONValue::object(
            {{u"writable"_s, true},
             {u"hasDocument"_s, true},
             {u"namespaces"_s, JSONValue::array({settingsNamespaceValue(u"n"_s, u"live"_s, JSONValue::array({}), 1,
                                                                        parsed(R"({"a": 1})"))})}}));
        sim::SimHost &host = fx().harness.host;
        // Index 0 is the working reply because case 0 fails by never connecting; index 1 has
        // "namespaces" as a number, index 2 is a host error, and index 3 is an HTTP status.
        const QList<Reply> failures = {readable, Reply::value(parsed(R"({"namespaces": 3})")),
                                       Reply::error(u"internal"_s, u"settings store unavailable"_s),
                                       Reply::status(503)};
        // The first read fails, the one after it works.
        host.setReplies(u"settings.describe"_s, {failures[failure], readable});
        // Case 0 opens without connecting; the other cases connect and get their failing reply.
        HostSettingsTab *page = openHost(failure != 0);
        QVERIFY(page);
        // The page keeps the reason string; the expected strings show each failure's wording.
        QCOMPARE(page->loadFailure(), std::optional(reason));
        // A failure must not be shown as an empty host.
        QVERIFY(!fx().find(u"settings-host-empty"_s));
        auto *state = fx().find<ContentUnavailableState>(u"settings-host-failure"_s);
        QVERIFY(state && state->isVisible());
        QCOMPARE(state->title(), u"无法读取主机设置"_s);
        QStringList texts;
        for (QLabel *label : state->findChildren<QLabel *>())
            texts << label->text();
        // The reason has to appear as the text of some label in the failure state.
        QVERIFY2(texts.contains(*page->loadFailure()), qPrintable(texts.join(u" | "_s)));
        QVERIFY(test::accessibilityProblems(fx().window.get()).isEmpty());

        // Connects for case 0 so that the retry can reach the host.
        if (failure == 0)
            fx().harness.connected();
        test::click(fx().find(u"settings-host-retry"_s));
        // The retry gets the working reply queued second, so the page loads and clears its
        // failure.
        QTRY_VERIFY(page->loaded());
        QCOMPARE(page->loadFailure(), std::nullopt);
        QTRY_VERIFY(card(u"n"_s) && card(u"n"_s)->isVisible());
        QVERIFY(!fx().find(u"settings-host-failed"_s) || !fx().find(u"settings-host-failed"_s)->isVisible());
    }

    // A host that really has no namespaces gets the empty state, not a failure.
    void hostWithoutNamespacesShowsTheEmptyState()
    {
        // Nothing is primed, so the default host answers with no namespaces.
        HostSettingsTab *page = openHost();
        QVERIFY(page->loaded());
        QVERIFY(page->namespaces().empty());
        QCOMPARE(page->loadFailure(), std::nullopt);
        QWidget *empty = fx().find(u"settings-host-empty"_s);
        QVERIFY(empty && empty->isVisible());
        // The empty state names its symbol in a "symbolName" property.
        QCOMPARE(empty->property("symbolName").toString(), u"slider.horizontal.3"_s);
        QVERIFY(!fx().find(u"settings-host-failure"_s));
        QVERIFY(test::accessibilityProblems(fx().window.get()).isEmpty());
    }

    // A host that masks its secrets and takes the value whole: the card left as shown sends
    // nothing, also after a change of layout only ("没有更改", said plainly); a change beside
    // the secrets or inside the array that holds one sends the value whole, each mask in its
    // slot, and the host keeps both secrets and every other member; a renamed secret is
    // refused by its name until it is typed anew.
    void saveKeepsStoredSecrets()
    {
        // The stored value has two secrets: one in a nested object and one inside an array
        // element.
        const JSONValue stored =
            parsed(R"({"api": {"key": "sk-api"}, "providers": [{"name": "p", "key": "sk-prov"}], "other": 1})");
        // Both secret slots are set, and applies is live.
        fx().harness.world.addSettingsNamespace(
            u"secrets"_s, JSONValue::emptyObject(), stored, u"live"_s,
            parsed(R"([{"path": ["api", "key"], "set": true}, {"path": ["providers", "0", "key"], "set": true}])"));
        HostSettingsTab *page = openHost();
        QVERIFY(page);
        // The value as received by the page, with the secrets masked, is kept to check the patch
        // later.
        const JSONValue shown = page->namespaces()[0].value;
        QVERIFY(!editorText(u"secrets"_s).contains(u"sk-"_s));
        auto *save = inCard<QPushButton>(u"secrets"_s, u"settings-namespace-save"_s);
        auto *message = inCard<QLabel>(u"secrets"_s, u"settings-namespace-error"_s);
        // A card left as shown has nothing to save, so its button starts disabled.
        QVERIFY(!save->isEnabled());
        // Clicking the disabled button has no effect; the zero count at the end of this block
        // covers this click too.
        test::click(save);

        auto *editor = inCard<QPlainTextEdit>(u"secrets"_s, u"settings-namespace-editor"_s);
        editor->setFocus();
        // A newline at the end changes only the layout; it enables save although the value is
        // unchanged.
        QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(editor, Qt::Key_Return);
        QVERIFY(save->isEnabled());
        test::click(save);
        QVERIFY(message->isVisibleTo(card(u"secrets"_s)));
        // The unchanged message shows in the error label, while page->error() reports no error.
        QCOMPARE(message->text(), SettingsPatch::unchangedMessage());
        QCOMPARE(page->error(u"secrets"_s), std::nullopt);
        QCOMPARE(test::countOf(fx().harness.methodsThroughBarrier(), u"settings.update"_s), 0);

        // Editing a member beside the secrets.
        replaceInEditor(u"secrets"_s, u"\"other\" : 1"_s, u"\"other\" : 2"_s);
        test::click(save);
        QTRY_COMPARE(fx().harness.requestCount(u"settings.update"_s), 1);
        // The whole shown value goes out, with each mask in its own slot and only other changed.
        QCOMPARE(*fx().harness.host.requests(u"settings.update"_s)[0].payload.find(u"patch"),
                 shown.with(u"other"_s, 2));
        QTRY_COMPARE(inCard<QLabel>(u"secrets"_s, u"settings-namespace-revision"_s)->text(), u"rev 2"_s);
        // The host replaced the masks with its stored secrets, so both secrets are kept.
        QCOMPARE(fx().harness.world.settingsValue(u"secrets"_s), std::optional(stored.with(u"other"_s, 2)));
        QVERIFY(!editorText(u"secrets"_s).contains(u"sk-"_s));
        // After the save succeeds, the button is disabled and the message is hidden.
        QVERIFY(!save->isEnabled());
        QVERIFY(!message->isVisibleTo(card(u"secrets"_s)));

        // Editing the array element that holds a secret still lets the host keep sk-prov.
        replaceInEditor(u"secrets"_s, u"\"p\""_s, u"\"q\""_s);
        test::click(save);
        QTRY_COMPARE(inCard<QLabel>(u"secrets"_s, u"settings-namespace-revision"_s)->text(), u"rev 3"_s);
        QCOMPARE(fx().harness.world.settingsValue(u"secrets"_s),
                 std::optional(parsed(
                     R"({"api": {"key": "sk-api"}, "providers": [{"name": "q", "key": "sk-prov"}], "other": 2})")));

        // Sorted keys put api first, so the first "\"key\"" is the one under api; renaming it to
        // apiKey moves that mask off its slot.
        replaceInEditor(u"secrets"_s, u"\"key\""_s, u"\"apiKey\""_s);
        test::click(save);
        QVERIFY(shownError(u"secrets"_s).has_value());
        // The refusal names only the secret that moved.
        QVERIFY2(shownError(u"secrets"_s)->contains(u"api.key"_s)
                     && !shownError(u"secrets"_s)->contains(u"providers"_s),
                 qPrintable(*shownError(u"secrets"_s)));
        // The refusal sent nothing; the count stays at the two earlier saves.
        QCOMPARE(test::countOf(fx().harness.methodsThroughBarrier(), u"settings.update"_s), 2);

        // Reads the mask string the page holds for api.key; it now sits under apiKey in the
        // editor.
        const QString mask = *page->namespaces()[0].value.find(u"api")->find(u"key")->stringPtr();
        // Typing a real value over the moved mask makes it a new secret, so the save is accepted.
        replaceInEditor(u"secrets"_s, mask, u"sk-new"_s);
        test::click(save);
        QTRY_COMPARE(fx().harness.requestCount(u"settings.update"_s), 3);
        QTRY_COMPARE(shownError(u"secrets"_s), std::nullopt);
        QCOMPARE(fx().harness.world.settingsValue(u"secrets"_s),
                 std::optional(parsed(
                     R"({"api": {"apiKey": "sk-new"}, "providers": [{"name": "q", "key": "sk-prov"}], "other": 2})")));
        const std::vector<SettingsSecretView> slots = page->namespaces()[0].secrets;
        QCOMPARE(slots.size(), size_t(2));
        // After the rename, the api.key slot is reported as not set, while the slot under
        // providers is still set.
        QVERIFY(!slots[0].set && slots[1].set);
        QVERIFY(test::accessibilityProblems(fx().window.get()).isEmpty());
    }
};

NBD_GUI_TEST_MAIN(tst_HostSettings)
#include "tst_hostsettings.moc"
