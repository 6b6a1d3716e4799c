/*
 * Three rotary knobs bound to the parameter tree through slider attachments. The constructor
 * styles the knobs, binds them and then gives each its reset value; followChannelMode later swaps
 * only the right knob's attachment. A parameter id that the tree lacks leaves its knob unbound and
 * without a reset value.
 */
#include "gui/VolumeSection.h"

#include "params/Parameters.h"
#include "params/Utf8Literal.h"

namespace dravik::gui
{

VolumeSection::VolumeSection (juce::AudioProcessorValueTreeState& treeToUse, LookAndFeel* lookAndFeelToUse, int channelMode)
    : tree (treeToUse), lookAndFeel (lookAndFeelToUse)
{
    setComponentID ("volumeSection");
    // The section's own empty area lets clicks through to what lies behind it, while the knobs
    // still receive theirs.
    setInterceptsMouseClicks (false, true);

    setupKnob (leftVolumeKnob, leftVolumeCaption, "左", "左声道音量：用来补两只音箱的灵敏度差", 0xff5ad0ff, "channelVolumeLeft",
               "leftVolumeCaption");
    setupKnob (rightVolumeKnob, rightVolumeCaption, "右", "右声道音量：用来补两只音箱的灵敏度差", 0xffe60012, "channelVolumeRight",
               "rightVolumeCaption");
    setupKnob (masterVolumeKnob, masterVolumeCaption, "总", "总输出音量：两级里的后一级", 0xff8a7bf0, "masterVolume",
               "masterVolumeCaption");

    leftVolumeAttachment = attachSlider (params::makeChannelVolumeParameterId (1), leftVolumeKnob);
    // The right attachment is still null here, so this call binds it even when the mode leaves
    // rightKnobFollowsLeft at false.
    followChannelMode (channelMode);
    masterVolumeAttachment = attachSlider (params::ids::volume, masterVolumeKnob);

    armKnobDefault (leftVolumeKnob, params::makeChannelVolumeParameterId (1));
    armKnobDefault (rightVolumeKnob, params::makeChannelVolumeParameterId (2));
    armKnobDefault (masterVolumeKnob, params::ids::volume);
}

VolumeSection::~VolumeSection()
{
    // An attachment refers to its knob, so it has to go while the knob is still whole.
    rightVolumeAttachment.reset();
    leftVolumeAttachment.reset();
    masterVolumeAttachment.reset();
}

std::unique_ptr<SliderAttachment> VolumeSection::attachSlider (const juce::String& parameterId, juce::Slider& slider)
{
    if (auto* parameter = tree.getParameter (parameterId))
        return std::make_unique<SliderAttachment> (*parameter, slider);

    return nullptr;
}

void VolumeSection::setupKnob (KnobSlider& knob, juce::Label& caption, const char* captionText, const char* tooltip,
                               juce::uint32 colour, const char* componentId, const char* captionId)
{
    // A null look leaves the knob with whatever it inherits.
    if (lookAndFeel != nullptr && &knob.getLookAndFeel() != lookAndFeel)
        knob.setLookAndFeel (lookAndFeel);

    knob.setSliderStyle (juce::Slider::RotaryVerticalDrag);
    knob.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 48, 13);
    knob.setNumDecimalPlacesToDisplay (1);
    // Angles run clockwise from the top: 225 to 495 degrees is a 270 degree sweep with the gap at
    // the bottom.
    knob.setRotaryParameters (juce::MathConstants<float>::pi * 1.25f, juce::MathConstants<float>::pi * 2.75f, true);
    knob.setColour (juce::Slider::rotarySliderFillColourId, juce::Colour (colour));
    knob.setTooltip (utf8 (tooltip));
    knob.setComponentID (componentId);
    addAndMakeVisible (knob);

    caption.setText (utf8 (captionText), juce::dontSendNotification);
    caption.setJustificationType (juce::Justification::centred);
    caption.setFont (juce::Font (12.0f));
    caption.setColour (juce::Label::textColourId, juce::Colour (colour));
    caption.setInterceptsMouseClicks (false, false);
    caption.setComponentID (captionId);
    addAndMakeVisible (caption);
}

void VolumeSection::armKnobDefault (KnobSlider& knob, const juce::String& parameterId)
{
    // The default is normalised; the knob wants plain units. On a linear range of -24 to 24, 0.5
    // would become 0.
    if (auto* parameter = tree.getParameter (parameterId))
        knob.setResetValue (parameter->convertFrom0to1 (juce::jlimit (0.0f, 1.0f, parameter->getDefaultValue())));
}

void VolumeSection::followChannelMode (int modeIndex)
{
    const auto wanted = modeIndex == 0;

    // The null test lets the first call through.
    if (rightKnobFollowsLeft == wanted && rightVolumeAttachment != nullptr)
        return;

    // The old attachment goes first: with both on the knob, loading the new parameter's value
    // could also write it to the old parameter.
    rightVolumeAttachment.reset();
    rightVolumeAttachment = attachSlider (params::makeChannelVolumeParameterId (wanted ? 1 : 2), rightVolumeKnob);
    rightKnobFollowsLeft = wanted;
}

void VolumeSection::resized()
{
    // Columns are cut from the right. At the preferred width of 172 the master takes x 118 to 172,
    // right 59 to 113 and left 0 to 54; extra width stays empty on the left.
    auto row = getLocalBounds();
    auto column = [&row] (juce::Label& caption, juce::Slider& knob)
    {
        auto area = row.removeFromRight (54);
        caption.setBounds (area.removeFromTop (14));
        knob.setBounds (area);
    };
    column (masterVolumeCaption, masterVolumeKnob);
    row.removeFromRight (5);
    column (rightVolumeCaption, rightVolumeKnob);
    row.removeFromRight (5);
    column (leftVolumeCaption, leftVolumeKnob);
}

} // namespace dravik::gui
