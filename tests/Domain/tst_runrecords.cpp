/*
 * Table-driven checks for run-related records: subagent lists and their per-entry flags, job lists
 * decoded element by element, session attachments and strict base64. Decoding tables use the
 * shared decode columns and check macro, so each row gives JSON text, whether it decodes and a
 * fragment expected in the error. Job lists are the exception to all-or-nothing decoding:
 * JobView::decodeEach keeps the elements that decode and drops the rest in order. Attachment rows
 * also check the decoded image bytes, and every valid base64 input is compared with Qt's own
 * decoder.
 */
#include "Domain/Subagents.h"
#include "RecordTestSupport.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace nbd;
using namespace Qt::StringLiterals;

class TestRunRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void subagentList_data();
    void subagentList();
    void subagentEntryFlags_data();
    void subagentEntryFlags();
    void jobsDecodedEachByItself_data();
    void jobsDecodedEachByItself();
    void jobsSkipUnwritableElement();
    void attachment_data();
    void attachment();
    void base64_data();
    void base64();
};

// clang-format off
void TestRunRecords::subagentList_data()
{
    NBD_DECODE_COLUMNS();
    QTest::newRow("empty") << QByteArray(R"({"entries":[],"parentAvailable":false})") << true << QString();
    // A corrupt-kind entry, a null hasChildren and an unknown member all decode.
    QTest::newRow("entries") << QByteArray(R"({"parentAvailable":true,"entries":[
        {"kind":"child","id":"c1","mode":"continuable","activity":"running","hasChildren":true,"label":"L"},
        {"kind":"corrupt","id":"c2","reason":"corrupt","hasChildren":null,"extra":1}]})") << true << QString();
    // id is required on every entry, so one entry without it fails the list.
    QTest::newRow("entry without id") << QByteArray(R"({"entries":[{"kind":"child"}],"parentAvailable":true})") << false
                                      << u"\"id\""_s;
    // hasChildren must be a boolean or null; a string is rejected.
    QTest::newRow("hasChildren string")
        << QByteArray(R"({"entries":[{"kind":"child","id":"c","hasChildren":"true"}],"parentAvailable":true})") << false
        << u"\"hasChildren\""_s;
    // parentAvailable is required even when the entry list is empty.
    QTest::newRow("parentAvailable missing") << QByteArray(R"({"entries":[]})") << false << u"\"parentAvailable\""_s;
    // Extra top-level members are ignored.
    QTest::newRow("extra keys") << QByteArray(R"({"entries":[],"parentAvailable":true,"messageId":"m"})") << true
                                  << QString();
}
// clang-format on

void TestRunRecords::subagentList()
{
    NBD_CHECK_DECODE(SubagentListValue, v);
}

// clang-format off
void TestRunRecords::subagentEntryFlags_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("isChild");
    QTest::addColumn<bool>("isRunning");
    QTest::addColumn<bool>("hasChildren");
    // The rows pin the flag rules: isChild needs kind exactly "child" and a non-null mode,
    // isRunning holds here only for activity exactly "running", and an absent or null hasChildren
    // reads as false.
    QTest::newRow("continuable child") << QByteArray(
        R"({"kind":"child","id":"c","mode":"continuable","activity":"running","hasChildren":true})") << true << true
                                       << true;
    QTest::newRow("one-shot child idle") << QByteArray(R"({"kind":"child","id":"c","mode":"one-shot","activity":"idle"})")
                                         << true << false << false;
    QTest::newRow("child without mode") << QByteArray(R"({"kind":"child","id":"c","hasChildren":true})") << false
                                        << false << true;
    QTest::newRow("child mode null") << QByteArray(R"({"kind":"child","id":"c","mode":null})") << false << false
                                     << false;
    QTest::newRow("other kind with mode") << QByteArray(R"({"kind":"Child","id":"c","mode":"continuable"})") << false
                                          << false << false;
    QTest::newRow("hasChildren null") << QByteArray(R"({"kind":"child","id":"c","mode":"m","hasChildren":null})")
                                      << true << false << false;
    QTest::newRow("activity case differs") << QByteArray(R"({"kind":"child","id":"c","mode":"m","activity":"Running"})")
                                           << true << false << false;
}
// clang-format on

void TestRunRecords::subagentEntryFlags()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, isChild);
    QFETCH(bool, isRunning);
    QFETCH(bool, hasChildren);
    // Each entry is decoded on its own, outside any list.
    const auto e = test::tryDecode<SubagentListEntry>(text);
    QVERIFY(e);
    QCOMPARE(e->isChild(), isChild);
    QCOMPARE(e->isRunning(), isRunning);
    // hasChildren stays optional in the record, so absent and null both read as false here.
    QCOMPARE(e->hasChildren.value_or(false), hasChildren);
}

// clang-format off
void TestRunRecords::jobsDecodedEachByItself_data()
{
    QTest::addColumn<QByteArray>("jobs");
    QTest::addColumn<QStringList>("ids");
    QTest::newRow("empty") << QByteArray("[]") << QStringList();
    // The job lacking startedAt is dropped while its neighbours survive, in their original order.
    QTest::newRow("middle lacks startedAt") << QByteArray(R"([
        {"id":"a","kind":"k","label":"A","status":"running","startedAt":1},
        {"id":"b","kind":"k","label":"B","status":"done"},
        {"id":"c","kind":"k","label":"C","status":"failed","startedAt":2,"finishedAt":3,"detail":"d"}])")
                                           << QStringList{u"a"_s, u"c"_s};
    // Non-object elements and jobs with a string startedAt or a numeric detail are dropped; a null
    // finishedAt is allowed.
    QTest::newRow("garbage elements") << QByteArray(R"([1,"x",null,[],
        {"id":"a","kind":"k","label":"A","status":"s","startedAt":1,"finishedAt":null},
        {"id":"b","kind":"k","label":"B","status":"s","startedAt":"1"},
        {"id":"c","kind":"k","label":"C","status":"s","startedAt":1,"detail":5}])") << QStringList{u"a"_s};
}
// clang-format on

void TestRunRecords::jobsDecodedEachByItself()
{
    QFETCH(QByteArray, jobs);
    QFETCH(QStringList, ids);
    const JSONValue array = parseJSON(jobs);
    // decodeEach takes the element list rather than the array value and returns only the elements
    // that decode.
    const std::vector<JobView> decoded = JobView::decodeEach(array.elements());
    QStringList got;
    for (const auto &j : decoded)
        got << j.id;
    QCOMPARE(got, ids);
    for (const auto &j : decoded) {
        if (j.id == u"a")
            QVERIFY(!j.finishedAt); // null: still open
        if (j.id == u"c") {
            // Optional members that are present come through with their values.
            QCOMPARE(j.finishedAt, std::optional<double>(3));
            QCOMPARE(j.detail, std::optional<QString>(u"d"_s));
        }
    }
}

void TestRunRecords::jobsSkipUnwritableElement()
{
    const JSONValue good = test::json(R"({"id":"a","kind":"k","label":"A","status":"running","startedAt":1})");
    // Built from the good job by with(), so only id and startedAt differ from it.
    const JSONValue nan = good.with(u"id"_s, u"b"_s).with(u"startedAt"_s, std::numeric_limits<double>::quiet_NaN());
    const std::vector<JSONValue> elements{good, nan, good.with(u"id"_s, u"c"_s)};
    // The NaN job is dropped while its neighbours stay, in order.
    const auto jobs = JobView::decodeEach(elements);
    QCOMPARE(jobs.size(), size_t(2));
    QCOMPARE(jobs[0].id, u"a"_s);
    QCOMPARE(jobs[1].id, u"c"_s);
    // Also checks the record's != operator, since jobs a and c differ only in id.
    QVERIFY(jobs[0] != jobs[1]);
}

// Wraps an attachment object and a data member into one value; the default data text is the one
// that attachment() expects to decode to "hi".
static QByteArray attachmentWith(const char *ref, const char *data = R"("aGk=")")
{
    return QByteArray(R"({"attachment":)") + ref + R"(,"data":)" + data + "}";
}

// clang-format off
void TestRunRecords::attachment_data()
{
    NBD_DECODE_COLUMNS();
    QTest::newRow("good") << attachmentWith(
        R"({"attachmentId":"i1","mediaType":"image/png","bytes":2048,"width":10,"height":20,"name":"a.png"})") << true
                          << QString();
    // Numbers with no fractional part are accepted for integer members, whether written with .0 or
    // with an exponent.
    QTest::newRow("integral doubles") << attachmentWith(
        R"({"attachmentId":"i1","mediaType":"image/png","bytes":2048.0,"width":1e1,"height":20})") << true << QString();
    // A fractional byte count is rejected.
    QTest::newRow("bytes fraction") << attachmentWith(
        R"({"attachmentId":"i1","mediaType":"image/png","bytes":1.5,"width":10,"height":20})") << false << u"\"bytes\""_s;
    QTest::newRow("width string") << attachmentWith(
        R"({"attachmentId":"i1","mediaType":"image/png","bytes":1,"width":"10","height":20})") << false
                                  << u"\"width\""_s;
    QTest::newRow("height missing") << attachmentWith(
        R"({"attachmentId":"i1","mediaType":"image/png","bytes":1,"width":10})") << false << u"\"height\""_s;
    // data is required next to the attachment object.
    QTest::newRow("data missing") << QByteArray(
        R"({"attachment":{"attachmentId":"i1","mediaType":"m","bytes":1,"width":1,"height":1}})") << false
                                  << u"\"data\""_s;
    // data must be a string; a number is rejected.
    QTest::newRow("data number") << attachmentWith(
        R"({"attachmentId":"i1","mediaType":"m","bytes":1,"width":1,"height":1})", "12") << false << u"\"data\""_s;
}
// clang-format on

void TestRunRecords::attachment()
{
    NBD_CHECK_DECODE(SessionAttachmentValue, v);
    // Both rows that decode use bytes 2048 and the default data, so these fixed expectations hold
    // for either.
    if (v) {
        QCOMPARE(v->attachment.bytes, 2048);
        QCOMPARE(v->imageData(), std::optional<QByteArray>("hi"));
    }
}

// clang-format off
void TestRunRecords::base64_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("decodes");
    QTest::addColumn<QByteArray>("bytes");
    // Empty text is valid and decodes to no bytes.
    QTest::newRow("empty") << QString() << true << QByteArray();
    QTest::newRow("no padding needed") << u"YWJj"_s << true << QByteArray("abc");
    QTest::newRow("one pad") << u"YWI="_s << true << QByteArray("ab");
    QTest::newRow("two pads") << u"YQ=="_s << true << QByteArray("a");
    // The standard alphabet's + and / are accepted.
    QTest::newRow("plus and slash") << u"+/+/"_s << true << QByteArray("\xfb\xff\xbf");
    // Padding is required, so text whose length is not a multiple of four is rejected.
    QTest::newRow("missing padding") << u"YWI"_s << false << QByteArray();
    QTest::newRow("missing both pads") << u"YQ"_s << false << QByteArray();
    // Whitespace of any kind is rejected, including a trailing line break.
    QTest::newRow("line break") << u"YWJj\nYWJj"_s << false << QByteArray();
    QTest::newRow("CRLF at end") << u"YWJj\r\n"_s << false << QByteArray();
    QTest::newRow("space") << u"YW Jj"_s << false << QByteArray();
    // The URL-safe alphabet is rejected.
    QTest::newRow("url alphabet") << u"-_-_"_s << false << QByteArray();
    // Padding may appear only at the end, and at most two pad characters.
    QTest::newRow("padding inside") << u"YQ==YWJj"_s << false << QByteArray();
    QTest::newRow("three pads") << u"Y==="_s << false << QByteArray();
    QTest::newRow("all pads") << u"===="_s << false << QByteArray();
    // Non-ASCII characters are rejected.
    QTest::newRow("non-ASCII") << u"YWJ€"_s << false << QByteArray();
}
// clang-format on

void TestRunRecords::base64()
{
    QFETCH(QString, text);
    QFETCH(bool, decodes);
    QFETCH(QByteArray, bytes);
    const auto decoded = decodeBase64Strict(text);
    // Success must match the expectation exactly, and the bytes are compared only when decoding
    // succeeded.
    QCOMPARE(decoded.has_value(), decodes);
    if (decoded)
        QCOMPARE(*decoded, bytes);
    if (decodes) // the strict reading agrees with Qt's on valid text
        QCOMPARE(QByteArray::fromBase64(text.toLatin1()), bytes);
}

// Runs with a core application object only, so the tests need no display.
QTEST_GUILESS_MAIN(TestRunRecords)
#include "tst_runrecords.moc"
