/*
 * Builds the tray's status summary and its menu as plain AgentMenuEntry data, taken from one
 * AgentMenuBarInput. The status lets pending approvals outrank running sessions, and it heads the
 * menu. The menu runs top to bottom: window and quick-ask actions, a paged approvals submenu,
 * cancel entries, the notification state and last error, then Settings and Quit. Per-approval text
 * comes through the input's displayTitle and refusal callbacks. Host and session text is
 * bidi-isolated or has its direction controls shown, so it cannot reorder the surrounding line.
 */
#include "Store/AgentMenuBarMenu.h"

#include "Domain/BidiIsolate.h"
#include "Domain/ProtocolNames.h"

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

// Any non-zero approval count wins, while running sessions count only when positive. (3, 2) gives
// AwaitingApproval 2, (3, 0) gives Running 3, and (0, 0) gives Done with count 0.
AgentMenuBarStatus AgentMenuBarStatus::make(qint64 runningSessionCount, qint64 pendingApprovalCount)
{
    if (pendingApprovalCount != 0)
        return {Kind::AwaitingApproval, pendingApprovalCount};
    if (runningSessionCount > 0)
        return {Kind::Running, runningSessionCount};
    return {Kind::Done, 0};
}

QString AgentMenuBarStatus::title() const
{
    switch (kind) {
    case Kind::AwaitingApproval:
        // A count of one is shown without its number.
        return count == 1 ? u"等待审批"_s : u"等待审批 "_s + QString::number(count);
    case Kind::Running:
        return count == 1 ? names::runningOneTitle.toString() : u"运行中 "_s + QString::number(count);
    case Kind::Done:
        break;
    }
    return u"已完成"_s;
}

QString AgentMenuBarStatus::menuTitle() const
{
    switch (kind) {
    case Kind::AwaitingApproval:
        return u"Agent 等待审批（"_s + QString::number(count) + u"）"_s;
    case Kind::Running:
        return u"Agent 运行中（"_s + QString::number(count) + u"）"_s;
    case Kind::Done:
        break;
    }
    return u"Agent 已完成"_s;
}

QString AgentMenuBarStatus::symbolName() const
{
    switch (kind) {
    case Kind::AwaitingApproval:
        return u"exclamationmark.circle.fill"_s;
    case Kind::Running:
        return u"circle.dotted"_s;
    case Kind::Done:
        break;
    }
    return u"checkmark.circle.fill"_s;
}

AgentMenuBarStatus agentMenuBarStatus(const AgentMenuBarInput &input)
{
    // Only sessions flagged running are counted; approvals count every pending entry.
    const auto running = std::count_if(input.sessions.begin(), input.sessions.end(),
                                       [](const SessionSummary &session) { return session.running; });
    return AgentMenuBarStatus::make(qint64(running), qint64(input.pendingApprovals.size()));
}

QString approvalMenuTitle(const PendingApproval &approval,
                          const std::function<std::optional<QString>(const QString &)> &displayTitle)
{
    std::optional<QString> title;
    // An empty callback, or one that returns nothing, leads to the "未知会话" fallback.
    if (displayTitle)
        title = displayTitle(approval.sessionId);
    return text::shownIsolated(approval.toolName) + u" · "_s + (title ? text::bidiIsolated(*title) : u"未知会话"_s);
}

namespace {

AgentMenuEntry separator()
{
    AgentMenuEntry entry;
    entry.kind = AgentMenuEntry::Kind::Separator;
    return entry;
}

AgentMenuEntry textLine(QString title)
{
    AgentMenuEntry entry;
    entry.kind = AgentMenuEntry::Kind::Text;
    entry.title = std::move(title);
    return entry;
}

AgentMenuEntry action(QString title, QString symbol, AgentMenuEntry::Command command, bool destructive = false)
{
    AgentMenuEntry entry;
    entry.kind = AgentMenuEntry::Kind::Action;
    entry.title = std::move(title);
    entry.symbolName = std::move(symbol);
    entry.command = command;
    entry.destructive = destructive;
    return entry;
}

AgentMenuEntry submenu(QString title, QString symbol)
{
    AgentMenuEntry entry;
    entry.kind = AgentMenuEntry::Kind::Submenu;
    entry.title = std::move(title);
    entry.symbolName = std::move(symbol);
    return entry;
}

AgentMenuEntry showMore(const QString &list, qsizetype remaining)
{
    AgentMenuEntry entry =
        action(u"显示更多（还有 %1 项）"_s.arg(remaining), QString(), AgentMenuEntry::Command::ShowMore);
    entry.id = list + u"-more"_s;
    return entry;
}

// The host's words on one menu line: whatever their length or line breaks, with no control
// steering the line's direction.
QString refusalLine(const QString &words)
{
    constexpr qsizetype kLongest = 120;
    // simplified() turns line breaks and runs of whitespace into single spaces.
    QString line = text::directionControlsShown(words).simplified();
    if (line.size() > kLongest) {
        qsizetype cut = kLongest;
        // If the 120th character begins a surrogate pair, the cut falls at 119 so the pair is not
        // split; a 130-character line becomes 120 or 119 characters and "…".
        if (line.at(cut - 1).isHighSurrogate())
            --cut;
        line = line.left(cut) + u"…"_s;
    }
    return line;
}

} // namespace

std::vector<AgentMenuEntry> agentMenuBarMenu(const AgentMenuBarInput &input)
{
    using Command = AgentMenuEntry::Command;
    // These pointers into input.sessions are valid only while input lives; they keep the input's
    // order.
    std::vector<const SessionSummary *> running;
    for (const SessionSummary &session : input.sessions) {
        if (session.running)
            running.push_back(&session);
    }
    const AgentMenuBarStatus status = agentMenuBarStatus(input);

    std::vector<AgentMenuEntry> menu;
    menu.push_back(textLine(status.menuTitle()));
    menu.push_back(separator());
    menu.push_back(action(u"打开主窗口"_s, u"macwindow"_s, Command::OpenMainWindow));
    menu.push_back(action(names::quickAskMenuTitle.toString(), u"text.bubble"_s, Command::OpenQuickAsk));

    if (!input.pendingApprovals.empty()) {
        menu.push_back(separator());
        AgentMenuEntry approvals =
            submenu(u"待审批（"_s + QString::number(qint64(input.pendingApprovals.size())) + u"）"_s,
                    u"checkmark.shield"_s);
        const qsizetype approvalCount = qsizetype(input.pendingApprovals.size());
        // The clamp is well formed because the list is non-empty here. A page size of 0 still
        // lists one approval, and 200 with 60 pending lists all 60.
        const qsizetype approvalsShown = std::clamp(input.approvalsShown, qsizetype(1), approvalCount);
        for (qsizetype i = 0; i < approvalsShown; ++i) {
            const PendingApproval &approval = input.pendingApprovals[size_t(i)];
            AgentMenuEntry item = submenu(approvalMenuTitle(approval, input.displayTitle), QString());
            item.id = approval.id;
            // Approve, reject and dismiss all carry the same route, so each acts on this one
            // approval.
            const ApprovalNotificationRoute route(approval);
            AgentMenuEntry allow = action(u"批准一次"_s, u"checkmark"_s, Command::ApproveOnce);
            allow.route = route;
            AgentMenuEntry reject = action(u"拒绝"_s, u"xmark"_s, Command::Reject, true);
            reject.route = route;
            AgentMenuEntry show = action(u"在主窗口中查看"_s, u"arrow.up.forward.app"_s, Command::ShowInMainWindow);
            show.sessionId = approval.sessionId;
            item.children = {std::move(allow), std::move(reject), separator(), std::move(show)};
            // The host refused the last answer but may still wait: the item stays with its words
            // until the host settles it or the user puts it away.
            if (const std::optional<QString> refused = input.refusal ? input.refusal(approval.id) : std::nullopt) {
                // When refused, the host's words, the dismiss action and a separator go above the
                // usual four children.
                AgentMenuEntry dismiss = action(u"移除此卡片"_s, u"xmark.circle"_s, Command::DismissRefused);
                dismiss.route = route;
                item.children.insert(item.children.begin(), {textLine(u"Host 未接受："_s + refusalLine(*refused)),
                                                             std::move(dismiss), separator()});
            }
            approvals.children.push_back(std::move(item));
        }
        if (approvalsShown < approvalCount)
            approvals.children.push_back(showMore(u"approvals"_s, approvalCount - approvalsShown));
        menu.push_back(std::move(approvals));
    }

    if (!running.empty()) {
        menu.push_back(separator());
        // A single running session gets one direct cancel action, with no submenu and no paging.
        if (running.size() == 1) {
            AgentMenuEntry cancel = action(u"取消当前任务"_s, u"stop.circle"_s, Command::CancelSession, true);
            cancel.sessionId = running.front()->sessionId;
            menu.push_back(std::move(cancel));
        } else {
            AgentMenuEntry cancels = submenu(u"取消任务"_s, u"stop.circle"_s);
            const qsizetype runningCount = qsizetype(running.size());
            // At least two sessions are running here, so the clamp bounds are valid and at least
            // one is always listed.
            const qsizetype cancelsShown = std::clamp(input.cancelsShown, qsizetype(1), runningCount);
            for (qsizetype i = 0; i < cancelsShown; ++i) {
                const SessionSummary *session = running[size_t(i)];
                AgentMenuEntry cancel =
                    action(text::bidiIsolated(session->displayTitle()), QString(), Command::CancelSession, true);
                cancel.id = session->sessionId;
                cancel.sessionId = session->sessionId;
                cancels.children.push_back(std::move(cancel));
            }
            if (cancelsShown < runningCount)
                cancels.children.push_back(showMore(u"cancels"_s, runningCount - cancelsShown));
            menu.push_back(std::move(cancels));
        }
    }

    menu.push_back(separator());
    // Only a denied permission becomes an action that opens the notification settings; every other
    // state is a plain text line.
    if (input.authorizationStatus == NotificationAuthorizationStatus::Denied)
        menu.push_back(action(u"审批通知已关闭…"_s, u"bell.slash"_s, Command::OpenNotificationSettings));
    else
        menu.push_back(textLine(notificationAuthorizationLabel(input.authorizationStatus)));
    if (input.lastError)
        menu.push_back(textLine(*input.lastError));

    menu.push_back(separator());
    // The desktop has no application menu to reach Settings from while the window is closed.
    menu.push_back(action(u"设置"_s, u"gearshape"_s, Command::OpenSettings));
    AgentMenuEntry quit = action(u"退出 Nimbrel Deck"_s, u"power"_s, Command::Quit);
    // Written as portable key-sequence text, as the header documents for this field.
    quit.shortcut = u"Ctrl+Q"_s;
    menu.push_back(std::move(quit));
    return menu;
}

} // namespace nbd
