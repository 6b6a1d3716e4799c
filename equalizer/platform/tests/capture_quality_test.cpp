// Sines resampled from 44.1 to 48 kHz by the capture source's Lagrange path, measured for
// THD+N against the ideal sine; libsamplerate (an independent resampler, used only here) runs
// the same input through the same measurement to show the measurement itself is sound.

#include "LoopbackCaptureSource.h"

#include <gtest/gtest.h>

#include <samplerate.h>

#include <cmath>
#include <vector>

namespace
{

using dravik::platform::AudioFrameProvider;
using dravik::platform::LoopbackCaptureSource;

constexpr double inRate = 44100, outRate = 48000;

// A recorded stream the source pulls from, with rewinds, at a fixed rate (no fill control).
class RecordedProvider : public AudioFrameProvider
{
public:
    explicit RecordedProvider (std::vector<float> s) : samples (std::move (s)) {}
    double getSampleRate() const override { return inRate; }
    int getNumChannels() const override { return 1; }
    void read (float* destination, int frames) override
    {
        delivered = 0;
        for (int f = 0; f < frames; ++f)
        {
            const bool real = position + static_cast<std::size_t> (f) < samples.size();
            destination[f] = real ? samples[position + static_cast<std::size_t> (f)] : 0.0f;
            delivered += real ? 1 : 0;
        }
        position += static_cast<std::size_t> (delivered);
    }
    void rewind (int frames) override { position -= static_cast<std::size_t> (frames); }
    int getLastDeliveredFrames() const override { return delivered; }

    std::vector<float> samples;
    std::size_t position = 0;
    int delivered = 0;
};

std::vector<float> sine (double hz, double rate, std::size_t n)
{
    std::vector<float> s (n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<float> (0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * hz * static_cast<double> (i) / rate));
    return s;
}

// THD+N in dB: the best-fitting sine of the known frequency (any phase, with DC) against what
// is left after removing it.
double thdPlusNoiseDb (const std::vector<float>& x, double hz, double rate, std::size_t from, std::size_t to)
{
    double ss = 0, sc = 0, cc = 0, s1 = 0, c1 = 0, n = 0, xs = 0, xc = 0, x1 = 0;
    for (std::size_t i = from; i < to; ++i)
    {
        const double w = 2.0 * juce::MathConstants<double>::pi * hz * static_cast<double> (i) / rate;
        const double s = std::sin (w), c = std::cos (w);
        ss += s * s, sc += s * c, cc += c * c, s1 += s, c1 += c, n += 1;
        xs += x[i] * s, xc += x[i] * c, x1 += x[i];
    }
    // Normal equations of [s c 1] against x, solved by Cramer's rule.
    const double m[3][3] = { { ss, sc, s1 }, { sc, cc, c1 }, { s1, c1, n } };
    const double r[3] = { xs, xc, x1 };
    auto det = [] (const double a[3][3])
    {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0])
             + a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    double coef[3];
    for (int k = 0; k < 3; ++k)
    {
        double mk[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                mk[i][j] = j == k ? r[i] : m[i][j];
        coef[k] = det (mk) / det (m);
    }
    double signal = 0, residual = 0;
    for (std::size_t i = from; i < to; ++i)
    {
        const double w = 2.0 * juce::MathConstants<double>::pi * hz * static_cast<double> (i) / rate;
        const double fit = coef[0] * std::sin (w) + coef[1] * std::cos (w) + coef[2];
        signal += fit * fit;
        residual += (x[i] - fit) * (x[i] - fit);
    }
    return 10.0 * std::log10 (signal / residual);
}

std::vector<float> throughTheSource (const std::vector<float>& input, int block)
{
    RecordedProvider provider (input);
    LoopbackCaptureSource source (&provider);
    juce::String error;
    EXPECT_TRUE (source.start ("quality", outRate, block, error));
    std::vector<float> out;
    juce::AudioBuffer<float> b (1, block);
    const auto blocks = static_cast<std::size_t> (static_cast<double> (input.size()) * outRate / inRate) / static_cast<std::size_t> (block) - 1;
    for (std::size_t k = 0; k < blocks; ++k)
    {
        EXPECT_TRUE (source.fillBlock (b));
        out.insert (out.end(), b.getReadPointer (0), b.getReadPointer (0) + block);
    }
    return out;
}

std::vector<float> throughLibsamplerate (const std::vector<float>& input)
{
    std::vector<float> out (static_cast<std::size_t> (static_cast<double> (input.size()) * outRate / inRate) + 16);
    SRC_DATA data {};
    data.data_in = input.data();
    data.data_out = out.data();
    data.input_frames = static_cast<long> (input.size());
    data.output_frames = static_cast<long> (out.size());
    data.src_ratio = outRate / inRate;
    EXPECT_EQ (src_simple (&data, SRC_SINC_BEST_QUALITY, 1), 0);
    out.resize (static_cast<std::size_t> (data.output_frames_gen));
    return out;
}

// Floors measured once for the five-point Lagrange path at 44.1 to 48 kHz (the measured value
// less a margin); a change that makes the path worse fails, an improvement does not.
TEST (CaptureQuality, LagrangePathKeepsItsMeasuredThdPlusNoiseFloor)
{
    struct Case
    {
        double hz, lagrangeFloorDb;
    };
    // Measured: 133.1, 63.8, 34.4 and 17.4 dB (libsamplerate best sinc: 142 to 149 dB).
    const Case cases[] = { { 997, 130 }, { 5000, 60 }, { 10000, 31 }, { 15000, 14 } };
    for (const auto& c : cases)
    {
        const auto input = sine (c.hz, inRate, static_cast<std::size_t> (inRate * 2));
        const auto ours = throughTheSource (input, 480);
        const auto reference = throughLibsamplerate (input);
        const std::size_t from = 2000, to = std::min (ours.size(), reference.size()) - 2000;
        const double oursDb = thdPlusNoiseDb (ours, c.hz, outRate, from, to);
        const double referenceDb = thdPlusNoiseDb (reference, c.hz, outRate, from, to);
        std::printf ("%6.0f Hz: Lagrange THD+N %.1f dB, libsamplerate (best sinc) %.1f dB\n", c.hz, oursDb, referenceDb);
        EXPECT_GT (referenceDb, 90.0) << "the measurement cannot see a good resampler as good";
        EXPECT_GT (oursDb, c.lagrangeFloorDb) << c.hz << " Hz";
    }
}

} // namespace
