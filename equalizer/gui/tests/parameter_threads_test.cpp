// Parameters change on the audio thread and on a host's automation thread (and the processor's
// L+R copy writes the right twin there), and their listeners run on that thread. Every
// allocation of this executable is counted on the thread that makes it (operator new replaced,
// malloc, calloc and realloc wrapped at link time), so a widget that posts a message or builds a
// string from such a listener shows.
#include "AllocationCounter.h"
#include "tests/ComponentById.h"
#include "tests/ScratchAppData.h"
#include "GuiHarness.h"
#include "gui/BandControl.h"
#include "gui/EQCurveDisplay.h"
#include "gui/LookAndFeel.h"
#include "gui/MainComponent.h"
#include "gui/ParameterBinding.h"
#include "params/Parameters.h"
#include "processor/PluginProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
using dravik::test::allocations;
using dravik::test::CountAllocations;
} // namespace

using namespace dravik;
using namespace dravik::guitest;

namespace
{

// Runs `work` on a thread of its own with its allocations counted; the message loop turns on
// this thread meanwhile. Returns the worker's allocation count.
long runOnWorker (const std::function<void()>& work)
{
    const auto before = allocations.load();
    std::atomic<bool> done { false };
    std::thread worker ([&]
                        {
                            {
                                CountAllocations counting;
                                work();
                            }
                            done = true;
                        });

    while (! done)
        if (! dispatchOneTurn())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

    worker.join();
    return allocations.load() - before;
}

TEST (WorkerAllocations, TheCounterSeesAPostedMessage)
{
    int delivered = 0;
    const auto count = runOnWorker ([&delivered] { juce::MessageManager::callAsync ([&delivered] { ++delivered; }); });
    EXPECT_GT (count, 0);
    runMessageLoopUntil ([&delivered] { return delivered == 1; });
}

// The fault: a strip that posts a message (or builds a string) for every parameter change
// allocates on the audio thread at block rate.
TEST (ParameterChangesOffTheMessageThread, WidgetsAllocateNothingOnTheWritingThread)
{
    gui::LookAndFeel lookAndFeel;
    ParameterTreeHost host;
    auto& tree = host.getTree();
    gui::BandControl strip (tree, 2, &lookAndFeel);
    gui::EQCurveDisplay curve (tree, [] { return 48000.0; });
    strip.setSize (500, 60);
    curve.setSize (500, 200);

    // Looked up beforehand: the writer is the audio thread and may not build ID strings.
    auto* gain = tree.getParameter ("band3_gain_l");
    auto* type = tree.getParameter ("band3_type_l");
    auto* bypass = tree.getParameter ("band3_bypass_l");
    auto* frequency = tree.getParameter ("band3_freq_l");
    auto* volume = tree.getParameter ("volume");

    const auto count = runOnWorker ([&]
                                    {
                                        // 10 ms blocks at 48 kHz, sped up: one block every 2 ms.
                                        for (int block = 0; block < 150; ++block)
                                        {
                                            gain->setValueNotifyingHost ((float) (block % 25) / 24.0f);
                                            type->setValueNotifyingHost ((block / 10) % 2 == 0 ? 0.0f : 0.75f);
                                            bypass->setValueNotifyingHost ((block / 7) % 2 == 0 ? 0.0f : 1.0f);
                                            frequency->setValueNotifyingHost ((float) (block % 50) / 50.0f);
                                            volume->setValueNotifyingHost ((float) (block % 9) / 8.0f);
                                            std::this_thread::sleep_for (std::chrono::milliseconds (2));
                                        }

                                        // A final state the widgets must end up showing.
                                        gain->setValueNotifyingHost (gain->convertTo0to1 (6.0f));
                                        type->setValueNotifyingHost (type->convertTo0to1 (3.0f)); // low pass
                                        bypass->setValueNotifyingHost (0.0f);
                                    });

    EXPECT_EQ (count, 0);

    // The changes arrive on the message thread within a few polls.
    EXPECT_TRUE (runMessageLoopUntil ([&]
                                      {
                                          return juce::approximatelyEqual (strip.gainKnob.getValue(), 6.0)
                                                 && strip.typeBox.getSelectedId() == 4 && ! strip.gainKnob.isEnabled()
                                                 && std::abs (strip.gainKnob.getAlpha() - 0.35f) < 0.01f;
                                      }));
}

TEST (ParameterChangesOffTheMessageThread, SignalsCoalesceToAtMostOneCallPerLoopTurn)
{
    std::atomic<int> calls { 0 };
    gui::MessageThreadSignal signal ([&calls] { ++calls; });
    std::atomic<bool> done { false };
    std::atomic<long> signalAllocations { 0 };
    std::atomic<double> writingMs { 0.0 };

    std::thread writer ([&]
                        {
                            const auto start = juce::Time::getMillisecondCounterHiRes();
                            const auto before = allocations.load();
                            {
                                CountAllocations counting;

                                for (int block = 0; block < 300; ++block)
                                {
                                    signal.signal();
                                    std::this_thread::sleep_for (std::chrono::microseconds (500));
                                }
                            }
                            signalAllocations = allocations.load() - before;
                            writingMs = juce::Time::getMillisecondCounterHiRes() - start;
                            done = true;
                        });

    int turns = 0, mostCallsInOneTurn = 0;

    while (! done)
    {
        const auto before = calls.load();

        if (dispatchOneTurn())
        {
            ++turns;
            mostCallsInOneTurn = std::max (mostCallsInOneTurn, calls.load() - before);
        }
        else
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    }

    writer.join();
    runMessageLoop (3 * gui::MessageThreadSignal::pollIntervalMs);

    EXPECT_EQ (signalAllocations.load(), 0);
    EXPECT_LE (mostCallsInOneTurn, 1);
    EXPECT_GE (calls.load(), 1);
    // One call per poll at most, not one per signal.
    EXPECT_LE (calls.load(), (int) (writingMs.load() / gui::MessageThreadSignal::pollIntervalMs) + 4);
    EXPECT_LT (calls.load(), 300 / 4);
}

TEST (ParameterChangesOnTheMessageThread, ReachTheControlAtOnce)
{
    ParameterTreeHost host;
    juce::Slider slider;
    gui::SliderAttachment attachment (*host.getTree().getParameter ("band1_gain_l"), slider);
    host.set ("band1_gain_l", -3.0f);
    EXPECT_DOUBLE_EQ (slider.getValue(), -3.0);
    slider.setValue (2.5, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (host.get ("band1_gain_l"), 2.5f);
}

// The whole view: the 83 watched parameters and the channel mode written by automation at block
// rate allocate nothing on the writing thread, and the view refreshes at most once per loop turn.
TEST (ParameterChangesOffTheMessageThread, MainViewAllocatesNothingAndRefreshesOncePerTurn)
{
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_VST3);
    DravikAudioProcessor processor;
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    gui::LookAndFeel lookAndFeel;
    gui::MainComponent view (processor, &lookAndFeel);
    view.setSize (780, 743);

    std::vector<juce::RangedAudioParameter*> watched;
    for (const auto& id : params::getWatchedParameterIds())
        watched.push_back (processor.getParameterTree().getParameter (id));
    ASSERT_EQ (watched.size(), 83u);
    auto* mode = processor.getParameterTree().getParameter ("channelMode");

    std::atomic<bool> done { false };
    std::atomic<long> writerAllocations { 0 };
    std::thread writer ([&]
                        {
                            const auto before = allocations.load();
                            {
                                CountAllocations counting;

                                for (int block = 0; block < 100; ++block)
                                {
                                    for (size_t i = 0; i < watched.size(); ++i)
                                        watched[i]->setValueNotifyingHost ((float) ((block + (int) i) % 20) / 19.0f);
                                    mode->setValueNotifyingHost ((float) (block % 3) * 0.5f);
                                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
                                }
                            }
                            writerAllocations = allocations.load() - before;
                            done = true;
                        });

    int mostRefreshesInOneTurn = 0;
    const auto refreshesBefore = view.getRefreshCount();

    while (! done)
    {
        const auto before = view.getRefreshCount();

        if (dispatchOneTurn())
            mostRefreshesInOneTurn = std::max (mostRefreshesInOneTurn, view.getRefreshCount() - before);
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    writer.join();
    runMessageLoop (3 * gui::MessageThreadSignal::pollIntervalMs);

    EXPECT_EQ (writerAllocations.load(), 0);
    EXPECT_LE (mostRefreshesInOneTurn, 1);
    EXPECT_GE (view.getRefreshCount() - refreshesBefore, 1);
    EXPECT_LT (view.getRefreshCount() - refreshesBefore, 100);
    // The last mode written is what the view shows.
    EXPECT_EQ (test::getComponentById<gui::BandControl> (view, "bandControl0").getSide(), 99 % 3 == 2 ? 2 : 1);
    EXPECT_TRUE (view.hasUncommittedChanges());
}

} // namespace
