#include "Domain/Graphemes.h"
#include "Domain/Settings.h"
#include "RecordTestSupport.h"
#include "SettingsGenerator.h"

#include <QtTest>

using namespace nbd;
using namespace Qt::Literals::StringLiterals;

using nbd::test::json;
using nbd::test::settingsNamespaceValue;

// The host settings editor's text: how a value is shown, and what a saved text sends.
class tst_SettingsEditor : public QObject
{
    Q_OBJECT

    // A refusal names the slot as its dotted path.
    static bool names(const QString &message, const QString &slot)
    {
        return message.contains(u"密钥 "_s + slot + u" "_s);
    }

    // Every member and element of `edit` is in `stored` as the edit has it, but where a
    // kept secret stands for the mask the edit held (or for nothing, where the host showed
    // none); nothing else is.
    static bool holdsEdit(const JSONValue &stored, const JSONValue &edit, const std::vector<std::vector<QString>> &kept)
    {
        std::vector<QString> path;
        return holdsAt(stored, edit, kept, path);
    }

    static bool holdsAt(const JSONValue &stored, const JSONValue &edit, const std::vector<std::vector<QString>> &kept,
                        std::vector<QString> &path)
    {
        if (std::ranges::find(kept, path) != kept.end())
            return true;
        if (edit.isObject() || edit.isArray()) {
            if (stored.type() != edit.type())
                return false;
            // Beyond the edit's members only the secrets kept where the host showed none.
            for (const JSONMember &m : stored.members()) {
                path.push_back(m.key);
                const bool allowed = edit.contains(m.key) || std::ranges::find(kept, path) != kept.end();
                path.pop_back();
                if (!allowed)
                    return false;
            }
            if (edit.isArray() && stored.size() != edit.size())
                return false;
            for (qsizetype i = 0; i < edit.size(); ++i) {
                const bool object = edit.isObject();
                const QString key = object ? edit.members()[size_t(i)].key : QString::number(i);
                const JSONValue *inside = object ? stored.find(key) : &stored.elements()[size_t(i)];
                path.push_back(key);
                const bool holds =
                    inside
                    && holdsAt(*inside, object ? edit.members()[size_t(i)].value : edit.elements()[size_t(i)], kept,
                               path);
                path.pop_back();
                if (!holds)
                    return false;
            }
            return true;
        }
        return stored == edit;
    }

private Q_SLOTS:
    // clang-format off
    void editorTextOfAValue_data()
    {
        QTest::addColumn<JSONValue>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("nested, keys out of order")
            << json(R"({"b": 1, "a": {"d": true, "c": null}})")
            << u"{\n  \"a\" : {\n    \"c\" : null,\n    \"d\" : true\n  },\n  \"b\" : 1\n}"_s;
        QTest::newRow("empty object") << JSONValue::emptyObject() << u"{}"_s;
        QTest::newRow("array inside") << json(R"({"list": [2, {"y": 1, "x": "中"}]})")
                                      << u"{\n  \"list\" : [\n    2,\n    {\n      \"x\" : \"中\",\n      \"y\" : 1\n    }\n  ]\n}"_s;
        // A line the editor could not lay out at once has its characters outside ASCII as
        // escapes, surrogate pairs as two; the lines around it, and a short line, keep theirs.
        const auto escaped = [](const QString &text) {
            QString out;
            for (const QChar c : text)
                out += c.unicode() < 0x80 ? QString(c) : u"\\u%1"_s.arg(uint(c.unicode()), 4, 16, QChar(u'0'));
            return out;
        };
        const QString mongolian = u"\u182E\u1823\u1829\u182D\u1823\u182F\u1824\u1837\u1822\u182D"_s.repeated(60);
        const QString family = u"\U0001F468\u200D\U0001F469 "_s.repeated(200);
        const QString marks = u"e"_s + QString(300, QChar(0x0301)) + u"x"_s;
        for (const auto &[name, costly] : {std::pair{"mongolian", mongolian}, {"emoji", family}, {"marks", marks}}) {
            JSONValue value = JSONValue::object({{u"a"_s, u"中 short"_s}, {u"b"_s, costly}});
            QTest::newRow(qPrintable(u"long line of "_s + QLatin1StringView(name)))
                << value << u"{\n  \"a\" : \"中 short\",\n  \"b\" : \"%1\"\n}"_s.arg(escaped(costly));
            QTest::newRow(qPrintable(u"short line of "_s + QLatin1StringView(name)))
                << JSONValue::object({{u"b"_s, costly.left(20)}})
                << u"{\n  \"b\" : \"%1\"\n}"_s.arg(costly.left(20));
        }
        // Lines longer than the editor lays out at once go on in the next: inside a string
        // after a backslash (never inside an escape or a surrogate pair), elsewhere at a blank.
        const QString quotes = u"a\"b\\c\n"_s.repeated(700);
        QTest::newRow("long line of escapes")
            << JSONValue::object({{u"q"_s, quotes}})
            << u"{\n  \"q\" : \"%1\"\n}"_s.arg(u"a\\\"b\\\\c\\n"_s.repeated(700));
        QTest::newRow("long line of ASCII, long key")
            << JSONValue::object({{QString(3000, u'k'), QString(5000, u'x')}})
            << u"{\n  \"%1\" : \"%2\"\n}"_s.arg(QString(3000, u'k'), QString(5000, u'x'));
        // Keys of each length put a pair at each place the line may be cut.
        const QString cjk = u"中中中中中中中中中中中中中中中中\U0001F600"_s.repeated(70);
        for (int key = 1; key <= 18; ++key) {
            QTest::newRow(qPrintable(u"long line of CJK and surrogate pairs, key of %1"_s.arg(key)))
                << JSONValue::object({{QString(key, u'c'), cjk}})
                << u"{\n  \"%1\" : \"%2\"\n}"_s.arg(QString(key, u'c'), cjk);
        }
        QTest::newRow("long line of a backslash ending each piece")
            << JSONValue::object({{u"s"_s, QString(3000, u'\\')}})
            << u"{\n  \"s\" : \"%1\"\n}"_s.arg(QString(6000, u'\\'));
    }
    // clang-format on

    void editorTextOfAValue()
    {
        QFETCH(JSONValue, value);
        QFETCH(QString, text);
        const QString shown = editorText(value);
        QCOMPARE(editorJsonText(shown), text);
        // What the editor shows parses back to the same value, and so does valid JSON.
        QCOMPARE(parseJSON(editorJsonText(shown).toUtf8()), value);
        QCOMPARE(editorJsonText(text), text);
        // No line is longer, nor costs the editor more, than it may lay out at once; none ends
        // inside a surrogate pair.
        for (const QString &line : shown.split(u'\n')) {
            QVERIFY2(line.size() <= kEditorLineUnits, qPrintable(u"%1 units: "_s.arg(line.size()) + line.left(40)));
            QVERIFY2(Graphemes::withinLayoutCost(line, kEditorLineCost), qPrintable(line.left(40)));
            const QStringView piece = QStringView(line).chopped(line.endsWith(u'\\') ? 1 : 0);
            QVERIFY(piece.isEmpty() || !piece.back().isHighSurrogate());
        }
    }

    // clang-format off
    void wholeValueSent_data()
    {
        QTest::addColumn<JSONValue>("loaded");
        QTest::addColumn<JSONValue>("secrets");
        QTest::addColumn<JSONValue>("edited");
        // The slot a refusal names; empty when the edit is sent as it is.
        QTest::addColumn<QString>("refusedFor");
        const JSONValue apiKey = json(R"([{"path": ["api", "key"], "set": true}])");
        const JSONValue masked = json(R"({"api":{"key":"••••••"},"providers":[{"name":"p","key":"******"}],"other":1})");
        const JSONValue maskedSlots =
            json(R"([{"path": ["api", "key"], "set": true}, {"path": ["providers", "0", "key"], "set": true}])");
        const JSONValue three = json(R"({"providers": [{"name": "a", "key": "•"}, {"name": "b", "key": "•"},
                                                       {"name": "c", "key": "•"}]})");
        const JSONValue threeSlots = json(R"([{"path": ["providers", "0", "key"], "set": true},
                                              {"path": ["providers", "1", "key"], "set": true},
                                              {"path": ["providers", "2", "key"], "set": true}])");
        const JSONValue auth = json(R"({"auth": {"token": "•", "user": "•"}, "n": 1})");
        const JSONValue authSlot = json(R"([{"path": ["auth"], "set": true}])");

        QTest::newRow("change beside masks in an object and an array")
            << masked << maskedSlots << masked.with(u"other"_s, 2) << QString();
        QTest::newRow("member beside a secret deleted")
            << masked << maskedSlots << json(R"({"api":{"key":"••••••"},"providers":[{"name":"p","key":"******"}]})")
            << QString();
        QTest::newRow("secret typed anew") << json(R"({"api": {"key": "****"}})") << apiKey
                                           << json(R"({"api": {"key": "new-key"}})") << QString();
        QTest::newRow("secret deleted with its object") << json(R"({"api": {"key": "****"}, "n": 1})") << apiKey
                                                        << json(R"({"n": 2})") << QString();
        QTest::newRow("element with a mask changed beside it")
            << masked << maskedSlots
            << masked.with(u"providers"_s, json(R"([{"name": "q", "key": "******"}])")) << QString();
        QTest::newRow("last element deleted")
            << three << threeSlots
            << json(R"({"providers": [{"name": "a", "key": "•"}, {"name": "b", "key": "•"}]})") << QString();
        QTest::newRow("unset slot is a plain value") << json(R"({"token": "", "n": 1})")
                                                     << json(R"([{"path": ["token"], "set": false}])")
                                                     << json(R"({"token": "", "n": 2})") << QString();
        QTest::newRow("path through a non-object") << json(R"({"api": [1], "n": 1})") << apiKey
                                                   << json(R"({"api": [1], "n": 2})") << QString();
        QTest::newRow("secret deep in nested arrays")
            << json(R"({"a": [{"b": [0, {"k": "•"}]}], "n": 1})")
            << json(R"([{"path": ["a", "0", "b", "1", "k"], "set": true}])")
            << json(R"({"a": [{"b": [0, {"k": "•"}]}], "n": 2})") << QString();
        QTest::newRow("object slot left as shown") << auth << authSlot << auth.with(u"n"_s, 2) << QString();
        QTest::newRow("object slot typed anew")
            << auth << authSlot << auth.with(u"auth"_s, json(R"({"token": "t", "user": "u"})")) << QString();
        QTest::newRow("left-out secret beside a change")
            << json(R"({"api": {"url": "x"}})") << apiKey << json(R"({"api": {"url": "y"}})") << QString();

        QTest::newRow("member renamed") << json(R"({"api": {"key": "••••••"}, "n": 1})") << apiKey
                                        << json(R"({"api": {"apiKey": "••••••"}, "n": 1})") << u"api.key"_s;
        QTest::newRow("element inserted before")
            << masked << maskedSlots
            << masked.with(u"providers"_s, json(R"([{"name": "new", "key": "k"}, {"name": "p", "key": "******"}])"))
            << u"providers.0.key"_s;
        QTest::newRow("element deleted before others with equal masks")
            << three << threeSlots
            << json(R"({"providers": [{"name": "a", "key": "•"}, {"name": "c", "key": "•"}]})")
            << u"providers.2.key"_s;
        QTest::newRow("elements swapped")
            << three << threeSlots
            << json(R"({"providers": [{"name": "a", "key": "•"}, {"name": "c", "key": "•"}, {"name": "b", "key": "•"}]})")
            << u"providers.2.key"_s;
        QTest::newRow("mask copied into a new element")
            << masked << maskedSlots
            << masked.with(u"providers"_s, json(R"([{"name": "p", "key": "******"}, {"name": "q", "key": "******"}])"))
            << u"providers.0.key"_s;
        QTest::newRow("object slot changed inside")
            << auth << authSlot << auth.with(u"auth"_s, json(R"({"token": "•", "user": "bob"})")) << u"auth"_s;
        QTest::newRow("object slot renamed")
            << auth << authSlot << json(R"({"login": {"token": "•", "user": "•"}, "n": 1})") << u"auth"_s;
        QTest::newRow("array slot with one element typed")
            << json(R"({"keys": ["•", "•"]})") << json(R"([{"path": ["keys"], "set": true}])")
            << json(R"({"keys": ["•", "new"]})") << u"keys"_s;
        QTest::newRow("left-out secret, object renamed")
            << json(R"({"api": {"url": "x"}})") << apiKey << json(R"({"service": {"url": "x"}})") << u"api.key"_s;
        QTest::newRow("left-out secret, another element in its place")
            << json(R"({"p": [{"n": "a"}, {"n": "b"}]})") << json(R"([{"path": ["p", "0", "key"], "set": true}])")
            << json(R"({"p": [{"n": "b"}]})") << u"p.0.key"_s;
    }
    // clang-format on

    // What "保存" sends: the edited object whole, each stored secret's mask in its own slot as
    // the host described it; refused, naming the slot, when the edit holds a stored secret's
    // mask anywhere else or changed.
    void wholeValueSent()
    {
        QFETCH(JSONValue, loaded);
        QFETCH(JSONValue, secrets);
        QFETCH(JSONValue, edited);
        QFETCH(QString, refusedFor);
        const SettingsNamespaceView view =
            SettingsNamespaceView::fromJson(settingsNamespaceValue(u"n"_s, u"live"_s, secrets, 1, loaded));
        const std::variant<SettingsPatch, QString> result = SettingsPatch::fromEdit(edited, view);
        if (refusedFor.isEmpty()) {
            const QString *refused = std::get_if<QString>(&result);
            QVERIFY2(!refused, qPrintable(refused ? *refused : QString()));
            QCOMPARE(std::get<SettingsPatch>(result).value, edited);
            return;
        }
        QVERIFY(std::holds_alternative<QString>(result));
        const QString message = std::get<QString>(result);
        QVERIFY2(names(message, refusedFor), qPrintable(message));
        for (const SettingsSecretView &slot : view.secrets) {
            const QString other = QStringList(slot.path.begin(), slot.path.end()).join(u'.');
            QVERIFY2(other == refusedFor || !names(message, other), qPrintable(message));
        }
    }

    // Generated namespaces: nested objects and arrays with secret slots at every depth, on
    // scalars and whole objects or arrays, set and unset, each set one shown by a mask of
    // some form or left out; the editor left alone, edited beside the secrets, with a secret
    // typed anew, a member renamed or an element inserted or deleted. A save the host takes
    // whole, as the simulated host does, keeps every secret the user did not touch and every
    // member the user did not delete; a save that would move a secret is refused and names it.
    //
    // Also moves of a mask into another object and copies under new names, which are refused
    // naming a secret that shows that mask; a slot changed with a mask left in it (a new key
    // typed beside the mask, "••••••sk-new", which is refused saying so, or a slot shown as an
    // object given one more member), refused naming that slot; integers beyond 2^53, which go out as written;
    // and the editor's text with a key written twice, which is refused naming that key.
    void generatedEditsKeepSecretsAndMembers()
    {
        int sent = 0, refused = 0, unchanged = 0, moved = 0, maskLeft = 0, toldWhy = 0;
        for (quint32 seed = 1; seed <= 1200; ++seed) {
            const test::GeneratedSettings g = test::generateSettings(seed);
            const std::variant<SettingsPatch, QString> result = SettingsPatch::fromEdit(g.edited, g.view);
            const QString where = u"seed %1: %2 → %3"_s.arg(seed).arg(QString::fromUtf8(*g.view.value.data()),
                                                                      QString::fromUtf8(*g.edited.data()));
            QVERIFY(g.edits > 0 || g.edited == g.view.value);
            // The editor's text reads back as the edit, numbers and all.
            QVERIFY2(SettingsPatch::fromEditorText(editorText(g.edited), g.view) == result, qPrintable(where));
            checkRepeatedKey(g.edited, g.view, seed, where);
            moved += int(g.movesAndCopies > 0);
            maskLeft += int(std::ranges::any_of(g.secrets, &test::GeneratedSecret::maskLeftInChange));
            if (g.edited == g.view.value) {
                QVERIFY2(std::get_if<QString>(&result)
                             && std::get<QString>(result) == SettingsPatch::unchangedMessage(),
                         qPrintable(where));
                ++unchanged;
                continue;
            }
            const std::vector<std::vector<QString>> misplaced = g.misplaced();
            if (const QString *message = std::get_if<QString>(&result)) {
                QVERIFY2(std::ranges::any_of(misplaced,
                                             [&](const std::vector<QString> &path) {
                                                 return names(*message,
                                                              QStringList(path.begin(), path.end()).join(u'.'));
                                             }),
                         qPrintable(where + u" refused: "_s + *message));
                ++refused;
                toldWhy += int(std::ranges::any_of(misplaced, [&](const std::vector<QString> &path) {
                    return *message == SettingsPatch::maskWithTextMessage(path);
                }));
                continue;
            }
            QVERIFY2(misplaced.empty(), qPrintable(where + u" was sent"_s));
            const JSONValue &patch = std::get<SettingsPatch>(result).value;
            for (const QByteArray &number : bigNumbers(g.edited))
                QVERIFY2(patch.data()->contains(number), qPrintable(where + u" lost "_s + QString::fromLatin1(number)));
            const JSONValue stored = sim::replaceSettings(g.stored, g.view.value, g.secretsJson, patch).value;
            const QString after = where + u" stored "_s + QString::fromUtf8(*stored.data());
            std::vector<std::vector<QString>> kept;
            for (const test::GeneratedSecret &secret : g.secrets) {
                if (!g.untouched(secret))
                    continue;
                const JSONValue *now = settingsValueAt(stored, secret.path);
                QVERIFY2(now && *now == secret.stored, qPrintable(after));
                kept.push_back(secret.path);
            }
            QVERIFY2(holdsEdit(stored, g.edited, kept), qPrintable(after));
            ++sent;
        }
        // Every outcome was met often enough for the properties above to mean something.
        QVERIFY2(sent > 400 && refused > 100 && unchanged > 150 && moved > 80 && maskLeft > 60 && toldWhy > 20,
                 qPrintable(u"%1 sent, %2 refused, %3 unchanged, %4 moved or copied, %5 with a mask left in a "
                            u"change, %6 told as text beside a mask"_s.arg(sent)
                                .arg(refused)
                                .arg(unchanged)
                                .arg(moved)
                                .arg(maskLeft)
                                .arg(toldWhy)));
    }

    // The numbers of `value` kept as the text they were read from.
    static std::vector<QByteArray> bigNumbers(const JSONValue &value)
    {
        std::vector<QByteArray> out;
        if (const QByteArray *text = value.numberText())
            out.push_back(*text);
        for (const JSONMember &m : value.members())
            std::ranges::move(bigNumbers(m.value), std::back_inserter(out));
        for (const JSONValue &e : value.elements())
            std::ranges::move(bigNumbers(e), std::back_inserter(out));
        return out;
    }

    // The edit's text with a key of one of its objects written a second time, above the
    // first, as a new line holding a new value: refused, naming that key by its path.
    static void checkRepeatedKey(const JSONValue &edited, const SettingsNamespaceView &view, quint32 seed,
                                 const QString &where)
    {
        std::mt19937 rng(seed);
        std::vector<std::vector<QString>> objects;
        for (const std::vector<QString> &path : test::detail::nodesOf(edited).objects) {
            if (settingsValueAt(edited, path)->size() > 0)
                objects.push_back(path);
        }
        if (objects.empty())
            return; // every member deleted: no key to write twice
        std::vector<QString> repeated;
        const QByteArray text =
            test::textWithRepeatedKey(edited, objects[rng() % objects.size()], rng(), JSONValue(u"NEW"_s), repeated);
        const std::variant<SettingsPatch, QString> result =
            SettingsPatch::fromEditorText(QString::fromUtf8(text), view);
        QVERIFY2(std::get_if<QString>(&result)
                     && std::get<QString>(result) == SettingsPatch::repeatedKeyMessage(repeated),
                 qPrintable(where + u" as "_s + QString::fromUtf8(text)));
    }

    // clang-format off
    void editorTextToPatch_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<JSONValue>("patch");
        QTest::newRow("object, mask left") << u"{\"key\": \"****\", \"n\": 2}"_s << QString()
                                           << json(R"({"key": "****", "n": 2})");
        QTest::newRow("object, secret typed") << u"{\"key\": \"k\"}"_s << QString() << json(R"({"key": "k"})");
        QTest::newRow("empty object") << u" {} "_s << QString() << JSONValue::emptyObject();
        QTest::newRow("as loaded, laid out anew") << u"{\"n\":1,\n\"key\":\"****\"}"_s << SettingsPatch::unchangedMessage()
                                                 << JSONValue();
        QTest::newRow("array") << u"[1, 2]"_s << u"值必须是 JSON 对象"_s << JSONValue();
        QTest::newRow("bare number") << u"3"_s << u"值必须是 JSON 对象"_s << JSONValue();
        QTest::newRow("null") << u"null"_s << u"值必须是 JSON 对象"_s << JSONValue();
        QTest::newRow("truncated") << u"{\"n\": "_s << u"不是合法的 JSON"_s << JSONValue();
        QTest::newRow("garbage") << u"n = 2"_s << u"不是合法的 JSON"_s << JSONValue();
        QTest::newRow("empty") << QString() << u"不是合法的 JSON"_s << JSONValue();
        QTest::newRow("two values") << u"{} {}"_s << u"不是合法的 JSON"_s << JSONValue();
        QTest::newRow("new secret above the masked one") << u"{\"key\": \"NEW\", \"key\": \"****\", \"n\": 1}"_s
                                                         << SettingsPatch::repeatedKeyMessage(std::vector{u"key"_s}) << JSONValue();
        QTest::newRow("big integer beside a change") << u"{\"key\": \"****\", \"n\": 2, \"id\": 12345678901234567890}"_s
                                                     << QString() << json(R"({"key": "****", "n": 2, "id": 12345678901234567890})");
    }
    // clang-format on

    void editorTextToPatch()
    {
        QFETCH(QString, text);
        QFETCH(QString, failure);
        QFETCH(JSONValue, patch);
        const SettingsNamespaceView loaded = SettingsNamespaceView::fromJson(
            settingsNamespaceValue(u"n"_s, u"live"_s, json(R"([{"path": ["key"], "set": true}])"), 1,
                                   json(R"({"key": "****", "n": 1})")));
        const std::variant<SettingsPatch, QString> result = SettingsPatch::fromEditorText(text, loaded);
        if (failure.isEmpty()) {
            QVERIFY(std::holds_alternative<SettingsPatch>(result));
            QCOMPARE(std::get<SettingsPatch>(result).value, patch);
        } else {
            QVERIFY(std::holds_alternative<QString>(result));
            QCOMPARE(std::get<QString>(result), failure);
        }
    }
};

QTEST_GUILESS_MAIN(tst_SettingsEditor)
#include "tst_settingseditor.moc"
