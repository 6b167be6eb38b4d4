/*
 * A card that stands in for the composer when a selected subagent cannot receive messages, and
 * says why. Its title, explanation and icon depend only on whether the selection is one-shot.
 * refresh pushes them into the labels and the accessible texts at construction and whenever the
 * selection changes. The widget has a fixed height. resizeEvent places the card centred and no
 * wider than kMaxCardWidth, and paintEvent draws the card's shadow, fill and hairline.
 */
#include "UI/Inspection/SubagentReadOnlyComposer.h"

#include "UI/Shared/Icons.h"
#include "UI/Shared/SoftShadow.h"
#include "UI/Shared/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// The fixed height adds kShadowTop above the card and kBottomMargin below it: 2 + 58 + 18 = 78.
constexpr int kCardHeight = 58;
constexpr int kSideMargin = 24;
constexpr int kBottomMargin = 18;
constexpr int kShadowRadius = 14;
// With these values the room above the card is 14 / 2 - 5 = 2 px.
constexpr int kShadowOffset = 5;
// The card has no padding on top; the widget keeps only the room the shadow, spread by half
// its radius and moved down by its offset, needs above the card.
constexpr int kShadowTop = kShadowRadius / 2 - kShadowOffset;

bool isOneShot(const SelectedSubagent &selection)
{
    // Any mode other than one-shot is treated as the parent-unavailable case.
    return selection.address.mode == u"one-shot";
}

} // namespace

SubagentReadOnlyComposer::SubagentReadOnlyComposer(SelectedSubagent selection, QWidget *parent)
    : QWidget(parent)
    , m_selection(std::move(selection))
    , m_card(new QWidget(this))
    , m_icon(new IconView(QString(), 14, m_card))
    , m_title(new QLabel(m_card))
    , m_explanation(new QLabel(m_card))
{
    setObjectName(u"subagent-read-only-composer"_s);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(kShadowTop + kCardHeight + kBottomMargin);
    m_icon->setFixedWidth(24);
    m_icon->setTint(Theme::secondaryText());
    m_title->setFont(Fonts::system(13, QFont::Medium));
    // Plain text, so the labels never treat their strings as markup.
    m_title->setTextFormat(Qt::PlainText);
    m_explanation->setFont(Fonts::system(11));
    m_explanation->setTextFormat(Qt::PlainText);
    QPalette p = m_explanation->palette();
    p.setColor(QPalette::WindowText, Theme::tertiaryText());
    m_explanation->setPalette(p);
    // The icon and a text column sit side by side in the card; the column's two stretches centre
    // the labels vertically.
    auto *row = new QHBoxLayout(m_card);
    row->setContentsMargins(15, 0, 15, 0);
    row->setSpacing(11);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);
    auto *column = new QVBoxLayout;
    column->setSpacing(2);
    column->addStretch(1);
    column->addWidget(m_title);
    column->addWidget(m_explanation);
    column->addStretch(1);
    row->addLayout(column, 1);
    // Fills the texts and the icon before the card is first shown.
    refresh();
}

void SubagentReadOnlyComposer::setSelection(SelectedSubagent selection)
{
    m_selection = std::move(selection);
    refresh();
}

QString SubagentReadOnlyComposer::title() const
{
    return isOneShot(m_selection) ? u"单次子代理记录"_s : u"父会话当前不可用"_s;
}

QString SubagentReadOnlyComposer::explanation() const
{
    return isOneShot(m_selection) ? u"此执行记录只读"_s : u"恢复父会话后才能继续发送消息"_s;
}

QString SubagentReadOnlyComposer::symbolName() const
{
    return isOneShot(m_selection) ? u"doc.text.magnifyingglass"_s : u"link.badge.plus"_s;
}

void SubagentReadOnlyComposer::refresh()
{
    m_icon->setSymbolName(symbolName());
    m_title->setText(title());
    m_explanation->setText(explanation());
    setAccessibleName(title());
    setAccessibleDescription(explanation());
}

QSize SubagentReadOnlyComposer::sizeHint() const
{
    // Asks for the widest card plus the side margins; the height equals the fixed height.
    return {kMaxCardWidth + 2 * kSideMargin, kShadowTop + kCardHeight + kBottomMargin};
}

QRect SubagentReadOnlyComposer::cardRect() const
{
    // Example: a widget 500 wide leaves 500 - 48 = 452, then kMaxCardWidth caps it, and the card
    // is centred at (500 - width) / 2.
    const int width = std::min(kMaxCardWidth, std::max(0, this->width() - 2 * kSideMargin));
    return QRect((this->width() - width) / 2, kShadowTop, width, kCardHeight);
}

void SubagentReadOnlyComposer::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The card is placed by hand rather than by a layout, so its geometry must follow each resize.
    m_card->setGeometry(cardRect());
}

void SubagentReadOnlyComposer::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = cardRect();
    // A soft shadow 5 pt below the card, fading over 14 pt.
    // Seven steps of 1 pt; the outermost one fades to nothing.
    paintSoftShadow(painter, card,
                    {.color = Theme::softShadow(),
                     .opacity = 0.35,
                     .first = 1,
                     .last = kShadowRadius / 2 - 1,
                     .span = kShadowRadius / 2,
                     .offsetY = kShadowOffset,
                     .grow = {1, 1, 1, 1},
                     .radius = 16});
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::raised());
    painter.drawRoundedRect(card, 16, 16);
    painter.setBrush(Qt::NoBrush);
    // A 1 px hairline inset by half a pixel, with radius 15.5, so it lies just inside the 16 px
    // corners of the fill.
    painter.setPen(QPen(Theme::hairline(), 1));
    painter.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 15.5, 15.5);
}

} // namespace nbd
