#include "thread_priority.h"

#include <sched.h>

namespace os
{

bool raiseThreadForAudio()
{
    // Low in the real-time range: above every ordinary thread, below the kernel's own.
    sched_param param {};
    param.sched_priority = 10;
    return ::sched_setscheduler (0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

} // namespace os
