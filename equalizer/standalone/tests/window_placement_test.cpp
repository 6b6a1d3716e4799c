// Where the main window goes: a table of work areas, saved positions and frames. The frame is the
// one Wine draws around a 780 x 743 client area (788 x 770 outside: a 23 px title bar and 4 px
// borders); the small screen is 1366 x 768 with a 40 px taskbar.

#include "standalone/WindowPlacement.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace
{

using dravik::placeWindow;
using dravik::WindowPlacementRequest;
using Rect = juce::Rectangle<int>;

const Rect smallScreen { 0, 0, 1366, 728 };
const Rect largeScreen { 0, 0, 1920, 1040 };
const Rect rightScreen { 1366, 0, 1920, 1040 };
const juce::BorderSize<int> wineFrame { 23, 4, 4, 4 };

struct PlacementCase
{
    const char* what;
    std::vector<Rect> workAreas;
    int width, height;
    std::optional<juce::Point<int>> saved;
    Rect expected;
};

void PrintTo (const PlacementCase& c, std::ostream* out) { *out << c.what; }

class WindowPlacement : public testing::TestWithParam<PlacementCase>
{
};

// The faults: a first window taller than the small screen's work area (its title bar above the
// screen under Wine), a saved window moved up so all of it fitted (left at y = 220, back at
// y = 20), and a saved position whose title bar lay above the top edge.
TEST_P (WindowPlacement, FitsTheWorkAreaAndKeepsTheTitleBarOnScreen)
{
    const auto& c = GetParam();
    WindowPlacementRequest request;
    request.workAreas = c.workAreas;
    request.width = c.width;
    request.height = c.height;
    request.savedPosition = c.saved;
    request.frame = wineFrame;
    const auto placed = placeWindow (request);
    EXPECT_EQ (placed, c.expected);

    // Independent of the arithmetic above: the title bar lies wholly on one work area.
    const Rect titleBar (placed.getX() - 4, placed.getY() - 23, placed.getWidth() + 8, 23);
    bool onOne = false;
    for (const auto& area : c.workAreas)
        onOne = onOne || area.contains (titleBar);
    EXPECT_TRUE (onOne);
}

INSTANTIATE_TEST_SUITE_P (
    Table,
    WindowPlacement,
    testing::Values (
        PlacementCase { "first start on 1366x768: shorter, centred, title bar on screen", { smallScreen }, 780, 743, std::nullopt, { 293, 23, 780, 701 } },
        PlacementCase { "first start on 1920x1080: as the editor wants, centred", { largeScreen }, 780, 743, std::nullopt, { 570, 158, 780, 743 } },
        PlacementCase { "left at y = 220 comes back at y = 220", { smallScreen }, 780, 701, juce::Point<int> { 400, 220 }, { 400, 220, 780, 701 } },
        PlacementCase { "title bar above the top edge comes down", { smallScreen }, 780, 701, juce::Point<int> { 400, 5 }, { 400, 23, 780, 701 } },
        PlacementCase { "below the screen comes up to the bottom edge", { smallScreen }, 780, 701, juce::Point<int> { 400, 900 }, { 400, 728, 780, 701 } },
        PlacementCase { "off the left edge", { smallScreen }, 780, 701, juce::Point<int> { -500, 100 }, { 4, 100, 780, 701 } },
        PlacementCase { "off the right edge", { smallScreen }, 780, 701, juce::Point<int> { 1300, 100 }, { 582, 100, 780, 701 } },
        PlacementCase { "saved larger than the screen shrinks to it", { smallScreen }, 1600, 1000, juce::Point<int> { 100, 100 }, { 4, 100, 1358, 701 } },
        PlacementCase { "on the second display it stays there", { smallScreen, rightScreen }, 780, 743, juce::Point<int> { 1500, 100 }, { 1500, 100, 780, 743 } },
        PlacementCase { "the second display gone: back on the primary", { smallScreen }, 780, 743, juce::Point<int> { 1500, 100 }, { 582, 100, 780, 701 } },
        PlacementCase { "title bar across two displays goes wholly onto the one with its larger part", { smallScreen, rightScreen }, 780, 701, juce::Point<int> { 1000, 100 }, { 1370, 100, 780, 701 } }));

TEST (WindowPlacementEdges, NoDisplayOrNoFrameStillGivesAWindow)
{
    WindowPlacementRequest request;
    request.width = 780;
    request.height = 743;
    EXPECT_EQ (placeWindow (request), Rect (0, 0, 780, 743));

    request.workAreas = { Rect (0, 0, 700, 600) };
    EXPECT_EQ (placeWindow (request), Rect (0, 0, 700, 600)); // no frame: the whole area
}

} // namespace
