// The subagent catalogue button and its menu over the simulated host's subagent lists, and the
// read-only card that takes the composer's place for a subagent run.

#include "AccessibilityWalk.h"
#include "ShownWindow.h"
#include "GuiTestMain.h"
#include "InspectionTestSupport.h"
#include "ShownText.h"

#include "Session/SessionModel.h"
#include "UI/Inspection/SubagentCatalogView.h"
#include "UI/Inspection/SubagentReadOnlyComposer.h"
#include "UI/Shared/StoreActions.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QBoxLayout>
#include <QAccessible>
#include <QtTest>

#include <functional>

using namespace nbd;
using namespace nbd::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// Builds the simulated host's version of a list entry, with the same defaults as the catalogue
// test's child().
sim::SimWorld::SubagentEntry entry(const QString &id, std::optional<QString> mode = u"continuable"_s,
                                   std::optional<bool> hasChildren = {}, std::optional<QString> activity = {},
                                   std::optional<QString> label = {})
{
    sim::SimWorld::SubagentEntry e;
    e.id = id;
    e.mode = std::move(mode);
    e.hasChildren = hasChildren;
    e.activity = std::move(activity);
    e.label = std::move(label);
    return e;
}

// A menu item's text as the menu draws it: "&&" shows one "&", a lone "&" marks the mnemonic.
QString shownMenuText(const QString &text)
{
    // For example, "R&&D" shows as "R&D", "&File" shows as "File", and a lone trailing "&" is
    // dropped.
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'&') {
            if (i + 1 < text.size() && text[i + 1] == u'&')
                shown += text[++i];
            continue;
        }
        shown += text[i];
    }
    return shown;
}

// A separator reads as "—", and a disabled item gets " (disabled)" appended, so one list compares
// both text and state.
QStringList menuTexts(QMenu *menu)
{
    QStringList texts;
    for (QAction *a : menu->actions())
        texts << (a->isSeparator() ? u"—"_s
                                   : shownMenuText(a->text()) + (a->isEnabled() ? QString() : u" (disabled)"_s));
    return texts;
}

// Opens the button's menu with a click, runs `inMenu` on the open menu, and waits for the
// menu to close (inMenu clicks an item or presses Escape).
// Opens the button's menu (by a click, unless `open` says otherwise) and runs `inMenu` in it.
void withOpenMenu(QToolButton *button, const std::function<void(QMenu *)> &inMenu,
                  const std::function<void()> &open = {})
{
    // The timer is armed before the menu opens, so the check runs from the event loop whether or
    // not the opening call returns while the menu is still up.
    bool ran = false;
    QTimer::singleShot(0, button, [&] {
        // If the popup never appears, this returns from the lambda with ran still false, and the
        // QTRY_VERIFY(ran) below then fails.
        QTRY_VERIFY(qobject_cast<QMenu *>(QApplication::activePopupWidget()));
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        inMenu(menu);
        ran = true;
        // Escape is sent only when inMenu left the menu open, so that every path ends with the
        // popup closed.
        if (menu->isVisible())
            QTest::keyClick(menu, Qt::Key_Escape);
    });
    if (open)
        open();
    else
        QTest::mouseClick(button, Qt::LeftButton);
    QTRY_VERIFY(ran);
    // Waiting for the popup to go keeps one test's menu from leaking into the next open.
    QTRY_VERIFY(!QApplication::activePopupWidget());
}

// This matches the action's raw text, where a literal "&" is written "&&", and clicks the centre
// of the item's geometry. It fails the test if no item matches.
void clickItem(QMenu *menu, const QString &startsWith)
{
    for (QAction *a : menu->actions()) {
        if (a->text().startsWith(startsWith)) {
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
            return;
        }
    }
    QFAIL(qPrintable(u"no menu item "_s + startsWith));
}

} // namespace

class TestSubagentViews : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void catalogListsTheTreeAndSelects()
    {
        StoreHarness h;
        h.world.addSession(session(u"root"_s, 2));
        h.world.setSubagents(u"root"_s,
                             {entry(u"alpha-0001-aaaa"_s, u"continuable"_s, true, u"running"_s, u"alpha"_s),
                              entry(u"beta-0002-bbbb"_s, u"one-shot"_s), entry(u"broken-0003"_s, std::nullopt)});
        // The label holds "&" and a tab. The menu expectation shows the tab as a space and the "&"
        // shown literally. This child list is marked parent-unavailable.
        h.world.setSubagents(u"alpha-0001-aaaa"_s, {entry(u"gamma-0004"_s, u"one-shot"_s, {}, {}, u"R&D\tgamma"_s)},
                             false);
        AppModel *store = h.connected();
        // The test waits until alpha's child list has arrived and no catalogue load is still in
        // flight. Only then is the whole two-level tree present.
        QTRY_VERIFY_WITH_TIMEOUT(store->sessions()->subagentsByParent().contains(u"alpha-0001-aaaa"_s)
                                     && store->sessions()->subagentCatalogLoading().isEmpty(),
                                 20000);

        QWidget window;
        auto *layout = new QHBoxLayout(&window);
        auto *catalog = new SubagentCatalogView(store->sessions(), store->selection(), u"root"_s);
        layout->addWidget(catalog);
        QVERIFY(showAt(window, QSize(300, 60)));

        QVERIFY(catalog->isVisible());
        QCOMPARE(catalog->text(), u"3"_s); // alpha, beta and gamma; not the broken one
        QCOMPARE(catalog->accessibleName(), u"子代理，共 3 个"_s);
        QVERIFY(shownToolTip(catalog->toolTip()).contains(u"3 个子代理，1 个运行中"_s));

        // The order is depth-first: alpha, then its child gamma indented, then beta, then the
        // broken entry disabled, a separator and the refresh item. Rows at depth 0 carry no
        // indent.
        withOpenMenu(catalog, [&](QMenu *menu) {
            QCOMPARE(menuTexts(menu),
                     (QStringList{u"\u2068alpha\u2069  ·  持续  ·  运行中"_s,
                                  u"  \u2068R&D gamma\u2069  ·  单次  ·  空闲"_s,
                                  u"子代理 beta-000  ·  单次  ·  空闲"_s,
                                  u"子代理 broken-0  ·  暂时不可用 (disabled)"_s, u"—"_s, u"刷新子代理"_s}));
            // The running alpha shows a filled circle instead of its mode icon. The one-shot gamma
            // shows the document icon, and the diagnostic shows a warning triangle.
            QCOMPARE(menu->actions()[0]->property("symbolName").toString(), u"circle.fill"_s);
            QCOMPARE(menu->actions()[1]->property("symbolName").toString(), u"doc.text.magnifyingglass"_s);
            QCOMPARE(menu->actions()[3]->property("symbolName").toString(), u"exclamationmark.triangle"_s);
            // The second level is selected with its own parent and that list's availability.
            clickItem(menu, u"  \u2068R&&D gamma"_s);
        });
        // Selecting a nested row uses that row's own parent, not the catalogue root. It also takes
        // parentAvailable from the list that held the row.
        QVERIFY(store->selection()->selectedSubagent());
        QCOMPARE(store->selection()->selectedSubagent()->address.parentSessionId, u"alpha-0001-aaaa"_s);
        QCOMPARE(store->selection()->selectedSubagent()->address.childSessionId, u"gamma-0004"_s);
        QCOMPARE(store->selection()->selectedSubagent()->address.mode, u"one-shot"_s);
        QCOMPARE(store->selection()->selectedSubagent()->parentAvailable, false);

        // The refresh item reloads the tree from the root.
        QTRY_VERIFY_WITH_TIMEOUT(store->sessions()->subagentCatalogLoading().isEmpty(), 20000);
        h.host.clearRequests();
        // On the new tree alpha has no children and is not running, so the count should fall to 1
        // and the running clause should vanish.
        h.world.setSubagents(u"root"_s, {entry(u"alpha-0001-aaaa"_s, u"continuable"_s, false)});
        withOpenMenu(catalog, [&](QMenu *menu) { clickItem(menu, u"刷新子代理"_s); });
        QTRY_VERIFY_WITH_TIMEOUT(h.requestCount(u"subagent.list"_s) >= 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(catalog->text(), u"1"_s, 20000);
        QCOMPARE(shownToolTip(catalog->toolTip()).contains(u"1 个子代理"_s), true);
        QVERIFY(!shownToolTip(catalog->toolTip()).contains(u"运行中"_s));
        {
            // This walks the window's accessibility tree and collects every problem, so a failure
            // message names them all at once.
            const QStringList problems = accessibilityProblems(&window);
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u"; "_s)));
        }
    }

    // clang-format off
    void catalogActionsOpenTheMenu_data()
    {
        // Each row runs the test once with one of the two actions the button offers.
        QTest::addColumn<QString>("action");
        QTest::newRow("show menu") << QAccessibleActionInterface::showMenuAction();
        QTest::newRow("press") << QAccessibleActionInterface::pressAction();
    }
    // clang-format on

    // Assistive technology opens the catalogue's menu as a click does, by either action the
    // button offers.
    void catalogActionsOpenTheMenu()
    {
        QFETCH(QString, action);
        StoreHarness h;
        h.world.addSession(session(u"root"_s, 2));
        h.world.setSubagents(u"root"_s, {entry(u"beta-0002-bbbb"_s, u"one-shot"_s)});
        AppModel *store = h.connected();
        QTRY_VERIFY_WITH_TIMEOUT(store->sessions()->subagentsByParent().contains(u"root"_s)
                                     && store->sessions()->subagentCatalogLoading().isEmpty(),
                                 20000);
        QWidget window;
        auto *layout = new QHBoxLayout(&window);
        auto *catalog = new SubagentCatalogView(store->sessions(), store->selection(), u"root"_s);
        layout->addWidget(catalog);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(catalog);
        QVERIFY(iface && iface->actionInterface());
        QCOMPARE(iface->text(QAccessible::Name), u"子代理，共 1 个"_s);
        // ButtonMenu is the role that tells assistive technology the button opens a menu.
        QCOMPARE(iface->role(), QAccessible::ButtonMenu);
        QVERIFY(iface->actionInterface()->actionNames().contains(action));
        // The action returns while the menu is open, as a click does: a screen reader calling
        // it is not kept waiting until the menu closes.
        QStringList listed;
        // returned is set only after doAction comes back. The menu callback copies it, which
        // proves the action returned while the menu was open.
        bool returned = false, returnedBeforeTheMenuClosed = false;
        withOpenMenu(
            catalog,
            [&](QMenu *menu) {
                listed = menuTexts(menu);
                returnedBeforeTheMenuClosed = returned;
            },
            [&] {
                iface->actionInterface()->doAction(action);
                returned = true;
            });
        // The lone beta entry has no label, so its item shows the truncated id.
        QCOMPARE(listed.value(0), u"子代理 beta-000  ·  单次  ·  空闲"_s);
        QVERIFY(returnedBeforeTheMenuClosed);
    }

    // "lonely" has no subagent list on the host, and "diag" lists only one mode-less, and so
    // diagnostic, entry.
    void catalogVisibility()
    {
        StoreHarness h;
        h.world.addSession(session(u"lonely"_s, 3));
        h.world.addSession(session(u"diag"_s, 2));
        h.world.setSubagents(u"diag"_s, {entry(u"bad"_s, std::nullopt)});
        AppModel *store = h.connected();
        QTRY_VERIFY_WITH_TIMEOUT(store->sessions()->subagentCatalogLoading().isEmpty(), 20000);

        QWidget window;
        auto *layout = new QHBoxLayout(&window);
        auto *catalog = new SubagentCatalogView(store->sessions(), store->selection(), u"lonely"_s);
        layout->addWidget(catalog);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // No list, not loading: nothing drawn.
        QVERIFY(!catalog->isVisible());
        // Only diagnostic entries: still nothing, although there are rows.
        store->selection()->selectSession(u"diag"_s);
        QTRY_VERIFY_WITH_TIMEOUT(store->sessions()->subagentsByParent().contains(u"diag"_s)
                                     && store->sessions()->subagentCatalogLoading().isEmpty(),
                                 20000);
        // The view now has one row for the diagnostic but no healthy entry, which keeps it hidden.
        catalog->setRootSessionId(u"diag"_s);
        QCOMPARE(catalog->rows().size(), size_t(1));
        QVERIFY(!catalog->isVisible());

        // While the root's list loads the button shows, with 0 and the loading text.
        h.world.setSubagents(u"lonely"_s, {entry(u"kid"_s)});
        catalog->setRootSessionId(u"lonely"_s);
        bool sawLoading = false;
        // Each loading change is checked for the in-flight state, with "lonely" loading and the
        // button visible at "0". The lambda captures locals by reference, so it is disconnected
        // before they go out of scope.
        auto conn = connect(store->sessions(), &SessionDirectory::subagentCatalogLoadingChanged, this, [&] {
            if (store->sessions()->subagentCatalogLoading().contains(u"lonely"_s) && catalog->isVisible()
                && catalog->text() == u"0"_s && shownToolTip(catalog->toolTip()).contains(u"0 个子代理"_s))
                sawLoading = true;
        });
        startStoreTaskForTest(store);
        QTRY_VERIFY_WITH_TIMEOUT(sawLoading, 20000);
        disconnect(conn);
        QTRY_COMPARE_WITH_TIMEOUT(catalog->text(), u"1"_s, 20000);
        QVERIFY(catalog->isVisible());
        {
            const QStringList problems = accessibilityProblems(&window);
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u"; "_s)));
        }
    }

    void readOnlyCard()
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *card = new SubagentReadOnlyComposer(
            SelectedSubagent{SubagentAddress{u"p"_s, u"c"_s, u"one-shot"_s}, u"run"_s, true});
        layout->addWidget(card);
        QVERIFY(showAt(window, QSize(900, 120)));
        QStringList texts;
        // findChildren returns the title label before the subtitle, and the comparison relies on
        // that order.
        for (auto *label : card->findChildren<QLabel *>())
            texts << label->text();
        QCOMPARE(texts, (QStringList{u"单次子代理记录"_s, u"此执行记录只读"_s}));
        QCOMPARE(card->symbolName(), u"doc.text.magnifyingglass"_s);
        // Centred, at most 772 wide, 58 high with 18 below it and nothing above it but the
        // shadow's spill.
        const auto labels = card->findChildren<QLabel *>();
        // The first label's parent is the card body, whose width is capped by kMaxCardWidth.
        QVERIFY(labels[0]->parentWidget()->width() <= SubagentReadOnlyComposer::kMaxCardWidth);
        const QRect body = labels[0]->parentWidget()->geometry();
        QCOMPARE(body.height(), 58);
        // QRect::bottom() is inclusive, so the card's height minus bottom minus 1 is the space
        // under the body.
        QCOMPARE(card->height() - body.bottom() - 1, 18);
        QVERIFY(body.top() <= 2);

        // A continuable selection with an unavailable parent switches to the parent-unavailable
        // texts and the link symbol.
        card->setSelection(SelectedSubagent{SubagentAddress{u"p"_s, u"c"_s, u"continuable"_s}, u"run"_s, false});
        texts.clear();
        for (auto *label : card->findChildren<QLabel *>())
            texts << label->text();
        QCOMPARE(texts, (QStringList{u"父会话当前不可用"_s, u"恢复父会话后才能继续发送消息"_s}));
        QCOMPARE(card->symbolName(), u"link.badge.plus"_s);
        // "One-Shot" is not the exact one-shot mode, so with the parent unavailable it reads as
        // continuable.
        card->setSelection(SelectedSubagent{SubagentAddress{u"p"_s, u"c"_s, u"One-Shot"_s}, u"run"_s, false});
        QCOMPARE(card->title(), u"父会话当前不可用"_s);
        {
            const QStringList problems = accessibilityProblems(&window);
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u"; "_s)));
        }
    }

private:
    // The helper is declared under plain private rather than private Q_SLOTS, so QtTest does not
    // run it as a test.
    static void startStoreTaskForTest(AppModel *store);
};

// This starts a refresh of the "lonely" tree from depth 0. No menu is opened, so the loading state
// can be watched from the connection in catalogVisibility.
void TestSubagentViews::startStoreTaskForTest(AppModel *store)
{
    // What the catalogue's own refresh item starts, here without opening the menu.
    startStoreTask(store->sessions()->refreshSubagentTree(u"lonely"_s, 0));
}

NBD_GUI_TEST_MAIN(TestSubagentViews)
#include "tst_subagentviews.moc"
