// Host frames routed by the store: session state, pending approvals and questions, running
// flags, refreshes started by frames and the two error frames.

#include "AppModelTestSupport.h"
#include "AsyncTest.h"

#include <QSignalSpy>

using namespace nbd;
using namespace nbd::test;
using nbd::sim::Reply;
using namespace Qt::StringLiterals;

namespace {

// Builds the frame shape that route() takes as a host request: the type is always
// "server-request", and every frame built without an explicit rpc id shares "rpc-1", so only rows
// that pass their own ids can tell two requests apart by rpc id.
ServerRequest frame(const QString &method, JSONValue payload, const QString &rpcId = u"rpc-1"_s)
{
    return ServerRequest{u"server-request"_s, rpcId, method, std::move(payload)};
}

// obj and arr wrap the JSONValue factories so that the data tables can write nested payloads
// inline as brace lists.
JSONValue obj(std::initializer_list<std::pair<QString, JSONValue>> members)
{
    return JSONValue::object(members);
}

JSONValue arr(std::initializer_list<JSONValue> elements)
{
    return JSONValue::array(elements);
}

// Gives every job the same kind, label and start time so that two jobs differ only by id and
// status; this lets sessionFrames build a second list equal to the first and check that no change
// is signalled.
JSONValue job(const QString &id, const QString &status)
{
    return obj({{u"id"_s, id},
                {u"kind"_s, u"shell"_s},
                {u"label"_s, u"build"_s},
                {u"status"_s, status},
                {u"startedAt"_s, 1.0}});
}

} // namespace

// Each test builds its own StoreHarness with its own simulated world, so no store, stream or
// request log carries over from one test or data row to the next.
class AppRouterTest : public QObject
{
    Q_OBJECT

private:
    // A connected store with session "s1" selected (so it has a session model).
    AppModel *connectedWithSession(StoreHarness &h)
    {
        // The world gets the session and its model catalogue before connected() runs, so the
        // store's first load already lists s1 and can open a model for it.
        h.world.addSession(session(u"s1"_s, 1));
        h.world.setModels(u"s1"_s, sim::SimWorld::modelCatalogue(u"p"_s, u"m"_s));
        AppModel *store = h.connected();
        return store;
    }

private Q_SLOTS:
    // clang-format off
    void approvals_data()
    {
        QTest::addColumn<QList<ServerRequest>>("frames");
        // Rows list pending approvals in the order pendingApprovals() returns them, and a missing
        // optional member shows as "-".
        QTest::addColumn<QStringList>("expected"); // "rpcId|sessionId|approvalId|toolName|callId|reason"

        // Fixes the method to approval/requested so that rows differ only in rpc id and payload.
        const auto req = [](const QString &rpc, JSONValue payload) {
            return frame(u"approval/requested"_s, std::move(payload), rpc);
        };
        // Carries all five members, so the row that uses it alone lists every field:
        // "r1|s1|ap1|bash|c1|writes files".
        const JSONValue full = obj({{u"approvalId"_s, u"ap1"_s},
                                    {u"sessionId"_s, u"s1"_s},
                                    {u"toolName"_s, u"bash"_s},
                                    {u"callId"_s, u"c1"_s},
                                    {u"reason"_s, u"writes files"_s}});
        QTest::newRow("full") << QList<ServerRequest>{req(u"r1"_s, full)}
                              << QStringList{u"r1|s1|ap1|bash|c1|writes files"_s};
        // With only an approval id the request is still listed: the session id is empty, the tool
        // name falls back to "tool", and the call id and reason are absent, shown as "-".
        QTest::newRow("only approval id")
            << QList<ServerRequest>{req(u"r1"_s, obj({{u"approvalId"_s, u"ap1"_s}}))}
            << QStringList{u"r1||ap1|tool|-|-"_s};
        // A member of the wrong JSON type is not converted: the number 5, the null tool name and
        // the bool reason give the same defaults as the row with those members missing.
        QTest::newRow("mistyped members use defaults")
            << QList<ServerRequest>{req(u"r1"_s, obj({{u"approvalId"_s, u"ap1"_s},
                                                      {u"sessionId"_s, 5},
                                                      {u"toolName"_s, JSONValue()},
                                                      {u"reason"_s, true}}))}
            << QStringList{u"r1||ap1|tool|-|-"_s};
        // The approval id is the one required member: without it, or with it as a number in the
        // next row, the request is not listed at all.
        QTest::newRow("without approval id") << QList<ServerRequest>{req(u"r1"_s, obj({{u"sessionId"_s, u"s1"_s}}))}
                                             << QStringList{};
        QTest::newRow("numeric approval id")
            << QList<ServerRequest>{req(u"r1"_s, obj({{u"approvalId"_s, 7}}))} << QStringList{};
        // The second request with rpc id r1 neither replaces nor merges into the first: ap1 with
        // bash stays and "other" with edit is dropped.
        QTest::newRow("same rpc id twice keeps the first")
            << QList<ServerRequest>{req(u"r1"_s, full),
                                    req(u"r1"_s, obj({{u"approvalId"_s, u"other"_s}, {u"toolName"_s, u"edit"_s}}))}
            << QStringList{u"r1|s1|ap1|bash|c1|writes files"_s};
        // Duplicates are judged by rpc id, not by approval id, so both requests for "ap" are
        // listed, in arrival order.
        QTest::newRow("two rpc ids, same approval id")
            << QList<ServerRequest>{req(u"r1"_s, obj({{u"approvalId"_s, u"ap"_s}})),
                                    req(u"r2"_s, obj({{u"approvalId"_s, u"ap"_s}}))}
            << QStringList{u"r1||ap|tool|-|-"_s, u"r2||ap|tool|-|-"_s};
        // The same method and payload under a type other than "server-request" is ignored.
        QTest::newRow("wrong frame type")
            << QList<ServerRequest>{ServerRequest{u"server-response"_s, u"r1"_s, u"approval/requested"_s, full}}
            << QStringList{};
        // A payload that is an array rather than an object is dropped, even though its one element
        // is a valid approval.
        QTest::newRow("payload is an array")
            << QList<ServerRequest>{req(u"r1"_s, arr({full}))} << QStringList{};
        // A resolution removes every entry whose session id and approval id both match, here r1
        // and r2; r3 has ap1 too but session s2, so it alone remains.
        QTest::newRow("resolved removes same session and approval")
            << QList<ServerRequest>{req(u"r1"_s, full), req(u"r2"_s, full),
                                    req(u"r3"_s, obj({{u"approvalId"_s, u"ap1"_s}, {u"sessionId"_s, u"s2"_s}})),
                                    frame(u"approval/resolved"_s,
                                          obj({{u"sessionId"_s, u"s1"_s}, {u"approvalId"_s, u"ap1"_s}}))}
            << QStringList{u"r3|s2|ap1|tool|-|-"_s};
        // The resolution names session s9, so the s1 entry with the same approval id stays.
        QTest::newRow("resolved with another session removes nothing")
            << QList<ServerRequest>{req(u"r1"_s, full),
                                    frame(u"approval/resolved"_s,
                                          obj({{u"sessionId"_s, u"s9"_s}, {u"approvalId"_s, u"ap1"_s}}))}
            << QStringList{u"r1|s1|ap1|bash|c1|writes files"_s};
        // The first resolution removes only ap1; the second has no approval id and removes
        // nothing, so ap2 is still listed.
        QTest::newRow("resolved keeps the session's other approval")
            << QList<ServerRequest>{req(u"r1"_s, full),
                                    req(u"r2"_s, obj({{u"approvalId"_s, u"ap2"_s}, {u"sessionId"_s, u"s1"_s}})),
                                    frame(u"approval/resolved"_s,
                                          obj({{u"sessionId"_s, u"s1"_s}, {u"approvalId"_s, u"ap1"_s}})),
                                    frame(u"approval/resolved"_s, obj({{u"sessionId"_s, u"s1"_s}}))}
            << QStringList{u"r2|s1|ap2|tool|-|-"_s};
        // In a hand-over the resolution may come on the newer stream before the request on the
        // older one: the host no longer waits for it.
        QTest::newRow("resolved before it was requested")
            << QList<ServerRequest>{frame(u"approval/resolved"_s,
                                          obj({{u"sessionId"_s, u"s1"_s}, {u"approvalId"_s, u"ap1"_s}})),
                                    req(u"r1"_s, full),
                                    req(u"r2"_s, obj({{u"approvalId"_s, u"ap2"_s}, {u"sessionId"_s, u"s1"_s}}))}
            << QStringList{u"r2|s1|ap2|tool|-|-"_s};
        // A resolution without a session id removes nothing, even though its approval id matches
        // r1.
        QTest::newRow("resolved without session id removes nothing")
            << QList<ServerRequest>{req(u"r1"_s, full), frame(u"approval/resolved"_s, obj({{u"approvalId"_s, u"ap1"_s}}))}
            << QStringList{u"r1|s1|ap1|bash|c1|writes files"_s};
    }
    // clang-format on

    void approvals()
    {
        QFETCH(QList<ServerRequest>, frames);
        QFETCH(QStringList, expected);
        StoreHarness h;
        // makeStore() gives a store without a connection; frames are routed straight into it and
        // no stream is involved.
        AppModel *store = h.makeStore();
        // Frames are routed in table order, which the rows that resolve before they request depend
        // on.
        for (const ServerRequest &f : frames)
            store->route(f);
        QStringList got;
        for (const PendingApproval &a : store->interactions()->pendingApprovals()) {
            // The listed id is the rpc id, not the approval id, which is why two requests for one
            // approval id can both be listed.
            QCOMPARE(a.id, a.rpcId);
            // value_or turns an absent call id or reason into "-", so the row "only approval id"
            // reads "r1||ap1|tool|-|-".
            got.append(QStringList{a.rpcId, a.sessionId, a.approvalId, a.toolName, a.callId.value_or(u"-"_s),
                                   a.reason.value_or(u"-"_s)}
                           .join(u'|'));
        }
        QCOMPARE(got, expected);
    }

    // clang-format off
    void questions_data()
    {
        QTest::addColumn<QList<ServerRequest>>("frames");
        // The rpc id, the session id, then the ids of the parsed questions joined by commas in
        // payload order.
        QTest::addColumn<QStringList>("expected"); // per pending question: "rpc|session|q ids"

        // Fixes the method to question/requested so that rows differ only in rpc id and payload.
        const auto req = [](const QString &rpc, JSONValue payload) {
            return frame(u"question/requested"_s, std::move(payload), rpc);
        };
        // The smallest question that parses: a string id and a string question text.
        const JSONValue q1 = obj({{u"id"_s, u"q1"_s}, {u"question"_s, u"Which?"_s}});
        const JSONValue q2 = obj({{u"id"_s, u"q2"_s}, {u"question"_s, u"Why?"_s}});
        // Both questions parse, so their ids appear in payload order: "r1|s1|q1,q2".
        QTest::newRow("one") << QList<ServerRequest>{req(u"r1"_s, obj({{u"sessionId"_s, u"s1"_s},
                                                                       {u"questions"_s, arr({q1, q2})}}))}
                             << QStringList{u"r1|s1|q1,q2"_s};
        // Handed on by an old and a new stream alike: one request, answered once.
        QTest::newRow("same rpc id twice is listed once")
            << QList<ServerRequest>{req(u"r1"_s, obj({{u"questions"_s, arr({q1})}})),
                                    req(u"r1"_s, obj({{u"questions"_s, arr({q2})}}))}
            << QStringList{u"r1||q1"_s};
        // Entries lacking a question text or an id, a bare string and an empty object are skipped
        // one by one; the request is still listed because q2 parses, giving "r1||q2".
        QTest::newRow("unparsable questions skipped")
            << QList<ServerRequest>{req(u"r1"_s, obj({{u"questions"_s,
                                                       arr({obj({{u"question"_s, u"no id"_s}}),
                                                            obj({{u"id"_s, u"no question"_s}}), u"text"_s,
                                                            JSONValue::emptyObject(), q2})}}))}
            << QStringList{u"r1||q2"_s};
        // The only question has a numeric id, so no question parses and the request is not listed
        // at all.
        QTest::newRow("none parses") << QList<ServerRequest>{req(
            u"r1"_s, obj({{u"questions"_s, arr({obj({{u"id"_s, 1}, {u"question"_s, u"x"_s}})})}}))}
                                     << QStringList{};
        // questions must be an array; a single question object given in its place lists nothing.
        QTest::newRow("questions not an array")
            << QList<ServerRequest>{req(u"r1"_s, obj({{u"questions"_s, q1}}))} << QStringList{};
        // The third frame repeats rpc id r1 and is ignored; the resolution names r1 by
        // questionRpcId and removes it, leaving "r2||q2".
        QTest::newRow("resolved by rpc id")
            << QList<ServerRequest>{req(u"r1"_s, obj({{u"questions"_s, arr({q1})}})),
                                    req(u"r2"_s, obj({{u"questions"_s, arr({q2})}})),
                                    req(u"r1"_s, obj({{u"questions"_s, arr({q2})}})),
                                    frame(u"question/resolved"_s, obj({{u"questionRpcId"_s, u"r1"_s}}))}
            << QStringList{u"r2||q2"_s};
        // The resolution for r1 comes first, so the later request r1 is never listed, while r2,
        // which was not resolved, is.
        QTest::newRow("resolved before it was asked")
            << QList<ServerRequest>{frame(u"question/resolved"_s, obj({{u"questionRpcId"_s, u"r1"_s}})),
                                    req(u"r1"_s, obj({{u"questions"_s, arr({q1})}})),
                                    req(u"r2"_s, obj({{u"questions"_s, arr({q2})}}))}
            << QStringList{u"r2||q2"_s};
        // A numeric questionRpcId and a missing one both remove nothing, so r1 stays listed.
        QTest::newRow("resolved without rpc id")
            << QList<ServerRequest>{req(u"r1"_s, obj({{u"questions"_s, arr({q1})}})),
                                    frame(u"question/resolved"_s, obj({{u"questionRpcId"_s, 3}})),
                                    frame(u"question/resolved"_s, JSONValue::emptyObject())}
            << QStringList{u"r1||q1"_s};
    }
    // clang-format on

    void questions()
    {
        QFETCH(QList<ServerRequest>, frames);
        QFETCH(QStringList, expected);
        StoreHarness h;
        AppModel *store = h.makeStore();
        // The spy is attached before any frame is routed, so it counts every change the frames
        // cause.
        QSignalSpy spy(store->interactions(), &Interactions::pendingQuestionsChanged);
        for (const ServerRequest &f : frames)
            store->route(f);
        QStringList got;
        for (const PendingQuestion &q : store->interactions()->pendingQuestions()) {
            QStringList ids;
            for (const auto &question : q.questions)
                ids.append(question.id);
            // Builds the same "rpc|session|ids" string as the expected column, so "r1||q1" means
            // an empty session id.
            got.append(q.rpcId + u'|' + q.sessionId + u'|' + ids.join(u','));
        }
        QCOMPARE(got, expected);
        // Only single-frame rows that list nothing are checked: a dropped request must not signal
        // a change, while rows with several frames may signal as entries come and go.
        if (expected.isEmpty() && frames.size() == 1)
            QCOMPARE(spy.count(), 0);
    }

    // clang-format off
    void questionWithNothingToAsk_data()
    {
        QTest::addColumn<JSONValue>("payload");
        // A numeric id makes this question fail to parse, so it can stand for "nothing answerable"
        // inside a list or in place of one.
        const JSONValue unparsable = obj({{u"id"_s, 1}, {u"question"_s, u"x"_s}});
        // Four shapes with nothing the user could answer: an empty list, a list where nothing
        // parses, questions that are not an array, and no questions member.
        QTest::newRow("empty list") << obj({{u"sessionId"_s, u"s1"_s}, {u"questions"_s, JSONValue::array(JSONValue::Elements{})}});
        QTest::newRow("none parses") << obj({{u"sessionId"_s, u"s1"_s}, {u"questions"_s, arr({unparsable, u"x"_s})}});
        QTest::newRow("questions not an array") << obj({{u"sessionId"_s, u"s1"_s}, {u"questions"_s, unparsable}});
        QTest::newRow("no questions") << obj({{u"sessionId"_s, u"s1"_s}});
    }
    // clang-format on

    // A question request with nothing the user could answer is not left waiting: the host
    // hears at once what it hears when the user closes a question, and nothing is listed.
    void questionWithNothingToAsk()
    {
        QFETCH(JSONValue, payload);
        StoreHarness h;
        // Unlike makeStore(), the store is connected, so it can send answers back to the simulated
        // host.
        AppModel *store = h.connected();
        // The request is pushed only after the streams are up, so it reaches the router over a
        // stream instead of being missed.
        h.waitForStreams();
        QSignalSpy spy(store->interactions(), &Interactions::pendingQuestionsChanged);
        h.world.pushQuestionRequested(u"r-empty"_s, payload);
        // Waits up to 20 s for the host to record exactly one answer, which the store sends
        // without any user action.
        QTRY_COMPARE_WITH_TIMEOUT(h.world.answers().size(), 1, 20000);
        const sim::SimWorld::Answer &answer = h.world.answers().front();
        QCOMPARE(answer.rpcId, u"r-empty"_s);
        // The whole result is compared as JSON: ok false and an error with code "cancelled", its
        // message and an empty details object; any other member would fail the test.
        QCOMPARE(answer.result, obj({{u"ok"_s, false},
                                     {u"error"_s, obj({{u"code"_s, u"cancelled"_s},
                                                       {u"message"_s, u"cancelled by user"_s},
                                                       {u"details"_s, JSONValue::emptyObject()}})}}));
        // Besides sending the answer, the store lists nothing, signals no change and shows no
        // transient error.
        QVERIFY(store->interactions()->pendingQuestions().empty());
        QCOMPARE(spy.count(), 0);
        QVERIFY(!store->errors()->transientError());

        // A request that asks something is still listed, and answered only by the user.
        h.world.pushQuestionRequested(u"r-real"_s, obj({{u"questions"_s,
                                                         arr({obj({{u"id"_s, u"q"_s}, {u"question"_s, u"?"_s}})})}}));
        // Once the answerable request is listed the answer count is still 1, so the store did not
        // answer it by itself.
        QTRY_COMPARE_WITH_TIMEOUT(store->interactions()->pendingQuestions().size(), size_t(1), 20000);
        QCOMPARE(h.world.answers().size(), 1);
    }

    // Checks member by member what AskUserQuestion::fromJson keeps: a member of the wrong JSON
    // type is dropped or falls back to a default, and it never fails the whole question.
    void parseQuestion()
    {
        const JSONValue value = obj(
            {{u"id"_s, u"q"_s},
             {u"question"_s, u"Pick"_s},
             {u"header"_s, u"H"_s},
             {u"detail"_s, 3},
             {u"multiSelect"_s, u"true"_s},
             {u"intent"_s, obj({{u"kind"_s, u"plan"_s}, {u"approve"_s, u"yes"_s}})},
             {u"options"_s, arr({obj({{u"label"_s, u"A"_s}, {u"description"_s, u"first"_s}}), obj({{u"label"_s, 1}}),
                                 JSONValue::emptyObject(), u"B"_s, obj({{u"label"_s, u"A"_s}})})}});
        const auto q = AskUserQuestion::fromJson(value);
        QVERIFY(q);
        QCOMPARE(q->header, std::optional(u"H"_s));
        // detail is given as the number 3, so it is dropped rather than converted to text.
        QCOMPARE(q->detail, std::nullopt);
        QCOMPARE(q->multiSelect, false); // a string is not a bool
        QCOMPARE(q->intentKind, std::optional(u"plan"_s));
        // An intent object gives both its kind and its approve strings.
        QCOMPARE(q->intentApprove, std::optional(u"yes"_s));
        // Of five option entries only those with a string label survive: the label 1, the empty
        // object and the bare string "B" are dropped, leaving the two entries labelled A.
        QCOMPARE(q->options.size(), size_t(2));
        QCOMPARE(q->options[0].id, u"A"_s);
        QCOMPARE(q->options[0].description, std::optional(u"first"_s));
        // An option's id is its label, and options with the same label are kept side by side
        // rather than merged.
        QCOMPARE(q->options[1].id, u"A"_s); // same label, same id
        QCOMPARE(q->options[1].description, std::nullopt);

        // An intent given as a string rather than an object yields no intent kind, and a real bool
        // multiSelect is read as given.
        const auto bare = AskUserQuestion::fromJson(
            obj({{u"id"_s, u"q"_s}, {u"question"_s, u"Pick"_s}, {u"intent"_s, u"plan"_s}, {u"multiSelect"_s, true}}));
        QVERIFY(bare);
        QVERIFY(bare->options.empty());
        QCOMPARE(bare->intentKind, std::nullopt);
        QCOMPARE(bare->multiSelect, true);
        // An array is rejected even though its one element is a valid question, and an empty
        // object is rejected because it has neither id nor question text.
        QVERIFY(!AskUserQuestion::fromJson(arr({value})));
        QVERIFY(!AskUserQuestion::fromJson(JSONValue::emptyObject()));
    }

    // clang-format off
    void errors_data()
    {
        QTest::addColumn<ServerRequest>("input");
        // Otherwise the transient error text the frame must leave behind.
        QTest::addColumn<QString>("expected"); // "<none>": unchanged
        // The agent error's message becomes the transient error as it is.
        QTest::newRow("agent error") << frame(u"host/agent-error"_s, obj({{u"message"_s, u"model overloaded"_s}}))
                                     << u"model overloaded"_s;
        // An empty message is still set, as an empty error, which differs from no error at all.
        QTest::newRow("agent error, empty message")
            << frame(u"host/agent-error"_s, obj({{u"message"_s, u""_s}})) << u""_s;
        // A message that is not a string, or a payload that is not an object, falls back to the
        // text "agent error".
        QTest::newRow("agent error, numeric message")
            << frame(u"host/agent-error"_s, obj({{u"message"_s, 12}})) << u"agent error"_s;
        QTest::newRow("agent error, array payload") << frame(u"host/agent-error"_s, arr({})) << u"agent error"_s;
        // A stream error is shown as "code: message", giving "overflow: client too slow"; a null
        // details member does not stop it from decoding.
        QTest::newRow("stream error")
            << frame(u"stream/error"_s, obj({{u"error"_s, obj({{u"code"_s, u"overflow"_s},
                                                               {u"message"_s, u"client too slow"_s},
                                                               {u"details"_s, JSONValue()}})}}))
            << u"overflow: client too slow"_s;
        // An error member that is a string rather than an object does not decode, and the
        // transient error is left unset, as it is for a missing error member.
        QTest::newRow("stream error that does not decode")
            << frame(u"stream/error"_s, obj({{u"error"_s, u"overflow"_s}})) << u"<none>"_s;
        QTest::newRow("stream error without error") << frame(u"stream/error"_s, JSONValue::emptyObject())
                                                    << u"<none>"_s;
        // A method the router does not know leaves the error unset even though its payload has a
        // message.
        QTest::newRow("unknown method") << frame(u"host/agent-warning"_s, obj({{u"message"_s, u"x"_s}}))
                                        << u"<none>"_s;
    }
    // clang-format on

    void errors()
    {
        QFETCH(ServerRequest, input);
        QFETCH(QString, expected);
        StoreHarness h;
        AppModel *store = h.makeStore();
        store->route(input);
        if (expected == u"<none>")
            QCOMPARE(store->errors()->transientError(), std::nullopt);
        else
            QCOMPARE(store->errors()->transientError(), std::optional(expected));
    }

    // Frames that feed a session model reach an open session's model and nothing else.
    void sessionFrames()
    {
        StoreHarness h;
        AppModel *store = connectedWithSession(h);
        // The model exists because connectedWithSession selected s1.
        const std::shared_ptr<SessionModel> model = store->selection()->sessionModel(u"s1"_s);
        QVERIFY(model);
        // Frames are routed only once the model has loaded its history, so they go to a model
        // whose initial load is complete.
        QTRY_VERIFY_WITH_TIMEOUT(model->historyLoaded(), 20000);

        // Jobs: decoded one by one, an equal list assigned no second time.
        QSignalSpy jobsSpy(model.get(), &SessionModel::jobsChanged);
        // The string "bad" is skipped, so the two jobs around it are kept, with j2 second.
        store->route(frame(u"session/jobs"_s,
                           obj({{u"sessionId"_s, u"s1"_s},
                                {u"jobs"_s, arr({job(u"j1"_s, u"running"_s), u"bad"_s, job(u"j2"_s, u"failed"_s)})}})));
        QCOMPARE(model->jobs().size(), size_t(2));
        QCOMPARE(model->jobs()[1].id, u"j2"_s);
        // The same two jobs again: the list is equal, so jobsChanged stays at the one emission
        // from the first frame.
        store->route(
            frame(u"session/jobs"_s, obj({{u"sessionId"_s, u"s1"_s},
                                          {u"jobs"_s, arr({job(u"j1"_s, u"running"_s), job(u"j2"_s, u"failed"_s)})}})));
        QCOMPARE(jobsSpy.count(), 1);
        // jobs given as an object is dropped and the previous list stays; an empty array, next,
        // does clear it.
        store->route(frame(u"session/jobs"_s, obj({{u"sessionId"_s, u"s1"_s}, {u"jobs"_s, obj({})}})));
        QCOMPARE(model->jobs().size(), size_t(2)); // not an array: dropped
        store->route(frame(u"session/jobs"_s, obj({{u"sessionId"_s, u"s1"_s}, {u"jobs"_s, arr({})}})));
        QVERIFY(model->jobs().empty());

        // Queue: items become pending messages; a frame without items empties them.
        const JSONValue item =
            obj({{u"id"_s, u"m1"_s},
                 {u"message"_s, obj({{u"content"_s, arr({obj({{u"type"_s, u"text"_s}, {u"text"_s, u"later"_s}})})}})}});
        // The single queued item becomes one pending message.
        store->route(frame(u"session/queue"_s, obj({{u"sessionId"_s, u"s1"_s}, {u"items"_s, arr({item})}})));
        QCOMPARE(model->pendingMessages().size(), size_t(1));
        // A queue frame for another session leaves s1's pending message in place.
        store->route(frame(u"session/queue"_s, obj({{u"sessionId"_s, u"other"_s}})));
        QCOMPARE(model->pendingMessages().size(), size_t(1));
        // No items member counts as an empty queue and clears s1's pending messages.
        store->route(frame(u"session/queue"_s, obj({{u"sessionId"_s, u"s1"_s}})));
        QVERIFY(model->pendingMessages().empty());

        // Projection: without "value" it is applied as null.
        store->route(frame(u"session/projection"_s,
                           obj({{u"sessionId"_s, u"s1"_s}, {u"key"_s, u"title"_s}, {u"value"_s, u"Renamed"_s}})));
        // The title is applied after a later turn, so the test polls for it for up to 5 s.
        QTRY_COMPARE_WITH_TIMEOUT(model->title(), std::optional(u"Renamed"_s), 5000);
        // The missing value is applied as null, so the title goes from "Renamed" back to unset.
        store->route(frame(u"session/projection"_s, obj({{u"sessionId"_s, u"s1"_s}, {u"key"_s, u"title"_s}})));
        QTRY_COMPARE_WITH_TIMEOUT(model->title(), std::nullopt, 5000);
        // A numeric key is not applied, so the title stays unset despite the value "x".
        store->route(
            frame(u"session/projection"_s, obj({{u"sessionId"_s, u"s1"_s}, {u"key"_s, 3}, {u"value"_s, u"x"_s}})));
        QCOMPARE(model->title(), std::nullopt);

        // Live event: admitted to the open session; unknown sessions get no model.
        const qint64 before = model->transcriptRevision();
        const JSONValue event =
            obj({{u"type"_s, u"user/message"_s},
                 {u"seq"_s, 1},
                 {u"time"_s, 1.0},
                 {u"data"_s, obj({{u"content"_s, arr({obj({{u"type"_s, u"text"_s}, {u"text"_s, u"hello"_s}})})}})}});
        // An event for a session with no open model is not stored, and no model is created for it.
        store->route(frame(u"session/event"_s, obj({{u"sessionId"_s, u"unknown"_s}, {u"event"_s, event}})));
        QVERIFY(!store->selection()->sessionModel(u"unknown"_s));
        // An event that is a string is dropped; the valid event after it is what raises the
        // revision.
        store->route(frame(u"session/event"_s, obj({{u"sessionId"_s, u"s1"_s}, {u"event"_s, u"garbage"_s}})));
        store->route(frame(u"session/event"_s, obj({{u"sessionId"_s, u"s1"_s}, {u"event"_s, event}})));
        // The revision rises after a later turn, and the single live entry shows that the string
        // event added nothing.
        QTRY_VERIFY_WITH_TIMEOUT(model->transcriptRevision() > before, 5000);
        QVERIFY(!model->liveEntries().empty());
        QCOMPARE(model->liveEntries().size(), size_t(1));

        // Running status: the row and the model; "running" given as 1 changes nothing.
        store->route(frame(u"host/session-status"_s, obj({{u"sessionId"_s, u"s1"_s}, {u"running"_s, 1}})));
        // Only a JSON bool is read: the number 1 leaves both the model and the session row not
        // running.
        QCOMPARE(model->running(), false);
        // s1 is the only session in the list, so its row is the front one.
        QCOMPARE(store->sessions()->sessions().front().running, false);
        store->route(frame(u"host/session-status"_s, obj({{u"sessionId"_s, u"s1"_s}, {u"running"_s, true}})));
        QCOMPARE(model->running(), true);
        QCOMPARE(store->sessions()->sessions().front().running, true);
        // Nor does a frame that does not say, while the session runs.
        for (const JSONValue &running : {JSONValue(), JSONValue(0), JSONValue(u"false"_s)}) {
            JSONValue::Members members{{u"sessionId"_s, u"s1"_s}};
            if (!running.isNull())
                members.emplace_back(u"running"_s, running);
            // Each of the three frames reaches the router while s1 is running and must leave that
            // flag set.
            store->route(frame(u"host/session-status"_s, JSONValue::object(std::move(members))));
            QCOMPARE(model->running(), true);
            QCOMPARE(store->sessions()->sessions().front().running, true);
        }
    }

    // Each list-change frame starts a full refresh of its own, then the highlighted
    // session's subagent tree; a refresh is started on a later turn, not inside the frame.
    // clang-format off
    void listChangeFramesRefresh_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("arrayPayload");
        // Each list-change method gets two rows, one with an empty object and one with an array
        // payload, which is not treated as malformed.
        for (const QString &method : sim::SimWorld::listChangeMethods()) {
            QTest::newRow(qPrintable(method)) << method << false;
            QTest::newRow(qPrintable(method + u" (array payload)"_s)) << method << true;
        }
    }
    // clang-format on

    void listChangeFramesRefresh()
    {
        QFETCH(QString, method);
        QFETCH(bool, arrayPayload);
        StoreHarness h;
        AppModel *store = connectedWithSession(h);
        // The one subagent.list so far comes from the first load for the selected s1, and serves
        // as the baseline for the count of 3 below.
        QTRY_COMPARE_WITH_TIMEOUT(h.requestCount(u"subagent.list"_s), 1, 20000);
        // s2 is added after the first load, so it can appear only through a refresh started by a
        // frame.
        h.world.addSession(session(u"s2"_s, 5));
        const int lists = h.requestCount(u"session.list"_s);
        // Two frames are routed back to back, and each must start its own refresh.
        store->route(frame(method, arrayPayload ? arr({}) : JSONValue::emptyObject()));
        store->route(frame(method, JSONValue::emptyObject()));
        // Right after route() returns the list still holds only s1, so no refresh ran inside the
        // frame.
        QCOMPARE(sessionIds(*store), QStringList{u"s1"_s}); // nothing ran inside route()
        // Two more session.list requests, one per frame: the refreshes are not merged into one.
        QTRY_COMPARE_WITH_TIMEOUT(h.requestCount(u"session.list"_s), lists + 2, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(sessionIds(*store), (QStringList{u"s1"_s, u"s2"_s}), 20000);
        // Three subagent.list requests in all: the first load's plus one after each refresh, all
        // for the highlighted s1.
        QTRY_COMPARE_WITH_TIMEOUT(h.requestCount(u"subagent.list"_s), 3, 20000);
        for (const sim::LoggedRequest &r : h.host.requests(u"subagent.list"_s))
            QCOMPARE(r.payload.find(u"parentSessionId")->string(), std::optional(u"s1"_s));
    }

    // clang-format off
    void remoteEvents_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<bool>("reloads");
        // Four exact event names start a plugin inventory reload; a name that only shares the
        // prefix, or an unrelated one, does not.
        QTest::newRow("request-run") << u"talvor/request-run"_s << true;
        QTest::newRow("request-run-resolved") << u"talvor/request-run-resolved"_s << true;
        QTest::newRow("dynamic-package") << u"talvor/dynamic-package"_s << true;
        QTest::newRow("dynamic-retract") << u"talvor/dynamic-retract"_s << true;
        QTest::newRow("other talvor event") << u"talvor/dynamic-packages"_s << false;
        QTest::newRow("unrelated") << u"git/changed"_s << false;
    }
    // clang-format on

    void remoteEvents()
    {
        QFETCH(QString, event);
        QFETCH(bool, reloads);
        StoreHarness h;
        AppModel *store = h.connected();
        // Baseline for the check that a reloading event sends exactly one more inventory request.
        const int before = h.requestCount(u"pluginInventory/list"_s);
        store->route(frame(u"host/remote-event"_s, obj({{u"event"_s, event}})));
        // An event name given as a number starts nothing.
        store->route(frame(u"host/remote-event"_s, obj({{u"event"_s, 5}})));
        QCOMPARE(store->plugins()->pluginInventoryLoading(), false); // nothing starts inside route()
        // Zero-delay timers fire in the order they were started: by this one, a reload
        // that the frame started is under way.
        bool fired = false;
        bool loadingAfterTurn = false;
        // This timer is started after both frames were routed, so a reload they started is already
        // loading when it fires.
        QTimer::singleShot(0, store, [&] {
            fired = true;
            loadingAfterTurn = store->plugins()->pluginInventoryLoading();
        });
        QTRY_VERIFY_WITH_TIMEOUT(fired, 5000);
        QCOMPARE(loadingAfterTurn, reloads);
        // Waits for any reload to finish before its requests are counted.
        QTRY_VERIFY_WITH_TIMEOUT(!store->plugins()->pluginInventoryLoading(), 20000);
        // Reloading events add exactly one request; other events add none.
        QCOMPARE(h.requestCount(u"pluginInventory/list"_s), before + (reloads ? 1 : 0));
    }

    // A status frame for a session listed under two parents refreshes both parents' lists.
    void sessionStatusRefreshesParentsOfChild()
    {
        StoreHarness h;
        h.world.addSession(session(u"p1"_s, 1));
        h.world.addSession(session(u"p2"_s, 2));
        // One child entry with id "kid" is listed under both p1 and p2.
        sim::SimWorld::SubagentEntry child;
        child.id = u"kid"_s;
        h.world.setSubagents(u"p1"_s, {child});
        h.world.setSubagents(u"p2"_s, {child});
        AppModel *store = h.connected();
        // Loads p1's subagent tree directly, since only p2's tree comes through the selection.
        waitFor(store->sessions()->refreshSubagentTree(u"p1"_s, 0));
        QTRY_VERIFY_WITH_TIMEOUT(store->sessions()->subagentsByParent().contains(u"p2"_s), 20000); // the selection's
        // Drops the requests of the loads so far, so the counts below see only what the status
        // frame starts.
        h.host.clearRequests();
        store->route(frame(u"host/session-status"_s, obj({{u"sessionId"_s, u"kid"_s}, {u"running"_s, true}})));
        // Nothing is requested inside route(); the refreshes come on a later turn.
        QCOMPARE(h.requestCount(u"subagent.list"_s), 0);
        QTRY_COMPARE_WITH_TIMEOUT(h.requestCount(u"subagent.list"_s), 2, 20000);
        QStringList parents;
        for (const sim::LoggedRequest &r : h.host.requests(u"subagent.list"_s))
            parents.append(r.payload.find(u"parentSessionId")->string().value_or(QString()));
        // The two refreshes may be sent in either order, so the parents are sorted before
        // comparing.
        parents.sort();
        QCOMPARE(parents, (QStringList{u"p1"_s, u"p2"_s}));
    }

    // Frames pushed by the simulated host travel both streams to the router.
    void framesArriveOverTheStreams()
    {
        StoreHarness h;
        AppModel *store = h.connected();
        // Frames are pushed only after both streams are up, so none of them is lost before a
        // stream exists.
        h.waitForStreams();
        h.world.pushApprovalRequested(u"r1"_s, obj({{u"approvalId"_s, u"ap"_s}, {u"sessionId"_s, u"s"_s}}));
        h.world.pushQuestionRequested(u"r2"_s, obj({{u"questions"_s,
                                                     arr({obj({{u"id"_s, u"q"_s}, {u"question"_s, u"?"_s}})})}}));
        h.world.pushAgentError(obj({{u"message"_s, u"boom"_s}}));
        // Each frame travels a stream before it is routed, so every effect is awaited rather than
        // checked at once.
        QTRY_COMPARE_WITH_TIMEOUT(store->interactions()->pendingApprovals().size(), size_t(1), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(store->interactions()->pendingQuestions().size(), size_t(1), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(store->errors()->transientError(), std::optional(u"boom"_s), 20000);
        // The resolutions also come over the streams and name the same session and approval id and
        // the same rpc id as the requests.
        h.world.pushApprovalResolved(u"s"_s, u"ap"_s);
        h.world.pushQuestionResolved(u"r2"_s);
        QTRY_VERIFY_WITH_TIMEOUT(store->interactions()->pendingApprovals().empty()
                                     && store->interactions()->pendingQuestions().empty(),
                                 20000);
        // Dismissing the agent error clears it at once, with no frame involved.
        store->errors()->dismissTransientError();
        QCOMPARE(store->errors()->transientError(), std::nullopt);
    }
};

// Runs the tests under a non-GUI application object, which still runs the event loop that the
// zero-delay timers and QTRY waits rely on.
QTEST_GUILESS_MAIN(AppRouterTest)
#include "tst_approuter.moc"
