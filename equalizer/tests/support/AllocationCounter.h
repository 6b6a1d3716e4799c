#pragma once

// Counts allocations and mutex locks on the threads that ask for it, for the tests of what may run
// on the audio thread. Linking `eq_count_allocations` replaces every form of operator new;
// `eq_count_malloc` also wraps malloc, calloc and realloc at link time (the framework's buffers use
// malloc), and `eq_count_locks` wraps pthread_mutex_lock (the framework's critical sections and
// std::mutex lock one). Try-locks are not counted: they never wait.

#include <atomic>

namespace dravik::test
{

extern std::atomic<long> allocations;
extern std::atomic<long> locks;

// Counts the allocations made on this thread while it lives.
struct CountAllocations
{
    CountAllocations();
    ~CountAllocations();
    CountAllocations (const CountAllocations&) = delete;
    CountAllocations& operator= (const CountAllocations&) = delete;
};

// Counts the allocations and the mutex locks made on this thread while it lives.
struct CountAllocationsAndLocks : CountAllocations
{
    CountAllocationsAndLocks();
    ~CountAllocationsAndLocks();
};

// Keeps an allocation the compiler could otherwise drop together with its release, so a test
// of the counters sees it made.
inline void keepAllocation (const void* p) { asm volatile ("" : : "r"(p) : "memory"); }

namespace detail
{
void noteAllocation() noexcept;
void noteLock() noexcept;
} // namespace detail

} // namespace dravik::test
