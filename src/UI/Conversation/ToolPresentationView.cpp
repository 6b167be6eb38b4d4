/*
 * Turns a ToolCardInput into a card widget: makeToolCard() yields a model holding one of six card
 * kinds, and rebuild() sends it to the builder for a generic, terminal, diff, search, read or web
 * card. setInput() replaces the model and rebuilds the single child card. Long lists (diff
 * entries, search paths or groups, web sources) go through PagedColumn, whose row factories read
 * the current m_model by index instead of capturing the card, so a row built on a later page comes
 * from the model shown then. File and web buttons route clicks through openFile() and openWeb(),
 * which resolve an address and hand it to LinkOpener.
 */
#include "UI/Conversation/ToolPresentationView.h"

#include "UI/Shared/CardWidgets.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/LineBox.h"
#include "Domain/BidiIsolate.h"
#include "UI/Conversation/TextLabels.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/LinkOpener.h"
#include "UI/Shared/PagedColumn.h"
#include "UI/Shared/Theme.h"
#include "UI/Shared/WorkspaceTools.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <atomic>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// The least height of a line of a diff or of a file excerpt.
constexpr int kLineRowHeight = 17;

// How many rows of a list a card shows before its "显示更多" control, and adds at each press:
// about a screen of them, whatever the host sent.
constexpr qsizetype kDiffEntriesPerPage = 8;
constexpr qsizetype kSourcesPerPage = 20;
constexpr qsizetype kPathsPerPage = 40;
constexpr qsizetype kGroupsPerPage = 10;
// The locations row neither wraps nor scrolls: past this many buttons none could show.
constexpr qsizetype kLocationButtons = 40;

// Takes the colour by value and returns it with only the alpha replaced, as the source badge does
// with the brand colour at 0.11.
QColor withAlpha(QColor c, qreal alpha)
{
    c.setAlphaF(float(alpha));
    return c;
}

// Plain-text format makes host text that looks like markup show literally; the object name is set
// only when one is given.
QLabel *label(const QString &text, const QFont &font, const QColor &color, QWidget *parent, const QString &name = {})
{
    auto *l = new QLabel(text, parent);
    if (!name.isEmpty())
        l->setObjectName(name);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    // Every text role: a label draws in the role its place gives it (inside a scroll area or a
    // button that is not its window-text role), so one role alone may never show.
    TextLabels::setColor(l, color);
    return l;
}

// Top alignment stacks the rows at the top instead of spreading them when the owner is taller than
// its content.
QVBoxLayout *column(QWidget *owner, int spacing, QMargins margins = {})
{
    auto *layout = new QVBoxLayout(owner);
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    layout->setAlignment(Qt::AlignTop);
    return layout;
}

// A row flush with its owner; a spacing of -1 is the style's.
QHBoxLayout *row(QWidget *owner, int spacing, QMargins margins = {})
{
    auto *layout = new QHBoxLayout(owner);
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    return layout;
}

// `content` alone on a rounded fill.
RoundedBox *filled(std::function<QColor()> fill, QWidget *content, QWidget *parent)
{
    // Radius 5 with the given fill and no border function.
    auto *box = new RoundedBox(5, std::move(fill), {}, parent);
    column(box, 0)->addWidget(content);
    return box;
}

// Lines of a file with their numbers in a gutter `gutter` wide, `gap` before the text: the
// matches of a search and the lines of a read are drawn alike.
template<typename Line>
LineBox *numberedLines(const std::vector<Line> &lines, qint64 Line::*number, QString Line::*text, int gutter, int gap,
                       QWidget *parent)
{
    QStringList texts;
    std::vector<qint64> numbers;
    texts.reserve(qsizetype(lines.size()));
    numbers.reserve(lines.size());
    for (const Line &line : lines) {
        texts << line.*text;
        numbers.push_back(line.*number);
    }
    auto *box = new LineBox(10, parent);
    box->setNumbers(std::move(numbers), gutter, gap);
    box->setLines(texts);
    return box;
}

// The header strip of a diff entry: inset background, top corners rounded inside the border.
class DiffHeader : public QWidget
{
public:
    explicit DiffHeader(QWidget *parent)
        : QWidget(parent)
    {
        // Fixed 28 px, one row of the file button.
        setFixedHeight(28);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Only the top corners curve, with radius 4; the bottom edge is square so the header joins
        // the diff lines below it.
        QPainterPath path;
        const QRectF r = rect();
        const qreal radius = 4;
        path.moveTo(r.left(), r.bottom() + 1);
        path.lineTo(r.left(), r.top() + radius);
        path.quadTo(r.left(), r.top(), r.left() + radius, r.top());
        path.lineTo(r.right() + 1 - radius, r.top());
        path.quadTo(r.right() + 1, r.top(), r.right() + 1, r.top() + radius);
        path.lineTo(r.right() + 1, r.bottom() + 1);
        path.closeSubpath();
        painter.fillPath(path, Theme::inset());
    }
};

// One source of a web search: a numbered badge, then title, address and snippet. The whole
// row is the button.
class SourceRowButton : public QAbstractButton
{
public:
    SourceRowButton(int position, WebSource source, QWidget *parent)
        : QAbstractButton(parent)
        , m_position(position)
        , m_source(std::move(source))
    {
        // The row shows a line of the title and two of the address and the snippet: only that
        // much of each is ever measured. The click opens the whole address, kept by the card.
        m_source.title = rowText(m_source.title);
        m_source.url = rowText(m_source.url);
        if (m_source.snippet)
            m_source.snippet = rowText(*m_source.snippet);
        setText(m_source.title);
        // The accessible name falls back from the title to the address, then to a generic word
        // when both are empty.
        setAccessibleName(m_source.title.isEmpty() ? (m_source.url.isEmpty() ? u"来源"_s : m_source.url)
                                                   : m_source.title);
        setToolTip(textToolTip(u"在侧栏打开"_s));
        setCursor(Qt::PointingHandCursor);
        // Repainted as the pointer comes and goes: the face follows underMouse().
        setAttribute(Qt::WA_Hover);
        setFocusPolicy(Qt::StrongFocus);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // Height-for-width makes layouts ask heightForWidth(), since the address and snippet wrap
        // to the given width.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    const WebSource &source() const { return m_source; }
    bool hasHeightForWidth() const override { return true; }
    // At least 18 px, the badge's height, even when the text is shorter.
    int heightForWidth(int width) const override { return std::max(18, textHeight(width)); }
    QSize sizeHint() const override { return {320, heightForWidth(320)}; }
    QSize minimumSizeHint() const override { return {60, 18}; }

private:
    static QFont titleFont() { return Fonts::system(11, QFont::Medium); }
    static QFont urlFont() { return Fonts::system(9); }
    static QFont snippetFont() { return Fonts::system(10); }
    // 18 px for the badge plus an 8 px gap.
    static constexpr int kTextLeft = 18 + 8;

    struct Lines
    {
        QStringList title, url, snippet;
    };

    Lines lines(int width) const
    {
        // The text width is never below 1. For a row 300 px wide the text gets 300 - 26 = 274 px.
        const int w = std::max(1, width - kTextLeft);
        Lines l;
        l.title = {
            QFontMetrics(titleFont()).elidedText(QString(m_source.title).replace(u'\n', u' '), Qt::ElideRight, w)};
        // The address and snippet are clamped to two lines; an empty result is replaced by one
        // empty line so each part still takes a line's height.
        l.url = clampedLines(m_source.url, urlFont(), w, 2);
        if (l.url.isEmpty())
            l.url = {QString()};
        if (m_source.snippet) {
            l.snippet = clampedLines(*m_source.snippet, snippetFont(), w, 2);
            if (l.snippet.isEmpty())
                l.snippet = {QString()};
        }
        return l;
    }

    int textHeight(int width) const
    {
        const Lines l = lines(width);
        // Title line, 2 px, then the address lines, plus 2 px and the snippet lines when a snippet
        // exists. With line heights 14, 12 and 13, two address lines and one snippet line, the
        // height is 14 + 2 + 24 + 2 + 13 = 55.
        int h = QFontMetrics(titleFont()).height() + 2 + int(l.url.size()) * QFontMetrics(urlFont()).height();
        if (m_source.snippet)
            h += 2 + int(l.snippet.size()) * QFontMetrics(snippetFont()).height();
        return h;
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor accent = Theme::brand();
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(accent, 0.11));
        // The badge is the brand colour at 11% alpha with the row's position centred in it; the
        // position is 1-based, as the caller passes index + 1.
        painter.drawEllipse(QRectF(0, 0, 18, 18));
        painter.setPen(accent);
        painter.setFont(Fonts::system(9, QFont::DemiBold));
        painter.drawText(QRectF(0, 0, 18, 18), Qt::AlignCenter, QString::number(m_position));

        // Painting uses the same lines() split as textHeight(), so the drawn text fills exactly
        // the height the layout granted.
        const Lines l = lines(width());
        int y = 0;
        auto draw = [&](const QStringList &texts, const QFont &font, const QColor &color) {
            painter.setFont(font);
            painter.setPen(color);
            const int h = QFontMetrics(font).height();
            for (const QString &t : texts) {
                painter.drawText(QRect(kTextLeft, y, width() - kTextLeft, h), Qt::AlignLeft | Qt::AlignVCenter, t);
                y += h;
            }
        };
        // The title turns the brand colour while the pointer is over the row.
        draw(l.title, titleFont(), underMouse() ? Theme::brand() : Theme::primaryText());
        y += 2;
        draw(l.url, urlFont(), Theme::tertiaryText());
        if (m_source.snippet) {
            y += 2;
            draw(l.snippet, snippetFont(), Theme::secondaryText());
        }
        // With focus, a rounded outline in the accent colour marks the whole row.
        if (hasFocus()) {
            painter.setPen(QPen(accent, 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        }
    }

    int m_position;
    WebSource m_source;
};

} // namespace

ToolPresentationView::ToolPresentationView(ToolCardInput input, QWidget *parent)
    : QWidget(parent)
    , m_input(std::move(input))
    , m_model(makeToolCard(m_input))
{
    // The layout is installed on this widget so rebuild() can reach it through layout().
    auto *layout = column(this, 0);
    Q_UNUSED(layout);
    rebuild();
}

void ToolPresentationView::setInput(ToolCardInput input)
{
    // Equal input keeps both the model and the card; only a real change rebuilds.
    if (input == m_input)
        return;
    m_input = std::move(input);
    m_model = makeToolCard(m_input);
    rebuild();
}

void ToolPresentationView::rebuild()
{
    // The old card is deleted at once, not later, so its rows are gone from the layout before the
    // new card is added; the first call deletes a null pointer.
    delete m_card;
    // The final else covers WebCard, and any other kind reaching the visit would take that branch
    // too.
    m_card = std::visit(
        [this](const auto &card) -> QWidget * {
            using T = std::decay_t<decltype(card)>;
            if constexpr (std::is_same_v<T, GenericCard>)
                return buildGeneric(card);
            else if constexpr (std::is_same_v<T, TerminalCard>)
                return buildTerminal(card);
            else if constexpr (std::is_same_v<T, DiffCard>)
                return buildDiff(card);
            else if constexpr (std::is_same_v<T, SearchCard>)
                return buildSearch(card);
            else if constexpr (std::is_same_v<T, ReadCard>)
                return buildRead(card);
            else
                return buildWeb(card);
        },
        m_model);
    layout()->addWidget(m_card);
    // Shown now rather than on the layout's deferred show, so that a measure taken right after
    // an update counts the new card.
    m_card->show();
}

void ToolPresentationView::openFile(const std::optional<QString> &path)
{
    // A missing path, or one that does not resolve to a workspace URL, opens nothing.
    if (!path)
        return;
    if (const std::optional<QUrl> url = WorkspaceLinkRouter::urlForFileReference(*path))
        LinkOpener::open(this, *url);
}

void ToolPresentationView::openWeb(const QString &address)
{
    // Only an address that webAddress() accepts is opened, parsed in strict mode.
    if (const std::optional<QString> text = webAddress(address))
        LinkOpener::open(this, QUrl(*text, QUrl::StrictMode));
}

QWidget *ToolPresentationView::fileButton(const FileButton &file, const QFont &font, const QString &symbol,
                                          QWidget *parent)
{
    // A path: its bidi controls show, as in the file list.
    auto *button = new LinkButton(text::directionControlsShown(file.label), font, symbol, parent);
    button->setObjectName(u"tool-card-file"_s);
    // The path is copied into the slot, so the click works after the FileButton it came from is
    // gone.
    const std::optional<QString> path = file.path;
    connect(button, &QAbstractButton::clicked, this, [this, path] { openFile(path); });
    return button;
}

// ---- Generic ----

QWidget *ToolPresentationView::buildGeneric(const GenericCard &card)
{
    auto *w = new QWidget(this);
    w->setObjectName(u"tool-card-generic"_s);
    auto *layout = column(w, 8);
    // An error result draws every section's text in the system red.
    const bool isError = m_input.isError;
    auto section = [&](const PresentationSection &s) {
        auto *box = new QWidget(w);
        box->setObjectName(u"tool-card-section"_s);
        auto *col = column(box, 3);
        col->addWidget(label(s.label, Fonts::system(10, QFont::Medium), Theme::tertiaryText(), box));
        // A tool's input and output (code, a command's output): its bidi controls show.
        QWidget *text = makePlainTextView(text::directionControlsShown(s.text),
                                          s.monospaced ? Fonts::monospaced(11) : Fonts::system(11),
                                          isError ? std::optional<QColor>(Theme::systemRed()) : std::nullopt, box);
        text->setObjectName(u"tool-card-section-text"_s);
        // A blank section still gets a name for a screen reader: its label.
        if (s.text.trimmed().isEmpty())
            text->setAccessibleName(s.label);
        col->addWidget(text);
        layout->addWidget(box);
    };
    if (card.input)
        section(*card.input);
    if (card.output)
        section(*card.output);
    // Locations form one horizontal row of file buttons below the sections.
    if (!card.locations.empty()) {
        auto *locations = new QWidget(w);
        locations->setObjectName(u"tool-card-locations"_s);
        // The row neither wraps nor scrolls: what does not fit is cut off at the right.
        locations->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        auto *h = row(locations, 8);
        // At most kLocationButtons buttons: 55 locations show the first 40.
        const size_t shown = std::min(card.locations.size(), size_t(kLocationButtons));
        for (size_t i = 0; i < shown; ++i) {
            QWidget *b = fileButton(card.locations[i], Fonts::monospaced(10), u"doc"_s, locations);
            // Each button keeps its full hinted width, so a row that runs out of room cuts buttons
            // off at the right instead of squeezing them.
            b->setMinimumWidth(b->sizeHint().width());
            h->addWidget(b);
        }
        h->addStretch();
        layout->addWidget(locations);
    }
    return w;
}

// ---- Terminal ----

QWidget *ToolPresentationView::buildTerminal(const TerminalCard &card)
{
    auto *w = new QWidget(this);
    w->setObjectName(u"tool-card-terminal"_s);
    auto *layout = column(w, 7);
    if (card.description) {
        auto *d = label(text::directionControlsShown(*card.description), Fonts::system(12), Theme::secondaryText(), w,
                        u"tool-card-description"_s);
        // The description wraps; the working directory beside the icon is elided instead.
        d->setWordWrap(true);
        layout->addWidget(d);
    }
    auto *header = new QWidget(w);
    auto *h = row(header, 7);
    h->addWidget(new IconView(u"terminal"_s, 10, header));
    auto *cwd = new ElidedLabel(text::directionControlsShown(card.cwd), Qt::ElideRight, header);
    cwd->setFont(Fonts::monospaced(10));
    cwd->setToolTip(textToolTip(text::directionControlsShown(card.cwd)));
    // Ignored lets the directory shrink to any width with right elision, while the tooltip keeps
    // the whole path.
    cwd->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    cwd->setObjectName(u"tool-card-cwd"_s);
    h->addWidget(cwd, 1);
    // A status the host words (the signal that ended the command) shows its controls too: it
    // sits beside the command's own texts. It is a word or two: a longer one is cut.
    if (card.status)
        h->addWidget(
            label(rowText(text::directionControlsShown(*card.status), kRowText / 10), Fonts::system(10, QFont::Medium),
                  card.statusIsSuccess ? Theme::success() : Theme::systemRed(), header, u"tool-card-status"_s));
    layout->addWidget(header);

    auto *output = new LineBox(11, w);
    output->setObjectName(u"tool-card-output"_s);
    output->setAccessibleName(u"输出"_s);
    // Near-white text on the 88% black fill around the box.
    output->setBoxColors(QColor(255, 255, 255, int(0.9 * 255)), std::nullopt);
    output->setPadding(QMargins(9, 9, 9, 9));
    output->setLines(splitLines(card.output));
    // The output box is between 44 and 260 px tall, whatever the number of lines.
    output->setHeightBounds(44, 260);
    layout->addWidget(filled([] { return QColor(0, 0, 0, int(0.88 * 255)); }, output, w));
    return w;
}

// ---- Diff ----

QWidget *ToolPresentationView::buildDiff(const DiffCard &card)
{
    auto *w = new QWidget(this);
    w->setObjectName(u"tool-card-diff"_s);
    auto *layout = column(w, 0);
    auto *entries = new PagedColumn(
        qsizetype(card.entries.size()), kDiffEntriesPerPage,
        [this](qsizetype index, QWidget *parent) -> QWidget * {
            // The model is read at build time; after a switch to another card kind or a shorter
            // list the factory returns nullptr.
            const auto *shown = std::get_if<DiffCard>(&m_model);
            if (!shown || size_t(index) >= shown->entries.size())
                return nullptr;
            return diffEntry(shown->entries[size_t(index)], parent);
        },
        w);
    entries->rows()->setSpacing(8);
    layout->addWidget(entries);
    return w;
}

namespace {

// The lines of `text` (as DiffEntry cuts them) under `sign`, each made once.
void appendRows(const QString &text, QStringView sign, QStringList &rows)
{
    // Splits at each newline and drops one trailing carriage return per line, prefixing each with
    // the sign. "a\r\nb" under "- " gives "- a" and "- b"; an empty text still gives one row
    // holding the sign alone, and a trailing newline adds such a row.
    const QStringView all(text);
    for (qsizetype from = 0;;) {
        const qsizetype end = all.indexOf(u'\n', from);
        QStringView line = all.mid(from, (end < 0 ? all.size() : end) - from);
        if (line.endsWith(u'\r'))
            line.chop(1);
        QString row;
        row.reserve(sign.size() + line.size());
        row.append(sign).append(line);
        rows << std::move(row);
        if (end < 0)
            break;
        from = end + 1;
    }
}

} // namespace

QWidget *ToolPresentationView::diffEntry(const DiffEntry &entry, QWidget *parent)
{
    auto *box = new RoundedBox(
        5, {}, [] { return Theme::strongHairline(); }, parent);
    box->setObjectName(u"tool-card-diff-entry"_s);
    // 1 px margins keep the header and lines inside the border.
    auto *col = column(box, 0, QMargins(1, 1, 1, 1));
    auto *header = new DiffHeader(box);
    auto *h = row(header, -1, QMargins(8, 0, 8, 0));
    QWidget *button = fileButton(entry.header, Fonts::monospaced(11, QFont::Medium), u"doc.badge.plus"_s, header);
    h->addWidget(button);
    h->addStretch();
    col->addWidget(header);

    // The removed lines, then the added ones, each under its sign. The count of removed lines
    // is known once the rows are cut; till then there are no rows to colour.
    auto removed = std::make_shared<std::atomic<qsizetype>>(0);
    auto rowsOf = [entry, removed] {
        QStringList rows;
        if (entry.oldText) {
            appendRows(*entry.oldText, u"- ", rows);
            // Stored before the added lines are appended, so the count covers only the rows under
            // the minus sign.
            removed->store(rows.size());
        }
        appendRows(entry.newText, u"+ ", rows);
        return rows;
    };
    auto *lines = new LineBox(10, box);
    lines->setObjectName(u"tool-card-diff-lines"_s);
    lines->setAccessibleName(text::withoutDirectionControls(rowText(entry.header.label)));
    lines->setPadding(QMargins(7, 0, 7, 0));
    lines->setMinimumRowHeight(kLineRowHeight);
    // Small texts are split right away; larger ones go to setLinesAway with a row count taken from
    // newlines. An old text with 2 newlines and a new one with 4 give 3 + 5 = 8, the number of
    // rows appendRows makes.
    if (entry.newText.size() + entry.oldText.value_or(QString()).size() <= LineBox::kFilledAway)
        lines->setLines(rowsOf());
    else
        lines->setLinesAway(std::move(rowsOf),
                            entry.newText.count(u'\n') + 1 + (entry.oldText ? entry.oldText->count(u'\n') + 1 : 0));
    lines->setLineColors([removed](int line) -> std::optional<LineBox::LineColors> {
        // Rows below the removed count are red and the rest green; each line's background is its
        // colour at 6% alpha.
        const QColor color = line < removed->load() ? Theme::systemRed() : Theme::success();
        return LineBox::LineColors{color, withAlpha(color, 0.06)};
    });
    // No minimum, and 240 px at most.
    lines->setHeightBounds(0, 240);
    col->addWidget(lines);
    return box;
}

// ---- Search and read ----

QWidget *ToolPresentationView::buildSearch(const SearchCard &card)
{
    auto *w = new QWidget(this);
    w->setObjectName(u"tool-card-search"_s);
    auto *layout = column(w, 6);
    auto *header = new QWidget(w);
    auto *h = row(header, -1);
    h->addWidget(label(card.title, Fonts::system(11, QFont::Medium), Theme::primaryText(), header));
    h->addStretch();
    // The count text turns the warning colour when the results were truncated.
    h->addWidget(label(card.countText, Fonts::system(10), card.truncated ? Theme::warning() : Theme::secondaryText(),
                       header, u"tool-card-count"_s));
    layout->addWidget(header);
    // A path list replaces the grouped matches entirely: the card returns with the paths alone.
    if (card.pathList) {
        auto *paths = new PagedColumn(
            card.paths.size(), kPathsPerPage,
            [this](qsizetype index, QWidget *parent) -> QWidget * {
                const auto *shown = std::get_if<SearchCard>(&m_model);
                if (!shown || index >= shown->paths.size())
                    return nullptr;
                const QString &path = shown->paths[index];
                // The shown label and the opened path are the same string.
                return fileButton({path, path}, Fonts::monospaced(11), u"doc"_s, parent);
            },
            w);
        paths->setObjectName(u"tool-card-paths"_s);
        paths->rows()->setSpacing(6);
        paths->setRowAlignment(Qt::AlignLeft);
        layout->addWidget(paths);
        return w;
    }
    auto *groups = new PagedColumn(
        qsizetype(card.groups.size()), kGroupsPerPage,
        [this](qsizetype index, QWidget *parent) -> QWidget * {
            const auto *shown = std::get_if<SearchCard>(&m_model);
            if (!shown || size_t(index) >= shown->groups.size())
                return nullptr;
            // The card's title goes along as the accessible fallback for a group without a path.
            return searchGroup(shown->groups[size_t(index)], shown->title, parent);
        },
        w);
    groups->setObjectName(u"tool-card-groups"_s);
    groups->rows()->setSpacing(6);
    layout->addWidget(groups);
    return w;
}

QWidget *ToolPresentationView::searchGroup(const SearchGroup &group, const QString &title, QWidget *parent)
{
    auto *g = new QWidget(parent);
    g->setObjectName(u"tool-card-search-group"_s);
    auto *col = column(g, 3, QMargins(0, 4, 0, 4));
    col->addWidget(fileButton({group.path, group.path}, Fonts::monospaced(11, QFont::Medium), {}, g), 0, Qt::AlignLeft);
    // A group with no matches shows just its file button.
    if (group.matches.empty())
        return g;
    auto *lines = numberedLines(group.matches, &SearchMatch::lineNumber, &SearchMatch::line, 34, 8, g);
    lines->setObjectName(u"tool-card-matches"_s);
    lines->setAccessibleName(text::withoutDirectionControls(rowText(group.path.isEmpty() ? title : group.path)));
    // No upper bound: a group grows with its matches, and paging limits how many groups exist.
    lines->setHeightBounds(0, std::nullopt);
    col->addWidget(lines);
    return g;
}

QWidget *ToolPresentationView::buildRead(const ReadCard &card)
{
    auto *w = new QWidget(this);
    w->setObjectName(u"tool-card-read"_s);
    auto *layout = column(w, 6);
    auto *header = new QWidget(w);
    auto *h = row(header, 7);
    h->addWidget(new IconView(u"doc.text"_s, 12, header));
    h->addWidget(fileButton({card.path, card.path}, Fonts::monospaced(11, QFont::Medium), {}, header), 1);
    h->addWidget(label(card.countText, Fonts::system(10), Theme::secondaryText(), header, u"tool-card-count"_s));
    layout->addWidget(header);

    // The read card uses a 42 px gutter and a 9 px gap, wider than the 34 and 8 of search matches.
    auto *lines = numberedLines(card.lines, &ReadLine::number, &ReadLine::text, 42, 9, w);
    lines->setObjectName(u"tool-card-read-lines"_s);
    lines->setAccessibleName(card.path.isEmpty() ? u"文件"_s : text::withoutDirectionControls(rowText(card.path)));
    lines->setPadding(QMargins(0, 5, 0, 5));
    lines->setMinimumRowHeight(kLineRowHeight);
    // Between 10 and 280 px tall, on an inset fill.
    lines->setHeightBounds(10, 280);
    layout->addWidget(filled([] { return Theme::inset(); }, lines, w));
    return w;
}

// ---- Web ----

QWidget *ToolPresentationView::buildWeb(const WebCard &card)
{
    auto *w = new QWidget(this);
    w->setObjectName(u"tool-card-web"_s);
    // A fetch is one row: the globe, the address, its status and a truncation mark when needed; it
    // returns before any answer or sources.
    if (card.fetch) {
        auto *h = row(w, 8);
        auto *globe = new IconView(u"globe"_s, 12, w);
        globe->setTint(Theme::brand());
        h->addWidget(globe);
        // An address reads as it is opened.
        auto *link = new LinkButton(text::directionControlsShown(card.url), Fonts::system(11), {}, w);
        link->setObjectName(u"tool-card-url"_s);
        link->setTextColor([] { return Theme::brand(); });
        const QString url = card.url;
        // The full address is captured and opened, while the button shows it with its direction
        // controls made visible.
        connect(link, &QAbstractButton::clicked, this, [this, url] { openWeb(url); });
        h->addWidget(link, 1);
        h->addWidget(
            label(card.statusText, Fonts::system(10, QFont::Medium), Theme::primaryText(), w, u"tool-card-status"_s));
        if (card.truncated)
            h->addWidget(label(u"已截断"_s, Fonts::system(10), Theme::warning(), w, u"tool-card-truncated"_s));
        return w;
    }
    auto *layout = column(w, 7);
    if (card.answer) {
        // The answer, when there is one, comes before the numbered sources.
        QWidget *answer = makePlainTextView(*card.answer, Fonts::system(12), std::nullopt, w);
        answer->setObjectName(u"tool-card-answer"_s);
        layout->addWidget(answer);
    }
    auto *sources = new PagedColumn(
        qsizetype(card.sources.size()), kSourcesPerPage,
        [this](qsizetype index, QWidget *parent) -> QWidget * {
            const auto *shown = std::get_if<WebCard>(&m_model);
            if (!shown || size_t(index) >= shown->sources.size())
                return nullptr;
            const WebSource &source = shown->sources[size_t(index)];
            // The badge shows index + 1, so sources are numbered from 1.
            auto *row = new SourceRowButton(int(index) + 1, source, parent);
            row->setObjectName(u"tool-card-source"_s);
            const QString url = source.url;
            connect(row, &QAbstractButton::clicked, this, [this, url] { openWeb(url); });
            return row;
        },
        w);
    sources->setObjectName(u"tool-card-sources"_s);
    sources->rows()->setSpacing(7);
    layout->addWidget(sources);
    return w;
}

} // namespace nbd
