// The audio thread's path (fillBlock and the bridge reader's read) over many blocks with every
// allocation and every mutex lock of this executable counted on the calling thread: operator
// new in all its forms is replaced, malloc, calloc, realloc and pthread_mutex_lock are wrapped
// at link time. The blocks cover pass-through with drift corrections, resampling, underruns,
// skips and backlog trims.

#include "AllocationCounter.h"
#include "CaptureSim.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{
using dravik::test::allocations;
using dravik::test::locks;
using Count = dravik::test::CountAllocationsAndLocks;
} // namespace

namespace
{

using namespace dravik::test;

TEST (CaptureRealtime, CountersSeeAnAllocationAndALock)
{
    allocations = 0;
    locks = 0;
    {
        Count c;
        auto* p = std::malloc (16);
        keepAllocation (p);
        std::free (p);
        auto* q = new int[4];
        keepAllocation (q);
        delete[] q;
        std::mutex m;
        m.lock();
        m.unlock();
    }
    EXPECT_EQ (allocations.load(), 2);
    EXPECT_EQ (locks.load(), 1);
}

struct Road
{
    double from, to;
    double ppm;
    bool dump = false; // the diagnostic dump on
};

class AudioThreadPath : public testing::TestWithParam<Road>
{
};

TEST_P (AudioThreadPath, FillBlockAndReadNeitherAllocateNorLock)
{
    const auto r = GetParam();
    juce::TemporaryFile temporary;
    if (r.dump)
    {
        ASSERT_TRUE (temporary.getFile().createDirectory());
        ::setenv ("TMPDIR", temporary.getFile().getFullPathName().toRawUTF8(), 1);
        ::setenv ("DRAVIK_DUMP_WAV", "1", 1);
    }
    CaptureSim sim (r.from, r.to, 512, r.ppm);
    ::unsetenv ("DRAVIK_DUMP_WAV");
    ::unsetenv ("TMPDIR");
    ASSERT_TRUE (sim.started);
    const auto tone = [] (std::uint64_t i, std::uint32_t k) { return static_cast<std::int32_t> ((i * 977 + k * 5) % 4000000); };
    allocations = 0;
    locks = 0;
    auto counted = [&] (double seconds)
    {
        const auto blocks = static_cast<std::uint64_t> (seconds * sim.targetRate / sim.block);
        for (std::uint64_t k = 0; k < blocks; ++k, ++sim.blockIndex)
        {
            const double t = static_cast<double> (sim.blockIndex) * sim.block / sim.targetRate;
            sim.setClock (t);
            sim.produceUntil (t, tone); // the producer's lock is the engine's, not the audio thread's
            Count c;
            sim.source.fillBlock (sim.buffer);
        }
    };
    counted (60.0); // priming, drift corrections
    // An underrun: the producer stalls for 100 ms, then catches up in one go (a long gap, a
    // catch-up, a fade), then a burst far above the target (a skip and a backlog trim).
    sim.producerRate = 0;
    counted (0.1);
    sim.producerRate = r.from * (1 + r.ppm * 1e-6);
    counted (1.0);
    sim.section.write (static_cast<std::uint64_t> (r.from / 10), tone);
    counted (1.0);
    std::vector<float> direct (4096 * 2);
    for (int i = 0; i < 1000; ++i)
    {
        sim.section.write (600, tone);
        Count c;
        sim.reader.read (direct.data(), 300 + i % 700);
    }
    EXPECT_EQ (allocations.load(), 0);
    EXPECT_EQ (locks.load(), 0);
    EXPECT_GT (sim.reader.getUnderrunFrames(), 0u) << "the underrun path ran";
    EXPECT_GT (sim.section.u32 (inDropped) + sim.source.getTotalSkippedFrames(), 0u) << "the skip paths ran";
    if (r.dump)
    {
        sim.source.stop();
        const auto file = temporary.getFile().getChildFile ("Dravik").getChildFile ("ingest.wav");
        EXPECT_GT (file.getSize(), 44) << "the dump wrote samples: " << file.getFullPathName();
        (void) temporary.getFile().deleteRecursively();
    }
}

INSTANTIATE_TEST_SUITE_P (Modes, AudioThreadPath,
                          testing::Values (Road { 48000, 48000, 500 }, Road { 44100, 48000, -300 }, Road { 44100, 48000, -300, true }),
                          [] (const auto& p)
                          {
                              return std::string (p.param.from == p.param.to ? "PassThrough" : "Resampling")
                                   + (p.param.dump ? "WithTheDump" : "");
                          });

} // namespace
