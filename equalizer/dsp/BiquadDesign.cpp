/*
 * Turns band settings into second-order filter sections and works out their response in dB from
 * those same coefficients. Settings that cannot be used give a pass-through section, so whatever
 * the design returns is finite and stable. Sections in series multiply their gains, so both the
 * single-frequency total and the curve add decibels. A separate pair of functions maps a position
 * from 0 to 1 to a logarithmic frequency axis and back. No state is kept between calls.
 */
#include "dsp/BiquadDesign.h"

#include <algorithm>
#include <cmath>

namespace dravik
{

namespace
{

constexpr double pi = 3.141592653589793238462643383279502884;

// Poles strictly inside the unit circle: |a2| < 1 and |a1| < 1 + a2.
bool isStable (const BiquadCoefficients& c)
{
    return std::abs (c.a2) < 1.0 && std::abs (c.a1) < 1.0 + c.a2;
}

} // namespace

BiquadCoefficients designBiquad (int type, double frequencyHz, double gainDb, double q, double sampleRate)
{
    // The negated comparison also catches a NaN rate, which a plain <= 0 test would let through.
    if (! (sampleRate > 0.0) || ! std::isfinite (sampleRate) || ! std::isfinite (frequencyHz) || ! std::isfinite (gainDb)
        || ! std::isfinite (q))
        return {};

    if (type < static_cast<int> (FilterType::peak) || type > static_cast<int> (FilterType::highPass))
        return {};

    // Just below Nyquist rather than at it: at w0 = pi the sections lose their poles' margin.
    const auto nyquistLimit = 0.999999 * sampleRate / 2.0;
    // At 48000 Hz a request for 30000 Hz is designed at 23999.976 Hz. The lower bound keeps w0
    // above zero, where alpha would vanish and the poles would reach the unit circle.
    const auto f = frequencyHz > nyquistLimit ? nyquistLimit : std::max (frequencyHz, 0.001);

    const auto w0 = 2.0 * pi * f / sampleRate;
    const auto c = std::cos (w0);
    const auto s = std::sin (w0);
    // The floor on q prevents a division by zero, and a negative alpha that would push poles
    // outside the unit circle.
    const auto alpha = s / (2.0 * std::max (q, 0.0001));
    // Divided by 40, not 20, because the peak and shelf sections reach a gain of A squared: +6 dB
    // gives A = 1.413 and a gain of 1.995.
    const auto A = std::pow (10.0, gainDb / 40.0);
    const auto S = 2.0 * std::sqrt (A) * alpha;

    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a0 = 1.0, a1 = 0.0, a2 = 0.0;

    switch (static_cast<FilterType> (type))
    {
        // At 0 dB A is 1, so numerator and denominator match and the section is flat.
        case FilterType::peak:
            b0 = 1.0 + alpha * A;
            b1 = -2.0 * c;
            b2 = 1.0 - alpha * A;
            a0 = 1.0 + alpha / A;
            a1 = -2.0 * c;
            a2 = 1.0 - alpha / A;
            break;

        // The coefficient sums give a gain of A squared at 0 Hz and 1 at Nyquist; the high shelf
        // is the reverse.
        case FilterType::lowShelf:
            b0 = A * ((A + 1.0) - (A - 1.0) * c + S);
            b1 = 2.0 * A * ((A - 1.0) - (A + 1.0) * c);
            b2 = A * ((A + 1.0) - (A - 1.0) * c - S);
            a0 = (A + 1.0) + (A - 1.0) * c + S;
            a1 = -2.0 * ((A - 1.0) + (A + 1.0) * c);
            a2 = (A + 1.0) + (A - 1.0) * c - S;
            break;

        case FilterType::highShelf:
            b0 = A * ((A + 1.0) + (A - 1.0) * c + S);
            b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * c);
            b2 = A * ((A + 1.0) + (A - 1.0) * c - S);
            a0 = (A + 1.0) - (A - 1.0) * c + S;
            a1 = 2.0 * ((A - 1.0) - (A + 1.0) * c);
            a2 = (A + 1.0) - (A - 1.0) * c - S;
            break;

        case FilterType::lowPass:
            b0 = (1.0 - c) / 2.0;
            b1 = 1.0 - c;
            b2 = (1.0 - c) / 2.0;
            a0 = 1.0 + alpha;
            a1 = -2.0 * c;
            a2 = 1.0 - alpha;
            break;

        case FilterType::highPass:
            b0 = (1.0 + c) / 2.0;
            b1 = -(1.0 + c);
            b2 = (1.0 + c) / 2.0;
            a0 = 1.0 + alpha;
            a1 = -2.0 * c;
            a2 = 1.0 - alpha;
            break;
    }

    if (! std::isfinite (a0) || std::abs (a0) < 1e-300)
        return {};

    const BiquadCoefficients result { b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0 };

    for (auto v : { result.b0, result.b1, result.b2, result.a1, result.a2 })
        if (! std::isfinite (v))
            return {};

    // Rounding can put a pole on the unit circle for corners a hair above 0 Hz at very high
    // rates; such a section would ring for ever, so it passes the signal instead.
    if (! isStable (result))
        return {};

    return result;
}

double getMagnitudeDb (const BiquadCoefficients& k, double frequencyHz, double sampleRate)
{
    if (! (sampleRate > 0.0))
        return 0.0;

    const auto w = 2.0 * pi * frequencyHz / sampleRate;
    const auto c = std::cos (w);
    const auto s = std::sin (w);
    // Double-angle identities give cos 2w and sin 2w without two more trigonometric calls.
    const auto cos2 = c * c - s * s;
    const auto sin2 = 2.0 * c * s;

    // Both imaginary parts have their sign flipped, which leaves the magnitudes unchanged.
    const auto denominator = std::hypot (1.0 + k.a1 * c + k.a2 * cos2, k.a1 * s + k.a2 * sin2);
    const auto numerator = std::hypot (k.b0 + k.b1 * c + k.b2 * cos2, k.b1 * s + k.b2 * sin2);

    if (! (denominator > 0.0))
        return 0.0;

    const auto m = numerator / denominator;

    // Catches a true zero, such as a low pass at Nyquist, before log10 turns it into minus
    // infinity; NaN lands here too.
    if (! (m > 0.0))
        return minResponseDb;

    // The floor applies per section, so a sum over several bands can fall below it.
    return std::max (20.0 * std::log10 (m), minResponseDb);
}

double getTotalResponseDb (const BandArray& bands, double frequencyHz, double sampleRate)
{
    double total = 0.0;

    for (const auto& band : bands)
        if (! band.bypass)
            total += getMagnitudeDb (designBiquad (band.type, band.freq, band.gain, band.q, sampleRate), frequencyHz, sampleRate);

    return total;
}

void computeResponseCurve (const BandArray& bands, double sampleRate, int numPoints, double lowHz, double highHz,
                           std::vector<double>& out)
{
    if (numPoints <= 0)
    {
        out.clear();
        return;
    }

    out.resize ((size_t) numPoints);

    std::array<BiquadCoefficients, numBands> sections;
    // Bypassed bands keep the identity section, which adds 0 dB at each point.
    initIdentityCoefficients (sections);

    for (size_t i = 0; i < bands.size(); ++i)
        if (! bands[i].bypass)
            sections[i] = designBiquad (bands[i].type, bands[i].freq, bands[i].gain, bands[i].q, sampleRate);

    const auto logLow = std::log10 (lowHz);
    // From 20 to 20000 Hz with 4 points the step is 1 decade: 20, 200, 2000, 20000. A single point
    // divides by 1 instead of 0 and lands on lowHz.
    const auto step = (std::log10 (highHz) - logLow) / (numPoints < 2 ? 1.0 : (double) (numPoints - 1));

    for (int i = 0; i < numPoints; ++i)
    {
        const auto frequency = std::pow (10.0, logLow + i * step);
        double sum = 0.0;

        for (const auto& section : sections)
            sum += getMagnitudeDb (section, frequency, sampleRate);

        out[(size_t) i] = sum;
    }
}

double proportionToFrequency (float proportion, double lowHz, double highHz)
{
    const auto p = std::clamp (static_cast<double> (proportion), 0.0, 1.0);
    const auto logLow = std::log10 (lowHz);
    // Halfway between 20 and 20000 Hz is their geometric mean, about 632 Hz.
    return std::pow (10.0, logLow + p * (std::log10 (highHz) - logLow));
}

float frequencyToProportion (double frequencyHz, double lowHz, double highHz)
{
    // An empty or reversed range would break std::clamp's precondition or divide by zero below.
    if (! (lowHz > 0.0) || ! (lowHz < highHz))
        return 0.0f;

    const auto f = std::clamp (frequencyHz, lowHz, highHz);
    const auto logLow = std::log10 (lowHz);
    return static_cast<float> ((std::log10 (f) - logLow) / (std::log10 (highHz) - logLow));
}

void initIdentityCoefficients (std::array<BiquadCoefficients, numBands>& sections)
{
    sections.fill (BiquadCoefficients {});
}

} // namespace dravik
