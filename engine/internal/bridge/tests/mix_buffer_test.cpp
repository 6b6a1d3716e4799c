/*
 * Tests how the capture rings are mixed into one stream: summing, clipping, trimming a backlog,
 * and the counters. The fixture builds a real section and a mixer over its four capture rings;
 * produce plays the outside writer by storing samples straight into the mapped bytes, and the
 * tests then read through the mixer.
 */
#include "internal/bridge/mix_buffer.h"
#include "internal/bridge/section.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{

using namespace lunthe::bridge;
using bridge_test::put;

// Joins three little-endian bytes and extends the sign: 0xFFFFFF is at least 0x800000, so
// 0x1000000 is subtracted, giving -1.
std::int32_t s24At (const std::uint8_t* p)
{
    const auto u = static_cast<std::uint32_t> (p[0] | p[1] << 8 | p[2] << 16);
    return u >= 0x800000 ? static_cast<std::int32_t> (u) - 0x1000000 : static_cast<std::int32_t> (u);
}

class Mixer : public testing::Test
{
protected:
    void SetUp() override { make (72000); } // 12000 frames in every ring

    void make (std::int64_t capacity)
    {
        section = bridge_test::makeSection (SectionName (1) + bridge_test::uniquePrefix ("Mix") + std::to_string (made++),
                                            bridge_test::stereo24(), capacity, capacity);
        ASSERT_NE (section, nullptr);
        ASSERT_TRUE (section->Capture()[3]->Usable());
        mix = NewMixBuffer (section->Capture(), 6);
    }

    // An outside producer appends frames whose every sample is `value` to capture ring i
    // (0 = out, 1..3 = writers), by the byte table.
    void produce (int ring, std::size_t frames, std::int32_t value)
    {
        const auto& l = section->Layout();
        const std::size_t hdr = ring == 0 ? 176 : l.writerHeader (ring - 1);
        const std::size_t data = ring == 0 ? l.outOff : l.writerData (ring - 1);
        const std::uint64_t cap = ring == 0 ? l.outCap : l.writerCapacity;
        auto* v = section->View();
        std::atomic_ref<std::uint64_t> writePos (*reinterpret_cast<std::uint64_t*> (v + hdr));
        std::uint64_t w = writePos.load();
        for (std::size_t i = 0; i < frames * 2; ++i, w += 3)
        {
            std::uint8_t sample[3];
            put (sample, 0, static_cast<std::uint32_t> (value), 3);
            // Wraps byte by byte because a writer ring need not hold whole samples: 36000 bytes
            // are rounded up to 36032, which is no multiple of 3.
            for (std::uint64_t b = 0; b < 3; ++b)
                v[data + (w + b) % cap] = sample[b];
        }
        // Published last, so that a reader never sees the new position before the samples it
        // covers.
        writePos.store (w);
    }

    int made = 0;
    std::shared_ptr<Section> section;
    std::shared_ptr<MixBuffer> mix;
};

TEST_F (Mixer, TargetIsLimitedToHalfTheSmallestRing)
{
    struct Case
    {
        std::int64_t capacity;
        int asked, target;
    };
    // 36000 bytes are 6000 frames, so 4800 is limited to 3000. The backlog there is 5250 frames:
    // above 4500, where a target of 3000 trims, but below the 7200 that an unlimited 4800 would
    // need.
    const Case cases[] = { { 72000, 4800, 4800 }, { 36000, 4800, 3000 }, { 72000, -5, 0 } };
    for (const auto& c : cases)
    {
        make (c.capacity);
        mix->SetTargetFrames (c.asked);
        // The target shows in what a trim keeps: a backlog far above it is cut down to it. Seven
        // eighths of the ring stay inside what a reader trusts (the ring less one publish piece).
        const auto backlog = c.capacity / 6 * 7 / 8;
        produce (0, static_cast<std::size_t> (backlog), 1);
        std::vector<std::uint8_t> one (6);
        mix->ReadSilence (one);
        if (c.target > 0)
            EXPECT_EQ (section->Out()->AvailableFrames(), c.target - 1) << c.capacity << " " << c.asked;
        else
            EXPECT_EQ (section->Out()->AvailableFrames(), backlog - 1) << "no target: no trim";
    }
}

TEST_F (Mixer, TrimsOnlyAboveOneAndAHalfTargets)
{
    mix->SetTargetFrames (4800);
    std::vector<std::uint8_t> block (6 * 10);
    produce (0, 7200, 1);
    mix->ReadSilence (block);
    EXPECT_EQ (section->Out()->AvailableFrames(), 7190) << "7200 waiting is not above 7200";
    // 7190 + 11 = 7201 frames, one above the limit of 1.5 * 4800.
    produce (0, 11, 1);
    mix->ReadSilence (block);
    EXPECT_EQ (section->Out()->AvailableFrames(), 4790) << "trimmed to 4800, then 10 read";
    EXPECT_EQ (section->Out()->Stats().dropped, 7201u - 4800u);
}

TEST_F (Mixer, SumsTheRingsAndClipsAt24Bits)
{
    struct Case
    {
        std::int32_t a, b, sum;
    };
    // The last row is the closest overflow: 0x400000 twice is 0x800000, one more than 24 bits can
    // hold.
    const Case cases[] = {
        { 0x7FFFFF, 0x7FFFFF, 0x7FFFFF },
        { -0x800000, -0x800000, -0x800000 },
        { 1000, -250, 750 },
        { 0x400000, 0x400000, 0x7FFFFF },
    };
    for (const auto& c : cases)
    {
        produce (0, 4, c.a);
        produce (2, 4, c.b);
        std::vector<std::uint8_t> block (6 * 4);
        EXPECT_EQ (mix->ReadSilence (block), 24u);
        for (std::size_t at = 0; at < block.size(); at += 3)
            ASSERT_EQ (s24At (block.data() + at), c.sum) << c.a << " + " << c.b;
    }
}

TEST_F (Mixer, ReturnsTheMostAnyRingDeliveredAndIgnoresWrites)
{
    produce (1, 2, 5);
    produce (3, 5, 7);
    std::vector<std::uint8_t> block (6 * 8, 0xAA);
    // The longest delivery counts, 5 frames of 6 bytes. Both rings sound in frame 0 (5 + 7 = 12),
    // only ring 3 in frame 3, and none in frame 6.
    EXPECT_EQ (mix->ReadSilence (block), 30u);
    EXPECT_EQ (s24At (block.data()), 12);
    EXPECT_EQ (s24At (block.data() + 6 * 3), 7);
    EXPECT_EQ (s24At (block.data() + 6 * 6), 0);

    std::vector<std::uint8_t> none (12);
    EXPECT_EQ (mix->ReadSilence (none), 0u);
    EXPECT_EQ (mix->Write (block), 0u);
    EXPECT_EQ (mix->Counters().written, 0u);
    // Bytes read are summed over the rings: (2 + 5) * 6 = 42.
    EXPECT_EQ (mix->Counters().read, 42u);
    // The first read asks each ring for 8 frames and finds 0, 2, 0 and 5; the second misses 2
    // frames in all four.
    EXPECT_EQ (mix->Stats().underruns, 8u + 6 + 8 + 3 + 4 * 2) << "summed over the rings";
}

TEST_F (Mixer, ResetDropsEveryRingsBacklog)
{
    produce (0, 10, 1);
    produce (1, 20, 1);
    // Available is the fullest ring's backlog, 20 * 6 = 120 bytes, not the sum of 180.
    EXPECT_EQ (mix->Stats().available, 120);
    mix->Reset();
    EXPECT_EQ (mix->Stats().available, 0);
}

} // namespace
