/*
 * Checks that TranscriptFold::fold turns session events into the right FoldState. Events come from
 * JSON arrays through foldJson, or from helpers such as makeEvent, textDelta, toolCall, toolResult
 * and turnEnd. Results are compared either as the full dumpState text or by reading items
 * directly. Each case starts from an empty or hand-built FoldState and folds its events in order,
 * so every event sees what the earlier ones left. Expected dumps begin with lastSeq and the seen
 * seqs, then list one item per line in item order.
 */
#include "FoldTestSupport.h"

#include <QTest>

using namespace nbd;
using namespace nbd::test;
using namespace Qt::StringLiterals;

// QTest runs each private slot as a test, and a slot named X_data supplies the rows for slot X.
// Column names and types must match between the two.
class TestTranscriptFold : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void eventFold_data();
    void eventFold();
    void turnEndReason_data();
    void turnEndReason();
    void compactionSummary_data();
    void compactionSummary();
    // These last three slots build or inspect FoldState by hand rather than checking one JSON row
    // at a time.
    void duplicateRowsFollowLookupRules();
    void rowsAppendedOutsideTheFoldAreFound();
    void rowIds();
};

// clang-format off
void TestTranscriptFold::eventFold_data()
{
    // A raw JSON array of event objects. It is folded in array order, not seq order.
    QTest::addColumn<QByteArray>("events");
    // The whole dumpState text, so any extra item or seen seq makes the row fail.
    QTest::addColumn<QString>("expected");

    // A complete goal object shared by the goal rows. It is spliced into raw JSON by QByteArray
    // concatenation, so it must stay a valid object literal.
    const QByteArray goal =
        R"({"id":"g1","revision":2,"objective":"ship","phase":"active","blockedReason":{"code":"c","message":"m"},"maxGoalRounds":3})";

    // Seq 0 is a real seq: it sets lastSeq and appears in the seen list.
    QTest::newRow("seq 0 folds") << R"([{"type":"turn/start","seq":0,"data":{"turn":1}}])"_ba
                                 << u"lastSeq 0 seen [0]\nturn 1 running"_s;
    // The second seq 3 and seq 5 are dropped, so the text stays "hi" and the turn stays 1, not 9.
    // LastSeq stays 5 even though seq 3 arrived after it. Items keep arrival order, so the turn is
    // listed before the user message.
    QTest::newRow("duplicate changes nothing, not even lastSeq")
        << R"([{"type":"turn/start","seq":5,"data":{"turn":1}},
               {"type":"user/message","seq":3,"data":{"content":[{"type":"text","text":"hi"}]}},
               {"type":"user/message","seq":3,"data":{"content":[{"type":"text","text":"again"}]}},
               {"type":"turn/start","seq":5,"data":{"turn":9}}])"_ba
        << u"lastSeq 5 seen [3,5]\nturn 1 running\nuser u-3 seq 3 \"hi\""_s;
    // An object surfaceOp with op "replace" marks seq 7 as seen without adding an item. The plain
    // seq 7 that follows is then a duplicate, so no user row appears at all.
    QTest::newRow("surface replace still counts as seen")
        << R"([{"type":"user/message","seq":7,"surfaceOp":{"op":"replace"},"data":{"content":[{"type":"text","text":"x"}]}},
               {"type":"user/message","seq":7,"data":{"content":[{"type":"text","text":"y"}]}}])"_ba
        << u"lastSeq 7 seen [7]"_s;
    // Only the object form with op "replace" suppresses folding. Op "append" and the bare string
    // "replace" both fold normally, and the adjacent seqs 2 and 3 print as the range [2-3].
    QTest::newRow("other surface op folds")
        << R"([{"type":"user/message","seq":2,"surfaceOp":{"op":"append"},"data":{"content":[{"type":"text","text":"x"}]}},
               {"type":"user/message","seq":3,"surfaceOp":"replace","data":{"content":[{"type":"text","text":"y"}]}}])"_ba
        << u"lastSeq 3 seen [2-3]\nuser u-2 seq 2 \"x\"\nuser u-3 seq 3 \"y\""_s;
    // An unknown type becomes a notice whose id is "n-" plus the seq, and its text names the type.
    QTest::newRow("unknown type becomes a notice")
        << R"([{"type":"mystery/thing","seq":4,"data":1}])"_ba
        << u"lastSeq 4 seen [4]\nnotice n-4 seq 4 questionmark.diamond neutral x1 \"未知事件类型：mystery/thing\""_s;
    // With ignorable true, an unknown type only records its seq.
    QTest::newRow("unknown ignorable leaves only its seq")
        << R"([{"type":"mystery/thing","seq":4,"data":{},"ignorable":true}])"_ba << u"lastSeq 4 seen [4]"_s;
    // Type matching is case-sensitive, so "Turn/Start" is unknown. An explicit ignorable false
    // behaves like an absent flag.
    QTest::newRow("unknown ignorable false is a notice")
        << R"([{"type":"Turn/Start","seq":1,"data":{"turn":1},"ignorable":false}])"_ba
        << u"lastSeq 1 seen [1]\nnotice n-1 seq 1 questionmark.diamond neutral x1 \"未知事件类型：Turn/Start\""_s;
    // These known types only record their seqs and add no item.
    QTest::newRow("bookkeeping events change nothing")
        << R"([{"type":"approval/asked","seq":1,"data":{"turn":1}},{"type":"hook/result","seq":2,"data":{}},
               {"type":"step/end","seq":3,"data":{"turn":1,"step":1}},{"type":"web/nimbrel-search-llm-request","seq":4,"data":{}}])"_ba
        << u"lastSeq 4 seen [1-4]"_s;
    QTest::newRow("turn start empties todos even for an existing turn")
        << R"([{"type":"turn/start","seq":1,"data":{"turn":2}},
               {"type":"todo/write","seq":2,"data":{"todos":[{"content":"a","status":"pending"}]}},
               {"type":"turn/start","seq":3,"data":{"turn":2}}])"_ba
        << u"lastSeq 3 seen [1-3]\nturn 2 running"_s;
    QTest::newRow("turn start without integer turn keeps todos")
        << R"([{"type":"todo/write","seq":1,"data":{"todos":[{"content":"a","status":"pending"}]}},
               {"type":"turn/start","seq":2,"data":{"turn":"2"}},{"type":"turn/start","seq":3,"data":{"turn":2.5}},
               {"type":"turn/start","seq":4,"data":[2]}])"_ba
        << u"lastSeq 4 seen [1-4]\ntodos a:pending"_s;
    // Step/start creates turn 1 on demand and keeps steps sorted by number: arrival order 3,1,2
    // prints as 1,2,3. The repeated step 1 and the event without a step number add nothing.
    QTest::newRow("step start creates turn and sorted steps")
        << R"([{"type":"step/start","seq":1,"data":{"turn":1,"step":3}},{"type":"step/start","seq":2,"data":{"turn":1,"step":1}},
               {"type":"step/start","seq":3,"data":{"turn":1,"step":2}},{"type":"step/start","seq":4,"data":{"turn":1,"step":1}},
               {"type":"step/start","seq":5,"data":{"turn":1}}])"_ba
        << u"lastSeq 5 seen [1-5]\nturn 1 running\n  step 1\n  step 2\n  step 3"_s;
    // A turn/end for an unknown turn appends a finished turn after the existing items. With no
    // reason given, the turn ends as unknown.
    QTest::newRow("turn end for a turn never started")
        << R"([{"type":"user/message","seq":1,"data":{"content":[{"type":"text","text":"go"}]}},
               {"type":"turn/end","seq":2,"data":{"turn":4}}])"_ba
        << u"lastSeq 2 seen [1-2]\nuser u-1 seq 1 \"go\"\nturn 4 finished unknown"_s;
    // Seq 3 finishes turn 1 again, so max-tokens replaces completed. Seq 4 names the turn as the
    // string "1", so its error reason is ignored.
    QTest::newRow("turn end finishes again with the new reason")
        << R"([{"type":"turn/start","seq":1,"data":{"turn":1}},{"type":"turn/end","seq":2,"data":{"turn":1,"reason":{"kind":"completed"}}},
               {"type":"turn/end","seq":3,"data":{"turn":1,"reason":{"kind":"max-tokens"}}},
               {"type":"turn/end","seq":4,"data":{"turn":"1","reason":{"kind":"error"}}}])"_ba
        << u"lastSeq 4 seen [1-4]\nturn 1 finished maxTokens"_s;
    // Only objects with both a string content and a string status are kept. "b" lacks a status, 5
    // is not an object, and content 7 is not a string.
    QTest::newRow("todo write keeps only complete elements")
        << R"([{"type":"todo/write","seq":1,"data":{"todos":[{"content":"a","status":"pending"},{"content":"b"},5,
               {"content":"c","status":"in_progress"},{"content":7,"status":"completed"}]}}])"_ba
        << u"lastSeq 1 seen [1]\ntodos a:pending,c:in_progress"_s;
    QTest::newRow("todo write without a list empties")
        << R"([{"type":"todo/write","seq":1,"data":{"todos":[{"content":"a","status":"pending"}]}},
               {"type":"todo/write","seq":2,"data":{"todos":{"content":"b","status":"pending"}}}])"_ba
        << u"lastSeq 2 seen [1-2]"_s;
    // RoundsStarted, createdAt and updatedAt are read from data beside the goal, not from inside
    // it. The blocked message prints as blocked="m".
    QTest::newRow("goal change sets the goal")
        << R"([{"type":"goal/change","seq":1,"data":{"kind":"goal/change","op":"set","goal":)"_ba + goal
               + R"(,"roundsStarted":2,"createdAt":1.5,"updatedAt":2.5}}])"_ba
        << u"lastSeq 1 seen [1]\ngoal g1 r2 \"ship\" active blocked=\"m\" max=3 rounds=2 created=1.5 updated=2.5"_s;
    QTest::newRow("goal change clear")
        << R"([{"type":"goal/change","seq":1,"data":{"kind":"goal/change","op":"set","goal":)"_ba + goal
               + R"(}},{"type":"goal/change","seq":2,"data":{"kind":"goal/change","op":"clear"}}])"_ba
        << u"lastSeq 2 seen [1-2]"_s;
    // None of the later events can be read: g2 has no phase, seq 3 has the wrong kind, seq 4 has a
    // non-string op, and g3 differs with revision 1.5 and phase "p". Rounds and times print 0
    // because seq 1 carried none of them.
    QTest::newRow("goal change that cannot be read keeps the goal")
        << R"([{"type":"goal/change","seq":1,"data":{"kind":"goal/change","op":"set","goal":)"_ba + goal + R"(}},
               {"type":"goal/change","seq":2,"data":{"kind":"goal/change","op":"set","goal":{"id":"g2","revision":1,"objective":"x"}}},
               {"type":"goal/change","seq":3,"data":{"kind":"goal/other","op":"clear"}},
               {"type":"goal/change","seq":4,"data":{"kind":"goal/change","op":3}},
               {"type":"goal/change","seq":5,"data":{"kind":"goal/change","op":"set","goal":{"id":"g3","revision":1.5,"objective":"x","phase":"p"}}}])"_ba
        << u"lastSeq 5 seen [1-5]\ngoal g1 r2 \"ship\" active blocked=\"m\" max=3 rounds=0 created=0 updated=0"_s;
    // A non-string message falls back to the code. The string "2" for roundsStarted reads as 0,
    // and an absent maxGoalRounds prints as "-".
    QTest::newRow("goal blocked reason falls back to code")
        << R"([{"type":"goal/change","seq":1,"data":{"kind":"goal/change","op":"set","roundsStarted":"2","goal":{"id":"a","revision":1,"objective":"o","phase":"blocked","blockedReason":{"code":"quota","message":4}}}}])"_ba
        << u"lastSeq 1 seen [1]\ngoal a r1 \"o\" blocked blocked=\"quota\" max=- rounds=0 created=0 updated=0"_s;
    // Both a string blockedReason and a string maxGoalRounds read as absent.
    QTest::newRow("goal blocked reason as a plain string is absent")
        << R"([{"type":"goal/change","seq":2,"data":{"kind":"goal/change","op":"set","goal":{"id":"a","revision":2,"objective":"o","phase":"blocked","blockedReason":"why","maxGoalRounds":"3"}}}])"_ba
        << u"lastSeq 2 seen [2]\ngoal a r2 \"o\" blocked blocked=- max=- rounds=0 created=0 updated=0"_s;
    // Both the number 5 and a missing title keep "A".
    QTest::newRow("title: a non-string keeps the old one")
        << R"([{"type":"session/title","seq":1,"data":{"title":"A"}},{"type":"session/title","seq":2,"data":{"title":5}},
               {"type":"session/title","seq":3,"data":{}}])"_ba
        << u"lastSeq 3 seen [1-3]\ntitle \"A\""_s;
    // After seq 2 the plan is on with an off request pending. A non-bool active then turns the
    // plan off and also clears the pending request, so no plan line is printed.
    QTest::newRow("plan mode with a non-bool active turns plan off")
        << R"([{"type":"plan/mode","seq":1,"data":{"active":true}},{"type":"command/run","seq":2,"data":{"name":"plan","args":"off"}},
               {"type":"plan/mode","seq":3,"data":{"active":"yes"}}])"_ba
        << u"lastSeq 3 seen [1-3]"_s;
    // Args are trimmed before comparing, and asking for off while already off does not make a
    // request pending.
    QTest::newRow("plan request: padded off while off is not pending")
        << R"([{"type":"command/run","seq":1,"data":{"name":"plan","args":" off\n"}}])"_ba << u"lastSeq 1 seen [1]"_s;
    // Non-string args while off count as a request that differs from the current state, so it
    // becomes pending.
    QTest::newRow("plan request without args while off is pending")
        << R"([{"type":"command/run","seq":1,"data":{"name":"plan","args":7}}])"_ba
        << u"lastSeq 1 seen [1]\nplan active=false pending=true"_s;
    // The trimmed "\toff " differs from active true, so the request becomes pending. A command
    // named other than "plan" is ignored even with plan-like args.
    QTest::newRow("plan request off while on is pending; other commands change nothing")
        << R"([{"type":"plan/mode","seq":1,"data":{"active":true}},{"type":"command/run","seq":2,"data":{"name":"plan","args":"\toff "}},
               {"type":"command/run","seq":3,"data":{"name":"compact","args":"on"}}])"_ba
        << u"lastSeq 3 seen [1-3]\nplan active=true pending=true"_s;
    // A request for the state already in effect clears the pending flag.
    QTest::newRow("plan request on while on clears pending")
        << R"([{"type":"plan/mode","seq":1,"data":{"active":true}},{"type":"command/run","seq":2,"data":{"name":"plan","args":"off"}},
               {"type":"command/run","seq":3,"data":{"name":"plan","args":"on"}}])"_ba
        << u"lastSeq 3 seen [1-3]\nplan active=true pending=false"_s;
    // A missing member clears its field, so the permission preset disappears. The seq 6 descriptor
    // replaces the mode with readonly even though its label is not a string.
    QTest::newRow("presets and descriptors set, and clear on a missing member")
        << R"([{"type":"permission/preset","seq":1,"data":{"preset":"auto"}},{"type":"sandbox/mode","seq":2,"data":{"mode":"strict"}},
               {"type":"agent-preset/selected","seq":3,"data":{"agentPreset":"coder"}},
               {"type":"subagent/descriptor","seq":4,"data":{"mode":"continuable","label":"helper"}},
               {"type":"permission/preset","seq":5,"data":{}},{"type":"subagent/descriptor","seq":6,"data":{"mode":"readonly","label":3}}])"_ba
        << u"lastSeq 6 seen [1-6]\nsandboxMode \"strict\"\nagentPreset \"coder\"\nsubagentMode \"readonly\""_s;
    // Detail parts are joined by " · ". The message count is end − start = 40 − 12 = 28, then the
    // token count, then the text parts joined by newlines with the image part skipped.
    QTest::newRow("compaction notice with all detail parts")
        << R"([{"type":"compaction/summary","seq":9,"data":{"range":{"start":12,"end":40},"shadowedTokenCount":5000,
               "summary":[{"type":"text","text":"short"},{"type":"image"},{"type":"text","text":"two"}]}}])"_ba
        << u"lastSeq 9 seen [9]\nnotice n-9 seq 9 scissors info x1 \"上下文压缩检查点\" detail=\"隐藏了约 28 条历史消息 · 约 5000 tokens · 摘要：short\\ntwo\""_s;
    // A reversed range gives no count, zero tokens are left out, and a non-array summary adds
    // nothing, so the notice has no detail at all.
    QTest::newRow("compaction notice without detail")
        << R"([{"type":"compaction/summary","seq":9,"data":{"range":{"start":40,"end":12},"shadowedTokenCount":0,"summary":"text"}}])"_ba
        << u"lastSeq 9 seen [9]\nnotice n-9 seq 9 scissors info x1 \"上下文压缩检查点\""_s;
    // A missing start counts as 0, giving 3 − 0 = 3. A fractional token count is left out.
    QTest::newRow("compaction range with missing members counts from 0")
        << R"([{"type":"compaction/summary","seq":1,"data":{"range":{"end":3},"shadowedTokenCount":1.5}}])"_ba
        << u"lastSeq 1 seen [1]\nnotice n-1 seq 1 scissors info x1 \"上下文压缩检查点\" detail=\"隐藏了约 3 条历史消息\""_s;
    // End − start is about 1.8e19, which exceeds qint64, so the count part is dropped while the
    // token part stays.
    QTest::newRow("compaction range too long for 64 bits is left out")
        << R"([{"type":"compaction/summary","seq":1,"data":{"range":{"start":-9223372036854775808,"end":9000000000000000000},"shadowedTokenCount":7}}])"_ba
        << u"lastSeq 1 seen [1]\nnotice n-1 seq 1 scissors info x1 \"上下文压缩检查点\" detail=\"约 7 tokens\""_s;
}
// clang-format on

void TestTranscriptFold::eventFold()
{
    QFETCH(QByteArray, events);
    QFETCH(QString, expected);
    // FoldJson folds the whole array into a fresh state before it is dumped.
    QCOMPARE(dumpState(foldJson(events)), expected);
}

// clang-format off
void TestTranscriptFold::turnEndReason_data()
{
    // The raw JSON for the reason member. An empty array means the member is left out entirely.
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QString>("label");

    // Stores the enum as int so the body can compare it as a plain int column.
    const auto row = [](const char *name, const char *json, TurnEndReason r, const QString &label) {
        QTest::newRow(name) << QByteArray(json) << int(r) << label;
    };
    row("completed", R"({"kind":"completed"})", TurnEndReason::completed, u"已完成"_s);
    row("aborted", R"({"kind":"aborted"})", TurnEndReason::aborted, u"已中止"_s);
    row("blocked", R"({"kind":"blocked"})", TurnEndReason::blocked, u"受阻"_s);
    row("error", R"({"kind":"error","message":"x"})", TurnEndReason::error, u"出错"_s);
    row("max-tokens", R"({"kind":"max-tokens"})", TurnEndReason::maxTokens, u"达到 token 上限"_s);
    row("interrupted", R"({"kind":"interrupted"})", TurnEndReason::interrupted, u"已中断"_s);
    // Kinds must match the hyphenated wire form exactly, so camelCase "maxTokens" is unknown.
    row("other word", R"({"kind":"maxTokens"})", TurnEndReason::unknown, u"未知原因"_s);
    row("kind not a string", R"({"kind":1})", TurnEndReason::unknown, u"未知原因"_s);
    row("no kind", R"({})", TurnEndReason::unknown, u"未知原因"_s);
    // The reason must be an object. A string, null or missing reason all end as unknown.
    row("reason a string", R"("completed")", TurnEndReason::unknown, u"未知原因"_s);
    row("reason null", R"(null)", TurnEndReason::unknown, u"未知原因"_s);
    row("no reason", "", TurnEndReason::unknown, u"未知原因"_s);
}
// clang-format on

void TestTranscriptFold::turnEndReason()
{
    QFETCH(QByteArray, reason);
    QFETCH(int, expected);
    QFETCH(QString, label);

    // Turn 3 has not started, so turn/end creates the only item in the state.
    JSONValue data = obj({{u"turn"_s, JSONValue(3)}});
    // Skipping the member here differs from the "reason null" row, which sets an explicit JSON
    // null.
    if (!reason.isEmpty())
        data = data.with(u"reason"_s, parseJSON(reason));
    FoldState state;
    TranscriptFold::fold(makeEvent(u"turn/end"_s, 1, data), std::nullopt, state);
    QCOMPARE(state.items.size(), size_t(1));
    // std::get throws std::bad_variant_access if the item is not a TurnItem, which fails the test.
    const auto &turn = std::get<TurnItem>(state.items[0]);
    QVERIFY(turn.status.isFinished());
    // The endReason optional is dereferenced only after isFinished has passed.
    QCOMPARE(int(*turn.status.endReason()), expected);
    // The name must be qualified because the local QString label hides the function.
    QCOMPARE(nbd::label(*turn.status.endReason()), label);
}

// clang-format off
void TestTranscriptFold::compactionSummary_data()
{
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("expectedDetail");

    const QString e = u"e\u0301"_s; // one character, two UTF-16 units
    const QString family = u"\U0001F468\u200D\U0001F469\u200D\U0001F467"_s; // one character, eight units
    // The cut is at 240 grapheme clusters, so 239 characters are kept whole with no ellipsis.
    QTest::newRow("239 characters, no ellipsis") << QString(239, u'a') << u"摘要："_s + QString(239, u'a');
    // The ellipsis is added once the length reaches 240, even when nothing is removed.
    QTest::newRow("exactly 240 characters ends with an ellipsis") << QString(240, u'a') << u"摘要："_s + QString(240, u'a') + u"…"_s;
    QTest::newRow("longer summary is cut at 240") << QString(300, u'b') << u"摘要："_s + QString(240, u'b') + u"…"_s;
    // 241 clusters of two units each make 482 units. The cut keeps 240 clusters, which is 480
    // units.
    QTest::newRow("combining marks count once") << e.repeated(241) << u"摘要："_s + e.repeated(240) + u"…"_s;
    // 239 families plus "xyz" make 242 clusters. The first 240 are the 239 families and "x", then
    // the ellipsis.
    QTest::newRow("joined emoji count once") << family.repeated(239) + u"xyz"_s
                                             << u"摘要："_s + family.repeated(239) + u"x…"_s;
    // An empty summary adds no part, so the detail is absent rather than empty.
    QTest::newRow("empty summary leaves no part") << QString() << QString();
}
// clang-format on

void TestTranscriptFold::compactionSummary()
{
    QFETCH(QString, summary);
    QFETCH(QString, expectedDetail);

    // The data has no range or token count, so the summary part is the whole detail.
    const JSONValue data = obj({{u"summary"_s, JSONValue::array({textPart(summary)})}});
    FoldState state;
    TranscriptFold::fold(makeEvent(u"compaction/summary"_s, 2, data), std::nullopt, state);
    const auto &notice = std::get<NoticeItem>(state.items.at(0));
    QCOMPARE(notice.detail.value_or(QString()), expectedDetail);
    // Together with the line above, this tells an absent detail apart from an empty one.
    QCOMPARE(notice.detail.has_value(), !expectedDetail.isEmpty());
}

// When rows repeat a number (a state built elsewhere), the turn is the last row with it,
// the step and block the first with theirs.
void TestTranscriptFold::duplicateRowsFollowLookupRules()
{
    // Every block shares index 0 and seq 1, so the lookups below can only tell blocks apart by
    // position.
    const auto block = [](qint64 index, const QString &text) {
        BlockItem b;
        b.index = index;
        b.seq = 1;
        b.text = text;
        return b;
    };
    FoldState state;
    state.items.push_back(TurnItem{1, {StepItem{1, {block(0, u"a"_s)}}}, TurnStatus::running()});
    // A second turn-1 row with two step-1 rows. Its first step holds two index-0 blocks.
    state.items.push_back(TurnItem{1,
                                   {StepItem{1, {block(0, u"b"_s), block(0, u"c"_s)}}, StepItem{1, {block(0, u"d"_s)}}},
                                   TurnStatus::running()});
    // A trailing non-turn item shows that lookups skip other kinds of item.
    state.items.push_back(UserMessageItem{u"u"_s, 2, u"hi"_s, {}, u"user"_s});

    // Arguments are seq, turn, step, block index and text. The delta goes to the last turn-1 row,
    // its first step 1 and its first index-0 block, turning "b" into "b+". The block keeps its own
    // seq 1.
    TranscriptFold::fold(textDelta(10, 1, 1, 0, u"+"_s), std::nullopt, state);
    // Only that last turn-1 row is finished; the first stays running.
    TranscriptFold::fold(turnEnd(11, 1, u"completed"_s), std::nullopt, state);
    // The seen list holds only the folded seqs 10 and 11, not the seqs of the hand-added rows.
    QCOMPARE(dumpState(state),
             u"lastSeq 11 seen [10-11]\n"
             "turn 1 running\n  step 1\n    text #0 seq 1 \"a\"\n"
             "turn 1 finished completed\n  step 1\n    text #0 seq 1 \"b+\"\n    text #0 seq 1 \"c\"\n"
             "  step 1\n    text #0 seq 1 \"d\"\n"
             "user u seq 2 \"hi\""_s);

    // Steps that repeat a number each keep their own calls: a result finds the one it names.
    const auto call = [&](const QString &id) {
        BlockItem b = block(0, {});
        b.kind = BlockKind::toolCall;
        b.toolCallId = id;
        return b;
    };
    FoldState twice;
    twice.items.push_back(
        TurnItem{1, {StepItem{1, {call(u"x"_s)}}, StepItem{1, {call(u"y"_s)}}}, TurnStatus::running()});
    // The call "y" sits in the second step 1, and the result still finds it. Folding "x"
    // afterwards shows the match goes by call id, not by step order.
    TranscriptFold::fold(toolResult(2, u"y"_s, u"found"_s), std::nullopt, twice);
    TranscriptFold::fold(toolResult(3, u"x"_s, u"also"_s), std::nullopt, twice);
    const auto &steps = std::get<TurnItem>(twice.items.at(0)).steps;
    QCOMPARE(twice.items.size(), size_t(1));
    QCOMPARE(steps.at(0).blocks.at(0).resultText, std::optional<QString>(u"also"_s));
    QCOMPARE(steps.at(1).blocks.at(0).resultText, std::optional<QString>(u"found"_s));
}

// Checks that lookups see rows a copied state gained without folding them, and that copies stay
// independent.
void TestTranscriptFold::rowsAppendedOutsideTheFoldAreFound()
{
    FoldState state;
    TranscriptFold::fold(textDelta(1, 1, 1, 0, u"a"_s), std::nullopt, state);
    // Arguments are seq, turn, step, call id, name and arguments. The call lands as block #1,
    // right after the text.
    TranscriptFold::fold(toolCall(2, 1, 1, u"c1"_s, u"read"_s, u"{}"_s), std::nullopt, state);
    // A copy grows by rows it did not fold itself.
    FoldState copy = state;
    BlockItem call;
    call.index = 0;
    call.kind = BlockKind::toolCall;
    call.seq = 3;
    call.toolCallId = u"c1"_s;
    // A hand-added turn 2 holds a second call with the same id c1.
    copy.items.push_back(TurnItem{2, {StepItem{1, {call}}}, TurnStatus::running()});
    // A hand-added orphan-results notice with count 1 and no payload.
    copy.items.push_back(
        NoticeItem{u"orphan-tool-results-3"_s, u"terminal"_s, u"x"_s, 3, {}, {}, NoticeTint::neutral, 1});

    // The delta finds the hand-added turn 2 and is appended as block #1 after the call.
    TranscriptFold::fold(textDelta(4, 2, 1, 1, u"b"_s), std::nullopt, copy);
    // The result attaches to the turn-2 call; the turn-1 call with the same id keeps no result.
    TranscriptFold::fold(toolResult(5, u"c1"_s, u"out"_s), std::nullopt, copy);
    // No call has id "zz", so the result merges into the existing orphan notice instead of
    // creating a new one. The count goes from 1 to 2 and the detail describes "lost": 1 line and 4
    // characters.
    TranscriptFold::fold(toolResult(6, u"zz"_s, u"lost"_s), std::nullopt, copy);
    QCOMPARE(
        dumpState(copy),
        u"lastSeq 6 seen [1-2,4-6]\n"
        "turn 1 running\n  step 1\n    text #0 seq 1 \"a\"\n    toolCall #1 seq 2 id=c1 name=\"read\" args=\"{}\"\n"
        "turn 2 running\n  step 1\n    toolCall #0 seq 3 id=c1 result=\"out\"\n    text #1 seq 4 \"b\"\n"
        "notice orphan-tool-results-3 seq 3 terminal neutral x2 \"未关联的工具输出\" detail=\"2 项 · 1 行 · 4 字符\" payload=\"lost\""_s);
    // The original is untouched by what happened to the copy.
    QCOMPARE(state.items.size(), size_t(1));
}

void TestTranscriptFold::rowIds()
{
    // Seq 3 is never folded in the copy, which is why the seen list reads [1-2,4-6].
    const FoldState state =
        foldJson(R"([{"type":"user/message","seq":1,"data":{"id":"m-1","content":[{"type":"text","text":"a"}]}},
        {"type":"user/message","seq":2,"data":{"content":[{"type":"text","text":"b"}]}},
        {"type":"turn/start","seq":3,"data":{"turn":12}},{"type":"odd","seq":4,"data":{}},
        {"type":"tool/result","seq":5,"data":{"message":{"content":[{"type":"tool-result","toolCallId":"x"}]}}}])");
    QStringList ids;
    for (const TranscriptItem &item : state.items)
        ids << transcriptItemId(item);
    // An explicit data.id wins. Otherwise user rows use "u-"+seq, turns use "t-"+turn number
    // rather than seq, unknown types use "n-"+seq, and an unmatched tool result uses
    // "orphan-tool-results-"+seq.
    QCOMPARE(ids, QStringList({u"m-1"_s, u"u-2"_s, u"t-12"_s, u"n-4"_s, u"orphan-tool-results-5"_s}));
}

// Runs the tests under a QCoreApplication with no GUI. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestTranscriptFold)
#include "tst_transcriptfold.moc"
