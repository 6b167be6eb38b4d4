/*
 * Keeps the one transient error text the store shows and turns failures into it: an exception
 * under a prefix, a failed host call, or a stream frame's error object. Each change is signalled.
 */
#include "Store/StoreErrors.h"

#include "Base/LogCategories.h"
#include "Store/FieldAssign.h"

using namespace Qt::StringLiterals;

namespace nbd {

StoreErrors::StoreErrors(std::weak_ptr<const bool> storeAlive, QObject *parent)
    : QObject(parent)
    , m_storeAlive(std::move(storeAlive))
{
}

void StoreErrors::setTransientError(std::optional<QString> value)
{
    if (assignChanged(m_transientError, std::move(value))) {
        // Clearing signals but logs nothing; the log keeps the first 300 characters.
        if (m_transientError)
            qCInfo(lcStore).noquote() << "error shown:" << m_transientError->left(300);
        Q_EMIT transientErrorChanged();
    }
}

void StoreErrors::reportFailure(const QString &prefix, std::exception_ptr error)
{
    setTransientError(prefix + describeError(error));
}

QCoro::Task<bool> StoreErrors::runReporting(WireClient client, QString method, JSONValue payload, QString failurePrefix)
{
    QPointer<StoreErrors> self(this);
    const std::weak_ptr<const bool> alive = m_storeAlive;
    // Held, not reported in the catch, so nothing is touched until the liveness check below.
    std::exception_ptr failure;
    try {
        co_await client.call(method, payload);
    } catch (...) {
        failure = std::current_exception();
    }
    // Returns false even after a successful call if the store or this object went away meanwhile.
    if (alive.expired() || !self)
        co_return false;
    if (failure)
        reportFailure(failurePrefix, failure);
    co_return !failure;
}

void StoreErrors::reportStreamError(const JSONValue &payload)
{
    const JSONValue *errorValue = payload.find(u"error");
    if (!errorValue)
        return;
    // A malformed error object is dropped silently, leaving the shown error as it was.
    try {
        const RpcError error = RpcError::fromJson(*errorValue);
        setTransientError(error.code + u": "_s + error.message);
    } catch (...) {
    }
}

} // namespace nbd
