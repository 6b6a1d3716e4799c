#pragma once

#include "dsp/SmoothedValue.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>
#include <limits>

namespace dravik
{

// 10^(dB/20), limited to 0.000001 .. 4.0 (+12.04 dB); at or below -100 dB, and for NaN, 0.000001.
float decibelsToGain (float decibels) noexcept;

// Ramp length of every gain stage: 50 ms at the given rate (44100 Hz for a rate <= 0).
int gainRampSteps (double sampleRate) noexcept;

using SmoothedGain = SmoothedValue<float, juce::ValueSmoothingTypes::Multiplicative>;

// The channel volumes: channel 0 takes the left gain, channel 1 the right gain, further channels
// none. Until prepared the gains jump to their targets.
class ChannelGains
{
public:
    void prepare (double sampleRate, float leftDb, float rightDb) noexcept;
    void setTargets (float leftDb, float rightDb) noexcept;
    void apply (juce::AudioBuffer<float>& buffer, int numSamples) noexcept;

    const SmoothedGain& getGain (int channel) const noexcept { return gains[channel == 1 ? 1u : 0u]; }

private:
    std::array<SmoothedGain, 2> gains { SmoothedGain { 1.0f }, SmoothedGain { 1.0f } };
    // The volumes the targets were last set from: a block with the same ones skips the power.
    std::array<float, 2> targetDb { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN() };
};

// The master volume over every channel. Unlike the channel volumes its target has no upper limit
// (+24 dB is 15.85), but prepare snaps to decibelsToGain, so at most 4.0.
class MasterGain
{
public:
    void prepare (double sampleRate, float volumeDb) noexcept;
    void setTargetDb (float volumeDb) noexcept;
    void apply (juce::AudioBuffer<float>& buffer, int numSamples) noexcept;

    const SmoothedGain& getGain() const noexcept { return gain; }

private:
    SmoothedGain gain { 1.0f };
    float targetDb = std::numeric_limits<float>::quiet_NaN(); // as in ChannelGains
};

// The output meter's level: 20 log10 of the block's peak, never below -100 dBFS (-100 for silence).
float levelDbFromPeak (float peak) noexcept;

// The fade-in after silence: blocks whose peak stays at or below -80 dBFS are counted; the first
// louder block after at least 100 ms of them is faded in from zero over 5 ms (at most the block).
class FadeInAfterSilence
{
public:
    static constexpr float silenceThreshold = 0.0001f; // -80 dBFS
    static constexpr double silenceBeforeFadeSeconds = 0.1;
    static constexpr double fadeInSeconds = 0.005;

    // blockPeak is the block's largest magnitude. True when it faded the block in.
    bool process (juce::AudioBuffer<float>& buffer, int numSamples, float blockPeak, double sampleRate) noexcept;

    // Counting starts again from zero.
    void reset() noexcept { silentSamples = 0; }

private:
    // Saturates rather than wraps: after hours of silence the next sound must still fade in.
    int32_t silentSamples = 0;
};

// A peak limiter with instant attack and exponential release towards unity gain.
struct PeakLimiter
{
    static constexpr float ceilingDb = -1.0f;
    static constexpr double releaseSeconds = 0.2;

    void prepare (double sampleRate) noexcept;

    // blockPeak is the block's largest magnitude; a block under the ceiling at unity gain is left
    // alone, which is exactly what the per-sample loop would do with it.
    void process (juce::AudioBuffer<float>& buffer, int numSamples, float blockPeak) noexcept;

    bool enabled = true;
    float ceiling = 0.891f;
    float releaseCoefficient = 0.0f;
    float gain = 1.0f;
};

} // namespace dravik
