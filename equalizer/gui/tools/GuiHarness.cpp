/*
 * Drives widgets from tests and tools without a window. A bare processor holds the parameter tree,
 * renders are component snapshots, and mouse and wheel events are built by hand and passed
 * straight to a component's handlers. Timer callbacks and posted messages wait until a caller
 * turns the message loop; both loop helpers do that through dispatchOneTurn. Images from render
 * and renderOnStage can go on to makeSheet, writePng or countInk.
 */
#include "GuiHarness.h"

#include "WidgetScenes.h"
#include "gui/KnobSlider.h"

#include "gui/LookAndFeel.h"
#include "params/Parameters.h"

#include <cmath>
#include <thread>

// The framework's one-turn dispatch of the Linux message loop (juce_linux_Messaging.cpp); the
// tests drive the loop themselves instead of running it modally.
namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace dravik::guitest
{

ParameterTreeHost::ParameterTreeHost() : ParameterTreeHost (params::createParameterLayout()) {}

ParameterTreeHost::ParameterTreeHost (juce::AudioProcessorValueTreeState::ParameterLayout layout)
    : tree (*this, nullptr, "PARAMETERS", std::move (layout))
{
}
ParameterTreeHost::~ParameterTreeHost() = default;

bool ParameterTreeHost::set (const juce::String& parameterId, float plainValue)
{
    auto* parameter = tree.getParameter (parameterId);

    if (parameter == nullptr)
        return false;

    // The host-facing setter takes a normalised value. convertTo0to1 first snaps the plain value
    // into the parameter's range, so one outside it lands on the nearest limit.
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
    return true;
}

float ParameterTreeHost::get (const juce::String& parameterId) const
{
    const auto* value = tree.getRawParameterValue (parameterId);
    // NaN compares unequal to everything, so a check against an unknown ID fails instead of
    // matching a plausible 0.
    return value != nullptr ? value->load() : std::nanf ("");
}

juce::Image render (juce::Component& component, float scale)
{
    return component.createComponentSnapshot (component.getLocalBounds(), true, scale);
}

juce::Image renderOnStage (juce::LookAndFeel& lookAndFeel, juce::Component& widget, int width, int height, bool wholeStage)
{
    // Stage lays out its children in resized(), so the widget must be a child before setSize. A
    // 110 x 28 request makes a 122 x 40 stage, whose 6 px inset gives the widget exactly 110 x 28.
    Stage stage (lookAndFeel);
    stage.addAndMakeVisible (widget);
    stage.setSize (width + 12, height + 12);
    auto image = wholeStage ? render (stage) : render (widget);
    stage.removeChildComponent (&widget);
    return image;
}

void setUpKnob (juce::Slider& knob, juce::LookAndFeel& lookAndFeel, bool valueInCentre)
{
    // Before the value box exists, so the look and feel makes it let clicks through.
    if (auto* knobSlider = dynamic_cast<gui::KnobSlider*> (&knob))
        knobSlider->valueInCentre = valueInCentre;

    knob.setLookAndFeel (&lookAndFeel);
    knob.setSliderStyle (juce::Slider::RotaryVerticalDrag);
    knob.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 52, 17);
}

bool writePng (const juce::Image& image, const juce::File& file)
{
    // FileOutputStream appends to an existing file, so the old PNG has to go first.
    file.deleteFile();
    juce::FileOutputStream stream (file);

    if (! stream.openedOk())
        return false;

    juce::PNGImageFormat png;
    return png.writeImageToStream (image, stream);
}

juce::Image makeSheet (const juce::Array<juce::Image>& images, int gap)
{
    // One leading gap, then each image adds its width and a gap: two 122 px images with gap 8 give
    // 8 + 130 + 130 = 268.
    int width = gap, height = 0;

    for (const auto& image : images)
    {
        width += image.getWidth() + gap;
        height = std::max (height, image.getHeight());
    }

    juce::Image sheet (juce::Image::ARGB, std::max (width, 1), height + 2 * gap, true);
    juce::Graphics g (sheet);
    g.fillAll (juce::Colour (gui::Palette::background));
    int x = gap;

    for (const auto& image : images)
    {
        g.drawImageAt (image, x, gap);
        x += image.getWidth() + gap;
    }

    return sheet;
}

juce::MouseEvent makeMouseEvent (juce::Component& component, const MouseAt& at)
{
    // A negative x alone marks the press position as not given; the event then counts as pressed
    // where it is now.
    const auto down = at.downPosition.x < 0.0f ? at.position : at.downPosition;
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), at.position, at.mods,
                             juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                             juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                             juce::MouseInputSource::defaultTiltY, &component, &component, at.time, down, at.time,
                             at.clicks, false);
}

juce::MouseWheelDetails makeWheel (float deltaY, float deltaX, bool reversed)
{
    juce::MouseWheelDetails details;
    details.deltaX = deltaX;
    details.deltaY = deltaY;
    details.isReversed = reversed;
    details.isSmooth = false;
    details.isInertial = false;
    return details;
}

// No hit test takes place: the position is in the component's own coordinates, and a child lying
// under it gets nothing.
void click (juce::Component& component, juce::Point<float> position, juce::ModifierKeys mods)
{
    const auto event = makeMouseEvent (component, { position, mods });
    component.mouseDown (event);
    component.mouseUp (makeMouseEvent (component, { position, mods.withoutMouseButtons() }));
}

void wheel (juce::Component& component, juce::Point<float> position, float deltaY, juce::Time time)
{
    MouseAt at;
    at.position = position;
    at.time = time;
    component.mouseWheelMove (makeMouseEvent (component, at), makeWheel (deltaY));
}

bool dispatchOneTurn() { return juce::dispatchNextMessageOnSystemQueue (true); }

int runMessageLoop (int milliseconds)
{
    int turns = 0;
    const auto end = juce::Time::getMillisecondCounterHiRes() + milliseconds;

    // The deadline is checked only between turns, so a slow callback can overrun it. Idle turns
    // sleep 1 ms to spare the CPU.
    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        if (dispatchOneTurn())
            ++turns;
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    return turns;
}

bool runMessageLoopUntil (const std::function<bool()>& done, int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + milliseconds;

    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0, as does one met by the last turn.
    while (! done())
    {
        if (juce::Time::getMillisecondCounterHiRes() >= end)
            return false;

        if (! dispatchOneTurn())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    return true;
}

int countInk (const juce::Image& image)
{
    if (! image.isValid())
        return 0;

    const juce::Image::BitmapData data (image, juce::Image::BitmapData::readOnly);
    // The corner pixel must be background; if the drawing covers it, the count is of everything
    // unlike the drawing.
    const auto background = data.getPixelColour (0, 0);
    int ink = 0;

    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (data.getPixelColour (x, y) != background)
                ++ink;

    return ink;
}

} // namespace dravik::guitest
