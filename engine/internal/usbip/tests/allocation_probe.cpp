#include "allocation_probe.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

// Kept in a file of its own: GCC warns about malloc/free pairs when it inlines these into
// the code that uses them.
//
// Every form of operator new is replaced. A sanitizer runtime brings its own array, aligned
// and nothrow forms, which would otherwise bypass a counter that replaced only the scalar one
// and let the tests pass without counting anything.
namespace
{
std::atomic<bool> tracking { false };
std::atomic<std::size_t> largestSeen { 0 };
thread_local int pausedHere = 0;

void note (std::size_t n)
{
    if (! tracking.load (std::memory_order_relaxed) || pausedHere > 0)
        return;
    auto cur = largestSeen.load();
    while (n > cur && ! largestSeen.compare_exchange_weak (cur, n))
    {
    }
}

void* allocate (std::size_t n)
{
    note (n);
    if (void* p = std::malloc (n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned (std::size_t n, std::align_val_t alignment)
{
    note (n);
    const auto align = std::max (static_cast<std::size_t> (alignment), sizeof (void*));
    if (void* p = std::aligned_alloc (align, (std::max<std::size_t> (n, 1) + align - 1) / align * align))
        return p;
    throw std::bad_alloc();
}

template <typename Fn>
void* orNull (Fn fn) noexcept
{
    try
    {
        return fn();
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}
} // namespace

void* operator new (std::size_t n) { return allocate (n); }
void* operator new[] (std::size_t n) { return allocate (n); }
void* operator new (std::size_t n, std::align_val_t a) { return allocateAligned (n, a); }
void* operator new[] (std::size_t n, std::align_val_t a) { return allocateAligned (n, a); }
void* operator new (std::size_t n, const std::nothrow_t&) noexcept { return orNull ([n] { return allocate (n); }); }
void* operator new[] (std::size_t n, const std::nothrow_t&) noexcept { return orNull ([n] { return allocate (n); }); }
void* operator new (std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return orNull ([n, a] { return allocateAligned (n, a); });
}
void* operator new[] (std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return orNull ([n, a] { return allocateAligned (n, a); });
}

void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free (p); }

namespace lunthe::usbip::testing
{

AllocationProbe::AllocationProbe()
{
    largestSeen = 0;
    tracking = true;
}

AllocationProbe::~AllocationProbe() { tracking = false; }

std::size_t AllocationProbe::largest() const { return largestSeen.load(); }

NotCounted::NotCounted() { ++pausedHere; }
NotCounted::~NotCounted() { --pausedHere; }

} // namespace lunthe::usbip::testing
