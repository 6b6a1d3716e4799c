/*
 * Tests the equaliser curve display: the computed response, the drawn path, handles, badges and
 * mouse input. Most tests set parameters through the host and call refresh(), which polls and
 * rebuilds without waiting for the display's timer; one test leaves that work to the timer.
 * Expected positions follow from the plot rectangle, which at 600 x 300 is 558 x 274 with its
 * corner at (34, 8). Badge areas exist only once the display has been painted.
 */
#include "GuiHarness.h"
#include "gui/EQCurveDisplay.h"
#include "gui/LookAndFeel.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace dravik;
using namespace dravik::guitest;

namespace
{

constexpr double rate = 48000.0;

struct Curve : testing::Test
{
    Curve() { display.setSize (600, 300); } // plot 558 x 274 at (34, 8)

    // The frequency of curve point i, on the display's logarithmic grid of n points.
    static double gridFrequency (int i, int n) { return std::pow (10.0, std::log10 (20.0) + i * 3.0 / (n - 1)); }

    // Reads the drawn path back as its corner points, in drawing order, so that tests check what
    // is painted and not only the numbers behind it.
    std::vector<juce::Point<float>> pathPoints() const
    {
        std::vector<juce::Point<float>> points;
        juce::Path::Iterator it (display.getCurvePath());

        while (it.next())
            if (it.elementType == juce::Path::Iterator::startNewSubPath || it.elementType == juce::Path::Iterator::lineTo)
                points.emplace_back (it.x1, it.y1);

        return points;
    }

    // Polling comes first so that the rebuild works from the values just set.
    void refresh()
    {
        display.pollParameters();
        display.rebuildCurve();
    }

    ParameterTreeHost host;
    gui::EQCurveDisplay display { host.getTree(), [] { return rate; } };
};

// Known points of the cookbook sections at their own frequency f0, whatever the sample rate:
// a peak gives its gain, a shelf half its gain, a low or high pass 20 log10 Q.
TEST_F (Curve, DrawnPointsMatchTheDesignedResponseAtKnownFrequencies)
{
    struct Case
    {
        int type;
        float gain, q;
        double expectedDb;
    };

    // A shelf of 8 dB must show 4 at its own frequency; a pass filter with Q 2 shows 6.02 dB and
    // with Q 0.5 shows -6.02.
    const Case cases[] = {
        { 0, 9.0f, 1.4f, 9.0 },   { 0, -6.0f, 3.0f, -6.0 },  { 1, 8.0f, 0.7f, 4.0 },
        { 2, -10.0f, 0.7f, -5.0 }, { 3, 0.0f, 2.0f, 20.0 * std::log10 (2.0) }, { 4, 0.0f, 0.5f, 20.0 * std::log10 (0.5) },
    };

    // The two volumes add up to the offset. It moves the drawn curve and the handle, but not the
    // values of getResponseDb.
    host.set ("channelVolume_l", 3.0f);
    host.set ("volume", -6.0f); // offset -3 dB

    // One curve point per pixel of plot width. Point 300 is at about 826 Hz, and putting the band
    // exactly on a grid point avoids any error from reading between points.
    const int n = 558;
    const int i = 300;
    const auto f0 = (float) gridFrequency (i, n);

    for (const auto& c : cases)
    {
        host.set ("band5_type_l", (float) c.type);
        host.set ("band5_freq_l", f0);
        host.set ("band5_gain_l", c.gain);
        host.set ("band5_q_l", c.q);
        refresh();

        ASSERT_EQ (display.getResponseDb().size(), (size_t) n);
        EXPECT_NEAR (display.getResponseDb()[(size_t) i], c.expectedDb, 0.01) << "type " << c.type;

        const auto points = pathPoints();
        ASSERT_EQ (points.size(), (size_t) n);
        EXPECT_NEAR (points[(size_t) i].x, 34.0f + 558.0f * i / (n - 1), 1e-3f);
        // With the range at 24 dB the plot height spans 48 dB. For the 9 dB peak, 9 - 3 = 6 dB
        // gives y = 8 + 274 x 18 / 48 = 110.75.
        const auto expectedY = 8.0f + 274.0f * (24.0f - (float) (c.expectedDb - 3.0)) / 48.0f;
        EXPECT_NEAR (points[(size_t) i].y, expectedY, 0.05f) << "type " << c.type;

        // The handle sits on the curve at the band's frequency.
        const auto handle = display.getHandlePosition (4);
        EXPECT_NEAR (handle.x, points[(size_t) i].x, 0.01f);
        EXPECT_NEAR (handle.y, expectedY, 0.05f);
    }

    // The ends of the axis: 20 Hz at the plot's left, 20 kHz at its right.
    EXPECT_FLOAT_EQ (pathPoints().front().x, 34.0f);
    EXPECT_FLOAT_EQ (pathPoints().back().x, 592.0f);
    // Frequencies beyond the axis are held at its ends, 34 and 34 + 558 = 592.
    EXPECT_FLOAT_EQ (display.frequencyToX (10.0f), 34.0f);
    EXPECT_FLOAT_EQ (display.frequencyToX (30000.0f), 592.0f);
}

TEST_F (Curve, BypassedBandsLeaveTheCurveButTheirHandleStaysOnIt)
{
    host.set ("band3_gain_l", 9.0f);
    host.set ("band3_bypass_l", 1.0f);
    refresh();

    for (const auto db : display.getResponseDb())
        EXPECT_NEAR (db, 0.0, 1e-9);

    // The handle rests on the summed curve, not at the bypassed band's own 9 dB.
    EXPECT_NEAR (display.getHandlePosition (2).y, display.dbToY (0.0f), 1e-3f);
}

TEST_F (Curve, ModeRFollowsTheRightSide)
{
    // The sides get different values, so a mix-up shows: the left offset is 2 + 1 = 3 dB, the
    // right -1 + 1 = 0.
    host.set ("band5_gain_l", 6.0f);
    host.set ("band5_gain_r", -4.0f);
    host.set ("channelVolume_l", 2.0f);
    host.set ("channelVolume_r", -1.0f);
    host.set ("volume", 1.0f);
    refresh();
    EXPECT_EQ (display.getShownSide(), 1);
    EXPECT_FLOAT_EQ (display.getOffsetDb(), 3.0f);

    for (const float mode : { 1.0f, 2.0f })
    {
        host.set ("channelMode", mode);
        refresh();
        EXPECT_EQ (display.getShownSide(), mode == 2.0f ? 2 : 1);
    }

    EXPECT_FLOAT_EQ (display.getOffsetDb(), 0.0f);
    EXPECT_NEAR (display.getHandlePosition (4).y, display.dbToY (-4.0f), 1e-3f);

    // The red "R" badge.
    const auto image = render (display);
    bool red = false;

    // The scan covers part of the badge row, y 13 to 28, and stops at the first pixel that is
    // clearly red.
    for (int y = 13; y < 29 && ! red; ++y)
        for (int x = 40; x < 60 && ! red; ++x)
            red = image.getPixelAt (x, y).getRed() > 150 && image.getPixelAt (x, y).getGreen() < 60;

    EXPECT_TRUE (red);
}

TEST_F (Curve, PollingReportsOnlyChangesAndTheTimerRedraws)
{
    // The first poll reports a change even though no parameter was touched; the second shows that
    // a report is given once.
    EXPECT_TRUE (display.pollParameters());
    EXPECT_FALSE (display.pollParameters());
    host.set ("band2_q_l", 3.0f);
    EXPECT_TRUE (display.pollParameters());
    EXPECT_FALSE (display.pollParameters());
    host.set ("band2_bypass_l", 1.0f);
    EXPECT_TRUE (display.pollParameters());
    host.set ("volume", 0.5f);
    EXPECT_TRUE (display.pollParameters());

    // Fills the response before the condition below indexes it. From there on only the display's
    // timer can bring in the new gain. Point 279 is at about 636 Hz, close enough to band 5 for
    // its 6 dB peak to lift it above 0.5 dB.
    display.rebuildCurve();
    host.set ("band5_gain_l", 6.0f);
    EXPECT_TRUE (runMessageLoopUntil ([this] { return display.getResponseDb()[279] > 0.5; }, 3000));
}

// "L+R" and "L" edit the same side: only the mode badge differs, and it must be redrawn.
TEST_F (Curve, ModeBadgeFollowsAStepBetweenLinkedAndLeft)
{
    // The first pass is the initial poll, which reports a change anyway; the steps to 1 and back
    // to 0 are the real check.
    for (const float mode : { 0.0f, 1.0f, 0.0f })
    {
        host.set ("channelMode", mode);
        EXPECT_TRUE (display.pollParameters()) << "mode " << mode;
        EXPECT_FALSE (display.pollParameters());
        EXPECT_EQ (display.getShownSide(), 1);
    }
}

TEST_F (Curve, PickingTakesTheNearestHandleWithin13PixelsLowerIndexOnTies)
{
    refresh();
    const auto handle = display.getHandlePosition (3);

    struct Row
    {
        juce::Point<float> offset;
        int expected;
    };

    // The limit is exclusive: 12.9 px still hits and 13.0 misses. Distance is measured diagonally,
    // so (9.2, 9.2) is 13.01 px away and misses too.
    const Row rows[] = { { { 0, 0 }, 3 }, { { 5, 5 }, 3 }, { { 0, 12.9f }, 3 }, { { 0, 13.0f }, -1 }, { { 9.2f, 9.2f }, -1 } };

    for (const auto& row : rows)
        EXPECT_EQ (display.findBandAt (handle + row.offset), row.expected) << row.offset.toString();

    // Bands 4 and 7 at one place: band 4 wins.
    host.set ("band8_freq_l", 500.0f);
    refresh();
    EXPECT_EQ (display.findBandAt (display.getHandlePosition (7)), 4);
}

TEST_F (Curve, SelectionBadgesAndClicks)
{
    std::vector<int> selections;
    int rangeClicks = 0, firClicks = 0;
    display.onBandSelected = [&selections] (int band) { selections.push_back (band); };
    display.onRangeBadgeClicked = [&rangeClicks] { ++rangeClicks; };
    display.onFirBadgeClicked = [&firClicks] { ++firClicks; };

    // No badge can be clicked before the first paint.
    EXPECT_TRUE (display.getRangeBadgeArea().isEmpty());

    // Neither index names a band, so the callback must stay silent; choosing band 2 twice must
    // report it once.
    display.setSelectedBand (10);
    display.setSelectedBand (-5);
    EXPECT_TRUE (selections.empty());
    display.setSelectedBand (2);
    display.setSelectedBand (2);
    EXPECT_EQ (selections, std::vector<int> { 2 });

    // Painting is what places the badges, so it has to come before their areas are read and
    // clicked.
    render (display);
    const auto range = display.getRangeBadgeArea();
    const auto fir = display.getFirBadgeArea();
    EXPECT_FLOAT_EQ (range.getY(), 13.0f);
    EXPECT_FLOAT_EQ (range.getHeight(), 16.0f);
    EXPECT_GT (range.getX(), 45.0f); // after the channel badge
    EXPECT_NEAR (fir.getX(), range.getRight() + 5.0f, 1e-3f);

    click (display, range.getCentre());
    click (display, fir.getCentre());
    EXPECT_EQ (rangeClicks, 1);
    EXPECT_EQ (firClicks, 1);
    // Clicks on badges leave the band selection as it was.
    EXPECT_EQ (display.getSelectedBand(), 2);

    click (display, display.getHandlePosition (6));
    click (display, { 300.0f, 250.0f }); // far from every handle
    // A click on empty plot clears the selection, reported as -1.
    EXPECT_EQ (selections, (std::vector<int> { 2, 6, -1 }));

    // Hovering a handle, then a badge.
    display.mouseMove (makeMouseEvent (display, { display.getHandlePosition (5) }));
    EXPECT_EQ (display.getHoveredBand(), 5);
    display.mouseMove (makeMouseEvent (display, { range.getCentre() }));
    EXPECT_EQ (display.getHoveredBand(), -1);
}

TEST_F (Curve, RangeIsClampedAndSetsTheGrid)
{
    // Pairs of requested and resulting range: requests are held between 6 and 60 dB. The result
    // then spans the plot from y = 8 down to 8 + 274 = 282.
    const std::pair<float, float> ranges[] = { { 3.0f, 6.0f }, { 100.0f, 60.0f }, { 12.0f, 12.0f }, { 24.0f, 24.0f } };

    for (const auto& [asked, got] : ranges)
    {
        display.setDisplayRange (asked);
        EXPECT_FLOAT_EQ (display.getDisplayRange(), got);
        EXPECT_FLOAT_EQ (display.dbToY (got), 8.0f);
        EXPECT_FLOAT_EQ (display.dbToY (-got), 282.0f);
    }
}

TEST_F (Curve, BoostBeyondTheRangeIsClampedTwoPixelsAboveThePlot)
{
    host.set ("band5_gain_l", 12.0f);
    display.setDisplayRange (6.0f);
    refresh();

    float top = 1000.0f;

    for (const auto& p : pathPoints())
        top = std::min (top, p.y);

    // The curve stops at 8 - 2 = 6. The handle is not held back: 12 dB in a 6 dB range puts it at
    // 8 - 274 x 6 / 12 = -129.
    EXPECT_FLOAT_EQ (top, 6.0f);
    EXPECT_LT (display.getHandlePosition (4).y, 0.0f); // outside the component
}

TEST (CurveSizes, TooSmallPaintsNothingAndNarrowCurvesKeepTwoPoints)
{
    ParameterTreeHost host;
    // An empty rate function is allowed; the display still has to paint and build a curve.
    gui::EQCurveDisplay display (host.getTree(), {});

    // The margins take 42 px of width and 26 of height, so either size leaves a plot only 1 px
    // across in one direction.
    for (const auto& size : { juce::Point<int> (43, 200), juce::Point<int> (200, 27) })
    {
        display.setSize (size.x, size.y);
        EXPECT_EQ (countInk (render (display)), 0) << size.toString();
    }

    display.setSize (44, 200); // plot 2 px wide
    EXPECT_GT (countInk (render (display)), 0);
    display.rebuildCurve();
    EXPECT_EQ (display.getResponseDb().size(), 2u);
}

TEST (CurveBypass, OverlayCoversThePlot)
{
    ParameterTreeHost host;
    gui::EQCurveDisplay display (host.getTree(), {});
    display.setSize (500, 200);
    const auto before = render (display).getPixelAt (250, 150);
    host.set ("bypass", 1.0f);
    // No poll comes between the change and this paint, so painting has to pick up the global
    // bypass by itself.
    const auto after = render (display).getPixelAt (250, 150);
    EXPECT_NE (before, after);
}

} // namespace
