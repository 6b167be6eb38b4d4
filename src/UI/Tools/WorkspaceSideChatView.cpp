/*
 * A small side conversation built from a session model. sideMessages() is a pure function that
 * picks which bubbles to show from the transcript and the pending messages. The constructor puts
 * three pages in a stacked layout: creating, failed with a retry, and the chat itself.
 * setRuntime() records the runtime and calls bindSession(), which moves the signal connections to
 * the current session and rebuilds. syncState() picks the page, and syncCards() swaps the input
 * row for pending question and approval cards. Sending goes through SessionActions, and prompts
 * that were not taken come back into the input.
 */
#include "UI/Tools/WorkspaceSideChatView.h"

#include "Domain/Graphemes.h"
#include "Domain/Trimming.h"
#include "Session/SessionModel.h"
#include "Store/Interactions.h"
#include "Store/SessionActions.h"
#include "UI/Composer/PendingCardStack.h"
#include "UI/Shared/DeepDivingStatusView.h"
#include "UI/Shared/CardWidgets.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/Spinner.h"
#include "UI/Shared/Theme.h"
#include "UI/Shared/UnsentPrompt.h"
#include "UI/Tools/ToolChrome.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// One chat bubble: selectable plain text on a rounded fill.
class Bubble : public QLabel
{
public:
    Bubble(const SideMessage &message, QWidget *parent)
        : QLabel(message.text, parent)
        , m_user(message.role == SideMessage::Role::User)
    {
        // The message id in the object name gives each bubble a distinct name.
        setObjectName(u"workspace-side-chat-bubble-"_s + message.id);
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setFont(Fonts::callout());
        setContentsMargins(10, 8, 10, 8);
        setAccessibleName(message.text);
        setAccessibleDescription(m_user ? u"我"_s : u"助手"_s);
        // The Minimum vertical policy stops the wrapped text from being squeezed below its height.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    }

protected:
    // The fill is drawn first and the painter ended before QLabel paints, so the text sits on the
    // rounded shape and two painters never share the widget.
    void paintEvent(QPaintEvent *event) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_user ? Theme::bubble() : Theme::inset());
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
        painter.end();
        QLabel::paintEvent(event);
    }

private:
    bool m_user;
};

// A centred, wrapping plain-text label in the theme's secondary colour, used for the placeholder
// captions.
QLabel *secondaryLabel(const QString &text, QFont font, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::secondaryText());
    label->setPalette(palette);
    return label;
}

} // namespace

std::vector<SideMessage> WorkspaceSideChatView::sideMessages(const SessionModel &session)
{
    return sideMessages(session.items(), session.pendingMessages());
}

std::vector<SideMessage> WorkspaceSideChatView::sideMessages(const std::vector<TranscriptItem> &items,
                                                             const std::vector<PendingUserMessage> &pending)
{
    std::vector<SideMessage> out;
    // Only the last kTranscriptWindow items are scanned. For example, 35 items start at index 15,
    // and 12 items start at 0.
    const std::size_t first = items.size() > kTranscriptWindow ? items.size() - kTranscriptWindow : 0;
    for (std::size_t i = first; i < items.size(); ++i) {
        const TranscriptItem &item = items[i];
        if (const auto *user = std::get_if<UserMessageItem>(&item)) {
            // Only plain user messages with text become bubbles.
            if (user->isPlainUser() && !user->text.isEmpty())
                out.push_back(SideMessage{user->id, SideMessage::Role::User, user->text});
        } else if (const auto *turn = std::get_if<TurnItem>(&item)) {
            // An assistant bubble joins the text blocks of every step with newlines. A turn with
            // no text blocks gives no bubble.
            QStringList texts;
            for (const StepItem &step : turn->steps) {
                for (const BlockItem &block : step.blocks) {
                    if (block.kind == BlockKind::text)
                        texts << block.text;
                }
            }
            // Graphemes::prefix cuts by grapheme, so a long answer is never split inside a
            // character cluster.
            const QString joined = texts.join(u'\n');
            if (!joined.isEmpty())
                out.push_back(SideMessage{transcriptItemId(item), SideMessage::Role::Assistant,
                                          Graphemes::prefix(joined, kAnswerLimit)});
        }
    }
    // The last kPendingWindow pending messages follow the transcript. The "pending-" prefix keeps
    // their ids apart from transcript ids.
    const std::size_t firstPending = pending.size() > kPendingWindow ? pending.size() - kPendingWindow : 0;
    for (std::size_t i = firstPending; i < pending.size(); ++i)
        out.push_back(SideMessage{u"pending-"_s + pending[i].id, SideMessage::Role::User, pending[i].text});
    // Keeps the newest kBubbleLimit bubbles. For example, 18 transcript bubbles plus 5 pending
    // make 23, so the first 3 are erased.
    if (out.size() > kBubbleLimit)
        out.erase(out.begin(), out.end() - std::ptrdiff_t(kBubbleLimit));
    return out;
}

// m_bubbles starts without a parent; it is reparented when m_scroll->setWidget takes it.
// m_failedText is created later, inside the failed page.
WorkspaceSideChatView::WorkspaceSideChatView(Interactions *interactions, SessionActions *sessionActions,
                                             std::function<void()> onRetry, QWidget *parent)
    : QWidget(parent)
    , m_interactions(interactions)
    , m_sessionActions(sessionActions)
    , m_onRetry(std::move(onRetry))
    , m_states(new QStackedLayout(this))
    , m_loadingPage(new QWidget(this))
    , m_failedPage(new QWidget(this))
    , m_failedText(nullptr)
    , m_chatPage(new QWidget(this))
    , m_historyFailed(new QWidget(m_chatPage))
    , m_scroll(new QScrollArea(m_chatPage))
    , m_bubbles(new QWidget)
    , m_bubbleLayout(new QVBoxLayout(m_bubbles))
    , m_working(new DeepDivingStatusView(m_bubbles))
    , m_empty(new QWidget(m_chatPage))
    , m_inputRow(new QWidget(m_chatPage))
    , m_cardsArea(new PendingCardStack(interactions, QWIDGETSIZE_MAX, 8, m_chatPage))
    , m_input(new QPlainTextEdit(m_inputRow))
    , m_stop(new ChromeIconButton(
          u"stop.fill"_s, u"停止运行"_s, std::nullopt,
          [this] {
              // Stop cancels the runtime's session, not the bound one. Nothing happens when either
              // the actions or the session is missing.
              if (m_sessionActions && m_runtime.session)
                  m_sessionActions->cancelSession(m_runtime.session->sessionId());
          },
          m_inputRow))
    , m_send(new ChromeIconButton(
          u"arrow.up"_s, u"发送"_s, Theme::sendButton(), [this] { send(); }, m_inputRow))
{
    if (sessionActions)
        connect(sessionActions, &SessionActions::unsentPromptKept, this, [this](const QString &sessionId) {
            // Only the bound session's kept prompt is pulled back, so other sessions' prompts stay
            // where they are.
            if (m_boundSession && m_boundSession->sessionId() == sessionId)
                takeUnsentPrompt();
        });
    setObjectName(u"workspace-side-chat"_s);

    // Creating.
    m_loadingPage->setObjectName(u"workspace-side-chat-loading"_s);
    auto *loading = new QVBoxLayout(m_loadingPage);
    loading->setSpacing(10);
    loading->addStretch(1);
    auto *spinner = new Spinner(14, m_loadingPage);
    spinner->setAccessibleName(u"正在加载"_s);
    loading->addWidget(spinner, 0, Qt::AlignHCenter);
    loading->addWidget(secondaryLabel(u"正在创建新会话…"_s, Fonts::callout(), m_loadingPage));
    loading->addStretch(1);
    m_states->addWidget(m_loadingPage);

    // Failed.
    m_failedPage->setObjectName(u"workspace-side-chat-failed"_s);
    auto *failed = new QVBoxLayout(m_failedPage);
    failed->setSpacing(12);
    failed->addStretch(1);
    failed->addWidget(new IconView(u"exclamationmark.bubble"_s, 22, m_failedPage), 0, Qt::AlignHCenter);
    m_failedText = new QLabel(m_failedPage);
    m_failedText->setObjectName(u"workspace-side-chat-error"_s);
    m_failedText->setTextFormat(Qt::PlainText);
    m_failedText->setFont(Fonts::system(12, QFont::Medium));
    m_failedText->setAlignment(Qt::AlignCenter);
    m_failedText->setWordWrap(true);
    failed->addWidget(m_failedText);
    auto *retry = new QPushButton(u"重试"_s, m_failedPage);
    retry->setObjectName(u"workspace-side-chat-retry"_s);
    connect(retry, &QPushButton::clicked, this, [this] {
        if (m_onRetry)
            m_onRetry();
    });
    failed->addWidget(retry, 0, Qt::AlignHCenter);
    failed->addStretch(1);
    m_states->addWidget(m_failedPage);

    // Chat.
    auto *chat = new QVBoxLayout(m_chatPage);
    chat->setContentsMargins(0, 0, 0, 0);
    chat->setSpacing(0);
    m_scroll->setObjectName(u"workspace-side-chat-list"_s);
    m_scroll->setAccessibleName(u"侧边聊天消息"_s);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setStyleSheet(u"QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"_s);
    m_bubbleLayout->setContentsMargins(12, 12, 12, 12);
    m_bubbleLayout->setSpacing(12);
    m_scroll->setWidget(m_bubbles);
    auto *listArea = new QWidget(m_chatPage);
    auto *listStack = new QStackedLayout(listArea);
    // With StackAll, the empty placeholder and the list both stay shown. The placeholder ignores
    // the mouse, so the list underneath still gets clicks and scrolling.
    listStack->setStackingMode(QStackedLayout::StackAll);
    m_empty->setObjectName(u"workspace-side-chat-empty"_s);
    m_empty->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *empty = new QVBoxLayout(m_empty);
    empty->setSpacing(8);
    empty->addStretch(1);
    auto *emptyIcon = new IconView(u"bubble.left.and.bubble.right"_s, 22, m_empty);
    emptyIcon->setTint(QColor(65, 118, 230));
    empty->addWidget(emptyIcon, 0, Qt::AlignHCenter);
    empty->addWidget(secondaryLabel(u"新聊天"_s, Fonts::system(13, QFont::Medium), m_empty));
    empty->addStretch(1);
    listStack->addWidget(m_empty);
    listStack->addWidget(m_scroll);
    m_historyFailed->setObjectName(u"history-failed"_s);
    auto *historyFailed = new QHBoxLayout(m_historyFailed);
    historyFailed->setContentsMargins(12, 8, 12, 8);
    historyFailed->setSpacing(10);
    auto *failedWords = new QLabel(historyFailedText(), m_historyFailed);
    failedWords->setObjectName(u"history-failed-text"_s);
    failedWords->setWordWrap(true);
    failedWords->setFont(Fonts::caption());
    QPalette red = failedWords->palette();
    red.setColor(QPalette::WindowText, Theme::systemRed());
    failedWords->setPalette(red);
    historyFailed->addWidget(failedWords, 1);
    auto *retryHistory = new QPushButton(u"重试"_s, m_historyFailed);
    retryHistory->setObjectName(u"history-retry"_s);
    retryHistory->setAccessibleName(u"重新读取会话记录"_s);
    retryHistory->setCursor(Qt::PointingHandCursor);
    connect(retryHistory, &QPushButton::clicked, this, [this] {
        // Needs both a callback set through setHistoryRetry and a bound session whose id it can
        // pass.
        if (m_retryHistory && m_boundSession)
            m_retryHistory(m_boundSession->sessionId());
    });
    historyFailed->addWidget(retryHistory, 0, Qt::AlignVCenter);
    m_historyFailed->hide();
    chat->addWidget(m_historyFailed);
    chat->addWidget(listArea, 1);
    chat->addWidget(new ThemeRule(&Theme::hairline, m_chatPage));

    // The host's questions and approvals for this session, in the input row's place.
    m_cardsArea->setObjectName(u"workspace-side-chat-cards"_s);
    // As tall as the cards, up to 420; beyond that the cards scroll.
    m_cardsArea->setStackHeightLimit(kCardsMaxHeight);
    m_cardsArea->hide();
    chat->addWidget(m_cardsArea);

    auto *inputRow = new QHBoxLayout(m_inputRow);
    inputRow->setContentsMargins(10, 10, 10, 10);
    inputRow->setSpacing(8);
    m_input->setObjectName(u"workspace-side-chat-input"_s);
    m_input->setAccessibleName(u"向侧边会话提问"_s);
    m_input->setPlaceholderText(u"向侧边会话提问"_s);
    m_input->setFrameShape(QFrame::NoFrame);
    m_input->setFont(Fonts::callout());
    // Tab moves focus instead of typing a tab, which matches the keyboard order of the rest of the
    // panel.
    m_input->setTabChangesFocus(true);
    m_input->setStyleSheet(u"QPlainTextEdit { background: transparent; }"_s);
    m_input->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The filter on the input is what turns Enter into send().
    m_input->installEventFilter(this);
    inputRow->addWidget(m_input, 1);
    m_stop->setObjectName(u"workspace-side-chat-stop"_s);
    inputRow->addWidget(m_stop, 0, Qt::AlignBottom);
    m_send->setObjectName(u"workspace-side-chat-send"_s);
    inputRow->addWidget(m_send, 0, Qt::AlignBottom);
    chat->addWidget(m_inputRow);
    m_states->addWidget(m_chatPage);

    connect(m_input, &QPlainTextEdit::textChanged, this, &WorkspaceSideChatView::syncInput);
    if (interactions) {
        connect(interactions, &Interactions::pendingQuestionsChanged, this, &WorkspaceSideChatView::syncState);
        connect(interactions, &Interactions::pendingApprovalsChanged, this, &WorkspaceSideChatView::syncState);
    }
    // At construction the runtime has no session, so syncState() shows the creating or the failed
    // page until setRuntime arrives.
    syncInput();
    syncState();
}

void WorkspaceSideChatView::setRuntime(const WorkspaceSideChatRuntime &runtime)
{
    // Returns early only when the runtime is equal and the bound session already matches it, so a
    // session that was never bound still gets bound.
    if (runtime == m_runtime && m_boundSession == runtime.session)
        return;
    m_runtime = runtime;
    bindSession();
    syncState();
}

void WorkspaceSideChatView::bindSession()
{
    // A repeated bind of the same session keeps its connections and the user's scroll position.
    if (m_boundSession == m_runtime.session)
        return;
    // The old session's connections are cut first, so its signals can no longer rebuild this view.
    for (const auto &connection : std::as_const(m_sessionConnections))
        disconnect(connection);
    m_sessionConnections.clear();
    m_boundSession = m_runtime.session;
    if (SessionModel *session = m_boundSession.get()) {
        m_sessionConnections << connect(session, &SessionModel::transcriptRevisionChanged, this, [this] {
            // A reader who scrolled back keeps the place: a reload after a reconnect, or an
            // answer coming in, moves only a view that was at the end.
            const QScrollBar *bar = m_scroll->verticalScrollBar();
            // Within 4 pixels of the maximum counts as the end, which allows for rounding in the
            // scroll position.
            const bool atEnd = bar->value() >= bar->maximum() - 4;
            rebuildBubbles();
            if (atEnd)
                scrollToBottom();
        });
        m_sessionConnections << connect(session, &SessionModel::historyLoadFailedChanged, this,
                                        [this] { syncHistoryFailed(); });
        // A pending message is the user's own send, so the list always jumps to it.
        m_sessionConnections << connect(session, &SessionModel::pendingMessagesChanged, this, [this] {
            rebuildBubbles();
            scrollToBottom();
        });
        // Running state toggles the working indicator and the empty placeholder, which need a
        // rebuild, and the stop button, which syncInput() handles.
        m_sessionConnections << connect(session, &SessionModel::runningChanged, this, [this] {
            rebuildBubbles();
            syncInput();
        });
    }
    // A new session, or none, always gets fresh bubbles, a view at the end, its history banner and
    // any prompt it kept.
    rebuildBubbles();
    scrollToBottom();
    syncHistoryFailed();
    takeUnsentPrompt();
}

void WorkspaceSideChatView::syncHistoryFailed()
{
    m_historyFailed->setVisible(m_boundSession && m_boundSession->historyLoadFailed());
}

void WorkspaceSideChatView::takeUnsentPrompt()
{
    if (!m_boundSession || !m_sessionActions)
        return;
    giveBackInto(m_input, m_sessionActions->takeUnsentPrompts(m_boundSession->sessionId()));
}

void WorkspaceSideChatView::rebuildBubbles()
{
    // Bubbles sit inside per-message row layouts, so each row's widgets are deleted one by one.
    // m_working is taken out but not deleted, because it is added again below. Stretch items have
    // no widget and are only freed.
    while (QLayoutItem *item = m_bubbleLayout->takeAt(0)) {
        if (QWidget *w = item->widget(); w && w != m_working)
            delete w;
        else if (QLayout *row = item->layout()) {
            while (QLayoutItem *inner = row->takeAt(0)) {
                delete inner->widget();
                delete inner;
            }
        }
        delete item;
    }
    const SessionModel *session = m_boundSession.get();
    const std::vector<SideMessage> messages = session ? sideMessages(*session) : std::vector<SideMessage>{};
    for (const SideMessage &message : messages) {
        auto *row = new QHBoxLayout;
        row->setSpacing(0);
        auto *bubble = new Bubble(message, m_bubbles);
        // User bubbles lean right and assistant bubbles left. The 24-pixel gap on the far side
        // keeps a full-width bubble off that edge.
        if (message.role == SideMessage::Role::User) {
            row->addSpacing(24);
            row->addStretch(1);
            row->addWidget(bubble, 0);
        } else {
            row->addWidget(bubble, 0);
            row->addStretch(1);
            row->addSpacing(24);
        }
        m_bubbleLayout->addLayout(row);
    }
    const bool running = session && session->running();
    m_working->setVisible(running);
    // The working indicator comes after the last bubble, and the final stretch keeps the content
    // pinned to the top.
    m_bubbleLayout->addWidget(m_working, 0, Qt::AlignLeft);
    m_bubbleLayout->addStretch(1);
    // The placeholder shows only for a session with no bubbles that is not running; a view with no
    // session also counts as empty.
    m_empty->setVisible(messages.empty() && !running);
    m_empty->setProperty("sessionId", session ? session->sessionId() : QString());
}

void WorkspaceSideChatView::scrollToBottom()
{
    // After the new rows have been laid out.
    QTimer::singleShot(0, this, [this] {
        QScrollBar *bar = m_scroll->verticalScrollBar();
        bar->setValue(bar->maximum());
    });
}

void WorkspaceSideChatView::syncInput()
{
    // A field holding only spaces or newlines counts as blank, so send stays disabled.
    const bool blank = text::trimWhitespaceAndNewlines(m_input->toPlainText()).isEmpty();
    m_send->setEnabled(!blank);
    m_stop->setVisible(m_boundSession && m_boundSession->running());
    // One to five lines, then the field scrolls.
    const QFontMetrics fm(m_input->font());
    // For a QPlainTextEdit the document height is a line count, not pixels. For example, 7 lines
    // clamp to 5 and an empty field to 1.
    const int lines = std::clamp(int(m_input->document()->size().height()), 1, 5);
    // For example, with a 17-pixel line spacing and a 4-pixel document margin, 3 lines give 51 + 8
    // + 2 = 61 pixels.
    m_input->setFixedHeight(lines * fm.lineSpacing() + 2 * int(m_input->document()->documentMargin()) + 2);
}

void WorkspaceSideChatView::syncState()
{
    // Without a session, the runtime's error text is set even while loading, so the failed page is
    // ready if loading stops; a missing error falls back to the generic text.
    if (!m_runtime.session) {
        m_failedText->setText(m_runtime.creationError.value_or(u"无法创建侧边会话"_s));
        m_states->setCurrentWidget(m_runtime.loading ? m_loadingPage : m_failedPage);
        return;
    }
    // While any card is waiting, the cards take the input row's place, so nothing can be typed
    // until they are answered.
    const bool waiting = syncCards();
    m_inputRow->setVisible(!waiting);
    m_states->setCurrentWidget(m_chatPage);
    syncInput();
}

bool WorkspaceSideChatView::syncCards()
{
    // An empty id when there is no session means the stack is given no session's cards.
    m_cardsArea->setSessionId(m_runtime.session ? m_runtime.session->sessionId() : QString());
    m_cardsArea->sync();
    const bool waiting = m_cardsArea->waitingCount() > 0;
    m_cardsArea->setVisible(waiting);
    return waiting;
}

void WorkspaceSideChatView::send()
{
    const QString typed = m_input->toPlainText();
    // The trimmed text is what gets sent, while the untrimmed text is kept to hand on with the
    // send's result.
    const QString trimmed = text::trimWhitespaceAndNewlines(typed).toString();
    if (trimmed.isEmpty())
        return;
    m_input->clear();
    if (!m_sessionActions || !m_runtime.session)
        return;
    const QString sessionId = m_runtime.session->sessionId();
    // The send result, the actions, the session id and the text as typed all go to
    // keepUnsentPrompt.
    keepUnsentPrompt(m_sessionActions->sendPrompt(trimmed, sessionId), m_sessionActions, sessionId, typed);
}

bool WorkspaceSideChatView::eventFilter(QObject *watched, QEvent *event)
{
    // Enter sends; Shift+Enter starts a new line.
    if (watched == m_input && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Return and keypad Enter both send. Returning true consumes the key, so no newline is
        // inserted; with Shift the key falls through to the editor.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
            send();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void WorkspaceSideChatView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // A plain QWidget paints no background, so the canvas colour is filled here.
    painter.fillRect(rect(), Theme::canvas());
}

} // namespace nbd
