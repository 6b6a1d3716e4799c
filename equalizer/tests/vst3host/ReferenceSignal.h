#pragma once

// What the in-process reference and the VST3 host test render, defined once so both sides feed
// the processor exactly the same blocks.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace mornell_vst3host
{

inline constexpr double sampleRate = 48000.0;
inline constexpr int blockSize = 512;
inline constexpr int numBlocks = 24;
inline constexpr int numChannels = 2;
inline constexpr int numFrames = blockSize * numBlocks;

// A few tones across the band, different per channel, plus low deterministic noise: enough to
// show any filter, volume or channel difference, never clipping.
inline float referenceInput (int channel, int frame)
{
    const double t = frame / sampleRate;
    const double base = channel == 0 ? 97.0 : 131.0;
    double value = 0.0;

    for (int k = 0; k < 6; ++k)
        value += 0.08 * std::sin (2.0 * std::numbers::pi * base * std::pow (3.1, k) * t + 0.7 * k + channel);

    auto state = static_cast<std::uint32_t> (frame * 2 + channel + 1) * 2654435761u;
    state ^= state >> 15;
    value += 0.01 * ((static_cast<double> (state % 2001u) / 1000.0) - 1.0);
    return static_cast<float> (value);
}

// Feeds the reference input through a prepared processor block by block and returns the output
// in (block, channel, frame) order.
inline std::vector<float> renderReferenceBlocks (juce::AudioProcessor& processor)
{
    std::vector<float> out;
    out.reserve ((size_t) (numFrames * numChannels));
    juce::AudioBuffer<float> block (numChannels, blockSize);
    juce::MidiBuffer midi;

    for (int b = 0; b < numBlocks; ++b)
    {
        for (int channel = 0; channel < numChannels; ++channel)
            for (int i = 0; i < blockSize; ++i)
                block.setSample (channel, i, referenceInput (channel, b * blockSize + i));

        processor.processBlock (block, midi);

        for (int channel = 0; channel < numChannels; ++channel)
            out.insert (out.end(), block.getReadPointer (channel), block.getReadPointer (channel) + blockSize);
    }

    return out;
}

} // namespace mornell_vst3host
