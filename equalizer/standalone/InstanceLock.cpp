/*
 * Claims a named mutex, polling while another holder has it, and keeps the program's own claim in
 * a static object.
 */
#include "standalone/InstanceLock.h"

#include <chrono>
#include <thread>

namespace dravik
{

InstanceLock::InstanceLock (std::string lockName) : name (std::move (lockName)) {}

InstanceLock::Outcome InstanceLock::tryOnce()
{
    switch (mutex.create ("Global\\" + name))
    {
        case os::NamedMutex::Outcome::created: return Outcome::entered;
        case os::NamedMutex::Outcome::alreadyExists: return Outcome::heldElsewhere;
        // Only a refused name falls through to "Local\"; a taken one ends the attempt, so a second
        // start does not enter under the other name.
        case os::NamedMutex::Outcome::failed: break;
    }

    switch (mutex.create ("Local\\" + name))
    {
        case os::NamedMutex::Outcome::created: return Outcome::entered;
        case os::NamedMutex::Outcome::alreadyExists: return Outcome::heldElsewhere;
        case os::NamedMutex::Outcome::failed: break;
    }

    return Outcome::unavailable;
}

InstanceLock::Outcome InstanceLock::enter (int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

    for (;;)
    {
        const auto outcome = tryOnce();

        // Checked after the attempt, so a timeout of 0 still tries once; 120 ms tries at about 0,
        // 50, 100 and 150 ms.
        if (outcome != Outcome::heldElsewhere || Clock::now() >= deadline)
            return outcome;

        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
}

InstanceLock::Outcome enterProgramInstanceLock (int timeoutMs)
{
    // Released only when the process ends, after everything shutdown does.
    static InstanceLock lock (programInstanceLockName);
    // A repeated call while the lock is held creates nothing.
    return lock.held() ? InstanceLock::Outcome::entered : lock.enter (timeoutMs);
}

} // namespace dravik
