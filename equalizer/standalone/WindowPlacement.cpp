/*
 * Computes where a window's content goes so that its title bar stays reachable on some work area.
 * One area is chosen first, then the size is limited to it, and last the position. Positions in
 * the request and the result are those of the content; the limits in between apply to the outer
 * rectangle, frame included.
 */
#include "standalone/WindowPlacement.h"

#include <cmath>
#include <limits>

namespace dravik
{

namespace
{
    // How far a point lies from a rectangle (0 inside it).
    double distanceTo (juce::Rectangle<int> area, juce::Point<int> p)
    {
        // At most one of the two differences is positive. With an area from 0 to 1920, x = 2000
        // gives max (-2000, 0, 80) = 80.
        const auto dx = std::max ({ area.getX() - p.x, 0, p.x - area.getRight() });
        const auto dy = std::max ({ area.getY() - p.y, 0, p.y - area.getBottom() });
        return std::hypot (static_cast<double> (dx), static_cast<double> (dy));
    }

    juce::Rectangle<int> chooseWorkArea (const WindowPlacementRequest& r)
    {
        if (! r.savedPosition.has_value())
            return r.workAreas.front();

        // The title bar alone decides the area, since it is what the user drags. Its height is at
        // least 1, so a window without a top frame can still overlap something.
        const juce::Rectangle<int> titleBar (r.savedPosition->x - r.frame.getLeft(), r.savedPosition->y - r.frame.getTop(),
                                             r.width + r.frame.getLeftAndRight(), std::max (1, r.frame.getTop()));
        const juce::Rectangle<int>* best = nullptr;
        long long bestOverlap = 0;

        for (const auto& area : r.workAreas)
        {
            const auto overlap = area.getIntersection (titleBar);
            const auto size = static_cast<long long> (overlap.getWidth()) * overlap.getHeight();
            // Strictly greater: an area without overlap is never taken, and the first one wins a
            // tie.
            if (size > bestOverlap)
            {
                bestOverlap = size;
                best = &area;
            }
        }

        if (best != nullptr)
            return *best;

        // The title bar lies outside all areas, for example after a monitor was removed, so the
        // area closest to its centre is used.
        auto nearest = r.workAreas.front();
        auto nearestDistance = std::numeric_limits<double>::max();
        for (const auto& area : r.workAreas)
            if (const auto d = distanceTo (area, titleBar.getCentre()); d < nearestDistance)
            {
                nearestDistance = d;
                nearest = area;
            }
        return nearest;
    }
} // namespace

juce::Rectangle<int> placeWindow (const WindowPlacementRequest& r)
{
    // Must come before chooseWorkArea, which reads the first area unconditionally.
    if (r.workAreas.empty())
        return { r.savedPosition.value_or (juce::Point<int>()).x, r.savedPosition.value_or (juce::Point<int>()).y,
                 std::max (1, r.width), std::max (1, r.height) };

    const auto area = chooseWorkArea (r);
    const auto& f = r.frame;
    const auto width = juce::jlimit (1, std::max (1, area.getWidth() - f.getLeftAndRight()), r.width);
    const auto height = juce::jlimit (1, std::max (1, area.getHeight() - f.getTopAndBottom()), r.height);
    const auto outerWidth = width + f.getLeftAndRight();
    const auto outerHeight = height + f.getTopAndBottom();

    int left, top, lowestTop;
    if (r.savedPosition.has_value())
    {
        left = r.savedPosition->x - f.getLeft();
        top = r.savedPosition->y - f.getTop();
        // With a bottom edge at 1040 and a top frame of 32, the outer top may be 1008 at most,
        // which keeps the whole title bar visible.
        lowestTop = area.getBottom() - std::max (1, f.getTop()); // the rest may hang below, as it was left
    }
    else
    {
        // A 1000 x 700 content with frame 32, 8, 8, 8 on a 1920 x 1040 area at the origin has an
        // outer size of 1016 x 740, so left is 452 and top 150, and the returned content starts at
        // 460, 182.
        left = area.getCentreX() - outerWidth / 2;
        top = area.getCentreY() - outerHeight / 2;
        lowestTop = area.getBottom() - outerHeight;
    }

    // The inner max keeps the upper limit from falling below the lower one when the area is
    // smaller than the frame; the window then sits at the area's left edge.
    left = juce::jlimit (area.getX(), std::max (area.getX(), area.getRight() - outerWidth), left);
    top = juce::jlimit (area.getY(), std::max (area.getY(), lowestTop), top);
    return { left + f.getLeft(), top + f.getTop(), width, height };
}

juce::BorderSize<int> assumedWindowFrame() { return { 32, 8, 8, 8 }; }

} // namespace dravik
