#pragma once

#include <QColor>
#include <QFont>
#include <QWidget>

#include <functional>
#include <limits>
#include <vector>

namespace nbd {

// The part of a host or user text that a row, button, menu item, dialog or preview of a few
// lines can show: its first part that costs at most `limit` to lay out (`limit` UTF-16 units of
// plain text, far fewer of emoji sequences, flags or combining marks, see
// Graphemes::costBoundEnd), cut between characters, and "…" after it when there is more.
// Measuring or shaping all of a text of megabytes takes far longer than a frame, for a row
// that shows a hundred characters of it. Every text shown whole in a widget that lays it out
// at once goes through here.
constexpr qsizetype kRowText = 1000;
QString rowText(const QString &text, qsizetype limit = kRowText);

// `text` on one line cut with "…" to at most `width` pixels in `metrics`, from its bounded part
// (rowText's, or its end's or both ends' for the other modes): for a button, a menu item or a
// dialog's message that must not grow past its place.
QString elidedToWidth(const QString &text, const QFontMetrics &metrics, int width,
                      Qt::TextElideMode mode = Qt::ElideRight);

// `text` for a word-wrapped label that must stay within `widest` pixels: its bounded part
// (rowText's), in which a stretch between two places a line may break (a path, an address, a
// run of letters without a blank) that is wider than `widest` is cut in its middle with "…".
// A label wraps at those places only: such a stretch would otherwise run past the label and
// widen its window.
QString wrappableText(const QString &text, const QFontMetrics &metrics, int widest);

// A shown text as a screen reader reads it: its words, without the explicit bidi controls that
// only order the drawing.
QString spokenText(const QString &shown);

// One line of plain text, cut with "…" where it does not fit (line breaks in the text show as
// spaces); the text stays its accessible name. Its width is the caller's to choose: it asks
// for the whole text and makes do with room for two "…". Of a text longer than a line can ever
// show it keeps the part it can show (its start, end, or both, as it elides).
class ElidedLabel : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text)
public:
    explicit ElidedLabel(const QString &text = {}, Qt::TextElideMode mode = Qt::ElideRight, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    // A fixed colour, or one read at each paint so that it follows the theme; the secondary text
    // colour of the theme when unset.
    void setColor(const QColor &color);
    void setColor(std::function<QColor()> color);
    // The text as drawn at the current width.
    QString shownText() const;
    // `text` on one line: its line and paragraph breaks become blanks.
    static QString oneLine(QString text);
    // What a label eliding in `mode` keeps of `text`.
    static QString shownPart(const QString &text, Qt::TextElideMode mode);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QString m_text;
    // The text as measured and drawn (see drawableText).
    QString m_drawn;
    Qt::TextElideMode m_mode;
    std::function<QColor()> m_color;
};

// Plain text in at most `maxLines` lines, wrapped at word boundaries and inside a word too
// long for a line; text beyond the last line is cut with an ellipsis. One line never wraps.
// Of a longer text than its lines can show it keeps the start.
class ClampedLabel : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text)
public:
    static constexpr int kNoLineLimit = std::numeric_limits<int>::max();

    ClampedLabel(const QString &text, const QFont &font, std::function<QColor()> color, int maxLines,
                 QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    int maxLines() const { return m_maxLines; }
    // The lines shown at a width (the last one elided when the text does not fit).
    QStringList shownLines(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QString shownPart(const QString &text) const;
    QStringList layOut(int width) const;
    void forgetLayout();

    QString m_text;
    // The text as measured and drawn (see drawableText).
    QString m_drawn;
    std::function<QColor()> m_color;
    int m_maxLines;
    // A layout asks for the height at a few widths, again and again, and the paint for the lines
    // at one: each text is shaped once per width and font, not at each question. A few widths
    // are kept, the latest first.
    struct Lines
    {
        int width;
        QStringList lines;
    };
    mutable std::vector<Lines> m_lines;
    mutable int m_naturalWidth = -1;
};

} // namespace nbd
