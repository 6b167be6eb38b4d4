// Flattening a subagent tree into the catalogue's rows, the rows' titles and counts, and the
// rule that puts the read-only card in the composer's place.

#include "UI/Inspection/SubagentCatalog.h"

#include <QtTest>

using namespace nbd;
using namespace Qt::Literals::StringLiterals;

namespace {

// Builds a child entry. The mode defaults to "continuable", and other fields left unset stay
// nullopt. Passing std::nullopt for the mode gives the malformed child that the second test relies
// on.
SubagentListEntry child(const QString &id, std::optional<QString> mode = u"continuable"_s,
                        std::optional<bool> hasChildren = {}, std::optional<QString> activity = {},
                        std::optional<QString> label = {})
{
    SubagentListEntry e;
    e.kind = u"child"_s;
    e.id = id;
    e.mode = std::move(mode);
    e.hasChildren = hasChildren;
    e.activity = std::move(activity);
    e.label = std::move(label);
    return e;
}

// Builds a non-child entry that carries only an id and a reason. Its kind defaults to "broken",
// and flatten keeps such an entry as a row but does not count it as healthy.
SubagentListEntry diagnostic(const QString &id, std::optional<QString> reason, const QString &kind = u"broken"_s)
{
    SubagentListEntry e;
    e.kind = kind;
    e.id = id;
    e.reason = std::move(reason);
    return e;
}

// Wraps entries in a list value whose parentAvailable defaults to true. The selection tests below
// pass false to exercise the unavailable-parent path.
SubagentListValue list(std::vector<SubagentListEntry> entries, bool parentAvailable = true)
{
    return SubagentListValue{std::move(entries), parentAvailable};
}

// Encodes each row as id()@depth. The expectations show that id() yields "parent/child", so
// "root/a@0" is child a of root at the top level.
QStringList rowIds(const std::vector<SubagentCatalogRow> &rows)
{
    QStringList ids;
    for (const auto &r : rows)
        ids << r.id() + u'@' + QString::number(r.depth);
    return ids;
}

// Only the mode and parentAvailable vary here; the address and label are fixed, since the composer
// rule reads neither.
SelectedSubagent selection(const QString &mode, bool parentAvailable)
{
    return SelectedSubagent{SubagentAddress{u"p"_s, u"c"_s, mode}, u"label"_s, parentAvailable};
}

} // namespace

class TestSubagentCatalog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // a is expanded because it says it has children and its list is loaded, so a1 follows a at
    // depth 1 before sibling b. The diagnostic bad stays a row. The healthy rows are a, a1 and b,
    // which gives 3.
    void depthFirstWithParents()
    {
        QHash<QString, SubagentListValue> lists;
        lists.insert(u"root"_s, list({child(u"a"_s, u"continuable"_s, true), child(u"b"_s, u"one-shot"_s, false),
                                      diagnostic(u"bad"_s, u"corrupt"_s)}));
        lists.insert(u"a"_s, list({child(u"a1"_s, u"one-shot"_s, {}, u"running"_s)}, false));
        lists.insert(u"b"_s, list({child(u"b1"_s)})); // b says it has no children: not expanded
        const auto rows = SubagentCatalog::flatten(lists, u"root"_s);
        QCOMPARE(rowIds(rows), (QStringList{u"root/a@0"_s, u"a/a1@1"_s, u"root/b@0"_s, u"root/bad@0"_s}));
        QCOMPARE(SubagentCatalog::healthyCount(rows), 3);
        QCOMPARE(SubagentCatalog::runningCount(rows), 1); // counted at every level
        // A root with no list in the hash yields no rows at all.
        QVERIFY(SubagentCatalog::flatten(lists, u"unknown"_s).empty());
    }

    void childWithoutModeIsDiagnosticAndNotExpanded()
    {
        QHash<QString, SubagentListValue> lists;
        // x claims children and its list is loaded. Lacking a mode still makes it a diagnostic
        // that is neither expanded nor healthy.
        lists.insert(u"root"_s, list({child(u"x"_s, std::nullopt, true, u"running"_s)}));
        lists.insert(u"x"_s, list({child(u"x1"_s)}));
        const auto rows = SubagentCatalog::flatten(lists, u"root"_s);
        QCOMPARE(rowIds(rows), QStringList{u"root/x@0"_s});
        QCOMPARE(SubagentCatalog::healthyCount(rows), 0);
        // A running entry that is not healthy still counts as running.
        QCOMPARE(SubagentCatalog::runningCount(rows), 1);
        // A child without a mode has no reason, and an absent reason gets the temporarily
        // unavailable text. At depth 0 there is no indent.
        QCOMPARE(SubagentCatalog::diagnosticTitle(rows[0]), u"子代理 x  ·  暂时不可用"_s);
    }

    // The chain is root, L0 through L8, then deepest. Rows stop at depth 7, so L8 and deepest
    // never appear.
    void eightLevelsOfNine()
    {
        QHash<QString, SubagentListValue> lists;
        QString parent = u"root"_s;
        for (int level = 0; level < 9; ++level) {
            const QString id = u"L"_s + QString::number(level);
            lists.insert(parent, list({child(id, u"continuable"_s, true)}));
            parent = id;
        }
        lists.insert(parent, list({child(u"deepest"_s)}));
        const auto rows = SubagentCatalog::flatten(lists, u"root"_s);
        QCOMPARE(rows.size(), size_t(8));
        QCOMPARE(rows.back().entry.id, u"L7"_s);
        QCOMPARE(rows.back().depth, 7);
    }

    // Only ancestors on the current path are skipped. Nodes reached by two paths are expanded
    // under each.
    void cyclesAreListedOnceNotExpanded()
    {
        QHash<QString, SubagentListValue> lists;
        lists.insert(u"root"_s, list({child(u"a"_s, u"continuable"_s, true), child(u"b"_s, u"continuable"_s, true)}));
        lists.insert(u"a"_s, list({child(u"root"_s, u"continuable"_s, true), child(u"s"_s, u"continuable"_s, true)}));
        lists.insert(u"b"_s, list({child(u"s"_s, u"continuable"_s, true)}));
        lists.insert(u"s"_s, list({child(u"leaf"_s)}));
        const auto rows = SubagentCatalog::flatten(lists, u"root"_s);
        // The ancestor root shows again under a, unexpanded; s is expanded under both parents
        // because siblings do not share what they visited.
        QCOMPARE(rowIds(rows), (QStringList{u"root/a@0"_s, u"a/root@1"_s, u"a/s@1"_s, u"s/leaf@2"_s, u"root/b@0"_s,
                                            u"b/s@1"_s, u"s/leaf@2"_s}));
        // A self-listing session terminates too.
        lists.insert(u"self"_s, list({child(u"self"_s, u"continuable"_s, true)}));
        // The root counts as its own ancestor, so a session listing itself shows once at depth 0,
        // unexpanded.
        QCOMPARE(rowIds(SubagentCatalog::flatten(lists, u"self"_s)), QStringList{u"self/self@0"_s});
    }

    void titles()
    {
        SubagentCatalogRow row{u"p"_s, child(u"0123456789abcdef"_s, u"continuable"_s, {}, u"running"_s, u"alpha"_s), 1};
        // Depth 1 adds two leading spaces. The label is wrapped in the isolate marks U+2068 and
        // U+2069, continuable reads 持续 and running reads 运行中.
        QCOMPARE(SubagentCatalog::rowTitle(row, std::nullopt), u"  \u2068alpha\u2069  ·  持续  ·  运行中"_s);
        // A given session title replaces the entry's label.
        QCOMPARE(SubagentCatalog::rowTitle(row, u"Session title"_s),
                 u"  \u2068Session title\u2069  ·  持续  ·  运行中"_s);
        row.entry.label.reset();
        row.entry.mode = u"one-shot"_s;
        row.entry.activity = u"idle"_s;
        row.depth = 0;
        // Without a label the title shows 子代理 and the id's first eight characters. At depth 0
        // there is no indent.
        QCOMPARE(SubagentCatalog::rowTitle(row, std::nullopt), u"子代理 01234567  ·  单次  ·  空闲"_s);
        row.entry.mode = u"Continuable"_s; // case-sensitive
        // Mode matching is exact, so any spelling other than "continuable" reads as single.
        QVERIFY(SubagentCatalog::rowTitle(row, std::nullopt).contains(u"单次"_s));

        SubagentCatalogRow bad{u"p"_s, diagnostic(u"😀😀😀😀😀😀😀😀😀"_s, u"unsupported"_s), 2};
        // The id has nine emoji of two UTF-16 units each, and eight are kept, so the cut counts
        // characters. Depth 2 gives four spaces, and "unsupported" reads 版本不支持.
        QCOMPARE(SubagentCatalog::diagnosticTitle(bad), u"    子代理 😀😀😀😀😀😀😀😀  ·  版本不支持"_s);
        bad.entry.reason = u"corrupt"_s;
        QVERIFY(SubagentCatalog::diagnosticTitle(bad).endsWith(u"描述已损坏"_s));
        bad.entry.reason = u"gone"_s;
        // An unknown reason falls back to the temporarily unavailable text, as an absent one does.
        QVERIFY(SubagentCatalog::diagnosticTitle(bad).endsWith(u"暂时不可用"_s));

        // Only the exact "continuable" gets the bubble icon; a one-shot or absent mode gets the
        // document icon.
        QCOMPARE(SubagentCatalog::modeIcon(u"continuable"_s), u"bubble.left.and.bubble.right"_s);
        QCOMPARE(SubagentCatalog::modeIcon(u"one-shot"_s), u"doc.text.magnifyingglass"_s);
        QCOMPARE(SubagentCatalog::modeIcon(std::nullopt), u"doc.text.magnifyingglass"_s);
        // The running clause is left out when the running count is zero.
        QCOMPARE(SubagentCatalog::toolTip(2, 0), u"2 个子代理"_s);
        QCOMPARE(SubagentCatalog::toolTip(0, 1), u"0 个子代理，1 个运行中"_s);
        QCOMPARE(SubagentCatalog::accessibleName(3), u"子代理，共 3 个"_s);
    }

    void readOnlyComposerRule()
    {
        using SubagentCatalog::showsReadOnlyComposer;
        // With no subagent selected, the card never replaces the composer, whatever the run state.
        QVERIFY(!showsReadOnlyComposer(std::nullopt, false));
        // One-shot: read-only whatever the parent and the run state.
        QVERIFY(showsReadOnlyComposer(selection(u"one-shot"_s, true), true));
        QVERIFY(showsReadOnlyComposer(selection(u"one-shot"_s, false), false));
        // Others: only while the parent is unavailable and the session idle.
        QVERIFY(showsReadOnlyComposer(selection(u"continuable"_s, false), false));
        QVERIFY(!showsReadOnlyComposer(selection(u"continuable"_s, false), true));
        QVERIFY(!showsReadOnlyComposer(selection(u"continuable"_s, true), false));
        // Another spelling of one-shot is any other mode.
        QVERIFY(!showsReadOnlyComposer(selection(u"One-Shot"_s, true), false));
    }
};

QTEST_GUILESS_MAIN(TestSubagentCatalog)
#include "tst_subagentcatalog.moc"
