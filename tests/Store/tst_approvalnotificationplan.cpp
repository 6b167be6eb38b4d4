// What an approval's notification says and what one synchronisation posts and withdraws,
// decided from the store's list alone.

#include "Store/ApprovalNotifications.h"

#include "Domain/BidiIsolate.h"

#include <QtTest>

using namespace nbd;
using namespace Qt::StringLiterals;

namespace {

// Builds a pending approval whose id and rpc id are both the given rpc id, with an approval id
// made from it ("r1" gives "a-r1") and the tool "shell", so each test sets only the fields it
// checks.
PendingApproval approval(const QString &rpcId, const QString &sessionId = u"s1"_s,
                         std::optional<QString> reason = std::nullopt)
{
    PendingApproval a;
    a.id = rpcId;
    a.rpcId = rpcId;
    a.sessionId = sessionId;
    a.approvalId = u"a-"_s + rpcId;
    a.toolName = u"shell"_s;
    a.reason = std::move(reason);
    return a;
}

// Collects rpc ids in list order, so a comparison with a string list also checks the order in
// which the plan posts or withdraws.
QStringList rpcIds(const std::vector<PendingApproval> &list)
{
    QStringList ids;
    for (const PendingApproval &a : list)
        ids << a.rpcId;
    return ids;
}

QStringList rpcIds(const std::vector<ApprovalNotificationRoute> &list)
{
    QStringList ids;
    for (const ApprovalNotificationRoute &r : list)
        ids << r.rpcId;
    return ids;
}

// Turns approvals into the route set the planner takes for notifications already posted or still
// being posted; as it is a set, one approval given twice yields one route.
QSet<ApprovalNotificationRoute> routes(std::initializer_list<PendingApproval> list)
{
    QSet<ApprovalNotificationRoute> set;
    for (const PendingApproval &a : list)
        set.insert(ApprovalNotificationRoute(a));
    return set;
}

} // namespace

class ApprovalNotificationPlanTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // clang-format off
    void content_data()
    {
        QTest::addColumn<bool>("hasReason");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("sessionId");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QString>("body");
        // Expected body whenever the reason is absent, empty, or made only of blanks and line
        // breaks.
        const QString waiting = u"Agent 正在等待你的决定"_s;
        // Leading and trailing spaces, CR and LF are cut and the inner text is kept as it is; the
        // subtitle is the session title wrapped in the isolate marks U+2068 and U+2069.
        QTest::newRow("reason trimmed") << true << u"\n  运行 rm -rf build \r\n"_s << u"s1"_s << u"\u2068First\u2069"_s
                                        << u"运行 rm -rf build"_s;
        QTest::newRow("no reason") << false << QString() << u"s1"_s << u"\u2068First\u2069"_s << waiting;
        // U+3000 and U+2028 count as blanks too, so this reason falls back to the waiting text.
        QTest::newRow("blanks and breaks only") << true << u" \t\n\r\u3000\u2028"_s << u"s1"_s << u"\u2068First\u2069"_s << waiting;
        QTest::newRow("empty reason") << true << QString() << u"s1"_s << u"\u2068First\u2069"_s << waiting;
        QTest::newRow("inner breaks kept") << true << u" a\nb "_s << u"s1"_s << u"\u2068First\u2069"_s << u"a\nb"_s;
        // The title lookup knows nothing of "nobody", so the subtitle is the fixed app name, with
        // no isolate marks.
        QTest::newRow("untitled session") << true << u"why"_s << u"nobody"_s << u"Nimbrel Deck"_s << u"why"_s;
    }
    // clang-format on
    void content()
    {
        QFETCH(bool, hasReason);
        QFETCH(QString, reason);
        QFETCH(QString, sessionId);
        // Title lookup for these rows: only "s1" has a title.
        const auto titles = [](const QString &id) -> std::optional<QString> {
            return id == u"s1" ? std::optional<QString>(u"First"_s) : std::nullopt;
        };
        const PendingApproval a =
            approval(u"r1"_s, sessionId, hasReason ? std::optional<QString>(reason) : std::nullopt);
        const ApprovalNotificationContent c = approvalNotificationContent(a, titles);
        // In every row the tool name follows the fixed prefix inside isolate marks.
        QCOMPARE(c.title, u"需要批准：\u2068shell\u2069"_s);
        QTEST(c.subtitle, "subtitle");
        QTEST(c.body, "body");
        // The notification thread is the session id, so one session's approvals group together.
        QCOMPARE(c.threadIdentifier, sessionId);
        // The route carried in the content must equal the one built from the approval, as
        // responses are matched to approvals by it.
        QVERIFY(c.route == ApprovalNotificationRoute(a));
    }

    // The host's texts go to the desktop's notification service in a part the notification
    // can show, whatever their size and shape; what is shown is their beginning, as it reads.
    void hostileTextsReachTheDesktopBounded()
    {
        // A plain letter, a letter with two combining marks, a flag made of two regional
        // indicators, a joined emoji sequence and a right-to-left override, each spanning a
        // different number of UTF-16 units.
        const QString shapes[] = {u"x"_s, u"e\u0301\u0301"_s, u"\U0001F1E8\U0001F1F3"_s,
                                  u"\U0001F468\u200D\U0001F469\u200D\U0001F467"_s, u"\u202Erun\u202C"_s};
        // Fixed seeds make each of the 60 runs repeatable; a failure names its seed.
        for (quint32 seed = 1; seed <= 60; ++seed) {
            QRandomGenerator random(seed);
            const auto text = [&] {
                const QString &shape = shapes[random.bounded(int(std::size(shapes)))];
                // Each text is 10 or 300000 repeats of one shape, so a long one is far over the
                // 20000 limit checked below.
                return shape.repeated(random.bounded(2) ? 10 : 300'000);
            };
            const QString tool = text(), title = text(), reason = text();
            PendingApproval a = approval(u"r"_s, u"s1"_s, reason);
            a.toolName = tool;
            const ApprovalNotificationContent c =
                approvalNotificationContent(a, [&](const QString &) { return std::optional<QString>(title); });
            const QString where = u"seed %1"_s.arg(seed);
            for (const QString *shown : {&c.title, &c.subtitle, &c.body})
                QVERIFY2(shown->size() < 20'000, qPrintable(where));
            // Only beginnings are compared, since the cut may fall anywhere after them; the tool's
            // first two units are expected with any direction controls made visible.
            QVERIFY2(c.title.startsWith(u"需要批准：\u2068"_s + text::directionControlsShown(tool.left(2))),
                     qPrintable(where));
            QVERIFY2(c.subtitle.startsWith(u"\u2068"_s + title.left(2)), qPrintable(where));
            QVERIFY2(c.body.startsWith(text::directionControlsShown(reason.left(10)).left(5)), qPrintable(where));
            // An ellipsis ends the body exactly when the reason exceeds 100 units: ten repeats are
            // at most 80 units (the joined emoji is 8 units), while 300000 repeats of any shape
            // are far more.
            QVERIFY2(c.body.endsWith(u'…') == (reason.size() > 100), qPrintable(where));
        }
    }

    void plan()
    {
        const PendingApproval a = approval(u"a"_s), b = approval(u"b"_s), c = approval(u"c"_s),
                              d = approval(u"d"_s, u"s2"_s);

        // Posted a and b; the list now holds b, c and d while c's post is under way.
        ApprovalNotificationSyncPlan p = planApprovalNotificationSync(routes({a, b}), routes({c}), {b, c, d}, true);
        QCOMPARE(rpcIds(p.withdraw), QStringList{u"a"_s});
        QCOMPARE(rpcIds(p.post), QStringList{u"d"_s});

        // Not deliverable: everything posted goes, nothing new is posted.
        p = planApprovalNotificationSync(routes({a, b}), {}, {a, b, c}, false);
        QCOMPARE(rpcIds(p.withdraw), (QStringList{u"a"_s, u"b"_s}));
        QVERIFY(p.post.empty());

        // One approval listed twice is posted once, in list order with the others.
        p = planApprovalNotificationSync({}, {}, {c, a, c, b}, true);
        QVERIFY(p.withdraw.empty());
        QCOMPARE(rpcIds(p.post), (QStringList{u"c"_s, u"a"_s, u"b"_s}));

        // Same rpc id, another approval id: a different approval, so the old one goes.
        PendingApproval a2 = a;
        a2.approvalId = u"other"_s;
        p = planApprovalNotificationSync(routes({a}), {}, {a2}, true);
        QCOMPARE(rpcIds(p.withdraw), QStringList{u"a"_s});
        QCOMPARE(rpcIds(p.post), QStringList{u"a"_s});
    }

    // After a post completes, it is kept only while its approval is still listed and notifications
    // can be delivered.
    void keepAfterPost()
    {
        const PendingApproval a = approval(u"a"_s), b = approval(u"b"_s);
        QVERIFY(keepPostedApprovalNotification(ApprovalNotificationRoute(a), {b, a}, true));
        QVERIFY(!keepPostedApprovalNotification(ApprovalNotificationRoute(a), {b}, true));
        QVERIFY(!keepPostedApprovalNotification(ApprovalNotificationRoute(a), {a}, false));
    }

    // clang-format off
    void responses_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("response");
        // Only the full action keys map to a choice; "default" is the plain click on the
        // notification.
        QTest::newRow("approve") << u"dev.nimbrel.Deck.approval.allow-once"_s
                                 << int(ApprovalNotificationResponse::ApproveOnce);
        QTest::newRow("reject") << u"dev.nimbrel.Deck.approval.reject"_s << int(ApprovalNotificationResponse::Reject);
        QTest::newRow("click") << u"default"_s << int(ApprovalNotificationResponse::Open);
        QTest::newRow("empty") << QString() << int(ApprovalNotificationResponse::None);
        // A button's label text and the bare key prefix are not keys, so they give None.
        QTest::newRow("label, not key") << u"批准一次"_s << int(ApprovalNotificationResponse::None);
        QTest::newRow("prefix only") << u"dev.nimbrel.Deck.approval."_s << int(ApprovalNotificationResponse::None);
    }
    // clang-format on
    void responses()
    {
        QFETCH(QString, key);
        QTEST(int(approvalNotificationResponse(key)), "response");
    }
};

QTEST_GUILESS_MAIN(ApprovalNotificationPlanTest)
#include "tst_approvalnotificationplan.moc"
