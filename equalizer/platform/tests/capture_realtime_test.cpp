// The audio thread's path (fillBlock and the bridge reader's read) over many blocks with every
// allocation and every mutex lock of this executable counted on the calling thread: operator
// new in all its forms is replaced, malloc, calloc, realloc and pthread_mutex_lock are wrapped
// at link time. The blocks cover pass-through with drift corrections, resampling, underruns,
// skips and backlog trims.

#include "CaptureSim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <pthread.h>

namespace
{
thread_local bool counting = false;
std::atomic<long> allocations { 0 }, locks { 0 };

void* allocate (std::size_t size)
{
    if (counting)
        allocations.fetch_add (1);
    if (auto* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    if (counting)
        allocations.fetch_add (1);
    const auto align = std::max (static_cast<std::size_t> (alignment), sizeof (void*));
    if (auto* p = std::aligned_alloc (align, (size + align - 1) / align * align))
        return p;
    throw std::bad_alloc();
}

struct Count
{
    Count() { counting = true; }
    ~Count() { counting = false; }
};
} // namespace

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return std::malloc (size == 0 ? 1 : size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return std::malloc (size == 0 ? 1 : size); }
void* operator new (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

extern "C"
{
void* __real_malloc (std::size_t);
void* __real_calloc (std::size_t, std::size_t);
void* __real_realloc (void*, std::size_t);
int __real_pthread_mutex_lock (pthread_mutex_t*);

void* __wrap_malloc (std::size_t size)
{
    if (counting)
        allocations.fetch_add (1);
    return __real_malloc (size);
}
void* __wrap_calloc (std::size_t n, std::size_t size)
{
    if (counting)
        allocations.fetch_add (1);
    return __real_calloc (n, size);
}
void* __wrap_realloc (void* p, std::size_t size)
{
    if (counting)
        allocations.fetch_add (1);
    return __real_realloc (p, size);
}
int __wrap_pthread_mutex_lock (pthread_mutex_t* m)
{
    if (counting)
        locks.fetch_add (1);
    return __real_pthread_mutex_lock (m);
}
}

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
        std::free (p);
        delete[] new int[4];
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
};

class AudioThreadPath : public testing::TestWithParam<Road>
{
};

TEST_P (AudioThreadPath, FillBlockAndReadNeitherAllocateNorLock)
{
    const auto r = GetParam();
    CaptureSim sim (r.from, r.to, 512, r.ppm);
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
}

INSTANTIATE_TEST_SUITE_P (Modes, AudioThreadPath,
                          testing::Values (Road { 48000, 48000, 500 }, Road { 44100, 48000, -300 }),
                          [] (const auto& p) { return p.param.from == p.param.to ? "PassThrough" : "Resampling"; });

} // namespace
