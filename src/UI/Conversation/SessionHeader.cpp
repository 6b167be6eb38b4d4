/*
 * Builds the conversation header: a first row with a back button, the session title, an actions
 * menu, the subagent catalogue, a session-log button and any adopted panel toggles, and a second
 * row holding two surface tabs. The selection's subagent changes, the directory's session list
 * changes and the shown session's titleChanged all lead to refresh(), which recomputes the title,
 * the back button and the catalogue. Exporting runs as a coroutine that asks SessionActions for
 * the archive, then opens a window-modal save dialog whose chosen path receives the bytes through
 * writeArchive(). Controls added after construction are put back into drawing order for Tab by
 * orderFocusChain().
 */
#include "UI/Conversation/SessionHeader.h"

#include "Domain/BidiIsolate.h"
#include "Session/SessionModel.h"
#include "Store/SessionActions.h"
#include "Store/SessionDirectory.h"
#include "Store/SessionSelection.h"
#include "Store/StoreErrors.h"
#include "UI/Conversation/TextLabels.h"
#include "UI/Inspection/SubagentCatalogView.h"
#include "UI/Shared/Accessibility.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/StoreActions.h"
#include "UI/Shared/Theme.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// "Session log": a capsule with the download symbol.
class LogButton : public QAbstractButton
{
public:
    // The drawn text doubles as the accessible name, so a screen reader announces the same words
    // the capsule shows.
    explicit LogButton(QWidget *parent)
        : QAbstractButton(parent)
    {
        setObjectName(u"session-log-export"_s);
        setText(u"Session log"_s);
        setAccessibleName(text());
        setFont(Fonts::system(11, QFont::Medium));
        // Strong focus lets both Tab and a click focus the button, and focus is what switches the
        // outline to the brand colour in paintEvent.
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        // Repainted as the pointer comes and goes: the face follows underMouse().
        setAttribute(Qt::WA_Hover);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // Left inset 10, a 12 px icon, a 5 px gap, the text's advance and a right inset 10: text 60 px
    // wide gives 10 + 12 + 5 + 60 + 10 = 97 px, at the capsule's fixed height of 28.
    QSize sizeHint() const override { return {10 + 12 + 5 + fontMetrics().horizontalAdvance(text()) + 10, 28}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset puts the 1 px pen on whole pixels inside the widget, so the outline
        // is not clipped at the edges.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(hasFocus() ? Theme::brand() : Theme::strongHairline(), 1));
        painter.setBrush(underMouse() ? Theme::hover() : Theme::raised());
        // A corner radius of half the height makes both ends semicircles, which turns the rounded
        // rectangle into a capsule.
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        // The icon sits at x 10, centred vertically; the text starts at 10 + 12 + 5 = 27, the same
        // sum sizeHint uses, so the text fits the hinted width.
        Icons::paint(&painter, QRectF(10, (height() - 12) / 2.0, 12, 12), u"square.and.arrow.down"_s,
                     Theme::primaryText());
        painter.setPen(Theme::primaryText());
        painter.drawText(QRect(10 + 12 + 5, 0, width(), height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
};

// Writes the whole archive or says why not. Unbuffered, so that every write reaches the file
// while its error can still be read (a failed flush at commit would pass unnoticed). A write
// that stops short (a disk that fills up part way) returns a count without an error text;
// writing the rest again hits the error itself and names it.
QString writeArchive(const QString &path, const QByteArray &data)
{
    // QSaveFile writes to a temporary file and puts it in place only on commit(), so a failed
    // write leaves any existing file at the path as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return file.errorString();
    qint64 written = 0;
    while (written < data.size()) {
        const qint64 n = file.write(data.constData() + written, data.size() - written);
        // A negative count is an error and zero is no progress; both stop the loop rather than
        // retrying forever.
        if (n <= 0) {
            const QString reason = file.errorString();
            // Cancelling discards the temporary file, so nothing is left at or beside the chosen
            // path.
            file.cancelWriting();
            return reason;
        }
        written += n;
    }
    // Commit moves the written data into place; its own failure still yields a reason.
    if (!file.commit())
        return file.errorString();
    // An empty string means success; the caller tests isEmpty() and reports anything else.
    return {};
}

// The coroutine outlives the call that starts it, so it holds only weak handles: alive expires
// when the header's destructor resets m_alive, and each QPointer goes null once its object is
// destroyed. The id and directory are copies taken at the press.
QCoro::Task<void> runExport(std::weak_ptr<const bool> alive, QPointer<SessionHeader> header,
                            QPointer<SessionActions> sessionActions, QPointer<StoreErrors> errors, QString sessionId,
                            QString directory)
{
    // Checked before the first await; without actions there is nothing to ask for.
    if (!sessionActions)
        co_return;
    // Suspends until the archive arrives; anything about the header may have changed meanwhile,
    // hence the checks that follow.
    const std::optional<SessionExport> archive = co_await sessionActions->exportSession(sessionId);
    // The store has already reported a failed download; a header that went away shows nothing.
    if (!archive || alive.expired() || !header)
        co_return;
    // Parented to the header's window so window modality blocks that window alone; with
    // WA_DeleteOnClose the dialog frees itself once it closes.
    auto *dialog = new QFileDialog(header->window(), u"导出会话日志"_s);
    dialog->setObjectName(u"session-log-export-dialog"_s);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setLabelText(QFileDialog::Accept, u"导出"_s);
    // An empty remembered directory falls back to the user's home directory.
    dialog->setDirectory(directory.isEmpty() ? QDir::homePath() : directory);
    dialog->selectFile(archive->suggestedName);
    // The bytes are captured by value in the slot below, so the write needs neither the archive
    // nor this coroutine frame, both of which end before the user picks a path.
    const QByteArray data = archive->data;
    // The dialog is the connection's context, so the slot is dropped with the dialog; errors is a
    // QPointer and is tested before use, as the error sink may be gone by then.
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [data, errors](const QString &path) {
        if (path.isEmpty())
            return;
        const QString failure = writeArchive(path, data);
        // The user confirmed a place: a file that was not written must not look like success.
        if (!failure.isEmpty() && errors)
            errors->showTransientError(u"导出失败："_s + failure);
    });
    // Emitted before open(), so connected code receives the dialog before it appears.
    Q_EMIT header->exportDialogOpened(dialog);
    // open() returns at once; the coroutine ends here while the dialog stays up and its
    // fileSelected slot does the writing.
    dialog->open();
}

} // namespace

// ---- SurfaceTab ----

SurfaceTab::SurfaceTab(ConversationSurface surface, QWidget *parent)
    : QAbstractButton(parent)
    , m_surface(surface)
{
    // The object name carries the surface's raw value after the surface-tab- prefix, one name per
    // surface.
    setObjectName(u"surface-tab-"_s + conversationSurfaceRawValue(surface));
    setText(conversationSurfaceLabel(surface));
    setAccessibleName(text());
    setFont(Fonts::system(12, QFont::Medium));
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Calling setSelected(false) also registers the page-tab accessible description, which a
    // default value of m_selected alone would not.
    setSelected(false);
    followFocusRing(this);
}

// A tab, not a toggle: pressing it selects its surface (as a click does), and the selection
// is announced as the tab's selected state.
void SurfaceTab::setSelected(bool selected)
{
    m_selected = selected;
    Accessibility::describe(this, QAccessible::PageTab, {.selectable = true, .selected = selected});
    // Repaints so the text colour and the underline follow the new state.
    update();
}

QSize SurfaceTab::sizeHint() const
{
    // Height 29 matches the fixed height of the tab row the tabs sit in.
    return {fontMetrics().horizontalAdvance(text()) + 2, 29};
}

void SurfaceTab::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(m_selected ? Theme::brand() : Theme::secondaryText());
    // The text is laid out in all but the bottom 4 px, leaving room below it for the 2 px
    // underline.
    painter.drawText(QRect(0, 0, width(), height() - 4), Qt::AlignHCenter | Qt::AlignTop, text());
    // Selected tabs get a brand underline; an unselected tab with focus gets a hairline one, so
    // focus shows without looking like a selection.
    if (m_selected) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::brand());
        painter.drawRoundedRect(QRectF(0, height() - 2, width(), 2), 1, 1);
    } else if (hasFocus()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::strongHairline());
        painter.drawRoundedRect(QRectF(0, height() - 2, width(), 2), 1, 1);
    }
    // The selected tab shows the keyboard's focus too.
    if (m_selected && focusRingShown(this))
        paintFocusRing(&painter, QRectF(rect()).adjusted(0, 0, 0, -3), 5);
}

// ---- SessionHeader ----

SessionHeader::SessionHeader(SessionDirectory *directory, SessionSelection *selection, SessionActions *sessionActions,
                             StoreErrors *errors, QWidget *parent)
    : QWidget(parent)
    , m_directory(directory)
    , m_selection(selection)
    , m_sessionActions(sessionActions)
    , m_errors(errors)
    , m_back(new ChromeIconButton(u"chevron.left"_s, u"返回父会话"_s, std::nullopt,
                                  [this] {
                                      // The selection may be null, since the constructor accepts a
                                      // null one, so the back action does nothing then.
                                      if (m_selection)
                                          m_selection->selectParentOfCurrentSubagent();
                                  }))
    , m_title(new ElidedLabel)
    , m_menuButton(new ChromeIconButton(u"ellipsis"_s, u"会话操作"_s, std::nullopt, {}))
    , m_menu(new QMenu(this))
    , m_firstRow(new QHBoxLayout)
    , m_logButton(new LogButton(this))
    , m_chatTab(new SurfaceTab(ConversationSurface::chat))
    , m_trajectoryTab(new SurfaceTab(ConversationSurface::trajectory))
{
    setObjectName(u"session-header"_s);
    setFixedHeight(kHeight);
    m_back->setObjectName(u"session-back"_s);
    m_title->setObjectName(u"session-title"_s);
    m_title->setFont(Fonts::system(14, QFont::DemiBold));
    m_title->setColor(Theme::primaryText());
    m_title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_menuButton->setObjectName(u"session-actions"_s);
    m_menu->setObjectName(u"session-actions-menu"_s);
    // The menu is rebuilt on each press so its actions match the current selection, then popped up
    // at the button's bottom-left corner in global coordinates.
    connect(m_menuButton, &QAbstractButton::clicked, this, [this] {
        rebuildMenu();
        m_menu->popup(m_menuButton->mapToGlobal(QPoint(0, m_menuButton->height())));
    });
    connect(m_logButton, &QAbstractButton::clicked, this, &SessionHeader::exportSession);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 7, 16, 0);
    column->setSpacing(0);
    auto *first = new QWidget;
    first->setFixedHeight(34);
    // The row layout was created without a parent in the initializer list; it is installed on the
    // first-row widget here, before its items are added.
    m_firstRow->setParent(nullptr);
    first->setLayout(m_firstRow);
    m_firstRow->setContentsMargins(0, 0, 0, 0);
    m_firstRow->setSpacing(8);
    m_firstRow->addWidget(m_back);
    m_firstRow->addWidget(m_title, 0);
    m_firstRow->addWidget(m_menuButton);
    // The stretch after the menu button pushes the log button, the catalogue inserted before it
    // and any adopted toggles to the right end of the row.
    m_firstRow->addStretch(1);
    m_firstRow->addSpacing(2);
    m_firstRow->addWidget(m_logButton);
    column->addWidget(first);

    auto *second = new QWidget;
    second->setObjectName(u"surface-tabs"_s);
    second->setFixedHeight(29);
    // Marks the container as a tab list, so each SurfaceTab inside it is announced as a page tab
    // of that list.
    Accessibility::describe(second, QAccessible::PageTabList);
    auto *tabs = new QHBoxLayout(second);
    tabs->setContentsMargins(8, 0, 0, 0);
    tabs->setSpacing(30);
    for (SurfaceTab *tab : {m_chatTab, m_trajectoryTab}) {
        tabs->addWidget(tab);
        // A click updates both tabs and then emits surfaceSelected; setSelectedSurface() called
        // from outside changes the tabs without emitting.
        connect(tab, &QAbstractButton::clicked, this, [this, tab] {
            setSelectedSurface(tab->surface());
            Q_EMIT surfaceSelected(tab->surface());
        });
    }
    tabs->addStretch(1);
    column->addWidget(second);
    // The chat surface starts selected.
    m_chatTab->setSelected(true);

    // Both sources are optional; without them refresh() has nothing to react to and returns early
    // anyway.
    if (selection)
        connect(selection, &SessionSelection::selectedSubagentChanged, this, &SessionHeader::refresh);
    if (directory)
        connect(directory, &SessionDirectory::sessionsChanged, this, &SessionHeader::refresh);
}

SessionHeader::~SessionHeader()
{
    // Resetting first expires every weak_ptr a running export holds, so an export resuming after
    // its await stops instead of touching this header.
    m_alive.reset();
    // The title connection is to the shared session object, which can outlive this header.
    disconnect(m_titleConnection);
}

void SessionHeader::adoptTrailingControls(QWidget *terminalToggle, QWidget *toolsToggle)
{
    // Appended after the log button, so the toggles sit at the far right of the first row.
    m_firstRow->addWidget(terminalToggle);
    m_firstRow->addWidget(toolsToggle);
    // Shown explicitly so they become visible in the header whatever their visibility was before
    // adoption.
    terminalToggle->show();
    toolsToggle->show();
    // Kept as guarded pointers so orderFocusChain() skips a toggle that has been destroyed.
    m_terminalToggle = terminalToggle;
    m_toolsToggle = toolsToggle;
    orderFocusChain();
}

// Controls that join the header after it was built (the panel toggles, the subagent
// catalogue) would come last in the focus chain; Tab follows the order they are drawn in.
void SessionHeader::orderFocusChain()
{
    // The chain lists controls left to right as they are drawn: back, menu, catalogue, log,
    // toggles, then the two tabs.
    QList<QWidget *> chain{m_back, m_menuButton};
    if (m_catalog)
        chain << m_catalog;
    chain << m_logButton;
    for (QWidget *toggle : {m_terminalToggle.data(), m_toolsToggle.data()}) {
        // Only toggles that are still inside this header join the chain.
        if (toggle && isAncestorOf(toggle))
            chain << toggle;
    }
    chain << m_chatTab << m_trajectoryTab;
    // Links neighbours pairwise: a chain of back, menu, log, chat and trajectory makes four
    // setTabOrder calls.
    for (qsizetype i = 1; i < chain.size(); ++i)
        setTabOrder(chain[i - 1], chain[i]);
}

void SessionHeader::setSession(std::shared_ptr<SessionModel> session)
{
    // The same session pointer neither reconnects nor refreshes.
    if (session == m_session)
        return;
    disconnect(m_titleConnection);
    m_session = std::move(session);
    // A null session is accepted; refresh() then returns early and leaves the shown title as it
    // was.
    if (m_session)
        m_titleConnection = connect(m_session.get(), &SessionModel::titleChanged, this, &SessionHeader::refresh);
    refresh();
}

void SessionHeader::setSelectedSurface(ConversationSurface surface)
{
    // Each tab is selected exactly when its surface matches the argument.
    m_chatTab->setSelected(surface == ConversationSurface::chat);
    m_trajectoryTab->setSelected(surface == ConversationSurface::trajectory);
}

SurfaceTab *SessionHeader::tab(ConversationSurface surface) const
{
    // Any surface other than chat maps to the trajectory tab.
    return surface == ConversationSurface::chat ? m_chatTab : m_trajectoryTab;
}

// Priority: the selected subagent's label, then the session's own title, then the displayTitle of
// the directory summary with the same id, and finally the bare session id. A session without a
// title that the directory does not list shows its id.
QString SessionHeader::titleFor(const SessionDirectory &directory, const SessionSelection &selection,
                                const SessionModel &session)
{
    if (const auto &subagent = selection.selectedSubagent())
        return subagent->label;
    if (session.title())
        return *session.title();
    for (const SessionSummary &summary : directory.sessions()) {
        if (summary.sessionId == session.sessionId())
            return summary.displayTitle();
    }
    return session.sessionId();
}

QString SessionHeader::title() const
{
    return m_titleText;
}

void SessionHeader::refresh()
{
    // All three are needed to compute a title; with any missing the header keeps its current
    // state.
    if (!m_directory || !m_selection || !m_session)
        return;
    // The back button, which selects the parent session, shows only while a subagent is selected.
    m_back->setVisible(m_selection->selectedSubagent().has_value());
    m_titleText = titleFor(*m_directory, *m_selection, *m_session);
    // The shown text is isolated so a title in another script direction cannot reorder the text
    // around it; m_titleText keeps the plain title that title() returns.
    m_title->setText(text::bidiIsolated(m_titleText));
    // The subagent catalogue belongs to the shown session.
    if (m_catalogFor != m_session->sessionId()) {
        if (m_catalog) {
            // Hidden at once, but deleted later because refresh() may run inside a signal emitted
            // by the objects this catalogue watches.
            m_catalog->hide();
            m_catalog->deleteLater();
        }
        m_catalog = new SubagentCatalogView(m_directory, m_selection, m_session->sessionId(), this);
        m_catalogFor = m_session->sessionId();
        if (m_catalog)
            m_firstRow->insertWidget(m_firstRow->indexOf(m_logButton), m_catalog);
        // The new catalogue would otherwise be last in the Tab order.
        orderFocusChain();
    }
}

void SessionHeader::rebuildMenu()
{
    // Clearing deletes the actions the menu owns, so each rebuild starts with no stale
    // connections.
    m_menu->clear();
    QAction *exportAction = m_menu->addAction(QIcon(Icons::pixmap(u"square.and.arrow.down"_s, 16, Theme::primaryText(),
                                                                  devicePixelRatioF())),
                                              u"导出会话日志"_s);
    exportAction->setObjectName(u"session-export-action"_s);
    connect(exportAction, &QAction::triggered, this, &SessionHeader::exportSession);
    // Fork is offered only for the session itself; while a subagent is selected the menu holds
    // just the export action.
    if (m_selection && !m_selection->selectedSubagent()) {
        QAction *fork = m_menu->addAction(QIcon(Icons::pixmap(u"arrow.triangle.branch"_s, 16, Theme::primaryText(),
                                                              devicePixelRatioF())),
                                          u"Fork 此会话"_s);
        fork->setObjectName(u"session-fork-action"_s);
        connect(fork, &QAction::triggered, this, [this] {
            // Both are read when the action fires, so the fork uses the session shown at that
            // moment.
            if (m_directory && m_session)
                startStoreTask(m_directory->forkSession(m_session->sessionId()));
        });
    }
}

void SessionHeader::exportSession()
{
    // Without a session there is no id to export.
    if (!m_session)
        return;
    // m_alive converts to the weak_ptr the coroutine keeps, and the session id and export
    // directory are passed as copies.
    runExport(m_alive, QPointer<SessionHeader>(this), m_sessionActions, m_errors, m_session->sessionId(),
              m_exportDirectory);
}

void SessionHeader::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The canvas fill covers the whole header, then a 1 px hairline runs along its bottom edge.
    painter.fillRect(rect(), Theme::canvas());
    painter.fillRect(QRect(0, height() - 1, width(), 1), Theme::strongHairline());
}

} // namespace nbd
