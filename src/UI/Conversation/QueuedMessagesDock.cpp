/*
 * Shows the session's queued user messages and lets each one be edited, removed or steered into
 * the running turn. rebuild throws away and recreates the whole body from the session's current
 * queue whenever the queue changes, the running state changes, the list is folded, or an edit
 * starts, is cancelled or is saved. What must survive a rebuild lives only in m_collapsed,
 * m_editingId and m_draft. A single message gets a plain row; two or more get a count header and a
 * collapsible, paged scroll list with a capped height. Editing swaps a row for a PromptEdit; save
 * sends the trimmed draft through SessionActions asynchronously and, if the host does not take it,
 * puts the draft back in the editor or hands it to the session's composer.
 */
#include "UI/Conversation/QueuedMessagesDock.h"

#include "UI/Shared/PromptEdit.h"

#include "Domain/Trimming.h"
#include "Session/SessionModel.h"
#include "Store/SessionActions.h"
#include "UI/Conversation/RowHeaderButton.h"
#include "UI/Conversation/TextLabels.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/PagedColumn.h"
#include "UI/Shared/PromptEdit.h"
#include "UI/Shared/Theme.h"

#include <QApplication>
#include <QCoroTask>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QTextBlock>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// Cap on the list's height in pixels; past it the list scrolls vertically.
constexpr int kMaxListHeight = 180;

// The flag is inverted into setEnabled; the steer button passes true when the session is not
// running.
SymbolButton *queueButton(const QString &symbol, const QString &help, bool disabled, QWidget *parent)
{
    auto *button = new SymbolButton(symbol, help, QSize(26, 26), 12, parent);
    button->setEnabled(!disabled);
    return button;
}

// The fixed width keeps the text column aligned whether the icon is a tray or a pencil.
IconView *leadIcon(const QString &symbol)
{
    auto *icon = new IconView(symbol, 11);
    icon->setTint(Theme::tertiaryText());
    icon->setFixedWidth(14);
    return icon;
}

// Rows of the list made at once, and added at each "显示更多".
constexpr qsizetype kRowsPerPage = 30;

// A label cut after two lines.
class TwoLineLabel : public QLabel
{
public:
    using QLabel::QLabel;
    // Caps the height at two line spacings however long the message: with a 16-pixel line spacing,
    // a label that wants 80 pixels gets 32.
    int heightForWidth(int width) const override
    {
        return std::min(QLabel::heightForWidth(width), 2 * fontMetrics().lineSpacing());
    }
};

} // namespace

QueuedMessagesDock::QueuedMessagesDock(SessionActions *sessionActions, std::shared_ptr<SessionModel> session,
                                       QWidget *parent)
    : QWidget(parent)
    , m_sessionActions(sessionActions)
    , m_session(std::move(session))
    , m_column(new QVBoxLayout(this))
{
    setObjectName(u"queued-messages-dock"_s);
    setMaximumWidth(780);
    m_column->setContentsMargins(16, 0, 16, 0);
    m_column->setSpacing(0);
    if (m_session) {
        // m_count starts from the current queue so that the first queueChanged can tell a queue
        // that was already filled from one that has just filled.
        m_count = qsizetype(m_session->queuedMessages().size());
        m_connections << connect(m_session.get(), &SessionModel::pendingMessagesChanged, this,
                                 &QueuedMessagesDock::queueChanged);
        // A change in the running state rebuilds the rows because each steer button's enabled
        // state and tooltip depend on it.
        m_connections << connect(m_session.get(), &SessionModel::runningChanged, this, &QueuedMessagesDock::rebuild);
    }
    rebuild();
}

QueuedMessagesDock::~QueuedMessagesDock()
{
    // The session model is held through a shared_ptr and can outlive this widget, so the links to
    // its signals are broken here.
    for (const auto &c : m_connections)
        disconnect(c);
}

QString QueuedMessagesDock::trimmedDraft() const
{
    return text::trimWhitespaceAndNewlines(m_draft).toString();
}

QString QueuedMessagesDock::headerText(qsizetype count)
{
    return QString::number(count) + u" 条排队消息"_s;
}

void QueuedMessagesDock::queueChanged()
{
    // An emptied queue resets folding, the edit and the draft; a queue going from 0 to 3 starts
    // folded, while going from 3 to 4 keeps the user's choice.
    const qsizetype count = m_session ? qsizetype(m_session->queuedMessages().size()) : 0;
    const qsizetype old = m_count;
    m_count = count;
    if (count == 0) {
        m_collapsed = true;
        m_editingId.reset();
        m_draft.clear();
    } else if (old == 0) {
        m_collapsed = true;
    }
    rebuild();
}

void QueuedMessagesDock::save(const QString &messageId)
{
    // A blank draft leaves the editor open and sends nothing.
    const QString text = trimmedDraft();
    if (text.isEmpty())
        return;
    // The editor closes and the row goes back to the queued text before the request is sent; the
    // new text appears once the host reports the queue.
    m_editingId.reset();
    rebuild();
    if (!m_sessionActions || !m_session)
        return;
    // The words the edit failed with stay the user's: back in the editor while the dock still
    // shows the message, and given to the composer of the session otherwise (the host took the
    // message up meanwhile, or the user went to another session).
    const QPointer<QueuedMessagesDock> dock(this);
    // QPointers let the callback tell whether the dock or the actions object has gone; the session
    // id and the draft are copied because m_session and m_draft may have changed by the time the
    // callback runs.
    const QPointer<SessionActions> actions(m_sessionActions);
    const QString sessionId = m_session->sessionId();
    const QString draft = m_draft;
    // The callback is tied to SessionActions rather than to the dock, so the dock's destruction
    // does not stop the draft from reaching keepUnsentPrompt.
    QCoro::connect(m_sessionActions->editQueuedMessage(messageId, text), m_sessionActions.data(),
                   [dock, actions, sessionId, messageId, draft](bool taken) {
                       // Once the host has taken the edit there is nothing to keep; otherwise the
                       // dock reopens the draft if it still lists the message, and failing that
                       // the draft goes to the session's composer.
                       if (taken || (dock && dock->keepFailedEdit(messageId, draft)))
                           return;
                       if (actions)
                           actions->keepUnsentPrompt(sessionId, draft);
                   });
}

bool QueuedMessagesDock::keepFailedEdit(const QString &messageId, const QString &draft)
{
    // With no session, or with an edit already open, nothing changes: the result is true only when
    // the open edit is this same message, so the user's newer words win and the failed draft is
    // dropped.
    if (!m_session || m_editingId)
        return m_editingId == messageId; // the user edits it again: their words stand
    const std::vector<PendingUserMessage> messages = m_session->queuedMessages();
    // A message the host has already taken out of the queue gets false, and its draft goes to the
    // composer instead.
    if (std::none_of(messages.begin(), messages.end(), [&](const PendingUserMessage &m) { return m.id == messageId; }))
        return false;
    m_editingId = messageId;
    m_draft = draft;
    // Rebuilt, the row held the keyboard if it had it: the editor takes it back, but never from
    // a field the user went on typing in meanwhile.
    const QWidget *focus = QApplication::focusWidget();
    // Having no focus widget at all also counts as the dock holding the keyboard, so the editor
    // takes focus then.
    const bool hadKeyboard = !focus || focus == this || isAncestorOf(focus);
    rebuild();
    if (m_editor) {
        m_editor->moveCursor(QTextCursor::End);
        if (hadKeyboard)
            m_editor->setFocus();
    }
    return true;
}

void QueuedMessagesDock::startEditing(const PendingUserMessage &message)
{
    // Starting an edit replaces any draft of another message with this message's queued text.
    m_editingId = message.id;
    m_draft = message.text;
    rebuild();
    if (m_editor) {
        m_editor->setFocus();
        m_editor->moveCursor(QTextCursor::End);
    }
}

void QueuedMessagesDock::rebuild()
{
    // The old body is hidden at once but deleted later, because a rebuild can start inside a click
    // handler of one of its own buttons; the editor and save-button pointers belong to that body
    // and are cleared with it.
    if (m_body) {
        m_body->hide();
        m_body->deleteLater();
    }
    m_editor = nullptr;
    m_saveButton = nullptr;
    m_body = new QWidget(this);
    auto *stack = new QVBoxLayout(m_body);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    const std::vector<PendingUserMessage> messages =
        m_session ? m_session->queuedMessages() : std::vector<PendingUserMessage>();
    const qsizetype count = qsizetype(messages.size());

    // The header with count and fold toggle exists only for two or more messages.
    if (count >= 2) {
        auto *header = new RowHeaderButton(m_body);
        header->setObjectName(u"queued-messages-header"_s);
        header->setFixedHeight(28);
        header->row()->setContentsMargins(2, 0, 2, 0);
        header->row()->setSpacing(8);
        auto *tray = new IconView(u"tray.full"_s, 11);
        tray->setTint(Theme::secondaryText());
        header->addPassive(tray);
        header->addPassive(
            TextLabels::make(headerText(count), Fonts::system(12), Theme::secondaryText(), TextLabels::NoOption));
        header->row()->addStretch(1);
        auto *chevron = new IconView(m_collapsed ? u"chevron.up"_s : u"chevron.down"_s, 9);
        chevron->setObjectName(u"queued-messages-chevron"_s);
        chevron->setTint(Theme::secondaryText());
        header->addPassive(chevron);
        const QString help = m_collapsed ? u"展开排队消息"_s : u"收起排队消息"_s;
        header->setToolTip(help);
        header->setAccessibleName(headerText(count));
        header->setAccessibleDescription(help);
        header->setDisclosure(true, !m_collapsed);
        connect(header, &QAbstractButton::clicked, this, [this] {
            m_collapsed = !m_collapsed;
            rebuild();
        });
        stack->addWidget(header);
    }

    // One message is always shown; a longer list is shown when unfolded or while an edit is open,
    // so an edited row is never hidden by folding: 3 messages, folded, one being edited, still
    // shows the list.
    const bool listShown = count == 1 || !m_collapsed || m_editingId.has_value();
    if (count == 1) {
        stack->addWidget(queueRow(messages.front(), true));
    } else if (count >= 2 && listShown) {
        auto *scroll = new QScrollArea(m_body);
        scroll->setObjectName(u"queued-messages-list"_s);
        scroll->setAccessibleName(u"排队消息"_s);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        // Rows wrap their text, so only vertical scrolling is allowed.
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->viewport()->setAutoFillBackground(false);
        auto *list = new QWidget;
        list->setAutoFillBackground(false);
        auto *rows = new QVBoxLayout(list);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
        // Rows come a page at a time from the queue as it was when the dock was rebuilt (every
        // change to the queue rebuilds it).
        auto *paged = new PagedColumn(
            count, kRowsPerPage,
            [this, messages](qsizetype index, QWidget *owner) -> QWidget * {
                // The lambda holds its own copy of the message list, so pages built later read the
                // same snapshot; each row is reparented to the column that asked for it.
                QWidget *row = queueRow(messages[size_t(index)], false);
                row->setParent(owner);
                return row;
            },
            list);
        paged->rows()->setSpacing(2);
        // The message being edited is always among the rows made.
        if (m_editingId) {
            const auto editing = std::find_if(messages.begin(), messages.end(),
                                              [this](const PendingUserMessage &m) { return m.id == *m_editingId; });
            // Adds pages until the edited message's index is below shown(); at 30 rows per page,
            // index 45 needs one showMore after the first page. An id missing from the snapshot
            // adds none.
            while (editing != messages.end() && paged->shown() <= qsizetype(editing - messages.begin()))
                paged->showMore();
        }
        rows->addWidget(paged);
        scroll->setWidget(list);
        // The list gets its natural height up to 180 pixels.
        const int natural = list->sizeHint().height();
        scroll->setFixedHeight(std::min(natural, kMaxListHeight));
        stack->addWidget(scroll);
    }
    m_column->addWidget(m_body);
    m_body->show();
    // An empty queue hides the whole dock.
    setVisible(count > 0);
    updateGeometry();
}

// Builds either a read-only row or, for the message under edit, an editor row; the editor row also
// sets m_editor and m_saveButton, which the rest of the class reaches through after rebuild.
QWidget *QueuedMessagesDock::queueRow(const PendingUserMessage &message, bool showsLeadIcon)
{
    auto *row = new QWidget;
    row->setObjectName(u"queued-message"_s);
    row->setProperty("messageId", message.id);
    auto *line = new QHBoxLayout(row);
    line->setSpacing(8);
    const bool editing = m_editingId && *m_editingId == message.id;
    if (!editing) {
        line->setContentsMargins(2, 0, 2, 0);
        row->setMinimumHeight(34);
        if (showsLeadIcon)
            line->addWidget(leadIcon(u"tray.full"_s));
        auto *text = new TwoLineLabel;
        text->setTextFormat(Qt::PlainText);
        // Two lines show: the rest of a long message is never laid out.
        text->setText(rowText(message.text));
        text->setWordWrap(true);
        text->setFont(Fonts::system(12));
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        TextLabels::setColor(text, Theme::secondaryText());
        text->setObjectName(u"queued-message-text"_s);
        text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        line->addWidget(text, 1);
        auto *edit = queueButton(u"pencil"_s, u"编辑等待消息"_s, false, row);
        edit->setObjectName(u"queued-edit"_s);
        auto *remove = queueButton(u"trash"_s, u"移除等待消息"_s, false, row);
        remove->setObjectName(u"queued-remove"_s);
        // Steering is possible only in a running session; otherwise the button is disabled and its
        // help text says why.
        const bool running = m_session && m_session->running();
        auto *steer =
            queueButton(u"arrow.turn.up.right"_s, running ? u"插话发送"_s : u"仅运行中可插话发送"_s, !running, row);
        steer->setObjectName(u"queued-steer"_s);
        line->addWidget(edit);
        line->addWidget(remove);
        line->addWidget(steer);
        // The message is captured by value, because the row can outlive the snapshot it was made
        // from.
        connect(edit, &QAbstractButton::clicked, this, [this, message] { startEditing(message); });
        const QString id = message.id;
        connect(remove, &QAbstractButton::clicked, this, [this, id] {
            if (m_sessionActions)
                m_sessionActions->removeQueuedMessage(id);
        });
        connect(steer, &QAbstractButton::clicked, this, [this, id] {
            if (m_sessionActions)
                m_sessionActions->steerQueuedMessage(id);
        });
        return row;
    }

    line->setContentsMargins(2, 7, 2, 7);
    if (showsLeadIcon)
        line->addWidget(leadIcon(u"pencil"_s));
    // The prompt field's own editor: a long line is held in pieces, so that neither opening
    // the draft nor a key typed in it lays out all of a line of hundreds of thousands of units.
    const int lineHeight = QFontMetrics(Fonts::system(12)).lineSpacing();
    // The lambda keeps the editor between 1 and 4 lines: a draft wrapping to 7 lines gets 4, and
    // an empty one gets 1.
    m_editor = new PromptEdit(12, {[](int lines) { return std::clamp(lines, 1, 4); }, 2, lineHeight + 2}, row);
    m_editor->setObjectName(u"queued-edit-field"_s);
    m_editor->setPlaceholderText(u"编辑等待消息"_s);
    m_editor->setAccessibleName(u"编辑等待消息"_s);
    // The editor is filled from m_draft, so text typed before a rebuild survives it.
    m_editor->setText(m_draft);
    // Submitting from the keyboard saves the message currently under edit, the same as the save
    // button.
    connect(m_editor, &PromptEdit::submitRequested, this, [this] {
        if (m_editingId)
            save(*m_editingId);
    });
    line->addWidget(m_editor, 1);
    auto *cancel = queueButton(u"xmark"_s, u"取消编辑"_s, false, row);
    cancel->setObjectName(u"queued-cancel-edit"_s);
    // Save starts disabled when the draft is blank after trimming.
    m_saveButton = queueButton(u"checkmark"_s, u"保存修改"_s, trimmedDraft().isEmpty(), row);
    m_saveButton->setObjectName(u"queued-save-edit"_s);
    line->addWidget(cancel);
    line->addWidget(m_saveButton);
    connect(cancel, &QAbstractButton::clicked, this, [this] {
        // m_draft is left as it is; the next startEditing replaces it.
        m_editingId.reset();
        rebuild();
    });
    const QString id = message.id;
    connect(m_saveButton, &QAbstractButton::clicked, this, [this, id] { save(id); });
    // Each change copies the editor text into m_draft so it survives rebuilds, and enables save
    // only while the trimmed draft is non-empty.
    connect(m_editor, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_editor)
            return;
        m_draft = m_editor->text();
        if (m_saveButton)
            m_saveButton->setEnabled(!trimmedDraft().isEmpty());
    });
    return row;
}

} // namespace nbd
