/*
 * Turns a snapshot of sessions and workspaces into the sidebar's flat row list: each workspace
 * header is followed by its matching sessions, and a final section holds the sessions no workspace
 * lists. makeListRows first drops archived, subagent-origin and blank sessions and fixes each
 * survivor's title, then fills a Builder whose filterAndOrder applies the trimmed query and sorts
 * each group newest first. SidebarListRow's factories wrap the three row kinds, and id() gives
 * each row a key prefixed by its kind.
 */
#include "UI/Sidebar/SidebarRows.h"

#include "Domain/Trimming.h"

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

SidebarListRow SidebarListRow::workspaceRow(WorkspaceView workspace, bool collapsed)
{
    return {Workspace{std::move(workspace), collapsed}};
}

SidebarListRow SidebarListRow::sessionRow(SidebarSessionRowData data)
{
    return {std::move(data)};
}

SidebarListRow SidebarListRow::sectionRow(QString title)
{
    return {Section{std::move(title)}};
}

QString SidebarListRow::id() const
{
    // The kind prefix keeps keys apart across kinds: a workspace and a session both with id "a"
    // give "workspace-a" and "session-a".
    if (const auto *w = workspace())
        return u"workspace-"_s + w->workspace.workspaceId;
    if (const auto *s = session())
        return u"session-"_s + s->id();
    return u"section-"_s + section()->title;
}

QString normalizedSearchText(const QString &searchText)
{
    // Only the ends are trimmed, and inner spaces stay: "  foo bar \n" becomes "foo bar".
    return text::trimWhitespaceAndNewlines(searchText).toString();
}

namespace {

// Holds references into the caller's input. makeListRows fills visible and titles by sessionId
// before any filtering, so titleOf may only be asked about a session that passed the visibility
// checks.
struct Builder
{
    const SidebarListInput &input;
    QString query;
    QHash<QString, const SessionSummary *> visible;
    QHash<QString, QString> titles;

    const QString &titleOf(const SessionSummary &session) const
    {
        const auto it = titles.constFind(session.sessionId);
        Q_ASSERT(it != titles.constEnd());
        return *it;
    }

    bool matches(const SessionSummary &session) const
    {
        // An empty query keeps every session; otherwise the match is a case-insensitive substring
        // of the chosen title or the id, or a hit the remote search reported, e.g. "ab" matches
        // the title "Lab notes".
        if (query.isEmpty())
            return true;
        return titleOf(session).contains(query, Qt::CaseInsensitive)
               || session.sessionId.contains(query, Qt::CaseInsensitive)
               || input.remoteSearchMatches.contains(session.sessionId);
    }

    // Newest first; equal times keep their input order.
    std::vector<const SessionSummary *> filterAndOrder(const std::vector<const SessionSummary *> &sessions) const
    {
        std::vector<const SessionSummary *> kept;
        kept.reserve(sessions.size());
        for (const SessionSummary *s : sessions) {
            if (matches(*s))
                kept.push_back(s);
        }
        std::stable_sort(kept.begin(), kept.end(),
                         [](const SessionSummary *a, const SessionSummary *b) { return a->updatedAt > b->updatedAt; });
        return kept;
    }

    SidebarListRow row(const SessionSummary &session, QString scope, qreal indent) const
    {
        SidebarSessionRowData data;
        data.scope = std::move(scope);
        data.session = session;
        data.displayTitle = titleOf(session);
        // Selected only when a selected id is set and equals this session's id.
        data.isSelected = input.selectedSessionId && *input.selectedSessionId == session.sessionId;
        data.indent = indent;
        return SidebarListRow::sessionRow(std::move(data));
    }
};

} // namespace

std::vector<SidebarListRow> makeListRows(const SidebarListInput &input)
{
    // The query is normalized once and shared by every workspace group and the recent section.
    Builder b{input, normalizedSearchText(input.searchText), {}, {}};

    std::vector<const SessionSummary *> visibleInOrder;
    visibleInOrder.reserve(input.sessions.size());
    b.visible.reserve(qsizetype(input.sessions.size()));
    b.titles.reserve(qsizetype(input.sessions.size()));
    for (const SessionSummary &session : input.sessions) {
        if (input.archivedSessionIds.contains(session.sessionId))
            continue;
        if (session.origin && *session.origin == names::subagentOrigin)
            continue;
        if (session.blank)
            continue;
        visibleInOrder.push_back(&session);
        b.visible.insert(session.sessionId, &session);
        const auto modelTitle = input.modelTitles.constFind(session.sessionId);
        // An open model's title wins only when it is present and non-empty; an empty one falls
        // back to the session's own displayTitle().
        b.titles.insert(session.sessionId, modelTitle != input.modelTitles.constEnd() && !modelTitle->isEmpty()
                                               ? *modelTitle
                                               : session.displayTitle());
    }

    std::vector<SidebarListRow> rows;
    // Worst case: every visible session, one header per workspace, and one section row.
    rows.reserve(visibleInOrder.size() + input.workspaces.size() + 1);
    QSet<QString> claimed;

    for (const WorkspaceView &workspace : input.workspaces) {
        // Every listed id is claimed, even if hidden, filtered out or in a workspace skipped
        // below, so it never shows under the recent section; a session listed by two workspaces
        // appears under both.
        for (const QString &id : workspace.sessionIds)
            claimed.insert(id);
        QSet<QString> met;
        std::vector<const SessionSummary *> members;
        // met drops repeated ids within one workspace, and ids not in visible are skipped, so each
        // session gives at most one row here.
        for (const QString &id : workspace.sessionIds) {
            if (met.contains(id))
                continue;
            met.insert(id);
            if (const SessionSummary *s = b.visible.value(id))
                members.push_back(s);
        }
        const auto kept = b.filterAndOrder(members);
        // While searching, a workspace with no matches loses its header too; with no query an
        // empty workspace still shows its header.
        if (!b.query.isEmpty() && kept.empty())
            continue;
        const bool collapsed = input.collapsedWorkspaceIds.contains(workspace.workspaceId);
        rows.push_back(SidebarListRow::workspaceRow(workspace, collapsed));
        // A collapsed workspace shows only its header.
        if (collapsed)
            continue;
        for (const SessionSummary *s : kept)
            rows.push_back(b.row(*s, workspace.workspaceId, SidebarSessionRowData::kWorkspaceIndent));
    }

    std::vector<const SessionSummary *> candidates;
    for (const SessionSummary *s : visibleInOrder) {
        if (!claimed.contains(s->sessionId))
            candidates.push_back(s);
    }
    const auto recent = b.filterAndOrder(candidates);
    // No section header is added when no unclaimed session survives the filter.
    if (recent.empty())
        return rows;
    rows.push_back(SidebarListRow::sectionRow(kRecentSectionTitle.toString()));
    for (const SessionSummary *s : recent)
        rows.push_back(b.row(*s, kRecentScope.toString(), SidebarSessionRowData::kRecentIndent));
    return rows;
}

} // namespace nbd
