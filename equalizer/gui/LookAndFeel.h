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

    // Alert boxes drawn with the icon beside the text (drawAlertBoxBesideIcon). A box made for one
    // of this look and feel's components is drawn by it too, not by the default look and feel.
    void drawAlertBox (juce::Graphics&, juce::AlertWindow&, const juce::Rectangle<int>& textArea, juce::TextLayout&) override;
    juce::AlertWindow* createAlertWindow (const juce::String& title, const juce::String& message, const juce::String& button1,
                                          const juce::String& button2, const juce::String& button3, juce::MessageBoxIconType,
                                          int numButtons, juce::Component* associatedComponent) override;

private:
    // Multiplies the font heights of text buttons, toggle buttons and combo boxes.
    float scale = 1.0f;
};

// An alert window's box: background and outline as the framework draws them, the icon (warning
// triangle, "i" or "?") whole in the column the window keeps free for it left of the text, never
// taller than the title and text, so it stays clear of the buttons and of an added tick box. The
// framework's own drawing puts a far larger icon partly outside the box, under the title and text.
void drawAlertBoxBesideIcon (juce::LookAndFeel& lookAndFeel, juce::Graphics&, juce::AlertWindow&,
                             const juce::Rectangle<int>& textArea, juce::TextLayout&);
// Where drawAlertBoxBesideIcon puts the icon of an alert window `width` x `height` whose text
// layout is `textHeight` high; empty for a box without an icon.
juce::Rectangle<float> getAlertIconArea (const juce::AlertWindow&, float textHeight);

// The framework's default look and feel with only the alert box drawn as above: the desktop
// program's default, so every message box it shows, with or without a component, draws right.
class AlertLookAndFeel : public juce::LookAndFeel_V4
{
public:
    void drawAlertBox (juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>& textArea, juce::TextLayout& layout) override
    {
        drawAlertBoxBesideIcon (*this, g, alert, textArea, layout);
    }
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
