/*
 * Turns a session's per-parent subagent lists into flat, indented rows and builds the texts shown
 * by the catalog button and its menu. flatten walks the lists depth first from one parent id and
 * puts each entry's row directly before the rows of that entry's children. The count and title
 * helpers read those rows. showsReadOnlyComposer decides from a selection whether a read-only card
 * must replace the composer.
 */
#include "UI/Inspection/SubagentCatalog.h"

#include "Domain/BidiIsolate.h"
#include "Domain/Graphemes.h"

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd::SubagentCatalog {

namespace {

const QString kSeparator = u"  ·  "_s;

QString indentation(int depth)
{
    // Two spaces per level; a negative depth gives no indentation.
    return u"  "_s.repeated(std::max(depth, 0));
}

} // namespace

std::vector<SubagentCatalogRow> flatten(const QHash<QString, SubagentListValue> &lists, const QString &parentSessionId,
                                        int depth, QSet<QString> visited)
{
    std::vector<SubagentCatalogRow> rows;
    // Stops past kMaxDepth and at any parent already on the current path, so a cycle in the lists
    // cannot recurse without end.
    if (depth > kMaxDepth || visited.contains(parentSessionId))
        return rows;
    const auto list = lists.constFind(parentSessionId);
    if (list == lists.constEnd())
        return rows;
    // Only the ancestors on this path: siblings do not share what they visited.
    visited.insert(parentSessionId);
    for (const SubagentListEntry &entry : list->entries) {
        rows.push_back({parentSessionId, entry, depth});
        // The walk descends only into a child entry marked as having children; a missing flag
        // counts as none.
        if (entry.isChild() && entry.hasChildren.value_or(false)) {
            // visited is passed by value, so each branch carries its own copy of the path.
            std::vector<SubagentCatalogRow> children = flatten(lists, entry.id, depth + 1, visited);
            std::move(children.begin(), children.end(), std::back_inserter(rows));
        }
    }
    return rows;
}

int healthyCount(const std::vector<SubagentCatalogRow> &rows)
{
    // Counts child entries only; entries that are not children, which get diagnostic rows, stay
    // out of the count.
    return int(std::count_if(rows.begin(), rows.end(), [](const SubagentCatalogRow &r) { return r.entry.isChild(); }));
}

int runningCount(const std::vector<SubagentCatalogRow> &rows)
{
    return int(
        std::count_if(rows.begin(), rows.end(), [](const SubagentCatalogRow &r) { return r.entry.isRunning(); }));
}

QString rowTitle(const SubagentCatalogRow &row, const std::optional<QString> &displayTitle)
{
    QString name;
    // A display title wins over the entry's label. With neither, the first 8 graphemes of the id
    // are used. Both kinds of title are bidi-isolated before the separators are appended.
    if (displayTitle)
        name = text::bidiIsolated(*displayTitle);
    else if (row.entry.label)
        name = text::bidiIsolated(*row.entry.label);
    else
        name = u"子代理 "_s + Graphemes::prefix(row.entry.id, 8);
    // Any mode other than continuable, a missing one included, gets the single-run wording.
    const QString mode = row.entry.mode && *row.entry.mode == u"continuable" ? u"持续"_s : u"单次"_s;
    const QString activity = row.entry.isRunning() ? u"运行中"_s : u"空闲"_s;
    return indentation(row.depth) + name + kSeparator + mode + kSeparator + activity;
}

QString diagnosticTitle(const SubagentCatalogRow &row)
{
    // An unknown or missing reason keeps the generic wording.
    QString reason = u"暂时不可用"_s;
    if (row.entry.reason && *row.entry.reason == u"corrupt")
        reason = u"描述已损坏"_s;
    else if (row.entry.reason && *row.entry.reason == u"unsupported")
        reason = u"版本不支持"_s;
    return indentation(row.depth) + u"子代理 "_s + Graphemes::prefix(row.entry.id, 8) + kSeparator + reason;
}

QString modeIcon(const std::optional<QString> &mode)
{
    return mode && *mode == u"continuable" ? u"bubble.left.and.bubble.right"_s : u"doc.text.magnifyingglass"_s;
}

QString accessibleName(int healthy)
{
    return u"子代理，共 %1 个"_s.arg(healthy);
}

QString toolTip(int healthy, int running)
{
    if (running > 0)
        return u"%1 个子代理，%2 个运行中"_s.arg(healthy).arg(running);
    return u"%1 个子代理"_s.arg(healthy);
}

bool showsReadOnlyComposer(const std::optional<SelectedSubagent> &selection, bool sessionRunning)
{
    if (!selection)
        return false;
    // A one-shot selection is always read-only; any other selection is read-only only when its
    // parent is unavailable and the session is not running.
    if (selection->address.mode == u"one-shot")
        return true;
    return !selection->parentAvailable && !sessionRunning;
}

} // namespace nbd::SubagentCatalog
