/*
 * Lets the user look up, set and delete credentials that the host holds, and lists each looked-up
 * name as a row. It goes through HostSettingsStore for every step. Query, set and delete all read
 * the name field through trimmedName first, and an empty name does nothing. Lookups and changes
 * are coroutines that keep a QPointer and a weak_ptr to m_alive across each await, and return
 * without touching the page if it went away meanwhile. After each change a fresh lookup runs, so
 * the row shows what the host now holds. m_entries keeps one entry per name in the order first
 * looked up, and rebuildRows redraws every row from it.
 */
#include "UI/Settings/CredentialsTab.h"

#include "Store/HostSettingsStore.h"
#include "UI/Settings/SettingsControls.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/StatusPill.h"
#include "UI/Shared/Theme.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// A character counts as blank when it is a tab or any Unicode space separator, such as an ordinary
// or no-break space.
bool isBlank(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// One looked-up credential: whether it is configured, its name, where its value comes from,
// and a badge when the client may not write it.
class CredentialRow : public CardFrame
{
public:
    // A row is built once from its entry and never updated; each successful lookup replaces all
    // rows through rebuildRows.
    CredentialRow(const CredentialsTab::Entry &entry, QWidget *parent)
        : CardFrame(7, 0.03, parent, false)
    {
        setObjectName(u"settings-credential-"_s + entry.ref);
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(8, 8, 8, 8);
        layout->setSpacing(8);
        const bool configured = entry.view.configured;
        auto *icon = new IconView(configured ? u"checkmark.circle.fill"_s : u"circle"_s, 13, this);
        icon->setObjectName(u"settings-credential-icon"_s);
        icon->setTint(configured ? Theme::success() : Theme::secondaryText());
        icon->setFixedSize(14, 14);
        layout->addWidget(icon);
        auto *name = new ThemedLabel(entry.ref, monospacedFont(10), &Theme::primaryText, this);
        name->setObjectName(u"settings-credential-name"_s);
        layout->addWidget(name);
        const QString status = configured ? u"已配置"_s : u"未配置"_s;
        auto *statusLabel = new ThemedLabel(status, Fonts::caption(), &Theme::tertiaryText, this);
        statusLabel->setObjectName(u"settings-credential-status"_s);
        layout->addWidget(statusLabel);
        // The accessible name repeats what is shown; for example, a configured read-only
        // credential with no source reads "NAME，已配置，只读".
        QString description = entry.ref + u"，"_s + status;
        if (entry.view.source) {
            auto *source =
                new ThemedLabel(u"来源: "_s + *entry.view.source, Fonts::caption(), &Theme::tertiaryText, this);
            source->setObjectName(u"settings-credential-source"_s);
            layout->addWidget(source);
            description += u"，来源: "_s + *entry.view.source;
        }
        layout->addStretch(1);
        if (!entry.view.writable) {
            auto *readOnly = new StatusPill(u"只读"_s, StatusPill::Kind::Neutral, std::nullopt, this);
            readOnly->setObjectName(u"settings-credential-readonly"_s);
            layout->addWidget(readOnly);
            description += u"，只读"_s;
        }
        setAccessibleName(description);
    }
};

} // namespace

// Only blanks at the two ends are trimmed, walking inward; "\t KEY " gives "KEY", blanks inside a
// name stay, and an all-blank text gives an empty string.
QString CredentialsTab::trimmedName(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin);
}

CredentialsTab::CredentialsTab(HostSettingsStore *hostSettings, QWidget *parent)
    : QWidget(parent)
    , m_hostSettings(hostSettings)
    , m_ref(new QLineEdit)
    , m_messageLabel(new ThemedLabel({}, Fonts::caption(), &Theme::secondaryText))
    , m_rows(new QVBoxLayout)
{
    setObjectName(u"settings-credentials"_s);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto *actions = new QHBoxLayout;
    actions->setContentsMargins(14, 14, 14, 0);
    actions->setSpacing(8);
    m_ref->setParent(this);
    m_ref->setObjectName(u"settings-credential-ref"_s);
    m_ref->setPlaceholderText(u"凭据名(如 NIMBREL_API_KEY)"_s);
    m_ref->setAccessibleName(u"凭据名"_s);
    m_ref->setFont(monospacedFont(12));
    actions->addWidget(m_ref, 1);
    auto addButton = [&](const QString &text, const QString &objectName) {
        auto *button = new QPushButton(text, this);
        button->setObjectName(objectName);
        // Off so that focusing one of these buttons does not make it the default button of an
        // enclosing dialog.
        button->setAutoDefault(false);
        actions->addWidget(button);
        return button;
    };
    QPushButton *queryButton = addButton(u"查询"_s, u"settings-credential-query"_s);
    QPushButton *setButton = addButton(u"设置…"_s, u"settings-credential-set"_s);
    QPushButton *unsetButton = addButton(u"删除"_s, u"settings-credential-unset"_s);
    layout->addLayout(actions);
    // query() and unset() return tasks; these lambdas start them without waiting, so each runs on
    // its own.
    connect(queryButton, &QPushButton::clicked, this, [this] { query(); });
    connect(setButton, &QPushButton::clicked, this, &CredentialsTab::presentSet);
    connect(unsetButton, &QPushButton::clicked, this, [this] { unset(); });

    m_messageLabel->setParent(this);
    m_messageLabel->setObjectName(u"settings-credential-message"_s);
    m_messageLabel->setContentsMargins(14, 0, 14, 0);
    m_messageLabel->setWordWrap(true);
    m_messageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_messageLabel->hide();
    layout->addWidget(m_messageLabel);

    const ScrollingList list = scrollingList(u"已查询的凭据"_s, QMargins(14, 14, 14, 14), 6, this);
    list.scroll->setObjectName(u"settings-credential-list"_s);
    m_rows->setSpacing(6);
    list.column->addLayout(m_rows);
    list.column->addStretch(1);
    layout->addWidget(list.scroll, 1);
}

CredentialsTab::~CredentialsTab()
{
    // Resetting first expires the weak pointers held by pending lookups and changes, so none of
    // them touches the page once its members are gone.
    m_alive.reset();
    // The value dialog belongs to the page: it goes with it, and whatever was typed with it.
    delete m_dialog;
}

// An empty optional hides the label; any string, even an empty one, shows it.
void CredentialsTab::setMessage(std::optional<QString> message)
{
    m_message = std::move(message);
    m_messageLabel->setText(m_message.value_or(QString()));
    m_messageLabel->setVisible(m_message.has_value());
}

// takeAt(0) until it returns null empties the layout from the front, deleting each row widget with
// its item; then one row per entry is made again, in list order.
void CredentialsTab::rebuildRows()
{
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const Entry &entry : m_entries)
        m_rows->addWidget(new CredentialRow(entry, m_rows->parentWidget()));
}

QCoro::Task<void> CredentialsTab::query()
{
    co_await lookUp(false);
}

// With `keepMessage` the current message stays in place whatever the outcome, so a change's
// failure text is not overwritten by the refresh that follows it.
QCoro::Task<void> CredentialsTab::lookUp(bool keepMessage)
{
    QPointer<CredentialsTab> self(this);
    const std::weak_ptr<const bool> alive = m_alive;
    // An empty name or a store that is gone ends the call here, with no message.
    const QString name = trimmedName(m_ref->text());
    QPointer<HostSettingsStore> store = m_hostSettings;
    if (name.isEmpty() || !store)
        co_return;
    const std::optional<CredentialView> view = co_await store->describeCredential(name);
    // alive expires when the destructor runs; self covers the page being deleted by other means.
    if (alive.expired() || !self)
        co_return;
    // A failed lookup leaves any existing row for the name as it was.
    if (!view) {
        if (!keepMessage)
            setMessage(u"查询失败"_s);
        co_return;
    }
    // Names match exactly after trimming, so looking up "KEY" twice updates one row, while "key"
    // adds a second one.
    const auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry &e) { return e.ref == name; });
    if (it != m_entries.end())
        it->view = *view;
    else
        m_entries.push_back({name, *view});
    rebuildRows();
    if (!keepMessage)
        setMessage(std::nullopt);
}

// The name is fixed when the dialog opens and shown in its title, so editing the field afterwards
// does not change which credential is set. While m_dialog still holds an earlier dialog, this
// returns at once.
void CredentialsTab::presentSet()
{
    const QString name = trimmedName(m_ref->text());
    if (name.isEmpty() || m_dialog)
        return;
    // Parented to the window rather than the page, and deleted on close; WindowModal blocks only
    // that window, and open() returns at once.
    auto *dialog = new QDialog(window());
    dialog->setObjectName(u"settings-credential-dialog"_s);
    dialog->setWindowTitle(u"设置凭据"_s);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(8);
    auto *title =
        new ThemedLabel(u"设置凭据 "_s + name, Fonts::system(13, QFont::DemiBold), &Theme::primaryText, dialog);
    title->setObjectName(u"settings-credential-dialog-title"_s);
    layout->addWidget(title);
    layout->addWidget(new ThemedLabel(u"值会通过本机 loopback 发送给 NBD 主机保存"_s, Fonts::subheadline(),
                                      &Theme::secondaryText, dialog));
    auto *field = new QLineEdit(dialog);
    field->setObjectName(u"settings-credential-value"_s);
    field->setAccessibleName(u"凭据值"_s);
    field->setEchoMode(QLineEdit::Password);
    field->setFixedSize(280, 24);
    layout->addSpacing(4);
    layout->addWidget(field);
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 8, 0, 0);
    buttons->addStretch(1);
    auto *cancel = new QPushButton(u"取消"_s, dialog);
    cancel->setObjectName(u"settings-credential-cancel"_s);
    cancel->setAutoDefault(false);
    auto *save = new QPushButton(u"保存"_s, dialog);
    save->setObjectName(u"settings-credential-save"_s);
    save->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(save, &QPushButton::clicked, dialog, &QDialog::accept);
    // Only accepting sends anything; cancelling or closing the dialog drops the typed value along
    // with the dialog.
    connect(dialog, &QDialog::accepted, this, [this, name, field] {
        // Read once and cleared at once: the value lives on only in the request.
        QString value = field->text();
        field->clear();
        change(name, std::move(value));
    });
    m_dialog = dialog;
    dialog->open();
    field->setFocus();
}

// A value sets the credential and no value removes it. The store answers with a failure message or
// with nothing, and nothing means the change went through.
QCoro::Task<void> CredentialsTab::change(QString name, std::optional<QString> value)
{
    const bool setting = value.has_value();
    QPointer<CredentialsTab> self(this);
    const std::weak_ptr<const bool> alive = m_alive;
    QPointer<HostSettingsStore> store = m_hostSettings;
    if (!store)
        co_return;
    std::optional<QString> failure;
    if (setting)
        failure = co_await store->setCredential(name, std::move(*value));
    else
        failure = co_await store->unsetCredential(name);
    if (alive.expired() || !self)
        co_return;
    // On success the message names the action that ran; on failure it is the store's own text.
    setMessage(failure.value_or(setting ? u"已保存"_s : u"已删除"_s));
    // A refused or failed change stays in view until the user's next action: the row then
    // shows what the host still holds, and the message why it was not changed.
    co_await lookUp(failure.has_value());
}

// Removes at once, with no confirmation step; an empty name does nothing.
QCoro::Task<void> CredentialsTab::unset()
{
    const QString name = trimmedName(m_ref->text());
    if (name.isEmpty())
        co_return;
    co_await change(name, std::nullopt);
}

} // namespace nbd
