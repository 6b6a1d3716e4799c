/*
 * Sets the own process's priority class and the timer period. timeBeginPeriod and timeEndPeriod
 * must be called with the same period, here 1, and once for once.
 */
#include "priority.h"

#include <windows.h>
#include <mmsystem.h>

namespace os
{

bool setOwnProcessPriority (PriorityClass priority)
{
    // Without the privilege to raise base priority, Windows grants high in place of realtime and
    // still reports success.
    const DWORD value = priority == PriorityClass::normal        ? NORMAL_PRIORITY_CLASS
                        : priority == PriorityClass::aboveNormal ? ABOVE_NORMAL_PRIORITY_CLASS
                        : priority == PriorityClass::high        ? HIGH_PRIORITY_CLASS
                                                                 : REALTIME_PRIORITY_CLASS;
    return ::SetPriorityClass (::GetCurrentProcess(), value) != 0;
}

bool raiseTimerResolution() { return ::timeBeginPeriod (1) == TIMERR_NOERROR; }
void lowerTimerResolution() { ::timeEndPeriod (1); }

} // namespace os
