/*
 * Tests the decoding of session events from parsed JSON values. liveDecoder runs each row from
 * liveDecoder_data through SessionEvent::fromLiveValue. When a decode fails it checks the kind and
 * key of the thrown SessionEventValueError. Other slots check that decoded members are kept, that
 * fromLiveValue and fromJson give equal events, that history pages decode through the
 * NBD_CHECK_DECODE helper, and how error descriptions read. Each slot builds its own input, so the
 * slots share no state and may run in any order.
 */
#include "Domain/SessionEvents.h"
#include "RecordTestSupport.h"

#include <QTest>

using namespace nbd;
using namespace Qt::StringLiterals;

// Registers the Kind enum as a metatype so that addColumn and QFETCH can carry it through data
// rows.
Q_DECLARE_METATYPE(nbd::SessionEventValueError::Kind)

class TestSessionEvents : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest pairs each *_data slot with the slot of the same name, running the test slot once per
    // row the data slot adds.
    void liveDecoder_data();
    void liveDecoder();
    void liveDecoderKeepsMembers();
    void liveAndRecordAgree();
    void historyPage_data();
    void historyPage();
    void historyEntries();
    void errorDescriptions();
};

// clang-format off
void TestSessionEvents::liveDecoder_data()
{
    // seq is only compared when decodes is true, while kind and key are only compared when it is
    // false.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("decodes");
    QTest::addColumn<nbd::SessionEventValueError::Kind>("kind");
    QTest::addColumn<QString>("key");
    QTest::addColumn<qint64>("seq");

    using K = SessionEventValueError::Kind;
    // Rows from ok never have their kind or key read, because liveDecoder compares those only
    // inside the catch.
    const auto ok = [](const char *name, const char *text, qint64 seq) {
        QTest::newRow(name) << QByteArray(text) << true << K::ExpectedObject << QString() << seq;
    };
    // Rows from bad carry seq 0, which is never read because a failing decode jumps to the catch
    // before seq is compared.
    const auto bad = [](const char *name, const char *text, K kind, const QString &key) {
        QTest::newRow(name) << QByteArray(text) << false << kind << key << qint64(0);
    };

    ok("plain", R"({"type":"turn/start","seq":3,"time":1.5,"data":{}})", 3);
    // 7.0 is accepted because it has no fractional part, while 7.5 below is rejected.
    ok("seq 7.0", R"({"type":"t","seq":7.0,"time":0,"data":1})", 7);
    // The most negative qint64 decodes, while 2^63, one past the largest qint64, is rejected
    // below, so seq accepts exactly the qint64 range.
    ok("seq -2^63", R"({"type":"t","seq":-9223372036854775808,"time":0,"data":1})",
       std::numeric_limits<qint64>::min());
    // Past 2^53 a double no longer holds every integer, so this row checks that the decoded seq is
    // exact at that edge.
    ok("seq 2^53", R"({"type":"t","seq":9007199254740992,"time":0,"data":1})", 9007199254740992LL);
    // A null data still counts as present; only an absent data key gives MissingField.
    ok("data null", R"({"type":"t","seq":1,"time":0,"data":null})", 1);
    // Null optional members and an empty sourceEventSeqs array are all accepted.
    ok("surfaceOp null", R"({"type":"t","seq":1,"time":0,"data":1,"surfaceOp":null})", 1);
    ok("ignorable null", R"({"type":"t","seq":1,"time":0,"data":1,"ignorable":null})", 1);
    ok("sourceEventSeqs empty", R"({"type":"t","seq":1,"time":0,"data":1,"sourceEventSeqs":[]})", 1);
    ok("sourceEventSeqs null", R"({"type":"t","seq":1,"time":0,"data":1,"sourceEventSeqs":null})", 1);
    // Members outside the known set are ignored rather than rejected.
    ok("unknown members", R"({"type":"t","seq":1,"time":0,"data":1,"extra":[1,2],"view":{}})", 1);

    // Any top-level value that is not an object fails with ExpectedObject and an empty key.
    bad("array", R"([{"type":"t"}])", K::ExpectedObject, {});
    bad("string", R"("event")", K::ExpectedObject, {});
    bad("null", "null", K::ExpectedObject, {});
    // With every member absent, type is reported, since it is checked first in the fixed order.
    bad("empty object", "{}", K::MissingField, u"type"_s);
    bad("type number", R"({"type":1,"seq":1,"time":0,"data":1})", K::InvalidField, u"type"_s);
    // Unlike data, a null type is InvalidField rather than MissingField.
    bad("type null", R"({"type":null,"seq":1,"time":0,"data":1})", K::InvalidField, u"type"_s);
    bad("seq missing", R"({"type":"t","time":0,"data":1})", K::MissingField, u"seq"_s);
    bad("seq 7.5", R"({"type":"t","seq":7.5,"time":0,"data":1})", K::InvalidField, u"seq"_s);
    bad("seq 2^63", R"({"type":"t","seq":9223372036854775808,"time":0,"data":1})", K::InvalidField, u"seq"_s);
    bad("seq string", R"({"type":"t","seq":"7","time":0,"data":1})", K::InvalidField, u"seq"_s);
    // A null seq is treated as a wrong type; only absence yields MissingField.
    bad("seq null", R"({"type":"t","seq":null,"time":0,"data":1})", K::InvalidField, u"seq"_s);
    bad("seq bool", R"({"type":"t","seq":true,"time":0,"data":1})", K::InvalidField, u"seq"_s);
    bad("time missing", R"({"type":"t","seq":1,"data":1})", K::MissingField, u"time"_s);
    bad("time string", R"({"type":"t","seq":1,"time":"now","data":1})", K::InvalidField, u"time"_s);
    bad("data missing", R"({"type":"t","seq":1,"time":0})", K::MissingField, u"data"_s);
    // Each element of sourceEventSeqs must be an integer; a single fractional or null element
    // fails the whole event under that key.
    bad("sourceEventSeqs fraction", R"({"type":"t","seq":1,"time":0,"data":1,"sourceEventSeqs":[1,2.5]})",
        K::InvalidField, u"sourceEventSeqs"_s);
    bad("sourceEventSeqs object", R"({"type":"t","seq":1,"time":0,"data":1,"sourceEventSeqs":{}})",
        K::InvalidField, u"sourceEventSeqs"_s);
    bad("sourceEventSeqs null element", R"({"type":"t","seq":1,"time":0,"data":1,"sourceEventSeqs":[null]})",
        K::InvalidField, u"sourceEventSeqs"_s);
    // ignorable must be a JSON boolean, so neither a string nor a number that might read as true
    // is accepted.
    bad("ignorable string", R"({"type":"t","seq":1,"time":0,"data":1,"ignorable":"true"})", K::InvalidField,
        u"ignorable"_s);
    bad("ignorable number", R"({"type":"t","seq":1,"time":0,"data":1,"ignorable":1})", K::InvalidField,
        u"ignorable"_s);
    // The first failing member in the fixed order is the one reported.
    bad("seq before time", R"({"type":"t","seq":0.5,"data":1})", K::InvalidField, u"seq"_s);
    // data is checked before ignorable, so the missing data is reported even though ignorable is
    // also invalid.
    bad("data before ignorable", R"({"type":"t","seq":1,"time":0,"ignorable":"x"})", K::MissingField, u"data"_s);
    // type precedes seq, so the absent type masks the bad seq.
    bad("type before all", R"({"seq":"x"})", K::MissingField, u"type"_s);
}
// clang-format on

void TestSessionEvents::liveDecoder()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, decodes);
    QFETCH(nbd::SessionEventValueError::Kind, kind);
    QFETCH(QString, key);
    QFETCH(qint64, seq);

    const JSONValue value = parseJSON(text);
    // Both outcomes share one path. A row that should fail but decodes trips the QVERIFY2 inside
    // the try. A row that should pass but throws fails the QVERIFY2 in the catch, which prints the
    // error description.
    try {
        const SessionEvent e = SessionEvent::fromLiveValue(value);
        QVERIFY2(decodes, "decoded a value that should fail");
        // Only seq is compared here; liveDecoderKeepsMembers covers the other members.
        QCOMPARE(e.seq, seq);
    } catch (const SessionEventValueError &error) {
        QVERIFY2(!decodes, qPrintable(error.description()));
        QCOMPARE(error.kind(), kind);
        QCOMPARE(error.key(), key);
    }
}

void TestSessionEvents::liveDecoderKeepsMembers()
{
    // One event carries every known member, with non-ASCII text and a null inside data, so that
    // each decoded member can be compared.
    const JSONValue value = test::json(R"({"type":"assistant/message","seq":12,"time":1700000000.25,
        "data":{"text":"你好","parts":[1,null]},"sourceEventSeqs":[9,10,11],
        "surfaceOp":{"op":"replace"},"ignorable":false})");
    const SessionEvent e = SessionEvent::fromLiveValue(value);
    QCOMPARE(e.type, u"assistant/message"_s);
    QCOMPARE(e.time, 1700000000.25);
    // data keeps the whole JSON subtree found under the data key.
    QCOMPARE(e.data, *value.find(u"data"));
    QCOMPARE(e.sourceEventSeqs, (std::vector<qint64>{9, 10, 11}));
    QCOMPARE(e.surfaceOp, test::json(R"({"op":"replace"})"));
    // An ignorable of false must decode as a present optional holding false, not as absent.
    QCOMPARE(e.ignorable, std::optional<bool>(false));

    // A null data stays a null JSON value, while a null surfaceOp and the absent sourceEventSeqs
    // and ignorable all decode as empty optionals.
    const SessionEvent nullData =
        SessionEvent::fromLiveValue(test::json(R"({"type":"t","seq":1,"time":0,"data":null,"surfaceOp":null})"));
    QVERIFY(nullData.data.isNull());
    QVERIFY(!nullData.surfaceOp);
    QVERIFY(!nullData.sourceEventSeqs);
    QVERIFY(!nullData.ignorable);

    // An empty array decodes as a present but empty vector, so absent and empty stay
    // distinguishable.
    const SessionEvent empty =
        SessionEvent::fromLiveValue(test::json(R"({"type":"t","seq":1,"time":0,"data":0,"sourceEventSeqs":[]})"));
    QVERIFY(empty.sourceEventSeqs.has_value());
    QVERIFY(empty.sourceEventSeqs->empty());
}

void TestSessionEvents::liveAndRecordAgree()
{
    // The input has every known member plus an unknown one, so both decoders must agree on each
    // known field and both must ignore the extra.
    const JSONValue value = test::json(R"({"type":"tool/result","seq":40,"time":3,"data":[1,"二"],
        "sourceEventSeqs":[1],"surfaceOp":{"op":"append"},"ignorable":true,"unknown":1})");
    const SessionEvent live = SessionEvent::fromLiveValue(value);
    const SessionEvent record = SessionEvent::fromJson(value);
    QCOMPARE(live, record);

    // Changing only ignorable, from true to absent, must make the events unequal, which shows that
    // equality covers that optional.
    SessionEvent other = record;
    other.ignorable = std::nullopt;
    QVERIFY(other != record);
}

// clang-format off
void TestSessionEvents::historyPage_data()
{
    // NBD_DECODE_COLUMNS sets up the columns the rows below fill: input text, whether it decodes,
    // and the expected error text, which is empty when it decodes.
    NBD_DECODE_COLUMNS();
    QTest::newRow("empty page") << QByteArray(R"({"events":[],"hasMore":false})") << true << QString();
    // A null view on an entry decodes like an absent view.
    QTest::newRow("entry view null")
        << QByteArray(R"({"events":[{"event":{"type":"t","seq":1,"time":0,"data":null},"view":null}],"hasMore":true})")
        << true << QString();
    // History entries follow the live seq rules: 7.0 passes here, while 7.5 and 2^63 fail below.
    QTest::newRow("seq 7.0 on history")
        << QByteArray(R"({"events":[{"event":{"type":"t","seq":7.0,"time":0,"data":1}}],"hasMore":true})") << true
        << QString();
    QTest::newRow("with projections")
        << QByteArray(R"({"events":[],"hasMore":false,"projections":{"asOfSeq":4,"values":{"title":"x"}}})") << true
        << QString();
    // projections may be null as well as absent.
    QTest::newRow("projections null") << QByteArray(R"({"events":[],"hasMore":false,"projections":null})") << true
                                      << QString();
    // A view object needs both a for key and a view key, but its inner view may be null.
    QTest::newRow("view with null presentation")
        << QByteArray(
               R"({"events":[{"event":{"type":"t","seq":1,"time":0,"data":1},"view":{"for":"call-1","view":null}}],"hasMore":false})")
        << true << QString();

    // A required page member that is missing or null is reported as not found.
    QTest::newRow("hasMore missing") << QByteArray(R"({"events":[]})") << false << u"\"hasMore\" not found"_s;
    QTest::newRow("events null") << QByteArray(R"({"events":null,"hasMore":false})") << false
                                 << u"\"events\" not found"_s;
    // One bad entry fails the whole page, even when the entries before it are valid.
    QTest::newRow("data missing in one entry")
        << QByteArray(R"({"events":[{"event":{"type":"t","seq":1,"time":0,"data":1}},
                                    {"event":{"type":"t","seq":2,"time":0}}],"hasMore":false})")
        << false << u"\"data\" not found"_s;
    QTest::newRow("seq 7.5 on history")
        << QByteArray(R"({"events":[{"event":{"type":"t","seq":7.5,"time":0,"data":1}}],"hasMore":true})") << false
        << u"\"seq\""_s;
    QTest::newRow("seq 2^63 on history")
        << QByteArray(
               R"({"events":[{"event":{"type":"t","seq":9223372036854775808,"time":0,"data":1}}],"hasMore":true})")
        << false << u"\"seq\""_s;
    QTest::newRow("sourceEventSeqs fraction on history")
        << QByteArray(
               R"({"events":[{"event":{"type":"t","seq":1,"time":0,"data":1,"sourceEventSeqs":[1,2.5]}}],"hasMore":true})")
        << false << u"\"sourceEventSeqs\""_s;
    QTest::newRow("view without for")
        << QByteArray(R"({"events":[{"event":{"type":"t","seq":1,"time":0,"data":1},"view":{"view":{}}}],"hasMore":false})")
        << false << u"\"for\" not found"_s;
    QTest::newRow("view without view")
        << QByteArray(R"({"events":[{"event":{"type":"t","seq":1,"time":0,"data":1},"view":{"for":"c"}}],"hasMore":false})")
        << false << u"\"view\" not found"_s;
    // asOfSeq follows the same integer rules as seq, and values must be an object, not an array.
    QTest::newRow("projection seq fraction")
        << QByteArray(R"({"events":[],"hasMore":false,"projections":{"asOfSeq":1.5,"values":{}}})") << false
        << u"\"asOfSeq\""_s;
    QTest::newRow("projection values array")
        << QByteArray(R"({"events":[],"hasMore":false,"projections":{"asOfSeq":1,"values":[]}})") << false
        << u"\"values\""_s;
    QTest::newRow("ignorable string on history")
        << QByteArray(R"({"events":[{"event":{"type":"t","seq":1,"time":0,"data":1,"ignorable":"true"}}],"hasMore":true})")
        << false << u"\"ignorable\""_s;
    // A page or entry that is not an object fails with error text naming object.
    QTest::newRow("page is an array") << QByteArray("[]") << false << u"object"_s;
    QTest::newRow("entry is a string") << QByteArray(R"({"events":["e"],"hasMore":false})") << false << u"object"_s;
}
// clang-format on

void TestSessionEvents::historyPage()
{
    // Runs the current row's text, success flag and error text against SessionHistoryValue
    // decoding.
    NBD_CHECK_DECODE(SessionHistoryValue, page);
}

void TestSessionEvents::historyEntries()
{
    // The first entry has no view and the second has a view plus a null surfaceOp, so one page
    // covers both forms of entry.
    const auto page = test::tryDecode<SessionHistoryValue>(R"({"hasMore":true,
        "projections":{"asOfSeq":9,"values":{"title":"标题","todos":[{"content":"a"}]}},
        "events":[
          {"event":{"type":"user/message","seq":8,"time":1,"data":{"text":"hi"}}},
          {"event":{"type":"tool/result","seq":9,"time":2,"data":{"ok":true},"surfaceOp":null},
           "view":{"for":"call-9","view":{"kind":"diff","lines":["+a"]}}}]})");
    QVERIFY(page);
    QVERIFY(page->hasMore);
    QCOMPARE(page->events.size(), size_t(2));
    QCOMPARE(page->events[0].event.seq, 8);
    QVERIFY(!page->events[0].view);
    // for_ holds the view's for key, because for is a C++ keyword.
    QCOMPARE(page->events[1].view->for_, u"call-9"_s);
    QCOMPARE(page->events[1].view->view, test::json(R"({"kind":"diff","lines":["+a"]})"));
    QVERIFY(!page->events[1].event.surfaceOp);
    QCOMPARE(page->projections->asOfSeq, 9);
    QCOMPARE(page->projections->values.size(), size_t(2));
    QCOMPARE(page->projections->values.at(u"title"_s), JSONValue(u"标题"_s));
}

void TestSessionEvents::errorDescriptions()
{
    // Descriptions quote the key, and expectedObject has no key to quote.
    QCOMPARE(SessionEventValueError::missingField(u"data"_s).description(), u"missing field \"data\""_s);
    QCOMPARE(SessionEventValueError::invalidField(u"seq"_s).description(), u"invalid field \"seq\""_s);
    QCOMPARE(SessionEventValueError::expectedObject().description(), u"expected an object"_s);
    // Equality compares both kind and key, so the same key with different kinds, or the same kind
    // with different keys, is unequal.
    QVERIFY(SessionEventValueError::missingField(u"seq"_s) != SessionEventValueError::invalidField(u"seq"_s));
    QVERIFY(SessionEventValueError::missingField(u"seq"_s) != SessionEventValueError::missingField(u"type"_s));
}

QTEST_GUILESS_MAIN(TestSessionEvents)
#include "tst_sessionevents.moc"
