#include "internal/audio/level.h"
#include "internal/audio/pcm24.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace lunthe::audio
{
namespace
{

using Bytes = std::vector<std::uint8_t>;

std::vector<Pcm24Kernel> kernelsHere()
{
    std::vector<Pcm24Kernel> k { Pcm24Kernel::portable };
    if (Pcm24KernelSupported (Pcm24Kernel::avx2))
        k.push_back (Pcm24Kernel::avx2);
    return k;
}

// Random bytes with the extremes of the range planted among them.
Bytes noise (std::size_t n, unsigned seed)
{
    std::mt19937 rng (seed);
    Bytes b (n);
    for (auto& x : b)
        x = static_cast<std::uint8_t> (rng());
    const std::int32_t extremes[] = { pcm24Min, pcm24Max, -1, 0, 1 };
    for (std::size_t g = 0, e = 0; 3 * g + 3 <= n; g += 7, ++e)
        writeS24 (b.data() + 3 * g, extremes[e % 5]);
    return b;
}

// The definition, sample by sample in the arithmetic of the old per-sample loops.
std::int32_t referenceScaled (std::int32_t v, double gain)
{
    return static_cast<std::int32_t> (std::clamp (v * gain, -8388608.0, 8388607.0));
}

// Every one of the 2^24 byte patterns against two's complement read from its definition: the
// ends of the range (-2^23 most of all) are where a sign extension goes wrong.
TEST (Pcm24Samples, EveryPatternReadsAsTwosComplementAndFloatAndWritesBack)
{
    for (std::uint32_t u = 0; u < (1u << 24); ++u)
    {
        const std::uint8_t p[3] = { static_cast<std::uint8_t> (u), static_cast<std::uint8_t> (u >> 8), static_cast<std::uint8_t> (u >> 16) };
        const std::int64_t want = u < (1u << 23) ? std::int64_t { u } : std::int64_t { u } - (std::int64_t { 1 } << 24);
        ASSERT_EQ (readS24 (p), want) << u;
        ASSERT_EQ (static_cast<double> (readS24AsFloat (p)), std::ldexp (static_cast<double> (want), -23)) << u;
        std::uint8_t back[3] {};
        writeS24 (back, static_cast<std::int32_t> (want));
        ASSERT_TRUE (std::equal (back, back + 3, p)) << u;
    }
}

// Every length around the vector width and every start offset within a vector: the kernels'
// loop ends and tails are where they could go wrong.
TEST (Pcm24Kernels, SumsAgreeWithTheDefinitionAtEveryLengthAndOffset)
{
    const auto all = noise (300, 1);
    for (const auto kernel : kernelsHere())
        for (std::size_t offset = 0; offset < 24; ++offset)
            for (std::size_t n = 0; offset + n <= all.size(); ++n)
            {
                const std::span<const std::uint8_t> p (all.data() + offset, n);
                std::uint64_t squares = 0;
                std::int32_t lo = 0, hi = 0;
                for (std::size_t i = 0; i + 3 <= n; i += 3)
                {
                    const std::int64_t v = readS24 (p.data() + i);
                    squares += static_cast<std::uint64_t> (v * v);
                    lo = std::min<std::int32_t> (lo, static_cast<std::int32_t> (v));
                    hi = std::max<std::int32_t> (hi, static_cast<std::int32_t> (v));
                }
                const auto s = SumPcm24 (p, kernel);
                ASSERT_EQ (s.squares, squares) << offset << " " << n;
                ASSERT_EQ (s.samples, n / 3);
                ASSERT_EQ (s.min, lo);
                ASSERT_EQ (s.max, hi);
            }
}

TEST (Pcm24Kernels, ScalingAgreesWithTheDefinitionInPlaceAndApart)
{
    const auto all = noise (300, 2);
    for (const auto kernel : kernelsHere())
        for (const double gain : { 0.0, 0.501187233627272, 0.1, 1.0, 1.9952623149688795, -0.75, 1e-6 })
            for (std::size_t n = 0; n <= 120; ++n)
            {
                const Bytes in (all.begin() + 5, all.begin() + 5 + static_cast<std::ptrdiff_t> (n));
                Bytes want = in;
                for (std::size_t i = 0; i + 3 <= n; i += 3)
                    writeS24 (want.data() + i, referenceScaled (readS24 (in.data() + i), gain));

                Bytes apart (n + 8, 0xEE);
                ScalePcm24 (in, apart, gain, kernel);
                ASSERT_EQ (Bytes (apart.begin(), apart.begin() + static_cast<std::ptrdiff_t> (n)), want) << gain << " " << n;
                ASSERT_EQ (Bytes (apart.begin() + static_cast<std::ptrdiff_t> (n), apart.end()), Bytes (8, 0xEE)) << "nothing written past the end";

                Bytes inPlace = in;
                ScalePcm24 (inPlace, inPlace, gain, kernel);
                ASSERT_EQ (inPlace, want) << gain << " " << n;
            }
}

// A block of more groups than sum exactly in 64 bits at full scale: the level stays exact.
TEST (Pcm24Kernels, FullScaleBlockLongerThanOneExactSumDoesNotOverflow)
{
    const std::size_t groups = 2 * pcm24ExactGroups + 5;
    Bytes b (3 * groups);
    for (std::size_t g = 0; g < groups; ++g)
        writeS24 (b.data() + 3 * g, pcm24Min);
    const auto l = MeasureLevel24 (b);
    EXPECT_EQ (l.samples, groups);
    EXPECT_EQ (l.sumSquares, static_cast<double> (groups));
    EXPECT_EQ (l.peak, 8388608);
}

} // namespace
} // namespace lunthe::audio
