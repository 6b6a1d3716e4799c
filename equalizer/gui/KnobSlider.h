#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace dravik::gui
{

// The rotary knob of every continuous value: Ctrl+click resets, drags start after a small dead
// zone and may snap to a step grid, a double-click can open the value box, and the wheel moves in
// whole steps or in small fixed fractions of the range.
class KnobSlider : public juce::Slider
{
public:
    KnobSlider() = default;
    ~KnobSlider() override = default;

    void setResetValue (double value) noexcept;

    // Rounds to the nearest step (halves away from zero) inside the slider's range; unchanged
    // without a step.
    double snapToStep (double value) const;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

    juce::Time lastWheelEventTime;
    bool valueInCentre = false; // set before the text box style, so the box is made to let clicks through
    double stepSize = 0.0;      // value units; 0 or less: no stepping
    bool hasResetValue = false;
    double resetValue = 0.0;

private:
    double clampToRange (double value) const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KnobSlider)
};

} // namespace dravik::gui
