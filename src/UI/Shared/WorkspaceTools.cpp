/*
 * Maps each workspace tool to its fixed texts through one table, keeps the tools panel's tab list
 * with its selection, and routes link targets to the browser, the file tool or the system. Tool
 * texts are looked up in the table by enum value (raw value, label, icon, shortcut) and by raw
 * value back to the enum. The tab state opens, selects and closes tabs so that the selection stays
 * either none or the id of an open tab. Link routing first turns a textual file reference into a
 * URL, then picks a destination from the URL's scheme, host and path.
 */
#include "UI/Shared/WorkspaceTools.h"

#include "Domain/Graphemes.h"
#include "Domain/Trimming.h"
#include "UI/Shared/EnumTable.h"
#include "UI/Shared/NativePath.h"

#include <QKeySequence>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// One row per tool: its enum value, the raw value that names it, the display label, the icon
// symbol and the menu shortcut if it has one.
struct ToolTexts
{
    WorkspaceTool value;
    QStringView raw;
    QStringView label;
    QStringView icon; // a symbol name
    std::optional<QKeyCombination> shortcut;
};

// Rows must stand in the enum's declaration order; the static_assert below checks this through the
// last tool, SideChat.
constexpr ToolTexts toolTexts[] = {
    {WorkspaceTool::SessionInspector, u"sessionInspector", u"运行信息", u"info.circle", std::nullopt},
    {WorkspaceTool::Review, u"review", u"审阅", u"checklist", Qt::CTRL | Qt::SHIFT | Qt::Key_G},
    {WorkspaceTool::Terminal, u"terminal", u"终端", u"terminal", Qt::CTRL | Qt::Key_QuoteLeft},
    {WorkspaceTool::Browser, u"browser", u"浏览器", u"globe", Qt::CTRL | Qt::Key_T},
    {WorkspaceTool::Files, u"files", u"文件", u"folder", Qt::CTRL | Qt::Key_P},
    {WorkspaceTool::SideChat, u"sideChat", u"侧边聊天", u"bubble.left.and.bubble.right",
     Qt::CTRL | Qt::ALT | Qt::Key_S},
};
static_assert(listsEnumInOrder(toolTexts, WorkspaceTool::SideChat));

} // namespace

QString workspaceToolRawValue(WorkspaceTool tool)
{
    return enumText(toolTexts, tool, &ToolTexts::raw);
}

std::optional<WorkspaceTool> workspaceToolFromRawValue(const QString &raw)
{
    return enumFromText(toolTexts, &ToolTexts::raw, raw);
}

QString workspaceToolLabel(WorkspaceTool tool)
{
    return enumText(toolTexts, tool, &ToolTexts::label);
}

QString workspaceToolIcon(WorkspaceTool tool)
{
    return enumText(toolTexts, tool, &ToolTexts::icon);
}

// A row without a shortcut gives nothing, and a row with one gives its native text, such as
// Ctrl+T. A tool with no row gives the text of an empty QKeySequence rather than nothing.
std::optional<QString> workspaceToolShortcut(WorkspaceTool tool)
{
    const ToolTexts *row = enumRow(toolTexts, tool);
    if (row && !row->shortcut)
        return std::nullopt;
    return (row ? QKeySequence(*row->shortcut) : QKeySequence()).toString(QKeySequence::NativeText);
}

QString WorkspaceToolTab::title() const
{
    // A files tab whose URL has an empty file name, such as a URL ending in '/', falls through to
    // the tool's label.
    if (tool == WorkspaceTool::Files && requestedFileURL) {
        const QString name = requestedFileURL->fileName(QUrl::FullyDecoded);
        if (!name.isEmpty())
            return name;
    }
    // Only browser tabs use the host. A start address without a host gets the label.
    if (tool == WorkspaceTool::Browser && browserStartURL && !browserStartURL->host().isEmpty())
        return browserStartURL->host(QUrl::FullyDecoded);
    return workspaceToolLabel(tool);
}

QUuid WorkspaceToolTabState::open(WorkspaceTool tool, const QUuid &id, std::optional<QUrl> browserStartURL,
                                  std::optional<QUrl> requestedFileURL, bool reuseExisting)
{
    // With reuse, the first tab of the same tool wins. The given id then goes unused and nothing
    // is appended.
    if (reuseExisting) {
        const auto it =
            std::find_if(tabs.begin(), tabs.end(), [&](const WorkspaceToolTab &t) { return t.tool == tool; });
        if (it != tabs.end()) {
            selectedTabID = it->id;
            return it->id;
        }
    }
    // The new tab takes the caller's id as it is; nothing checks it against the ids already open.
    tabs.push_back(WorkspaceToolTab{id, tool, std::move(browserStartURL), std::move(requestedFileURL)});
    selectedTabID = id;
    return id;
}

void WorkspaceToolTabState::select(const QUuid &id)
{
    // Going through find keeps the selection either none or an open tab's id.
    if (find(id))
        selectedTabID = id;
}

std::optional<WorkspaceToolTab> WorkspaceToolTabState::close(const QUuid &id)
{
    const auto it = std::find_if(tabs.begin(), tabs.end(), [&](const WorkspaceToolTab &t) { return t.id == id; });
    if (it == tabs.end())
        return std::nullopt;
    // The index is taken before the erase, which invalidates the iterator.
    const auto index = std::size_t(it - tabs.begin());
    WorkspaceToolTab removed = *it;
    tabs.erase(it);
    // The tab that moves into the closed one's place is selected. Closing the last of three (index
    // 2) leaves two tabs and selects index min(2, 1) = 1, the new last tab. Closing an unselected
    // tab leaves the selection as it was.
    if (selectedTabID == id) {
        if (tabs.empty())
            selectedTabID.reset();
        else
            selectedTabID = tabs[std::min(index, tabs.size() - 1)].id;
    }
    return removed;
}

const WorkspaceToolTab *WorkspaceToolTabState::find(const QUuid &id) const
{
    const auto it = std::find_if(tabs.begin(), tabs.end(), [&](const WorkspaceToolTab &t) { return t.id == id; });
    return it == tabs.end() ? nullptr : &*it;
}

} // namespace nbd

namespace nbd::WorkspaceLinkRouter {

std::optional<QUrl> urlForFileReference(const QString &reference)
{
    // Surrounding whitespace and newlines are removed first, so a blank reference yields nothing.
    const QString trimmed = text::trimWhitespaceAndNewlines(reference).toString();
    if (trimmed.isEmpty())
        return std::nullopt;
    if (trimmed.startsWith(u"file://"_s)) {
        const QUrl url(trimmed);
        return url.isValid() ? std::optional<QUrl>(url) : std::nullopt;
    }
    if (trimmed.startsWith(u'/'))
        return QUrl::fromLocalFile(trimmed);
    QUrl relative;
    // Any other text becomes a URL with no scheme that holds only the decoded path. It stays
    // relative for destination() to resolve against the base directory.
    relative.setPath(trimmed, QUrl::DecodedMode);
    if (!relative.isValid())
        return std::nullopt;
    return relative;
}

WorkspaceLinkDestination destination(const QUrl &url, const QUrl &baseDirectory)
{
    using Kind = WorkspaceLinkDestination::Kind;
    // The scheme is lowercased, so HTTPS or File route the same as their lowercase forms.
    const QString scheme = url.scheme().toLower();
    if (scheme == u"http"_s || scheme == u"https"_s)
        return {Kind::Browser, url};
    if (scheme == u"file"_s)
        return {Kind::File, NativePath::toURL(NativePath::cleaned(NativePath::fromURL(url)))};
    // Every other scheme goes to the system with an empty URL.
    if (!scheme.isEmpty())
        return {Kind::System, {}};
    // With no scheme but a host, as in //example.com/x, the address gets https. If that makes it
    // invalid, it falls through to the path handling.
    if (!url.host().isEmpty()) {
        QUrl web = url;
        web.setScheme(u"https"_s);
        if (web.isValid())
            return {Kind::Browser, web};
    }
    // Paths as bytes: a name that is not UTF-8 reaches the file tool as it is.
    const QByteArray path = NativePath::fromURL(url);
    if (path.isEmpty())
        return {Kind::System, {}};
    if (path.startsWith('/'))
        return {Kind::File, NativePath::toURL(NativePath::cleaned(path))};
    // A relative path is joined to the base directory's path with '/', and the result is cleaned
    // as one path.
    return {Kind::File, NativePath::toURL(NativePath::cleaned(NativePath::fromURL(baseDirectory) + '/' + path))};
}

} // namespace nbd::WorkspaceLinkRouter
