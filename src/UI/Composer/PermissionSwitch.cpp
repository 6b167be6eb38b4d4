/*
 * Tracks one permission-preset change for the shown session, from the user's choice until the
 * session reports the new value or the wait ends. A full-access preset is held as a candidate
 * first and applied only after setFullAccessAcknowledged(true) and confirmFullAccess(). Every
 * other preset goes straight to apply(), which marks the value pending and asks SessionActions to
 * set it. m_attempt numbers each request, and callbacks and timers that carry an older number do
 * nothing. Each visible change is announced through changed().
 */
#include "UI/Composer/PermissionSwitch.h"

#include "Session/SessionModel.h"
#include "Store/SessionActions.h"
#include "UI/Composer/ComposerLogic.h"

#include <QCoroTask>
#include <QTimer>

namespace nbd {

namespace {

// No value when there is no session or the session holds no permissions.
std::optional<QString> currentValueOf(const SessionModel *session)
{
    if (!session || !session->permissions())
        return std::nullopt;
    return session->permissions()->currentValue;
}

} // namespace

PermissionSwitch::PermissionSwitch(SessionActions *sessionActions, QObject *parent)
    : QObject(parent)
    , m_sessionActions(sessionActions)
{
}

void PermissionSwitch::setSession(std::shared_ptr<SessionModel> session)
{
    if (session == m_session)
        return;
    // Setting the first session resets nothing and emits nothing. Moving to another session, or to
    // none, drops the pending value and the full-access prompt, and bumps m_attempt so the old
    // request's answer is ignored.
    const bool hadSession = m_session != nullptr;
    QObject::disconnect(m_permissionsConnection);
    m_session = std::move(session);
    m_lastCurrentValue = currentValueOf(m_session.get());
    if (m_session) {
        m_permissionsConnection =
            connect(m_session.get(), &SessionModel::permissionsChanged, this, &PermissionSwitch::currentValueChanged);
    }
    if (!hadSession)
        return;
    ++m_attempt;
    m_pendingValue.reset();
    m_fullAccessCandidate.reset();
    m_fullAccessAcknowledged = false;
    Q_EMIT changed();
}

void PermissionSwitch::currentValueChanged()
{
    const std::optional<QString> value = currentValueOf(m_session.get());
    if (value == m_lastCurrentValue)
        return;
    m_lastCurrentValue = value;
    // The pending state ends as soon as the session reports the value it asked for. A report of
    // any other value leaves it pending until settle().
    if (m_pendingValue == value) {
        m_pendingValue.reset();
        Q_EMIT changed();
    }
}

void PermissionSwitch::choose(const PermissionOption &option, const QString &currentValue)
{
    // Only one request at a time: choosing while another is pending, or choosing the value already
    // current, does nothing.
    if (option.value == currentValue || m_pendingValue)
        return;
    if (composer::isFullAccessPreset(option.value)) {
        m_fullAccessAcknowledged = false;
        m_fullAccessCandidate = option;
        Q_EMIT changed();
        return;
    }
    apply(option);
}

void PermissionSwitch::setFullAccessAcknowledged(bool acknowledged)
{
    if (m_fullAccessAcknowledged == acknowledged)
        return;
    m_fullAccessAcknowledged = acknowledged;
    Q_EMIT changed();
}

void PermissionSwitch::confirmFullAccess()
{
    // Both steps are required: a candidate with no acknowledgement stays on screen.
    if (!m_fullAccessCandidate || !m_fullAccessAcknowledged)
        return;
    const PermissionOption option = *m_fullAccessCandidate;
    m_fullAccessCandidate.reset();
    apply(option);
}

void PermissionSwitch::cancelFullAccess()
{
    if (!m_fullAccessCandidate)
        return;
    m_fullAccessCandidate.reset();
    Q_EMIT changed();
}

void PermissionSwitch::confirmationDismissed()
{
    m_fullAccessCandidate.reset();
    m_fullAccessAcknowledged = false;
    Q_EMIT changed();
}

void PermissionSwitch::apply(const PermissionOption &option)
{
    m_pendingValue = option.value;
    // For example, with m_attempt at 3 this request becomes 4. A session switch then moves
    // m_attempt to 5, so this request's callback and its timer return without acting.
    const quint64 attempt = ++m_attempt;
    Q_EMIT changed();
    // With no store or no session there is nothing to wait for, so the pending state ends at once.
    if (!m_sessionActions || !m_session) {
        settle(attempt);
        return;
    }
    const std::weak_ptr<SessionModel> session = m_session;
    const QString value = option.value;
    // The callback is dropped when this switch is gone before the store answers.
    QCoro::connect(m_sessionActions->selectPermissionPreset(value, m_session->sessionId()), this,
                   [this, attempt, session, value](bool accepted) {
                       if (attempt != m_attempt)
                           return;
                       const std::shared_ptr<SessionModel> started = session.lock();
                       const bool alreadyShown = started && currentValueOf(started.get()) == value;
                       // A refusal, or a value the session already shows, settles now. Otherwise
                       // the pending state lasts up to m_settleDelayMs, unless currentValueChanged
                       // clears it earlier.
                       if (!accepted || alreadyShown) {
                           settle(attempt);
                           return;
                       }
                       QTimer::singleShot(m_settleDelayMs, Qt::PreciseTimer, this,
                                          [this, attempt] { settle(attempt); });
                   });
}

void PermissionSwitch::settle(quint64 attempt)
{
    // A timer from an older request, or one that fires after the pending value was already
    // cleared, does nothing.
    if (attempt != m_attempt || !m_pendingValue)
        return;
    m_pendingValue.reset();
    Q_EMIT changed();
}

} // namespace nbd
