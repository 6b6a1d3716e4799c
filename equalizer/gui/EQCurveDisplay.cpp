/*
 * Turns the edited side's parameters into a response curve and paints it with a grid, band handles
 * and badges. A timer tick polls the parameters into cached copies, and only a difference makes it
 * rebuild the curve and ask for a repaint. Curve, grid, handles and hit testing share the mapping
 * in frequencyToX and dbToY, so they line up. A resize only sets a dirty flag, and paint rebuilds
 * a dirty curve before drawing it. Paint also produces the badge rectangles that the mouse and
 * tooltip code read, so no badge reacts before the first paint.
 */
#include "gui/EQCurveDisplay.h"

#include "dsp/BiquadDesign.h"
#include "gui/LookAndFeel.h"
#include "params/Utf8Literal.h"

#include <algorithm>
#include <cmath>

namespace dravik::gui
{

namespace
{
// Stands in when the owner passed no rate function.
constexpr double defaultRate = 44100.0;

juce::String frequencyLabel (int frequency)
{
    if (frequency < 1000)
        return juce::String (frequency);

    // Whole kilohertz lose the decimal: 2000 becomes "2k", while 2500 would become "2.5k".
    const auto khz = frequency / 1000.0;
    return (std::floor (khz) == khz ? juce::String ((int) khz) : juce::String (khz, 1)) + "k";
}

// Decides whether a poll counts as a change, so a setting that is not compared here could move
// without the curve being redrawn.
bool sameBand (const BandSettings& a, const BandSettings& b)
{
    return a.type == b.type && a.bypass == b.bypass && juce::approximatelyEqual (a.freq, b.freq)
           && juce::approximatelyEqual (a.gain, b.gain) && juce::approximatelyEqual (a.q, b.q);
}
} // namespace

EQCurveDisplay::EQCurveDisplay (juce::AudioProcessorValueTreeState& stateToUse, std::function<double()> rate)
    : state (&stateToUse), sampleRate (std::move (rate))
{
    // Bound before the timer starts, because every tick reads the parameters through these
    // pointers. The state is held by pointer and stays the caller's.
    params::bindParameterPointers (parameters, *state);
    setMouseCursor (juce::MouseCursor::PointingHandCursor);
    startTimer (pollIntervalMs);
}

EQCurveDisplay::~EQCurveDisplay() { stopTimer(); }

double EQCurveDisplay::getRate() const { return sampleRate ? sampleRate() : defaultRate; }

params::ChannelMode EQCurveDisplay::readMode() const noexcept { return parameters.getChannelMode(); }

// Clamped at zero, so a component smaller than its margins yields an empty plot and not a negative
// size.
float EQCurveDisplay::getPlotWidth() const noexcept { return std::max ((float) getWidth() - plotLeft - plotRight, 0.0f); }
float EQCurveDisplay::getPlotHeight() const noexcept { return std::max ((float) getHeight() - plotTop - plotBottom, 0.0f); }

float EQCurveDisplay::frequencyToX (float frequency) const noexcept
{
    // Equal frequency ratios take equal widths. With a plot 300 px wide, 200 Hz is one of the
    // three decades above 20 Hz, so x = 34 + 300 * 1/3 = 134. Frequencies outside the axis land on
    // its edges.
    const auto f = std::clamp (frequency, minFrequency, maxFrequency);
    return plotLeft
           + getPlotWidth() * (std::log10 (f) - std::log10 (minFrequency)) / (std::log10 (maxFrequency) - std::log10 (minFrequency));
}

float EQCurveDisplay::dbToY (float db) const noexcept
{
    // Zero dB is the middle of the plot and +displayRange its top. With a range of 24 and a height
    // of 240, +12 dB gives 8 + 240 * 12 / 48 = 68. The result is not clamped, so callers that need
    // a limit apply their own.
    return plotTop + getPlotHeight() * (displayRange - db) / (2.0f * displayRange);
}

void EQCurveDisplay::setSelectedBand (int index)
{
    // Any index outside the bands means no selection and is stored as -1.
    const int band = (index >= 0 && index < numBands) ? index : -1;

    if (band == selectedBand)
        return;

    // Stored before the callback runs, so a handler that selects the same band again returns at
    // the check above and does not recurse.
    selectedBand = band;
    repaint();

    if (onBandSelected)
        onBandSelected (band);
}

void EQCurveDisplay::setDisplayRange (float db)
{
    const auto range = std::clamp (db, 6.0f, 60.0f);

    if (juce::approximatelyEqual (range, displayRange))
        return;

    displayRange = range;
    // The path holds pixel positions, so a new vertical scale needs new points although the
    // filters are unchanged.
    rebuildCurve();
    repaint();
}

void EQCurveDisplay::setFirBadge (bool on)
{
    if (firBadge == on)
        return;

    firBadge = on;
    repaint();
}

bool EQCurveDisplay::pollParameters()
{
    const auto mode = readMode();
    const int side = mode == params::ChannelMode::right ? 2 : 1;
    const auto polled = parameters.getBandSettings (side);
    // Both volumes shift the whole curve up or down without changing its shape, so they are kept
    // apart from the band responses.
    const auto offset = parameters.getChannelVolumeDb (side) + parameters.getVolumeDb();

    // "L+R" and "L" both edit side 1, so the side alone would leave the mode badge stale.
    if (hasPolled && mode == shownMode && side == shownSide && juce::approximatelyEqual (offset, offsetDb)
        && std::equal (polled.begin(), polled.end(), bands.begin(), sameBand))
        return false;

    shownMode = mode;
    shownSide = side;
    bands = polled;
    offsetDb = offset;
    hasPolled = true;
    // A caller other than the timer may not rebuild, so the flag leaves that to the next paint.
    curveDirty = true;
    return true;
}

void EQCurveDisplay::rebuildCurve()
{
    const auto plotWidth = getPlotWidth();
    int n = (int) plotWidth;

    // Two points are the minimum, because the frequency and x formulas below divide by n - 1.
    if (n < 3)
        n = 2;

    const auto rate = getRate();
    responseDb.resize ((size_t) n);

    std::array<BiquadCoefficients, numBands> sections;
    // Bypassed bands keep these identity coefficients and so add 0 dB to the sum.
    initIdentityCoefficients (sections);

    for (size_t b = 0; b < sections.size(); ++b)
        if (! bands[b].bypass)
            sections[b] = designBiquad (bands[b].type, bands[b].freq, bands[b].gain, bands[b].q, rate);

    const auto logLow = std::log10 ((double) minFrequency);
    const auto logSpan = std::log10 ((double) maxFrequency) - logLow;

    curvePath.clear();

    for (int i = 0; i < n; ++i)
    {
        // Points are spaced evenly in log frequency, matching frequencyToX: i = 0 is 20 Hz and i =
        // n - 1 is 20 kHz. With n = 301, i = 100 gives 200 Hz.
        const auto f = std::pow (10.0, logLow + i * logSpan / (n - 1));
        double sum = 0.0;

        for (const auto& section : sections)
            sum += getMagnitudeDb (section, f, rate);

        // Stored without the volume offset and unclamped; only the drawn path includes those two.
        responseDb[(size_t) i] = sum;

        const auto x = plotLeft + ((float) i / (float) (n - 1)) * plotWidth;
        // The limits are 2 px beyond the plot's top and bottom, so a response outside the range
        // runs along the edge and does not cross the labels.
        const auto y = std::clamp (dbToY (offsetDb + (float) sum), 6.0f, getPlotHeight() + 10.0f);

        if (i == 0)
            curvePath.startNewSubPath (x, y);
        else
            curvePath.lineTo (x, y);
    }

    curveDirty = false;
}

juce::Point<float> EQCurveDisplay::getHandlePosition (int band) const
{
    const auto& settings = bands[(size_t) band];
    // The handle sits on the summed curve at the band's frequency, not at the band's own gain, so
    // changing one band can move the handles of others.
    const auto total = getTotalResponseDb (bands, settings.freq, getRate());
    return { frequencyToX (settings.freq), dbToY ((float) total + offsetDb) };
}

int EQCurveDisplay::findBandAt (juce::Point<float> position) const
{
    // Starting at the pick radius makes it an exclusive limit. The strict comparison below gives
    // equal distances to the lower band, and -1 means nothing is near enough.
    float best = pickRadius;
    int found = -1;

    for (int band = 0; band < numBands; ++band)
    {
        const auto distance = getHandlePosition (band).getDistanceFrom (position);

        if (distance < best)
        {
            best = distance;
            found = band;
        }
    }

    return found;
}

void EQCurveDisplay::setPolling (bool on)
{
    if (on == isTimerRunning())
        return;
    if (! on)
        return stopTimer();
    startTimer (pollIntervalMs);
    // Polls right away, so changes made during the pause show without waiting for the first tick.
    timerCallback();
}

void EQCurveDisplay::timerCallback()
{
    if (pollParameters())
    {
        rebuildCurve();
        repaint();
    }
}

void EQCurveDisplay::resized()
{
    // The rebuild is left to paint, so several resizes before one paint cost a single rebuild.
    curveDirty = true;
    repaint();
}

juce::String EQCurveDisplay::getTooltip() { return getTooltipAt (getMouseXYRelative().toFloat()); }

juce::String EQCurveDisplay::getTooltipAt (juce::Point<float> position) const
{
    if (firBadgeArea.contains (position))
        return firBadgeTooltip;
    if (rangeBadgeArea.contains (position))
        return utf8 ("显示范围：点一下在 ±24、±12、±6 dB 之间切换");
    if (modeBadgeArea.contains (position))
        return utf8 ("正在编辑的声道：L+R 两侧一起改，L 只改左，R 只改右");
    if (const auto band = findBandAt (position); band >= 0)
        return utf8 ("第 ") + juce::String (band + 1) + utf8 (" 段：点一下选中，在下方调节");
    return {};
}

void EQCurveDisplay::mouseMove (const juce::MouseEvent& event)
{
    // Badges are tested before handles, as in mouseDown, so a handle beneath a badge is not
    // highlighted when a click would go to the badge.
    if (rangeBadgeArea.contains (event.position) || firBadgeArea.contains (event.position))
    {
        if (hoveredBand != -1)
        {
            hoveredBand = -1;
            repaint();
        }

        setMouseCursor (juce::MouseCursor::PointingHandCursor);
        return;
    }

    const int band = findBandAt (event.position);

    if (band == hoveredBand)
        return;

    hoveredBand = band;
    setMouseCursor (band >= 0 ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    repaint();
}

void EQCurveDisplay::mouseExit (const juce::MouseEvent&)
{
    // No mouseMove arrives once the mouse is outside, so the highlight has to be dropped here.
    if (hoveredBand >= 0)
    {
        hoveredBand = -1;
        repaint();
    }
}

void EQCurveDisplay::mouseDown (const juce::MouseEvent& event)
{
    if (rangeBadgeArea.contains (event.position))
    {
        if (onRangeBadgeClicked)
            onRangeBadgeClicked();
    }
    else if (firBadgeArea.contains (event.position))
    {
        if (onFirBadgeClicked)
            onFirBadgeClicked();
    }
    else
    {
        // A click away from all handles yields -1 and so clears the selection.
        setSelectedBand (findBandAt (event.position));
    }
}

void EQCurveDisplay::paint (juce::Graphics& g)
{
    const auto plotWidth = getPlotWidth();
    const auto plotHeight = getPlotHeight();

    if (plotWidth <= 1.0f || plotHeight <= 1.0f)
        return;

    // A paint can come before the first timer tick, and the bands would then still hold their
    // initial values.
    if (! hasPolled)
        pollParameters();

    if (curveDirty)
        rebuildCurve();

    const auto bounds = getLocalBounds().toFloat();
    g.setColour (juce::Colour (Palette::background).darker (0.25f));
    g.fillRoundedRectangle (bounds, 4.0f);

    g.setFont (makeFont (10.0f));

    for (const int f : { 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000 })
    {
        const auto x = frequencyToX ((float) f);
        g.setColour (juce::Colour (Palette::gridLine));
        g.drawLine (x, plotTop, x, plotHeight + plotTop, 1.0f);
        g.setColour (juce::Colour (Palette::textDim));
        g.drawText (frequencyLabel (f), juce::Rectangle<float> (x - 20.0f, plotHeight + 9.0f, 40.0f, 15.0f),
                    juce::Justification::centred, false);
    }

    const float step = displayRange <= 12.0f ? 3.0f : 6.0f;

    // The small margin keeps the top line if repeated float additions end slightly above the
    // range.
    for (float v = -displayRange; v <= displayRange + 0.001f; v += step)
    {
        const auto y = dbToY (v);
        const bool zero = std::abs (v) < 0.001f;
        g.setColour (juce::Colour (zero ? Palette::outline : Palette::gridLine));
        g.drawLine (plotLeft, y, plotLeft + plotWidth, y, zero ? 1.4f : 1.0f);

        // Only zero and multiples of 12 dB get a number: ±24 shows -24, -12, 0, 12 and 24, while
        // ±6 shows just 0.
        if (zero || std::abs (std::fmod (v, 12.0f)) < 0.001f)
        {
            g.setColour (juce::Colour (Palette::textDim));
            g.drawText (juce::String ((int) v), juce::Rectangle<float> (0.0f, y - 7.0f, 30.0f, 14.0f),
                        juce::Justification::centredRight, false);
        }
    }

    // A wide translucent stroke under the narrow one gives the curve its glow, so the order of the
    // two matters.
    g.setColour (juce::Colour (Palette::accent).withAlpha ((juce::uint8) 56));
    g.strokePath (curvePath, juce::PathStrokeType (4.5f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    g.setColour (juce::Colour (Palette::text));
    g.strokePath (curvePath, juce::PathStrokeType (1.8f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

    for (int band = 0; band < numBands; ++band)
    {
        const auto p = getHandlePosition (band);
        const bool big = band == selectedBand || band == hoveredBand;
        const auto r = big ? 7.0f : 5.5f;
        const juce::Rectangle<float> circle (p.x - r, p.y - r, 2.0f * r, 2.0f * r);
        const auto colour = bandColour (band);

        if (! bands[(size_t) band].bypass)
        {
            g.setColour (colour);
            g.fillEllipse (circle);
            g.setColour (juce::Colour (big ? Palette::text : Palette::background));
            g.drawEllipse (circle, big ? 2.0f : 1.2f);
        }
        else
        {
            g.setColour (colour.withAlpha ((juce::uint8) 56));
            g.fillEllipse (circle);
            g.setColour (juce::Colour (big ? 0xbfe6e9f2 : 0xbf8b93a7));
            g.drawEllipse (circle, 1.2f);
            g.setColour (juce::Colour (0xd98b93a7));
            // A bypassed band stays visible and clickable but is faint and struck through; 0.72 r
            // on both axes brings the line's ends to about the circle's edge.
            g.drawLine (p.x - 0.72f * r, p.y + 0.72f * r, p.x + 0.72f * r, p.y - 0.72f * r, 1.6f);
        }
    }

    if (selectedBand >= 0)
    {
        const auto p = getHandlePosition (selectedBand);
        g.setColour (juce::Colour (Palette::text));
        g.setFont (makeFont (11.0f));
        g.drawText (juce::String (selectedBand + 1), juce::Rectangle<float> (p.x - 14.0f, p.y - 24.0f, 28.0f, 14.0f),
                    juce::Justification::centred, false);
    }

    // The veil covers curve and handles but is painted before the badges, which stay readable
    // while bypassed.
    if (parameters.isBypassed())
    {
        g.setColour (juce::Colour (0x9e0f1117));
        g.fillRoundedRectangle (bounds, 4.0f);
        g.setColour (juce::Colour (Palette::accent));
        g.setFont (makeFont (22.0f));
        g.drawText (utf8 ("已旁通 —— 听到的是原始信号"), bounds, juce::Justification::centred, false);
    }

    // Badges.
    const auto badgeFont = makeFont (11.0f);
    g.setFont (badgeFont);
    float x = 40.0f;

    // Draws at x and then moves x past the badge plus a 5 px gap, so the call order sets the
    // layout. The returned area is what hit testing uses.
    auto drawBadge = [&] (const juce::String& text, juce::Colour fill, juce::Colour textColour)
    {
        const juce::Rectangle<float> area (x, 13.0f, badgeFont.getStringWidthFloat (text) + 10.0f, 16.0f);
        g.setColour (fill);
        g.fillRoundedRectangle (area, 3.0f);
        g.setColour (textColour);
        g.drawText (text, area, juce::Justification::centred, false);
        x = area.getRight() + 5.0f;
        return area;
    };

    const auto mode = readMode();
    const auto badgeFill = juce::Colour (0xb80f1117);
    // The enum value serves as the index, so the order of the choices must match the order of
    // ChannelMode.
    const auto modeText = params::getChannelModeChoices()[(int) mode];
    const auto modeColour = mode == params::ChannelMode::left    ? Palette::leftSide
                            : mode == params::ChannelMode::right ? Palette::rightSide
                                                                 : Palette::text;
    modeBadgeArea = drawBadge (modeText, badgeFill, juce::Colour (modeColour));
    rangeBadgeArea = drawBadge (juce::String (utf8 ("±")) + juce::String (juce::roundToInt (displayRange)) + " dB", badgeFill,
                                juce::Colour (Palette::textDim));
    firBadgeArea = firBadge ? drawBadge ("FIR", juce::Colour (0xd98a7bf0), juce::Colours::white)
                            : drawBadge ("FIR", badgeFill, juce::Colour (Palette::textDim));
}

} // namespace dravik::gui
