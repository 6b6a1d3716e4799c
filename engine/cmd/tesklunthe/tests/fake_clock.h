#pragma once

// A clock whose pauses take no real time: each pause moves "now" on and runs the test's hook, so a
// test can change the world between two polls of a wait.

#include "wait_clock.h"

#include <functional>
#include <vector>

namespace lunthe::testing
{

class FakeClock final : public WaitClock
{
public:
    time_point now() override { return current; }

    bool sleepFor (std::chrono::milliseconds d, std::stop_token stop) override
    {
        if (stop.stop_requested())
            return false;
        pauses.push_back (d);
        current += d;
        if (onPause)
            onPause (current - start);
        return ! stop.stop_requested();
    }

    // Time spent by a run (a real child that takes real time).
    void advance (std::chrono::milliseconds d) { current += d; }

    std::chrono::steady_clock::duration elapsed() const { return current - start; }

    std::function<void (std::chrono::steady_clock::duration)> onPause;
    std::vector<std::chrono::milliseconds> pauses;

private:
    time_point start = time_point() + std::chrono::hours (1);
    time_point current = start;
};

} // namespace lunthe::testing
