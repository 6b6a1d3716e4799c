#include "gui/LevelMeter.h"

#include "gui/LookAndFeel.h"
#include "params/Utf8Literal.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dravik::gui
{

namespace
{
constexpr float floorDb = -60.0f;
constexpr float spanDb = 66.0f;         // -60 .. +6 dB
constexpr double decayDbPerSecond = 90.0;
constexpr double holdMs = 500.0;
constexpr double overloadMs = 3000.0;
constexpr double longestStepSeconds = 0.1; // after a pause the bar falls by at most 9 dB at once

bool approximatelyEqualLevels (float a, float b)
{
    const auto difference = std::abs (a - b);
    return difference < std::numeric_limits<float>::min()
           || difference <= std::numeric_limits<float>::epsilon() * std::max (std::abs (a), std::abs (b));
}

} // namespace

LevelMeter::LevelMeter (LevelSource source, Clock clockToUse)
    : levelSource (std::move (source)), clock (std::move (clockToUse))
{
    setTooltip (utf8 ("输出电平（限幅之前）。绿→黄→红随电平变化，红色区间是峰值保护的动作区（≥ -1 dBFS）；"
                      "右端红点亮起表示这一路已经过载（≥ 0 dBFS）"));
    // Takes the mouse only for its tooltip: it has no click action and lies over nothing.
    setInterceptsMouseClicks (true, false);
    // Minimised or hidden, nobody sees it: the ballistics go on, so the meter is current when it
    // shows again, but nothing is repainted. Whether the window is minimised is a round trip to
    // the display server on Linux, so it is asked a few times a second, not at every frame; a
    // window shown again paints at once, and that says it is showing.
    setPaused (false);
}

void LevelMeter::setPaused (bool paused)
{
    if (paused == (vblank == nullptr))
        return;

    if (paused)
        return vblank.reset();

    framesUntilShowingCheck = 0;
    vblank = std::make_unique<juce::VBlankAttachment> (this, [this]
    {
        if (--framesUntilShowingCheck <= 0)
        {
            showing = isShowing();
            framesUntilShowingCheck = framesPerShowingCheck;
        }

        onVBlank();
    });
}

LevelMeter::~LevelMeter() { vblank.reset(); }

double LevelMeter::now() const { return clock ? clock() : juce::Time::getMillisecondCounterHiRes(); }

float LevelMeter::levelToProportion (float db) noexcept { return std::clamp ((db - floorDb) / spanDb, 0.0f, 1.0f); }

LevelMeter::BarGeometry LevelMeter::getBarGeometry() const noexcept
{
    const auto innerWidth = std::max ((float) getWidth() - 16.0f, 0.0f);
    const auto captionWidth = std::min (innerWidth, std::min (0.3f * innerWidth, 92.0f));
    const auto rest = innerWidth - captionWidth;
    const auto gap = std::min (rest, 8.0f);
    return { captionWidth, captionWidth + 8.0f + gap, rest - gap, std::max ((float) getHeight() - 4.0f, 0.0f) };
}

juce::Rectangle<float> LevelMeter::getOverloadDotArea (const BarGeometry& bar) noexcept
{
    const auto r = std::min (0.35f * bar.height, 4.0f);
    return { bar.x + bar.width - 2.0f - 2.0f * r, bar.height / 2.0f + 2.0f - r, 2.0f * r, 2.0f * r };
}

void LevelMeter::onVBlank()
{
    const auto nowMs = now();
    double dt = 0.0;

    if (lastTickMs > 0.0 && nowMs - lastTickMs >= 0.0)
        dt = std::min ((nowMs - lastTickMs) / 1000.0, longestStepSeconds);

    lastTickMs = nowMs;

    const float level = levelSource ? levelSource() : floorDb;
    const auto decay = (float) (dt * decayDbPerSecond);
    const Shown before { displayedLevelDb, peakHoldDb, isOverloadLit() };

    const float shown = level > displayedLevelDb ? level : std::max (displayedLevelDb - decay, level);
    displayedLevelDb = shown;

    if (level >= 0.0f)
        clipUntilMs = nowMs + overloadMs;
    else if (clipUntilMs > 0.0 && nowMs >= clipUntilMs)
        clipUntilMs = 0.0;

    // A bar at the tick keeps the hold armed, so the tick stays 500 ms once the bar falls; that
    // alone moves nothing on screen, so silence repaints nothing.
    if (peakHoldDb <= shown)
    {
        peakHoldDb = shown;
        peakHoldUntilMs = nowMs + holdMs;
    }
    else if (nowMs > peakHoldUntilMs)
    {
        peakHoldDb = std::max (peakHoldDb - decay, shown);
    }

    if (showing)
        repaintChanges (before, { displayedLevelDb, peakHoldDb, isOverloadLit() });
}

void LevelMeter::repaintChanges (const Shown& before, const Shown& after)
{
    // Only the pixels that changed: the stretch of bar between its old and new ends, the old and
    // new tick, the dot. The meter is not opaque, so whatever it repaints its parents paint too.
    const auto bar = getBarGeometry();

    if (bar.width <= 1.0f)
        return;

    const auto xOf = [&bar] (float db) { return bar.x + bar.width * levelToProportion (db); };
    const auto stretch = [this, &bar] (float from, float to)
    {
        const auto left = (int) std::floor (std::min (from, to)) - 1;
        const auto right = (int) std::ceil (std::max (from, to)) + 1;
        repaint (left, 2, right - left, (int) std::ceil (bar.height));
    };

    if (! approximatelyEqualLevels (xOf (before.levelDb), xOf (after.levelDb)))
        stretch (xOf (before.levelDb), xOf (after.levelDb));

    const auto tickBefore = before.holdDb > floorDb, tickAfter = after.holdDb > floorDb;

    if (tickBefore != tickAfter || (tickAfter && ! approximatelyEqualLevels (xOf (before.holdDb), xOf (after.holdDb))))
    {
        stretch (xOf (before.holdDb), xOf (before.holdDb));
        stretch (xOf (after.holdDb), xOf (after.holdDb));
    }

    if (before.overload != after.overload)
        repaint (getOverloadDotArea (bar).getSmallestIntegerContainer().expanded (1));
}

void LevelMeter::paint (juce::Graphics& g)
{
    showing = true;
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();

    g.setColour (juce::Colour (Palette::background));
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 3.0f);
    g.setColour (juce::Colour (Palette::outline));
    g.drawRoundedRectangle (0.0f, 0.0f, w, h, 3.0f, 1.0f);

    const auto bar = getBarGeometry();

    g.setColour (juce::Colour (Palette::textDim));
    g.setFont (makeFont (11.0f));
    g.drawFittedText (utf8 ("EQ 后 · 限幅前"), 8, 2, juce::roundToInt (bar.captionWidth), juce::roundToInt (bar.height),
                      juce::Justification::centredLeft, 1);

    if (bar.width <= 1.0f)
        return;

    const auto shown = levelToProportion (displayedLevelDb);

    if (shown > 0.0f)
    {
        juce::ColourGradient gradient (juce::Colour (Palette::good), bar.x, 0.0f, juce::Colour (Palette::danger),
                                       bar.x + bar.width, 0.0f, false);
        gradient.addColour (48.0 / 66.0, juce::Colour (Palette::good));
        gradient.addColour (56.0 / 66.0, juce::Colour (Palette::warning));
        gradient.addColour (59.0 / 66.0, juce::Colour (Palette::warning));
        g.setGradientFill (gradient);
        g.fillRect (bar.x, 2.0f, std::max (bar.width * shown, 0.0f), bar.height);
    }

    if (peakHoldDb > floorDb)
    {
        g.setColour (juce::Colour (Palette::text));
        g.fillRect (bar.x + bar.width * levelToProportion (peakHoldDb) - 0.5f, 2.0f, 1.0f, bar.height);
    }

    if (isOverloadLit())
    {
        g.setColour (juce::Colour (0xffff4d4d));
        g.fillEllipse (getOverloadDotArea (bar));
    }
}

} // namespace dravik::gui
