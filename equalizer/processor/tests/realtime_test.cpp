// The audio thread's rules, checked with every allocation and every mutex lock of this executable
// counted: operator new is replaced, and malloc, calloc, realloc and pthread_mutex_lock are wrapped
// at link time (the framework's audio buffers use malloc, its critical sections and std::mutex
// lock a pthread mutex), so a block that allocates or waits anywhere in our code or the framework
// shows. Try-locks are not counted: they never wait.

#include "AllocationCounter.h"
#include "tests/FakeCapture.h"
#include "SignalPathFixture.h"

#include <atomic>
#include <thread>

namespace
{
using dravik::test::allocations;
using dravik::test::CountAllocations;
using dravik::test::CountAllocationsAndLocks;
using dravik::test::locks;
} // namespace

using namespace dravik;

class RealTime : public test::ProcessorFixture
{
};

TEST_F (RealTime, TheCountersSeeAllocationsAndLocks)
{
    const auto allocationsBefore = allocations.load();
    const auto locksBefore = locks.load();
    {
        CountAllocationsAndLocks counting;
        juce::AudioBuffer<float> buffer (2, 1024);
        const auto owned = std::make_unique<int>();
        dravik::test::keepAllocation (owned.get());
        juce::CriticalSection section;
        const juce::ScopedLock lock (section);
        std::mutex mutex;
        const std::lock_guard guard (mutex);
    }
    EXPECT_GE (allocations.load() - allocationsBefore, 2);
    EXPECT_EQ (locks.load() - locksBefore, 2);
}

// Many blocks with twenty active bands and a capture source installed, on a thread of their own as
// a host's audio thread, with the host automating a band and the volume on that thread between
// blocks (glides, "L+R" links, FIR redesigns, in FIR mode new designs handed to the engines and
// crossfaded, and switches between the IIR and FIR paths): the blocks neither allocate nor lock,
// and the automation allocates nothing and posts nothing; the redesigns run on the message thread.
TEST_F (RealTime, NoAllocationOrLockOnTheAudioThread)
{
    enum class Mode { iir, fir, switching, bypass, hostBypass };

    for (const auto mode : { Mode::iir, Mode::fir, Mode::switching, Mode::bypass, Mode::hostBypass })
    {
        SCOPED_TRACE ((int) mode);
        DravikAudioProcessor p;

        for (int side = 1; side <= 2; ++side)
            for (int band = 0; band < numBands; ++band)
                setParameter (p, params::makeBandGainParameterId (band, side), side == 1 ? 3.0f : -3.0f);

        setParameter (p, "channelMode", mode == Mode::switching ? 0.0f : 1.0f);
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

        p.handleUpdateNowIfNeeded(); // what the set-up above asked for on the message thread
        auto* gain = p.getParameterTree().getParameter ("band3_gain_l");
        auto* volume = p.getParameterTree().getParameter ("volume");
        auto* firMode = p.getParameterTree().getParameter ("firMode");
        const auto allocationsBefore = allocations.load();
        const auto locksBefore = locks.load();
        auto postedFromTheAudioThread = false;

        for (int round = 0; round < 15; ++round)
        {
            std::thread audio ([&]
            {
                juce::AudioBuffer<float> block (2, 512);
                juce::MidiBuffer midi;

                {
                    const CountAllocations counting;
                    gain->setValueNotifyingHost (gain->convertTo0to1 ((float) (round % 7) - 3.0f));
                    volume->setValueNotifyingHost (volume->convertTo0to1 ((float) (round % 5)));

                    if (mode == Mode::switching)
                        firMode->setValueNotifyingHost (round % 2 == 0 ? 1.0f : 0.0f);
                }

                postedFromTheAudioThread = postedFromTheAudioThread || p.isUpdatePending();

                for (int i = 0; i < 200; ++i)
                {
                    const CountAllocationsAndLocks counting;

                    if (mode == Mode::hostBypass)
                        p.processBlockBypassed (block, midi);
                    else
                        p.processBlock (block, midi);
                }
            });
            audio.join();

            // The message thread's part: the redesign the automation asked for, made here at once;
            // in FIR mode the next round's blocks hand it to the engines.
            p.handleAsyncUpdate();
            if (firMode->getValue() > 0.5f)
            {
                EXPECT_TRUE (p.getFirEqualiser().isDesignCurrent());
            }
        }

        EXPECT_EQ (allocations.load() - allocationsBefore, 0);
        EXPECT_EQ (locks.load() - locksBefore, 0);
        EXPECT_FALSE (postedFromTheAudioThread);
        EXPECT_GT (source.calls.load(), mode == Mode::hostBypass ? -1 : 2999);
        p.setCaptureSource (nullptr);
    }
}
