#include "SignalTestHelpers.h"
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

// The AVX2 kernel runs two sections per vector and masks the sections that have no sample while
// the wavefront fills and drains: block lengths shorter than the ten sections, glides, bypass
// flips and non-finite samples must leave it where the baseline is, within float rounding.
TEST (FilterBankPaths, WideKernelAgreesWithTheBaseline)
{
    if (! EqFilterBank::isSupported (EqFilterBank::Kernel::avx2))
        GTEST_SKIP() << "this CPU has no AVX2";

    EqFilterBank baseline, wide;
    ASSERT_TRUE (baseline.selectKernel (EqFilterBank::Kernel::baseline));
    ASSERT_TRUE (wide.selectKernel (EqFilterBank::Kernel::avx2));
    EqPreset left, right;

    for (size_t i = 0; i < left.bands.size(); ++i)
    {
        left.bands[i].gain = (float) ((int) i % 5 - 2) * 4.0f;
        left.bands[i].q = 0.5f + 0.4f * (float) i;
        right.bands[i].gain = 1.5f * (float) ((int) i % 3 - 1);
        right.bands[i].freq = 50.0f * (float) (i + 1) * (float) (i + 1);
    }

    for (auto* bank : { &baseline, &wide })
    {
        bank->setBands (Side::left, left.bands);
        bank->setBands (Side::right, right.bands);
        bank->prepare (48000.0, 2);
    }

    const auto input0 = test::whiteNoise (48000, 0.5f, 11);
    auto input1 = test::whiteNoise (48000, 0.5f, 12);
    input1[301] = std::numeric_limits<float>::quiet_NaN();
    input1[9000] = -std::numeric_limits<float>::infinity();

    std::vector<float> base0 = input0, base1 = input1, wide0 = input0, wide1 = input1;
    juce::Random random (5);

    for (size_t start = 0, block = 0; start < input0.size(); ++block)
    {
        // Mostly shorter than the wavefront is deep, now and then a long block.
        const auto longest = block % 7 == 0 ? 1500 : 12;
        const auto length = (int) std::min ((size_t) (1 + random.nextInt (longest)), input0.size() - start);

        if (block % 40 == 0)
        {
            right.bands[block % 10].gain = -right.bands[block % 10].gain + 3.0f;
            left.bands[(block + 1) % 10].bypass = ! left.bands[(block + 1) % 10].bypass;

            for (auto* bank : { &baseline, &wide })
            {
                bank->setBands (Side::left, left.bands);
                bank->setBands (Side::right, right.bands);
            }
        }

        float* b[] = { base0.data() + start, base1.data() + start };
        float* w[] = { wide0.data() + start, wide1.data() + start };
        juce::AudioBuffer<float> baseView (b, 2, length), wideView (w, 2, length);
        baseline.process (baseView, length);
        wide.process (wideView, length);
        start += (size_t) length;
    }

    for (size_t n = 0; n < input0.size(); ++n)
    {
        ASSERT_FLOAT_EQ (base0[n], wide0[n]) << "channel 0, sample " << n;
        ASSERT_FLOAT_EQ (base1[n], wide1[n]) << "channel 1, sample " << n;
    }

    EXPECT_NE (base0, input0) << "the bands shape the signal";
}
