// The bridge reader against real sections made by the engine's bridge library.

#include "BridgeTestSection.h"

#include "internal/bridge/ring_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <new>
#include <numbers>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

using dravik::platform::BridgeFrameProvider;
using namespace dravik::test;

constexpr float lsb = 1.0f / 8388608.0f;

class BridgeReader : public testing::Test
{
protected:
    void make (std::uint32_t rate = 48000, std::uint32_t channels = 2, std::int64_t capacityFrames = 48000)
    {
        section = std::make_unique<TestSection> (rate, channels, capacityFrames * channels * 3);
        ASSERT_NE (section->section, nullptr);
    }

    bool open (int prefill, int maxBlock = 512)
    {
        std::string error;
        const bool ok = reader.open (section->name, prefill, maxBlock, error);
        EXPECT_TRUE (ok) << error;
        return ok;
    }

    // Eight slots held by other live readers, refreshed just now.
    void occupyAllSlots()
    {
        for (int i = 0; i < 8; ++i)
        {
            section->put32 (slot0 + 24 * static_cast<std::size_t> (i), 4000u + static_cast<std::uint32_t> (i));
            section->put32 (slot0 + 24 * static_cast<std::size_t> (i) + 4, 1);
            section->put64 (slot0 + 24 * static_cast<std::size_t> (i) + 8, 0);
            section->put64 (slot0 + 24 * static_cast<std::size_t> (i) + 16, clock.uptime);
        }
    }

    std::vector<float> read (int frames)
    {
        std::vector<float> out (static_cast<std::size_t> (frames) * 2, -9.0f);
        reader.read (out.data(), frames);
        return out;
    }

    FakeBridgeClock clock;
    std::unique_ptr<TestSection> section;
    BridgeFrameProvider reader { &clock };
};

TEST_F (BridgeReader, PrefillGateThenHeldValuesAndAFadeAfterALongGap)
{
    make();
    ASSERT_TRUE (open (2400));
    section->writeRamp (2000);
    auto out = read (480);
    EXPECT_TRUE (std::all_of (out.begin(), out.end(), [] (float v) { return v == 0.0f; })) << "held at silence";
    EXPECT_EQ (reader.getAvailableFrames(), 2000) << "nothing consumed before the prefill";
    EXPECT_EQ (reader.getUnderrunFrames(), 0u);

    section->writeRamp (400);
    out = read (480);
    EXPECT_EQ (out[0], 0.0f * lsb);
    EXPECT_FLOAT_EQ (out[2 * 479], 479 * lsb);
    EXPECT_FLOAT_EQ (out[2 * 479 + 1], -479 * lsb);
    EXPECT_EQ (reader.getLastDeliveredFrames(), 480);

    (void) read (1920); // everything that is buffered
    out = read (100);   // a gap: held at the last values, counted
    EXPECT_FLOAT_EQ (out[0], 2399 * lsb);
    EXPECT_FLOAT_EQ (out[2 * 99 + 1], -2399 * lsb);
    EXPECT_EQ (reader.getUnderrunFrames(), 100u);
    EXPECT_EQ (section->u32 (inUnderrun), 100u);
    EXPECT_EQ (reader.getLastDeliveredFrames(), 0);

    clock.ms += 50;
    section->write (480, [] (std::uint64_t, std::uint32_t) { return 1000000; });
    out = read (480);
    const float held = 2399 * lsb, target = 1000000 * lsb;
    for (int i : { 0, 1, 120, 239 })
        EXPECT_NEAR (out[2 * static_cast<std::size_t> (i)], held + (target - held) * (i + 1) / 240.0f, 1e-6f) << "frame " << i;
    EXPECT_FLOAT_EQ (out[2 * 240], target) << "the fade lasts 240 frames at 48 kHz";
}

TEST_F (BridgeReader, ShortGapResumesWithoutAFade)
{
    make();
    ASSERT_TRUE (open (0));
    section->writeRamp (100);
    (void) read (100);
    (void) read (10); // gap
    clock.ms += 20;
    section->write (10, [] (std::uint64_t, std::uint32_t) { return 4000000; });
    const auto out = read (10);
    EXPECT_FLOAT_EQ (out[0], 4000000 * lsb);
}

TEST_F (BridgeReader, SamplesConvertFromSigned24Bit)
{
    make();
    ASSERT_TRUE (open (0));
    section->write (2, [] (std::uint64_t i, std::uint32_t) { return i == 0 ? -8388608 : 8388607; });
    const auto out = read (2);
    EXPECT_EQ (out[0], -1.0f);
    EXPECT_EQ (out[2], 1.0f - lsb);
}

// The scratch buffer was sized for the block, but a downsampling source asks for up to
// ceil(block x step) + 8 frames: the rest came out as held values although it was buffered.
TEST_F (BridgeReader, RequestLargerThanTheBlockDeliversEveryBufferedFrame)
{
    make();
    ASSERT_TRUE (open (0, 512));
    section->writeRamp (2000);
    const auto out = read (1000);
    EXPECT_EQ (reader.getLastDeliveredFrames(), 1000);
    for (int f = 0; f < 1000; ++f)
        ASSERT_FLOAT_EQ (out[2 * static_cast<std::size_t> (f)], f * lsb) << "frame " << f;
    EXPECT_EQ (reader.getUnderrunFrames(), 0u);
}

// Reopening on a section that kept running did not re-arm the prefill: a new buffer setting
// was never buffered and a rebuilt chain started at an empty fill.
TEST_F (BridgeReader, ReopeningOnARunningSectionBuffersThePrefillAgain)
{
    make();
    ASSERT_TRUE (open (480));
    section->writeRamp (600);
    (void) read (600);
    ASSERT_TRUE (open (960));
    EXPECT_EQ (reader.getAvailableFrames(), 0) << "starts at the newest byte";
    section->writeRamp (900);
    auto out = read (100);
    EXPECT_EQ (out[0], 0.0f);
    EXPECT_EQ (reader.getAvailableFrames(), 900) << "held until 960 frames are buffered";
    section->writeRamp (60);
    out = read (100);
    EXPECT_FLOAT_EQ (out[0], 600 * lsb);
}

TEST_F (BridgeReader, BacklogIsTrimmedToTheKeepLevelCountedAndFadedIn)
{
    make (48000, 2, 48000);
    ASSERT_TRUE (open (0, 512));
    section->writeRamp (10); // last delivered value 9
    (void) read (10);
    section->writeRamp (20000);           // keep = 3 x 480 = 1440; 20000 > 8 x 1440
    const auto out = read (480);
    EXPECT_EQ (section->u32 (inDropped), 20000u - 1440u);
    EXPECT_EQ (reader.getAvailableFrames(), 1440 - 480);
    // The newest 1440 frames remain; the first delivered one is faded in from the held 9.
    const float first = (10 + 20000 - 1440) * lsb;
    EXPECT_NEAR (out[0], 9 * lsb + (first - 9 * lsb) / 240.0f, 1e-6f);
    EXPECT_FLOAT_EQ (out[2 * 479], (10 + 20000 - 1440 + 479) * lsb);
}

TEST_F (BridgeReader, OverrunSkipsToTheSafeWindowAndCounts)
{
    make (48000, 2, 4800);
    ASSERT_TRUE (open (0, 8000));
    section->writeRamp (12000);
    (void) read (4800); // keep level 3 x 4800: no backlog trim, only the overrun
    const auto window = lunthe::bridge::SafeWindowBytes (4800 * 6, 6) / 6;
    EXPECT_EQ (section->u32 (inDropped), 12000u - window);
}

TEST_F (BridgeReader, RewindAndSkipStayInsideWhatIsThere)
{
    make();
    ASSERT_TRUE (open (0));
    section->writeRamp (100);
    (void) read (50);
    reader.rewind (51 * 1000); // more than the cursor: nothing
    EXPECT_EQ (reader.getAvailableFrames(), 50);
    reader.rewind (10);
    EXPECT_EQ (reader.getAvailableFrames(), 60);
    reader.skip (1000);
    EXPECT_EQ (reader.getAvailableFrames(), 0);
    EXPECT_EQ (section->u64 (inReadPos), 600u);
}

TEST_F (BridgeReader, HeaderIsCheckedAgainstTheMappingBeforeAnyRead)
{
    struct Case
    {
        const char* what;
        std::size_t offset;
        std::uint32_t value;
        const char* error;
    };
    const char* invalid = "共享内存段的头字段不合法";
    const Case cases[] = {
        { "magic", 0, 0x47524254u ^ 1u, "共享内存段的格式不认识（magic/版本不对）" },
        { "version", 4, 3, "共享内存段的格式不认识（magic/版本不对）" },
        { "frame size 0", 20, 0, invalid },
        { "no channels", 12, 0, invalid },
        { "capacity 0", 24, 0, invalid },
        { "data inside the header", 32, 639, invalid },
        { "capacity not whole frames", 24, 1000, invalid },
        // Not checked before: each let a foreign section make the reader leave the mapping.
        { "4 bytes per sample", 16, 4, invalid },
        { "frame too small for its channels", 12, 3, invalid },
        { "ring beyond the mapping", 24, 6 * 1'000'000, invalid },
        { "data offset beyond the mapping", 32, 0x7fffffffu, invalid },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        make (48000, 2, 4800);
        section->put32 (c.offset, c.value);
        std::string error = "unchanged";
        EXPECT_FALSE (reader.open (section->name, 0, 512, error));
        EXPECT_EQ (error, c.error);
        EXPECT_FALSE (reader.isOpen());
    }
    std::string error;
    EXPECT_FALSE (reader.open ("", 0, 512, error));
    EXPECT_EQ (error, "没有给出共享内存段名");
    EXPECT_FALSE (reader.open ("Local\\EqTestNoSuchSection", 0, 512, error));
    EXPECT_EQ (error, "找不到共享内存段 Local\\EqTestNoSuchSection（虚拟声卡引擎没启动？）");
}

TEST_F (BridgeReader, EightBusySlotsLeaveTheReaderOnTheSharedPosition)
{
    make();
    occupyAllSlots();
    ASSERT_TRUE (open (0));
    EXPECT_EQ (reader.getSlotIndex(), -1);
    section->writeRamp (100);
    (void) read (40);
    EXPECT_EQ (section->u64 (inReadPos), 240u) << "the cursor is the shared readPos";
}

TEST_F (BridgeReader, SlotExactly500MsOldIsLiveAt501ItIsFree)
{
    make();
    occupyAllSlots();
    section->put64 (slot0 + 24 * 5 + 16, clock.uptime - 500);
    ASSERT_TRUE (open (0));
    EXPECT_EQ (reader.getSlotIndex(), -1);
    section->put64 (slot0 + 24 * 5 + 16, clock.uptime - 501);
    ASSERT_TRUE (open (0));
    EXPECT_EQ (reader.getSlotIndex(), 5);
    EXPECT_EQ (section->u32 (slot0 + 24 * 5), static_cast<std::uint32_t> (::getpid()));
    reader.close();
    EXPECT_EQ (section->u32 (slot0 + 24 * 5), 0u);
    EXPECT_EQ (section->u32 (slot0 + 24 * 5 + 4), 0u);
}

TEST_F (BridgeReader, HeartbeatAgeAndLiveness)
{
    make();
    ASSERT_TRUE (open (0));
    struct Case
    {
        std::int64_t aheadNs;
        bool alive;
        double age;
    };
    const Case cases[] = { { 3'000'000, true, 0.0 }, { 6'000'000, false, 0.0 }, { -5'999'000'000, true, 5999.0 },
                           { -6'000'000'000, false, 6000.0 } };
    for (const auto& c : cases)
    {
        section->put64 (64, static_cast<std::uint64_t> (static_cast<std::int64_t> (clock.wallNs) + c.aheadNs));
        EXPECT_EQ (reader.isWriterAlive(), c.alive) << c.aheadNs;
        EXPECT_DOUBLE_EQ (reader.getWriterHeartbeatAge(), c.age) << c.aheadNs;
    }
    section->put64 (64, 0);
    EXPECT_FALSE (reader.isWriterAlive());
    EXPECT_EQ (reader.getWriterHeartbeatAge(), -1.0);
}

TEST_F (BridgeReader, MeasuredRateOverAWindowOfAtLeastAFifthOfASecond)
{
    make();
    ASSERT_TRUE (open (0));
    EXPECT_EQ (reader.getMeasuredRate(), 0.0) << "starts the window";
    section->writeRamp (4800);
    clock.ms += 100;
    EXPECT_EQ (reader.getMeasuredRate(), 0.0) << "too short";
    section->writeRamp (4800);
    clock.ms += 100;
    EXPECT_DOUBLE_EQ (reader.getMeasuredRate(), 48000.0);
}

// A producer in another process laps the reader while it copies: every frame the reader calls
// real is a consecutive ramp value, never torn or from another lap.
TEST_F (BridgeReader, WriterLappingTheReaderNeverGetsTornFramesDelivered)
{
    make (200, 2, 512); // at 200 Hz a resume fade lasts one frame and leaves it as it is
    ASSERT_TRUE (open (0, 512));
    const auto& l = section->section->Layout();
    const lunthe::bridge::RingArea ring { section->view(), 128, l.inOff, l.inCap, 6 };
    const pid_t child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        std::uint8_t frame[6];
        for (std::int32_t i = 0;; i = (i + 1) % 8388608)
        {
            putS24 (frame, i);
            putS24 (frame + 3, -i);
            lunthe::bridge::Produce (ring, frame, 6);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (ring.loadWritePos() < 4 * l.inCap && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    std::vector<float> out (2 * 400);
    std::uint64_t real = 0;
    for (int round = 0; round < 3000 || (section->u32 (inDropped) == 0 && std::chrono::steady_clock::now() < deadline); ++round)
    {
        reader.read (out.data(), 400);
        const int got = reader.getLastDeliveredFrames();
        for (int f = 1; f < got; ++f)
        {
            const auto step = std::lround ((out[2 * static_cast<std::size_t> (f)] - out[2 * static_cast<std::size_t> (f - 1)]) / lsb);
            ASSERT_TRUE (step == 1 || step == 1 - 8388608) << "round " << round << " frame " << f << " step " << step;
            ASSERT_EQ (out[2 * static_cast<std::size_t> (f)], -out[2 * static_cast<std::size_t> (f) + 1]);
        }
        real += static_cast<std::uint64_t> (std::max (got, 0));
    }
    ::kill (child, SIGKILL);
    ::waitpid (child, nullptr, 0);
    EXPECT_GT (real, 0u) << "write position " << section->u64 (inWritePos);
    EXPECT_GT (section->u32 (inDropped), 0u) << "the producer lapped the reader";
}


// The stream stopped mid-waveform (the host stopped playing): the last values were held for
// ever, a DC offset. They are held for a short gap, then ramp to silence, and the audio that
// returns fades in from there.
TEST_F (BridgeReader, StreamThatStopsMidWaveformRampsToSilenceAndFadesBackIn)
{
    make();
    ASSERT_TRUE (open (0));
    const auto sine = [] (std::uint64_t i, std::uint32_t k)
    {
        const double phase = 2 * std::numbers::pi * 1000.0 * static_cast<double> (i) / 48000.0 + (k == 0 ? 0.0 : 1.0);
        return static_cast<std::int32_t> (std::lround (0.5 * 8388607.0 * std::sin (phase)));
    };
    constexpr int stop = 4810; // 67.5 degrees into a period: far from a zero crossing
    section->write (stop, sine);
    std::vector<float> out;
    for (int block = 0; block < 40; ++block) // 400 ms in 10 ms blocks, as an audio device pulls them
    {
        const auto got = read (480);
        out.insert (out.end(), got.begin(), got.end());
        clock.ms += 10;
    }
    const float last[2] = { out[2 * (stop - 1)], out[2 * (stop - 1) + 1] };
    ASSERT_GT (std::abs (last[0]), 0.4f);
    EXPECT_EQ (out[2 * (stop + 480)], last[0]) << "a gap of 10 ms is bridged with the last values";

    const float silence = std::pow (10.0f, -90.0f / 20.0f);
    for (std::size_t f = stop + 4800; f < out.size() / 2; ++f)
        for (std::size_t k = 0; k < 2; ++k)
            ASSERT_LT (std::abs (out[2 * f + k]), silence) << "frame " << f << " channel " << k << ", 100 ms after the stop";
    // The ramp to silence lasts 5 ms (240 frames at 48 kHz): no step larger than that allows.
    for (std::size_t k = 0; k < 2; ++k)
        for (std::size_t f = stop; f < out.size() / 2; ++f)
            ASSERT_LE (std::abs (out[2 * f + k] - out[2 * (f - 1) + k]), std::abs (last[k]) / 240.0f + 1e-6f) << "frame " << f;

    // The audio returns: faded in from silence over 5 ms, not switched on.
    section->write (480, sine);
    const auto back = read (480);
    const float first = static_cast<float> (sine (stop, 0)) * lsb;
    EXPECT_NEAR (back[0], first / 240.0f, 1e-6f);
    EXPECT_FLOAT_EQ (back[2 * 240], static_cast<float> (sine (stop + 240, 0)) * lsb);
}

// A crashed reader's slot (still within its timeout) holds the shared readPos back; the fill
// that drives this reader's drift control and backlog trim is its own.
TEST_F (BridgeReader, StaleSecondSlotDoesNotMoveThisReadersFill)
{
    make();
    ASSERT_TRUE (open (0));
    ASSERT_EQ (reader.getSlotIndex(), 0);
    section->writeRamp (1000);
    (void) read (1000);
    const std::size_t crashed = slot0 + 24 * 3;
    section->put32 (crashed, 4242);
    section->put32 (crashed + 4, 1);
    section->put64 (crashed + 8, 0);
    section->put64 (crashed + 16, clock.uptime);
    section->writeRamp (300);
    (void) read (100);
    EXPECT_EQ (section->u64 (inReadPos), 0u) << "the shared position is the slowest live cursor";
    EXPECT_EQ (reader.getAvailableFrames(), 200);
    reader.skip (150);
    EXPECT_EQ (reader.getAvailableFrames(), 50);
}

// A slot whose heartbeat lies ahead of the uptime clock counted as live for ever: a few
// seconds ahead it is stale, for the claim and for the shared readPos alike.
TEST_F (BridgeReader, HeartbeatFarInTheFutureIsStale)
{
    struct Case
    {
        std::uint64_t ahead;
        bool live;
    };
    const Case cases[] = { { 0, true }, { 1, true }, { 3000, true }, { 3001, false }, { 1ull << 62, false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.ahead);
        make();
        occupyAllSlots();
        section->put64 (slot0 + 24 * 4 + 16, clock.uptime + c.ahead);
        ASSERT_TRUE (open (0));
        EXPECT_EQ (reader.getSlotIndex(), c.live ? -1 : 4);
        reader.close();

        make();
        ASSERT_TRUE (open (0));
        ASSERT_EQ (reader.getSlotIndex(), 0);
        section->put32 (slot0 + 24, 4242);
        section->put32 (slot0 + 24 + 4, 1);
        section->put64 (slot0 + 24 + 8, 0);
        section->put64 (slot0 + 24 + 16, clock.uptime + c.ahead);
        section->writeRamp (100);
        (void) read (50);
        EXPECT_EQ (section->u64 (inReadPos), c.live ? 0u : 300u);
        reader.close();
    }
}

// A write position moved by part of a frame (or a damaged slot cursor) had every later frame
// read at a byte offset: loud noise for as long as it ran, nothing logged. The reader drops
// what lies between, realigns on the writer's frames and fades back in; the damage is
// reported once.
TEST_F (BridgeReader, PositionOffTheFrameGridIsRefusedReportedOnceAndRealigned)
{
    struct Case
    {
        const char* what;
        std::size_t offset;
        std::int64_t by;
    };
    const Case cases[] = {
        { "write position moved by two bytes", inWritePos, 2 },
        { "write position moved back by one byte", inWritePos, -1 },
        { "own slot cursor one byte behind", slot0 + 8, -1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        make();
        ASSERT_TRUE (open (0));
        section->writeRamp (1000);
        (void) read (1000);
        section->put64 (c.offset, section->u64 (c.offset) + static_cast<std::uint64_t> (c.by));
        std::vector<float> last;
        for (int block = 0; block < 20; ++block)
        {
            section->writeRamp (480); // channel 1 is channel 0 negated, also through holds and fades
            last = read (480);
            clock.ms += 10;
            for (std::size_t f = 0; f < 480; ++f)
                ASSERT_EQ (last[2 * f + 1], -last[2 * f]) << "garbled: block " << block << " frame " << f;
        }
        for (std::size_t f = 1; f < 480; ++f)
            ASSERT_FLOAT_EQ (last[2 * f] - last[2 * (f - 1)], lsb) << "the ramp runs on, frame " << f;
        EXPECT_TRUE (reader.takePositionDamage());
        EXPECT_FALSE (reader.takePositionDamage()) << "reported once";
        reader.close();
    }
}

// After a position off the frame grid the reader realigned at the writer itself and stayed primed:
// its fill fell from the prefill to nothing, and the capture source rebuilt it by single-frame
// repeats for over half a minute. It keeps the prefill's cushion below the writer: at once when
// only its cursor left the grid (the frames below the writer are whole), after one prefill when
// the writer's own position did (what lies below it is on the old grid), holding the last values
// meanwhile, and it fades back in either way.
TEST_F (BridgeReader, RealignmentKeepsThePrefillCushion)
{
    struct Case
    {
        const char* what;
        std::size_t offset;
        std::int64_t by;
        int blocksToRefill; // reads after the damage before the fill is back
    };
    constexpr int prefill = 2400, block = 480;
    const Case cases[] = {
        { "own slot cursor one byte behind", slot0 + 8, -1, 0 },
        { "write position moved by two bytes", inWritePos, 2, prefill / block - 1 },
        { "write position moved back by one byte", inWritePos, -1, prefill / block - 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        make();
        ASSERT_TRUE (open (prefill));
        // The steady state: the writer and the reader one block at a time, the prefill buffered.
        for (int i = 0; i < 10; ++i)
        {
            section->writeRamp (block);
            (void) read (block);
        }
        ASSERT_EQ (reader.getAvailableFrames(), prefill - block);
        const auto underruns = reader.getUnderrunFrames();

        section->put64 (c.offset, section->u64 (c.offset) + static_cast<std::uint64_t> (c.by));
        std::vector<int> fill;
        std::vector<float> out;
        for (int i = 0; i < 20; ++i)
        {
            section->writeRamp (block);
            out = read (block);
            clock.ms += 10;
            fill.push_back (reader.getAvailableFrames());
            for (std::size_t f = 0; f < block; ++f)
                ASSERT_EQ (out[2 * f + 1], -out[2 * f]) << "garbled: block " << i << " frame " << f;
        }
        for (int i = c.blocksToRefill; i < 20; ++i)
            EXPECT_EQ (fill[static_cast<std::size_t> (i)], prefill - block) << "fill after read " << i;
        for (std::size_t f = 1; f < block; ++f)
            ASSERT_FLOAT_EQ (out[2 * f] - out[2 * (f - 1)], lsb) << "the ramp runs on, frame " << f;
        EXPECT_EQ (reader.getUnderrunFrames(), underruns) << "the wait is no underrun";
        EXPECT_TRUE (reader.takePositionDamage());
        reader.close();
    }
}

// Readers in several processes claim at the same moment: they claimed with a load and a store,
// so two could hold one slot. With a compare-exchange each slot has one owner.
TEST_F (BridgeReader, ReadersClaimingTogetherNeverShareASlot)
{
    constexpr int readers = 4;
    struct Race
    {
        std::atomic<int> arrived;
        std::atomic<int> slot[readers];
    };
    // A reader reads the uptime clock once, just before it scans the slots: there every one
    // waits for the others, so the scans run together.
    class StartingLine : public FakeBridgeClock
    {
    public:
        explicit StartingLine (Race& r) : race (r) {}
        std::uint64_t uptimeMs() const override
        {
            if (! passed)
            {
                passed = true;
                race.arrived.fetch_add (1);
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (2);
                while (race.arrived.load() < readers && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield(); // a busy machine still runs the latecomers
            }
            return FakeBridgeClock::uptimeMs();
        }

    private:
        Race& race;
        mutable bool passed = false;
    };

    void* memory = ::mmap (nullptr, sizeof (Race), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE (memory, MAP_FAILED);
    auto* race = new (memory) Race {};
    make();
    for (int round = 0; round < 300; ++round)
    {
        for (int i = 0; i < 8; ++i)
            section->put64 (slot0 + 24 * static_cast<std::size_t> (i), 0); // every slot free again
        race->arrived = 0;
        pid_t children[readers];
        for (int j = 0; j < readers; ++j)
        {
            race->slot[j] = -2;
            children[j] = ::fork();
            ASSERT_GE (children[j], 0);
            if (children[j] == 0)
            {
                StartingLine line (*race);
                BridgeFrameProvider r (&line);
                std::string error;
                race->slot[j] = r.open (section->name, 0, 512, error) ? r.getSlotIndex() : -3;
                ::_exit (0); // the slot stays claimed: the parent looks at it
            }
        }
        for (auto child : children)
            ::waitpid (child, nullptr, 0);
        std::vector<int> held;
        for (const auto& s : race->slot)
            held.push_back (s.load());
        std::sort (held.begin(), held.end());
        ASSERT_GE (held.front(), 0) << "round " << round << ": every reader got a slot";
        ASSERT_TRUE (std::adjacent_find (held.begin(), held.end()) == held.end())
            << "round " << round << ": slots " << held[0] << " " << held[1] << " " << held[2] << " " << held[3];
    }
    ::munmap (memory, sizeof (Race));
}

} // namespace

namespace
{

// The largest step and where it was are taken and reset together by the statistics line on
// the message thread while the audio thread reads: every companion is an atomic now.
TEST_F (BridgeReader, StepStatisticsAreTakenAndResetTogether)
{
    make (200); // a resume fade of one frame leaves the frames as they are
    ASSERT_TRUE (open (0));
    section->write (100, [] (std::uint64_t i, std::uint32_t) { return i < 60 ? 0 : i == 60 ? 4194304 : 2097152; });
    (void) read (100);
    EXPECT_EQ (reader.getJumpCount(), 1u) << "up by 0.5, then down by 0.25, which is no jump";
    EXPECT_GE (reader.getPopCount(), 2u);
    const auto s = reader.takeStepStatistics();
    EXPECT_FLOAT_EQ (s.maxStep, 0.5f);
    EXPECT_EQ (s.frame, 60);
    EXPECT_EQ (s.readFrames, 100);
    const auto again = reader.takeStepStatistics();
    EXPECT_EQ (again.maxStep, 0.0f);
    EXPECT_EQ (again.frame, -1);
}

} // namespace
