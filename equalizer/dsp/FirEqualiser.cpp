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
constexpr double pi = 3.141592653589793238462643383279502884;

// The natural log of the summed band magnitude at bins 0 .. N/2. Each section is designed once;
// per bin the sections' squared magnitudes multiply (one division and one logarithm per bin in
// place of a design, a root and a logarithm per section), each floored at -300 dB as
// getMagnitudeDb floors it. Anything at or below -100 dB is taken as -120 dB: the cepstrum needs
// a finite logarithm.
void fillLogMagnitudes (const BandArray& bands, double sampleRate, Complex* spectrum)
{
    std::array<BiquadCoefficients, numBands> sections;
    size_t count = 0;

    for (const auto& band : bands)
        if (! band.bypass)
            sections[count++] = designBiquad (band.type, band.freq, band.gain, band.q, sampleRate);

    constexpr double floorPower = 1e-30;   // -300 dB
    constexpr double audiblePower = 1e-10; // -100 dB
    const auto silentLog = std::log (0.000001);

    for (int bin = 0; bin <= halfLength; ++bin)
    {
        const auto frequency = std::max ((double) bin * sampleRate / (double) firLength, 1.0);
        const auto w = 2.0 * pi * frequency / sampleRate;
        const auto c = std::cos (w);
        const auto s = std::sin (w);
        const auto cos2 = c * c - s * s;
        const auto sin2 = 2.0 * c * s;
        double power = 1.0;

        for (size_t i = 0; i < count; ++i)
        {
            const auto& k = sections[i];
            const auto dr = 1.0 + k.a1 * c + k.a2 * cos2, di = k.a1 * s + k.a2 * sin2;
            const auto nr = k.b0 + k.b1 * c + k.b2 * cos2, ni = k.b1 * s + k.b2 * sin2;
            const auto denominator = dr * dr + di * di;

            if (! (denominator > 0.0))
                continue; // as getMagnitudeDb: 0 dB

            power *= std::max ((nr * nr + ni * ni) / denominator, floorPower);
        }

        const auto value = power > audiblePower ? 0.5 * std::log (power) : silentLog;
        spectrum[bin] = { (float) value, 0.0f };

        if (bin > 0 && bin < halfLength)
            spectrum[firLength - bin] = { (float) value, 0.0f };
    }
}

bool sameBands (const BandArray& a, const BandArray& b) noexcept
{
    return std::equal (a.begin(), a.end(), b.begin(), [] (const BandSettings& x, const BandSettings& y)
    {
        // Bitwise, as the design sees them: NaN settings count as different and are designed twice.
        return x.type == y.type && x.bypass == y.bypass && x.freq == y.freq && x.gain == y.gain && x.q == y.q;
    });
}

} // namespace

juce::AudioBuffer<float> designMinimumPhaseFir (const BandArray& bands, double sampleRate)
{
    if (! (sampleRate > 0.0))
        return {};

    // Planning the transform costs more than the design: each designing thread keeps its own.
    thread_local const juce::dsp::FFT fft (firOrder);

    // A real, even log-magnitude spectrum; the real-only inverse reads bins 0 .. N/2.
    std::vector<float> cepstrum (2 * (size_t) firLength, 0.0f);
    fillLogMagnitudes (bands, sampleRate, reinterpret_cast<Complex*> (cepstrum.data()));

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

void FirEqualiser::noteBandsChanged() noexcept
{
    requestedDesign.fetch_add (1, std::memory_order_acq_rel);
}

bool FirEqualiser::isDesignCurrent() const noexcept
{
    return loadedDesign.load (std::memory_order_acquire) == requestedDesign.load (std::memory_order_acquire);
}

bool FirEqualiser::loadFirDesigns (const BandArray& left, const BandArray& right)
{
    return loadFirDesigns (left, right, getDesignRequest());
}

bool FirEqualiser::loadFirDesigns (const BandArray& left, const BandArray& right, uint32_t request)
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
        // Both sides alike ("L+R"): one design serves both engines.
        if (sameBands (left, right))
        {
            designs[1] = std::make_unique<PartitionedResponse> (*designs[0]);
        }
        else
        {
            const auto rightTaps = designMinimumPhaseFir (right, rate);

            if (rightTaps.getNumSamples() == firLength)
                designs[1] = std::make_unique<PartitionedResponse> (designLayout, rightTaps.getReadPointer (0), firLength);
        }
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

        // Published with the designs, so nobody sees the request met before they wait.
        anyPending = true;
        loadedDesign.store (request, std::memory_order_release);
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
    if (! ready.load (std::memory_order_relaxed) || ! isDesignCurrent() || anyPending.load (std::memory_order_acquire))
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
