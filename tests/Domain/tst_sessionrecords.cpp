/*
 * Tests the decoding and helper methods of session records: the host description, the session list
 * and its summaries, several small command results, and the prompt result. Most slots feed a _data
 * table to NBD_CHECK_DECODE, or call test::tryDecode directly, which yields a pointer-like result
 * and can fill an error string. displayTitle checks how SessionSummary::displayTitle falls back
 * from the projected title to the last component of cwd, then to the session id or a fixed text.
 * smallResults picks the decoder for each row by record name through test::checkDecodeByName.
 */
#include "Domain/HostDescription.h"
#include "Domain/Sessions.h"
#include "RecordTestSupport.h"

#include <QTest>

using namespace nbd;
using namespace Qt::StringLiterals;

class TestSessionRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void hostDescription_data();
    void hostDescription();
    void hostDescriptionEquality();
    void displayTitle_data();
    void displayTitle();
    void sessionList_data();
    void sessionList();
    void sessionSummaryFields();
    void smallResults_data();
    void smallResults();
    void promptCommand();
};

// clang-format off
void TestSessionRecords::hostDescription_data()
{
    // The rows give the input text, whether it decodes, and the expected error text.
    NBD_DECODE_COLUMNS();
    QTest::newRow("required only") << QByteArray(R"({"version":"1.2","cwd":"/h","attachedSessions":0,"canOpenPath":true})")
                                   << true << QString();
    // An attachedSessions of 3.0 counts as an integer, and the unknown x member is ignored.
    QTest::newRow("all") << QByteArray(
        R"({"version":"1.2","cwd":"/h","provider":"p","model":"m","attachedSessions":3.0,"canOpenPath":false,"x":1})")
                         << true << QString();
    // A null optional string such as provider decodes as absent.
    QTest::newRow("provider null")
        << QByteArray(R"({"version":"1","cwd":"/","provider":null,"attachedSessions":1,"canOpenPath":true})") << true
        << QString();
    // attachedSessions must be a JSON integer: a numeric string, a fraction and 2^63 each fail
    // under that key.
    QTest::newRow("attachedSessions string")
        << QByteArray(R"({"version":"1","cwd":"/","attachedSessions":"3","canOpenPath":true})") << false
        << u"\"attachedSessions\""_s;
    QTest::newRow("attachedSessions fraction")
        << QByteArray(R"({"version":"1","cwd":"/","attachedSessions":2.5,"canOpenPath":true})") << false
        << u"\"attachedSessions\""_s;
    QTest::newRow("attachedSessions 2^63")
        << QByteArray(R"({"version":"1","cwd":"/","attachedSessions":9223372036854775808,"canOpenPath":true})")
        << false << u"\"attachedSessions\""_s;
    // canOpenPath must be a JSON boolean, so neither 0 nor 1 is accepted.
    QTest::newRow("canOpenPath 0") << QByteArray(R"({"version":"1","cwd":"/","attachedSessions":1,"canOpenPath":0})")
                                   << false << u"\"canOpenPath\""_s;
    QTest::newRow("canOpenPath 1") << QByteArray(R"({"version":"1","cwd":"/","attachedSessions":1,"canOpenPath":1})")
                                   << false << u"\"canOpenPath\""_s;
    QTest::newRow("model number")
        << QByteArray(R"({"version":"1","cwd":"/","model":4,"attachedSessions":1,"canOpenPath":true})") << false
        << u"\"model\""_s;
    // A missing or null required string gives the key not found text, while a value of the wrong
    // type gives only the quoted key.
    QTest::newRow("version missing") << QByteArray(R"({"cwd":"/","attachedSessions":1,"canOpenPath":true})") << false
                                     << u"key \"version\" not found"_s;
    QTest::newRow("cwd null") << QByteArray(R"({"version":"1","cwd":null,"attachedSessions":1,"canOpenPath":true})")
                              << false << u"key \"cwd\" not found"_s;
    QTest::newRow("not an object") << QByteArray(R"(["version"])") << false << u"object"_s;
}
// clang-format on

void TestSessionRecords::hostDescription()
{
    NBD_CHECK_DECODE(HostDescription, d);
}

void TestSessionRecords::hostDescriptionEquality()
{
    // a and b differ only in canOpenPath. c lists its members in another order, writes 2 as 2.0
    // and adds a null provider, yet must still equal a.
    const auto a =
        test::tryDecode<HostDescription>(R"({"version":"1.2","cwd":"/h","attachedSessions":2,"canOpenPath":true})");
    const auto b =
        test::tryDecode<HostDescription>(R"({"version":"1.2","cwd":"/h","attachedSessions":2,"canOpenPath":false})");
    const auto c = test::tryDecode<HostDescription>(
        R"({"canOpenPath":true,"attachedSessions":2.0,"cwd":"/h","version":"1.2","provider":null})");
    QVERIFY(a && b && c);
    QVERIFY(!a->provider && !a->model);
    QVERIFY(*a != *b);
    QCOMPARE(*a, *c);
    HostDescription withProvider = *a;
    // An empty provider string is present, so it differs from an absent provider.
    withProvider.provider = u""_s;
    QVERIFY(withProvider != *a);
}

// clang-format off
void TestSessionRecords::displayTitle_data()
{
    // Each row starts from the fixed sessionId s-1, updatedAt and running, then appends its own
    // members, so only blank, cwd and projections vary.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("title");

    const auto row = [](const char *name, const char *members, const QString &title) {
        QTest::newRow(name) << (QByteArray(R"({"sessionId":"s-1","updatedAt":1,"running":false,)") + members + "}")
                            << title;
    };
    // A projected title wins, and takes precedence over cwd, when it is non-empty after whitespace
    // is trimmed from both ends.
    row("projected title trimmed", R"("blank":false,"projections":{"asOfSeq":1,"values":{"title":"  标题 \n"}})",
        u"标题"_s);
    row("title wins over cwd", R"("blank":false,"cwd":"/a/b","projections":{"asOfSeq":1,"values":{"title":"T"}})",
        u"T"_s);
    // Trimming covers Unicode whitespace such as the ideographic space and the line separator, not
    // just ASCII, and it keeps the inner space of x y.
    row("ideographic space and CR trimmed",
        "\"blank\":false,\"projections\":{\"asOfSeq\":1,\"values\":{\"title\":\"\\u3000\\r\\tx y\\u2028\"}}",
        u"x y"_s);
    // A title that trims to empty, an empty title, a non-string title and a null title all fall
    // back as if no title were projected.
    row("blank title falls back to cwd",
        R"("blank":false,"cwd":"/Users/a/proj","projections":{"asOfSeq":1,"values":{"title":" \n\t "}})", u"proj"_s);
    row("empty title falls back", R"("blank":true,"cwd":"/x","projections":{"asOfSeq":1,"values":{"title":""}})",
        u"x"_s);
    row("numeric title falls back", R"("blank":false,"cwd":"/x/y","projections":{"asOfSeq":1,"values":{"title":5}})",
        u"y"_s);
    // With no usable title or cwd, a blank session shows the fixed fallback text, while a
    // non-blank one shows its session id.
    row("null title falls back", R"("blank":true,"projections":{"asOfSeq":1,"values":{"title":null}})", u"新会话"_s);
    // The cwd fallback takes the last non-empty path component, splitting on both slash and
    // backslash and skipping trailing and doubled separators, so /a//b// gives b.
    row("cwd trailing slash", R"("blank":false,"cwd":"/Users/a/proj/")", u"proj"_s);
    row("windows cwd", R"("blank":false,"cwd":"C:\\work\\app")", u"app"_s);
    row("mixed separators", R"("blank":false,"cwd":"C:\\work/sub\\app\\/")", u"app"_s);
    row("double slashes inside", R"("blank":false,"cwd":"/a//b//")", u"b"_s);
    // A relative cwd with no separators is its own last component.
    row("relative cwd", R"("blank":false,"cwd":"proj")", u"proj"_s);
    // A cwd that has no components, or is empty or null, behaves like no cwd at all: s-1 when not
    // blank, the fixed text when blank.
    row("slashes only, not blank", R"("blank":false,"cwd":"///")", u"s-1"_s);
    row("backslashes only, blank", R"("blank":true,"cwd":"\\\\")", u"新会话"_s);
    row("empty cwd", R"("blank":false,"cwd":"")", u"s-1"_s);
    row("cwd null", R"("blank":true,"cwd":null)", u"新会话"_s);
    row("blank, nothing known", R"("blank":true)", u"新会话"_s);
    row("not blank, nothing known", R"("blank":false)", u"s-1"_s);
    // Only the title is trimmed of blanks: a directory named by a space is a real name.
    row("cwd component of a space", R"("blank":false,"cwd":"/a/ /")", u" "_s);
}
// clang-format on

void TestSessionRecords::displayTitle()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, title);
    QString error;
    // tryDecode fills error on failure, so QVERIFY2 can print why a row did not decode.
    const auto s = test::tryDecode<SessionSummary>(text, &error);
    QVERIFY2(s, qPrintable(error));
    QCOMPARE(s->displayTitle(), title);
}

// clang-format off
void TestSessionRecords::sessionList_data()
{
    NBD_DECODE_COLUMNS();
    QTest::newRow("empty") << QByteArray(R"({"items":[]})") << true << QString();
    // updatedAt keeps its fraction, and origin and parentSessionId are accepted on a row.
    QTest::newRow("two rows") << QByteArray(R"({"items":[
        {"sessionId":"a","updatedAt":1700000000123.5,"running":true,"blank":false},
        {"sessionId":"b","updatedAt":2,"running":false,"blank":true,"origin":"subagent","parentSessionId":"a"}]})")
                              << true << QString();
    // A single row missing blank fails the whole list.
    QTest::newRow("row without blank") << QByteArray(R"({"items":[
        {"sessionId":"a","updatedAt":1,"running":true,"blank":false},
        {"sessionId":"b","updatedAt":2,"running":false}]})") << false
                                       << u"key \"blank\" not found"_s;
    QTest::newRow("updatedAt string") << QByteArray(
        R"({"items":[{"sessionId":"a","updatedAt":"2024","running":true,"blank":false}]})") << false
                                      << u"\"updatedAt\""_s;
    // A null required bool is reported as not found, the same as an absent one.
    QTest::newRow("running null") << QByteArray(
        R"({"items":[{"sessionId":"a","updatedAt":1,"running":null,"blank":false}]})") << false
                                  << u"key \"running\" not found"_s;
    QTest::newRow("cwd number") << QByteArray(
        R"({"items":[{"sessionId":"a","updatedAt":1,"running":true,"blank":false,"cwd":7}]})") << false
                                << u"\"cwd\""_s;
    // projections inside a summary needs values as well as asOfSeq.
    QTest::newRow("projections without values") << QByteArray(
        R"({"items":[{"sessionId":"a","updatedAt":1,"running":true,"blank":false,"projections":{"asOfSeq":1}}]})")
                                                << false << u"key \"values\" not found"_s;
    QTest::newRow("items object") << QByteArray(R"({"items":{}})") << false << u"\"items\""_s;
    QTest::newRow("items missing") << QByteArray(R"({})") << false << u"key \"items\" not found"_s;
}
// clang-format on

void TestSessionRecords::sessionList()
{
    NBD_CHECK_DECODE(SessionListValue, list);
}

void TestSessionRecords::sessionSummaryFields()
{
    // A null parentSessionId must decode as absent, while the unknown other member of the
    // projection values is kept.
    const auto list = test::tryDecode<SessionListValue>(R"({"items":[
        {"sessionId":"a","updatedAt":1700000000123.5,"running":true,"blank":false,"agentPreset":"coder",
         "cwd":"/w","parentSessionId":null,"projections":{"asOfSeq":5,"values":{"title":"T","other":[1]}}}]})");
    QVERIFY(list);
    const SessionSummary &s = list->items.at(0);
    QCOMPARE(s.id(), u"a"_s);
    QCOMPARE(s.updatedAt, 1700000000123.5);
    QVERIFY(s.running);
    QCOMPARE(s.agentPreset, std::optional<QString>(u"coder"_s));
    QVERIFY(!s.parentSessionId);
    // projectedTitle reads the title from the projection values as an optional string.
    QCOMPARE(s.projectedTitle(), std::optional<QString>(u"T"_s));
    QCOMPARE(s.projections->values.at(u"other"_s), test::json("[1]"));

    // Changing only the copy's projection asOfSeq must make the summaries unequal, so equality
    // covers projections.
    SessionSummary changed = s;
    changed.projections->asOfSeq = 6;
    QVERIFY(changed != s);
}

// clang-format off
void TestSessionRecords::smallResults_data()
{
    // record names the decoder for each row and sits in front of the standard decode columns;
    // checkDecodeByName looks it up in the table that smallResults passes.
    QTest::addColumn<QString>("record");
    NBD_DECODE_COLUMNS();
    const auto row = [](const char *name, const char *record, const char *text, bool ok, const QString &part) {
        QTest::newRow(name) << QString::fromLatin1(record) << QByteArray(text) << ok << part;
    };
    // Each record has one passing row and at least one failing row that names the offending key.
    row("search", "search", R"({"items":[{"sessionId":"a","snippet":"…x…"}],"hasMore":true})", true, {});
    row("search without hasMore", "search", R"({"items":[]})", false, u"\"hasMore\""_s);
    row("search hit without snippet", "search", R"({"items":[{"sessionId":"a"}],"hasMore":false})", false,
        u"\"snippet\""_s);
    row("create", "create", R"({"sessionId":"n"})", true, {});
    row("create with preset", "create", R"({"sessionId":"n","agentPreset":"p"})", true, {});
    row("create preset number", "create", R"({"sessionId":"n","agentPreset":1})", false, u"\"agentPreset\""_s);
    row("rename", "rename", R"({"title":"t","seq":4})", true, {});
    row("rename seq fraction", "rename", R"({"title":"t","seq":4.5})", false, u"\"seq\""_s);
    row("fork", "fork", R"({"sessionId":"f"})", true, {});
    row("fork missing", "fork", R"({"id":"f"})", false, u"\"sessionId\""_s);
    row("cancel", "cancel", R"({"accepted":false})", true, {});
    row("cancel string", "cancel", R"({"accepted":"yes"})", false, u"\"accepted\""_s);
    row("queue", "queue", R"({"accepted":true})", true, {});
    row("queue missing", "queue", R"({})", false, u"\"accepted\""_s);
    // execute needs a result object with a kind, and the result's sourceEventSeq follows the same
    // integer rules as seq.
    row("execute", "execute", R"({"commandId":"c","result":{"kind":"ok","text":"t","sourceEventSeq":3}})", true, {});
    row("execute seq fraction", "execute", R"({"commandId":"c","result":{"kind":"ok","sourceEventSeq":3.5}})", false,
        u"\"sourceEventSeq\""_s);
    row("execute without result", "execute", R"({"commandId":"c"})", false, u"\"result\""_s);
    row("execute result without kind", "execute", R"({"commandId":"c","result":{}})", false, u"\"kind\""_s);
}
// clang-format on

void TestSessionRecords::smallResults()
{
    // Maps each record name used in the rows to the test::decodes instance for its type.
    test::checkDecodeByName({
        {u"search", &test::decodes<SessionSearchValue>},
        {u"create", &test::decodes<SessionCreateValue>},
        {u"rename", &test::decodes<SessionRenameValue>},
        {u"fork", &test::decodes<SessionForkValue>},
        {u"cancel", &test::decodes<SessionCancelValue>},
        {u"queue", &test::decodes<SessionUpdateQueueValue>},
        {u"execute", &test::decodes<CommandExecutionValue>},
    });
}

void TestSessionRecords::promptCommand()
{
    // command may be absent, null or an object, and the absent and null forms must decode equal.
    const auto none = test::tryDecode<SessionPromptValue>(R"({"accepted":true})");
    const auto nullCommand = test::tryDecode<SessionPromptValue>(R"({"accepted":true,"command":null})");
    const auto command =
        test::tryDecode<SessionPromptValue>(R"({"accepted":false,"command":{"kind":"help","text":"x"}})");
    QVERIFY(none && nullCommand && command);
    QVERIFY(!none->command);
    QCOMPARE(*none, *nullCommand);
    // A result with accepted false can still carry a command.
    QCOMPARE(command->command->kind, u"help"_s);
    QCOMPARE(command->command->text, std::optional<QString>(u"x"_s));
    // A command object without kind, or a command given as a bare string, fails decoding.
    QVERIFY(!test::tryDecode<SessionPromptValue>(R"({"accepted":true,"command":{"text":"x"}})"));
    QVERIFY(!test::tryDecode<SessionPromptValue>(R"({"accepted":true,"command":"help"})"));
}

QTEST_GUILESS_MAIN(TestSessionRecords)
#include "tst_sessionrecords.moc"
