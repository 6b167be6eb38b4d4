/*
 * Table-driven checks of the plugin inventory records: how PluginInventoryEntry shortens module
 * names and labels its phase, how DynamicPluginInventoryRow picks a selected package and a status
 * label, and which JSON inputs the snapshot and row decoders reject. Each _data slot fills a QTest
 * table, and its paired slot fetches the columns by name, so names and types must match across the
 * two halves. Row JSON is built by the row() helper, which prefixes fixed plugin and agent ids and
 * aborts the run on any row that fails to decode. Expected decoding failures are matched by a
 * fragment of the DecodingError description.
 */
#include "Domain/Plugins.h"
#include "Domain/ProtocolNames.h"
#include "RecordTestSupport.h"
#include "Wire/JSONDecode.h"

#include <QTest>

using namespace nbd;
using namespace Qt::StringLiterals;

// QtTest runs each private slot in turn, and a slot named x_data supplies the table rows that slot
// x runs once per row.
class TestPluginRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void shortName_data();
    void shortName();
    void entryStatusLabel_data();
    void entryStatusLabel();
    void selectedPackage_data();
    void selectedPackage();
    void rowStatusLabel_data();
    void rowStatusLabel();
    void decoding_data();
    void decoding();
};

// clang-format off
void TestPluginRecords::shortName_data()
{
    // The rows give these rules: a leading @scope/ is dropped up to the first slash only, then at
    // most one known prefix is removed, matched case-sensitively and only at the very start.
    QTest::addColumn<QString>("moduleName");
    QTest::addColumn<QString>("shortName");
    QTest::newRow("scoped talvor-plugin") << u"@scope/talvor-plugin-x"_s << u"x"_s;
    QTest::newRow("scoped plain") << u"@scope/tool"_s << u"tool"_s;
    // Only the first slash ends the scope, so the remainder "b/nbd-c" does not start with a prefix
    // and is kept whole.
    QTest::newRow("scoped, second slash kept") << u"@a/b/nbd-c"_s << u"b/nbd-c"_s;
    // Without a slash the @ does not mark a scope, so the name comes back unchanged with its
    // prefix still in place.
    QTest::newRow("at sign without slash") << u"@talvor-plugin-x"_s << u"@talvor-plugin-x"_s;
    // Only one prefix is removed: once "talvor:" goes, the following "talvor-plugin-" stays.
    QTest::newRow("one prefix only") << u"talvor:talvor-plugin-x"_s << u"talvor-plugin-x"_s;
    // "nbd-host-" comes off as a single prefix, leaving just "files".
    QTest::newRow("nbd-host whole") << u"nbd-host-files"_s << u"files"_s;
    QTest::newRow("nbd-client whole") << u"nbd-client-ui"_s << u"ui"_s;
    // A name that is nothing but a prefix shortens to an empty string, which compares equal to the
    // null QString here.
    QTest::newRow("nbd- alone") << u"nbd-"_s << QString();
    // "nbd-hostile" does not start with "nbd-host-", so only "nbd-" is removed.
    QTest::newRow("nbd-hostile") << u"nbd-hostile"_s << u"hostile"_s;
    QTest::newRow("no prefix") << u"files"_s << u"files"_s;
    QTest::newRow("prefix not at start") << u"x-nbd-y"_s << u"x-nbd-y"_s;
    QTest::newRow("case differs") << u"NBD-x"_s << u"NBD-x"_s;
    QTest::newRow("scope then talvor:") << u"@s/talvor:nbd-x"_s << u"nbd-x"_s;
    QTest::newRow("empty") << QString() << QString();
}
// clang-format on

void TestPluginRecords::shortName()
{
    QFETCH(QString, moduleName);
    QFETCH(QString, shortName);
    // The other fields are fixed, so each row varies only the module name.
    PluginInventoryEntry e{u"id"_s, moduleName, true, std::nullopt};
    QCOMPARE(e.shortName(), shortName);
}

// clang-format off
void TestPluginRecords::entryStatusLabel_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("phase"); // "<none>" for absent
    QTest::addColumn<QString>("label");
    // A sentinel marks an absent phase because a null QString in the last row already stands for a
    // present but empty phase.
    const QString none = u"<none>"_s;
    // Disabled wins over any phase, even an active one.
    QTest::newRow("disabled though active") << false << u"active"_s << names::pluginDisabledLabel.toString();
    QTest::newRow("disabled no phase") << false << none << names::pluginDisabledLabel.toString();
    // Enabled with no phase falls back to the enabled label.
    QTest::newRow("enabled no phase") << true << none << names::pluginEnabledLabel.toString();
    QTest::newRow("active") << true << u"active"_s << u"运行中"_s;
    QTest::newRow("loading") << true << u"loading"_s << u"加载中"_s;
    QTest::newRow("waiting") << true << names::fiberWaiting.toString() << u"等待依赖"_s;
    QTest::newRow("failed") << true << u"failed"_s << u"失败"_s;
    QTest::newRow("unloading") << true << u"unloading"_s << names::pluginUnloadingLabel.toString();
    // Unrecognised phases and phases in a different case are shown exactly as received.
    QTest::newRow("unknown word as sent") << true << u"Hibernating"_s << u"Hibernating"_s;
    QTest::newRow("case differs") << true << u"Active"_s << u"Active"_s;
    // An empty phase gives an empty label, not the enabled label, so present-but-empty is kept
    // apart from absent.
    QTest::newRow("empty phase") << true << QString() << QString();
}
// clang-format on

void TestPluginRecords::entryStatusLabel()
{
    QFETCH(bool, enabled);
    QFETCH(QString, phase);
    QFETCH(QString, label);
    // The sentinel becomes nullopt, and a null QString becomes an empty string, so the entry holds
    // a present but empty phase.
    PluginInventoryEntry e{u"id"_s, u"m"_s, enabled,
                           phase == u"<none>" ? std::nullopt : std::optional<QString>(phase.isNull() ? u""_s : phase)};
    QCOMPARE(e.statusLabel(), label);
}

// Builds a row from JSON members by prepending the required pluginId and agentId; text must
// continue that member list without a leading comma and is closed with a brace.
static DynamicPluginInventoryRow row(const char *text)
{
    const auto r =
        test::tryDecode<DynamicPluginInventoryRow>(QByteArray(R"({"pluginId":"pl","agentId":"ag",)") + text + "}");
    // qFatal stops the whole test binary, so a broken fixture shows up at once instead of as a
    // misleading comparison failure.
    if (!r)
        qFatal("row does not decode: %s", text);
    return *r;
}

// clang-format off
void TestPluginRecords::selectedPackage_data()
{
    QTest::addColumn<QByteArray>("members");
    QTest::addColumn<QString>("selected"); // empty: none
    // Three packages, p1, p2 and p3, shared by most rows; each rest string starts with a comma
    // because it continues this member list.
    const char *p123 = R"("packages":[{"packageId":"p1","name":"1","purpose":"","hasHostHalf":true,"hasClientHalf":false},
        {"packageId":"p2","name":"2","purpose":"","hasHostHalf":false,"hasClientHalf":true},
        {"packageId":"p3","name":"3","purpose":"","hasHostHalf":false,"hasClientHalf":false}])";
    const auto add = [&](const char *name, const char *rest, const char *selected) {
        QTest::newRow(name) << (QByteArray(p123) + rest) << QString::fromLatin1(selected);
    };
    // The rows fix this preference: an active run's package if known, else nextPackageId, then
    // currentPackageId, then the latest run's package, and with none set the last package.
    add("no id: last package", "", "p3");
    add("current", R"(,"currentPackageId":"p1")", "p1");
    add("next before current", R"(,"currentPackageId":"p1","nextPackageId":"p2")", "p2");
    add("active run first", R"(,"nextPackageId":"p1","activeRun":{"packageId":"p2"})", "p2");
    // An active run naming an unknown package falls back to the last package even though
    // nextPackageId is set.
    add("active run unknown: last, not next", R"(,"nextPackageId":"p1","activeRun":{"packageId":"zz"})", "p3");
    add("latest run last resort", R"(,"latestRun":{"packageId":"p1","status":"failed"})", "p1");
    add("current before latest run", R"(,"currentPackageId":"p2","latestRun":{"packageId":"p1","status":"s"})", "p2");
    // Explicit nulls count as absent, so only the latest run is left to choose from.
    add("null ids are absent", R"(,"currentPackageId":null,"nextPackageId":null,"activeRun":null,"latestRun":{"packageId":"p2","status":"s"})",
        "p2");
    // With no packages nothing is selected, even though a current id is given.
    QTest::newRow("empty packages") << QByteArray(R"("packages":[],"currentPackageId":"p1")") << QString();
    // With duplicate ids the first match wins; the expected value carries the name to tell the two
    // "d" entries apart.
    QTest::newRow("duplicate ids: first") << QByteArray(
        R"("packages":[{"packageId":"d","name":"first","purpose":"","hasHostHalf":true,"hasClientHalf":true},
                       {"packageId":"d","name":"second","purpose":"","hasHostHalf":true,"hasClientHalf":true},
                       {"packageId":"e","name":"third","purpose":"","hasHostHalf":true,"hasClientHalf":true}],"currentPackageId":"d")")
                                          << u"d/first"_s;
}
// clang-format on

void TestPluginRecords::selectedPackage()
{
    QFETCH(QByteArray, members);
    QFETCH(QString, selected);
    const auto r = row(members.constData());
    const auto p = r.selectedPackage();
    // An empty expected id means selectedPackage() must return nothing.
    if (selected.isEmpty()) {
        QVERIFY(!p);
        return;
    }
    QVERIFY(p);
    // A slash marks an expected "packageId/name" pair, used only where ids repeat.
    if (selected.contains(u'/'))
        QCOMPARE(p->packageId + u'/' + p->name, selected);
    else
        QCOMPARE(p->packageId, selected);
}

// clang-format off
void TestPluginRecords::rowStatusLabel_data()
{
    QTest::addColumn<QByteArray>("members");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("running");
    // Rows with no packages, so only the run members decide the label.
    const auto add = [](const char *name, const char *rest, const QString &label, bool running) {
        QTest::newRow(name) << (QByteArray(R"("packages":[])") + rest) << label << running;
    };
    // Builds a row whose only run is a latestRun with the given status; running defaults to false,
    // so only rows passing true expect isRunning().
    const auto latest = [&](const char *name, const QString &status, const QString &label, bool running = false) {
        QTest::newRow(name) << (QByteArray(R"("packages":[],"latestRun":{"packageId":"p","status":")") + status.toUtf8()
                                + "\"}")
                            << label << running;
    };
    // With no run of any kind the row shows the not-started label and is not running.
    add("never run", "", names::runNotStartedLabel.toString(), false);
    // An activeRun outranks the latest run's status, so the row reads as running although its
    // latest run failed.
    add("active beats failed", R"(,"activeRun":{"packageId":"p"},"latestRun":{"packageId":"p","status":"failed"})",
        u"运行中"_s, true);
    // A latest run whose status is "running" also counts as running without any activeRun.
    latest("running", u"running"_s, u"运行中"_s, true);
    latest("awaiting approval", u"awaiting-approval"_s, u"等待批准"_s);
    // Both start-up statuses, starting-host and client-pending, map to the same label.
    latest("starting host", u"starting-host"_s, u"启动中"_s);
    latest("client pending", u"client-pending"_s, u"启动中"_s);
    latest("waiting", names::runWaiting.toString(), names::runWaitingLabel.toString());
    latest("failed", u"failed"_s, u"失败"_s);
    latest("rejected", u"rejected"_s, names::runRejectedLabel.toString());
    latest("cancelled", u"cancelled"_s, names::runCancelledLabel.toString());
    latest("stopped", u"stopped"_s, names::runStoppedLabel.toString());
    // Unknown statuses and statuses in a different case are shown exactly as sent.
    latest("unknown as sent", u"exploded"_s, u"exploded"_s);
    latest("case differs", u"Running"_s, u"Running"_s);
}
// clang-format on

void TestPluginRecords::rowStatusLabel()
{
    QFETCH(QByteArray, members);
    QFETCH(QString, label);
    QFETCH(bool, running);
    const auto r = row(members.constData());
    QCOMPARE(r.statusLabel(), label);
    // Both the label and isRunning are checked, so each row pins the two together.
    QCOMPARE(r.isRunning(), running);
}

// clang-format off
void TestPluginRecords::decoding_data()
{
    QTest::addColumn<QString>("record");
    NBD_DECODE_COLUMNS();
    // record selects the decoder in decoding(), and the remaining values fill the text, decodes
    // and errorPart columns that decoding() fetches.
    const auto add = [](const char *name, const char *record, const char *text, bool ok, const QString &part) {
        QTest::newRow(name) << QString::fromLatin1(record) << QByteArray(text) << ok << part;
    };
    // An unknown member "x" and a null fiberPhase are both accepted.
    add("snapshot", "snapshot", R"({"entries":[{"entryId":"e","moduleName":"m","enabled":true,"fiberPhase":null,"x":1}]})",
        true, {});
    // One bad entry fails the whole snapshot; the second entry lacks "enabled" although the first
    // is complete.
    add("snapshot bad entry", "snapshot",
        R"({"entries":[{"entryId":"e","moduleName":"m","enabled":true},{"entryId":"f","moduleName":"m"}]})", false,
        u"\"enabled\""_s);
    // A number is not accepted where a boolean is expected, even the value 1.
    add("enabled as number", "snapshot", R"({"entries":[{"entryId":"e","moduleName":"m","enabled":1}]})", false,
        u"\"enabled\""_s);
    add("phase number", "snapshot", R"({"entries":[{"entryId":"e","moduleName":"m","enabled":true,"fiberPhase":2}]})",
        false, u"\"fiberPhase\""_s);
    // Rows may mix an empty package list with a full package and a latest run.
    add("rows", "rows", R"([{"pluginId":"a","agentId":"g","packages":[]},
        {"pluginId":"b","agentId":"g","packages":[{"packageId":"p","name":"n","purpose":"u","hasHostHalf":false,"hasClientHalf":true}],
         "latestRun":{"packageId":"p","status":"failed"}}])", true, {});
    // Required members of nested run and package objects are reported by name when missing.
    add("latest run without status", "rows", R"([{"pluginId":"a","agentId":"g","packages":[],"latestRun":{"packageId":"p"}}])",
        false, u"\"status\""_s);
    add("active run without package", "rows", R"([{"pluginId":"a","agentId":"g","packages":[],"activeRun":{}}])", false,
        u"\"packageId\""_s);
    add("package without client half", "rows",
        R"([{"pluginId":"a","agentId":"g","packages":[{"packageId":"p","name":"n","purpose":"u","hasHostHalf":false}]}])",
        false, u"\"hasClientHalf\""_s);
    // The row list must be a JSON array; an object is rejected with an error mentioning "array".
    add("rows not an array", "rows", R"({"pluginId":"a"})", false, u"array"_s);
    add("row without agent", "rows", R"([{"pluginId":"a","packages":[]}])", false, u"\"agentId\""_s);
}
// clang-format on

void TestPluginRecords::decoding()
{
    QFETCH(QString, record);
    QFETCH(QByteArray, text);
    QFETCH(bool, decodes);
    QFETCH(QString, errorPart);
    QString error;
    bool ok = true;
    // Only DecodingError is caught, so any other exception escapes the slot instead of counting as
    // an expected rejection.
    try {
        if (record == u"snapshot")
            PluginInventorySnapshot::fromJson(parseJSON(text));
        else
            json::decode<std::vector<DynamicPluginInventoryRow>>(parseJSON(text));
    } catch (const DecodingError &e) {
        ok = false;
        error = e.description();
    }
    QCOMPARE(ok, decodes);
    // The actual error text is printed when the expected fragment is missing.
    if (!decodes)
        QVERIFY2(error.contains(errorPart), qPrintable(error));
}

// Runs with a core application object only, so the tests need no display.
QTEST_GUILESS_MAIN(TestPluginRecords)
#include "tst_pluginrecords.moc"
