#include "dsp/EqualiserModeSwitch.h"

#include <algorithm>
#include <cmath>

namespace dravik
{

void EqualiserModeSwitch::Paths::run (bool firPath, juce::AudioBuffer<float>& buffer, int numSamples) const noexcept
{
    if (firPath)
    {
        fir.process (buffer);
        return;
    }

    if (bandsChanged)
    {
        bank.setBands (Side::left, left);
        bank.setBands (Side::right, right);
    }

    bank.process (buffer, numSamples);
}

void EqualiserModeSwitch::prepare (double sampleRate, int maxBlockSize, int numChannels, bool firMode)
{
    rate = sampleRate > 0.0 ? sampleRate : 44100.0;
    scratch.setSize (std::max (numChannels, 1), std::max (maxBlockSize, 1));
    scratch.clear();
    firActive = firMode;
    switching = false;
    warmUpRemaining = 0;
    fadePosition = 0;
    fadeLength = std::max (1, (int) std::floor (rate * crossfadeSeconds));
}

void EqualiserModeSwitch::process (juce::AudioBuffer<float>& buffer, int numSamples, bool firMode, EqFilterBank& bank,
                                   FirEqualiser& fir, const BandArray& leftBands, const BandArray& rightBands,
                                   bool bandsChanged) noexcept
{
    const Paths paths { bank, fir, leftBands, rightBands, bandsChanged };
    numSamples = std::min (numSamples, buffer.getNumSamples());

    // Switched back while the other path was still warming up, unheard: the path that plays
    // stays, nothing was mixed in yet. (Once its crossfade runs a switch completes, then turns.)
    if (switching && firMode == firActive && warmUpRemaining > 0 && fadePosition == 0)
        switching = false;

    if (! switching && firMode != firActive)
    {
        // Before prepare there is nothing to warm up or mix in; engines that were never prepared
        // pass their blocks unequalised.
        if (scratch.getNumSamples() == 0 || (firMode && ! fir.isReady()))
            firActive = firMode;
        else
            beginSwitch (paths);
    }

    if (switching)
    {
        processSwitching (buffer, numSamples, paths);
        return;
    }

    if (! firActive)
        fir.keepResponsesCurrent();

    // The buffer itself, not a view of it: a view would need its write pointers, and taking them
    // forgets that a silent block is marked clear.
    paths.run (firActive, buffer, numSamples);
}

void EqualiserModeSwitch::beginSwitch (const Paths& paths) noexcept
{
    const auto incomingFir = ! firActive;

    if (incomingFir)
    {
        paths.fir.keepResponsesCurrent();
        paths.fir.reset();
    }
    else
    {
        paths.bank.setBands (Side::left, paths.left);
        paths.bank.setBands (Side::right, paths.right);
        paths.bank.restart();
    }

    const auto warmUp = incomingFir ? (double) firLength / rate + firWarmUpSeconds : iirWarmUpSeconds;
    warmUpLength = (int) std::ceil (rate * warmUp);
    warmUpRemaining = warmUpLength;
    fadePosition = 0;
    switching = true;
}

void EqualiserModeSwitch::processSwitching (juce::AudioBuffer<float>& buffer, int numSamples, const Paths& paths) noexcept
{
    const auto incomingFir = ! firActive;
    const auto channels = std::min (buffer.getNumChannels(), scratch.getNumChannels());
    auto* const* data = buffer.getArrayOfWritePointers();

    // A block longer than the scratch buffer goes through in pieces of its size.
    for (int start = 0; start < numSamples;)
    {
        const auto length = std::min (scratch.getNumSamples(), numSamples - start);
        juce::AudioBuffer<float> piece (data, buffer.getNumChannels(), start, length);

        if (! switching)
        {
            paths.run (firActive, piece, length);
            start += length;
            continue;
        }

        juce::AudioBuffer<float> incoming (scratch.getArrayOfWritePointers(), channels, 0, length);

        for (int channel = 0; channel < channels; ++channel)
            incoming.copyFrom (channel, 0, piece, channel, 0, length);

        paths.run (firActive, piece, length);
        paths.run (incomingFir, incoming, length);

        // The warm-up counts from the moment the designed response runs: one that arrives late
        // comes with the engines' own crossfade from the previous response.
        if (incomingFir && ! paths.fir.isResponseActive())
            warmUpRemaining = warmUpLength;

        if (const auto after = mix (piece, incoming, length); after >= 0)
        {
            for (int channel = 0; channel < channels; ++channel)
                piece.copyFrom (channel, length - after, incoming, channel, length - after, after);

            firActive = incomingFir;
            switching = false;
        }

        start += length;
    }
}

int EqualiserModeSwitch::mix (juce::AudioBuffer<float>& output, const juce::AudioBuffer<float>& incoming, int numSamples) noexcept
{
    const auto channels = incoming.getNumChannels();

    // Until it has warmed up the incoming path is not heard.
    const auto n = std::min (warmUpRemaining, numSamples);
    warmUpRemaining -= n;

    if (warmUpRemaining > 0)
        return -1;

    const auto fadeSamples = std::min (fadeLength - fadePosition, numSamples - n);

    for (int channel = 0; channel < channels && fadeSamples > 0; ++channel)
    {
        auto* out = output.getWritePointer (channel, n);
        const auto* in = incoming.getReadPointer (channel, n);

        for (int i = 0; i < fadeSamples; ++i)
        {
            const auto gain = (float) (fadePosition + i + 1) / (float) fadeLength;
            out[i] += gain * (in[i] - out[i]);
        }
    }

    fadePosition += fadeSamples;
    return fadePosition >= fadeLength ? numSamples - n - fadeSamples : -1;
}

} // namespace dravik
