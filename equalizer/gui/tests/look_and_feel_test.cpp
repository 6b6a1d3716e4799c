/*
 * Checks the look and feel in three ways: by asking it for colours and fonts, by calling its draw
 * methods on an image and reading single pixels, and by letting sliders lay out and use the value
 * box it gives them. The expected colours and positions are written out or worked out here rather
 * than taken from the code under test, so a changed constant shows up as a failure. The last test
 * draws Chinese characters to prove that the font really has them.
 */
#include "GuiHarness.h"
#include "WidgetScenes.h"
#include "gui/KnobSlider.h"
#include "gui/LookAndFeel.h"

#include <gtest/gtest.h>

using namespace dravik;
using namespace dravik::guitest;

namespace
{

// CharPointer_UTF8 is needed because juce::String reads a plain char pointer as ASCII.
juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }

TEST (LookAndFeelColours, ConstructorSetsTheWholeTable)
{
    gui::LookAndFeel lookAndFeel;

    // The framework's colour IDs, written out, so a renamed ID cannot slip through.
    const std::pair<int, juce::uint32> table[] = {
        { 0x1005700, 0xff0f1117 }, { 0x1000281, 0xffe6e9f2 }, { 0x1000102, 0xffe6e9f2 }, { 0x1000103, 0xff0f1117 },
        { 0x1000100, 0xff232936 }, { 0x1000101, 0xff8a7bf0 }, { 0x1006501, 0xffe6e9f2 }, { 0x1006502, 0xff8a7bf0 },
        { 0x1006503, 0xff2b3140 }, { 0x1000b00, 0xff171b24 }, { 0x1000a00, 0xffe6e9f2 }, { 0x1000c00, 0xff2b3140 },
        { 0x1000e00, 0xff8b93a7 }, { 0x1000700, 0xff171b24 }, { 0x1000600, 0xffe6e9f2 }, { 0x1000900, 0xff8a7bf0 },
        { 0x1000800, 0xff0f1117 }, { 0x1001400, 0xffe6e9f2 }, { 0x1001500, 0x00000000 }, { 0x1001700, 0x00000000 },
    };

    for (const auto& [id, argb] : table)
        EXPECT_EQ (lookAndFeel.findColour (id).getARGB(), argb) << std::hex << "colour id 0x" << id;
}

TEST (LookAndFeelColours, BandColoursTurnFromBlueToOrangeAndClampTheIndex)
{
    // HSV (210 - 20 i, 0.62, 0.96) converted by Python's colorsys.
    const juce::uint32 expected[] = { 0xff5da9f5, 0xff5ddcf5, 0xff5df5dc, 0xff5df5a9, 0xff5df576,
                                      0xff76f55d, 0xffa9f55d, 0xffdcf55d, 0xfff5dc5d, 0xfff5a95d };

    // The loop runs past both ends on purpose: -3 to -1 must give the colour of band 0, and 10 to
    // 12 that of band 9. A difference of 1 per channel is allowed for rounding.
    for (int band = -3; band <= 12; ++band)
    {
        const auto want = juce::Colour (expected[std::clamp (band, 0, 9)]);
        const auto got = gui::bandColour (band);
        EXPECT_NEAR (got.getRed(), want.getRed(), 1) << band;
        EXPECT_NEAR (got.getGreen(), want.getGreen(), 1) << band;
        EXPECT_NEAR (got.getBlue(), want.getBlue(), 1) << band;
        EXPECT_EQ (got.getAlpha(), 255);
    }
}

TEST (LookAndFeelFonts, HeightsFollowTheControlAndTheScale)
{
    gui::LookAndFeel lookAndFeel;
    EXPECT_FLOAT_EQ (lookAndFeel.getScale(), 1.0f);
    EXPECT_FLOAT_EQ (lookAndFeel.getPopupMenuFont().getHeight(), 13.5f);

    juce::ComboBox box;
    box.setSize (100, 16);
    // 16 * 0.58 = 9.28 is below the limit of 12, so the box height decides. At 40 px the product
    // would be 23.2, and the limit applies instead.
    EXPECT_NEAR (lookAndFeel.getComboBoxFont (box).getHeight(), 16 * 0.58f, 1e-4);
    box.setSize (100, 40);
    EXPECT_FLOAT_EQ (lookAndFeel.getComboBoxFont (box).getHeight(), 12.0f);

    juce::Label label;
    label.setSize (50, 10);
    EXPECT_FLOAT_EQ (lookAndFeel.getLabelFont (label).getHeight(), 7.0f);
    label.setSize (50, 40);
    EXPECT_FLOAT_EQ (lookAndFeel.getLabelFont (label).getHeight(), 12.5f);

    // The scale is held within 0.5 to 2. The box is still 40 px high, so its font sits at the
    // scaled limit, 12 * 2 = 24.
    lookAndFeel.setScale (3.0f);
    EXPECT_FLOAT_EQ (lookAndFeel.getScale(), 2.0f);
    EXPECT_FLOAT_EQ (lookAndFeel.getComboBoxFont (box).getHeight(), 24.0f);
    EXPECT_FLOAT_EQ (lookAndFeel.getLabelFont (label).getHeight(), 12.5f); // labels are not scaled
    lookAndFeel.setScale (0.1f);
    EXPECT_FLOAT_EQ (lookAndFeel.getScale(), 0.5f);
}

// Tells whether an opaque pixel lies within the tolerance of the colour in each channel.
// Translucent pixels are passed over, since their colour is not what ends up on an opaque
// background.
bool hasColour (const juce::Image& image, juce::Colour colour, int tolerance = 2)
{
    const juce::Image::BitmapData data (image, juce::Image::BitmapData::readOnly);

    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto p = data.getPixelColour (x, y);

            if (p.getAlpha() == 255 && std::abs (p.getRed() - colour.getRed()) <= tolerance
                && std::abs (p.getGreen() - colour.getGreen()) <= tolerance && std::abs (p.getBlue() - colour.getBlue()) <= tolerance)
                return true;
        }

    return false;
}

TEST (LookAndFeelDrawing, TinyButtonsAndTogglesDrawWithoutFailing)
{
    gui::LookAndFeel lookAndFeel;

    // There is nothing to compare; the test passes if the calls return. The draw methods are
    // called directly because the framework does not paint a component without area, so 0 x 0
    // would otherwise not reach them.
    for (const auto size : { juce::Point<int> (1, 1), juce::Point<int> (3, 20), juce::Point<int> (40, 2), juce::Point<int> (0, 0) })
    {
        juce::TextButton button ("x");
        juce::ToggleButton toggle ("x");
        juce::ComboBox box;
        juce::Image canvas (juce::Image::ARGB, 64, 64, true);
        juce::Graphics g (canvas);
        button.setSize (size.x, size.y);
        toggle.setSize (size.x, size.y);
        box.setSize (size.x, size.y);
        lookAndFeel.drawButtonBackground (g, button, juce::Colours::grey, true, false);
        lookAndFeel.drawButtonText (g, button, false, false);
        lookAndFeel.drawToggleButton (g, toggle, false, false);
        lookAndFeel.drawComboBox (g, size.x, size.y, false, 0, 0, 0, 0, box);
    }
}

// The fill is a vertical gradient from the state's colour brightened to it darkened; halfway down
// a 30 px button the pixel is that blend.
TEST (LookAndFeelDrawing, ButtonStatesShadeTheirColourAsDescribed)
{
    gui::LookAndFeel lookAndFeel;
    const auto base = juce::Colour (0xff232936);

    struct Row
    {
        const char* state;
        bool enabled, highlighted, down;
        juce::Colour stateColour;
        float topBrighten;
    };

    // "down" is also highlighted, as under a real mouse, so the row shows that the pressed shade
    // wins over the highlight. Its top is brightened by only 0.02 instead of 0.1, which makes the
    // pressed button look flatter.
    const Row rows[] = {
        { "normal", true, false, false, base, 0.1f },
        { "highlighted", true, true, false, base.brighter (0.14f), 0.1f },
        { "down", true, true, true, base.darker (0.12f), 0.02f },
        { "disabled", false, false, false, base.withMultipliedSaturation (0.5f).withMultipliedBrightness (0.8f), 0.1f },
    };

    for (const auto& row : rows)
    {
        juce::TextButton button ("x");
        button.setSize (100, 30);
        // The disabled state is read from the button itself, while highlighted and down are passed
        // as arguments.
        button.setEnabled (row.enabled);
        juce::Image image (juce::Image::ARGB, 100, 30, true);
        {
            juce::Graphics g (image);
            lookAndFeel.drawButtonBackground (g, button, base, row.highlighted, row.down);
        }

        const auto top = row.stateColour.brighter (row.topBrighten);
        const auto bottom = row.stateColour.darker (0.04f);
        // Row 15 lies 15 / 29, about 0.52, of the way from the top colour to the bottom one. Each
        // channel may be off by 2.
        const auto expected = top.interpolatedWith (bottom, 15.0f / 29.0f);
        const auto got = image.getPixelAt (50, 15);
        EXPECT_NEAR (got.getRed(), expected.getRed(), 2) << row.state;
        EXPECT_NEAR (got.getGreen(), expected.getGreen(), 2) << row.state;
        EXPECT_NEAR (got.getBlue(), expected.getBlue(), 2) << row.state;
    }

    // Connected edges square their corners: the corner pixel is filled only then.
    juce::TextButton left ("L"), joined ("R");
    // Both buttons have the same size and colour, so the connected edge is the only difference
    // that can change the corner.
    left.setSize (40, 30);
    joined.setSize (40, 30);
    joined.setConnectedEdges (juce::Button::ConnectedOnLeft);

    for (auto* button : { &left, &joined })
    {
        juce::Image image (juce::Image::ARGB, 40, 30, true);
        juce::Graphics g (image);
        lookAndFeel.drawButtonBackground (g, *button, base, false, false);
        // The first check makes sure that the fill reaches column 1 at half height. Without it, a
        // transparent corner could simply mean that nothing was drawn there.
        EXPECT_GT (image.getPixelAt (1, 15).getAlpha(), 0);
        EXPECT_EQ (image.getPixelAt (1, 1).getAlpha() > 200, button == &joined) << button->getButtonText();
    }
}

TEST (LookAndFeelDrawing, ToggleBoxSitsLeftWithATickWhenOn)
{
    gui::LookAndFeel lookAndFeel;

    for (const bool on : { false, true })
    {
        juce::ToggleButton toggle ("x");
        toggle.setSize (120, 24);
        toggle.setToggleState (on, juce::dontSendNotification);
        juce::Image image (juce::Image::ARGB, 120, 24, true);
        {
            juce::Graphics g (image);
            lookAndFeel.drawToggleButton (g, toggle, false, false);
        }

        // Box 16 x 16 at (2, 4); the tick's corner near (2 + 0.46 * 16, 4 + 0.72 * 16).
        EXPECT_GT (image.getPixelAt (4, 12).getAlpha(), 200);
        // 2 + 7.36 and 4 + 11.52 fall in pixel (9, 15). The tick is dark on a lighter box, so
        // brightness below 0.3 there means that it was drawn.
        const auto tickCorner = image.getPixelAt (9, 15);
        EXPECT_EQ (tickCorner.getBrightness() < 0.3f, on) << on;
    }
}

TEST (LookAndFeelDrawing, KnobShowsItsValueArcOnlyAwayFromTheStart)
{
    gui::LookAndFeel lookAndFeel;
    // Magenta is unlike the knob's other colours, so finding it means that the arc was drawn.
    const auto fill = juce::Colour (0xffff00ff);

    // At 0.0 the arc has no length and must leave no trace, not even a dot; the body has to be
    // there at each value.
    for (const auto& [value, expectArc] : { std::pair { 0.0, false }, std::pair { 0.5, true }, std::pair { 1.0, true } })
    {
        gui::KnobSlider knob;
        // The look and feel is declared outside the loop because it must outlive each knob that
        // points to it.
        knob.setLookAndFeel (&lookAndFeel);
        knob.setSliderStyle (juce::Slider::RotaryVerticalDrag);
        knob.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
        knob.setRange (0.0, 1.0);
        knob.setValue (value);
        knob.setColour (juce::Slider::rotarySliderFillColourId, fill);
        const auto image = renderOnStage (lookAndFeel, knob, 80, 80);
        EXPECT_EQ (hasColour (image, fill), expectArc) << value;
        EXPECT_TRUE (hasColour (image, juce::Colour (0xff2f333b))) << "knob body";
    }
}

TEST (LookAndFeelSliders, ValueBoxInTheKnobCentreLetsClicksThroughAndIsCentred)
{
    gui::LookAndFeel lookAndFeel;

    gui::KnobSlider centred;
    setUpKnob (centred, lookAndFeel, true);
    centred.setSize (90, 70);

    // The value box is the slider's first child. The cast also confirms that it is a label, which
    // the checks below need.
    auto* box = dynamic_cast<juce::Label*> (centred.getChildComponent (0));
    ASSERT_NE (box, nullptr);
    // Both flags start as true, so the false values below can only come from the call.
    bool self = true, children = true;
    box->getInterceptsMouseClicks (self, children);
    EXPECT_FALSE (self);
    EXPECT_FALSE (children);
    // The centre of 90 x 70 is (45, 35). A 52 x 17 box around it starts at (19, 27), as half of 17
    // is rounded down to 8.
    EXPECT_EQ (box->getBounds(), juce::Rectangle<int> (45 - 26, 35 - 8, 52, 17));
    EXPECT_EQ (box->findColour (juce::Label::outlineColourId).getARGB(), 0u);
    // The same violet as the theme's 0xff8a7bf0 at half opacity, so selected text stays readable.
    EXPECT_EQ (box->findColour (juce::TextEditor::highlightColourId).getARGB(), 0x808a7bf0u);
    EXPECT_FLOAT_EQ (box->getMinimumHorizontalScale(), 0.6f);

    // A knob narrower than its box: the box shrinks to the knob's smaller side less 12 px.
    centred.setSize (40, 30);
    // The smaller side is 30, so the width is 30 - 12 = 18 and the box starts at (11, 7). The
    // height stays 17.
    EXPECT_EQ (box->getBounds(), juce::Rectangle<int> (20 - 9, 15 - 8, 18, 17));

    // Any other slider keeps the framework's layout and its box takes clicks.
    juce::Slider plain;
    setUpKnob (plain, lookAndFeel);
    plain.setSize (90, 70);
    auto* plainBox = dynamic_cast<juce::Label*> (plain.getChildComponent (0));
    ASSERT_NE (plainBox, nullptr);
    plainBox->getInterceptsMouseClicks (self, children);
    EXPECT_TRUE (self);
    // The framework puts the box below the dial, so its bottom edge is the slider's own height.
    EXPECT_EQ (plainBox->getBottom(), 70);
}

TEST (LookAndFeelSliders, WheelOverTheValueBoxTurnsTheKnob)
{
    gui::LookAndFeel lookAndFeel;
    gui::KnobSlider knob;
    setUpKnob (knob, lookAndFeel);
    knob.setRange (0.0, 100.0);
    knob.setValue (50.0);
    knob.setSize (90, 90);

    auto* box = knob.getChildComponent (0);
    ASSERT_NE (box, nullptr);
    // The event goes to the box and not to the knob, so the value can only rise if the wheel is
    // passed on. Only the direction is checked; the step sizes have their own tests.
    wheel (*box, { 5.0f, 5.0f }, 0.234375f);
    EXPECT_GT (knob.getValue(), 50.0);
}

// Without a CJK face the framework draws nothing or the same box for every Chinese character.
TEST (ChineseText, GlyphsAreDrawnAndDifferFromEachOtherAndFromAMissingGlyph)
{
    gui::LookAndFeel lookAndFeel;

    // Draws white on black at a fixed size and position, so two results differ only where the
    // glyphs do.
    auto drawn = [] (const juce::String& text)
    {
        juce::Image image (juce::Image::RGB, 40, 30, true);
        juce::Graphics g (image);
        g.fillAll (juce::Colours::black);
        g.setColour (juce::Colours::white);
        g.setFont (gui::makeFont (20.0f));
        g.drawText (text, 0, 0, 40, 30, juce::Justification::centred, false);
        return image;
    };

    auto samePixels = [] (const juce::Image& a, const juce::Image& b)
    {
        // Both images must have the same size, as the loops use the first one's; drawn() makes
        // them all 40 x 30.
        const juce::Image::BitmapData da (a, juce::Image::BitmapData::readOnly), db (b, juce::Image::BitmapData::readOnly);

        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (da.getPixelColour (x, y) != db.getPixelColour (x, y))
                    return false;

        return true;
    };

    // The reference for what a character without a glyph looks like, be it a box or nothing at
    // all.
    const auto missing = drawn (juce::String::charToString ((juce::juce_wchar) 0xE000)); // private use: no glyph
    const juce::String captions[] = { utf8 ("频"), utf8 ("率"), utf8 ("增"), utf8 ("益") };

    for (const auto& character : captions)
    {
        const auto image = drawn (character);
        // The two checks cover different failures: the first a character that is left blank, the
        // second one replaced by the missing-glyph shape.
        EXPECT_GT (countInk (image), 40) << character;
        EXPECT_FALSE (samePixels (image, missing)) << character;
    }

    // Catches a substitute shape that differs from the reference above but is the same for both
    // characters.
    EXPECT_FALSE (samePixels (drawn (captions[0]), drawn (captions[1])));
}

} // namespace
