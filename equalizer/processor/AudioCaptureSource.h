#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace dravik
{

// Where the processor's input comes from when it is not the audio device's own input. The
// processor calls fillBlock on the audio thread, once per block, before it processes the block.
class AudioCaptureSource
{
public:
    virtual ~AudioCaptureSource() = default;

    // Writes captured audio into channels 0 .. min(block channels, own channels) - 1 for every
    // sample of the block and returns true; returns false when it left the block untouched.
    // Never allocates, waits or blocks.
    virtual bool fillBlock (juce::AudioBuffer<float>& block) = 0;
};

} // namespace dravik
