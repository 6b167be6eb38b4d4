// The tool vocabulary, the tab state and the link router.
#include "UI/Shared/WorkspaceTools.h"

#include <QtTest>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;
using Kind = WorkspaceLinkDestination::Kind;

Q_DECLARE_METATYPE(nbd::WorkspaceLinkDestination::Kind)

namespace {

// n fills the first 32-bit field and every other field is zero, so uuid(1) and uuid(2) differ and
// repeat from run to run.
QUuid uuid(int n)
{
    return QUuid(uint(n), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

// Tabs 1, 2 and 3 hold Browser, Files and SideChat in that order, each opened with the last
// argument false.
WorkspaceToolTabState threeTabs()
{
    WorkspaceToolTabState state;
    state.open(WorkspaceTool::Browser, uuid(1), std::nullopt, std::nullopt, false);
    state.open(WorkspaceTool::Files, uuid(2), std::nullopt, std::nullopt, false);
    state.open(WorkspaceTool::SideChat, uuid(3), std::nullopt, std::nullopt, false);
    return state;
}

} // namespace

class WorkspaceToolsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rawValuesMatchExactly()
    {
        // Each of the six listed tools must survive a round trip through its raw value.
        for (WorkspaceTool tool : {WorkspaceTool::SessionInspector, WorkspaceTool::Review, WorkspaceTool::Terminal,
                                   WorkspaceTool::Browser, WorkspaceTool::Files, WorkspaceTool::SideChat})
            QCOMPARE(workspaceToolFromRawValue(workspaceToolRawValue(tool)), tool);
        // The lookup is exact: a capitalised value, a trailing space or an empty string gives no
        // tool.
        QVERIFY(!workspaceToolFromRawValue(u"Review"_s));
        QVERIFY(!workspaceToolFromRawValue(u"review "_s));
        QVERIFY(!workspaceToolFromRawValue(QString()));
        QCOMPARE(workspaceToolShortcut(WorkspaceTool::SessionInspector), std::nullopt);
        QCOMPARE(workspaceToolShortcut(WorkspaceTool::Browser), u"Ctrl+T"_s);
        // The launcher list begins with Review.
        QCOMPARE(workspaceLauncherTools.front(), WorkspaceTool::Review);
    }

    void reuseOnlyReselects()
    {
        WorkspaceToolTabState state;
        // No Review tab exists yet, so this call creates one with the id passed in.
        QCOMPARE(state.open(WorkspaceTool::Review, uuid(1), std::nullopt, std::nullopt, true), uuid(1));
        state.open(WorkspaceTool::Browser, uuid(2), QUrl(u"http://a"_s), std::nullopt, false);
        // With true and a Review tab already present, the existing id 1 comes back and is
        // selected. No tab is added, and the passed URL is not stored as that tab's browser start
        // URL.
        QCOMPARE(state.open(WorkspaceTool::Review, uuid(3), QUrl(u"http://b"_s), std::nullopt, true), uuid(1));
        QCOMPARE(state.tabs.size(), size_t(2));
        QCOMPARE(state.selectedTabID, uuid(1));
        QVERIFY(!state.tabs[0].browserStartURL);
        // With false, a second Browser tab is added beside tab 2.
        QCOMPARE(state.open(WorkspaceTool::Browser, uuid(4), std::nullopt, std::nullopt, false), uuid(4));
        QCOMPARE(state.tabs.size(), size_t(3));
    }

    // clang-format off
    void closingMovesTheSelection_data()
    {
        QTest::addColumn<int>("selected");
        QTest::addColumn<int>("closed");
        QTest::addColumn<int>("expected"); // 0: none
        // Closing the selected tab 2 selects its right neighbour 3; closing the last tab selects
        // the new last; closing the first selects tab 2.
        QTest::newRow("selected middle: the right neighbour") << 2 << 2 << 3;
        QTest::newRow("selected last: the new last") << 3 << 3 << 2;
        QTest::newRow("selected first") << 1 << 1 << 2;
        QTest::newRow("other tab: selection stays") << 1 << 3 << 1;
        QTest::newRow("unknown id: nothing") << 2 << 9 << 2;
    }
    // clang-format on
    void closingMovesTheSelection()
    {
        QFETCH(int, selected);
        QFETCH(int, closed);
        QFETCH(int, expected);
        WorkspaceToolTabState state = threeTabs();
        state.select(uuid(selected));
        const WorkspaceToolTabState before = state;
        const auto removed = state.close(uuid(closed));
        QCOMPARE(state.selectedTabID, expected ? std::optional<QUuid>(uuid(expected)) : std::nullopt);
        if (closed == 9) {
            QVERIFY(!removed);
            QCOMPARE(state, before);
        } else {
            // close returns the tab it removed.
            QCOMPARE(removed->id, uuid(closed));
            QCOMPARE(state.tabs.size(), size_t(2));
        }
    }

    void closingTheOnlyTabShowsTheLauncherAndUnknownSelectIsIgnored()
    {
        WorkspaceToolTabState state;
        state.open(WorkspaceTool::Files, uuid(1), std::nullopt, std::nullopt, false);
        // Selecting an id with no tab leaves the selection on tab 1.
        state.select(uuid(7));
        QCOMPARE(state.selectedTabID, uuid(1));
        // showLauncher clears the selection but keeps every tab.
        state.showLauncher();
        QVERIFY(!state.selectedTabID);
        QCOMPARE(state.tabs.size(), size_t(1));
        state.select(uuid(1));
        QVERIFY(state.close(uuid(1)));
        QVERIFY(!state.selectedTabID);
        QVERIFY(state.tabs.empty());
    }

    // clang-format off
    void titles_data()
    {
        QTest::addColumn<int>("tool");
        QTest::addColumn<QString>("browser");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("title");
        // A Files tab is titled with the file's last path segment.
        QTest::newRow("file name") << int(WorkspaceTool::Files) << QString() << u"file:///work/notes.txt"_s << u"notes.txt"_s;
        QTest::newRow("no file") << int(WorkspaceTool::Files) << QString() << QString() << u"文件"_s;
        // A URL ending in a slash gets the same title as no file at all.
        QTest::newRow("folder with slash") << int(WorkspaceTool::Files) << QString() << u"file:///work/dir/"_s << u"文件"_s;
        // A Browser tab shows only the host: the port and path are dropped.
        QTest::newRow("host without port") << int(WorkspaceTool::Browser) << u"http://127.0.0.1:3080/x"_s << QString() << u"127.0.0.1"_s;
        QTest::newRow("no address") << int(WorkspaceTool::Browser) << QString() << QString() << u"浏览器"_s;
        // A Review tab keeps its own title even when it has a browser URL.
        QTest::newRow("review") << int(WorkspaceTool::Review) << u"http://a/"_s << QString() << u"审阅"_s;
        QTest::newRow("inspector") << int(WorkspaceTool::SessionInspector) << QString() << QString() << u"运行信息"_s;
    }
    // clang-format on
    void titles()
    {
        QFETCH(int, tool);
        QFETCH(QString, browser);
        QFETCH(QString, file);
        QFETCH(QString, title);
        // Aggregate order is id, tool, browser URL, file URL; an empty string stands for no URL.
        WorkspaceToolTab tab{uuid(1), WorkspaceTool(tool),
                             browser.isEmpty() ? std::nullopt : std::optional<QUrl>(QUrl(browser)),
                             file.isEmpty() ? std::nullopt : std::optional<QUrl>(QUrl(file))};
        QCOMPARE(tab.title(), title);
    }

    // clang-format off
    void fileReferences_data()
    {
        QTest::addColumn<QString>("reference");
        QTest::addColumn<QString>("routed"); // the file path routed against /work/project; "-" no URL
        // Whitespace alone yields no URL.
        QTest::newRow("blank") << u" \n\t "_s << u"-"_s;
        // Surrounding whitespace, including a line break, is trimmed before the path is read.
        QTest::newRow("absolute with line break") << u"/tmp/a.txt\n"_s << u"/tmp/a.txt"_s;
        QTest::newRow("relative") << u"docs/guide/intro.md"_s << u"/work/project/docs/guide/intro.md"_s;
        QTest::newRow("file url") << u"  file:///etc/hosts "_s << u"/etc/hosts"_s;
        QTest::newRow("bare word") << u"README"_s << u"/work/project/README"_s;
        QTest::newRow("percent and space") << u"a b%20c.txt"_s << u"/work/project/a b%20c.txt"_s;
    }
    // clang-format on
    void fileReferences()
    {
        QFETCH(QString, reference);
        QFETCH(QString, routed);
        const auto url = WorkspaceLinkRouter::urlForFileReference(reference);
        if (routed == u"-"_s) {
            QVERIFY(!url);
            return;
        }
        QVERIFY(url);
        // The base directory is passed as a file URL.
        const auto destination = WorkspaceLinkRouter::destination(*url, QUrl::fromLocalFile(u"/work/project"_s));
        QCOMPARE(destination.kind, Kind::File);
        QCOMPARE(destination.url.toLocalFile(), routed);
    }

    // clang-format off
    void routing_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("target");
        QTest::newRow("https") << QUrl(u"https://example.com/a?b#c"_s) << Kind::Browser << u"https://example.com/a?b#c"_s;
        // The scheme comes back lowercased.
        QTest::newRow("capital scheme") << QUrl(u"HTTPS://example.com/"_s) << Kind::Browser << u"https://example.com/"_s;
        // A network-path URL with no scheme is given https.
        QTest::newRow("network path") << QUrl(u"//host/docs"_s) << Kind::Browser << u"https://host/docs"_s;
        // Mail, custom schemes, an empty URL and a bare fragment all go to System, whose URL is
        // not checked.
        QTest::newRow("mail") << QUrl(u"mailto:a@b.c"_s) << Kind::System << QString();
        QTest::newRow("custom scheme") << QUrl(u"vscode://file/x"_s) << Kind::System << QString();
        QTest::newRow("empty") << QUrl() << Kind::System << QString();
        QTest::newRow("fragment only") << QUrl(u"#top"_s) << Kind::System << QString();
        // Dot segments are resolved, so /a/b/../c.txt becomes /a/c.txt.
        QTest::newRow("file dot-dot") << QUrl(u"file:///a/b/../c.txt"_s) << Kind::File << u"/a/c.txt"_s;
        // "../" climbs from /work/project to /work.
        QTest::newRow("parent relative") << QUrl(u"../other/x.txt"_s) << Kind::File << u"/work/other/x.txt"_s;
        // The fragment is dropped from the file path.
        QTest::newRow("with fragment") << QUrl(u"notes.md#intro"_s) << Kind::File << u"/work/project/notes.md"_s;
        QTest::newRow("absolute path") << QUrl(u"/etc/./hosts"_s) << Kind::File << u"/etc/hosts"_s;
        QTest::newRow("encoded relative") << QUrl(u"my%20notes.md"_s) << Kind::File << u"/work/project/my notes.md"_s;
    }
    // clang-format on
    void routing()
    {
        QFETCH(QUrl, url);
        QFETCH(Kind, kind);
        QFETCH(QString, target);
        const auto destination = WorkspaceLinkRouter::destination(url, QUrl::fromLocalFile(u"/work/project"_s));
        QCOMPARE(destination.kind, kind);
        // A URL is compared only for the File and Browser kinds.
        if (kind == Kind::File)
            QCOMPARE(destination.url.toLocalFile(), target);
        else if (kind == Kind::Browser)
            QCOMPARE(destination.url.toString(), target);
    }
};

// The tests run without a GUI application.
QTEST_GUILESS_MAIN(WorkspaceToolsTest)
#include "tst_workspacetools.moc"
