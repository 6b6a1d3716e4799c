#include "dsp/FirEqualiser.h"

#include "dsp/BiquadDesign.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace dravik
{

namespace
{

using Complex = juce::dsp::Complex<float>;

constexpr int halfLength = firLength / 2;

// Anything at or below -100 dB is taken as -120 dB: the cepstrum needs a finite logarithm.
float logMagnitudeAt (const BandArray& bands, int bin, double sampleRate)
{
    const auto frequency = std::max ((double) bin * sampleRate / (double) firLength, 1.0);
    const auto db = getTotalResponseDb (bands, frequency, sampleRate);
    const auto magnitude = db > -100.0 ? std::pow (10.0, db / 20.0) : 0.0;
    return (float) std::log (std::max (magnitude, 0.000001));
}

} // namespace

juce::AudioBuffer<float> designMinimumPhaseFir (const BandArray& bands, double sampleRate)
{
    if (! (sampleRate > 0.0))
        return {};

    juce::dsp::FFT fft (firOrder);

    // A real, even log-magnitude spectrum; the real-only inverse reads bins 0 .. N/2.
    std::vector<float> cepstrum (2 * (size_t) firLength, 0.0f);
    auto* spectrum = reinterpret_cast<Complex*> (cepstrum.data());

    for (int bin = 0; bin <= halfLength; ++bin)
    {
        const auto value = logMagnitudeAt (bands, bin, sampleRate);
        spectrum[bin] = { value, 0.0f };

        if (bin > 0 && bin < halfLength)
            spectrum[firLength - bin] = { value, 0.0f };
    }

    fft.performRealOnlyInverseTransform (cepstrum.data());

    // Causal fold: keep c(0) and c(N/2), double the positive quefrencies, drop the negative ones.
    std::vector<Complex> folded ((size_t) firLength, Complex {});
    folded[0] = { cepstrum[0], 0.0f };

    for (int n = 1; n < halfLength; ++n)
        folded[(size_t) n] = { 2.0f * cepstrum[(size_t) n], 0.0f };

    folded[halfLength] = { cepstrum[halfLength], 0.0f };

    std::vector<Complex> transformed ((size_t) firLength);
    fft.perform (folded.data(), transformed.data(), false);

    for (auto& value : transformed)
    {
        const auto magnitude = std::exp (value.real());
        value = { magnitude * std::cos (value.imag()), magnitude * std::sin (value.imag()) };
    }

    std::vector<Complex> impulse ((size_t) firLength);
    fft.perform (transformed.data(), impulse.data(), true);

    juce::AudioBuffer<float> taps (1, firLength);
    auto* h = taps.getWritePointer (0);

    for (int n = 0; n < firLength; ++n)
        h[n] = impulse[(size_t) n].real();

    applyFadeOut (h);
    return taps;
}

void applyFadeOut (float* taps) noexcept
{
    constexpr float pi = 3.1415927f;
    const auto start = firLength - firFadeLength;

    for (int i = 0; i < firFadeLength; ++i)
        taps[start + i] *= 0.5f * std::cos ((float) (i + 1) * pi / (float) firFadeLength) + 0.5f;

    taps[firLength - 1] = 0.0f;
}

void FirEqualiser::prepare (double newSampleRate, int newBlockSize, int newNumChannels)
{
    ready = false;

    if (! (newSampleRate > 0.0) || newBlockSize <= 0 || newNumChannels <= 0)
        return;

    blockSize = newBlockSize;
    numChannels = std::min (newNumChannels, maxChannels);

    for (auto& engine : engines)
        engine.prepare (newSampleRate, newBlockSize, firLength);

    {
        const juce::SpinLock::ScopedLockType lock (pendingLock);
        sampleRate = newSampleRate;
        layout = engines[0].getLayout();

        for (auto& slot : pending)
            slot.reset();

        anyPending = false;
    }

    freeRetired();
    enginesRetired = false;
    latency = 0;
    ready = true;
}

void FirEqualiser::freeRetired()
{
    std::array<std::array<std::unique_ptr<PartitionedResponse>, 4>, maxChannels> toFree;

    {
        const juce::SpinLock::ScopedLockType lock (pendingLock);
        std::swap (toFree, retired);
        anyRetired = false;
    }
}

bool FirEqualiser::loadFirDesigns (const BandArray& left, const BandArray& right)
{
    const auto rate = sampleRate.load();

    if (! ready || ! (rate > 0.0))
        return false;

    freeRetired();

    PartitionLayout designLayout;
    {
        const juce::SpinLock::ScopedLockType lock (pendingLock);
        designLayout = layout;
    }

    const auto leftTaps = designMinimumPhaseFir (left, rate);

    if (leftTaps.getNumSamples() != firLength)
        return false;

    std::array<std::unique_ptr<PartitionedResponse>, maxChannels> designs;
    designs[0] = std::make_unique<PartitionedResponse> (designLayout, leftTaps.getReadPointer (0), firLength);

    if (numChannels.load() == 2)
    {
        const auto rightTaps = designMinimumPhaseFir (right, rate);

        if (rightTaps.getNumSamples() == firLength)
            designs[1] = std::make_unique<PartitionedResponse> (designLayout, rightTaps.getReadPointer (0), firLength);
    }

    {
        const juce::SpinLock::ScopedLockType lock (pendingLock);

        // A prepare at another rate or block size came in while designing: its own design follows.
        if (sampleRate.load() != rate || ! (layout == designLayout))
            return false;

        // Swapped out, a design the audio thread has not taken yet is freed here, not there.
        for (size_t i = 0; i < designs.size(); ++i)
            if (designs[i] != nullptr)
                std::swap (pending[i], designs[i]);

        anyPending = true;
    }

    return true;
}

void FirEqualiser::takePendingDesigns() noexcept
{
    // The engines give responses back only on this thread, in the calls that note it below.
    if (! anyPending.load (std::memory_order_acquire) && ! anyRetired.load (std::memory_order_relaxed) && ! enginesRetired)
        return;

    const juce::SpinLock::ScopedTryLockType lock (pendingLock);

    if (! lock.isLocked())
        return;

    auto waiting = false;
    auto gaveBack = false;

    for (size_t i = 0; i < engines.size(); ++i)
    {
        // What the engine no longer uses goes where the message thread frees it.
        for (auto& slot : retired[i])
        {
            if (slot == nullptr && engines[i].hasRetired())
                slot = engines[i].popRetired();

            gaveBack = gaveBack || slot != nullptr;
        }

        if (pending[i] != nullptr && engines[i].canInstall())
            engines[i].install (pending[i]);

        waiting = waiting || pending[i] != nullptr;
    }

    anyPending = waiting;
    anyRetired = gaveBack;
    noteRetiredResponses();
}

void FirEqualiser::noteRetiredResponses() noexcept
{
    enginesRetired = engines[0].hasRetired() || engines[1].hasRetired();
}

void FirEqualiser::process (juce::AudioBuffer<float>& buffer) noexcept
{
    if (! ready.load (std::memory_order_relaxed))
        return;

    takePendingDesigns();

    const auto channels = std::min (buffer.getNumChannels(), numChannels.load (std::memory_order_relaxed));
    const auto total = buffer.getNumSamples();

    for (int channel = 0; channel < channels; ++channel)
    {
        auto* samples = buffer.getWritePointer (channel);

        for (int n = 0; n < total; ++n)
            if (! std::isfinite (samples[n]))
                samples[n] = 0.0f;

        engines[(size_t) channel].process (samples, total);
    }

    noteRetiredResponses();
}

void FirEqualiser::keepResponsesCurrent() noexcept
{
    if (ready.load (std::memory_order_relaxed))
        takePendingDesigns();
}

void FirEqualiser::reset() noexcept
{
    if (! ready.load (std::memory_order_relaxed))
        return;

    for (auto& engine : engines)
        engine.reset();

    // Engines without history take a waiting design at once.
    noteRetiredResponses();
    takePendingDesigns();
}

bool FirEqualiser::isResponseActive() const noexcept
{
    if (! ready.load (std::memory_order_relaxed) || anyPending.load (std::memory_order_acquire))
        return false;

    for (int channel = 0; channel < numChannels.load (std::memory_order_relaxed); ++channel)
        if (engines[(size_t) channel].isArming() || engines[(size_t) channel].getActiveResponseLength() != firLength)
            return false;

    return true;
}

int FirEqualiser::getLatency() const noexcept
{
    return ready.load() ? latency.load() : 0;
}

int FirEqualiser::getActiveResponseLength (int index) const
{
    return engines[(size_t) juce::jlimit (0, maxChannels - 1, index)].getActiveResponseLength();
}

} // namespace dravik
