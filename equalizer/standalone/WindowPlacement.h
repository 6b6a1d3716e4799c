#pragma once

// Where a top-level window of the desktop program goes and how large it is, before it is shown.
// The framework kept the whole window on one screen by moving it up (a window left at y = 220
// came back at y = 20 on a 768 px screen) and counted neither the system's title bar nor its
// borders (a first window taller than the work area, its title bar above the screen). Here the
// size is kept to the work area with the frame counted, and a position is kept only so far that
// the whole title bar stays on a screen, where it can be dragged and closed.

#include <juce_graphics/juce_graphics.h>

#include <optional>
#include <vector>

namespace dravik
{

struct WindowPlacementRequest
{
    std::vector<juce::Rectangle<int>> workAreas;   // the displays' work areas, the primary one first
    int width = 0, height = 0;                     // the client area wanted
    std::optional<juce::Point<int>> savedPosition; // the client area's top-left as stored last time
    juce::BorderSize<int> frame;                   // the system's frame around the client area
};

// The client area's bounds: on the work area that holds most of the saved title bar (the nearest
// one when none does), else centred on the primary one; never larger than that work area less the
// frame; placed so the frame's top edge and the whole width of the title bar lie on it.
juce::Rectangle<int> placeWindow (const WindowPlacementRequest& request);

// What the frame is taken to be while the system does not say (an X11 window before its window
// manager has framed it): a title bar and borders as large as common desktops draw them.
juce::BorderSize<int> assumedWindowFrame();

} // namespace dravik
