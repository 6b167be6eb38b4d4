/*
 * Tests how TranscriptFold::applyProjection folds keyed projection values into a FoldState, driven
 * by a table of cases. Each row holds a JSON array of [key, value] pairs and the exact text
 * dumpState must print after the pairs are applied, in order, to a fresh state. The rows fix the
 * rules for each key: which malformed values clear a field, which leave the earlier value in
 * place, and which array elements are filtered out. In every row, each key that was applied shows
 * up in projectionKeys, whether or not the fold knows it.
 */
#include "FoldTestSupport.h"

#include <QTest>

using namespace nbd;
using namespace nbd::test;
using namespace Qt::StringLiterals;

class TestProjectionFold : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void projection_data();
    void projection();
};

// Each row applies a list of [key, value] pairs, in order, to a fresh state.
// clang-format off
void TestProjectionFold::projection_data()
{
    // The projections column is raw JSON text, parsed in projection(). The expected column is the
    // whole dump, so a row also fails if the fold sets any field the row does not name.
    QTest::addColumn<QByteArray>("projections");
    QTest::addColumn<QString>("expected");

    const QByteArray goal = R"({"id":"g","revision":1,"objective":"o","phase":"active"})";
    // The option list mixes five kinds of entry: a complete option with a description, one without
    // a description, one without a name, one without a value, and a bare number. The expected dump
    // keeps only the first two, so an option needs both value and name, and description is
    // optional.
    const QByteArray permissions =
        R"({"options":[{"value":"ask","name":"询问","description":"d"},{"value":"auto","name":"自动"},{"value":"x"},{"name":"y"},3],"current":"ask"})";

    QTest::newRow("unknown key is only recorded") << R"([["jobs",[1,2]]])"_ba << u"lastSeq -1 seen []\nprojectionKeys jobs"_s;
    QTest::newRow("title null clears") << R"([["title","A"],["title",null]])"_ba << u"lastSeq -1 seen []\nprojectionKeys title"_s;
    QTest::newRow("title string") << R"([["title","新标题"]])"_ba << u"lastSeq -1 seen []\nprojectionKeys title\ntitle \"新标题\""_s;
    // When uncachedInputTokens is an integer it is reported as in=10, and inputTokens 99 is
    // ignored. Cache and reasoning counts that are missing print as '-'.
    QTest::newRow("uncachedInputTokens wins")
        << R"([["tokenUsage",{"uncachedInputTokens":10,"inputTokens":99,"outputTokens":5}]])"_ba
        << u"lastSeq -1 seen []\nprojectionKeys tokenUsage\nusage in=10 out=5 cacheRead=- cacheWrite=- reasoning=-"_s;
    // The string "10" is not taken as an integer, so the fold falls back to inputTokens and prints
    // in=99.
    QTest::newRow("inputTokens when uncached is not an integer")
        << R"([["tokenUsage",{"uncachedInputTokens":"10","inputTokens":99,"outputTokens":5,"cacheReadTokens":1,"cacheWriteTokens":2,"reasoningTokens":3}]])"_ba
        << u"lastSeq -1 seen []\nprojectionKeys tokenUsage\nusage in=99 out=5 cacheRead=1 cacheWrite=2 reasoning=3"_s;
    // A later usage object that lacks outputTokens removes the earlier valid usage instead of
    // leaving it in place.
    QTest::newRow("usage without outputTokens clears")
        << R"([["tokenUsage",{"inputTokens":1,"outputTokens":1}],["tokenUsage",{"uncachedInputTokens":10}]])"_ba
        << u"lastSeq -1 seen []\nprojectionKeys tokenUsage"_s;
    QTest::newRow("usage not an object clears") << R"([["tokenUsage",{"inputTokens":1,"outputTokens":1}],["tokenUsage",[]]])"_ba
                                               << u"lastSeq -1 seen []\nprojectionKeys tokenUsage"_s;
    // A null stats value still prints a stats line, with zero counts and '-' for the optional
    // timing fields. A usage value that is not an object prints no usage line at all.
    QTest::newRow("stats null gives zero counts")
        << R"([["sessionStats",{"turns":1,"ttftMs":5}],["sessionStats",null]])"_ba
        << u"lastSeq -1 seen []\nprojectionKeys sessionStats\nstats turns=0 steps=0 llm=0 tool=0 ttft=- ttftSteps=- decode=- decodeTokens=-"_s;
    // decodeTokens 4000.5 is not an integer, so it prints '-', while every other member is an
    // integer and comes through.
    QTest::newRow("stats members")
        << R"([["sessionStats",{"turns":2,"steps":7,"llmMs":1500,"toolMs":300,"ttftMs":120,"ttftSteps":7,"decodeMs":900,"decodeTokens":4000.5}]])"_ba
        << u"lastSeq -1 seen []\nprojectionKeys sessionStats\nstats turns=2 steps=7 llm=1500 tool=300 ttft=120 ttftSteps=7 decode=900 decodeTokens=-"_s;
    QTest::newRow("plan active alone is not pending") << R"([["plan",{"active":true}]])"_ba
                                                      << u"lastSeq -1 seen []\nprojectionKeys plan\nplan active=true pending=false"_s;
    QTest::newRow("plan not an object turns both off")
        << R"([["plan",{"active":true,"pending":true}],["plan","on"]])"_ba << u"lastSeq -1 seen []\nprojectionKeys plan"_s;
    QTest::newRow("permissions keep only complete options")
        << R"([["permissions",)"_ba + permissions + "]]"
        << u"lastSeq -1 seen []\nprojectionKeys permissions\npermissions current=ask options=ask/询问/d,auto/自动\npermissionPreset \"ask\""_s;
    // After a valid value, three later values change nothing, and the first options stay as they
    // were: one with no current, one whose current is the number 7, and a bare string.
    QTest::newRow("permissions without a current value keep the old state")
        << R"([["permissions",)"_ba + permissions + R"(],["permissions",{"options":[{"value":"auto","name":"自动"}]}],
               ["permissions",{"options":[],"current":7}],["permissions","x"]])"
        << u"lastSeq -1 seen []\nprojectionKeys permissions\npermissions current=ask options=ask/询问/d,auto/自动\npermissionPreset \"ask\""_s;
    // When options is not an array, the option list is empty, but the string current is still
    // taken and is also stored as permissionPreset.
    QTest::newRow("permissions with a non-array options list")
        << R"([["permissions",{"options":{"value":"a","name":"b"},"current":"full"}]])"_ba
        << u"lastSeq -1 seen []\nprojectionKeys permissions\npermissions current=full options=\npermissionPreset \"full\""_s;
    QTest::newRow("subagent mode without label clears the label")
        << R"([["subagent",{"mode":"continuable","label":"a"}],["subagent",{"mode":"readonly"}]])"_ba
        << u"lastSeq -1 seen []\nprojectionKeys subagent\nsubagentMode \"readonly\""_s;
    QTest::newRow("subagent not an object clears both") << R"([["subagent",{"mode":"m","label":"l"}],["subagent",1]])"_ba
                                                        << u"lastSeq -1 seen []\nprojectionKeys subagent"_s;
    // A missing roundsStarted reads as 0, and the non-numeric updatedAt "x" reads as 0. The absent
    // blocked and max print '-'.
    QTest::newRow("goal without roundsStarted")
        << R"([["goal",{"goal":)"_ba + goal + R"(,"createdAt":10,"updatedAt":"x"}]])"
        << u"lastSeq -1 seen []\nprojectionKeys goal\ngoal g r1 \"o\" active blocked=- max=- rounds=0 created=10 updated=0"_s;
    // The second goal lacks objective, so the whole goal is cleared rather than partly updated.
    QTest::newRow("goal object without objective clears")
        << R"([["goal",{"goal":)"_ba + goal + R"(,"roundsStarted":3}],["goal",{"goal":{"id":"g","revision":1,"phase":"p"}}]])"
        << u"lastSeq -1 seen []\nprojectionKeys goal"_s;
    // The final null empties the list that the earlier arrays built.
    QTest::newRow("todos: non-array empties")
        << R"([["todos",[{"content":"a","status":"completed"},{"content":"b"}]],["todos",[{"content":"c","status":"pending"}]],["todos",null]])"_ba
        << u"lastSeq -1 seen []\nprojectionKeys todos"_s;
    // Element b has no status and is dropped. The other elements keep their order.
    QTest::newRow("todos keep complete elements")
        << R"([["todos",[{"content":"a","status":"completed"},{"content":"b"},{"content":"c","status":"in_progress"}]]])"_ba
        << u"lastSeq -1 seen []\nprojectionKeys todos\ntodos a:completed,c:in_progress"_s;
    // The keys arrive as title, jobs, plan but print as jobs,plan,title. A plan that sets only
    // pending shows active=false.
    QTest::newRow("keys accumulate")
        << R"([["title","t"],["jobs",1],["plan",{"pending":true}]])"_ba
        << u"lastSeq -1 seen []\nprojectionKeys jobs,plan,title\ntitle \"t\"\nplan active=false pending=true"_s;
}
// clang-format on

void TestProjectionFold::projection()
{
    QFETCH(QByteArray, projections);
    QFETCH(QString, expected);

    FoldState state;
    // Each element of the list is read as a two-element array whose first element is a string.
    // Every row is written to match that shape.
    const JSONValue list = parseJSON(projections);
    for (const JSONValue &pair : list.elements())
        TranscriptFold::applyProjection(*pair.elements()[0].string(), pair.elements()[1], state);
    // Comparing the whole dump also checks lastSeq -1 and an empty seen set, so applying
    // projections leaves the event bookkeeping unchanged.
    QCOMPARE(dumpState(state), expected);
}

QTEST_GUILESS_MAIN(TestProjectionFold)
#include "tst_projectionfold.moc"
