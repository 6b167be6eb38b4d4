#pragma once

#include <QString>

// moc cannot parse the standard coroutine header.
#ifndef Q_MOC_RUN
#include <coroutine>
#endif
#include <optional>
#include <vector>

namespace nbd {

// The one fact a connection's requests and event streams need before anything goes out:
// "attached to a verified host of this user", held for one attachment (the connection
// attempt that verified it). While an attempt is under way its requests wait for its
// verdict; every other request is refused and sends nothing. Main thread only.
class HostGate
{
public:
    enum class State { Shut, Pending, Open };

    HostGate() = default;
    ~HostGate();
    HostGate(const HostGate &) = delete;
    HostGate &operator=(const HostGate &) = delete;

    // An attempt to attach is under way: its requests wait; those of any other are refused.
    void setPending(quint64 attachment);
    void open(quint64 attachment);
    // The host is lost, refused or gone: every request waiting or to come is refused.
    void shut();

    // What a refused request fails with.
    static QString refusalText();

#ifndef Q_MOC_RUN
    // Resumes with true when a request of `attachment` may go out. verifying: the attempt's
    // own look at the host, which goes while the attempt is pending.
    auto admission(quint64 attachment, bool verifying)
    {
        struct Awaiter
        {
            HostGate &gate;
            Waiter waiter;
            bool await_ready()
            {
                waiter.verdict = gate.verdict(waiter.attachment, waiter.verifying);
                return waiter.verdict.has_value();
            }
            void await_suspend(std::coroutine_handle<> handle)
            {
                waiter.handle = handle;
                gate.m_waiters.push_back(&waiter);
            }
            bool await_resume() const { return waiter.verdict.value_or(false); }
        };
        return Awaiter{*this, Waiter{attachment, verifying, std::nullopt, {}}};
    }
#endif

private:
    struct Waiter
    {
        quint64 attachment = 0;
        bool verifying = false;
        std::optional<bool> verdict;
#ifndef Q_MOC_RUN
        std::coroutine_handle<> handle;
#endif
    };

    std::optional<bool> verdict(quint64 attachment, bool verifying) const;
    void settleWaiters();

    State m_state = State::Shut;
    quint64 m_attachment = 0;
    std::vector<Waiter *> m_waiters;
};

} // namespace nbd
