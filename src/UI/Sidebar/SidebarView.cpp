/*
 * Builds the sidebar column: a title button that starts a session, a new-session button with its
 * popover, a search row that slides in and out, the session list, and a settings bar showing the
 * connection state. Store, selection and model-title changes call scheduleRebuild, which coalesces
 * them into one rebuildNow on the next event-loop turn; rebuild snapshots the store into an owned
 * input and builds rows in place for small lists or on a worker thread for large ones, applying
 * only the newest build. Typing filters locally at once and, after a debounce, asks the directory
 * for remote matches tagged with a generation so stale replies are dropped. m_alive lets callbacks
 * that may outlive the view detect that it is gone.
 */
#include "UI/Sidebar/SidebarView.h"

#include "Domain/BidiIsolate.h"
#include "Store/SessionDirectory.h"
#include "Store/SessionSelection.h"
#include "Session/SessionModel.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/FittedMessageBox.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/Motion.h"
#include "UI/Shared/PlainToolTip.h"
#include "UI/Sidebar/NewSessionPopover.h"
#include "UI/Shared/StoreActions.h"
#include "UI/Shared/Theme.h"
#include "UI/Shared/WindowReach.h"
#include "UI/Settings/SettingsView.h"

#include <QAction>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <QApplication>
#include <QDialog>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVariantAnimation>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

QColor connectionPhaseColor(const ConnectionPhase &phase)
{
    switch (phase.kind()) {
    case ConnectionPhase::Kind::Disconnected:
        return QColor(142, 142, 147);
    case ConnectionPhase::Kind::Connecting:
    case ConnectionPhase::Kind::Reconnecting:
        return QColor::fromRgbF(0.82f, 0.49f, 0.12f);
    case ConnectionPhase::Kind::Ready:
        return QColor::fromRgbF(0.12f, 0.58f, 0.35f);
    case ConnectionPhase::Kind::Failed:
        return Theme::systemRed();
    }
    // Reached only for a kind outside the cases above, which is then shown like Disconnected.
    return QColor(142, 142, 147);
}

// ---- Pieces of the column ----

// "Nimbrel Deck" as a button over the whole width it is given: starts a session outside any
// workspace.
class ProductTitleButton : public QAbstractButton
{
public:
    explicit ProductTitleButton(QWidget *parent)
        : QAbstractButton(parent)
    {
        setObjectName(u"sidebar-product-title"_s);
        setAccessibleName(u"Nimbrel Deck"_s);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(46);
        followFocusRing(this);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setFont(Fonts::system(16, QFont::DemiBold));
        painter.setPen(Theme::primaryText());
        // Elided to the button's width so a narrow column cuts the name at its end rather than
        // clipping it.
        painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft,
                         painter.fontMetrics().elidedText(u"Nimbrel Deck"_s, Qt::ElideRight, width()));
        if (focusRingShown(this))
            paintFocusRing(&painter, QRectF(rect()).adjusted(0, 6, 0, -6), 8);
    }
};

// The search row: symbol, field, and a clear button while the field holds any text.
class SearchField : public QWidget
{
public:
    explicit SearchField(QWidget *parent)
        : QWidget(parent)
        , field(new QLineEdit(this))
        , clear(new ChromeIconButton(u"xmark.circle.fill"_s, u"清除"_s, Theme::tertiaryText(), {}, this))
    {
        setObjectName(u"sidebar-search"_s);
        setFixedHeight(30);
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(10, 0, 6, 0);
        layout->setSpacing(7);
        auto *symbol = new IconView(u"magnifyingglass"_s, 11, this);
        symbol->setTint(Theme::tertiaryText());
        layout->addWidget(symbol);
        field->setObjectName(u"sidebar-search-field"_s);
        field->setPlaceholderText(u"搜索会话"_s);
        field->setAccessibleName(u"搜索会话"_s);
        field->setFrame(false);
        field->setFont(Fonts::body());
        field->setAttribute(Qt::WA_MacShowFocusRect, false);
        field->setStyleSheet(u"QLineEdit { background: transparent; border: none; }"_s);
        layout->addWidget(field, 1);
        clear->setObjectName(u"sidebar-search-clear"_s);
        clear->setFixedSize(18, 18);
        // Hidden until setSearchText sees non-empty text.
        clear->hide();
        layout->addWidget(clear);
    }

    QLineEdit *field;
    ChromeIconButton *clear;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        painter.fillPath(path, Theme::raised());
        painter.setPen(QPen(Theme::strongHairline(), 1));
        painter.drawPath(path);
    }
};

// The search row's slot in the column. It takes a share of the row's height and shows the
// field fading in as it slides down from the top edge; at 0 it is hidden.
class SearchReveal : public QWidget
{
public:
    static constexpr int kFieldHeight = 30;
    // 4 px more than the field, giving the row its gap below the field when fully shown.
    static constexpr int kFullHeight = kFieldHeight + 4;

    SearchReveal(SearchField *field, QWidget *parent)
        : QWidget(parent)
        , m_field(field)
        , m_effect(new QGraphicsOpacityEffect)
    {
        setObjectName(u"sidebar-search-reveal"_s);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        m_field->setParent(this);
        m_effect->setEnabled(false);
        // Disabled at rest; setProgress enables it only while the row is partly shown.
        m_field->setGraphicsEffect(m_effect); // the field owns it
        // Starts fully shown; SidebarView's constructor then settles the real state through
        // refresh().
        setProgress(1.0);
    }

    qreal progress() const { return m_progress; }
    void setProgress(qreal progress)
    {
        m_progress = std::clamp(progress, 0.0, 1.0);
        // Height and opacity both follow progress: at 0.5 the row is qRound(17) = 17 px tall and
        // the field half transparent.
        setFixedHeight(qRound(kFullHeight * m_progress));
        m_effect->setOpacity(m_progress);
        // At rest the field paints directly.
        m_effect->setEnabled(m_progress < 1.0);
        // At 0 the row is hidden, so it takes no space in the layout and its field cannot take
        // focus.
        setVisible(m_progress > 0.0);
        placeField();
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        placeField();
    }

private:
    void placeField()
    {
        // The field keeps its full height and slides up by the unrevealed share: at progress 0.5
        // it sits at y = -15, so its top half is clipped; x 4 and width - 8 leave 4 px on each
        // side.
        m_field->setGeometry(4, qRound(-kFieldHeight * (1.0 - m_progress)), std::max(0, width() - 8), kFieldHeight);
    }

    SearchField *m_field;
    QGraphicsOpacityEffect *m_effect;
    qreal m_progress = 1.0;
};

// "设置" with the connection's coloured dot; its tooltip names the host and how it is reached.
class AccountBar : public QAbstractButton
{
public:
    explicit AccountBar(QWidget *parent)
        : QAbstractButton(parent)
        , dot(new QWidget(this))
    {
        setObjectName(u"sidebar-settings-button"_s);
        setAccessibleName(u"设置"_s);
        setFixedHeight(34);
        dot->setObjectName(u"sidebar-connection-dot"_s);
        dot->setFixedSize(7, 7);
        followFocusRing(this);
    }

    // The whole bar carries the long help text; the dot carries the short phase label. The colour
    // is kept in m_color because the bar paints the dot itself.
    void setState(const QString &help, const QString &phaseLabel, const QColor &color)
    {
        setToolTip(plainToolTip(help));
        setAccessibleDescription(help);
        dot->setToolTip(plainToolTip(phaseLabel));
        dot->setAccessibleName(phaseLabel);
        dot->setProperty("phaseColor", color);
        m_color = color;
        update();
    }

    QColor color() const { return m_color; }
    bool hovered = false;
    QWidget *dot;

protected:
    void enterEvent(QEnterEvent *event) override
    {
        hovered = true;
        update();
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent *event) override
    {
        hovered = false;
        update();
        QAbstractButton::leaveEvent(event);
    }
    void resizeEvent(QResizeEvent *event) override
    {
        QAbstractButton::resizeEvent(event);
        // The dot sits 10 px from the right edge, centred vertically, and paintEvent draws at its
        // geometry.
        dot->move(width() - 10 - dot->width(), (height() - dot->height()) / 2);
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (hovered) {
            QPainterPath path;
            path.addRoundedRect(QRectF(rect()), 12, 12);
            painter.fillPath(path, Theme::selection());
        }
        Icons::paint(&painter, QRectF(10 + 1, (height() - 14) / 2.0, 14, 14), u"gearshape"_s, Theme::primaryText());
        painter.setFont(Fonts::system(14));
        painter.setPen(Theme::primaryText());
        // Text starts after the 10 px margin, 16 px icon slot and 8 px gap; width minus 60 leaves
        // room for the dot on the right.
        painter.drawText(QRect(10 + 16 + 8, 0, std::max(0, width() - 60), height()), Qt::AlignVCenter | Qt::AlignLeft,
                         u"设置"_s);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_color);
        painter.drawEllipse(QRectF(dot->geometry()));
        if (focusRingShown(this))
            paintFocusRing(&painter, QRectF(rect()), 12);
    }

private:
    QColor m_color;
};

// ---- SidebarView ----

SidebarView::SidebarView(SessionDirectory *directory, SessionSelection *selection, SettingsOwners settings,
                         std::function<void()> onCollapse, Binding<bool> searchVisible, QWidget *parent)
    : QWidget(parent)
    , m_directory(directory)
    , m_selection(selection)
    , m_settings(std::move(settings))
    , m_onCollapse(std::move(onCollapse))
    , m_searchVisible(std::move(searchVisible))
    , m_searchTimer(new QTimer(this))
    , m_newSessionButton(new NewSessionButton(this))
    , m_searchToggle(new ChromeIconButton(u"magnifyingglass"_s, u"搜索会话"_s, Theme::secondaryText(), {}, nullptr))
    , m_searchField(new SearchField(this))
    , m_searchReveal(new SearchReveal(m_searchField, this))
    , m_searchAnimation(new QVariantAnimation(this))
    , m_toggleAnimation(new QVariantAnimation(this))
    , m_toggleEffect(new QGraphicsOpacityEffect)
    , m_list(new SidebarListView(directory, selection, &m_headerActions, this))
    , m_accountBar(new AccountBar(this))
    , m_connectionStatus(m_settings.connectionStatus)
{
    setObjectName(u"sidebar"_s);
    // A single-shot timer restarted on each change of the trimmed query, so the remote search runs
    // kSearchDebounceMs after the last such change.
    m_searchTimer->setSingleShot(true);
    m_searchTimer->setTimerType(Qt::PreciseTimer);
    m_searchTimer->setInterval(kSearchDebounceMs);
    connect(m_searchTimer, &QTimer::timeout, this, &SidebarView::startRemoteSearch);
    // Rows created or removed by the list would otherwise sit at the end of the focus chain.
    connect(m_list, &SidebarListView::liveRowsChanged, this, &SidebarView::orderFocusChain);

    // m_list holds a pointer to m_headerActions, so filling them after the list is built still
    // reaches its headers.
    m_headerActions.toggle = [this](const QString &id) { toggleWorkspace(id); };
    m_headerActions.createSession = [this](const WorkspaceView &workspace) {
        // Starts a session inside the clicked workspace; does nothing once the directory is gone.
        if (m_directory)
            startStoreTask(m_directory->createSession(std::nullopt, workspace.workspaceId));
    };
    m_headerActions.rename = [this](const WorkspaceView &workspace) { presentWorkspaceRename(workspace); };
    m_headerActions.remove = [this](const WorkspaceView &workspace) { confirmWorkspaceRemoval(workspace); };

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(4, 0, 0, 0);
    header->setSpacing(8);
    auto *title = new ProductTitleButton(this);
    // Unlike the workspace header action, this passes no workspace.
    connect(title, &QAbstractButton::clicked, this, [this] { startCreateSession(m_directory); });
    header->addWidget(title, 1);
    auto *collapse = new ChromeIconButton(u"sidebar.left"_s, u"收起侧栏"_s, std::nullopt, [this] {
        if (m_onCollapse)
            m_onCollapse();
    });
    collapse->setObjectName(u"sidebar-collapse"_s);
    m_collapseButton = collapse;
    header->addWidget(collapse);
    layout->addLayout(header);
    layout->addSpacing(4);

    auto *buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(2, 0, 2, 0);
    buttonRow->addWidget(m_newSessionButton);
    layout->addLayout(buttonRow);
    layout->addSpacing(8);
    // The same button opens and closes the popover.
    connect(m_newSessionButton, &QAbstractButton::clicked, this,
            [this] { setNewSessionPresented(!m_newSessionPresented); });

    layout->addWidget(m_searchReveal);
    m_searchAnimation->setDuration(kSearchToggleMs);
    m_searchAnimation->setEasingCurve(Motion::easeInOut());
    connect(m_searchAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { m_searchReveal->setProgress(value.toReal()); });
    // Edits and the clear button both go through setSearchText, which keeps the field,
    // m_searchText and the clear button in step.
    connect(m_searchField->field, &QLineEdit::textChanged, this, &SidebarView::setSearchText);
    connect(m_searchField->clear, &QAbstractButton::clicked, this, [this] { setSearchText(QString()); });

    // The list's own header row: "工作区" and the search toggle.
    auto *listHeader = new QWidget;
    listHeader->setObjectName(u"sidebar-list-header"_s);
    auto *listHeaderLayout = new QHBoxLayout(listHeader);
    listHeaderLayout->setContentsMargins(4, 2, 0, 4);
    auto *workspacesLabel = new QLabel(u"工作区"_s, listHeader);
    workspacesLabel->setFont(Fonts::system(14));
    QPalette labelPalette = workspacesLabel->palette();
    labelPalette.setColor(QPalette::WindowText, Theme::tertiaryText());
    workspacesLabel->setPalette(labelPalette);
    listHeaderLayout->addWidget(workspacesLabel);
    listHeaderLayout->addStretch(1);
    m_searchToggle->setParent(listHeader);
    m_searchToggle->setObjectName(u"sidebar-search-toggle"_s);
    m_toggleEffect->setEnabled(false);
    m_searchToggle->setGraphicsEffect(m_toggleEffect); // the button owns it
    listHeaderLayout->addWidget(m_searchToggle);
    m_toggleAnimation->setStartValue(0.0);
    m_toggleAnimation->setEndValue(1.0);
    m_toggleAnimation->setDuration(kSearchToggleMs);
    m_toggleAnimation->setEasingCurve(Motion::easeInOut());
    // Opacity |1 - 2t| fades the old symbol out by the midpoint and the new one in after it: t =
    // 0.25 and t = 0.75 both give 0.5, the latter with the new symbol.
    connect(m_toggleAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        const qreal t = value.toReal();
        if (t >= 0.5)
            m_searchToggle->setSymbolName(m_toggleSymbol);
        m_toggleEffect->setOpacity(std::abs(1.0 - 2.0 * t));
    });
    // Ensures the new symbol even if no frame reached t >= 0.5, and returns the button to
    // unaffected painting.
    connect(m_toggleAnimation, &QVariantAnimation::finished, this, [this] {
        m_searchToggle->setSymbolName(m_toggleSymbol);
        m_toggleEffect->setEnabled(false);
    });
    connect(m_searchToggle, &QAbstractButton::clicked, this, [this] {
        const bool show = !this->searchVisible();
        // While the flag is set, a refresh() the binding's setter may trigger animates instead of
        // snapping.
        m_searchToggling = true;
        if (m_searchVisible.set)
            m_searchVisible.set(show);
        m_searchToggling = false;
        // Hiding search also clears the query, so the list stops being filtered.
        if (!show)
            setSearchText(QString());
        applySearchVisible(true);
    });
    m_list->setHeader(listHeader, 2 + 36 + 4);
    // The rows are the list's stops for Tab, not the scroll area itself.
    m_list->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(m_list, 1);

    layout->addSpacing(4);
    layout->addWidget(m_accountBar);
    layout->addSpacing(4);
    connect(m_accountBar, &QAbstractButton::clicked, this, &SidebarView::presentSettings);

    if (directory && selection) {
        // Any change to sessions, workspaces, archives or the selection rebuilds the rows.
        for (auto signal : {&SessionDirectory::sessionsChanged, &SessionDirectory::workspacesChanged,
                            &SessionDirectory::archivedSessionIdsChanged})
            connect(directory, signal, this, &SidebarView::scheduleRebuild);
        for (auto signal : {&SessionSelection::selectedSessionIdChanged, &SessionSelection::selectedSubagentChanged})
            connect(selection, signal, this, &SidebarView::scheduleRebuild);
        connect(selection, &SessionSelection::sessionModelsChanged, this, [this] {
            // Open sessions' own titles name their rows.
            for (const auto &model : m_selection->sessionModels())
                connect(model.get(), &SessionModel::titleChanged, this, &SidebarView::scheduleRebuild,
                        Qt::UniqueConnection);
            scheduleRebuild();
        });
        // Models open at construction are connected here; UniqueConnection keeps the re-walk on
        // sessionModelsChanged from connecting a model twice.
        for (const auto &model : selection->sessionModels())
            connect(model.get(), &SessionModel::titleChanged, this, &SidebarView::scheduleRebuild,
                    Qt::UniqueConnection);
    }
    if (m_connectionStatus)
        connect(m_connectionStatus, &ConnectionStatus::changed, this, &SidebarView::refreshAccountBar);
    // Tab walks the column top to bottom; rebuild() slots the rows in before the account bar.
    setTabOrder(title, collapse);
    // Fixed chain for the column's own controls; orderFocusChain later slots the rows between the
    // search toggle and the account bar.
    setTabOrder(collapse, m_newSessionButton);
    setTabOrder(m_newSessionButton, m_searchField->field);
    setTabOrder(m_searchField->field, m_searchField->clear);
    setTabOrder(m_searchField->clear, m_searchToggle);
    setTabOrder(m_searchToggle, m_accountBar);

    // Initial state without animation (m_searchToggling is false) and a synchronous first build.
    refreshAccountBar();
    refresh();
    rebuildNow();
}

SidebarView::~SidebarView()
{
    // A search reply that arrives later finds the sidebar gone.
    m_alive.reset();
    if (m_popover)
        m_popover->close();
}

void SidebarView::refresh()
{
    // Animates only when reached from the search toggle's click; an outside change of the binding
    // snaps.
    applySearchVisible(m_searchToggling);
}

void SidebarView::focusSearchField()
{
    // Ignored while search is hidden or the sidebar is not shown.
    if (searchVisible() && isVisible())
        m_searchField->field->setFocus(Qt::OtherFocusReason);
}

void SidebarView::applySearchVisible(bool animated)
{
    const bool visible = searchVisible();
    const QString symbol = visible ? u"xmark"_s : u"magnifyingglass"_s;
    const qreal target = visible ? 1.0 : 0.0;
    m_searchToggle->setToolTip(visible ? u"关闭搜索"_s : u"搜索会话"_s);
    m_searchToggle->setAccessibleName(m_searchToggle->toolTip());
    // Snaps straight to the end state when not animated, when motion is reduced, or while the
    // sidebar is hidden.
    if (!animated || Motion::reduceMotion() || !isVisible()) {
        m_searchAnimation->stop();
        m_toggleAnimation->stop();
        m_searchReveal->setProgress(target);
        m_searchToggle->setSymbolName(symbol);
        m_toggleEffect->setEnabled(false);
    } else {
        // A second call for the same change (the binding's setter re-reads it) keeps the
        // running animations; a reversal starts from where the field is now.
        const bool searchRunning = m_searchAnimation->state() == QAbstractAnimation::Running;
        if (!(searchRunning && m_searchAnimation->endValue().toReal() == target)) {
            m_searchAnimation->stop();
            // Already at the target: nothing is started.
            if (m_searchReveal->progress() != target) {
                m_searchAnimation->setStartValue(m_searchReveal->progress());
                m_searchAnimation->setEndValue(target);
                m_searchAnimation->start();
            }
        }
        const bool toggleRunning = m_toggleAnimation->state() == QAbstractAnimation::Running;
        // Same rule for the symbol fade: a running fade toward the same symbol is left alone.
        if (!(toggleRunning && m_toggleSymbol == symbol)) {
            m_toggleAnimation->stop();
            m_toggleEffect->setEnabled(false);
            // No fade when the button already shows the wanted symbol.
            if (m_searchToggle->symbolName() != symbol) {
                m_toggleSymbol = symbol;
                m_toggleEffect->setOpacity(1.0);
                m_toggleEffect->setEnabled(true);
                m_toggleAnimation->start();
            }
        }
    }
    // Showing search moves focus into the field.
    if (visible && isVisible())
        m_searchField->field->setFocus();
}

void SidebarView::setSearchText(const QString &text)
{
    // setText re-enters through textChanged; that inner call does the update, and this outer call
    // then returns at the equality check below, so the work runs once.
    if (m_searchField->field->text() != text)
        m_searchField->field->setText(text); // comes back here through textChanged
    if (m_searchText == text)
        return;
    m_searchText = text;
    m_searchField->clear->setVisible(!text.isEmpty());
    // The local filter applies at the next rebuild; the remote search waits for the debounce.
    searchTextEdited();
    scheduleRebuild();
}

void SidebarView::searchTextEdited()
{
    const QString query = normalizedSearchText(m_searchText);
    // Only a change of the trimmed text restarts the pause; blanks typed at either end do not.
    if (query == m_searchQuery)
        return;
    m_searchQuery = query;
    // Bumping the generation makes any reply to an earlier query be ignored.
    ++m_searchGeneration;
    if (query.isEmpty()) {
        m_searchTimer->stop();
        // An empty query stops the pending search and drops remote matches, rebuilding only if
        // there were any.
        if (!m_remoteSearchMatches.isEmpty()) {
            m_remoteSearchMatches.clear();
            scheduleRebuild();
        }
        return;
    }
    m_searchTimer->start();
}

void SidebarView::startRemoteSearch()
{
    // Uses the query and generation current when the timer fires, not those when it was started.
    runRemoteSearch(m_searchQuery, m_searchGeneration);
}

QCoro::Task<void> SidebarView::runRemoteSearch(QString query, quint64 generation)
{
    const std::weak_ptr<const bool> alive = m_alive;
    // The guard is copied before awaiting because the sidebar may be destroyed while the search
    // runs; members are touched only after checking it.
    QPointer<SessionDirectory> directory = m_directory;
    if (!directory)
        co_return;
    QSet<QString> matches = co_await directory->searchSessionIds(query);
    // A reply is dropped if the sidebar is gone or the query changed meanwhile.
    if (alive.expired() || generation != m_searchGeneration)
        co_return;
    // Identical matches would rebuild to the same rows.
    if (m_remoteSearchMatches == matches)
        co_return;
    m_remoteSearchMatches = std::move(matches);
    scheduleRebuild();
}

void SidebarView::toggleWorkspace(const QString &workspaceId)
{
    // remove() reports whether the id was present, so one call both expands a collapsed workspace
    // and decides whether to collapse it.
    if (!m_collapsedWorkspaceIds.remove(workspaceId))
        m_collapsedWorkspaceIds.insert(workspaceId);
    // Rebuilds at once rather than on the next turn, handing the toggled id to the list.
    rebuild(workspaceId);
}

void SidebarView::scheduleRebuild()
{
    // Several signals in one event-loop turn yield a single rebuild.
    if (m_rebuildPending)
        return;
    m_rebuildPending = true;
    QTimer::singleShot(0, this, [this] {
        // A direct rebuild, such as a workspace toggle, clears the flag first, so this queued call
        // then does nothing.
        if (m_rebuildPending)
            rebuildNow();
    });
}

void SidebarView::rebuildNow()
{
    rebuild(QString());
}

namespace {

// A build's input, owned: the spans of SidebarListInput point into it.
struct OwnedListInput
{
    // Shared so the snapshot stays alive for the worker thread for as long as its build runs.
    std::shared_ptr<const std::vector<SessionSummary>> sessions;
    std::vector<WorkspaceView> workspaces;
    SidebarListInput input;
};

struct BuiltRows
{
    std::vector<SidebarListRow> rows;
    std::vector<SidebarListView::Key> keys;
};

} // namespace

void SidebarView::rebuild(const QString &toggledWorkspaceId)
{
    // Every rebuild bumps the generation, even the early return below, so a worker result started
    // earlier is never applied over it.
    m_rebuildPending = false;
    const quint64 generation = ++m_buildGeneration;
    if (!m_directory || !m_selection) {
        m_list->setRows({});
        return;
    }
    auto owned = std::make_shared<OwnedListInput>();
    owned->sessions = m_directory->sessionsSnapshot();
    owned->workspaces = m_directory->workspaces();
    SidebarListInput &input = owned->input;
    // The spans point into owned's storage, which stays in place because owned lives on the heap
    // and is only shared, never moved.
    input.sessions = *owned->sessions;
    input.workspaces = owned->workspaces;
    input.archivedSessionIds = m_directory->archivedSessionIds();
    const auto &models = m_selection->sessionModels();
    for (auto it = models.cbegin(); it != models.cend(); ++it) {
        // Only open models that have a title override a row's title.
        if (it.value() && it.value()->title())
            input.modelTitles.insert(it.key(), *it.value()->title());
    }
    input.selectedSessionId = m_selection->selectedSidebarSessionId();
    input.searchText = m_searchText;
    input.collapsedWorkspaceIds = m_collapsedWorkspaceIds;
    input.remoteSearchMatches = m_remoteSearchMatches;
    // Small snapshots are built synchronously on the GUI thread.
    if (owned->sessions->size() <= kRowsBuiltInPlace) {
        m_list->setRows(makeListRows(input), toggledWorkspaceId);
        return;
    }
    // By pointer: a future hands its continuation a copy of its result.
    QFuture<std::shared_ptr<BuiltRows>> built = QtConcurrent::run([owned] {
        auto result = std::make_shared<BuiltRows>();
        result->rows = makeListRows(owned->input);
        result->keys = SidebarListView::rowKeys(result->rows);
        return result;
    });
    // Only the newest build is applied: if builds 5 and 6 both run and 5 finishes last, its rows
    // are dropped.
    built.then(this, [this, generation, toggledWorkspaceId](std::shared_ptr<BuiltRows> result) {
        if (generation == m_buildGeneration)
            m_list->setRows(std::move(result->rows), std::move(result->keys), toggledWorkspaceId);
    });
}

void SidebarView::orderFocusChain()
{
    // New rows join the focus chain at its end: put every row back between the search toggle
    // and the account bar, in list order.
    QWidget *previous = m_searchToggle;
    // Rows without a widget or without Tab focus are skipped; setTabOrder is called only where the
    // chain's next link differs.
    for (size_t i = 0; i < m_list->rows().size(); ++i) {
        QWidget *row = m_list->rowWidget(i);
        if (!row || !(row->focusPolicy() & Qt::TabFocus))
            continue;
        if (previous->nextInFocusChain() != row)
            setTabOrder(previous, row);
        previous = row;
    }
    if (previous->nextInFocusChain() != m_accountBar)
        setTabOrder(previous, m_accountBar);
}

bool SidebarView::focusNextPrevChild(bool next)
{
    // The rows at the list's ends may have no widget while scrolled away: the step into the
    // list brings its first or last row into view.
    QWidget *focus = QApplication::focusWidget();
    // Tab from the search toggle goes to the list's first focusable row; with none, the default
    // chain is used.
    if (next && focus == m_searchToggle) {
        if (const auto row = m_list->focusableRow(0, true))
            return m_list->focusRow(*row, Qt::TabFocusReason);
    }
    // Shift+Tab from the account bar goes to the last focusable row, searching backwards from the
    // end.
    if (!next && focus == m_accountBar && !m_list->rows().empty()) {
        if (const auto row = m_list->focusableRow(qsizetype(m_list->rows().size()) - 1, false))
            return m_list->focusRow(*row, Qt::BacktabFocusReason);
    }
    return QWidget::focusNextPrevChild(next);
}

void SidebarView::refreshAccountBar()
{
    if (!m_connectionStatus)
        return;
    const ConnectionPhase &phase = m_connectionStatus->phase();
    // The bar's help joins the status title and detail, each part after a " · " separator.
    const QString help = u"设置 · "_s + m_connectionStatus->title() + u" · "_s + m_connectionStatus->detail();
    m_accountBar->setState(help, phase.label(), connectionPhaseColor(phase));
}

void SidebarView::setNewSessionPresented(bool presented)
{
    if (presented == m_newSessionPresented)
        return;
    if (!presented) {
        // The popover's dismissal callback also clears the flag; it is cleared here too so it
        // holds even without a popover.
        if (m_popover)
            m_popover->close(); // its dismissal resets the flag
        m_newSessionPresented = false;
        return;
    }
    m_newSessionPresented = true;
    auto *popover = new NewSessionPopover(
        m_directory,
        [this, alive = std::weak_ptr<const bool>(m_alive)] {
            if (alive.expired())
                return;
            m_newSessionPresented = false;
        },
        this);
    // The click outside that closes the popover must not reach the button and reopen it.
    popover->setAttribute(Qt::WA_NoMouseReplay);
    m_popover = popover;
    popover->showBelow(m_newSessionButton);
}

void SidebarView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    registerShortcut();
}

void SidebarView::registerShortcut()
{
    // Checked only once, on first show, when the sidebar sits in its window.
    if (m_shortcutChecked)
        return;
    m_shortcutChecked = true;
    // One action per shortcut and window: when the window's menu already answers Ctrl+N,
    // that command keeps it.
    const QKeySequence key(Qt::CTRL | Qt::Key_N);
    QWidget *win = window();
    const auto actions = win->findChildren<QAction *>();
    // Any action or shortcut in the window already using Ctrl+N keeps it, and none is added here.
    for (const QAction *action : actions) {
        if (action->shortcuts().contains(key))
            return;
    }
    const auto shortcuts = win->findChildren<QShortcut *>();
    for (const QShortcut *shortcut : shortcuts) {
        if (shortcut->key() == key)
            return;
    }
    auto *shortcut = new QShortcut(key, win);
    shortcut->setObjectName(u"sidebar-new-session-shortcut"_s);
    // Active anywhere in the window, not only while the sidebar has focus.
    shortcut->setContext(Qt::WindowShortcut);
    // Toggles the popover the same way the new-session button does.
    connect(shortcut, &QShortcut::activated, this, [this] { setNewSessionPresented(!m_newSessionPresented); });
}

void SidebarView::presentSettings()
{
    // Only one settings sheet at a time; the flag clears when the sheet finishes.
    if (m_showSettings)
        return;
    m_showSettings = true;
    auto *sheet = new QDialog(window());
    sheet->setObjectName(u"settings-sheet"_s);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(u"设置"_s);
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    // At the view's own size where the screen has room for it; where not, the sheet is fitted
    // to the room (windowreach) and the view scrolls.
    QScrollArea *scroll = scrolledSettingsView(m_settings, sheet);
    layout->addWidget(scroll);
    // Sized to the settings view but never beyond the room windowreach reports for this screen.
    sheet->resize(scroll->widget()->size().boundedTo(windowreach::roomOn(sheet, window()->screen())));
    connect(sheet, &QDialog::finished, this, [this] { m_showSettings = false; });
    sheet->open();
}

void SidebarView::presentWorkspaceRename(const WorkspaceView &workspace)
{
    // Guarded so a rename confirmed after the directory is gone does nothing.
    QPointer<SessionDirectory> directory = m_directory;
    const QString workspaceId = workspace.workspaceId;
    openTextFieldDialog(window(), u"rename-workspace-dialog"_s, u"重命名项目"_s,
                        text::directionControlsShown(workspace.path), workspace.title, 280,
                        [directory, workspaceId](const QString &title) {
                            if (directory)
                                directory->renameWorkspace(workspaceId, title);
                        });
}

namespace {
// How wide a workspace's title may be in the removal question.
constexpr int kRemovalTitleWidth = 360;
} // namespace

void SidebarView::confirmWorkspaceRemoval(const WorkspaceView &workspace)
{
    // The title on one line no wider than the dialog's text: a long one would stretch the
    // dialog past the screen (and take seconds to lay out).
    const QString title = elidedToWidth(workspace.title, QFontMetrics(font()), kRemovalTitleWidth, Qt::ElideMiddle);
    auto *box =
        new FittedMessageBox(QMessageBox::Warning, u"移除项目"_s, u"移除项目“"_s + text::bidiIsolated(title) + u"”？"_s,
                             QMessageBox::NoButton, window());
    box->setObjectName(u"remove-workspace-dialog"_s);
    box->setTextFormat(Qt::PlainText);
    // The isolate keeps the title's direction to itself on screen; a screen reader reads the words.
    if (auto *label = box->findChild<QLabel *>(u"qt_msgbox_label"_s))
        label->setAccessibleName(u"移除项目“"_s + text::withoutDirectionControls(title) + u"”？"_s);
    box->setInformativeText(u"只会移除 NBD 中的项目分组。目录与会话日志都会保留，相关会话将移到“最近”。"_s);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QPushButton *remove = box->addButton(u"移除项目"_s, QMessageBox::AcceptRole);
    remove->setObjectName(u"dialog-confirm"_s);
    QPushButton *cancel = box->addButton(u"取消"_s, QMessageBox::RejectRole);
    cancel->setObjectName(u"dialog-cancel"_s);
    box->setDefaultButton(remove);
    box->setEscapeButton(cancel);
    setMessageBoxMinimumWidth(box);
    QPointer<SessionDirectory> directory = m_directory;
    const QString workspaceId = workspace.workspaceId;
    // Only the remove button deletes; cancel, escape or closing the box leave the workspace, and
    // the deletion is skipped if the directory is gone.
    connect(box, &QMessageBox::finished, box, [box, remove, directory, workspaceId] {
        if (box->clickedButton() == remove && directory)
            directory->deleteWorkspace(workspaceId);
    });
    box->open();
}

} // namespace nbd
