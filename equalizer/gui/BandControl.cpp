/*
 * Edits one equalizer band for one side, tying a type box and three knobs to that side's
 * parameters and drawing the strip behind them. Parameter ids are built from the band index and
 * the current side, so a change of side drops the old bindings and listeners before making new
 * ones. Changes of type or bypass arrive in parameterChanged(), which signals appearanceUpdate;
 * updateAppearance() then reads the state afresh and sets enablement and opacity. A mouse click
 * either toggles the bypass or is reported to the owner, which decides what is selected.
 */
#include "gui/BandControl.h"

#include "gui/LookAndFeel.h"
#include "params/Parameters.h"
#include "params/Utf8Literal.h"

#include <algorithm>

namespace dravik::gui
{

namespace
{
// Angles run clockwise from twelve o'clock: 1.25 pi is 225 degrees and 2.75 pi is 495, a sweep of
// 270 degrees with its gap at the bottom and the middle of the travel (2 pi) straight up.
constexpr float rotaryStart = juce::MathConstants<float>::pi * 1.25f;
constexpr float rotaryEnd = juce::MathConstants<float>::pi * 2.75f;

// The framework keeps alpha in eight bits: compare at that resolution.
void setAlphaIfChanged (juce::Component& component, float alpha)
{
    // An alpha of 0.35 is kept as 89 of 255 and reads back as about 0.349, so comparing the floats
    // would report a change on every call.
    if (juce::roundToInt (component.getAlpha() * 255.0f) != juce::roundToInt (alpha * 255.0f))
        component.setAlpha (alpha);
}
} // namespace

BandControl::BandControl (juce::AudioProcessorValueTreeState& stateToUse, int bandIndex, juce::LookAndFeel* lookAndFeelToUse)
    : state (stateToUse), index (bandIndex), lookAndFeel (lookAndFeelToUse), appearanceUpdate ([this] {
          updateAppearance();
          repaint();
      })
{
    setComponentID ("bandControl" + juce::String (index));

    if (lookAndFeel != nullptr)
        typeBox.setLookAndFeel (lookAndFeel);

    const auto choices = params::getFilterTypeChoices();

    // Ids are the position of the choice plus one, because a combo box keeps id 0 for "nothing
    // selected". updateAppearance() decides by these numbers, so skipping an empty choice must not
    // shift the ids after it.
    for (int i = 0; i < choices.size(); ++i)
        if (choices[i].isNotEmpty())
            typeBox.addItem (choices[i], i + 1);

    typeBox.addListener (this);
    addAndMakeVisible (typeBox);

    const char* const knobNames[] = { "Frequency", "Gain", "Q" };
    KnobSlider* const knobs[] = { &frequencyKnob, &gainKnob, &qKnob };

    for (int i = 0; i < 3; ++i)
    {
        auto& knob = *knobs[i];
        // Before the text box exists, so the look and feel makes it let clicks through.
        knob.valueInCentre = true;

        if (lookAndFeel != nullptr)
            knob.setLookAndFeel (lookAndFeel);

        knob.setSliderStyle (juce::Slider::RotaryVerticalDrag);
        knob.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 52, 17);
        knob.setRotaryParameters (rotaryStart, rotaryEnd, true);
        knob.setColour (juce::Slider::rotarySliderFillColourId, bandColour (index));
        knob.setColour (juce::Slider::textBoxTextColourId, juce::Colour (Palette::text));
        // This id counts bands from one while index counts from zero: index 0 gives
        // band1Frequency, band1Gain and band1Q.
        knob.setComponentID ("band" + juce::String (index + 1) + knobNames[i]);
        addAndMakeVisible (knob);
    }

    frequencyKnob.setNumDecimalPlacesToDisplay (0);
    frequencyKnob.setTextValueSuffix ({});
    gainKnob.setNumDecimalPlacesToDisplay (1);
    qKnob.setNumDecimalPlacesToDisplay (2);
    frequencyKnob.stepSize = 5.0;

    typeBox.setTooltip (utf8 ("这一段的滤波器类型：峰值、低搁架、高搁架、低通、高通"));
    frequencyKnob.setTooltip (utf8 ("这一段作用的频率（Hz）：拖动或滚轮调节，双击输入，Ctrl+点击回到默认"));
    gainKnob.setTooltip (utf8 ("这一段提升或衰减多少（dB）：拖动或滚轮调节，双击输入，Ctrl+点击回到默认"));
    qKnob.setTooltip (utf8 ("Q 值：越大作用的频带越窄；拖动或滚轮调节，双击输入，Ctrl+点击回到默认"));

    const char* const captionTexts[] = { "频率", "增益", "Q值" };

    for (size_t i = 0; i < captions.size(); ++i)
    {
        auto& caption = captions[i];
        caption.setText (utf8 (captionTexts[i]), juce::dontSendNotification);
        caption.setJustificationType (juce::Justification::centred);
        caption.setFont (makeFont (13.0f));
        caption.setColour (juce::Label::textColourId, juce::Colour (Palette::textDim));
        // A click on a caption falls through to the strip, so mouseDown() handles it.
        caption.setInterceptsMouseClicks (false, false);
        addAndMakeVisible (caption);
    }

    // Binding comes first: the look depends on the type box and on the bypass value of the
    // attached side.
    attachToSide (1);
    updateAppearance();
}

BandControl::~BandControl()
{
    // Callbacks are cut before the attachments go, so letting go of the parts cannot call back
    // into a half-dismantled strip.
    typeBox.removeListener (this);
    stopListening();
    qAttachment.reset();
    gainAttachment.reset();
    frequencyAttachment.reset();
    typeAttachment.reset();

    // The look and feel is a borrowed pointer, so the controls let go of it while they still
    // exist.
    typeBox.setLookAndFeel (nullptr);

    for (auto* knob : { &frequencyKnob, &gainKnob, &qKnob })
        knob->setLookAndFeel (nullptr);
}

juce::String BandControl::parameterId (const char* field) const { return params::makeBandParameterId (index, field, side); }

// Builds the ids from the current side, so it must run before side changes; afterwards it would
// search under the new ids and leave the old listeners registered. Removing a listener that was
// never added does nothing, which lets the constructor's first attachToSide() pass through here.
void BandControl::stopListening()
{
    state.removeParameterListener (parameterId ("type"), this);
    state.removeParameterListener (parameterId ("bypass"), this);
}

void BandControl::attachToSide (int newSide)
{
    stopListening();

    // Assigning over an old attachment would build the new one while the old still held the same
    // control, leaving it bound to two parameters for a moment. Hence all are released first.
    typeAttachment.reset();
    frequencyAttachment.reset();
    gainAttachment.reset();
    qAttachment.reset();

    side = newSide;

    // An id the state does not know gives null, and the control then stays unbound.
    if (auto* type = state.getParameter (parameterId ("type")))
        typeAttachment = std::make_unique<ComboBoxAttachment> (*type, typeBox);

    struct Binding
    {
        const char* field;
        KnobSlider& knob;
        std::unique_ptr<SliderAttachment>& attachment;
    };

    for (auto& binding : { Binding { "freq", frequencyKnob, frequencyAttachment }, Binding { "gain", gainKnob, gainAttachment },
                           Binding { "q", qKnob, qAttachment } })
    {
        if (auto* parameter = state.getParameter (parameterId (binding.field)))
        {
            binding.attachment = std::make_unique<SliderAttachment> (*parameter, binding.knob);
            // The default is normalised to 0..1 while the knob works in real units: in a linear
            // range from -24 to 24, for instance, 0.5 becomes 0.
            binding.knob.setResetValue (parameter->convertFrom0to1 (parameter->getDefaultValue()));
        }
    }

    state.addParameterListener (parameterId ("type"), this);
    state.addParameterListener (parameterId ("bypass"), this);
}

void BandControl::setSide (int newSide)
{
    if (newSide == side)
        return;

    // attachToSide() does not refresh the look, and the other side may have its own type and
    // bypass state.
    attachToSide (newSide);
    updateAppearance();
}

void BandControl::setSelected (bool shouldBeSelected)
{
    if (selected == shouldBeSelected)
        return;

    selected = shouldBeSelected;
    repaint();
}

bool BandControl::isBandBypassed() const
{
    // A missing parameter counts as not bypassed.
    const auto* value = state.getRawParameterValue (parameterId ("bypass"));
    return value != nullptr && value->load() > 0.5f;
}

void BandControl::updateAppearance()
{
    // Pass filters have no gain.
    const bool gainUsable = typeBox.getSelectedId() <= 3;
    gainKnob.setEnabled (gainUsable);

    // Bypass dims the controls but leaves them usable. The gain knob has its own scale: 0.25 when
    // bypassed, otherwise 0.35 for a pass filter (ids 4 and up) and 1.0 for the rest.
    const bool bypassed = isBandBypassed();
    const float dimmed = bypassed ? 0.4f : 1.0f;
    setAlphaIfChanged (frequencyKnob, dimmed);
    setAlphaIfChanged (qKnob, dimmed);
    setAlphaIfChanged (typeBox, dimmed);
    setAlphaIfChanged (gainKnob, bypassed ? 0.25f : (gainUsable ? 1.0f : 0.35f));

    repaint();
}

// The new value is ignored, as updateAppearance() reads the current state when the signal is
// handled.
void BandControl::parameterChanged (const juce::String&, float) { appearanceUpdate.signal(); }

void BandControl::comboBoxChanged (juce::ComboBox*) { updateAppearance(); }

void BandControl::mouseDown (const juce::MouseEvent& event)
{
    // Positions are relative to the strip: x = 25 toggles the bypass, x = 26 reports a click.
    if (event.x >= numberStripWidth)
    {
        if (onClicked)
            onClicked (index);

        return;
    }

    // Works on the normalised value, so anything above 0.5 becomes 0 and the rest becomes 1. The
    // change also comes back through parameterChanged(), which updates the dimming of the knobs.
    if (auto* bypass = state.getParameter (parameterId ("bypass")))
        bypass->setValueNotifyingHost (bypass->getValue() > 0.5f ? 0.0f : 1.0f);

    repaint();
}

void BandControl::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    const int innerWidth = std::max (w - 8, 0);
    const int top = std::min (std::max (h, 0), 6);
    const int rowHeight = std::max (h, 0) - top;

    const int strip = std::min (innerWidth, numberStripWidth);
    const int rest = innerWidth - strip;
    // For a strip 400 wide, innerWidth is 392 and rest is 366, so (732 - 246) / 5 = 97 is cut to
    // 96. Below 81 the knobs stop shrinking and the type box gives up its width instead.
    const int knobSize = std::clamp ((2 * rest - 246) / 5, 81, 96);
    // Keeps the centre of the first knob 55 pixels right of the number strip at any knob size: 7 +
    // 48 for 96, 15 + 40 for 81. That leaves room for its caption.
    const int margin = std::max (0, 55 - knobSize / 2);
    const int x0 = 4 + strip + margin;

    KnobSlider* const knobs[] = { &frequencyKnob, &gainKnob, &qKnob };

    for (int i = 0; i < 3; ++i)
    {
        const int kx = x0 + i * knobSize;
        knobs[i]->setBounds (kx, top, knobSize, rowHeight);

        // Just left of the knob's circle, at most 28 wide, never over the number strip.
        const int circleLeft = kx + knobSize / 2 - (std::min (knobSize, rowHeight) - 4) / 2;
        // With knobs of 96 and a row of 55, the first circle starts at 60, so the caption runs
        // from 30 to 58. The limits keep it at least one pixel wide when space runs out.
        const int right = std::max (4 + strip + 1, circleLeft - 2);
        const int left = std::min (std::max (4 + strip, right - 28), right - 1);
        captions[(size_t) i].setBounds (left, top + rowHeight / 2 - 8, right - left, 17);
    }

    // The box is at most 96 wide and sits at the right edge, but never starts before the end of
    // the third knob: at width 400 it starts at 325 and is 71 wide.
    const int typeX = std::max (x0 + 3 * knobSize, innerWidth - 92);
    typeBox.setBounds (typeX, top, std::max (innerWidth + 4 - typeX, 0), std::min (rowHeight, 22));
}

void BandControl::paint (juce::Graphics& g)
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    const auto colour = bandColour (index);
    const bool bypassed = isBandBypassed();

    g.setColour (selected ? colour.withAlpha ((juce::uint8) 0x21) : juce::Colour (0x8c171b24));
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 4.0f);

    g.setColour (selected ? colour : juce::Colour (Palette::outline));
    g.drawRoundedRectangle (0.5f, 0.5f, std::max (w - 1.0f, 0.0f), std::max (h - 1.0f, 0.0f), 4.0f, selected ? 1.6f : 1.0f);

    g.setColour (colour.withAlpha ((juce::uint8) (selected ? 255 : 178)));
    g.fillRoundedRectangle (3.0f, 2.0f, w - 6.0f, 2.5f, 1.25f);

    // For a height of 61, u is 49 and the 22 high badge starts at 19.5, centred in the strip.
    const auto u = h - 12.0f;
    const auto badgeHeight = std::min (u, 22.0f);
    const auto badgeY = 6.0f + (u - badgeHeight) / 2.0f;
    g.setColour (colour.withAlpha ((juce::uint8) (bypassed ? 15 : (selected ? 56 : 31))));
    g.fillRoundedRectangle (4.0f, badgeY, 18.0f, badgeHeight, 3.0f);

    g.setColour (colour.withAlpha ((juce::uint8) (bypassed ? 115 : 255)));
    g.setFont (makeFont (13.0f));
    g.drawText (juce::String (index + 1), juce::Rectangle<float> (4.0f, 6.0f, 18.0f, u), juce::Justification::centred, false);

    // The veil goes on last so that it also covers the number and the slash. Child components are
    // painted after this method, out of its reach, which is why updateAppearance() dims them
    // separately.
    if (bypassed)
    {
        g.setColour (colour.withAlpha ((juce::uint8) 204));
        g.drawLine (7.0f, badgeY + badgeHeight - 3.0f, 19.0f, badgeY + 3.0f, 1.6f);
        g.setColour (juce::Colour (0x8c0f1117));
        g.fillRoundedRectangle (0.0f, 0.0f, w, h, 4.0f);
    }
}

} // namespace dravik::gui
