#include "internal/bridge/ring.h"
#include "internal/bridge/section.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace
{

using namespace lunthe::bridge;
using bridge_test::le32;
using bridge_test::le64;
using bridge_test::put;

constexpr std::size_t inHdr = 128, outHdr = 176, slots = 224;

// The byte every test writes at stream position p, so a reader can tell where a byte came from.
std::uint8_t patternAt (std::uint64_t p) { return static_cast<std::uint8_t> (p % 251 + (p / 251) % 3); }

std::vector<std::uint8_t> pattern (std::uint64_t from, std::size_t n)
{
    std::vector<std::uint8_t> v (n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = patternAt (from + i);
    return v;
}

// Shared fields as another process touches them: atomically, at their byte offsets.
std::atomic_ref<std::uint64_t> u64At (std::uint8_t* view, std::size_t off)
{
    return std::atomic_ref<std::uint64_t> (*reinterpret_cast<std::uint64_t*> (view + off));
}

class BridgeRing : public testing::Test
{
protected:
    void make (std::int64_t capacity, Config cfg = bridge_test::stereo24())
    {
        section = bridge_test::makeSection (SectionName (1) + bridge_test::uniquePrefix ("Ring") + std::to_string (made++), cfg,
                                            capacity, capacity);
        ASSERT_NE (section, nullptr);
        view = section->View();
        cap = section->Layout().inCap;
    }

    // A producer in another process writing the out ring: data first, then writePos.
    void produceOut (std::uint64_t from, std::size_t n)
    {
        const auto outOff = section->Layout().outOff;
        for (std::size_t i = 0; i < n; ++i)
            view[outOff + (from + i) % cap] = patternAt (from + i);
        u64At (view, outHdr).store (from + n);
    }

    int made = 0;
    std::shared_ptr<Section> section;
    std::uint8_t* view = nullptr;
    std::uint64_t cap = 0;
};

TEST_F (BridgeRing, WriterLapsASlowReaderWhoSkipsToTheOldestIntactFrame)
{
    make (600);
    // A reader holds slot 0 at cursor 0 and does not read while the writer goes 2.5 rounds.
    put (view, slots, 1234, 4);
    put (view, slots + 4, 1, 4);
    const auto data = pattern (0, 1500);
    for (std::size_t at = 0; at < data.size(); at += 60)
        ASSERT_EQ (section->In()->Write (std::span (data).subspan (at, 60)), 60u) << "the writer never waits";
    EXPECT_EQ (le64 (view, inHdr), 1500u);
    EXPECT_EQ (le64 (view, inHdr + 8), 0u) << "the producer never stores readPos";
    EXPECT_EQ (le32 (view, slots), 1234u);
    EXPECT_EQ (le64 (view, slots + 8), 0u) << "the engine leaves the reader slots alone";

    // The reader, by the byte table: more than one capacity behind, skip whole frames, then
    // what remains is exactly the newest capacity.
    std::uint64_t cursor = le64 (view, slots + 8);
    const std::uint64_t w = le64 (view, inHdr);
    if (w - cursor > cap)
        cursor += (w - cursor - cap) / 6 * 6;
    EXPECT_EQ (cursor, 900u);
    for (std::uint64_t p = cursor; p < w; ++p)
        ASSERT_EQ (view[640 + p % cap], patternAt (p)) << "position " << p;
}

// The consumer trusts one capacity less the piece a producer may be copying unpublished (a
// sixteenth of the ring in whole frames: 36 bytes of 600 here), never a byte being overwritten.
TEST_F (BridgeRing, ConsumerSkipsWhatTheProducerOverwrote)
{
    make (600);
    const auto& out = section->Out();
    produceOut (0, 1500); // 2.5 capacities while the engine read nothing
    std::vector<std::uint8_t> got (600);
    EXPECT_EQ (out->ReadSilence (got), 564u);
    EXPECT_EQ (std::vector (got.begin(), got.begin() + 564), pattern (936, 564));
    EXPECT_EQ (out->Stats().dropped, 156u);
    EXPECT_EQ (le32 (view, outHdr + 36), 156u);
    EXPECT_EQ (le64 (view, outHdr + 8), 1500u);
}

// Overrun by a part of a frame: rounding the skip down would hand out a frame whose first
// bytes the producer had already overwritten.
TEST_F (BridgeRing, PartialFrameOverrunNeverDeliversOverwrittenBytes)
{
    make (600);
    produceOut (0, 1503);
    std::vector<std::uint8_t> got (600);
    const auto n = section->Out()->ReadSilence (got);
    EXPECT_EQ (n, 558u);
    EXPECT_EQ (std::vector (got.begin(), got.begin() + 558), pattern (942, 558));
    EXPECT_EQ (le32 (view, outHdr + 36), 157u);
}

TEST_F (BridgeRing, PositionsKeepTheirMeaningAcrossTheWrapAt2To64)
{
    // 512 divides 2^64, so the byte positions stay one-to-one with the ring across the wrap.
    make (512, { 48000, 2, 2, 4, "16-bit", false });
    constexpr std::uint64_t start = ~std::uint64_t { 0 } - 9; // 2^64 - 10
    u64At (view, inHdr).store (start);
    const auto data = pattern (7, 32);
    ASSERT_EQ (section->In()->Write (data), 32u);
    EXPECT_EQ (le64 (view, inHdr), 22u);
    for (std::uint64_t i = 0; i < 32; ++i)
        EXPECT_EQ (view[640 + (start + i) % cap], data[i]) << "byte " << i << " lies at its own position";

    // The consumer side reads straight across the wrap, without a skip or a reset.
    u64At (view, outHdr).store (start);
    u64At (view, outHdr + 8).store (start);
    const auto outOff = section->Layout().outOff;
    for (std::uint64_t i = 0; i < 32; ++i)
        view[outOff + (start + i) % cap] = data[i];
    u64At (view, outHdr).store (start + 32);
    EXPECT_EQ (section->Out()->AvailableFrames(), 8);
    EXPECT_EQ (section->Out()->Stats().available, 32);
    std::vector<std::uint8_t> got (32);
    EXPECT_EQ (section->Out()->ReadSilence (got), 32u);
    EXPECT_EQ (got, data);
    EXPECT_EQ (le64 (view, outHdr + 8), 22u);
    EXPECT_EQ (section->Out()->Stats().dropped, 0u);
}

// With a capacity that does not divide 2^64, position 0 does not follow the last position at
// the next offset: the bytes after the wrap still go where a reader looks for them.
TEST_F (BridgeRing, BytesAfterTheWrapLieWhereReadersLookForThem)
{
    make (600);
    u64At (view, inHdr).store (~std::uint64_t { 0 } - 9);
    const auto data = pattern (7, 30);
    ASSERT_EQ (section->In()->Write (data), 30u);
    EXPECT_EQ (le64 (view, inHdr), 20u);
    for (std::uint64_t p = 0; p < 20; ++p)
        EXPECT_EQ (view[640 + p], data[10 + p]) << "position " << p;
}

TEST_F (BridgeRing, WriteLongerThanTheRingKeepsTheNewestBytesInsideTheRing)
{
    make (100); // in ring of 102 bytes, then padding up to 768
    const std::vector<std::uint8_t> before (view, view + section->Layout().total);
    const auto data = pattern (0, 1000);
    EXPECT_EQ (section->In()->Write (data), 1000u);
    EXPECT_EQ (le64 (view, inHdr), 1000u) << "the full advance is published";
    for (std::uint64_t p = 1000 - cap; p < 1000; ++p)
        EXPECT_EQ (view[640 + p % cap], patternAt (p)) << "position " << p;
    for (std::size_t i = 0; i < before.size(); ++i)
    {
        const bool inData = i >= 640 && i < 640 + cap;
        const bool writePos = i >= inHdr && i < inHdr + 8;
        if (! inData && ! writePos)
        {
            ASSERT_EQ (view[i], before[i]) << "byte " << i << " outside the ring changed";
        }
    }
}

TEST_F (BridgeRing, EightReaderSlotsReadWhileTheWriterNeverWaits)
{
    make (1 << 20);
    constexpr std::uint64_t total = 600000; // below one capacity: no reader is lapped
    std::atomic<bool> writerDone { false };
    std::vector<std::thread> readers;
    std::atomic<int> mismatches { 0 };
    for (int i = 0; i < 8; ++i)
    {
        const std::size_t slot = slots + 24 * static_cast<std::size_t> (i);
        put (view, slot + 8, 0, 8);
        put (view, slot, 1000 + static_cast<std::uint64_t> (i), 4);
        put (view, slot + 4, 1, 4);
        if (i == 7)
            continue; // stalled: never reads
        readers.emplace_back ([&, slot] {
            std::uint64_t cursor = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
            while (cursor < total && std::chrono::steady_clock::now() < deadline)
            {
                const std::uint64_t w = u64At (view, inHdr).load();
                for (; cursor < w; ++cursor)
                    if (view[640 + cursor % cap] != patternAt (cursor))
                        ++mismatches;
                u64At (view, slot + 8).store (cursor);
                std::this_thread::yield();
            }
        });
    }
    std::thread writer ([&] {
        for (std::uint64_t at = 0; at < total; at += 600)
            section->In()->Write (pattern (at, 600));
        writerDone = true;
    });
    writer.join();
    for (auto& r : readers)
        r.join();

    EXPECT_TRUE (writerDone);
    EXPECT_EQ (mismatches.load(), 0) << "a reader saw a position before its data";
    for (int i = 0; i < 8; ++i)
    {
        const std::size_t slot = slots + 24 * static_cast<std::size_t> (i);
        EXPECT_EQ (le32 (view, slot), 1000u + static_cast<std::uint32_t> (i));
        EXPECT_EQ (le32 (view, slot + 4), 1u);
        EXPECT_EQ (le64 (view, slot + 8), i == 7 ? 0u : total);
    }
    EXPECT_EQ (le64 (view, inHdr + 8), 0u) << "readPos belongs to the readers";
}

TEST_F (BridgeRing, ShortReadsZeroFillAndCountWholeUnderrunFrames)
{
    make (600);
    const auto& out = section->Out();
    produceOut (0, 18); // 3 frames
    std::vector<std::uint8_t> got (30, 0xAA);
    EXPECT_EQ (out->ReadSilence (got), 18u);
    EXPECT_EQ (std::vector (got.begin(), got.begin() + 18), pattern (0, 18));
    EXPECT_TRUE (std::all_of (got.begin() + 18, got.end(), [] (auto b) { return b == 0; }));
    EXPECT_EQ (out->Stats().underruns, 2u);
    EXPECT_EQ (le32 (view, outHdr + 40), 2u);

    // Not a whole number of frames: served in whole frames, the 2 spare bytes are no frame.
    produceOut (18, 60);
    std::vector<std::uint8_t> odd (20, 0xAA);
    EXPECT_EQ (out->ReadSilence (odd), 18u);
    EXPECT_EQ (odd[18], 0);
    EXPECT_EQ (odd[19], 0);
    EXPECT_EQ (le32 (view, outHdr + 40), 2u);
    EXPECT_EQ (out->Counters().read, 36u);
}

TEST_F (BridgeRing, ReadPositionAheadOfTheWriterSnapsBack)
{
    make (600);
    u64At (view, outHdr).store (60);
    u64At (view, outHdr + 8).store (600); // a producer restarted behind the consumer
    std::vector<std::uint8_t> got (12);
    EXPECT_EQ (section->Out()->ReadSilence (got), 0u);
    EXPECT_EQ (le64 (view, outHdr + 8), 60u);
    EXPECT_EQ (section->Out()->AvailableFrames(), 0);
}

TEST_F (BridgeRing, TrimResetAndStatsOnTheConsumerSide)
{
    make (600);
    const auto& out = section->Out();
    produceOut (0, 60); // 10 frames
    EXPECT_EQ (out->AvailableFrames(), 10);
    EXPECT_EQ (out->TrimTo (20), 0);
    EXPECT_EQ (out->TrimTo (4), 6);
    EXPECT_EQ (le64 (view, outHdr + 8), 36u);
    EXPECT_EQ (le32 (view, outHdr + 36), 6u);
    EXPECT_EQ (out->TrimTo (-3), 4);
    EXPECT_EQ (out->Stats().dropped, 10u);

    produceOut (60, 1200); // more than a capacity waiting
    EXPECT_EQ (out->AvailableFrames(), 100);
    EXPECT_EQ (out->Stats().available, 600);
    out->Reset();
    EXPECT_EQ (le64 (view, outHdr + 8), 1260u);
    EXPECT_EQ (out->Stats().available, 0);

    // The in ring's readPos is the equalizer's: the engine's Reset leaves it.
    section->In()->Write (pattern (0, 60));
    section->In()->Reset();
    EXPECT_EQ (le64 (view, inHdr + 8), 0u);
    EXPECT_EQ (section->In()->Stats().available, 60);
    EXPECT_EQ (section->In()->Capacity(), 600);
}

// Levels against the definition: a constant 24-bit sample v has RMS |v| / 2^23.
TEST_F (BridgeRing, LevelsAreMeasuredOnlyFor24BitStereo)
{
    make (600);
    std::vector<std::uint8_t> quarter (60);
    for (std::size_t i = 0; i < quarter.size(); i += 3)
        put (quarter.data(), i, 0x200000, 3); // 0.25 of full scale
    section->In()->Write (quarter);
    auto levels = section->In()->LevelReport();
    EXPECT_NEAR (levels.inRMS, 0.25, 1e-12);
    EXPECT_EQ (levels.outRMS, 0);
    levels = section->In()->LevelReport();
    EXPECT_EQ (levels.inRMS, 0);
    EXPECT_EQ (section->In()->TakePeak(), 0x200000);

    const auto outOff = section->Layout().outOff;
    for (std::size_t i = 0; i < 60; i += 3)
        put (view, outOff + i, 0xC00000, 3); // -0.5
    u64At (view, outHdr).store (60);
    std::vector<std::uint8_t> got (120); // half of it zero fill, which is not counted
    section->Out()->ReadSilence (got);
    EXPECT_NEAR (section->Out()->LevelReport().outRMS, 0.5, 1e-12);

    const Config formats[] = { { 48000, 2, 2, 4, "16-bit", false }, { 48000, 1, 3, 3, "mono", false } };
    for (const auto& cfg : formats)
    {
        make (600, cfg);
        section->In()->Write (quarter);
        EXPECT_EQ (section->In()->LevelReport().inRMS, 0) << cfg.Name;
        EXPECT_EQ (section->In()->Counters().written, 60u);
    }
}

TEST_F (BridgeRing, EachSideOnlyStoresItsOwnPositions)
{
    make (600);
    std::vector<std::uint8_t> got (12);
    u64At (view, inHdr).store (60);
    EXPECT_EQ (section->In()->ReadSilence (got), 0u);
    EXPECT_EQ (section->In()->TrimTo (0), 0);
    EXPECT_EQ (le64 (view, inHdr + 8), 0u);
    EXPECT_EQ (section->Out()->Write (pattern (0, 12)), 0u);
    EXPECT_EQ (le64 (view, outHdr), 0u);
}

TEST_F (BridgeRing, CloseWaitsForRingOperationsInProgress)
{
    make (600);
    auto in = section->In();
    std::atomic<bool> stop { false };
    std::atomic<std::uint64_t> writes { 0 };
    std::thread writer ([&] {
        const auto data = pattern (0, 60);
        while (! stop)
            if (in->Write (data) > 0)
                ++writes;
    });
    while (writes < 100)
        std::this_thread::yield();
    EXPECT_TRUE (section->Close().ok());
    const auto after = in->Counters().written;
    EXPECT_GE (after, 6000u) << "bookkeeping survives Close";
    std::this_thread::sleep_for (std::chrono::milliseconds (5));
    stop = true;
    writer.join();
    EXPECT_EQ (in->Counters().written, after) << "no write succeeds once the section is closed";
}

} // namespace
