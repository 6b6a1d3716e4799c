// The audio thread's rules, checked with every allocation of this executable counted: operator
// new is replaced, and malloc, calloc and realloc are wrapped at link time (the framework's audio
// buffers use malloc), so a block that allocates anywhere in our code or the framework shows.

#include "FakeCapture.h"
#include "SignalPathFixture.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
thread_local bool countingOnThisThread = false;
std::atomic<long> allocations { 0 };

void noteAllocation() noexcept
{
    if (countingOnThisThread)
        allocations.fetch_add (1);
}

void* allocate (std::size_t size)
{
    noteAllocation();

    if (auto* p = std::malloc (size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    noteAllocation();
    const auto align = std::max ((std::size_t) alignment, sizeof (void*));

    if (auto* p = std::aligned_alloc (align, (size + align - 1) / align * align))
        return p;

    throw std::bad_alloc();
}

// Counts the allocations made on this thread while it lives.
struct CountAllocations
{
    CountAllocations() { countingOnThisThread = true; }
    ~CountAllocations() { countingOnThisThread = false; }
};
} // namespace

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, std::align_val_t alignment) { return allocateAligned (size, alignment); }
void* operator new[] (std::size_t size, std::align_val_t alignment) { return allocateAligned (size, alignment); }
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

void* __wrap_malloc (std::size_t size)
{
    noteAllocation();
    return __real_malloc (size);
}

void* __wrap_calloc (std::size_t count, std::size_t size)
{
    noteAllocation();
    return __real_calloc (count, size);
}

void* __wrap_realloc (void* p, std::size_t size)
{
    noteAllocation();
    return __real_realloc (p, size);
}
}

using namespace dravik;

class RealTime : public test::ProcessorFixture
{
};

TEST_F (RealTime, TheCounterSeesAllocations)
{
    const auto before = allocations.load();
    {
        CountAllocations counting;
        juce::AudioBuffer<float> buffer (2, 1024);
        std::make_unique<int>();
    }
    EXPECT_GE (allocations.load() - before, 2);
}

// Many blocks with twenty active bands, parameter changes in between (glides, and in FIR mode new
// designs handed to the engines and crossfaded) and a capture source installed: no allocation.
TEST_F (RealTime, NoAllocationOnTheAudioThread)
{
    enum class Mode { iir, fir, bypass, hostBypass };

    for (const auto mode : { Mode::iir, Mode::fir, Mode::bypass, Mode::hostBypass })
    {
        SCOPED_TRACE ((int) mode);
        DravikAudioProcessor p;

        for (int side = 1; side <= 2; ++side)
            for (int band = 0; band < numBands; ++band)
                setParameter (p, params::makeBandGainParameterId (band, side), side == 1 ? 3.0f : -3.0f);

        setParameter (p, "channelMode", 1.0f);
        setParameter (p, "firMode", mode == Mode::fir ? 1.0f : 0.0f);
        setParameter (p, "bypass", mode == Mode::bypass ? 1.0f : 0.0f);
        p.setMasterVolumeOnBypass (true);
        p.prepareToPlay (48000.0, 512);

        if (mode == Mode::fir)
        {
            ASSERT_TRUE (waitForFirDesign (p));
        }

        test::FakeCaptureSource source (2, 0.1f);
        p.setCaptureSource (&source);

        juce::AudioBuffer<float> block (2, 512);
        juce::MidiBuffer midi;
        const auto before = allocations.load();

        for (int i = 0; i < 3000; ++i)
        {
            if (i % 200 == 0)
            {
                setParameter (p, "band3_gain_l", (float) (i % 7) - 3.0f);
                setParameter (p, "volume", (float) (i % 5));
                p.handleUpdateNowIfNeeded();
            }

            if (i % 200 == 1 && mode == Mode::fir)
                std::this_thread::sleep_for (std::chrono::milliseconds (20)); // the loader builds the new state

            const CountAllocations counting;

            if (mode == Mode::hostBypass)
                p.processBlockBypassed (block, midi);
            else
                p.processBlock (block, midi);
        }

        EXPECT_EQ (allocations.load() - before, 0);
        EXPECT_GT (source.calls.load(), mode == Mode::hostBypass ? -1 : 2999);
        p.setCaptureSource (nullptr);
    }
}
