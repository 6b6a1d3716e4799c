/*
 * Replaces the global allocation functions with ones built on malloc, aligned_alloc and free,
 * reporting each request to the installed hook. The nothrow forms run the same code as the
 * throwing ones and turn bad_alloc into null. Every delete can end in free because both allocators
 * return memory that free accepts.
 */
#include "replaced_new.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

// Kept in a file of its own: GCC warns about malloc/free pairs when it inlines these into the
// code that uses them.
namespace
{
// Initialised at compile time, so allocations made before main find a null hook.
std::atomic<lunthe::testing::AllocationHook> hook { nullptr };
// Kept per thread, so an allocation on one thread does not hide a plain malloc on another.
thread_local int insideNew = 0;

// Lowers the count on every way out, including the throw of bad_alloc.
struct InsideNew
{
    InsideNew() { ++insideNew; }
    ~InsideNew() { --insideNew; }
};

void report (std::size_t n) noexcept
{
    // Loaded once, so a hook cleared meanwhile by another thread cannot lead to a call through
    // null.
    if (const auto h = hook.load (std::memory_order_relaxed))
        h (n);
}

void* allocate (std::size_t n)
{
    // Runs before the guard, so a malloc made by the hook itself does not count as inside operator
    // new.
    report (n);
    const InsideNew inside;
    // malloc(0) may return null, which would look like a failure here.
    if (void* p = std::malloc (n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned (std::size_t n, std::align_val_t alignment)
{
    report (n);
    const InsideNew inside;
    const auto align = std::max (static_cast<std::size_t> (alignment), sizeof (void*));
    // The size is rounded up to a multiple of the alignment, as aligned_alloc asks: 20 bytes at 16
    // become 32.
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

namespace lunthe::testing
{
void setAllocationHook (AllocationHook h) noexcept { hook.store (h); }
bool insideOperatorNew() noexcept { return insideNew > 0; }
} // namespace lunthe::testing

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
