/*
 * Paints the composer row's controls by hand: a compact pull-down button, round symbol buttons,
 * card push buttons, and a column that centres one child at a capped width. Each paintEvent reads
 * Theme colours at paint time, so a theme change shows at the next repaint. Hover comes from enter
 * and leave events, or from underMouse() together with WA_Hover. CompactMenuButton sizes itself
 * from its face text and symbol, and opens its own QMenu, moving it above the button when the
 * window has room. CenteredColumn has no layout: it places its child itself on resize and on
 * layout requests, and passes height-for-width through.
 */
#include "UI/Shared/ComposerControls.h"

#include "Domain/BidiIsolate.h"
#include "UI/Shared/Accessibility.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/PlainToolTip.h"
#include "UI/Shared/Theme.h"

#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// sizeHint() and paintEvent() walk the same constants, so the measured and the drawn widths agree.
constexpr int kCompactHeight = 28;
constexpr int kCompactSymbol = 13;
constexpr int kCompactGap = 5;
constexpr int kChevronSize = 9;
// The widest text of a pull-down.
constexpr int kCompactTextWidth = 220;

// The one font of every compact button and its menu text.
QFont compactFont()
{
    return Fonts::system(12, QFont::Medium);
}

} // namespace

// ---- CompactMenuButton ----

CompactMenuButton::CompactMenuButton(const QString &toolTip, int horizontalPadding, QWidget *parent)
    : QAbstractButton(parent)
    , m_menu(new QMenu(this))
    , m_padding(horizontalPadding)
{
    setToolTip(plainToolTip(toolTip));
    setFont(compactFont());
    setCursor(Qt::PointingHandCursor);
    // TabFocus: the button takes focus from the keyboard but not from a click.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Accessibility::describe() announces the button as a menu button.
    Accessibility::describe(this, QAccessible::ButtonMenu);
    connect(this, &QAbstractButton::clicked, this, &CompactMenuButton::openMenu);
}

void CompactMenuButton::setFace(const QString &symbol, const QString &text)
{
    // A host's model id or permission name of any length: the button shows a first part no
    // wider than kCompactTextWidth, so the row keeps room for the send button and measuring it
    // costs no more than a short name.
    const QString shown = elidedToWidth(text, QFontMetrics(font()), kCompactTextWidth);
    // The elided text is compared, so two long names with the same first part count as no change,
    // and geometry and repaint are skipped.
    if (symbol == m_symbol && shown == this->text())
        return;
    m_symbol = symbol;
    setText(shown);
    setAccessibleName(text::withoutDirectionControls(shown));
    updateGeometry();
    update();
}

void CompactMenuButton::openMenu()
{
    // popup() rather than exec(): the menu is filled in aboutToShow and the event loop keeps
    // running while it is open.
    m_menu->popup(mapToGlobal(QPoint(0, height() + 2)));
    // The row sits at the foot of the window: the menu opens upwards, over the transcript,
    // when the window has room for it there, rather than hanging past the window's lower edge.
    const int above = mapToGlobal(QPoint(0, -2)).y() - m_menu->height();
    if (m_menu->isVisible() && above >= window()->mapToGlobal(QPoint(0, 0)).y())
        m_menu->move(m_menu->x(), above);
}

QSize CompactMenuButton::sizeHint() const
{
    const QFontMetrics fm(font());
    // The width is padding on both sides, the text, a gap and the chevron; a symbol adds its size
    // and a gap. For example, padding 8 and 60 pixels of text give 90 pixels, or 108 with a
    // symbol. The height is fixed at 28.
    int w = 2 * m_padding + fm.horizontalAdvance(text()) + kCompactGap + kChevronSize;
    if (!m_symbol.isEmpty())
        w += kCompactSymbol + kCompactGap;
    return {w, kCompactHeight};
}

QSize CompactMenuButton::minimumSizeHint() const
{
    // Together with the Fixed policy, the button is never squeezed below its face.
    return sizeHint();
}

void CompactMenuButton::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void CompactMenuButton::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void CompactMenuButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.5);
    // The face is inset 2 pixels top and bottom; the hover fill appears only while the button is
    // enabled.
    const QRectF face = QRectF(rect()).adjusted(0, 2, 0, -2);
    if (m_hovered && isEnabled()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::hover());
        painter.drawRoundedRect(face, 7, 7);
    }
    if (hasFocus())
        paintFocusRing(&painter, face, 6);
    const QColor secondary = Theme::secondaryText();
    qreal x = m_padding;
    if (!m_symbol.isEmpty()) {
        Icons::paint(&painter, QRectF(x, (height() - kCompactSymbol) / 2.0, kCompactSymbol, kCompactSymbol), m_symbol,
                     secondary);
        x += kCompactSymbol + kCompactGap;
    }
    const QFontMetrics fm(font());
    const int textWidth = fm.horizontalAdvance(text());
    painter.setFont(font());
    painter.setPen(secondary);
    // The text rectangle is one pixel wider than the advance, so rounding does not clip the last
    // glyph.
    painter.drawText(QRectF(x, 0, textWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    // The chevron follows the text at the same gap sizeHint() counted.
    x += textWidth + kCompactGap;
    Icons::paint(&painter, QRectF(x, (height() - kChevronSize) / 2.0, kChevronSize, kChevronSize), u"chevron.down"_s,
                 Theme::tertiaryText());
}

// ---- RoundSymbolButton ----

RoundSymbolButton::RoundSymbolButton(int diameter, int symbolSize, QWidget *parent)
    : QAbstractButton(parent)
    , m_diameter(diameter)
    , m_symbolSize(symbolSize)
{
    setFixedSize(diameter, diameter);
    // WA_Hover repaints the button on hover changes, which underMouse() in paintEvent() relies on.
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

void RoundSymbolButton::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    update();
}

void RoundSymbolButton::setHelp(const QString &help)
{
    // The help text serves as both the tooltip and the accessible name.
    setToolTip(plainToolTip(help));
    setAccessibleName(help);
}

void RoundSymbolButton::changeEvent(QEvent *event)
{
    // paintEvent() depends on isEnabled(), so a change of enabled state repaints.
    if (event->type() == QEvent::EnabledChange)
        update();
    QAbstractButton::changeEvent(event);
}

void RoundSymbolButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(m_disabledOpacity);
    // Focused, a filled circle draws a little smaller, with the ring around it: a ring on the
    // fill itself would be lost in a fill of the ring's own blue.
    const qreal inset = m_fill && hasFocus() ? 3 : 0.5;
    const QRectF circle = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // A fill always draws; the hover circle draws only without a fill and while enabled.
    if (m_fill) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(*m_fill);
        painter.drawEllipse(circle);
    } else if (underMouse() && isEnabled()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::hover());
        painter.drawEllipse(circle);
    }
    if (hasFocus())
        paintFocusRing(&painter, QRectF(rect()), (height() - 2) / 2.0);
    const qreal s = m_symbolSize;
    Icons::paint(&painter, QRectF((width() - s) / 2.0, (height() - s) / 2.0, s, s), m_symbol,
                 m_symbolColor.value_or(Theme::secondaryText()));
}

// ---- CardButton ----

CardButton::CardButton(const QString &text, Style style, QWidget *parent)
    : QPushButton(text, parent)
    , m_style(style)
{
    // Prominent buttons are set in DemiBold, others in Normal.
    setFont(Fonts::system(12, style == Style::Prominent ? QFont::DemiBold : QFont::Normal));
    setCursor(Qt::PointingHandCursor);
    // autoDefault off: the button never becomes a dialog's default button when it has focus.
    setAutoDefault(false);
}

QSize CardButton::sizeHint() const
{
    const QFontMetrics fm(font());
    // 12 pixels on each side of the text, and at least 26 pixels tall.
    return {fm.horizontalAdvance(text()) + 24, std::max(26, fm.height() + 10)};
}

void CardButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.45);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor textColor = Theme::primaryText();
    if (m_style == Style::Prominent) {
        QColor fill = m_tint.value_or(Theme::brand());
        if (isDown())
            fill = fill.darker(115);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(r, 6, 6);
        // White on the brand; the window colour on a primary-coloured fill.
        textColor = fill.lightnessF() > 0.6 ? Theme::canvas() : QColor(Qt::white);
    } else {
        painter.setPen(QPen(Theme::strongHairline(), 1));
        painter.setBrush(isDown() ? Theme::selection() : Theme::raised());
        painter.drawRoundedRect(r, 6, 6);
    }
    if (hasFocus()) {
        painter.setPen(QPen(Theme::brand(), 1.5));
        painter.setBrush(Qt::NoBrush);
        // The focus ring sits 1 pixel inside the edge, its radius one less so the corners stay
        // parallel.
        painter.drawRoundedRect(r.adjusted(1, 1, -1, -1), 5, 5);
    }
    painter.setPen(textColor);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// ---- CenteredColumn ----

CenteredColumn::CenteredColumn(QWidget *child, int maxWidth, int margin, QWidget *parent)
    : QWidget(parent)
    , m_child(child)
    , m_maxWidth(maxWidth)
    , m_margin(margin)
{
    // The child is reparented and watched so that its show, hide and layout requests reach
    // eventFilter().
    child->setParent(this);
    child->installEventFilter(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int CenteredColumn::childWidth(int width) const
{
    // For example, with a width of 1000, maxWidth 720 and margin 24, the child gets 720 at x 140;
    // with a width of 300 it gets 252 at x 24. The result is never negative.
    return std::max(0, std::min(m_maxWidth, width - 2 * m_margin));
}

int CenteredColumn::heightForWidth(int width) const
{
    // A hidden child collapses the column to zero height.
    if (m_child->isHidden())
        return 0;
    const int w = childWidth(width);
    if (m_child->hasHeightForWidth())
        return m_child->heightForWidth(w);
    return m_child->sizeHint().height();
}

QSize CenteredColumn::sizeHint() const
{
    // The width hint is the child's hint capped at maxWidth, plus both margins.
    const int w = std::min(m_maxWidth, std::max(m_child->sizeHint().width(), 0)) + 2 * m_margin;
    return {w, heightForWidth(w)};
}

QSize CenteredColumn::minimumSizeHint() const
{
    return {2 * m_margin + m_child->minimumSizeHint().width(), 0};
}

void CenteredColumn::resizeEvent(QResizeEvent *event)
{
    const int w = childWidth(event->size().width());
    m_child->setGeometry((event->size().width() - w) / 2, 0, w, event->size().height());
    QWidget::resizeEvent(event);
}

bool CenteredColumn::event(QEvent *event)
{
    // A layout request may change the child's height: the parent layout is asked to measure again
    // and the child is placed anew.
    if (event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        const int w = childWidth(width());
        m_child->setGeometry((width() - w) / 2, 0, w, height());
    }
    return QWidget::event(event);
}

bool CenteredColumn::eventFilter(QObject *watched, QEvent *event)
{
    // A child's layout request, show or hide changes the column's height, so the parent layout is
    // told.
    if (watched == m_child
        && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show || event->type() == QEvent::Hide))
        updateGeometry();
    return QWidget::eventFilter(watched, event);
}

} // namespace nbd
