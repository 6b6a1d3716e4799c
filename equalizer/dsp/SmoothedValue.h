#pragma once

#include "dsp/ApproximatelyEqual.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace dravik
{

// The framework's smoothed value, except that a new target within float rounding of the current
// one leaves a running ramp alone (JUCE 7.0.5 compares exactly and restarts the ramp).
template <typename FloatType, typename SmoothingType = juce::ValueSmoothingTypes::Linear>
class SmoothedValue : public juce::SmoothedValue<FloatType, SmoothingType>
{
    using Base = juce::SmoothedValue<FloatType, SmoothingType>;

public:
    using Base::Base;

    void setTargetValue (FloatType newValue) noexcept
    {
        if (approximatelyEqual (newValue, this->getTargetValue()))
            return;

        Base::setTargetValue (newValue);
    }
};

} // namespace dravik
