// The tray menu against the simulated host: it follows the store's approvals and sessions,
// its approve entry answers the host through the coordinator, a stale route leaves the
// coordinator's error line in the menu, and the status title becomes the tooltip.

#include "App/TrayMenu.h"
#include "AccessibilityWalk.h"
#include "AppModelTestSupport.h"
#include "GuiTestMain.h"
#include "System/DesktopIntegration.h"
#include "UI/Shared/Icons.h"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>

using namespace nbd;
using namespace nbd::test;
using namespace Qt::StringLiterals;

namespace {

AppModel *selectedStore(StoreHarness &h)
{
    sim::SimWorld::Session s = session(u"s1"_s, 1);
    s.title = u"First"_s;
    h.world.addSession(s);
    h.world.setModels(u"s1"_s, sim::SimWorld::modelCatalogue(u"p"_s, u"m"_s));
    h.world.setSubagents(u"s1"_s, {});
    AppModel *store = h.connected();
    h.waitForStreams();
    store->selection()->selectSession(u"s1"_s);
    return store;
}

QStringList texts(const QMenu *menu)
{
    QStringList lines;
    for (const QAction *action : menu->actions())
        lines << (action->isSeparator() ? u"-"_s : action->text());
    return lines;
}

// Clicks an entry of an open menu the way a user does.
void clickEntry(QMenu *menu, QAction *action)
{
    QVERIFY(action);
    QVERIFY(menu->actions().contains(action));
    QTest::mouseMove(menu, menu->actionGeometry(action).center());
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
}

} // namespace

class TrayMenuTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The icon says the state at a glance: one image per kind of status (running, waiting for
    // approvals, done), each unlike the others and unlike the plain application icon.
    void theIconShowsTheState()
    {
        const QList<std::pair<qint64, qint64>> counts{{0, 0}, {1, 0}, {4, 0}, {0, 1}, {3, 2}, {0, 12}};
        const QImage plain = Icons::appIcon().pixmap(22).toImage();
        for (const auto &[running, approvals] : counts) {
            const AgentMenuBarStatus status = AgentMenuBarStatus::make(running, approvals);
            const QImage image = TrayMenu::iconFor(status).pixmap(22).toImage();
            QVERIFY2(image != plain, qPrintable(status.title()));
            for (const auto &[otherRunning, otherApprovals] : counts) {
                const AgentMenuBarStatus other = AgentMenuBarStatus::make(otherRunning, otherApprovals);
                const bool same = TrayMenu::iconFor(other).pixmap(22).toImage() == image;
                QVERIFY2(same == (other.kind == status.kind), qPrintable(status.title() + u" / "_s + other.title()));
            }
        }
    }

    void approveFromTheMenu()
    {
        StoreHarness h;
        h.world.setAnnounceResolutions(false); // the answer alone must clear the pending row
        AppModel *store = selectedStore(h);
        ApprovalNotificationCoordinator coordinator(store, nullptr);
        int opened = 0;
        TrayMenu::Actions actions;
        actions.openMainWindow = [&opened] { ++opened; };
        TrayMenu tray(store, &coordinator, actions);
        QSignalSpy titles(&tray, &TrayMenu::titleChanged);
        QMenu *menu = tray.menu();
        QCOMPARE(texts(menu).first(), u"Agent 已完成"_s);
        QCOMPARE(tray.title(), u"已完成"_s);

        // The approval comes while the menu is open: its entries stay as they are under the
        // pointer, but the status line says it at once; the entries follow once it closes.
        menu->popup(QPoint(10, 10));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        const QStringList before = texts(menu);
        store->sessionActions()->sendPrompt(u"go"_s);
        QTRY_COMPARE_WITH_TIMEOUT(store->interactions()->pendingApprovals().size(), size_t(1), 10000);
        const PendingApproval approval = store->interactions()->pendingApprovals().front();
        QTRY_COMPARE_WITH_TIMEOUT(texts(menu).first(), u"Agent 等待审批（1）"_s, 10000);
        QCOMPARE(texts(menu).mid(1), before.mid(1));
        QVERIFY(menu->isVisible());
        QTest::keyClick(menu, Qt::Key_Escape);
        QTRY_VERIFY(!menu->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(texts(menu).contains(u"待审批（1）"_s), 10000);
        QCOMPARE(texts(menu).first(), u"Agent 等待审批（1）"_s);
        QTRY_COMPARE_WITH_TIMEOUT(tray.title(), u"等待审批"_s, 10000);
        QCOMPARE(tray.status().kind, AgentMenuBarStatus::Kind::AwaitingApproval);
        QVERIFY(!titles.isEmpty());
        QCOMPARE(titles.last().first().toString(), u"等待审批"_s);

        // Through the menus with the mouse: the approvals submenu, the approval's own, approve.
        menu->popup(QPoint(10, 10));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QVERIFY(accessibilityProblems(menu).isEmpty());
        auto *approvals = menu->findChild<QMenu *>(u"tray-submenu"_s);
        QVERIFY(approvals);
        clickEntry(menu, approvals->menuAction());
        QTRY_VERIFY(approvals->isVisible());
        auto *item = menu->findChild<QMenu *>(u"tray-"_s + approval.id);
        QVERIFY(item);
        QCOMPARE(item->title(), u"\u2068shell\u2069 · \u2068First\u2069"_s);
        clickEntry(approvals, item->menuAction());
        QTRY_VERIFY(item->isVisible());
        QCOMPARE(texts(item), (QStringList{u"批准一次"_s, u"拒绝"_s, u"-"_s, u"在主窗口中查看"_s}));
        clickEntry(item, item->findChild<QAction *>(u"tray-"_s + approval.id + u"-approve"_s));

        QTRY_VERIFY_WITH_TIMEOUT(store->interactions()->pendingApprovals().empty(), 10000);
        QCOMPARE(h.world.answers().size(), 1);
        const JSONValue *value = h.world.answers().front().result.find(u"value");
        QVERIFY(value);
        const JSONValue *outcome = value->find(u"outcome");
        QVERIFY(outcome && outcome->isString());
        QCOMPARE(*outcome->stringPtr(), u"allowed-once"_s);
        QVERIFY(!coordinator.lastError());
        // The approvals submenu goes once the store drops the approval.
        QTRY_VERIFY_WITH_TIMEOUT(!texts(menu).contains(u"待审批（1）"_s), 10000);
        QCOMPARE(opened, 0);
    }

    // Every change that comes while the menu stays open reaches its status line, not only the
    // first: the approval shows, then goes when it is answered elsewhere, the menu still open.
    void theStatusLineFollowsEachChangeWhileOpen()
    {
        StoreHarness h;
        h.world.setAnnounceResolutions(false);
        AppModel *store = selectedStore(h);
        TrayMenu tray(store, nullptr, {});
        QMenu *menu = tray.menu();
        menu->popup(QPoint(10, 10));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        const QStringList before = texts(menu);
        store->sessionActions()->sendPrompt(u"go"_s);
        QTRY_COMPARE_WITH_TIMEOUT(store->interactions()->pendingApprovals().size(), size_t(1), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(texts(menu).first(), u"Agent 等待审批（1）"_s, 10000);
        store->interactions()->answerApproval(store->interactions()->pendingApprovals().front(), true);
        QTRY_VERIFY_WITH_TIMEOUT(store->interactions()->pendingApprovals().empty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(texts(menu).first() != u"Agent 等待审批（1）"_s, 10000);
        QVERIFY(menu->isVisible());
        QCOMPARE(texts(menu).mid(1), before.mid(1));
        QCOMPARE(tray.status().kind == AgentMenuBarStatus::Kind::AwaitingApproval, false);
        QTest::keyClick(menu, Qt::Key_Escape);
        QTRY_VERIFY(!menu->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!texts(menu).contains(u"待审批（1）"_s), 10000);
    }

    // The host refuses the menu's answer and still waits: the approval stays in the menu with
    // the host's words and a way to put it away, which sends nothing more.
    void aRefusedAnswerStaysWithTheHostsWords()
    {
        StoreHarness h;
        h.world.setAnnounceResolutions(false);
        h.world.setRejectAnswers(u"busy, try again"_s);
        AppModel *store = selectedStore(h);
        ApprovalNotificationCoordinator coordinator(store, nullptr);
        TrayMenu tray(store, &coordinator, {});
        store->sessionActions()->sendPrompt(u"go"_s);
        QTRY_COMPARE_WITH_TIMEOUT(store->interactions()->pendingApprovals().size(), size_t(1), 10000);
        const PendingApproval approval = store->interactions()->pendingApprovals().front();
        QMenu *menu = tray.menu();
        QTRY_VERIFY_WITH_TIMEOUT(menu->findChild<QAction *>(u"tray-"_s + approval.id + u"-approve"_s), 10000);
        menu->findChild<QAction *>(u"tray-"_s + approval.id + u"-approve"_s)->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(store->interactions()->refusal(approval.id).has_value(), 10000);
        QCOMPARE(store->interactions()->pendingApprovals().size(), size_t(1));

        QMenu *item = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((item = menu->findChild<QMenu *>(u"tray-"_s + approval.id))
                                     && texts(item).contains(u"Host 未接受：busy, try again"_s),
                                 10000);
        QVERIFY(texts(item).contains(u"批准一次"_s));
        QCOMPARE(texts(menu).first(), u"Agent 等待审批（1）"_s);
        QAction *dismiss = item->findChild<QAction *>(u"tray-"_s + approval.id + u"-dismiss"_s);
        QVERIFY(dismiss);
        QCOMPARE(dismiss->text(), u"移除此卡片"_s);
        const int answered = countOf(h.methodsThroughBarrier(), u"respond"_s);
        dismiss->trigger();
        QVERIFY(store->interactions()->pendingApprovals().empty());
        QTRY_VERIFY_WITH_TIMEOUT(!menu->findChild<QMenu *>(u"tray-"_s + approval.id), 10000);
        QCOMPARE(countOf(h.methodsThroughBarrier(), u"respond"_s), answered);
    }

    // A submenu shown on its own, with the top menu closed, counts as the menu open: the entries
    // under the pointer stay while an approval goes, and follow once the submenu closes; so does
    // the top menu while only a submenu of it closed.
    void aSubmenuShownAloneKeepsItsEntries()
    {
        StoreHarness h;
        h.world.setAnnounceResolutions(false);
        AppModel *store = selectedStore(h);
        TrayMenu tray(store, nullptr, {});
        QMenu *menu = tray.menu();
        store->sessionActions()->sendPrompt(u"go"_s);
        QTRY_COMPARE_WITH_TIMEOUT(store->interactions()->pendingApprovals().size(), size_t(1), 10000);
        const PendingApproval approval = store->interactions()->pendingApprovals().front();
        QPointer<QMenu> approvals;
        QTRY_VERIFY_WITH_TIMEOUT((approvals = menu->findChild<QMenu *>(u"tray-submenu"_s)), 10000);
        QPointer<QMenu> item = menu->findChild<QMenu *>(u"tray-"_s + approval.id);
        QVERIFY(item);
        QVERIFY(!menu->isVisible());
        approvals->popup(QPoint(10, 10));
        QVERIFY(QTest::qWaitForWindowExposed(approvals));
        const QStringList shown = texts(approvals);

        store->interactions()->answerApproval(approval, true);
        QTRY_VERIFY_WITH_TIMEOUT(store->interactions()->pendingApprovals().empty(), 10000);
        // The turn runs on to its end while the submenu stays: nothing else changes after it.
        QTRY_COMPARE_WITH_TIMEOUT(tray.title(), u"已完成"_s, 10000);
        QVERIFY2(approvals && item, "a submenu on screen was deleted");
        QVERIFY(approvals->isVisible());
        QCOMPARE(texts(approvals), shown);
        QCOMPARE(approvals->actions().contains(item->menuAction()), true);

        QTest::keyClick(approvals, Qt::Key_Escape);
        QTRY_VERIFY(!approvals || !approvals->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!texts(menu).contains(u"待审批（1）"_s), 10000);
        QTRY_VERIFY(!approvals);

        // Opened from the top menu, the submenu closes while the top menu stays: the menu is
        // still open, its entries stay under the pointer, and follow once the top menu closes.
        store->sessionActions()->sendPrompt(u"again"_s);
        QTRY_COMPARE_WITH_TIMEOUT(store->interactions()->pendingApprovals().size(), size_t(1), 10000);
        const PendingApproval second = store->interactions()->pendingApprovals().front();
        QTRY_VERIFY_WITH_TIMEOUT((approvals = menu->findChild<QMenu *>(u"tray-submenu"_s)), 10000);
        menu->popup(QPoint(10, 10));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        clickEntry(menu, approvals->menuAction());
        QTRY_VERIFY(approvals->isVisible());
        const QList<QAction *> entries = menu->actions();
        const QStringList before = texts(menu);
        store->interactions()->answerApproval(second, true);
        QTRY_VERIFY_WITH_TIMEOUT(store->interactions()->pendingApprovals().empty(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(tray.title(), u"已完成"_s, 10000);
        QTest::keyClick(approvals, Qt::Key_Escape);
        QTRY_VERIFY(!approvals || !approvals->isVisible());
        QVERIFY(menu->isVisible());
        QVERIFY2(approvals, "a submenu of the open menu was deleted");
        QCOMPARE(menu->actions(), entries);
        QCOMPARE(texts(menu).mid(1), before.mid(1));
        QTest::keyClick(menu, Qt::Key_Escape);
        QTRY_VERIFY(!menu->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!texts(menu).contains(u"待审批（1）"_s), 10000);
    }

    // An entry for an approval the host has already resolved sends nothing and shows why.
    void staleApprovalShowsTheError()
    {
        StoreHarness h;
        AppModel *store = selectedStore(h);
        ApprovalNotificationCoordinator coordinator(store, nullptr);
        TrayMenu tray(store, &coordinator, {});
        QVERIFY(!texts(tray.menu()).contains(u"这项审批已处理或已失效"_s));
        coordinator.answer(ApprovalNotificationRoute(u"rpc-x"_s, u"s1"_s, u"a-x"_s), true);
        QCOMPARE(coordinator.lastError(), std::optional<QString>(u"这项审批已处理或已失效"_s));
        QTRY_VERIFY(texts(tray.menu()).contains(u"这项审批已处理或已失效"_s));
        QCOMPARE(countOf(h.methodsThroughBarrier(), u"respond"_s), 0);
        QCOMPARE(texts(tray.menu()).filter(u"审批通知"_s), QStringList{u"审批通知未设置"_s});
    }
};

NBD_GUI_TEST_MAIN(TrayMenuTest)
#include "tst_traymenu.moc"
