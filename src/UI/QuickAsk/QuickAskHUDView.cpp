/*
 * Builds the Quick Ask card and keeps it in step with a QuickAskHUDModel. The constructor lays out
 * a header (symbol, growing question field, submit spinner, send button), a hairline and a body
 * (context preview or a no-context row, an error row, and a status line with an authorize button
 * and a key hint). It then connects the model's signals to the sync methods and runs each of them
 * once, so the widgets match the model before any signal arrives. Typing flows back through
 * setQuestion, guarded by m_syncingQuestion so the model's echo does not rewrite the field.
 * Submit, Escape and authorize only call the Actions callbacks, and send is enabled by canSubmit
 * whenever the question, the submitting flag or the context changes.
 */
#include "UI/QuickAsk/QuickAskHUDView.h"

#include "Store/QuickAskHUDModel.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/ComposerControls.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/Spinner.h"
#include "UI/Shared/Theme.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

constexpr int kMaxQuestionLines = 4;
// Multiplied by the context label's line spacing to cap its height, so a long context is cut off
// at three lines instead of making the card taller.
constexpr int kContextLines = 3;
// The widest stretch without a place to break a line that the context and error lines show.
constexpr int kContextStretch = 360;
// The same kind of cap for the error label: two line spacings of its 11-point font.
constexpr int kErrorLines = 2;

// The fixed texts go through the translation lookup, keyed by the Chinese text itself.
QString text(const char *source)
{
    // When no translation is installed, QCoreApplication::translate returns the source text
    // unchanged, so the Chinese text shows exactly as written.
    return QCoreApplication::translate("QuickAskHUDView", source);
}

QColor accent()
{
    // The single accent colour used for the header symbol's tint and the send button's fill; the
    // authorize button's style sheet repeats the same RGB values on its own, so a change here must
    // be made there too.
    return QColor::fromRgb(65, 118, 230);
}

// Plain-text format makes markup in model strings show literally instead of being read as rich
// text; the colour goes into the palette's WindowText role, which QLabel draws with.
QLabel *makeLabel(const QString &content, int size, const QColor &color, QWidget *parent,
                  QFont::Weight weight = QFont::Normal)
{
    auto *label = new QLabel(content, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Fonts::system(size, weight));
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
    return label;
}

// An icon and a text side by side, as one row.
QWidget *iconRow(const QString &symbol, QLabel *label, int spacing, QWidget *parent, IconView **icon = nullptr)
{
    // The label is reparented into the row, so callers may create it under any parent. The
    // optional out-parameter hands back the icon, which the error row tints and syncContext
    // re-symbols later.
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    auto *view = new IconView(symbol, 13, row);
    layout->addWidget(view, 0, Qt::AlignVCenter);
    label->setParent(row);
    layout->addWidget(label, 1, Qt::AlignVCenter);
    if (icon)
        *icon = view;
    return row;
}

} // namespace

QuickAskHUDView::QuickAskHUDView(QuickAskHUDModel *model, Actions actions, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_actions(std::move(actions))
{
    setObjectName(u"quick-ask-hud"_s);
    // A transparent background because paintEvent fills only the rounded card; the corners outside
    // it stay see-through.
    setAttribute(Qt::WA_TranslucentBackground);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Header: symbol, question, send.
    auto *header = new QWidget(this);
    // This minimum keeps a one-line header roomy; as the question grows toward its line limit, the
    // header can grow taller than this.
    header->setMinimumHeight(76);
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(18, 0, 18, 0);
    headerLayout->setSpacing(10);
    auto *symbol = new IconView(u"sparkle.magnifyingglass"_s, 17, header);
    symbol->setTint(accent());
    headerLayout->addWidget(symbol, 0, Qt::AlignVCenter);
    // The question grows from one line to four, then scrolls.
    m_question = new PromptEdit(18, {[](int lines) { return std::clamp(lines, 1, kMaxQuestionLines); }, 4}, header);
    m_question->setObjectName(u"quick-ask-question"_s);
    m_question->setPlaceholderText(text("快速询问 Nimbrel Deck"));
    m_question->setAccessibleName(text("快速询问 Nimbrel Deck"));
    headerLayout->addWidget(m_question, 1, Qt::AlignVCenter);
    m_submitSpinner = new Spinner(14, header);
    m_submitSpinner->setObjectName(u"quick-ask-submitting"_s);
    m_submitSpinner->setAccessibleName(text("正在发送"));
    headerLayout->addWidget(m_submitSpinner, 0, Qt::AlignVCenter);
    m_send = new RoundSymbolButton(30, 12, header);
    m_send->setObjectName(u"quick-ask-send"_s);
    m_send->setSymbol(u"arrow.up"_s);
    m_send->setFill(accent());
    m_send->setSymbolColor(QColor(Qt::white));
    // While canSubmit is false, send stays visible but faded. During a submission, syncSubmitting
    // hides it outright in favour of the spinner.
    m_send->setDisabledOpacity(0.4);
    m_send->setHelp(text("发送"));
    headerLayout->addWidget(m_send, 0, Qt::AlignVCenter);
    root->addWidget(header);

    auto *separator = new QWidget(this);
    separator->setObjectName(u"quick-ask-separator"_s);
    separator->setFixedHeight(1);
    separator->setAutoFillBackground(true);
    QPalette separatorPalette = separator->palette();
    separatorPalette.setColor(QPalette::Window, Theme::hairline());
    separator->setPalette(separatorPalette);
    root->addWidget(separator);

    // Body: context preview, then the error and the status line at the bottom.
    auto *body = new QWidget(this);
    auto *bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(18, 14, 18, 14);
    bodyLayout->setSpacing(10);

    m_contextTitle = makeLabel(QString(), 12, Theme::secondaryText(), body, QFont::Medium);
    m_contextTitle->setObjectName(u"quick-ask-context-source"_s);
    m_contextHeader = iconRow(u"doc.on.clipboard"_s, m_contextTitle, 6, body, &m_contextIcon);
    bodyLayout->addWidget(m_contextHeader);
    m_contextText = makeLabel(QString(), 12, Theme::secondaryText(), body);
    m_contextText->setObjectName(u"quick-ask-context-text"_s);
    m_contextText->setWordWrap(true);
    m_contextText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_contextText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The cap is fixed here from the label's current font, three times its line spacing.
    m_contextText->setMaximumHeight(kContextLines * m_contextText->fontMetrics().lineSpacing());
    // The Maximum vertical policy lets the label shrink below the cap for short text but never
    // grow past it.
    m_contextText->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    bodyLayout->addWidget(m_contextText);
    auto *noContextLabel = makeLabel(text("没有可用上下文，也可以直接输入问题"), 12, Theme::secondaryText(), body);
    m_noContext = iconRow(u"text.bubble"_s, noContextLabel, 6, body);
    m_noContext->setObjectName(u"quick-ask-no-context"_s);
    bodyLayout->addWidget(m_noContext);
    // The stretch pushes the error row and the status line to the bottom of the card, whatever
    // height the context takes.
    bodyLayout->addStretch(1);

    m_errorText = makeLabel(QString(), 11, Theme::systemRed(), body);
    m_errorText->setObjectName(u"quick-ask-error"_s);
    m_errorText->setWordWrap(true);
    m_errorText->setMaximumHeight(kErrorLines * m_errorText->fontMetrics().lineSpacing());
    IconView *errorIcon = nullptr;
    m_errorRow = iconRow(u"exclamationmark.triangle"_s, m_errorText, 6, body, &errorIcon);
    // errorIcon is always set here because its address was passed to iconRow, so it is never
    // dereferenced as null.
    errorIcon->setTint(Theme::systemRed());
    bodyLayout->addWidget(m_errorRow);

    auto *status = new QWidget(body);
    auto *statusLayout = new QHBoxLayout(status);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(6);
    m_statusSpinner = new Spinner(11, status);
    m_statusSpinner->setObjectName(u"quick-ask-capturing"_s);
    statusLayout->addWidget(m_statusSpinner, 0, Qt::AlignVCenter);
    m_statusIcon = new IconView(u"checkmark.circle"_s, 12, status);
    statusLayout->addWidget(m_statusIcon, 0, Qt::AlignVCenter);
    m_statusText = makeLabel(QString(), 11, Theme::secondaryText(), status);
    m_statusText->setObjectName(u"quick-ask-status"_s);
    statusLayout->addWidget(m_statusText, 0, Qt::AlignVCenter);
    m_authorize = new QPushButton(text("授权"), status);
    m_authorize->setObjectName(u"quick-ask-authorize"_s);
    m_authorize->setFlat(true);
    m_authorize->setCursor(Qt::PointingHandCursor);
    m_authorize->setFont(Fonts::system(11, QFont::Medium));
    // The style sheet removes the flat button's border and padding, so it reads as an inline link
    // in the status line.
    m_authorize->setStyleSheet(u"QPushButton { border: none; padding: 0; color: rgb(65, 118, 230); }"_s);
    statusLayout->addWidget(m_authorize, 0, Qt::AlignVCenter);
    // A fixed gap after the authorize button, then a stretch that pushes the key hint to the right
    // edge.
    statusLayout->addSpacing(8);
    statusLayout->addStretch(1);
    QLabel *hint = makeLabel(text("↩ 发送   Esc 关闭"), 11, Theme::tertiaryText(), status);
    hint->setObjectName(u"quick-ask-hint"_s);
    statusLayout->addWidget(hint, 0, Qt::AlignVCenter);
    bodyLayout->addWidget(status);
    root->addWidget(body, 1);

    // Actions members may be left empty, and call skips an empty std::function instead of throwing
    // bad_function_call.
    auto call = [](const std::function<void()> &action) {
        if (action)
            action();
    };
    // Enter in the field and the send button both reach onSubmit. The field's submitRequested is
    // not gated by canSubmit here, so the onSubmit handler must decide whether a submission can
    // go.
    connect(m_question, &PromptEdit::submitRequested, this, [this, call] { call(m_actions.onSubmit); });
    connect(m_send, &QAbstractButton::clicked, this, [this, call] { call(m_actions.onSubmit); });
    connect(m_authorize, &QPushButton::clicked, this, [this, call] { call(m_actions.onRequestAccessibility); });
    connect(m_question, &QPlainTextEdit::textChanged, this, [this] {
        // The flag makes this handler ignore the textChanged that syncQuestion's own setText
        // causes. Setting it around setQuestion also stops the model's questionChanged from
        // rewriting the field and moving the caret.
        if (m_syncingQuestion || !m_model)
            return;
        m_syncingQuestion = true;
        m_model->setQuestion(m_question->text());
        m_syncingQuestion = false;
    });

    // With no model nothing is connected. The sync calls below still leave send disabled (through
    // syncSubmitting), show the no-context row and hide the error row.
    if (m_model) {
        connect(m_model, &QuickAskHUDModel::questionChanged, this, &QuickAskHUDView::syncQuestion);
        connect(m_model, &QuickAskHUDModel::isSubmittingChanged, this, &QuickAskHUDView::syncSubmitting);
        // A context change touches three things: the preview, the status text (whose permission
        // message depends on whether a context exists) and send's enabled state, since
        // composePrompt takes the context.
        connect(m_model, &QuickAskHUDModel::contextChanged, this, [this] {
            syncContext();
            syncStatus();
            syncSubmitting();
        });
        connect(m_model, &QuickAskHUDModel::contextIssueChanged, this, &QuickAskHUDView::syncStatus);
        connect(m_model, &QuickAskHUDModel::isCapturingSelectionChanged, this, &QuickAskHUDView::syncStatus);
        connect(m_model, &QuickAskHUDModel::errorMessageChanged, this, &QuickAskHUDView::syncError);
        // Each new presentation ID puts focus back into the question, so the caret is ready
        // whenever the panel is presented again.
        connect(m_model, &QuickAskHUDModel::presentationIDChanged, this, &QuickAskHUDView::focusQuestion);
    }
    syncQuestion();
    syncContext();
    syncError();
    syncStatus();
    syncSubmitting();
}

bool QuickAskHUDView::canSubmit() const
{
    // Send requires a model, no submission in flight, and a question and context from which
    // QuickAskContextPolicy::composePrompt can build a prompt.
    return m_model && !m_model->isSubmitting()
           && QuickAskContextPolicy::composePrompt(m_model->question(), m_model->context()).has_value();
}

QString QuickAskHUDView::statusText() const
{
    return m_statusText->text();
}

void QuickAskHUDView::syncQuestion()
{
    if (!m_model)
        return;
    // Only a differing text is written, so a model value that already matches what was typed
    // leaves the caret alone. A write moves the caret to the end, and the flag keeps the
    // textChanged handler from sending it back.
    if (m_question->text() != m_model->question() && !m_syncingQuestion) {
        m_syncingQuestion = true;
        m_question->setText(m_model->question());
        m_question->moveCursor(QTextCursor::End);
        m_syncingQuestion = false;
    }
    // Re-evaluated on every question change, because composePrompt depends on the question.
    m_send->setEnabled(canSubmit());
}

void QuickAskHUDView::syncSubmitting()
{
    const bool submitting = m_model && m_model->isSubmitting();
    // While sending, the field is both read-only and disabled, and the spinner takes the send
    // button's place in the header.
    m_question->setReadOnly(submitting);
    m_question->setEnabled(!submitting);
    m_submitSpinner->setVisible(submitting);
    m_send->setVisible(!submitting);
    m_send->setEnabled(canSubmit());
    // When a submission ends while the card is shown, focus returns to the field so the user can
    // type again; the hasFocus check skips a redundant focus change.
    if (!submitting && isVisible() && !m_question->hasFocus())
        m_question->setFocus(Qt::OtherFocusReason);
}

void QuickAskHUDView::syncContext()
{
    // A missing model counts as no context: the no-context row shows and the method returns early.
    const std::optional<QuickAskResolvedContext> context = m_model ? m_model->context() : std::nullopt;
    m_contextHeader->setVisible(context.has_value());
    m_contextText->setVisible(context.has_value());
    m_noContext->setVisible(!context.has_value());
    if (!context)
        return;
    // Any source other than clipboard is shown as a system selection, with its own icon and title.
    const bool clipboard = context->source == QuickAskContextSource::clipboard;
    m_contextIcon->setSymbolName(clipboard ? u"doc.on.clipboard"_s : u"selection.pin.in.out"_s);
    m_contextTitle->setText(clipboard ? text("剪贴板上下文") : text("系统选中文本"));
    // Three lines show far less than a row's part, wrapped within the panel; all of the
    // context is sent.
    const QString shown = wrappableText(context->text, m_contextText->fontMetrics(), kContextStretch);
    m_contextText->setText(shown);
    // The accessible name is derived by spokenText from the same shown text, so assistive
    // technology gets the cut-down context the eye sees.
    m_contextText->setAccessibleName(spokenText(shown));
}

void QuickAskHUDView::syncError()
{
    const std::optional<QString> error = m_model ? m_model->errorMessage() : std::nullopt;
    // The label is rewritten even while the row is hidden, so no earlier message stays in its text
    // or its accessible name.
    m_errorRow->setVisible(error.has_value());
    const QString shown = wrappableText(error.value_or(QString()), m_errorText->fontMetrics(), kContextStretch);
    m_errorText->setText(shown);
    m_errorText->setAccessibleName(spokenText(shown));
}

void QuickAskHUDView::syncStatus()
{
    if (!m_model)
        return;
    const bool capturing = m_model->isCapturingSelection();
    m_statusSpinner->setVisible(capturing);
    m_statusIcon->setVisible(!capturing);
    // The authorize button is hidden first, and only the permission case turns it back on, so it
    // cannot linger after the issue changes.
    m_authorize->setVisible(false);
    // While capturing, the spinner replaces the icon and the issue is not looked at.
    if (capturing) {
        m_statusText->setText(text("正在读取选中文本"));
        return;
    }
    QString symbol = u"checkmark.circle"_s;
    QString status = text("已携带系统选中文本");
    // Without an issue, the checkmark and the default status text stand. The switch has no default
    // branch, so an enum value it does not list also keeps these defaults.
    if (const std::optional<QuickAskContextIssue> issue = m_model->contextIssue()) {
        switch (*issue) {
        case QuickAskContextIssue::accessibilityPermissionRequired:
            symbol = u"accessibility"_s;
            // The permission case has two texts, one for when a context still exists and one for
            // when none does; the authorize button shows in both.
            status = m_model->context() ? text("未授权，当前使用剪贴板") : text("需要辅助功能权限读取选中文本");
            m_authorize->setVisible(true);
            break;
        case QuickAskContextIssue::selectionUnavailable:
            symbol = u"doc.on.clipboard"_s;
            status = text("未检测到选中文本，当前使用剪贴板");
            break;
        case QuickAskContextIssue::selectionReadFailed:
            symbol = u"exclamationmark.triangle"_s;
            status = text("当前 App 不支持读取选区，已降级到剪贴板");
            break;
        case QuickAskContextIssue::selectionTimedOut:
            symbol = u"clock.badge.exclamationmark"_s;
            status = text("读取选区超时，已降级到剪贴板");
            break;
        case QuickAskContextIssue::noContext:
            symbol = u"info.circle"_s;
            status = text("未检测到选中文本或文本剪贴板");
            break;
        }
    }
    m_statusIcon->setSymbolName(symbol);
    m_statusText->setText(status);
}

void QuickAskHUDView::focusQuestion()
{
    m_question->setFocus(Qt::OtherFocusReason);
}

void QuickAskHUDView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel so the 1-pixel border sits on whole pixels and is drawn crisp instead
    // of being clipped at the widget's edge.
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    // Radius 8 matches the rounded mask QuickAskPanel sets on its window, so the card's border
    // follows the window's outline.
    path.addRoundedRect(card, 8, 8);
    painter.fillPath(path, Theme::raised());
    painter.setPen(QPen(Theme::strongHairline(), 1));
    painter.drawPath(path);
}

void QuickAskHUDView::keyPressEvent(QKeyEvent *event)
{
    // Escape is accepted here so it does not travel on to the parent; the dismissal itself goes
    // through onDismiss.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        if (m_actions.onDismiss)
            m_actions.onDismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

void QuickAskHUDView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Focus is set after the base show handling, so every show of the card, not only a new
    // presentation ID, puts the caret in the question.
    focusQuestion();
}

} // namespace nbd
