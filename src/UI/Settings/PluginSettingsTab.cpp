/*
 * The plugin settings page shows a header with counts, a loading spinner and a "刷新" button, then
 * two groups, dynamic plugins first and host plugins second. Each group has a title with a count
 * badge, followed by either paged rows or one empty-state row. Every list or availability change
 * signal from the PluginInventory runs rebuild, which destroys all rows and builds both groups
 * again from the current lists, while the loading signal only toggles the spinner. Rows are made
 * on demand through pagedRows, whose callbacks read the inventory at the index asked for. A reload
 * starts when the page is built and at each click of "刷新".
 */
#include "UI/Settings/PluginSettingsTab.h"

#include "Domain/BidiIsolate.h"
#include "Domain/Graphemes.h"
#include "Domain/ProtocolNames.h"
#include "Store/PluginInventory.h"
#include "UI/Settings/SettingsControls.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/PagedColumn.h"
#include "UI/Shared/Spinner.h"
#include "UI/Shared/StoreActions.h"
#include "UI/Shared/Theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

// The trailing return covers a tone value outside the four named cases, which the switch would
// otherwise fall out of without a result.
QColor pluginToneColor(PluginTone tone)
{
    switch (tone) {
    case PluginTone::Secondary:
        return Theme::secondaryText();
    case PluginTone::Success:
        return Theme::success();
    case PluginTone::Warning:
        return Theme::warning();
    case PluginTone::Red:
        return Theme::systemRed();
    }
    return Theme::secondaryText();
}

// A disabled entry, or one with no fiber phase, is grey whatever else it holds. Otherwise active
// is green, failed is red, the three in-between phases are amber, and any other phase string is
// grey.
PluginTone hostPluginTone(const PluginInventoryEntry &entry)
{
    if (!entry.enabled || !entry.fiberPhase)
        return PluginTone::Secondary;
    const QString &phase = *entry.fiberPhase;
    if (phase == names::fiberActive)
        return PluginTone::Success;
    if (phase == names::fiberFailed)
        return PluginTone::Red;
    if (phase == names::fiberLoading || phase == names::fiberWaiting || phase == names::fiberUnloading)
        return PluginTone::Warning;
    return PluginTone::Secondary;
}

// The latest run is checked before the active run, so a failed or rejected latest run shows red
// even while an active run exists. Example: latestRun status runFailed with activeRun set gives
// Red; no latestRun with activeRun set gives Success.
PluginTone dynamicPluginTone(const DynamicPluginInventoryRow &row)
{
    if (row.latestRun) {
        const QString &status = row.latestRun->status;
        if (status == names::runFailed || status == names::runRejected)
            return PluginTone::Red;
        if (status == names::runAwaitingApproval || status == names::runWaiting)
            return PluginTone::Warning;
    }
    if (row.activeRun)
        return PluginTone::Success;
    return PluginTone::Secondary;
}

namespace {

// A short text on a small inset-coloured shape: a capsule for counts (radius < 0), a rounded
// rectangle for the half badges.
class InsetBadge : public QWidget
{
public:
    // The size is fixed once from the text. Its width is the text's advance plus padX on each
    // side, so "12" at 14 pixels with padX 6 is 26 pixels wide. The text also serves as the
    // accessible name.
    InsetBadge(const QString &text, const QFont &font, qreal radius, int padX, int height, QWidget *parent)
        : QWidget(parent)
        , m_text(text)
        , m_radius(radius)
    {
        setFont(font);
        const QFontMetrics fm(font);
        setFixedSize(fm.horizontalAdvance(m_text) + 2 * padX, height);
        setAccessibleName(m_text);
    }

    QString text() const { return m_text; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // A negative radius means half the current height, so the ends become full semicircles; an
        // 18-pixel-high count badge gets radius 9.
        const qreal radius = m_radius < 0 ? height() / 2.0 : m_radius;
        path.addRoundedRect(QRectF(rect()), radius, radius);
        painter.fillPath(path, Theme::inset());
        painter.setPen(Theme::secondaryText());
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, m_text);
    }

private:
    QString m_text;
    qreal m_radius;
};

// A row's bottom edge: the 1-pixel hairline over it.
class RowBase : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // Only the bottom pixel row is filled, and the rest of the row stays unpainted, so the
        // row's children draw over nothing.
        painter.fillRect(QRect(0, height() - 1, width(), 1), Theme::hairline());
    }
};

// Plugin rows of a group built at once, and added at each "显示更多".
constexpr qsizetype kRowsPerPage = 30;

// The title and count badge sit side by side, pushed left by the trailing stretch. The accessible
// name joins title and count, so both are read out together.
QWidget *groupTitle(const QString &title, qsizetype count, const QString &objectName)
{
    auto *row = new QWidget;
    row->setObjectName(objectName);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(7);
    layout->addWidget(new ThemedLabel(title, Fonts::system(12, QFont::DemiBold), &Theme::primaryText, row));
    QFont digits = Fonts::system(10, QFont::Medium);
    // The monospace hint keeps the count's digits at even widths.
    digits.setStyleHint(QFont::Monospace);
    auto *badge = new InsetBadge(QString::number(count), digits, -1, 6, 18, row);
    badge->setObjectName(u"settings-plugin-group-count"_s);
    layout->addWidget(badge);
    layout->addStretch(1);
    row->setAccessibleName(title + u" "_s + QString::number(count));
    return row;
}

QWidget *emptyRow(const QString &text, const QString &objectName)
{
    auto *row = new RowBase;
    row->setObjectName(objectName);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 14, 0, 14);
    auto *label = new ThemedLabel(text, Fonts::subheadline(), &Theme::tertiaryText, row);
    label->setObjectName(u"settings-plugin-empty-text"_s);
    layout->addWidget(label, 1);
    return row;
}

QWidget *hostPluginRow(const PluginInventoryEntry &entry)
{
    auto *row = new RowBase;
    // The entry id in the object name makes each row findable by name, and the tone is kept as an
    // int property on the row.
    row->setObjectName(u"settings-host-plugin-"_s + entry.entryId);
    const PluginTone tone = hostPluginTone(entry);
    row->setProperty("tone", int(tone));
    // One callable goes to both the dot and the status label, so they always show the same tone
    // colour.
    auto color = [tone] { return pluginToneColor(tone); };
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 9, 0, 9);
    layout->setSpacing(10);
    auto *dot = new ColorDot(7, row);
    dot->setObjectName(u"settings-plugin-dot"_s);
    dot->setFixedSize(16, 16);
    dot->setColor(color);
    layout->addWidget(dot, 0, Qt::AlignVCenter);
    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    // One line, cut to the row's width: a name of any length leaves the page as wide as the window.
    auto *shortName = new ClampedLabel(text::bidiIsolated(rowText(entry.shortName())), Fonts::system(12, QFont::Medium),
                                       &Theme::primaryText, 1, row);
    shortName->setObjectName(u"settings-plugin-title"_s);
    // The spoken name uses the row text without the bidi isolation added to the shown title.
    shortName->setAccessibleName(spokenText(rowText(entry.shortName())));
    names->addWidget(shortName);
    auto *module = new ClampedLabel(entry.moduleName, monospacedFont(9), &Theme::tertiaryText, 1, row);
    module->setObjectName(u"settings-plugin-module"_s);
    names->addWidget(module);
    layout->addLayout(names, 1);
    layout->addSpacing(8);
    auto *status = new ThemedLabel(entry.statusLabel(), Fonts::system(10, QFont::Medium), color, row);
    status->setObjectName(u"settings-plugin-status"_s);
    layout->addWidget(status, 0, Qt::AlignVCenter);
    // The row is read as the name, a full-width comma, then the status label.
    row->setAccessibleName(spokenText(rowText(entry.shortName())) + u"，"_s + entry.statusLabel());
    return row;
}

// What a host plugin's row lays out of its texts: its short name and module, a line each.
qsizetype hostPluginRowCost(const PluginInventoryEntry &entry)
{
    return Graphemes::shownCost(entry.shortName(), kRowText) + Graphemes::shownCost(entry.moduleName, kRowText);
}

// A small "Host" / "Client UI" badge.
QWidget *halfLabel(const QString &text, QWidget *parent)
{
    // A positive radius of 4 gives a rounded rectangle here, not the capsule used for counts.
    auto *label = new InsetBadge(text, Fonts::system(9, QFont::Medium), 4, 5, 17, parent);
    label->setObjectName(u"settings-plugin-half"_s);
    return label;
}

// The symbol tile of a dynamic plugin row.
class IconTile : public QWidget
{
public:
    IconTile(const QString &symbol, std::function<QColor()> color, QWidget *parent)
        : QWidget(parent)
        , m_symbol(symbol)
        , m_color(std::move(color))
    {
        setFixedSize(26, 26);
        // The property exposes which symbol the tile paints, since the painting itself leaves no
        // readable trace.
        setProperty("symbolName", symbol);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = m_color();
        // The fill is the tone colour at a tenth of its own alpha, so the tile is a faint wash of
        // the colour the icon is drawn in.
        fill.setAlphaF(fill.alphaF() * 0.1f);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(path, fill);
        const qreal side = 14;
        // The 14-pixel icon sits centred in the 26-pixel tile, inset (26 − 14) / 2 = 6 pixels on
        // each side.
        Icons::paint(&painter, QRectF((width() - side) / 2, (height() - side) / 2, side, side), m_symbol, m_color());
    }

private:
    QString m_symbol;
    std::function<QColor()> m_color;
};

QWidget *dynamicPluginRow(const DynamicPluginInventoryRow &plugin)
{
    // When no package is selected, the title falls back to the plugin id, no half badges or
    // purpose line appear, and the tile shows the server symbol.
    const std::optional<DynamicPluginInventoryPackage> package = plugin.selectedPackage();
    auto *row = new RowBase;
    row->setObjectName(u"settings-dynamic-plugin-"_s + plugin.pluginId);
    const PluginTone tone = dynamicPluginTone(plugin);
    row->setProperty("tone", int(tone));
    auto color = [tone] { return pluginToneColor(tone); };
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 10, 0, 10);
    layout->setSpacing(10);
    const bool client = package && package->hasClientHalf;
    // The window symbol is used only for a package with a client half; every other case, a missing
    // package included, gets the server symbol.
    auto *tile = new IconTile(client ? u"macwindow"_s : u"server.rack"_s, color, row);
    tile->setObjectName(u"settings-plugin-icon"_s);
    layout->addWidget(tile, 0, Qt::AlignTop);

    auto *lines = new QVBoxLayout;
    lines->setSpacing(4);
    auto *titleLine = new QHBoxLayout;
    titleLine->setSpacing(7);
    const QString title = package ? package->name : plugin.pluginId;
    auto *titleLabel =
        new ClampedLabel(text::bidiIsolated(title), Fonts::system(12, QFont::Medium), &Theme::primaryText, 1, row);
    titleLabel->setObjectName(u"settings-plugin-title"_s);
    titleLine->addWidget(titleLabel, 0);
    // A package with both halves gets both badges, with "Host" first.
    if (package && package->hasHostHalf)
        titleLine->addWidget(halfLabel(u"Host"_s, row));
    if (package && package->hasClientHalf)
        titleLine->addWidget(halfLabel(u"Client UI"_s, row));
    // The stretch pushes the status label to the right edge, and the spacing keeps at least 8
    // pixels between it and the badges.
    titleLine->addStretch(1);
    titleLine->addSpacing(8);
    auto *status = new ThemedLabel(plugin.statusLabel(), Fonts::system(10, QFont::Medium), color, row);
    status->setObjectName(u"settings-plugin-status"_s);
    titleLine->addWidget(status);
    lines->addLayout(titleLine);
    // The purpose line is added only when the text is non-empty, and it is clamped to two lines.
    if (package && !package->purpose.isEmpty()) {
        auto *purpose = new ClampedLabel(package->purpose, Fonts::subheadline(), &Theme::secondaryText, 2, row);
        purpose->setObjectName(u"settings-plugin-purpose"_s);
        lines->addWidget(purpose);
    }
    // Example: plugin id "demo" with three packages and current package "pkg-2" gives "demo · 3
    // 个版本 · pkg-2"; without a current package the last part is dropped.
    QString detail = plugin.pluginId + u" · "_s + QString::number(plugin.packages.size()) + u" 个版本"_s;
    if (plugin.currentPackageId)
        detail += u" · "_s + *plugin.currentPackageId;
    auto *detailLabel = new ClampedLabel(detail, monospacedFont(9), &Theme::tertiaryText, 1, row);
    detailLabel->setObjectName(u"settings-plugin-detail"_s);
    lines->addWidget(detailLabel);
    layout->addLayout(lines, 1);
    row->setAccessibleName(spokenText(rowText(title)) + u"，"_s + plugin.statusLabel());
    return row;
}

// What a dynamic plugin's row lays out of its texts: its title and id a line each, two lines of
// its purpose.
qsizetype dynamicPluginRowCost(const DynamicPluginInventoryRow &plugin)
{
    const std::optional<DynamicPluginInventoryPackage> package = plugin.selectedPackage();
    // Without a package, the cost counts the plugin id twice, once as title and once as detail,
    // and adds nothing for a purpose.
    return Graphemes::shownCost(package ? package->name : plugin.pluginId, kRowText)
           + (package ? Graphemes::shownCost(package->purpose, 2 * kRowText) : 0)
           + Graphemes::shownCost(plugin.pluginId, kRowText);
}

// The rows of one of the inventory's lists, a page at a time, read from the inventory as they
// are made: the page is rebuilt whenever the inventory changes.
template<class Entry>
PagedColumn *pagedRows(QPointer<PluginInventory> plugins, const std::vector<Entry> &(PluginInventory::*list)() const,
                       QWidget *(*makeRow)(const Entry &), qsizetype (*rowCost)(const Entry &))
{
    // The row count is read once, when the column is made; rebuild makes a fresh column on each
    // change, so the count follows the list.
    const qsizetype count = plugins ? qsizetype(((*plugins).*list)().size()) : 0;
    return new PagedColumn(
        count, kRowsPerPage,
        [plugins, list, rowCost](qsizetype index) -> qsizetype {
            // Both callbacks read the list again when called and check the index against its
            // current size. When the inventory is gone or the list has shrunk, the cost is 0 and
            // no row is made.
            return plugins && size_t(index) < ((*plugins).*list)().size() ? rowCost(((*plugins).*list)()[size_t(index)])
                                                                          : 0;
        },
        [plugins, list, makeRow](qsizetype index, QWidget *owner) -> QWidget * {
            if (!plugins || size_t(index) >= ((*plugins).*list)().size())
                return nullptr;
            QWidget *row = makeRow(((*plugins).*list)()[size_t(index)]);
            // makeRow builds a parentless row, so it is handed to the owner the column passes in.
            row->setParent(owner);
            return row;
        });
}

} // namespace

// The header widgets are created without a parent and then reparented into the scrolling content
// below.
PluginSettingsTab::PluginSettingsTab(PluginInventory *plugins, QWidget *parent)
    : QWidget(parent)
    , m_plugins(plugins)
    , m_counts(new ThemedLabel({}, Fonts::subheadline(), &Theme::secondaryText))
    , m_spinner(new Spinner(14))
    , m_refresh(new QPushButton(u"刷新"_s))
    , m_rows(new QVBoxLayout)
{
    setObjectName(u"settings-plugins"_s);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    const ScrollingList list = scrollingList(u"Plugin 清单"_s, QMargins(24, 24, 24, 24), 0, this);
    outer->addWidget(list.scroll);
    QWidget *content = list.content;
    QVBoxLayout *layout = list.column;

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 18);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(3);
    titles->addWidget(
        new ThemedLabel(u"Talvor Plugin"_s, Fonts::system(15, QFont::DemiBold), &Theme::primaryText, content));
    m_counts->setParent(content);
    m_counts->setObjectName(u"settings-plugin-counts"_s);
    titles->addWidget(m_counts);
    header->addLayout(titles);
    header->addStretch(1);
    m_spinner->setParent(content);
    m_spinner->setObjectName(u"settings-plugin-loading"_s);
    header->addWidget(m_spinner);
    header->addSpacing(6);
    m_refresh->setParent(content);
    m_refresh->setObjectName(u"settings-plugin-refresh"_s);
    // This keeps the button from becoming the default button of an enclosing dialog, so Enter does
    // not trigger a refresh.
    m_refresh->setAutoDefault(false);
    m_refresh->setFont(Fonts::callout());
    // The icon is drawn at the widget's device pixel ratio, so it stays sharp on high-density
    // screens.
    m_refresh->setIcon(QIcon(Icons::pixmap(u"arrow.clockwise"_s, 12, Theme::primaryText(), devicePixelRatioF())));
    header->addWidget(m_refresh);
    layout->addLayout(header);
    layout->addLayout(m_rows);
    layout->addStretch(1);
    m_rows->setSpacing(0);

    connect(m_refresh, &QPushButton::clicked, this, [this] {
        // A click after the inventory is gone does nothing.
        if (m_plugins)
            startStoreTask(m_plugins->refreshPluginInventories());
    });
    if (m_plugins) {
        // Each of these four signals rebuilds both groups whole; none of them updates a single
        // row.
        for (auto signal : {&PluginInventory::hostPluginsChanged, &PluginInventory::dynamicPluginsChanged,
                            &PluginInventory::hostPluginInventoryAvailableChanged,
                            &PluginInventory::dynamicPluginInventoryAvailableChanged})
            connect(m_plugins, signal, this, &PluginSettingsTab::rebuild);
        connect(m_plugins, &PluginInventory::pluginInventoryLoadingChanged, this, &PluginSettingsTab::showLoading);
    }
    // The first build shows whatever the inventory already holds, before the reload below has
    // answered.
    rebuild();
    // One reload each time the page is shown. It is not tied to the page: cutting it short
    // would make the store take the interrupted calls for inventories the host lacks.
    if (m_plugins)
        startStoreTask(m_plugins->refreshPluginInventories());
}

void PluginSettingsTab::showLoading()
{
    // The spinner stays hidden once the inventory is gone.
    m_spinner->setVisible(m_plugins && m_plugins->pluginInventoryLoading());
}

void PluginSettingsTab::rebuild()
{
    // These empty lists give the references below something to bind to when the inventory is gone;
    // they live until rebuild returns.
    const std::vector<DynamicPluginInventoryRow> noRows;
    const std::vector<PluginInventoryEntry> noEntries;
    const auto &dynamic = m_plugins ? m_plugins->dynamicPlugins() : noRows;
    const auto &host = m_plugins ? m_plugins->hostPlugins() : noEntries;
    m_counts->setText(QString::number(dynamic.size()) + u" 个动态定义 · "_s + QString::number(host.size())
                      + u" 个 Host Fiber"_s);
    // The spinner is refreshed here too, since a rebuild can follow a change that came without a
    // loading signal.
    showLoading();

    // takeAt(0) is called until it returns null, and each widget and layout item is deleted. This
    // destroys the old titles, paged columns and empty rows before new ones are added.
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // This is the widget that owns m_rows, so new rows land inside the scrolling content.
    QWidget *parent = m_rows->parentWidget();
    auto add = [&](QWidget *w) {
        w->setParent(parent);
        m_rows->addWidget(w);
        // Calling show makes each added widget visible at once, including on rebuilds after the
        // page is already on screen.
        w->show();
    };

    QWidget *dynamicTitle = groupTitle(u"动态 Plugin"_s, qsizetype(dynamic.size()), u"settings-plugin-group-dynamic"_s);
    dynamicTitle->setContentsMargins(0, 0, 0, 7);
    add(dynamicTitle);
    if (!dynamic.empty()) {
        add(pagedRows(m_plugins, &PluginInventory::dynamicPlugins, &dynamicPluginRow, &dynamicPluginRowCost));
    } else {
        // Only an explicit false from the inventory selects the "Host 未提供" text; any other answer
        // shows the plain "none" text.
        const bool missing = m_plugins && m_plugins->dynamicPluginInventoryAvailable() == false;
        add(emptyRow(missing ? u"当前 Host 未提供动态 Plugin 注册表"_s : u"没有动态 Plugin"_s,
                     u"settings-plugin-empty-dynamic"_s));
    }

    QWidget *hostTitle = groupTitle(u"Host Plugin"_s, qsizetype(host.size()), u"settings-plugin-group-host"_s);
    // The 24-pixel top margin separates the host group from the dynamic rows above it.
    hostTitle->setContentsMargins(0, 24, 0, 7);
    add(hostTitle);
    if (!host.empty()) {
        add(pagedRows(m_plugins, &PluginInventory::hostPlugins, &hostPluginRow, &hostPluginRowCost));
    } else {
        const bool missing = m_plugins && m_plugins->hostPluginInventoryAvailable() == false;
        add(emptyRow(missing ? u"当前 Host 未提供 Plugin 清单"_s : u"没有 Host Plugin"_s,
                     u"settings-plugin-empty-host"_s));
    }
}

} // namespace nbd
