#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace dravik
{

template <typename FloatType>
struct Tolerance
{
    FloatType absolute = std::numeric_limits<FloatType>::min();
    FloatType relative = std::numeric_limits<FloatType>::epsilon();
};

// Approximate comparison with an explicit tolerance, as later framework versions offer it
// (JUCE 7.0.5 has only a two-argument form that mishandles negative values). By default: within
// the smallest normal value, or within one epsilon relative to the larger magnitude. Non-finite
// values compare exactly.
template <typename FloatType>
constexpr bool approximatelyEqual (FloatType a, FloatType b, Tolerance<FloatType> tolerance = {}) noexcept
{
    if (! (std::isfinite (a) && std::isfinite (b)))
        return a == b;

    const auto difference = std::abs (a - b);
    return difference <= tolerance.absolute || difference <= tolerance.relative * std::max (std::abs (a), std::abs (b));
}

} // namespace dravik
