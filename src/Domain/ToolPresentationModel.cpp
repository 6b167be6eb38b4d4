/*
 * Turns a tool call's presentation (a host JSON object) and its raw argument and result texts into
 * display values for the tool cards. The helpers in the anonymous namespace read members
 * leniently: a value that is not an object, a missing member or a member of the wrong type gives
 * nothing or an empty value, never an error. cardInput picks the result's presentation over the
 * call's. makeToolCard then sends it to the builder for its "card" kind, and an unknown kind goes
 * to the generic card. Each builder fills its fields with fixed defaults where members are
 * missing, so a malformed presentation still draws a card.
 */
#include "Domain/ToolPresentationModel.h"

#include "Domain/ProtocolNames.h"

#include <QUrl>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// Returns null for anything that is not an object, so every helper below can be called on array
// elements of any type.
const JSONValue *member(const JSONValue &object, QStringView key)
{
    return object.isObject() ? object.find(key) : nullptr;
}

std::optional<QString> stringMember(const JSONValue &object, QStringView key)
{
    const JSONValue *v = member(object, key);
    if (!v || !v->isString())
        return std::nullopt;
    return *v->stringPtr();
}

// Nothing only when the member is missing; otherwise the result is whatever JSONValue::toInt makes
// of the member.
std::optional<qint64> intMember(const JSONValue &object, QStringView key)
{
    const JSONValue *v = member(object, key);
    return v ? v->toInt() : std::nullopt;
}

// Only a boolean true counts. A missing member, or one that boolean() gives nothing for, reads as
// false.
bool trueMember(const JSONValue &object, QStringView key)
{
    const JSONValue *v = member(object, key);
    return v && v->boolean().value_or(false);
}

// A missing member gives an empty span, so callers can loop over it without a check.
std::span<const JSONValue> arrayMember(const JSONValue &object, QStringView key)
{
    const JSONValue *v = member(object, key);
    return v ? v->elements() : std::span<const JSONValue>();
}

QString number(qint64 n)
{
    return QString::number(n);
}

} // namespace

// A string comes back raw, without quotes, so that a presented text reads as itself. A value that
// cannot be written becomes the empty text.
QString pretty(const JSONValue &value)
{
    if (const QString *text = value.stringPtr())
        return *text;
    const std::optional<QByteArray> bytes = value.prettyData(JSONValue::Slash::Plain);
    return bytes ? QString::fromUtf8(*bytes) : QString();
}

// A text that parses as a JSON string literal comes back unquoted, through pretty; for example the
// text "\"hi\"" becomes hi.
QString prettyJSON(const QString &text)
{
    const std::optional<JSONValue> value = tryParseJSON(text.toUtf8());
    return value ? pretty(*value) : text;
}

// Scalars stay exactly as written, for example "1.50" and not a reformatted number. Only objects
// and arrays are re-laid out, here with "/" escaped, unlike pretty.
QString prettyArguments(const QString &arguments)
{
    const std::optional<JSONValue> value = tryParseJSON(arguments.toUtf8());
    if (!value || !(value->isObject() || value->isArray()))
        return arguments;
    const std::optional<QByteArray> bytes = value->prettyData(JSONValue::Slash::Escaped);
    return bytes ? QString::fromUtf8(*bytes) : arguments;
}

// A part typed "text" adds its "text" string, or nothing when that member is not a string. Any
// other part adds its pretty form. For example [{"type":"text","text":"a"},{"type":"image"}] gives
// "a", a line feed and then the image part's JSON. An empty text part still counts, so the result
// can be an empty text rather than nothing.
std::optional<QString> contentText(const JSONValue *content)
{
    if (!content || !content->isArray())
        return std::nullopt;
    QStringList parts;
    for (const JSONValue &element : content->elements()) {
        const JSONValue *type = member(element, u"type");
        if (type && type->stringPtr() && *type->stringPtr() == u"text"_s) {
            if (const std::optional<QString> text = stringMember(element, u"text"))
                parts << *text;
            continue;
        }
        parts << pretty(element);
    }
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(u'\n');
}

QString cardKind(const JSONValue &presentation)
{
    return stringMember(presentation, u"card").value_or(u"generic"_s);
}

// The result's presentation replaces the call's whole; the two are never merged.
std::optional<JSONValue> shownPresentation(const std::optional<JSONValue> &callView,
                                           const std::optional<JSONValue> &resultView)
{
    return resultView ? resultView : callView;
}

std::optional<ToolCardInput> cardInput(const std::optional<JSONValue> &callView,
                                       const std::optional<JSONValue> &resultView, const QString &arguments,
                                       const std::optional<QString> &resultText, bool isError)
{
    std::optional<JSONValue> shown = shownPresentation(callView, resultView);
    if (!shown)
        return std::nullopt;
    return ToolCardInput{std::move(*shown), arguments, resultText, isError};
}

// Unlike shownPresentation, this looks at each view in turn. A result presentation without a
// string "title" falls back to the call's title.
std::optional<QString> presentedTitle(const std::optional<JSONValue> &callView,
                                      const std::optional<JSONValue> &resultView)
{
    for (const std::optional<JSONValue> *view : {&resultView, &callView}) {
        if (*view) {
            if (std::optional<QString> title = stringMember(**view, u"title"))
                return title;
        }
    }
    return std::nullopt;
}

// Only a carriage return right before a line feed is dropped. For example "a\r\nb" gives "a" and
// "b", while a carriage return in the middle of a line stays.
QStringList splitLines(const QString &text)
{
    QStringList lines = text.split(u'\n');
    for (QString &line : lines) {
        if (line.endsWith(u'\r'))
            line.chop(1);
    }
    return lines;
}

// ---- Generic card ----

GenericCard makeGenericCard(const ToolCardInput &input)
{
    GenericCard card;
    const JSONValue &p = input.presentation;
    // A "rawInput" member of any type, null included, wins over the raw argument text. The label
    // tells the reader which source was shown.
    if (const JSONValue *rawInput = member(p, u"rawInput"))
        card.input = PresentationSection{u"输入"_s, pretty(*rawInput), true};
    else if (!input.fallbackArguments.isEmpty())
        card.input = PresentationSection{u"参数"_s, prettyJSON(input.fallbackArguments), true};

    const std::optional<QString> content = contentText(member(p, u"content"));
    // The content is used only when it is non-empty; otherwise the raw result text is shown in
    // monospace. With neither, the card has no output section.
    if (content && !content->isEmpty())
        card.output = PresentationSection{u"内容"_s, *content, false};
    else if (input.fallbackResult && !input.fallbackResult->isEmpty())
        card.output = PresentationSection{u"结果"_s, *input.fallbackResult, true};

    for (const JSONValue &entry : arrayMember(p, u"locations")) {
        const std::optional<QString> path = stringMember(entry, u"path");
        FileButton button;
        // An entry with a line but no path gets a label such as ":12" and an inert button, since
        // its path stays empty.
        if (const std::optional<qint64> line = intMember(entry, u"line"))
            button.label = path.value_or(QString()) + u':' + number(*line);
        else
            button.label = path.value_or(QString());
        button.path = path;
        card.locations.push_back(std::move(button));
    }
    return card;
}

// ---- Terminal and diff ----

TerminalCard makeTerminalCard(const ToolCardInput &input)
{
    const JSONValue &p = input.presentation;
    TerminalCard card;
    if (std::optional<QString> description = stringMember(p, u"description"); description && !description->isEmpty())
        card.description = std::move(description);
    card.cwd = stringMember(p, u"cwd").value_or(u"工作目录"_s);
    // An exit code wins over a signal. Only exit 0 counts as success, and a signal alone leaves
    // statusIsSuccess false.
    if (const std::optional<qint64> code = intMember(p, u"exitCode")) {
        card.status = u"exit "_s + number(*code);
        card.statusIsSuccess = *code == 0;
    } else if (std::optional<QString> signal = stringMember(p, u"signal")) {
        card.status = std::move(signal);
    }
    // The output falls back in this order: the presented output, then the raw result, then the
    // title, then the raw arguments. A present but empty result therefore still wins over the
    // title.
    if (std::optional<QString> output = stringMember(p, u"output"))
        card.output = std::move(*output);
    else if (input.fallbackResult)
        card.output = *input.fallbackResult;
    else if (std::optional<QString> title = stringMember(p, u"title"))
        card.output = std::move(*title);
    else
        card.output = input.fallbackArguments;
    return card;
}

// Nothing when the host sent no old text, which lets the view tell a new file apart from an
// emptied one. addedLines always gives at least one line.
std::optional<QStringList> DiffEntry::removedLines() const
{
    return oldText ? std::optional<QStringList>(splitLines(*oldText)) : std::nullopt;
}

QStringList DiffEntry::addedLines() const
{
    return splitLines(newText);
}

DiffCard makeDiffCard(const JSONValue &presentation)
{
    DiffCard card;
    for (const JSONValue &element : arrayMember(presentation, u"diffs")) {
        DiffEntry entry;
        const std::optional<QString> path = stringMember(element, u"path");
        // Without a path there is nothing to open: the header names a file and stays inert.
        entry.header = FileButton{path.value_or(u"文件"_s), path};
        entry.oldText = stringMember(element, u"oldText");
        // A missing new text becomes the empty text, which addedLines turns into one empty line.
        entry.newText = stringMember(element, names::diffNewTextKey).value_or(QString());
        card.entries.push_back(std::move(entry));
    }
    return card;
}

// ---- Search and read ----

SearchCard makeSearchCard(const JSONValue &presentation)
{
    SearchCard card;
    const JSONValue &p = presentation;
    const std::optional<QString> shape = stringMember(p, u"shape");
    card.pathList = shape && *shape == u"paths"_s;
    card.title = card.pathList ? u"路径"_s : u"匹配项"_s;
    card.truncated = trueMember(p, u"truncated");
    // A missing total counts as 0. For example, truncated with total 250 gives "显示部分结果 · 共 250 项",
    // and not truncated gives "250 项".
    const QString total = number(intMember(p, u"total").value_or(0));
    card.countText = card.truncated ? u"显示部分结果 · 共 "_s + total + u" 项"_s : total + u" 项"_s;
    if (card.pathList) {
        for (const JSONValue &element : arrayMember(p, u"paths"))
            card.paths << (element.isString() ? *element.stringPtr() : QString());
        return card;
    }
    for (const JSONValue &element : arrayMember(p, names::searchGroupsKey)) {
        SearchGroup group;
        group.path = stringMember(element, u"path").value_or(QString());
        for (const JSONValue &match : arrayMember(element, u"matches"))
            group.matches.push_back(
                {intMember(match, u"lineNumber").value_or(0), stringMember(match, u"line").value_or(QString())});
        card.groups.push_back(std::move(group));
    }
    return card;
}

ReadCard makeReadCard(const JSONValue &presentation)
{
    ReadCard card;
    card.path = stringMember(presentation, u"path").value_or(QString());
    const auto lines = arrayMember(presentation, u"lines");
    card.lines.reserve(lines.size());
    for (const JSONValue &line : lines)
        card.lines.push_back({intMember(line, u"number").value_or(0), stringMember(line, u"text").value_or(QString())});
    // The shown count comes from the array's length, not from the host. For example 3 lines out of
    // a totalLines of 120 gives "3 / 120 行", and a missing total gives "3 / 0 行".
    card.countText =
        number(qint64(lines.size())) + u" / "_s + number(intMember(presentation, u"totalLines").value_or(0)) + u" 行"_s;
    return card;
}

// ---- Web ----

WebCard makeWebCard(const JSONValue &presentation)
{
    WebCard card;
    const JSONValue &p = presentation;
    const std::optional<QString> kind = stringMember(p, u"kind");
    // Any kind other than "fetch", including a missing kind, builds a search card.
    card.fetch = kind && *kind == u"fetch"_s;
    if (card.fetch) {
        card.url = stringMember(p, u"url").value_or(QString());
        // A missing status code shows as "HTTP 0".
        card.statusText = u"HTTP "_s + number(intMember(p, u"statusCode").value_or(0));
        card.truncated = trueMember(p, u"truncated");
        return card;
    }
    if (std::optional<QString> answer = stringMember(p, u"answer"); answer && !answer->isEmpty())
        card.answer = std::move(answer);
    for (const JSONValue &element : arrayMember(p, u"sources")) {
        WebSource source;
        const std::optional<QString> url = stringMember(element, u"url");
        // A source's title falls back to its URL, then to "来源". Its url field is left empty when
        // the host gave none.
        source.title = stringMember(element, u"title").value_or(url.value_or(u"来源"_s));
        source.url = url.value_or(QString());
        source.snippet = stringMember(element, u"snippet");
        card.sources.push_back(std::move(source));
    }
    return card;
}

std::optional<QString> webAddress(const QString &text)
{
    if (text.isEmpty() || !QUrl(text, QUrl::StrictMode).isValid())
        return std::nullopt;
    return text;
}

// The terminal and generic builders get the whole input because they fall back on the raw texts.
// The other builders read only the presentation.
ToolCardModel makeToolCard(const ToolCardInput &input)
{
    const QString kind = cardKind(input.presentation);
    if (kind == u"terminal"_s)
        return makeTerminalCard(input);
    if (kind == u"diff"_s)
        return makeDiffCard(input.presentation);
    if (kind == u"search"_s)
        return makeSearchCard(input.presentation);
    if (kind == u"read"_s)
        return makeReadCard(input.presentation);
    if (kind == u"web"_s)
        return makeWebCard(input.presentation);
    return makeGenericCard(input);
}

} // namespace nbd
