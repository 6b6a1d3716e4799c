// The main view: layout of both deliverables, channel modes, bypass, range and FIR badges, keys,
// undo, the lock, the output device box, and the faults of its construction and destruction.
#include "GuiHarness.h"
#include "MainViewFixture.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

using namespace dravik;
using namespace dravik::test;

namespace
{

// One expected control: its component ID and the rectangle it must fill in the view's own
// coordinates. The rectangles are not relative to the control's parent, because controls may sit
// inside sections.
struct Placement
{
    const char* id;
    juce::Rectangle<int> bounds;
};

// Looks each control up by ID and compares its place and visibility. The ASSERT leaves only this
// helper, so a missing control skips the rest of its table while the calling test carries on with
// its later checks.
void expectPlacements (MainViewFixture& f, std::initializer_list<Placement> placements)
{
    for (const auto& p : placements)
    {
        auto* c = f.child (p.id);
        ASSERT_NE (c, nullptr) << p.id;
        EXPECT_EQ (f.boundsInView (*c), p.bounds) << p.id;
        EXPECT_TRUE (c->isVisible()) << p.id;
    }
}

// Checks the ten band strips in two columns of five. Both deliverables call it with the same
// numbers, so a change to the strip layout must hold for the desktop program and the plug-in
// alike.
void expectBandStrips (MainViewFixture& f)
{
    // Rows are 64 apart: 61 for a strip and 3 for the gap, so 420 + 64 = 484.
    const int ys[] = { 420, 484, 548, 612, 676 };

    for (int i = 0; i < 10; ++i)
    {
        auto& strip = f.control<gui::BandControl> ("bandControl" + juce::String (i));
        // The left column ends at 8 + 378 = 386 and the right one starts at 393, one pixel wider.
        // For i = 7 the row is ys[2], so the strip of band 8 must be at (393, 548) with size 379 x
        // 61.
        const auto expected = i < 5 ? juce::Rectangle<int> (8, ys[i], 378, 61) : juce::Rectangle<int> (393, ys[i - 5], 379, 61);
        EXPECT_EQ (f.boundsInView (strip), expected) << "band " << i + 1;
    }
}

TEST (MainViewLayout, DesktopProgramAtTheDefaultSize)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (true);
    auto& view = f.makeView();

    // The rectangles hang together, so moving one control usually means changing its neighbours
    // here. For instance the master volume ends at 720 + 54 = 774, the same right edge as the
    // level meter and the curve, 6 + 768.
    expectPlacements (f, {
                             { "presetBox", { 6, 11, 200, 38 } },
                             { "settingsButton", { 708, 11, 56, 38 } },
                             { "newPresetButton", { 383, 11, 84, 38 } },
                             { "masterVolume", { 720, 100, 54, 38 } },
                             { "channelVolumeRight", { 661, 100, 54, 38 } },
                             { "channelVolumeLeft", { 602, 100, 54, 38 } },
                             { "lockButton", { 556, 94, 36, 36 } },
                             { "outputDeviceLabel", { 69, 92, 56, 40 } },
                             { "outputDeviceBox", { 129, 90, 240, 30 } },
                             { "outputFormatLabel", { 131, 124, 236, 14 } },
                             { "bypassButton", { 374, 92, 50, 40 } },
                             { "channelLinkControl", { 436, 94, 74, 36 } },
                             { "exportButton", { 626, 11, 72, 38 } },
                             { "importButton", { 549, 11, 72, 38 } },
                             { "saveAsButton", { 472, 11, 72, 38 } },
                             { "levelMeter", { 6, 57, 768, 26 } },
                             { "masterVolumeCaption", { 720, 86, 54, 14 } },
                             { "rightVolumeCaption", { 661, 86, 54, 14 } },
                             { "leftVolumeCaption", { 602, 86, 54, 14 } },
                             { "resetButton", { 6, 92, 58, 40 } },
                             { "curveDisplay", { 6, 144, 768, 270 } },
                         });
    expectBandStrips (f);

    // The overlay exists from construction, already sized to the view and last in the child order,
    // and stays invisible until the view is locked.
    auto* overlay = f.child ("lockOverlay");
    ASSERT_NE (overlay, nullptr);
    EXPECT_EQ (overlay->getBounds(), view.getLocalBounds());
    EXPECT_FALSE (overlay->isVisible());
    EXPECT_EQ (view.getChildren().getLast(), overlay); // above every other child
    // These controls are present but hidden. The FIR button still matters in that state: its
    // toggle state follows the parameter, as the FIR badge test checks.
    EXPECT_FALSE (f.control ("rangeBox").isVisible());
    EXPECT_FALSE (f.control ("firModeButton").isVisible());
    EXPECT_FALSE (f.control ("versionLabel").isVisible());
}

TEST (MainViewLayout, PluginAtTheDefaultSize)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (false);
    auto& view = f.makeView();

    // Without the device controls, bypass and channel link move 305 to the left: 374 becomes 69,
    // where the desktop program has its output device label, and 436 becomes 131.
    expectPlacements (f, {
                             { "presetBox", { 6, 11, 200, 38 } },
                             { "newPresetButton", { 444, 11, 84, 38 } },
                             { "bypassButton", { 69, 92, 50, 40 } },
                             { "channelLinkControl", { 131, 94, 74, 36 } },
                             { "masterVolume", { 720, 100, 54, 38 } },
                         });
    // With the settings button hidden, the preset buttons move 61 to the right as a group: 626
    // becomes 687, 549 becomes 610, 472 becomes 533, and the new-preset button goes from 383 to
    // 444.
    EXPECT_EQ (f.boundsInView (f.control ("exportButton")).getX(), 687);
    EXPECT_EQ (f.boundsInView (f.control ("importButton")).getX(), 610);
    EXPECT_EQ (f.boundsInView (f.control ("saveAsButton")).getX(), 533);
    expectBandStrips (f);

    // Hidden or never added; no channel, nothing asked of one.
    EXPECT_FALSE (f.control ("settingsButton").isVisible());
    EXPECT_FALSE (f.control ("lockButton").isVisible());
    // The device controls must be absent from the component tree, whereas the settings and lock
    // buttons above exist and are only hidden. Code shared by both deliverables therefore has to
    // cope with these three being null.
    for (auto id : { "outputDeviceLabel", "outputDeviceBox", "outputFormatLabel" })
        EXPECT_EQ (f.child (id), nullptr) << id;
    EXPECT_EQ (view.getChannel(), nullptr);
    EXPECT_EQ (f.record.starts, 0);
}

TEST (MainViewLayout, TinyAndLowViewsLayOutWithoutNegativeSizes)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (true);
    auto& view = f.makeView();

    // Every control of every section, and the sections themselves.
    std::function<void (juce::Component&)> expectNoNegativeSize = [&] (juce::Component& parent)
    {
        // Recurses through the std::function it is stored in, which is why that variable has a
        // written-out type and is captured by reference.
        for (auto* c : parent.getChildren())
        {
            EXPECT_GE (c->getWidth(), 0) << c->getComponentID();
            EXPECT_GE (c->getHeight(), 0) << c->getComponentID();
            expectNoNegativeSize (*c);
        }
    };

    // A size far below any usable one, then two low heights at the default width. Each setSize
    // changes the size, so each one lays the view out again before the walk.
    for (auto size : { juce::Point<int> (10, 10), juce::Point<int> (780, 473), juce::Point<int> (780, 400) })
    {
        view.setSize (size.x, size.y);
        expectNoNegativeSize (view);
    }

    // The loop ended at a height of 400, so this lays the view out once more. At 473 nothing is
    // left for the curve, and its height must be exactly zero instead of going negative.
    view.setSize (780, 473);
    EXPECT_EQ (f.control ("curveDisplay").getHeight(), 0);
}

// --- channel modes ---

struct ModeCase
{
    // Becomes the suffix of the generated test's name, so it has to be unique in the table and
    // keep to letters, digits and underscores.
    const char* name;
    int startMode;
    int action; // -1: the link button, else setChannelMode with it
    // Mode 0 is the linked one, 1 edits the left side and 2 the right. The band strips show side 1
    // in both modes 0 and 1, and the right volume knob follows the left volume in mode 0 only.
    int expectedMode;
    bool rightKnobFollowsLeft;
    int bandSide;
    bool logged;
};

class ChannelModes : public testing::TestWithParam<ModeCase>
{
};

// Starts a view in the given mode, performs one action and checks everything that depends on the
// mode: the parameter, the right knob, the side of each band strip, the link control, the refresh
// count and the log.
TEST_P (ChannelModes, SwitchTheModeAndNothingElse)
{
    juce::ScopedJuceInitialiser_GUI gui;
    const auto& c = GetParam();
    MainViewFixture f (true);
    f.set ("channelMode", (float) c.startMode);
    // The two sides get different gains, so a copy in either direction would show up in the checks
    // at the end.
    f.set ("band3_gain_l", 4.0f);
    f.set ("band3_gain_r", -2.0f);
    auto& view = f.makeView();
    // Construction may refresh too, so only the growth from this point counts.
    const auto refreshesBefore = view.getRefreshCount();
    // Construction logs the list of output devices. Those lines must go, or the count of log lines
    // below would include them.
    f.record.logLines.clear();

    if (c.action < 0)
        view.toggleChannelLink();
    else
        view.setChannelMode (c.action);

    EXPECT_EQ ((int) f.get ("channelMode"), c.expectedMode);
    EXPECT_EQ (f.control<gui::VolumeSection> ("volumeSection").isRightKnobOnLeftVolume(), c.rightKnobFollowsLeft);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ (f.control<gui::BandControl> ("bandControl" + juce::String (i)).getSide(), c.bandSide);
    // Holds for the row that sets the mode it already has as well: that call must still refresh
    // the view, although it writes no log line.
    EXPECT_GT (view.getRefreshCount(), refreshesBefore);
    EXPECT_EQ (f.control<gui::ChannelLinkControl> ("channelLinkControl").isLinked(), c.expectedMode == 0);
    // Only the mode changes: no band of either side is copied.
    EXPECT_FLOAT_EQ (f.get ("band3_gain_l"), 4.0f);
    EXPECT_FLOAT_EQ (f.get ("band3_gain_r"), -2.0f);

    EXPECT_EQ (f.record.logLines.size(), c.logged ? 1 : 0);
    if (c.logged)
    {
        EXPECT_TRUE (f.record.logLines[0].startsWith (utf8 ("声道模式 "))) << f.record.logLines[0];
    }
}

// Linking from either single side gives mode 0, and unlinking gives the left side, mode 1. The
// last row sets mode 2 while in mode 2, which separates the refresh, still expected, from the log
// line, which is not.
INSTANTIATE_TEST_SUITE_P (
    Table, ChannelModes,
    testing::Values (ModeCase { "R_link_gives_LR", 2, -1, 0, true, 1, true },
                     ModeCase { "LR_link_gives_L", 0, -1, 1, false, 1, true },
                     ModeCase { "L_link_gives_LR", 1, -1, 0, true, 1, true },
                     ModeCase { "L_to_R", 1, 2, 2, false, 2, true },
                     ModeCase { "R_to_L", 2, 1, 1, false, 1, true },
                     ModeCase { "same_mode_logs_nothing_but_refreshes", 2, 2, 2, false, 2, false }),
    [] (const testing::TestParamInfo<ModeCase>& c) { return std::string (c.param.name); });

TEST (MainViewBehaviour, LinkedRightKnobShowsTheLeftVolume)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (true);
    f.set ("channelMode", 2.0f);
    f.set ("channelVolume_l", -3.0f);
    f.set ("channelVolume_r", 5.0f);
    auto& view = f.makeView();
    auto& rightKnob = f.control<juce::Slider> ("channelVolumeRight");
    EXPECT_DOUBLE_EQ (rightKnob.getValue(), 5.0);
    // Goes from mode 2 to mode 0. The right knob must change at once from its own volume, 5, to
    // the left one, -3, with no message loop run in between.
    view.toggleChannelLink();
    EXPECT_DOUBLE_EQ (rightKnob.getValue(), -3.0);
}

TEST (MainViewBehaviour, BypassButtonFollowsTheParameterOnAnyThread)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (false);
    f.makeView();
    auto& bypassButton = f.control<juce::TextButton> ("bypassButton");
    EXPECT_EQ (bypassButton.getButtonText(), utf8 ("旁通"));
    EXPECT_EQ (bypassButton.findColour (juce::TextButton::buttonColourId).getARGB(), 0xff171b24u);

    // Set on the message thread, the parameter reaches the button within the call, so text and
    // colour can be checked straight away.
    f.set ("bypass", 1.0f);
    EXPECT_EQ (bypassButton.getButtonText(), utf8 ("已旁通"));
    EXPECT_EQ (bypassButton.findColour (juce::TextButton::buttonColourId).getARGB(), 0xbf8a7bf0u);

    // Host automation on its own thread reaches the button on the message thread.
    std::thread host ([&f] { f.set ("bypass", 0.0f); });
    // After the join the parameter has already changed, but no message has been dispatched, so the
    // button must still show its old text. An update made directly on the host's thread would fail
    // the next check.
    host.join();
    EXPECT_EQ (bypassButton.getButtonText(), utf8 ("已旁通"));
    EXPECT_TRUE (guitest::runMessageLoopUntil ([&bypassButton] { return bypassButton.getButtonText() == utf8 ("旁通"); }));
}

TEST (MainViewBehaviour, RangeBadgeStepsSixTwelveTwentyFour)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (false);
    f.makeView();
    auto& curve = f.control<gui::EQCurveDisplay> ("curveDisplay");
    EXPECT_FLOAT_EQ (curve.getDisplayRange(), 24.0f);

    for (auto expected : { 6.0f, 12.0f, 24.0f })
    {
        // Each click moves one step and wraps at the top: from the initial 24 the first click
        // gives 6, then 12, then 24 again.
        curve.onRangeBadgeClicked();
        EXPECT_FLOAT_EQ (curve.getDisplayRange(), expected);
    }
}

TEST (MainViewBehaviour, FirBadgeWritesFirModeAndFollowsIt)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (false);
    // Set before the view exists, so the checks below show that the button and the badge take
    // their state from the parameter at construction and need no later change to trigger them.
    f.set ("firMode", 1.0f);
    f.makeView();
    auto& firModeButton = f.control<juce::Button> ("firModeButton");
    auto& curve = f.control<gui::EQCurveDisplay> ("curveDisplay");
    EXPECT_TRUE (firModeButton.getToggleState());
    EXPECT_TRUE (curve.isFirBadgeOn()); // at once, from the first frame

    // The click has to go through the parameter: firMode drops from 1 to 0, and the badge turns
    // off within the same call.
    curve.onFirBadgeClicked();
    EXPECT_FLOAT_EQ (f.get ("firMode"), 0.0f);
    EXPECT_FALSE (curve.isFirBadgeOn());

    // Presets, undo and hosts change it elsewhere: the badge follows.
    f.set ("firMode", 1.0f);
    EXPECT_TRUE (firModeButton.getToggleState());
    EXPECT_TRUE (curve.isFirBadgeOn());
}

TEST (MainViewBehaviour, ConfirmedResetTurnsTheLimiterOnAndKeepsTheMode)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (true);
    // The limiter and the band gain start away from the values a reset gives them, so the reset
    // has to change both. The mode is the exception: it starts at 1 and must still be 1
    // afterwards.
    f.set ("channelMode", 1.0f);
    f.set ("limiter", 0.0f);
    f.set ("band2_gain_l", 6.0f);
    auto& view = f.makeView();
    view.applyResetAll();
    EXPECT_FLOAT_EQ (f.get ("limiter"), 1.0f);
    EXPECT_FLOAT_EQ (f.get ("channelMode"), 1.0f);
    EXPECT_FLOAT_EQ (f.get ("band2_gain_l"), 0.0f);
}

// --- keys and undo ---

struct KeyCase
{
    const char* name;
    juce::KeyPress key;
    // withHistory makes one parameter change before the key is pressed; locked then locks the
    // view.
    bool withHistory, locked;
    // consumed is the return value of keyPressed; false lets JUCE offer the key to other
    // components, such as a parent. undone says whether the change was taken back, and the two can
    // differ while the view is locked.
    bool consumed, undone;
};

class Keys : public testing::TestWithParam<KeyCase>
{
};

TEST_P (Keys, OnlyPlainCtrlZUndoesAndTheLockTakesEveryKey)
{
    juce::ScopedJuceInitialiser_GUI gui;
    const auto& c = GetParam();
    MainViewFixture f (true);
    auto& view = f.makeView();

    // The clock is not advanced and no tick runs, so this change is still pending when the key
    // arrives. Ctrl+Z must take it back without waiting for the quiet time.
    if (c.withHistory)
        f.set ("band4_gain_l", 5.0f);
    if (c.locked)
        view.setLocked (true);

    EXPECT_EQ (view.keyPressed (c.key), c.consumed);
    // The gain stays at 5 only if it was set and not undone. In the other rows it is 0, either
    // restored by the undo or never changed.
    EXPECT_FLOAT_EQ (f.get ("band4_gain_l"), c.withHistory && ! c.undone ? 5.0f : 0.0f);
}

const auto ctrl = juce::ModifierKeys::ctrlModifier;

// Both cases of the letter count, since a key press may carry either code, but an extra Shift or a
// different modifier does not. With an empty history Ctrl+Z is passed on; under the lock each key
// is consumed, even one that would do nothing.
INSTANTIATE_TEST_SUITE_P (
    Table, Keys,
    testing::Values (KeyCase { "CtrlZ_undoes_at_once", juce::KeyPress ('z', ctrl, 0), true, false, true, true },
                     KeyCase { "CtrlShiftZ_ignored", juce::KeyPress ('z', ctrl | juce::ModifierKeys::shiftModifier, 0), true, false, false, false },
                     KeyCase { "CtrlUpperZ_undoes", juce::KeyPress ('Z', ctrl, 0), true, false, true, true },
                     KeyCase { "AltZ_ignored", juce::KeyPress ('z', juce::ModifierKeys::altModifier, 0), true, false, false, false },
                     KeyCase { "plain_z_ignored", juce::KeyPress ('z'), true, false, false, false },
                     KeyCase { "CtrlZ_empty_history_passes_on", juce::KeyPress ('z', ctrl, 0), false, false, false, false },
                     KeyCase { "CtrlZ_locked_consumed_nothing_undone", juce::KeyPress ('z', ctrl, 0), true, true, true, false },
                     KeyCase { "any_key_locked_consumed", juce::KeyPress ('q'), false, true, true, false }),
    [] (const testing::TestParamInfo<KeyCase>& c) { return std::string (c.param.name); });

// The fault: the baseline was taken before the construction-time preset load, so the first undo
// reverted that load.
TEST (MainViewUndo, FirstUndoDoesNotRevertTheConstructionTimePresetLoad)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (true);
    EqPreset stored;
    // The preset's bands count from 0 and the parameter names from 1, so bands[5] is read back as
    // band6_gain_l.
    stored.bands[5].gain = 7.0f;
    // The preset must be in the folder before the view is made, because the view loads it during
    // construction. The ASSERT stops the test here if it could not be written, as the later checks
    // would then mean nothing.
    ASSERT_TRUE (PresetLibrary (f.presetsFolder).createPreset (utf8 ("默认"), stored).wasOk());
    auto& view = f.makeView();

    // Nothing has been changed since the load, so undo reports false and the loaded gain of 7
    // stays.
    EXPECT_FALSE (view.undo());
    EXPECT_FLOAT_EQ (f.get ("band6_gain_l"), 7.0f);

    // A real edit can be undone, and it goes back to the loaded 7 and not to the default of 0.
    // That shows the baseline was taken after the load.
    f.set ("band6_gain_l", 2.0f);
    EXPECT_TRUE (view.undo());
    EXPECT_FLOAT_EQ (f.get ("band6_gain_l"), 7.0f);
}

TEST (MainViewUndo, TheTickCommitsAfterTheQuietTimeOfTheInjectedClock)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (true);
    auto& view = f.makeView();
    f.set ("band1_freq_l", 40.0f);
    // Time comes from the fixture's clock and the tick is called by hand, so the test needs no
    // waiting. 300 ms after the change is too early to commit; at 400 ms in total the tick must
    // add exactly one history entry.
    f.nowMs += 300;
    view.tickUndo();
    EXPECT_EQ (view.getUndoHistorySize(), 0u);
    f.nowMs += 100;
    view.tickUndo();
    EXPECT_EQ (view.getUndoHistorySize(), 1u);
}

// --- lock ---

TEST (MainViewLock, PadlockLocksCoversAndCommitsPendingChanges)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (true);
    auto& view = f.makeView();
    view.setActivePreset ("mine", true);

    auto& lockButton = f.control<gui::LockButton> ("lockButton");
    auto& lockOverlay = f.control ("lockOverlay");

    f.set ("band2_q_l", 3.0f); // pending, no pause yet
    // Runs the click handler directly. Locking has to commit the pending change itself, since the
    // clock has not moved: one history entry and a scheduled autosave.
    lockButton.clicked();
    EXPECT_TRUE (view.isLocked());
    EXPECT_TRUE (lockButton.isLocked());
    EXPECT_EQ (view.getUndoHistorySize(), 1u);
    EXPECT_TRUE (view.isAutosaveScheduled());
    EXPECT_TRUE (lockOverlay.isVisible());
    EXPECT_EQ (lockOverlay.getBounds(), view.getLocalBounds());
    // A higher child index means nearer the front in JUCE. The padlock has to be in front of the
    // overlay, or the overlay would take the click that unlocks the view.
    EXPECT_GT (view.getIndexOfChildComponent (&lockButton), view.getIndexOfChildComponent (&lockOverlay));
    // There is an entry in the history now, so this false comes from the lock and not from a lack
    // of things to undo.
    EXPECT_FALSE (view.undo());

    // A resize keeps the padlock above the overlay.
    view.setSize (900, 800);
    EXPECT_EQ (lockOverlay.getBounds(), view.getLocalBounds());
    EXPECT_GT (view.getIndexOfChildComponent (&lockButton), view.getIndexOfChildComponent (&lockOverlay));

    lockButton.clicked();
    EXPECT_FALSE (view.isLocked());
    EXPECT_FALSE (lockOverlay.isVisible());
}

TEST (MainViewLock, ClicksWhileLockedReachOnlyThePadlock)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (true);
    auto& view = f.makeView();
    view.setVisible (true); // hit tests only find visible components
    view.setLocked (true);

    auto& lockOverlay = f.control ("lockOverlay");
    auto& lockButton = f.control ("lockButton");

    // A sample from different parts of the view. At the centre of each one the hit test must find
    // the overlay, so the control beneath never receives the click.
    for (auto id : { "bypassButton", "presetBox", "masterVolume", "bandControl3", "curveDisplay" })
        EXPECT_EQ (view.getComponentAt (f.boundsInView (f.control (id)).getCentre()), &lockOverlay) << id;

    EXPECT_EQ (view.getComponentAt (f.boundsInView (lockButton).getCentre()), &lockButton);
    EXPECT_TRUE (lockOverlay.keyPressed (juce::KeyPress ('a')));
}

TEST (MainViewLock, SameStateChangesNothing)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (true);
    auto& view = f.makeView();
    f.set ("band2_q_l", 3.0f); // pending
    view.setActivePreset ("mine", true);

    // The view is already unlocked, so this call must return without the work that a real change
    // of state does. The pending edit stays uncommitted and no autosave is scheduled.
    view.setLocked (false);
    EXPECT_FALSE (view.isAutosaveScheduled());
    EXPECT_EQ (view.getUndoHistorySize(), 0u);
}

// The fault: a state saved while the desktop program was locked locked the plug-in's view with
// its padlock hidden.
TEST (MainViewLock, PluginShowsThePadlockWhileLocked)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (false);
    auto& view = f.makeView();
    auto& lockButton = f.control<gui::LockButton> ("lockButton");
    EXPECT_FALSE (lockButton.isVisible());

    // Locked from code, without a click, as a restored state would do it. The padlock must become
    // visible and also have a real area, otherwise nobody could click it to unlock.
    view.setLocked (true);
    EXPECT_TRUE (lockButton.isVisible());
    EXPECT_FALSE (lockButton.getBounds().isEmpty());

    // The click unlocks the view and hides the padlock again, which returns the plug-in to its
    // usual look.
    lockButton.clicked();
    EXPECT_FALSE (view.isLocked());
    EXPECT_FALSE (lockButton.isVisible());
}

TEST (MainViewLock, ASmallPadlockDrawsNothing)
{
    juce::ScopedJuceInitialiser_GUI gui;
    gui::LookAndFeel lookAndFeel;

    for (auto size : { juce::Point<int> (6, 40), juce::Point<int> (40, 6), juce::Point<int> (36, 36) })
    {
        gui::LockButton button;
        button.setLocked (true, false);
        button.setSize (size.x, size.y);
        // The image starts fully transparent, so any pixel with alpha above zero was drawn by
        // paintButton.
        juce::Image image (juce::Image::ARGB, size.x, size.y, true);
        juce::Graphics g (image);
        button.paintButton (g, false, false);
        int ink = 0;
        for (int y = 0; y < size.y; ++y)
            for (int x = 0; x < size.x; ++x)
                ink += image.getPixelAt (x, y).getAlpha() > 0 ? 1 : 0;
        // Both sides must exceed 6 for anything to be drawn: 6 x 40 and 40 x 6 stay blank, while
        // 36 x 36 must leave some ink.
        EXPECT_EQ (ink > 0, size.x > 6 && size.y > 6) << size.x << " x " << size.y;
    }
}

// --- channel seam ---

// The fault: every supervisor tick refilled the output device list.
TEST (MainViewChannel, DeviceListIsFilledAtConstructionOnlyNotPerTick)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (true);
    f.makeView();
    auto& outputDeviceBox = f.control<juce::ComboBox> ("outputDeviceBox");
    EXPECT_EQ (f.record.starts, 1);
    EXPECT_EQ (f.record.deviceListReads, 1);
    EXPECT_EQ (outputDeviceBox.getNumItems(), 2);
    EXPECT_EQ (outputDeviceBox.getText(), "Headphones");

    // This is the call the channel makes on each tick. It may update the format line but must not
    // read the device list again, so the read count stays at the 1 from construction.
    for (int tick = 0; tick < 10; ++tick)
        f.record.host.updateOutputFormatLabel();

    EXPECT_EQ (f.record.deviceListReads, 1);
    EXPECT_EQ (f.control<juce::Label> ("outputFormatLabel").getText(), "format 1");
}

// The fault: with no output device every failed attempt to open one reported a change, and each
// change refilled the box and logged the whole candidate list again (7,767 lines in 193 s).
TEST (MainViewChannel, CandidateListIsLoggedOncePerChange)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (true);
    auto& view = f.makeView();
    // Counts the log lines that open a candidate list. The prefix stops before the number of
    // devices, so lists of any length are counted.
    const auto listings = [&f]
    {
        int n = 0;
        for (const auto& line : f.record.logLines)
            n += line.startsWith (utf8 ("输出设备候选（")) ? 1 : 0;
        return n;
    };
    ASSERT_EQ (listings(), 1);
    EXPECT_EQ (f.record.logLines[f.record.logLines.size() - 1], utf8 ("输出设备候选（2）：\n    Speakers\n    Headphones"));

    // The list is the same each time, so twenty refreshes must add no log line to the one from
    // construction.
    for (int change = 0; change < 20; ++change)
        view.refreshOutputDeviceList();
    EXPECT_EQ (listings(), 1);

    // A new name is a real change: the first refresh logs it and the second does not, which makes
    // two listings in all. The box grows to three items and keeps its selection.
    f.record.devices.add ("USB DAC");
    view.refreshOutputDeviceList();
    view.refreshOutputDeviceList();
    EXPECT_EQ (listings(), 2);
    EXPECT_EQ (f.control<juce::ComboBox> ("outputDeviceBox").getNumItems(), 3);
    EXPECT_EQ (f.control<juce::ComboBox> ("outputDeviceBox").getText(), "Headphones");
}

// The fault: a channel that could not run said so only in the dim format line, whose tooltip
// never showed (the label ignored the mouse), and the tray said nothing.
TEST (MainViewChannel, ChannelProblemShowsInTheWarningColourWithItsTooltipAndInTheTray)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (true);
    juce::StringArray trayTexts;
    f.services.seams.showChannelProblem = [&trayTexts] (const juce::String& text) { trayTexts.add (text); };
    auto& view = f.makeView();
    view.setVisible (true); // as in its window
    auto& label = f.control<juce::Label> ("outputFormatLabel");
    // Kept from the healthy state, to check at the end that the warning colour is taken off again.
    const auto normalColour = label.findColour (juce::Label::textColourId);
    f.record.host.updateOutputFormatLabel();
    EXPECT_TRUE (trayTexts.isEmpty());

    f.record.problem = utf8 ("启动失败：找不到虚拟声卡引擎 Lunthe.exe（应当和 Mornell.exe 放在一起）");
    // Several ticks with the same problem: the label shows it throughout, but the tray may be told
    // only when the text changes.
    for (int tick = 0; tick < 3; ++tick)
        f.record.host.updateOutputFormatLabel();
    EXPECT_EQ (label.getText(), f.record.problem);
    EXPECT_EQ (label.findColour (juce::Label::textColourId), juce::Colour (gui::Palette::warning));
    EXPECT_TRUE (label.getTooltip().startsWith (f.record.problem));
    // The mouse over the line reaches the label, so its tooltip shows.
    auto* hovered = view.getComponentAt (f.boundsInView (label).getCentre());
    EXPECT_EQ (hovered, &label);
    EXPECT_EQ (trayTexts, juce::StringArray (f.record.problem)); // once, not per tick

    // Clears the problem and keeps its text for the last check. Recovery is a change too, so the
    // tray has been called twice over the five ticks: once for the problem and once when it ended.
    const auto problem = std::exchange (f.record.problem, juce::String());
    f.record.host.updateOutputFormatLabel();
    EXPECT_TRUE (label.getText().startsWith ("format "));
    EXPECT_EQ (label.findColour (juce::Label::textColourId), normalColour);
    EXPECT_EQ (trayTexts, juce::StringArray (problem, juce::String()));
}

// The fault: hidden to the tray or minimised, the view kept waking (the followers' shared 30 ms
// poll, the curve's 33 ms poll, the undo tick, the meter's frames, the tooltip window). Paused,
// none of them runs; shown again, what changed meanwhile reaches the controls at once.
TEST (MainViewIdle, PausedViewStopsItsPollsAndCatchesUpWhenShownAgain)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (true);
    auto& view = f.makeView();
    auto& curve = f.control<gui::EQCurveDisplay> ("curveDisplay");
    auto& meter = f.control<gui::LevelMeter> ("levelMeter");
    bool tooltipsOn = true;
    view.onPausedChanged = [&tooltipsOn] (bool paused) { tooltipsOn = ! paused; };

    // Never shown yet: nothing is paused (a view being set up, or one in a test, keeps polling).
    EXPECT_FALSE (view.isPaused());
    // A static query, because the followers share one timer; the curve and the meter have their
    // own state and are checked separately.
    EXPECT_TRUE (gui::SharedPoll::isTimerRunning());
    EXPECT_TRUE (curve.isPolling());
    EXPECT_FALSE (meter.isPaused());

    view.setPaused (true);
    EXPECT_FALSE (gui::SharedPoll::isTimerRunning());
    EXPECT_FALSE (curve.isPolling());
    EXPECT_TRUE (meter.isPaused());
    EXPECT_FALSE (tooltipsOn);

    // A change from another thread waits while paused, and is applied on showing again.
    std::thread automation ([&f] { f.set ("band1_gain_l", 6.0f); });
    automation.join();
    auto& gain = f.control<juce::Slider> ("band1Gain");
    // The parameter is already 6, but the paused view has not passed it on to the knob.
    EXPECT_NE (gain.getValue(), 6.0);

    // Resuming must restart the polls and also apply the waiting change within this call: the knob
    // is checked below without any message loop having run.
    view.setPaused (false);
    EXPECT_TRUE (gui::SharedPoll::isTimerRunning());
    EXPECT_TRUE (curve.isPolling());
    EXPECT_FALSE (meter.isPaused());
    EXPECT_TRUE (tooltipsOn);
    EXPECT_DOUBLE_EQ (gain.getValue(), 6.0);
}

TEST (MainViewChannel, ChoosingADeviceOpensItAndSchedulesTheAutosave)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (true);
    auto& view = f.makeView();
    view.setActivePreset ("mine", true);

    // Item IDs in a JUCE combo box start at 1, since 0 means no selection, so this picks Speakers.
    // The synchronous notification runs the handler before the call returns.
    f.control<juce::ComboBox> ("outputDeviceBox").setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (f.record.chosenDevices, juce::StringArray ("Speakers"));
    EXPECT_TRUE (view.isAutosaveScheduled());

    // Refilling never switches the device.
    view.refreshOutputDeviceList();
    // Refilling selects an item in the box again, and that must not count as a choice by the user,
    // or each refresh would reopen the device.
    EXPECT_EQ (f.record.chosenDevices.size(), 1);
}

// The fault: the shutting-down flag was a plain bool read by automation threads, and the listeners
// went last, so a notification could reach a half-destroyed view.
TEST (MainViewChannel, DestroyedDuringAutomationRemovesItsListenersFirstAndShutsTheChannelDown)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (true);
    f.makeView();
    // A copy, so that it can still be used after the view has gone.
    auto host = f.record.host;

    std::atomic<bool> stop { false };
    std::thread automation ([&]
                            {
                                // Looked up through the processor, which outlives both the view
                                // and this thread, so the thread never touches the view directly.
                                auto* gain = f.processor->getParameterTree().getParameter ("band1_gain_l");
                                for (int i = 0; ! stop; ++i)
                                    gain->setValueNotifyingHost ((float) (i % 10) / 10.0f);
                            });
    // Gives the automation time to get going, so that the view is destroyed while notifications
    // are arriving. The thread is told to stop only after the destruction has finished.
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    f.view.reset();
    stop = true;
    automation.join();

    EXPECT_EQ (f.record.shutdowns, 1);
    EXPECT_TRUE (host.isShuttingDown());
    host.updateOutputFormatLabel(); // the view is gone: nothing happens
}

// Two views in one process (two instances in a host, or two editors) each reach only the services
// their own editor was given: their own channel, and their own preset and settings operations.
TEST (MainViewServices, EachViewReachesOnlyItsOwn)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture first (true), second (true);
    juce::StringArray calls;
    first.prompts.askName = [&calls] (const gui::PresetNameRequest&, auto) { calls.add ("first: new preset"); };
    first.services.seams.openSettingsDialog = [&calls] { calls.add ("first: settings"); };
    second.prompts.askName = [&calls] (const gui::PresetNameRequest&, auto) { calls.add ("second: new preset"); };
    second.services.seams.openSettingsDialog = [&calls] { calls.add ("second: settings"); };
    first.makeView();
    second.makeView();

    // Compares addresses, so two channels with equal contents would not pass. The reference cast
    // throws if a view has some other kind of channel.
    EXPECT_EQ (&dynamic_cast<RecordingChannel&> (*first.view->getChannel()).record, &first.record);
    EXPECT_EQ (&dynamic_cast<RecordingChannel&> (*second.view->getChannel()).record, &second.record);
    EXPECT_EQ (first.record.starts, 1);
    EXPECT_EQ (second.record.starts, 1);

    // The second view is used first, although it was made last. If the views shared their
    // operations, the recorded calls would carry the wrong name or come in the wrong order.
    for (auto* f : { &second, &first })
        for (const auto* id : { "newPresetButton", "settingsButton" })
        {
            auto* button = dynamic_cast<juce::Button*> (f->child (id));
            ASSERT_NE (button, nullptr) << id;
            button->onClick();
        }

    EXPECT_EQ (calls, juce::StringArray ({ "second: new preset", "second: settings", "first: new preset", "first: settings" }));
}

// Until the channel is installed the desktop program's view has none: nothing is invented.
TEST (MainViewChannel, WithoutAnInstalledChannelNothingIsShown)
{
    juce::ScopedJuceInitialiser_GUI gui;
    MainViewFixture f (true);
    f.services.createChannel = {};
    auto& view = f.makeView();

    // The desktop program's view gets a stand-by NoChannel object when the factory is empty,
    // whereas the plug-in's view has a null channel. Code that only tests for null will therefore
    // treat this case as having a channel.
    ASSERT_NE (dynamic_cast<gui::NoChannel*> (view.getChannel()), nullptr);
    EXPECT_EQ (f.control<juce::ComboBox> ("outputDeviceBox").getNumItems(), 0); // no standalone holder, so no devices
    view.updateOutputFormatLabel();
    EXPECT_EQ (f.control<juce::Label> ("outputFormatLabel").getText(), "");
    EXPECT_EQ (view.getChannel()->getStatusText(), "");
}

// The fault: the boot job was destroyed while its thread still ran.
TEST (MainViewChannel, AThreadThatOutlivesTheWaitIsWaitedForAndLogged)
{
    // A thread that never looks at the stop request, so it always runs for its full 300 ms.
    struct Stubborn : juce::Thread
    {
        Stubborn() : juce::Thread ("stubborn") {}
        void run() override
        {
            juce::Thread::sleep (300); // ignores the stop request meanwhile
            finished = true;
        }
        std::atomic<bool> finished { false };
    };

    Stubborn thread;
    thread.startThread();
    juce::StringArray lines;
    // The 50 ms limit passes long before the 300 ms are over, so the result is false and one line
    // is logged. The call must still not return until the thread has ended, because the caller
    // destroys the object next.
    EXPECT_FALSE (gui::stopThreadBeforeDestroying (thread, 50, [&lines] (const juce::String& s) { lines.add (s); }));
    EXPECT_TRUE (thread.finished);
    EXPECT_FALSE (thread.isThreadRunning());
    EXPECT_EQ (lines.size(), 1);

    // Never started, so there is nothing to wait for: the result is true, and an empty log
    // function is accepted.
    Stubborn quick;
    EXPECT_TRUE (gui::stopThreadBeforeDestroying (quick, 50, {}));
}

} // namespace
