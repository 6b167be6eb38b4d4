/*
 * Checks how TranscriptFold::fold turns tool/call and tool/result events into turn, step and block
 * rows of a FoldState, and how results with no matching call gather into one notice row. Table
 * rows feed JSON event arrays through foldJson and compare the dumpState text. Other cases build
 * events with helpers or seed the state by hand. A randomized test runs each event through both
 * the fold and PlainFold, a linear reimplementation, and compares the transcripts. After every
 * event it also checks, via changedBeforeMark, that nothing changed before the change mark the
 * fold reports, while it sometimes copies the state or drops its row index.
 */
#include "FoldTestSupport.h"

#include <QLocale>
#include <QTest>

#include <random>

using namespace nbd;
using namespace nbd::test;
using namespace Qt::StringLiterals;

// Each slot that ends in _data supplies the rows for the slot of the same name without that
// suffix.
class TestToolResultFold : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void toolFold_data();
    void toolFold();
    void orphanCountsMatchAFreshCount_data();
    void orphanCountsMatchAFreshCount();
    void resultSearchSpansTheTranscript();
    void newCallIndexSaturatesAtTheLargestIndex();
    void callsAndResultsFoldAsAPlainSearchWould_data();
    void callsAndResultsFoldAsAPlainSearchWould();
};

void TestToolResultFold::initTestCase()
{
    // Fixes the locale so the character counts in notice details group their digits with a comma;
    // the "grouped character count" row expects "12,313".
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

// Builds one tool/result event whose content holds a single tool-result part. callId and text are
// spliced in raw, so any JSON escaping must already be in the argument: "a\\nb" reaches the fold
// as a real newline. For example, result(3, "c1", "out") gives
// {"type":"tool/result","seq":3,"data":{...}} once the closing brace is added on return.
static QByteArray result(int seq, const char *callId, const char *text, bool isError = false,
                         const char *view = nullptr)
{
    QByteArray r = R"({"type":"tool/result","seq":)" + QByteArray::number(seq)
                   + R"(,"data":{"message":{"content":[{"type":"tool-result","toolCallId":")" + callId
                   + R"(","isError":)" + (isError ? "true" : "false") + R"(,"content":[{"type":"text","text":")" + text
                   + R"("}]}]}})";
    // The view, when given, is a raw JSON value placed beside data at the event's top level, not
    // inside it.
    if (view)
        r += R"(,"view":)" + QByteArray(view);
    return r + '}';
}

// clang-format off
void TestToolResultFold::toolFold_data()
{
    QTest::addColumn<QByteArray>("events");
    QTest::addColumn<QString>("expected");

    // Each call has one flaw: a numeric callId, a string turn, or no step. No row is built, yet
    // all three seqs still count as seen.
    QTest::newRow("malformed calls change nothing")
        << R"([{"type":"tool/call","seq":1,"data":{"turn":1,"step":1,"callId":5}},{"type":"tool/call","seq":2,"data":{"turn":"1","step":1,"callId":"c"}},
               {"type":"tool/call","seq":3,"data":{"turn":1,"callId":"c"}}])"_ba
        << u"lastSeq 3 seen [1-3]"_s;
    // The inner "view" object of the event's view becomes the block's callView.
    QTest::newRow("call for a new turn creates the row, the step and block 0")
        << R"([{"type":"tool/call","seq":4,"data":{"turn":3,"step":2,"callId":"c1","name":"read","arguments":"{}"},"view":{"view":{"title":"Read"}}}])"_ba
        << u"lastSeq 4 seen [4]\nturn 3 running\n  step 2\n    toolCall #0 seq 4 id=c1 name=\"read\" args=\"{}\" callView={\"title\":\"Read\"}"_s;
    // The call finds the block streamed at index 3 through its id c1 and makes it a tool call in
    // place. It keeps the streamed text "t" and the earlier seq 2. The second call sends no name,
    // so "grep" stays, while its arguments replace the earlier ones.
    QTest::newRow("call matching a streamed block updates it in place")
        << R"([{"type":"assistant/chunk","seq":2,"data":{"turn":1,"step":1,"chunk":{"type":"text-delta","index":3,"text":"t"}}},
               {"type":"assistant/chunk","seq":3,"data":{"turn":1,"step":1,"chunk":{"type":"tool-call-delta","index":3,"id":"c1","argumentsDelta":"{a"}}},
               {"type":"tool/call","seq":5,"data":{"turn":1,"step":1,"callId":"c1","name":"grep","arguments":7},"view":[1]},
               {"type":"tool/call","seq":6,"data":{"turn":1,"step":1,"callId":"c1","arguments":"{b}"}}])"_ba
        << u"lastSeq 6 seen [2-3,5-6]\nturn 1 running\n  step 1\n    toolCall #3 seq 2 \"t\" id=c1 name=\"grep\" args=\"{b}\" callView=[1]"_s;
    // A new call with no matching block takes one past the largest index in its step: with 0, 1
    // and 4 present it gets 5, not the first free index 2.
    QTest::newRow("new call after indices 0, 1, 4 takes 5")
        << R"([{"type":"assistant/chunk","seq":1,"data":{"turn":1,"step":1,"chunk":{"type":"text-delta","index":4,"text":"c"}}},
               {"type":"assistant/chunk","seq":2,"data":{"turn":1,"step":1,"chunk":{"type":"text-delta","index":0,"text":"a"}}},
               {"type":"assistant/chunk","seq":3,"data":{"turn":1,"step":1,"chunk":{"type":"text-delta","index":1,"text":"b"}}},
               {"type":"tool/call","seq":4,"data":{"turn":1,"step":1,"callId":"c9"}}])"_ba
        << u"lastSeq 4 seen [1-4]\nturn 1 running\n  step 1\n    text #0 seq 2 \"a\"\n    text #1 seq 3 \"b\"\n    text #4 seq 1 \"c\"\n"
           "    toolCall #5 seq 4 id=c9"_s;
    // Ids are only unique within a step; the result goes to the block of the latest step that
    // holds c1.
    QTest::newRow("same id in another step gets its own block; the result reaches the latest")
        << R"([{"type":"tool/call","seq":1,"data":{"turn":1,"step":1,"callId":"c1"}},{"type":"tool/call","seq":2,"data":{"turn":1,"step":2,"callId":"c1"}},)"_ba
               + result(3, "c1", "out") + "]"
        << u"lastSeq 3 seen [1-3]\nturn 1 running\n  step 1\n    toolCall #0 seq 1 id=c1\n  step 2\n    toolCall #0 seq 2 id=c1 result=\"out\""_s;
    // The later call adds a name but keeps the first call's view. The second result has no view
    // and is an error with empty text, so the block ends with result "" and the error flag.
    QTest::newRow("call view kept without a presentation; result view cleared")
        << R"([{"type":"tool/call","seq":1,"data":{"turn":1,"step":1,"callId":"c1"},"view":{"k":1}},)"_ba
               + result(2, "c1", "a", false, R"({"view":{"r":1}})") + ","
               + R"({"type":"tool/call","seq":3,"data":{"turn":1,"step":1,"callId":"c1","name":"n"}},)" + result(4, "c1", "", true)
               + "]"
        << u"lastSeq 4 seen [1-4]\nturn 1 running\n  step 1\n    toolCall #0 seq 1 id=c1 name=\"n\" result=\"\" error callView={\"k\":1}"_s;
    // Only parts of type tool-result with a string toolCallId are matched; non-array content and
    // missing messages are skipped. Their seqs are still marked as seen.
    QTest::newRow("result parts without a string id or of another type change nothing")
        << R"([{"type":"tool/call","seq":1,"data":{"turn":1,"step":1,"callId":"c1"}},
               {"type":"tool/result","seq":2,"data":{"message":{"content":[{"type":"tool-result","toolCallId":1},{"type":"text","toolCallId":"c1"},7]}}},
               {"type":"tool/result","seq":3,"data":{"message":{"content":{}}}},{"type":"tool/result","seq":4,"data":{"content":[]}}])"_ba
        << u"lastSeq 4 seen [1-4]\nturn 1 running\n  step 1\n    toolCall #0 seq 1 id=c1"_s;
    // The notice id takes the seq of its first orphan. The text "a\nb" counts as 2 lines and 3
    // characters. The call that arrives later gets no result from the notice.
    QTest::newRow("result before its call is collected; the call comes without it")
        << "["_ba + result(5, "c1", "a\\nb") + R"(,{"type":"tool/call","seq":6,"data":{"turn":1,"step":1,"callId":"c1"}}])"
        << u"lastSeq 6 seen [5-6]\nnotice orphan-tool-results-5 seq 5 terminal neutral x1 \"未关联的工具输出\" detail=\"2 行 · 3 字符\" payload=\"a\\nb\"\n"
           "turn 1 running\n  step 1\n    toolCall #0 seq 6 id=c1"_s;
    // With empty text, the detail shows no line or character counts and no payload is stored.
    QTest::newRow("orphan with empty text has no payload")
        << "["_ba + result(5, "c1", "") + "]"
        << u"lastSeq 5 seen [5]\nnotice orphan-tool-results-5 seq 5 terminal neutral x1 \"未关联的工具输出\" detail=\"无文本\""_s;
    // The second orphan joins the existing notice, which keeps its place ahead of the turn 2 row.
    // Each later text gets a "--- id ---" header after a blank line. "one\n\n--- c2 ---\ntwo"
    // gives 4 lines and 3+2+10+1+3 = 19 characters.
    QTest::newRow("orphans merge into one sticky notice")
        << "["_ba + result(5, "c1", "one") + R"(,{"type":"turn/start","seq":6,"data":{"turn":2}},)" + result(7, "c2", "two") + "]"
        << u"lastSeq 7 seen [5-7]\nnotice orphan-tool-results-5 seq 5 terminal neutral x2 \"未关联的工具输出\" "
           "detail=\"2 项 · 4 行 · 19 字符\" payload=\"one\\n\\n--- c2 ---\\ntwo\"\nturn 2 running"_s;
    // When no text has arrived, the detail holds only the item count.
    QTest::newRow("second empty orphan on a notice without payload")
        << "["_ba + result(5, "c1", "") + "," + result(6, "c2", "") + "]"
        << u"lastSeq 6 seen [5-6]\nnotice orphan-tool-results-5 seq 5 terminal neutral x2 \"未关联的工具输出\" detail=\"2 项\""_s;
    // The first non-empty text replaces the empty payload with no header. A later empty text adds
    // nothing, so only "x" counts for lines and characters.
    QTest::newRow("empty payload is replaced by the next text, without a header")
        << "["_ba + result(5, "c1", "") + "," + result(6, "c2", "x") + "," + result(7, "c3", "") + "]"
        << u"lastSeq 7 seen [5-7]\nnotice orphan-tool-results-5 seq 5 terminal neutral x3 \"未关联的工具输出\" detail=\"3 项 · 1 行 · 1 字符\" payload=\"x\""_s;
    // One error switches the icon, tone and title; the later successful result does not switch
    // them back. The payload gives 7 lines and 1+2+10+1+1+2+10+1+1 = 29 characters.
    QTest::newRow("an error turns the notice to danger for good")
        << "["_ba + result(5, "c1", "a") + "," + result(6, "c2", "b", true) + "," + result(7, "c3", "c") + "]"
        << u"lastSeq 7 seen [5-7]\nnotice orphan-tool-results-5 seq 5 xmark.octagon danger x3 \"未关联的工具结果\" "
           "detail=\"3 项 · 7 行 · 29 字符\" payload=\"a\\n\\n--- c2 ---\\nb\\n\\n--- c3 ---\\nc\""_s;
}
// clang-format on

void TestToolResultFold::toolFold()
{
    // Each row is a JSON array of events and the full expected dump.
    QFETCH(QByteArray, events);
    QFETCH(QString, expected);
    // dumpState starts with the last seq and the seen ranges, then one block of lines per row.
    QCOMPARE(dumpState(foldJson(events)), expected);
}

// The notice's counts are kept as results arrive; they must equal a count of the whole payload.
// clang-format off
void TestToolResultFold::orphanCountsMatchAFreshCount_data()
{
    // Each text is folded as its own orphan result; lastDetail is the notice detail expected after
    // the last one.
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("lastDetail");

    // The payload is "a\r\n\n--- c2 ---\nb". It counts 15 characters against 16 UTF-16 units, so
    // the trailing \r and the separator's first newline count as one character, and the lines come
    // to 4.
    QTest::newRow("carriage return before the separator")
        << QStringList{u"a\r"_s, u"b"_s} << u"2 项 · 4 行 · 15 字符"_s;
    // The combining accent and the emoji joined by a zero-width joiner each count as one
    // character. The 30 characters and 8 lines only match if CRLF also counts as one character and
    // one line break.
    QTest::newRow("grapheme clusters and CRLF inside") << QStringList{u"e\u0301\r\n"_s, u"\U0001F469\u200D\U0001F4BB"_s, u"x"_s}
                                                       << u"3 项 · 8 行 · 30 字符"_s;
    // The empty middle text adds no header. 12000 + 13 for "\n\n--- c3 ---\n" + 300 gives 12,313.
    QTest::newRow("grouped character count") << QStringList{QString(12000, u'a'), QString(), QString(300, u'b')}
                                             << u"3 项 · 4 行 · 12,313 字符"_s;
}
// clang-format on

void TestToolResultFold::orphanCountsMatchAFreshCount()
{
    QFETCH(QStringList, texts);
    QFETCH(QString, lastDetail);

    // No call exists, so every result (ids c1, c2, ...) is an orphan and row 0 is the single
    // notice.
    FoldState state;
    qint64 seq = 0;
    for (const QString &text : texts) {
        ++seq;
        TranscriptFold::fold(toolResult(seq, u"c"_s + QString::number(seq), text), std::nullopt, state);
    }
    const auto &notice = std::get<NoticeItem>(state.items.at(0));
    // value_or keeps the comparison defined when the notice has no detail.
    QCOMPARE(notice.detail.value_or(QString()), lastDetail);

    // The same payload measured from scratch in a state that never saw it grow.
    FoldState fresh;
    // Refolds the whole accumulated payload as one new orphan, so its counts come from a single
    // measurement of the final text.
    TranscriptFold::fold(toolResult(1, u"c"_s, *notice.payload), std::nullopt, fresh);
    const QString freshDetail = *std::get<NoticeItem>(fresh.items.at(0)).detail;
    // section(" · ", 1) drops the leading item count, which the fresh state reports as 1, and
    // compares only the line and character counts.
    QCOMPARE(lastDetail.section(u" · "_s, 1), freshDetail);
}

void TestToolResultFold::resultSearchSpansTheTranscript()
{
    // Places call c1 in turn 1 step 1 and c2 in step 2, then 48 more turns, each with a user
    // message and one call. The later results must search back past about a hundred rows.
    FoldState state;
    TranscriptFold::fold(toolCall(1, 1, 1, u"c1"_s, u"a"_s, u"{}"_s), std::nullopt, state);
    TranscriptFold::fold(toolCall(2, 1, 2, u"c2"_s, u"b"_s, u"{}"_s), std::nullopt, state);
    for (qint64 turn = 2; turn < 50; ++turn) {
        TranscriptFold::fold(userMessage(turn * 10, u"next"_s), std::nullopt, state);
        TranscriptFold::fold(toolCall(turn * 10 + 1, turn, 1, u"t"_s + QString::number(turn), u"x"_s, u"{}"_s),
                             std::nullopt, state);
    }
    // A block-end moves call c2's id elsewhere: the old id must not be found any more.
    TranscriptFold::fold(blockEnd(600, 1, 2, 0, toolCallBlock(u"c3"_s, u"b"_s, u"{}"_s)), std::nullopt, state);
    // c1 is found in turn 1 step 1 even though many newer rows follow it.
    TranscriptFold::fold(toolResult(601, u"c1"_s, u"first"_s), std::nullopt, state);
    // c2's block now carries id c3, so this result matches nothing and becomes a notice.
    TranscriptFold::fold(toolResult(602, u"c2"_s, u"gone"_s), std::nullopt, state);
    // c3 must be found at the block that took over c2's place.
    TranscriptFold::fold(toolResult(603, u"c3"_s, u"moved"_s), std::nullopt, state);

    const auto &turn1 = std::get<TurnItem>(state.items.at(0));
    QCOMPARE(turn1.steps.at(0).blocks.at(0).resultText, std::optional<QString>(u"first"_s));
    QCOMPARE(turn1.steps.at(1).blocks.at(0).resultText, std::optional<QString>(u"moved"_s));
    // The orphan notice is appended after all the turn rows, so it is the last row.
    const auto &notice = std::get<NoticeItem>(state.items.back());
    QCOMPARE(notice.payload, std::optional<QString>(u"gone"_s));
}

// A new call's index would be the largest index plus one. With an existing block at the largest
// qint64 it stays at that maximum instead, and both blocks are dumped with the same index.
void TestToolResultFold::newCallIndexSaturatesAtTheLargestIndex()
{
    FoldState state;
    BlockItem top;
    top.index = std::numeric_limits<qint64>::max();
    top.seq = 1;
    // The turn, step and block are inserted by hand, skipping any fold events; the hand-built
    // block is dumped as text.
    state.items.push_back(TurnItem{1, {StepItem{1, {top}}}, TurnStatus::running()});
    TranscriptFold::fold(toolCall(2, 1, 1, u"c1"_s, u"n"_s, u"{}"_s), std::nullopt, state);
    QCOMPARE(dumpState(state), u"lastSeq 2 seen [2]\nturn 1 running\n  step 1\n    text #9223372036854775807 seq 1\n"
                               "    toolCall #9223372036854775807 seq 2 id=c1 name=\"n\" args=\"{}\""_s);
}

// ---- The fold of calls, results and blocks against a plain search ----------------------

namespace {

// What the fold does with turns, steps, blocks, calls and results, written as plainly as it
// can be: every lookup walks the rows, steps and blocks. User messages and unmatched results
// only count rows.
class PlainFold
{
public:
    // Rows in the order the fold should produce them. Only turn rows are compared field by field;
    // the other rows are compared by kind.
    std::vector<TranscriptItem> items;
    // The number of results that matched no call. Only the first one adds a NoticeItem row.
    qint64 orphans = 0;

    // Reads each field it needs without checking for it. It is only fed events from
    // generatedTurns, which always carry those fields.
    void apply(const SessionEvent &e)
    {
        const JSONValue &d = e.data;
        const auto turn = intOf(d, u"turn");
        const auto step = intOf(d, u"step");
        if (e.type == u"turn/start") {
            ensureTurn(*turn);
        } else if (e.type == u"step/start") {
            ensureStep(*turn, *step);
        } else if (e.type == u"user/message") {
            items.emplace_back(UserMessageItem{});
        } else if (e.type == u"assistant/chunk") {
            chunk(*turn, *step, *d.find(u"chunk"), e.seq);
        } else if (e.type == u"assistant/message") {
            message(*turn, *step, *d.find(u"message")->find(u"content"), e.seq);
        } else if (e.type == u"tool/call") {
            // The call's arguments are not read; call always stores "{}", which is what
            // generatedTurns sends.
            call(*turn, *step, *d.find(u"callId")->stringPtr(), *d.find(u"name")->stringPtr(), e.seq);
        } else if (e.type == u"tool/result") {
            // Every part is treated as a tool result with text from TranscriptFold::extractText.
            // The error flag is not read, so matched results are never errors here.
            for (const JSONValue &part : d.find(u"message")->find(u"content")->elements())
                result(*part.find(u"toolCallId")->stringPtr(),
                       TranscriptFold::extractText(part.find(u"content")->elements()));
        }
    }

private:
    // An empty optional when the key is absent; otherwise whatever toInt gives.
    static std::optional<qint64> intOf(const JSONValue &v, QStringView key)
    {
        const JSONValue *m = v.find(key);
        return m ? m->toInt() : std::nullopt;
    }

    // Searches rows from the newest. A turn number that comes back after a user message rejoins
    // its existing row, and a new row is made only when no row has that number.
    TurnItem &ensureTurn(qint64 turn)
    {
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            if (auto *t = std::get_if<TurnItem>(&*it); t && t->turn == turn)
                return *t;
        }
        items.emplace_back(TurnItem{turn, {}, TurnStatus::running()});
        return std::get<TurnItem>(items.back());
    }

    // Keeps steps sorted by step number. After inserting, it searches again, because sorting can
    // move the new step away from the back.
    StepItem &ensureStep(qint64 turn, qint64 step)
    {
        TurnItem &t = ensureTurn(turn);
        for (StepItem &s : t.steps) {
            if (s.step == step)
                return s;
        }
        t.steps.push_back(StepItem{step, {}});
        std::stable_sort(t.steps.begin(), t.steps.end(), [](auto &a, auto &b) { return a.step < b.step; });
        for (StepItem &s : t.steps) {
            if (s.step == step)
                return s;
        }
        // The step was just inserted, so the second search always finds it.
        Q_UNREACHABLE();
    }

    static BlockItem *blockOf(StepItem &s, qint64 index)
    {
        for (BlockItem &b : s.blocks) {
            if (b.index == index)
                return &b;
        }
        return nullptr;
    }

    // Existing blocks keep their kind and take the smaller seq. New blocks are inserted keeping
    // the step sorted by index, then found again after the sort.
    BlockItem &ensureBlock(qint64 turn, qint64 step, qint64 index, BlockKind kind, qint64 seq)
    {
        StepItem &s = ensureStep(turn, step);
        if (BlockItem *b = blockOf(s, index)) {
            b->seq = std::min(b->seq, seq);
            return *b;
        }
        BlockItem b;
        b.index = index;
        b.kind = kind;
        b.seq = seq;
        s.blocks.push_back(b);
        std::stable_sort(s.blocks.begin(), s.blocks.end(), [](auto &a, auto &b) { return a.index < b.index; });
        return *blockOf(s, index);
    }

    void chunk(qint64 turn, qint64 step, const JSONValue &c, qint64 seq)
    {
        const QString type = *c.find(u"type")->stringPtr();
        const qint64 index = *intOf(c, u"index");
        // block-start only creates a block. A block-start for an index that exists changes nothing
        // but its seq.
        if (type == u"block-start") {
            const QString kind = *c.find(u"kind")->stringPtr();
            ensureBlock(turn, step, index, kind == u"tool-call" ? BlockKind::toolCall : BlockKind::text, seq);
        } else if (type == u"text-delta") {
            ensureBlock(turn, step, index, BlockKind::text, seq).text += *c.find(u"text")->stringPtr();
        } else if (type == u"tool-call-delta") {
            BlockItem &b = ensureBlock(turn, step, index, BlockKind::toolCall, seq);
            b.toolCallId = *c.find(u"id")->stringPtr();
            b.toolName = *c.find(u"name")->stringPtr();
            b.arguments += *c.find(u"argumentsDelta")->stringPtr();
        } else if (type == u"block-end") {
            // block-end never creates a turn, step or block. When the block exists, the parsed
            // block replaces it whole, including its id and any result, and keeps only the earlier
            // seq.
            auto parsed = TranscriptFold::parseContentBlock(*c.find(u"block"), index);
            TurnItem *t = nullptr;
            for (auto it = items.rbegin(); it != items.rend() && !t; ++it) {
                if (auto *x = std::get_if<TurnItem>(&*it); x && x->turn == turn)
                    t = x;
            }
            StepItem *s = nullptr;
            for (size_t x = 0; t && x < t->steps.size() && !s; ++x) {
                if (t->steps[x].step == step)
                    s = &t->steps[x];
            }
            if (BlockItem *b = s ? blockOf(*s, index) : nullptr) {
                parsed->seq = std::min(seq, b->seq);
                *b = *parsed;
            }
        }
    }

    // A final message replaces the step's blocks. Each part is indexed by its position and stamped
    // with the message seq.
    void message(qint64 turn, qint64 step, const JSONValue &content, qint64 seq)
    {
        std::vector<BlockItem> blocks;
        for (size_t p = 0; p < content.elements().size(); ++p) {
            auto b = TranscriptFold::parseContentBlock(content.elements()[p], qint64(p));
            b->seq = seq;
            blocks.push_back(*b);
        }
        // Blocks are parsed before the step is looked up, so the old blocks are still there to
        // copy results from.
        StepItem &s = ensureStep(turn, step);
        for (BlockItem &b : blocks) {
            for (const BlockItem &old : s.blocks) {
                // A tool call with an id takes the earlier seq and the result of the first old
                // block with the same id. Text blocks and calls with no id start over.
                if (b.kind == BlockKind::toolCall && b.toolCallId && old.toolCallId == b.toolCallId) {
                    b.seq = std::min(b.seq, old.seq);
                    b.resultText = old.resultText;
                    b.resultIsError = old.resultIsError;
                    break;
                }
            }
        }
        s.blocks = blocks;
    }

    // Searches the step's blocks from the highest index, so the last block with the id is updated.
    // Its name and arguments are overwritten, and its seq becomes the smaller of the two.
    void call(qint64 turn, qint64 step, const QString &id, const QString &name, qint64 seq)
    {
        StepItem &s = ensureStep(turn, step);
        for (auto b = s.blocks.rbegin(); b != s.blocks.rend(); ++b) {
            if (b->toolCallId == id) {
                b->kind = BlockKind::toolCall;
                b->seq = std::min(b->seq, seq);
                b->toolName = name;
                b->arguments = u"{}"_s;
                return;
            }
        }
        BlockItem b;
        // One past the largest index in the step: with indices 0, 1 and 4, the new block gets 5.
        for (const BlockItem &x : s.blocks)
            b.index = std::max(b.index, x.index + 1);
        b.kind = BlockKind::toolCall;
        b.seq = seq;
        b.toolCallId = id;
        b.toolName = name;
        b.arguments = u"{}"_s;
        s.blocks.push_back(b);
        std::stable_sort(s.blocks.begin(), s.blocks.end(), [](auto &a, auto &b) { return a.index < b.index; });
    }

    // Walks rows, steps and blocks all newest first, and stops at the first block whose id equals
    // id. Blocks with no id never match.
    void result(const QString &id, const QString &text)
    {
        for (auto row = items.rbegin(); row != items.rend(); ++row) {
            auto *t = std::get_if<TurnItem>(&*row);
            if (!t)
                continue;
            for (auto s = t->steps.rbegin(); s != t->steps.rend(); ++s) {
                for (auto b = s->blocks.rbegin(); b != s->blocks.rend(); ++b) {
                    if (b->toolCallId == id) {
                        b->resultText = text;
                        b->resultIsError = false;
                        return;
                    }
                }
            }
        }
        // Every unmatched result increments the count, but only the first one appends a row.
        if (orphans++ == 0)
            items.emplace_back(NoticeItem{});
    }
};

// Turns whose calls share a few ids, steps and blocks that start out of order, change their ids and
// indexes at their ends, steps whose final message replaces their blocks, turn numbers that
// come back after a user message, results for calls near and far. `calls` > 0 instead: one
// step of that many calls, streamed, called, then answered from the last to the first.
std::vector<SessionEvent> generatedTurns(quint64 seed, int events, int calls)
{
    // The same seed always gives the same event list, so a failing seed can be run again.
    std::mt19937_64 random(seed);
    // Draws a value in [0, n).
    const auto below = [&](int n) { return int(random() % quint64(n)); };
    std::vector<SessionEvent> out;
    qint64 seq = 0;
    // Streams calls k0 to k(calls-1) as deltas, calls them in reverse order, then answers k(calls)
    // down to k0. k(calls) was never called, so the first result is an orphan: 3000 calls give
    // 3001 results.
    if (calls > 0) {
        out.push_back(turnStart(++seq, 1));
        const auto id = [](int i) { return u"k"_s + QString::number(i); };
        for (int i = 0; i < calls; ++i)
            out.push_back(toolCallDelta(++seq, 1, 1, i, id(i), u"read"_s, u"{}"_s));
        for (int i = 0; i < calls; ++i)
            out.push_back(toolCall(++seq, 1, 1, id(calls - 1 - i), u"read"_s, u"{}"_s));
        for (int i = calls; i >= 0; --i)
            out.push_back(toolResult(++seq, id(i), u"r"_s + QString::number(i)));
        return out;
    }
    // Between 2 and 9 of the id shapes below are used, so ids collide often.
    const int ids = 2 + below(8);
    // Ids the fold must tell apart: the empty one, prefixes of others, ones of one length that
    // differ in their last unit or in case, long ones, one beyond the basic plane.
    static const QString shapes[] =
        {QString(),       u"c"_s,  u"c1"_s, u"c2"_s, u"c12"_s, QString(300, u'x'), QString(299, u'x') + u'y',
         u"\U0001D4B3"_s, u"C1"_s, u"c1 "_s};
    const auto id = [&] { return shapes[below(ids)]; };
    // Events may name turn 1 before any turn/start; ensureTurn creates the row on demand.
    qint64 turn = 1;
    // Case 0 pushes two events, so the list can end one event past `events`.
    while (int(out.size()) < events) {
        const qint64 step = 1 + below(4);
        const qint64 index = below(7);
        // Of the 13 outcomes, cases 9 to 11 fall to default and produce results. Calls and
        // tool-call deltas get two cases each.
        switch (below(13)) {
        case 0:
            out.push_back(userMessage(++seq, u"q"_s));
            // Turn numbers 1 to 3 repeat, so later events reopen existing turn rows.
            turn = 1 + below(3);
            out.push_back(turnStart(++seq, turn));
            break;
        case 1:
            out.push_back(chunk(++seq, turn, step,
                                obj({{u"type"_s, u"block-start"_s},
                                     {u"index"_s, JSONValue(index)},
                                     {u"kind"_s, below(2) ? u"tool-call"_s : u"text"_s}})));
            break;
        case 2:
            out.push_back(textDelta(++seq, turn, step, index, u"t"_s));
            break;
        case 3:
        case 4:
            out.push_back(toolCallDelta(++seq, turn, step, index, id(), u"n"_s, u"a"_s));
            break;
        case 5: {
            // Two thirds of block-ends carry a tool-call block. A third of them carry their own
            // index, which may differ from the chunk's index.
            JSONValue block = below(3) ? toolCallBlock(id(), u"n"_s, u"{}"_s) : textBlock(u"x"_s);
            if (below(3) == 0)
                block = block.with(u"index"_s, JSONValue(qint64(below(7))));
            out.push_back(blockEnd(++seq, turn, step, index, block));
            break;
        }
        case 6: {
            JSONValue::Elements content;
            // Zero to four parts; a message with no parts empties the step.
            for (int n = below(5); n > 0; --n) {
                JSONValue block = below(4) ? toolCallBlock(id(), u"n"_s, u"{}"_s) : textBlock(u"m"_s);
                if (below(3) == 0)
                    block = block.with(u"index"_s, JSONValue(qint64(below(7))));
                content.push_back(block);
            }
            out.push_back(assistantMessage(++seq, turn, step, std::move(content)));
            break;
        }
        case 7:
        case 8:
            out.push_back(toolCall(++seq, turn, step, id(), u"n"_s, u"{}"_s));
            break;
        case 12:
            out.push_back(stepStart(++seq, turn, step));
            break;
        default:
            // Result text carries the seq, so each result is distinct in the dump.
            out.push_back(toolResult(++seq, id(), u"r"_s + QString::number(seq)));
            break;
        }
    }
    return out;
}

// Where `after` differs from `before` before the fold's change mark; empty when nowhere.
QString changedBeforeMark(const std::vector<TranscriptItem> &before, const std::vector<TranscriptItem> &after,
                          const FoldRowIndex::ChangeMark &mark)
{
    // Rows up to the mark must match one for one. A row present in only one list counts as a
    // difference.
    const size_t rows = std::max(before.size(), after.size());
    // A mark beyond both lists makes every row subject to the check.
    for (size_t r = 0; r < std::min(mark.row, rows); ++r) {
        if (r >= before.size() || r >= after.size() || !(before[r] == after[r]))
            return u"row %1 (mark at row %2)"_s.arg(r).arg(mark.row);
    }
    // A mark at step 0 block 0 leaves the whole marked row, and every row after it, free to
    // change.
    if (mark.step == 0 && mark.block == 0)
        return {};
    // A mark inside a row requires that row to be a turn both before and after.
    const auto *was = mark.row < before.size() ? std::get_if<TurnItem>(&before[mark.row]) : nullptr;
    const auto *is = mark.row < after.size() ? std::get_if<TurnItem>(&after[mark.row]) : nullptr;
    if (!was || !is)
        return u"row %1 is marked inside but is no turn"_s.arg(mark.row);
    const auto where = u"row %1 step %2 block %3 (mark at step %4 block %5)"_s;
    // The marked step itself only when blocks of it are kept.
    for (size_t s = 0; s < mark.step + (mark.block > 0 ? 1 : 0); ++s) {
        // The steps must also keep their step numbers, so inserting a step before the mark counts
        // as a change.
        if (s >= was->steps.size() || s >= is->steps.size() || was->steps[s].step != is->steps[s].step)
            return where.arg(mark.row).arg(s).arg(0).arg(mark.step).arg(mark.block);
        const std::vector<BlockItem> &old = was->steps[s].blocks;
        const std::vector<BlockItem> &now = is->steps[s].blocks;
        const size_t kept = s < mark.step ? std::max(old.size(), now.size()) : mark.block;
        for (size_t b = 0; b < kept; ++b) {
            if (b >= old.size() || b >= now.size() || !(old[b] == now[b]))
                return where.arg(mark.row).arg(s).arg(b).arg(mark.step).arg(mark.block);
        }
    }
    return {};
}

} // namespace

// clang-format off
void TestToolResultFold::callsAndResultsFoldAsAPlainSearchWould_data()
{
    QTest::addColumn<quint64>("seed");
    QTest::addColumn<int>("calls");
    // Seeds 1 to 400 use the random mode; the single row with 3000 calls uses seed 0 with one long
    // step.
    for (quint64 seed = 1; seed <= 400; ++seed)
        QTest::addRow("seed %llu", seed) << seed << 0;
    QTest::newRow("one step of 3000 calls, answered last first") << quint64(0) << 3000;
}
// clang-format on

// The fold keeps its own index of where each call's block is; however the blocks were
// added, reordered, renamed or replaced, the transcript must be what walking it finds, and
// every row, step and block it changed must lie at or after the place it marks as changed.
// Along the way the state is copied, or its index dropped, as code outside the fold may; a copy
// kept beside it folds the same events to the same transcript.
void TestToolResultFold::callsAndResultsFoldAsAPlainSearchWould()
{
    QFETCH(quint64, seed);
    QFETCH(int, calls);

    // In the mode with calls, the event count of 120 is not used.
    const std::vector<SessionEvent> events = generatedTurns(seed, 120, calls);
    // A second generator, with its own seed, decides the perturbations, so they do not shift the
    // event stream.
    std::mt19937_64 random(seed * 7919);
    FoldState state;
    std::optional<FoldState> twin;
    PlainFold plain;
    for (size_t i = 0; i < events.size(); ++i) {
        // A snapshot of the rows from before the event, for the change-mark check.
        const std::vector<TranscriptItem> before = state.items;
        TranscriptFold::fold(events[i], std::nullopt, state);
        plain.apply(events[i]);
        // Once created, the twin folds every later event on its own and must match the main state
        // after each one.
        if (twin) {
            TranscriptFold::fold(events[i], std::nullopt, *twin);
            if (twin->items != state.items)
                QFAIL(qPrintable(
                    u"seed %1: a copy folded event %2 (%3) otherwise"_s.arg(seed).arg(i).arg(events[i].type)));
        }
        // After the event, the state may be copied into itself, have its row index replaced by an
        // empty one, or be copied into the twin. Each draw happens only when the earlier ones
        // fail. The change mark is read after this, so it comes from the copied or reset index.
        if (random() % 40 == 0)
            state = FoldState(state);
        else if (random() % 60 == 0)
            state.rowIndex = FoldRowIndex();
        else if (!twin && random() % 30 == 0)
            twin = state;
        // takeChange consumes the mark for this event, so each check covers exactly one fold.
        const QString unmarked = changedBeforeMark(before, state.items, state.rowIndex.takeChange(state.items.size()));
        if (!unmarked.isEmpty())
            QFAIL(qPrintable(u"seed %1: event %2 (%3) changed %4"_s.arg(seed).arg(i).arg(events[i].type, unmarked)));
        // Rows must agree in number and kind. Turns must agree in full, and a notice must count
        // every orphan the plain fold saw, so all orphans have to land in one notice.
        bool same = state.items.size() == plain.items.size();
        for (size_t r = 0; same && r < state.items.size(); ++r) {
            same = state.items[r].index() == plain.items[r].index();
            if (same && std::holds_alternative<TurnItem>(state.items[r]))
                same = state.items[r] == plain.items[r];
            if (same && std::holds_alternative<NoticeItem>(state.items[r]))
                same = std::get<NoticeItem>(state.items[r]).occurrenceCount == plain.orphans;
        }
        if (!same) {
            FoldState expected;
            // The expected state starts from the plain rows. Fold rows that already agree are
            // copied over, so the dump shows only real differences.
            expected.items = plain.items;
            // Rows other than turns are compared by their kind (and unmatched results by their
            // count) alone.
            for (size_t r = 0; r < expected.items.size() && r < state.items.size(); ++r) {
                const auto *notice = std::get_if<NoticeItem>(&state.items[r]);
                if (!std::holds_alternative<TurnItem>(expected.items[r])
                    && expected.items[r].index() == state.items[r].index()
                    && (!notice || notice->occurrenceCount == plain.orphans))
                    expected.items[r] = state.items[r];
            }
            // Setting FOLD_DUMP prints both dumps and the event that caused the difference.
            if (qEnvironmentVariableIsSet("FOLD_DUMP"))
                qWarning().noquote() << dumpState(state) << "\n----\n"
                                     << dumpState(expected) << "\n----\n"
                                     << eventJson(events[i]).prettyPrinted();
            // The first dump line holds lastSeq and the seen ranges, which the plain fold does not
            // track, so it is dropped before comparing.
            const QStringList got = dumpState(state).split(u'\n').mid(1);
            const QStringList want = dumpState(expected).split(u'\n').mid(1);
            qsizetype line = 0;
            // Finds the first dump line that differs; value(line, "(end)") reports a dump that
            // ended earlier.
            while (line < got.size() && line < want.size() && got[line] == want[line])
                ++line;
            QFAIL(qPrintable(
                u"seed %1: the folds differ after event %2 (%3) at dump line %4:\n  fold:  %5\n  plain: %6"_s.arg(seed)
                    .arg(i)
                    .arg(events[i].type)
                    .arg(line)
                    .arg(got.value(line, u"(end)"_s), want.value(line, u"(end)"_s))));
        }
    }
}

// Runs the test object with a non-GUI application object.
QTEST_GUILESS_MAIN(TestToolResultFold)
#include "tst_toolresultfold.moc"
