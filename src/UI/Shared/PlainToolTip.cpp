#include "UI/Shared/PlainToolTip.h"

#include "UI/Shared/ElidedLabel.h"

#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QToolTip>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

constexpr int kToolTipMaxWidth = 420;

// Scripts written without spaces between words: a line may break between any two of their
// characters.
bool breaksAnywhere(QChar c)
{
    switch (c.script()) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Hangul:
    case QChar::Script_Bopomofo:
        return true;
    default:
        break;
    }
    const char16_t u = c.unicode();
    return (u >= 0x3000 && u <= 0x303F) || (u >= 0xFF00 && u <= 0xFFEF);
}

// Greedy line filling that breaks only between words: at white space, or next to a character
// of a script without spaces. A single word wider than the line stays whole. Each stretch
// between two break opportunities is measured once: measuring the growing line at every
// opportunity costs the square of the line's length, and Chinese has one between every two
// characters.
QString wrapParagraph(const QString &text, const QFontMetrics &metrics)
{
    if (metrics.horizontalAdvance(text) <= kToolTipMaxWidth)
        return text;
    QList<qsizetype> breaks;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
    for (qsizetype p = finder.toNextBoundary(); p > 0 && p < text.size(); p = finder.toNextBoundary()) {
        if (!(finder.boundaryReasons() & QTextBoundaryFinder::BreakOpportunity))
            continue;
        if (text.at(p - 1).isSpace() || breaksAnywhere(text.at(p - 1)) || breaksAnywhere(text.at(p)))
            breaks.append(p);
    }
    breaks.append(text.size());
    QStringList lines;
    qsizetype lineStart = 0;
    qsizetype previous = 0; // the break opportunity passed last
    int lineWidth = 0;      // of the line up to `previous`, the blanks at its end included
    for (const qsizetype p : std::as_const(breaks)) {
        const QStringView stretch = QStringView(text).mid(previous, p - previous);
        qsizetype inked = stretch.size();
        while (inked > 0 && stretch[inked - 1].isSpace())
            --inked;
        // Blanks at the end of a line take no room.
        const int ink = metrics.horizontalAdvance(stretch.left(inked).toString());
        if (previous > lineStart && lineWidth + ink > kToolTipMaxWidth) {
            lines.append(text.mid(lineStart, previous - lineStart).trimmed());
            lineStart = previous;
            lineWidth = 0;
        }
        lineWidth += inked == stretch.size() ? ink : metrics.horizontalAdvance(stretch.toString());
        previous = p;
    }
    lines.append(text.mid(lineStart).trimmed());
    return lines.join(u'\n');
}

// Qt shows a tooltip as rich text when its first line holds something like a tag or an escaped
// "<"; an invisible word joiner after '<' and '&' there keeps such text plain.
QString keptPlain(QString text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    const qsizetype firstLineEnd = text.indexOf(u'\n') < 0 ? text.size() : text.indexOf(u'\n');
    QString firstLine = text.left(firstLineEnd);
    firstLine.replace(u'<', u"<\u2060"_s).replace(u'&', u"&\u2060"_s);
    return firstLine + text.mid(firstLineEnd);
}

} // namespace

QString plainToolTip(const QString &text)
{
    if (text.isEmpty())
        return {};
    const QFontMetrics metrics(QToolTip::font());
    QStringList paragraphs = rowText(text).split(u'\n');
    for (QString &paragraph : paragraphs)
        paragraph = wrapParagraph(paragraph, metrics);
    return keptPlain(paragraphs.join(u'\n'));
}

QString plainToolTipAsGiven(const QString &text)
{
    return keptPlain(rowText(text));
}

} // namespace nbd
