// The ring protocol against a producer in another process that laps the reader while it
// copies. Every frame carries its own stream position in all of its bytes, so a delivered
// frame that is torn, stale or from the next lap shows.

#include "internal/bridge/ring.h"
#include "internal/bridge/ring_reader.h"
#include "internal/bridge/section.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace lunthe::bridge;

constexpr std::uint64_t frameBytes = 24; // three copies of the frame's index

void fillFrame (std::uint8_t* f, std::uint64_t index)
{
    for (std::uint64_t k = 0; k < frameBytes; k += 8)
        std::memcpy (f + k, &index, 8);
}

// True when every byte of the frame says it is frame `index`.
bool frameIs (const std::uint8_t* f, std::uint64_t index)
{
    std::uint8_t expected[frameBytes];
    fillFrame (expected, index);
    return std::memcmp (f, expected, frameBytes) == 0;
}

// Forks a producer that writes consecutive pattern frames into the ring, one publish piece of
// `framesPerWrite` at a time, as fast as it can, until it is killed.
pid_t startLappingProducer (const RingArea& ring, std::uint64_t framesPerWrite)
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    std::vector<std::uint8_t> block (framesPerWrite * frameBytes);
    for (std::uint64_t next = 0;; next += framesPerWrite)
    {
        for (std::uint64_t i = 0; i < framesPerWrite; ++i)
            fillFrame (block.data() + i * frameBytes, next + i);
        Produce (ring, block.data(), block.size());
    }
}

class LappedRing : public testing::Test
{
protected:
    void SetUp() override
    {
        section = bridge_test::makeSection (SectionName (1) + bridge_test::uniquePrefix ("Lap"),
                                            { 48000, 6, 4, frameBytes, "lap", false }, 4800, 4800);
        ASSERT_NE (section, nullptr);
        const auto& l = section->Layout();
        out = { section->View(), offsets::outRingHeader, l.outOff, l.outCap, frameBytes };
    }

    void TearDown() override
    {
        if (producer > 0)
        {
            ::kill (producer, SIGKILL);
            ::waitpid (producer, nullptr, 0);
        }
    }

    std::shared_ptr<Section> section;
    RingArea out;
    pid_t producer = -1;
};

// The old reader skipped what was overwritten before its copy and then trusted the copy; a
// producer lapping it meanwhile overwrote bytes it delivered. The same lapping producer is
// first shown to break a copy without the re-check, then the engine's ring is read under it.
TEST_F (LappedRing, WriterLappingTheReaderDuringItsCopyNeverDeliversTornFrames)
{
    producer = startLappingProducer (out, 1);
    ASSERT_GT (producer, 0);
    while (out.loadWritePos() < 4 * out.capacity)
        std::this_thread::yield();

    // Without the re-check: skip to one capacity behind, copy, deliver.
    std::vector<std::uint8_t> got (out.capacity);
    std::uint64_t naiveBad = 0;
    // On a busy machine the two processes may share a core for a while: copy until a lap shows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    for (int round = 0; naiveBad == 0 || round < 2000; ++round)
    {
        if (std::chrono::steady_clock::now() > deadline)
            break;
        const auto w = out.loadWritePos();
        const auto c = (w - out.capacity) / frameBytes * frameBytes;
        CopyOut (out, c, got.data(), got.size());
        for (std::uint64_t i = 0; i < got.size() / frameBytes; ++i)
            naiveBad += frameIs (got.data() + i * frameBytes, c / frameBytes + i) ? 0 : 1;
    }
    EXPECT_GT (naiveBad, 0u) << "the producer never lapped a copy: the test shows nothing";

    // The engine's consumer ring, read far behind the producer so that every read is lapped.
    const auto& ring = section->Out();
    std::uint64_t delivered = 0, dropped = 0;
    for (int round = 0; round < 2000; ++round)
    {
        const auto n = ring->ReadSilence (got);
        ASSERT_EQ (n % frameBytes, 0u);
        const auto after = bridge_test::le64 (section->View(), offsets::outRingHeader + 8);
        const auto first = (after - n) / frameBytes; // the delivered frames end at readPos
        for (std::uint64_t i = 0; i < n / frameBytes; ++i)
            ASSERT_TRUE (frameIs (got.data() + i * frameBytes, first + i)) << "round " << round << " frame " << i;
        delivered += n / frameBytes;
        // Fall behind again: the producer runs on while nothing is read.
        const auto w = out.loadWritePos();
        while (out.loadWritePos() < w + out.capacity / 2)
            std::this_thread::yield();
    }
    dropped = ring->Stats().dropped;
    EXPECT_GT (delivered, 0u);
    EXPECT_GT (dropped, 0u);
    std::printf ("naive copies broken: %llu frames; checked reads delivered %llu, dropped %llu\n",
                 static_cast<unsigned long long> (naiveBad), static_cast<unsigned long long> (delivered),
                 static_cast<unsigned long long> (dropped));
}

// The re-check itself, on a copy the producer laps by a known amount.
TEST (RingProtocol, CopyFramesCheckedKeepsOnlyFramesStillSafeAfterTheCopy)
{
    std::vector<std::uint8_t> view (640 + 960, 0);
    RingArea ring { view.data(), 128, 640, 960, 24 }; // 40 frames, publish piece 2 frames
    ASSERT_EQ (PublishChunkBytes (960, 24), 48u);
    ASSERT_EQ (SafeWindowBytes (960, 24), 912u);
    std::vector<std::uint8_t> frame (24);
    for (std::uint64_t i = 0; i < 100; ++i)
    {
        fillFrame (frame.data(), i);
        Produce (ring, frame.data(), frame.size());
    }
    EXPECT_EQ (ring.loadWritePos(), 2400u);
    // 38 frames behind: the whole safe window, nothing to skip.
    EXPECT_EQ (OverrunBytes (ring, 2400, 2400 - 912), 0u);
    EXPECT_EQ (OverrunBytes (ring, 2400, 2400 - 960), 48u);
    EXPECT_EQ (OverrunBytes (ring, 2400, 2401), 0u) << "a reader ahead of the producer skips nothing";

    struct Case
    {
        std::uint64_t cursorFrame, frames, writeFrameAfter, delivered;
    };
    const Case cases[] = {
        { 62, 38, 100, 38 }, // producer idle: all delivered
        { 62, 38, 105, 33 }, // lapped by 5 frames during the copy: the oldest 5 dropped
        { 62, 38, 200, 0 },  // lapped by more than the copy
        { 62, 38, 90, 28 },  // the producer restarted behind: frames beyond it are stale
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "write position after the copy: frame " << c.writeFrameAfter);
        ring.writePos().store (2400);
        std::vector<std::uint8_t> dst (c.frames * 24);
        // Simulate the lap by publishing the later position before the re-check: the copy
        // reads the bytes as they are, the re-check sees the position as it is after it.
        CopyOut (ring, c.cursorFrame * 24, dst.data(), dst.size());
        ring.writePos().store (c.writeFrameAfter * 24);
        const auto r = CopyFramesChecked (ring, c.cursorFrame * 24, dst.data(), c.frames);
        EXPECT_EQ (r.delivered, c.delivered);
        EXPECT_EQ (r.delivered + r.torn, c.frames);
        if (c.writeFrameAfter >= 100)
        {
            for (std::uint64_t i = 0; i < r.delivered; ++i)
                EXPECT_TRUE (frameIs (dst.data() + i * 24, c.cursorFrame + r.torn + i)) << "frame " << i;
        }
    }
}

} // namespace
