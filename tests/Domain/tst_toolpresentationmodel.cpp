/*
 * Tests the pure functions that turn a tool call's presentation JSON and its raw argument and
 * result texts into display cards. makeToolCard picks a variant alternative from the exact "card"
 * string. Each makeXCard then reads its own fields and falls back to fixed labels, zero or empty
 * values when a field is missing or has the wrong JSON type. The pretty, prettyJSON and
 * prettyArguments helpers give the text forms these cards and the argument chip show. Each test
 * feeds literal JSON through one builder and checks the resulting fields.
 */
#include "Domain/ToolPresentationModel.h"

#include <QtTest>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

namespace {

// Parses literal JSON text into a JSONValue, so the tests can write presentations inline.
JSONValue json(const char *text)
{
    return parseJSON(QByteArray(text));
}

// Builds a card input in field order: presentation, fallback arguments, fallback result, error
// flag. The error flag is always false here.
ToolCardInput input(const char *presentation, QString arguments = {}, std::optional<QString> result = std::nullopt)
{
    return {json(presentation), std::move(arguments), std::move(result), false};
}

} // namespace

// Data-driven and plain test slots, one per builder or text helper, run without a GUI through
// QTEST_GUILESS_MAIN.
class tst_ToolPresentationModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // clang-format off
    void cardChoiceIsExact_data()
    {
        // Each row pairs a presentation with the variant index makeToolCard should pick. Index 0
        // is the fallback alternative.
        QTest::addColumn<QByteArray>("presentation");
        QTest::addColumn<int>("index");
        QTest::newRow("terminal") << QByteArray(R"({"card":"terminal"})") << 1;
        QTest::newRow("diff") << QByteArray(R"({"card":"diff"})") << 2;
        QTest::newRow("search") << QByteArray(R"({"card":"search"})") << 3;
        QTest::newRow("read") << QByteArray(R"({"card":"read"})") << 4;
        QTest::newRow("web") << QByteArray(R"({"card":"web"})") << 5;
        // Matching is case-sensitive, so "Terminal" falls back to index 0 like a number, a missing
        // key, a non-object or the name "generic".
        QTest::newRow("capital") << QByteArray(R"({"card":"Terminal"})") << 0;
        QTest::newRow("number") << QByteArray(R"({"card":1})") << 0;
        QTest::newRow("missing") << QByteArray(R"({})") << 0;
        QTest::newRow("not an object") << QByteArray(R"(["terminal"])") << 0;
        QTest::newRow("generic") << QByteArray(R"({"card":"generic"})") << 0;
    }
    // clang-format on
    void cardChoiceIsExact()
    {
        QFETCH(QByteArray, presentation);
        QFETCH(int, index);
        // Only the presentation matters for the choice, so the other input fields are left empty.
        QCOMPARE(int(makeToolCard({parseJSON(presentation), {}, {}, false}).index()), index);
    }

    void prettyForms()
    {
        // Strings as themselves, objects with sorted keys and a plain slash.
        QCOMPARE(pretty(JSONValue(u"ls -la"_s)), u"ls -la"_s);
        // pretty prints objects over several lines with their keys in sorted order. So "a" comes
        // before "b" even though the text gives "b" first, and the slash stays unescaped.
        const QString object = pretty(json(R"({"b":1,"a":"x/y"})"));
        QVERIFY(object.indexOf(u"\"a\""_s) < object.indexOf(u"\"b\""_s));
        QVERIFY(object.contains(u"x/y"_s));
        QVERIFY(object.contains(u'\n'));
        // NaN has no JSON form, so pretty returns an empty string instead of failing.
        QCOMPARE(pretty(JSONValue(std::nan(""))), QString()); // cannot be written
        QCOMPARE(pretty(JSONValue(u"中文"_s)), u"中文"_s);

        // prettyJSON unwraps a JSON string to its content. Text that does not parse, or parses to
        // a number, comes back unchanged.
        QCOMPARE(prettyJSON(u"\"just text\""_s), u"just text"_s);
        QCOMPARE(prettyJSON(u"plain word"_s), u"plain word"_s);
        QCOMPARE(prettyJSON(u"12"_s), u"12"_s);

        // The chip's argument form escapes the slash and leaves scalars alone.
        const QString arguments = prettyArguments(u"{\"b\":2,\"a\":\"x/y\"}"_s);
        // Unlike pretty, prettyArguments writes the slash as an escape. The keys are still sorted.
        QVERIFY(arguments.indexOf(u"\"a\""_s) < arguments.indexOf(u"\"b\""_s));
        QVERIFY(arguments.contains(u"x\\/y"_s));
        QCOMPARE(prettyArguments(u"\"text\""_s), u"\"text\""_s);
        QCOMPARE(prettyArguments(u"42"_s), u"42"_s);
        QCOMPARE(prettyArguments(u"not json {"_s), u"not json {"_s);
        QCOMPARE(prettyArguments(QString()), QString());
        // Arrays are reformatted too, with two-space indentation, each element on its own line and
        // the slash escaped.
        QCOMPARE(prettyArguments(u"[1,\"/\"]"_s), u"[\n  1,\n  \"\\/\"\n]"_s);
    }

    // clang-format off
    void argumentsFormForEveryText_data()
    {
        // Each row gives a raw arguments text and the exact chip text prettyArguments must return.
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("pretty");
        QTest::newRow("object: keys sorted, slash escaped")
            << u"{\"b\":1,\"a\":\"x/y\"}"_s << u"{\n  \"a\" : \"x\\/y\",\n  \"b\" : 1\n}"_s;
        QTest::newRow("array") << u"[1,2]"_s << u"[\n  1,\n  2\n]"_s;
        QTest::newRow("not JSON") << u"ls -la"_s << u"ls -la"_s;
        // A bare JSON string keeps its quotes and its plain slash, because only objects and arrays
        // are reformatted.
        QTest::newRow("bare string") << u"\"a/b\""_s << u"\"a/b\""_s;
        QTest::newRow("bare number") << u"42"_s << u"42"_s;
        // A truncated object does not parse, so it passes through verbatim, like any other text
        // that is not JSON.
        QTest::newRow("truncated") << u"{\"a\": "_s << u"{\"a\": "_s;
        QTest::newRow("empty") << QString() << QString();
    }
    // clang-format on
    void argumentsFormForEveryText()
    {
        QFETCH(QString, arguments);
        QFETCH(QString, pretty);
        QCOMPARE(prettyArguments(arguments), pretty);
    }

    void cardInputOfACall()
    {
        // The call and the result carry different cards and titles, so the checks below can tell
        // which presentation won.
        const std::optional<JSONValue> call = json(R"({"card":"terminal","title":"call"})");
        const std::optional<JSONValue> result = json(R"({"card":"read","title":5})");
        // No presentation at all: the chip shows the raw texts, not a card.
        QCOMPARE(cardInput(std::nullopt, std::nullopt, u"{}"_s, u"out"_s, true), std::nullopt);
        // With only the call's presentation, the input uses that presentation and still carries
        // the argument text for fallbacks.
        const std::optional<ToolCardInput> fromCall = cardInput(call, std::nullopt, u"{}"_s, std::nullopt, false);
        QVERIFY(fromCall);
        QCOMPARE(fromCall->presentation, *call);
        QCOMPARE(fromCall->fallbackArguments, u"{}"_s);
        QCOMPARE(fromCall->fallbackResult, std::nullopt);
        // Once a result presentation exists, it replaces the call's, and the result text and error
        // flag travel with it.
        const std::optional<ToolCardInput> fromResult = cardInput(call, result, u"{}"_s, u"out"_s, true);
        QVERIFY(fromResult);
        QCOMPARE(fromResult->presentation, *result);
        QCOMPARE(fromResult->fallbackResult, u"out"_s);
        QVERIFY(fromResult->isError);

        // The result's title wins only when it is a string.
        QCOMPARE(presentedTitle(call, result), u"call"_s);
        QCOMPARE(presentedTitle(call, json(R"({"title":"done"})")), u"done"_s);
        // A presentation that is not an object has no title, so the answer is nullopt rather than
        // an empty string.
        QCOMPARE(presentedTitle(json(R"(["title"])"), std::nullopt), std::nullopt);
        QCOMPARE(presentedTitle(std::nullopt, std::nullopt), std::nullopt);
    }

    void genericSections()
    {
        // rawInput wins over the arguments, in any JSON type.
        GenericCard card = makeGenericCard(input(R"({"rawInput":"ls -la"})", u"{\"x\":1}"_s));
        // The section is labelled with the rawInput label and monospaced. Its text is the rawInput
        // string, not the "{\"x\":1}" arguments.
        QCOMPARE(card.input, (PresentationSection{u"输入"_s, u"ls -la"_s, true}));
        card = makeGenericCard(input(R"({"rawInput":null})"));
        // A JSON null in rawInput still counts as present and is shown as the text "null".
        QCOMPARE(card.input->text, u"null"_s);

        card = makeGenericCard(input(R"({})"));
        // With no rawInput, no arguments and no result, the card has neither section.
        QVERIFY(!card.input);
        QVERIFY(!card.output);
        card = makeGenericCard(input(R"({})", u"plain"_s));
        // When arguments are the fallback, the section gets a different label from the rawInput
        // one.
        QCOMPARE(card.input, (PresentationSection{u"参数"_s, u"plain"_s, true}));
        card = makeGenericCard(input(R"({})", u"\"quoted\""_s));
        // Quoted arguments are unwrapped through prettyJSON, so "\"quoted\"" shows as quoted.
        QCOMPARE(card.input->text, u"quoted"_s);

        // Content parts: text items, pretty forms of the rest, joined by line feeds.
        card =
            makeGenericCard(input(R"({"content":[{"type":"text","text":"one"},{"type":"image"},"two"]})", {}, u"r"_s));
        // The content list wins over the result "r" and gives a proportional-font section under
        // the content label.
        QCOMPARE(card.output->label, u"内容"_s);
        QVERIFY(!card.output->monospaced);
        const QStringList parts = card.output->text.split(u'\n');
        QCOMPARE(parts.first(), u"one"_s);
        QCOMPARE(parts.last(), u"two"_s);
        // The image item is not text, so it appears as its pretty-printed object between "one" and
        // the bare string "two".
        QVERIFY(card.output->text.contains(u"\"type\" : \"image\""_s));

        // A text item without text adds nothing; the result takes over.
        card = makeGenericCard(input(R"({"content":[{"type":"text"}]})", {}, u"result"_s));
        // If the content items give no text, the output falls back to the result, under the result
        // label and monospaced.
        QCOMPARE(card.output, (PresentationSection{u"结果"_s, u"result"_s, true}));
        // An empty string item also adds nothing, so the result label is used.
        card = makeGenericCard(input(R"({"content":[""]})", {}, u"result"_s));
        QCOMPARE(card.output->label, u"结果"_s);
        card = makeGenericCard(input(R"({"content":[]})", {}, u""_s));
        // An empty content list with an empty result gives no output section at all.
        QVERIFY(!card.output);
        // Content that is a string instead of an array is ignored, and the result " " is used.
        card = makeGenericCard(input(R"({"content":"text"})", {}, u" "_s));
        QCOMPARE(card.output->text, u" "_s); // blanks are not empty

        // A null pointer means no content, which gives nullopt rather than an empty string.
        QCOMPARE(contentText(nullptr), std::nullopt);
        const JSONValue mixed = json(R"([{"type":"text","text":"a"},{"type":5},{},[1]])");
        const QString joined = *contentText(&mixed);
        // The text item gives "a". The object whose type is the number 5 is not a text item, so
        // its pretty form follows.
        QVERIFY(joined.startsWith(u"a\n{"_s));
        QVERIFY(joined.contains(u"\"type\" : 5"_s));
        // The empty object prints as "{}" between line feeds. The inner array is pretty-printed
        // last.
        QVERIFY(joined.contains(u"\n{}\n"_s));
        QVERIFY(joined.endsWith(u"[\n  1\n]"_s));
    }

    void locations()
    {
        const GenericCard card = makeGenericCard(input(
            R"({"locations":[{"path":"a.txt","line":12},{"path":"b.txt"},{"line":3},{"path":"c","line":12.5},{"path":"d","line":"12"},7]})"));
        // Every element, including the bare number 7, becomes one button. Malformed entries shrink
        // to what can be read.
        QCOMPARE(card.locations.size(), size_t(6));
        // An integer line is appended to the label as "path:line". The button's target is the path
        // alone.
        QCOMPARE(card.locations[0], (FileButton{u"a.txt:12"_s, u"a.txt"_s}));
        QCOMPARE(card.locations[1], (FileButton{u"b.txt"_s, u"b.txt"_s}));
        // Without a path the label keeps the ":line" suffix, but there is no target to open.
        QCOMPARE(card.locations[2], (FileButton{u":3"_s, std::nullopt}));
        QCOMPARE(card.locations[3].label, u"c"_s);
        QCOMPARE(card.locations[4].label, u"d"_s);
        QCOMPARE(card.locations[5], (FileButton{QString(), std::nullopt}));
        // A locations value that is an object instead of an array yields no buttons.
        QVERIFY(makeGenericCard(input(R"({"locations":{"path":"a"}})")).locations.empty());
    }

    void terminal()
    {
        // Every field is present but empty, so the empty output and cwd are kept and not replaced
        // by fallbacks.
        TerminalCard card = makeTerminalCard(input(R"({"output":"","exitCode":0,"cwd":""})", u"args"_s, u"result"_s));
        QCOMPARE(card.output, QString()); // an empty output is still the output
        QCOMPARE(card.cwd, QString());
        // Exit code 0 reads as "exit 0" and counts as success.
        QCOMPARE(card.status, u"exit 0"_s);
        QVERIFY(card.statusIsSuccess);
        QVERIFY(!card.description);

        card = makeTerminalCard(
            input(R"({"title":"t","exitCode":127,"signal":"SIGKILL","description":"Run it"})", u"a"_s, u"r"_s));
        // With no output field, the result text "r" is used ahead of the title and the arguments.
        QCOMPARE(card.output, u"r"_s);
        QCOMPARE(card.status, u"exit 127"_s);
        QVERIFY(!card.statusIsSuccess);
        QCOMPARE(card.description, u"Run it"_s);
        // A missing cwd shows a fixed label instead of an empty string.
        QCOMPARE(card.cwd, u"工作目录"_s);

        card = makeTerminalCard(input(R"({"title":"t","exitCode":-1})", u"a"_s));
        // Without output or result, the title "t" comes next. A negative exit code is still shown
        // numerically and is not success.
        QCOMPARE(card.output, u"t"_s);
        QCOMPARE(card.status, u"exit -1"_s);
        card = makeTerminalCard(input(R"({"exitCode":1.5,"signal":"SIGKILL","description":""})", u"a"_s));
        // With no output, result or title left, the arguments "a" are shown.
        QCOMPARE(card.output, u"a"_s);
        // 1.5 is not an integer exit code, so the signal name becomes the status. An empty
        // description counts as none.
        QCOMPARE(card.status, u"SIGKILL"_s);
        QVERIFY(!card.statusIsSuccess);
        QVERIFY(!card.description);
        card = makeTerminalCard(input(R"({"exitCode":"0"})"));
        // A string "0" is not a number, and there is no signal, so there is no status at all.
        QVERIFY(!card.status);
    }

    void diff()
    {
        DiffCard card = makeDiffCard(json(R"x({"diffs":[{"path":"src/a.c","oldText":"a\nb\nc","newText":"a\nB\nc"},)x"
                                          R"x({"path":"new.txt","newText":"x\n"},{"oldText":"gone"},5]})x"));
        // Four diff elements give four entries, including the non-object 5.
        QCOMPARE(card.entries.size(), size_t(4));
        QCOMPARE(card.entries[0].header, (FileButton{u"src/a.c"_s, u"src/a.c"_s}));
        // oldText and newText are split into rows on line feeds.
        QCOMPARE(card.entries[0].removedLines(), (QStringList{u"a"_s, u"b"_s, u"c"_s}));
        QCOMPARE(card.entries[0].addedLines(), (QStringList{u"a"_s, u"B"_s, u"c"_s}));
        // A missing oldText means no removed side at all, which marks a new file. It is not an
        // empty list.
        QVERIFY(!card.entries[1].removedLines());                                 // a new file
        QCOMPARE(card.entries[1].addedLines(), (QStringList{u"x"_s, QString()})); // the final line feed is a row
        // Without a path, the header gets a fixed label and no target. A missing newText still
        // gives one empty added row.
        QCOMPARE(card.entries[2].header, (FileButton{u"文件"_s, std::nullopt}));
        QCOMPARE(card.entries[2].addedLines(), QStringList{QString()});
        QCOMPARE(card.entries[3].header.label, u"文件"_s);
        QVERIFY(!card.entries[3].removedLines());

        QVERIFY(makeDiffCard(json(R"({"diffs":[]})")).entries.empty());
        QVERIFY(makeDiffCard(json(R"({"diffs":"x"})")).entries.empty());
        // "\r\n" counts as one break, and each trailing line feed adds an empty row: "a\r\nb\n\n"
        // gives a, b, "", "".
        QCOMPARE(splitLines(u"a\r\nb\n\n"_s), (QStringList{u"a"_s, u"b"_s, QString(), QString()}));
    }

    void search()
    {
        // The shape "paths" selects the path-list form. A missing paths array leaves the list
        // empty, but the count text still reports total 12 because truncated is true.
        SearchCard card = makeSearchCard(json(R"({"shape":"paths","total":12,"truncated":true})"));
        QCOMPARE(card.title, u"路径"_s);
        QVERIFY(card.paths.isEmpty());
        QCOMPARE(card.countText, u"显示部分结果 · 共 12 项"_s);
        QVERIFY(card.truncated);

        card = makeSearchCard(json(R"({"shape":"paths","paths":["a/b*c_d.txt",3],"total":"9","truncated":"true"})"));
        // A non-string path element becomes an empty string, so the row count still matches the
        // array.
        QCOMPARE(card.paths, (QStringList{u"a/b*c_d.txt"_s, QString()}));
        // The total "9" and the truncated flag "true" are strings, so they read as 0 and false.
        QCOMPARE(card.countText, u"0 项"_s);
        QVERIFY(!card.truncated);
        // Only an integer total and a boolean truncated flag are accepted: 2.5 and 1 fall back to
        // 0 and false.
        QCOMPARE(makeSearchCard(json(R"({"total":2.5,"truncated":1})")).countText, u"0 项"_s);

        card = makeSearchCard(
            json(R"x({"shape":3,"total":2,"files":[{"path":"x.c","matches":[{"lineNumber":4,"line":"hit"},)x"
                 R"x({"lineNumber":"5"},{}]},7]})x"));
        // Any shape other than the exact string "paths", here the number 3, gives match groups
        // under the match title.
        QCOMPARE(card.title, u"匹配项"_s);
        QVERIFY(!card.pathList);
        QCOMPARE(card.groups.size(), size_t(2));
        // lineNumber must be an integer and line a string, otherwise 0 and an empty string. So "5"
        // and {} both give {0, ""}.
        QCOMPARE(card.groups[0].matches, (std::vector<SearchMatch>{{4, u"hit"_s}, {0, QString()}, {0, QString()}}));
        // The non-object file entry 7 still makes a group, with an empty path and no matches.
        QCOMPARE(card.groups[1].path, QString());
        QVERIFY(card.groups[1].matches.empty());
        // "Paths" is not "paths", and with no files there are no groups either.
        QVERIFY(makeSearchCard(json(R"({"shape":"Paths"})")).groups.empty());
    }

    void read()
    {
        QString lines;
        // Builds 40 line objects, numbered 1 to 40, for a read card, each with the text "line".
        for (int i = 1; i <= 40; ++i)
            lines += (i > 1 ? u","_s : QString()) + u"{\"number\":%1,\"text\":\"line\"}"_s.arg(i);
        ReadCard card = makeReadCard(parseJSON((u"{\"path\":\"p.txt\",\"lines\":["_s + lines + u"]}"_s).toUtf8()));
        // The count reads lines shown over totalLines. totalLines is missing here, so it is 0.
        QCOMPARE(card.countText, u"40 / 0 行"_s);
        QCOMPARE(card.lines.size(), size_t(40));
        QCOMPARE(card.lines[39], (ReadLine{40, u"line"_s}));

        card = makeReadCard(json(R"({"totalLines":300,"lines":[{"number":"1","text":5}]})"));
        QCOMPARE(card.path, QString());
        QCOMPARE(card.countText, u"1 / 300 行"_s);
        // A string number and a non-string text fall back to 0 and an empty string.
        QCOMPARE(card.lines[0], (ReadLine{0, QString()}));
        // A lines value that is not an array counts as zero lines.
        QCOMPARE(makeReadCard(json(R"({"lines":"x"})")).countText, u"0 / 0 行"_s);
    }

    void web()
    {
        WebCard card = makeWebCard(
            json(R"({"kind":"fetch","url":"https:\/\/e.com","statusCode":200,"truncated":true,"answer":"x"})"));
        // The exact kind "fetch" gives the fetch form, where any answer field is ignored.
        QVERIFY(card.fetch);
        QCOMPARE(card.statusText, u"HTTP 200"_s);
        QVERIFY(card.truncated);
        QVERIFY(!card.answer);
        card = makeWebCard(json(R"({"kind":"fetch","statusCode":"200","truncated":"true"})"));
        // A string statusCode reads as 0, giving "HTTP 0", and a string truncated flag reads as
        // false.
        QCOMPARE(card.statusText, u"HTTP 0"_s);
        QCOMPARE(card.url, QString());
        QVERIFY(!card.truncated);

        // "Fetch" is not "fetch", and with no answer or sources the search form comes out empty.
        card = makeWebCard(json(R"({"kind":"Fetch"})"));
        QVERIFY(!card.fetch);
        QVERIFY(!card.answer);
        QVERIFY(card.sources.empty());

        card = makeWebCard(
            json(R"x({"answer":"","sources":[{"url":"https:\/\/a.org"},{},{"title":"","url":"u","snippet":""},)x"
                 R"x({"title":"T","snippet":5},"x"]})x"));
        // An empty answer string counts as no answer.
        QVERIFY(!card.answer);
        QCOMPARE(card.sources.size(), size_t(5));
        // With no title, the source's url stands in as its title.
        QCOMPARE(card.sources[0], (WebSource{u"https://a.org"_s, u"https://a.org"_s, std::nullopt}));
        // With neither title nor url, the fixed source label is the title and the url is empty.
        QCOMPARE(card.sources[1], (WebSource{u"来源"_s, QString(), std::nullopt}));
        // An empty title and an empty snippet are kept as given. They are not replaced.
        QCOMPARE(card.sources[2], (WebSource{QString(), u"u"_s, QString()}));
        // A non-string snippet is dropped to nullopt, and the missing url becomes empty.
        QCOMPARE(card.sources[3], (WebSource{u"T"_s, QString(), std::nullopt}));
        // A non-object source still yields an entry with the fixed label.
        QCOMPARE(card.sources[4].title, u"来源"_s);

        QCOMPARE(webAddress(QString()), std::nullopt);
        QCOMPARE(webAddress(u"https://a.org/x"_s), u"https://a.org/x"_s);
        // A url with a space is rejected by webAddress, as is an empty one.
        QCOMPARE(webAddress(u"http://a b"_s), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(tst_ToolPresentationModel)
#include "tst_toolpresentationmodel.moc"
