#include "tests/SignalTestHelpers.h"
#include "dsp/EqFilterBank.h"

#include <gtest/gtest.h>

#include <limits>

using namespace dravik;

// Channels 0 and 1 are filtered together, a further channel on its own; channel 2 uses side 0's
// sections like channel 0, so with the same input the two must agree to the last bit, through
// glides, odd block lengths, grid points inside blocks and non-finite samples.
TEST (FilterBankPaths, StereoPathMatchesTheSingleChannelPathExactly)
{
    EqFilterBank bank;
    EqPreset left, right;

    for (size_t i = 0; i < left.bands.size(); ++i)
    {
        left.bands[i].gain = (float) ((int) i % 5 - 2) * 3.0f;
        right.bands[i].gain = -left.bands[i].gain;
        right.bands[i].q = 2.0f;
    }

    bank.setBands (Side::left, left.bands);
    bank.setBands (Side::right, right.bands);
    bank.prepare (48000.0, 3);

    auto input = test::whiteNoise (48000, 0.5f);
    input[777] = std::numeric_limits<float>::quiet_NaN();
    input[20000] = std::numeric_limits<float>::infinity();

    std::vector<float> channel0 = input, channel1 = input, channel2 = input;
    juce::Random random (7);

    for (size_t start = 0, block = 0; start < input.size(); ++block)
    {
        const auto length = (int) std::min ((size_t) (1 + random.nextInt (700)), input.size() - start);

        if (block % 5 == 0) // a new glide now and then
        {
            left.bands[block % 10].freq = 100.0f + 40.0f * (float) (block % 50);
            left.bands[(block + 3) % 10].bypass = ! left.bands[(block + 3) % 10].bypass;
            bank.setBands (Side::left, left.bands);
        }

        float* channels[] = { channel0.data() + start, channel1.data() + start, channel2.data() + start };
        juce::AudioBuffer<float> view (channels, 3, length);
        bank.process (view, length);
        start += (size_t) length;
    }

    for (size_t n = 0; n < input.size(); ++n)
        ASSERT_EQ (channel0[n], channel2[n]) << "sample " << n;

    EXPECT_NE (channel0, channel1) << "channel 1 has its own side";
}

namespace
{
// Three channels through a bank on one kernel, through glides, bypass flips, block lengths
// shorter than the ten-section wavefront (and than the wide kernel's, twice as deep), and
// non-finite samples. Channel 2 (a third channel, on the single-channel code) takes channel 0's
// input and side.
std::vector<std::vector<float>> filterOnKernel (EqFilterBank::Kernel kernel)
{
    EqFilterBank bank;
    EXPECT_TRUE (bank.selectKernel (kernel));
    EqPreset left, right;

    for (size_t i = 0; i < left.bands.size(); ++i)
    {
        left.bands[i].gain = (float) ((int) i % 5 - 2) * 4.0f;
        left.bands[i].q = 0.5f + 0.4f * (float) i;
        right.bands[i].gain = 1.5f * (float) ((int) i % 3 - 1);
        right.bands[i].freq = 50.0f * (float) (i + 1) * (float) (i + 1);
    }

    bank.setBands (Side::left, left.bands);
    bank.setBands (Side::right, right.bands);
    bank.prepare (48000.0, 3);

    const auto input0 = test::whiteNoise (48000, 0.5f, 11);
    auto input1 = test::whiteNoise (48000, 0.5f, 12);
    input1[301] = std::numeric_limits<float>::quiet_NaN();
    input1[9000] = -std::numeric_limits<float>::infinity();

    std::vector<std::vector<float>> out { input0, input1, input0 };
    juce::Random random (5);

    for (size_t start = 0, block = 0; start < input0.size(); ++block)
    {
        // Mostly shorter than the wavefront is deep, now and then a long block.
        const auto longest = block % 7 == 0 ? 1500 : 24;
        const auto length = (int) std::min ((size_t) (1 + random.nextInt (longest)), input0.size() - start);

        if (block % 40 == 0)
        {
            right.bands[block % 10].gain = -right.bands[block % 10].gain + 3.0f;
            left.bands[(block + 1) % 10].bypass = ! left.bands[(block + 1) % 10].bypass;
            bank.setBands (Side::left, left.bands);
            bank.setBands (Side::right, right.bands);
        }

        float* channels[] = { out[0].data() + start, out[1].data() + start, out[2].data() + start };
        juce::AudioBuffer<float> view (channels, 3, length);
        bank.process (view, length);
        start += (size_t) length;
    }

    return out;
}

using Kernel = EqFilterBank::Kernel;
} // namespace

// The fused kernels round once per multiply-add where the baseline rounds twice: sample by sample
// they must stay within float rounding of it. On one kernel, the pair code and the single-channel
// code give the same samples.
class FusedKernel : public ::testing::TestWithParam<Kernel>
{
};

TEST_P (FusedKernel, AgreesWithTheBaselineWithinFloatRounding)
{
    if (! EqFilterBank::isSupported (GetParam()))
        GTEST_SKIP() << "this CPU lacks the kernel";

    const auto base = filterOnKernel (Kernel::baseline);
    const auto wide = filterOnKernel (GetParam());
    float largestDifference = 0.0f;

    for (size_t channel = 0; channel < 3; ++channel)
    {
        for (size_t n = 0; n < base[channel].size(); ++n)
        {
            const auto a = base[channel][n], b = wide[channel][n];
            ASSERT_TRUE (std::isfinite (b)) << "channel " << channel << ", sample " << n;
            // A few float steps at the sample's own size (the outputs here stay below 4).
            ASSERT_NEAR (a, b, 8.0f * std::numeric_limits<float>::epsilon() * std::max (1.0f, std::abs (a)))
                << "channel " << channel << ", sample " << n;
            largestDifference = std::max (largestDifference, std::abs (a - b));
        }
    }

    EXPECT_EQ (wide[0], wide[2]) << "on one kernel, the pair and the single-channel code give the same samples";
    EXPECT_NE (base[0], test::whiteNoise (48000, 0.5f, 11)) << "the bands shape the signal";
    RecordProperty ("largest_difference", std::to_string (largestDifference));
}

INSTANTIATE_TEST_SUITE_P (FilterBankPaths, FusedKernel, ::testing::Values (Kernel::avx2Fma, Kernel::avx512),
                          [] (const auto& param) { return param.param == Kernel::avx2Fma ? std::string ("avx2Fma") : std::string ("avx512"); });

// The wide kernel runs the AVX2 kernel's arithmetic on a deeper wavefront: the same bits.
TEST (FilterBankPaths, WideKernelGivesTheSameBitsAsTheAvx2Kernel)
{
    if (! EqFilterBank::isSupported (Kernel::avx512) || ! EqFilterBank::isSupported (Kernel::avx2Fma))
        GTEST_SKIP() << "this CPU lacks AVX-512 or AVX2";

    const auto avx2 = filterOnKernel (Kernel::avx2Fma);
    const auto wide = filterOnKernel (Kernel::avx512);

    for (size_t channel = 0; channel < 3; ++channel)
        for (size_t n = 0; n < avx2[channel].size(); ++n)
            ASSERT_EQ (avx2[channel][n], wide[channel][n]) << "channel " << channel << ", sample " << n;
}
