/*
 * Shows one tool call as a clickable header row (a spinner or icon, a title, a one-line argument
 * preview, a status word and a chevron) over a detail area that opens and closes. refreshHeader()
 * derives every header field and the accessible name from the BlockItem; rebuildDetail() builds,
 * updates in place or tears down the detail. The detail is a rich card from cardInput() when one
 * applies, and plain argument and result sections otherwise. setBlock() and setExpanded() are the
 * entry points that call these two, and hover only changes the chevron's opacity.
 */
#include "UI/Conversation/ToolCallChip.h"

#include "Domain/BidiIsolate.h"
#include "Domain/Trimming.h"
#include "System/HeapTrim.h"
#include "Domain/Graphemes.h"
#include "UI/Conversation/RowHeaderButton.h"
#include "UI/Conversation/TextLabels.h"
#include "UI/Shared/CardWidgets.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/LongTextView.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/Spinner.h"
#include "UI/Shared/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// A 1 px rule in the hairline colour.
class HairlineRule : public QWidget
{
public:
    explicit HairlineRule(QWidget *parent = nullptr)
        : QWidget(parent)
    {
        // Height is fixed at 1 px; the width follows the layout it is placed in.
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Theme::hairline());
    }
};

// The widest stretch without a place to break a line that a section's label shows.
constexpr int kUnbreakableWidth = 400;

// Walks the line-break opportunities of the text and returns true at the first segment longer than
// 8 code units that measures wider than widest. For example, a 50-character path with no break
// opportunity is one segment; at 9 px a glyph it measures 450 px, over 400, so the result is true.
bool hasUnbreakableStretch(const QString &text, const QFontMetrics &metrics, int widest)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
    for (qsizetype start = 0; start < text.size();) {
        qsizetype next = finder.toNextBoundary();
        // The finder reports -1 once no boundary is left; the rest of the text is then taken as
        // the last segment, which also guarantees the loop advances.
        if (next <= start)
            next = text.size();
        // Segments of 8 code units or fewer are skipped without measuring, which keeps the walk
        // cheap on ordinary prose.
        if (next - start > 8
            && metrics.horizontalAdvance(QStringView(text).mid(start, next - start).toString()) > widest)
            return true;
        start = next;
    }
    return false;
}

void addDetailSection(QVBoxLayout *column, const QString &title, const QString &given, bool isError)
{
    // Arguments and results are commands, paths and output: an override shows instead of making
    // the command read otherwise than it runs.
    const QString text = text::directionControlsShown(given);
    auto *section = new QWidget;
    auto *stack = new QVBoxLayout(section);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(3);
    QLabel *heading =
        TextLabels::make(title, Fonts::system(10, QFont::Medium), Theme::tertiaryText(), TextLabels::NoOption);
    const QColor color = isError ? Theme::systemRed() : Theme::primaryText();
    // A long or costly text goes to a view that lays out only what shows, one with a stretch no
    // line may break inside wider than a chip (a command or path without blanks) to one that
    // wraps anywhere, as code is: a label would run past the chip and cut the command off.
    const QFont font = TextLabels::monospace(11);
    QWidget *body = nullptr;
    // Either test sends the text to the plain-text view; only short text that breaks at ordinary
    // places becomes a wrapping, selectable label.
    if (LongTextView::wantsLongView(text) || hasUnbreakableStretch(text, QFontMetrics(font), kUnbreakableWidth))
        body = makePlainTextView(text, font, isError ? std::optional<QColor>(color) : std::nullopt, nullptr);
    else
        body = TextLabels::make(text, font, color, TextLabels::Wrap | TextLabels::Selectable);
    // The object name depends on the title: the arguments heading names the arguments body, and
    // any other title names the result body.
    body->setObjectName(title == u"参数" ? u"tool-arguments"_s : u"tool-result"_s);
    stack->addWidget(heading);
    stack->addWidget(body);
    column->addWidget(section);
}

} // namespace

std::optional<JSONValue> ToolCallChip::presentation(const BlockItem &block)
{
    // The presentation comes from the call and result views together, so a result can change how a
    // call is shown.
    return shownPresentation(block.callView, block.resultView);
}

// Fallbacks in order: the presented title, the tool's name, then the literal tool.
QString ToolCallChip::presentationTitle(const BlockItem &block)
{
    if (std::optional<QString> title = presentedTitle(block.callView, block.resultView))
        return *title;
    if (block.toolName)
        return *block.toolName;
    return u"tool"_s;
}

// No result text yet means running and an error result means failed; a successful result returns
// nullopt, so no status shows.
std::optional<QString> ToolCallChip::statusLabel(const BlockItem &block)
{
    if (!block.resultText)
        return u"运行中"_s;
    if (block.resultIsError)
        return u"失败"_s;
    return std::nullopt;
}

// Newlines become spaces and surrounding spaces and tabs are trimmed, then the text is cut to
// kPreviewLimit graphemes. The ellipsis is added only when something was cut: a short input such
// as two short lines joined by a space comes back whole.
QString ToolCallChip::argumentsPreview(const QString &arguments)
{
    QString single = arguments;
    single.replace(u'\n', u' ');
    const QStringView trimmed = text::trimCharacters(single, u" \t");
    const QString rest = trimmed.toString();
    QString cut = Graphemes::prefix(rest, kPreviewLimit);
    // A letter under a thousand marks counts as one character: it is cut as a row cuts it.
    if (const auto [end, whole] = Graphemes::costBoundEnd(cut, kPreviewLimit * 8 * Graphemes::kJoinedUnitCost); !whole)
        cut.truncate(end);
    // Compares code-unit lengths against the trimmed text, so any cut, by grapheme count or by
    // cost, earns the ellipsis.
    return cut.size() < rest.size() ? cut + u"…"_s : cut;
}

// The card kind of the presentation wins; the tool name is consulted only when there is no
// presentation or its kind has no icon here, and the wrench is the last fallback.
QString ToolCallChip::toolIcon(const BlockItem &block)
{
    if (const std::optional<JSONValue> shown = presentation(block)) {
        const QString card = cardKind(*shown);
        if (card == u"terminal")
            return u"terminal"_s;
        if (card == u"diff")
            return u"doc.badge.plus"_s;
        if (card == u"search")
            return u"magnifyingglass"_s;
        if (card == u"read")
            return u"doc.text"_s;
        if (card == u"web")
            return u"globe"_s;
    }
    const QString name = block.toolName.value_or(QString());
    if (name == u"bash" || name == u"shell" || name == u"exec")
        return u"terminal"_s;
    if (name == u"read" || name == u"write" || name == u"edit")
        return u"doc.text"_s;
    if (name == u"search" || name == u"grep")
        return u"magnifyingglass"_s;
    return u"wrench.and.screwdriver"_s;
}

void ToolCallChip::fillPlainDetail(QVBoxLayout *column, const QString &arguments, const std::optional<QString> &result,
                                   bool isError)
{
    const QString pretty = nbd::prettyArguments(arguments);
    // Arguments that pretty-print to nothing get no section.
    if (!pretty.isEmpty())
        addDetailSection(column, u"参数"_s, pretty, false);
    // A missing or empty result adds neither the rule nor the result section, so a running call
    // shows its arguments alone.
    if (result && !result->isEmpty()) {
        column->addWidget(new HairlineRule);
        addDetailSection(column, u"结果"_s, *result, isError);
    }
}

ToolCallChip::ToolCallChip(const BlockItem &block, bool expanded, QWidget *parent)
    : QWidget(parent)
    , m_block(block)
    , m_expanded(expanded)
    , m_column(new QVBoxLayout(this))
    , m_header(new RowHeaderButton(this))
    , m_spinner(new Spinner(11))
    , m_icon(new IconView(QString(), 11))
    , m_title(new ElidedLabel)
    , m_preview(new ElidedLabel(QString(), Qt::ElideMiddle))
    , m_status(TextLabels::make(QString(), Fonts::system(10), Theme::secondaryText(), TextLabels::NoOption))
    , m_chevron(new ChevronView(8, 180))
{
    setObjectName(u"tool-call-chip"_s);
    setAttribute(Qt::WA_Hover);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    m_header->setObjectName(u"tool-call-header"_s);
    m_header->setMinimumHeight(28);
    m_header->row()->setContentsMargins(2, 0, 2, 0);
    m_header->row()->setSpacing(8);
    // A fixed 13 px box holds both the spinner and the icon; refreshHeader() shows one of them at
    // a time, so the swap does not move the title.
    auto *iconBox = new QWidget;
    iconBox->setFixedWidth(13);
    auto *iconLayout = new QHBoxLayout(iconBox);
    iconLayout->setContentsMargins(0, 0, 0, 0);
    iconLayout->addWidget(m_spinner, 0, Qt::AlignCenter);
    iconLayout->addWidget(m_icon, 0, Qt::AlignCenter);
    m_header->addPassive(iconBox);
    m_title->setFont(Fonts::system(13));
    m_title->setColor(Theme::secondaryText());
    // Maximum lets the title shrink below its hint but never grow, leaving spare width to the
    // preview.
    m_title->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    m_header->addPassive(m_title);
    m_preview->setFont(Fonts::system(12));
    m_preview->setColor(Theme::tertiaryText());
    // Ignored lets the preview shrink to nothing; with stretch 1 it takes whatever width the other
    // parts leave.
    m_preview->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_header->addPassive(m_preview, 1);
    m_header->row()->addSpacing(8);
    m_header->addPassive(m_status);
    m_header->addPassive(m_chevron);
    m_column->addWidget(m_header);
    // A click toggles with animation; the constructor and setBlock() do not animate.
    connect(m_header, &QAbstractButton::clicked, this, [this] { setExpanded(!m_expanded, true); });
    refreshHeader();
    // The chevron is set without animation so a chip created expanded shows it open at once.
    m_chevron->setOpen(m_expanded, false);
    // The detail is built only for a chip that starts expanded; collapsed chips pay nothing for
    // it.
    if (m_expanded)
        rebuildDetail();
}

void ToolCallChip::setBlock(const BlockItem &block)
{
    // An unchanged block does no work, so repeated updates of the same block keep the open detail
    // as it is.
    if (block == m_block)
        return;
    m_block = block;
    refreshHeader();
    if (m_expanded)
        rebuildDetail();
}

void ToolCallChip::setExpanded(bool expanded, bool animated)
{
    // A repeated value returns early, so expandedChanged is emitted only on a real change.
    if (expanded == m_expanded)
        return;
    m_expanded = expanded;
    m_chevron->setOpen(expanded, animated);
    // Fully opaque while expanded or hovered, 0.45 otherwise; leaveEvent applies the same rule.
    m_chevron->setOpacity(m_expanded || m_hovered ? 1.0 : 0.45);
    rebuildDetail();
    // The chip's height changes with the detail, so the layout must ask again.
    updateGeometry();
    Q_EMIT expandedChanged(expanded);
}

void ToolCallChip::refreshHeader()
{
    const bool hasResult = m_block.resultText.has_value();
    // A call fails only once it has a result marked as an error; a running call is never shown as
    // failed.
    const bool failed = hasResult && m_block.resultIsError;
    m_spinner->setVisible(!hasResult);
    m_icon->setVisible(hasResult);
    m_icon->setSymbolName(failed ? u"xmark.circle.fill"_s : toolIcon(m_block));
    m_icon->setTint(failed ? Theme::systemRed() : Theme::tertiaryText());
    // The host's tool name or card title, of any length: its bounded first part.
    const QString plainTitle = rowText(presentationTitle(m_block));
    m_title->setText(text::shownIsolated(plainTitle));
    const QString preview = argumentsPreview(m_block.arguments);
    // The preview shows direction controls as visible marks instead of letting them reorder the
    // arguments.
    m_preview->setText(text::directionControlsShown(preview));
    m_preview->setVisible(!preview.isEmpty());
    const std::optional<QString> status = statusLabel(m_block);
    m_status->setText(status.value_or(QString()));
    m_status->setVisible(status.has_value());
    TextLabels::setColor(m_status, failed ? Theme::systemRed() : Theme::secondaryText());
    m_chevron->setOpacity(m_expanded || m_hovered ? 1.0 : 0.45);
    // The accessible name joins the title, the preview and the status, skipping empty parts, then
    // strips direction controls so a screen reader does not read them.
    QString name = plainTitle;
    if (!preview.isEmpty())
        name += u"，"_s + preview;
    if (status)
        name += u"，"_s + *status;
    m_header->setAccessibleName(text::withoutDirectionControls(name));
    m_header->setAccessibleDescription(m_expanded ? u"已展开"_s : u"已收起"_s);
    m_header->setDisclosure(true, m_expanded);
}

void ToolCallChip::rebuildDetail()
{
    // Collapsing removes the detail and resets the disclosure state.
    if (!m_expanded) {
        if (m_detail) {
            m_detail->hide();
            m_detail->deleteLater();
            m_detail = nullptr;
            // A card may have held hundreds of megabytes of laid-out text.
            HeapTrim::soon();
        }
        // With the input forgotten, the next expand builds a fresh card instead of comparing
        // against a card that no longer exists.
        m_detailInput.reset();
        m_header->setAccessibleDescription(u"已收起"_s);
        m_header->setDisclosure(true, false);
        return;
    }
    m_header->setAccessibleDescription(u"已展开"_s);
    m_header->setDisclosure(true, true);
    // No input means there is no rich card for this call, and the plain sections are used below.
    const std::optional<ToolCardInput> input =
        cardInput(m_block.callView, m_block.resultView, m_block.arguments, m_block.resultText, m_block.resultIsError);
    // A card that can show the new presentation in place keeps its own state.
    if (m_detail && input && m_detailInput) {
        // Identical input keeps the current card untouched.
        if (*input == *m_detailInput)
            return;
        QWidget *card = m_detail->findChild<QWidget *>(u"tool-presentation"_s);
        // The in-place update may refuse; the detail is then rebuilt from scratch below.
        if (card && BlockContent::updateToolPresentation(card, *input)) {
            m_detailInput = input;
            return;
        }
    }
    // The old detail is hidden now and deleted later; the new one replaces it at the end of the
    // column.
    if (m_detail) {
        m_detail->hide();
        m_detail->deleteLater();
    }
    m_detail = new QWidget(this);
    m_detail->setObjectName(u"tool-call-detail"_s);
    auto *column = new QVBoxLayout(m_detail);
    column->setContentsMargins(22, 4, 2, 10);
    column->setSpacing(8);
    if (input)
        column->addWidget(BlockContent::createToolPresentation(*input, m_detail));
    else
        fillPlainDetail(column, m_block.arguments, m_block.resultText, m_block.resultIsError);
    // Remembered so the next update can compare and possibly update in place.
    m_detailInput = input;
    m_column->addWidget(m_detail);
    // Shown now so the layout measures the new detail right away.
    m_detail->show();
}

int ToolCallChip::heightForWidth(int width) const
{
    // Uses height-for-width when some child wraps, and the plain size hint otherwise.
    return m_column->hasHeightForWidth() ? m_column->totalHeightForWidth(width) : m_column->totalSizeHint().height();
}

QSize ToolCallChip::sizeHint() const
{
    return m_column->totalSizeHint();
}

void ToolCallChip::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    m_hovered = true;
    // Any hover brings the chevron to full opacity.
    m_chevron->setOpacity(1.0);
}

void ToolCallChip::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    m_hovered = false;
    // On leaving, the chevron dims back to 0.45 unless the chip is expanded.
    m_chevron->setOpacity(m_expanded ? 1.0 : 0.45);
}

} // namespace nbd
