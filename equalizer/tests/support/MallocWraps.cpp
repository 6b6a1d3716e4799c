// Linked with -Wl,--wrap=malloc,calloc,realloc: the C allocations join the count.
#include "AllocationCounter.h"

#include <cstddef>

// Notes each C allocation on the calling thread, then forwards it unchanged to the real allocator,
// so a request that fails counts too.
extern "C"
{
void* __real_malloc (std::size_t);
void* __real_calloc (std::size_t, std::size_t);
void* __real_realloc (void*, std::size_t);

void* __wrap_malloc (std::size_t size)
{
    dravik::test::detail::noteAllocation();
    return __real_malloc (size);
}

void* __wrap_calloc (std::size_t count, std::size_t size)
{
    dravik::test::detail::noteAllocation();
    return __real_calloc (count, size);
}

void* __wrap_realloc (void* p, std::size_t size)
{
    // Counts one even when the block is resized in place.
    dravik::test::detail::noteAllocation();
    return __real_realloc (p, size);
}
}
