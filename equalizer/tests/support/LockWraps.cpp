// Linked with -Wl,--wrap=pthread_mutex_lock: every waiting lock joins the count.
#include "AllocationCounter.h"

#include <pthread.h>

extern "C"
{
int __real_pthread_mutex_lock (pthread_mutex_t*);

int __wrap_pthread_mutex_lock (pthread_mutex_t* mutex)
{
    dravik::test::detail::noteLock();
    return __real_pthread_mutex_lock (mutex);
}
}
