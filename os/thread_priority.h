#pragma once

// The scheduling of a thread that moves audio on a clock.

namespace os
{

// Lets the calling thread run ahead of ordinary work, so a busy machine does not stall it:
// time-critical thread priority on Windows; on Linux real-time scheduling (SCHED_FIFO, not passed
// on to the threads it starts) where the process may use it, and nothing where it may not. False
// when the system refused.
bool raiseThreadForAudio();

} // namespace os
