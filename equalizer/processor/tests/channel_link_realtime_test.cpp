// In a plug-in host, automation of a left parameter can arrive on the audio thread, and the
// "L+R" link then writes the right twin there. Every operator new of this executable is counted
// on the thread that asks for it, so a link that builds an ID string on the way shows.

#include "AllocationCounter.h"
#include "tests/LifecycleFixture.h"

#include <thread>

namespace
{

using dravik::test::LifecycleFixture;

class LinkOnTheAudioThread : public LifecycleFixture
{
};

TEST_F (LinkOnTheAudioThread, TheCounterSeesANewString)
{
    const auto before = dravik::test::allocations.load();
    {
        const dravik::test::CountAllocations counting;
        const juce::String built = juce::String ("band3_gain") + "_r";
    }
    EXPECT_GT (dravik::test::allocations.load() - before, 0);
}

// Counted from the very first change, on a thread that is not the message thread: neither the
// link nor the FIR-dirty flag may allocate there (a posted redesign message would).
TEST_F (LinkOnTheAudioThread, MirroringAllocatesNothing)
{
    auto* left = processor.getParameterTree().getParameter ("band3_gain_l");
    auto* leftVolume = processor.getParameterTree().getParameter ("channelVolume_l");
    const auto before = dravik::test::allocations.load();

    std::thread audio ([&]
    {
        const dravik::test::CountAllocations counting;

        for (int i = 0; i < 200; ++i)
        {
            left->setValueNotifyingHost ((float) (i % 10) / 10.0f);
            leftVolume->setValueNotifyingHost ((float) (i % 7) / 7.0f);
        }
    });
    audio.join();

    EXPECT_EQ (dravik::test::allocations.load() - before, 0);
    EXPECT_FALSE (processor.isUpdatePending());
    EXPECT_FLOAT_EQ (get ("band3_gain_r"), get ("band3_gain_l"));
    EXPECT_FLOAT_EQ (get ("channelVolume_r"), get ("channelVolume_l"));
}

} // namespace
