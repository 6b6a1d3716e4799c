#pragma once

// Runs the framework's posted messages in a test without a modal loop (the build has none).

#include <juce_events/juce_events.h>

namespace juce
{
// The framework's own step of its message loop.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace dravik::test
{

inline void runPendingMessages()
{
    for (int i = 0; i < 1000 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
    {
    }
}

// Runs messages until the condition holds or the time is up; the condition's last answer.
template <typename Condition>
bool pumpUntil (Condition condition, int timeoutMs = 3000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (juce::Time::getMillisecondCounter() < end)
    {
        runPendingMessages();

        if (condition())
            return true;

        juce::Thread::sleep (5);
    }

    return condition();
}

} // namespace dravik::test
