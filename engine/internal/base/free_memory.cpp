/*
 * Keeps malloc_trim behind a glibc check, as it is a glibc extension.
 */
#include "internal/base/free_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace lunthe::base
{

void ReturnFreeMemory()
{
#if defined(__GLIBC__)
    (void) ::malloc_trim (0);
#endif
}

} // namespace lunthe::base
