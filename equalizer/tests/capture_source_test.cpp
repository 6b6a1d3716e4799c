/*
 * Pins down what the two capture interfaces do when nobody does more: through base references, a
 * minimal frame provider reports zeros and reads silence, and a source that declines a block
 * leaves its samples alone.
 */
#include "FakeCapture.h"

#include <gtest/gtest.h>

using namespace dravik;

TEST (AudioFrameProvider, DefaultsReportNothingAndIgnoreRequests)
{
    test::MinimalFrameProvider provider;
    platform::AudioFrameProvider& base = provider;

    base.rewind (100);
    base.skip (100);
    base.requestFadeIn();

    EXPECT_EQ (base.getUnderrunFrames(), 0u);
    EXPECT_EQ (base.getMeasuredRate(), 0.0);
    EXPECT_EQ (base.getAvailableFrames(), 0);
    EXPECT_EQ (base.getCapacityFrames(), 0);
    EXPECT_EQ (base.getPreferredFill(), 0);

    // Starting from ones shows that read really writes: 4 frames are expected to clear 8 floats,
    // two per frame.
    std::vector<float> frames (8, 1.0f);
    base.read (frames.data(), 4);
    EXPECT_EQ (provider.framesRead, 4);
    EXPECT_EQ (frames, std::vector<float> (8, 0.0f));
}

TEST (AudioCaptureSource, SourceThatDeclinesLeavesTheBlockAsItWas)
{
    test::FakeCaptureSource source;
    source.fills = false;

    juce::AudioBuffer<float> block (2, 64);
    // The samples run from 0 to 127 without a repeat, so a cleared, shifted or swapped one would
    // show.
    for (int channel = 0; channel < 2; ++channel)
        for (int n = 0; n < 64; ++n)
            block.setSample (channel, n, (float) (channel * 64 + n));

    const juce::AudioBuffer<float> before (block);
    platform::AudioCaptureSource& base = source;
    EXPECT_FALSE (base.fillBlock (block));

    for (int channel = 0; channel < 2; ++channel)
        for (int n = 0; n < 64; ++n)
            ASSERT_EQ (block.getSample (channel, n), before.getSample (channel, n));
}
