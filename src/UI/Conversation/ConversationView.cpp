/*
 * Builds the chat pane and switches it between the empty state and a session's view as the
 * selection changes. Selection signals lead to refresh, which looks up the selected session's
 * model and hands it to showSession. showSession passes the model to the header, the dock and
 * either the transcript or the trajectory, then updateSurface and relayout place them. The two
 * panel toggles are created once and moved between the empty state's corner and the header with
 * adoptTrailingControls. The transient error banner is driven by updateBanner: it slides in from
 * above and restarts its single-shot timer for each new text; the timer asks the store to dismiss
 * the error, which signals back so the banner slides out.
 */
#include "UI/Conversation/ConversationView.h"

#include "Session/SessionModel.h"
#include "UI/Conversation/BottomDock.h"
#include "UI/Conversation/ConversationTranscript.h"
#include "UI/Conversation/ErrorNotice.h"
#include "UI/Conversation/SessionHeader.h"
#include "UI/Conversation/TextLabels.h"
#include "UI/Inspection/TrajectoryView.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/Motion.h"
#include "UI/Shared/StoreActions.h"
#include "UI/Shared/Theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// Fixed 48 by 48 tile behind the welcome text: a rounded rect in the soft brand colour with a
// 20-pixel icon at 14,14, centred because 14 + 20 + 14 = 48.
class WelcomeBadge : public QWidget
{
public:
    explicit WelcomeBadge(QWidget *parent = nullptr)
        : QWidget(parent)
    {
        setFixedSize(48, 48);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::brandSoft());
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
        Icons::paint(&painter, QRectF(14, 14, 20, 20), u"sparkles"_s, Theme::brand());
    }
};

// The bordered prominent "新建会话" button in the accent colour.
class ProminentButton : public QAbstractButton
{
public:
    ProminentButton(const QString &text, const QString &symbol, QWidget *parent)
        : QAbstractButton(parent)
        , m_symbol(symbol)
    {
        setText(text);
        setAccessibleName(text);
        setFont(Fonts::system(13, QFont::Medium));
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        // Repainted as the pointer comes and goes: the face follows underMouse().
        setAttribute(Qt::WA_Hover);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // The width is 16 of left padding, 14 of icon, a 6-pixel gap, the text's advance and 16 of
    // right padding; paintEvent draws at the same offsets, so both must change together. A text 60
    // pixels wide gives 112 by 32.
    QSize sizeHint() const override { return {16 + 14 + 6 + fontMetrics().horizontalAdvance(text()) + 16, 32}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Pressed darkens by 15% and hover alone lightens by 8%; pressed wins when both hold.
        QColor fill = Theme::brand();
        if (isDown())
            fill = fill.darker(115);
        else if (underMouse())
            fill = fill.lighter(108);
        // A 2-pixel darker outline marks keyboard focus; otherwise no border is stroked.
        painter.setPen(hasFocus() ? QPen(Theme::brand().darker(130), 2) : Qt::NoPen);
        painter.setBrush(fill);
        // Inset by one pixel so the 2-pixel focus pen is not clipped at the widget's edges.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 7, 7);
        // The icon is centred vertically: at the 32-pixel height from sizeHint its top is at 9.
        Icons::paint(&painter, QRectF(16, (height() - 14) / 2.0, 14, 14), m_symbol, Qt::white);
        painter.setPen(Qt::white);
        // The text starts after the padding, icon and gap, at x = 36, matching sizeHint.
        painter.drawText(QRect(16 + 14 + 6, 0, width(), height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }

private:
    QString m_symbol;
};

} // namespace

// ---- EmptyStateView ----

EmptyStateView::EmptyStateView(SessionDirectory *directory, QWidget *parent)
    : QWidget(parent)
    , m_directory(directory)
    , m_corner(new QWidget(this))
    , m_newSession(new ProminentButton(u"新建会话"_s, u"square.and.pencil"_s, this))
{
    setObjectName(u"conversation-empty-state"_s);
    auto *column = new QVBoxLayout(this);
    column->setSpacing(16);
    // Stretches of equal weight above and below keep the badge, texts and button centred
    // vertically whatever the height.
    column->addStretch(1);
    column->addWidget(new WelcomeBadge, 0, Qt::AlignHCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(6);
    QLabel *title = TextLabels::make(u"开始使用 Nimbrel Deck"_s, Fonts::system(15, QFont::DemiBold),
                                     Theme::primaryText(), TextLabels::NoOption);
    title->setAlignment(Qt::AlignHCenter);
    QLabel *hint = TextLabels::make(u"选择左侧会话，或创建一个新的工作会话"_s, Fonts::subheadline(),
                                    Theme::secondaryText(), TextLabels::NoOption);
    hint->setAlignment(Qt::AlignHCenter);
    texts->addWidget(title, 0, Qt::AlignHCenter);
    texts->addWidget(hint, 0, Qt::AlignHCenter);
    column->addLayout(texts);
    column->addSpacing(2);
    m_newSession->setObjectName(u"empty-state-new-session"_s);
    column->addWidget(m_newSession, 0, Qt::AlignHCenter);
    column->addStretch(1);
    connect(m_newSession, &QAbstractButton::clicked, this, [this] {
        // Without a directory the click does nothing; otherwise the creation, with both arguments
        // empty, is started through startStoreTask.
        if (m_directory)
            startStoreTask(m_directory->createSession(std::nullopt, std::nullopt));
    });
    // The corner row holds the panel toggles once adoptTrailingControls adds them; with no margins
    // its size hint is just the buttons plus the 4-pixel gap.
    auto *corner = new QHBoxLayout(m_corner);
    corner->setContentsMargins(0, 0, 0, 0);
    corner->setSpacing(4);
}

// The same two buttons come here from the header whenever the pane falls back to the empty state.
// Adding them to the layout reparents them, and Qt leaves a reparented widget hidden, hence the
// explicit show calls.
void EmptyStateView::adoptTrailingControls(QWidget *terminalToggle, QWidget *toolsToggle)
{
    m_corner->layout()->addWidget(terminalToggle);
    m_corner->layout()->addWidget(toolsToggle);
    terminalToggle->show();
    toolsToggle->show();
    // Places the corner at once, since its size hint grew with the new buttons and no resize event
    // follows.
    resizeEvent(nullptr);
}

void EmptyStateView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::canvas());
}

void EmptyStateView::resizeEvent(QResizeEvent *)
{
    const QSize size = m_corner->sizeHint();
    // Pinned to the top-trailing corner, 12 pixels from the right and 9 from the top; raise keeps
    // it above the centred column.
    m_corner->setGeometry(width() - 12 - size.width(), 9, size.width(), size.height());
    m_corner->raise();
}

// ---- ConversationView ----

ConversationView::ConversationView(Owners owners, std::function<void()> onToggleRightSidebar,
                                   std::function<void()> onToggleTerminal, OpenInspector onOpenInspector,
                                   QWidget *parent)
    : QWidget(parent)
    , m_owners(std::move(owners))
    , m_onToggleRightSidebar(std::move(onToggleRightSidebar))
    , m_onToggleTerminal(std::move(onToggleTerminal))
    , m_onOpenInspector(std::move(onOpenInspector))
    , m_terminalToggle(new ChromeIconButton(u"rectangle.bottomthird.inset.filled"_s, u"显示或隐藏终端"_s, std::nullopt,
                                            [this] {
                                                // The callbacks may be empty, and the buttons then
                                                // do nothing.
                                                if (m_onToggleTerminal)
                                                    m_onToggleTerminal();
                                            }))
    , m_toolsToggle(new ChromeIconButton(u"sidebar.trailing"_s, u"显示或隐藏工具侧栏"_s, std::nullopt,
                                         [this] {
                                             if (m_onToggleRightSidebar)
                                                 m_onToggleRightSidebar();
                                         }))
    , m_empty(new EmptyStateView(m_owners.sessions, this))
    , m_sessionView(new QWidget(this))
    , m_header(new SessionHeader(m_owners.sessions, m_owners.selection, m_owners.sessionActions, m_owners.errors,
                                 m_sessionView))
    , m_transcript(new ConversationTranscript(m_owners.sessionActions, m_owners.selection, m_sessionView))
    , m_dock(new BottomDock(m_owners.interactions, m_owners.selection, m_owners.sessionActions, m_onOpenInspector,
                            m_sessionView))
    , m_banner(new ErrorNotice(m_owners.errors, this))
    , m_bannerAnimation(new QPropertyAnimation(m_banner, "pos", this))
{
    setObjectName(u"conversation"_s);
    m_terminalToggle->setObjectName(u"workspace-terminal-toggle"_s);
    m_toolsToggle->setObjectName(u"workspace-tools-toggle"_s);
    m_sessionView->setObjectName(u"conversation-session"_s);
    m_banner->hide();
    m_bannerAnimation->setDuration(160);
    m_bannerAnimation->setEasingCurve(QEasingCurve::OutCubic);
    // When an exit slide ends with no text left, the banner hides; a new message arriving
    // mid-slide sets the text, so the banner stays up.
    connect(m_bannerAnimation, &QPropertyAnimation::finished, this, [this] {
        if (m_bannerText.isEmpty())
            m_banner->hide();
    });
    // Single-shot: each message is dismissed once, after kBannerDismissMs, unless a new message
    // restarts the timer.
    m_bannerTimer.setSingleShot(true);
    m_bannerTimer.setTimerType(Qt::PreciseTimer);
    m_bannerTimer.setInterval(kBannerDismissMs);
    // The timer does not hide the banner itself; it clears the store's error, whose change signal
    // calls updateBanner to slide it out.
    connect(&m_bannerTimer, &QTimer::timeout, this, [this] {
        if (m_owners.errors)
            m_owners.errors->dismissTransientError();
    });
    connect(m_header, &SessionHeader::surfaceSelected, this, &ConversationView::setSelectedSurface);
    connect(m_dock, &BottomDock::layoutChanged, this, &ConversationView::relayout);

    // Each of these selection changes re-reads the selected session; showSession returns early
    // when the model is the same.
    if (SessionSelection *selection = m_owners.selection) {
        connect(selection, &SessionSelection::selectedSessionIdChanged, this, &ConversationView::refresh);
        connect(selection, &SessionSelection::sessionModelsChanged, this, &ConversationView::refresh);
        connect(selection, &SessionSelection::selectedSubagentChanged, this, &ConversationView::refresh);
    }
    if (m_owners.errors)
        connect(m_owners.errors, &StoreErrors::transientErrorChanged, this, &ConversationView::updateBanner);
    // Starts in the empty state with the toggles in its corner; refresh then moves them to the
    // header if a session is already selected.
    m_empty->adoptTrailingControls(m_terminalToggle, m_toolsToggle);
    m_sessionView->hide();
    refresh();
    updateBanner();
}

ConversationView::~ConversationView() = default;

bool ConversationView::followsOutput() const
{
    return m_transcript->followsOutput();
}

void ConversationView::setSelectedSurface(ConversationSurface surface)
{
    // Re-selecting the current surface does nothing, so the trajectory view is not rebuilt.
    if (surface == m_surface)
        return;
    m_surface = surface;
    m_header->setSelectedSurface(surface);
    updateSurface();
}

void ConversationView::refresh()
{
    // Stays null when there is no selection owner, no selected id or no model for it, which shows
    // the empty state.
    std::shared_ptr<SessionModel> session;
    if (m_owners.selection && m_owners.selection->selectedSessionId())
        session = m_owners.selection->sessionModel(*m_owners.selection->selectedSessionId());
    showSession(std::move(session));
}

void ConversationView::showSession(std::shared_ptr<SessionModel> session)
{
    // Same model, null twice included: only the layout is redone, keeping the transcript's scroll
    // position and the trajectory view.
    if (session == m_session) {
        relayout();
        return;
    }
    // Tells whether the session view was up before, which decides whether the toggles must move to
    // the header.
    const bool wasShown = m_session != nullptr;
    m_session = std::move(session);
    // Every child is detached from the old session and the trajectory view dropped before the
    // empty state takes the toggles back.
    if (!m_session) {
        m_transcript->setSession(nullptr);
        m_dock->setSession(nullptr);
        m_header->setSession(nullptr);
        if (m_trajectory) {
            m_trajectory->deleteLater();
            m_trajectory = nullptr;
        }
        m_sessionView->hide();
        m_empty->adoptTrailingControls(m_terminalToggle, m_toolsToggle);
        m_empty->show();
        relayout();
        return;
    }
    // Only the switch away from the empty state moves the toggles and swaps the visible pane;
    // going from one session to another keeps them in the header.
    if (!wasShown) {
        m_header->adoptTrailingControls(m_terminalToggle, m_toolsToggle);
        m_empty->hide();
        m_sessionView->show();
    }
    m_header->setSession(m_session);
    m_header->setSelectedSurface(m_surface);
    m_dock->setSession(m_session);
    m_dock->setSurface(m_surface);
    // A trajectory view is built for one session, so a session switch drops it; updateSurface
    // builds a new one when the trajectory surface is selected.
    if (m_trajectory) {
        m_trajectory->deleteLater();
        m_trajectory = nullptr;
    }
    updateSurface();
    relayout();
    // A gap the model flagged in its event stream is mended when the session shows; a
    // subagent run shown in a session's place is never resynchronised from here.
    if (m_owners.selection && !m_owners.selection->selectedSubagent())
        m_owners.selection->resyncSession(m_session->sessionId());
}

QWidget *ConversationView::trajectory() const
{
    return m_trajectory;
}

void ConversationView::updateSurface()
{
    // The dock is told the surface even when no session is shown.
    m_dock->setSurface(m_surface);
    if (!m_session)
        return;
    if (m_surface == ConversationSurface::trajectory) {
        m_transcript->hide();
        // The transcript is detached while hidden; switching back passes the session again, which
        // by its contract starts it afresh with the scroll reset and following re-armed.
        m_transcript->setSession(nullptr);
        if (!m_trajectory) {
            // Each event picked in the trajectory opens the inspector's Event panel; an empty
            // callback makes picking do nothing.
            const OpenInspector open = m_onOpenInspector;
            m_trajectory = new TrajectoryView(
                m_session,
                [open](const TrajectoryEventSelection &event) {
                    if (open)
                        open(RuntimeInspectorPanel::Event, event);
                },
                m_sessionView);
        }
        if (m_trajectory)
            m_trajectory->show();
    } else {
        if (m_trajectory) {
            m_trajectory->deleteLater();
            m_trajectory = nullptr;
        }
        m_transcript->setSession(m_session);
        m_transcript->show();
    }
    // Raised again because a newly created trajectory view would otherwise stack above the dock.
    m_dock->raise();
    relayout();
}

void ConversationView::updateBanner()
{
    const std::optional<QString> message = m_owners.errors ? m_owners.errors->transientError() : std::nullopt;
    // Slides only when motion is allowed and the pane is visible; otherwise the banner just hides
    // or jumps into place.
    const bool animate = !Motion::reduceMotion() && isVisible();
    if (!message) {
        // Nothing shown and nothing to clear, so there is no work.
        if (m_bannerText.isEmpty())
            return;
        m_bannerText.clear();
        m_bannerTimer.stop();
        if (animate) {
            m_bannerAnimation->stop();
            // Slides from where it is to just above the top edge; the finished handler then hides
            // it, since the text is now empty.
            m_bannerAnimation->setStartValue(m_banner->pos());
            m_bannerAnimation->setEndValue(QPoint(m_banner->x(), -m_banner->height()));
            m_bannerAnimation->start();
        } else {
            m_banner->hide();
        }
        return;
    }
    // The same text keeps its timer; a new one gets six seconds of its own.
    if (*message == m_bannerText && m_banner->isVisible())
        return;
    // Whether a banner was already up: a replacement text moves into place without sliding in
    // again.
    const bool wasShown = !m_bannerText.isEmpty();
    m_bannerText = *message;
    m_banner->setMessage(*message);
    // Restarted for each new text, giving it the full dismiss delay.
    m_bannerTimer.start();
    // The width is capped by the pane's width and kept at least 1, so a long message gets narrower
    // rather than overflowing; the height is effectively unbounded.
    const QSize size = m_banner->sizeHint().boundedTo(QSize(std::max(1, width() - 48 + 24), 10000));
    m_banner->resize(size);
    const QPoint target((width() - size.width()) / 2, 10 - 12);
    m_banner->show();
    m_banner->raise();
    // Only a banner appearing from nothing slides down from just above the top; a replacement is
    // moved directly.
    if (animate && !wasShown) {
        m_bannerAnimation->stop();
        m_bannerAnimation->setStartValue(QPoint(target.x(), -size.height()));
        m_bannerAnimation->setEndValue(target);
        m_bannerAnimation->start();
    } else {
        m_bannerAnimation->stop();
        m_banner->move(target);
    }
}

void ConversationView::relayout()
{
    const QRect area = rect();
    // Empty state and session view both fill the pane; only one of them is visible at a time.
    m_empty->setGeometry(area);
    m_sessionView->setGeometry(area);
    m_header->setGeometry(0, 0, area.width(), SessionHeader::kHeight);
    // The surface is everything below the fixed-height header, and its height is never negative.
    const QRect surface(0, SessionHeader::kHeight, area.width(), std::max(0, area.height() - SessionHeader::kHeight));
    // Waiting cards leave the transcript a third of the surface (within bounds) and scroll in
    // the rest, however many there are.
    m_dock->setRoom(surface.height() - std::clamp(surface.height() / 3, kTranscriptLeast, kTranscriptKept));
    // The dock takes its height for the width, but no more than the surface; it is zero without a
    // session or while hidden within the session view.
    const int dockHeight = m_session && m_dock->isVisibleTo(m_sessionView)
                               ? std::min(m_dock->heightForWidth(surface.width()), surface.height())
                               : 0;
    // Bottom-aligned: surface.bottom() + 1 is the surface's lower edge, so the dock ends exactly
    // there.
    m_dock->setGeometry(surface.x(), surface.bottom() + 1 - dockHeight, surface.width(), dockHeight);
    // The transcript still spans the whole surface and gets the dock's height as a bottom inset
    // rather than being shortened.
    m_transcript->setGeometry(surface);
    m_transcript->setBottomInset(dockHeight);
    if (m_trajectory)
        m_trajectory->setGeometry(surface.adjusted(0, 0, 0, -dockHeight));
    m_dock->raise();
    // A banner mid-slide is left to its animation; a resting one is resized and re-centred for the
    // new width.
    if (m_banner->isVisible() && m_bannerAnimation->state() != QAbstractAnimation::Running) {
        const QSize size = m_banner->sizeHint().boundedTo(QSize(std::max(1, width() - 48 + 24), 10000));
        m_banner->resize(size);
        m_banner->move((width() - size.width()) / 2, 10 - 12);
    }
    m_banner->raise();
}

void ConversationView::resizeEvent(QResizeEvent *)
{
    relayout();
}

void ConversationView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::canvas());
}

} // namespace nbd
