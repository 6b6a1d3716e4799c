#pragma once

#include "gui/KnobSlider.h"
#include "gui/ParameterBinding.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <functional>
#include <memory>

namespace dravik::gui
{

class LookAndFeel;

// The strip that edits one band of the side being edited: a number strip on its left that
// switches the band's bypass, three knobs (frequency, gain, Q) with captions, and the type box.
class BandControl : public juce::Component,
                    private juce::AudioProcessorValueTreeState::Listener,
                    private juce::ComboBox::Listener
{
public:
    BandControl (juce::AudioProcessorValueTreeState& state, int index, juce::LookAndFeel* lookAndFeel);
    ~BandControl() override;

    std::function<void (int)> onClicked; // the band index; a click outside the number strip

    void attachToSide (int side);
    void setSide (int side);
    int getSide() const noexcept { return side; }
    void setSelected (bool shouldBeSelected);
    bool isSelected() const noexcept { return selected; }
    void updateAppearance();
    bool isBandBypassed() const;

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;

    static constexpr int numberStripWidth = 26;

    juce::ComboBox typeBox;
    KnobSlider frequencyKnob, gainKnob, qKnob;
    std::array<juce::Label, 3> captions;

private:
    // Any thread: only marks the look as stale (see MessageThreadSignal).
    void parameterChanged (const juce::String& parameterID, float newValue) override;
    // The type box follows its parameter on its own schedule; the look follows the box.
    void comboBoxChanged (juce::ComboBox*) override;
    juce::String parameterId (const char* field) const;
    void stopListening();

    juce::AudioProcessorValueTreeState& state;
    const int index;
    juce::LookAndFeel* lookAndFeel;
    int side = 1;
    std::unique_ptr<ComboBoxAttachment> typeAttachment;
    std::unique_ptr<SliderAttachment> frequencyAttachment, gainAttachment, qAttachment;
    bool selected = false;
    MessageThreadSignal appearanceUpdate;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BandControl)
};

} // namespace dravik::gui
