#pragma once

#include "params/EqTypes.h"

#include <array>
#include <vector>

namespace dravik
{

// One second-order section, normalised by a0:
// y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2].
struct BiquadCoefficients
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

inline constexpr double minResponseDb = -300.0;

// Audio EQ Cookbook sections for the five filter types; any other type, a non-positive or
// non-finite rate, or a non-finite setting gives the identity section.
BiquadCoefficients designBiquad (int type, double frequencyHz, double gainDb, double q, double sampleRate);

double getMagnitudeDb (const BiquadCoefficients& coefficients, double frequencyHz, double sampleRate);

// Sum over the bands that are not bypassed; designs every band anew on each call.
double getTotalResponseDb (const BandArray& bands, double frequencyHz, double sampleRate);

// numPoints values on a logarithmic frequency grid from lowHz to highHz inclusive.
void computeResponseCurve (const BandArray& bands, double sampleRate, int numPoints, double lowHz, double highHz,
                           std::vector<double>& out);

double proportionToFrequency (float proportion, double lowHz, double highHz);
float frequencyToProportion (double frequencyHz, double lowHz, double highHz);

void initIdentityCoefficients (std::array<BiquadCoefficients, numBands>& sections);

} // namespace dravik
