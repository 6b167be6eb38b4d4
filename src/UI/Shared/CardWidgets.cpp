/*
 * Implements the small card widgets: a text browser that measures its own height for each width, a
 * factory for plain-text views, a flat link button, a rounded background box, and a helper that
 * clamps text to a few lines. AutoHeightTextView puts off the costly layout. showDocument() and
 * showWritten() only park a document or a writer, and layOutAt() installs it once a real width is
 * known, whether from a resize, a paint or mouse event, or a heightForWidth() measure. Heights are
 * cached per width in m_heights and dropped when the contents, the document or the font change;
 * the last measured size also serves as the size hint.
 */
#include "UI/Shared/CardWidgets.h"

#include "Domain/BidiIsolate.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/ElidedLabel.h"

#include "UI/Shared/LongTextView.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/LinkOpener.h"
#include "UI/Shared/PlainToolTip.h"
#include "UI/Shared/ShapingFonts.h"
#include "UI/Shared/Theme.h"

#include <QMimeData>
#include <QPainter>
#include <QLayout>
#include <QPointer>

#include <utility>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

// Asks the widget's own height-for-width first, then its layout, then its size hint; a null widget
// gives 0.
int heightForWidthOf(const QWidget *widget, int width)
{
    if (!widget)
        return 0;
    if (widget->hasHeightForWidth()) {
        const int h = widget->heightForWidth(width);
        // A negative answer means the widget gives no height for this width, so the layout or size
        // hint is tried instead.
        if (h >= 0)
            return h;
    }
    if (QLayout *layout = widget->layout()) {
        if (layout->hasHeightForWidth())
            return layout->totalHeightForWidth(width);
        return layout->totalSizeHint().height();
    }
    return widget->sizeHint().height();
}

// ---- AutoHeightTextView ----

AutoHeightTextView::AutoHeightTextView(QWidget *parent)
    : QTextBrowser(parent)
{
    // The browser follows no links itself; anchorClicked is handed to LinkOpener below.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFrameShape(QFrame::NoFrame);
    // With both scroll bars off, the widget's height has to come from its content through
    // heightForWidth().
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse
                            | Qt::LinksAccessibleByKeyboard);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // With a fixed pixel width, only setLineWrapColumnOrWidth() in layOutAt() changes where lines
    // wrap, not a viewport resize.
    setLineWrapMode(QTextEdit::FixedPixelWidth);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The height-for-width flag lives in the policy, so a copy is changed and written back.
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    // A zero margin makes the document's height the text's own height, which heightForWidth()
    // returns.
    document()->setDocumentMargin(0);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl &url) { LinkOpener::open(this, url); });
    // The connection is tied to the current document, so it has to be made again after every
    // setDocument().
    watchDocument();
}

void AutoHeightTextView::watchDocument()
{
    connect(document(), &QTextDocument::contentsChanged, this, [this] { forgetHeights(); });
}

// A cache miss lays the document out at `width` and leaves it wrapped there; viewportEvent() sets
// the shown width back before the next paint or click. For example, after a measure at 300 while
// the viewport is 280, the next paint calls layOutAt(280).
int AutoHeightTextView::heightForWidth(int width) const
{
    if (const std::optional<int> known = m_heights.find(width))
        return *known;
    // Measuring changes the wrap width, hence the const_cast. Width 0 is measured at 1, because
    // layOutAt() ignores non-positive widths.
    const_cast<AutoHeightTextView *>(this)->layOutAt(std::max(1, width));
    m_measuredWidth = width;
    m_measuredHeight = int(std::ceil(document()->size().height()));
    m_heights.store(width, m_measuredHeight);
    return m_measuredHeight;
}

// A pending writer takes precedence over a pending document and returns right away; if neither
// waits, only the wrap width may change.
void AutoHeightTextView::layOutAt(int width)
{
    if (width <= 0)
        return;
    // Setting the wrap width only when it differs lets a resize to an already-measured width skip
    // relayout.
    if (width != m_wrapWidth) {
        m_wrapWidth = width;
        setLineWrapColumnOrWidth(width);
    }
    if (m_pendingWrite) {
        // The writer is taken out of m_pendingWrite before it runs, so it runs once.
        const auto write = std::exchange(m_pendingWrite, nullptr);
        QTextDocument *own = document();
        // The document is emptied and then filled in one edit block, so it is laid out once, when
        // the block ends.
        own->clear();
        // One edit: the document is laid out when it ends, not after every insert.
        QTextCursor edit(own);
        edit.beginEditBlock();
        write(own);
        edit.endEditBlock();
        return;
    }
    if (!m_pending)
        return;
    // The editor deletes a document that its text control owns; one of ours is deleted here.
    const QPointer<QTextDocument> old = document();
    QTextDocument *next = std::exchange(m_pending, nullptr);
    setDocument(next);
    // Only a document this view parented (showDocument() does that) and that is not the new one is
    // deleted, and later rather than now.
    if (old && old != next && old->parent() == this)
        old->deleteLater();
    watchDocument();
}

// Paint and mouse events need the layout at the shown width, since a measure may have left it
// wrapped at another.
bool AutoHeightTextView::viewportEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::Paint:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
        layOutAt(viewport()->width());
        break;
    default:
        break;
    }
    return QTextBrowser::viewportEvent(event);
}

// Drops any setPlain() tracking and any waiting document. The writer runs now if the view is
// visible with a width, otherwise at the first resize, paint or measure.
void AutoHeightTextView::showWritten(std::function<void(QTextDocument *)> write)
{
    m_plainDocument = nullptr;
    m_plainText.clear();
    delete m_pending;
    m_pending = nullptr;
    m_pendingWrite = std::move(write);
    documentChanged();
    if (isVisible() && viewport()->width() > 0)
        layOutAt(viewport()->width());
}

// The view takes the document over by parenting it. A waiting document that was never shown is
// deleted, and a waiting writer is dropped so layOutAt() installs this document.
void AutoHeightTextView::showDocument(QTextDocument *document)
{
    m_plainDocument = nullptr;
    m_plainText.clear();
    m_pendingWrite = nullptr;
    delete m_pending;
    document->setParent(this);
    document->setDocumentMargin(0);
    m_pending = document;
    documentChanged();
    if (isVisible() && viewport()->width() > 0)
        layOutAt(viewport()->width());
}

// Before any measure, the hint is the wrap width (400 before one is set) by one line, so the text
// is not laid out at a width that is about to change.
QSize AutoHeightTextView::sizeHint() const
{
    // Layouts ask for the hint before they know the width; laying the text out at a width
    // that is about to change would be wasted. The height for the real width comes from
    // heightForWidth.
    const int width = m_wrapWidth > 0 ? m_wrapWidth : 400;
    if (m_measuredWidth >= 0)
        return {m_measuredWidth, m_measuredHeight};
    return {width, fontMetrics().lineSpacing()};
}

QSize AutoHeightTextView::minimumSizeHint() const
{
    // Zero height: the real height comes from heightForWidth().
    return {20, 0};
}

void AutoHeightTextView::setPlain(const QString &text, const QFont &font, std::optional<QColor> color)
{
    // The colour is kept so changeEvent() can apply it again after an application palette change.
    m_plainColor = color;
    setFont(font);
    auto *written = new QTextDocument;
    written->setDefaultFont(font);
    // Drawn as a label draws it: a character no installed font holds costs the font engine a
    // walk through every installed family at each of its places, for a box in the end. Unit
    // for unit, so that a copy is taken from the text itself.
    written->setPlainText(drawableUnits(text));
    QPalette p = palette();
    p.setColor(QPalette::Text, color.value_or(Theme::primaryText()));
    setPalette(p);
    setAccessibleName(text.left(200));
    // showDocument() clears m_plainDocument and m_plainText, so they are set after it.
    showDocument(written);
    m_plainDocument = written;
    m_plainText = text;
}

// characterCount() counts one trailing paragraph separator, hence the -1. For example, "ab\ncd"
// has size 5 and a character count of 6. When the counts disagree, or another document is shown,
// the base class copies what is drawn.
QMimeData *AutoHeightTextView::createMimeDataFromSelection() const
{
    const QTextCursor cursor = textCursor();
    // Each place of the document is the same place of the text while their lengths agree (line
    // breaks of "\n" only).
    if (!m_plainDocument || document() != m_plainDocument || !cursor.hasSelection()
        || document()->characterCount() - 1 != m_plainText.size())
        return QTextBrowser::createMimeDataFromSelection();
    auto *data = new QMimeData;
    data->setText(m_plainText.mid(cursor.selectionStart(), cursor.selectionEnd() - cursor.selectionStart()));
    return data;
}

void AutoHeightTextView::forgetHeights() const
{
    // With m_measuredWidth at -1, sizeHint() falls back to its one-line guess.
    m_measuredWidth = -1;
    m_heights.clear();
}

void AutoHeightTextView::documentChanged()
{
    // -1 makes the next resizeEvent() call updateGeometry() whatever height it measures.
    m_lastHeight = -1;
    forgetHeights();
    updateGeometry();
}

void AutoHeightTextView::resizeEvent(QResizeEvent *event)
{
    // The viewport width is laid out before the base class handles the resize; the height is then
    // measured at the widget's width, and the parent layout is told only when that height changed.
    layOutAt(viewport()->width());
    QTextBrowser::resizeEvent(event);
    const int h = heightForWidth(width());
    if (h != m_lastHeight) {
        m_lastHeight = h;
        updateGeometry();
    }
}

void AutoHeightTextView::changeEvent(QEvent *event)
{
    QTextBrowser::changeEvent(event);
    // A new font changes every line height, so all cached heights go.
    if (event->type() == QEvent::FontChange)
        forgetHeights();
    if (event->type() == QEvent::ApplicationPaletteChange) {
        QPalette p = palette();
        // The theme's text colour is read again here, unless setPlain() was given an explicit
        // colour.
        p.setColor(QPalette::Text, m_plainColor.value_or(Theme::primaryText()));
        setPalette(p);
    }
}

QWidget *makePlainTextView(const QString &text, const QFont &font, std::optional<QColor> color, QWidget *parent)
{
    // Text for which LongTextView::wantsLongView() holds goes to that view; all other text gets an
    // AutoHeightTextView.
    if (LongTextView::wantsLongView(text))
        return new LongTextView(text, font, color, parent);
    auto *view = new AutoHeightTextView(parent);
    view->setPlain(text, font, color);
    return view;
}

// ---- LinkButton ----

namespace {
// Pixels between the symbol and the text, used alike by both size hints and by paintEvent().
constexpr int kSymbolGap = 5;
}

LinkButton::LinkButton(const QString &text, const QFont &font, const QString &symbolName, QWidget *parent)
    : QAbstractButton(parent)
    , m_symbol(symbolName)
{
    // The button shows one line: the rest of a longer text is never measured.
    const QString shown = rowText(text);
    setText(shown);
    setFont(font);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(textToolTip(u"在侧栏打开"_s));
    // Direction controls are removed from the spoken name. Empty text falls back to the tooltip's
    // words.
    setAccessibleName(shown.isEmpty() ? u"在侧栏打开"_s : text::withoutDirectionControls(shown));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize LinkButton::sizeHint() const
{
    const QFontMetrics fm(font());
    // The width is the text's advance plus 2, and a symbol adds a square of the font height plus
    // the gap. For example, with a height of 16 and a 100-pixel text, the width is 102 + 21 = 123
    // and the height 18.
    int width = fm.horizontalAdvance(text()) + 2;
    if (!m_symbol.isEmpty())
        width += fm.height() + kSymbolGap;
    return {width, fm.height() + 2};
}

QSize LinkButton::minimumSizeHint() const
{
    const QFontMetrics fm(font());
    // The minimum keeps room for the symbol and 20 pixels of text.
    return {m_symbol.isEmpty() ? 20 : fm.height() + kSymbolGap + 20, fm.height() + 2};
}

void LinkButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics fm(font());
    // The colour callback is read at each paint. Hover or press turns the text brand-coloured, and
    // m_symbolTint overrides only the symbol.
    const QColor color = m_color ? m_color() : Theme::primaryText();
    const QColor shown = m_hovered || isDown() ? Theme::brand() : color;
    int x = 0;
    if (!m_symbol.isEmpty()) {
        // The symbol is 2 pixels smaller than the line height and centred vertically.
        const int s = fm.height() - 2;
        Icons::paint(&painter, QRectF(0, (height() - s) / 2.0, s, s), m_symbol, m_symbolTint.value_or(shown));
        x = fm.height() + kSymbolGap;
    }
    painter.setFont(font());
    painter.setPen(shown);
    const QRect textRect(x, 0, width() - x, height());
    // Text that does not fit after the symbol is elided on the right.
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                     fm.elidedText(text(), Qt::ElideRight, textRect.width()));
    if (hasFocus()) {
        painter.setPen(QPen(Theme::brand(), 1));
        // The half-pixel inset puts the 1-pixel pen on whole pixels.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    }
}

void LinkButton::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void LinkButton::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// ---- RoundedBox ----

RoundedBox::RoundedBox(qreal radius, std::function<QColor()> fill, std::function<QColor()> stroke, QWidget *parent)
    : QWidget(parent)
    , m_radius(radius)
    , m_fill(std::move(fill))
    , m_stroke(std::move(stroke))
{
}

void RoundedBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Colours are asked for at each paint, so a theme change shows on the next repaint. A missing
    // fill paints no brush, and a missing stroke paints no pen.
    if (m_fill)
        painter.setBrush(m_fill());
    else
        painter.setBrush(Qt::NoBrush);
    painter.setPen(m_stroke ? QPen(m_stroke(), 1) : QPen(Qt::NoPen));
    painter.drawRoundedRect(r, m_radius, m_radius);
}

QString textToolTip(const QString &text)
{
    return plainToolTipAsGiven(text);
}

// ---- clampedLines ----

QStringList clampedLines(const QString &text, const QFont &font, int width, int maxLines)
{
    QStringList out;
    // A non-positive width, like a maxLines of 0 or less, gives an empty list.
    if (width <= 0)
        return out;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    const QFontMetrics fm(font);
    while (out.size() < maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        const bool last = out.size() + 1 == maxLines;
        const bool more = line.textStart() + line.textLength() < text.size();
        if (last && more)
            out << fm.elidedText(text.mid(line.textStart()).replace(u'\n', u' '), Qt::ElideRight, width);
        else
            out << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    // endLayout() closes the beginLayout() above, including after an early break.
    layout.endLayout();
    return out;
}

QString historyFailedText()
{
    return u"未能读取会话记录，显示的内容可能不完整"_s;
}

} // namespace nbd
