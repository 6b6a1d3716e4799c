/*
 * Implements the interruptible pause as a timed wait on a condition variable that nothing
 * notifies, with one shared clock instance for the process.
 */
#include "wait_clock.h"

#include <condition_variable>
#include <mutex>

namespace lunthe
{
namespace
{

class SteadyWaitClock final : public WaitClock
{
public:
    time_point now() override { return std::chrono::steady_clock::now(); }

    bool sleepFor (std::chrono::milliseconds d, std::stop_token stop) override
    {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock (m);
        // The predicate stays false, so a spurious wakeup resumes the wait.
        cv.wait_for (lock, stop, d, [] { return false; });
        return ! stop.stop_requested();
    }
};

} // namespace

WaitClock& steadyWaitClock()
{
    static SteadyWaitClock clock;
    return clock;
}

} // namespace lunthe
