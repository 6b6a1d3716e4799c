#pragma once

// Test fakes of the capture contracts.

#include "processor/AudioCaptureSource.h"
#include "platform/AudioFrameProvider.h"

#include <atomic>
#include <cstdint>
#include <vector>

#if defined(__SSE__) || defined(_M_X64)
 #include <xmmintrin.h>
#endif

namespace dravik::test
{

// The floating-point control and status word (MXCSR on x86); 0 where there is none to read.
inline intptr_t floatingPointMode() noexcept
{
#if defined(__SSE__) || defined(_M_X64)
    return (intptr_t) _mm_getcsr();
#else
    return 0;
#endif
}

// Writes a fixed signal into every block (one value per channel, or a callback's samples) and
// records what it saw. Allocates nothing in fillBlock.
class FakeCaptureSource : public AudioCaptureSource
{
public:
    explicit FakeCaptureSource (int channelsIn = 2, float valueIn = 0.25f) : channels (channelsIn), value (valueIn) {}

    bool fillBlock (juce::AudioBuffer<float>& block) override
    {
        ++calls;
        fpStatusInFill = floatingPointMode();

        if (! fills)
            return false;

        const auto n = std::min (channels, block.getNumChannels());

        for (int channel = 0; channel < n; ++channel)
            juce::FloatVectorOperations::fill (block.getWritePointer (channel), value, block.getNumSamples());

        return true;
    }

    int channels;
    float value;
    bool fills = true;
    std::atomic<int> calls { 0 };
    intptr_t fpStatusInFill = 0;
};

// A provider that implements only the pure operations: everything else is the base's default.
class MinimalFrameProvider : public platform::AudioFrameProvider
{
public:
    double getSampleRate() const override { return 48000.0; }
    int getNumChannels() const override { return 2; }

    void read (float* destination, int frames) override
    {
        if (destination == nullptr || frames <= 0)
            return;

        std::fill (destination, destination + frames * getNumChannels(), 0.0f);
        framesRead += frames;
    }

    int framesRead = 0;
};

} // namespace dravik::test
