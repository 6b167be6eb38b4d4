/*
 * Checks the pure row-building step of the sidebar, without widgets. Each data row describes
 * sessions, workspaces and filters in a compact text form, and the parse helpers turn that text
 * into SessionSummary and WorkspaceView values. makeListRows builds the rows from them, and
 * describe flattens those rows back into one string to compare. The rows test covers ordering,
 * claiming by workspaces, hidden kinds, collapsing, searching and selection. rowFields and
 * modelTitles look at single row fields, and normalizedText checks the search trimming on its own.
 */
#include "UI/Sidebar/SidebarRows.h"

#include <QtTest>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

namespace {

// "id@updatedAt[#Title][!blank][!sub]": the title becomes the last folder of the working
// directory, which is what the session's own display title falls back to.
std::vector<SessionSummary> parseSessions(const QString &text)
{
    std::vector<SessionSummary> out;
    for (const QString &token : text.split(u' ', Qt::SkipEmptyParts)) {
        // Everything after the first '!' is a flag, so a title must come before any flag:
        // "b@3#Beta!blank" gives id b, time 3, cwd /work/Beta and blank set.
        QStringList flags = token.split(u'!');
        QString head = flags.takeFirst();
        SessionSummary s;
        const qsizetype hash = head.indexOf(u'#');
        if (hash >= 0) {
            s.cwd = u"/work/"_s + head.mid(hash + 1);
            head = head.left(hash);
        }
        // With no '@' the time part is absent, value(1) returns an empty string and the time
        // becomes 0.
        const QStringList idTime = head.split(u'@');
        s.sessionId = idTime.value(0);
        s.updatedAt = idTime.value(1).toDouble();
        s.blank = flags.contains(u"blank"_s);
        // Any flag other than blank or sub has no effect.
        if (flags.contains(u"sub"_s))
            s.origin = u"subagent"_s;
        out.push_back(s);
    }
    return out;
}

// "w1=a,b w2=c": workspaces in order, with the session ids they list.
std::vector<WorkspaceView> parseWorkspaces(const QString &text)
{
    std::vector<WorkspaceView> out;
    for (const QString &token : text.split(u' ', Qt::SkipEmptyParts)) {
        WorkspaceView w;
        // For "w1=a,b" the id is w1, the title "Project w1" and the path "/src/w1"; "w1=" gives a
        // workspace that lists no sessions.
        w.workspaceId = token.section(u'=', 0, 0);
        w.title = u"Project "_s + w.workspaceId;
        w.path = u"/src/"_s + w.workspaceId;
        const QString ids = token.section(u'=', 1);
        // Repeated ids are kept here, so "w=a,b,a" reaches makeListRows with three entries and the
        // row code has to collapse them into one row.
        for (const QString &id : ids.split(u',', Qt::SkipEmptyParts))
            w.sessionIds.push_back(id);
        out.push_back(w);
    }
    return out;
}

// Space-separated ids as a set; an empty column gives an empty set, meaning nothing archived,
// collapsed or matched.
QSet<QString> idSet(const QString &text)
{
    const QStringList ids = text.split(u' ', Qt::SkipEmptyParts);
    return QSet<QString>(ids.begin(), ids.end());
}

// Row identities joined by " | ", with a "*" after a selected session row and "(c)" after a
// collapsed workspace.
QString describe(const std::vector<SidebarListRow> &rows)
{
    // With no rows the parts join to an empty string, which is what the "nothing" and all-filtered
    // rows expect.
    QStringList parts;
    for (const SidebarListRow &row : rows) {
        QString text = row.id();
        if (row.workspace() && row.workspace()->collapsed)
            text += u"(c)"_s;
        if (row.session() && row.session()->isSelected)
            text += u'*';
        parts.append(text);
    }
    return parts.join(u" | "_s);
}

} // namespace

class tst_SidebarRows : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // clang-format off
    void rows_data()
    {
        // The columns use the text forms of the helpers above: sessions for parseSessions,
        // workspaces for parseWorkspaces, archived, collapsed and remote as id lists for idSet,
        // and selected as one session id.
        QTest::addColumn<QString>("sessions");
        QTest::addColumn<QString>("workspaces");
        QTest::addColumn<QString>("archived");
        QTest::addColumn<QString>("collapsed");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("expected");

        QTest::newRow("nothing") << "" << "" << "" << "" << "" << "" << "" << "";
        QTest::newRow("empty workspace still listed without a query")
            << "" << "w1=" << "" << "" << "" << "" << "" << "workspace-w1";
        // Times 1, 3 and 2 sort descending to b, c, a.
        QTest::newRow("recent only, newest first")
            << "a@1 b@3 c@2" << "" << "" << "" << "" << "" << ""
            << "section-最近 | session-recent-b | session-recent-c | session-recent-a";
        // c at 9 comes first; a, b and d tie at 5 and stay in the order they were listed.
        QTest::newRow("equal times keep list order")
            << "a@5 b@5 c@9 d@5" << "" << "" << "" << "" << "" << ""
            << "section-最近 | session-recent-c | session-recent-a | session-recent-b | session-recent-d";
        // Within a workspace, ties follow the workspace's own list c,a,b rather than the session
        // list a,b,c.
        QTest::newRow("equal times keep the workspace's order")
            << "a@5 b@5 c@5" << "w=c,a,b" << "" << "" << "" << "" << ""
            << "workspace-w | session-w-c | session-w-a | session-w-b";
        // w1 lists a,c and shows them newest first (c at 3, then a at 1); only the unclaimed b is
        // left for the recent section.
        QTest::newRow("claimed sessions leave the recent section")
            << "a@1 b@2 c@3" << "w1=a,c" << "" << "" << "" << "" << ""
            << "workspace-w1 | session-w1-c | session-w1-a | section-最近 | session-recent-b";
        QTest::newRow("everything claimed: no recent section")
            << "a@1 b@2" << "w1=a w2=b" << "" << "" << "" << "" << ""
            << "workspace-w1 | session-w1-a | workspace-w2 | session-w2-b";
        QTest::newRow("repeated id in one workspace shows once")
            << "a@1 b@2" << "w=a,b,a" << "" << "" << "" << "" << ""
            << "workspace-w | session-w-b | session-w-a";
        QTest::newRow("one session in two workspaces")
            << "a@1" << "w1=a w2=a" << "" << "" << "" << "" << "a"
            << "workspace-w1 | session-w1-a* | workspace-w2 | session-w2-a*";
        // ghost names no session and gets no row; a is claimed and so never reaches the recent
        // section.
        QTest::newRow("unknown ids are ignored but still claimed")
            << "a@1" << "w=ghost,a" << "" << "" << "" << "" << "" << "workspace-w | session-w-a";
        // a and x are archived, s is a subagent and b is blank, so w keeps only its header and ok
        // alone is recent.
        QTest::newRow("archived, subagent and blank listed nowhere")
            << "a@1 s@2!sub b@3!blank x@4 ok@5" << "w=a,s,b" << "a x" << "" << "" << "" << ""
            << "workspace-w | section-最近 | session-recent-ok";
        // The remote matches a, s and b would widen the zzz query, but each is of a hidden kind,
        // so no row is left at all.
        QTest::newRow("hidden kinds stay hidden when the host search finds them")
            << "a@1 s@2!sub b@3!blank" << "" << "a" << "" << "zzz" << "a s b" << "" << "";
        QTest::newRow("collapsed workspace shows its header only")
            << "a@1 b@2" << "w=a" << "" << "w" << "" << "" << ""
            << "workspace-w(c) | section-最近 | session-recent-b";
        // a is claimed by the collapsed w, so it appears neither under w nor among the recent
        // rows.
        QTest::newRow("collapsed workspace still claims its sessions")
            << "a@1" << "w=a" << "" << "w" << "" << "" << "" << "workspace-w(c)";
        QTest::newRow("query matches title case-insensitively")
            << "a@1#Alpha b@2#Beta" << "" << "" << "" << "alp" << "" << ""
            << "section-最近 | session-recent-a";
        // C12 matches inside abc123 regardless of case, while neither title contains it.
        QTest::newRow("query matches the id")
            << "abc123@1#One xyz@2#Two" << "" << "" << "" << "C12" << "" << ""
            << "section-最近 | session-recent-abc123";
        QTest::newRow("query is trimmed")
            << "a@1#Alpha b@2#Beta" << "" << "" << "" << "  \n beta\t" << "" << ""
            << "section-最近 | session-recent-b";
        QTest::newRow("blank query filters nothing")
            << "a@1 b@2" << "" << "" << "" << "   " << "" << ""
            << "section-最近 | session-recent-b | session-recent-a";
        // gamma matches no title or id locally, but the host's match b is still shown.
        QTest::newRow("host matches widen the filter")
            << "a@1#Alpha b@2#Beta" << "" << "" << "" << "gamma" << "b" << ""
            << "section-最近 | session-recent-b";
        // w1 is collapsed but its only session a does not match beta, so even its header goes; w2
        // keeps its matching b.
        QTest::newRow("workspace without a match is dropped, also collapsed")
            << "a@1#Alpha b@2#Beta" << "w1=a w2=b" << "" << "w1" << "beta" << "" << ""
            << "workspace-w2 | session-w2-b";
        QTest::newRow("empty workspace dropped under a query")
            << "a@1#Alpha" << "w1= w2=a" << "" << "" << "alpha" << "" << ""
            << "workspace-w2 | session-w2-a";
        QTest::newRow("collapsed workspace with a match shows its header only")
            << "a@1#Alpha" << "w=a" << "" << "w" << "alpha" << "" << "" << "workspace-w(c)";
        // Both titles are Alpha and neither id holds beta: nothing matches, w is dropped, and its
        // unmatched a does not fall back to the recent section.
        QTest::newRow("claimed session hidden by the query is not recent")
            << "a@1#Alpha b@2#Alpha" << "w=a" << "" << "" << "beta" << "" << "" << "";
        QTest::newRow("no match anywhere: nothing") << "a@1#Alpha" << "w=a" << "" << "" << "zzz" << "" << "" << "";
        // b is unclaimed and selected, so only its recent row is starred; a's row under w stays
        // unmarked.
        QTest::newRow("selection marks every row of the session")
            << "a@1 b@2" << "w=a" << "" << "" << "" << "" << "b"
            << "workspace-w | session-w-a | section-最近 | session-recent-b*";
    }
    // clang-format on

    void rows()
    {
        QFETCH(QString, sessions);
        QFETCH(QString, workspaces);
        QFETCH(QString, archived);
        QFETCH(QString, collapsed);
        QFETCH(QString, query);
        QFETCH(QString, remote);
        QFETCH(QString, selected);
        QFETCH(QString, expected);

        const auto sessionList = parseSessions(sessions);
        const auto workspaceList = parseWorkspaces(workspaces);
        SidebarListInput input;
        input.sessions = sessionList;
        input.workspaces = workspaceList;
        input.archivedSessionIds = idSet(archived);
        input.collapsedWorkspaceIds = idSet(collapsed);
        input.searchText = query;
        input.remoteSearchMatches = idSet(remote);
        // An empty column leaves selectedSessionId unset, so no row is marked.
        if (!selected.isEmpty())
            input.selectedSessionId = selected;
        QCOMPARE(describe(makeListRows(input)), expected);
    }

    void rowFields()
    {
        const auto sessions = parseSessions(u"a@1#Alpha b@2#Beta"_s);
        const auto workspaces = parseWorkspaces(u"w=a"_s);
        SidebarListInput input;
        input.sessions = sessions;
        input.workspaces = workspaces;
        const auto rows = makeListRows(input);
        // Four rows: header w, session a under it, the section, and the unclaimed b.
        QCOMPARE(rows.size(), size_t(4));
        QCOMPARE(rows[0].workspace()->workspace, workspaces[0]);
        // A workspace row's scope is its workspace id and its indent 22; the recent row further
        // down has scope recent and indent 4.
        QCOMPARE(rows[1].session()->scope, u"w"_s);
        QCOMPARE(rows[1].session()->indent, 22.0);
        // The display title is the last folder of cwd "/work/Alpha", as parseSessions arranged it.
        QCOMPARE(rows[1].session()->displayTitle, u"Alpha"_s);
        QCOMPARE(rows[1].session()->session, sessions[0]);
        QCOMPARE(rows[2].section()->title, u"最近"_s);
        QCOMPARE(rows[3].session()->scope, u"recent"_s);
        QCOMPARE(rows[3].session()->indent, 4.0);
        QCOMPARE(rows[3].session()->displayTitle, u"Beta"_s);
    }

    // An open session's own title wins over the listed one, for display and for matching;
    // an empty model title falls back.
    // clang-format off
    void modelTitles_data()
    {
        QTest::addColumn<QString>("modelTitle");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("expectedTitle");
        QTest::newRow("model title shown") << "Renamed" << "" << "Renamed";
        QTest::newRow("matched under the model title") << "Renamed" << "renam" << "Renamed";
        QTest::newRow("not matched under the listed title") << "Renamed" << "alpha" << "";
        QTest::newRow("empty model title falls back") << "" << "alpha" << "Alpha";
    }
    // clang-format on

    void modelTitles()
    {
        QFETCH(QString, modelTitle);
        QFETCH(QString, query);
        QFETCH(QString, expectedTitle);
        const auto sessions = parseSessions(u"a@1#Alpha"_s);
        SidebarListInput input;
        input.sessions = sessions;
        // The model title is keyed by session id a; an empty string is still inserted, and the
        // last data row checks that it is treated as absent.
        input.modelTitles.insert(u"a"_s, modelTitle);
        input.searchText = query;
        const auto rows = makeListRows(input);
        // An empty expected title means the query filtered a out entirely, leaving not even the
        // section row.
        if (expectedTitle.isEmpty()) {
            QVERIFY(rows.empty());
            return;
        }
        // Otherwise the rows are the section and a.
        QCOMPARE(rows.size(), size_t(2));
        QCOMPARE(rows[1].session()->displayTitle, expectedTitle);
    }

    // clang-format off
    void normalizedText_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "Abc" << "Abc";
        QTest::newRow("blanks and breaks") << " \t\r\nAb c\n " << "Ab c";
        // U+3000 ideographic space is trimmed like ASCII blanks, while the inner space of "Ab c"
        // stays.
        QTest::newRow("ideographic space") << u"\u3000x\u3000"_s << "x";
        QTest::newRow("only blanks") << "  \n" << "";
    }
    // clang-format on

    void normalizedText()
    {
        QFETCH(QString, typed);
        QFETCH(QString, expected);
        QCOMPARE(normalizedSearchText(typed), expected);
    }
};

// These tests build plain data and no widgets, so no QApplication object is created.
QTEST_APPLESS_MAIN(tst_SidebarRows)
#include "tst_sidebarrows.moc"
