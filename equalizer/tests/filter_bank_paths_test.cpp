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
