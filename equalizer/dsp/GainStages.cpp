/*
 * Applies smoothed volume gains, a fade-in after silence and a peak limiter to audio buffers in
 * place, and converts between decibels and gains. The two volume stages share one pattern: prepare
 * snaps the gain and sets the ramp length, the target setters convert a volume only when it
 * differs from the last one, and apply moves the ramp on by the block's samples. The fade-in and
 * the limiter rely on a peak measured by the caller, so it has to describe the samples as they
 * stand when that stage runs. Both keep state from block to block.
 */
#include "dsp/GainStages.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dravik
{

float decibelsToGain (float decibels) noexcept
{
    constexpr float floorGain = 0.000001f;

    // NaN is caught here because std::clamp would pass it through. Just above -100 dB the gain is
    // about 0.00001, so it drops tenfold at the limit; it is never zero, which a multiplicative
    // ramp could not reach.
    if (std::isnan (decibels) || decibels <= -100.0f)
        return floorGain;

    return std::clamp (std::pow (10.0f, decibels / 20.0f), floorGain, 4.0f);
}

float levelDbFromPeak (float peak) noexcept
{
    return peak > 0.0f ? std::max (20.0f * std::log10 (peak), -100.0f) : -100.0f;
}

bool FadeInAfterSilence::process (juce::AudioBuffer<float>& buffer, int numSamples, float peak, double sampleRate) noexcept
{
    if (peak <= silenceThreshold)
    {
        // Added in 64 bits, since a 32-bit sum could overflow before the limit is applied.
        const auto sum = (int64_t) silentSamples + numSamples;
        silentSamples = (int32_t) std::min<int64_t> (sum, std::numeric_limits<int32_t>::max());
        return false;
    }

    // At 48 kHz this asks for 4800 silent samples. The minimum of 1 keeps a rate of zero from
    // fading every loud block.
    const auto fades = silentSamples >= std::max (1, (int) (sampleRate * silenceBeforeFadeSeconds));
    silentSamples = 0;

    if (fades)
    {
        // The fade ends inside this block, so no position is carried over: 240 samples at 48 kHz,
        // but only 64, in steps of 1/64, when the block has 64.
        const auto length = std::min (std::max (1, (int) (sampleRate * fadeInSeconds)), numSamples);
        const auto step = 1.0f / (float) length;
        auto* const* data = buffer.getArrayOfWritePointers();

        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        {
            auto gain = 0.0f;

            for (int n = 0; n < length; ++n)
            {
                data[channel][n] *= gain;
                gain += step;
            }
        }
    }

    return fades;
}

int gainRampSteps (double sampleRate) noexcept
{
    return (int) std::floor ((sampleRate > 0.0 ? sampleRate : 44100.0) * 0.05);
}

void ChannelGains::prepare (double sampleRate, float leftDb, float rightDb) noexcept
{
    const auto steps = gainRampSteps (sampleRate);
    const float dbs[] = { leftDb, rightDb };

    for (size_t i = 0; i < gains.size(); ++i)
    {
        gains[i].reset (steps);
        gains[i].setCurrentAndTargetValue (decibelsToGain (dbs[i]));
    }

    // Makes the next setTargets convert again. If the last target came from -6 dB and prepare
    // snapped to 0 dB, a remembered -6 would make setTargets(-6) skip the change.
    targetDb.fill (std::numeric_limits<float>::quiet_NaN());
}

void ChannelGains::setTargets (float leftDb, float rightDb) noexcept
{
    const float dbs[] = { leftDb, rightDb };

    for (size_t i = 0; i < gains.size(); ++i)
    {
        // NaN never equals itself, so it is converted every time, as before.
        if (dbs[i] == targetDb[i])
            continue;

        targetDb[i] = dbs[i];
        gains[i].setTargetValue (decibelsToGain (dbs[i]));
    }
}

void ChannelGains::apply (juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    for (int channel = 0; channel < 2; ++channel)
    {
        auto& gain = gains[(size_t) channel];

        // A mono buffer still moves the right ramp on, so both sides stay in time.
        if (channel >= buffer.getNumChannels())
        {
            gain.skip (numSamples);
            continue;
        }

        if (! gain.isSmoothing())
        {
            if (const auto value = gain.getCurrentValue(); value != 1.0f)
                buffer.applyGain (channel, 0, numSamples, value);

            continue;
        }

        auto* samples = buffer.getWritePointer (channel);

        for (int n = 0; n < numSamples; ++n)
            samples[n] *= gain.getNextValue();
    }
}

void MasterGain::prepare (double sampleRate, float volumeDb) noexcept
{
    gain.reset (gainRampSteps (sampleRate));
    gain.setCurrentAndTargetValue (decibelsToGain (volumeDb));
    targetDb = std::numeric_limits<float>::quiet_NaN();
}

void MasterGain::setTargetDb (float volumeDb) noexcept
{
    if (volumeDb == targetDb)
        return;

    targetDb = volumeDb;
    const auto target = volumeDb > -100.0f ? std::pow (10.0f, volumeDb / 20.0f) : 0.0f;
    // The target is 0 at or below -100 dB and for NaN; the floor keeps it within reach of a
    // multiplicative ramp.
    gain.setTargetValue (std::max (target, 0.000001f));
}

void MasterGain::apply (juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    const auto channels = buffer.getNumChannels();

    if (! gain.isSmoothing())
    {
        if (const auto value = gain.getCurrentValue(); value != 1.0f)
            buffer.applyGain (0, numSamples, value);

        return;
    }

    auto* const* data = buffer.getArrayOfWritePointers();

    // Samples form the outer loop because getNextValue moves the ramp on: it may be called once
    // per sample, not once per channel.
    for (int n = 0; n < numSamples; ++n)
    {
        const auto value = gain.getNextValue();

        for (int channel = 0; channel < channels; ++channel)
            data[channel][n] *= value;
    }
}

void PeakLimiter::prepare (double sampleRate) noexcept
{
    const auto rate = sampleRate > 0.0 ? sampleRate : 44100.0;
    ceiling = std::pow (10.0f, ceilingDb / 20.0f);
    // At 48 kHz the exponent is -1/9600 and the coefficient about 0.000104, so after 200 ms about
    // 37% of the distance to unity is left.
    releaseCoefficient = 1.0f - std::exp (-1.0f / (float) (releaseSeconds * rate));
    gain = 1.0f;
}

void PeakLimiter::process (juce::AudioBuffer<float>& buffer, int numSamples, float blockPeak) noexcept
{
    if (gain == 1.0f && blockPeak <= ceiling)
        return;

    const auto channels = buffer.getNumChannels();
    auto* const* data = buffer.getArrayOfWritePointers();

    for (int n = 0; n < numSamples; ++n)
    {
        auto peak = 0.0f;

        for (int channel = 0; channel < channels; ++channel)
            peak = std::max (peak, std::abs (data[channel][n]));

        // The loudest channel sets one gain for all, which keeps the balance between them. With a
        // ceiling of 0.891, a peak of 1.782 gives 0.5.
        const auto target = peak > ceiling ? ceiling / peak : 1.0f;

        if (gain > target)
        {
            gain = target;
        }
        else
        {
            // Just under 1 the release step rounds away and the gain would stay a hair below unity
            // for good; there it is unity.
            const auto released = std::min (target, gain + (1.0f - gain) * releaseCoefficient);
            // With the 48 kHz coefficient the step is lost to float rounding from roughly 0.0003
            // below unity. Landing on exactly 1 is what lets the early return above compare with
            // ==. A gain held down by a target below 1 must not snap.
            gain = released == gain && target == 1.0f ? 1.0f : released;
        }

        for (int channel = 0; channel < channels; ++channel)
            data[channel][n] *= gain;
    }
}

} // namespace dravik
