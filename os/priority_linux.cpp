#include "priority.h"

#include <sys/resource.h>

namespace os
{

bool setOwnProcessPriority (PriorityClass priority)
{
    const int nice = priority == PriorityClass::normal        ? 0
                     : priority == PriorityClass::aboveNormal ? -5
                     : priority == PriorityClass::high        ? -10
                                                              : -20;
    return ::setpriority (PRIO_PROCESS, 0, nice) == 0;
}

bool raiseTimerResolution() { return true; }
void lowerTimerResolution() {}

} // namespace os
