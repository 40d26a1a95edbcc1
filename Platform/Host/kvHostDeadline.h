// The time limit of a connection's current operation. An operation arms it; the
// server's sweeper looks at it a few times a second from its own thread and, past it,
// has the connection's operations cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>

namespace kv::host {

class TDeadline {
public:
    using Clock = std::chrono::steady_clock;

    void Arm(std::chrono::milliseconds timeout) {
        timedOut_ = false;
        at_.store((Clock::now() + timeout).time_since_epoch().count(), std::memory_order_relaxed);
    }
    void Disarm() { at_.store(kNone, std::memory_order_relaxed); }
    bool Passed(Clock::time_point now) const {
        return at_.load(std::memory_order_relaxed) <= now.time_since_epoch().count();
    }

    // Set when the operation was cancelled for its deadline; read on the strand.
    void MarkTimedOut() { timedOut_ = true; }
    bool TimedOut() const { return timedOut_; }

private:
    static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();
    std::atomic<Clock::rep> at_{kNone};
    bool timedOut_ = false;
};

}  // namespace kv::host
