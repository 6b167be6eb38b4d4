#include "UI/Shared/PromptEdit.h"

#include "UI/Shared/LongMarkdownView.h"
#include "UI/Shared/Theme.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QTextBlock>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// Marks a paragraph that goes on the line of the one before it: a piece of a long line.
constexpr int kContinuesLine = QTextFormat::UserProperty + 1;
// Lines past these are not measured: no field shows that many.
constexpr int kCountedLines = 100;

bool continuesLine(const QTextBlock &block)
{
    return block.blockFormat().boolProperty(kContinuesLine);
}

// Where the line of `text` from `from` ends, and where the next one starts: the line breaks a
// text cursor makes paragraphs of.
std::pair<qsizetype, qsizetype> lineAt(QStringView text, qsizetype from)
{
    for (qsizetype i = from; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            return {i, i + 2};
        if (c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator)
            return {i, i + 1};
    }
    return {text.size(), -1};
}

} // namespace

PromptEdit::PromptEdit(int fontPixelSize, Sizing sizing, QWidget *parent)
    : QPlainTextEdit(parent)
    , m_sizing(std::move(sizing))
{
    setFrameShape(QFrame::NoFrame);
    setFont(Fonts::system(fontPixelSize));
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setBackgroundVisible(false);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    setPalette(pal);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(document(), &QTextDocument::contentsChanged, this, &PromptEdit::updateHeight);
    updateHeight();
}

QString PromptEdit::text() const
{
    return textBetween(0, document()->characterCount() - 1);
}

QString PromptEdit::textBetween(int from, int to) const
{
    // toPlainText() would also turn no-break spaces into spaces; the raw text keeps every
    // character and only its paragraph and line separators become "\n".
    QString text;
    for (QTextBlock block = document()->findBlock(from); block.isValid() && block.position() <= to;
         block = block.next()) {
        if (block.position() > from && !continuesLine(block))
            text += u'\n';
        const int start = std::max(from, block.position());
        const int end = std::min(to, block.position() + block.length() - 1);
        if (end > start)
            text += QStringView(block.text()).mid(start - block.position(), end - start);
    }
    text.replace(QChar::LineSeparator, u'\n');
    return text;
}

void PromptEdit::setText(const QString &text)
{
    setPlainText(QString());
    document()->setUndoRedoEnabled(false);
    insertInPieces(text);
    document()->setUndoRedoEnabled(true);
}

void PromptEdit::insertInPieces(const QString &text)
{
    QTextCursor cursor = textCursor();
    cursor.beginEditBlock();
    cursor.removeSelectedText();
    // A line break starts a line of its own, wherever it is typed; a cut goes on the line.
    QTextBlockFormat line = cursor.blockFormat();
    line.clearProperty(kContinuesLine);
    QTextBlockFormat piece = line;
    piece.setProperty(kContinuesLine, true);
    // Lines that need no cut go in together: a cursor makes paragraphs of a text's own line
    // breaks far faster than one at a time, and short lines share a paragraph (a line separator
    // between them) up to half a piece: a log of a megabyte is a few hundred paragraphs, not
    // tens of thousands. New paragraphs take the format of the one they start in, so a break
    // typed inside a piece is made on its own.
    QString run;
    qsizetype packed = cursor.block().length() - 1; // units of the paragraph the run goes on
    const auto flush = [&] {
        cursor.insertText(run);
        run.clear();
    };
    bool inPiece = continuesLine(cursor.block());
    for (qsizetype start = 0; start >= 0;) {
        const auto [end, next] = lineAt(text, start);
        const QStringView whole = QStringView(text).mid(start, end - start);
        if (whole.size() <= kLongMarkdownLine) {
            run += whole;
            packed += whole.size();
        } else {
            flush();
            for (qsizetype from = 0;;) {
                const auto [cut, after] = longLinePiece(whole, from);
                cursor.insertText(whole.mid(from, cut - from).toString());
                if (after >= whole.size())
                    break;
                cursor.insertBlock(piece);
                from = after;
            }
            inPiece = true;
        }
        if (next >= 0 && !inPiece && packed < kLongMarkdownLine / 2) {
            run += QChar::LineSeparator;
        } else if (next >= 0 && !inPiece) {
            run += u'\n';
            packed = 0;
        } else if (next >= 0) {
            flush();
            cursor.insertBlock(line);
            inPiece = false;
            packed = 0;
        }
        start = next;
    }
    flush();
    cursor.endEditBlock();
    setTextCursor(cursor);
}

void PromptEdit::insertFromMimeData(const QMimeData *source)
{
    if (!source || !source->hasText() || isReadOnly())
        return QPlainTextEdit::insertFromMimeData(source);
    insertInPieces(source->text());
    ensureCursorVisible();
}

QMimeData *PromptEdit::createMimeDataFromSelection() const
{
    const QTextCursor cursor = textCursor();
    auto *mime = new QMimeData;
    mime->setText(textBetween(cursor.selectionStart(), cursor.selectionEnd()));
    return mime;
}

void PromptEdit::keyPressEvent(QKeyEvent *event)
{
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (isReturn && m_composing) {
        // The input method owns Return while it composes.
        event->accept();
        return;
    }
    if (isReturn && (event->modifiers() & Qt::ShiftModifier)) {
        insertInPieces(u"\n"_s);
        ensureCursorVisible();
        event->accept();
        return;
    }
    if (isReturn && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        event->accept();
        Q_EMIT submitRequested();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void PromptEdit::inputMethodEvent(QInputMethodEvent *event)
{
    m_composing = !event->preeditString().isEmpty();
    QPlainTextEdit::inputMethodEvent(event);
}

void PromptEdit::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    updateHeight();
}

std::vector<int> PromptEdit::contentLineHeights() const
{
    // Laid out as the field lays out its text. A line's height comes from the fonts its
    // characters are drawn in, so counting lines of the field's font alone would leave Chinese
    // half hidden.
    const int width = std::max(1, viewport()->width());
    const int minimum = fontMetrics().lineSpacing();
    QTextOption option = document()->defaultTextOption();
    option.setWrapMode(wordWrapMode());
    std::vector<int> heights;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        QTextLayout layout(block.text(), font());
        layout.setTextOption(option);
        layout.beginLayout();
        int blockLines = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            heights.push_back(std::max(minimum, int(std::ceil(line.height()))));
            ++blockLines;
        }
        layout.endLayout();
        if (blockLines == 0)
            heights.push_back(minimum);
        if (heights.size() > size_t(kCountedLines))
            break;
    }
    return heights;
}

void PromptEdit::updateHeight()
{
    const std::vector<int> heights = contentLineHeights();
    m_visibleLines = m_sizing.visibleLines(int(heights.size()));
    int lines = 0;
    for (int i = 0; i < m_visibleLines; ++i)
        lines += i < int(heights.size()) ? heights[size_t(i)] : fontMetrics().lineSpacing();
    const int height = std::max(m_sizing.minimumHeight, m_sizing.chrome + lines);
    if (height != this->height() || minimumHeight() != height)
        setFixedHeight(height);
}

} // namespace nbd
