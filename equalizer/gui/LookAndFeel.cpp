/*
 * Gives the controls a shared dark look: a colour table, a typeface that covers Chinese text, and
 * the painting of buttons, toggles, combo boxes, knobs and alert boxes. Constructing a LookAndFeel
 * first installs the typeface in the framework's default look and feel and in itself, then fills
 * the colour table that the drawing methods read through findColour. Fonts from makeFont name no
 * face, so they depend on that installation. Knobs that show their value in the centre take their
 * own path through text box creation and layout.
 */
#include "gui/LookAndFeel.h"

#include "gui/KnobSlider.h"

#include <algorithm>
#include <cmath>

namespace dravik::gui
{

namespace
{
// JUCE 7.0.5 on Linux lists only faces in .ttf, .otf, .pfb and .pcf files. CJK fonts with Latin
// letters come as collections (.ttc) there, so one is loaded directly (its first face). Windows
// finds its face by name.
juce::Typeface::Ptr loadCjkCollection()
{
#if JUCE_LINUX || JUCE_BSD
    static const char* const collections[] = { "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
                                               "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
                                               "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc" };

    // The paths are tried in order and the first usable face wins. A missing, empty or unreadable
    // file just moves on to the next one.
    for (auto* path : collections)
    {
        juce::MemoryBlock data;

        if (juce::File (path).loadFileAsData (data) && data.getSize() > 0)
            if (auto typeface = juce::Typeface::createSystemTypefaceFor (data.getData(), data.getSize()))
                return typeface;
    }
#endif
    // On other platforms this is the sole outcome, so there the search by name has to succeed.
    return nullptr;
}

// At most one field is filled, because a file is loaded only when no name was found. Both stay
// empty when the search fails altogether.
struct CjkTypeface
{
    juce::String name;          // a face the framework finds by name (bold and italic included)
    juce::Typeface::Ptr loaded; // else a face loaded from its file
};

// The result is kept even when nothing was found, so a font installed while the process runs is
// not noticed until the next start.
const CjkTypeface& getCjkTypeface()
{
    // Scanning the installed fonts is slow, so it happens once per process.
    static const CjkTypeface typeface = []
    {
        CjkTypeface found;
        found.name = findCjkTypefaceName (juce::Font::findAllTypefaceNames());

        if (found.name.isEmpty())
            found.loaded = loadCjkCollection();

        return found;
    }();

    return typeface;
}

// Needs one of the two fields filled; useCjkCapableDefaultTypeface returns before calling this
// when both are empty.
void applyTo (juce::LookAndFeel& lookAndFeel, const CjkTypeface& typeface)
{
    // Either setter clears the framework's typeface cache, where fonts drawn earlier left the old
    // face under the default name.
    if (typeface.name.isNotEmpty())
        lookAndFeel.setDefaultSansSerifTypefaceName (typeface.name);
    else
        lookAndFeel.setDefaultSansSerifTypeface (typeface.loaded);
}
} // namespace

// The list order is the priority: with both "Noto Sans CJK SC" and "Microsoft YaHei" installed,
// the latter is returned. Names must match exactly, including case, and an empty string means that
// none was found.
juce::String findCjkTypefaceName (const juce::StringArray& available)
{
    static const char* const preferred[] = { "Microsoft YaHei UI", "Microsoft YaHei", "WenQuanYi Micro Hei",
                                             "Noto Sans CJK SC", "Source Han Sans SC" };

    for (auto* name : preferred)
        if (available.contains (name))
            return name;

    return {};
}

// Returns false and leaves both look and feels untouched when no suitable face exists.
bool useCjkCapableDefaultTypeface (juce::LookAndFeel& lookAndFeel)
{
    const auto& typeface = getCjkTypeface();

    if (typeface.name.isEmpty() && typeface.loaded == nullptr)
        return false;

    // The framework resolves a font without a face name through its default look and feel, not
    // through the one that is painting. Setting the face only on the argument would leave the
    // fonts from makeFont unchanged.
    applyTo (juce::LookAndFeel::getDefaultLookAndFeel(), typeface);
    applyTo (lookAndFeel, typeface);
    return true;
}

namespace
{
// The value box of every slider: turning the wheel over it turns its slider.
class SliderValueBox : public juce::Label
{
public:
    void mouseWheelMove (const juce::MouseEvent& event, const juce::MouseWheelDetails& wheel) override
    {
        // The event position is converted to the parent's coordinates before it is passed on; a
        // box without a parent ignores the wheel.
        if (auto* parent = getParentComponent())
            parent->mouseWheelMove (event.getEventRelativeTo (parent), wheel);
    }
};

// Opaque colours in alpha, red, green, blue order. They are the same for every knob; only the
// value arc takes its colour from the slider.
constexpr uint32_t knobTrack = 0xff14141a;
constexpr uint32_t knobBody = 0xff2f333b;
constexpr uint32_t knobRim = 0xff2b3140;

// The framework's isEnabled() already returns false when a parent is disabled, so no walk up the
// hierarchy is needed.
bool isEnabledWithParents (const juce::Component& component) { return component.isEnabled(); }

// Returns null both for a plain slider and for a KnobSlider with its value elsewhere, so callers
// need a single null test to choose the layout.
const KnobSlider* asCentredKnob (const juce::Slider& slider)
{
    auto* knob = dynamic_cast<const KnobSlider*> (&slider);
    return knob != nullptr && knob->valueInCentre ? knob : nullptr;
}
} // namespace

juce::Colour bandColour (int index)
{
    // Hue starts at 210 degrees and drops 20 per band: index 3 gives 150 and index 9 gives 30.
    // Indices outside 0 to 9 take the colour of the nearest end.
    const auto clamped = std::clamp (index, 0, 9);
    return juce::Colour::fromHSV ((float) (210 - clamped * 20) / 360.0f, 0.62f, 0.96f, 1.0f);
}

// Leaves the face name at the framework's default, which is how the installed CJK face reaches the
// text drawn here.
juce::Font makeFont (float height) { return juce::Font (height); }

LookAndFeel::LookAndFeel()
    : juce::LookAndFeel_V4 (juce::LookAndFeel_V4::getDarkColourScheme())
{
    // The result is ignored on purpose of fallback: without a CJK face the framework's own default
    // stays in use. This call also changes the process-wide default look and feel, not just this
    // object.
    useCjkCapableDefaultTypeface (*this);

    using namespace juce;
    setColour (ResizableWindow::backgroundColourId, Colour (Palette::background));
    setColour (Label::textColourId, Colour (Palette::text));
    setColour (TextButton::textColourOffId, Colour (Palette::text));
    setColour (TextButton::textColourOnId, Colour (Palette::background));
    setColour (TextButton::buttonColourId, Colour (0xff232936));
    setColour (TextButton::buttonOnColourId, Colour (Palette::accent));
    setColour (ToggleButton::textColourId, Colour (Palette::text));
    setColour (ToggleButton::tickColourId, Colour (Palette::accent));
    setColour (ToggleButton::tickDisabledColourId, Colour (Palette::outline));
    setColour (ComboBox::backgroundColourId, Colour (Palette::panel));
    setColour (ComboBox::textColourId, Colour (Palette::text));
    setColour (ComboBox::outlineColourId, Colour (Palette::outline));
    setColour (ComboBox::arrowColourId, Colour (Palette::textDim));
    setColour (PopupMenu::backgroundColourId, Colour (Palette::panel));
    setColour (PopupMenu::textColourId, Colour (Palette::text));
    setColour (PopupMenu::highlightedBackgroundColourId, Colour (Palette::accent));
    setColour (PopupMenu::highlightedTextColourId, Colour (Palette::background));
    setColour (Slider::textBoxTextColourId, Colour (Palette::text));
    // Zero alpha makes the box and its outline invisible, so a value in a knob's centre sits
    // directly on the knob body.
    setColour (Slider::textBoxBackgroundColourId, Colour (0x00000000));
    setColour (Slider::textBoxOutlineColourId, Colour (0x00000000));
}

// Only stores the clamped factor; nothing is repainted here. Fonts multiply by it after their own
// size cap, so a 12.5 px font becomes 25 px at the largest scale of 2.
void LookAndFeel::setScale (float newScale) noexcept { scale = std::clamp (newScale, 0.5f, 2.0f); }

void LookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                                        bool highlighted, bool down)
{
    // The shape is one pixel smaller than the button and starts at 0.5, so the 1 px outline stays
    // inside the component. For a width of 80 it runs from 0.5 to 79.5 and its stroke covers 0 to
    // 80.
    const auto width = (float) std::max (button.getWidth() - 1, 0);
    const auto height = (float) std::max (button.getHeight() - 1, 0);
    const juce::Rectangle<float> area (0.5f, 0.5f, width, height);
    const bool enabled = isEnabledWithParents (button);

    auto base = backgroundColour;

    // The order sets the priority: a disabled button shows neither its pressed nor its hover
    // shade, and pressed wins over hover.
    if (! enabled)
        base = base.withMultipliedSaturation (0.5f).withMultipliedBrightness (0.8f);
    else if (down)
        base = base.darker (0.12f);
    else if (highlighted)
        base = base.brighter (0.14f);

    // A corner is rounded only if neither of its two edges touches a neighbour. A button connected
    // on its right gets square corners there, so a row of buttons joins without gaps.
    const bool roundTopLeft = ! (button.isConnectedOnLeft() || button.isConnectedOnTop());
    const bool roundTopRight = ! (button.isConnectedOnRight() || button.isConnectedOnTop());
    const bool roundBottomLeft = ! (button.isConnectedOnLeft() || button.isConnectedOnBottom());
    const bool roundBottomRight = ! (button.isConnectedOnRight() || button.isConnectedOnBottom());

    juce::Path shape;
    shape.addRoundedRectangle (area.getX(), area.getY(), area.getWidth(), area.getHeight(), 7.0f, 7.0f, roundTopLeft,
                               roundTopRight, roundBottomLeft, roundBottomRight);

    // The gradient spans the shape's own top and bottom edges. While pressed its top is barely
    // brightened, which makes the button look flatter.
    g.setGradientFill (juce::ColourGradient::vertical (base.brighter (down ? 0.02f : 0.1f), 0.5f, base.darker (0.04f),
                                                       height + 0.5f));
    g.fillPath (shape);

    if (enabled && ! down)
    {
        // The cast selects the overload that takes alpha from 0 to 255; the float overload expects
        // 0 to 1. This thin strip is the light along the top edge, left out while pressed or
        // disabled.
        g.setColour (juce::Colours::white.withAlpha ((juce::uint8) (highlighted ? 36 : 20)));
        g.fillRoundedRectangle (1.5f, 1.5f, std::max (width - 2.0f, 0.0f), 1.5f, 3.5f);
    }

    const int outlineAlpha = ! enabled ? 13 : (highlighted ? 56 : 26);
    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) outlineAlpha));
    g.strokePath (shape, juce::PathStrokeType (1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

void LookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    const auto h = button.getHeight();
    // The size follows the height up to a cap, then the scale applies: a 20 px high button gives
    // 11 px, or 22 px at scale 2.
    g.setFont (makeFont (std::min ((float) h * 0.55f, 12.5f) * scale));

    auto colour = button.findColour (button.getToggleState() ? juce::TextButton::textColourOnId
                                                             : juce::TextButton::textColourOffId);

    // Halves the colour's own alpha instead of setting a fixed one, so an opaque 255 becomes 128
    // and a translucent colour fades further.
    if (! isEnabledWithParents (button))
        colour = colour.withAlpha ((juce::uint8) std::min (juce::roundToInt (colour.getAlpha() * 0.5f), 255));

    g.setColour (colour);
    g.drawFittedText (button.getButtonText(), 0, 0, button.getWidth(), h, juce::Justification::centred, 1);
}

void LookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool)
{
    const int w = button.getWidth();
    const int h = button.getHeight();
    // The square keeps a pixel free above and below and stops growing at 16. For a height of 20, s
    // is 16, its column c is 20 and the square starts at 2, 2.
    const int s = std::max (std::min (h - 2, 16), 0);
    const int c = std::min (w, s + 4);
    const auto x = (float) ((c - s) / 2);
    const auto y = (float) ((h - s) / 2);
    const auto size = (float) s;

    const auto tick = button.findColour (juce::ToggleButton::tickColourId);
    g.setColour (tick.withMultipliedAlpha (highlighted ? 1.0f : 0.85f));
    g.fillRoundedRectangle (x, y, size, size, 3.0f);

    if (button.getToggleState())
    {
        juce::Path tickPath;
        // The tick's three points are fractions of the square, so it keeps its shape at small
        // sizes; its 2 px stroke does not shrink.
        tickPath.startNewSubPath (x + 0.24f * size, y + 0.50f * size);
        tickPath.lineTo (x + 0.46f * size, y + 0.72f * size);
        tickPath.lineTo (x + 0.78f * size, y + 0.30f * size);
        g.setColour (juce::Colour (Palette::background));
        g.strokePath (tickPath, juce::PathStrokeType (2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }

    g.setColour (button.findColour (juce::ToggleButton::textColourId));
    g.setFont (makeFont (std::min ((float) h * 0.65f, 12.5f) * scale));
    // The text starts 4 px after the square's column and ends 4 px before the right edge. The
    // lower limit of 0 keeps a narrow button from passing a negative width.
    g.drawFittedText (button.getButtonText(), c + 4, 0, std::max (w - c - 8, 0), std::max (h, 0),
                      juce::Justification::centredLeft, 1);
}

void LookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    g.fillAll (juce::Colour (Palette::panel));
    g.setColour (juce::Colour (Palette::outline));
    g.drawRect (juce::Rectangle<float> (0.0f, 0.0f, (float) width, (float) height), 1.0f);
}

juce::Font LookAndFeel::getPopupMenuFont() { return makeFont (13.5f); }

void LookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool, int, int, int, int, juce::ComboBox& box)
{
    const auto w = (float) std::max (width - 1, 0);
    const auto h = (float) std::max (height - 1, 0);
    const juce::Rectangle<float> area (0.5f, 0.5f, w, h);

    g.setColour (box.findColour (juce::ComboBox::backgroundColourId));
    g.fillRoundedRectangle (area, 3.0f);
    g.setColour (box.findColour (juce::ComboBox::outlineColourId));
    g.drawRoundedRectangle (area, 3.0f, 1.0f);

    // The arrow gets 40 percent of the width, at most 16 px, and is centred in that zone. A box
    // 100 px wide has w = 99 and cx = 91.5.
    const auto arrowZone = std::min (w, std::min (w * 0.4f, 16.0f));
    const auto cx = w + 0.5f - arrowZone + arrowZone / 2.0f;
    const auto cy = h * 0.5f + 0.5f;

    juce::Path chevron;
    chevron.startNewSubPath (cx - 4.0f, cy - 2.0f);
    chevron.lineTo (cx, cy + 2.5f);
    chevron.lineTo (cx + 4.0f, cy - 2.0f);
    g.setColour (box.findColour (juce::ComboBox::arrowColourId));
    g.strokePath (chevron, juce::PathStrokeType (1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

juce::Font LookAndFeel::getComboBoxFont (juce::ComboBox& box)
{
    return makeFont (std::min ((float) box.getHeight() * 0.58f, 12.0f) * scale);
}

void LookAndFeel::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    // The label ends 14 px before the right edge to clear the arrow. In a box 100 px wide it stops
    // at 86, while the chevron's left point is at 87.5.
    label.setBounds (6, 1, std::max (box.getWidth() - 20, 0), std::max (box.getHeight() - 2, 0));
    label.setFont (getComboBoxFont (box));

    if (label.getJustificationType() != juce::Justification::centredLeft)
        label.setJustificationType (juce::Justification::centredLeft);
}

juce::Font LookAndFeel::getLabelFont (juce::Label& label)
{
    // Depends on the label's height alone: 16 px gives 11.2, and from 18 px up the cap of 12.5
    // applies.
    return makeFont (std::min ((float) label.getHeight() * 0.7f, 12.5f));
}

void LookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                    float startAngle, float endAngle, juce::Slider& slider)
{
    const auto area = juce::Rectangle<float> ((float) x + 2.0f, (float) y + 2.0f, std::max ((float) width - 4.0f, 0.0f),
                                              std::max ((float) height - 4.0f, 0.0f));
    const auto radius = std::min (area.getWidth(), area.getHeight()) / 2.0f;
    const auto centre = area.getCentre();
    const auto thickness = std::max (0.2f * radius, 2.0f);
    // The stroke is centred on its path, so the arc is drawn half a thickness inside the radius to
    // keep its outer edge within the area. A 64 by 64 knob has radius 30, thickness 6 and arc
    // radius 27.
    const auto arcRadius = radius - thickness / 2.0f;
    const juce::PathStrokeType stroke (thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    juce::Path track;
    track.addCentredArc (centre.x, centre.y, arcRadius, arcRadius, 0.0f, startAngle, endAngle, true);
    g.setColour (juce::Colour (knobTrack));
    g.strokePath (track, stroke);

    // sliderPos is the value's position from 0 to 1, mapped linearly onto the sweep between the
    // two angles.
    const auto valueAngle = startAngle + sliderPos * (endAngle - startAngle);

    // At the minimum there is no value arc; its rounded caps would turn even a tiny one into a
    // visible dot.
    if (std::abs (valueAngle - startAngle) > 0.0001f)
    {
        juce::Path value;
        value.addCentredArc (centre.x, centre.y, arcRadius, arcRadius, 0.0f, startAngle, valueAngle, true);
        g.setColour (slider.findColour (juce::Slider::rotarySliderFillColourId));
        g.strokePath (value, stroke);
    }

    // Leaves a gap of a quarter thickness between arc and body: at thickness 6 the arc's inner
    // edge is at 24 and the body ends at 22.5. For very small knobs the result is not positive and
    // the body is skipped.
    const auto bodyRadius = arcRadius - 0.75f * thickness;

    if (bodyRadius > 0.0f)
    {
        const auto body = juce::Rectangle<float> (bodyRadius * 2.0f, bodyRadius * 2.0f).withCentre (centre);
        g.setColour (juce::Colour (knobBody));
        g.fillEllipse (body);
        g.setColour (juce::Colour (knobRim));
        g.drawEllipse (body, 1.0f);
    }
}

// The slider takes ownership of the returned label, so it is allocated here and not deleted.
juce::Label* LookAndFeel::createSliderTextBox (juce::Slider& slider)
{
    auto* box = new SliderValueBox();
    box->setJustificationType (juce::Justification::centred);
    box->setKeyboardType (juce::TextInputTarget::decimalKeyboard);

    // From this look and feel's own table, whatever the slider says.
    const auto text = findColour (juce::Slider::textBoxTextColourId);
    const auto background = findColour (juce::Slider::textBoxBackgroundColourId);
    const auto outline = findColour (juce::Slider::textBoxOutlineColourId);
    box->setColour (juce::Label::textColourId, text);
    box->setColour (juce::Label::backgroundColourId, background);
    box->setColour (juce::Label::outlineColourId, outline);
    // A label hands its explicitly set colours to the text editor it opens, so setting the
    // editor's colours here keeps the box looking the same while a value is typed.
    box->setColour (juce::TextEditor::textColourId, text);
    box->setColour (juce::TextEditor::backgroundColourId, background);
    box->setColour (juce::TextEditor::outlineColourId, outline);
    box->setColour (juce::TextEditor::highlightColourId, juce::Colour (0x808a7bf0));

    // Long values may be squeezed to 60 percent of their width before they are cut short.
    if (! juce::approximatelyEqual (box->getMinimumHorizontalScale(), 0.6f))
        box->setMinimumHorizontalScale (0.6f);

    // A box in the knob's centre lets clicks and drags through to the knob.
    if (asCentredKnob (slider) != nullptr)
        box->setInterceptsMouseClicks (false, false);

    return box;
}

juce::Slider::SliderLayout LookAndFeel::getSliderLayout (juce::Slider& slider)
{
    if (asCentredKnob (slider) == nullptr)
        return juce::LookAndFeel_V4::getSliderLayout (slider);

    const int w = slider.getWidth();
    const int h = slider.getHeight();
    // Keeps the box at least 6 px from the edges of the shorter side. A 60 by 70 knob with a 64 by
    // 18 box has a limit of 48, so the box becomes 48 by 18 at 6, 26.
    const int limit = std::max (std::min (w, h) - 12, 0);
    const int boxWidth = std::min (slider.getTextBoxWidth(), limit);
    const int boxHeight = std::min (slider.getTextBoxHeight(), limit);

    juce::Slider::SliderLayout layout;
    // The knob keeps the full component area and the box lies over it, instead of taking space
    // away from it.
    layout.sliderBounds = { 0, 0, w, h };
    layout.textBoxBounds = { w / 2 - boxWidth / 2, h / 2 - boxHeight / 2, boxWidth, boxHeight };
    return layout;
}

void LookAndFeel::drawAlertBox (juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>& textArea, juce::TextLayout& layout)
{
    drawAlertBoxBesideIcon (*this, g, alert, textArea, layout);
}

juce::AlertWindow* LookAndFeel::createAlertWindow (const juce::String& title, const juce::String& message, const juce::String& button1,
                                                   const juce::String& button2, const juce::String& button3,
                                                   juce::MessageBoxIconType icon, int numButtons, juce::Component* associated)
{
    auto* alert = juce::LookAndFeel_V4::createAlertWindow (title, message, button1, button2, button3, icon, numButtons, associated);
    // A top-level window takes the default look and feel otherwise (a host's, in the plug-in). The
    // reference is weak: a box left open after its editor closed falls back to the default.
    if (alert != nullptr)
        alert->setLookAndFeel (this);
    return alert;
}

namespace
{
// The column the alert window keeps for its icon left of the text (its layout's fixed width).
constexpr float alertIconColumn = 80.0f;
// Shared by the icon and the text, so their areas start at the same height.
constexpr float alertTextTop = 30.0f;
constexpr float alertIconMax = 56.0f;
} // namespace

// Returns an empty rectangle for a window without an icon, which the drawing code takes as the
// sign to reserve no column.
juce::Rectangle<float> getAlertIconArea (const juce::AlertWindow& alert, float textHeight)
{
    if (alert.getAlertType() == juce::MessageBoxIconType::NoIcon)
        return {};
    // The window puts its buttons and added components 10 px below the text's top plus its height
    // (16 + 24 + the text): an icon no taller than the text plus 10 ends above them.
    const auto size = std::max (0.0f, std::min ({ alertIconMax, textHeight + 10.0f, alertIconColumn - 20.0f }));
    // Centres the icon in its column, with 1 px added for the window's border. A text height of 40
    // gives a size of 50 and a left edge of 16.
    const auto left = 1.0f + (alertIconColumn - size) / 2.0f;
    return { left, alertTextTop, size, size };
}

void drawAlertBoxBesideIcon (juce::LookAndFeel& lookAndFeel, juce::Graphics& g, juce::AlertWindow& alert,
                             const juce::Rectangle<int>& textArea, juce::TextLayout& textLayout)
{
    // The text position is worked out from the window's bounds and the icon column below, so the
    // area passed in is not needed.
    juce::ignoreUnused (textArea);
    constexpr float cornerSize = 4.0f;

    g.setColour (alert.findColour (juce::AlertWindow::outlineColourId));
    g.drawRoundedRectangle (alert.getLocalBounds().toFloat(), cornerSize, 2.0f);

    const auto bounds = alert.getLocalBounds().reduced (1);
    // The outline is drawn before this, as the clip would cut it off at the window's edge.
    // Everything painted afterwards stays inside the 1 px border.
    g.reduceClipRegion (bounds);
    g.setColour (alert.findColour (juce::AlertWindow::backgroundColourId));
    g.fillRoundedRectangle (bounds.toFloat(), cornerSize);

    // Stays 0 without an icon, so the text then uses the full width.
    float iconSpace = 0.0f;
    const auto icon = getAlertIconArea (alert, textLayout.getHeight());

    if (! icon.isEmpty())
    {
        const bool warning = alert.getAlertType() == juce::MessageBoxIconType::WarningIcon;
        juce::Path shape;
        juce::Rectangle<float> glyphArea;

        if (warning)
        {
            shape.addTriangle (icon.getCentreX(), icon.getY(), icon.getRight(), icon.getBottom(), icon.getX(), icon.getBottom());
            shape = shape.createPathWithRoundedCorners (icon.getWidth() * 0.08f);
            // A triangle is narrow at the top, so the mark is centred in the lower 70 percent,
            // where there is room for it.
            glyphArea = icon.withTrimmedTop (icon.getHeight() * 0.3f);
        }
        else
        {
            shape.addEllipse (icon);
            glyphArea = icon;
        }

        g.setColour (juce::Colour (warning ? Palette::warning : Palette::accent));
        g.fillPath (shape);

        // Any type other than warning or info, such as a question, gets the question mark.
        const auto character = warning ? "!" : alert.getAlertType() == juce::MessageBoxIconType::InfoIcon ? "i" : "?";
        g.setColour (juce::Colour (Palette::background));
        // The mark's size follows the icon: at 50 px it is 25 px high in the triangle and 31 px in
        // the circle.
        g.setFont (lookAndFeel.getAlertWindowTitleFont().withHeight (icon.getHeight() * (warning ? 0.5f : 0.62f)).boldened());
        g.drawText (character, glyphArea, juce::Justification::centred, false);

        iconSpace = alertIconColumn;
    }

    g.setColour (alert.findColour (juce::AlertWindow::textColourId));
    // The text takes what the icon column leaves. In a window 400 px wide with an icon it starts
    // at 81 and is 318 wide; the height leaves out the button row and 20 px more.
    const juce::Rectangle<float> textBounds ((float) bounds.getX() + iconSpace, alertTextTop, (float) bounds.getWidth() - iconSpace,
                                             (float) (bounds.getHeight() - lookAndFeel.getAlertWindowButtonHeight() - 20));
    textLayout.draw (g, textBounds);
}

} // namespace dravik::gui
