/*
 * Tests one band's control strip against a real parameter tree: binding, layout, clicks, the left
 * and right sides, and its painted look. The Strip fixture shows band index 2, whose parameters
 * are named band3, and starts on the left side. Knob and parameter values are compared right after
 * a change, but a changed look needs settle() first, since it follows on a later turn of the
 * message loop. Painted results are read from pixels of a rendered image.
 */
#include "GuiHarness.h"
#include "gui/BandControl.h"
#include "gui/LookAndFeel.h"

#include <gtest/gtest.h>

using namespace dravik;
using namespace dravik::guitest;

namespace
{

// The literals hold Chinese text in UTF-8, which the framework's plain const char* constructor
// does not decode.
juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }

struct Strip : testing::Test
{
    Strip() { strip.setSize (560, 60); }

    // Parameter notifications reach the look on a later turn of the message loop.
    void settle() { runMessageLoop (2 * gui::MessageThreadSignal::pollIntervalMs + 20); }

    // The look and the parameter tree are declared before the strip, so they are destroyed after
    // it.
    gui::LookAndFeel lookAndFeel;
    ParameterTreeHost host;
    gui::BandControl strip { host.getTree(), 2, &lookAndFeel };
};

TEST_F (Strip, ConstructionNamesAndBindsEveryControl)
{
    // The strip's own id counts bands from zero, its knobs' ids from one.
    EXPECT_EQ (strip.getComponentID(), "bandControl2");
    EXPECT_EQ (strip.frequencyKnob.getComponentID(), "band3Frequency");
    EXPECT_EQ (strip.gainKnob.getComponentID(), "band3Gain");
    EXPECT_EQ (strip.qKnob.getComponentID(), "band3Q");
    EXPECT_EQ (strip.typeBox.getNumItems(), 5);
    // Items are looked up by position from zero, while selected ids start at one: position 1 is id
    // 2.
    EXPECT_EQ (strip.typeBox.getItemText (1), utf8 ("低搁架"));
    EXPECT_EQ (strip.typeBox.getSelectedId(), 1); // band 3 is a peak
    EXPECT_NEAR (strip.frequencyKnob.getValue(), 125.0, 1e-3);
    EXPECT_DOUBLE_EQ (strip.frequencyKnob.stepSize, 5.0);
    EXPECT_DOUBLE_EQ (strip.gainKnob.stepSize, 0.0);
    EXPECT_TRUE (strip.frequencyKnob.valueInCentre && strip.gainKnob.valueInCentre && strip.qKnob.valueInCentre);
    EXPECT_TRUE (strip.gainKnob.hasResetValue);
    EXPECT_DOUBLE_EQ (strip.gainKnob.resetValue, 0.0);
    EXPECT_NEAR (strip.qKnob.resetValue, 0.7074, 1e-4);
    EXPECT_EQ (strip.gainKnob.findColour (juce::Slider::rotarySliderFillColourId), gui::bandColour (2));
    EXPECT_EQ (strip.captions[0].getText(), utf8 ("频率"));
    EXPECT_EQ (strip.captions[2].getText(), utf8 ("Q值"));

    // Knob turns reach the parameter, parameter writes reach the knob.
    strip.gainKnob.setValue (4.5, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (host.get ("band3_gain_l"), 4.5f);
    host.set ("band3_q_l", 2.0f);
    EXPECT_NEAR (strip.qKnob.getValue(), 2.0, 1e-6);
    // Box ids are one above the parameter's value, so id 3 must store 2.
    strip.typeBox.setSelectedId (3, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (host.get ("band3_type_l"), 2.0f);
}

TEST_F (Strip, LayoutTable)
{
    struct Row
    {
        int width, height, knob, firstKnobX, typeX, typeWidth;
    };

    // knob = clamp((2 rest - 246) / 5, 81, 96), rest = w - 8 - 26; first knob at 4 + 26 + max(0, 55 - knob/2);
    // type box from max(first knob + 3 knobs, w - 8 - 92) to w - 4.
    const Row rows[] = {
        { 560, 60, 96, 37, 460, 96 }, // wide: knobs capped at 96
        { 340, 60, 81, 45, 288, 48 }, // narrow: knobs at their least
        { 374, 60, 86, 42, 300, 70 }, // in between
        { 6, 60, 81, 19, 262, 0 },    // narrower than 8: zero inner width, no number strip
    };

    // Traced for width 374: rest is 340, (680 - 246) / 5 = 86.8 gives knobs of 86, the first at 30
    // + (55 - 43) = 42. The three knobs end at 300, beyond 374 - 100 = 274, so the type box runs
    // from 300 to 370 and is 70 wide. At 560 the knobs end at 325, so the box starts at 460
    // instead.
    for (const auto& row : rows)
    {
        strip.setSize (row.width, row.height);
        EXPECT_EQ (strip.frequencyKnob.getWidth(), row.knob) << row.width;
        EXPECT_EQ (strip.frequencyKnob.getX(), row.firstKnobX) << row.width;
        EXPECT_EQ (strip.gainKnob.getX(), row.firstKnobX + row.knob) << row.width;
        EXPECT_EQ (strip.frequencyKnob.getY(), 6);
        EXPECT_EQ (strip.frequencyKnob.getHeight(), row.height - 6);
        EXPECT_EQ (strip.typeBox.getX(), row.typeX) << row.width;
        EXPECT_EQ (strip.typeBox.getWidth(), row.typeWidth) << row.width;
        EXPECT_EQ (strip.typeBox.getHeight(), 22);
    }

    // Captions sit left of their knob's circle, at most 28 wide, never over the number strip.
    strip.setSize (460, 60);

    for (size_t i = 0; i < 3; ++i)
    {
        const auto& caption = strip.captions[i];
        EXPECT_LE (caption.getWidth(), 28);
        EXPECT_GE (caption.getX(), 30);
        // The knob area starts at 6 and is 54 high, so its middle is 33 and the caption's top is
        // 25.
        EXPECT_EQ (caption.getY(), 6 + 54 / 2 - 8);
    }
}

TEST_F (Strip, ClickOnTheNumberStripTogglesBypassElsewhereSelects)
{
    std::vector<int> clicked;
    strip.onClicked = [&clicked] (int index) { clicked.push_back (index); };

    // The pixels 25 and 26 pin the edge: the bypass zone ends just before x = 26.
    click (strip, { 25.0f, 30.0f });
    EXPECT_FLOAT_EQ (host.get ("band3_bypass_l"), 1.0f);
    EXPECT_TRUE (strip.isBandBypassed());
    // A bypass click must not select the band as well.
    EXPECT_TRUE (clicked.empty());

    click (strip, { 25.0f, 30.0f });
    EXPECT_FLOAT_EQ (host.get ("band3_bypass_l"), 0.0f);

    click (strip, { 26.0f, 30.0f });
    EXPECT_EQ (clicked, std::vector<int> { 2 });
    EXPECT_FLOAT_EQ (host.get ("band3_bypass_l"), 0.0f);
}

TEST_F (Strip, PassFiltersDisableGainAndBypassDimsEverything)
{
    struct Row
    {
        float type;
        bool bypassed;
        bool gainEnabled;
        float gainAlpha, otherAlpha;
    };

    // Types 3 and 4 are the pass filters, which have no use for a gain. Bypass only dims: type 1
    // keeps its gain knob enabled while bypassed. When both apply, the bypass value 0.25 replaces
    // 0.35 for the gain knob.
    const Row rows[] = {
        { 0.0f, false, true, 1.0f, 1.0f },   { 2.0f, false, true, 1.0f, 1.0f },  { 3.0f, false, false, 0.35f, 1.0f },
        { 4.0f, false, false, 0.35f, 1.0f }, { 4.0f, true, false, 0.25f, 0.4f }, { 1.0f, true, true, 0.25f, 0.4f },
    };

    for (const auto& row : rows)
    {
        // Both parameters are written for each row, so no row depends on the one before it.
        host.set ("band3_type_l", row.type);
        host.set ("band3_bypass_l", row.bypassed ? 1.0f : 0.0f);
        settle();
        EXPECT_EQ (strip.gainKnob.isEnabled(), row.gainEnabled) << row.type;
        // The framework keeps alpha in eight bits.
        EXPECT_NEAR (strip.gainKnob.getAlpha(), row.gainAlpha, 0.5f / 255) << row.type << " " << row.bypassed;
        // Half an eight-bit step is allowed: 0.35 x 255 = 89.25 is kept as 89, which is off by
        // about 0.001.
        EXPECT_NEAR (strip.frequencyKnob.getAlpha(), row.otherAlpha, 0.5f / 255);
        EXPECT_NEAR (strip.qKnob.getAlpha(), row.otherAlpha, 0.5f / 255);
        EXPECT_NEAR (strip.typeBox.getAlpha(), row.otherAlpha, 0.5f / 255);
    }
}

TEST_F (Strip, SwitchingSidesRebindsAndListensToTheCurrentSideOnly)
{
    // Written while the left side is shown, so the knob can only pick it up through setSide.
    host.set ("band3_gain_r", -5.0f);
    strip.setSide (2);
    EXPECT_EQ (strip.getSide(), 2);
    EXPECT_DOUBLE_EQ (strip.gainKnob.getValue(), -5.0);

    strip.gainKnob.setValue (3.0, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (host.get ("band3_gain_r"), 3.0f);
    // The left gain still has its default, so the knob has let go of the side it was bound to
    // before.
    EXPECT_FLOAT_EQ (host.get ("band3_gain_l"), 0.0f);

    // The left side's bypass no longer changes the look; the right side's does.
    host.set ("band3_bypass_l", 1.0f);
    settle();
    EXPECT_FLOAT_EQ (strip.frequencyKnob.getAlpha(), 1.0f);
    host.set ("band3_bypass_r", 1.0f);
    settle();
    EXPECT_NEAR (strip.frequencyKnob.getAlpha(), 0.4f, 0.5f / 255);

    strip.setSide (1);
    EXPECT_DOUBLE_EQ (strip.gainKnob.getValue(), 0.0);
    // No settle() before this: setSide brings the look up to date itself.
    EXPECT_NEAR (strip.frequencyKnob.getAlpha(), 0.4f, 0.5f / 255); // left is bypassed too
    // Both sides were bypassed, so 0.4 alone doesn't tell which one counts. Clearing the right
    // side must change nothing, and clearing the left must restore full opacity.
    host.set ("band3_bypass_r", 0.0f);
    settle();
    EXPECT_NEAR (strip.frequencyKnob.getAlpha(), 0.4f, 0.5f / 255);
    host.set ("band3_bypass_l", 0.0f);
    settle();
    EXPECT_FLOAT_EQ (strip.frequencyKnob.getAlpha(), 1.0f);
}

TEST (StripWithoutParameters, StaysUnboundAndCountsAsNotBypassed)
{
    // A tree without band parameters.
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (std::make_unique<juce::AudioParameterFloat> ("volume", "Volume", -24.0f, 24.0f, 0.0f));
    ParameterTreeHost bare (std::move (layout));

    gui::BandControl strip (bare.getTree(), 0, nullptr);
    strip.setSize (500, 60);
    // Id 0 is the framework's value for a box with nothing selected.
    EXPECT_EQ (strip.typeBox.getSelectedId(), 0);
    EXPECT_FALSE (strip.isBandBypassed());
    EXPECT_FALSE (strip.gainKnob.hasResetValue);
    // This lands on the number strip, where a bound strip would toggle its bypass.
    click (strip, { 10.0f, 30.0f });
    EXPECT_FALSE (strip.isBandBypassed());
    // No pixel is compared; painting only has to get through without parameters and with a null
    // look.
    render (strip);
}

TEST_F (Strip, SelectedAndBypassedLooks)
{
    const auto colour = gui::bandColour (2);

    // The top accent line: full band colour when selected, dimmer otherwise.
    auto accentPixel = [this]
    {
        const auto image = render (strip);
        // Row 3 lies above the knobs, which start at y = 6, so no child covers the accent line
        // here.
        return image.getPixelAt (100, 3);
    };

    const auto plain = accentPixel();
    strip.setSelected (true);
    EXPECT_TRUE (strip.isSelected());
    const auto selected = accentPixel();
    EXPECT_NEAR (selected.getRed(), colour.getRed(), 3);
    EXPECT_NEAR (selected.getGreen(), colour.getGreen(), 3);
    EXPECT_LT (plain.getGreen(), selected.getGreen());

    // Bypassed: a dark veil over the strip.
    host.set ("band3_bypass_l", 1.0f);
    settle();
    const auto veiled = accentPixel();
    // The strip is still selected, so the drop in green comes from the bypass and not from a lost
    // selection.
    EXPECT_LT (veiled.getGreen(), selected.getGreen() - 40);
}

TEST_F (Strip, CaptionsAreDrawnInChinese)
{
    // Each caption's rectangle carries ink of the dim text colour: the glyphs are drawn.
    strip.setSize (460, 60);
    const auto image = render (strip);

    for (const auto& caption : strip.captions)
    {
        const auto area = image.getClippedImage (caption.getBounds());
        int dimInk = 0;

        for (int y = 0; y < area.getHeight(); ++y)
            for (int x = 0; x < area.getWidth(); ++x)
                if (area.getPixelAt (x, y).getBrightness() > 0.35f)
                    ++dimInk;

        // A minimum of 20 keeps a few stray bright pixels from passing as text.
        EXPECT_GT (dimInk, 20) << caption.getText();
    }
}

} // namespace
