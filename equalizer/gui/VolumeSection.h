#pragma once

#include "gui/KnobSlider.h"
#include "gui/LookAndFeel.h"
#include "gui/ParameterBinding.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace dravik::gui
{

// The left, right and master volume knobs with their captions, right-aligned in the view's third
// row. While the channels are linked the right knob shows and moves the left volume.
class VolumeSection : public juce::Component
{
public:
    // Three 54 px columns, 5 px apart.
    static constexpr int preferredWidth = 3 * 54 + 2 * 5;

    VolumeSection (juce::AudioProcessorValueTreeState& tree, LookAndFeel* lookAndFeel, int channelMode);
    ~VolumeSection() override;

    void resized() override;

    // Binds the right knob to the left volume in L+R mode, to its own otherwise.
    void followChannelMode (int modeIndex);
    bool isRightKnobOnLeftVolume() const noexcept { return rightKnobFollowsLeft; }

private:
    void setupKnob (KnobSlider& knob, juce::Label& caption, const char* captionText, const char* tooltip,
                    juce::uint32 colour, const char* componentId, const char* captionId);
    void armKnobDefault (KnobSlider& knob, const juce::String& parameterId);
    std::unique_ptr<SliderAttachment> attachSlider (const juce::String& parameterId, juce::Slider& slider);

    juce::AudioProcessorValueTreeState& tree;
    LookAndFeel* lookAndFeel = nullptr; // the editor's; it outlives this section
    KnobSlider leftVolumeKnob, rightVolumeKnob;
    juce::Label masterVolumeCaption, leftVolumeCaption, rightVolumeCaption;
    KnobSlider masterVolumeKnob;
    std::unique_ptr<SliderAttachment> masterVolumeAttachment, leftVolumeAttachment, rightVolumeAttachment;
    bool rightKnobFollowsLeft = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VolumeSection)
};

} // namespace dravik::gui
