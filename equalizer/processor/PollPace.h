#pragma once

#include <cstdint>

namespace dravik
{

// The pace of a message-thread poll for changes made on other threads, where nothing may be posted.
// Slow while nothing happens, so an idle program is not woken more; quick for a second after a poll
// found a change, because automation arrives in runs; and a change is acted on at most once per
// minimumGapMs, so a steady stream of automation costs no more redesigns than an editor drag.
// Pure: the caller passes its millisecond clock.
class PollPace
{
public:
    static constexpr int slowMs = 30;
    static constexpr int quickMs = 2;
    static constexpr uint32_t quickForMs = 1000;
    static constexpr uint32_t minimumGapMs = 15;

    struct Step
    {
        bool act;       // take the change now
        int intervalMs; // until the next poll
    };

    // One poll at nowMs; `hurry`: a change is waiting that is worth a quick answer.
    Step poll (bool changeWaiting, bool hurry, uint32_t nowMs) noexcept
    {
        bool act = false;

        if (changeWaiting)
        {
            act = ! acted || nowMs - lastActMs >= minimumGapMs;

            if (act)
            {
                acted = true;
                lastActMs = nowMs;
            }
        }

        if (changeWaiting && hurry)
        {
            quick = true;
            lastChangeMs = nowMs;
        }
        else if (quick && nowMs - lastChangeMs >= quickForMs)
        {
            quick = false;
        }

        return { act, quick ? quickMs : slowMs };
    }

private:
    bool acted = false, quick = false;
    uint32_t lastActMs = 0, lastChangeMs = 0;
};

} // namespace dravik
