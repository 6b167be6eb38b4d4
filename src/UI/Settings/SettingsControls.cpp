/*
 * Builds the small widgets the Settings pages share: a monospaced font, a framed-off scrolling
 * list, themed labels, the progress and empty states, hairlines, state dots, cards and grouped
 * form boxes. Colours are passed in as functions and are called only when painting or when a
 * palette changes, so each widget shows the current theme rather than a colour fixed when it was
 * built. ThemedLabel cleans the text in setText, gives it a separate accessible name when what is
 * drawn differs from what should be read, and caches heights per width until the text or its
 * layout inputs change. FormSection keeps each row paired with the hairline above it, so that
 * truncating removes both.
 */
#include "UI/Settings/SettingsControls.h"

#include "Domain/BidiIsolate.h"

#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/ShapingFonts.h"
#include "UI/Shared/Spinner.h"
#include "UI/Shared/Theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

QFont monospacedFont(int pixelSize, QFont::Weight weight)
{
    QFont font;
    // The families are tried in order; the style hint and fixed pitch still ask for a monospaced
    // face when none of the named families is installed.
    font.setFamilies({u"monospace"_s, u"Noto Sans Mono"_s, u"DejaVu Sans Mono"_s, u"Noto Sans Mono CJK SC"_s});
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

ScrollingList scrollingList(const QString &accessibleName, QMargins margins, int spacing, QWidget *parent)
{
    auto *scroll = new QScrollArea(parent);
    scroll->setAccessibleName(accessibleName);
    scroll->setFrameShape(QFrame::NoFrame);
    // A resizable widget takes the viewport's width. With the horizontal bar off, long rows wrap
    // instead of scrolling sideways.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // An always-shown bar keeps the viewport width constant, so the content does not reflow when
    // it grows past the visible height.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->viewport()->setAutoFillBackground(false);
    auto *content = new QWidget;
    scroll->setWidget(content);
    // The scroll area makes the content opaque; the page shows the canvas through it.
    content->setAutoFillBackground(false);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(margins);
    column->setSpacing(spacing);
    // The content belongs to the scroll area once setWidget runs, and the column belongs to the
    // content, so the caller only has to own the scroll area.
    return {scroll, content, column};
}

// ---- ThemedLabel ----

ThemedLabel::ThemedLabel(const QString &text, const QFont &font, Tone tone, QWidget *parent)
    : QLabel(parent)
    , m_tone(std::move(tone))
{
    // Plain text, so host text is never read as rich text.
    setTextFormat(Qt::PlainText);
    setText(text);
    setFont(font);
    applyTone();
}

void ThemedLabel::setText(const QString &text)
{
    // `replaced` records whether drawableText changed anything in the bounded text.
    const QString bounded = rowText(text);
    const QString drawn = drawableText(bounded);
    const bool replaced = drawn != bounded;
    // A word-wrapped label lays out the caller's whole text, not the bounded one, limited to
    // stretches no wider than kWidestStretch. A label that does not wrap shows the bounded,
    // drawable text.
    const QString shown = wordWrap() ? wrappableText(text, QFontMetrics(font()), kWidestStretch) : drawn;
    QLabel::setText(shown);
    // What it says, for a screen reader, without the direction marks that only order the drawing,
    // and with the characters it draws as U+FFFD.
    const QString words = text::withoutDirectionControls(replaced ? bounded : shown);
    // Removing direction controls can only shorten the text. A size change therefore means marks
    // were present; for example, "abc" plus one mark gives 3 against 4. If neither that nor a
    // replacement happened, only a name that this method set earlier is cleared, and a name set by
    // anyone else is kept.
    if (words.size() != shown.size() || replaced) {
        setAccessibleName(words);
        m_namedByText = true;
    } else if (m_namedByText) {
        setAccessibleName(QString());
        m_namedByText = false;
    }
}

void ThemedLabel::setTone(Tone tone)
{
    m_tone = std::move(tone);
    applyTone();
}

int ThemedLabel::heightForWidth(int width) const
{
    // Also a text set through QLabel's own setter or clear() is a new text, and so are another
    // wrap, margin or indent.
    const std::tuple<QString, bool, int, int> measured{text(), wordWrap(), margin(), indent()};
    // Any change in the tuple makes every cached height stale, because each height depends on all
    // four values.
    if (measured != m_measured) {
        m_heights.clear();
        m_measured = measured;
    }
    // A cached width is answered without laying the text out again.
    if (const std::optional<int> known = m_heights.find(width))
        return *known;
    const int height = QLabel::heightForWidth(width);
    m_heights.store(width, height);
    return height;
}

void ThemedLabel::changeEvent(QEvent *event)
{
    // These changes alter the text layout without changing the tuple compared in heightForWidth,
    // so the cache is cleared here, before QLabel handles the event.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange
        || event->type() == QEvent::ContentsRectChange)
        m_heights.clear();
    QLabel::changeEvent(event);
    // A palette change, including the app-wide one sent when the theme switches, can replace the
    // tone's colour, so the tone is applied again after QLabel has handled the event.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        applyTone();
}

void ThemedLabel::applyTone()
{
    // setPalette below sends a PaletteChange back into changeEvent; m_applying stops that from
    // coming back here.
    if (!m_tone || m_applying)
        return;
    const QColor color = m_tone();
    // The method skips only when the colour is already the widget's own set brush. A matching
    // colour that is merely inherited is still set explicitly.
    if (palette().color(QPalette::WindowText) == color && palette().isBrushSet(QPalette::Active, QPalette::WindowText))
        return;
    m_applying = true;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, color);
    // Both text roles get the colour, so either role a style draws the label with shows the tone.
    p.setColor(QPalette::Text, color);
    setPalette(p);
    m_applying = false;
}

// ---- ProgressState ----

ProgressState::ProgressState(const QString &label, QWidget *parent)
    : QWidget(parent)
    , m_label(label)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    // Equal stretches above and below keep the spinner and label centred vertically however tall
    // the state is.
    layout->addStretch(1);
    auto *spinner = new Spinner(20, this);
    layout->addWidget(spinner, 0, Qt::AlignHCenter);
    auto *text = new ThemedLabel(label, Fonts::body(), &Theme::secondaryText, this);
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(text, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    setAccessibleName(label);
}

// ---- ContentUnavailableState ----

ContentUnavailableState::ContentUnavailableState(const QString &symbolName, const QString &title,
                                                 const QString &description, QWidget *parent)
    : QWidget(parent)
    , m_symbolName(symbolName)
    , m_title(title)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 0, 40, 0);
    layout->setSpacing(6);
    layout->addStretch(1);
    auto *icon = new IconView(symbolName, 40, this);
    icon->setTint(Theme::tertiaryText());
    icon->setFixedSize(44, 44);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    layout->addSpacing(6);
    auto *titleLabel = new ThemedLabel(title, Fonts::system(17, QFont::DemiBold), &Theme::primaryText, this);
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setWordWrap(true);
    layout->addWidget(titleLabel);
    // The description label is made empty and is given its text only after setWordWrap(true), so
    // setText takes its wrapping path. The title gets its text in the constructor, before wrapping
    // is turned on, so it goes through the non-wrapping path.
    if (!description.isEmpty()) {
        auto *detail = new ThemedLabel({}, Fonts::body(), &Theme::secondaryText, this);
        detail->setAlignment(Qt::AlignCenter);
        detail->setWordWrap(true);
        detail->setText(description);
        layout->addWidget(detail);
    }
    layout->addStretch(1);
}

// ---- Hairline ----

Hairline::Hairline(Qt::Orientation orientation, std::function<QColor()> color, QWidget *parent)
    : QWidget(parent)
    , m_color(std::move(color))
{
    if (orientation == Qt::Vertical) {
        setFixedWidth(1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    } else {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // Clicks pass through the line to the widgets beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Hairline::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The colour function is called at each paint, so a theme change shows on the next repaint.
    painter.fillRect(rect(), m_color());
}

// ---- ColorDot ----

ColorDot::ColorDot(int side, QWidget *parent)
    : QWidget(parent)
    , m_side(side)
{
    setFixedSize(side, side);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ColorDot::setColor(std::function<QColor()> color)
{
    m_color = std::move(color);
    update();
}

void ColorDot::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color());
    // These offsets centre the circle. While the widget keeps its fixed side × side size they are
    // 0.
    const qreal x = (width() - m_side) / 2.0;
    const qreal y = (height() - m_side) / 2.0;
    painter.drawEllipse(QRectF(x, y, m_side, m_side));
}

// ---- CardFrame ----

CardFrame::CardFrame(qreal radius, qreal fillOpacity, QWidget *parent, bool border)
    : QWidget(parent)
    , m_radius(radius)
    , m_fillOpacity(fillOpacity)
    , m_border(border)
{
}

void CardFrame::setAlert(bool alert)
{
    // Setting the same value again causes no repaint.
    if (m_alert == alert)
        return;
    m_alert = alert;
    update();
}

void CardFrame::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // White on a dark theme and black on a light one, made faint by fillOpacity; for example, 0.04
    // gives about 10 of 255 alpha.
    QColor fill = Theme::isDark() ? QColor(255, 255, 255) : QColor(0, 0, 0);
    fill.setAlphaF(float(m_fillOpacity));
    QPainterPath path;
    // The border is drawn inside the shape: inset by half the pen.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
    painter.fillPath(path, fill);
    // Without a border, only the fill is drawn and `alert` has no visible effect.
    if (!m_border)
        return;
    QColor border = Theme::hairline();
    if (m_alert) {
        border = Theme::systemRed();
        border.setAlphaF(0.5f);
    }
    painter.setPen(QPen(border, 1));
    painter.drawPath(path);
}

// ---- FormSection ----

namespace {

class FormBox : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // The same half-pixel inset as CardFrame, so the 1-pixel border stays inside the widget.
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        painter.fillPath(path, Theme::isDark() ? QColor(255, 255, 255, 10) : Theme::inset());
        painter.setPen(QPen(Theme::strongHairline(), 1));
        painter.drawPath(path);
    }
};

} // namespace

FormSection::FormSection(const QString &title, QWidget *parent)
    : QWidget(parent)
    , m_title(title)
    , m_box(new FormBox(this))
    , m_rows(new QVBoxLayout(m_box))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    if (!title.isEmpty()) {
        auto *titleLabel = new ThemedLabel(title, Fonts::system(12, QFont::DemiBold), &Theme::secondaryText, this);
        titleLabel->setContentsMargins(4, 0, 0, 0);
        layout->addWidget(titleLabel);
    }
    // Horizontal margins only; each labelled row brings its own 9-pixel vertical padding.
    m_rows->setContentsMargins(12, 0, 12, 0);
    m_rows->setSpacing(0);
    layout->addWidget(m_box);
}

void FormSection::addRow(QWidget *row)
{
    QWidget *line = nullptr;
    // Only the first row has no hairline; its stored line is null.
    if (!m_rowWidgets.empty()) {
        line = new Hairline(Qt::Horizontal, &Theme::strongHairline, m_box);
        m_rows->addWidget(line);
    }
    // A row given with any parent is moved into the box, so the box owns it from now on.
    row->setParent(m_box);
    m_rows->addWidget(row);
    m_rowWidgets.emplace_back(row, line);
}

QWidget *FormSection::addLabeledRow(const QString &label, QWidget *value)
{
    // The row has no parent until addRow moves it into the box.
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 9, 0, 9);
    layout->setSpacing(12);
    auto *labelView = new ThemedLabel(label, Fonts::body(), &Theme::primaryText, row);
    layout->addWidget(labelView, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    value->setParent(row);
    layout->addWidget(value, 0, Qt::AlignRight | Qt::AlignVCenter);
    addRow(row);
    return row;
}

void FormSection::truncateRows(int keep)
{
    // Rows go from the back, each with its hairline, and deleting a widget removes it from the
    // layout. With 3 rows and keep 1, rows 3 and 2 and their two lines are deleted. A keep at or
    // above rowCount removes nothing, and a keep of 0 or less removes every row; the first row's
    // null line is deleted harmlessly.
    while (int(m_rowWidgets.size()) > keep) {
        auto [row, line] = m_rowWidgets.back();
        m_rowWidgets.pop_back();
        delete row;
        delete line;
    }
}

} // namespace nbd
