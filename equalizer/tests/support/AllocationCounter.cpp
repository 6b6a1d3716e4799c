#include "AllocationCounter.h"

#include <algorithm>
#include <cstdlib>
#include <new>

// Kept in a file of its own: GCC warns about malloc/free pairs when it inlines these into the code
// that uses them. Every form of operator new is replaced, so none bypasses the count.
namespace
{
thread_local bool countingAllocationsHere = false;
thread_local bool countingLocksHere = false;
// Inside operator new, whose malloc must not count a second time where malloc is wrapped.
thread_local int insideNew = 0;

struct InsideNew
{
    InsideNew() { ++insideNew; }
    ~InsideNew() { --insideNew; }
};

void* allocate (std::size_t size)
{
    dravik::test::detail::noteAllocation();
    const InsideNew inside;
    if (auto* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    dravik::test::detail::noteAllocation();
    const InsideNew inside;
    const auto align = std::max (static_cast<std::size_t> (alignment), sizeof (void*));
    if (auto* p = std::aligned_alloc (align, (std::max<std::size_t> (size, 1) + align - 1) / align * align))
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

namespace dravik::test
{
std::atomic<long> allocations { 0 };
std::atomic<long> locks { 0 };

CountAllocations::CountAllocations() { countingAllocationsHere = true; }
CountAllocations::~CountAllocations() { countingAllocationsHere = false; }
CountAllocationsAndLocks::CountAllocationsAndLocks() { countingLocksHere = true; }
CountAllocationsAndLocks::~CountAllocationsAndLocks() { countingLocksHere = false; }

void detail::noteAllocation() noexcept
{
    if (countingAllocationsHere && insideNew == 0)
        allocations.fetch_add (1);
}

void detail::noteLock() noexcept
{
    if (countingLocksHere)
        locks.fetch_add (1);
}
} // namespace dravik::test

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
