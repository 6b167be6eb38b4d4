/*
 * Builds the collapsed sidebar's rail: a column of round 36 × 36 buttons with a logo/expand
 * button, new session and search at the top and Settings pushed to the bottom. `RailButton` holds
 * what they share: the hover flag set on enter and leave, which triggers a repaint, a hit test
 * limited to the inscribed circle, and a focus ring. Each button's click either calls one of the
 * callbacks given to the view, which may be empty and are checked at click time, or starts the
 * store's session creation.
 */
#include "UI/Sidebar/SidebarRailView.h"

#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/PlainToolTip.h"
#include "UI/Shared/StoreActions.h"
#include "UI/Shared/Theme.h"

#include <QEnterEvent>
#include <QPainter>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {
// The circle is centred and inscribed in the shorter side. For 36 × 36 the centre is (18, 18) and
// the radius 18: a press at (2, 2) lies about 22.6 away and misses, while one at (18, 1) lies 17
// away and hits.
bool insideCircle(const QWidget *w, const QPoint &pos)
{
    const QPointF c(w->width() / 2.0, w->height() / 2.0);
    const qreal r = qMin(w->width(), w->height()) / 2.0;
    const QPointF d = QPointF(pos) - c;
    return d.x() * d.x() + d.y() * d.y() <= r * r;
}
} // namespace

RailButton::RailButton(const QString &accessibleName, QWidget *parent)
    : QAbstractButton(parent)
{
    // The fixed size matches `sizeHint`, so the layout never stretches the circle.
    setFixedSize(36, 36);
    setAccessibleName(accessibleName);
    // A keyboard user who folded the sidebar gets it back from here.
    setFocusPolicy(Qt::TabFocus);
}

void RailButton::paintFocus(QPainter &painter) const
{
    if (!hasFocus())
        return;
    painter.setPen(QPen(Theme::brand(), 1.5));
    painter.setBrush(Qt::NoBrush);
    // Inset by 1 pixel so that the 1.5-pixel pen stays inside the widget and is not clipped.
    painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
}

// The flag changes before the repaint is queued, so `paintEvent` sees the new state.
void RailButton::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void RailButton::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// `QAbstractButton` asks this whether a press or release lands on the button, so clicks in the
// square's corners outside the circle do nothing.
bool RailButton::hitButton(const QPoint &pos) const
{
    return insideCircle(this, pos);
}

RailIconButton::RailIconButton(const QString &icon, const QString &help, std::function<void()> action, QWidget *parent,
                               HoverFill hoverFill)
    : RailButton(help, parent)
    , m_icon(icon)
    , m_hoverFill(hoverFill)
{
    setToolTip(plainToolTip(help));
    // With no action nothing is connected; otherwise the action is moved into the lambda and runs
    // on each click.
    if (action)
        connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

void RailIconButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The hover circle is drawn under the symbol, and only for buttons built with
    // `HoverFill::Circle`.
    if (isHovered() && m_hoverFill == HoverFill::Circle) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::hover());
        painter.drawEllipse(QRectF(rect()));
    }
    // Plain buttons draw their symbol in the primary foreground colour.
    const qreal side = 18;
    // The 18-pixel symbol is centred: (36 − 18) / 2 = 9 from each edge.
    Icons::paint(&painter, QRectF((width() - side) / 2, (height() - side) / 2, side, side), m_icon,
                 Theme::primaryText());
    paintFocus(painter);
}

RailLogoButton::RailLogoButton(QWidget *parent)
    : RailButton(u"展开侧栏"_s, parent)
{
    setToolTip(u"展开侧栏"_s);
}

QString RailLogoButton::symbolName() const
{
    // Names the same symbol `paintEvent` draws, for the current hover state.
    return isHovered() ? u"sidebar.left"_s : u"app-icon"_s;
}

void RailLogoButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (isHovered()) {
        const qreal side = 19;
        Icons::paint(&painter, QRectF((width() - side) / 2, (height() - side) / 2, side, side), u"sidebar.left"_s,
                     Theme::primaryText());
    } else {
        const int side = 24;
        // The pixmap is made at the screen's device pixel ratio so that it stays sharp; 24 pixels
        // sit 6 from each edge.
        painter.drawPixmap((width() - side) / 2, (height() - side) / 2, Icons::appPixmap(side, devicePixelRatioF()));
    }
    paintFocus(painter);
}

SidebarRailView::SidebarRailView(SessionDirectory *directory, std::function<void()> onExpand,
                                 std::function<void()> onSearch, std::function<void()> openSettings, QWidget *parent)
    : QWidget(parent)
    , m_directory(directory)
    , m_onExpand(std::move(onExpand))
    , m_onSearch(std::move(onSearch))
    , m_openSettings(std::move(openSettings))
{
    setObjectName(u"sidebar-rail"_s);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 10);
    layout->setSpacing(12);

    auto *logo = new RailLogoButton(this);
    m_expand = logo;
    logo->setObjectName(u"rail-expand"_s);
    // The callbacks may be empty; each is checked when it is clicked, not when the view is built.
    connect(logo, &QAbstractButton::clicked, this, [this] {
        if (m_onExpand)
            m_onExpand();
    });
    auto *newSession = new RailIconButton(
        u"square.and.pencil"_s, u"新建会话"_s, [this] { startCreateSession(m_directory); }, this);
    newSession->setObjectName(u"rail-new-session"_s);
    auto *search = new RailIconButton(
        u"magnifyingglass"_s, u"展开并搜索"_s,
        [this] {
            if (m_onSearch)
                m_onSearch();
        },
        this);
    search->setObjectName(u"rail-search"_s);
    auto *settings = new RailIconButton(
        u"gearshape"_s, u"设置"_s,
        [this] {
            if (m_openSettings)
                m_openSettings();
        },
        this, RailIconButton::HoverFill::None);
    settings->setObjectName(u"rail-settings"_s);

    layout->addWidget(logo, 0, Qt::AlignHCenter);
    layout->addWidget(newSession, 0, Qt::AlignHCenter);
    layout->addWidget(search, 0, Qt::AlignHCenter);
    // The stretch pushes Settings to the bottom of the column.
    layout->addStretch(1);
    layout->addWidget(settings, 0, Qt::AlignHCenter);
}

} // namespace nbd
