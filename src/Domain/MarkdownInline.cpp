/*
 * Parses Markdown inline syntax into styled runs that may point at links: code spans, emphasis,
 * strong and strike made with *, _ and ~, links, images (alt text only), autolinks in angle
 * brackets, bare http(s) autolinks, and backslash escapes. parse() hands the text to a Parser. The
 * Parser first indexes the backtick runs. scan() then builds nodes in text order, with a delimiter
 * stack and a bracket stack. processEmphasis() pairs the delimiters into style intervals, and
 * build() sums those intervals into each node's style and merges neighbouring nodes. Text longer
 * than kMaxLength, or nesting deeper than kMaxNesting, comes back as one plain verbatim run.
 */
#include "Domain/MarkdownInline.h"

#include <QHash>

#include <array>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

// The runs' text joined in order: for a verbatim result that is the input itself; otherwise it is
// what remains once the markup is taken away.
QString InlineText::plainText() const
{
    QString out;
    for (const InlineRun &run : runs)
        out += run.text;
    return out;
}

namespace {

// Destinations, titles and autolinks are looked for within this many characters.
constexpr qsizetype kScanLimit = 4096;
// Parentheses nested inside a link destination; deeper ones make it no destination. This also
// bounds how far one failed destination is scanned.
constexpr int kMaxDestinationParens = 8;

// The ASCII punctuation characters, the only ones a backslash escapes: "\*" gives "*", while "\a"
// keeps its backslash.
bool isAsciiPunct(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
}

// Punctuation for the flanking rules of delimiter runs: any Unicode punctuation or symbol counts,
// so "£" and "—" count as well as ASCII marks.
bool isPunctuation(QChar c)
{
    return c.isPunct() || c.isSymbol();
}

// One piece of the output in text order: plain text, a delimiter's or bracket's own characters
// (chopped or cleared as they are consumed), a code span or an autolink.
struct Node
{
    QString text;
    quint8 style = InlineRun::Plain; // code spans
    int link = -1;                   // autolinks
};

// A run of *, _ or ~ on the delimiter stack, which is a doubly linked list threaded through
// m_delimiters by index. Unlinking only bypasses an entry, so indexes stay valid. count is what is
// still unmatched; origCount is the run's length, used by the rule of three.
struct Delimiter
{
    int node = 0;
    QChar ch;
    int count = 0;
    int origCount = 0;
    bool canOpen = false;
    bool canClose = false;
    int prev = -1;
    int next = -1;
};

// An open "[" or "![". Its node is cleared once it becomes a link or image, and delimiterBottom
// bounds the emphasis processed inside it.
struct Bracket
{
    int node = 0;
    bool image = false;
    int delimiterBottom = -1; // the last delimiter when the bracket opened
};

// A style over the nodes strictly between an opener and its closer.
struct Interval
{
    int first;
    int last; // inclusive; empty when last < first
    quint8 style;
};

// Holds a view of the text, so it must not outlive it; run() is meant to be called once.
class Parser
{
public:
    explicit Parser(QStringView text)
        : m_s(text)
    {
    }

    // Order matters: the backtick index must exist before scan() meets the first code span.
    // Emphasis left over after the last bracket is matched over the whole stack before build()
    // turns intervals into styles.
    InlineText run()
    {
        indexBacktickRuns();
        scan();
        if (m_tripped)
            return verbatim();
        processEmphasis(-1);
        return build();
    }

private:
    // The whole text as one plain run, flagged verbatim, with the work counted so far; an empty
    // text gives no run at all.
    InlineText verbatim()
    {
        InlineText out;
        out.verbatim = true;
        out.work = m_work;
        if (!m_s.isEmpty())
            out.runs.push_back({m_s.toString(), InlineRun::Plain, -1});
        return out;
    }

    // Turns pending plain text into a node, so that every node added later sits after it and node
    // order follows text order.
    void flushText()
    {
        if (!m_pending.isEmpty()) {
            m_nodes.push_back({m_pending, InlineRun::Plain, -1});
            m_pending.clear();
        }
    }

    // Returns the new node's index, which delimiters, brackets and intervals refer to.
    int addNode(QString text, quint8 style = InlineRun::Plain, int link = -1)
    {
        flushText();
        m_nodes.push_back({std::move(text), style, link});
        return int(m_nodes.size()) - 1;
    }

    // Every run of backticks by length, in text order, so that a code span's closer is found
    // without scanning the text again.
    void indexBacktickRuns()
    {
        const qsizetype n = m_s.size();
        for (qsizetype i = 0; i < n;) {
            ++m_work;
            if (m_s[i] != u'`') {
                ++i;
                continue;
            }
            qsizetype j = i;
            while (j < n && m_s[j] == u'`')
                ++j;
            // A run is keyed by its length, so "``a`" indexes a run of 2 at 0 and a run of 1 at 3.
            m_backticks[int(j - i)].push_back(i);
            i = j;
        }
    }

    // The start of the next backtick run of exactly `length` after `from`, or -1.
    qsizetype backtickCloser(int length, qsizetype from)
    {
        auto it = m_backticks.find(length);
        if (it == m_backticks.end())
            return -1;
        // Cursors only move forward. scan() asks with ever larger `from`, so each run is stepped
        // over once in all, however many spans the text has.
        qsizetype &cursor = m_backtickCursor[length];
        const std::vector<qsizetype> &runs = it.value();
        while (cursor < qsizetype(runs.size()) && runs[size_t(cursor)] <= from) {
            ++cursor;
            ++m_work;
        }
        return cursor < qsizetype(runs.size()) ? runs[size_t(cursor)] : -1;
    }

    // Plain characters collect in m_pending, and each special character hands off to a helper that
    // returns where scanning resumes. Scanning stops early once tripped.
    void scan()
    {
        const qsizetype n = m_s.size();
        qsizetype i = 0;
        while (i < n && !m_tripped) {
            ++m_work;
            const QChar c = m_s[i];
            switch (c.unicode()) {
            case u'\\':
                // An escaped punctuation character becomes plain text and starts nothing, so "\["
                // opens no bracket.
                if (i + 1 < n && isAsciiPunct(m_s[i + 1])) {
                    m_pending += m_s[i + 1];
                    i += 2;
                } else {
                    m_pending += c;
                    ++i;
                }
                break;
            case u'`':
                i = codeSpan(i);
                break;
            case u'*':
            case u'_':
            case u'~':
                i = delimiterRun(i);
                break;
            case u'!':
                if (i + 1 < n && m_s[i + 1] == u'[') {
                    openBracket(u"!["_s, true);
                    i += 2;
                } else {
                    m_pending += c;
                    ++i;
                }
                break;
            case u'[':
                openBracket(u"["_s, false);
                ++i;
                break;
            case u']':
                i = closeBracket(i);
                break;
            case u'<':
                i = angleAutolink(i);
                break;
            // Only a lowercase h can begin a bare autolink; bareAutolink() passes it on as text
            // otherwise.
            case u'h':
                i = bareAutolink(i);
                break;
            default:
                m_pending += c;
                ++i;
            }
        }
        flushText();
    }

    // The closer must be a run of exactly the same length: in "``a`b``" the single backtick is
    // code text. Without a closer the backticks stay text and scanning goes on after them, so
    // later runs may still open spans.
    qsizetype codeSpan(qsizetype i)
    {
        qsizetype j = i;
        while (j < m_s.size() && m_s[j] == u'`')
            ++j;
        const int length = int(j - i);
        const qsizetype closer = backtickCloser(length, i);
        if (closer < 0) {
            m_pending += m_s.sliced(i, length);
            return j;
        }
        QString code = m_s.sliced(j, closer - j).toString();
        m_work += code.size();
        // One blank on each side is padding, unless the span is blanks only.
        if (code.size() >= 2 && code.front() == u' ' && code.back() == u' ' && !code.trimmed().isEmpty())
            code = code.sliced(1, code.size() - 2);
        addNode(std::move(code), InlineRun::Code);
        return closer + length;
    }

    // Both ends of the text count as blanks. A run is left-flanking when no blank follows it and,
    // if punctuation follows, a blank or punctuation precedes it; right-flanking is the mirror. In
    // "a_b" both hold, so the _ neither opens nor closes (snake_case stays plain), while in "a*b"
    // the * can do both.
    qsizetype delimiterRun(qsizetype i)
    {
        const QChar ch = m_s[i];
        qsizetype j = i;
        while (j < m_s.size() && m_s[j] == ch)
            ++j;
        const int count = int(j - i);
        m_work += count;
        // Three or more tildes are plain text and never strike.
        if (ch == u'~' && count > 2) {
            m_pending += m_s.sliced(i, count);
            return j;
        }
        const QChar before = i > 0 ? m_s[i - 1] : QChar(u' ');
        const QChar after = j < m_s.size() ? m_s[j] : QChar(u' ');
        const bool beforeSpace = before.isSpace();
        const bool afterSpace = after.isSpace();
        const bool beforePunct = isPunctuation(before);
        const bool afterPunct = isPunctuation(after);
        const bool left = !afterSpace && (!afterPunct || beforeSpace || beforePunct);
        const bool right = !beforeSpace && (!beforePunct || afterSpace || afterPunct);
        Delimiter d;
        d.ch = ch;
        d.count = d.origCount = count;
        if (ch == u'_') {
            d.canOpen = left && (!right || beforePunct);
            d.canClose = right && (!left || afterPunct);
        } else {
            d.canOpen = left;
            d.canClose = right;
        }
        // The run's characters stay in the output as a node until matching chops them.
        d.node = addNode(m_s.sliced(i, count).toString());
        // Pushed on top of the stack, linked after the previous top.
        d.prev = m_lastDelimiter;
        m_delimiters.push_back(d);
        const int index = int(m_delimiters.size()) - 1;
        if (m_lastDelimiter >= 0)
            m_delimiters[size_t(m_lastDelimiter)].next = index;
        m_lastDelimiter = index;
        return j;
    }

    void openBracket(QString text, bool image)
    {
        // Bracket nesting deeper than kMaxNesting trips the parser, and the whole text comes out
        // verbatim.
        if (int(m_brackets.size()) >= MarkdownInline::kMaxNesting) {
            m_tripped = true;
            return;
        }
        const int node = addNode(std::move(text));
        m_brackets.push_back({node, image, m_lastDelimiter});
    }

    qsizetype closeBracket(qsizetype i)
    {
        // A "]" with no open bracket is text. One not followed by a valid "(destination)" is text
        // too, and its bracket is dropped with its "[" left as text.
        if (m_brackets.empty()) {
            m_pending += u']';
            return i + 1;
        }
        const Bracket bracket = m_brackets.back();
        m_brackets.pop_back();
        // A link inside a link's text is no link: brackets that were open when a link formed
        // (those below the floor) stay text.
        const int index = int(m_brackets.size());
        const bool inactive = !bracket.image && index < m_linkFloor;
        // Popping below the floor lowers it, so brackets opened later at that depth are active
        // again.
        m_linkFloor = std::min(m_linkFloor, index);
        QString destination;
        const qsizetype after = inactive ? -1 : inlineDestination(i + 1, destination);
        if (after < 0) {
            m_pending += u']';
            return i + 1;
        }
        // The pending link text must become a node before the loop below marks nodes with the
        // link.
        flushText();
        // Emphasis inside the brackets is settled now, so a delimiter inside the link text can
        // never pair with one outside it.
        processEmphasis(bracket.delimiterBottom);
        // The "[" or "![" disappears; the "]" and the destination were never added. An image keeps
        // its alt text as plain text with no link, and its destination is dropped.
        m_nodes[size_t(bracket.node)].text.clear();
        if (!bracket.image) {
            m_links << destination;
            // Every node after the bracket takes this link, including an autolink inside the text.
            for (size_t k = size_t(bracket.node) + 1; k < m_nodes.size(); ++k) {
                m_nodes[k].link = int(m_links.size()) - 1;
                ++m_work;
            }
            // Brackets still open now sit below the floor and can form no link.
            m_linkFloor = int(m_brackets.size());
        }
        return after;
    }

    // Parses "(destination "title")" at `i`; returns the index after ")" or -1.
    qsizetype inlineDestination(qsizetype i, QString &destination)
    {
        // A "<...>" destination may hold no newline or "<"; a bare one ends at a blank, a control
        // or an unmatched ")". "[a]()" yields an empty destination. A title is checked but not
        // kept. The parse fails if any of it reaches past kScanLimit.
        const qsizetype n = m_s.size();
        const qsizetype limit = std::min(n, i + kScanLimit);
        if (i >= n || m_s[i] != u'(')
            return -1;
        qsizetype j = i + 1;
        auto skipSpace = [&] {
            while (j < limit && (m_s[j] == u' ' || m_s[j] == u'\t' || m_s[j] == u'\n')) {
                ++j;
                ++m_work;
            }
        };
        skipSpace();
        if (j < limit && m_s[j] == u'<') {
            ++j;
            while (j < limit && m_s[j] != u'>' && m_s[j] != u'\n' && m_s[j] != u'<') {
                destination += m_s[j];
                ++j;
                ++m_work;
            }
            if (j >= limit || m_s[j] != u'>')
                return -1;
            ++j;
        } else {
            int depth = 0;
            while (j < limit) {
                ++m_work;
                const QChar c = m_s[j];
                // An escaped character is kept without its backslash and cannot open or close a
                // parenthesis, so "a\)b" is one destination.
                if (c == u'\\' && j + 1 < limit && isAsciiPunct(m_s[j + 1])) {
                    destination += m_s[j + 1];
                    j += 2;
                    continue;
                }
                if (c.isSpace() || c.unicode() < 0x20)
                    break;
                if (c == u'(') {
                    // The ninth nested "(" fails the destination at once.
                    if (++depth > kMaxDestinationParens)
                        return -1;
                } else if (c == u')') {
                    if (depth == 0)
                        break;
                    --depth;
                }
                destination += c;
                ++j;
            }
            if (depth != 0)
                return -1;
        }
        const qsizetype beforeSpace = j;
        skipSpace();
        // A title needs a blank before it: after a pointy destination, "(<a>"t")" fails.
        if (j < limit && j > beforeSpace && (m_s[j] == u'"' || m_s[j] == u'\'' || m_s[j] == u'(')) {
            const QChar close = m_s[j] == u'(' ? QChar(u')') : m_s[j];
            ++j;
            // A backslash skips the character after it, so an escaped quote does not end the
            // title. A title opened with "(" ends at the first ")", with no nesting.
            while (j < limit && m_s[j] != close) {
                if (m_s[j] == u'\\')
                    ++j;
                ++j;
                ++m_work;
            }
            if (j >= limit)
                return -1;
            ++j;
            skipSpace();
        }
        if (j >= limit || m_s[j] != u')')
            return -1;
        return j + 1;
    }

    qsizetype angleAutolink(qsizetype i)
    {
        // Tries "<scheme:...>" first, then "<local@domain>", which links as mailto:; the text
        // shown is what stood between the brackets. If neither fits, only the "<" becomes text and
        // scanning resumes right after it.
        const qsizetype n = m_s.size();
        const qsizetype limit = std::min(n, i + kScanLimit);
        qsizetype j = i + 1;
        // A scheme of 2 to 32 characters, ":", then no blanks, controls or angle brackets.
        qsizetype k = j;
        while (k < limit && (m_s[k].isLetterOrNumber() || m_s[k] == u'+' || m_s[k] == u'.' || m_s[k] == u'-')
               && m_s[k].unicode() < 0x80) {
            ++k;
            ++m_work;
        }
        const qsizetype schemeLength = k - j;
        // The scheme must begin with a letter, so "<1a:b>" is no link.
        if (schemeLength >= 2 && schemeLength <= 32 && m_s[j].isLetter() && k < limit && m_s[k] == u':') {
            qsizetype e = k + 1;
            while (e < limit && m_s[e] != u'>' && m_s[e] != u'<' && !m_s[e].isSpace() && m_s[e].unicode() >= 0x20) {
                ++e;
                ++m_work;
            }
            if (e < limit && m_s[e] == u'>') {
                const QString url = m_s.sliced(j, e - j).toString();
                m_links << url;
                addNode(url, InlineRun::Plain, int(m_links.size()) - 1);
                return e + 1;
            }
        }
        // An e-mail address: local part "@" domain.
        qsizetype e = j;
        bool at = false;
        while (e < limit && m_s[e] != u'>' && m_s[e] != u'<' && !m_s[e].isSpace() && m_s[e].unicode() >= 0x20
               && m_s[e].unicode() < 0x80) {
            at = at || m_s[e] == u'@';
            ++e;
            ++m_work;
        }
        // An address needs an "@" that is neither its first nor its last character, and only ASCII
        // is taken.
        if (at && e < limit && m_s[e] == u'>' && m_s[j] != u'@' && m_s[e - 1] != u'@') {
            const QString address = m_s.sliced(j, e - j).toString();
            m_links << u"mailto:"_s + address;
            addNode(address, InlineRun::Plain, int(m_links.size()) - 1);
            return e + 1;
        }
        m_pending += u'<';
        return i + 1;
    }

    qsizetype bareAutolink(qsizetype i)
    {
        const QStringView rest = m_s.sliced(i);
        const bool boundary = i == 0 || !(m_s[i - 1].isLetterOrNumber() || m_s[i - 1] == u'/');
        const qsizetype prefix = rest.startsWith(u"https://") ? 8 : rest.startsWith(u"http://") ? 7 : 0;
        if (!boundary || prefix == 0) {
            m_pending += m_s[i];
            return i + 1;
        }
        const qsizetype limit = std::min(m_s.size(), i + kScanLimit);
        qsizetype e = i + prefix;
        while (e < limit && !m_s[e].isSpace() && m_s[e] != u'<' && m_s[e].unicode() >= 0x20) {
            ++e;
            ++m_work;
        }
        // Trailing punctuation belongs to the sentence, and a ")" without its "(" too.
        while (e > i + prefix) {
            const QChar last = m_s[e - 1];
            if (QStringView(u"?!.,:;*_~'\"").contains(last)) {
                --e;
                continue;
            }
            if (last == u')') {
                const QStringView url = m_s.sliced(i, e - i);
                if (url.count(u'(') < url.count(u')')) {
                    --e;
                    continue;
                }
            }
            break;
        }
        // A scheme with nothing after it is no link: the "h" becomes text and the rest is scanned
        // again.
        if (e == i + prefix) {
            m_pending += m_s[i];
            return i + 1;
        }
        const QString url = m_s.sliced(i, e - i).toString();
        m_links << url;
        addNode(url, InlineRun::Plain, int(m_links.size()) - 1);
        return e;
    }

    void unlink(int index)
    {
        // Bypasses the entry in the list; its slot stays in m_delimiters. The top moves down when
        // the newest entry is removed.
        Delimiter &d = m_delimiters[size_t(index)];
        if (d.prev >= 0)
            m_delimiters[size_t(d.prev)].next = d.next;
        if (d.next >= 0)
            m_delimiters[size_t(d.next)].prev = d.prev;
        if (m_lastDelimiter == index)
            m_lastDelimiter = d.prev;
    }

    static int bottomSlot(const Delimiter &closer)
    {
        // One of 18 slots: the 3 characters, times whether the closer can also open, times its
        // original length mod 3. A "__" closer that can open takes slot 1*6+3+2 = 11.
        const int charIndex = closer.ch == u'*' ? 0 : closer.ch == u'_' ? 1 : 2;
        return charIndex * 6 + (closer.canOpen ? 3 : 0) + closer.origCount % 3;
    }

    // Matches the delimiters above `bottom` and removes them all from the stack.
    void processEmphasis(int bottom)
    {
        // A failed search for a closer in a slot means later closers of that slot need not look
        // past that point.
        std::array<int, 18> openersBottom;
        openersBottom.fill(bottom);
        int closer = bottom >= 0 ? m_delimiters[size_t(bottom)].next : firstDelimiter();
        while (closer >= 0) {
            ++m_work;
            Delimiter &c = m_delimiters[size_t(closer)];
            if (!c.canClose) {
                closer = c.next;
                continue;
            }
            const int slot = bottomSlot(c);
            int opener = c.prev;
            bool found = false;
            while (opener >= 0 && opener != bottom && opener != openersBottom[size_t(slot)]) {
                ++m_work;
                const Delimiter &o = m_delimiters[size_t(opener)];
                // Applies the rule of three: when either side can both open and close, lengths
                // summing to a multiple of 3 do not pair unless both are multiples of 3. In
                // "*a**b*" the "**" cannot close the first "*" (1+2=3), so the outer pair matches
                // instead. Strike needs runs of equal length.
                if (o.ch == c.ch && o.canOpen) {
                    bool fits;
                    if (c.ch == u'~')
                        fits = o.count == c.count;
                    else
                        fits = !((c.canOpen || o.canClose) && (o.origCount + c.origCount) % 3 == 0
                                 && !(o.origCount % 3 == 0 && c.origCount % 3 == 0));
                    if (fits) {
                        found = true;
                        break;
                    }
                }
                opener = o.prev;
            }
            // With no opener, closers of this slot stop searching here from now on, and a closer
            // that cannot open leaves the stack.
            if (!found) {
                openersBottom[size_t(slot)] = c.prev;
                const int next = c.next;
                if (!c.canOpen)
                    unlink(closer);
                closer = next;
                continue;
            }
            Delimiter &o = m_delimiters[size_t(opener)];
            // Two characters make strong when both sides have two, else one makes emphasis. For
            // "***a***", strong pairs first, then the leftover single marks add emphasis over the
            // same "a".
            const int use = c.ch == u'~' ? c.count : (c.count >= 2 && o.count >= 2 ? 2 : 1);
            const quint8 style = c.ch == u'~' ? InlineRun::Strike : use == 2 ? InlineRun::Strong : InlineRun::Emphasis;
            // The interval covers the nodes between the two runs; the runs' own nodes keep
            // whatever characters remain.
            m_intervals.push_back({o.node + 1, c.node - 1, style});
            o.count -= use;
            c.count -= use;
            m_nodes[size_t(o.node)].text.chop(use);
            m_nodes[size_t(c.node)].text.chop(use);
            // Delimiters between the pair can no longer match anything.
            o.next = closer;
            c.prev = opener;
            if (o.count == 0)
                unlink(opener);
            // A closer with characters left is tried again against the openers below.
            if (c.count == 0) {
                const int next = c.next;
                unlink(closer);
                closer = next;
            }
        }
        // Everything above the bottom is done with.
        if (bottom >= 0) {
            m_delimiters[size_t(bottom)].next = -1;
            m_lastDelimiter = bottom;
        } else {
            m_lastDelimiter = -1;
        }
    }

    int firstDelimiter() const
    {
        // The oldest delimiter still on the stack, walking back from the newest.
        int d = m_lastDelimiter;
        while (d >= 0 && m_delimiters[size_t(d)].prev >= 0)
            d = m_delimiters[size_t(d)].prev;
        return d;
    }

    InlineText build()
    {
        // Styles come from the intervals as a difference array: +1 at an interval's first node and
        // −1 after its last. A running sum over the nodes then gives each style's depth in one
        // pass, however many intervals overlap.
        InlineText out;
        const size_t n = m_nodes.size();
        // Each style's start and end marks, summed in one sweep.
        std::vector<std::array<int, 3>> marks(n + 1, {0, 0, 0});
        for (const Interval &iv : m_intervals) {
            if (iv.last < iv.first)
                continue;
            const int slot = iv.style == InlineRun::Emphasis ? 0 : iv.style == InlineRun::Strong ? 1 : 2;
            ++marks[size_t(iv.first)][size_t(slot)];
            --marks[size_t(iv.last) + 1][size_t(slot)];
        }
        std::array<int, 3> depth = {0, 0, 0};
        for (size_t k = 0; k < n; ++k) {
            ++m_work;
            for (int s = 0; s < 3; ++s)
                depth[size_t(s)] += marks[k][size_t(s)];
            // Styles stacked deeper than kMaxNesting discard the parse and give the text verbatim.
            if (depth[0] + depth[1] + depth[2] > MarkdownInline::kMaxNesting) {
                m_tripped = true;
                return verbatim();
            }
            const Node &node = m_nodes[k];
            // Nodes left empty are skipped: cleared brackets and used-up delimiters.
            if (node.text.isEmpty())
                continue;
            // A code span's own style is kept and combined with the emphasis around it.
            quint8 style = node.style;
            if (depth[0] > 0)
                style |= InlineRun::Emphasis;
            if (depth[1] > 0)
                style |= InlineRun::Strong;
            if (depth[2] > 0)
                style |= InlineRun::Strike;
            // Neighbours with equal style and link merge into one run.
            if (!out.runs.empty() && out.runs.back().style == style && out.runs.back().link == node.link)
                out.runs.back().text += node.text;
            else
                out.runs.push_back({node.text, style, node.link});
        }
        out.links = m_links;
        out.work = m_work;
        return out;
    }

    // A view of the caller's text, read until run() returns.
    QStringView m_s;
    // Plain text waiting to become a node.
    QString m_pending;
    std::vector<Node> m_nodes;
    std::vector<Delimiter> m_delimiters;
    std::vector<Bracket> m_brackets;
    std::vector<Interval> m_intervals;
    QStringList m_links;
    // Start positions of backtick runs, keyed by run length; m_backtickCursor keeps the next
    // unchecked one for each length.
    QHash<int, std::vector<qsizetype>> m_backticks;
    QHash<int, qsizetype> m_backtickCursor;
    // Top of the delimiter stack, -1 when it is empty.
    int m_lastDelimiter = -1;
    // Brackets below this depth were open when a link formed and can no longer make links.
    int m_linkFloor = 0;
    // Steps taken while parsing, returned as the result's work.
    qsizetype m_work = 0;
    // Set when a nesting limit is passed; the result is then the text verbatim.
    bool m_tripped = false;
};

} // namespace

namespace MarkdownInline {

InlineText parse(QStringView text)
{
    // Text longer than kMaxLength is not parsed at all and comes back as one plain verbatim run.
    if (text.size() > kMaxLength) {
        InlineText out;
        out.verbatim = true;
        out.runs.push_back({text.toString(), InlineRun::Plain, -1});
        return out;
    }
    return Parser(text).run();
}

} // namespace MarkdownInline

} // namespace nbd
