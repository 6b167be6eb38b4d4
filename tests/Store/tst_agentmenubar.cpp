// The tray menu's model: status summary, the entries for 0, 1 and 3 waiting approvals, the
// cancel control for one and several running sessions, the notification state lines, and the
// approval route that notifications and the menu answer through.

#include "Store/AgentMenuBarMenu.h"

#include <QTest>

using namespace nbd;
using namespace Qt::StringLiterals;

namespace {

using Kind = AgentMenuEntry::Kind;
using Command = AgentMenuEntry::Command;

// Builds an approval whose two leading ids are both "rpc-" plus n and whose approval id is "ap-"
// plus n, with the last two optionals empty. For n "1" that gives rpc-1 and ap-1, the ids the
// entry and route checks below expect.
PendingApproval approval(const QString &n, const QString &session, const QString &tool)
{
    return PendingApproval{u"rpc-"_s + n, u"rpc-"_s + n, session, u"ap-"_s + n, tool, std::nullopt, std::nullopt};
}

// Only the id, the running flag and the working folder are set; every other member of the summary
// keeps its default.
SessionSummary session(const QString &id, bool running, const QString &cwd)
{
    SessionSummary s;
    s.sessionId = id;
    s.running = running;
    s.cwd = cwd;
    return s;
}

// One line per entry: "-" for a separator, "T:" inactive text, "A:" action, "M:" submenu
// (children indented).
QStringList outline(const std::vector<AgentMenuEntry> &entries, const QString &indent = QString())
{
    QStringList lines;
    // Entries are written in vector order, so the expected lists below also pin the order in which
    // the menu builder lays entries out.
    for (const AgentMenuEntry &e : entries) {
        switch (e.kind) {
        case Kind::Separator:
            lines << indent + u"-"_s;
            break;
        case Kind::Text:
            lines << indent + u"T:"_s + e.title;
            break;
        case Kind::Action:
            // A destructive action gets " !" after its title, so the expected outlines show which
            // entries, such as reject and cancel, carry that mark.
            lines << indent + u"A:"_s + e.title + (e.destructive ? u" !"_s : QString());
            break;
        case Kind::Submenu:
            lines << indent + u"M:"_s + e.title;
            // Children follow their submenu's own line, two spaces deeper per level; an approval's
            // answer entries inside the approvals submenu therefore appear with four spaces.
            lines << outline(e.children, indent + u"  "_s);
            break;
        }
    }
    return lines;
}

// Two idle sessions, s1 titled alpha and s2 titled beta. Any other id has no title, which is how
// the "gone" session below ends up with the untitled-session text.
AgentMenuBarInput baseInput()
{
    AgentMenuBarInput input;
    input.sessions = {session(u"s1"_s, false, u"/home/u/alpha"_s), session(u"s2"_s, false, u"/home/u/beta"_s)};
    input.displayTitle = [](const QString &id) -> std::optional<QString> {
        if (id == u"s1"_s)
            return u"alpha"_s;
        if (id == u"s2"_s)
            return u"beta"_s;
        return std::nullopt;
    };
    return input;
}

// The last five entries of a menu whose notification status is left at its default and which has
// no last error: separator, the status text, separator and two actions. Tests append it after the
// part they vary.
const QStringList tail{u"-"_s, u"T:审批通知未设置"_s, u"-"_s, u"A:设置"_s, u"A:退出 Nimbrel Deck"_s};

} // namespace

// Checks the pure builders: the status texts, the entry tree agentMenuBarMenu makes from an input,
// and the approval route's identifier and user-info round trip.
class AgentMenuBarTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // clang-format off
    void statusTexts_data()
    {
        // Each row gives running and pending counts and the three expected texts. The rows show
        // that a pending count outweighs running sessions, that a count of one is left out of the
        // short title but kept in the menu title, and that a large count is written without digit
        // grouping.
        QTest::addColumn<int>("running");
        QTest::addColumn<int>("pending");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("menuTitle");
        QTest::addColumn<QString>("symbol");
        QTest::newRow("nothing") << 0 << 0 << u"已完成"_s << u"Agent 已完成"_s << u"checkmark.circle.fill"_s;
        QTest::newRow("one running") << 1 << 0 << u"运行中"_s << u"Agent 运行中（1）"_s << u"circle.dotted"_s;
        QTest::newRow("three running") << 3 << 0 << u"运行中 3"_s << u"Agent 运行中（3）"_s << u"circle.dotted"_s;
        QTest::newRow("approval wins") << 2 << 1 << u"等待审批"_s << u"Agent 等待审批（1）"_s
                                       << u"exclamationmark.circle.fill"_s;
        QTest::newRow("many approvals, no grouping")
            << 0 << 12345 << u"等待审批 12345"_s << u"Agent 等待审批（12345）"_s << u"exclamationmark.circle.fill"_s;
    }
    // clang-format on
    void statusTexts()
    {
        QFETCH(int, running);
        QFETCH(int, pending);
        // Both counts go in together, and the status picks all three texts from them.
        const AgentMenuBarStatus status = AgentMenuBarStatus::make(running, pending);
        QTEST(status.title(), "title");
        QTEST(status.menuTitle(), "menuTitle");
        QTEST(status.symbolName(), "symbol");
    }

    // Nothing waiting or running: no approvals submenu, no cancel control, one separator between
    // the Quick Ask entry and the notification state.
    void noApprovals()
    {
        // With nothing running or waiting, only the status line, the two window actions and the
        // tail remain.
        const QStringList expected =
            QStringList{u"T:Agent 已完成"_s, u"-"_s, u"A:打开主窗口"_s, u"A:快速提问"_s} + tail;
        QCOMPARE(outline(agentMenuBarMenu(baseInput())), expected);
    }

    // One approval and two running sessions: both submenus, each approval with its four entries.
    void oneApprovalTwoRunning()
    {
        AgentMenuBarInput input = baseInput();
        // With both sessions running, the cancel control becomes a submenu with one destructive
        // entry per session, in session order.
        input.sessions[0].running = true;
        input.sessions[1].running = true;
        input.pendingApprovals = {approval(u"1"_s, u"s1"_s, u"shell"_s)};
        const std::vector<AgentMenuEntry> menu = agentMenuBarMenu(input);
        // The approval's submenu title joins the tool name and the session title from
        // displayTitle, each wrapped in the U+2068 and U+2069 isolate marks so that neither can
        // reorder the other.
        const QStringList expected = QStringList{u"T:Agent 等待审批（1）"_s,
                                                 u"-"_s,
                                                 u"A:打开主窗口"_s,
                                                 u"A:快速提问"_s,
                                                 u"-"_s,
                                                 u"M:待审批（1）"_s,
                                                 u"  M:\u2068shell\u2069 · \u2068alpha\u2069"_s,
                                                 u"    A:批准一次"_s,
                                                 u"    A:拒绝 !"_s,
                                                 u"    -"_s,
                                                 u"    A:在主窗口中查看"_s,
                                                 u"-"_s,
                                                 u"M:取消任务"_s,
                                                 u"  A:\u2068alpha\u2069 !"_s,
                                                 u"  A:\u2068beta\u2069 !"_s}
                                     + tail;
        QCOMPARE(outline(menu), expected);

        // Index 5 is the approvals submenu, because the status line, a separator, two actions and
        // another separator come before it. Its first child is the single approval, and its id is
        // the rpc id.
        const AgentMenuEntry &item = menu[5].children[0];
        QCOMPARE(item.id, u"rpc-1"_s);
        // The route carries the rpc id, the session and the approval id, all three taken from the
        // approval helper. Approve and reject both answer through it.
        const ApprovalNotificationRoute route(u"rpc-1"_s, u"s1"_s, u"ap-1"_s);
        QCOMPARE(item.children[0].command, Command::ApproveOnce);
        QCOMPARE(item.children[0].route, std::optional(route));
        QCOMPARE(item.children[1].command, Command::Reject);
        QCOMPARE(item.children[1].route, std::optional(route));
        // Index 3, because index 2 is the separator between the two answers and the show-in-window
        // action.
        QCOMPARE(item.children[3].command, Command::ShowInMainWindow);
        QCOMPARE(item.children[3].sessionId, u"s1"_s);
        // Index 7 is the cancel submenu after the separator at index 6; its second entry belongs
        // to s2.
        QCOMPARE(menu[7].children[1].command, Command::CancelSession);
        QCOMPARE(menu[7].children[1].sessionId, u"s2"_s);
    }

    // Three approvals keep the store's order; an untitled session reads "未知会话"; one running
    // session gets the single cancel entry.
    void threeApprovalsOneRunning()
    {
        AgentMenuBarInput input = baseInput();
        input.sessions[1].running = true;
        // The store's order rpc-3, rpc-1, rpc-2 is not sorted, and the second approval names a
        // session that is neither listed nor titled.
        input.pendingApprovals = {approval(u"3"_s, u"s2"_s, u"write"_s), approval(u"1"_s, u"gone"_s, u"shell"_s),
                                  approval(u"2"_s, u"s1"_s, u"fetch"_s)};
        const std::vector<AgentMenuEntry> menu = agentMenuBarMenu(input);
        QCOMPARE(menu[0].title, u"Agent 等待审批（3）"_s);
        QCOMPARE(menu[5].title, u"待审批（3）"_s);
        QStringList titles;
        QStringList ids;
        for (const AgentMenuEntry &item : menu[5].children) {
            titles << item.title;
            ids << item.id;
            QCOMPARE(item.children.size(), size_t(4));
        }
        QCOMPARE(titles, (QStringList{u"\u2068write\u2069 · \u2068beta\u2069"_s, u"\u2068shell\u2069 · 未知会话"_s,
                                      u"\u2068fetch\u2069 · \u2068alpha\u2069"_s}));
        QCOMPARE(ids, (QStringList{u"rpc-3"_s, u"rpc-1"_s, u"rpc-2"_s}));
        // The route keeps the raw session id even though the title shows the untitled-session
        // text.
        QCOMPARE(menu[5].children[1].children[0].route->sessionId, u"gone"_s);
        QCOMPARE(menu[6].kind, Kind::Separator);
        // With exactly one running session, the cancel control is a single destructive action at
        // the top level, carrying that session's id.
        QCOMPARE(menu[7].title, u"取消当前任务"_s);
        QCOMPARE(menu[7].kind, Kind::Action);
        QVERIFY(menu[7].destructive);
        QCOMPARE(menu[7].sessionId, u"s2"_s);
    }

    // An approval whose answer the host refused says so in its submenu, on one line whatever
    // the host's words hold, and offers to put it away; the others are as before.
    void refusedApprovalSaysWhy()
    {
        AgentMenuBarInput input = baseInput();
        input.pendingApprovals = {approval(u"1"_s, u"s1"_s, u"shell"_s), approval(u"2"_s, u"s2"_s, u"fetch"_s)};
        // The host's words contain a newline, a right-to-left override and 500 letters. The title
        // must turn the newline into a space, show U+FFFD in place of the override, and be cut
        // short with an ellipsis below 140 characters.
        const QString words = u"busy\n\u202Etry again "_s + QString(500, u'x');
        // Only rpc-2 counts as refused; the first approval gets nullopt and keeps its usual four
        // entries.
        input.refusal = [&](const QString &id) -> std::optional<QString> {
            return id == u"rpc-2"_s ? std::optional(words) : std::nullopt;
        };
        const std::vector<AgentMenuEntry> menu = agentMenuBarMenu(input);
        QCOMPARE(menu[5].children[0].children.size(), size_t(4));
        const std::vector<AgentMenuEntry> &refused = menu[5].children[1].children;
        // Seven entries: the refusal text and the dismiss action come first, and the usual answer
        // entries follow, with approve-once at index 3.
        QCOMPARE(refused.size(), size_t(7));
        QCOMPARE(refused[0].kind, Kind::Text);
        QVERIFY2(refused[0].title.startsWith(u"Host 未接受：busy \uFFFDtry again xx"_s), qPrintable(refused[0].title));
        QVERIFY(refused[0].title.size() < 140 && refused[0].title.endsWith(u"…"_s));
        QCOMPARE(refused[1].title, u"移除此卡片"_s);
        QCOMPARE(refused[1].command, Command::DismissRefused);
        // Dismiss answers through the same route as the other entries, built from rpc-2, s2 and
        // ap-2.
        QCOMPARE(refused[1].route, std::optional(ApprovalNotificationRoute(u"rpc-2"_s, u"s2"_s, u"ap-2"_s)));
        QCOMPARE(refused[3].command, Command::ApproveOnce);
    }

    // Both submenus list a page at a time, whatever the number waiting or running, with the
    // rest behind "显示更多"; a longer page shows more.
    // clang-format off
    void submenusArePaged_data()
    {
        // count is the number of items of each kind, and shown is the page length given to both
        // submenus. listed is the number of entries expected before the show-more entry, and
        // remaining is the number it announces; for example, 10000 items with a page of 50 list 50
        // and announce 9950.
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("shown");
        QTest::addColumn<int>("listed");
        QTest::addColumn<int>("remaining");
        QTest::newRow("two") << 2 << 50 << 2 << 0;
        QTest::newRow("one page") << 50 << 50 << 50 << 0;
        QTest::newRow("ten thousand") << 10000 << 50 << 50 << 9950;
        QTest::newRow("second page") << 10000 << 100 << 100 << 9900;
    }
    // clang-format on
    void submenusArePaged()
    {
        QFETCH(int, count);
        QFETCH(int, shown);
        QFETCH(int, listed);
        QFETCH(int, remaining);
        AgentMenuBarInput input = baseInput();
        input.sessions.clear();
        for (int i = 0; i < count; ++i) {
            // Each session is running and has one approval of its own, so both submenus hold count
            // items. Every row has at least two, so the cancel control is a submenu rather than a
            // single action.
            input.sessions.push_back(session(u"r%1"_s.arg(i), true, QString()));
            input.pendingApprovals.push_back(approval(QString::number(i), u"r%1"_s.arg(i), u"shell"_s));
        }
        input.approvalsShown = shown;
        input.cancelsShown = shown;
        const std::vector<AgentMenuEntry> menu = agentMenuBarMenu(input);
        for (const QString &title : {u"待审批（%1）"_s.arg(count), u"取消任务"_s}) {
            const auto submenu =
                std::find_if(menu.begin(), menu.end(), [&](const AgentMenuEntry &e) { return e.title == title; });
            QVERIFY2(submenu != menu.end(), qPrintable(title));
            const auto &children = submenu->children;
            // The one extra child, the show-more entry, is there only when items remain.
            QCOMPARE(children.size(), size_t(listed + (remaining > 0 ? 1 : 0)));
            // Cancel entries carry a session id, while approval submenus carry an empty one and
            // are checked by their entry id. The last listed child must be r or rpc with index
            // listed minus one, which shows that order is kept and that the page ends exactly
            // there.
            QCOMPARE(children[size_t(listed) - 1].sessionId.isEmpty() ? children[size_t(listed) - 1].id
                                                                      : children[size_t(listed) - 1].sessionId,
                     title == u"取消任务"_s ? u"r%1"_s.arg(listed - 1) : u"rpc-%1"_s.arg(listed - 1));
            if (remaining > 0) {
                QCOMPARE(children.back().title, u"显示更多（还有 %1 项）"_s.arg(remaining));
                QCOMPARE(children.back().command, Command::ShowMore);
            }
        }
    }

    void notificationState()
    {
        AgentMenuBarInput input = baseInput();
        // Denied turns the status line into an action that opens the notification settings, and a
        // last error adds a text line right after it.
        input.authorizationStatus = NotificationAuthorizationStatus::Denied;
        input.lastError = u"这项审批已处理或已失效"_s;
        std::vector<AgentMenuEntry> menu = agentMenuBarMenu(input);
        // The status action sits five from the end because the error text lies between it and the
        // separator before the last two actions.
        const AgentMenuEntry &state = menu[menu.size() - 5];
        QCOMPARE(state.kind, Kind::Action);
        QCOMPARE(state.title, u"审批通知已关闭…"_s);
        QCOMPARE(state.command, Command::OpenNotificationSettings);
        QCOMPARE(menu[menu.size() - 4].kind, Kind::Text);
        QCOMPARE(menu[menu.size() - 4].title, u"这项审批已处理或已失效"_s);

        // Authorized and Provisional share one label.
        const std::pair<NotificationAuthorizationStatus, QString> others[] = {
            {NotificationAuthorizationStatus::Authorized, u"审批通知已开启"_s},
            {NotificationAuthorizationStatus::Provisional, u"审批通知已开启"_s},
            {NotificationAuthorizationStatus::NotDetermined, u"审批通知未设置"_s},
            {NotificationAuthorizationStatus::Unavailable, u"审批通知不可用"_s},
        };
        for (const auto &[status, label] : others) {
            input.authorizationStatus = status;
            // Clearing the error puts the status text back at four from the end.
            input.lastError.reset();
            menu = agentMenuBarMenu(input);
            QCOMPARE(menu[menu.size() - 4].kind, Kind::Text);
            QCOMPARE(menu[menu.size() - 4].title, label);
        }
        // Ephemeral can deliver; denied and unavailable cannot.
        QVERIFY(canDeliverNotifications(NotificationAuthorizationStatus::Ephemeral));
        QVERIFY(!canDeliverNotifications(NotificationAuthorizationStatus::Denied));
        QVERIFY(!canDeliverNotifications(NotificationAuthorizationStatus::Unavailable));
    }

    void routeUserInfo()
    {
        const ApprovalNotificationRoute route(approval(u"7"_s, u"s1"_s, u"shell"_s));
        // The identifier is a fixed prefix followed by the rpc id.
        QCOMPARE(route.notificationIdentifier(), u"dev.nimbrel.Deck.approval.rpc-7"_s);
        // Passing the route through userInfo and back through fromUserInfo gives an equal route.
        QCOMPARE(ApprovalNotificationRoute::fromUserInfo(route.userInfo()), std::optional(route));
        QCOMPARE(route.userInfo().size(), 3);
        // Each of the three keys is required: removing it, or setting it to an empty string, makes
        // fromUserInfo give nullopt.
        for (const QString &key : {u"rpcId"_s, u"sessionId"_s, u"approvalId"_s}) {
            QHash<QString, QString> missing = route.userInfo();
            missing.remove(key);
            QVERIFY(!ApprovalNotificationRoute::fromUserInfo(missing));
            QHash<QString, QString> empty = route.userInfo();
            empty[key] = QString();
            QVERIFY(!ApprovalNotificationRoute::fromUserInfo(empty));
        }
        // A pending approval with the same ids matches the route; changing its approval id alone
        // stops the match.
        PendingApproval other = approval(u"7"_s, u"s1"_s, u"shell"_s);
        QVERIFY(route.matches(other));
        other.approvalId = u"ap-8"_s;
        QVERIFY(!route.matches(other));
    }
};

QTEST_GUILESS_MAIN(AgentMenuBarTest)
#include "tst_agentmenubar.moc"
