#pragma once

// Stopping a worker thread before its object goes: the framework's own stop kills a thread that
// outlives its time-out, and destroying a running thread object blocks half-destroyed. Both are
// worse than a late shutdown, so after the time-out this keeps waiting and says so.

#include <juce_core/juce_core.h>

#include <functional>

namespace dravik::platform
{

// Asks the thread to stop and waits up to timeoutMs; when it still runs then, logs that and keeps
// asking and waiting until it has ended. Returns whether it ended within the first wait.
inline bool stopThreadBeforeDestroying (juce::Thread& thread, int timeoutMs, const std::function<void (const juce::String&)>& log)
{
    thread.signalThreadShouldExit();

    if (thread.waitForThreadToExit (timeoutMs))
        return true;

    if (log)
        log ("\"" + thread.getThreadName() + "\" did not stop within " + juce::String (timeoutMs) + " ms; waiting for it");

    while (! thread.waitForThreadToExit (1000))
        thread.signalThreadShouldExit();

    return false;
}

} // namespace dravik::platform
