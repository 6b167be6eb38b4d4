/*
 * Reads the host's settings namespaces once through HostSettingsStore and shows one card per
 * namespace, each with an editor and save and reset buttons. A QStackedLayout switches between a
 * loading page, a failure page with retry, an empty state and the scrolling list of cards, which
 * PagedColumn builds a page at a time. m_namespaces holds the host's latest record for each
 * namespace and is what saves and resets read from. m_cards holds the cards built so far, and
 * m_errors holds error text by namespace, so a card built later still shows its error. Saving
 * turns the editor text into a patch and sends it with the record's revision; on success the
 * record is replaced and the card refreshed.
 */
#include "UI/Settings/HostSettingsTab.h"

#include "Domain/Graphemes.h"
#include "Store/HostSettingsStore.h"
#include "UI/Settings/SettingsControls.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/PagedColumn.h"
#include "UI/Shared/StatusPill.h"
#include "UI/Shared/Theme.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QStringList>
#include <QVBoxLayout>

#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// Namespace cards built at once, and added at each "显示更多".
constexpr qsizetype kCardsPerPage = 10;

// What a card's editor lays out of `text` once shown: the lines in its sight, each whole.
qsizetype editorLayoutCost(QStringView text)
{
    // Each line is measured whole by Graphemes::shownCost, with a limit too large to cut it, and
    // lines past the tenth add nothing. For example, "ab\ncd" costs shownCost("ab") +
    // shownCost("cd"). A trailing newline adds no empty line, because the loop stops once `from`
    // reaches the end.
    constexpr int kLinesInSight = 10;
    qsizetype cost = 0;
    qsizetype from = 0;
    for (int line = 0; line < kLinesInSight && from < text.size(); ++line) {
        qsizetype end = text.indexOf(u'\n', from);
        if (end < 0)
            end = text.size();
        cost += Graphemes::shownCost(text.sliced(from, end - from), std::numeric_limits<qsizetype>::max() / 2);
        // Steps past the newline; when none was found, `from` ends past the text and the loop
        // stops.
        from = end + 1;
    }
    return cost;
}
// Secret slots named in a card's header; the rest are counted.
constexpr qsizetype kSecretsShown = 12;

// Only the exact value "live" counts as applying at once; any other value, an empty one included,
// is shown as needing a restart.
StatusPill::Kind appliesKind(const QString &applies)
{
    return applies == u"live"_s ? StatusPill::Kind::Success : StatusPill::Kind::Warning;
}

QString appliesText(const QString &applies)
{
    return applies == u"live"_s ? u"即时生效"_s : u"重启生效"_s;
}

// One secret slot of a namespace: a lock (closed when a value is stored) and its key path.
class SecretLabel : public QWidget
{
public:
    SecretLabel(const SettingsSecretView &secret, QWidget *parent)
        : QWidget(parent)
    {
        // The path's segments are joined with dots, so {"a", "b"} gives "a.b", which also names
        // the widget.
        const QString path = QStringList(secret.path.begin(), secret.path.end()).join(u'.');
        setObjectName(u"settings-secret-"_s + path);
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(3);
        auto *icon = new IconView(secret.set ? u"lock.fill"_s : u"lock.open"_s, 10, this);
        icon->setObjectName(u"settings-secret-icon"_s);
        icon->setFixedSize(11, 11);
        layout->addWidget(icon);
        // A one-line name: only what a line can show of a key path is laid out.
        const QString shown = rowText(path);
        layout->addWidget(new ThemedLabel(shown, Fonts::caption(), &Theme::secondaryText, this));
        // The accessible name states whether a value is stored, which the lock otherwise shows
        // only as an icon.
        setAccessibleName(shown + (secret.set ? u"（已设置）"_s : u"（未设置）"_s));
    }
};

} // namespace

// The card of one namespace: its name, when a change applies, its revision and secret slots,
// the JSON editor, the message under it and the two buttons.
class HostSettingsCard : public CardFrame
{
public:
    // Child widgets are made without a parent in the initializer list and handed to the card in
    // the body. setRecord at the end fills the pill, the revision and the secrets, so a later
    // record refreshes them the same way.
    HostSettingsCard(const SettingsNamespaceView &record, QWidget *parent)
        : CardFrame(8, 0.03, parent)
        , ns(record.ns)
        , pill(new StatusPill(appliesText(record.applies), appliesKind(record.applies)))
        , revision(new ThemedLabel({}, monospacedFont(10), &Theme::tertiaryText))
        , secrets(new QHBoxLayout)
        , editorFrame(new CardFrame(7, 0.035))
        , editor(new QPlainTextEdit)
        , message(new ThemedLabel({}, Fonts::caption(), &Theme::systemRed))
        , resetButton(new QPushButton(u"重置"_s))
        , saveButton(new QPushButton(u"保存"_s))
    {
        setObjectName(u"settings-namespace-"_s + ns);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(12, 12, 12, 12);
        layout->setSpacing(8);

        auto *header = new QHBoxLayout;
        header->setSpacing(8);
        auto *name = new ThemedLabel(rowText(ns), monospacedFont(10, QFont::DemiBold), &Theme::primaryText, this);
        name->setObjectName(u"settings-namespace-name"_s);
        header->addWidget(name);
        pill->setParent(this);
        pill->setObjectName(u"settings-namespace-applies"_s);
        header->addWidget(pill);
        revision->setParent(this);
        revision->setObjectName(u"settings-namespace-revision"_s);
        header->addWidget(revision);
        header->addStretch(1);
        secrets->setSpacing(8);
        header->addLayout(secrets);
        layout->addLayout(header);

        editorFrame->setParent(this);
        // The fixed height keeps every card the same size however long its value is; the editor
        // scrolls inside the frame.
        editorFrame->setFixedHeight(130);
        auto *frameLayout = new QVBoxLayout(editorFrame);
        frameLayout->setContentsMargins(6, 6, 6, 6);
        editor->setParent(editorFrame);
        editor->setObjectName(u"settings-namespace-editor"_s);
        editor->setAccessibleName(rowText(ns) + u" 的设置值"_s);
        editor->setFont(monospacedFont(10));
        editor->setFrameShape(QFrame::NoFrame);
        // Tab moves focus instead of being typed, so keyboard users can leave the editor; with no
        // wrapping, long lines scroll sideways.
        editor->setTabChangesFocus(true);
        editor->setLineWrapMode(QPlainTextEdit::NoWrap);
        // A transparent base and no autofill let the frame's own background show through the
        // editor.
        QPalette p = editor->palette();
        p.setColor(QPalette::Base, Qt::transparent);
        editor->setPalette(p);
        editor->viewport()->setAutoFillBackground(false);
        frameLayout->addWidget(editor);
        layout->addWidget(editorFrame);

        message->setParent(this);
        message->setObjectName(u"settings-namespace-error"_s);
        message->setWordWrap(true);
        message->setTextInteractionFlags(Qt::TextSelectableByMouse);
        message->hide();
        layout->addWidget(message);

        auto *buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        buttons->addStretch(1);
        for (QPushButton *button : {resetButton, saveButton}) {
            button->setParent(this);
            button->setAutoDefault(false);
            button->setFont(Fonts::callout());
            buttons->addWidget(button);
        }
        resetButton->setObjectName(u"settings-namespace-reset"_s);
        saveButton->setObjectName(u"settings-namespace-save"_s);
        saveButton->setDefault(false);
        // The prominent button of the pair: white on the brand colour in both appearances,
        // faded while there is nothing to save.
        const QColor brand = Theme::brand();
        // The disabled background is the brand colour at 40% opacity as an rgba() string; a brand
        // of (0, 122, 255) gives "rgba(0, 122, 255, 0.4)".
        const QString faded = u"rgba(%1, %2, %3, 0.4)"_s.arg(brand.red()).arg(brand.green()).arg(brand.blue());
        saveButton->setStyleSheet(
            u"QPushButton { background: %1; color: white; border: none; border-radius: 5px; padding: 4px 14px; }"
            "QPushButton:pressed { background: %2; }"
            "QPushButton:focus { border: 1px solid %2; }"
            "QPushButton:disabled { background: %3; color: rgba(255, 255, 255, 0.75); }"_s.arg(brand.name(),
                                                                                               brand.darker(125).name(),
                                                                                               faded));
        // The style sheet sets the button's own padding, so this keeps it at least as tall as the
        // reset button beside it.
        saveButton->setMinimumHeight(resetButton->sizeHint().height());
        layout->addLayout(buttons);
        // Every edit recomputes whether save is enabled.
        connect(editor, &QPlainTextEdit::textChanged, this, [this] { followEdits(); });
        setRecord(record);
    }

    // Only the header parts are rebuilt; the editor and its text are left alone, so an edit in
    // progress survives a new record.
    void setRecord(const SettingsNamespaceView &record)
    {
        pill->setText(appliesText(record.applies));
        pill->setKind(appliesKind(record.applies));
        revision->setText(u"rev "_s + QString::number(record.revision));
        // Old secret widgets are deleted before new ones go in, so repeated records never pile
        // them up.
        while (QLayoutItem *item = secrets->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        // At most twelve slots are named; 15 secrets give 12 labels and "还有 3 项", while 12 or
        // fewer give no count.
        const qsizetype shown = std::min(qsizetype(record.secrets.size()), kSecretsShown);
        for (qsizetype i = 0; i < shown; ++i)
            secrets->addWidget(new SecretLabel(record.secrets[size_t(i)], this));
        if (qsizetype(record.secrets.size()) > shown) {
            auto *more = new ThemedLabel(u"还有 %1 项"_s.arg(qsizetype(record.secrets.size()) - shown),
                                         Fonts::caption(), &Theme::tertiaryText, this);
            more->setObjectName(u"settings-secrets-more"_s);
            secrets->addWidget(more);
        }
    }

    // An error shows in red with the editor's border; a notice (nothing to save) plainly.
    void setMessage(const std::optional<QString> &text, bool error = true)
    {
        message->setTone(error ? Theme::systemRed : Theme::secondaryText);
        message->setText(text.value_or(QString()));
        message->setVisible(text.has_value());
        // The editor frame is flagged only for errors; a notice leaves it as it is.
        editorFrame->setAlert(text.has_value() && error);
    }

    // The editor shows `text` as the host's value: "保存" waits until the text differs.
    void showValue(const QString &text)
    {
        // The editor text and the baseline become equal here, so save ends up disabled.
        shownValue = text;
        editor->setPlainText(text);
        followEdits();
    }

    // The host's value changed under an edit the editor keeps.
    void takeValue(const QString &text)
    {
        // Only the baseline moves: the typed text stays, and save stays enabled while it differs
        // from the new value.
        shownValue = text;
        followEdits();
    }

    // A plain string comparison, so text that means the same but is laid out differently still
    // counts as something to save.
    void followEdits() { saveButton->setEnabled(editor->toPlainText() != shownValue); }

    QString ns;
    StatusPill *pill;
    ThemedLabel *revision;
    QHBoxLayout *secrets;
    CardFrame *editorFrame;
    QPlainTextEdit *editor;
    ThemedLabel *message;
    QPushButton *resetButton;
    QPushButton *saveButton;
    // The host value the editor was last set to or compared with; save is enabled only while the
    // editor differs from it.
    QString shownValue;
};

// Index 0 of the stack is the loading page, and retry returns to it. load() starts here and is not
// awaited.
HostSettingsTab::HostSettingsTab(HostSettingsStore *hostSettings, QWidget *parent)
    : QWidget(parent)
    , m_hostSettings(hostSettings)
    , m_stack(new QStackedLayout(this))
{
    setObjectName(u"settings-host"_s);
    m_stack->addWidget(new ProgressState(u"加载主机设置…"_s, this));
    m_stack->widget(0)->setObjectName(u"settings-host-loading"_s);
    load();
}

HostSettingsTab::~HostSettingsTab()
{
    m_alive.reset();
}

// Once m_loaded is set, or when there is no store, this only shows the state from the namespaces
// already held. A failure leaves m_loaded false, so retry can call it again.
QCoro::Task<void> HostSettingsTab::load()
{
    QPointer<HostSettingsTab> self(this);
    const std::weak_ptr<const bool> alive = m_alive;
    if (m_loaded || !m_hostSettings) {
        m_loading = false;
        m_loaded = true;
        showState();
        co_return;
    }
    std::variant<SettingsDescribeValue, QString> described = co_await m_hostSettings->describeSettings();
    if (alive.expired() || !self)
        co_return;
    // m_loading is cleared on both outcomes, so retry is allowed after a failure.
    m_loading = false;
    if (const QString *failure = std::get_if<QString>(&described)) {
        m_loadFailure = *failure;
        showFailure();
        co_return;
    }
    // A successful read drops the failure text left by an earlier attempt.
    m_loadFailure.reset();
    m_namespaces = std::move(std::get<SettingsDescribeValue>(described).namespaces);
    m_loaded = true;
    showState();
}

// Ignored while a load runs or after one has succeeded, so repeated clicks start at most one
// request. The old failure page is hidden at once but deleted later, because this runs from that
// page's own retry button.
void HostSettingsTab::retry()
{
    if (m_loading || m_loaded)
        return;
    m_loading = true;
    m_stack->setCurrentIndex(0);
    if (m_failurePage) {
        m_failurePage->hide();
        m_failurePage->deleteLater();
        m_failurePage = nullptr;
    }
    load();
}

// Each failure builds a new page and adds it to the stack, and retry removes it before the next
// attempt. The store's message, if any, is shown under the title.
void HostSettingsTab::showFailure()
{
    // Not the empty state: the host may well have settings, they just could not be read.
    auto *page = new QWidget(this);
    page->setObjectName(u"settings-host-failed"_s);
    auto *column = new QVBoxLayout(page);
    column->addStretch(1);
    auto *state = new ContentUnavailableState(u"exclamationmark.triangle"_s, u"无法读取主机设置"_s,
                                              m_loadFailure.value_or(QString()), page);
    state->setObjectName(u"settings-host-failure"_s);
    column->addWidget(state);
    auto *retryButton = new QPushButton(u"重试"_s, page);
    retryButton->setObjectName(u"settings-host-retry"_s);
    retryButton->setAutoDefault(false);
    connect(retryButton, &QPushButton::clicked, this, &HostSettingsTab::retry);
    column->addWidget(retryButton, 0, Qt::AlignHCenter);
    column->addStretch(1);
    m_failurePage = page;
    m_stack->addWidget(page);
    m_stack->setCurrentWidget(page);
}

// Adds either the empty state or the card list as a new stack page, and switches to it.
void HostSettingsTab::showState()
{
    if (m_namespaces.empty()) {
        auto *empty = new ContentUnavailableState(u"slider.horizontal.3"_s, u"没有可用的设置命名空间"_s, {}, this);
        empty->setObjectName(u"settings-host-empty"_s);
        m_stack->addWidget(empty);
        m_stack->setCurrentWidget(empty);
        return;
    }
    const ScrollingList list = scrollingList(u"设置命名空间"_s, QMargins(14, 14, 14, 14), 8, this);
    list.scroll->setObjectName(u"settings-host-list"_s);
    m_cardList = list.content;
    // Cards come a page at a time: a host may have thousands of namespaces, each card an editor.
    // Values of long texts come fewer to a page: each card's editor lays out the lines it shows.
    auto *cards = new PagedColumn(
        qsizetype(m_namespaces.size()), kCardsPerPage,
        [this](qsizetype index) -> qsizetype {
            // Gives PagedColumn each namespace's cost from its value's editor text, so long values
            // weigh more; an index past the list costs 0.
            return size_t(index) < m_namespaces.size()
                       ? editorLayoutCost(nbd::editorText(m_namespaces[size_t(index)].value))
                       : 0;
        },
        [this](qsizetype index, QWidget *parent) -> QWidget * {
            // Builds the card for an index, or nothing when the index is past the list.
            if (size_t(index) >= m_namespaces.size())
                return nullptr;
            return makeCard(m_namespaces[size_t(index)], parent);
        },
        m_cardList);
    cards->setObjectName(u"settings-host-cards"_s);
    cards->rows()->setSpacing(8);
    list.column->addWidget(cards);
    list.column->addStretch(1);
    m_stack->addWidget(list.scroll);
    m_stack->setCurrentWidget(list.scroll);
}

// Cards are remembered in m_cards so lookups by namespace find them. An error stored before the
// card existed is shown on it straight away.
HostSettingsCard *HostSettingsTab::makeCard(const SettingsNamespaceView &record, QWidget *parent)
{
    auto *card = new HostSettingsCard(record, parent);
    card->showValue(nbd::editorText(record.value));
    if (const auto it = m_errors.constFind(record.ns); it != m_errors.constEnd())
        card->setMessage(*it);
    const QString ns = record.ns;
    // The record is looked up by name at click time rather than captured, so a save after an
    // earlier one sends the revision the host last returned.
    connect(card->saveButton, &QPushButton::clicked, this, [this, ns] {
        for (const SettingsNamespaceView &listed : m_namespaces) {
            if (listed.ns == ns) {
                save(listed);
                return;
            }
        }
    });
    connect(card->resetButton, &QPushButton::clicked, this, [this, ns] { reset(ns); });
    m_cards.push_back(card);
    return card;
}

// A linear search over built cards; a namespace whose card has not been built yet gives nullptr.
HostSettingsCard *HostSettingsTab::card(const QString &ns) const
{
    for (HostSettingsCard *c : m_cards) {
        if (c->ns == ns)
            return c;
    }
    return nullptr;
}

// Gives an empty string when no card is built for the namespace.
QString HostSettingsTab::editorText(const QString &ns) const
{
    const HostSettingsCard *c = card(ns);
    return c ? c->editor->toPlainText() : QString();
}

std::optional<QString> HostSettingsTab::error(const QString &ns) const
{
    const auto it = m_errors.constFind(ns);
    return it == m_errors.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

// The message is stored by namespace even when there is no card, so it appears once the card is
// built. nullopt removes it and clears the card's message, notices included.
void HostSettingsTab::setError(const QString &ns, std::optional<QString> message)
{
    if (message)
        m_errors.insert(ns, *message);
    else
        m_errors.remove(ns);
    if (HostSettingsCard *c = card(ns))
        c->setMessage(message);
}

void HostSettingsTab::save(const SettingsNamespaceView &ns)
{
    // The patch is built from the card's current text against the listed record; with no card
    // built, the text is empty.
    std::variant<SettingsPatch, QString> patch = SettingsPatch::fromEditorText(editorText(ns.ns), ns);
    if (const QString *failure = std::get_if<QString>(&patch)) {
        if (*failure == SettingsPatch::unchangedMessage()) {
            // Not an error: the text holds what the host has, so there is nothing to send.
            setError(ns.ns, std::nullopt);
            if (HostSettingsCard *c = card(ns.ns))
                c->setMessage(*failure, false);
        } else {
            setError(ns.ns, *failure);
        }
        return;
    }
    // The revision the card shows now: a host that has moved on refuses the change.
    runSave(ns.ns, std::get<SettingsPatch>(std::move(patch)), ns.revision, editorText(ns.ns));
}

// The text as it was when sent travels in sentText, so that when the answer comes the code can
// tell whether the user typed since.
QCoro::Task<void> HostSettingsTab::runSave(QString ns, SettingsPatch patch, qint64 revision, QString sentText)
{
    QPointer<HostSettingsTab> self(this);
    const std::weak_ptr<const bool> alive = m_alive;
    QPointer<HostSettingsStore> store = m_hostSettings;
    if (!store)
        co_return;
    std::variant<SettingsNamespaceView, QString> result = co_await store->updateSettings(ns, patch.value, revision);
    if (alive.expired() || !self)
        co_return;
    // A failure keeps the typed text and shows the host's message; m_namespaces keeps the old
    // record.
    if (const QString *failure = std::get_if<QString>(&result)) {
        setError(ns, *failure);
        co_return;
    }
    // The listed record becomes the host's answer, so later saves carry its revision and reset
    // returns to its value.
    const SettingsNamespaceView *updated = &std::get<SettingsNamespaceView>(result);
    for (SettingsNamespaceView &listed : m_namespaces) {
        if (listed.ns == ns) {
            listed = *updated;
            break;
        }
    }
    if (HostSettingsCard *c = card(ns)) {
        c->setRecord(*updated);
        // Text typed while the save was under way is newer than the host's answer: it stays,
        // still to be saved.
        if (c->editor->toPlainText() == sentText)
            c->showValue(nbd::editorText(updated->value));
        else
            c->takeValue(nbd::editorText(updated->value));
    }
    // Clears both a stored error and any notice left by an earlier save.
    setError(ns, std::nullopt);
}

// Puts the host's last known value back in the editor, which disables save, and clears the
// message. For a namespace not in the list, only the message is cleared.
void HostSettingsTab::reset(const QString &ns)
{
    for (const SettingsNamespaceView &listed : m_namespaces) {
        if (listed.ns == ns) {
            if (HostSettingsCard *c = card(ns))
                c->showValue(nbd::editorText(listed.value));
            break;
        }
    }
    setError(ns, std::nullopt);
}

} // namespace nbd
