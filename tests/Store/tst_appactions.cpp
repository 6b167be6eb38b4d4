// The store's user actions end to end against the simulated host: the road of one prompt
// (payload, echo, streamed turn), the road of one approval, questions, the queue, session,
// model, attachment, workspace, settings, credential, skill and export actions.

#include "AppModelTestSupport.h"
#include "RecordTestSupport.h"
#include "SettingsGenerator.h"
#include "AsyncTest.h"
#ifdef NBD_WITH_NOTIFICATIONS
#include "System/ApprovalNotificationCoordinator.h"
#endif

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTimeZone>

using namespace nbd;
using namespace nbd::test;
using nbd::sim::Reply;
using namespace Qt::StringLiterals;

// Lets std::optional<Reply> be a QTest data column; failedSessionActionsSaySo_data uses an empty
// one to mean "not connected".
Q_DECLARE_METATYPE(std::optional<nbd::sim::Reply>)

namespace {

// Walks the whole transcript and keeps the last turn it sees, so the result is the newest turn, or
// nullptr when the transcript holds none.
const TurnItem *lastTurn(const SessionModel &model)
{
    const TurnItem *found = nullptr;
    for (const TranscriptItem &item : model.items()) {
        if (const auto *turn = std::get_if<TurnItem>(&item))
            found = turn;
    }
    return found;
}

// Gives the first tool-call block in step order, then block order, or nullptr when the turn has
// none.
const BlockItem *toolBlock(const TurnItem &turn)
{
    for (const StepItem &step : turn.steps) {
        for (const BlockItem &block : step.blocks) {
            if (block.kind == BlockKind::toolCall)
                return &block;
        }
    }
    return nullptr;
}

// Gives an empty string when the key is missing or its value is not a string, so callers cannot
// tell either case from an empty value.
QString textOf(const JSONValue &object, QStringView key)
{
    const JSONValue *value = object.find(key);
    return value && value->isString() ? *value->stringPtr() : QString();
}

// The payload of the newest request of that method the simulated host recorded, or a default
// JSONValue if there was none.
JSONValue lastPayload(const sim::SimHost &host, const QString &method)
{
    const auto requests = host.requests(method);
    return requests.isEmpty() ? JSONValue() : requests.last().payload;
}

// Like lastPayload, but gives the whole recorded body; respond bodies hold type, rpcId and result
// at their top level.
JSONValue lastBody(const sim::SimHost &host, const QString &method)
{
    const auto requests = host.requests(method);
    return requests.isEmpty() ? JSONValue() : requests.last().body;
}

// Every message the process logs while it is installed.
QStringList g_logged;
// Keeps every message whatever its type or context. The credential test installs it around its
// calls and then searches the captured lines for the value it set.
void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_logged.append(message);
}

// Shorthand for an object literal built from key and value pairs.
JSONValue obj(std::initializer_list<std::pair<QString, JSONValue>> members)
{
    return JSONValue::object(members);
}

// The content array a prompt carries: one block of type text holding the text exactly as given.
JSONValue textBlocks(const QString &text)
{
    return JSONValue::array({obj({{u"type"_s, u"text"_s}, {u"text"_s, text}})});
}

// A store connected to a world with one selected session "s1" whose history is loaded.
struct Selected
{
    // The world must hold the session, its model catalogue and an empty subagent list before
    // connected(), so the first listing sees them. Selection happens only after the streams are
    // up, and loading the history may take up to 20 seconds.
    explicit Selected(StoreHarness &h)
    {
        sim::SimWorld::Session s = session(u"s1"_s, 1);
        s.title = u"First"_s;
        h.world.addSession(s);
        h.world.setModels(u"s1"_s, sim::SimWorld::modelCatalogue(u"p"_s, u"m"_s));
        h.world.setSubagents(u"s1"_s, {});
        store = h.connected();
        h.waitForStreams();
        store->selection()->selectSession(u"s1"_s);
        model = store->selection()->sessionModel(u"s1"_s);
        QTRY_VERIFY_WITH_TIMEOUT(model && model->historyLoaded(), 20000);
    }
    // Set by the constructor from the harness's connected().
    AppModel *store = nullptr;
    // Holding a shared pointer keeps the selected session's model alive for the test's checks.
    std::shared_ptr<SessionModel> model;
};

} // namespace

class AppActionsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The road of one prompt and of one approval: nothing is added locally; the host's echo,
    // the streamed turn, the approval answered "allowed-once" and the finished turn arrive.
    void promptAndApprovalRoad()
    {
        StoreHarness h;
        h.world.setAnnounceResolutions(false); // the answer alone must clear the pending row
        Selected sel(h);
        // The row count before sending, used to show that the send adds nothing of its own.
        const qsizetype rowsBefore = sel.model->items().size();

        // The leading spaces and the trailing newline are part of the text, and the expected
        // payload below keeps them.
        sel.store->sessionActions()->sendPrompt(u"  list the files\n"_s);
        // Nothing local before the host echoes it.
        QCOMPARE(qsizetype(sel.model->items().size()), rowsBefore);

        // The request goes out asynchronously, hence the wait for exactly one.
        QTRY_COMPARE_WITH_TIMEOUT(h.requestCount(u"session.prompt"_s), 1, 10000);
        const JSONValue payload = lastPayload(h.host, u"session.prompt"_s);
        // An empty system time-zone id is expected as "UTC" in the payload.
        const QByteArray zone = QTimeZone::systemTimeZoneId();
        // A prompt to the session itself is sent in queue mode, with the content blocks and the
        // client's time zone.
        const JSONValue expected = obj({{u"sessionId"_s, u"s1"_s},
                                        {u"mode"_s, u"queue"_s},
                                        {u"content"_s, textBlocks(u"  list the files\n"_s)},
                                        {u"clientTimeZone"_s, zone.isEmpty() ? u"UTC"_s : QString::fromUtf8(zone)}});
        QCOMPARE(payload, expected);

        // The user row comes from the host's echo, with its text unchanged.
        QTRY_COMPARE_WITH_TIMEOUT(userTexts(*sel.model), QStringList{u"  list the files\n"_s}, 10000);
        // The run stops at one approval, for s1 and the shell tool, as the next checks confirm.
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->interactions()->pendingApprovals().size(), size_t(1), 10000);
        const PendingApproval approval = sel.store->interactions()->pendingApprovals().front();
        QCOMPARE(approval.sessionId, u"s1"_s);
        QCOMPARE(approval.toolName, u"shell"_s);
        QVERIFY(sel.model->running());
        // Live output is published coalesced: the call's own events may land a moment later.
        QTRY_VERIFY_WITH_TIMEOUT(lastTurn(*sel.model) && toolBlock(*lastTurn(*sel.model))
                                     && toolBlock(*lastTurn(*sel.model))->callView.has_value(),
                                 10000);
        // The turn is still running, and its tool block belongs to the call the approval is for;
        // it has no result until the approval is answered.
        const TurnItem *turn = lastTurn(*sel.model);
        QVERIFY(turn->status.isRunning());
        const BlockItem *call = toolBlock(*turn);
        QCOMPARE(call->toolCallId, approval.callId);
        QCOMPARE(call->toolName, std::optional<QString>(u"shell"_s));
        QVERIFY(!call->resultText.has_value());

        // Answering true is sent as outcome allowed-once, under the approval's rpc id.
        sel.store->interactions()->answerApproval(approval, true);
        QTRY_VERIFY_WITH_TIMEOUT(sel.store->interactions()->pendingApprovals().empty(), 10000);
        // The world took exactly one answer.
        QCOMPARE(h.world.answers().size(), 1);
        const JSONValue answered = h.world.answers().front().result;
        QCOMPARE(answered, obj({{u"ok"_s, true},
                                {u"value"_s, obj({{u"sessionId"_s, u"s1"_s},
                                                  {u"approvalId"_s, approval.approvalId},
                                                  {u"outcome"_s, u"allowed-once"_s}})}}));
        QCOMPARE(h.world.answers().front().rpcId, approval.rpcId);

        // After the answer the run ends and the last turn is marked finished.
        QTRY_VERIFY_WITH_TIMEOUT(!sel.model->running() && lastTurn(*sel.model)->status.isFinished(), 10000);
        turn = lastTurn(*sel.model);
        // Two steps: one with the reasoning, the text and the call, and one with the closing text
        // after the result.
        QCOMPARE(turn->steps.size(), size_t(2));
        call = toolBlock(*turn);
        QVERIFY(call);
        QCOMPARE(call->resultText, std::optional<QString>(u"README.md\nsrc"_s));
        QVERIFY(!call->resultIsError);
        // The final message replaced the streamed blocks: one reasoning, one text, one call.
        const std::vector<BlockItem> &first = turn->steps.front().blocks;
        QCOMPARE(first.size(), size_t(3));
        QCOMPARE(first[0].kind, BlockKind::reasoning);
        QCOMPARE(first[0].text, u"Looking at the folder."_s);
        QCOMPARE(first[1].text, u"I will list the files."_s);
        QCOMPARE(turn->steps.back().blocks.front().text, u"There are two entries."_s);
        // No banner was set anywhere along the way.
        QVERIFY(!sel.store->errors()->transientError().has_value());
        // The echo arrived once: no local copy beside it.
        QCOMPARE(userTexts(*sel.model).size(), 1);
    }

    // An answer that fails on the way keeps the approval listed with the wire layer's text;
    // answering again after the host accepts removes only that approval; "rejected" is posted
    // as such; one the host refuses stays, with the host's words.
    void approvalAnswerFailureKeepsIt()
    {
        StoreHarness h;
        h.world.setAnnounceResolutions(false);
        Selected sel(h);
        sel.store->sessionActions()->sendPrompt(u"go"_s);
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->interactions()->pendingApprovals().size(), size_t(1), 10000);
        // A copy, because the list changes as answers arrive.
        const PendingApproval approval = sel.store->interactions()->pendingApprovals().front();
        // Another approval with the same rpc id but another approval id stays listed.
        JSONValue other = obj({{u"sessionId"_s, u"s1"_s}, {u"approvalId"_s, u"other"_s}});
        // A second approval under the first one's rpc id with "-2" appended and the approval id
        // "other", in s1.
        h.world.pushApprovalRequested(approval.rpcId + u"-2"_s, other);
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->interactions()->pendingApprovals().size(), size_t(2), 10000);

        // A post that fails on the way is reported the same way.
        h.host.failNext(u"respond"_s, Reply::status(500));
        sel.store->interactions()->answerApproval(approval, false);
        QTRY_VERIFY_WITH_TIMEOUT(sel.store->errors()->transientError().has_value(), 10000);
        // The banner starts with the approval-failure prefix, and both approvals stay listed.
        QVERIFY(sel.store->errors()->transientError()->startsWith(u"审批响应失败："_s));
        QCOMPARE(sel.store->interactions()->pendingApprovals().size(), size_t(2));

        // The same rejection, sent again, reaches the host and removes only the first approval,
        // leaving "other".
        sel.store->interactions()->answerApproval(approval, false);
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->interactions()->pendingApprovals().size(), size_t(1), 10000);
        QCOMPARE(sel.store->interactions()->pendingApprovals().front().approvalId, u"other"_s);
        // A refusal keeps it, in the host's words: the host may still wait.
        h.world.setRejectAnswers(u"busy, try again"_s);
        const PendingApproval second = sel.store->interactions()->pendingApprovals().front();
        // An allow for "other" that the host refuses. It stays listed, its refusal holds the
        // host's words, and the banner gives them after the approval-failure prefix.
        sel.store->interactions()->answerApproval(second, true);
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->interactions()->refusal(second.id),
                                  std::optional<QString>(u"busy, try again"_s), 10000);
        QCOMPARE(sel.store->interactions()->pendingApprovals().size(), size_t(1));
        QVERIFY(sel.store->errors()->transientError()->startsWith(u"审批响应失败："_s));
        QVERIFY(sel.store->errors()->transientError()->contains(u"busy, try again"_s));
        // Answers are taken again, so the run can go on.
        h.world.setRejectAnswers(std::nullopt);
        // The last answer the world took carries outcome rejected, which shows that the refused
        // allow was not taken and that the earlier rejection was sent as such.
        const JSONValue *value = h.world.answers().last().result.find(u"value");
        QVERIFY(value);
        QCOMPARE(textOf(*value, u"outcome"), u"rejected"_s);
        // The run goes on with the call marked as rejected.
        QTRY_VERIFY_WITH_TIMEOUT(!h.world.isRunActive(u"s1"_s), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(toolBlock(*lastTurn(*sel.model))->resultIsError, 10000);
    }

    // A second press before the first answer's reply: the host settles the request once and
    // refuses the other as already answered, which is no failure to show.
    void approvalAnsweredTwiceShowsNoFailure()
    {
        StoreHarness h;
        Selected sel(h);
        sel.store->sessionActions()->sendPrompt(u"go"_s);
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->interactions()->pendingApprovals().size(), size_t(1), 10000);
        const PendingApproval approval = sel.store->interactions()->pendingApprovals().front();
        // Both answers are sent before either reply comes back.
        sel.store->interactions()->answerApproval(approval, true);
        sel.store->interactions()->answerApproval(approval, true);
        // Both respond requests reached the host.
        QTRY_COMPARE_WITH_TIMEOUT(countOf(h.methodsThroughBarrier(), u"respond"_s), 2, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(sel.store->interactions()->pendingApprovals().empty(), 10000);
        h.waitForQuietHost();
        // One answer was taken, and the other one's refusal as already answered set no banner.
        QCOMPARE(h.world.answers().size(), 1);
        QCOMPARE(sel.store->errors()->transientError(), std::nullopt);
    }

    // Seeded runs of answers to approvals and questions on two surfaces (the card's road and
    // the notification's and menu's route), the host refusing some in its own words while it
    // still waits, taking others, failing some on the way, or settling a request itself. A
    // request leaves only when the host took an answer, said it was resolved, or the user put
    // a refused card away; a refusal is said in the host's words and kept on the card; an
    // answer settled first on another surface says nothing on the one not used.
    void answersLeaveOnlyWhenTheHostIsDone()
    {
        StoreHarness h;
        h.world.setAnnounceResolutions(false);
        Selected sel(h);
        Interactions *interactions = sel.store->interactions();
        StoreErrors *errors = sel.store->errors();
#ifdef NBD_WITH_NOTIFICATIONS
        // A second answering surface on the same store; it exists only in builds with
        // notifications.
        ApprovalNotificationCoordinator otherSurface(sel.store, nullptr);
#endif
        // Refusal words for the host: plain words, an empty reason, one about cancellation, and
        // letters wrapped in direction controls.
        const QStringList reasons{u"busy, try again"_s, u""_s, u"request is already cancelled"_s,
                                  u"\u202Egnihton\u202C"_s};
        // The six steps, in the order random.bounded(6) indexes them.
        enum class Step { Refuse, Fail, Accept, Double, Resolve, Dismiss };
        // What the test expects of one request: whether it should be listed, and the refusal text
        // the store should hold for it.
        struct Request
        {
            bool question = false;
            QString id;
            QString approvalId;
            bool listed = false;
            std::optional<QString> refusal;
        };
        // Shared across seeds, so every rpc id and approval id stays unique over the whole run.
        int serial = 0;
        // Counts every respond request so far; Accept and Double compare it before and after.
        const auto respondCount = [&] { return int(h.host.requests(u"respond"_s).size()); };
        // Forty fixed seeds make each run repeatable, and the seed appears in every failure
        // message.
        for (quint32 seed = 1; seed <= 40; ++seed) {
            QRandomGenerator random(seed);
            std::vector<Request> requests;
            // Pushes a question or an approval for s1 under the next serial and records it as
            // listed.
            const auto ask = [&](bool question) {
                Request r;
                r.question = question;
                r.id = u"rpc-"_s + QString::number(++serial);
                r.approvalId = u"ap-"_s + QString::number(serial);
                r.listed = true;
                if (question) {
                    h.world.pushQuestionRequested(r.id,
                                                  obj({{u"sessionId"_s, u"s1"_s},
                                                       {u"questions"_s,
                                                        JSONValue::array({obj(
                                                            {{u"id"_s, u"q1"_s}, {u"question"_s, u"Which?"_s}})})}}));
                } else {
                    h.world.pushApprovalRequested(r.id, obj({{u"sessionId"_s, u"s1"_s},
                                                             {u"approvalId"_s, r.approvalId},
                                                             {u"toolName"_s, u"bash"_s}}));
                }
                requests.push_back(r);
            };
            // Each seed starts with one approval and one question and waits until both are listed.
            // The cleanup at the end of the previous seed is what makes the total exactly two.
            ask(false);
            ask(true);
            QTRY_VERIFY_WITH_TIMEOUT(interactions->pendingApprovals().size() + interactions->pendingQuestions().size()
                                         == 2,
                                     10000);
            // Looks the request up by id in the store's question list or approval list.
            const auto listedNow = [&](const Request &r) {
                if (r.question) {
                    return std::any_of(interactions->pendingQuestions().begin(), interactions->pendingQuestions().end(),
                                       [&](const PendingQuestion &q) { return q.id == r.id; });
                }
                return std::any_of(interactions->pendingApprovals().begin(), interactions->pendingApprovals().end(),
                                   [&](const PendingApproval &a) { return a.id == r.id; });
            };
            // One surface answers: 0 the card's road, 1 the notification's route (or, for a
            // question, its close button).
            const auto answer = [&](const Request &r, int surface) {
                if (r.question) {
                    PendingQuestion q;
                    q.id = q.rpcId = r.id;
                    q.sessionId = u"s1"_s;
                    if (surface == 0)
                        interactions->answerQuestion(q, {QuestionAnswer{u"q1"_s, {}, u"x"_s}});
                    else
                        interactions->cancelQuestion(q);
                } else if (surface == 0) {
                    interactions->answerApproval(PendingApproval{r.id, r.id, u"s1"_s, r.approvalId, u"bash"_s,
                                                                 std::nullopt, std::nullopt},
                                                 random.bounded(2) == 0);
                } else {
#ifdef NBD_WITH_NOTIFICATIONS
                    otherSurface.answer(ApprovalNotificationRoute(r.id, u"s1"_s, r.approvalId), true);
#else
                    // The headless build has no notification service: the card's road again.
                    interactions->answerApproval(PendingApproval{r.id, r.id, u"s1"_s, r.approvalId, u"bash"_s,
                                                                 std::nullopt, std::nullopt},
                                                 true);
#endif
                }
            };
            // Eight steps per seed; a step that finds nothing open asks for a new request instead.
            for (int n = 0; n < 8; ++n) {
                std::vector<size_t> open;
                for (size_t i = 0; i < requests.size(); ++i)
                    if (requests[i].listed)
                        open.push_back(i);
                // With nothing open, a new request is asked for, and the step ends as soon as it
                // is listed, skipping the checks.
                if (open.empty()) {
                    ask(random.bounded(2) == 0);
                    QTRY_VERIFY_WITH_TIMEOUT(listedNow(requests.back()), 10000);
                    continue;
                }
                // A random open request takes the step.
                Request &r = requests[open[random.bounded(quint32(open.size()))]];
                const Step step = Step(random.bounded(6));
                // The seed, the step number, the kind, the id and the step kind, for the failure
                // messages.
                const QString where = u"seed %1 step %2 (%3 %4, kind %5)"_s.arg(seed)
                                          .arg(n)
                                          .arg(r.question ? u"question"_s : u"approval"_s, r.id)
                                          .arg(int(step));
                // Each step starts without a banner, so the checks see only what that step said.
                errors->dismissTransientError();
                switch (step) {
                case Step::Refuse: {
                    // The host refuses with a random reason. The request stays listed and,
                    // whatever its earlier state, now holds that reason, or the store's no-reason
                    // text when the reason is empty.
                    const QString reason = reasons[random.bounded(qsizetype(reasons.size()))];
                    h.world.setRejectAnswers(reason);
                    answer(r, int(random.bounded(2)));
                    QTRY_VERIFY2_WITH_TIMEOUT(errors->transientError().has_value(), qPrintable(where), 10000);
                    h.world.setRejectAnswers(std::nullopt);
                    r.refusal = reason.isEmpty() ? Interactions::refusedWithoutReasonText() : reason;
                    // The banner holds the host's words, or, for an empty reason, either "respond
                    // rejected" or the no-reason text.
                    QVERIFY2(errors->transientError()->contains(reason.isEmpty() ? u"respond rejected"_s : reason)
                                 || errors->transientError()->contains(*r.refusal),
                             qPrintable(where + u": "_s + *errors->transientError()));
                    break;
                }
                case Step::Fail:
                    // A post that fails with 500 says so, and neither the listing nor any earlier
                    // refusal changes.
                    h.host.failNext(u"respond"_s, Reply::status(500));
                    answer(r, int(random.bounded(2)));
                    QTRY_VERIFY2_WITH_TIMEOUT(errors->transientError().has_value(), qPrintable(where), 10000);
                    QVERIFY2(errors->transientError()->contains(u"500"_s), qPrintable(where));
                    break;
                case Step::Accept:
                // Accept answers on one random surface and Double on both. Either way the request
                // leaves, and one or two respond requests are counted.
                case Step::Double: {
                    const int first = int(random.bounded(2));
                    const int before = respondCount();
                    answer(r, first);
                    if (step == Step::Double)
                        answer(r, 1 - first);
                    QTRY_VERIFY2_WITH_TIMEOUT(!listedNow(r), qPrintable(where), 10000);
                    QTRY_COMPARE_WITH_TIMEOUT(respondCount(), before + (step == Step::Double ? 2 : 1), 10000);
                    r.listed = false;
                    // A taken answer clears any earlier refusal.
                    r.refusal.reset();
                    // Then the surface not used: what it shows of a request the user settled.
                    answer(r, 1 - first);
                    h.waitForQuietHost();
                    break;
                }
                case Step::Resolve:
                    // The host settles the request itself, which removes it along with its
                    // refusal.
                    if (r.question)
                        h.world.pushQuestionResolved(r.id);
                    else
                        h.world.pushApprovalResolved(u"s1"_s, r.approvalId);
                    QTRY_VERIFY2_WITH_TIMEOUT(!listedNow(r), qPrintable(where), 10000);
                    r.listed = false;
                    r.refusal.reset();
                    break;
                case Step::Dismiss:
                    // dismissRefused reports true exactly when the request holds a refusal, and
                    // only then does the request leave; a request that was never refused stays.
                    QCOMPARE(interactions->dismissRefused(r.id), r.refusal.has_value());
                    if (r.refusal) {
                        r.listed = false;
                        r.refusal.reset();
                    }
                    break;
                }
                // After every step, the store's lists and refusals must match the expected state
                // of every request, settled or not.
                for (const Request &each : requests) {
                    QVERIFY2(listedNow(each) == each.listed, qPrintable(where + u" listed: "_s + each.id));
                    QVERIFY2(interactions->refusal(each.id) == each.refusal,
                             qPrintable(where + u" refusal of "_s + each.id + u": "_s
                                        + interactions->refusal(each.id).value_or(u"(none)"_s)));
                }
                // Steps that end without a failure leave no banner.
                if (step == Step::Accept || step == Step::Double || step == Step::Resolve || step == Step::Dismiss)
                    QVERIFY2(!errors->transientError(),
                             qPrintable(where + u": "_s + errors->transientError().value_or(QString())));
#ifdef NBD_WITH_NOTIFICATIONS
                // The notification surface never shows the no-longer-pending text, even after
                // answering a request already settled on the card.
                QVERIFY2(otherSurface.lastError() != std::optional(Interactions::approvalNoLongerPendingText()),
                         qPrintable(where));
#endif
            }
            // What is left goes with the host's word, for the next seed's count.
            for (Request &r : requests) {
                if (!r.listed)
                    continue;
                if (r.question)
                    h.world.pushQuestionResolved(r.id);
                else
                    h.world.pushApprovalResolved(u"s1"_s, r.approvalId);
            }
            QTRY_VERIFY_WITH_TIMEOUT(interactions->pendingApprovals().empty()
                                         && interactions->pendingQuestions().empty(),
                                     10000);
        }
    }

    // Answering before any connection sends nothing and keeps the approval.
    void approvalWithoutConnection()
    {
        StoreHarness h;
        // A store that was never connected.
        AppModel *store = h.makeStore();
        PendingApproval approval{u"r1"_s, u"r1"_s, u"s1"_s, u"a1"_s, u"tool"_s, std::nullopt, std::nullopt};
        store->interactions()->answerApproval(approval, true);
        // No respond request went out, and no banner was set.
        QCOMPARE(countOf(h.methodsThroughBarrier(), u"respond"_s), 0);
        QVERIFY(!store->errors()->transientError());
    }

    // clang-format off
    void questions_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<bool>("failsOnce");
        QTest::addColumn<JSONValue>("expectedResult");
        // The answers as the host should receive them: q1 with an empty selection and no custom
        // key, and q2 with A and B plus an empty custom string, which is kept.
        const JSONValue answers = JSONValue::array(
            {obj({{u"id"_s, u"q1"_s}, {u"selected"_s, JSONValue::array(JSONValue::Elements{})}}),
             obj({{u"id"_s, u"q2"_s}, {u"selected"_s, JSONValue::array({u"A"_s, u"B"_s})}, {u"custom"_s, u""_s}})});
        const JSONValue answered =
            obj({{u"ok"_s, true},
                 {u"value"_s, obj({{u"sessionId"_s, u"s1"_s}, {u"answer"_s, obj({{u"answers"_s, answers}})}})}});
        // A cancellation is an error result with code cancelled, a message and empty details.
        const JSONValue cancelled =
            obj({{u"ok"_s, false},
                 {u"error"_s, obj({{u"code"_s, u"cancelled"_s},
                                   {u"message"_s, u"cancelled by user"_s},
                                   {u"details"_s, JSONValue::emptyObject()}})}});
        // Each outcome runs once as is and once with the first post failing.
        QTest::newRow("answered") << false << false << answered;
        QTest::newRow("answered, post fails once") << false << true << answered;
        QTest::newRow("cancelled") << true << false << cancelled;
        QTest::newRow("cancelled, post fails once") << true << true << cancelled;
    }
    // clang-format on

    // A question leaves the list once the host took its answer or cancellation. A post that
    // fails keeps it listed and says the answer was not delivered; the next one gets through.
    void questions()
    {
        QFETCH(bool, cancel);
        QFETCH(bool, failsOnce);
        QFETCH(JSONValue, expectedResult);
        StoreHarness h;
        // Questions leave only when the store's own post is taken.
        h.world.setAnnounceResolutions(false);
        // A script that asks two questions, the second multi-select with options A and B, before
        // replying "ok".
        sim::SimWorld::AgentStep ask;
        ask.kind = sim::SimWorld::AgentStep::Kind::Question;
        ask.questions = JSONValue::array(
            {obj({{u"id"_s, u"q1"_s}, {u"question"_s, u"Which?"_s}}),
             obj({{u"id"_s, u"q2"_s},
                  {u"question"_s, u"Pick"_s},
                  {u"multiSelect"_s, true},
                  {u"options"_s, JSONValue::array({obj({{u"label"_s, u"A"_s}}), obj({{u"label"_s, u"B"_s}})})}})});
        sim::SimWorld::AgentScript script = sim::SimWorld::textScript(u"ok"_s);
        script.prepend(ask);
        h.world.setScript(script);
        Selected sel(h);
        sel.store->sessionActions()->sendPrompt(u"ask me"_s);
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->interactions()->pendingQuestions().size(), size_t(1), 10000);
        const PendingQuestion question = sel.store->interactions()->pendingQuestions().front();
        // Both questions arrive in one pending question.
        QCOMPARE(question.questions.size(), size_t(2));

        // Posts either the cancellation or the answers. q1's custom is nullopt and q2's is an
        // empty string, and the expected result tells the two apart.
        const auto post = [&] {
            if (cancel) {
                sel.store->interactions()->cancelQuestion(question);
            } else {
                sel.store->interactions()->answerQuestion(question, {QuestionAnswer{u"q1"_s, {}, std::nullopt},
                                                                     QuestionAnswer{u"q2"_s, {u"A"_s, u"B"_s}, u""_s}});
            }
        };
        if (failsOnce) {
            // The first post fails with 500. The banner uses the cancel or answer prefix along
            // with the status, the question stays as it was, and the world took nothing.
            h.host.failNext(u"respond"_s, Reply::status(500));
            post();
            const QString said = cancel ? u"取消问题未送达："_s : u"回答未送达："_s;
            QTRY_VERIFY_WITH_TIMEOUT(sel.store->errors()->transientError().has_value(), 10000);
            QVERIFY2(sel.store->errors()->transientError()->startsWith(said)
                         && sel.store->errors()->transientError()->contains(u"500"_s),
                     qPrintable(*sel.store->errors()->transientError()));
            QCOMPARE(sel.store->interactions()->pendingQuestions(), std::vector<PendingQuestion>{question});
            QVERIFY(h.world.answers().isEmpty());
            // Cleared so that the check after the retry sees only what the retry said.
            sel.store->errors()->dismissTransientError();
        }
        post();
        QTRY_VERIFY_WITH_TIMEOUT(sel.store->interactions()->pendingQuestions().empty(), 10000);
        QVERIFY(!sel.store->errors()->transientError());
        // The respond body is a client-response for the question's rpc id, carrying the expected
        // result.
        const JSONValue body = lastBody(h.host, u"respond"_s);
        QCOMPARE(textOf(body, u"type"), u"client-response"_s);
        QCOMPARE(textOf(body, u"rpcId"), question.rpcId);
        QCOMPARE(*body.find(u"result"), expectedResult);
        QCOMPARE(h.world.answers().size(), 1);
        // Once the host has the answer or the cancellation, the run ends.
        QTRY_VERIFY_WITH_TIMEOUT(!h.world.isRunActive(u"s1"_s), 10000);
    }

    // An answer the host had taken already (another surface, a second press) is no failure:
    // the question goes without a word.
    void questionAnsweredTwiceShowsNoFailure()
    {
        StoreHarness h;
        h.world.setAnnounceResolutions(false);
        // One question, asked before the reply "ok".
        sim::SimWorld::AgentStep ask;
        ask.kind = sim::SimWorld::AgentStep::Kind::Question;
        ask.questions = JSONValue::array({obj({{u"id"_s, u"q1"_s}, {u"question"_s, u"Which?"_s}})});
        sim::SimWorld::AgentScript script = sim::SimWorld::textScript(u"ok"_s);
        script.prepend(ask);
        h.world.setScript(script);
        Selected sel(h);
        sel.store->sessionActions()->sendPrompt(u"ask me"_s);
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->interactions()->pendingQuestions().size(), size_t(1), 10000);
        const PendingQuestion question = sel.store->interactions()->pendingQuestions().front();
        const std::vector<QuestionAnswer> answers{QuestionAnswer{u"q1"_s, {}, u"x"_s}};
        // Two identical answers go out before any reply. The host takes one and refuses the other
        // as already answered, which sets no banner.
        sel.store->interactions()->answerQuestion(question, answers);
        sel.store->interactions()->answerQuestion(question, answers);
        QTRY_COMPARE_WITH_TIMEOUT(countOf(h.methodsThroughBarrier(), u"respond"_s), 2, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(sel.store->interactions()->pendingQuestions().empty(), 10000);
        h.waitForQuietHost();
        QCOMPARE(h.world.answers().size(), 1);
        QCOMPARE(sel.store->errors()->transientError(), std::nullopt);
    }

    // clang-format off
    void promptOutcome_data()
    {
        QTest::addColumn<int>("reply"); // 0 accepted, 1 not accepted, 2 host error, 3 HTTP failure, 4 dropped
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("banner");
        QTest::newRow("accepted") << 0 << true << QString();
        // The last two rows check only the prefix, since the failure text after it comes from the
        // wire layer.
        QTest::newRow("not accepted") << 1 << false << u"主机未接受该消息"_s;
        QTest::newRow("host error") << 2 << false << u"发送失败：busy: try later"_s;
        QTest::newRow("HTTP failure") << 3 << false << u"发送失败："_s;
        QTest::newRow("connection dropped") << 4 << false << u"发送失败："_s;
    }
    // clang-format on

    // The send tells its caller whether the host took the prompt, so the text can go back to
    // the user; the banner says why as before.
    void promptOutcome()
    {
        QFETCH(int, reply);
        QFETCH(bool, taken);
        QFETCH(QString, banner);
        StoreHarness h;
        Selected sel(h);
        // Indexed by the reply column, in the same order.
        const QList<Reply> replies = {Reply::value(JSONValue::object({{u"accepted"_s, true}})),
                                      Reply::value(JSONValue::object({{u"accepted"_s, false}})),
                                      Reply::error(u"busy"_s, u"try later"_s), Reply::status(500), Reply::drop()};
        h.host.setReply(u"session.prompt"_s, replies[reply]);
        // Sent once to the selected session and once with s1 named; both report whether the host
        // took the prompt.
        QCOMPARE(nbd::test::waitFor(sel.store->sessionActions()->sendPrompt(u"hi"_s)), taken);
        QCOMPARE(nbd::test::waitFor(sel.store->sessionActions()->sendPrompt(u"hi"_s, u"s1"_s)), taken);
        // Each reached the host once, also when the host closed the connection without an
        // answer: a prompt the host may have read is not sent again.
        const int sent = h.requestCount(u"session.prompt"_s);
        // Two requests in total: a dropped connection is not retried.
        QCOMPARE(sent, 2);
        if (banner.isEmpty())
            QCOMPARE(sel.store->errors()->transientError(), std::nullopt);
        else
            QVERIFY2(sel.store->errors()->transientError() && sel.store->errors()->transientError()->startsWith(banner),
                     qPrintable(sel.store->errors()->transientError().value_or(u"(none)"_s)));

        // Nothing can be sent without a connection, and the caller hears so.
        sel.store->disconnect();
        QCOMPARE(nbd::test::waitFor(sel.store->sessionActions()->sendPrompt(u"hi"_s, u"s1"_s)), false);
        QCOMPARE(nbd::test::waitFor(sel.store->sessionActions()->sendPrompt(u"hi"_s)), false);
        QCOMPARE(h.requestCount(u"session.prompt"_s), sent);
    }

    // clang-format off
    void subagentPrompts_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("parentAvailable");
        QTest::addColumn<bool>("sent");
        // Whether the prompt is sent depends on both the mode and the parent's availability.
        QTest::newRow("continuable, parent available") << u"continuable"_s << true << true;
        QTest::newRow("continuable, parent gone") << u"continuable"_s << false << false;
        QTest::newRow("one-shot") << u"oneshot"_s << true << false;
    }
    // clang-format on

    // Only a continuable subagent whose parent is available takes a prompt; stopping a
    // continuable one interrupts it whatever its parent; queue edits are not sent for it.
    void subagentPrompts()
    {
        QFETCH(QString, mode);
        QFETCH(bool, parentAvailable);
        QFETCH(bool, sent);
        StoreHarness h;
        // The child session, with a model catalogue, is listed as a subagent of s1 in the given
        // mode and with the given parent availability.
        h.world.addSession(session(u"child"_s, 0));
        h.world.setModels(u"child"_s, sim::SimWorld::modelCatalogue(u"p"_s, u"m"_s));
        sim::SimWorld::SubagentEntry entry;
        entry.id = u"child"_s;
        entry.mode = mode;
        h.world.setSubagents(u"s1"_s, {entry}, parentAvailable);
        Selected sel(h);
        SubagentListEntry listed;
        listed.kind = u"child"_s;
        listed.id = u"child"_s;
        listed.mode = mode;
        // Selecting the subagent is what routes the actions below to it.
        sel.store->selection()->selectSubagent(u"s1"_s, listed, parentAvailable);

        // The send's result tells whether it went out.
        QCOMPARE(nbd::test::waitFor(sel.store->sessionActions()->sendPrompt(u"more"_s)), sent);
        // Queue edits for a subagent are dropped; the method count below stays at zero.
        sel.store->sessionActions()->editQueuedMessage(u"item"_s, u"x"_s);
        // Stopping interrupts a continuable subagent through subagent.interrupt, and cancels a
        // one-shot child's session by its id.
        sel.store->sessionActions()->cancelCurrentSession();
        if (sent) {
            QTRY_COMPARE_WITH_TIMEOUT(h.requestCount(u"subagent.prompt"_s), 1, 10000);
            const JSONValue payload = lastPayload(h.host, u"subagent.prompt"_s);
            // A subagent prompt names the parent and the child, gives the mode and the content
            // blocks, and carries a time zone.
            QCOMPARE(textOf(payload, u"parentSessionId"), u"s1"_s);
            QCOMPARE(textOf(payload, u"childSessionId"), u"child"_s);
            QCOMPARE(textOf(payload, u"mode"), u"continuable"_s);
            QCOMPARE(*payload.find(u"content"), textBlocks(u"more"_s));
            QVERIFY(payload.contains(u"clientTimeZone"));
            QVERIFY(!sel.store->errors()->transientError());
        } else {
            // A subagent that cannot take a prompt gets the read-only banner instead.
            QCOMPARE(sel.store->errors()->transientError(), std::optional<QString>(u"此子代理当前只读"_s));
        }
        const bool interrupts = mode == u"continuable";
        QTRY_COMPARE_WITH_TIMEOUT(h.requestCount(interrupts ? u"subagent.interrupt"_s : u"session.cancel"_s), 1, 10000);
        if (!interrupts)
            QCOMPARE(textOf(lastPayload(h.host, u"session.cancel"_s), u"sessionId"), u"child"_s);
        const QStringList methods = h.methodsThroughBarrier();
        // Nothing went through the session prompt method or the queue method.
        QCOMPARE(countOf(methods, u"session.prompt"_s), 0);
        QCOMPARE(countOf(methods, u"session.updateQueue"_s), 0);
        QCOMPARE(countOf(methods, u"subagent.prompt"_s), sent ? 1 : 0);
        if (sent) {
            // A refused subagent prompt is reported to the caller as not sent.
            h.host.setReply(u"subagent.prompt"_s, Reply::error(u"gone"_s, u"run ended"_s));
            QCOMPARE(nbd::test::waitFor(sel.store->sessionActions()->sendPrompt(u"again"_s)), false);
            QCOMPARE(sel.store->errors()->transientError(), std::optional(u"发送失败：gone: run ended"_s));
        }
    }

    // A second prompt while the first run waits for its approval is queued; editing and
    // steering it come back as queue frames; removing it empties the dock.
    void queueUpdates()
    {
        StoreHarness h;
        Selected sel(h);
        // The first run stops at its approval, so the second prompt goes into the queue dock.
        sel.store->sessionActions()->sendPrompt(u"first"_s);
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->interactions()->pendingApprovals().size(), size_t(1), 10000);
        sel.store->sessionActions()->sendPrompt(u"second"_s);
        QTRY_COMPARE_WITH_TIMEOUT(sel.model->pendingMessages().size(), size_t(1), 10000);
        // The queue item's id identifies it in the queue actions below.
        const QString itemId = sel.model->pendingMessages().front().id;
        QCOMPARE(sel.model->pendingMessages().front().text, u"second"_s);

        sel.store->sessionActions()->editQueuedMessage(itemId, u"second, edited"_s);
        QTRY_COMPARE_WITH_TIMEOUT(sel.model->pendingMessages().front().text, u"second, edited"_s, 10000);
        // An edit is sent as an action of kind edit, with the new content blocks.
        QCOMPARE(*lastPayload(h.host, u"session.updateQueue"_s).find(u"action"),
                 obj({{u"kind"_s, u"edit"_s}, {u"content"_s, textBlocks(u"second, edited"_s)}}));
        sel.store->sessionActions()->steerQueuedMessage(itemId);
        // Steering moves the item to the steering placement once the host's queue frame arrives.
        QTRY_COMPARE_WITH_TIMEOUT(sel.model->pendingMessages().front().placement, u"steering"_s, 10000);
        // The host does not accept an unknown item id, and the banner says so.
        sel.store->sessionActions()->removeQueuedMessage(u"unknown"_s);
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->errors()->transientError(),
                                  std::optional<QString>(u"主机未接受队列操作"_s), 10000);
        sel.store->sessionActions()->removeQueuedMessage(itemId);
        QTRY_VERIFY_WITH_TIMEOUT(sel.model->pendingMessages().empty(), 10000);
        // A removal is sent as an action of kind remove with nothing else.
        QCOMPARE(*lastPayload(h.host, u"session.updateQueue"_s).find(u"action"), obj({{u"kind"_s, u"remove"_s}}));

        // A host error for a queue action gives the queue-failure prefix with the code and the
        // message.
        h.host.setReply(u"session.updateQueue"_s, Reply::error(u"busy"_s, u"queue locked"_s));
        sel.store->sessionActions()->steerQueuedMessage(itemId);
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->errors()->transientError(),
                                  std::optional<QString>(u"队列操作失败：busy: queue locked"_s), 10000);
    }

    // clang-format off
    void promptFailures_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("error");
        QTest::newRow("not accepted") << Reply::value(obj({{u"accepted"_s, false}})) << u"主机未接受该消息"_s;
        QTest::newRow("host error") << Reply::error(u"busy"_s, u"try later"_s) << u"发送失败：busy: try later"_s;
        // accepted must be a boolean; a string there gives the malformed-response text for the
        // method.
        QTest::newRow("malformed") << Reply::value(obj({{u"accepted"_s, u"yes"_s}}))
                                   << u"发送失败：malformed server response for session.prompt"_s;
    }
    // clang-format on

    void promptFailures()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, error);
        StoreHarness h;
        Selected sel(h);
        const auto rows = sel.model->items();
        h.host.setReply(u"session.prompt"_s, reply);
        sel.store->sessionActions()->sendPrompt(u"hello"_s, u"s1"_s);
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->errors()->transientError(), std::optional<QString>(error), 10000);
        // A failed send leaves the transcript exactly as it was.
        QCOMPARE(sel.model->items(), rows);
    }

    // Stopping a run: the host aborts the turn and the session stops running.
    void cancelStopsRun()
    {
        StoreHarness h;
        Selected sel(h);
        sel.store->sessionActions()->sendPrompt(u"go"_s);
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->interactions()->pendingApprovals().size(), size_t(1), 10000);
        // Cancelling while the run waits for its approval.
        sel.store->sessionActions()->cancelCurrentSession();
        QTRY_VERIFY_WITH_TIMEOUT(!sel.model->running(), 10000);
        // The cancel payload holds only the session id, and the world's run is over.
        QCOMPARE(lastPayload(h.host, u"session.cancel"_s), obj({{u"sessionId"_s, u"s1"_s}}));
        QVERIFY(lastTurn(*sel.model)->status.isFinished());
        QVERIFY(!h.world.isRunActive(u"s1"_s));
    }

    // Rename sends the title untrimmed and refreshes, also after a failure, which it says.
    // clang-format off
    void renameSession_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("fails");
        QTest::newRow("plain") << u"Renamed"_s << false;
        // Blanks are sent as they are, not trimmed away.
        QTest::newRow("blanks only") << u"   "_s << false;
        QTest::newRow("host error") << u"Renamed"_s << true;
    }
    // clang-format on

    void renameSession()
    {
        QFETCH(QString, title);
        QFETCH(bool, fails);
        StoreHarness h;
        Selected sel(h);
        if (fails)
            h.host.setReply(u"session.rename"_s, Reply::error(u"denied"_s, u"no"_s));
        // Counting list requests shows that a rename refreshes the lists, even after a failure.
        const int listsBefore = h.requestCount(u"session.list"_s);
        sel.store->sessions()->renameSession(u"s1"_s, title);
        QTRY_VERIFY_WITH_TIMEOUT(h.requestCount(u"session.list"_s) > listsBefore, 10000);
        QCOMPARE(lastPayload(h.host, u"session.rename"_s), obj({{u"sessionId"_s, u"s1"_s}, {u"title"_s, title}}));
        QCOMPARE(sel.store->errors()->transientError(),
                 fails ? std::optional<QString>(u"重命名失败：denied: no"_s) : std::nullopt);
        // A failure leaves the world's title at "First".
        QCOMPARE(h.world.session(u"s1"_s)->title, std::optional<QString>(fails ? u"First"_s : title));
    }

    // Archiving the selected session clears the selection and the remembered id;
    // archiving another one only replaces the archived set.
    void archiveSession()
    {
        StoreHarness h;
        // s2 is added before the store connects, so it is listed.
        h.world.addSession(session(u"s2"_s, 0));
        Selected sel(h);
        sel.store->sessions()->archiveSession(u"s2"_s);
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->sessions()->archivedSessionIds(), QSet<QString>{u"s2"_s}, 10000);
        // Archiving another session leaves the selection on s1.
        QCOMPARE(sel.store->selection()->selectedSessionId(), std::optional<QString>(u"s1"_s));

        sel.store->sessions()->archiveSession(u"s1"_s);
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->sessions()->archivedSessionIds(), (QSet<QString>{u"s1"_s, u"s2"_s}),
                                  10000);
        QCOMPARE(sel.store->selection()->selectedSessionId(), std::nullopt);
        // Synced so that the settings file shows the remembered id is gone.
        sel.store->settings()->sync();
        QVERIFY(!h.openSettings()->contains(u"nbd.lastSessionId"_s));

        // An unknown id gives the archive-failure prefix with the host's not_found text.
        sel.store->sessions()->archiveSession(u"missing"_s);
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->errors()->transientError(),
                                  std::optional<QString>(u"归档失败：not_found: no such session"_s), 10000);
    }

    // A fork is selected after the lists include it; a failed fork keeps the selection.
    void forkSession()
    {
        StoreHarness h;
        Selected sel(h);
        // Once the fork completes, the selection is the new session, which is already in the
        // store's lists and whose parent is s1.
        nbd::test::waitFor(sel.store->sessions()->forkSession(u"s1"_s));
        QVERIFY(sel.store->selection()->selectedSessionId() != std::optional<QString>(u"s1"_s));
        const QString selected = *sel.store->selection()->selectedSessionId();
        QVERIFY(sessionIds(*sel.store).contains(selected));
        QCOMPARE(h.world.session(selected)->parentSessionId, std::optional<QString>(u"s1"_s));

        // A failed fork sets the banner and leaves the fork selected before it in place.
        nbd::test::waitFor(sel.store->sessions()->forkSession(u"missing"_s));
        QCOMPARE(sel.store->errors()->transientError(),
                 std::optional<QString>(u"Fork 失败：not_found: no such session"_s));
        QCOMPARE(sel.store->selection()->selectedSessionId(), std::optional<QString>(selected));
    }

    void search()
    {
        StoreHarness h;
        sim::SimWorld::Session other = session(u"s2"_s, 0);
        other.title = u"Second thoughts"_s;
        h.world.addSession(other);
        Selected sel(h);
        // The query goes to the host unchanged, and the result is the set of matching ids.
        QCOMPARE(nbd::test::waitFor(sel.store->sessions()->searchSessionIds(u"SECOND"_s)), QSet<QString>{u"s2"_s});
        QCOMPARE(textOf(lastPayload(h.host, u"session.search"_s), u"query"), u"SECOND"_s);
        h.host.setReply(u"session.search"_s, Reply::error(u"x"_s, u"y"_s));
        // A host error gives an empty set with no banner, and so does a store that is not
        // connected.
        QCOMPARE(nbd::test::waitFor(sel.store->sessions()->searchSessionIds(u"SECOND"_s)), QSet<QString>());
        QVERIFY(!sel.store->errors()->transientError());
        StoreHarness offline;
        QCOMPARE(nbd::test::waitFor(offline.makeStore()->sessions()->searchSessionIds(u"a"_s)), QSet<QString>());
    }

    // Session creation: in a folder, in a new workspace, as a side chat.
    void createSessions()
    {
        StoreHarness h;
        Selected sel(h);
        // A session in a folder is created with the cwd alone.
        nbd::test::waitFor(sel.store->sessions()->createSession(u"/tmp/proj"_s, std::nullopt));
        QCOMPARE(lastPayload(h.host, u"session.create"_s), obj({{u"cwd"_s, u"/tmp/proj"_s}}));
        const QString created = *sel.store->selection()->selectedSessionId();
        QVERIFY(created != u"s1"_s);
        QVERIFY(sessionIds(*sel.store).contains(created));

        // A new workspace is created first, then the session is created with the workspace id as
        // its only key, and the workspace lists that session as its only one.
        nbd::test::waitFor(sel.store->sessions()->createWorkspaceSession(u"/srv/site"_s));
        QCOMPARE(lastPayload(h.host, u"workspace.create"_s), obj({{u"path"_s, u"/srv/site"_s}}));
        const JSONValue create = lastPayload(h.host, u"session.create"_s);
        QCOMPARE(create.size(), 1);
        const QString workspaceId = textOf(create, u"workspaceId");
        QCOMPARE(h.world.workspace(workspaceId)->sessionIds, QStringList{*sel.store->selection()->selectedSessionId()});

        const int creates = h.requestCount(u"session.create"_s);
        // A relative path is refused by workspace.create, so no session.create follows.
        nbd::test::waitFor(sel.store->sessions()->createWorkspaceSession(u"relative"_s));
        QCOMPARE(sel.store->errors()->transientError(),
                 std::optional<QString>(u"创建会话失败：invalid_request: path must be absolute: relative"_s));
        QCOMPARE(h.requestCount(u"session.create"_s), creates);

        const std::optional<QString> selectedBefore = sel.store->selection()->selectedSessionId();
        // A side chat in the workspace "w", which does not exist, gives no model and a not_found
        // banner.
        const std::shared_ptr<SessionModel> side =
            nbd::test::waitFor(sel.store->selection()->createDetachedSession(u"/tmp"_s, u"w"_s));
        QVERIFY(!side); // no such workspace
        QVERIFY(sel.store->errors()->transientError()->startsWith(u"创建侧边会话失败：not_found"_s));
        // Without a workspace, the side chat is created with the cwd and the minimal preset. It
        // does not change the selection, yet its model is registered under its id.
        const std::shared_ptr<SessionModel> chat =
            nbd::test::waitFor(sel.store->selection()->createDetachedSession(u"/tmp"_s, std::nullopt));
        QVERIFY(chat);
        QCOMPARE(lastPayload(h.host, u"session.create"_s),
                 obj({{u"cwd"_s, u"/tmp"_s}, {u"agentPreset"_s, u"minimal"_s}}));
        QCOMPARE(sel.store->selection()->selectedSessionId(), selectedBefore);
        QCOMPARE(sel.store->selection()->sessionModel(chat->sessionId()), chat);
        QVERIFY(sel.store->selection()->didRestoreInitialSession());
        QTRY_VERIFY_WITH_TIMEOUT(chat->historyLoaded(), 10000);
        // A side chat takes prompts by id.
        sel.store->sessionActions()->sendPrompt(u"side"_s, chat->sessionId());
        QTRY_COMPARE_WITH_TIMEOUT(userTexts(*chat), QStringList{u"side"_s}, 10000);

        StoreHarness offline;
        AppModel *store = offline.makeStore();
        // Not connected: no model, and the side-chat failure banner.
        QVERIFY(!nbd::test::waitFor(store->selection()->createDetachedSession(std::nullopt, std::nullopt)));
        QCOMPARE(store->errors()->transientError(), std::optional<QString>(u"创建侧边会话失败：未连接"_s));
    }

    // clang-format off
    void creationPayload_data()
    {
        QTest::addColumn<std::optional<QString>>("cwd");
        QTest::addColumn<std::optional<QString>>("workspaceId");
        QTest::addColumn<std::optional<QString>>("preset");
        QTest::addColumn<JSONValue>("expected");
        const std::optional<QString> none;
        // Nothing given gives an empty object.
        QTest::newRow("nothing") << none << none << none << JSONValue::emptyObject();
        // A workspace id drops the cwd from the payload.
        QTest::newRow("workspace wins") << std::optional(u"/a"_s) << std::optional(u"w"_s) << none
                                        << obj({{u"workspaceId"_s, u"w"_s}});
        QTest::newRow("cwd and preset") << std::optional(u"/a"_s) << none << std::optional(u"minimal"_s)
                                        << obj({{u"cwd"_s, u"/a"_s}, {u"agentPreset"_s, u"minimal"_s}});
    }
    // clang-format on

    void creationPayload()
    {
        QFETCH(std::optional<QString>, cwd);
        QFETCH(std::optional<QString>, workspaceId);
        QFETCH(std::optional<QString>, preset);
        QFETCH(JSONValue, expected);
        QCOMPARE(SessionDirectory::sessionCreationPayload(cwd, workspaceId, preset), expected);
    }

    // Model selection sends the three keys (four with an effort), never for a subagent.
    void selectModel()
    {
        StoreHarness h;
        Selected sel(h);
        // Sent with session id, provider and model.
        sel.store->sessionActions()->selectModel(u"q"_s, u"big"_s);
        QTRY_COMPARE_WITH_TIMEOUT(h.requestCount(u"session.selectModel"_s), 1, 10000);
        QCOMPARE(lastPayload(h.host, u"session.selectModel"_s),
                 obj({{u"sessionId"_s, u"s1"_s}, {u"provider"_s, u"q"_s}, {u"model"_s, u"big"_s}}));
        // An effort adds reasoningEffort as a fourth key.
        sel.store->sessionActions()->selectModel(u"q"_s, u"big"_s, u"high"_s);
        QTRY_COMPARE_WITH_TIMEOUT(h.requestCount(u"session.selectModel"_s), 2, 10000);
        QCOMPARE(textOf(lastPayload(h.host, u"session.selectModel"_s), u"reasoningEffort"), u"high"_s);

        // A refusal is said, not dropped: the picker would otherwise show a change that never was.
        h.host.setReply(u"session.selectModel"_s, Reply::error(u"x"_s, u"y"_s));
        sel.store->sessionActions()->selectModel(u"q"_s, u"small"_s);
        QTRY_COMPARE_WITH_TIMEOUT(h.requestCount(u"session.selectModel"_s), 3, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->errors()->transientError(),
                                  std::optional<QString>(u"切换模型失败：x: y"_s), 10000);
        sel.store->errors()->dismissTransientError();

        SubagentListEntry child;
        child.kind = u"child"_s;
        child.id = u"c"_s;
        child.mode = u"continuable"_s;
        // After a subagent is selected, no model request goes out; the count stays at three.
        sel.store->selection()->selectSubagent(u"s1"_s, child, true);
        sel.store->sessionActions()->selectModel(u"q"_s, u"big"_s);
        QCOMPARE(countOf(h.methodsThroughBarrier(), u"session.selectModel"_s), 3);
    }

    // clang-format off
    void permissionPreset_data()
    {
        QTest::addColumn<std::optional<QStringList>>("presets");
        QTest::addColumn<QString>("preset");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<std::optional<QString>>("error");
        // The presets the simulated host's /permission command accepts; an empty optional means
        // the host offers no such command.
        const std::optional<QStringList> presets = QStringList{u"ask"_s, u"full-access"_s};
        QTest::newRow("accepted") << presets << u"full-access"_s << true << std::optional<QString>();
        // " Ask" is sent with its leading space and shown in the error the same way.
        QTest::newRow("unknown preset, kept as given")
            << presets << u" Ask"_s << false << std::optional(u"权限切换失败：unknown preset  Ask"_s);
        QTest::newRow("no command") << std::optional<QStringList>() << u"ask"_s << false
                                    << std::optional(u"权限切换失败：当前 Host 未提供 /permission 命令"_s);
    }
    // clang-format on

    void permissionPreset()
    {
        QFETCH(std::optional<QStringList>, presets);
        QFETCH(QString, preset);
        QFETCH(bool, accepted);
        QFETCH(std::optional<QString>, error);
        StoreHarness h;
        h.world.setPermissionPresets(presets);
        Selected sel(h);
        // The call reports whether the host switched.
        QCOMPARE(nbd::test::waitFor(sel.store->sessionActions()->selectPermissionPreset(preset, u"s1"_s)), accepted);
        QCOMPARE(sel.store->errors()->transientError(), error);
        // The command line goes through commands/execute with the session as agentId, including
        // when the preset is refused.
        const JSONValue *args = lastPayload(h.host, u"commands/execute"_s).find(u"args");
        QVERIFY(args);
        QCOMPARE(*args, obj({{u"agentId"_s, u"s1"_s}, {u"line"_s, u"/permission "_s + preset}}));
        // The world's preset changes only when the switch was accepted.
        QCOMPARE(h.world.permissionPreset(u"s1"_s), accepted ? std::optional(preset) : std::nullopt);
    }

    void permissionPresetRejectedWithoutText()
    {
        StoreHarness h;
        Selected sel(h);
        // An error result without text gives the store's own fallback words.
        const JSONValue value = obj({{u"commandId"_s, u"c"_s}, {u"result"_s, obj({{u"kind"_s, u"error"_s}})}});
        h.host.setReply(u"commands/execute"_s, Reply::value(value));
        QVERIFY(!nbd::test::waitFor(sel.store->sessionActions()->selectPermissionPreset(u"ask"_s, u"s1"_s)));
        QCOMPARE(sel.store->errors()->transientError(),
                 std::optional<QString>(u"权限切换失败：Host 拒绝了该权限模式"_s));
        // Not connected gives its own text.
        StoreHarness offline;
        AppModel *store = offline.makeStore();
        QVERIFY(!nbd::test::waitFor(store->sessionActions()->selectPermissionPreset(u"ask"_s, u"s1"_s)));
        QCOMPARE(store->errors()->transientError(), std::optional<QString>(u"权限切换失败：尚未连接到 Host"_s));
    }

    // clang-format off
    void attachments_data()
    {
        QTest::addColumn<QString>("data");
        QTest::addColumn<std::optional<QByteArray>>("bytes");
        QTest::newRow("plain") << u"aGVsbG8="_s << std::optional<QByteArray>("hello");
        // Only strict Base64 decodes; a line break, missing padding or an inner blank gives no
        // bytes.
        QTest::newRow("line break") << u"aGVs\nbG8="_s << std::optional<QByteArray>();
        QTest::newRow("missing padding") << u"aGVsbG8"_s << std::optional<QByteArray>();
        QTest::newRow("blank") << u"aGVs bG8="_s << std::optional<QByteArray>();
    }
    // clang-format on

    // Good bytes are cached by session and attachment id (also across a reconnect); text
    // that is not strict Base64 gives nothing and is fetched again next time.
    void attachments()
    {
        QFETCH(QString, data);
        QFETCH(std::optional<QByteArray>, bytes);
        StoreHarness h;
        const JSONValue ref = obj({{u"attachmentId"_s, u"a1"_s},
                                   {u"mediaType"_s, u"image/png"_s},
                                   {u"bytes"_s, 5},
                                   {u"width"_s, 1},
                                   {u"height"_s, 1}});
        // The same attachment id is set in two sessions with different data.
        h.world.setAttachment(u"s1"_s, ref, data);
        h.world.setAttachment(u"s2"_s, ref, u"b3RoZXI="_s);
        Selected sel(h);
        QCOMPARE(nbd::test::waitFor(sel.store->sessionActions()->imageData(u"s1"_s, u"a1"_s)), bytes);
        // After a reconnect, good bytes come from the cache, so only one request is made; bad text
        // is fetched again, giving two.
        sel.store->disconnect();
        sel.store->connect();
        h.waitForListed();
        QCOMPARE(nbd::test::waitFor(sel.store->sessionActions()->imageData(u"s1"_s, u"a1"_s)), bytes);
        QCOMPARE(h.requestCount(u"session.attachment"_s), bytes ? 1 : 2);
        // Another session's attachment of the same id is its own entry.
        QCOMPARE(nbd::test::waitFor(sel.store->sessionActions()->imageData(u"s2"_s, u"a1"_s)),
                 std::optional<QByteArray>("other"));
        // An unknown attachment id gives nothing.
        QCOMPARE(nbd::test::waitFor(sel.store->sessionActions()->imageData(u"s1"_s, u"missing"_s)), std::nullopt);
    }

    // Workspace rename is trimmed, an empty one is dropped; success refreshes the lists;
    // failures set their banner without refreshing.
    void workspaces()
    {
        StoreHarness h;
        h.world.addWorkspace({u"w1"_s, u"/p/one"_s, u"one"_s, {}});
        h.world.addWorkspace({u"w2"_s, u"/p/two"_s, u"two"_s, {}});
        Selected sel(h);
        int lists = h.requestCount(u"workspace.list"_s);
        // The title is sent trimmed, and the refreshed list shows it.
        sel.store->sessions()->renameWorkspace(u"w1"_s, u"  New name\n"_s);
        QTRY_VERIFY_WITH_TIMEOUT(h.requestCount(u"workspace.list"_s) > lists, 10000);
        QCOMPARE(lastPayload(h.host, u"workspace.rename"_s),
                 obj({{u"workspaceId"_s, u"w1"_s}, {u"title"_s, u"New name"_s}}));
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->sessions()->workspaces().front().title, u"New name"_s, 10000);

        // A title made only of whitespace is dropped; the rename count stays at one.
        sel.store->sessions()->renameWorkspace(u"w1"_s, u" \n\t"_s);
        QCOMPARE(countOf(h.methodsThroughBarrier(), u"workspace.rename"_s), 1);

        lists = h.requestCount(u"workspace.list"_s);
        // An unknown workspace sets the rename-failure banner with the host's not_found text.
        sel.store->sessions()->renameWorkspace(u"nope"_s, u"x"_s);
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->errors()->transientError(),
                                  std::optional<QString>(u"项目重命名失败：not_found: no such workspace"_s), 10000);
        sel.store->sessions()->deleteWorkspace(u"w2"_s);
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->sessions()->workspaces().size(), size_t(1), 10000);
        // A delete that deleted nothing still refreshes.
        lists = h.requestCount(u"workspace.list"_s);
        sel.store->sessions()->deleteWorkspace(u"w2"_s);
        QTRY_VERIFY_WITH_TIMEOUT(h.requestCount(u"workspace.list"_s) > lists, 10000);
        // A failed delete sets its banner without refreshing; the list count stays where it was.
        h.host.setReply(u"workspace.delete"_s, Reply::error(u"busy"_s, u"in use"_s));
        lists = h.requestCount(u"workspace.list"_s);
        sel.store->sessions()->deleteWorkspace(u"w1"_s);
        QTRY_COMPARE_WITH_TIMEOUT(sel.store->errors()->transientError(),
                                  std::optional<QString>(u"移除项目失败：busy: in use"_s), 10000);
        QCOMPARE(countOf(h.methodsThroughBarrier(), u"workspace.list"_s), lists);
    }

    // Settings: describe, update with and without the expected revision, a stale revision
    // refused with the host's error; not connected: "未连接", a describe that fails: its reason.
    void settings()
    {
        StoreHarness h;
        h.world.addSettingsNamespace(u"ui"_s, obj({{u"type"_s, u"object"_s}}), obj({{u"theme"_s, u"dark"_s}}));
        Selected sel(h);
        const auto read = nbd::test::waitFor(sel.store->hostSettings()->describeSettings());
        QVERIFY(std::holds_alternative<SettingsDescribeValue>(read));
        const SettingsDescribeValue &described = std::get<SettingsDescribeValue>(read);
        QCOMPARE(described.namespaces.size(), size_t(1));
        // The revision the next update names as expected.
        const qint64 revision = described.namespaces.front().revision;

        // An update with the current revision is accepted and gives the next revision; the payload
        // carries the namespace, the patch and expectedRevision.
        const auto update = nbd::test::waitFor(
            sel.store->hostSettings()->updateSettings(u"ui"_s, obj({{u"theme"_s, u"light"_s}}), revision));
        QVERIFY(std::holds_alternative<SettingsNamespaceView>(update));
        QCOMPARE(std::get<SettingsNamespaceView>(update).revision, revision + 1);
        QCOMPARE(lastPayload(h.host, u"settings.update"_s), obj({{u"ns"_s, u"ui"_s},
                                                                 {u"patch"_s, obj({{u"theme"_s, u"light"_s}})},
                                                                 {u"expectedRevision"_s, JSONValue(revision)}}));
        QCOMPARE(h.world.settingsValue(u"ui"_s), std::optional(obj({{u"theme"_s, u"light"_s}})));

        // The same old revision again is refused, and the text starts with the host's
        // revision_conflict code.
        const auto stale = nbd::test::waitFor(
            sel.store->hostSettings()->updateSettings(u"ui"_s, obj({{u"theme"_s, u"dim"_s}}), revision));
        QVERIFY(std::holds_alternative<QString>(stale));
        QVERIFY2(std::get<QString>(stale).startsWith(u"revision_conflict: "_s), qPrintable(std::get<QString>(stale)));
        // Without a revision the payload holds only the namespace and the patch.
        nbd::test::waitFor(sel.store->hostSettings()->updateSettings(u"ui"_s, JSONValue(), std::nullopt));
        QCOMPARE(lastPayload(h.host, u"settings.update"_s).size(), 2);

        // A store that was never connected answers describe and update with its not-connected
        // text.
        StoreHarness offline;
        AppModel *store = offline.makeStore();
        const auto offlineRead = nbd::test::waitFor(store->hostSettings()->describeSettings());
        QCOMPARE(std::get_if<QString>(&offlineRead) ? *std::get_if<QString>(&offlineRead) : QString(), u"未连接"_s);
        // A failing describe gives the host's code and message.
        h.host.setReply(u"settings.describe"_s, Reply::error(u"internal"_s, u"store down"_s));
        const auto failedRead = nbd::test::waitFor(sel.store->hostSettings()->describeSettings());
        QCOMPARE(std::get_if<QString>(&failedRead) ? *std::get_if<QString>(&failedRead) : QString(),
                 u"internal: store down"_s);
        const auto offlineUpdate =
            nbd::test::waitFor(store->hostSettings()->updateSettings(u"ui"_s, JSONValue(), std::nullopt));
        QCOMPARE(std::get_if<QString>(&offlineUpdate) ? *std::get_if<QString>(&offlineUpdate) : QString(), u"未连接"_s);

        // A host that keeps secrets shows them masked and takes a patch as the new value: a
        // slot sent back as it was shown keeps its secret; one the patch leaves out is gone,
        // with everything else the patch leaves out, and its slot is unset.
        h.world.addSettingsNamespace(u"llm"_s, JSONValue::emptyObject(),
                                     nbd::test::json(R"({"keys": [{"key": "sk-1"}], "model": "a"})"), u"live"_s,
                                     nbd::test::json(R"([{"path": ["keys", "0", "key"], "set": true}])"));
        // The patch sends the mask back in the key slot while changing the model. The view
        // returned is masked again, and the world keeps the stored key with the new model.
        const auto kept = nbd::test::waitFor(
            sel.store->hostSettings()->updateSettings(u"llm"_s,
                                                      nbd::test::json(R"({"keys": [{"key": "••••••"}], "model": "b"})"),
                                                      std::nullopt));
        QCOMPARE(std::get<SettingsNamespaceView>(kept).value,
                 nbd::test::json(R"({"keys": [{"key": "••••••"}], "model": "b"})"));
        QCOMPARE(h.world.settingsValue(u"llm"_s), nbd::test::json(R"({"keys": [{"key": "sk-1"}], "model": "b"})"));
        // A patch without keys removes them, and the view reports the secret slot as unset.
        const auto replaced = nbd::test::waitFor(
            sel.store->hostSettings()->updateSettings(u"llm"_s, nbd::test::json(R"({"model": "c"})"), std::nullopt));
        QCOMPARE(std::get<SettingsNamespaceView>(replaced).secrets.front().set, false);
        QCOMPARE(h.world.settingsValue(u"llm"_s), nbd::test::json(R"({"model": "c"})"));
    }

    // Generated namespaces with secrets at any depth and integers beyond 2^53, through the
    // wire to a host that masks and takes a patch as the new value: what is read shows a mask
    // in each set slot and every number as stored; the editor's text of it with one member
    // added goes out, and the host then holds every secret and number as before.
    void generatedSettingsSurviveASaveBesideThem()
    {
        StoreHarness h;
        std::vector<test::GeneratedSettings> generated;
        // Forty seeds, each generating one namespace named g and the seed, with its secret paths.
        for (quint32 seed = 1; seed <= 40; ++seed) {
            generated.push_back(test::generateSettings(seed));
            h.world.addSettingsNamespace(u"g%1"_s.arg(seed), JSONValue::emptyObject(), generated.back().stored,
                                         u"live"_s, generated.back().secretsJson);
        }
        Selected sel(h);
        const auto read = nbd::test::waitFor(sel.store->hostSettings()->describeSettings());
        QVERIFY(std::holds_alternative<SettingsDescribeValue>(read));
        const std::vector<SettingsNamespaceView> &views = std::get<SettingsDescribeValue>(read).namespaces;
        QCOMPARE(views.size(), generated.size());
        for (quint32 seed = 1; seed <= generated.size(); ++seed) {
            const test::GeneratedSettings &g = generated[seed - 1];
            const auto view = std::ranges::find(views, u"g%1"_s.arg(seed), &SettingsNamespaceView::ns);
            QVERIFY(view != views.end());
            const QString where = u"seed %1: "_s.arg(seed) + QString::fromUtf8(*g.stored.data());
            // What is read equals the stored value with the mask in each set secret slot.
            QVERIFY2(view->value == sim::maskedSettings(g.stored, g.secretsJson, JSONValue(u"••••••"_s)),
                     qPrintable(where));
            // The editor text of the read value with one member added is parsed back against the
            // view into a patch.
            const std::variant<SettingsPatch, QString> patch =
                SettingsPatch::fromEditorText(editorText(view->value.with(u"added"_s, 1)), *view);
            QVERIFY2(std::holds_alternative<SettingsPatch>(patch),
                     qPrintable(where + (std::get_if<QString>(&patch) ? *std::get_if<QString>(&patch) : QString())));
            // Saved with the read revision.
            const auto saved = nbd::test::waitFor(
                sel.store->hostSettings()->updateSettings(view->ns, std::get<SettingsPatch>(patch).value,
                                                          view->revision));
            QVERIFY2(std::holds_alternative<SettingsNamespaceView>(saved), qPrintable(where));
            // The world holds the original stored value plus the added member, secrets and large
            // numbers included.
            QVERIFY2(h.world.settingsValue(view->ns) == g.stored.with(u"added"_s, 1),
                     qPrintable(where + u" stored "_s + QString::fromUtf8(*h.world.settingsValue(view->ns)->data())));
        }
    }

    void credentialsAndSkills()
    {
        StoreHarness h;
        // The credential exists but has no value.
        h.world.setCredential(u"api.key"_s, std::nullopt);
        h.world.setSkills(u"s1"_s, JSONValue::array({obj({{u"name"_s, u"review"_s},
                                                          {u"description"_s, u"Reviews"_s},
                                                          {u"modelInvocable"_s, true}})}));
        Selected sel(h);
        // Unconfigured shows as false, and an unknown credential gives nullopt.
        QCOMPARE(nbd::test::waitFor(sel.store->hostSettings()->describeCredential(u"api.key"_s))->configured, false);
        QCOMPARE(nbd::test::waitFor(sel.store->hostSettings()->describeCredential(u"unknown"_s)), std::nullopt);

        g_logged.clear();
        // Messages logged during the set are captured so they can be searched below.
        const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
        const std::optional<QString> setResult =
            nbd::test::waitFor(sel.store->hostSettings()->setCredential(u"api.key"_s, u"s3cret"_s));
        qInstallMessageHandler(previous);
        // nullopt means the set succeeded.
        QCOMPARE(setResult, std::nullopt);
        QVERIFY(h.world.credentialConfigured(u"api.key"_s));
        QCOMPARE(lastPayload(h.host, u"credentials.set"_s), obj({{u"ref"_s, u"api.key"_s}, {u"value"_s, u"s3cret"_s}}));
        const std::optional<CredentialView> view =
            nbd::test::waitFor(sel.store->hostSettings()->describeCredential(u"api.key"_s));
        QVERIFY(view && view->configured);
        QCOMPARE(view->source, std::optional<QString>(u"user"_s));
        // An unknown credential gives the host's not_found text.
        QCOMPARE(nbd::test::waitFor(sel.store->hostSettings()->setCredential(u"other"_s, u"x"_s)),
                 std::optional<QString>(u"not_found: unknown credential other"_s));

        // Unsetting succeeds and leaves the credential unconfigured.
        QCOMPARE(nbd::test::waitFor(sel.store->hostSettings()->unsetCredential(u"api.key"_s)), std::nullopt);
        QVERIFY(!h.world.credentialConfigured(u"api.key"_s));

        // The session's skills as the host listed them; an unknown session gives none.
        const std::vector<SkillEntry> skills = nbd::test::waitFor(sel.store->hostSettings()->listSkills(u"s1"_s));
        QCOMPARE(skills.size(), size_t(1));
        QCOMPARE(skills.front().name, u"review"_s);
        QVERIFY(nbd::test::waitFor(sel.store->hostSettings()->listSkills(u"missing"_s)).empty());

        // A failing set must not put the secret into the error text or any log either.
        h.host.setReply(u"credentials.set"_s, Reply::status(500, QByteArray("{\"oops\":1}")));
        const QtMessageHandler outer = qInstallMessageHandler(captureMessage);
        const std::optional<QString> failed =
            nbd::test::waitFor(sel.store->hostSettings()->setCredential(u"api.key"_s, u"s3cret"_s));
        qInstallMessageHandler(outer);
        QVERIFY(failed.has_value());
        QVERIFY(!failed->contains(u"s3cret"_s));
        for (const QString &line : std::as_const(g_logged))
            QVERIFY2(!line.contains(u"s3cret"_s), qPrintable(line));

        // Not connected: both calls give the not-connected text, listing skills gives none, and no
        // request went out.
        StoreHarness offline;
        AppModel *store = offline.makeStore();
        QCOMPARE(nbd::test::waitFor(store->hostSettings()->setCredential(u"api.key"_s, u"x"_s)),
                 std::optional<QString>(u"未连接"_s));
        QCOMPARE(nbd::test::waitFor(store->hostSettings()->unsetCredential(u"api.key"_s)),
                 std::optional<QString>(u"未连接"_s));
        QVERIFY(nbd::test::waitFor(store->hostSettings()->listSkills(u"s1"_s)).empty());
        QCOMPARE(offline.requestCount(u"credentials.set"_s), 0);
    }

    // clang-format off
    void goalActions_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<std::optional<GoalRef>>("ref");
        QTest::addColumn<std::optional<QString>>("objective");
        QTest::addColumn<JSONValue>("expected");
        // The ref goes out as an object with id and revision.
        QTest::newRow("pause with ref") << u"pause"_s << std::optional(GoalRef{u"g1"_s, 3}) << std::optional<QString>()
                                        << obj({{u"sessionId"_s, u"s1"_s},
                                                {u"ref"_s, obj({{u"id"_s, u"g1"_s}, {u"revision"_s, 3}})}});
        // Without a ref, only the session id is sent.
        QTest::newRow("clear, bare") << u"clear"_s << std::optional<GoalRef>() << std::optional<QString>()
                                     << obj({{u"sessionId"_s, u"s1"_s}});
        QTest::newRow("edit") << u"edit"_s << std::optional(GoalRef{u"g1"_s, 4}) << std::optional(u"Ship it"_s)
                              << obj({{u"sessionId"_s, u"s1"_s},
                                      {u"ref"_s, obj({{u"id"_s, u"g1"_s}, {u"revision"_s, 4}})},
                                      {u"objective"_s, u"Ship it"_s}});
    }
    // clang-format on

    void goalActions()
    {
        QFETCH(QString, action);
        QFETCH(std::optional<GoalRef>, ref);
        QFETCH(std::optional<QString>, objective);
        QFETCH(JSONValue, expected);
        StoreHarness h;
        Selected sel(h);
        sel.store->sessionActions()->goalAction(action, u"s1"_s, ref, objective);
        QTRY_COMPARE_WITH_TIMEOUT(h.requestCount(u"goal."_s + action), 1, 10000);
        QCOMPARE(lastPayload(h.host, u"goal."_s + action), expected);
        // An error from the host is said in the action's own words, and the caller hears of it.
        bool taken = true;
        // The goal action's result is taken through QCoro::connect, since the test does not wait
        // on it directly.
        QCoro::connect(sel.store->sessionActions()->goalAction(action, u"missing"_s, ref, objective), this,
                       [&taken](bool result) { taken = result; });
        QTRY_COMPARE_WITH_TIMEOUT(h.requestCount(u"goal."_s + action), 2, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(sel.store->errors()->transientError().has_value(), 10000);
        const QString said = *sel.store->errors()->transientError();
        // The banner begins with the action's own failure prefix and has text after it.
        QVERIFY2(said.startsWith(SessionActions::goalFailurePrefix(action))
                     && said.size() > SessionActions::goalFailurePrefix(action).size(),
                 qPrintable(said));
        QVERIFY(!taken);
    }

    // Every action the user takes within a session that the host refuses or cannot be reached
    // for says so in its own words: none passes for a success. Also while not connected at all,
    // when nothing is sent.
    // clang-format off
    void failedSessionActionsSaySo_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<std::optional<Reply>>("reply"); // none: not connected
        QTest::addColumn<QString>("prefix");
        // Method and banner prefix pairs; "session.cancel by id" is a row label whose called
        // method is its first word.
        const QList<std::pair<QString, QString>> actions = {
            {u"session.rename"_s, u"重命名失败："_s},    {u"goal.edit"_s, u"目标未更新："_s},
            {u"goal.pause"_s, u"暂停目标失败："_s},      {u"goal.resume"_s, u"恢复目标失败："_s},
            {u"goal.clear"_s, u"清除目标失败："_s},      {u"session.selectModel"_s, u"切换模型失败："_s},
            {u"session.cancel"_s, u"停止失败："_s},      {u"session.cancel by id"_s, u"停止失败："_s},
            {u"session.updateQueue"_s, u"队列操作失败："_s},
        };
        for (const auto &[method, prefix] : actions) {
            QTest::addRow("%s, host error", qPrintable(method))
                << method << std::optional(Reply::error(u"denied"_s, u"no"_s)) << prefix;
            // A 500 that arrives after a delay.
            QTest::addRow("%s, HTTP 500 late", qPrintable(method))
                << method << std::optional(Reply::status(500).delayed(200)) << prefix;
            QTest::addRow("%s, not connected", qPrintable(method)) << method << std::optional<Reply>() << prefix;
        }
    }
    // clang-format on

    void failedSessionActionsSaySo()
    {
        QFETCH(QString, method);
        QFETCH(std::optional<Reply>, reply);
        QFETCH(QString, prefix);
        StoreHarness h;
        std::optional<Selected> sel;
        AppModel *store = nullptr;
        // The method the host sees: the label's first word.
        const QString called = method.section(u' ', 0, 0);
        if (reply) {
            sel.emplace(h);
            store = sel->store;
            h.host.setReply(called, *reply);
        } else {
            // Not connected: a bare store with s1 selected.
            store = h.makeStore();
            store->selection()->selectSession(u"s1"_s);
        }
        SessionActions *actions = store->sessionActions();
        const GoalRef ref{u"g1"_s, 1};
        if (method == u"session.rename")
            store->sessions()->renameSession(u"s1"_s, u"T"_s);
        else if (method == u"session.selectModel")
            actions->selectModel(u"q"_s, u"big"_s);
        else if (method == u"session.cancel")
            actions->cancelCurrentSession();
        else if (method == u"session.cancel by id")
            actions->cancelSession(u"s1"_s);
        else if (method == u"session.updateQueue")
            actions->editQueuedMessage(u"item"_s, u"words"_s);
        else
            actions->goalAction(method.mid(5), u"s1"_s, ref,
                                method == u"goal.edit" ? std::optional(u"x"_s) : std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(store->errors()->transientError().has_value(), 10000);
        const QString said = *store->errors()->transientError();
        QVERIFY2(said.startsWith(prefix) && said.size() > prefix.size(), qPrintable(said));
        // One request when connected, none otherwise.
        QCOMPARE(h.requestCount(called), reply ? 1 : 0);
    }

    // clang-format off
    void exportName_data()
    {
        QTest::addColumn<std::optional<QString>>("title");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("expected");
        // Slashes become dashes, and the id is cut to its first eight characters.
        QTest::newRow("two slashes") << std::optional(u"a/b/c"_s) << u"0123456789abcdef"_s << u"nbd-a-b-c-01234567.zip"_s;
        QTest::newRow("no title") << std::optional<QString>() << u"0123456789"_s << u"nbd-session-01234567.zip"_s;
        // A short id is kept whole.
        QTest::newRow("short id") << std::optional(u"T"_s) << u"abc"_s << u"nbd-T-abc.zip"_s;
        // An empty title stays empty rather than falling back to the untitled word.
        QTest::newRow("empty title, kept untrimmed") << std::optional(u""_s) << u"abc"_s << u"nbd--abc.zip"_s;
        // Ids are the host's text: the cut counts characters, not UTF-16 units.
        QTest::newRow("astral characters") << std::optional(u"T"_s) << u"\U0001F600\U0001F600\U0001F600\U0001F600abcdefgh"_s
                                           << u"nbd-T-\U0001F600\U0001F600\U0001F600\U0001F600abcd.zip"_s;
        // The rows from here show that the cut counts user-perceived characters: a surrogate pair,
        // a letter with a combining mark and a joined emoji sequence each count as one.
        QTest::newRow("pair across the eighth unit") << std::optional(u"T"_s) << u"abcdefg\U0001F600xyz"_s
                                                     << u"nbd-T-abcdefg\U0001F600.zip"_s;
        QTest::newRow("combining marks") << std::optional(u"T"_s) << u"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"_s
                                         << u"nbd-T-e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301.zip"_s;
        QTest::newRow("family emoji") << std::optional(u"T"_s)
                                      << u"abcdefg\U0001F468\u200D\U0001F469\u200D\U0001F467z"_s
                                      << u"nbd-T-abcdefg\U0001F468\u200D\U0001F469\u200D\U0001F467.zip"_s;
        // An empty id leaves nothing after the dash.
        QTest::newRow("empty id") << std::optional(u"T"_s) << QString() << u"nbd-T-.zip"_s;
        // A newline, NUL and DEL each become a dash, and the trailing space is kept.
        QTest::newRow("control characters") << std::optional(u"a\nb\u0000c\u007f "_s) << u"abc"_s << u"nbd-a-b-c- -abc.zip"_s;
    }
    // clang-format on

    void exportName()
    {
        QFETCH(std::optional<QString>, title);
        QFETCH(QString, id);
        QFETCH(QString, expected);
        QCOMPARE(SessionActions::exportFileName(title, id), expected);
    }

    // Generated titles mixing letters, Chinese, astral characters, separators, C0 controls,
    // DEL and direction controls: the name holds none of the controls or separators, and
    // every other character of the title in its order.
    void exportNameDropsControls()
    {
        // Direction marks, embeddings, overrides and isolates.
        static const char16_t bidi[] = {0x200E, 0x200F, 0x061C, 0x202A, 0x202B, 0x202C,
                                        0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
        // A character that must not survive in the name as itself.
        const auto forbidden = [](QChar c) {
            return c == u'/' || c.unicode() < 0x20 || c.unicode() == 0x7f
                   || std::ranges::find(bidi, c.unicode()) != std::end(bidi);
        };
        // 500 seeded titles, each up to 23 pieces long.
        for (quint32 seed = 1; seed <= 500; ++seed) {
            QRandomGenerator rng(seed);
            QString title;
            const int length = rng.bounded(24);
            for (int i = 0; i < length; ++i) {
                // Six choices per piece, where cases 4 and 5 both give a lowercase letter.
                switch (rng.bounded(6)) {
                case 0:
                    title += QChar(char16_t(bidi[rng.bounded(int(std::size(bidi)))]));
                    break;
                case 1:
                    title += QChar(char16_t(rng.bounded(0x20)));
                    break;
                case 2:
                    title += rng.bounded(2) == 0 ? u"/"_s : u"\x7f"_s;
                    break;
                case 3:
                    title += rng.bounded(2) == 0 ? u"会话"_s : u"\U0001F600"_s;
                    break;
                default:
                    title += QChar(char16_t(u'a' + rng.bounded(26)));
                }
            }
            const QString name = SessionActions::exportFileName(title, u"0123456789"_s);
            const QString where = u"seed %1: %2"_s.arg(seed).arg(name);
            QVERIFY2(name.startsWith(u"nbd-"_s) && name.endsWith(u"-01234567.zip"_s), qPrintable(where));
            // The title part lies between "nbd-", which is four characters, and "-01234567.zip",
            // which is thirteen.
            const QString segment = name.mid(4, name.size() - 4 - 13);
            QVERIFY2(std::ranges::none_of(segment, forbidden), qPrintable(where));
            QString kept;
            // Forbidden characters may turn into dashes, so dashes are removed before the kept
            // characters are compared in order.
            for (const QChar c : title) {
                if (!forbidden(c) && c != u'-')
                    kept += c;
            }
            QVERIFY2(QString(segment).remove(u'-') == kept, qPrintable(where));
        }
    }

    // The archive comes with the open model's title in its name; a failed download sets the
    // banner and returns nothing.
    void exportSession()
    {
        StoreHarness h;
        const QString id = u"0123456789abcdef"_s;
        sim::SimWorld::Session s = session(id, 1);
        s.title = u"notes/2026"_s;
        h.world.addSession(s);
        // The title is set in the host log projection, so the open model learns it.
        h.world.logs().setProjection(id, u"title"_s, JSONValue(u"notes/2026"_s), false);
        // The bytes the host hands out for this session's export.
        h.host.setExport(id, QByteArray("PK\x03\x04zip", 7));
        AppModel *store = h.connected();
        store->selection()->selectSession(id);
        QTRY_VERIFY_WITH_TIMEOUT(store->selection()->sessionModel(id) && store->selection()->sessionModel(id)->title(),
                                 10000);
        const std::optional<SessionExport> exported = nbd::test::waitFor(store->sessionActions()->exportSession(id));
        QVERIFY(exported);
        QCOMPARE(exported->data, QByteArray("PK\x03\x04zip", 7));
        // The slash becomes a dash, and the id is cut to eight characters.
        QCOMPARE(exported->suggestedName, u"nbd-notes-2026-01234567.zip"_s);

        // An unknown session gives nothing and sets the export-failure banner.
        QCOMPARE(nbd::test::waitFor(store->sessionActions()->exportSession(u"other"_s)), std::nullopt);
        QVERIFY(store->errors()->transientError() && store->errors()->transientError()->startsWith(u"导出失败："_s));
    }

    // A download from a host that never answers ends when its caller cancels it or when the
    // store disconnects; neither is reported as a failure.
    void exportSessionIsCancellable()
    {
        StoreHarness h;
        h.world.addSession(session(u"s1"_s, 1));
        // The export request never gets a reply.
        h.host.setReply(u"session.export"_s, sim::Reply::never());
        AppModel *store = h.connected();

        // A token the caller holds to cancel the download.
        CancelToken cancel;
        auto byCaller = store->sessionActions()->exportSession(u"s1"_s, cancel);
        QTRY_COMPARE_WITH_TIMEOUT(h.requestCount(u"session.export"_s), 1, 10000);
        cancel.cancel();
        // Cancelling ends the wait with nothing and no banner.
        QCOMPARE(nbd::test::waitFor(std::move(byCaller), 10000), std::nullopt);
        QVERIFY(!store->errors()->transientError());

        auto byDisconnect = store->sessionActions()->exportSession(u"s1"_s);
        QTRY_COMPARE_WITH_TIMEOUT(h.requestCount(u"session.export"_s), 2, 10000);
        // Disconnecting also ends the pending download with nothing and no banner.
        store->disconnect();
        QCOMPARE(nbd::test::waitFor(std::move(byDisconnect), 10000), std::nullopt);
        QVERIFY(!store->errors()->transientError());
    }
};

QTEST_GUILESS_MAIN(AppActionsTest)
#include "tst_appactions.moc"
