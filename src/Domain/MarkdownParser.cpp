/*
 * Splits Markdown text into a flat list of blocks and flattens those blocks to plain text. parse
 * walks the lines once and tries each line as a fence, heading, rule, quote, list and paragraph,
 * in that order. The factories at the top fill only the fields their kind uses. plainText
 * normalises line ends, parses, and passes non-code block text through MarkdownInline. The
 * overload taking a PlainTextPrefix caches the plain text up to a blank line outside a code block
 * and parses only the rest again.
 */
#include "Domain/MarkdownParser.h"

#include "Domain/MarkdownInline.h"

#include <QStringList>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

MarkdownBlock MarkdownBlock::paragraph(QString text)
{
    MarkdownBlock b;
    b.kind = Kind::Paragraph;
    b.text = std::move(text);
    return b;
}

MarkdownBlock MarkdownBlock::heading(int level, QString text)
{
    MarkdownBlock b;
    b.kind = Kind::Heading;
    b.level = level;
    b.text = std::move(text);
    return b;
}

MarkdownBlock MarkdownBlock::code(QString code, std::optional<QString> language)
{
    MarkdownBlock b;
    b.kind = Kind::Code;
    b.text = std::move(code);
    b.language = std::move(language);
    return b;
}

MarkdownBlock MarkdownBlock::list(std::vector<ListItem> items, bool ordered)
{
    MarkdownBlock b;
    b.kind = Kind::List;
    b.items = std::move(items);
    b.ordered = ordered;
    return b;
}

MarkdownBlock MarkdownBlock::quote(QString text)
{
    MarkdownBlock b;
    b.kind = Kind::Quote;
    b.text = std::move(text);
    return b;
}

MarkdownBlock MarkdownBlock::rule()
{
    MarkdownBlock b;
    b.kind = Kind::Rule;
    return b;
}

namespace {

// Blanks and tabs: the space separators (U+0020, U+00A0, U+3000, …) and U+0009, no line breaks.
bool isBlank(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// Only blanks are stripped. A carriage return is not a blank, so a line from CRLF text keeps its
// trailing '\r' here.
QStringView trim(QStringView s)
{
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && isBlank(s[begin]))
        ++begin;
    while (end > begin && isBlank(s[end - 1]))
        --end;
    return s.sliced(begin, end - begin);
}

bool startsWithFence(QStringView line)
{
    // Tests the raw line, so an indented ``` is not a fence.
    return line.startsWith(u"```");
}

// Takes one to six '#' followed by a plain space: "### Title " gives level 3 with "Title".
// "#Title", seven marks, or a tab after the marks give no heading. Callers pass the untrimmed
// line, so leading blanks also rule a heading out.
std::optional<MarkdownBlock> parseHeading(QStringView line)
{
    qsizetype count = 0;
    while (count < line.size() && line[count] == u'#')
        ++count;
    if (count == 0 || count > 6)
        return std::nullopt;
    const QStringView rest = line.sliced(count);
    if (rest.isEmpty() || rest[0] != u' ')
        return std::nullopt;
    return MarkdownBlock::heading(int(count), trim(rest).toString());
}

enum class Marker { None, Ordered, Bullet };

// The list marker at the start of a trimmed line and its length.
std::pair<Marker, qsizetype> listMarker(QStringView line)
{
    qsizetype i = 0;
    while (i < line.size() && line[i].isDigit())
        ++i;
    // Digits, then '.' or ')', then at least one whitespace, and the length covers all of it: "12.
    // item" gives 5. "1." alone or "1.item" falls through to the bullet test.
    if (i > 0 && i < line.size() && (line[i] == u'.' || line[i] == u')')) {
        qsizetype j = i + 1;
        while (j < line.size() && line[j].isSpace())
            ++j;
        if (j > i + 1)
            return {Marker::Ordered, j};
    }
    if (line.size() >= 2 && line[1] == u' ' && (line[0] == u'-' || line[0] == u'*' || line[0] == u'+'))
        return {Marker::Bullet, 2};
    return {Marker::None, 0};
}

// Three or more characters, each '-', '*' or '_' in any mix. "- - -" has inner blanks, so it is no
// rule and parses as a bullet item.
bool isRule(QStringView trimmed)
{
    if (trimmed.size() < 3)
        return false;
    for (QChar c : trimmed) {
        if (c != u'-' && c != u'*' && c != u'_')
            return false;
    }
    return true;
}

} // namespace

namespace MarkdownParser {

std::vector<MarkdownBlock> parse(QStringView text)
{
    // A trailing newline leaves one last empty line, and empty text gives a single empty line. The
    // loop skips empty lines, so empty input yields no blocks.
    std::vector<QStringView> lines;
    for (qsizetype start = 0;;) {
        const qsizetype nl = text.indexOf(u'\n', start);
        if (nl < 0) {
            lines.push_back(text.sliced(start));
            break;
        }
        lines.push_back(text.sliced(start, nl - start));
        start = nl + 1;
    }

    std::vector<MarkdownBlock> blocks;
    const size_t n = lines.size();
    size_t i = 0;
    while (i < n) {
        const QStringView line = lines[i];
        const QStringView trimmed = trim(line);
        if (trimmed.isEmpty()) {
            ++i;
            continue;
        }
        if (startsWithFence(line)) {
            const QStringView language = trim(line.sliced(3));
            QString code;
            size_t j = i + 1;
            // Raw lines up to the next fence line are joined by '\n' with no trailing newline.
            // Without a closing fence the block runs to the end of the text.
            for (; j < n && !startsWithFence(lines[j]); ++j) {
                if (j > i + 1)
                    code += u'\n';
                code += lines[j];
            }
            blocks.push_back(MarkdownBlock::code(std::move(code), language.isEmpty()
                                                                      ? std::nullopt
                                                                      : std::optional<QString>(language.toString())));
            i = j + 1; // past the closing fence, or the end
            continue;
        }
        if (std::optional<MarkdownBlock> heading = parseHeading(line)) {
            blocks.push_back(std::move(*heading));
            ++i;
            continue;
        }
        if (isRule(trimmed)) {
            blocks.push_back(MarkdownBlock::rule());
            ++i;
            continue;
        }
        // Every following line whose trimmed form starts with '>' loses that '>' and its blanks,
        // and the pieces are joined by single spaces: "> a" then ">b" gives "a b". Any other line,
        // including a blank one, ends the quote.
        if (trimmed.startsWith(u'>')) {
            QStringList parts;
            for (; i < n; ++i) {
                const QStringView t = trim(lines[i]);
                if (!t.startsWith(u'>'))
                    break;
                parts << trim(t.sliced(1)).toString();
            }
            blocks.push_back(MarkdownBlock::quote(parts.join(u' ')));
            continue;
        }
        // The list goes on while each trimmed line has the same marker kind, so '-', '*' and '+'
        // mix in one list. A blank line, a plain line or a switch between bullets and numbers ends
        // it. Source numbers are not kept.
        if (const auto [kind, length] = listMarker(trimmed); kind != Marker::None) {
            std::vector<MarkdownBlock::ListItem> items;
            for (; i < n; ++i) {
                const QStringView t = trim(lines[i]);
                const auto [k, len] = listMarker(t);
                if (t.isEmpty() || k != kind)
                    break;
                items.push_back({trim(t.sliced(len)).toString(), {}});
            }
            blocks.push_back(MarkdownBlock::list(std::move(items), kind == Marker::Ordered));
            continue;
        }
        // The paragraph keeps its raw lines, leading blanks included. It ends at a blank line or
        // at a line that would open a fence, heading, quote or list. A rule-shaped line is not
        // among these, so it joins the paragraph.
        QString paragraph = line.toString();
        for (++i; i < n; ++i) {
            const QStringView next = lines[i];
            const QStringView t = trim(next);
            if (t.isEmpty() || startsWithFence(next) || parseHeading(next) || t.startsWith(u'>')
                || listMarker(t).first != Marker::None)
                break;
            paragraph += u'\n';
            paragraph += next;
        }
        blocks.push_back(MarkdownBlock::paragraph(std::move(paragraph)));
    }
    return blocks;
}

} // namespace MarkdownParser

QString MarkdownParser::plainText(QStringView text)
{
    // Line ends as the renderer draws them: a carriage return is no character of its own.
    QString normal = text.toString();
    normal.replace(u"\r\n"_s, u"\n"_s);
    // A lone carriage return is removed rather than turned into a break, so "a\rb" reads as "ab".
    normal.remove(u'\r');
    QStringList lines;
    for (const MarkdownBlock &block : parse(normal)) {
        switch (block.kind) {
        case MarkdownBlock::Kind::Paragraph:
        case MarkdownBlock::Kind::Heading:
        case MarkdownBlock::Kind::Quote:
            lines << MarkdownInline::parse(block.text).plainText();
            break;
        case MarkdownBlock::Kind::Code:
            lines << block.text;
            break;
        case MarkdownBlock::Kind::List:
            // Ordered items are numbered again from 1; bullet items lose their marker.
            for (size_t i = 0; i < block.items.size(); ++i) {
                const QString item = MarkdownInline::parse(block.items[i].text).plainText();
                lines << (block.ordered ? QString::number(i + 1) + u". "_s + item : item);
            }
            break;
        case MarkdownBlock::Kind::Rule:
            break;
        }
    }
    // QString treats null and empty as equal, so this drops every empty entry, such as an empty
    // code block or an item with no inline text.
    lines.removeAll(QString());
    return lines.join(u'\n');
}

namespace {

// The plain texts of two pieces cut where the parse starts afresh, as plainText of the whole
// gives them: one line per block, no empty lines.
QString joinPlain(QString head, const QString &tail)
{
    if (head.isEmpty())
        return tail;
    if (!tail.isEmpty()) {
        head += u'\n';
        head += tail;
    }
    return head;
}

} // namespace

QString MarkdownParser::plainText(const QString &text, PlainTextPrefix &prefix)
{
    // The cache holds only while text still begins with the first prefix.length characters of
    // prefix.source. Otherwise it is cleared and the whole text is flattened again.
    if (prefix.length > text.size()
        || QStringView(text).left(prefix.length) != QStringView(prefix.source).left(prefix.length))
        prefix = {};
    // The parse keeps no state from one block to the next, and every block but a code block
    // ends at a blank line: after a blank line outside a code block it starts afresh. The
    // last line may still grow, so only whole lines count.
    const qsizetype from = prefix.length;
    // Scanning resumes at the cached boundary with fenced false. That is sound because the
    // boundary itself follows a blank line outside any fence.
    qsizetype fresh = from;
    bool fenced = false;
    for (qsizetype start = from;;) {
        const qsizetype nl = text.indexOf(u'\n', start);
        if (nl < 0)
            break;
        QStringView line = QStringView(text).sliced(start, nl - start);
        QString withoutReturns; // the line as plainText reads it
        // trim keeps '\r', while the parse sees text without carriage returns. Without this, a
        // blank CRLF line would not end a block here.
        if (line.contains(u'\r')) {
            withoutReturns = line.toString();
            withoutReturns.remove(u'\r');
            line = withoutReturns;
        }
        if (startsWithFence(line))
            fenced = !fenced;
        else if (!fenced && trim(line).isEmpty())
            fresh = nl + 1;
        start = nl + 1;
    }
    QString plain = prefix.plain;
    // Example: for "a\n\nb\nc" with an empty cache, the blank line sets fresh to 3. "a\n\n" is
    // flattened and stored with length 3, and the next call with the same first three characters
    // parses only from there.
    if (fresh > from) {
        plain = joinPlain(std::move(plain), plainText(QStringView(text).sliced(from, fresh - from)));
        prefix = {text, fresh, plain};
    }
    // The text after the boundary is parsed on every call and is never stored.
    return joinPlain(std::move(plain), plainText(QStringView(text).sliced(fresh)));
}

} // namespace nbd
