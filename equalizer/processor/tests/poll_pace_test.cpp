#include "processor/PollPace.h"

#include <gtest/gtest.h>

namespace dravik
{
namespace
{

// One poll of a script: at `atMs`, with or without a change waiting (and worth hurrying for).
struct PollCase
{
    uint32_t atMs;
    bool waiting, hurry;
    bool act;
    int intervalMs;
};

// Automation arrives in FIR mode at 1000 ms: answered at once, then quickly, at most one redesign
// per gap however often it changes; a second after the last change the poll is slow again.
// Changes not worth hurrying for (IIR mode) are taken at the slow pace.
TEST (PollPace, QuickForASecondAfterAHurriedChangeAndActsAtMostOncePerGap)
{
    constexpr auto slow = PollPace::slowMs, quick = PollPace::quickMs;
    constexpr auto gap = PollPace::minimumGapMs, quickFor = PollPace::quickForMs;

    PollPace pace;
    const PollCase script[] = {
        { 970, false, false, false, slow },
        { 1000, true, true, true, quick },
        { 1000 + quick, true, true, false, quick },  // within the gap: waits
        { 1000 + gap, true, true, true, quick },     // the gap has passed
        { 1000 + gap + quick, false, false, false, quick },
        { 1000 + gap + quickFor - 1, false, false, false, quick },
        { 1000 + gap + quickFor, false, false, false, slow },
        { 3000, true, false, true, slow },           // IIR mode: taken, no hurry
        { 3000 + gap + 1, true, false, true, slow },
        { 5000, false, false, false, slow },
    };

    for (const auto& c : script)
    {
        SCOPED_TRACE (testing::Message() << "poll at " << c.atMs << " ms");
        const auto step = pace.poll (c.waiting, c.hurry, c.atMs);
        EXPECT_EQ (step.act, c.act);
        EXPECT_EQ (step.intervalMs, c.intervalMs);
    }
}

// The millisecond counter wraps after 49 days; the gap and the quick second still count right.
TEST (PollPace, CountsAcrossTheClocksWrap)
{
    PollPace pace;
    const auto start = UINT32_MAX - 5u;
    EXPECT_TRUE (pace.poll (true, true, start).act);
    EXPECT_FALSE (pace.poll (true, true, start + 4u).act);
    EXPECT_TRUE (pace.poll (true, true, start + PollPace::minimumGapMs).act);
    EXPECT_EQ (pace.poll (false, false, start + PollPace::minimumGapMs + PollPace::quickForMs - 1u).intervalMs, PollPace::quickMs);
    EXPECT_EQ (pace.poll (false, false, start + PollPace::minimumGapMs + PollPace::quickForMs).intervalMs, PollPace::slowMs);
}

} // namespace
} // namespace dravik
