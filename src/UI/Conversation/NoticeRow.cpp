/*
 * Builds a conversation row for a notice: a clickable header with a tinted icon, a title, an
 * optional detail and a chevron, plus a collapsible payload section. The payload section holds a
 * size label, a copy button and a scrollable monospace preview of the payload's first graphemes.
 * The constructor assembles the widget tree once; setNotice and setExpanded change state and then
 * go through refresh, which restyles the header and calls refreshPayload only while the row is
 * expanded. A row can be expanded only while its notice has a payload, and the preview text is
 * dropped whenever the row collapses or the payload changes. Notices whose id marks them as tool
 * output get narrow margins and no painted background.
 */
#include "UI/Conversation/NoticeRow.h"

#include "Domain/BidiIsolate.h"
#include "Domain/Graphemes.h"
#include "UI/Conversation/RowHeaderButton.h"
#include "UI/Conversation/TextLabels.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/Theme.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// Scales the existing alpha rather than replacing it, so an already translucent colour stays
// proportionally lighter: alpha 1.0 with factor 0.6 gives 0.6, and alpha 0.5 gives 0.3.
QColor faded(QColor color, qreal factor)
{
    color.setAlphaF(color.alphaF() * factor);
    return color;
}

// A one-pixel rule in the theme's hairline colour that separates the payload section from the
// header.
class DividerLine : public QWidget
{
public:
    explicit DividerLine(QWidget *parent = nullptr)
        : QWidget(parent)
    {
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Theme::hairline());
    }
};

} // namespace

// Tool-output notices are recognised by this id prefix alone; the answer sets the margins in
// refresh and skips the background in paintEvent.
bool NoticeRow::isToolOutputNotice(const NoticeItem &notice)
{
    return notice.id.startsWith(u"orphan-tool-results-");
}

// Info and warning pick a slightly different RGB for dark and light themes; the final return is
// reached only for a value outside the four listed enumerators.
QColor NoticeRow::tintColor(NoticeTint tint)
{
    switch (tint) {
    case NoticeTint::neutral:
        return Theme::secondaryText();
    case NoticeTint::info:
        return Theme::isDark() ? QColor(10, 132, 255) : QColor(0, 122, 255);
    case NoticeTint::warning:
        return Theme::isDark() ? QColor(255, 159, 10) : QColor(255, 149, 0);
    case NoticeTint::danger:
        return Theme::systemRed();
    }
    return Theme::secondaryText();
}

// Both counts are in graphemes, the same unit Graphemes::prefix cuts the preview in, so the first
// number is exactly what the preview shows: a 12000-grapheme payload with limit 5000 gives
// min(12000, 5000) = 5000 shown of 12000, while a 300-grapheme payload gives 300 of 300.
QString NoticeRow::sizeLabel(const QString &payload, int previewLimit)
{
    const qsizetype total = Graphemes::count(payload);
    const qsizetype shown = std::min<qsizetype>(total, previewLimit);
    return Graphemes::formattedCount(shown) + u" / "_s + Graphemes::formattedCount(total) + u" 字符"_s;
}

NoticeRow::NoticeRow(const NoticeItem &notice, bool expanded, int payloadPreviewLimit, QWidget *parent)
    : QWidget(parent)
    , m_notice(notice)
    , m_previewLimit(payloadPreviewLimit)
    , m_column(new QVBoxLayout(this))
    , m_header(new RowHeaderButton(this))
    , m_icon(new IconView(notice.icon, 10))
    , m_title(TextLabels::make(QString(), Fonts::system(10, QFont::Medium), QColor(), TextLabels::Wrap))
    , m_detail(new ElidedLabel)
    , m_chevron(new ChevronView(8, 160))
    , m_payload(new QWidget(this))
    , m_size(TextLabels::make(QString(), Fonts::system(9), QColor(), TextLabels::NoOption))
    , m_copy(new SymbolButton(u"doc.on.doc"_s, u"复制完整工具输出"_s, QSize(24, 22), 11))
    , m_scroll(new QScrollArea)
    , m_preview(TextLabels::make(QString(), TextLabels::monospace(10), QColor(), TextLabels::Selectable))
{
    setObjectName(u"notice-row"_s);
    m_header->setObjectName(u"notice-header"_s);
    m_header->setMinimumHeight(32);
    m_header->row()->setSpacing(7);
    m_icon->setFixedWidth(13);
    m_header->addPassive(m_icon);
    m_title->setObjectName(u"notice-title"_s);
    m_header->addPassive(m_title, 0);
    m_detail->setFont(Fonts::system(9));
    m_detail->setObjectName(u"notice-detail"_s);
    // The Ignored horizontal policy lets the detail shrink to whatever width the title leaves, and
    // its stretch of 1 hands it any spare width, so a long detail does not widen the row.
    m_detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_header->addPassive(m_detail, 1);
    m_header->row()->addSpacing(8);
    m_header->addPassive(m_chevron);
    m_column->setSpacing(0);
    m_column->addWidget(m_header);

    m_payload->setObjectName(u"notice-payload"_s);
    auto *payloadColumn = new QVBoxLayout(m_payload);
    payloadColumn->setContentsMargins(0, 0, 0, 0);
    payloadColumn->setSpacing(0);
    payloadColumn->addWidget(new DividerLine);
    auto *inner = new QVBoxLayout;
    inner->setContentsMargins(20, 8, 0, 8);
    inner->setSpacing(7);
    auto *sizeRow = new QHBoxLayout;
    m_size->setObjectName(u"notice-payload-size"_s);
    sizeRow->addWidget(m_size);
    sizeRow->addStretch(1);
    m_copy->setObjectName(u"notice-copy"_s);
    sizeRow->addWidget(m_copy);
    inner->addLayout(sizeRow);
    m_scroll->setObjectName(u"notice-payload-scroll"_s);
    m_scroll->setAccessibleName(u"完整输出预览"_s);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // widgetResizable makes the preview label follow the viewport width; the vertical size is
    // bounded by the fixed height set in refreshPayload.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_preview->setObjectName(u"notice-payload-preview"_s);
    m_preview->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_scroll->setWidget(m_preview);
    m_preview->setAutoFillBackground(false);
    inner->addWidget(m_scroll);
    payloadColumn->addLayout(inner);
    m_column->addWidget(m_payload);

    // A notice without a payload ignores clicks, so the header toggles only when there is
    // something to disclose; a user's click animates the chevron.
    connect(m_header, &QAbstractButton::clicked, this, [this] {
        if (m_notice.payload)
            setExpanded(!m_expanded, true);
    });
    connect(m_copy, &QAbstractButton::clicked, this, [this] {
        if (!m_notice.payload)
            return;
        QClipboard *clipboard = QGuiApplication::clipboard();
        // The copy takes the whole payload, not the grapheme-limited preview.
        clipboard->clear();
        clipboard->setText(*m_notice.payload);
    });
    // A request to start expanded is dropped when the notice has no payload; the chevron is set
    // without animation because the row is only being built.
    m_expanded = expanded && notice.payload.has_value();
    m_chevron->setOpen(m_expanded, false);
    refresh();
}

void NoticeRow::setNotice(const NoticeItem &notice)
{
    // Equal notices return early, so repeated identical updates do not restyle or relayout the
    // row.
    if (notice == m_notice)
        return;
    // Computed before the assignment, since afterwards both sides would be equal.
    const bool payloadChanged = notice.payload != m_notice.payload;
    m_notice = notice;
    // Losing the payload forces a collapse directly, without emitting expandedChanged as
    // setExpanded would.
    if (!m_notice.payload && m_expanded) {
        m_expanded = false;
        m_chevron->setOpen(false, false);
    }
    // The old payload's text is dropped so it is never shown under the new notice; refresh lays
    // the new one out if the row is expanded.
    if (payloadChanged)
        m_preview->clear();
    refresh();
}

void NoticeRow::setExpanded(bool expanded, bool animated)
{
    // Without a payload the row can only be collapsed; a call that changes nothing returns before
    // emitting, so expandedChanged fires only on a real change.
    if (!m_notice.payload)
        expanded = false;
    if (expanded == m_expanded)
        return;
    m_expanded = expanded;
    m_chevron->setOpen(expanded, animated);
    refresh();
    Q_EMIT expandedChanged(expanded);
}

void NoticeRow::refresh()
{
    const QColor tint = tintColor(m_notice.tint);
    const bool toolOutput = isToolOutputNotice(m_notice);
    // Tool-output notices use 2-pixel side margins instead of 12.
    m_column->setContentsMargins(toolOutput ? 2 : 12, 0, toolOutput ? 2 : 12, 0);
    m_icon->setSymbolName(m_notice.icon);
    m_icon->setTint(tint);
    // The type of an event the host made up is part of the title: its first part is.
    const QString title = rowText(m_notice.text);
    m_title->setText(title);
    TextLabels::setColor(m_title, tint);
    m_detail->setText(m_notice.detail.value_or(QString()));
    m_detail->setColor(faded(tint, 0.6));
    m_detail->setVisible(m_notice.detail.has_value());
    m_chevron->setVisible(m_notice.payload.has_value());
    m_chevron->setTint(faded(tint, 0.45));
    QString name = title;
    if (m_notice.detail)
        name += u"，"_s + *m_notice.detail;
    m_header->setAccessibleName(name);
    // The expanded or collapsed description is given only when there is a payload to disclose;
    // otherwise it is empty.
    m_header->setAccessibleDescription(m_notice.payload ? (m_expanded ? u"已展开"_s : u"已收起"_s) : QString());
    m_header->setDisclosure(m_notice.payload.has_value(), m_expanded);
    // The payload is laid out only while visible; collapsing empties the preview and size label so
    // a long payload is not kept as a laid-out label.
    m_payload->setVisible(m_expanded);
    if (m_expanded)
        refreshPayload();
    else if (!m_preview->text().isEmpty()) {
        // Laid out again from the notice when it opens.
        m_preview->clear();
        m_size->clear();
    }
    // Expanding or collapsing changes the row's height, so the layout is asked to query it again.
    updateGeometry();
    update();
}

void NoticeRow::refreshPayload()
{
    const QColor tint = tintColor(m_notice.tint);
    // A missing payload becomes an empty string, giving a 0 of 0 size label and an empty preview.
    const QString payload = m_notice.payload.value_or(QString());
    m_size->setText(sizeLabel(payload, m_previewLimit));
    TextLabels::setColor(m_size, faded(tint, 0.6));
    m_copy->setTint(tint);
    // The payload is the output of tool calls whose call is gone: command output, whose
    // direction controls and marks show rather than reorder it.
    const QString shown = text::directionControlsShown(Graphemes::prefix(payload, m_previewLimit));
    // Setting only on a difference spares a relayout of up to the preview limit in graphemes on
    // each refresh.
    if (m_preview->text() != shown)
        m_preview->setText(shown);
    TextLabels::setColor(m_preview, tint);
    // The horizontal scrollbar's height is added so the bar for a long line does not cover the
    // last line of text; the sum is clamped to 16 at least and kPreviewMaxHeight at most, e.g. a
    // 120-pixel preview with a 12-pixel bar asks for 132.
    const int contentHeight = m_preview->sizeHint().height() + m_scroll->horizontalScrollBar()->sizeHint().height();
    m_scroll->setFixedHeight(std::clamp(contentHeight, 16, kPreviewMaxHeight));
}

int NoticeRow::heightForWidth(int width) const
{
    // Uses height-for-width when the column's contents support it, such as a wrapping title, and
    // otherwise the column's size hint.
    return m_column->hasHeightForWidth() ? m_column->totalHeightForWidth(width) : m_column->totalSizeHint().height();
}

QSize NoticeRow::sizeHint() const
{
    return m_column->totalSizeHint();
}

void NoticeRow::paintEvent(QPaintEvent *)
{
    // Tool-output notices draw no background; the others get a rounded rectangle with a border at
    // 20% and a fill at 7% of the tint's alpha, inset half a pixel so the 1-pixel pen stays on
    // whole pixels.
    if (isToolOutputNotice(m_notice))
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor tint = tintColor(m_notice.tint);
    painter.setPen(QPen(faded(tint, 0.20), 1));
    painter.setBrush(faded(tint, 0.07));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
}

} // namespace nbd
