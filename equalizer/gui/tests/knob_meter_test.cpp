#include "GuiHarness.h"
#include "gui/KnobSlider.h"
#include "gui/LevelMeter.h"
#include "gui/LookAndFeel.h"

#include <gtest/gtest.h>

using namespace dravik;
using namespace dravik::guitest;

namespace
{

constexpr float notch = 0.234375f;

// A frequency-like knob: 20..20000 with a 5 Hz step, as the band strip sets it up.
struct SteppedKnob : testing::Test
{
    SteppedKnob()
    {
        knob.setSliderStyle (juce::Slider::RotaryVerticalDrag);
        knob.setRange (20.0, 20000.0);
        knob.stepSize = 5.0;
        knob.setSize (80, 80);
    }

    void turn (float delta)
    {
        time += juce::RelativeTime::milliseconds (10);
        wheel (knob, { 40.0f, 40.0f }, delta, time);
    }

    gui::KnobSlider knob;
    juce::Time time = juce::Time::getCurrentTime();
};

TEST_F (SteppedKnob, WheelLandsOnTheNextGridPointThenMovesWholeSteps)
{
    struct Case
    {
        double from;
        float delta;
        double to;
    };

    const Case cases[] = {
        { 1003.0, notch, 1005.0 },        { 1005.0, notch, 1010.0 },       { 1003.0, -notch, 1000.0 },
        { 1000.0, 3.0f * notch, 1015.0 }, { 1000.0, -3.0f * notch, 985.0 }, { 1000.0, 0.05f, 1005.0 }, // less than a notch is one
        { 19998.0, notch, 20000.0 },      { 20000.0, notch, 20000.0 },      { 22.0, -notch, 20.0 },
    };

    for (const auto& c : cases)
    {
        knob.setValue (c.from, juce::dontSendNotification);
        turn (c.delta);
        EXPECT_DOUBLE_EQ (knob.getValue(), c.to) << c.from << " by " << c.delta;
    }
}

TEST_F (SteppedKnob, DuplicateHeldAndEmptyWheelEventsChangeNothing)
{
    knob.setValue (1000.0, juce::dontSendNotification);
    turn (notch);
    EXPECT_DOUBLE_EQ (knob.getValue(), 1005.0);

    wheel (knob, { 40.0f, 40.0f }, notch, time); // same event time: the system's duplicate
    EXPECT_DOUBLE_EQ (knob.getValue(), 1005.0);

    turn (0.0f);
    EXPECT_DOUBLE_EQ (knob.getValue(), 1005.0);

    MouseAt held;
    held.position = { 40.0f, 40.0f };
    held.mods = juce::ModifierKeys::leftButtonModifier;
    held.time = time + juce::RelativeTime::seconds (1);
    knob.mouseWheelMove (makeMouseEvent (knob, held), makeWheel (notch));
    EXPECT_DOUBLE_EQ (knob.getValue(), 1005.0);

    // A horizontal wheel counts when it is the larger movement, right being down.
    time += juce::RelativeTime::seconds (2);
    MouseAt sideways;
    sideways.position = { 40.0f, 40.0f };
    sideways.time = time;
    knob.mouseWheelMove (makeMouseEvent (knob, sideways), makeWheel (0.0f, notch));
    EXPECT_DOUBLE_EQ (knob.getValue(), 1000.0);
}

TEST (UnsteppedKnob, WheelMovesThreePercentOfTheLengthOrAtLeastOneInterval)
{
    gui::KnobSlider knob;
    knob.setSize (80, 80);
    knob.setRange (0.0, 100.0);
    knob.setValue (50.0);
    wheel (knob, { 1, 1 }, 1.0f);
    EXPECT_NEAR (knob.getValue(), 53.0, 1e-9);
    wheel (knob, { 1, 1 }, -2.0f, juce::Time::getCurrentTime() + juce::RelativeTime::seconds (1));
    EXPECT_NEAR (knob.getValue(), 47.0, 1e-9);

    // An interval of 10 is larger than the wheel's 3: one interval per event.
    gui::KnobSlider coarse;
    coarse.setSize (80, 80);
    coarse.setRange (0.0, 100.0, 10.0);
    coarse.setValue (50.0);
    wheel (coarse, { 1, 1 }, 1.0f);
    EXPECT_DOUBLE_EQ (coarse.getValue(), 60.0);
    wheel (coarse, { 1, 1 }, -1.0f, juce::Time::getCurrentTime() + juce::RelativeTime::seconds (1));
    EXPECT_DOUBLE_EQ (coarse.getValue(), 50.0);

    // Disabled: the wheel is not consumed and the value stays.
    coarse.setEnabled (false);
    wheel (coarse, { 1, 1 }, 1.0f, juce::Time::getCurrentTime() + juce::RelativeTime::seconds (2));
    EXPECT_DOUBLE_EQ (coarse.getValue(), 50.0);
}

TEST (KnobMouse, CtrlClickResetsAnArmedKnobWithoutStartingADrag)
{
    gui::KnobSlider knob;
    knob.setSliderStyle (juce::Slider::RotaryVerticalDrag);
    knob.setSize (80, 80);
    knob.setRange (-12.0, 12.0);
    knob.setValue (6.0);
    int drags = 0;
    knob.onDragStart = [&drags] { ++drags; };

    const auto ctrlLeft = juce::ModifierKeys (juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::leftButtonModifier);

    // Unarmed: the framework's mouse-down (a drag begins, the value stays).
    knob.mouseDown (makeMouseEvent (knob, { { 40, 40 }, ctrlLeft }));
    knob.mouseUp (makeMouseEvent (knob, { { 40, 40 }, juce::ModifierKeys::ctrlModifier }));
    EXPECT_DOUBLE_EQ (knob.getValue(), 6.0);
    EXPECT_EQ (drags, 1);

    knob.setResetValue (0.0);
    knob.mouseDown (makeMouseEvent (knob, { { 40, 40 }, ctrlLeft }));
    EXPECT_DOUBLE_EQ (knob.getValue(), 0.0);
    EXPECT_EQ (drags, 1);

    // Ctrl with the right button is no reset.
    knob.setValue (6.0);
    knob.mouseDown (makeMouseEvent (knob, { { 40, 40 }, juce::ModifierKeys (juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::rightButtonModifier) }));
    EXPECT_DOUBLE_EQ (knob.getValue(), 6.0);
}

TEST (KnobMouse, DragHasADeadZoneAndSnapsToTheStep)
{
    gui::KnobSlider knob;
    knob.setSliderStyle (juce::Slider::RotaryVerticalDrag);
    knob.setSize (80, 80);
    knob.setRange (20.0, 20000.0);
    knob.setValue (1003.0);
    knob.stepSize = 5.0;

    const auto left = juce::ModifierKeys::leftButtonModifier;
    knob.mouseDown (makeMouseEvent (knob, { { 40, 40 }, left }));

    auto dragTo = [&] (float y)
    {
        MouseAt at { { 40.0f, y }, left };
        at.downPosition = { 40.0f, 40.0f };
        knob.mouseDrag (makeMouseEvent (knob, at));
    };

    dragTo (38.0f); // 2 px: nothing
    EXPECT_DOUBLE_EQ (knob.getValue(), 1003.0);

    dragTo (30.0f); // a real drag up
    EXPECT_GT (knob.getValue(), 1003.0);
    EXPECT_DOUBLE_EQ (std::fmod (knob.getValue(), 5.0), 0.0);
    knob.mouseUp (makeMouseEvent (knob, { { 40, 30 }, {} }));
}

// A knob with its value in the centre opens its value box on a double click instead (it takes the
// keyboard focus, so it is tested on a display: knob_display_test.cpp).
TEST (KnobMouse, DoubleClickReturnsAKnobWithoutACentredValueToDefault)
{
    gui::LookAndFeel lookAndFeel;
    gui::KnobSlider plain;
    setUpKnob (plain, lookAndFeel);
    plain.setRange (-12.0, 12.0);
    plain.setDoubleClickReturnValue (true, 0.0);
    plain.setValue (6.0);
    plain.setSize (90, 90);
    plain.mouseDoubleClick (makeMouseEvent (plain, { { 45, 30 }, juce::ModifierKeys::leftButtonModifier, 2 }));
    EXPECT_DOUBLE_EQ (plain.getValue(), 0.0);
}

TEST (KnobStep, SnapRoundsHalvesAwayFromZeroInsideTheRange)
{
    gui::KnobSlider knob;
    knob.setRange (-12.0, 12.0);
    EXPECT_DOUBLE_EQ (knob.snapToStep (1.3), 1.3); // no step
    knob.stepSize = 0.5;
    const std::pair<double, double> cases[] = { { 1.3, 1.5 }, { 1.25, 1.5 }, { -1.25, -1.5 }, { 11.9, 12.0 }, { 30.0, 12.0 }, { -30.0, -12.0 } };

    for (const auto& [value, snapped] : cases)
        EXPECT_DOUBLE_EQ (knob.snapToStep (value), snapped) << value;
}

// The meter with its level and clock in the test's hands.
struct Meter : testing::Test
{
    void tickAt (double ms, float db)
    {
        clock = ms;
        level = db;
        meter.onVBlank();
    }

    float level = -100.0f;
    double clock = 0.0;
    gui::LevelMeter meter { [this] { return level; }, [this] { return clock; } };
};

TEST_F (Meter, RisesAtOnceFallsAt90DbPerSecondAndHoldsThePeakForHalfASecond)
{
    tickAt (1000.0, -60.0f);
    tickAt (1016.0, -10.0f);
    EXPECT_FLOAT_EQ (meter.getDisplayedLevelDb(), -10.0f);
    EXPECT_FLOAT_EQ (meter.getPeakHoldDb(), -10.0f);

    // Silence from now on: each step of 50 ms takes 4.5 dB off the bar.
    struct Row
    {
        double at;
        float bar, tick;
    };

    const Row rows[] = {
        { 1066.0, -14.5f, -10.0f }, { 1116.0, -19.0f, -10.0f }, { 1316.0, -28.0f, -10.0f }, // 0.2 s gap: capped at 0.1 s
        { 1516.0, -37.0f, -10.0f }, { 1517.0, -37.09f, -10.09f }, // hold ended after 500 ms
        { 1567.0, -41.59f, -14.59f },
    };

    for (const auto& row : rows)
    {
        tickAt (row.at, -100.0f);
        EXPECT_NEAR (meter.getDisplayedLevelDb(), row.bar, 1e-3) << row.at;
        EXPECT_NEAR (meter.getPeakHoldDb(), row.tick, 1e-3) << row.at;
    }
}

TEST_F (Meter, OverloadDotLightsFromZeroDbfsForThreeSeconds)
{
    tickAt (1000.0, -0.1f);
    EXPECT_FALSE (meter.isOverloadLit());

    tickAt (1010.0, 0.0f);
    EXPECT_TRUE (meter.isOverloadLit());
    tickAt (4009.0, -30.0f);
    EXPECT_TRUE (meter.isOverloadLit());
    tickAt (4010.0, -30.0f);
    EXPECT_FALSE (meter.isOverloadLit());
}

TEST_F (Meter, ClockRunningBackwardsOrFirstTickGivesNoDecay)
{
    tickAt (5000.0, -20.0f);
    tickAt (4000.0, -100.0f); // backwards
    EXPECT_FLOAT_EQ (meter.getDisplayedLevelDb(), -20.0f);
}

TEST (MeterDrawing, NoBarBelowTheScaleAndNoTickOnceItFellToTheFloor)
{
    gui::LookAndFeel lookAndFeel;
    float level = -70.0f;
    double clock = 1000.0;
    gui::LevelMeter meter ([&level] { return level; }, [&clock] { return clock; });
    meter.setSize (300, 20);

    auto barInk = [&meter]
    {
        // Only the bar's area, right of the caption.
        const auto image = render (meter).getClippedImage ({ 110, 3, 180, 14 });
        return countInk (image);
    };

    meter.onVBlank();
    EXPECT_EQ (barInk(), 0);

    level = -20.0f;
    clock += 16.0;
    meter.onVBlank();
    EXPECT_GT (barInk(), 100);

    level = -70.0f;

    for (int i = 0; i < 200; ++i)
    {
        clock += 16.0;
        meter.onVBlank();
    }

    EXPECT_LE (meter.getPeakHoldDb(), -60.0f);
    EXPECT_EQ (barInk(), 0);

    // Too narrow for a bar: frame and caption only, without failing.
    meter.setSize (20, 10);
    render (meter);
}

// What the meter asks to have repainted, in its own coordinates: the framework hands a component's
// repaint requests to its cached image first, and this one keeps them from going further.
struct RepaintRecorder : juce::CachedComponentImage
{
    void paint (juce::Graphics&) override {}
    bool invalidateAll() override
    {
        whole = true;
        return false;
    }
    bool invalidate (const juce::Rectangle<int>& area) override
    {
        areas.add (area);
        return false;
    }
    void releaseResources() override {}

    juce::RectangleList<int> areas;
    bool whole = false;
};

TEST_F (Meter, RepaintsOnlyTheBarPixelsThatChangedAndNothingWhileTheLevelStands)
{
    meter.setSize (300, 20);
    meter.setVisible (true);
    auto* recorder = new RepaintRecorder;
    meter.setCachedComponentImage (recorder); // the meter owns it
    recorder->whole = false;                  // the framework's repaint of the new image

    const auto ticks = [this] (double from, double to, float db)
    {
        for (auto at = from; at < to; at += 16.0)
            tickAt (at, db);
    };
    const auto take = [recorder]
    {
        const auto taken = recorder->areas;
        recorder->areas.clear();
        EXPECT_FALSE (recorder->whole);
        return taken;
    };

    // Silence from the start, and a level that stands (the tick at the bar keeps its hold armed).
    ticks (1000.0, 3000.0, -100.0f);
    EXPECT_TRUE (take().isEmpty());

    tickAt (3000.0, -27.0f);
    ticks (3016.0, 5000.0, -27.0f);
    const auto rise = take();
    ASSERT_FALSE (rise.isEmpty());
    EXPECT_GE (rise.getBounds().getX(), 100) << "the caption left of the bar stays";
    EXPECT_LE (rise.getBounds().getWidth(), 100) << "the bar up to its middle, not the whole meter";

    // Falling to the floor repaints small stretches, then nothing.
    ticks (5000.0, 7000.0, -100.0f);
    const auto fall = take();
    ASSERT_FALSE (fall.isEmpty());
    EXPECT_GE (fall.getBounds().getX(), 100);
    EXPECT_LE (meter.getPeakHoldDb(), -60.0f);
    ticks (7000.0, 9000.0, -100.0f);
    EXPECT_TRUE (take().isEmpty());

    // The overload dot: lit and expiring each repaint it, within the bar's right end.
    tickAt (9000.0, 0.0f);
    ticks (9016.0, 13000.0, -100.0f);
    EXPECT_GE (take().getBounds().getRight(), 285);
    ticks (13000.0, 15000.0, -100.0f);
    EXPECT_TRUE (take().isEmpty());
}

TEST (MeterDrawing, ProportionSpansMinus60ToPlus6)
{
    EXPECT_FLOAT_EQ (gui::LevelMeter::levelToProportion (-60.0f), 0.0f);
    EXPECT_FLOAT_EQ (gui::LevelMeter::levelToProportion (-100.0f), 0.0f);
    EXPECT_FLOAT_EQ (gui::LevelMeter::levelToProportion (6.0f), 1.0f);
    EXPECT_FLOAT_EQ (gui::LevelMeter::levelToProportion (-27.0f), 0.5f);
}

} // namespace
