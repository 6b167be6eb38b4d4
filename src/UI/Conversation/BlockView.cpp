/*
 * Builds the per-block views of a conversation. BlockView owns one content widget, picked by the
 * block's kind: final text, a ReasoningBlock or a ToolCallChip. When the kind changes it rebuilds
 * that widget; otherwise it updates it in place. ReasoningBlock shows a header (spinner or brain
 * icon, title, grapheme count, chevron) over a collapsible body with a rule along its edge, and it
 * stays collapsed while streaming. BlockView passes on the expandedChanged signals of both
 * expandable kinds, places its content by hand over its whole rect and forwards layout requests.
 */
#include "UI/Conversation/BlockView.h"

#include "System/HeapTrim.h"
#include "UI/Conversation/BlockContent.h"
#include "Domain/Graphemes.h"
#include "UI/Shared/LongTextView.h"
#include "UI/Conversation/RowHeaderButton.h"
#include "UI/Conversation/TextLabels.h"
#include "UI/Conversation/ToolCallChip.h"
#include "UI/Shared/CardWidgets.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/Spinner.h"
#include "UI/Shared/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// The reasoning text with the thin rule along its leading edge.
class RuledBox : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    // Paints a 1-pixel rule at x=5 down the full height; the body layout's left margin of 19 keeps
    // the text clear of it.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(QRect(5, 0, 1, height()), Theme::strongHairline());
    }
};

} // namespace

// ---- ReasoningBlock ----

ReasoningBlock::ReasoningBlock(const QString &text, bool expanded, QWidget *parent)
    : QWidget(parent)
    , m_text(text)
    , m_column(new QVBoxLayout(this))
    , m_header(new RowHeaderButton(this))
    , m_spinner(new Spinner(11))
    , m_brain(new IconView(u"brain"_s, 11))
    , m_title(
          TextLabels::make(QString(), Fonts::system(10, QFont::Medium), Theme::secondaryText(), TextLabels::NoOption))
    , m_length(TextLabels::make(QString(), Fonts::system(9), Theme::quaternaryText(), TextLabels::NoOption))
    , m_chevron(new ChevronView(8, 180))
    , m_bodyBox(new RuledBox(this))
    , m_body(TextLabels::make(QString(), TextLabels::monospace(12), Theme::secondaryText(),
                              TextLabels::Wrap | TextLabels::Selectable))
{
    setObjectName(u"reasoning-block"_s);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    m_header->setObjectName(u"reasoning-header"_s);
    m_header->row()->setContentsMargins(0, 5, 0, 5);
    m_header->row()->setSpacing(7);
    // The fixed width of 13 holds the title in place when refresh swaps the spinner for the brain
    // icon, since only one of them is visible at a time.
    auto *iconBox = new QWidget;
    iconBox->setFixedWidth(13);
    auto *iconLayout = new QHBoxLayout(iconBox);
    iconLayout->setContentsMargins(0, 0, 0, 0);
    iconLayout->addWidget(m_spinner, 0, Qt::AlignCenter);
    iconLayout->addWidget(m_brain, 0, Qt::AlignCenter);
    m_brain->setTint(Theme::tertiaryText());
    m_header->addPassive(iconBox);
    m_header->addPassive(m_title);
    m_header->addPassive(m_length);
    m_header->row()->addStretch(1);
    m_header->addPassive(m_chevron);
    m_column->addWidget(m_header);

    auto *bodyLayout = new QVBoxLayout(m_bodyBox);
    bodyLayout->setContentsMargins(19, 6, 0, 8);
    bodyLayout->addWidget(m_body);
    m_body->setObjectName(u"reasoning-text"_s);
    m_column->addWidget(m_bodyBox);
    // While streaming a click does nothing; setExpanded would force the block collapsed anyway.
    connect(m_header, &QAbstractButton::clicked, this, [this] {
        if (!isStreaming())
            setExpanded(!m_expanded, true);
    });
    // An empty text never starts expanded, even when asked to.
    m_expanded = expanded && !text.isEmpty();
    m_chevron->setOpen(m_expanded, false);
    // Brings icons, texts, visibility and accessible state in line with the starting text and
    // expansion.
    refresh();
}

QString ReasoningBlock::titleText() const
{
    return isStreaming() ? u"正在思考"_s : finishedTitle();
}

QString ReasoningBlock::lengthText() const
{
    // The count is of graphemes, not of QString code units, so a character built from several code
    // points counts once.
    return isStreaming() ? QString() : Graphemes::formattedCount(Graphemes::count(m_text)) + u" 字符"_s;
}

void ReasoningBlock::setText(const QString &text)
{
    // Unchanged text skips the relayout that refresh would cause.
    if (text == m_text)
        return;
    m_text = text;
    // Text arriving while streaming closes an open body, keeping the rule that a streaming block
    // is never expanded.
    if (isStreaming() && m_expanded) {
        m_expanded = false;
        m_chevron->setOpen(false, false);
    }
    refresh();
}

void ReasoningBlock::setExpanded(bool expanded, bool animated)
{
    // Streaming overrides the request; if the block is already collapsed, the early return below
    // also means no signal is sent.
    if (isStreaming())
        expanded = false;
    if (expanded == m_expanded)
        return;
    m_expanded = expanded;
    m_chevron->setOpen(expanded, animated);
    refresh();
    // Emitted only on a real change, which BlockView passes on.
    Q_EMIT expandedChanged(expanded);
}

void ReasoningBlock::refresh()
{
    const bool streaming = isStreaming();
    m_spinner->setVisible(streaming);
    m_brain->setVisible(!streaming);
    m_title->setText(titleText());
    m_length->setText(lengthText());
    m_length->setVisible(!streaming);
    m_chevron->setVisible(!streaming);
    m_bodyBox->setVisible(m_expanded);
    if (m_expanded) {
        // A long text is drawn by a view that lays out only what shows; the label keeps the rest.
        const bool isLong = LongTextView::wantsLongView(m_text);
        // The long view is made once, on the first expansion with long text, and then reused; the
        // label and the long view take turns being visible as the text crosses the length test.
        if (isLong && !m_longBody) {
            m_longBody = new LongTextView(m_text, TextLabels::monospace(12), Theme::secondaryText(), m_bodyBox);
            m_longBody->setObjectName(u"reasoning-text"_s);
            m_bodyBox->layout()->addWidget(m_longBody);
        }
        if (m_longBody) {
            m_longBody->setVisible(isLong);
            if (isLong)
                m_longBody->setText(m_text);
        }
        m_body->setVisible(!isLong);
        if (!isLong && m_body->text() != m_text)
            m_body->setText(m_text);
    } else {
        // Collapsed, the text is laid out nowhere: it is laid out again from the block when
        // the body opens.
        if (m_longBody) {
            m_longBody->hide();
            m_longBody->deleteLater();
            m_longBody = nullptr;
            HeapTrim::soon();
        }
        if (!m_body->text().isEmpty())
            m_body->clear();
    }
    // The accessible name is the title, plus the length after a comma once streaming ends.
    QString name = titleText();
    if (!streaming)
        name += u"，"_s + lengthText();
    m_header->setAccessibleName(name);
    m_header->setAccessibleDescription(streaming ? QString() : (m_expanded ? u"已展开"_s : u"已收起"_s));
    m_header->setDisclosure(!streaming, m_expanded);
    // Visibility and texts have changed, so the parent must ask again for the size hint.
    updateGeometry();
}

int ReasoningBlock::heightForWidth(int width) const
{
    // Falls back to the column's plain size hint height when it does not trade height for width.
    return m_column->hasHeightForWidth() ? m_column->totalHeightForWidth(width) : m_column->totalSizeHint().height();
}

QSize ReasoningBlock::sizeHint() const
{
    return m_column->totalSizeHint();
}

// ---- BlockView ----

BlockView::BlockView(const BlockItem &block, bool expanded, QWidget *parent)
    : QWidget(parent)
    , m_block(block)
{
    setObjectName(u"block-view"_s);
    build(expanded);
}

void BlockView::build(bool expanded)
{
    // The old content is hidden at once, and its deletion is deferred to the event loop through
    // deleteLater.
    if (m_content) {
        m_content->hide();
        m_content->deleteLater();
    }
    switch (m_block.kind) {
    case BlockKind::text:
        // Final text has no expansion state, so `expanded` is not used here.
        m_content = BlockContent::createFinalText(m_block.text, this);
        break;
    case BlockKind::reasoning: {
        auto *reasoning = new ReasoningBlock(m_block.text, expanded, this);
        connect(reasoning, &ReasoningBlock::expandedChanged, this, &BlockView::expandedChanged);
        m_content = reasoning;
        break;
    }
    case BlockKind::toolCall: {
        auto *chip = new ToolCallChip(m_block, expanded, this);
        connect(chip, &ToolCallChip::expandedChanged, this, &BlockView::expandedChanged);
        m_content = chip;
        break;
    }
    }
    // Content fills the whole view; resizeEvent keeps it that way.
    m_content->setGeometry(rect());
    m_content->show();
}

void BlockView::setBlock(const BlockItem &block)
{
    if (block == m_block)
        return;
    const BlockKind oldKind = m_block.kind;
    m_block = block;
    // A change of kind rebuilds collapsed, whatever the old content's expansion was.
    if (oldKind != block.kind) {
        build(false);
        return;
    }
    switch (block.kind) {
    case BlockKind::text:
        // A false return means the existing content cannot take the new text in place, so it is
        // built anew.
        if (!BlockContent::updateFinalText(m_content, block.text))
            build(false);
        break;
    case BlockKind::reasoning:
        // The cast relies on the content having been built for this same kind, which the kind
        // check above ensures.
        static_cast<ReasoningBlock *>(m_content)->setText(block.text);
        break;
    case BlockKind::toolCall:
        static_cast<ToolCallChip *>(m_content)->setBlock(block);
        break;
    }
    updateGeometry();
}

bool BlockView::isExpanded() const
{
    if (auto *reasoning = qobject_cast<ReasoningBlock *>(m_content))
        return reasoning->isExpanded();
    if (auto *chip = qobject_cast<ToolCallChip *>(m_content))
        return chip->isExpanded();
    // Final-text content is neither expandable kind, so it reports collapsed.
    return false;
}

void BlockView::setExpanded(bool expanded)
{
    if (auto *reasoning = qobject_cast<ReasoningBlock *>(m_content))
        reasoning->setExpanded(expanded);
    else if (auto *chip = qobject_cast<ToolCallChip *>(m_content))
        chip->setExpanded(expanded);
}

int BlockView::heightForWidth(int width) const
{
    return heightForWidthOf(m_content, width);
}

QSize BlockView::sizeHint() const
{
    return m_content ? m_content->sizeHint() : QSize();
}

bool BlockView::event(QEvent *event)
{
    // The content is placed by hand, not by a layout: a change of its size hint (a card
    // redrawn, a chip opened) reaches the row only if passed on.
    if (event->type() == QEvent::LayoutRequest)
        updateGeometry();
    return QWidget::event(event);
}

void BlockView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_content)
        m_content->setGeometry(rect());
}

} // namespace nbd
