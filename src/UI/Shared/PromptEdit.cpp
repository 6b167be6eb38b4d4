#include "UI/Shared/PromptEdit.h"

#include "Domain/Graphemes.h"

#include "UI/Shared/LongMarkdownView.h"
#include "UI/Shared/Theme.h"

#include <QAccessibleWidget>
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

// A line goes in whole when laying it out costs no more than a piece may: kLongMarkdownLine
// letters, far fewer units of emoji sequences, flags or stacked marks.
bool fitsOnePiece(QStringView line)
{
    return line.size() <= kLongMarkdownLine && Graphemes::withinLayoutCost(line, kLongMarkdownLine);
}

// The next piece of a long line from `from`, and where the one after it starts: cut as a long
// Markdown line is, and shorter where its characters cost more to lay out than letters (a
// keystroke lays out the piece it lands in again).
std::pair<qsizetype, qsizetype> fieldPiece(QStringView line, qsizetype from)
{
    // Read only as far as the cost reaches: segmenting a whole unit-long piece for each short
    // piece of emoji would cost more than laying them out.
    const auto [end, whole] = Graphemes::costBoundEnd(line.mid(from, kLongMarkdownLine), kLongMarkdownLine);
    if (whole || end <= 0)
        return longLinePiece(line, from);
    return {from + end, from + end};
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
        // A short line needs no cut unless a letter in it carries marks by the hundred.
        if (fitsOnePiece(whole)) {
            run += whole;
            packed += whole.size();
        } else {
            flush();
            const auto [cut, after] = fieldPiece(whole, 0);
            cursor.insertText(whole.left(cut).toString());
            if (after < whole.size()) {
                cursor.insertBlock(piece);
                // The other pieces in one insertion, far faster than a paragraph at a time: each
                // paragraph separator makes a paragraph of the format of the one the cursor is
                // in, a piece's.
                QString rest;
                rest.reserve(whole.size() - after + whole.size() / 64);
                for (qsizetype from = after;;) {
                    const auto [end, next] = fieldPiece(whole, from);
                    rest += whole.mid(from, end - from);
                    if (next >= whole.size())
                        break;
                    rest += QChar::ParagraphSeparator;
                    from = next;
                }
                cursor.insertText(rest);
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

int PromptEdit::textOffset(int position) const
{
    int joined = 0;
    for (QTextBlock block = document()->begin().next(); block.isValid() && block.position() <= position;
         block = block.next()) {
        if (continuesLine(block))
            ++joined;
    }
    return position - joined;
}

int PromptEdit::documentPosition(int offset) const
{
    offset = std::max(0, offset);
    int joined = 0;
    for (QTextBlock block = document()->begin().next(); block.isValid(); block = block.next()) {
        // The piece starts at `offset` in the text or past it: the position is before its break.
        if (block.position() - joined - (continuesLine(block) ? 1 : 0) > offset)
            break;
        if (continuesLine(block) && block.position() - joined - 1 <= offset)
            ++joined;
    }
    return std::min(offset + joined, document()->characterCount() - 1);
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
    if (m_composing || event->commitString().isEmpty() || event->replacementLength() != 0 || isReadOnly())
        return QPlainTextEdit::inputMethodEvent(event);
    // A commit (a phrase, dictation, a text the input method pastes) may be of any length: it
    // goes in as a paste does, after the editor has let go of whatever was being composed.
    QInputMethodEvent ended;
    QPlainTextEdit::inputMethodEvent(&ended);
    insertInPieces(event->commitString());
    ensureCursorVisible();
    event->accept();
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
    // Once there are more lines than the field would show, more make no difference: they are
    // not laid out (at each key, lines of emoji or marks cost far more than letters).
    const auto enough = [&] {
        const int counted = int(heights.size());
        return counted > kCountedLines || (m_sizing.visibleLines && m_sizing.visibleLines(counted) < counted);
    };
    for (QTextBlock block = document()->begin(); block.isValid() && !enough(); block = block.next()) {
        QTextLayout layout(block.text(), font());
        layout.setTextOption(option);
        layout.beginLayout();
        int blockLines = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            heights.push_back(std::max(minimum, int(std::ceil(line.height()))));
            ++blockLines;
            if (enough())
                break;
        }
        layout.endLayout();
        if (blockLines == 0)
            heights.push_back(minimum);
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

// ---- PromptEditAccessible ----

// Qt's own interface of a plain text edit would read the document: a paragraph break between
// the pieces of a pasted line that nobody typed, and an edit through it (AT-SPI's
// setTextContents, insertText: dictation, voice control, automation) laid out whole in one
// paragraph. This one reads the text as typed and edits in pieces.
class PromptEditAccessible
    : public QAccessibleWidget
    , public QAccessibleTextInterface
    , public QAccessibleEditableTextInterface
{
public:
    explicit PromptEditAccessible(PromptEdit *edit)
        : QAccessibleWidget(edit, QAccessible::EditableText)
    {
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (type == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = !edit()->isReadOnly();
        state.readOnly = edit()->isReadOnly();
        state.multiLine = true;
        state.selectableText = true;
        return state;
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return edit()->text();
        return QAccessibleWidget::text(t);
    }

    void setText(QAccessible::Text t, const QString &text) override
    {
        if (t != QAccessible::Value || edit()->isReadOnly())
            return QAccessibleWidget::setText(t, text);
        edit()->setText(text);
    }

    // QAccessibleTextInterface
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        const QTextCursor cursor = edit()->textCursor();
        if (selectionIndex != 0 || !cursor.hasSelection())
            return;
        *startOffset = edit()->textOffset(cursor.selectionStart());
        *endOffset = edit()->textOffset(cursor.selectionEnd());
    }
    int selectionCount() const override { return edit()->textCursor().hasSelection() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }
    void removeSelection(int selectionIndex) override
    {
        if (selectionIndex != 0)
            return;
        QTextCursor cursor = edit()->textCursor();
        cursor.clearSelection();
        edit()->setTextCursor(cursor);
    }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        if (selectionIndex != 0)
            return;
        edit()->setTextCursor(cursorBetween(startOffset, endOffset));
    }
    int cursorPosition() const override { return edit()->textOffset(edit()->textCursor().position()); }
    void setCursorPosition(int position) override { edit()->setTextCursor(cursorBetween(position, position)); }
    QString text(int startOffset, int endOffset) const override
    {
        return edit()->textBetween(edit()->documentPosition(startOffset), edit()->documentPosition(endOffset));
    }
    int characterCount() const override { return edit()->textOffset(edit()->document()->characterCount() - 1); }
    QRect characterRect(int offset) const override
    {
        QTextCursor cursor(edit()->document());
        cursor.setPosition(edit()->documentPosition(offset));
        QRect rect = edit()->cursorRect(cursor);
        const QChar c = edit()->document()->characterAt(cursor.position());
        rect.setWidth(std::max(1, edit()->fontMetrics().horizontalAdvance(c)));
        return QRect(edit()->viewport()->mapToGlobal(rect.topLeft()), rect.size());
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        const QPoint local = edit()->viewport()->mapFromGlobal(point);
        if (!edit()->viewport()->rect().contains(local))
            return -1;
        return edit()->textOffset(edit()->cursorForPosition(local).position());
    }
    void scrollToSubstring(int startIndex, int endIndex) override
    {
        const QTextCursor saved = edit()->textCursor();
        edit()->setTextCursor(cursorBetween(endIndex, startIndex));
        edit()->ensureCursorVisible();
        edit()->setTextCursor(saved);
    }
    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        Q_UNUSED(offset);
        *startOffset = 0;
        *endOffset = characterCount();
        return QString();
    }

    // QAccessibleEditableTextInterface
    void deleteText(int startOffset, int endOffset) override
    {
        if (edit()->isReadOnly())
            return;
        QTextCursor cursor = cursorBetween(startOffset, endOffset);
        cursor.removeSelectedText();
    }
    void insertText(int offset, const QString &text) override { replaceText(offset, offset, text); }
    void replaceText(int startOffset, int endOffset, const QString &text) override
    {
        if (edit()->isReadOnly())
            return;
        edit()->setTextCursor(cursorBetween(startOffset, endOffset));
        edit()->insertInPieces(text);
    }

private:
    PromptEdit *edit() const { return static_cast<PromptEdit *>(widget()); }

    QTextCursor cursorBetween(int anchor, int position) const
    {
        QTextCursor cursor(edit()->document());
        cursor.setPosition(edit()->documentPosition(anchor));
        cursor.setPosition(edit()->documentPosition(position), QTextCursor::KeepAnchor);
        return cursor;
    }
};

QAccessibleInterface *PromptEdit::accessibleInterface(PromptEdit *edit)
{
    return new PromptEditAccessible(edit);
}

} // namespace nbd
