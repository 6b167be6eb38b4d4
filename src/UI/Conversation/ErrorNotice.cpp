/*
 * Shows the store's transient error as a floating banner with a red mark, the message cut to two
 * lines and a dismiss button. The widget draws its shadow, rounded fill and icon itself, and
 * places the label and button by hand inside a 12-pixel shadow margin. The same margin is added
 * back in sizeHint. setMessage keeps the whole message and gives the label only rowText's version
 * of it, then resizes the widget to its new hint. Clicking dismiss asks the store to drop its
 * transient error; the QPointer skips this once the store is gone.
 */
#include "UI/Conversation/ErrorNotice.h"

#include "Store/StoreErrors.h"
#include "UI/Conversation/RowHeaderButton.h"
#include "UI/Conversation/TextLabels.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/SoftShadow.h"
#include "UI/Shared/Theme.h"

#include <QLabel>
#include <QPainter>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {
constexpr int kShadow = 12; // room around the banner for its shadow
constexpr int kPadX = 12;
constexpr int kIcon = 14;
constexpr int kSpacing = 9;
// Least banner height without the shadow margin; a one-line message is padded up to it.
constexpr int kMinHeight = 36;
} // namespace

ErrorNotice::ErrorNotice(StoreErrors *errors, QWidget *parent)
    : QWidget(parent)
    , m_errors(errors)
    , m_label(
          TextLabels::make(QString(), Fonts::system(12, QFont::Medium), Theme::primaryText(), TextLabels::Wrap, this))
    , m_dismiss(new SymbolButton(u"xmark"_s, u"关闭"_s, QSize(20, 20), 9, this))
{
    setObjectName(u"error-notice"_s);
    m_label->setObjectName(u"error-notice-message"_s);
    m_dismiss->setObjectName(u"error-notice-dismiss"_s);
    // The lambda checks m_errors because the QPointer becomes null if the store is destroyed
    // before the banner.
    connect(m_dismiss, &QAbstractButton::clicked, this, [this] {
        if (m_errors)
            m_errors->dismissTransientError();
    });
}

void ErrorNotice::setMessage(const QString &message)
{
    // An unchanged message returns here, so repeated updates with the same error cause no
    // relayout.
    if (message == m_message)
        return;
    m_message = message;
    // A host's error can be megabytes long: the label wraps and measures what it holds, for two
    // lines shown.
    const QString shown = rowText(message);
    m_label->setText(shown);
    setAccessibleName(shown);
    // updateGeometry informs any layout, and resize applies the new hint directly, so the banner
    // also changes size where no layout manages it.
    updateGeometry();
    resize(sizeHint());
}

QSize ErrorNotice::sizeHint() const
{
    const QFontMetrics fm = m_label->fontMetrics();
    int textWidth = 0;
    for (QStringView line : QStringView(m_label->text()).split(u'\n'))
        textWidth = std::max(textWidth, fm.horizontalAdvance(line.toString()) + 2);
    // Width beside the text: padding on both sides, the icon, one spacing after the icon and one
    // before the button, and the button. With a 20-wide button that is 24 + 14 + 18 + 20 = 76.
    const int chrome = 2 * kPadX + kIcon + kSpacing + kSpacing + m_dismiss->width();
    // Capped at kMaxWidth: with that 76 of chrome, a 700-wide message gets a 520 banner and wraps
    // in 444.
    const int bannerWidth = std::min(textWidth + chrome, kMaxWidth);
    const int labelWidth = bannerWidth - chrome;
    const int twoLines = 2 * fm.lineSpacing();
    const int textHeight = std::min(m_label->heightForWidth(labelWidth), twoLines);
    // Two lines at most, plus 8 above and 8 below, never under kMinHeight.
    const int bannerHeight = std::max(kMinHeight, textHeight + 16);
    return {bannerWidth + 2 * kShadow, bannerHeight + 2 * kShadow};
}

void ErrorNotice::resizeEvent(QResizeEvent *)
{
    // Same inset as paintEvent, so the label and button sit inside the drawn banner and not in its
    // shadow.
    const QRect banner = rect().adjusted(kShadow, kShadow, -kShadow, -kShadow);
    const int chrome = 2 * kPadX + kIcon + kSpacing + kSpacing + m_dismiss->width();
    // Kept at least 1 so heightForWidth is never asked about a zero or negative width.
    const int labelWidth = std::max(1, banner.width() - chrome);
    const int twoLines = 2 * m_label->fontMetrics().lineSpacing();
    const int textHeight = std::min(m_label->heightForWidth(labelWidth), twoLines);
    const int x = banner.left() + kPadX + kIcon + kSpacing;
    // Cut after the second line: the label is only as tall as two lines.
    m_label->setGeometry(x, banner.center().y() - textHeight / 2 + 1, labelWidth, textHeight);
    // QRect::right() is inclusive, hence the +1 that puts the button's right edge kPadX in from
    // the banner's.
    m_dismiss->move(banner.right() - kPadX - m_dismiss->width() + 1, banner.center().y() - m_dismiss->height() / 2 + 1);
}

void ErrorNotice::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF banner = QRectF(rect()).adjusted(kShadow, kShadow, -kShadow, -kShadow);
    // A soft shadow 4 below, spread over about 10.
    paintSoftShadow(painter, banner,
                    {.color = Theme::softShadow(),
                     .opacity = 0.28,
                     .first = 0,
                     .last = 5,
                     .span = 6,
                     .offsetY = 4,
                     .grow = {1.5, 1.5, 1.5, 1.5},
                     .radius = 8,
                     .radiusGrowth = 1.5});
    painter.setBrush(Theme::raised());
    painter.setPen(QPen(Theme::hairline(), 1));
    // A half-pixel inset centres the 1-pixel hairline on whole pixels, so the antialiased border
    // stays sharp.
    painter.drawRoundedRect(banner.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    const QRectF icon(banner.left() + kPadX, banner.center().y() - kIcon / 2.0, kIcon, kIcon);
    Icons::paint(&painter, icon, u"exclamationmark.circle.fill"_s, Theme::systemRed());
}

} // namespace nbd
