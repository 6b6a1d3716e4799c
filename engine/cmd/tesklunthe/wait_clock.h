#pragma once

// The clock every housekeeping wait runs on: "now" and an interruptible pause. Tests hand in a
// clock of their own so a 60 s wait takes no real time, and a stop request ends any pause at
// once (the bring-up and the watcher are cancelled through it when the engine shuts down).

#include <chrono>
#include <stop_token>

namespace lunthe
{

class WaitClock
{
public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~WaitClock() = default;
    virtual time_point now() = 0;
    // Pauses for `d`; false when `stop` was requested before or during the pause.
    virtual bool sleepFor (std::chrono::milliseconds d, std::stop_token stop) = 0;
};

// The steady clock; pauses wake early on a stop request.
WaitClock& steadyWaitClock();

// What is left of a limit, never below zero.
inline std::chrono::milliseconds remainingUntil (WaitClock::time_point deadline, WaitClock::time_point now)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - now);
    return left.count() > 0 ? left : std::chrono::milliseconds (0);
}

} // namespace lunthe
