// The main job: a multi-tone test signal through the IIR band bank, with the gain the bank applied
// at each tone measured from the spectrum and set against the designed response.
#include "params/EqTypes.h"
#include "dsp/BiquadDesign.h"
#include "dsp/EqFilterBank.h"

#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int fftOrder = 15;
constexpr int fftSize = 1 << fftOrder;
// 48000 / 32768 gives bins about 1.465 Hz apart.
constexpr double binHz = sampleRate / fftSize;

// Needs fftSize readable samples from the pointer on. The magnitudes are left unscaled, which does
// no harm here because main only uses ratios of two such spectra.
std::vector<float> magnitudeSpectrum (const float* samples)
{
    juce::dsp::FFT fft (fftOrder);
    // The transform works in place and needs room for twice fftSize floats, though only the first
    // half is filled with samples.
    std::vector<float> data (2 * (size_t) fftSize, 0.0f);
    std::copy (samples, samples + fftSize, data.begin());
    fft.performFrequencyOnlyForwardTransform (data.data());
    return data;
}

} // namespace

int main()
{
    using namespace dravik;

    EqPreset preset;
    auto& bands = preset.bands;
    // Only the gain changes here and in bands[9]; type, frequency and Q stay at the preset's
    // defaults.
    bands[0].gain = 6.0f;                        // low shelf 31.5 Hz
    bands[3] = { 0, 250.0f, -4.0f, 1.4f, false }; // peak
    bands[5] = { 0, 1000.0f, 3.0f, 2.0f, false };
    bands[7] = { 0, 4000.0f, -6.0f, 4.0f, false };
    bands[9].gain = 4.0f;                        // high shelf 16 kHz
    bands[2] = { (int) FilterType::highPass, 25.0f, 0.0f, 0.7071f, false };

    // Tones on FFT bin centres, so a plain window separates them exactly.
    const double wanted[] = { 20, 31.5, 45, 63, 125, 180, 250, 500, 700, 1000, 2000, 3000, 4000, 5600, 8000, 12000, 16000, 19000 };
    // Bin numbers, not the wanted frequencies, define the tones: 1000 Hz / 1.465 rounds to bin
    // 683, so the tone really sits at 1000.49 Hz.
    std::vector<int> bins;
    for (auto hz : wanted)
        bins.push_back ((int) std::lround (hz / binHz));

    // One second for the filters to settle, then exactly one FFT window: 48000 + 32768 = 80768
    // samples.
    const auto length = (int) sampleRate + fftSize;
    juce::AudioBuffer<float> buffer (1, length);
    for (int n = 0; n < length; ++n)
    {
        double sum = 0.0;
        // The 0.9 rad step between tones keeps them from all starting in phase. Even if all 18
        // peaks met, the sum could not pass 18 * 0.02 = 0.36.
        for (size_t k = 0; k < bins.size(); ++k)
            sum += std::sin (2.0 * juce::MathConstants<double>::pi * bins[k] * binHz * n / sampleRate + 0.9 * (double) k);
        buffer.setSample (0, n, (float) (0.02 * sum));
    }

    // Must be taken before the bank runs, since the loop below overwrites this buffer in place.
    const auto inputSpectrum = magnitudeSpectrum (buffer.getReadPointer (0, length - fftSize));

    EqFilterBank bank;
    bank.setBands (Side::left, bands);
    bank.prepare (sampleRate, 1);
    // 168 full blocks of 480 and a last one of 128 samples.
    for (int start = 0; start < length; start += 480)
    {
        const auto block = std::min (480, length - start);
        float* channel[] = { buffer.getWritePointer (0, start) };
        juce::AudioBuffer<float> view (channel, 1, block);
        bank.process (view, block);
    }

    const auto outputSpectrum = magnitudeSpectrum (buffer.getReadPointer (0, length - fftSize));

    std::printf ("IIR band bank at %.0f Hz: %zu tones, 1 s to settle, then a %d-point spectrum\n", sampleRate, bins.size(), fftSize);
    // Indexed by the band's type number, so the order has to follow FilterType.
    const char* typeNames[] = { "peak", "low shelf", "high shelf", "low pass", "high pass" };
    for (size_t i = 0; i < bands.size(); ++i)
        std::printf ("band %2zu: %-10s %7.1f Hz %+5.1f dB Q %.2f\n", i + 1, typeNames[bands[i].type], bands[i].freq, bands[i].gain, bands[i].q);
    std::printf ("\n%10s %12s %12s %10s\n", "Hz", "designed dB", "measured dB", "diff dB");

    double worst = 0.0;
    for (auto bin : bins)
    {
        // The design is evaluated at the bin centre, where the tone is, not at the rounded figure
        // in the wanted list.
        const auto hz = bin * binHz;
        const auto designed = getTotalResponseDb (bands, hz, sampleRate);
        const auto measured = 20.0 * std::log10 (outputSpectrum[(size_t) bin] / inputSpectrum[(size_t) bin]);
        worst = std::max (worst, std::abs (measured - designed));
        std::printf ("%10.2f %12.3f %12.3f %10.4f\n", hz, designed, measured, measured - designed);
    }

    std::printf ("\nlargest difference between measured and designed response: %.4f dB\n", worst);
    // The exit code lets a script judge the run: 0 when every tone is within 0.05 dB of the
    // design.
    return worst < 0.05 ? 0 : 1;
}
