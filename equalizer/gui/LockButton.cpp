/*
 * Draws a padlock toggle from vector shapes and keeps its locked state. A click goes through
 * setLocked, which stores the state and keeps tooltip, painting and callback in step with it. The
 * icon's parts are sized from one square side, so it scales with the button.
 */
#include "gui/LockButton.h"

#include "params/Utf8Literal.h"

#include <algorithm>

namespace dravik::gui
{

LockButton::LockButton() : juce::Button ("LockButton")
{
    setButtonText ({});
    setTooltip (utf8 ("锁定界面，防止误触"));
}

LockButton::~LockButton() = default;

void LockButton::clicked() { setLocked (! locked, true); }

void LockButton::setLocked (bool value, bool notify)
{
    // Setting the state it already has returns early, so it neither repaints nor calls back.
    if (value == locked)
        return;

    locked = value;
    setTooltip (utf8 (locked ? "界面已锁定，点一下解锁" : "锁定界面，防止误触"));
    repaint();

    // The new state is already stored, so a callback that reads isLocked() sees it. Passing false
    // for notify changes the state silently.
    if (notify && onLockChanged)
        onLockChanged (locked);
}

void LockButton::paintButton (juce::Graphics& g, bool highlighted, bool)
{
    const auto w = (float) getWidth(), h = (float) getHeight();
    const auto innerW = std::max (w - 6.0f, 0.0f), innerH = std::max (h - 6.0f, 0.0f);
    const auto s = std::min (innerW, innerH);

    // A button 6 px or less in either direction has nothing left inside the 3 px margins.
    if (s <= 0.0f)
        return;

    const auto x0 = 3.0f + (innerW - s) / 2.0f;
    const auto y0 = 3.0f + (innerH - s) / 2.0f;
    const juce::Colour c (locked ? 0xffe60012 : 0xffe6e9f2);

    if (highlighted)
    {
        g.setColour (c.withAlpha ((juce::uint8) 0x1f));
        g.fillRoundedRectangle (x0, y0, s, s, 0.22f * s);
    }

    const auto bw = 0.64f * s, bh = 0.46f * s;
    const auto cx = x0 + s / 2.0f;
    const auto by = y0 + s - 0.52f * bh - bh / 2.0f;
    const auto bx = cx - bw / 2.0f;
    const auto corner = 0.09f * s;
    const auto t = std::max (0.075f * s, 1.6f);

    const auto r = 0.31f * bw;
    const auto ly = by + 0.12f * bh;
    // With s = 100, r is 19.84 and t is 7.5, so the arch peaks 23.59 above the body's top edge.
    const auto at = by - r - t / 2.0f;
    const auto ab = at + r;
    // This factor makes a cubic curve follow a quarter circle closely.
    const auto k = 0.5522847f * r;

    juce::Path shackle;
    shackle.startNewSubPath (cx - r, ly);
    shackle.lineTo (cx - r, ab);
    shackle.cubicTo (cx - r, ab - k, cx - k, at, cx, at);
    shackle.cubicTo (cx + k, at, cx + r, ab - k, cx + r, ab);
    shackle.lineTo (cx + r, ly);
    g.setColour (c);
    g.strokePath (shackle, juce::PathStrokeType (t, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

    if (locked)
        g.fillRoundedRectangle (bx, by, bw, bh, corner);
    else
        g.drawRoundedRectangle (bx, by, bw, bh, corner, t);

    g.setColour (locked ? juce::Colour (0xff171b24) : c);
    const auto kr = 0.11f * bw;
    const auto ky = by + bh / 2.0f - 0.12f * bh;
    g.fillEllipse (cx - kr, ky - kr, 2.0f * kr, 2.0f * kr);

    juce::Path stem;
    stem.startNewSubPath (cx - kr / 2.0f, ky + 0.4f * kr);
    stem.lineTo (cx + kr / 2.0f, ky + 0.4f * kr);
    stem.lineTo (cx + 1.15f * kr, by + bh - 0.22f * bh);
    stem.lineTo (cx - 1.15f * kr, by + bh - 0.22f * bh);
    stem.closeSubPath();
    g.fillPath (stem);
}

} // namespace dravik::gui
