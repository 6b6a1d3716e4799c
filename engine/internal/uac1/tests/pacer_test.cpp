#include "internal/uac1/pacer.h"

#include "device_support.h"

#include "internal/audio/pcm24.h"
#include "internal/audio/ring.h"

#include <random>

namespace lunthe::uac1
{
namespace
{

using namespace std::chrono_literals;
using testing::ManualPacerClock;

constexpr int frame = 6;

// Frames numbered by their first byte pair, so the tests can tell which ones came out.
Bytes numberedFrames (int first, int count)
{
    Bytes b;
    for (int i = first; i < first + count; ++i)
        for (int k = 0; k < 3; ++k)
        {
            b.push_back (static_cast<std::uint8_t> (i));
            b.push_back (static_cast<std::uint8_t> (i >> 8));
        }
    return b;
}

struct PacerFixture : ::testing::Test
{
    std::shared_ptr<ManualPacerClock> clock = std::make_shared<ManualPacerClock>();
    std::shared_ptr<audio::Ring> sink = audio::NewRing (1 << 20);
    playbackPacer pacer { clock };

    std::int64_t releasedFrames() const { return static_cast<std::int64_t> (sink->Counters().written) / frame; }

    Bytes drain()
    {
        Bytes b (static_cast<std::size_t> (sink->Available()));
        (void) sink->ReadSilence (b);
        return b;
    }

    void run (int ticks) { ASSERT_TRUE (clock->Run (ticks)); }
};

TEST_F (PacerFixture, PushKeepsNewest200Milliseconds)
{
    pacer.configure (frame, 48000, sink);
    pacer.push (numberedFrames (0, 14400)); // 300 ms
    EXPECT_EQ (pacer.pendingBytes(), 57600);

    run (1);
    const auto out = drain();
    ASSERT_FALSE (out.empty());
    EXPECT_EQ (out[0] | out[1] << 8, 14400 - 9600) << "the oldest 100 ms are dropped, whole frames";
}

TEST_F (PacerFixture, PushOverLimitKeepsTrailingPartOfFrame)
{
    pacer.configure (frame, 48000, sink);
    auto data = numberedFrames (0, 14400);
    data.resize (data.size() + 4, 0xAB);
    pacer.push (data);
    EXPECT_EQ (pacer.pendingBytes(), 57600 + 4);
}

TEST_F (PacerFixture, QueueAboveTargetReleasesATenthOfTheExcess)
{
    // 48000 / 33 = 1454 frames target; 2000 queued adds (2000 - 1454) / 10 = 54 to the 48 due.
    pacer.configure (frame, 48000, sink);
    pacer.push (numberedFrames (0, 2000));
    run (1);
    EXPECT_EQ (releasedFrames(), 48 + 54);
}

TEST_F (PacerFixture, SteadySupplyReleasesTheRateEachMillisecond)
{
    pacer.configure (frame, 48000, sink);
    pacer.push (numberedFrames (0, 480));
    for (int ms = 1; ms <= 200; ++ms)
    {
        pacer.push (numberedFrames (480 + 48 * (ms - 1), 48));
        run (1);
        ASSERT_EQ (releasedFrames(), 48 * ms) << "at " << ms << " ms";
    }
    const auto out = drain();
    for (int i = 0; i < 48 * 200; ++i)
        ASSERT_EQ (out[static_cast<std::size_t> (i * frame)] | out[static_cast<std::size_t> (i * frame + 1)] << 8, i & 0xFFFF);
}

// The queue is a circular store: pushes and releases that split frames at its wrap, and a
// burst that makes a wrapped queue grow and drop its oldest frames, keep every byte in order.
TEST_F (PacerFixture, QueueWrappingItsStoreKeepsEveryByteInOrder)
{
    pacer.configure (frame, 48000, sink);
    const auto stream = numberedFrames (0, 60000);
    std::size_t pushed = 0;
    Bytes out;
    const auto pushAndTick = [&] (std::size_t n)
    {
        pacer.push ({ stream.data() + pushed, n });
        pushed += n;
        run (1);
        const auto got = drain();
        out.insert (out.end(), got.begin(), got.end());
    };
    pushAndTick (2880); // 10 ms ahead
    for (std::size_t i = 0; i < 400; ++i)
        pushAndTick (1 + i * 37 % 575); // 288 bytes a millisecond on average, frames split anywhere
    ASSERT_EQ (out, Bytes (stream.begin(), stream.begin() + static_cast<std::ptrdiff_t> (out.size())));

    // 300 ms at once onto the wrapped queue: the newest 200 ms in whole frames stay.
    const std::size_t partial = pushed % frame;
    pacer.push ({ stream.data() + pushed, 57600 });
    pushed += 57600;
    out.clear();
    pushAndTick (frame - partial); // completes the trailing frame
    const std::size_t first = pushed - 57600; // the newest 200 ms, ending on a whole frame
    ASSERT_GE (out.size(), 2u);
    EXPECT_EQ (out[0] | out[1] << 8, stream[first] | stream[first + 1] << 8) << "oldest frames dropped";
    EXPECT_EQ (out, Bytes (stream.begin() + static_cast<std::ptrdiff_t> (first), stream.begin() + static_cast<std::ptrdiff_t> (first + out.size())));
}

// Samples scaled on their way into the queue come out as if scaled first and pushed after, also
// where the store wraps inside a sample: an odd-sized plain push first leaves every later sample
// a byte off the store's start.
TEST_F (PacerFixture, ScaledPushQueuesTheScaledSamplesAcrossTheWrap)
{
    pacer.configure (frame, 48000, sink);
    const auto stream = numberedFrames (0, 60000);
    std::size_t pushed = 0;
    Bytes want, out;
    const auto pushAndTick = [&] (std::size_t n, bool scaled)
    {
        const std::span<const std::uint8_t> chunk (stream.data() + pushed, n);
        pushed += n;
        if (scaled)
        {
            Bytes s (n);
            audio::ScalePcm24 (chunk, s, 0.5);
            want.insert (want.end(), s.begin(), s.end());
            pacer.configureAndPushScaled (frame, 48000, sink, chunk, 0.5);
        }
        else
        {
            want.insert (want.end(), chunk.begin(), chunk.end());
            pacer.push (chunk);
        }
        run (1);
        const auto got = drain();
        out.insert (out.end(), got.begin(), got.end());
    };
    pushAndTick (2881, false); // 10 ms ahead, and one byte
    for (std::size_t i = 0; i < 400; ++i)
        pushAndTick (3 * (1 + i * 37 % 191), i % 5 != 0); // mostly scaled, whole samples, wrapping anywhere
    ASSERT_GT (out.size(), 100000u);
    EXPECT_EQ (out, Bytes (want.begin(), want.begin() + static_cast<std::ptrdiff_t> (out.size())));
}

TEST_F (PacerFixture, RunDryForgetsTheDeficitInsteadOfBursting)
{
    pacer.configure (frame, 48000, sink);
    pacer.push (numberedFrames (0, 480)); // 10 ms
    run (50);
    EXPECT_EQ (releasedFrames(), 480);

    pacer.push (numberedFrames (480, 960));
    run (1);
    EXPECT_EQ (releasedFrames(), 480 + 48) << "new audio goes out at real-time pace from its arrival";
    run (9);
    EXPECT_EQ (releasedFrames(), 480 + 480);
}

TEST_F (PacerFixture, RateChangeRestartsTheClockAtTheNextPushAndKeepsTheQueue)
{
    pacer.configure (frame, 48000, sink);
    pacer.push (numberedFrames (0, 960));
    run (5);
    EXPECT_EQ (releasedFrames(), 240);

    pacer.configure (frame, 96000, sink);
    run (5);
    EXPECT_EQ (releasedFrames(), 240) << "no clock until the next push";
    EXPECT_EQ (pacer.pendingBytes(), 720 * frame);

    pacer.push (numberedFrames (960, 96));
    run (1);
    EXPECT_EQ (releasedFrames(), 240 + 96);
    const auto out = drain();
    EXPECT_EQ (out[240 * frame] | out[240 * frame + 1] << 8, 240) << "the queued audio went on in order";
}

// Every tick wakes late by up to 0.95 ms, some by several ticks; the last tick of each
// second is on time. The release count must then be exactly rate × seconds at every whole
// second, and every deadline must lie on the 1 ms grid from the start.
void expectNoDrift (std::uint32_t rate, int seconds)
{
    auto clock = std::make_shared<ManualPacerClock>();
    auto sink = audio::NewRing (1 << 20);
    playbackPacer pacer { clock };
    pacer.configure (frame, rate, sink);

    std::mt19937 rng (rate);
    std::uniform_int_distribution<int> jitter (0, 950000);
    const auto t0 = clock->Now();
    clock->SetLateness ([&] (PacerClock::TimePoint deadline) {
        const auto since = deadline - t0;
        if (since % 1s == 0ns)
            return 0ns;
        if (since % 97ms == 0ns && since % 1s < 990ms)
            return 2500000ns; // skips two deadlines, never a whole second's
        return std::chrono::nanoseconds (jitter (rng));
    });

    // The host's supply: exactly the rate, 20 ms ahead, below the 30 ms the pacer works off early.
    std::int64_t supplied = 0;
    const auto supplyUntil = [&] (std::int64_t ms) {
        const std::int64_t want = ms * rate / 1000;
        pacer.push (numberedFrames (0, static_cast<int> (want - supplied)));
        supplied = want;
    };
    supplyUntil (20);
    std::int64_t ticks = 0;
    std::int64_t lastSecond = 0;
    for (int s = 1; s <= seconds; ++s)
    {
        while (clock->Now() - t0 < std::chrono::seconds (s))
        {
            supplyUntil ((clock->Now() - t0) / 1ms + 20);
            ASSERT_TRUE (clock->Run (1));
            ++ticks;
        }
        const auto released = static_cast<std::int64_t> (sink->Counters().written) / frame;
        ASSERT_EQ (released - lastSecond, rate) << "second " << s;
        lastSecond = released;
    }

    const auto deadlines = clock->Deadlines();
    ASSERT_EQ (static_cast<std::int64_t> (deadlines.size()), ticks);
    for (std::size_t i = 0; i < deadlines.size(); ++i)
    {
        ASSERT_EQ ((deadlines[i] - t0) % 1ms, 0ns) << "tick " << i;
        if (i > 0)
        {
            ASSERT_GT (deadlines[i], deadlines[i - 1]);
        }
    }
    EXPECT_LT (ticks, seconds * 1000) << "deadlines missed by whole ticks are skipped";
}

TEST (PacerDrift, LateTicksNeverAccumulateAt48000)
{
    expectNoDrift (48000, 60);
}

TEST (PacerDrift, LateTicksNeverAccumulateAt44100)
{
    expectNoDrift (44100, 60);
}

// A release task that wakes once per several milliseconds releases, at each of its wakes,
// exactly the frames (and bytes) that a task waking every millisecond has released by then:
// from a supply above the catch-up target, one that runs dry and comes back, and a rate change.
TEST (PacerReleasePeriod, CoarseWakesReleaseWhatMillisecondTicksWould)
{
    for (const auto period : { 2ms, 5ms, 10ms })
    {
        SCOPED_TRACE (period.count());
        auto fineClock = std::make_shared<ManualPacerClock>();
        auto coarseClock = std::make_shared<ManualPacerClock> (period);
        auto fineSink = audio::NewRing (1 << 22), coarseSink = audio::NewRing (1 << 22);
        playbackPacer fine { fineClock }, coarse { coarseClock };
        const auto steps = static_cast<int> (period / 1ms);

        std::uint32_t rate = 48000;
        int next = 0;
        const auto supply = [&] (int frames)
        {
            const auto b = numberedFrames (next, frames);
            next += frames;
            fine.configureAndPush (frame, rate, fineSink, b);
            coarse.configureAndPush (frame, rate, coarseSink, b);
        };
        for (int wake = 0; wake < 400; ++wake)
        {
            if (wake == 0)
                supply (3000); // above the ~30 ms target: the catch-up steps count
            else if (wake == 200)
            {
                rate = 44100; // a new rate restarts both clocks
                supply (441);
            }
            else if (wake < 60 || (wake > 120 && wake != 200))
                supply (rate / 1000 * steps);
            // between 60 and 120 nothing comes: both run dry and forget the deficit
            ASSERT_TRUE (fineClock->Run (steps));
            ASSERT_TRUE (coarseClock->Run (1));
            ASSERT_EQ (coarseSink->Counters().written, fineSink->Counters().written) << "wake " << wake;
        }
        Bytes a (static_cast<std::size_t> (fineSink->Available())), b (a.size());
        (void) fineSink->ReadSilence (a);
        (void) coarseSink->ReadSilence (b);
        EXPECT_EQ (a, b);
        EXPECT_GT (a.size(), 100000u);
    }
}

TEST (PacerLifetime, DestroyingAPacerStopsItsSleepingTask)
{
    const int before = testing::pacerThreads();
    {
        auto clock = std::make_shared<ManualPacerClock>();
        playbackPacer pacer { clock };
        pacer.configure (frame, 48000, audio::NewRing (4096));
        pacer.push (numberedFrames (0, 48));
        ASSERT_TRUE (clock->Run (1));
        EXPECT_EQ (testing::pacerThreads(), before + 1);
    }
    EXPECT_EQ (testing::pacerThreads(), before);
}

TEST (PacerLifetime, AStoppedPacerIsNeverTickedAgainWhileOthersGoOn)
{
    auto clock = std::make_shared<ManualPacerClock>();
    auto sinkA = audio::NewRing (1 << 16);
    auto sinkB = audio::NewRing (1 << 16);
    playbackPacer b { clock };
    b.configure (frame, 48000, sinkB);
    {
        playbackPacer a { clock };
        a.configure (frame, 48000, sinkA);
        a.push (numberedFrames (0, 960));
        b.push (numberedFrames (0, 960));
        ASSERT_TRUE (clock->Run (2));
        EXPECT_EQ (sinkA->Counters().written, 96u * frame);
        a.stop();
        ASSERT_TRUE (clock->Run (3));
        EXPECT_EQ (sinkA->Counters().written, 96u * frame);
    }
    ASSERT_TRUE (clock->Run (5));
    EXPECT_EQ (sinkB->Counters().written, 480u * frame);
}

TEST (PacerFrames, FramesInIsExactForLongAndSaturatedDurations)
{
    EXPECT_EQ (framesIn (1ms, 44100, false), 44);
    EXPECT_EQ (framesIn (1ms, 44100, true), 45);
    EXPECT_EQ (framesIn (1ms, 48000, true), 48);
    EXPECT_EQ (framesIn (125us, 44100, true), 6);
    EXPECT_EQ (framesIn (std::chrono::hours (24 * 365), 384000, false), std::int64_t { 384000 } * 3600 * 24 * 365);
    // ⌈(2^63 - 1) ns × 384000 / 1 s⌉, worked out apart in arbitrary precision.
    EXPECT_EQ (framesIn (std::chrono::nanoseconds::max(), 384000, true), 3541774861824000 + 328234);
    EXPECT_EQ (framesIn (-1ms, 48000, true), 0);
}

} // namespace
} // namespace lunthe::uac1
