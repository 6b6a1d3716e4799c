#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

namespace dravik::gui
{

// The named colours of the editor and the settings page (ARGB).
namespace Palette
{
inline constexpr uint32_t background = 0xff0f1117;
inline constexpr uint32_t panel = 0xff171b24;
inline constexpr uint32_t gridLine = 0xff1e2430;
inline constexpr uint32_t outline = 0xff2b3140;
inline constexpr uint32_t textDim = 0xff8b93a7;
inline constexpr uint32_t text = 0xffe6e9f2;
inline constexpr uint32_t accent = 0xff8a7bf0;
inline constexpr uint32_t leftSide = 0xff5ad0ff;
inline constexpr uint32_t rightSide = 0xffe60012;
inline constexpr uint32_t good = 0xff4ec97a;
inline constexpr uint32_t warning = 0xffe8b04a;
inline constexpr uint32_t danger = 0xffe04b3f;
} // namespace Palette

// Band 1 is blue; each further band turns 20 degrees of hue towards band 10 at orange.
// Indices outside 0..9 take the nearest band's colour.
juce::Colour bandColour (int index);

// The default sans-serif face at `height` pixels. Every font of the editor comes from here, so the
// CJK-capable default face (see useCjkCapableDefaultTypeface) reaches all of them.
juce::Font makeFont (float height);

// The editor's dark look and feel: a fixed colour table and its own buttons, toggles, combo boxes,
// popup menus and arc knobs, whose value box can sit in the knob's centre.
class LookAndFeel : public juce::LookAndFeel_V4
{
public:
    LookAndFeel();

    float getScale() const noexcept { return scale; }
    void setScale (float newScale) noexcept;

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour, bool highlighted,
                               bool down) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool highlighted, bool down) override;
    void drawToggleButton (juce::Graphics&, juce::ToggleButton&, bool highlighted, bool down) override;

    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    juce::Font getPopupMenuFont() override;

    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY, int buttonW,
                       int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;
    void positionComboBoxText (juce::ComboBox&, juce::Label&) override;

    juce::Font getLabelFont (juce::Label&) override;

    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos, float startAngle,
                           float endAngle, juce::Slider&) override;
    juce::Label* createSliderTextBox (juce::Slider&) override;
    juce::Slider::SliderLayout getSliderLayout (juce::Slider&) override;

private:
    // Multiplies the font heights of text buttons, toggle buttons and combo boxes.
    float scale = 1.0f;
};

// The first CJK-capable typeface name among `available`, in order of preference; empty when none.
juce::String findCjkTypefaceName (const juce::StringArray& available);

// Makes the framework's default sans-serif typeface CJK-capable (Latin included) when the system
// has such a face, and applies it to `lookAndFeel` too. The framework resolves every default font
// through its *default* look and feel, whichever look and feel a component uses, so without this
// Chinese text renders blank or as boxes (JUCE 7 has no font fallback). Returns false when no CJK
// face was found.
bool useCjkCapableDefaultTypeface (juce::LookAndFeel& lookAndFeel);

} // namespace dravik::gui
