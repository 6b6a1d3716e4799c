/*
 * Gives the calling thread time-critical priority; a nonzero result means success.
 */
#include "thread_priority.h"

#include <windows.h>

namespace os
{

bool raiseThreadForAudio() { return ::SetThreadPriority (::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) != 0; }

} // namespace os
