#include "allocation_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Kept in a file of its own: GCC warns about malloc/free pairs when it inlines these into
// the code that uses them.
namespace
{
std::atomic<bool> tracking { false };
std::atomic<std::size_t> largestSeen { 0 };
} // namespace

void* operator new (std::size_t n)
{
    if (tracking.load (std::memory_order_relaxed))
    {
        auto cur = largestSeen.load();
        while (n > cur && ! largestSeen.compare_exchange_weak (cur, n))
        {
        }
    }
    if (void* p = std::malloc (n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}

void operator delete (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }

namespace lunthe::usbip::testing
{

AllocationProbe::AllocationProbe()
{
    largestSeen = 0;
    tracking = true;
}

AllocationProbe::~AllocationProbe() { tracking = false; }

std::size_t AllocationProbe::largest() const { return largestSeen.load(); }

} // namespace lunthe::usbip::testing
