#include "AllocationCounter.h"

#include "replaced_new.h"

namespace
{
thread_local bool countingAllocationsHere = false;
thread_local bool countingLocksHere = false;

void countNew (std::size_t) noexcept { dravik::test::detail::noteAllocation(); }

// Operator new itself is replaced once for every test executable (replaced_new.cpp).
[[maybe_unused]] const bool hookInstalled = (lunthe::testing::setAllocationHook (&countNew), true);
} // namespace

namespace dravik::test
{
std::atomic<long> allocations { 0 };
std::atomic<long> locks { 0 };

CountAllocations::CountAllocations() { countingAllocationsHere = true; }
CountAllocations::~CountAllocations() { countingAllocationsHere = false; }
CountAllocationsAndLocks::CountAllocationsAndLocks() { countingLocksHere = true; }
CountAllocationsAndLocks::~CountAllocationsAndLocks() { countingLocksHere = false; }

// Operator new's own malloc is one allocation, already counted, where malloc is wrapped too.
void detail::noteAllocation() noexcept
{
    if (countingAllocationsHere && ! lunthe::testing::insideOperatorNew())
        allocations.fetch_add (1);
}

void detail::noteLock() noexcept
{
    if (countingLocksHere)
        locks.fetch_add (1);
}
} // namespace dravik::test
