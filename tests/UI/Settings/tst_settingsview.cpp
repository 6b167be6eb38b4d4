/*
 * Tests the settings window against a simulated host: section raw values round-trip, a fresh
 * window opens at a fixed 920x640 on the connection page, and each section row acts as a tab
 * whether picked by mouse, keyboard, accessibility action or code. Most tests build a
 * test::SettingsFixture, which holds a store harness with a SimWorld and SimHost. They optionally
 * fill the world, connect and select a session before opening the view, then drive it through
 * f.select or direct input. Other tests check that leaving a page discards its editor text and its
 * late replies, that the footer tracks the connection phase and elides long failures, that the
 * close button finishes an enclosing dialog, and how wrapping labels size themselves.
 */
#include "GuiTestMain.h"
#include "SettingsTestSupport.h"
#include "UI/Settings/ConnectionSettingsTab.h"
#include "UI/Settings/HostSettingsTab.h"
#include "UI/Settings/SettingsControls.h"
#include "UI/Settings/SkillsTab.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/Theme.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;
using nbd::sim::Reply;

// Registers the optional section type with the meta-type system so QTest::addColumn and QFETCH can
// carry it in data rows, including the empty "no section" value.
Q_DECLARE_METATYPE(std::optional<nbd::SettingsSection>)

class tst_SettingsView : public QObject
{
    Q_OBJECT

    // A world with something to show on every page.
    static void populate(sim::SimWorld &world)
    {
        // Session s1 is the one the skills page loads for once the test selects it; without a
        // selected session that page shows only its unavailable state.
        world.addSession(test::session(u"s1"_s, 1000));
        // Gives the host page the "agent" namespace, whose settings-namespace-agent widget
        // everySectionByClick waits for before its accessibility walk.
        world.addSettingsNamespace(u"agent"_s, JSONValue::emptyObject(), JSONValue::object({{u"b"_s, 1}}));
        world.setCredential(u"API_KEY"_s, u"keychain"_s);
        // The single skill "review" becomes the settings-skill-review card that the skills page is
        // waited on.
        world.setSkills(u"s1"_s, JSONValue::array({JSONValue::object({{u"name"_s, u"review"_s},
                                                                      {u"description"_s, u"Reviews."_s},
                                                                      {u"modelInvocable"_s, true}})}));
        // One plugin entry and one dynamic inventory record give the plugins page rows to walk,
        // not just an empty state.
        world.setPluginInventory(JSONValue::array(
            {JSONValue::object({{u"entryId"_s, u"e1"_s}, {u"moduleName"_s, u"nbd-git"_s}, {u"enabled"_s, true}})}));
        world.setDynamicInventory(JSONValue::array({JSONValue::object(
            {{u"pluginId"_s, u"p1"_s}, {u"agentId"_s, u"a"_s}, {u"packages"_s, JSONValue::array({})}})}));
    }

private Q_SLOTS:
    // clang-format off
    void rawValues_data()
    {
        // Each row pairs a raw string with the section it should parse to, or with an empty
        // optional when it must be rejected.
        QTest::addColumn<QString>("raw");
        QTest::addColumn<std::optional<SettingsSection>>("section");
        QTest::newRow("connection") << u"connection"_s << std::optional(SettingsSection::Connection);
        QTest::newRow("host") << u"host"_s << std::optional(SettingsSection::Host);
        QTest::newRow("plugins") << u"plugins"_s << std::optional(SettingsSection::Plugins);
        QTest::newRow("credentials") << u"credentials"_s << std::optional(SettingsSection::Credentials);
        QTest::newRow("skills") << u"skills"_s << std::optional(SettingsSection::Skills);
        QTest::newRow("about") << u"about"_s << std::optional(SettingsSection::About);
        // Matching is exact: a capitalised name, a trailing space, an empty string and a
        // translated title all parse to no section.
        QTest::newRow("capitalised") << u"Connection"_s << std::optional<SettingsSection>();
        QTest::newRow("trailing blank") << u"connection "_s << std::optional<SettingsSection>();
        QTest::newRow("empty") << QString() << std::optional<SettingsSection>();
        QTest::newRow("title") << u"连接"_s << std::optional<SettingsSection>();
    }
    // clang-format on

    void rawValues()
    {
        QFETCH(QString, raw);
        QFETCH(std::optional<SettingsSection>, section);
        // For valid rows the check runs both ways, so raw value and section must round-trip;
        // rejected rows are only checked in the parsing direction.
        QCOMPARE(settingsSectionFromRawValue(raw), section);
        // Guarded because dereferencing an empty optional would be undefined.
        if (section)
            QCOMPARE(settingsSectionRawValue(*section), raw);
    }

    // A fresh window: fixed size, the connection page, its row highlighted, its title above.
    void freshWindowStartsAtConnection()
    {
        test::SettingsFixture f;
        SettingsView *view = f.open(false);
        // Minimum equal to maximum means the window cannot be resized.
        QCOMPARE(view->size(), QSize(920, 640));
        QCOMPARE(view->minimumSize(), view->maximumSize());
        QCOMPARE(view->selection(), SettingsSection::Connection);
        QVERIFY(f.row(SettingsSection::Connection)->isChecked());
        // Exactly one row is checked: every row other than Connection must be unticked.
        for (SettingsSection s : allSettingsSections) {
            if (s != SettingsSection::Connection)
                QVERIFY(!f.row(s)->isChecked());
        }
        QCOMPARE(f.find<QLabel>(u"settings-title"_s)->text(), u"连接"_s);
        QVERIFY(qobject_cast<ConnectionSettingsTab *>(view->page()));
        QCOMPARE(f.find(u"settings-section-column"_s)->width(), 188);
        // The walk returns a list of problem descriptions, and an empty list passes.
        QVERIFY(test::accessibilityProblems(f.window.get()).isEmpty());
    }

    // Every row, clicked in its empty right-hand part, selects its section and shows its
    // page under its title; every page passes the accessibility walk with content in it.
    void everySectionByClick()
    {
        test::SettingsFixture f;
        populate(f.harness.world);
        // Connecting and selecting s1 before the view opens lets the skills page find a session to
        // load for.
        f.harness.connected();
        f.store()->selection()->selectSession(u"s1"_s);
        f.open(false);
        const QStringList pages = {u"settings-connection"_s,  u"settings-host"_s,   u"settings-plugins"_s,
                                   u"settings-credentials"_s, u"settings-skills"_s, u"settings-about"_s};
        // Both lists follow the order of allSettingsSections, and i indexes them; for example,
        // Host is at index 1, giving "settings-host" and "主机设置".
        const QStringList titles = {u"连接"_s, u"主机设置"_s, u"Plugin"_s, u"凭据"_s, u"技能"_s, u"关于"_s};
        // Counts the sections visited so far, as the index into pages and titles.
        int i = 0;
        for (SettingsSection s : allSettingsSections) {
            f.select(s);
            QCOMPARE(f.view->page()->objectName(), pages[i]);
            QCOMPARE(f.find<QLabel>(u"settings-title"_s)->text(), titles[i]);
            QCOMPARE(settingsSectionTitle(s), titles[i]);
            QVERIFY(f.row(s)->isChecked());
            // Let the page's loading finish so its content is walked too.
            if (s == SettingsSection::Host)
                QTRY_VERIFY(f.find(u"settings-namespace-agent"_s));
            if (s == SettingsSection::Skills)
                QTRY_VERIFY(f.find(u"settings-skill-review"_s));
            if (s == SettingsSection::Plugins)
                QTRY_VERIFY(!f.store()->plugins()->pluginInventoryLoading());
            const QStringList problems = test::accessibilityProblems(f.window.get());
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
            ++i;
        }
        // After the loop About is shown and no widget named settings-host is left under the view,
        // so a page is not kept around after the view moves to another section.
        QCOMPARE(f.view->findChildren<QWidget *>(u"settings-host"_s).size(), 0);
    }

    // Tab reaches the section rows; Space selects the focused one.
    void keyboardSelectsSections()
    {
        test::SettingsFixture f;
        f.open(false);
        QAbstractButton *about = f.row(SettingsSection::About);
        // Checks the Tab bit of the focus policy, which is what lets keyboard users reach the row
        // at all.
        QVERIFY(about->focusPolicy() & Qt::TabFocus);
        about->setFocus(Qt::TabFocusReason);
        // Space on a focused checkable button activates it as a click would.
        QTest::keyClick(about, Qt::Key_Space);
        QCOMPARE(f.view->selection(), SettingsSection::About);
        QCOMPARE(f.view->page()->objectName(), u"settings-about"_s);
    }

    // The rows are the tabs of a tab list. However a row gets checked (its accessibility
    // action, Return, a tick set in code) the page switches as for a click, and only the
    // selected tab says it is selected; the selected row cannot be unticked.
    void sectionRowsAreTabs()
    {
        test::SettingsFixture f;
        f.open(false);
        QAccessibleInterface *list = QAccessible::queryAccessibleInterface(f.find(u"settings-section-list"_s));
        QVERIFY(list);
        // The list must expose itself as a page tab list so assistive tools announce the rows as
        // tabs.
        QCOMPARE(list->role(), QAccessible::PageTabList);
        auto tab = [&](SettingsSection s) { return QAccessible::queryAccessibleInterface(f.row(s)); };
        // Collects the raw value of every tab reporting itself selected, so a single-element
        // result proves that exactly one tab is selected.
        auto selectedTabs = [&] {
            QStringList out;
            for (SettingsSection s : allSettingsSections) {
                if (tab(s)->state().selected)
                    out << settingsSectionRawValue(s);
            }
            return out;
        };
        for (SettingsSection s : allSettingsSections) {
            QCOMPARE(tab(s)->role(), QAccessible::PageTab);
            QVERIFY(tab(s)->state().selectable);
            QCOMPARE(tab(s)->text(QAccessible::Name), settingsSectionTitle(s));
        }
        QCOMPARE(selectedTabs(), QStringList{u"connection"_s});

        QAccessibleInterface *host = tab(SettingsSection::Host);
        QVERIFY(host->actionInterface());
        // Triggers the press action as assistive software would, without any mouse or key event.
        host->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(f.view->selection(), SettingsSection::Host);
        QCOMPARE(f.view->page()->objectName(), u"settings-host"_s);
        QCOMPARE(f.find<QLabel>(u"settings-title"_s)->text(), u"主机设置"_s);
        QCOMPARE(selectedTabs(), QStringList{u"host"_s});
        QVERIFY(!f.row(SettingsSection::Connection)->isChecked());

        QAbstractButton *about = f.row(SettingsSection::About);
        about->setFocus(Qt::TabFocusReason);
        QTest::keyClick(about, Qt::Key_Return);
        QCOMPARE(f.view->selection(), SettingsSection::About);
        QCOMPARE(f.view->page()->objectName(), u"settings-about"_s);
        // Keypad Enter on the row that is already selected leaves the selection unchanged.
        QTest::keyClick(f.row(SettingsSection::About), Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(f.view->selection(), SettingsSection::About);

        // A check set directly from code must switch the page just as user input does.
        f.row(SettingsSection::Skills)->setChecked(true);
        QCOMPARE(f.view->selection(), SettingsSection::Skills);
        QCOMPARE(f.view->page()->objectName(), u"settings-skills"_s);
        QCOMPARE(selectedTabs(), QStringList{u"skills"_s});
        QVERIFY(!about->isChecked());

        // A guarded pointer so the later comparison is meaningful even if the page had been
        // deleted.
        QPointer<QWidget> page = f.view->page();
        // Neither unticking nor toggling may clear the selected row, and the page must stay the
        // same object, so no rebuild happens.
        f.row(SettingsSection::Skills)->setChecked(false);
        f.row(SettingsSection::Skills)->toggle();
        QVERIFY(f.row(SettingsSection::Skills)->isChecked());
        QCOMPARE(f.view->selection(), SettingsSection::Skills);
        QCOMPARE(f.view->page(), page.data());
    }

    // Every control of the column and the header does by its accessibility action what its
    // click does.
    void actionsDoWhatClicksDo()
    {
        test::SettingsFixture f;
        // Builds the store without connecting; this test only needs the window frame and header.
        f.harness.makeStore();
        test::ActionParityCheck check;
        check.open = [&]() -> QWidget * {
            f.open(false);
            return f.window.get();
        };
        // Sums the visible state into one string, for example "connection settings-connection 连接
        // shown", so the parity check can compare it after a click and after the matching action.
        check.state = [&] {
            return settingsSectionRawValue(f.view->selection()) + u' ' + f.view->page()->objectName() + u' '
                   + f.find<QLabel>(u"settings-title"_s)->text() + (f.window->isVisible() ? u" shown"_s : u" closed"_s);
        };
        // The pages have tests of their own.
        check.skip = [&](QAccessibleInterface *iface) {
            // Controls inside the current page are skipped, and so are interfaces with no widget
            // behind them.
            auto *widget = qobject_cast<QWidget *>(iface->object());
            return !widget || f.view->page()->isAncestorOf(widget);
        };
        const test::ActionParityReport report = test::actionParity(check);
        QVERIFY2(report.problems.isEmpty(), qPrintable(report.problems.join(u'\n')));
        // Six tabs and the close button; a click on each tab but the selected one and on the
        // close button changes something.
        QCOMPARE(report.controls.size(), 7);
        QCOMPARE(report.changed, 6);
    }

    // Leaving a page ends its state: unsaved editor text is gone and the page loads again.
    void returningStartsAfresh()
    {
        test::SettingsFixture f;
        // The agent namespace gives the host page an editor to type into.
        f.harness.world.addSettingsNamespace(u"agent"_s, JSONValue::emptyObject(), JSONValue::object({{u"b"_s, 1}}));
        f.open();
        f.select(SettingsSection::Host);
        QTRY_VERIFY(f.find(u"settings-namespace-agent"_s));
        auto *editor = f.find<QPlainTextEdit>(u"settings-namespace-editor"_s);
        editor->setFocus();
        QTest::keyClicks(editor, u"unsaved"_s);
        QVERIFY(editor->toPlainText().contains(u"unsaved"_s));
        // One settings.describe request has been sent for the first visit.
        QCOMPARE(f.harness.requestCount(u"settings.describe"_s), 1);

        f.select(SettingsSection::About);
        f.select(SettingsSection::Host);
        QTRY_VERIFY(f.find(u"settings-namespace-agent"_s));
        // Coming back sends a second describe, so the page reloads instead of reusing earlier
        // data.
        QCOMPARE(f.harness.requestCount(u"settings.describe"_s), 2);
        auto *again = f.find<QPlainTextEdit>(u"settings-namespace-editor"_s);
        // The fresh editor holds none of the text typed before leaving.
        QVERIFY(!again->toPlainText().contains(u"unsaved"_s));

        // Pressing the selected row keeps the page.
        QWidget *page = f.view->page();
        // Selecting the row already shown must not rebuild the page.
        f.select(SettingsSection::Host);
        QCOMPARE(f.view->page(), page);
    }

    // An answer for a page that went away is dropped; the page shown is not touched.
    void lateAnswersForAPageThatWentAway()
    {
        test::SettingsFixture f;
        f.harness.world.addSettingsNamespace(u"agent"_s, JSONValue::emptyObject(), JSONValue::object({{u"b"_s, 1}}));
        f.open();
        // Replies to describe after 300 ms with no namespaces; had the answer reached a host page,
        // that page would show its settings-host-empty state.
        f.harness.host.setReply(u"settings.describe"_s,
                                Reply::value(JSONValue::object({{u"writable"_s, true},
                                                                {u"hasDocument"_s, true},
                                                                {u"namespaces"_s, JSONValue::array({})}}))
                                    .delayed(300));
        // Counts finished host requests so the test can tell when the delayed describe has really
        // been answered.
        QSignalSpy written(&f.harness.host, &sim::SimHost::requestFinished);
        f.select(SettingsSection::Host);
        QTRY_COMPARE(f.harness.requestCount(u"settings.describe"_s), 1);
        f.select(SettingsSection::About);
        // The generous timeout covers the 300 ms delay on a slow machine.
        QTRY_COMPARE_WITH_TIMEOUT(test::answered(written, u"settings.describe"_s).size(), 1, 10000);
        f.harness.methodsThroughBarrier(); // the late answer has reached the store
        QCOMPARE(f.view->page()->objectName(), u"settings-about"_s);
        // The late empty answer made no host empty state appear anywhere in the window.
        QVERIFY(!f.find(u"settings-host-empty"_s));
    }

    // The footer follows the connection: the success dot only while connected.
    void footerFollowsThePhase()
    {
        test::SettingsFixture f;
        f.open(false);
        auto *dot = f.find<ColorDot>(u"settings-connection-dot"_s);
        auto *label = f.find<ElidedLabel>(u"settings-connection-label"_s);
        QCOMPARE(label->text(), u"未连接"_s);
        // While not connected the dot uses the secondary text colour, not the success colour.
        QCOMPARE(dot->color(), Theme::secondaryText());

        f.store()->connect();
        // Waits for the streams so that the connected phase has reached the store before the label
        // is read.
        f.harness.waitForStreams();
        QCOMPARE(label->text(), u"已连接"_s);
        QCOMPARE(dot->color(), Theme::success());

        f.store()->disconnect();
        QCOMPARE(label->text(), u"未连接"_s);
        QCOMPARE(dot->color(), Theme::secondaryText());

        // A URL with a scheme but no host makes the next connect fail, driving the label into the
        // failure text.
        f.store()->connectionSettings()->setServerURLString(u"http://"_s);
        f.store()->connect();
        QTRY_VERIFY(label->text().startsWith(u"连接失败："_s));
        QCOMPARE(dot->color(), Theme::secondaryText());

        // A text longer than the column: cut between characters with "…", whole in the tooltip.
        const QString failure = label->text();
        // A precondition: the failure text must be wider than the label, or the elision checks
        // below would prove nothing.
        QVERIFY2(label->fontMetrics().horizontalAdvance(failure) > label->width(), qPrintable(failure));
        const QString shown = label->shownText();
        // The shown text is the full text cut at a character boundary with "…" appended, so
        // dropping the ellipsis leaves a prefix of the original.
        QVERIFY2(shown.endsWith(u"…"_s) && failure.startsWith(shown.chopped(1)), qPrintable(shown));
        QVERIFY(label->fontMetrics().horizontalAdvance(shown) <= label->width());
        QVERIFY(label->toolTip().contains(failure));
    }

    // The close button closes the window the view is in: a sheet reports itself finished.
    void closeButtonDismisses()
    {
        test::StoreHarness harness;
        harness.makeStore();
        QWidget main;
        main.show();
        // WA_DeleteOnClose makes the dialog delete itself once closed, which the guarded pointer
        // later observes.
        auto *sheet = new QDialog(&main);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->setWindowModality(Qt::WindowModal);
        auto *layout = new QVBoxLayout(sheet);
        layout->setContentsMargins(0, 0, 0, 0);
        // A fixed-size constraint makes the dialog take the view's fixed size, which is checked
        // below as 920x640.
        layout->setSizeConstraint(QLayout::SetFixedSize);
        layout->addWidget(new SettingsView(settingsOwners(harness.store.get()), sheet));
        bool finished = false;
        // Records QDialog::finished, which is the "sheet reports itself finished" part of the
        // test.
        connect(sheet, &QDialog::finished, this, [&] { finished = true; });
        sheet->open();
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        QCOMPARE(sheet->size(), QSize(920, 640));
        QPointer<QDialog> guard = sheet;
        auto *close = sheet->findChild<QAbstractButton *>(u"settings-close-button"_s);
        QCOMPARE(close->accessibleName(), u"关闭设置"_s);
        test::click(close);
        // finished is already set on return from the click, before any event processing.
        QVERIFY(finished);
        // Deletion is deferred, so the test polls until the guarded pointer becomes null.
        QTRY_VERIFY(guard.isNull());
    }

    // Two Settings views on one store keep their own selections.
    // A wrapping label's height at a width follows its text, however set, its font and margins.
    void wrappingLabelHeightsFollowChanges()
    {
        ThemedLabel label(QString(), Fonts::body(), &Theme::primaryText);
        label.setWordWrap(true);
        const QString line = u"一二三四五六七八九十"_s;
        // Ten characters plus 4 pixels of slack fit on exactly one line at this width.
        const int width = label.fontMetrics().horizontalAdvance(line) + 4;
        label.setText(line);
        const int one = label.heightForWidth(width);
        QVERIFY(one > 0);
        // Four copies joined by spaces need several lines at the same width, so the height grows.
        label.setText(QStringList(4, line).join(u' '));
        QVERIFY(label.heightForWidth(width) > one);
        // At five times the width the long text wraps into fewer lines, so the height shrinks.
        QVERIFY(label.heightForWidth(width * 5) < label.heightForWidth(width));
        // Setting the text through the QLabel base class must still update the height hint.
        static_cast<QLabel &>(label).setText(line);
        QCOMPARE(label.heightForWidth(width), one);
        // Twenty more pixels still hold one line, so the height stays the same.
        QCOMPARE(label.heightForWidth(width + 20), one);
        label.setMargin(10);
        // A margin of 10 adds 10 pixels above and 10 below, hence one + 20.
        QCOMPARE(label.heightForWidth(width + 20), one + 20);
        QFont big = label.font();
        // Doubling the pixel size makes each line taller, so the height goes past one + 20.
        big.setPixelSize(QFontInfo(big).pixelSize() * 2);
        label.setFont(big);
        QVERIFY(label.heightForWidth(width + 20) > one + 20);
    }

    void twoWindowsTwoSelections()
    {
        test::SettingsFixture a;
        a.open(false);
        // A second view on the same store; selection is held by each view, not by the store.
        SettingsView other(settingsOwners(a.store()));
        other.show();
        a.select(SettingsSection::About);
        QCOMPARE(other.selection(), SettingsSection::Connection);
        auto *row = other.findChild<QAbstractButton *>(u"settings-section-skills"_s);
        // Clicking a row in the second view changes only that view, while the first one keeps
        // About.
        QTest::mouseClick(row, Qt::LeftButton);
        QCOMPARE(other.selection(), SettingsSection::Skills);
        QCOMPARE(a.view->selection(), SettingsSection::About);
    }
};

NBD_GUI_TEST_MAIN(tst_SettingsView)
#include "tst_settingsview.moc"
