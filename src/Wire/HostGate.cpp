/*
 * Each state change (setPending, open, shut, destruction) records the new state and attachment,
 * then re-judges every suspended request and resumes those whose verdict is now decided.
 */
#include "Wire/HostGate.h"

using namespace Qt::StringLiterals;

namespace nbd {

HostGate::~HostGate()
{
    // Shutting before settling resumes every waiter with false, so no coroutine stays suspended on
    // a destroyed gate.
    m_state = State::Shut;
    settleWaiters();
}

QString HostGate::refusalText()
{
    return u"尚未连接到 Host"_s;
}

std::optional<bool> HostGate::verdict(quint64 attachment, bool verifying) const
{
    // Example: with attachment 7 pending, a request of 8 gets false, a verifying one of 7 gets
    // true, and any other of 7 gets no verdict and keeps waiting.
    if (m_attachment != attachment || m_state == State::Shut)
        return false;
    if (m_state == State::Open || verifying)
        return true;
    return std::nullopt;
}

void HostGate::setPending(quint64 attachment)
{
    m_state = State::Pending;
    m_attachment = attachment;
    settleWaiters();
}

void HostGate::open(quint64 attachment)
{
    m_state = State::Open;
    m_attachment = attachment;
    settleWaiters();
}

void HostGate::shut()
{
    m_state = State::Shut;
    settleWaiters();
}

void HostGate::settleWaiters()
{
    // Settled first and resumed after: a resumed request may come back for another verdict.
    std::vector<Waiter *> settled;
    std::erase_if(m_waiters, [this, &settled](Waiter *waiter) {
        waiter->verdict = verdict(waiter->attachment, waiter->verifying);
        if (!waiter->verdict)
            return false;
        settled.push_back(waiter);
        return true;
    });
    for (Waiter *waiter : settled)
        waiter->handle.resume();
}

} // namespace nbd
