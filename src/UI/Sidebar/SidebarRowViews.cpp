/*
 * Builds the sidebar's scrolling list and its rows: workspace headers, which fold their group and
 * offer an actions menu, session rows, which select on click and offer rename, fork and archive,
 * and section labels, together with text-field dialogs used for renaming. `SidebarListView` holds
 * the whole model (rows, unique keys and top offsets) but keeps widgets only for rows within one
 * viewport height above to two below the visible area, plus any focused row and the rows of a
 * running fold. It reuses widgets by key in `setRows` and creates or drops them as the list
 * scrolls in `syncLiveRows`, while `placeRows` sets their geometry. When `setRows` names a toggled
 * workspace, the rows under its header fold in or out over an eased 0→1 animation that masks or
 * hides whatever lies past the shown share. Each row's `setRow`/`setTitle` reports whether
 * anything changed, and unchanged data causes no repaint.
 */
#include "UI/Sidebar/SidebarRowViews.h"

#include "Domain/BidiIsolate.h"
#include "Domain/Graphemes.h"
#include "Store/SessionDirectory.h"
#include "Store/SessionSelection.h"
#include "UI/Shared/Accessibility.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/Motion.h"
#include "UI/Shared/PlainToolTip.h"
#include "UI/Shared/Theme.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QMessageBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// Fills a rounded rectangle with antialiasing and no outline; the painter's pen is left unchanged.
void paintRounded(QPainter &painter, const QRectF &rect, qreal radius, const QColor &fill)
{
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    painter.fillPath(path, fill);
}

} // namespace

// Works only when the box's layout is a grid; the spacer goes into a new bottom row spanning every
// column. Any other layout is left untouched.
void setMessageBoxMinimumWidth(QMessageBox *box, int width)
{
    // A message box overrides its minimum size from its contents; a spacer across its grid is
    // what its layout honours.
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
}

// The dialog deletes itself on close and is window-modal; `open()` returns at once, so the caller
// gets the dialog while it is still showing. Its width is `max(kDialogMinimumWidth, fieldWidth +
// 40)`, the 40 matching the 20-pixel side margins: a 260-pixel field asks for 300 unless the
// minimum is wider.
QDialog *openTextFieldDialog(QWidget *parent, const QString &objectName, const QString &message,
                             const QString &informative, const QString &text, int fieldWidth,
                             std::function<void(const QString &)> accepted)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(objectName);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(message);
    const int width = std::max(kDialogMinimumWidth, fieldWidth + 40);
    dialog->setMinimumWidth(width);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(20, 18, 20, 14);
    layout->setSpacing(8);
    auto *title = new QLabel(message, dialog);
    title->setTextFormat(Qt::PlainText);
    title->setFont(Fonts::system(13, QFont::DemiBold));
    // The informative line may be the host's (a workspace's path, of any length and shape): its
    // bounded first part, wrapped within the dialog's width.
    const QString shownDetail = wrappableText(informative, QFontMetrics(Fonts::callout()), width - 40);
    auto *detail = new QLabel(shownDetail, dialog);
    detail->setTextFormat(Qt::PlainText);
    detail->setWordWrap(true);
    detail->setFont(Fonts::callout());
    detail->setAccessibleName(spokenText(shownDetail));
    // A line edit lays out all of its text at every key: a title longer than a row can show is
    // given by its first part, and left as it was unless that part is edited.
    const auto [shownEnd, whole] = Graphemes::costBoundEnd(text, kRowText);
    const QString shown = whole ? text : text.left(shownEnd);
    auto *field = new QLineEdit(shown, dialog);
    field->setObjectName(u"rename-field"_s);
    // The field is named after the informative line, not after the title it holds.
    field->setAccessibleName(spokenText(rowText(informative)));
    field->setFixedSize(fieldWidth, 24);
    // With everything selected, the first key typed replaces the title.
    field->selectAll();
    auto *buttons = new QDialogButtonBox(dialog);
    QPushButton *ok = buttons->addButton(u"确定"_s, QDialogButtonBox::AcceptRole);
    ok->setObjectName(u"dialog-confirm"_s);
    ok->setDefault(true);
    QPushButton *cancel = buttons->addButton(u"取消"_s, QDialogButtonBox::RejectRole);
    cancel->setObjectName(u"dialog-cancel"_s);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(title);
    layout->addWidget(detail);
    layout->addWidget(field);
    layout->addWidget(buttons);
    // `accepted` runs when the text was shown whole, or when a shortened title was edited. A
    // shortened title that was left untouched is not passed on, so its first part never replaces
    // the full title.
    QObject::connect(dialog, &QDialog::accepted, dialog, [field, shown, whole, accepted = std::move(accepted)] {
        if (accepted && (whole || field->text() != shown))
            accepted(field->text());
    });
    dialog->open();
    // Focus is set after `open()`, once the dialog is showing, so that it lands in the field.
    field->setFocus();
    return dialog;
}

namespace {

// Closes the dialog once the host took what was typed; otherwise the dialog stays, with the
// text as typed, for another try (the failure is in the store's banner).
QCoro::Task<void> closeWhenTaken(QPointer<QDialog> dialog, QPointer<QPushButton> confirm, QPointer<QLineEdit> field,
                                 QCoro::Task<bool> attempt)
{
    // The dialog may have been closed while the attempt ran; the `QPointer` is then null and
    // nothing more happens.
    const bool taken = co_await std::move(attempt);
    if (!dialog)
        co_return;
    if (taken) {
        // Accepting closes the dialog; the callback given to the base overload was empty, so
        // nothing else runs.
        dialog->accept();
        co_return;
    }
    // A failed attempt re-enables the confirm button and returns focus to the field, keeping the
    // typed text.
    if (confirm)
        confirm->setEnabled(true);
    if (field)
        field->setFocus();
}

} // namespace

// Builds the same dialog with no callback, then rewires the confirm button so that the dialog
// closes only once `attempt` reports success.
QDialog *openTextFieldDialog(QWidget *parent, const QString &objectName, const QString &message,
                             const QString &informative, const QString &text, int fieldWidth,
                             std::function<QCoro::Task<bool>(const QString &)> attempt)
{
    QDialog *dialog = openTextFieldDialog(parent, objectName, message, informative, text, fieldWidth,
                                          std::function<void(const QString &)>());
    // Found through the object names the base overload sets; renaming them there would leave these
    // pointers null.
    auto *buttons = dialog->findChild<QDialogButtonBox *>();
    auto *field = dialog->findChild<QLineEdit *>(u"rename-field"_s);
    auto *confirm = dialog->findChild<QPushButton *>(u"dialog-confirm"_s);
    // 确定 tries; the dialog closes only once the try succeeded.
    QObject::disconnect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [dialog, field, confirm, attempt] {
        // A disabled confirm button means an attempt is already running; a second accept in the
        // meantime is ignored.
        if (!confirm->isEnabled())
            return;
        confirm->setEnabled(false);
        // The field's text is read at the click; `closeWhenTaken` runs on its own and later either
        // closes the dialog or re-enables the button.
        closeWhenTaken(dialog, confirm, field, attempt(field->text()));
    });
    return dialog;
}

// ---- WorkspaceHeaderRow ----

WorkspaceHeaderRow::WorkspaceHeaderRow(const WorkspaceHeaderActions *actions, QWidget *parent)
    : QAbstractButton(parent)
    , m_actions(actions)
    , m_menuButton(new ChromeIconButton(u"ellipsis"_s, u"项目操作"_s, std::nullopt, {}, this))
{
    // The fixed height matches the `kHeight` that `SidebarListView::rowHeight` uses for placement.
    setFixedHeight(kHeight);
    setCursor(Qt::ArrowCursor);
    followFocusRing(this);
    m_menuButton->setObjectName(u"workspace-actions-menu"_s);
    m_menuButton->setFixedSize(24, 24);
    // Invisible and click-through until the pointer is over the row.
    m_menuButton->hide();
    // A new menu is built on each click and deleted when it closes; it opens just below the menu
    // button.
    connect(m_menuButton, &QAbstractButton::clicked, this, [this] {
        QMenu *menu = makeActionsMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(m_menuButton->mapToGlobal(QPoint(0, m_menuButton->height())));
    });
    // A click folds or opens the workspace through `m_actions->toggle`, using the id current at
    // click time; a null `m_actions` or `toggle` makes the click do nothing.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_actions && m_actions->toggle)
            m_actions->toggle(m_workspace.workspaceId);
    });
}

// Returns false, and changes nothing, when the data and fold state are the same as before.
// `m_revision > 0` makes the first call apply even if the data equals the defaults, and each
// applied change increments it.
bool WorkspaceHeaderRow::setRow(const WorkspaceView &workspace, bool collapsed)
{
    if (m_workspace == workspace && m_collapsed == collapsed && m_revision > 0)
        return false;
    m_workspace = workspace;
    m_collapsed = collapsed;
    ++m_revision;
    // The object name carries the workspace id, so each header's name is unique within the list.
    setObjectName(u"workspace-header-"_s + workspace.workspaceId);
    // A path reads as it is: its direction controls and marks show rather than reorder it.
    setToolTip(plainToolTip(text::directionControlsShown(workspace.path)));
    setAccessibleName(rowText(workspace.title));
    setAccessibleDescription(spokenText(rowText(workspace.path)));
    // Announced as expandable, expanded exactly when the workspace is not collapsed.
    Accessibility::describe(this, QAccessible::Button, {.expandable = true, .expanded = !collapsed});
    update();
    return true;
}

// Names the same symbol `paintEvent` draws: the chevron while hovering, the folder otherwise.
QString WorkspaceHeaderRow::symbolName() const
{
    return m_hovering ? u"chevron.right"_s : u"folder"_s;
}

// The workspace is copied when the menu is built, so its actions act on the workspace as it was
// when the menu opened, even if `setRow` changes the row later.
QMenu *WorkspaceHeaderRow::makeActionsMenu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    menu->setObjectName(u"workspace-actions"_s);
    const WorkspaceView workspace = m_workspace;
    const WorkspaceHeaderActions *actions = m_actions;
    QAction *create =
        menu->addAction(Icons::pixmap(u"square.and.pencil"_s, 16, Theme::secondaryText()), u"在此项目中新建会话"_s);
    connect(create, &QAction::triggered, menu, [actions, workspace] {
        if (actions && actions->createSession)
            actions->createSession(workspace);
    });
    menu->addSeparator();
    QAction *rename = menu->addAction(Icons::pixmap(u"pencil"_s, 16, Theme::secondaryText()), u"重命名项目…"_s);
    connect(rename, &QAction::triggered, menu, [actions, workspace] {
        if (actions && actions->rename)
            actions->rename(workspace);
    });
    QAction *remove = menu->addAction(Icons::pixmap(u"trash"_s, 16, Theme::systemRed()), u"移除项目…"_s);
    remove->setProperty("destructive", true);
    connect(remove, &QAction::triggered, menu, [actions, workspace] {
        if (actions && actions->remove)
            actions->remove(workspace);
    });
    return menu;
}

// Does nothing when the state is unchanged. The menu button is visible only while hovering.
void WorkspaceHeaderRow::setHovering(bool hovering)
{
    if (m_hovering == hovering)
        return;
    m_hovering = hovering;
    m_menuButton->setVisible(hovering);
    update();
}

void WorkspaceHeaderRow::enterEvent(QEnterEvent *event)
{
    setHovering(true);
    QAbstractButton::enterEvent(event);
}

void WorkspaceHeaderRow::leaveEvent(QEvent *event)
{
    setHovering(false);
    QAbstractButton::leaveEvent(event);
}

void WorkspaceHeaderRow::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    // The 24-pixel button sits 4 pixels from the right edge and is centred vertically: at a width
    // of 240 its x is 240 − 4 − 24 = 212.
    m_menuButton->move(width() - 4 - m_menuButton->width(), (height() - m_menuButton->height()) / 2);
}

void WorkspaceHeaderRow::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = makeActionsMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The menu opens at the pointer, with the same actions as the menu button's menu.
    menu->popup(event->globalPos());
}

void WorkspaceHeaderRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor tertiary = Theme::tertiaryText();
    // The icon box spans x 6 to 22 and is 20 tall, centred vertically.
    const QRectF iconBox(6, (height() - 20) / 2.0, 16, 20);
    if (m_hovering) {
        // The chevron points right for a collapsed workspace and down for an open one.
        painter.save();
        painter.translate(iconBox.center());
        // Rotating the right-pointing chevron by 90 degrees turns it to point down for an open
        // workspace.
        if (!m_collapsed)
            painter.rotate(90);
        Icons::paint(&painter, QRectF(-5, -5, 10, 10), u"chevron.right"_s, tertiary);
        painter.restore();
    } else {
        Icons::paint(&painter, QRectF(iconBox.center().x() - 7, iconBox.center().y() - 7, 14, 14), u"folder"_s,
                     tertiary);
    }
    // Text starts 6 pixels after the icon box, at x = 28.
    const int textX = int(iconBox.right()) + 6;
    // While hovering, 28 pixels are kept clear for the menu button. At a width of 240 the text box
    // is 240 − 4 − 28 − 28 − 4 = 176 wide, and 200 wide when not hovering.
    const int textRight = width() - 4 - (m_hovering ? 24 + 4 : 0);
    painter.setFont(Fonts::system(14, QFont::Medium));
    painter.setPen(Theme::primaryText());
    const QRect textRect(textX, 0, std::max(0, textRight - textX - 4), height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     text::bidiIsolated(painter.fontMetrics().elidedText(rowText(m_workspace.title), Qt::ElideRight,
                                                                         textRect.width())));
    if (focusRingShown(this))
        paintFocusRing(&painter, QRectF(rect()), 7);
}

// ---- SessionRowView ----

SessionRowView::SessionRowView(SessionDirectory *directory, SessionSelection *selection, QWidget *parent)
    : QAbstractButton(parent)
    , m_directory(directory)
    , m_selection(selection)
{
    // The fixed height matches the `kHeight` that `SidebarListView::rowHeight` uses for placement.
    setFixedHeight(kHeight);
    followFocusRing(this);
    // A click selects the session with the id current at click time; a null selection makes the
    // click do nothing.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_selection)
            m_selection->selectSession(m_row.session.sessionId);
    });
}

// Returns false when the data is unchanged; `m_revision > 0` makes the first call apply even for
// default-equal data.
bool SessionRowView::setRow(const SidebarSessionRowData &data)
{
    if (m_row == data && m_revision > 0)
        return false;
    m_row = data;
    ++m_revision;
    setObjectName(u"session-row-"_s + data.id());
    setAccessibleName(rowText(data.displayTitle));
    // The description is set only while the session is running and is empty otherwise.
    setAccessibleDescription(data.session.running ? u"运行中"_s : QString());
    Accessibility::describe(this, QAccessible::ListItem,
                            {.selectable = true, .selected = data.isSelected, .busy = data.session.running});
    update();
    return true;
}

QString SessionRowView::toolTipText() const
{
    // `updatedAt` is read as milliseconds since the epoch in UTC and converted to local time for
    // the relative label.
    const QDateTime updated = QDateTime::fromMSecsSinceEpoch(qint64(m_row.session.updatedAt), Qt::UTC);
    return text::bidiIsolated(rowText(m_row.displayTitle)) + u" · "_s + relativeShort(updated.toLocalTime());
}

bool SessionRowView::event(QEvent *event)
{
    // The relative time is read when the tooltip opens, so it never goes stale.
    if (event->type() == QEvent::ToolTip)
        setToolTip(plainToolTip(toolTipText()));
    return QAbstractButton::event(event);
}

// The menu captures the session id and guarded pointers, not the row, so if the row or the
// directory is destroyed while the menu is open, its actions do nothing.
QMenu *SessionRowView::makeContextMenu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    menu->setObjectName(u"session-actions"_s);
    const QString sessionId = m_row.session.sessionId;
    QPointer<SessionDirectory> directory = m_directory;
    QPointer<SessionRowView> self = this;
    connect(menu->addAction(u"重命名…"_s), &QAction::triggered, menu, [self] {
        if (self)
            self->presentRename();
    });
    connect(menu->addAction(u"Fork"_s), &QAction::triggered, menu, [directory, sessionId] {
        // Fork runs as a task handed to `startStoreTask`, while archive is a plain call.
        if (directory)
            startStoreTask(directory->forkSession(sessionId));
    });
    menu->addSeparator();
    connect(menu->addAction(u"归档"_s), &QAction::triggered, menu, [directory, sessionId] {
        if (directory)
            directory->archiveSession(sessionId);
    });
    return menu;
}

// Yields false when the directory is gone; otherwise yields the store's rename result, which
// decides whether the dialog closes.
QCoro::Task<bool> SessionRowView::renameOrFail(QPointer<SessionDirectory> directory, QString sessionId, QString title)
{
    if (!directory)
        co_return false;
    co_return co_await directory->renameSession(sessionId, title);
}

// The lambda is wrapped explicitly in the `Task<bool>` function type; a bare lambda would also
// convert to the `void` overload's callback, so this picks the overload that waits for the store.
void SessionRowView::presentRename()
{
    const QString sessionId = m_row.session.sessionId;
    QPointer<SessionDirectory> directory = m_directory;
    // Parented to the window: the row may be rebuilt away while the dialog is open.
    openTextFieldDialog(window(), u"rename-session-dialog"_s, u"重命名会话"_s, u"输入新的会话标题"_s,
                        m_row.displayTitle, 260,
                        std::function<QCoro::Task<bool>(const QString &)>(
                            [directory, sessionId](const QString &title) -> QCoro::Task<bool> {
                                return renameOrFail(directory, sessionId, title);
                            }));
}

void SessionRowView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = makeContextMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void SessionRowView::enterEvent(QEnterEvent *event)
{
    m_hovering = true;
    update();
    QAbstractButton::enterEvent(event);
}

void SessionRowView::leaveEvent(QEvent *event)
{
    m_hovering = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void SessionRowView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Selection takes precedence over hover: a selected row keeps its selection fill under the
    // pointer.
    if (m_row.isSelected)
        paintRounded(painter, rect(), 7, Theme::selection());
    else if (m_hovering)
        paintRounded(painter, rect(), 7, Theme::hover());
    // The text's left edge comes from the row data's indent.
    const int left = int(m_row.indent);
    int right = width() - 10;
    // A running session gets a 7-pixel dot ending 10 pixels from the right edge, and the text then
    // ends 6 pixels before the dot. At a width of 240 the dot spans 223–230 and the text ends at
    // 217.
    if (m_row.session.running) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::brand());
        painter.drawEllipse(QRectF(right - 7, (height() - 7) / 2.0, 7, 7));
        right -= 7 + 6;
    }
    // The selected row's title is drawn in medium weight.
    painter.setFont(Fonts::system(14, m_row.isSelected ? QFont::Medium : QFont::Normal));
    painter.setPen(Theme::primaryText());
    const QRect textRect(left, 0, std::max(0, right - left), height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     text::bidiIsolated(painter.fontMetrics().elidedText(rowText(m_row.displayTitle), Qt::ElideRight,
                                                                         textRect.width())));
    if (focusRingShown(this))
        paintFocusRing(&painter, QRectF(rect()), 7);
}

// ---- SectionLabelRow ----

SectionLabelRow::SectionLabelRow(QWidget *parent)
    : QWidget(parent)
{
    setFixedHeight(kHeight);
    // The label takes no mouse events, so presses pass through to the list behind it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

bool SectionLabelRow::setTitle(const QString &title)
{
    // An empty object name means `setTitle` has not run yet, so the first call applies even for an
    // empty title.
    if (m_title == title && !objectName().isEmpty())
        return false;
    m_title = title;
    setObjectName(u"section-"_s + title);
    setAccessibleName(title);
    Accessibility::describe(this, QAccessible::StaticText);
    update();
    return true;
}

void SectionLabelRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setFont(Fonts::system(12, QFont::Medium));
    painter.setPen(Theme::tertiaryText());
    // The text sits in a 16-pixel band starting 28 pixels down, with 10-pixel side insets.
    painter.drawText(QRect(10, 10 + 18, std::max(0, width() - 20), 16), Qt::AlignVCenter | Qt::AlignLeft, m_title);
}

// ---- SidebarListView ----

SidebarListView::SidebarListView(SessionDirectory *directory, SessionSelection *selection,
                                 const WorkspaceHeaderActions *actions, QWidget *parent)
    : QScrollArea(parent)
    , m_directory(directory)
    , m_selection(selection)
    , m_actions(actions)
    , m_canvas(new QWidget)
{
    setObjectName(u"sidebar-list"_s);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Not widget-resizable: the canvas's height is set by `computeTops` and `placeRows` from the
    // row model, not from a layout.
    setWidgetResizable(false);
    m_canvas->setObjectName(u"sidebar-list-content"_s);
    setWidget(m_canvas);
    // The list shows the column's colour through it on every palette: setWidget() turns the
    // canvas's background filling on, so it is switched off after.
    viewport()->setAutoFillBackground(false);
    m_canvas->setAutoFillBackground(false);
    setAutoFillBackground(false);

    // The animation runs from 0 to 1; the value handler turns it into the shown share of the
    // folding group.
    m_groupAnimation = new QVariantAnimation(this);
    m_groupAnimation->setStartValue(0.0);
    m_groupAnimation->setEndValue(1.0);
    m_groupAnimation->setDuration(kGroupToggleMs);
    // The standard ease-out: fast start, gentle landing.
    QEasingCurve easeOut(QEasingCurve::BezierSpline);
    // With control points (0, 0), (0.58, 1) and (1, 1), the curve rises steeply and flattens
    // toward the end.
    easeOut.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    m_groupAnimation->setEasingCurve(easeOut);
    // Arriving rows grow from 0 to 1 and leaving rows shrink from 1 to 0. Once
    // `finishGroupAnimation` clears `m_groupHeader`, late values are ignored.
    connect(m_groupAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        if (!m_groupHeader)
            return;
        const qreal t = value.toReal();
        m_groupShown = m_groupLeaving ? 1.0 - t : t;
        placeRows();
    });
    connect(m_groupAnimation, &QVariantAnimation::finished, this, &SidebarListView::finishGroupAnimation);
    // Scrolling creates widgets for rows that come near and drops those that move away.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &SidebarListView::syncLiveRows);
}

// The header is reparented into the canvas at the top, and every row's top moves down by `height`.
void SidebarListView::setHeader(QWidget *header, int height)
{
    m_header = header;
    m_headerHeight = height;
    header->setParent(m_canvas);
    header->show();
    computeTops();
    placeRows();
    syncLiveRows();
}

// Null for an index past the end or for a row that has no widget at the moment.
QWidget *SidebarListView::rowWidget(size_t index) const
{
    return index < m_widgets.size() ? m_widgets[index] : nullptr;
}

// Any row that is neither a workspace nor a session gets the section label's height.
int SidebarListView::rowHeight(const SidebarListRow &row)
{
    if (row.workspace())
        return WorkspaceHeaderRow::kHeight;
    if (row.session())
        return SessionRowView::kHeight;
    return SectionLabelRow::kHeight;
}

// Steps from `from` in the given direction and skips section rows; `from` may be −1 or the row
// count, giving nullopt straight away, as does running off either end.
std::optional<size_t> SidebarListView::focusableRow(qsizetype from, bool forward) const
{
    for (qsizetype i = from; i >= 0 && i < qsizetype(m_rows.size()); i += forward ? 1 : -1) {
        if (!m_rows[size_t(i)].section())
            return size_t(i);
    }
    return std::nullopt;
}

bool SidebarListView::focusRow(size_t index, Qt::FocusReason reason)
{
    if (index >= m_rows.size() || m_rows[index].section())
        return false;
    const int top = m_tops[index];
    // `ensureVisible` centres on the row's middle with a margin of half its height plus the
    // spacing, so the whole row and its gap come into view.
    ensureVisible(0, top + rowHeight(m_rows[index]) / 2, 0, rowHeight(m_rows[index]) / 2 + kSpacing);
    syncLiveRows();
    // If the viewport has no room, for example while the list is hidden, syncing creates nothing,
    // so the widget is made directly to receive the focus.
    if (!m_widgets[index]) {
        // Not near the viewport even now (a list not shown): the row gets its widget anyway.
        bool created = false;
        m_widgets[index] = materialize(index, nullptr, &created);
        m_byKey.insert(m_keys[index], m_widgets[index]);
        placeRows();
        Q_EMIT liveRowsChanged();
    }
    m_widgets[index]->setFocus(reason);
    return true;
}

// Acts only when the focus is on one of the row widgets: the next focusable row by model index
// gets it, and is created if needed. At either end, or from the header, the default focus chain
// takes over.
bool SidebarListView::focusNextPrevChild(bool next)
{
    // Rows far from the viewport have no widget, so the focus chain alone would skip them.
    QWidget *focus = QApplication::focusWidget();
    const auto at = std::find(m_widgets.begin(), m_widgets.end(), focus);
    if (focus && at != m_widgets.end()) {
        const qsizetype index = at - m_widgets.begin();
        if (const auto target = focusableRow(index + (next ? 1 : -1), next))
            return focusRow(*target, next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    }
    return QScrollArea::focusNextPrevChild(next);
}

namespace {

// The row's widget when it already is one of the right kind, else a new one in its place.
template<typename View, typename Make>
View *reuseOrMake(QWidget *widget, bool *created, Make make)
{
    // A null or wrong-kind widget is deleted and replaced. A new child of an already visible
    // canvas stays hidden until shown, hence `show()`.
    if (auto *view = qobject_cast<View *>(widget))
        return view;
    delete widget;
    View *view = make();
    view->show();
    *created = true;
    return view;
}

} // namespace

// `*created` reports whether a new widget was made. A reused widget is handed the row again, and
// `setRow`/`setTitle` skip the repaint when nothing changed.
QWidget *SidebarListView::materialize(size_t index, QWidget *widget, bool *created)
{
    const SidebarListRow &row = m_rows[index];
    *created = false;
    if (const auto *w = row.workspace()) {
        auto *view = reuseOrMake<WorkspaceHeaderRow>(widget, created,
                                                     [this] { return new WorkspaceHeaderRow(m_actions, m_canvas); });
        view->setRow(w->workspace, w->collapsed);
        return view;
    }
    if (const auto *s = row.session()) {
        auto *view = reuseOrMake<SessionRowView>(widget, created, [this] {
            return new SessionRowView(m_directory, m_selection, m_canvas);
        });
        view->setRow(*s);
        return view;
    }
    auto *view = reuseOrMake<SectionLabelRow>(widget, created, [this] { return new SectionLabelRow(m_canvas); });
    view->setTitle(row.section()->title);
    return view;
}

// Tops are cumulative: with a header of height H, rows of 32 and 28, and spacing s, the tops are
// H, H + 32 + s and H + 60 + 2s. The offsets must stay ascending, because `syncLiveRows`
// binary-searches them.
void SidebarListView::computeTops()
{
    m_tops.resize(m_rows.size());
    int y = m_header ? m_headerHeight : 0;
    for (size_t i = 0; i < m_rows.size(); ++i) {
        m_tops[i] = y;
        y += rowHeight(m_rows[i]) + kSpacing;
    }
    // The spacing after the last row is removed, so the list ends at that row's bottom plus
    // `kBottomSpace`.
    if (!m_rows.empty())
        y -= kSpacing;
    // The scroll range follows the rows before their widgets are placed.
    m_canvas->resize(viewport()->width(), y + kBottomSpace);
}

// Repeated ids are numbered by how often they have appeared, so the keys are unique: ids [a, b, a]
// give (a, 0), (b, 0) and (a, 1).
std::vector<SidebarListView::Key> SidebarListView::rowKeys(const std::vector<SidebarListRow> &rows)
{
    std::vector<Key> keys;
    keys.reserve(rows.size());
    QHash<QString, int> occurrences;
    occurrences.reserve(qsizetype(rows.size()));
    for (const SidebarListRow &row : rows) {
        QString id = row.id();
        const int occurrence = occurrences[id]++;
        keys.emplace_back(std::move(id), occurrence);
    }
    return keys;
}

void SidebarListView::setRows(std::vector<SidebarListRow> rows, const QString &toggledWorkspaceId)
{
    std::vector<Key> keys = rowKeys(rows);
    setRows(std::move(rows), std::move(keys), toggledWorkspaceId);
}

void SidebarListView::setRows(std::vector<SidebarListRow> rows, std::vector<Key> keys,
                              const QString &toggledWorkspaceId)
{
    // The keys must line up one-to-one with the rows; the widget map and `m_keys` are indexed in
    // parallel with them.
    Q_ASSERT(keys.size() == rows.size());
    // A rebuild during a fold lands the fold first; the new rows then apply at once.
    finishGroupAnimation();
    // A fold animates only when a workspace was toggled, reduced motion is off and the list is
    // visible.
    const bool animate = !toggledWorkspaceId.isEmpty() && !Motion::reduceMotion() && isVisible();
    auto inToggledGroup = [&](QWidget *widget) {
        const auto *view = qobject_cast<SessionRowView *>(widget);
        return view && view->row().scope == toggledWorkspaceId;
    };

    // Resizing the content may move the scroll position: the live rows are synced here,
    // not from that signal, while the rows and their widgets do not match yet.
    const bool wasSyncing = std::exchange(m_syncing, true);
    m_rows = std::move(rows);
    computeTops();
    const int viewTop = verticalScrollBar()->value();
    const int span = std::max(viewport()->height(), 1);
    // The near window reaches one viewport above and two below: with the view scrolled to 300 and
    // a height of 500 it spans −200 to 1300.
    const int nearTop = viewTop - span;
    const int nearBottom = viewTop + 2 * span;

    // The old widgets are taken by key; each one reused below is removed from `old`, and whatever
    // remains afterwards is deleted or folded away.
    QHash<Key, QWidget *> old = std::exchange(m_byKey, {});
    m_byKey.reserve(std::min<qsizetype>(qsizetype(m_rows.size()), old.size() + 64));
    m_keys = std::move(keys);
    m_widgets.assign(m_rows.size(), nullptr);
    // A row far from the viewport keeps its widget only while that holds the focus.
    QWidget *focused = nullptr;
    for (QWidget *widget : std::as_const(old)) {
        if (widget->hasFocus())
            focused = widget;
    }
    std::optional<size_t> toggledHeader;
    size_t groupFirst = 0;
    size_t groupEnd = 0;
    bool arriving = false;
    for (size_t i = 0; i < m_rows.size(); ++i) {
        const SidebarListRow &row = m_rows[i];
        const Key &key = m_keys[i];
        const bool near = m_tops[i] + rowHeight(row) >= nearTop && m_tops[i] <= nearBottom;
        // A far row is skipped outright unless some widget has the focus; even then, it keeps a
        // widget only if its old widget is the focused one.
        if (!near && !focused)
            continue;
        QWidget *reuse = old.value(key);
        if (!near && reuse != focused)
            continue;
        old.remove(key);
        bool created = false;
        QWidget *widget = materialize(i, reuse, &created);
        // The first header carrying the toggled id marks where its group starts: on the next row.
        if (animate && row.workspace() && row.workspace()->workspace.workspaceId == toggledWorkspaceId
            && !toggledHeader) {
            toggledHeader = i;
            groupFirst = groupEnd = i + 1;
        }
        // A new session widget in the toggled scope means the group is opening.
        if (animate && created && inToggledGroup(widget))
            arriving = true;
        m_byKey.insert(key, widget);
        m_widgets[i] = widget;
    }
    if (toggledHeader) {
        // The group runs over the consecutive session rows scoped to the toggled workspace. A
        // collapsed workspace lists none, so `groupFirst == groupEnd`.
        while (groupEnd < m_rows.size() && m_rows[groupEnd].session()
               && m_rows[groupEnd].session()->scope == toggledWorkspaceId)
            ++groupEnd;
    }
    // Rows that left the list or the viewport's surroundings; those of a collapsing workspace
    // fold away under its header first.
    std::vector<QWidget *> leaving;
    for (QWidget *gone : std::as_const(old)) {
        const auto *view = qobject_cast<SessionRowView *>(gone);
        // Only session widgets count, and only when the toggled group lists no rows now, that is
        // when it is collapsing.
        const bool unlisted = view && !(groupFirst < groupEnd);
        // The collapsing group's old widgets are kept to fold away under the header instead of
        // being deleted at once.
        if (animate && toggledHeader && !arriving && unlisted && inToggledGroup(gone)) {
            leaving.push_back(gone);
            continue;
        }
        gone->hide();
        gone->deleteLater();
    }
    // Sorted by their current y so that `placeGroup` stacks them in the order they were shown.
    std::sort(leaving.begin(), leaving.end(), [](QWidget *a, QWidget *b) { return a->y() < b->y(); });

    if (toggledHeader && (arriving || !leaving.empty())) {
        m_groupLeaving = !arriving;
        m_group = std::move(leaving);
        m_groupHeader = m_widgets[*toggledHeader];
        // The index range marks arriving rows only; leaving rows are held in `m_group`.
        m_groupFirst = arriving ? groupFirst : 0;
        m_groupEnd = arriving ? groupEnd : 0;
        m_groupShown = m_groupLeaving ? 1.0 : 0.0;
        placeRows();
        // The syncing flag is restored before the animation starts; `finishGroupAnimation` syncs
        // the live rows when the fold ends.
        m_syncing = wasSyncing;
        m_groupAnimation->start();
        Q_EMIT liveRowsChanged();
        return;
    }
    for (QWidget *gone : leaving) {
        gone->hide();
        gone->deleteLater();
    }
    placeRows();
    m_syncing = wasSyncing;
    Q_EMIT liveRowsChanged();
    // With the flag restored, the live rows are synced against the new scroll position.
    syncLiveRows();
}

// True only during an opening fold, for rows between the toggled header and the end of its group.
bool SidebarListView::inArrivingGroup(size_t index) const
{
    return m_groupHeader && !m_groupLeaving && index >= m_groupFirst && index < m_groupEnd;
}

// Binary-searches the ascending tops. `first` is the first row starting below `nearTop`, and one
// row before it is included because it can start above the window yet reach into it. `end` is the
// first row starting below `nearBottom`. With tops [0, 40, 80, 120], nearTop 50 and nearBottom
// 100, rows 1 and 2 are near.
void SidebarListView::syncLiveRows()
{
    if (m_syncing || m_rows.empty())
        return;
    m_syncing = true;
    const int viewTop = verticalScrollBar()->value();
    const int span = std::max(viewport()->height(), 1);
    const int nearTop = viewTop - span;
    const int nearBottom = viewTop + 2 * span;
    const auto first = size_t(std::upper_bound(m_tops.begin(), m_tops.end(), nearTop) - m_tops.begin());
    const size_t from = first > 0 ? first - 1 : 0;
    const auto end = size_t(std::upper_bound(m_tops.begin(), m_tops.end(), nearBottom) - m_tops.begin());
    bool changed = false;
    for (size_t i = 0; i < m_widgets.size(); ++i) {
        QWidget *widget = m_widgets[i];
        const bool near = i >= from && i < end;
        // A far widget is kept while it has the focus, belongs to an arriving group or is the
        // folding header.
        if (widget && !near && !widget->hasFocus() && !inArrivingGroup(i) && widget != m_groupHeader) {
            m_byKey.remove(m_keys[i]);
            m_widgets[i] = nullptr;
            widget->hide();
            widget->deleteLater();
            changed = true;
        } else if (!widget && near) {
            bool created = false;
            m_widgets[i] = materialize(i, nullptr, &created);
            m_byKey.insert(m_keys[i], m_widgets[i]);
            changed = true;
        }
    }
    if (changed) {
        placeRows();
        Q_EMIT liveRowsChanged();
    }
    m_syncing = false;
}

// Clearing `m_groupHeader` first makes any late animation value a no-op. Leaving widgets are
// deleted, and arriving ones are unmasked and shown in full before the rows are placed and synced
// again.
void SidebarListView::finishGroupAnimation()
{
    if (!m_groupHeader)
        return;
    m_groupAnimation->stop();
    const std::vector<QWidget *> group = std::exchange(m_group, {});
    m_groupHeader = nullptr;
    for (QWidget *widget : group) {
        widget->hide();
        widget->deleteLater();
    }
    for (size_t i = m_groupFirst; i < m_groupEnd && i < m_widgets.size(); ++i) {
        if (QWidget *widget = m_widgets[i]) {
            widget->clearMask();
            widget->show();
        }
    }
    m_groupFirst = m_groupEnd = 0;
    placeRows();
    syncLiveRows();
}

// Rows are stacked from the top at the viewport's width. Arriving rows of a fold are skipped here
// and stacked by `placeGroup` right after their header, whose return value moves the following
// rows. The canvas height therefore follows the fold's current share.
void SidebarListView::placeRows()
{
    const int width = viewport()->width();
    int y = 0;
    if (m_header) {
        m_header->setGeometry(0, 0, width, m_headerHeight);
        y = m_headerHeight;
    }
    for (size_t i = 0; i < m_rows.size(); ++i) {
        // Arriving rows of a fold are placed with their header, below.
        if (inArrivingGroup(i))
            continue;
        const int h = rowHeight(m_rows[i]);
        if (QWidget *widget = m_widgets[i])
            widget->setGeometry(0, y, width, h);
        y += h + kSpacing;
        if (m_groupHeader && m_widgets[i] == m_groupHeader)
            y = placeGroup(y, width);
    }
    if (!m_rows.empty())
        y -= kSpacing;
    m_canvas->resize(width, y + kBottomSpace);
}

// The group takes `m_groupShown` of its full height, spacing included. For two 30-pixel rows with
// spacing s, the full height is 2(30 + s); at 0.5 the bottom lands at y + 30 + s, so the first row
// shows whole and the second starts at the bottom and is hidden. At 0.25 the first row is masked
// to `round(15 + s/2)` pixels.
int SidebarListView::placeGroup(int y, int width)
{
    // The group takes the shown share of its full height; rows past that edge are cut off
    // there, so the rows below slide over nothing.
    std::vector<std::pair<QWidget *, int>> group; // widget (or null) and height, in order
    if (m_groupLeaving) {
        // Leaving widgets have no model row any more, so their height is read back from the fixed
        // height they were given, through `maximumHeight`.
        for (QWidget *widget : m_group)
            group.emplace_back(widget, widget->maximumHeight());
    } else {
        for (size_t i = m_groupFirst; i < m_groupEnd; ++i)
            group.emplace_back(m_widgets[i], rowHeight(m_rows[i]));
    }
    int full = 0;
    for (const auto &[widget, h] : group)
        full += h + kSpacing;
    const int bottom = y + qRound(full * m_groupShown);
    int gy = y;
    for (const auto &[widget, h] : group) {
        if (widget) {
            widget->setGeometry(0, gy, width, h);
            if (gy >= bottom) {
                widget->hide();
            } else {
                if (gy + h > bottom)
                    widget->setMask(QRegion(0, 0, width, bottom - gy));
                else
                    widget->clearMask();
                widget->show();
            }
        }
        gy += h + kSpacing;
    }
    return bottom;
}

// A new width re-places every row, and a new viewport height changes the near window, so the live
// rows are synced again.
void SidebarListView::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    placeRows();
    syncLiveRows();
}

} // namespace nbd
