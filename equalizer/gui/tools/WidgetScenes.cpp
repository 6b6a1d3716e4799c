/*
 * Builds the sheets of widget renders that the snapshot tool writes out. Each scene function
 * creates its own look and feel and, where parameters matter, its own ParameterTreeHost, so scenes
 * share no state and can run in any order. Widgets are put into a state, rendered through onStage
 * and pasted onto one sheet, either by makeSheet in a row or by hand in a grid. Look and feel
 * objects are declared before the widgets that use them, so they are destroyed after them.
 */
#include "WidgetScenes.h"

#include "GuiHarness.h"
#include "gui/BandControl.h"
#include "gui/ChannelLinkControl.h"
#include "gui/EQCurveDisplay.h"
#include "gui/KnobSlider.h"
#include "gui/LevelMeter.h"
#include "gui/LookAndFeel.h"
#include "params/Parameters.h"

namespace dravik::guitest
{

namespace
{
// The literals hold UTF-8 bytes, so the encoding is named here rather than left to the plain char
// constructor of String.
juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }

// Takes the whole stage, so each result is 12 px wider and higher than the widget: 110 x 28
// becomes 122 x 40. The sheet sizes below count on that.
juce::Image onStage (gui::LookAndFeel& lookAndFeel, juce::Component& widget, int width, int height)
{
    return renderOnStage (lookAndFeel, widget, width, height, true);
}

juce::Image buttons()
{
    gui::LookAndFeel lookAndFeel;
    juce::Array<juce::Image> images;

    juce::TextButton normal (utf8 ("新建预设"));
    images.add (onStage (lookAndFeel, normal, 110, 28));

    juce::TextButton on (utf8 ("旁通"));
    on.setClickingTogglesState (true);
    on.setToggleState (true, juce::dontSendNotification);
    images.add (onStage (lookAndFeel, on, 110, 28));

    juce::TextButton disabled (utf8 ("已锁定"));
    disabled.setEnabled (false);
    images.add (onStage (lookAndFeel, disabled, 110, 28));

    juce::ToggleButton tickOff (utf8 ("峰值限幅"));
    images.add (onStage (lookAndFeel, tickOff, 120, 24));

    juce::ToggleButton tickOn (utf8 ("开机自启"));
    tickOn.setToggleState (true, juce::dontSendNotification);
    images.add (onStage (lookAndFeel, tickOn, 120, 24));

    juce::ComboBox box;
    box.addItem (utf8 ("默认"), 1);
    box.addItem ("Flat", 2);
    box.setSelectedId (1, juce::dontSendNotification);
    images.add (onStage (lookAndFeel, box, 140, 26));

    // A real popup menu opens a window of its own, so its background and one item are drawn
    // straight into an image instead.
    juce::Image popup (juce::Image::ARGB, 120, 60, true);
    {
        juce::Graphics g (popup);
        lookAndFeel.drawPopupMenuBackground (g, 120, 60);
        g.setColour (juce::Colour (gui::Palette::text));
        g.setFont (lookAndFeel.getPopupMenuFont());
        g.drawText (utf8 ("导入 EQ 文本"), 10, 8, 100, 20, juce::Justification::centredLeft);
    }
    images.add (popup);
    return makeSheet (images);
}

juce::Image knobs()
{
    gui::LookAndFeel lookAndFeel;
    ParameterTreeHost host;
    juce::Array<juce::Image> images;

    // Gain knobs at -12, 0 and +6 dB, a frequency knob and a disabled one.
    for (const float gain : { -12.0f, 0.0f, 6.0f })
    {
        // Parameter IDs count bands from 1 while bandColour counts from 0, hence band3 with colour
        // 2.
        host.set ("band3_gain_l", gain);
        gui::KnobSlider knob;
        setUpKnob (knob, lookAndFeel, true);
        // Angles run clockwise from twelve o'clock: 225 to 495 degrees is a 270 degree sweep from
        // lower left to lower right, with its middle at 360, straight up.
        knob.setRotaryParameters (juce::MathConstants<float>::pi * 1.25f, juce::MathConstants<float>::pi * 2.75f, true);
        knob.setColour (juce::Slider::rotarySliderFillColourId, gui::bandColour (2));
        // Declared after the knob, so it is destroyed first, while the slider it is bound to still
        // exists.
        gui::SliderAttachment attachment (*host.getTree().getParameter ("band3_gain_l"), knob);
        images.add (onStage (lookAndFeel, knob, 88, 88));
    }

    gui::KnobSlider volume;
    setUpKnob (volume, lookAndFeel);
    volume.setColour (juce::Slider::rotarySliderFillColourId, juce::Colour (gui::Palette::leftSide));
    gui::SliderAttachment volumeAttachment (*host.getTree().getParameter ("channelVolume_l"), volume);
    // Taller than the gain knobs because the value box sits below this one instead of in its
    // centre.
    images.add (onStage (lookAndFeel, volume, 88, 110));

    return makeSheet (images);
}

juce::Image meters()
{
    gui::LookAndFeel lookAndFeel;
    juce::Array<juce::Image> images;

    // Silence, -20 dB with the peak held at -6 dB, -2 dB, and an overload.
    struct Step
    {
        float level;
        double atMs;
    };

    const std::vector<std::vector<Step>> histories { { { -100.0f, 1.0 } },
                                                     { { -6.0f, 1.0 }, { -20.0f, 200.0 } },
                                                     { { -2.0f, 1.0 } },
                                                     { { 0.5f, 1.0 } } };

    for (const auto& history : histories)
    {
        float level = -100.0f;
        double clock = 0.0;
        // The meter gets its level and time from these two locals by reference, so they must
        // outlive it. With a fake clock, a history plays back the same way on every run.
        gui::LevelMeter meter ([&level] { return level; }, [&clock] { return clock; });

        for (const auto& step : history)
        {
            // Level and time are both in place before the tick, and the last step's values stay
            // put while the meter is painted.
            level = step.level;
            clock = step.atMs;
            meter.onVBlank();
        }

        images.add (onStage (lookAndFeel, meter, 300, 20));
    }

    // A staged meter is 312 x 32 and rows are 36 px apart. Four of them make the sheet 4 * 36 + 8
    // = 152 high; the last starts at 112 and ends at 144.
    juce::Image sheet (juce::Image::ARGB, 312 + 12, (32 + 4) * images.size() + 8, true);
    juce::Graphics g (sheet);
    g.fillAll (juce::Colour (gui::Palette::background));

    for (int i = 0; i < images.size(); ++i)
        g.drawImageAt (images[i], 6, 4 + i * 36);

    return sheet;
}

juce::Image linkControls()
{
    gui::LookAndFeel lookAndFeel;
    juce::Array<juce::Image> images;

    for (const auto mode : { params::ChannelMode::both, params::ChannelMode::left, params::ChannelMode::right })
    {
        gui::ChannelLinkControl control;
        control.showChannelMode (mode == params::ChannelMode::both, mode);
        images.add (onStage (lookAndFeel, control, 80, 24));
    }

    // Added without a stage, so it keeps its own size; makeSheet aligns it to the top of the row.
    images.add (gui::makeNotAllowedImage());
    return makeSheet (images);
}

juce::Image bandStrips()
{
    gui::LookAndFeel lookAndFeel;
    ParameterTreeHost host;

    host.set ("band2_gain_l", 4.5f);
    host.set ("band4_type_l", 3.0f); // low pass: gain unusable
    host.set ("band5_bypass_l", 1.0f);
    host.set ("band5_gain_r", -3.0f);

    struct Look
    {
        int index;
        bool selected;
        int side;
    };

    // Indices count from 0, so 1, 3 and 4 are band2, band4 and band5 set above. Index 4 comes once
    // for each side, since its bypass is set under _l and its gain under _r; 0 and 9 show
    // untouched bands.
    const std::vector<Look> looks { { 0, false, 1 }, { 1, true, 1 }, { 3, false, 1 }, { 4, false, 1 }, { 4, false, 2 }, { 9, false, 1 } };

    // As tall as a strip of the main view.
    juce::Image sheet (juce::Image::ARGB, 600 + 12, (int) looks.size() * 72 + 12, true);
    juce::Graphics g (sheet);
    g.fillAll (juce::Colour (gui::Palette::background));
    int y = 6;

    for (const auto& look : looks)
    {
        gui::BandControl strip (host.getTree(), look.index, &lookAndFeel);
        strip.setSide (look.side);
        strip.setSelected (look.selected);
        strip.updateAppearance();
        g.drawImageAt (onStage (lookAndFeel, strip, 588, 60), 6, y);
        y += 72;
    }

    return sheet;
}

juce::Image curves()
{
    gui::LookAndFeel lookAndFeel;
    ParameterTreeHost host;
    juce::Array<juce::Image> images;

    // Each call makes a new display, so selection, range and badge do not carry over to the next
    // image. The host is shared, so parameter changes add up: band3 stays at 9 dB in all the later
    // images.
    auto show = [&] (std::function<void (gui::EQCurveDisplay&)> prepare)
    {
        gui::EQCurveDisplay display (host.getTree(), [] { return 48000.0; });
        prepare (display);
        return onStage (lookAndFeel, display, 560, 240);
    };

    images.add (show ([] (auto&) {}));

    host.set ("band3_gain_l", 9.0f);
    host.set ("band7_gain_l", -6.0f);
    host.set ("band7_q_l", 3.0f);
    host.set ("band9_bypass_l", 1.0f);
    host.set ("band9_gain_l", 8.0f);
    images.add (show ([] (auto& display) { display.setSelectedBand (2); }));
    images.add (show ([] (auto& display)
                      {
                          display.setDisplayRange (6.0f);
                          display.setFirBadge (true);
                      }));

    host.set ("channelMode", 2.0f);
    host.set ("band5_gain_r", 6.0f);
    host.set ("channelVolume_r", -3.0f);
    images.add (show ([] (auto&) {}));

    host.set ("bypass", 1.0f);
    images.add (show ([] (auto& display) { display.setDisplayRange (12.0f); }));

    // Cells are 572 x 252 with 8 px gaps, two to a row. Image 3 goes to x = 8 + 580, y = 8 + 260;
    // the fifth image leaves the last cell empty.
    juce::Image sheet (juce::Image::ARGB, 2 * (572 + 8) + 8, 3 * (252 + 8) + 8, true);
    juce::Graphics g (sheet);
    g.fillAll (juce::Colour (gui::Palette::background));

    for (int i = 0; i < images.size(); ++i)
        g.drawImageAt (images[i], 8 + (i % 2) * 580, 8 + (i / 2) * 260);

    return sheet;
}

juce::Image colours()
{
    juce::Image swatches (juce::Image::ARGB, 10 * 28 + 12 * 28, 40, true);
    juce::Graphics g (swatches);
    g.fillAll (juce::Colour (gui::Palette::background));

    for (int band = 0; band < 10; ++band)
    {
        g.setColour (gui::bandColour (band));
        g.fillRect (band * 28 + 2, 4, 24, 32);
    }

    // The 12 in the image width and in the loop below must match the number of entries here.
    const uint32_t palette[] = { gui::Palette::background, gui::Palette::panel,    gui::Palette::gridLine, gui::Palette::outline,
                                 gui::Palette::textDim,    gui::Palette::text,     gui::Palette::accent,   gui::Palette::leftSide,
                                 gui::Palette::rightSide,  gui::Palette::good,     gui::Palette::warning,  gui::Palette::danger };

    for (int i = 0; i < 12; ++i)
    {
        g.setColour (juce::Colour (palette[i]));
        g.fillRect (280 + i * 28 + 2, 4, 24, 32);
        // Without an outline, the swatch of the background colour could not be seen on the sheet.
        g.setColour (juce::Colour (gui::Palette::outline));
        g.drawRect (280 + i * 28 + 2, 4, 24, 32);
    }

    return swatches;
}
} // namespace

// Only lists the functions; nothing is drawn until a caller invokes render, which needs JUCE's GUI
// to be initialised by then. A scene added here is picked up by the snapshot tool, with its name
// as the file stem.
std::vector<Scene> makeScenes()
{
    return { { "buttons", buttons },   { "knobs", knobs },         { "level-meter", meters }, { "channel-link", linkControls },
             { "band-strips", bandStrips }, { "response-curve", curves }, { "colours", colours } };
}

} // namespace dravik::guitest
