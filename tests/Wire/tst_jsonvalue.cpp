/*
 * Exercises the JSON value type and the wire envelopes built on it, using QtTest. Each case parses
 * text with parseJSON or tryParseJSON, or builds values directly. It then checks the result
 * through accessors such as toInt, number, string and find, through compact output from data() and
 * indented output from prettyPrinted(), or through equality and hashing. Data-driven cases pair a
 * *_data slot, which fills a row table, with a slot of the same stem that fetches each row. Seeded
 * random generators make the generated numbers and the fuzz loop repeatable.
 */
#include "Wire/JSONValue.h"
#include "Wire/WireEnvelope.h"

#include <QRandomGenerator>
#include <QTest>

#include <cmath>
#include <limits>

using namespace nbd;

// QtTest runs every private slot as a test function. A slot whose name ends in _data runs first
// and supplies the rows for the slot of the same stem.
class TestJSONValue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Rows give a JSON text, whether toInt should yield a value, and the integer expected when it
    // does.
    void intRule_data();
    void intRule();
    void scalarsKeepTheirCase();
    void memberPresenceAndNull();
    void equalityAndHashing();
    void writer_data();
    void writer();
    void nonFiniteNumbersHaveNoData();
    void parserRejects_data();
    void parserRejects();
    void parserTexts_data();
    void parserTexts();
    void duplicateKeysLastWins();
    void numbersKeepTheTextADoubleLoses();
    void prettyPrintSortsKeys();
    void roundTripThroughWriter();
    void numbersBeyondADouble_data();
    void numbersBeyondADouble();
    void deepNestingIsRefusedNotACrash();
    void fuzzParserAndEnvelopes();
    void envelopes();
    void envelopeRejects_data();
    void envelopeRejects();
};

// clang-format off
void TestJSONValue::intRule_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("hasInt");
    QTest::addColumn<qint64>("expected");
    // A number has an integer only when its double value is integral and within the qint64 range.
    QTest::newRow("3") << QByteArray("3") << true << qint64(3);
    // 7.0 is integral as a double, so the decimal point does not stop toInt.
    QTest::newRow("7.0") << QByteArray("7.0") << true << qint64(7);
    QTest::newRow("1.5") << QByteArray("1.5") << false << qint64(0);
    QTest::newRow("-0.0") << QByteArray("-0.0") << true << qint64(0);
    // 2^63 is one past qint64 max, so it has no integer form.
    QTest::newRow("2^63") << QByteArray("9223372036854775808") << false << qint64(0);
    // 9223372036854775807 becomes the double 2^63 once read, so it overflows like the row above
    // even though the text fits qint64.
    QTest::newRow("int64 max text rounds to 2^63") << QByteArray("9223372036854775807") << false << qint64(0);
    // This is 2^63 - 1024, the largest double under 2^63, so it converts exactly.
    QTest::newRow("largest double below 2^63") << QByteArray("9223372036854774784") << true
                                               << qint64(9223372036854774784LL);
    QTest::newRow("1e19") << QByteArray("1e19") << false << qint64(0);
    // -2^63 is exactly representable as a double and equals qint64 min, so it converts.
    QTest::newRow("-2^63") << QByteArray("-9223372036854775808") << true << std::numeric_limits<qint64>::min();
    // 9007199254740993 is 2^53 + 1, which a double cannot hold. It reads as 9007199254740992, and
    // toInt reports that rounded value.
    QTest::newRow("2^53+1 rounds") << QByteArray("9007199254740993") << true << qint64(9007199254740992LL);
    QTest::newRow("bool is not a number") << QByteArray("true") << false << qint64(0);
    // A string holding digits is not converted. Only number values give an integer.
    QTest::newRow("numeric string") << QByteArray("\"3\"") << false << qint64(0);
    QTest::newRow("null") << QByteArray("null") << false << qint64(0);
    // 1e-400 is below the smallest double and is read as 0 rather than refused, so it yields the
    // integer 0.
    QTest::newRow("tiny exponent underflows to 0") << QByteArray("1e-400") << true << qint64(0);
}
// clang-format on

void TestJSONValue::intRule()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, hasInt);
    QFETCH(qint64, expected);
    const JSONValue v = parseJSON(text);
    // has_value is compared first so that the dereference below only runs for rows that expect an
    // integer.
    QCOMPARE(v.toInt().has_value(), hasInt);
    if (hasInt)
        QCOMPARE(*v.toInt(), expected);
}

void TestJSONValue::scalarsKeepTheirCase()
{
    // Each accessor gives a value only for its own kind. A number yields no boolean or string, and
    // the string "true" yields no boolean.
    const JSONValue three = parseJSON("3");
    QCOMPARE(three.number(), std::optional<double>(3.0));
    QVERIFY(!three.boolean());
    QVERIFY(!three.string());
    const JSONValue t = parseJSON("true");
    QCOMPARE(t.boolean(), std::optional<bool>(true));
    QVERIFY(!t.number());
    const JSONValue s = parseJSON("\"true\"");
    QCOMPARE(s.string(), std::optional<QString>(QStringLiteral("true")));
    QVERIFY(!s.boolean());
    QVERIFY(parseJSON(" null ").isNull());
    // Values of different kinds are unequal even when they look alike, such as 1.0 and true or "1"
    // and 1.0.
    QCOMPARE(JSONValue(1.0) == JSONValue(true), false);
    QCOMPARE(JSONValue(QStringLiteral("1")) == JSONValue(1.0), false);
}

void TestJSONValue::memberPresenceAndNull()
{
    const JSONValue v = parseJSON(R"({"a": null})");
    // operator[] returns an optional: a member present with null is a value that isNull, while an
    // absent key gives no value at all.
    QVERIFY(v[u"a"].has_value());
    QVERIFY(v[u"a"]->isNull());
    QVERIFY(!v[u"b"].has_value());
    // Indexing an array or a string by key gives nothing rather than throwing.
    QVERIFY(!parseJSON("[1]")[u"a"].has_value());
    QVERIFY(!parseJSON("\"a\"")[u"a"].has_value());
    // data() writes compact text with no spaces around ':' or ','.
    QCOMPARE(*v.data(), QByteArray(R"({"a":null})"));
    // A default-constructed JSONValue is null.
    QCOMPARE(*JSONValue().data(), QByteArray("null"));
    // Keys of one length that differ late, a prefix, the empty key: each finds its own member,
    // in a small object and in a large one.
    for (const QByteArray &text :
         {QByteArray(R"({"turn": 1, "type": 2, "tur": 3, "": 4})"),
          QByteArray(R"({"turn": 1, "type": 2, "tur": 3, "": 4, "k1": 0, "k2": 0, "k3": 0, "k4": 0, "k5": 0})")}) {
        // The second object has nine members, so lookups are checked in a larger object as well as
        // the four-member one.
        const JSONValue object = parseJSON(text);
        QCOMPARE(object.find(u"turn")->toInt(), std::optional<qint64>(1));
        QCOMPARE(object.find(u"type")->toInt(), std::optional<qint64>(2));
        QCOMPARE(object.find(u"tur")->toInt(), std::optional<qint64>(3));
        QCOMPARE(object.find(u"")->toInt(), std::optional<qint64>(4));
        // "turns" extends a present key and "tyre" has the same length as "type". Neither may
        // match.
        QVERIFY(!object.find(u"turns"));
        QVERIFY(!object.find(u"tyre"));
    }
}

void TestJSONValue::equalityAndHashing()
{
    // Member order does not matter: the two objects compare equal and hash alike.
    const JSONValue a = parseJSON(R"({"a":1,"b":2})");
    const JSONValue b = parseJSON(R"({"b":2,"a":1})");
    QCOMPARE(a, b);
    QCOMPARE(a.hash(), b.hash());
    // Array order does matter.
    QVERIFY(parseJSON("[1,2]") != parseJSON("[2,1]"));
    // 0.0 and -0.0 must be equal and hash alike. Otherwise a QSet could hold both as separate
    // entries.
    QCOMPARE(JSONValue(0.0), JSONValue(-0.0));
    QCOMPARE(JSONValue(0.0).hash(), JSONValue(-0.0).hash());
    const JSONValue nan(std::numeric_limits<double>::quiet_NaN());
    // NaN stays unequal to itself, as a double does.
    QVERIFY(nan != nan);
    QVERIFY(parseJSON(R"({"a":{"x":[1,{"y":null}]}})") == parseJSON(R"({"a":{"x":[1,{"y":null}]}})"));
    QVERIFY(parseJSON(R"({"a":{"x":[1,{"y":null}]}})") != parseJSON(R"({"a":{"x":[1,{"y":0}]}})"));
    // A member holding null is not the same as a missing member.
    QVERIFY(parseJSON(R"({"a":1})") != parseJSON(R"({"a":1,"b":null})"));
    // a and b are equal, so the set keeps one of them plus the array: 2 entries.
    QSet<JSONValue> set{a, b, parseJSON("[1,2]")};
    QCOMPARE(set.size(), 2);
}

// clang-format off
void TestJSONValue::writer_data()
{
    // Rows pair a constructed value with the exact bytes data() must produce.
    QTest::addColumn<JSONValue>("value");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("integral") << JSONValue(42.0) << QByteArray("42");
    QTest::newRow("negative integral") << JSONValue(-7.0) << QByteArray("-7");
    QTest::newRow("fraction") << JSONValue(1.5) << QByteArray("1.5");
    // Negative zero is written without its sign.
    QTest::newRow("negative zero") << JSONValue(-0.0) << QByteArray("0");
    QTest::newRow("2^53 uses exponent-free shortest form") << JSONValue(9007199254740992.0)
                                                          << QByteArray("9007199254740992");
    QTest::newRow("escapes") << JSONValue(QStringLiteral("a\"b\\c\n\t\x01/"))
                             << QByteArray(R"("a\"b\\c\n\t\u0001/")");
    QTest::newRow("chinese") << JSONValue(QStringLiteral("你好")) << QByteArray("\"你好\"");
    // A lone surrogate has no UTF-8 form; its escape keeps it.
    QTest::newRow("lone high surrogate") << JSONValue(QString(QChar(0xD800))) << QByteArray(R"("\uD800")");
    QTest::newRow("lone low surrogate between text")
        << JSONValue(QStringLiteral("a") + QChar(0xDC01) + QStringLiteral("b\n")) << QByteArray(R"("a\uDC01b\n")");
    // A valid pair directly before a lone high surrogate is still written as UTF-8. Only the
    // unpaired unit is escaped.
    QTest::newRow("pair then a lone high surrogate at the end")
        << JSONValue(QString::fromUtf8("😀") + QChar(0xDBFF)) << QByteArray("\"😀\\uDBFF\"");
    // A low surrogate followed by a high one is not a pair, so both are escaped.
    QTest::newRow("reversed pair") << JSONValue(QString(QChar(0xDE00)) + QChar(0xD83D)) << QByteArray(R"("\uDE00\uD83D")");
    // Long texts: every kind of character, and escapes and pairs across any point of a long run.
    QTest::newRow("long mixed text") << JSONValue(QString::fromUtf8("aé你😀\n\"").repeated(400))
                                     << (QByteArray("\"") + QByteArray("aé你😀\\n\\\"").repeated(400) + QByteArray("\""));
    // Twenty prefix lengths shift the pair, the lone surrogate and the control character by one
    // position each time.
    for (int prefix = 240; prefix < 260; ++prefix) {
        const QString ascii(prefix, u'x');
        QTest::addRow("pair after %d characters", prefix)
            << JSONValue(ascii + QString::fromUtf8("😀") + QChar(0xD800) + QStringLiteral("\x02"))
            << (QByteArray("\"") + ascii.toLatin1() + QByteArray("😀\\uD800\\u0002\""));
    }
    QTest::newRow("empty object") << JSONValue::emptyObject() << QByteArray("{}");
    QTest::newRow("empty array") << JSONValue::array({}) << QByteArray("[]");
    // The members are given as b then a, and the output lists a first: written objects are ordered
    // by key.
    QTest::newRow("nested") << JSONValue::object({{QStringLiteral("b"), JSONValue::array({1, true, nullptr})},
                                                  {QStringLiteral("a"), QStringLiteral("x")}})
                            << QByteArray(R"({"a":"x","b":[1,true,null]})");
}
// clang-format on

void TestJSONValue::writer()
{
    QFETCH(JSONValue, value);
    QFETCH(QByteArray, expected);
    QCOMPARE(*value.data(), expected);
}

void TestJSONValue::nonFiniteNumbersHaveNoData()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A value holding NaN or infinity, at any depth, gives no data() at all rather than invalid
    // JSON.
    QVERIFY(!JSONValue(nan).data());
    QVERIFY(!JSONValue::object({{QStringLiteral("x"), JSONValue::array({1, -inf})}}).data());
    // Decoding such a value throws WireDecodeError, and encodeJSON throws EncodingError, so the
    // two paths report the failure differently.
    QVERIFY_THROWS_EXCEPTION(WireDecodeError, decodedAs<JSONValue>(JSONValue(nan)));
    QVERIFY_THROWS_EXCEPTION(EncodingError, encodeJSON(JSONValue::array({inf})));
    // Displaying never fails.
    QCOMPARE(JSONValue::array({nan}).prettyPrinted(), QByteArray("[\n  null\n]"));
    // A null value decodes as an optional record to nothing.
    QVERIFY(!decodedAs<std::optional<QString>>(JSONValue()).has_value());
    // Null is refused when a plain QString is required, and the failure is a DecodingError.
    QVERIFY_THROWS_EXCEPTION(DecodingError, decodedAs<QString>(JSONValue()));
}

// clang-format off
void TestJSONValue::parserRejects_data()
{
    QTest::addColumn<QByteArray>("text");
    // Each text is used as its own row name. The cases cover truncation, trailing commas and
    // bytes, leading zeros, bare and signed numbers, bad escapes, raw newlines in strings,
    // non-JSON literals, overflow and invalid UTF-8.
    for (const char *t : {"", " ", "{", "}", "[1,]", "[1 2]", "{\"a\" 1}", "{\"a\":1,}", "{a:1}", "tru", "nul",
                          "01", "1.", ".5", "-", "+1", "1e", "1e+", "\"abc", "\"\\x\"", "\"\\u12\"", "[\"a\nb\"]",
                          "NaN", "Infinity", "1e400", "{\"a\":1}x", "\"\xff\"", "\"\xc0\xaf\"", "[]]"})
        QTest::newRow(t) << QByteArray(t);
}
// clang-format on

void TestJSONValue::parserRejects()
{
    QFETCH(QByteArray, text);
    // Both entry points must refuse each text: parseJSON by throwing, and tryParseJSON by
    // returning nothing and filling a non-empty error message.
    QVERIFY_THROWS_EXCEPTION(DecodingError, parseJSON(text));
    QString error;
    QVERIFY(!tryParseJSON(text, &error));
    QVERIFY(!error.isEmpty());
}

// clang-format off
void TestJSONValue::parserTexts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << QByteArray(R"("abc")") << QStringLiteral("abc");
    // Every short escape is decoded, including the optional \/.
    QTest::newRow("escapes") << QByteArray(R"("a\"\\\/\b\f\n\r\t")") << QStringLiteral("a\"\\/\b\f\n\r\t");
    // Hex digits are accepted in either case.
    QTest::newRow("unicode escape") << QByteArray(R"("\u4f60\u597D")") << QStringLiteral("你好");
    // An escaped surrogate pair joins into one character.
    QTest::newRow("surrogate pair") << QByteArray(R"("\ud83d\ude00")") << QString::fromUtf8("😀");
    QTest::newRow("utf8") << QByteArray("\"混合 text 😀\"") << QString::fromUtf8("混合 text 😀");
    QTest::newRow("escape after utf8") << QByteArray("\"é\\n\"") << QString::fromUtf8("é\n");
    // The empty JSON string is compared against a null QString. QString comparison treats null and
    // empty as equal.
    QTest::newRow("empty") << QByteArray(R"("")") << QString();
}
// clang-format on

void TestJSONValue::parserTexts()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    QCOMPARE(*parseJSON(text).string(), expected);
}

void TestJSONValue::duplicateKeysLastWins()
{
    const JSONValue v = parseJSON(R"({"a":1,"b":2,"a":3})");
    // A repeated key keeps one member, and it holds the last value, 3.
    QCOMPARE(v.size(), 2);
    QCOMPARE(v[u"a"]->toInt(), std::optional<qint64>(3));

    // Asked for, the first repeated key is named by its path, and the value is the same.
    std::optional<std::vector<QString>> repeated;
    // The inner "b" repeats before the outer "z" does, so it is the first repeat reached while
    // reading.
    const QByteArray nested = R"({"z":[0,{"k":{"b":1,"a":2,"b":3,"a":4}}],"z":1})";
    const std::optional<JSONValue> read = tryParseJSON(nested, nullptr, &repeated);
    QVERIFY(read);
    QCOMPARE(*read, parseJSON(nested));
    // The path holds the array index as the text "1", then the keys down to the repeated one.
    const std::vector<QString> expected{QStringLiteral("z"), QStringLiteral("1"), QStringLiteral("k"),
                                        QStringLiteral("b")};
    QCOMPARE(repeated, std::optional(expected));
    // The same key in different objects is not a repeat. A clean parse also resets the
    // out-parameter to nullopt after the earlier result.
    QVERIFY(tryParseJSON(R"({"a":{"a":1},"b":[{"a":2},{"a":3}]})", nullptr, &repeated));
    QCOMPARE(repeated, std::nullopt);
}

// Generated integers of 1 to 30 digits and decimals of 18 to 30 significant digits: each is
// written back exactly as it was read, also inside a document and pretty-printed; a number a
// double holds keeps no text; two texts one double cannot tell apart are two values.
void TestJSONValue::numbersKeepTheTextADoubleLoses()
{
    for (quint32 seed = 1; seed <= 2000; ++seed) {
        // Each seed gets its own generator, so a failing seed can be rerun on its own.
        QRandomGenerator rng(seed);
        const auto digits = [&](int n) {
            QByteArray out;
            for (int i = 0; i < n; ++i)
                out.append(char('0' + rng.bounded(10)));
            return out;
        };
        const int length = 1 + rng.bounded(30);
        // Half the numbers get a leading minus sign.
        QByteArray text = rng.bounded(2) == 0 ? "-" : "";
        // A non-zero lead digit keeps integers free of the leading zeros the parser refuses.
        QByteArray lead = QByteArray::number(1 + rng.bounded(9));
        const bool fraction = seed % 3 == 0;
        if (fraction) {
            const int whole = rng.bounded(4);
            // The body is 19 to 30 digits. It starts and ends with a non-zero digit, so the text
            // has no trailing zero that a shorter text would express equally well.
            const QByteArray body = lead + digits(17 + rng.bounded(12)) + QByteArray::number(1 + rng.bounded(9));
            // whole picks where the point goes. At 0 the number becomes "0.<body>"; at 2 a body
            // "1234…" becomes "12.34…".
            text += whole == 0 ? "0." + body : body.left(whole) + "." + body.mid(whole);
            if (rng.bounded(2) == 0)
                text += "e" + QByteArray::number(rng.bounded(-20, 20));
        } else {
            // length digits in all: the lead plus length - 1 random digits, with no point.
            text += lead + digits(length - 1);
        }
        const QByteArray where = "seed " + QByteArray::number(seed) + ": " + text;
        const JSONValue value = parseJSON(text);
        // The exact text must come back from data(), digit for digit.
        QVERIFY2(*value.data() == text, where.constData());
        const JSONValue document = parseJSON("{\"n\": [" + text + "]}");
        // Inside an array inside an object, the pretty-printed form must still hold the number's
        // text unchanged.
        QVERIFY2(document.prettyPrinted().contains(text), where.constData());
        // The compact document must parse back to an equal value, so the kept text survives a full
        // round trip.
        QVERIFY2(parseJSON(*document.data()) == document, where.constData());
        // Any integer of up to 15 digits is exact in a double, so no separate text is kept for it.
        if (!fraction && length <= 15)
            QVERIFY2(!value.numberText(), where.constData());
        if (!fraction && length >= 17) {
            // The last digit changed: a double may not see the difference, the value does.
            QByteArray other = text;
            // Only the last digit changes: '9' becomes '8' and any other digit goes up by one, so
            // 12345678901234567 becomes 12345678901234568. The two may read as the same double.
            other.back() = other.back() == '9' ? '8' : char(other.back() + 1);
            QVERIFY2(parseJSON(other) != value, where.constData());
        }
    }
    // These texts are exact in a double or equal to a shorter form, so none keeps its text.
    QVERIFY(!parseJSON("0.5").numberText());
    QVERIFY(!parseJSON("1.50").numberText()); // the same value as 1.5
    QVERIFY(!parseJSON("1e2").numberText());
}

void TestJSONValue::prettyPrintSortsKeys()
{
    const JSONValue v = parseJSON(R"({"z":1,"a":{"y":[],"b":"t"}})");
    // Pretty output sorts keys at every level, indents by two spaces per level, and puts " : "
    // between key and value. An empty array stays "[]".
    QCOMPARE(v.prettyPrinted(), QByteArray("{\n  \"a\" : {\n    \"b\" : \"t\",\n    \"y\" : []\n  },\n  \"z\" : 1\n}"));
    // A scalar pretty-prints on one line, just as compact output does.
    QCOMPARE(JSONValue(QStringLiteral("x")).prettyPrinted(), QByteArray("\"x\""));
}

void TestJSONValue::roundTripThroughWriter()
{
    // The text mixes an escaped NUL, numbers near both ends of the double range, an empty key and
    // nested empty containers.
    const QByteArray text = R"({"s":"é\u0000\"","n":[0,-1,1.25,1e300,-2.5e-300],"o":{"":null,"k":[true,false,{}]}})";
    const JSONValue v = parseJSON(text);
    // Both the compact and the pretty output must parse back to an equal value.
    QCOMPARE(parseJSON(*v.data()), v);
    QCOMPARE(parseJSON(v.prettyPrinted()), v);
    // Lone surrogates in a string, as a whole string, and as an object key must all survive
    // writing and reparsing.
    const JSONValue lone = parseJSON(R"(["x\ud800y","\udfff",{"\udbff":"😀"}])");
    QCOMPARE(parseJSON(*lone.data()), lone);
    // The escaped lone surrogate reads back as the single UTF-16 unit.
    QCOMPARE(*lone.elements()[0].string(), QStringLiteral("x") + QChar(0xD800) + QStringLiteral("y"));
}

// clang-format off
void TestJSONValue::numbersBeyondADouble_data()
{
    QTest::addColumn<QByteArray>("text");
    // An empty expected value means tryParseJSON must refuse the text. A present one is the double
    // it must read as.
    QTest::addColumn<std::optional<double>>("expected"); // nothing: refused
    const QByteArray zeros(400, '0');
    // This is 10^399, still far beyond the largest double, so it is refused despite the negative
    // exponent.
    QTest::newRow("huge integer with a small negative exponent") << "1" + zeros + "e-1" << std::optional<double>();
    QTest::newRow("huge negative integer with a negative exponent") << "-9" + zeros + "e-50" << std::optional<double>();
    QTest::newRow("huge with a fraction") << "1" + zeros + ".5" << std::optional<double>();
    QTest::newRow("positive exponent") << QByteArray("1e400") << std::optional<double>();
    // Too small a magnitude is read as 0, not refused. The leading-zero and positive-exponent rows
    // show that the digits and the exponent are weighed together.
    QTest::newRow("tiny") << QByteArray("1e-400") << std::optional<double>(0.0);
    QTest::newRow("tiny written with leading zeros") << "0." + zeros + "1" << std::optional<double>(0.0);
    QTest::newRow("tiny despite a positive exponent") << "0." + zeros + "1e10" << std::optional<double>(0.0);
    // 10^300 × 10^-290 = 1e10, which fits, so a long digit run alone is no reason to refuse.
    QTest::newRow("many digits that fit") << "1" + QByteArray(300, '0') + "e-290" << std::optional<double>(1e10);
    // An exponent too large for any integer type still resolves: negative gives 0, positive is
    // refused.
    QTest::newRow("exponent beyond any integer") << QByteArray("1e-99999999999999999999999") << std::optional<double>(0.0);
    QTest::newRow("huge exponent") << QByteArray("1e99999999999999999999999") << std::optional<double>();
}
// clang-format on

void TestJSONValue::numbersBeyondADouble()
{
    QFETCH(QByteArray, text);
    QFETCH(std::optional<double>, expected);
    const std::optional<JSONValue> value = tryParseJSON(text);
    if (!expected) {
        // If a refused text is accepted, the failure message shows the number it was read as.
        QVERIFY2(!value, qPrintable(value ? QString::number(*value->number()) : QString()));
        return;
    }
    QVERIFY(value && value->isNumber());
    QCOMPARE(*value->number(), *expected);
}

void TestJSONValue::deepNestingIsRefusedNotACrash()
{
    // 100,000 unclosed brackets must give a DecodingError instead of exhausting the stack.
    QByteArray deep(100000, '[');
    QVERIFY_THROWS_EXCEPTION(DecodingError, parseJSON(deep));
    // 400 levels is under the limit, so it must parse.
    QByteArray ok = QByteArray(400, '[') + QByteArray(400, ']');
    QVERIFY(parseJSON(ok).isArray());

    // The limit is 512 levels for objects, arrays and any mix of the two.
    const auto nested = [](int depth, bool objects, bool alternate) {
        QByteArray open, close;
        for (int i = 0; i < depth; ++i) {
            // In alternate mode even levels are objects and odd levels are arrays.
            const bool object = alternate ? (i % 2 == 0) : objects;
            open += object ? QByteArrayLiteral("{\"k\":") : QByteArrayLiteral("[");
            close.prepend(object ? '}' : ']');
        }
        // The innermost value is 0, so the result is never null at any depth. The check below
        // relies on that.
        return open + QByteArrayLiteral("0") + close;
    };
    // Three shapes are tried: objects only, arrays only, and alternating. Each parses at 512
    // levels and throws at 513.
    for (const auto &[objects, alternate] : {std::pair{true, false}, {false, false}, {true, true}}) {
        const QByteArray label = objects ? (alternate ? "mixed" : "objects") : "arrays";
        QVERIFY2(!parseJSON(nested(512, objects, alternate)).isNull(), label.constData());
        QVERIFY_THROWS_EXCEPTION(DecodingError, parseJSON(nested(513, objects, alternate)));
    }
}

void TestJSONValue::fuzzParserAndEnvelopes()
{
    // Random and mutated texts: every failure must be a clean error, never a crash or hang.
    QRandomGenerator rng(20261209);
    const QList<QByteArray> seeds = {
        R"({"type":"server-response","rpcId":"r","result":{"ok":true,"value":{"n":[1,2.5,"x",null]}}})",
        R"({"type":"server-request","rpcId":"r1","method":"session/event","payload":{"seq":1,"data":{"t":"你好"}}})",
        R"({"type":"x","rpcId":"r","result":{"ok":false,"error":{"code":"E","message":"m","details":{}}}})",
        R"([1,-0.0,1e-5,"\u00e9\n",true,false,null,{"a":{"b":{"c":[]}}}])",
    };
    // The alphabet is JSON punctuation, number characters, letters of the literals, a space, a
    // backslash and some high bytes. The size minus one leaves out the terminating NUL.
    const char alphabet[] = "{}[]\":,.-+eE0123456789tfnul \\\x80\xe4\xbd\xa0";
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        QByteArray text;
        // A third of the texts are random runs of up to 63 characters. The rest are seeds with one
        // to four random edits.
        if (i % 3 == 0) {
            const int n = int(rng.bounded(64));
            for (int k = 0; k < n; ++k)
                text.append(alphabet[rng.bounded(int(sizeof alphabet - 1))]);
        } else {
            text = seeds[rng.bounded(seeds.size())];
            const int edits = 1 + int(rng.bounded(4));
            // Removals can empty the text, and bounded(0) would be invalid, so editing stops once
            // the text is empty.
            for (int k = 0; k < edits && !text.isEmpty(); ++k) {
                const int pos = int(rng.bounded(text.size()));
                switch (rng.bounded(3)) {
                case 0:
                    text[pos] = alphabet[rng.bounded(int(sizeof alphabet - 1))];
                    break;
                case 1:
                    // A removal takes 1 to 4 bytes. QByteArray::remove clips a count that runs
                    // past the end.
                    text.remove(pos, 1 + int(rng.bounded(4)));
                    break;
                default:
                    text.insert(pos, alphabet[rng.bounded(int(sizeof alphabet - 1))]);
                }
            }
        }
        auto v = tryParseJSON(text);
        if (!v)
            continue;
        ++parsed;
        // Whatever parsed writes back and parses to an equal value.
        if (auto bytes = v->data())
            QCOMPARE(parseJSON(*bytes), *v);
        // Envelope decoders may refuse any value, but only with an Error. Any other exception
        // escapes and fails the test.
        try {
            ServerResponse::fromJson(*v);
        } catch (const Error &) {
        }
        try {
            ServerRequest::fromJson(*v);
        } catch (const Error &) {
        }
    }
    // Requiring over 100 successful parses shows that the loop exercises more than the error
    // paths.
    QVERIFY(parsed > 100); // the mutations leave a good share of valid texts
}

void TestJSONValue::envelopes()
{
    // Error wins over value and ok.
    const auto r = ServerResponse::fromJson(parseJSON(
        R"({"type":"t","rpcId":"q","result":{"ok":true,"value":1,"error":{"code":"E","message":"m","details":null}}})"));
    try {
        // The result has ok true and a value, yet valueOrThrow throws the error's code and message
        // joined as "E: m".
        r.result.valueOrThrow();
        QFAIL("expected the host's error");
    } catch (const RpcError &e) {
        QCOMPARE(e.description(), QStringLiteral("E: m"));
        // A null details field is accepted and kept as null.
        QVERIFY(e.details.isNull());
    }
    // Neither value nor error: null untyped, emptyValue typed.
    const JSONValue okOnly = parseJSON(R"({"type":"t","rpcId":"q","result":{"ok":false}})");
    // With neither value nor error, the untyped result is null, but a typed QString result throws
    // WireDecodeError when read.
    QVERIFY(ServerResponse::fromJson(okOnly).result.valueOrThrow().isNull());
    QVERIFY_THROWS_EXCEPTION(WireDecodeError, TypedServerResponse<QString>::fromJson(okOnly).result.valueOrThrow());
    const JSONValue nullValue = parseJSON(R"({"type":"t","rpcId":"q","result":{"ok":true,"value":null}})");
    QVERIFY(ServerResponse::fromJson(nullValue).result.valueOrThrow().isNull());
    // An explicit null value behaves the same way.
    QVERIFY_THROWS_EXCEPTION(WireDecodeError, TypedServerResponse<QString>::fromJson(nullValue).result.valueOrThrow());
    // A typed value of the wrong shape fails the whole envelope.
    QVERIFY_THROWS_EXCEPTION(DecodingError, TypedServerResponse<QString>::fromJson(parseJSON(
                                                R"({"type":"t","rpcId":"q","result":{"ok":true,"value":3}})")));
    // Frames: payload null kept, any type accepted.
    const auto f = ServerRequest::fromJson(parseJSON(R"({"type":"other","rpcId":"r1","method":"m","payload":null})"));
    // The frame's type is kept as given, even one other than server-request.
    QCOMPARE(f.type, QStringLiteral("other"));
    QVERIFY(f.payload.isNull());
    // Outgoing envelopes.
    const ClientRequest req{QStringLiteral("r1"), QStringLiteral("session.list"), JSONValue::emptyObject()};
    QCOMPARE(req.toJson(), parseJSON(R"({"type":"client-request","rpcId":"r1","method":"session.list","payload":{}})"));
    const ClientResponse resp{QStringLiteral("r2"), JSONValue()};
    // The compact bytes list the keys sorted as result, rpcId, type, and a null value is written
    // out rather than dropped.
    QCOMPARE(*resp.toJson().data(),
             QByteArray(R"({"result":{"ok":true,"value":null},"rpcId":"r2","type":"client-response"})"));
}

// clang-format off
void TestJSONValue::envelopeRejects_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("isFrame");
    QTest::newRow("no ok") << QByteArray(R"({"type":"t","rpcId":"q","result":{"value":1}})") << false;
    QTest::newRow("ok not bool") << QByteArray(R"({"type":"t","rpcId":"q","result":{"ok":1}})") << false;
    // An error object must carry details, even though details may be null.
    QTest::newRow("error without details")
        << QByteArray(R"({"type":"t","rpcId":"q","result":{"ok":false,"error":{"code":"E","message":"m"}}})") << false;
    QTest::newRow("no rpcId") << QByteArray(R"({"type":"t","result":{"ok":true}})") << false;
    QTest::newRow("result not object") << QByteArray(R"({"type":"t","rpcId":"q","result":[]})") << false;
    QTest::newRow("array") << QByteArray(R"([])") << false;
    // A frame must carry a payload key, even though its value may be null, as envelopes shows.
    QTest::newRow("frame without payload") << QByteArray(R"({"type":"t","rpcId":"r","method":"m"})") << true;
    QTest::newRow("frame method not string") << QByteArray(R"({"type":"t","rpcId":"r","method":1,"payload":{}})") << true;
    QTest::newRow("frame scalar") << QByteArray(R"("frame")") << true;
}
// clang-format on

void TestJSONValue::envelopeRejects()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, isFrame);
    // Every text here is valid JSON, so only the envelope decoders can fail.
    const JSONValue v = parseJSON(text);
    if (isFrame)
        QVERIFY_THROWS_EXCEPTION(DecodingError, ServerRequest::fromJson(v));
    else
        QVERIFY_THROWS_EXCEPTION(DecodingError, ServerResponse::fromJson(v));
}

// Supplies main without a GUI application. The moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(TestJSONValue)
#include "tst_jsonvalue.moc"
