/*
 * Builds the composer card and keeps it in step with one shared SessionModel. The card holds the
 * prompt field, the run-mode menu, the permission menu or subagent chip, the model picker and the
 * send/stop button. The session's signals are wired through connectSession(), which drops the
 * previous session's connections, and each refresh method redraws one control from the session,
 * the selection and the PermissionSwitch. Menus are rebuilt from scratch each time they are about
 * to show, so they read the state of that moment. Writes go out through SessionActions. The
 * full-access dialog is opened and closed by syncConfirmation() whenever the PermissionSwitch
 * reports a change.
 */
#include "UI/Composer/ComposerView.h"

#include "Domain/BidiIsolate.h"
#include "Session/SessionModel.h"
#include "Store/SessionActions.h"
#include "Store/SessionSelection.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/ComposerControls.h"
#include "UI/Composer/ComposerLogic.h"
#include "UI/Composer/PermissionSwitch.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/MenuText.h"
#include "UI/Shared/PlainToolTip.h"
#include "UI/Shared/SoftShadow.h"
#include "UI/Shared/Theme.h"
#include "UI/Shared/UnsentPrompt.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

constexpr int kCardRadius = 22;
constexpr int kCardMaxWidth = 780;
// Height kept free below the drawn card for its shadow: paintEvent takes it off the card's
// rectangle, and the card layout uses it as its bottom margin so the row stays above the shadow.
constexpr int kShadowRoom = 10;
constexpr int kFieldTopPadding = 4;
constexpr int kFieldSidePadding = 16;
constexpr int kFieldMinHeight = 28;

// Draws the named symbol at size 16 in the theme's secondary text colour.
QIcon symbolIcon(const QString &name)
{
    return QIcon(Icons::pixmap(name, 16, Theme::secondaryText(), 2.0));
}

// Adds a menu entry with a symbol icon and keeps the symbol's name on the action as the dynamic
// property "symbolName".
QAction *addMenuAction(QMenu *menu, const QString &title, const QString &symbol)
{
    QAction *action = menu->addAction(symbolIcon(symbol), menuText(title));
    action->setProperty("symbolName", symbol);
    return action;
}

// The card behind the field and the row: a raised rounded rectangle with a soft shadow and a
// border that turns to the brand colour while the field has focus.
class ComposerCard : public QWidget
{
public:
    explicit ComposerCard(QWidget *parent)
        : QWidget(parent)
    {
    }
    // Repaints at once so the border colour follows the field's focus.
    void setFocused(bool focused)
    {
        m_focused = focused;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Insetting by half a pixel puts the 1-pixel pen on pixel centres, and the bottom strip of
        // kShadowRoom is left for the shadow. For a 400×120 widget the card runs from (0.5, 0.5)
        // and is 399 wide and 109 high.
        const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5 - kShadowRoom);
        // A soft shadow 4 points down.
        paintSoftShadow(painter, card,
                        {.color = Theme::softShadow(),
                         .opacity = 0.22,
                         .first = 1,
                         .last = 6,
                         .span = 6,
                         .offsetY = 4,
                         .grow = {0.5, 0.3, 0.5, 1.0},
                         .radius = qreal(kCardRadius)});
        painter.setBrush(Theme::raised());
        // Unfocused the border is the strong hairline; focused it is the brand colour at 55%
        // opacity.
        QColor border = Theme::strongHairline();
        if (m_focused) {
            border = Theme::brand();
            border.setAlphaF(0.55f);
        }
        painter.setPen(QPen(border, 1));
        painter.drawRoundedRect(card, kCardRadius, kCardRadius);
    }

private:
    bool m_focused = false;
};

// The chip that stands for the run-mode and permission menus while a subagent run is shown.
class SubagentChip : public QWidget
{
public:
    explicit SubagentChip(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(28);
        setFont(Fonts::system(12, QFont::Medium));
        setAccessibleName(u"持续子代理"_s);
    }
    // The chip always shows the same fixed text; the subagent's own label appears only in its
    // tooltip.
    void setLabel(const QString &label) { setToolTip(plainToolTip(label)); }
    QSize sizeHint() const override
    {
        // Width is 8 of left padding, 11 for the icon, a 6 gap, the text's width and 8 of right
        // padding; the text's x of 25 in paintEvent is the same sum.
        return {8 + 11 + 6 + QFontMetrics(font()).horizontalAdvance(u"持续子代理"_s) + 8, 28};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor color = Theme::secondaryText();
        // The 12-pixel icon is centred vertically: (28 − 12) / 2 = 8 from the top.
        Icons::paint(&painter, QRectF(8, (height() - 12) / 2.0, 12, 12), u"arrow.triangle.branch"_s, color);
        painter.setPen(color);
        painter.setFont(font());
        painter.drawText(QRect(8 + 11 + 6, 0, width(), height()), Qt::AlignLeft | Qt::AlignVCenter, u"持续子代理"_s);
    }
};

// The divider of the full-access sheet: a hairline in the theme's colour (a plain frame line
// would be drawn in the text colour).
class DialogRule : public QWidget
{
public:
    explicit DialogRule(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), Theme::hairline()); }
};

} // namespace

// ---- PromptField ----

PromptField::PromptField(QWidget *parent)
    : PromptEdit(16, {composer::visiblePromptLines, kFieldTopPadding + 2, kFieldMinHeight}, parent)
{
    // Text is inset 16 on each side and kFieldTopPadding from the top, with none at the bottom.
    setViewportMargins(kFieldSidePadding, kFieldTopPadding, kFieldSidePadding, 0);
    // Called after the margins are set, so the first height is worked out with them in place.
    updateHeight();
}

void PromptField::focusInEvent(QFocusEvent *event)
{
    // The base handler runs first, then the signal, which the card uses to switch its border
    // colour.
    PromptEdit::focusInEvent(event);
    Q_EMIT focusChanged(true);
}

void PromptField::focusOutEvent(QFocusEvent *event)
{
    PromptEdit::focusOutEvent(event);
    Q_EMIT focusChanged(false);
}

// ---- FullAccessConfirmation ----

FullAccessConfirmation::FullAccessConfirmation(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(u"full-access-confirmation"_s);
    setWindowTitle(u"启用完全访问？"_s);
    // Window-modal: it blocks only the window it belongs to, and open() returns at once.
    setWindowModality(Qt::WindowModal);
    setFixedWidth(420);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);

    auto *header = new QHBoxLayout;
    header->setSpacing(12);
    auto *shield = new IconView(u"exclamationmark.shield"_s, 24, this);
    shield->setTint(Theme::warning());
    auto *title = new QLabel(u"启用完全访问？"_s, this);
    title->setTextFormat(Qt::PlainText);
    title->setFont(Fonts::system(18, QFont::DemiBold));
    header->addWidget(shield);
    header->addWidget(title, 1);
    layout->addLayout(header);

    auto *body = new QLabel(u"Nimbrel Deck 将可以在沙箱外读写文件并执行命令，且不再逐次请求批准。"_s, this);
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setFont(Fonts::system(13));
    QPalette bodyPalette = body->palette();
    bodyPalette.setColor(QPalette::WindowText, Theme::secondaryText());
    body->setPalette(bodyPalette);
    layout->addWidget(body);

    m_box = new QCheckBox(u"我已了解完全访问模式的风险"_s, this);
    layout->addWidget(m_box);

    layout->addWidget(new DialogRule(this));

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    // The same buttons as the prompt cards', so the sheet reads as part of the composer.
    m_cancel = new CardButton(u"取消"_s, CardButton::Style::Bordered, this);
    m_confirm = new CardButton(u"启用完全访问"_s, CardButton::Style::Prominent, this);
    // Confirm is the default button but starts disabled, so Return does nothing until the risk box
    // is ticked.
    m_confirm->setDefault(true);
    m_confirm->setEnabled(false);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_confirm);
    layout->addLayout(buttons);

    // Ticking or unticking the box enables or disables the confirm button directly.
    connect(m_box, &QCheckBox::toggled, m_confirm, &QPushButton::setEnabled);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_confirm, &QPushButton::clicked, this, [this] {
        // Accepts only while the box is ticked, so a click with the box clear does not accept.
        if (m_box->isChecked())
            accept();
    });
}

void FullAccessConfirmation::done(int result)
{
    // The handlers of finished() still see the box as the user left it; however the dialog
    // went away, the box starts unticked the next time.
    QDialog::done(result);
    m_box->setChecked(false);
}

// ---- ComposerView ----

ComposerView::ComposerView(SessionSelection *selection, SessionActions *sessionActions,
                           std::shared_ptr<SessionModel> session, QWidget *parent)
    : QWidget(parent)
    , m_selection(selection)
    , m_sessionActions(sessionActions)
    , m_permissionSwitch(new PermissionSwitch(sessionActions, this))
{
    setObjectName(u"composer"_s);
    // Fixed vertical policy: the composer's height follows its size hint, so the window does not
    // stretch it.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    // The card has no parent yet; it is handed to the CenteredColumn at the end of the
    // constructor.
    auto *card = new ComposerCard(nullptr);
    m_card = card;
    auto *cardLayout = new QVBoxLayout(card);
    // The bottom margin matches the shadow strip that ComposerCard leaves undrawn.
    cardLayout->setContentsMargins(0, 10, 0, kShadowRoom);
    cardLayout->setSpacing(12);

    m_field = new PromptField(card);
    m_field->setObjectName(u"composer-prompt"_s);
    // Focus handed to the composer (by the dock, when a card it stood in for goes) lands in
    // the field.
    setFocusProxy(m_field);
    cardLayout->addWidget(m_field);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(10, 0, 8, 6);
    row->setSpacing(8);
    m_modeMenu = new CompactMenuButton(u"切换运行模式"_s, 8, card);
    m_modeMenu->setObjectName(u"composer-mode-menu"_s);
    m_permissionMenu = new CompactMenuButton(u"切换权限模式"_s, 8, card);
    m_permissionMenu->setObjectName(u"composer-permission-menu"_s);
    m_subagentChip = new SubagentChip(card);
    m_subagentChip->setObjectName(u"composer-subagent-chip"_s);
    m_modelPicker = new CompactMenuButton(u"切换模型"_s, 0, card);
    m_modelPicker->setObjectName(u"composer-model-picker"_s);
    m_modelPicker->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_actionButton = new RoundSymbolButton(34, 15, card);
    m_actionButton->setObjectName(u"composer-action"_s);
    row->addWidget(m_modeMenu);
    row->addWidget(m_permissionMenu);
    row->addWidget(m_subagentChip);
    row->addSpacing(12);
    // The stretch pushes the model picker and the action button to the right end of the row.
    row->addStretch(1);
    row->addWidget(m_modelPicker);
    row->addWidget(m_actionButton);
    cardLayout->addLayout(row);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Centres the card and keeps it at most kCardMaxWidth (780) wide.
    outer->addWidget(new CenteredColumn(card, kCardMaxWidth, 16, this));

    connect(m_field, &PromptField::submitRequested, this, &ComposerView::submit);
    // Every edit re-checks whether the send button may be enabled.
    connect(m_field, &PromptField::textChanged, this, &ComposerView::refreshActionButton);
    connect(m_field, &PromptField::focusChanged, card, [card](bool focused) { card->setFocused(focused); });
    // One button serves both roles. While the session runs, a click cancels the run and never
    // submits; otherwise it submits.
    connect(m_actionButton, &QAbstractButton::clicked, this, [this] {
        if (m_session && m_session->running()) {
            if (m_sessionActions)
                m_sessionActions->cancelCurrentSession();
            return;
        }
        submit();
    });
    // Menus are filled only as they open, so their checkmarks and enabled items match the state at
    // that moment.
    connect(m_modeMenu->menu(), &QMenu::aboutToShow, this, &ComposerView::fillModeMenu);
    connect(m_permissionMenu->menu(), &QMenu::aboutToShow, this, &ComposerView::fillPermissionMenu);
    connect(m_modelPicker->menu(), &QMenu::aboutToShow, this, &ComposerView::fillModelMenu);
    // A change of the pending switch redraws the permission button and may open or close the
    // full-access dialog.
    connect(m_permissionSwitch, &PermissionSwitch::changed, this, [this] {
        refreshPermissionMenu();
        syncConfirmation();
    });
    // A different subagent selection changes the placeholder, the enabled state and which controls
    // are shown, so everything is refreshed.
    if (selection)
        connect(selection, &SessionSelection::selectedSubagentChanged, this, &ComposerView::refresh);

    if (sessionActions)
        connect(sessionActions, &SessionActions::unsentPromptKept, this, [this](const QString &sessionId) {
            // Kept prompts of other sessions are left in the store for their own composers.
            if (m_session && m_session->sessionId() == sessionId)
                takeUnsentPrompt();
        });

    // The session is taken only after every widget and connection exists, because refresh() and
    // takeUnsentPrompt() touch them.
    m_session = std::move(session);
    m_permissionSwitch->setSession(m_session);
    connectSession();
    refresh();
    takeUnsentPrompt();
}

ComposerView::~ComposerView()
{
    // The session is shared and can outlive the view. Disconnecting before members and child
    // widgets are destroyed keeps its signals from reaching a half-destroyed view.
    for (const QMetaObject::Connection &c : std::as_const(m_sessionConnections))
        QObject::disconnect(c);
}

void ComposerView::setSession(std::shared_ptr<SessionModel> session)
{
    // Passing the same session again does nothing, so nothing is refreshed or refilled.
    if (session == m_session)
        return;
    m_session = std::move(session);
    m_permissionSwitch->setSession(m_session);
    connectSession();
    refresh();
    takeUnsentPrompt();
}

void ComposerView::takeUnsentPrompt()
{
    // Without a session or a store there is nowhere to take the words from.
    if (!m_session || !m_sessionActions)
        return;
    giveBackInto(m_field, m_sessionActions->takeUnsentPrompts(m_session->sessionId()));
}

void ComposerView::connectSession()
{
    // The previous session's signals must stop refreshing this view before the new session's are
    // connected.
    for (const QMetaObject::Connection &c : std::as_const(m_sessionConnections))
        QObject::disconnect(c);
    m_sessionConnections.clear();
    SessionModel *s = m_session.get();
    // With no session the view keeps no connections; the refresh methods then show the
    // session-less state.
    if (!s)
        return;
    m_sessionConnections << connect(s, &SessionModel::runningChanged, this, &ComposerView::refreshActionButton)
                         << connect(s, &SessionModel::planActiveChanged, this, &ComposerView::refreshModeMenu)
                         << connect(s, &SessionModel::planPendingChanged, this, &ComposerView::refreshModeMenu)
                         << connect(s, &SessionModel::permissionsChanged, this, &ComposerView::refreshPermissionMenu)
                         << connect(s, &SessionModel::modelCatalogChanged, this, &ComposerView::refreshModelPicker);
}

void ComposerView::refresh()
{
    // The subagent state goes first, since it decides which controls are visible.
    refreshSubagent();
    refreshModeMenu();
    refreshPermissionMenu();
    refreshModelPicker();
    refreshActionButton();
}

void ComposerView::refreshSubagent()
{
    // Without a selection object no subagent counts as shown.
    const std::optional<SelectedSubagent> subagent = m_selection ? m_selection->selectedSubagent() : std::nullopt;
    m_field->setPlaceholderText(composer::placeholder(subagent));
    m_field->setAccessibleName(composer::placeholder(subagent));
    m_field->setEnabled(composer::promptFieldEnabled(subagent));
    m_subagentChip->setVisible(subagent.has_value());
    if (subagent)
        static_cast<SubagentChip *>(m_subagentChip)->setLabel(subagent->label);
    // While a subagent is shown, the mode menu and the model picker are hidden; the permission
    // menu decides its own visibility below.
    m_modeMenu->setVisible(!subagent);
    m_modelPicker->setVisible(!subagent);
    refreshPermissionMenu();
}

void ComposerView::refreshActionButton()
{
    const bool running = m_session && m_session->running();
    if (composer::actionButtonMode(running) == composer::ActionButtonMode::Stop) {
        // In Stop mode the button is 32×32 and always enabled, even when the prompt could not be
        // sent, so a run can always be stopped.
        m_actionButton->setFixedSize(32, 32);
        m_actionButton->setSymbol(u"stop.fill"_s);
        QColor fill = Theme::primaryText();
        fill.setAlphaF(0.82f);
        m_actionButton->setFill(fill);
        // In the dark theme the symbol takes the canvas colour; in the light theme it is white.
        m_actionButton->setSymbolColor(Theme::isDark() ? Theme::canvas() : QColor(Qt::white));
        m_actionButton->setHelp(composer::stopToolTip.toString());
        m_actionButton->setDisabledOpacity(1.0);
        m_actionButton->setEnabled(true);
        return;
    }
    const std::optional<SelectedSubagent> subagent = m_selection ? m_selection->selectedSubagent() : std::nullopt;
    // In Send mode the button is 34×34 and is enabled only when composer::canSend allows the
    // current text; disabled it is drawn at 40% opacity.
    m_actionButton->setFixedSize(34, 34);
    m_actionButton->setSymbol(u"arrow.up"_s);
    m_actionButton->setFill(Theme::sendButton());
    m_actionButton->setSymbolColor(QColor(Qt::white));
    m_actionButton->setHelp(composer::sendToolTip.toString());
    m_actionButton->setDisabledOpacity(0.4);
    m_actionButton->setEnabled(composer::canSend(m_field->text(), subagent));
}

void ComposerView::refreshModeMenu()
{
    const bool active = m_session && m_session->planActive();
    const bool pending = m_session && m_session->planPending();
    const composer::RunModeButton face = composer::runModeButton(active, pending);
    m_modeMenu->setFace(face.icon, face.text);
    // No choice of mode is offered while a plan change is pending.
    m_modeMenu->setEnabled(!pending);
}

void ComposerView::refreshPermissionMenu()
{
    const bool subagent = m_selection && m_selection->selectedSubagent();
    const std::optional<PermissionState> &state = m_session ? m_session->permissions() : std::nullopt;
    // Hidden while a subagent is shown, while the session reports no permissions, or when every
    // option is filtered out.
    if (subagent || !state || composer::visiblePermissionOptions(*state).empty()) {
        m_permissionMenu->hide();
        return;
    }
    const std::optional<QString> &pending = m_permissionSwitch->pendingValue();
    m_permissionMenu->setFace(composer::permissionIcon(composer::shownPermissionValue(*state, pending)),
                              composer::permissionMenuLabel(*state, pending));
    // While a switch is pending, the button shows the pending value and takes no new choice.
    m_permissionMenu->setEnabled(!pending);
    m_permissionMenu->show();
}

void ComposerView::refreshModelPicker()
{
    const std::optional<SessionModelsValue> catalog = m_session ? m_session->modelCatalog() : std::nullopt;
    // The host's model name, isolated; the placeholder is ours.
    const QString model = composer::modelLabel(catalog);
    m_modelPicker->setFace(QString(), catalog ? text::bidiIsolated(model) : model);
}

void ComposerView::fillModeMenu()
{
    QMenu *menu = m_modeMenu->menu();
    // clear() deletes the actions from the last opening, together with their connections.
    menu->clear();
    const bool active = m_session && m_session->planActive();
    for (composer::RunMode mode : {composer::RunMode::Agent, composer::RunMode::Plan}) {
        const QString title = mode == composer::RunMode::Agent ? u"Agent 模式"_s : u"计划模式"_s;
        QAction *action = addMenuAction(menu, title, composer::runModeItemIcon(mode, active));
        connect(action, &QAction::triggered, this, [this, mode] {
            // The plan state at the moment of the choice decides what is sent.
            if (!m_session || !m_sessionActions)
                return;
            // Choosing the mode already in force sends nothing.
            if (const std::optional<QString> command = composer::planCommand(mode, m_session->planActive()))
                m_sessionActions->sendPrompt(*command);
        });
    }
}

void ComposerView::fillPermissionMenu()
{
    QMenu *menu = m_permissionMenu->menu();
    menu->clear();
    // With no permissions the menu opens empty.
    if (!m_session || !m_session->permissions())
        return;
    for (const composer::PermissionMenuItem &item :
         composer::permissionMenuItems(*m_session->permissions(), m_permissionSwitch->pendingValue())) {
        QAction *action = addMenuAction(menu, item.title, item.icon);
        action->setEnabled(item.enabled);
        // The option is copied, because the items vector is a temporary gone once the loop ends.
        const PermissionOption option = item.option;
        connect(action, &QAction::triggered, this, [this, option] {
            if (!m_session || !m_session->permissions())
                return;
            // The current value is read again when the item is triggered, not when the menu was
            // filled.
            m_permissionSwitch->choose(option, m_session->permissions()->currentValue);
        });
    }
}

void ComposerView::fillModelMenu()
{
    QMenu *menu = m_modelPicker->menu();
    menu->clear();
    const std::optional<SessionModelsValue> catalog = m_session ? m_session->modelCatalog() : std::nullopt;
    if (!catalog) {
        QAction *line = menu->addAction(u"模型目录不可用"_s);
        // A single disabled line tells that there is no catalogue to choose from.
        line->setEnabled(false);
        return;
    }
    // Each name stands alone in its item: no isolate is needed to keep its direction from
    // ours, and the item's accessible name (its text) stays the name's words.
    for (const ModelProviderGroup &group : catalog->groups) {
        // One submenu per provider group, with its models inside it.
        QMenu *submenu = menu->addMenu(menuText(group.name));
        for (const ModelCatalogModel &model : group.models) {
            const bool current = composer::isCurrentModel(*catalog, group, model);
            const QString &name = model.name;
            QAction *action =
                current ? addMenuAction(submenu, name, u"checkmark"_s) : submenu->addAction(menuText(name));
            // Provider and model ids are copied into the handler, since the catalogue copy is
            // local to this call.
            const QString provider = group.id;
            const QString modelId = model.id;
            connect(action, &QAction::triggered, this, [this, provider, modelId] {
                if (m_sessionActions)
                    m_sessionActions->selectModel(provider, modelId, std::nullopt);
            });
        }
    }
}

void ComposerView::syncConfirmation()
{
    // Guards against re-entry. reject() runs finished's handler at once, and that handler tells
    // the switch, whose change signal may call back into this method.
    if (m_syncingConfirmation)
        return;
    m_syncingConfirmation = true;
    const std::optional<PermissionOption> &candidate = m_permissionSwitch->fullAccessCandidate();
    // The dialog opens when a full-access candidate appears and it is not already showing. It is
    // made once and reused, and a QPointer tracks it.
    if (candidate && !(m_confirmation && m_confirmation->isVisible())) {
        if (!m_confirmation) {
            m_confirmation = new FullAccessConfirmation(this);
            connect(m_confirmation->acknowledgeBox(), &QCheckBox::toggled, m_permissionSwitch,
                    &PermissionSwitch::setFullAccessAcknowledged);
            connect(m_confirmation, &QDialog::finished, this, [this](int result) {
                if (result == QDialog::Accepted)
                    m_permissionSwitch->confirmFullAccess();
                else
                    m_permissionSwitch->cancelFullAccess();
                m_permissionSwitch->confirmationDismissed();
            });
        }
        // Unticking before each opening also clears the switch's acknowledgement through the
        // toggled connection.
        m_confirmation->acknowledgeBox()->setChecked(false);
        // open() returns at once; the outcome arrives through finished, which confirms or cancels
        // on the switch and then reports the dismissal.
        m_confirmation->open();
    } else if (!candidate && m_confirmation && m_confirmation->isVisible()) {
        // When the candidate goes away while the dialog is showing, the dialog is rejected, so the
        // switch hears a cancel and then a dismissal.
        m_confirmation->reject();
    }
    m_syncingConfirmation = false;
}

void ComposerView::submit()
{
    const std::optional<SelectedSubagent> subagent = m_selection ? m_selection->selectedSubagent() : std::nullopt;
    const QString text = m_field->text();
    // Nothing is cleared or sent when the text may not be sent, for example blank text or a
    // subagent whose parent takes no prompts.
    if (!composer::canSend(text, subagent))
        return;
    m_field->clear();
    if (!m_sessionActions)
        return;
    // The words go back to the session they were written for, wherever the user is by then.
    const std::optional<QString> selected = m_selection ? m_selection->selectedSessionId() : std::nullopt;
    // The session id comes from this view's session, else from the selection, else it is empty.
    const QString sessionId = m_session ? m_session->sessionId() : selected.value_or(QString());
    // Passes sendPrompt's result on to keepUnsentPrompt together with the store, the session id
    // and the text.
    keepUnsentPrompt(m_sessionActions->sendPrompt(text), m_sessionActions, sessionId, text);
}

} // namespace nbd
