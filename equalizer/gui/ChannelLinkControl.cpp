/*
 * Draws the L / link / R switch and reports its clicks without changing state itself. A click goes
 * out through a callback, and the owner answers with showChannelMode(), which sets the colours,
 * rings and cursors together. Until that first call the side buttons keep their default colours.
 * The "not allowed" sign made here becomes the cursor over L and R while the sides are linked.
 */
#include "gui/ChannelLinkControl.h"

#include "gui/LookAndFeel.h"
#include "params/Utf8Literal.h"

#include <algorithm>

namespace dravik::gui
{

namespace
{
// Colours are ARGB: the lit ones have alpha 0xbf, about 75 percent, so the background shows
// through a little.
constexpr uint32_t unlitButton = 0x8c171b24;
constexpr uint32_t litLeft = 0xbf5ad0ff;
constexpr uint32_t litRight = 0xbfe60012;
} // namespace

juce::Image makeNotAllowedImage()
{
    // The image starts cleared, so everything outside the sign stays transparent. The dark disc
    // lies one pixel lower than the white one and shows as a shadow.
    juce::Image image (juce::Image::ARGB, 24, 24, true);
    juce::Graphics g (image);
    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x73));
    g.fillEllipse (5.0f, 6.0f, 14.0f, 14.0f);
    g.setColour (juce::Colour (0xffffffff));
    g.fillEllipse (5.0f, 5.0f, 14.0f, 14.0f);
    g.setColour (juce::Colours::black);
    g.drawEllipse (5.0f, 5.0f, 14.0f, 14.0f, 2.0f);
    g.drawLine (8.5f, 15.5f, 15.5f, 8.5f, 2.5f);
    return image;
}

// The disc spans 5 to 19 both ways, so its centre, and the hot spot, is (12, 12).
juce::MouseCursor makeNotAllowedCursor() { return juce::MouseCursor (makeNotAllowedImage(), 12, 12); }

ChannelLinkControl::LinkButton::LinkButton() : juce::Button ("link") {}
ChannelLinkControl::LinkButton::~LinkButton() = default;

void ChannelLinkControl::LinkButton::setLinked (bool shouldBeLinked)
{
    if (linked == shouldBeLinked)
        return;

    linked = shouldBeLinked;
    repaint();
}

void ChannelLinkControl::LinkButton::paintButton (juce::Graphics& g, bool, bool)
{
    // Its own colour, not one inherited from the control.
    g.setColour (findColour (juce::TextButton::textColourOffId, false));

    const auto innerWidth = std::max ((float) getWidth() - 8.0f, 0.0f);
    const auto innerHeight = std::max ((float) getHeight() - 8.0f, 0.0f);
    // For a button of 48 x 28 the inner area is 40 x 20 and r is min(8, 6) = 6. Linked, the
    // centres are 8.4 apart, less than the diameter of 12, so the rings overlap; unlinked they are
    // 17.4 apart and a gap opens. The 0.2 limit keeps the unlinked pair, 4.9 r wide, within the
    // inner width.
    const auto r = std::min (0.2f * innerWidth, 0.3f * innerHeight);
    const auto offset = (linked ? 0.7f : 1.45f) * r;
    const auto thickness = std::max (0.38f * r, 1.4f);
    const auto cx = innerWidth / 2.0f + 4.0f;
    const auto cy = innerHeight / 2.0f + 4.0f;

    for (const float sign : { -1.0f, 1.0f })
    {
        juce::Path ring;
        ring.addEllipse (cx + sign * offset - r, cy - r, 2.0f * r, 2.0f * r);
        g.strokePath (ring, juce::PathStrokeType (thickness));
    }
}

ChannelLinkControl::ChannelLinkControl()
{
    linkButton.setMouseCursor (juce::MouseCursor::PointingHandCursor);

    leftButton.setConnectedEdges (juce::Button::ConnectedOnRight);
    linkButton.setConnectedEdges (juce::Button::ConnectedOnLeft | juce::Button::ConnectedOnRight);
    rightButton.setConnectedEdges (juce::Button::ConnectedOnLeft);

    leftButton.setTooltip (utf8 ("单独编辑左声道"));
    rightButton.setTooltip (utf8 ("单独编辑右声道"));
    linkButton.setTooltip (utf8 ("左右同步：开启时两侧一起改；关闭后两侧各自独立调整"));

    // The linked flag is checked at the moment of the click, so L and R do nothing while linked
    // although they stay enabled.
    leftButton.onClick = [this]
    {
        if (! linked && onSideSelected)
            onSideSelected (params::ChannelMode::left);
    };
    rightButton.onClick = [this]
    {
        if (! linked && onSideSelected)
            onSideSelected (params::ChannelMode::right);
    };
    linkButton.onClick = [this]
    {
        if (onLinkClicked)
            onLinkClicked();
    };

    addAndMakeVisible (leftButton);
    addAndMakeVisible (linkButton);
    addAndMakeVisible (rightButton);
}

ChannelLinkControl::~ChannelLinkControl() = default;

void ChannelLinkControl::showChannelMode (bool shouldBeLinked, params::ChannelMode mode)
{
    linked = shouldBeLinked;

    if (linkButton.isLinked() != linked)
        linkButton.setLinked (linked);

    // While linked both sides are lit and mode plays no part; unlinked, just the side being edited
    // is lit.
    const bool leftLit = linked || mode == params::ChannelMode::left;
    const bool rightLit = linked || mode == params::ChannelMode::right;

    leftButton.setColour (juce::TextButton::buttonColourId, juce::Colour (leftLit ? litLeft : unlitButton));
    rightButton.setColour (juce::TextButton::buttonColourId, juce::Colour (rightLit ? litRight : unlitButton));
    leftButton.setColour (juce::TextButton::textColourOffId, juce::Colour (leftLit ? Palette::text : Palette::textDim));
    rightButton.setColour (juce::TextButton::textColourOffId, juce::Colour (rightLit ? Palette::text : Palette::textDim));
    // paintButton() draws the rings in this colour, so the link button needs it even though it
    // shows no text.
    linkButton.setColour (juce::TextButton::textColourOffId, juce::Colour (linked ? Palette::text : Palette::textDim));

    const auto sideCursor = linked ? makeNotAllowedCursor() : juce::MouseCursor (juce::MouseCursor::PointingHandCursor);
    leftButton.setMouseCursor (sideCursor);
    rightButton.setMouseCursor (sideCursor);
}

void ChannelLinkControl::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    // The sides are served first and the link button gets the rest: a width of 80 gives 22, 36 and
    // 22, while 30 gives 22, 0 and 8. No width goes negative as long as w is not.
    const int a = std::min (w, 22);
    const int b = std::min (w - a, 22);
    leftButton.setBounds (0, 0, a, h);
    rightButton.setBounds (w - b, 0, b, h);
    linkButton.setBounds (a, 0, w - a - b, h);
}

} // namespace dravik::gui
