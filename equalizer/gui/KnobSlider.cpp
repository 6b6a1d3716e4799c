/*
 * Adapts the slider's mouse handling so that clicks, drags and wheel turns give predictable
 * values. Drags run through the base class and are then snapped, while wheel moves are computed
 * here in full, either on the step grid or as a share of the range. Changes made here are sent
 * synchronously, so listeners have run by the time the handler returns.
 */
#include "gui/KnobSlider.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dravik::gui
{

namespace
{
// The wheel delta of one notch on Windows.
constexpr double wheelNotch = 0.234375;
// Proportion of the range one unit of wheel delta moves a knob without a step.
constexpr double wheelProportionPerDelta = 0.03;

bool approximatelyEqualValues (double a, double b)
{
    // The tolerance grows with the values, and the first test covers differences around zero,
    // where a relative tolerance would vanish.
    const auto difference = std::abs (a - b);
    return difference < std::numeric_limits<double>::min()
           || difference <= std::numeric_limits<double>::epsilon() * std::max (std::abs (a), std::abs (b));
}
} // namespace

void KnobSlider::setResetValue (double value) noexcept
{
    resetValue = value;
    hasResetValue = true;
}

double KnobSlider::clampToRange (double value) const
{
    if (value < getMinimum())
        return getMinimum();

    return std::min (value, getMaximum());
}

double KnobSlider::snapToStep (double value) const
{
    if (stepSize <= 0.0)
        return value;

    // The grid counts from zero, not from the minimum: with a step of 0.5, 1.3 becomes round(2.6)
    // * 0.5 = 1.5. Clamping comes last, so a range end that is off the grid can still be returned.
    return clampToRange (std::round (value / stepSize) * stepSize);
}

void KnobSlider::mouseDown (const juce::MouseEvent& event)
{
    if (hasResetValue && event.mods.isCtrlDown() && event.mods.isLeftButtonDown())
    {
        // Returns without the base class, so this press does not start a normal drag.
        setValue (resetValue, juce::sendNotificationSync);
        return;
    }

    juce::Slider::mouseDown (event);
}

void KnobSlider::mouseDrag (const juce::MouseEvent& event)
{
    // A hand that shakes while clicking moves nothing.
    if (juce::roundToInt (event.position.getDistanceFrom (event.mouseDownPosition)) < 3)
        return;

    if (isEnabled())
        juce::Slider::mouseDrag (event);

    if (stepSize > 0.0)
    {
        // The base class has already set a free value, which is now pulled to the grid; the
        // comparison avoids a second notification when it was there already.
        const auto current = getValue();
        const auto snapped = snapToStep (current);

        if (! approximatelyEqualValues (snapped, current))
            setValue (snapped, juce::sendNotificationSync);
    }
}

void KnobSlider::mouseDoubleClick (const juce::MouseEvent& event)
{
    // A value box in the centre lets clicks through to the knob, so the knob opens the editor
    // itself. A box that is not editable leaves the double-click to the base class.
    if (valueInCentre && getNumChildComponents() > 0)
        if (auto* valueBox = dynamic_cast<juce::Label*> (getChildComponent (0)))
            if (valueBox->isEditableOnSingleClick() || valueBox->isEditableOnDoubleClick())
            {
                valueBox->showEditor();
                return;
            }

    if (isEnabled())
        juce::Slider::mouseDoubleClick (event);
}

void KnobSlider::mouseWheelMove (const juce::MouseEvent& event, const juce::MouseWheelDetails& wheel)
{
    if (! isEnabled() || ! isScrollWheelEnabled())
    {
        // The component default hands the event to the parent, so a surrounding view can still
        // scroll.
        juce::Component::mouseWheelMove (event, wheel);
        return;
    }

    // Some systems deliver one wheel event twice.
    if (event.mods.isAnyMouseButtonDown() || event.eventTime == lastWheelEventTime)
        return;

    lastWheelEventTime = event.eventTime;

    // The stronger axis wins, with horizontal movement negated.
    auto delta = (double) (std::abs (wheel.deltaX) > std::abs (wheel.deltaY) ? -wheel.deltaX : wheel.deltaY);

    if (wheel.isReversed)
        delta = -delta;

    if (delta == 0.0)
        return;

    const auto current = getValue();
    double target = current;

    if (stepSize > 0.0)
    {
        const double direction = delta > 0.0 ? 1.0 : -1.0;
        // Small deltas from smooth scrolling still count as one notch; a delta of 0.47 counts as
        // two.
        const auto notches = std::max (1.0, std::round (std::abs (delta) / wheelNotch));
        auto snapped = snapToStep (current);

        // The first notch always lands on the next grid point beyond the value.
        if ((delta > 0.0 && current >= snapped) || (delta <= 0.0 && snapped >= current))
            snapped += direction * stepSize;

        // With a step of 1 and a value of 3.4, one notch up gives 4 and two give 5; from 3.6, one
        // notch up also gives 4.
        target = clampToRange (snapped + (notches - 1.0) * direction * stepSize);
    }
    else
    {
        // Working in proportions follows the slider's skew; one notch moves 0.234375 * 0.03, about
        // 0.7 % of the travel.
        const auto proportion = std::clamp (valueToProportionOfLength (current), 0.0, 1.0);
        const auto moved = std::clamp (proportion + delta * wheelProportionPerDelta, 0.0, 1.0);
        target = proportionOfLengthToValue (moved);

        const auto interval = getInterval();

        if (interval > 0.0 && interval > std::abs (target - current))
            target = current + (target < current ? -interval : interval);
    }

    if (! approximatelyEqualValues (target, current))
        setValue (target, juce::sendNotificationSync);
}

} // namespace dravik::gui
