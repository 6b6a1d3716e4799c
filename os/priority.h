#pragma once

// The process priority class of the own process, and the 1 ms timer resolution.

#include <functional>

namespace os
{

enum class PriorityClass
{
    normal,
    aboveNormal,
    high,
    realtime,
};

// Sets the class of the own process (SetPriorityClass on Windows; a nice value on Linux:
// 0, -5, -10, -20, on every thread of the process). False when the system refused.
bool setOwnProcessPriority (PriorityClass priority);

#if ! defined(_WIN32)
// Linux keeps a nice value per thread, where Windows' class covers the whole process: the value
// goes to every thread that runs now, and threads started later inherit it from whichever thread
// starts them. False when the system refused it for a thread that still runs.
bool setNiceOfEveryThread (int nice);
#endif

// Who sets the priority: the real call above, or a recorder in tests, so a test never changes
// the priority of the process that runs it.
using PrioritySetter = std::function<bool (PriorityClass)>;

// Asks for a 1 ms system timer resolution (timeBeginPeriod); true when granted, and then
// lowerTimerResolution must give it back. Linux timers need nothing: always granted.
bool raiseTimerResolution();
void lowerTimerResolution();

} // namespace os
