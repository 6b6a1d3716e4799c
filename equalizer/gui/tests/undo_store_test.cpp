// The undo history over the 83 tracked parameters, driven by an injected millisecond clock.
#include "GuiHarness.h"
#include "gui/ParameterUndoStore.h"
#include "params/Parameters.h"

#include <gtest/gtest.h>

#include <thread>


using namespace dravik;
using namespace dravik::guitest;

namespace
{

// A tree, a store over it and a hand-moved clock; changes are marked as the view's listener would.
class UndoStore : public testing::Test, private juce::AudioProcessorValueTreeState::Listener
{
protected:
    UndoStore() : store (host.getTree(), [this] { return nowMs.load(); })
    {
        for (const auto& id : params::getWatchedParameterIds())
            host.getTree().addParameterListener (id, this);
        for (auto id : { "channelMode", "band1_bypass_l", "firMode" })
            host.getTree().addParameterListener (id, this);
    }

    ~UndoStore() override
    {
        for (const auto& id : params::getWatchedParameterIds())
            host.getTree().removeParameterListener (id, this);
        for (auto id : { "channelMode", "band1_bypass_l", "firMode" })
            host.getTree().removeParameterListener (id, this);
    }

    void parameterChanged (const juce::String& id, float) override
    {
        if (store.isTracked (id))
            store.markChanged();
    }

    void set (const char* id, float plain) { ASSERT_TRUE (host.set (id, plain)) << id; }
    float get (const char* id) const { return host.get (id); }
    void advance (uint32_t ms) { nowMs += ms; }
    // The 200 ms ticks over `ms` milliseconds.
    void tickFor (uint32_t ms, bool locked = false)
    {
        for (uint32_t t = 0; t < ms; t += 200)
        {
            advance (200);
            store.tick (locked);
        }
    }

    std::atomic<uint32_t> nowMs { 1000 };
    ParameterTreeHost host;
    gui::ParameterUndoStore store;
};

TEST_F (UndoStore, TracksTheWatchedIdsInTheirOrder)
{
    const auto& ids = store.getTrackedIds();
    ASSERT_EQ (ids.size(), 83);
    EXPECT_EQ (ids[0], "band1_type_l");
    EXPECT_EQ (ids[40], "channelVolume_l");
    EXPECT_EQ (ids[41], "band1_type_r");
    EXPECT_EQ (ids[81], "channelVolume_r");
    EXPECT_EQ (ids[82], "volume");

    for (auto untracked : { "band1_bypass_l", "channelMode", "bypass", "limiter", "firMode", "BAND1_TYPE_L" })
        EXPECT_FALSE (store.isTracked (untracked)) << untracked;
}

TEST_F (UndoStore, ChangingAndRestoringBeforeThePauseStoresNoStep)
{
    set ("band2_gain_l", 5.0f);
    advance (100);
    set ("band2_gain_l", 0.0f);
    tickFor (1000);
    EXPECT_EQ (store.getHistorySize(), 0u);
    EXPECT_FALSE (store.isDirty());
}

TEST_F (UndoStore, QuickEditsFormOneStepThatUndoesTogether)
{
    set ("band2_gain_l", 3.0f);
    advance (150);
    store.tick (false); // 150 ms after the last change: not yet
    set ("band3_gain_l", -4.0f);
    advance (300);
    set ("volume", 6.0f);
    EXPECT_EQ (store.getHistorySize(), 0u);

    advance (399);
    EXPECT_FALSE (store.tick (false));
    advance (1);
    EXPECT_TRUE (store.tick (false));
    ASSERT_EQ (store.getHistorySize(), 1u);

    EXPECT_TRUE (store.undoStep());
    EXPECT_FLOAT_EQ (get ("band2_gain_l"), 0.0f);
    EXPECT_FLOAT_EQ (get ("band3_gain_l"), 0.0f);
    EXPECT_FLOAT_EQ (get ("volume"), 0.0f);
    // The write-back is not itself a change.
    EXPECT_FALSE (store.isDirty());
    EXPECT_FALSE (store.undoStep());
}

TEST_F (UndoStore, AnEditUndoneAtOnceIsCommittedThenPopped)
{
    set ("band5_freq_l", 700.0f);
    advance (50);
    EXPECT_TRUE (store.undoStep());
    EXPECT_FLOAT_EQ (get ("band5_freq_l"), 500.0f);
}

TEST_F (UndoStore, KeepsOnlyTheLastHundredSteps)
{
    for (int step = 1; step <= 101; ++step)
    {
        set ("channelVolume_r", (float) (step % 2 == 0 ? step % 12 : -(step % 12)) + 0.5f);
        tickFor (600);
    }

    EXPECT_EQ (store.getHistorySize(), 100u);
    int undone = 0;
    while (store.undoStep())
        ++undone;
    EXPECT_EQ (undone, 100);
    // The first step's own baseline (0 dB) fell off; the oldest kept is after step 1.
    EXPECT_FLOAT_EQ (get ("channelVolume_r"), -0.5f);
}

TEST_F (UndoStore, UntrackedChangesMakeNoStepAndUndoLeavesThem)
{
    set ("band1_bypass_l", 1.0f);
    set ("channelMode", 2.0f);
    tickFor (1000);
    EXPECT_EQ (store.getHistorySize(), 0u);

    set ("band4_gain_r", 7.0f);
    tickFor (600);
    EXPECT_TRUE (store.undoStep());
    EXPECT_FLOAT_EQ (get ("band4_gain_r"), 0.0f);
    EXPECT_FLOAT_EQ (get ("band1_bypass_l"), 1.0f);
    EXPECT_FLOAT_EQ (get ("channelMode"), 2.0f);
}

TEST_F (UndoStore, WhileLockedTheNextTickCommitsWithoutAPause)
{
    set ("band6_q_l", 2.0f);
    advance (200);
    EXPECT_TRUE (store.tick (true));
    EXPECT_EQ (store.getHistorySize(), 1u);
}

TEST_F (UndoStore, TheTickSurvivesTheMillisecondCounterWrapping)
{
    nowMs = 0xffffff00u;
    set ("band7_gain_l", 1.0f);
    advance (0x200); // wraps past zero
    EXPECT_TRUE (store.tick (false));
}

TEST_F (UndoStore, ResetBaselineMakesTheCurrentValuesTheStart)
{
    set ("band8_gain_l", 9.0f); // a preset load while the view was being built
    store.resetBaseline();
    EXPECT_FALSE (store.isDirty());
    EXPECT_FALSE (store.undoStep());
    EXPECT_FLOAT_EQ (get ("band8_gain_l"), 9.0f);
}

// A tracked parameter whose next read on a chosen occasion waits, so a commit can be held inside
// the store's lock for as long as the test wants.
struct HeldReadParameter : juce::AudioParameterFloat
{
    HeldReadParameter() : juce::AudioParameterFloat (juce::ParameterID { "band1_gain_l", 1 }, "gain", -12.0f, 12.0f, 0.0f) {}

    float getValue() const override
    {
        if (holdNextRead.exchange (false))
        {
            readerHeld.signal();
            released.wait (5000);
        }
        return convertTo0to1 (get());
    }

    mutable std::atomic<bool> holdNextRead { false };
    mutable juce::WaitableEvent readerHeld, released;
};

// The fault: marking a change took the store's lock, so automation on the audio thread waited for
// whatever the message thread did under it.
TEST (UndoStoreMarking, NeverWaitsForACommitInProgress)
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    auto owned = std::make_unique<HeldReadParameter>();
    auto* parameter = owned.get();
    layout.add (std::move (owned));
    ParameterTreeHost host (std::move (layout));
    gui::ParameterUndoStore store (host.getTree());

    store.markChanged();
    parameter->holdNextRead = true;
    std::thread committer ([&store] { store.commit(); });
    ASSERT_TRUE (parameter->readerHeld.wait (5000)); // the commit is inside the lock now

    std::atomic<bool> marked { false };
    std::thread automation ([&]
                            {
                                store.markChanged();
                                marked = true;
                            });

    for (int i = 0; i < 200 && ! marked; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));

    EXPECT_TRUE (marked.load()); // while the commit still holds the lock
    parameter->released.signal();
    automation.join();
    committer.join();
    EXPECT_TRUE (store.isDirty()); // the mark made during the commit stays for the next one
}

} // namespace
