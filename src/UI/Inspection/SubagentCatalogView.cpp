/*
 * A tool button that shows how many child subagents sit under a root session and opens a popup
 * menu listing them. The directory's subagent, loading and session signals each call refresh.
 * refresh recounts the rows from SubagentCatalog::flatten, resets the texts, hides the button when
 * there is nothing to show and rebuilds the menu. The menu is also rebuilt each time it is about
 * to show. Rows are listed a page at a time, and a More item lengthens the page. Choosing a child
 * row asks the selection to select it, and a reload item starts a refresh of the subtree.
 */
#include "UI/Inspection/SubagentCatalogView.h"

#include "Store/SessionDirectory.h"
#include "Store/SessionSelection.h"
#include "UI/Inspection/InspectorMetrics.h"
#include "UI/Shared/Accessibility.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/MenuText.h"
#include "UI/Shared/PagedColumn.h"
#include "UI/Shared/StoreActions.h"
#include "UI/Shared/Theme.h"

#include <QFontDatabase>
#include <QMenu>
#include <QPainter>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

SubagentCatalogView::SubagentCatalogView(SessionDirectory *directory, SessionSelection *selection,
                                         QString rootSessionId, QWidget *parent)
    : QToolButton(parent)
    , m_directory(directory)
    , m_selection(selection)
    , m_rootSessionId(std::move(rootSessionId))
    , m_menu(new QMenu(this))
{
    setObjectName(u"subagent-catalog"_s);
    m_menu->setObjectName(u"subagent-catalog-menu"_s);
    // Opened with popup() on a click, as the composer's menu buttons are: a click, a key or an
    // accessibility action returns at once and the event loop runs while the menu is open
    // (a tool button's own menu would be run in a nested loop until it closes).
    Accessibility::describe(this, QAccessible::ButtonMenu);
    // The menu opens 2 px below the button's bottom-left corner.
    connect(this, &QAbstractButton::clicked, this, [this] { m_menu->popup(mapToGlobal(QPoint(0, height() + 2))); });
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setFont(Fonts::system(12));
    setProperty("symbolName", u"arrow.triangle.branch"_s);
    // Rebuilding on every show lets the menu use the latest lists and display titles, even when no
    // signal has come.
    connect(m_menu, &QMenu::aboutToShow, this, &SubagentCatalogView::rebuildMenu);
    // A null directory gives no rows and no loading state, so refresh keeps the button hidden.
    if (m_directory) {
        connect(m_directory, &SessionDirectory::subagentsByParentChanged, this, &SubagentCatalogView::refresh);
        connect(m_directory, &SessionDirectory::subagentCatalogLoadingChanged, this, &SubagentCatalogView::refresh);
        connect(m_directory, &SessionDirectory::sessionsChanged, this, &SubagentCatalogView::refresh);
    }
    refresh();
}

void SubagentCatalogView::setRootSessionId(QString rootSessionId)
{
    // The same root keeps the current page length; a new root goes back to one page.
    if (rootSessionId == m_rootSessionId)
        return;
    m_rootSessionId = std::move(rootSessionId);
    m_menuRows = kMenuRowsPerPage;
    refresh();
}

std::vector<SubagentCatalogRow> SubagentCatalogView::rows() const
{
    if (!m_directory)
        return {};
    return SubagentCatalog::flatten(m_directory->subagentsByParent(), m_rootSessionId);
}

void SubagentCatalogView::refresh()
{
    const auto current = rows();
    m_healthy = SubagentCatalog::healthyCount(current);
    m_running = SubagentCatalog::runningCount(current);
    // Loading counts only for this root. It keeps the button visible while the first rows are
    // being read.
    const bool loading = m_directory && m_directory->subagentCatalogLoading().contains(m_rootSessionId);
    setText(QString::number(m_healthy));
    setAccessibleName(SubagentCatalog::accessibleName(m_healthy));
    setToolTip(shownAsPlainText(SubagentCatalog::toolTip(m_healthy, m_running)));
    setVisible(m_healthy > 0 || loading);
    rebuildMenu();
    updateGeometry();
    update();
}

void SubagentCatalogView::rebuildMenu()
{
    m_menu->clear();
    const auto current = rows();
    // Empty rows give a disabled placeholder. Since the button shows with no rows only while
    // loading, that is when the placeholder can be seen.
    if (current.empty()) {
        QAction *loading = m_menu->addAction(u"正在读取子代理…"_s);
        loading->setObjectName(u"subagent-catalog-loading"_s);
        loading->setEnabled(false);
    }
    // Example: 45 rows with m_menuRows at 20 list 20 rows and add a More item for the other 25.
    const size_t listed = std::min(current.size(), size_t(m_menuRows));
    for (size_t i = 0; i < listed; ++i) {
        const SubagentCatalogRow &row = current[i];
        QAction *action = nullptr;
        if (row.entry.isChild()) {
            // A title from the selection store takes precedence over the entry's own label in
            // rowTitle.
            const auto title = m_selection ? m_selection->displayTitle(row.entry.id) : std::nullopt;
            const QString icon = row.entry.isRunning() ? u"circle.fill"_s : SubagentCatalog::modeIcon(row.entry.mode);
            action =
                m_menu->addAction(Icons::pixmap(icon, 14, palette().color(QPalette::WindowText), devicePixelRatioF()),
                                  menuText(SubagentCatalog::rowTitle(row, title)));
            action->setProperty("symbolName", icon);
            // The row is captured by value, so the handler does not depend on the vector it came
            // from.
            connect(action, &QAction::triggered, this, [this, row] { selectRow(row); });
        } else {
            action = m_menu->addAction(Icons::pixmap(u"exclamationmark.triangle"_s, 14, Theme::secondaryText(),
                                                     devicePixelRatioF()),
                                       menuText(SubagentCatalog::diagnosticTitle(row)));
            action->setProperty("symbolName", u"exclamationmark.triangle"_s);
            // Entries that are not children are listed with a warning icon and cannot be chosen.
            action->setEnabled(false);
        }
        action->setObjectName(u"subagent-row"_s);
        // Child and diagnostic rows alike carry the same object name and row.id() as data.
        action->setData(row.id());
    }
    if (listed < current.size()) {
        QAction *more = m_menu->addAction(PagedColumn::moreText(qsizetype(current.size() - listed)));
        more->setObjectName(u"subagent-catalog-more"_s);
        // Choosing it closes the menu, as any item does: it opens again where it was, longer.
        connect(more, &QAction::triggered, this, [this] {
            m_menuRows += kMenuRowsPerPage;
            const QPoint at = m_menu->pos();
            // Queued, so the popup comes after the closing menu has finished with the trigger. at
            // is read before that, while pos() still gives the old place.
            QMetaObject::invokeMethod(
                this, [this, at] { m_menu->popup(at); }, Qt::QueuedConnection);
        });
    }
    m_menu->addSeparator();
    QAction *reload = m_menu->addAction(Icons::pixmap(u"arrow.clockwise"_s, 14, palette().color(QPalette::WindowText),
                                                      devicePixelRatioF()),
                                        u"刷新子代理"_s);
    reload->setObjectName(u"subagent-refresh"_s);
    reload->setProperty("symbolName", u"arrow.clockwise"_s);
    connect(reload, &QAction::triggered, this, [this] {
        // Asks the directory to reload the tree from the root at depth 0; startStoreTask takes the
        // returned task.
        if (m_directory)
            startStoreTask(m_directory->refreshSubagentTree(m_rootSessionId, 0));
    });
}

void SubagentCatalogView::selectRow(const SubagentCatalogRow &row)
{
    if (!m_directory || !m_selection)
        return;
    // The parent's availability is read now rather than when the menu was built, so the selection
    // gets the current value.
    const auto &lists = m_directory->subagentsByParent();
    const auto list = lists.constFind(row.parentSessionId);
    if (list == lists.constEnd())
        return; // the list went away since the menu was built
    m_selection->selectSubagent(row.parentSessionId, row.entry, list->parentAvailable);
}

QSize SubagentCatalogView::sizeHint() const
{
    QFont digits = font();
    const int textWidth = QFontMetrics(digits).horizontalAdvance(text());
    // 8 px left padding, a 14 px icon, a 5 px gap, the count and 8 px right padding; paintEvent
    // uses the same offsets.
    return {8 + 14 + 5 + textWidth + 8, 28};
}

void SubagentCatalogView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Hover and press share one background.
    if (underMouse() || isDown()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::hover());
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    const QColor fg = Theme::secondaryText();
    Icons::paint(&painter, QRectF(8, (height() - 14) / 2.0, 14, 14), u"arrow.triangle.branch"_s, fg);
    painter.setPen(fg);
    painter.setFont(font());
    painter.drawText(rect().adjusted(8 + 14 + 5, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Theme::brand(), 1));
        // Inset by half a pixel so the 1 px ring falls on whole pixels.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
}

} // namespace nbd
