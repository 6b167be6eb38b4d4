/*
 * Decodes the host's subagent, job and image-attachment replies from JSON into plain value
 * structs. Each fromJson checks first that the value is an object and then reads its members
 * through the json:: readers. JobView::decodeEach reads a list leniently, leaving out any element
 * that fails. An attachment keeps its image as base64 text; decodeBase64Strict turns that text
 * into bytes only when the whole text is well-formed, and gives nothing otherwise.
 */
#include "Domain/Subagents.h"

#include "Domain/ProtocolNames.h"
#include "Wire/JSONDecode.h"
#include "Wire/WireEnvelope.h"

#include <array>

namespace nbd {

SubagentListEntry SubagentListEntry::fromJson(const JSONValue &value)
{
    json::expectObject(value);
    SubagentListEntry e;
    e.kind = json::string(value, u"kind");
    e.id = json::string(value, u"id");
    e.mode = json::optString(value, u"mode");
    e.activity = json::optString(value, u"activity");
    e.hasChildren = json::optBoolean(value, u"hasChildren");
    e.label = json::optString(value, u"label");
    e.reason = json::optString(value, u"reason");
    return e;
}

// An entry counts as a child only when both hold: its kind is the child kind and it carries a
// mode. An entry of the child kind without a mode does not count.
bool SubagentListEntry::isChild() const
{
    return kind == names::childEntryKind && mode.has_value();
}

// An absent activity is not running; otherwise the text must equal the running activity exactly.
bool SubagentListEntry::isRunning() const
{
    return activity && *activity == names::runningActivity;
}

SubagentListValue SubagentListValue::fromJson(const JSONValue &value)
{
    json::expectObject(value);
    SubagentListValue v;
    v.entries = json::field<std::vector<SubagentListEntry>>(value, u"entries");
    v.parentAvailable = json::boolean(value, u"parentAvailable");
    return v;
}

SubagentPromptValue SubagentPromptValue::fromJson(const JSONValue &value)
{
    json::expectObject(value);
    return {json::string(value, u"messageId")};
}

JobView JobView::fromJson(const JSONValue &value)
{
    json::expectObject(value);
    JobView j;
    j.id = json::string(value, u"id");
    j.kind = json::string(value, u"kind");
    j.label = json::string(value, u"label");
    j.status = json::string(value, u"status");
    j.detail = json::optString(value, u"detail");
    j.startedAt = json::number(value, u"startedAt");
    j.finishedAt = json::optNumber(value, u"finishedAt");
    return j;
}

// Keeps the decodable elements in their original order, so one bad element costs only itself and
// not the whole list.
std::vector<JobView> JobView::decodeEach(std::span<const JSONValue> elements)
{
    std::vector<JobView> jobs;
    jobs.reserve(elements.size());
    for (const auto &e : elements) {
        try {
            // Through the element's JSON text, so an element that cannot be written
            // (a NaN or infinite number) is left out like one that does not decode.
            jobs.push_back(decodedAs<JobView>(e));
        } catch (const Error &) {
        }
    }
    return jobs;
}

ImageAttachmentRef ImageAttachmentRef::fromJson(const JSONValue &value)
{
    json::expectObject(value);
    ImageAttachmentRef r;
    r.attachmentId = json::string(value, u"attachmentId");
    r.mediaType = json::string(value, u"mediaType");
    r.bytes = json::integer(value, u"bytes");
    r.width = json::integer(value, u"width");
    r.height = json::integer(value, u"height");
    r.name = json::optString(value, u"name");
    return r;
}

SessionAttachmentValue SessionAttachmentValue::fromJson(const JSONValue &value)
{
    json::expectObject(value);
    SessionAttachmentValue v;
    v.attachment = json::field<ImageAttachmentRef>(value, u"attachment");
    v.data = json::string(value, u"data");
    return v;
}

// Nothing when the data is not strict base64, so callers can tell a bad payload apart from an
// empty image.
std::optional<QByteArray> SessionAttachmentValue::imageData() const
{
    return decodeBase64Strict(data);
}

namespace {

// Maps each ASCII code of the standard base64 alphabet to its 6-bit value (0 to 63) and every
// other code to -1, so one lookup both checks a character and decodes it.
constexpr std::array<signed char, 128> base64Table()
{
    std::array<signed char, 128> t{};
    for (auto &v : t)
        v = -1;
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = static_cast<signed char>(i);
        t['a' + i] = static_cast<signed char>(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        t['0' + i] = static_cast<signed char>(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    return t;
}

} // namespace

std::optional<QByteArray> decodeBase64Strict(QStringView text)
{
    static constexpr auto table = base64Table();
    const qsizetype n = text.size();
    // Every group is four characters, so a length that is not a multiple of 4 is refused at once.
    // An empty text passes and yields an empty array, not nothing.
    if (n % 4 != 0)
        return std::nullopt;
    qsizetype padding = 0;
    if (n > 0 && text[n - 1] == u'=')
        padding = (text[n - 2] == u'=') ? 2 : 1;

    QByteArray out;
    out.reserve(n / 4 * 3);
    for (qsizetype i = 0; i < n; i += 4) {
        const bool lastGroup = i + 4 == n;
        // Only the last group may hold padding. In any earlier group "=" is a digit position,
        // fails the table check and is refused.
        const qsizetype digits = lastGroup ? 4 - padding : 4;
        quint32 group = 0;
        for (qsizetype k = 0; k < 4; ++k) {
            const char16_t c = text[i + k].unicode();
            int v = 0;
            if (k < digits) {
                if (c >= 128 || table[c] < 0)
                    return std::nullopt;
                v = table[c];
            } else if (c != u'=') {
                return std::nullopt;
            }
            // Padded positions shift in zeros, so the 24-bit group lines up the same way in every
            // case. For example "TQ==" gives (19<<18)|(16<<12), and its top byte is 77, the single
            // output byte.
            group = (group << 6) | quint32(v);
        }
        out.append(char(group >> 16));
        // A group with 2 digits yields 1 byte, with 3 digits 2 bytes, and with 4 digits 3 bytes.
        if (digits > 2)
            out.append(char((group >> 8) & 0xff));
        if (digits > 3)
            out.append(char(group & 0xff));
    }
    return out;
}

} // namespace nbd
