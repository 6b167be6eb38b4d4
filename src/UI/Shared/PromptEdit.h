#pragma once

#include <QPlainTextEdit>

class QAccessibleInterface;

#include <functional>
#include <vector>

namespace nbd {

// A borderless field for a prompt: Return asks to send, Shift+Return starts a line, and Return
// while an input method composes stays the input method's. It grows with its text, each line as
// tall as the fonts it is drawn in (Chinese falls back to a taller font than the field's own).
// A line pasted longer than a paragraph of a long reply is held in pieces of that length (a
// field lays out the whole paragraph an edit lands in, at every key), which go on the line
// before them: the text, a copy and what is sent are the line as pasted.
class PromptEdit : public QPlainTextEdit
{
    Q_OBJECT
public:
    struct Sizing
    {
        std::function<int(int contentLines)> visibleLines; // how many lines to show for so many
        int chrome = 0;                                    // added to the lines' heights
        int minimumHeight = 0;
    };

    PromptEdit(int fontPixelSize, Sizing sizing, QWidget *parent = nullptr);

    // The text exactly as typed: line breaks as "\n", no other character changed.
    QString text() const;
    // Replaces the text, its long lines in pieces.
    void setText(const QString &text);
    bool isComposing() const { return m_composing; }
    // What assistive technology sees of the field (the text as typed, pieces joined to their
    // lines; positions in that text) and its edits, which go in pieces as a paste does.
    static QAccessibleInterface *accessibleInterface(PromptEdit *edit);
    int visibleLines() const { return m_visibleLines; }

Q_SIGNALS:
    void submitRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void insertFromMimeData(const QMimeData *source) override;
    QMimeData *createMimeDataFromSelection() const override;
    void updateHeight();

private:
    friend class PromptEditAccessible;

    // The text between two positions of the document, pieces joined to their lines.
    QString textBetween(int from, int to) const;
    // Inserts `text` at the cursor in one edit, cutting lines longer than a piece.
    void insertInPieces(const QString &text);
    // A position in the document as an offset in text(), and back: the paragraph break
    // before each piece is in the document only.
    int textOffset(int position) const;
    int documentPosition(int offset) const;
    // The height of each line of the text as laid out at the field's width.
    std::vector<int> contentLineHeights() const;

    Sizing m_sizing;
    bool m_composing = false;
    int m_visibleLines = 1;
};

} // namespace nbd
