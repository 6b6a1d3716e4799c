// "L+R" linking: a left band parameter or the left channel volume carries its value to the right
// twin in the same call, on the thread that changed it.

#include "tests/LifecycleFixture.h"

#include <thread>

using namespace dravik;

namespace
{

class ChannelLink : public test::LifecycleFixture
{
protected:
    struct Linked
    {
        juce::String left, right;
        float value; // away from both sides' defaults
    };

    static std::vector<Linked> linkedParameters()
    {
        std::vector<Linked> all;

        for (int band = 0; band < numBands; ++band)
        {
            const auto n = juce::String (band + 1);
            for (const auto& [field, value] : { std::pair { "type", 3.0f }, { "freq", 333.0f }, { "gain", 7.0f }, { "q", 4.0f }, { "bypass", 1.0f } })
                all.push_back ({ "band" + n + "_" + field + "_l", "band" + n + "_" + field + "_r", value });
        }

        all.push_back ({ "channelVolume_l", "channelVolume_r", -5.0f });
        return all;
    }
};

// All 51 linked parameters in each mode: only "L+R" links them.
TEST_F (ChannelLink, LeftChangesReachTheRightTwinOnlyInLPlusR)
{
    const auto linked = linkedParameters();
    ASSERT_EQ (linked.size(), 51u);

    for (const auto mode : { 0.0f, 1.0f, 2.0f })
    {
        SCOPED_TRACE (mode);
        DravikAudioProcessor p;
        set (p, "channelMode", mode);

        for (const auto& [left, right, value] : linked)
        {
            const auto rightBefore = get (p, right);
            set (p, left, value);
            EXPECT_FLOAT_EQ (get (p, left), value) << left;
            EXPECT_FLOAT_EQ (get (p, right), mode == 0.0f ? value : rightBefore) << right;
        }
    }
}

TEST_F (ChannelLink, RightChangesNeverReachTheLeft)
{
    set ("band3_gain_r", 5.0f);
    set ("channelVolume_r", 4.0f);
    set ("volume", 3.0f);

    EXPECT_FLOAT_EQ (get ("band3_gain_l"), 0.0f);
    EXPECT_FLOAT_EQ (get ("channelVolume_l"), 0.0f);
    EXPECT_FLOAT_EQ (get ("band3_gain_r"), 5.0f);
}

// Switching to "L+R" copies nothing: the right side keeps its values until each left one changes,
// and meanwhile the left side serves both channels.
TEST_F (ChannelLink, SwitchingToLPlusRCopiesNothing)
{
    set ("channelMode", 1.0f);
    set ("band3_gain_l", 4.0f);
    set ("channelVolume_l", -3.0f);
    set ("channelVolume_r", 2.0f);
    set ("channelMode", 0.0f);

    EXPECT_FLOAT_EQ (get ("band3_gain_r"), 0.0f);
    EXPECT_FLOAT_EQ (get ("channelVolume_r"), 2.0f);
    EXPECT_EQ (processor.getRightChainSource(), 1);
    EXPECT_EQ (processor.getEffectiveChannelVolumes(), std::make_pair (-3.0f, -3.0f));

    set ("band3_gain_l", -1.0f);
    EXPECT_FLOAT_EQ (get ("band3_gain_r"), -1.0f);
}

// A host automates from threads of its own; the twin is written before the left write returns,
// and the right parameter's listeners hear of it on that same thread.
TEST_F (ChannelLink, MirrorsOnTheThreadThatChangedTheLeftValue)
{
    struct ThreadRecorder : juce::AudioProcessorValueTreeState::Listener
    {
        void parameterChanged (const juce::String&, float) override { thread = juce::Thread::getCurrentThreadId(); }
        std::atomic<juce::Thread::ThreadID> thread { nullptr };
    } recorder;

    processor.getParameterTree().addParameterListener ("band3_gain_r", &recorder);

    juce::Thread::ThreadID worker = nullptr;
    float rightSeenByWorker = 0.0f;
    bool onMessageThread = true;

    std::thread automation ([&]
    {
        worker = juce::Thread::getCurrentThreadId();
        onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
        set ("band3_gain_l", 4.0f);
        rightSeenByWorker = get ("band3_gain_r");
    });
    automation.join();

    processor.getParameterTree().removeParameterListener ("band3_gain_r", &recorder);

    EXPECT_FALSE (onMessageThread);
    EXPECT_FLOAT_EQ (rightSeenByWorker, 4.0f);
    EXPECT_EQ (recorder.thread.load(), worker);
}

} // namespace
