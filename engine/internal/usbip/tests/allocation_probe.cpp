/*
 * Keeps one process-wide maximum of allocation sizes, fed by note while tracking is on and the
 * allocating thread is not paused.
 */
#include "allocation_probe.h"

#include "replaced_new.h"

#include <atomic>

namespace
{
std::atomic<bool> tracking { false };
std::atomic<std::size_t> largestSeen { 0 };
thread_local int pausedHere = 0;

void note (std::size_t n) noexcept
{
    if (! tracking.load (std::memory_order_relaxed) || pausedHere > 0)
        return;
    auto cur = largestSeen.load();
    // A failed exchange reloads cur, so the loop ends once another thread has stored a larger
    // size.
    while (n > cur && ! largestSeen.compare_exchange_weak (cur, n))
    {
    }
}
} // namespace

namespace lunthe::usbip::testing
{

AllocationProbe::AllocationProbe()
{
    lunthe::testing::setAllocationHook (&note);
    // Cleared before tracking starts, so no size noted afterwards is lost.
    largestSeen = 0;
    tracking = true;
}

AllocationProbe::~AllocationProbe() { tracking = false; }

std::size_t AllocationProbe::largest() const { return largestSeen.load(); }

NotCounted::NotCounted() { ++pausedHere; }
NotCounted::~NotCounted() { --pausedHere; }

} // namespace lunthe::usbip::testing
