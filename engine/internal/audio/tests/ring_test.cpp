/*
 * Checks the audio ring against scripted scenarios, a slow reference model, level measurements and
 * a writer and reader on two threads. The scenario table lists writes, reads, frame size changes
 * and resets, then compares the counters and what is left in the queue. The random test feeds the
 * same traffic to the ring and to the model and compares them after each step. Most payloads there
 * count upwards, so a lost, repeated or reordered byte shows in the content and not just in a
 * total.
 */
#include "internal/audio/ring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace lunthe::audio
{
namespace
{

using Bytes = std::vector<std::uint8_t>;

// The ring's overflow rule written the slow, literal way: one byte at a time, discarding a
// drop unit whenever the next byte finds the ring full.
struct ByteModel
{
    std::size_t capacity;
    // Must be at least 1: with 0, write would discard nothing from a full queue and let it grow
    // past the capacity.
    std::size_t unit;
    std::deque<std::uint8_t> q;
    std::uint64_t dropped = 0, underruns = 0, written = 0, read = 0;

    void write (const Bytes& p)
    {
        written += p.size();
        for (auto b : p)
        {
            if (q.size() == capacity)
            {
                // A unit larger than the queue empties it: with capacity 4 and unit 12, dropped
                // grows by 4, not by 12.
                const auto d = std::min (unit, q.size());
                q.erase (q.begin(), q.begin() + static_cast<std::ptrdiff_t> (d));
                dropped += d;
            }
            q.push_back (b);
        }
    }

    // Sets got to the number of real bytes at the front of the result; the rest stays zero and is
    // added to underruns. Asking for 8 bytes with 3 queued gives got 3 and 5 underruns.
    Bytes readSilence (std::size_t len, std::size_t& got)
    {
        Bytes out (len, 0);
        got = 0;
        for (auto& b : out)
        {
            if (q.empty())
                break;
            b = q.front();
            q.pop_front();
            ++got;
        }
        read += got;
        underruns += len - got;
        return out;
    }
};

// The caller's next carries on between calls, so successive writes form one running sequence that
// wraps from 255 to 0.
Bytes counting (std::size_t n, std::uint8_t& next)
{
    Bytes b (n);
    for (auto& x : b)
        x = next++;
    return b;
}

Bytes drain (Ring& r)
{
    // Sized from what is queued, so the result holds no zero fill.
    Bytes out (static_cast<std::size_t> (r.Available()));
    r.ReadSilence (out);
    return out;
}

struct Step
{
    char op; // 'w' write n counting bytes, 'r' read n bytes, 'f' set frame size n, 'x' reset
    int n;
};

struct RingCase
{
    std::string name;
    int capacity;
    std::vector<Step> steps;
    Bytes queued; // what a final drain returns
    std::uint64_t dropped;
    std::uint64_t underruns;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure instead
// of the bytes of the struct.
void PrintTo (const RingCase& c, std::ostream* os)
{
    *os << c.name;
}

class RingScenario : public ::testing::TestWithParam<RingCase>
{
};

TEST_P (RingScenario, QueueAndCounters)
{
    const auto& c = GetParam();
    auto ring = NewRing (c.capacity);
    // Starts at 1 so that no byte in these short scripts looks like zero fill.
    std::uint8_t next = 1;
    std::uint64_t written = 0, read = 0;
    for (const auto& s : c.steps)
    {
        switch (s.op)
        {
            case 'w':
                // Write is expected to report the full length even when it overflows; the loss
                // shows in dropped instead.
                EXPECT_EQ (ring->Write (counting (static_cast<std::size_t> (s.n), next)), static_cast<std::size_t> (s.n));
                written += static_cast<std::uint64_t> (s.n);
                break;
            case 'r':
            {
                Bytes out (static_cast<std::size_t> (s.n), 0xEE);
                read += ring->ReadSilence (out);
                break;
            }
            case 'f': ring->SetFrameSize (s.n); break;
            case 'x': ring->Reset(); break;
        }
    }
    // Taken before the final drain, which would itself change the available and read counts.
    const auto stats = ring->Stats();
    EXPECT_EQ (stats.available, static_cast<int> (c.queued.size()));
    EXPECT_EQ (stats.dropped, c.dropped);
    EXPECT_EQ (stats.underruns, c.underruns);
    EXPECT_EQ (ring->Counters().written, written);
    EXPECT_EQ (ring->Counters().read, read);
    EXPECT_EQ (drain (*ring), c.queued);
}

// A trace of ResetDropsQueueKeepsCounters: writing 10 bytes drops 4 and leaves 6, reading 2 leaves
// 4, and the reset clears those without counting them as dropped. The last read of 3 then finds
// nothing, so the counters end at 4 dropped and 3 underruns.
INSTANTIATE_TEST_SUITE_P (
    Ring, RingScenario,
    ::testing::Values (
        // The 9th byte finds the ring full and discards the 4 oldest; the 10th finds room.
        RingCase { "OverflowDropsOldestUnit", 8, { { 'f', 4 }, { 'w', 10 } }, { 5, 6, 7, 8, 9, 10 }, 4, 0 },
        RingCase { "FrameSizeZeroDropsSingleBytes", 8, { { 'f', 0 }, { 'w', 10 } }, { 3, 4, 5, 6, 7, 8, 9, 10 }, 2, 0 },
        RingCase { "DefaultDropUnitIsOneByte", 4, { { 'w', 6 } }, { 3, 4, 5, 6 }, 2, 0 },
        RingCase { "DropUnitLargerThanRingEmptiesIt", 4, { { 'f', 12 }, { 'w', 5 } }, { 5 }, 4, 0 },
        RingCase { "WrapAroundKeepsOrder", 8, { { 'w', 6 }, { 'r', 5 }, { 'w', 6 } }, { 6, 7, 8, 9, 10, 11, 12 }, 0, 0 },
        RingCase { "ReadPastEndCountsZeroFillAsUnderrun", 8, { { 'w', 3 }, { 'r', 8 } }, {}, 0, 5 },
        RingCase { "EmptyReadIsAllUnderrun", 8, { { 'r', 6 } }, {}, 0, 6 },
        RingCase { "ReadEndsMidFrame", 12, { { 'f', 6 }, { 'w', 12 }, { 'r', 4 } }, { 5, 6, 7, 8, 9, 10, 11, 12 }, 0, 0 },
        RingCase { "ResetDropsQueueKeepsCounters", 8, { { 'f', 4 }, { 'w', 10 }, { 'r', 2 }, { 'x', 0 }, { 'r', 3 } }, {}, 4, 3 },
        RingCase { "CapacityBelowOneGivesOne", 0, { { 'w', 3 } }, { 3 }, 2, 0 }),
    [] (const auto& p) { return p.param.name; });

// The chunked copy must behave exactly like the byte-by-byte rule for any mix of writes,
// reads and drop units.
TEST (Ring, MatchesByteModelUnderRandomTraffic)
{
    // The fixed seed repeats the same traffic on a given standard library, so a failure can be
    // reproduced.
    std::mt19937 rng (12345);
    for (int round = 0; round < 200; ++round)
    {
        const int capacity = std::uniform_int_distribution (1, 40) (rng);
        const int unit = std::uniform_int_distribution (-1, 13) (rng);
        auto ring = NewRing (capacity);
        ring->SetFrameSize (unit);
        // A frame size of 0 or below must act as a drop unit of one byte, so it is mapped to 1
        // before the model sees it.
        ByteModel model { static_cast<std::size_t> (capacity), static_cast<std::size_t> (unit > 0 ? unit : 1), {} };
        std::uint8_t next = 0;
        for (int i = 0; i < 60; ++i)
        {
            // With at most 40 bytes of capacity, a write of up to 90 can overrun the ring several
            // times in one call; 0 covers empty calls.
            const auto n = static_cast<std::size_t> (std::uniform_int_distribution (0, 90) (rng));
            if (std::uniform_int_distribution (0, 1) (rng) == 0)
            {
                const auto p = counting (n, next);
                ring->Write (p);
                model.write (p);
            }
            else
            {
                // Prefilled with a nonzero value, so a tail left unwritten by the ring would
                // differ from the model's zeros.
                Bytes out (n, 0xEE);
                std::size_t want = 0;
                const auto expect = model.readSilence (n, want);
                // ASSERT ends the test at the first difference, since the two queues would no
                // longer match in later steps.
                ASSERT_EQ (ring->ReadSilence (out), want);
                ASSERT_EQ (out, expect);
            }
            const auto st = ring->Stats();
            ASSERT_EQ (st.available, static_cast<int> (model.q.size()));
            ASSERT_EQ (st.dropped, model.dropped);
            ASSERT_EQ (st.underruns, model.underruns);
        }
        EXPECT_EQ (ring->Counters().written, model.written);
        EXPECT_EQ (ring->Counters().read, model.read);
    }
}

// Packs each sample as three bytes, lowest first, and cuts off the top byte, so values must fit in
// 24 signed bits. -70000 becomes 90 EE FE.
Bytes pack24 (const std::vector<std::int32_t>& samples)
{
    Bytes b;
    for (auto v : samples)
    {
        b.push_back (static_cast<std::uint8_t> (v));
        b.push_back (static_cast<std::uint8_t> (v >> 8));
        b.push_back (static_cast<std::uint8_t> (v >> 16));
    }
    return b;
}

TEST (RingLevel, SineRmsIsAmplitudeOverRootTwo)
{
    // 480 samples hold whole periods of a 1 kHz sine at 48 kHz, so the RMS is exactly A/√2.
    std::vector<std::int32_t> s;
    for (int i = 0; i < 480; ++i)
        s.push_back (static_cast<std::int32_t> (std::lround (0.5 * 8388607.0 * std::sin (2 * std::numbers::pi * 1000 * i / 48000.0))));
    auto ring = NewRing (4096);
    ring->Write (pack24 (s));
    // The ring holds 1440 bytes and 2880 are asked for. The added zeros halve the mean square,
    // which lowers the output RMS by a further factor of √2.
    Bytes out (480 * 3 * 2);
    ring->ReadSilence (out); // half of what the reader got is zero fill

    const auto l = ring->LevelReport();
    EXPECT_NEAR (l.inRMS, 0.5 / std::sqrt (2.0), 1e-6);
    EXPECT_NEAR (l.outRMS, 0.5 / std::sqrt (2.0) / std::sqrt (2.0), 1e-6);

    // A report also starts a new measurement, so a second one without traffic in between must be
    // zero.
    const auto again = ring->LevelReport();
    EXPECT_EQ (again.inRMS, 0);
    EXPECT_EQ (again.outRMS, 0);
}

TEST (RingLevel, OnlyWholeGroupsCount)
{
    auto ring = NewRing (64);
    ring->Write (Bytes { 0xFF, 0x7F }); // 2 bytes: no group
    EXPECT_EQ (ring->LevelReport().inRMS, 0);

    // One full-scale negative sample and two stray bytes that would be loud if counted.
    ring->Write (Bytes { 0x00, 0x00, 0x80, 0xFF, 0x7F });
    // The bytes 00 00 80 are -8388608, and a level of exactly 1.0 means the scale is 2^23. The two
    // bytes of the earlier write must not be joined to this one, or the groups would shift.
    EXPECT_DOUBLE_EQ (ring->LevelReport().inRMS, 1.0);
    EXPECT_EQ (ring->TakePeak(), 8388608);
}

TEST (RingLevel, PeakKeepsLargestEverWritten)
{
    auto ring = NewRing (64);
    ring->Write (pack24 ({ 1000, -70000, 5 }));
    ring->Write (pack24 ({ 20 }));
    // A reset must leave the peak alone. It is kept as a magnitude, so -70000 is reported as
    // 70000.
    ring->Reset();
    EXPECT_EQ (ring->TakePeak(), 70000);
}

// One writer and one reader at once: nothing is lost or invented, whatever the interleaving.
TEST (Ring, ConcurrentWriterAndReaderAccountForEveryByte)
{
    auto ring = NewRing (600);
    ring->SetFrameSize (12);
    constexpr int rounds = 20000;
    std::thread writer ([&] {
        // With only ones written, a read must give n ones followed by zeros, whichever bytes were
        // dropped.
        const Bytes chunk (36, 1);
        for (int i = 0; i < rounds; ++i)
            ring->Write (chunk);
    });
    std::uint64_t got = 0, asked = 0;
    for (int i = 0; i < rounds; ++i)
    {
        Bytes out (30);
        const auto n = ring->ReadSilence (out);
        for (std::size_t k = 0; k < out.size(); ++k)
            ASSERT_EQ (out[k], k < n ? 1 : 0);
        got += n;
        asked += out.size();
    }
    // The totals below only settle once the writer has finished.
    writer.join();
    const auto st = ring->Stats();
    const auto c = ring->Counters();
    EXPECT_EQ (c.written, 36u * rounds);
    EXPECT_EQ (c.read, got);
    // A written byte has been read, dropped or is still queued, so the three must add up.
    EXPECT_EQ (c.written, c.read + st.dropped + static_cast<std::uint64_t> (st.available));
    EXPECT_EQ (st.underruns, asked - got);
    // A full ring holds 600 bytes, far more than one unit, so drops come in whole units of 12 even
    // though reads of 30 stop mid-frame.
    EXPECT_EQ (st.dropped % 12, 0u);
}

} // namespace
} // namespace lunthe::audio
