// The composer's permission switch against a store connected to the simulated host.
#include "AppModelTestSupport.h"
#include "UI/Composer/PermissionSwitch.h"

#include <QtTest>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;
using nbd::sim::Reply;

namespace {

// Six hundred thousand milliseconds is ten minutes, far beyond any QTRY timeout. A test that sets
// this delay sees the pending mark go only through host state or a refusal, never through the
// timer.
constexpr int kNever = 600'000; // a settle delay no test waits for

// Builds the value of a session's "permissions" projection. It holds the three presets as options,
// each with the same string for value and name, and `current` set to the given value. Pushing it
// through world.pushProjection is what the session model reads back as permissions().
JSONValue permissionsValue(const QString &current)
{
    JSONValue::Elements options;
    for (const QString &value : {u"read-only"_s, u"workspace-write"_s, u"danger-full-access"_s})
        options.push_back(JSONValue::object({{u"value"_s, value}, {u"name"_s, value}}));
    return JSONValue::object({{u"options"_s, JSONValue::array(std::move(options))}, {u"current"_s, current}});
}

// Fills the first two fields with the same string and leaves the third empty. This matches the
// options permissionsValue sends, where value and name coincide, so a candidate can be compared
// with option(...) directly.
PermissionOption option(const QString &value)
{
    return PermissionOption{value, value, std::nullopt};
}

// A commands/execute reply whose result has the given kind. The tests pass "error" for a refused
// switch and "success" for an accepted one, and chain delayed() onto it to control when each reply
// comes back.
Reply commandResult(const QString &kind)
{
    return Reply::value(JSONValue::object(
        {{u"commandId"_s, u"c1"_s}, {u"result"_s, JSONValue::object({{u"kind"_s, kind}, {u"text"_s, u"已处理"_s}})}}));
}

} // namespace

// Each test gets a fresh harness from init, with two sessions and three accepted presets; cleanup
// destroys it again.
class tst_PermissionSwitch : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::StoreHarness> m_h;

    // Returns null when the harness cannot open the session. Otherwise it seeds the session with
    // the read-only projection and waits until the model has parsed it, so the switch starts from
    // a known current value. The QTRY_VERIFY sits in a lambda because the QTest macros `return;`
    // on failure, which does not compile in a function that returns a value.
    std::shared_ptr<SessionModel> openSession(const QString &id)
    {
        const std::shared_ptr<SessionModel> model = m_h->openSession(id);
        if (!model)
            return nullptr;
        m_h->world.pushProjection(id, u"permissions"_s, permissionsValue(u"read-only"_s));
        [&] { QTRY_VERIFY(model->permissions().has_value()); }();
        return model;
    }

    // Counts the commands/execute requests the simulated host has received; a permission switch is
    // sent as one of these.
    int commandCalls() const { return m_h->requestCount(u"commands/execute"_s); }

private Q_SLOTS:
    // Creates a new harness with sessions s1 and s2. The world accepts all three presets, and the
    // store is connected and streaming before any test runs.
    void init()
    {
        m_h = std::make_unique<test::StoreHarness>();
        m_h->world.addSession(test::session(u"s1"_s, 2000));
        m_h->world.addSession(test::session(u"s2"_s, 1000));
        m_h->world.setPermissionPresets(QStringList{u"read-only"_s, u"workspace-write"_s, u"danger-full-access"_s});
        m_h->connectedAndStreaming();
    }

    // Destroying the harness here keeps one test's replies and timers from reaching the next.
    void cleanup() { m_h.reset(); }

    // With the settle timer out of the way, only a projection that reports the chosen preset
    // clears the pending mark.
    void markGoesWhenTheHostStateArrives()
    {
        const auto session = openSession(u"s1"_s);
        PermissionSwitch permissionSwitch(m_h->store->sessionActions());
        permissionSwitch.setSettleDelayMs(kNever);
        permissionSwitch.setSession(session);

        // The second argument is the current value the caller sees. The pending value is set at
        // once, before the host has replied.
        permissionSwitch.choose(option(u"workspace-write"_s), u"read-only"_s);
        QCOMPARE(permissionSwitch.pendingValue(), std::optional<QString>(u"workspace-write"_s));
        // A second choice while the first is under way does nothing.
        permissionSwitch.choose(option(u"read-only"_s), u"read-only"_s);
        // Full access does not open its confirmation while a switch is pending either: the
        // candidate stays empty.
        permissionSwitch.choose(option(u"danger-full-access"_s), u"read-only"_s);
        QVERIFY(!permissionSwitch.fullAccessCandidate());
        // Of the three choices, the host applies the first and receives exactly one command.
        QTRY_COMPARE(m_h->world.permissionPreset(u"s1"_s), std::optional<QString>(u"workspace-write"_s));
        QCOMPARE(commandCalls(), 1);
        // The preset is now set in the world, yet the projection still says read-only and the
        // timer never fires, so the mark remains.
        QCOMPARE(permissionSwitch.pendingValue(), std::optional<QString>(u"workspace-write"_s));

        // Once the session's state reports workspace-write, the mark is cleared.
        m_h->world.pushProjection(u"s1"_s, u"permissions"_s, permissionsValue(u"workspace-write"_s));
        QTRY_VERIFY(!permissionSwitch.pendingValue());
        // The switch goes to the host as a slash-command line, "/permission <value>", with the
        // session id as agentId.
        const JSONValue *args = m_h->host.requests(u"commands/execute"_s).last().payload.find(u"args");
        QVERIFY(args);
        QCOMPARE(args->find(u"line")->string(), std::optional<QString>(u"/permission workspace-write"_s));
        QCOMPARE(args->find(u"agentId")->string(), std::optional<QString>(u"s1"_s));
    }

    // Here the projection never changes. After 300 ms the settle delay alone clears the mark, and
    // the model's current value is still read-only.
    void markGoesAfterTheSettleDelayWithoutAnUpdate()
    {
        const auto session = openSession(u"s1"_s);
        PermissionSwitch permissionSwitch(m_h->store->sessionActions());
        permissionSwitch.setSettleDelayMs(300);
        permissionSwitch.setSession(session);
        permissionSwitch.choose(option(u"workspace-write"_s), u"read-only"_s);
        QTRY_COMPARE(m_h->world.permissionPreset(u"s1"_s), std::optional<QString>(u"workspace-write"_s));
        QTRY_VERIFY(!permissionSwitch.pendingValue());
        QCOMPARE(session->permissions()->currentValue, u"read-only"_s);
    }

    // The world now accepts only read-only, so asking for workspace-write is refused. The mark
    // goes as soon as the refusal arrives, even with the ten-minute delay, and the store shows a
    // transient error with the switch-failure prefix.
    void refusalClearsTheMarkAtOnce()
    {
        const auto session = openSession(u"s1"_s);
        m_h->world.setPermissionPresets(QStringList{u"read-only"_s});
        PermissionSwitch permissionSwitch(m_h->store->sessionActions());
        permissionSwitch.setSettleDelayMs(kNever);
        permissionSwitch.setSession(session);
        permissionSwitch.choose(option(u"workspace-write"_s), u"read-only"_s);
        // Checked synchronously, before any reply can have come back.
        QVERIFY(permissionSwitch.pendingValue());
        QTRY_VERIFY(!permissionSwitch.pendingValue());
        QVERIFY(m_h->store->errors()->transientError().has_value());
        QVERIFY(m_h->store->errors()->transientError()->startsWith(u"权限切换失败："_s));
    }

    // Danger-full-access needs the confirmation box ticked before confirmFullAccess sends
    // anything.
    void fullAccessWaitsForTheTickedConfirmation()
    {
        const auto session = openSession(u"s1"_s);
        PermissionSwitch permissionSwitch(m_h->store->sessionActions());
        permissionSwitch.setSettleDelayMs(kNever);
        permissionSwitch.setSession(session);

        // Cancel: nothing is sent and the box starts unticked next time.
        permissionSwitch.choose(option(u"danger-full-access"_s), u"read-only"_s);
        // Choosing full access sets it as the candidate for confirmation instead of starting a
        // switch.
        QCOMPARE(permissionSwitch.fullAccessCandidate(),
                 std::optional<PermissionOption>(option(u"danger-full-access"_s)));
        QVERIFY(!permissionSwitch.pendingValue());
        // Ticking before cancelling shows that dismissing the confirmation resets the
        // acknowledgement.
        permissionSwitch.setFullAccessAcknowledged(true);
        permissionSwitch.cancelFullAccess();
        permissionSwitch.confirmationDismissed();
        QVERIFY(!permissionSwitch.fullAccessCandidate());
        QVERIFY(!permissionSwitch.fullAccessAcknowledged());

        // Confirming without the tick does nothing.
        permissionSwitch.choose(option(u"danger-full-access"_s), u"read-only"_s);
        QVERIFY(!permissionSwitch.fullAccessAcknowledged());
        // Without the tick, confirming leaves the candidate in place and starts nothing.
        permissionSwitch.confirmFullAccess();
        QVERIFY(permissionSwitch.fullAccessCandidate());
        QVERIFY(!permissionSwitch.pendingValue());
        // The count is taken from methodsThroughBarrier, so a command already in flight would show
        // up here; it is zero.
        QCOMPARE(test::countOf(m_h->methodsThroughBarrier(), u"commands/execute"_s), 0);

        // With the tick, confirming clears the candidate, marks full access pending and sends
        // exactly one command.
        permissionSwitch.setFullAccessAcknowledged(true);
        permissionSwitch.confirmFullAccess();
        QVERIFY(!permissionSwitch.fullAccessCandidate());
        QCOMPARE(permissionSwitch.pendingValue(), std::optional<QString>(u"danger-full-access"_s));
        QTRY_COMPARE(m_h->world.permissionPreset(u"s1"_s), std::optional<QString>(u"danger-full-access"_s));
        QCOMPARE(commandCalls(), 1);
    }

    // A pending mark and a full-access candidate both belong to the session that was current when
    // they were made. A reply that arrives after the session has changed must not touch the new
    // session's mark.
    void aSessionChangeDropsTheSwitchAndALateResultStaysWithItsSession()
    {
        const auto first = openSession(u"s1"_s);
        const auto second = openSession(u"s2"_s);
        // The first call is refused late; the second is accepted later still.
        m_h->host.setReplies(u"commands/execute"_s,
                             {commandResult(u"error"_s).delayed(300), commandResult(u"success"_s).delayed(1500)});
        PermissionSwitch permissionSwitch(m_h->store->sessionActions());
        permissionSwitch.setSettleDelayMs(kNever);
        permissionSwitch.setSession(first);
        permissionSwitch.choose(option(u"workspace-write"_s), u"read-only"_s);
        QVERIFY(permissionSwitch.pendingValue());
        // The host hands out its replies in the order the calls reach it; two calls may come
        // on two connections, so the second is made only once the first has arrived.
        QTRY_COMPARE(commandCalls(), 1);

        // Switching session drops s1's pending mark even though its call is still outstanding.
        permissionSwitch.setSession(second);
        QVERIFY(!permissionSwitch.pendingValue());
        // A full-access candidate made for s2 is dropped, together with the tick, when the session
        // changes again.
        permissionSwitch.choose(option(u"danger-full-access"_s), u"read-only"_s);
        QVERIFY(permissionSwitch.fullAccessCandidate());
        permissionSwitch.setSession(first);
        QVERIFY(!permissionSwitch.fullAccessCandidate());
        QVERIFY(!permissionSwitch.fullAccessAcknowledged());
        permissionSwitch.setSession(second);

        // The same preset, now for the second session.
        permissionSwitch.choose(option(u"workspace-write"_s), u"read-only"_s);
        // The refusal arrives about 300 ms after the first call. The ten-second timeout leaves
        // room for both delayed replies on a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(m_h->store->errors()->transientError().has_value(), 10000);
        // The first session's refusal came back: the second session's switch is still pending.
        QCOMPARE(permissionSwitch.pendingValue(), std::optional<QString>(u"workspace-write"_s));
        const auto calls = m_h->host.requests(u"commands/execute"_s);
        // Exactly two commands were sent, s1's first and then s2's, each carrying its own session
        // id as agentId.
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls[0].payload.find(u"args")->find(u"agentId")->string(), std::optional<QString>(u"s1"_s));
        QCOMPARE(calls[1].payload.find(u"args")->find(u"agentId")->string(), std::optional<QString>(u"s2"_s));
        // The second session's state shows the preset: its mark goes.
        m_h->world.pushProjection(u"s2"_s, u"permissions"_s, permissionsValue(u"workspace-write"_s));
        QTRY_VERIFY(!permissionSwitch.pendingValue());
    }

    // Destroying the switch while its command is in flight must not crash. The store still handles
    // the reply on its own.
    void aSwitchGoneBeforeTheReplyIsLeftAlone()
    {
        const auto session = openSession(u"s1"_s);
        // Every commands/execute call in this test is refused after 200 ms.
        m_h->host.setReply(u"commands/execute"_s, commandResult(u"error"_s).delayed(200));
        auto permissionSwitch = std::make_unique<PermissionSwitch>(m_h->store->sessionActions());
        // No settle delay is set here, so the switch keeps whatever delay it starts with.
        permissionSwitch->setSession(session);
        permissionSwitch->choose(option(u"workspace-write"_s), u"read-only"_s);
        // The switch is destroyed while its request is still waiting for the delayed refusal.
        permissionSwitch.reset();
        // The store still reports the refusal; nothing touches the destroyed switch.
        QTRY_VERIFY_WITH_TIMEOUT(m_h->store->errors()->transientError().has_value(), 10000);
        // Whatever the reply set off has run by the time a later call comes back.
        QCOMPARE(test::countOf(m_h->methodsThroughBarrier(), u"commands/execute"_s), 1);
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication: the switch is exercised without any
// widgets.
QTEST_GUILESS_MAIN(tst_PermissionSwitch)
#include "tst_permissionswitch.moc"
