#pragma once

// Helpers for exercising widgets without a screen: a parameter tree without the signal path,
// rendering a component with the software renderer, PNG files, synthetic mouse and wheel events,
// and turns of the message loop.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace dravik::guitest
{

// The equalizer's parameter set in a bare processor: the widgets see the same IDs, ranges and
// defaults as in the product, with no signal path listening.
class ParameterTreeHost : public juce::AudioProcessor
{
public:
    ParameterTreeHost();
    explicit ParameterTreeHost (juce::AudioProcessorValueTreeState::ParameterLayout layout);
    ~ParameterTreeHost() override;

    juce::AudioProcessorValueTreeState& getTree() noexcept { return tree; }

    // Sets a plain value with host notification; false when the tree lacks the ID.
    bool set (const juce::String& parameterId, float plainValue);
    float get (const juce::String& parameterId) const;

    const juce::String getName() const override { return "tree"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

private:
    juce::AudioProcessorValueTreeState tree;
};

// The component and its children painted by the software renderer into an ARGB image.
juce::Image render (juce::Component& component, float scale = 1.0f);

// Renders `widget` on a Stage (WidgetScenes.h) of its size plus a 6 px margin; returns the widget's
// own pixels, or the whole stage with `wholeStage`.
juce::Image renderOnStage (juce::LookAndFeel& lookAndFeel, juce::Component& widget, int width, int height,
                           bool wholeStage = false);

// A rotary knob as the editor sets one up: vertical drag, a 52 x 17 editable value box below it
// (in its centre for a KnobSlider with `valueInCentre`), drawn by `lookAndFeel`.
void setUpKnob (juce::Slider& knob, juce::LookAndFeel& lookAndFeel, bool valueInCentre = false);

// Writes `image` as PNG, replacing the file; false on failure.
bool writePng (const juce::Image& image, const juce::File& file);

// Side-by-side sheet of several renders with a gap, on the window background colour.
juce::Image makeSheet (const juce::Array<juce::Image>& images, int gap = 8);

struct MouseAt
{
    juce::Point<float> position;
    juce::ModifierKeys mods {};
    int clicks = 1;
    juce::Point<float> downPosition { -1.0f, -1.0f }; // negative: the position itself
    juce::Time time = juce::Time::getCurrentTime();
};

juce::MouseEvent makeMouseEvent (juce::Component& component, const MouseAt& at);
juce::MouseWheelDetails makeWheel (float deltaY, float deltaX = 0.0f, bool reversed = false);

// Calls the component's own handlers, as the framework's mouse dispatch would.
void click (juce::Component& component, juce::Point<float> position, juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier);
void wheel (juce::Component& component, juce::Point<float> position, float deltaY, juce::Time time = juce::Time::getCurrentTime());

// One turn of the message loop: dispatches what is pending; false when nothing was.
bool dispatchOneTurn();
// Turns the loop for about `milliseconds`; returns how many turns dispatched something.
int runMessageLoop (int milliseconds);
// Turns the loop until `done` holds or `milliseconds` pass; returns whether it held.
bool runMessageLoopUntil (const std::function<bool()>& done, int milliseconds = 2000);

// Ink of an image: how many pixels differ from the colour at (0, 0).
int countInk (const juce::Image& image);

} // namespace dravik::guitest
