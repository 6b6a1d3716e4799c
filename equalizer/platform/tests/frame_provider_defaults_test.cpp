/*
 * Calls a minimal provider through the base interface: with no overrides for them, the requests
 * are harmless and the figures read zero.
 */
#include "tests/FakeCapture.h"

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

    // Starts as ones, so zeros afterwards show the read wrote 8 floats for 4 frames.
    std::vector<float> frames (8, 1.0f);
    base.read (frames.data(), 4);
    EXPECT_EQ (provider.framesRead, 4);
    EXPECT_EQ (frames, std::vector<float> (8, 0.0f));
}
