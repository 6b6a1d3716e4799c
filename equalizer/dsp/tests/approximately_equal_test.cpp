// The one comparison of rates and parameter values, against expectations worked out by hand
// from the spacing of doubles: 2^-37 between 32768 and 65536, 2^-36 from 65536 up.

#include "dsp/ApproximatelyEqual.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dravik
{
namespace
{

TEST (ApproximatelyEqual, RatesWithinOneEpsilonOfTheLargerAreEqualAndNonFiniteOnlyToThemselves)
{
    using limits = std::numeric_limits<double>;
    const double up = limits::infinity();
    // A power of two is exact, and doubles from 32768 to 65536 are multiples of this one, so the
    // sums and differences in the table are exact too.
    const double step = std::ldexp (1.0, -37); // the spacing at 48000
    struct Case
    {
        double a, b;
        bool equal;
        const char* why;
    };
    // At 48000 the limit is 2^-52 * 48000, about 1.07e-11, which falls between one step (7.3e-12)
    // and two (1.46e-11). At 65536 two steps equal the limit of 2^-36 exactly, so that row holds
    // only if the comparison is inclusive and scales by the larger operand.
    const Case cases[] {
        { 48000.0, 48000.0, true, "the same" },
        { 48000.0, 48000.0 + step, true, "one step apart: 2^-37 <= 2^-52 * 48000" },
        { 48000.0, 48000.0 + 2 * step, false, "two steps apart: 2^-36 > 2^-52 * 48000" },
        { -48000.0, -48000.0 - step, true, "negative rates compare by magnitude" },
        { -48000.0, 48000.0, false, "opposite signs" },
        { 65536.0, 65536.0 - 2 * step, true, "2^-36 below 2^16 is one epsilon of 2^16" },
        { 65536.0, 65536.0 - 3 * step, false, "three steps below 2^16" },
        { 44100.0, 48000.0, false, "different rates" },
        { 0.0, -0.0, true, "both zeros" },
        { 0.0, limits::min(), true, "within the smallest normal double" },
        { 0.0, 2 * limits::min(), false, "beyond the smallest normal double, and no relative slack near zero" },
        { up, up, true, "infinity is itself" },
        { up, 48000.0, false, "an infinite rate is no finite rate" },
        { -up, up, false, "opposite infinities" },
        { limits::quiet_NaN(), limits::quiet_NaN(), false, "NaN equals nothing" },
        { limits::quiet_NaN(), 48000.0, false, "NaN equals nothing" },
    };
    for (const auto& c : cases)
    {
        // Both orders are checked, because a tolerance taken from one fixed operand could pass one
        // way and fail the other.
        EXPECT_EQ (approximatelyEqual (c.a, c.b), c.equal) << c.why;
        EXPECT_EQ (approximatelyEqual (c.b, c.a), c.equal) << c.why << " (swapped)";
    }
}

} // namespace
} // namespace dravik
