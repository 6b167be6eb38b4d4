// The answers a script gives the simulated host: values, errors, raw bodies and the faults
// (never, dropped, late, trickled) tests provoke.
#include "SimHost.h"

using namespace Qt::StringLiterals;

namespace nbd::sim {

// Each factory starts from a default Reply and sets only the fields its kind uses; the others keep
// their defaults.
Reply Reply::value(JSONValue value)
{
    Reply r;
    r.m_kind = Kind::Value;
    r.m_value = std::move(value);
    return r;
}

Reply Reply::error(QString code, QString message, JSONValue details)
{
    Reply r;
    r.m_kind = Kind::Error;
    r.m_code = std::move(code);
    r.m_message = std::move(message);
    r.m_details = std::move(details);
    return r;
}

Reply Reply::status(int httpStatus, QByteArray body)
{
    Reply r;
    r.m_kind = Kind::Status;
    r.m_status = httpStatus;
    r.m_body = std::move(body);
    return r;
}

Reply Reply::raw(QByteArray body, int status)
{
    Reply r;
    r.m_kind = Kind::Raw;
    r.m_status = status;
    r.m_body = std::move(body);
    return r;
}

Reply Reply::never()
{
    Reply r;
    r.m_kind = Kind::Never;
    return r;
}

Reply Reply::drop()
{
    Reply r;
    r.m_kind = Kind::Drop;
    return r;
}

// The modifiers are const and work on a copy of *this, so they chain:
// Reply::value(v).delayed(100).trickled(3, 20) keeps the kind and body and only adds timing.
Reply Reply::delayed(int ms) const
{
    Reply r = *this;
    r.m_delayMs = ms;
    return r;
}

Reply Reply::trickled(int pieces, int intervalMs) const
{
    Reply r = *this;
    r.m_tricklePieces = pieces;
    r.m_trickleIntervalMs = intervalMs;
    return r;
}

Reply Reply::withContentType(QByteArray contentType) const
{
    Reply r = *this;
    r.m_contentType = std::move(contentType);
    return r;
}

// Value replies pass the whole value with an empty part name; error replies pass the message,
// wrapped as a JSON string, under "error/message" and the details under "error/details". If the
// changed message is not a string, the old message stays. Every other kind comes back unchanged.
Reply Reply::withChangedJson(const std::function<JSONValue(const JSONValue &, const QString &part)> &change) const
{
    Reply r = *this;
    if (m_kind == Kind::Value) {
        r.m_value = change(m_value, QString());
    } else if (m_kind == Kind::Error) {
        if (const std::optional<QString> message = change(JSONValue(m_message), u"error/message"_s).string())
            r.m_message = *message;
        r.m_details = change(m_details, u"error/details"_s);
    }
    return r;
}

} // namespace nbd::sim
