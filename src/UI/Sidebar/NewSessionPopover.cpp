/*
 * Provides the sidebar's new-session button and the popup that asks which workspace a new session
 * uses. The popover lists the directory's workspaces as rows above a choose-folder row and a
 * no-workspace row. It rebuilds that list when the directory reports changed workspaces and sets
 * its height from their count. It opens below its anchor inside the screen's free area, walks
 * keyboard focus through its rows with the arrows, and on Cancel returns focus to the anchor. Each
 * choice closes the popover first and then starts a store task through a guarded directory
 * pointer.
 */
#include "UI/Sidebar/NewSessionPopover.h"

#include "Domain/BidiIsolate.h"
#include "Store/SessionDirectory.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/PlainToolTip.h"
#include "UI/Sidebar/SidebarRowViews.h"
#include "UI/Shared/StoreActions.h"
#include "UI/Shared/Theme.h"
#include "UI/Shared/WindowReach.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// A plain full-width button: a symbol, then a title (and an optional line below it), then an
// optional trailing chevron; a hover fill.
class PopoverRow : public QAbstractButton
{
public:
    // The tooltip comes from the detail line. The accessible name and description drop the
    // direction controls that the painted texts may carry.
    PopoverRow(QString symbol, QString title, QString detail, bool chevron, int height, QWidget *parent)
        : QAbstractButton(parent)
        , m_symbol(std::move(symbol))
        , m_title(std::move(title))
        , m_detail(std::move(detail))
        , m_chevron(chevron)
    {
        setFixedHeight(height);
        setToolTip(plainToolTip(m_detail));
        setAccessibleName(text::withoutDirectionControls(m_title));
        setAccessibleDescription(text::withoutDirectionControls(m_detail));
        followFocusRing(this);
    }

    // Public settings for callers to change after construction: side padding, the muted look, and
    // the title font.
    int inset = 14;
    bool secondary = false;
    QFont titleFont = Fonts::system(13, QFont::Medium);

protected:
    void enterEvent(QEnterEvent *event) override
    {
        m_hovering = true;
        update();
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent *event) override
    {
        m_hovering = false;
        update();
        QAbstractButton::leaveEvent(event);
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (m_hovering) {
            QPainterPath path;
            path.addRoundedRect(QRectF(rect()).adjusted(4, 1, -4, -1), 8, 8);
            painter.fillPath(path, Theme::hover());
        }
        if (focusRingShown(this))
            paintFocusRing(&painter, QRectF(rect()).adjusted(3, 0, -3, 0), 8);
        // Only a one-line primary row gets the primary tint. Rows with a detail line, and
        // secondary rows, get the secondary tint.
        const QColor symbolTint = m_detail.isEmpty() && !secondary ? Theme::primaryText() : Theme::secondaryText();
        Icons::paint(&painter, QRectF(inset + 1, (height() - 16) / 2.0, 16, 16), m_symbol, symbolTint);
        // Text starts after the inset, an 18-pixel icon slot and 10 pixels of spacing. At the
        // default inset of 14 that gives x = 42.
        int x = inset + 18 + 10;
        int right = width() - inset;
        // The chevron takes 10 pixels plus a 4-pixel gap off the right edge of the text.
        if (m_chevron) {
            Icons::paint(&painter, QRectF(right - 10, (height() - 10) / 2.0, 10, 10), u"chevron.right"_s,
                         Theme::tertiaryText());
            right -= 10 + 4;
        }
        // Clamped at zero, so a row narrower than its padding elides its text to nothing instead
        // of getting a negative width.
        const int w = std::max(0, right - x);
        painter.setFont(titleFont);
        painter.setPen(secondary ? Theme::secondaryText() : Theme::primaryText());
        if (m_detail.isEmpty()) {
            painter.drawText(QRect(x, 0, w, height()), Qt::AlignVCenter | Qt::AlignLeft,
                             painter.fontMetrics().elidedText(m_title, Qt::ElideRight, w));
            return;
        }
        // The 17-pixel title, a 2-pixel gap and the 14-pixel detail are centred as one block. At
        // height 48, top = (48 − 33) / 2 = 7, and the detail starts at 26.
        const int top = (height() - (17 + 2 + 14)) / 2;
        painter.drawText(QRect(x, top, w, 17), Qt::AlignVCenter | Qt::AlignLeft,
                         painter.fontMetrics().elidedText(m_title, Qt::ElideRight, w));
        painter.setFont(Fonts::subheadline());
        painter.setPen(Theme::tertiaryText());
        // The detail is elided in the middle, so a path keeps both its start and its end.
        painter.drawText(QRect(x, top + 19, w, 14), Qt::AlignVCenter | Qt::AlignLeft,
                         painter.fontMetrics().elidedText(m_detail, Qt::ElideMiddle, w));
    }

private:
    QString m_symbol;
    QString m_title;
    QString m_detail;
    bool m_chevron;
    bool m_hovering = false;
};

// A one-pixel hairline between the workspace list and the two fixed rows.
class Divider : public QWidget
{
public:
    explicit Divider(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), Theme::hairline()); }
};

} // namespace

// ---- NewSessionButton ----

NewSessionButton::NewSessionButton(QWidget *parent)
    : QAbstractButton(parent)
{
    // The tooltip shows Ctrl+N in the platform's native key notation.
    setObjectName(u"sidebar-new-session-button"_s);
    setAccessibleName(u"新建会话"_s);
    setFixedHeight(38);
    setToolTip(u"新建会话 (%1)"_s.arg(QKeySequence(Qt::CTRL | Qt::Key_N).toString(QKeySequence::NativeText)));
    followFocusRing(this);
}

void NewSessionButton::enterEvent(QEnterEvent *event)
{
    m_hovering = true;
    update();
    QAbstractButton::enterEvent(event);
}

void NewSessionButton::leaveEvent(QEvent *event)
{
    m_hovering = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void NewSessionButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset puts the 1-pixel stroke on whole pixels.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    path.addRoundedRect(box, 12, 12);
    // The hover fill also shows while the button is held down.
    painter.fillPath(path, m_hovering || isDown() ? Theme::hover() : Theme::raised());
    painter.setPen(QPen(Theme::strongHairline(), 1));
    painter.drawPath(path);
    Icons::paint(&painter, QRectF(16 + 1, (height() - 16) / 2.0, 16, 16), u"square.and.pencil"_s, Theme::primaryText());
    painter.setFont(Fonts::system(14, QFont::Medium));
    painter.setPen(Theme::primaryText());
    // The text width is the full width less 16 left, 18 icon, 10 gap and 16 right, never below
    // zero.
    painter.drawText(QRect(16 + 18 + 10, 0, std::max(0, width() - 16 - 18 - 10 - 16), height()),
                     Qt::AlignVCenter | Qt::AlignLeft, u"新建会话"_s);
    if (focusRingShown(this))
        paintFocusRing(&painter, QRectF(rect()), 12);
}

// ---- NewSessionPopover ----

int NewSessionPopover::heightFor(int workspaceCount)
{
    // Height is 50 per workspace plus 126 for the fixed parts, held between 174 and 430. So 0 or 1
    // workspace gives 174 or 176, 2 give 226, and 7 give 476, which is clamped to 430.
    return std::min(std::max(workspaceCount * 50 + 126, 174), 430);
}

NewSessionPopover::NewSessionPopover(SessionDirectory *directory, std::function<void()> dismissed, QWidget *parent)
    : QFrame(parent, Qt::Popup)
    , m_directory(directory)
    , m_dismissed(std::move(dismissed))
    , m_scroll(new QScrollArea(this))
    , m_listContent(new QWidget)
    , m_listLayout(new QVBoxLayout(m_listContent))
{
    setObjectName(u"new-session-workspace-popover"_s);
    // The popover is deleted once closed, so the choose methods copy what they still need before
    // they call close().
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedWidth(kWidth);
    // One opaque canvas behind every part, the scrolling list included.
    QPalette canvas = palette();
    for (QPalette::ColorRole role : {QPalette::Window, QPalette::Base})
        canvas.setColor(role, Theme::canvas());
    setPalette(canvas);
    setAutoFillBackground(true);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *title = new QLabel(u"选择工作区"_s, this);
    title->setFont(Fonts::system(15, QFont::DemiBold));
    title->setContentsMargins(14, 14, 14, 8);
    layout->addWidget(title);

    m_scroll->setObjectName(u"new-session-workspace-list"_s);
    // The list scrolls: a screen reader names it by the title above it.
    m_scroll->setAccessibleName(title->text());
    m_scroll->setFrameShape(QFrame::NoFrame);
    // The rows take the focus, not the list around them.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The list's own parts do not fill, so the popover's canvas shows through behind the rows.
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setAutoFillBackground(false);
    m_listContent->setAutoFillBackground(false);
    m_listLayout->setContentsMargins(4, 0, 4, 0);
    m_listLayout->setSpacing(2);
    // The stretch always stays last. rebuild() removes every item above it and inserts rows before
    // it, so a count of 1 means no rows.
    m_listLayout->addStretch(1);
    m_scroll->setWidget(m_listContent);
    layout->addWidget(m_scroll, 1);

    layout->addSpacing(4);
    layout->addWidget(new Divider(this));

    auto *folder = new PopoverRow(u"folder.badge.plus"_s, u"选择其他文件夹…"_s, {}, false, 38, this);
    folder->setObjectName(u"new-session-choose-folder"_s);
    connect(folder, &QAbstractButton::clicked, this, &NewSessionPopover::chooseFolder);
    layout->addWidget(folder);

    auto *without = new PopoverRow(u"rectangle.dashed"_s, u"不使用工作区"_s, {}, false, 36, this);
    without->setObjectName(u"new-session-without-workspace"_s);
    without->secondary = true;
    without->titleFont = Fonts::system(13);
    connect(without, &QAbstractButton::clicked, this, &NewSessionPopover::chooseWithoutWorkspace);
    layout->addWidget(without);

    // Without a directory the list stays empty and never rebuilds.
    if (m_directory)
        connect(m_directory, &SessionDirectory::workspacesChanged, this, &NewSessionPopover::rebuild);
    rebuild();
}

QStringList NewSessionPopover::workspaceIds() const
{
    QStringList ids;
    for (const WorkspaceView &w : m_shown)
        ids.append(w.workspaceId);
    return ids;
}

void NewSessionPopover::rebuild()
{
    std::vector<WorkspaceView> workspaces = m_directory ? m_directory->workspaces() : std::vector<WorkspaceView>();
    // Rows are rebuilt only when the workspaces differ from those shown, or when there are no rows
    // yet. Otherwise the existing rows and their focus stay.
    if (workspaces != m_shown || m_listLayout->count() == 1) {
        while (m_listLayout->count() > 1) {
            QLayoutItem *item = m_listLayout->takeAt(0);
            // Deleting the widget detaches it; the layout item is deleted separately.
            delete item->widget();
            delete item;
        }
        int index = 0;
        for (const WorkspaceView &workspace : workspaces) {
            // Cut once here: the row elides its texts at every paint.
            auto *row =
                new PopoverRow(u"folder"_s, text::bidiIsolated(rowText(workspace.title)),
                               text::directionControlsShown(ElidedLabel::shownPart(workspace.path, Qt::ElideMiddle)),
                               true, 48, m_listContent);
            row->inset = 12;
            row->setObjectName(u"new-session-workspace-"_s + workspace.workspaceId);
            // The id is copied into the click handler, because the workspace list it came from is
            // moved into m_shown.
            const QString id = workspace.workspaceId;
            connect(row, &QAbstractButton::clicked, this, [this, id] { chooseWorkspace(id); });
            m_listLayout->insertWidget(index++, row);
        }
        m_shown = std::move(workspaces);
    }
    // The height is reapplied on every call, including the first one from the constructor.
    setFixedHeight(heightFor(int(m_shown.size())));
}

void NewSessionPopover::showBelow(QWidget *anchor)
{
    // The starting point is 4 pixels below the anchor's bottom-left corner, in global coordinates.
    QPoint at = anchor->mapToGlobal(QPoint(0, anchor->height() + 4));
    if (const QScreen *screen = anchor->screen()) {
        const QRect avail = windowreach::availableArea(screen);
        // Clamped so the whole popover lies in the free area. With free x 0..1919 and a 300-wide
        // popover, x is held in 0..1619. If the popover is wider than the area, std::max pins it
        // to the left or top edge.
        at.setX(std::clamp(at.x(), avail.left(), std::max(avail.left(), avail.right() - width())));
        at.setY(std::clamp(at.y(), avail.top(), std::max(avail.top(), avail.bottom() - height())));
    }
    move(at);
    // Remembered so Cancel can hand the focus back.
    m_anchor = anchor;
    show();
    // The keyboard goes on in the popover: its first row takes the focus, the arrows walk the
    // rows.
    if (QWidget *first = rows().value(0))
        first->setFocus(Qt::PopupFocusReason);
}

// Rows are every visible button that takes tab focus: the workspace rows, then the folder and
// no-workspace rows.
QList<QWidget *> NewSessionPopover::rows() const
{
    QList<QWidget *> rows;
    for (QAbstractButton *button : findChildren<QAbstractButton *>()) {
        if (button->isVisibleTo(this) && (button->focusPolicy() & Qt::TabFocus))
            rows.append(button);
    }
    // In the order they stand, top to bottom.
    std::sort(rows.begin(), rows.end(), [this](const QWidget *a, const QWidget *b) {
        return a->mapTo(this, QPoint()).y() < b->mapTo(this, QPoint()).y();
    });
    return rows;
}

void NewSessionPopover::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Down || event->key() == Qt::Key_Up) {
        const QList<QWidget *> all = rows();
        if (!all.isEmpty()) {
            const qsizetype at = all.indexOf(focusWidget());
            const qsizetype step = event->key() == Qt::Key_Down ? 1 : -1;
            // Moves wrap around, and a focus outside the rows starts at the first. With 4 rows, Up
            // from row 0 gives (0 − 1 + 4) % 4 = 3.
            const qsizetype next = at < 0 ? 0 : (at + step + all.size()) % all.size();
            all[next]->setFocus(Qt::TabFocusReason);
            // Only the workspace rows inside the scrolling content are scrolled into view; the two
            // bottom rows stand outside it.
            if (auto *area = m_scroll; area->widget()->isAncestorOf(all[next]))
                area->ensureWidgetVisible(all[next]);
        }
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Cancel)) {
        // Back to the button that opened it, where the keyboard was.
        QPointer<QWidget> anchor = m_anchor;
        close();
        if (anchor)
            anchor->setFocus(Qt::PopupFocusReason);
        event->accept();
        return;
    }
    QFrame::keyPressEvent(event);
}

void NewSessionPopover::hideEvent(QHideEvent *event)
{
    QFrame::hideEvent(event);
    // Exchanging the callback for an empty one makes it run at most once, however often the
    // popover is hidden.
    if (auto dismissed = std::exchange(m_dismissed, {}))
        dismissed();
}

void NewSessionPopover::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::canvas());
    painter.setPen(Theme::strongHairline());
    // The outline is drawn one pixel in from the right and bottom, so the 1-pixel border stays
    // inside the widget.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void NewSessionPopover::chooseWorkspace(const QString &workspaceId)
{
    // The directory is held in a guarded pointer taken before close(), and a directory gone by
    // then starts no session.
    QPointer<SessionDirectory> directory = m_directory;
    close();
    if (directory)
        startStoreTask(directory->createSession(std::nullopt, workspaceId));
}

void NewSessionPopover::chooseWithoutWorkspace()
{
    QPointer<SessionDirectory> directory = m_directory;
    close();
    startCreateSession(directory);
}

void NewSessionPopover::chooseFolder()
{
    QPointer<SessionDirectory> directory = m_directory;
    // The parent window is found before close(); it becomes the folder dialog's parent.
    QWidget *window = parentWidget() ? parentWidget()->window() : nullptr;
    close();
    chooseWorkspaceFolder(window, directory);
}

// A window-modal folder dialog that deletes itself when closed. open() returns at once, and a
// chosen folder starts a workspace-session task later.
void chooseWorkspaceFolder(QWidget *window, SessionDirectory *directory)
{
    auto *dialog = new QFileDialog(window, u"选择工作区文件夹"_s);
    dialog->setObjectName(u"workspace-folder-chooser"_s);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setLabelText(QFileDialog::Accept, u"选择"_s);
    // No folder is remembered between runs: the chooser starts at home.
    dialog->setDirectory(QDir::homePath());
    QPointer<SessionDirectory> target = directory;
    // The dialog is the connection's context, so the handler ends with it. An empty path or a
    // directory gone by then starts nothing.
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [target](const QString &path) {
        if (target && !path.isEmpty())
            startStoreTask(target->createWorkspaceSession(path));
    });
    dialog->open();
}

} // namespace nbd
