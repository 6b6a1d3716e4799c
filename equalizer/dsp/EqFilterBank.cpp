#include "dsp/EqFilterBank.h"

#include "params/EqTypes.h"

#include <algorithm>
#include <cmath>

namespace dravik
{

namespace
{

float sanitise (float value, float fallback, float lowest, float highest) noexcept
{
    return std::isfinite (value) ? juce::jlimit (lowest, highest, value) : fallback;
}

// The storage index of a side: the left side is stored first.
size_t sideIndex (Side side) noexcept { return side == Side::right ? 1 : 0; }

} // namespace

EqFilterBank::EqFilterBank()
{
    selectKernel (Kernel::avx2);

    for (auto& side : sections)
        initIdentityCoefficients (side);
}

void EqFilterBank::prepare (double newSampleRate, int newNumChannels)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 44100.0;
    numChannels = std::max (newNumChannels, 0);

    state.assign ((size_t) numChannels, ChannelState {});

    const auto rampSteps = (int) std::floor (sampleRate * rampSeconds);

    for (auto& side : smoothed)
    {
        for (auto& band : side)
        {
            band.freq.reset (rampSteps);
            band.q.reset (rampSteps);
            band.gain.reset (rampSteps);
        }
    }

    designCurrentSettings();
}

void EqFilterBank::designCurrentSettings() noexcept
{
    for (int side = 0; side < numSides; ++side)
    {
        updateCoefficients (side);
        dirty[(size_t) side] = false;
        wasSmoothing[(size_t) side] = false;
        countdown[(size_t) side] = 0;
    }
}

void EqFilterBank::restart() noexcept
{
    for (auto& side : smoothed)
    {
        for (auto& band : side)
        {
            band.freq.setCurrentAndTargetValue (band.freq.getTargetValue());
            band.q.setCurrentAndTargetValue (band.q.getTargetValue());
            band.gain.setCurrentAndTargetValue (band.gain.getTargetValue());
        }
    }

    designCurrentSettings();
    resetState();
}

void EqFilterBank::setBands (Side side, const BandArray& bands) noexcept
{
    const auto s = sideIndex (side);
    auto changed = false;

    const auto retarget = [&changed] (auto& value, float target)
    {
        if (target != value.getTargetValue())
        {
            value.setTargetValue (target);
            changed = true;
        }
    };

    for (size_t i = 0; i < (size_t) numBands; ++i)
    {
        const auto& band = bands[i];
        auto& glide = smoothed[s][i];

        if (band.bypass != bypassed[s][i])
        {
            bypassed[s][i] = band.bypass;
            changed = true;
        }

        retarget (glide.freq, sanitise (band.freq, 1000.0f, params::minFrequencyHz, params::maxFrequencyHz));
        retarget (glide.q, sanitise (band.q, 0.7074f, params::minQ, params::maxQ));
        retarget (glide.gain, sanitise (band.gain, 0.0f, params::minBandGainDb, params::maxBandGainDb));

        // Not range-checked: the design turns an unknown type into a pass-through section.
        if (band.type != types[s][i])
        {
            types[s][i] = band.type;
            changed = true;
        }
    }

    if (changed)
        dirty[s] = true;
}

void EqFilterBank::updateCoefficients (int side) noexcept
{
    const auto s = (size_t) side;

    for (size_t i = 0; i < (size_t) numBands; ++i)
    {
        const auto& glide = smoothed[s][i];
        sections[s][i] = bypassed[s][i] ? BiquadCoefficients {}
                                         : designBiquad (types[s][i], glide.freq.getCurrentValue(), glide.gain.getCurrentValue(),
                                                         glide.q.getCurrentValue(), sampleRate);
    }
}

bool EqFilterBank::isSmoothing (int side) const noexcept
{
    return std::any_of (smoothed[(size_t) side].begin(), smoothed[(size_t) side].end(), [] (const SmoothedBand& band)
                        { return band.freq.isSmoothing() || band.q.isSmoothing() || band.gain.isSmoothing(); });
}

void EqFilterBank::advanceSmoothing (int numSamples) noexcept
{
    for (auto& side : smoothed)
    {
        for (auto& band : side)
        {
            band.freq.skip (numSamples);
            band.q.skip (numSamples);
            band.gain.skip (numSamples);
        }
    }
}

void EqFilterBank::process (juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    const auto total = std::min (numSamples, buffer.getNumSamples());

    if (total <= 0 || numChannels <= 0 || state.empty())
        return;

    const auto channels = std::min (numChannels, buffer.getNumChannels());
    auto* const* data = buffer.getArrayOfWritePointers();

    for (int position = 0; position < total;)
    {
        const auto atGridPoint = countdown[0] < 1;

        for (int side = 0; side < numSides; ++side)
        {
            const auto s = (size_t) side;

            if (countdown[s] >= 1)
                continue;

            // One more redesign after a glide ends puts the sections exactly on the final values.
            const auto smoothing = isSmoothing (side);

            if (smoothing || dirty[s] || wasSmoothing[s])
            {
                updateCoefficients (side);
                dirty[s] = false;
            }

            wasSmoothing[s] = smoothing;
            countdown[s] = recomputeInterval;
        }

        // With nothing gliding and nothing changed, the later grid points of this block would do
        // nothing: the rest is filtered in one run, and the grid moves on as if in steps of 8.
        const auto quiet = atGridPoint && ! wasSmoothing[0] && ! wasSmoothing[1] && ! dirty[0] && ! dirty[1];
        const auto length = quiet ? total - position : std::min ({ countdown[0], countdown[1], total - position });

        filterChannels (data, channels, position, length);

        if (quiet)
        {
            countdown[0] = countdown[1] = (recomputeInterval - length % recomputeInterval) % recomputeInterval;
        }
        else
        {
            advanceSmoothing (length);
            countdown[0] -= length;
            countdown[1] -= length;
        }

        position += length;
    }
}

namespace
{

// One sample through the ten sections: transposed direct form II in double, each section's output
// rounded to float before the next. A non-finite sample would poison the recursive state for good;
// it is filtered as silence.
inline float filterSample (float sample, const std::array<BiquadCoefficients, numBands>& sections,
                           std::array<EqFilterBank::SectionState, numBands>& state) noexcept
{
    double x = std::isfinite (sample) ? static_cast<double> (sample) : 0.0;

    for (size_t k = 0; k < (size_t) numBands; ++k)
    {
        const auto& c = sections[k];
        auto& st = state[k];
        const auto y = c.b0 * x + st.s1;
        st.s1 = c.b1 * x - c.a1 * y + st.s2;
        st.s2 = c.b2 * x - c.a2 * y;
        x = static_cast<double> (static_cast<float> (y));
    }

    return static_cast<float> (x);
}

// Finite input can still overflow float between sections; such a state starts again from silence.
void recoverOverflowedState (std::array<EqFilterBank::SectionState, numBands>& state) noexcept
{
    for (auto& st : state)
        if (! std::isfinite (st.s1) || ! std::isfinite (st.s2))
            st = {};
}

} // namespace

void EqFilterBank::filterChannel (float* samples, int numSamples, const Sections& channelSections, ChannelState& channelState) noexcept
{
    auto local = channelState;

    for (int n = 0; n < numSamples; ++n)
        samples[n] = filterSample (samples[n], channelSections, local);

    recoverOverflowedState (local);
    channelState = local;
}

#if defined(__GNUC__)

namespace
{
// Two lanes, channel 0 and channel 1, each computed exactly as the scalar code would.
using Lanes = double __attribute__ ((vector_size (16)));
using FloatLanes = float __attribute__ ((vector_size (8)));

inline Lanes roundedToFloat (Lanes value) noexcept
{
    return __builtin_convertvector (__builtin_convertvector (value, FloatLanes), Lanes);
}
} // namespace

void EqFilterBank::filterPair (float* first, float* second, int numSamples, const Sections& firstSections,
                               const Sections& secondSections, ChannelState& firstState, ChannelState& secondState) noexcept
{
    constexpr int last = numBands - 1;
    Lanes b0[numBands], b1[numBands], b2[numBands], a1[numBands], a2[numBands], s1[numBands], s2[numBands];

    for (size_t k = 0; k < (size_t) numBands; ++k)
    {
        const auto& p = firstSections[k];
        const auto& q = secondSections[k];
        b0[k] = Lanes { p.b0, q.b0 };
        b1[k] = Lanes { p.b1, q.b1 };
        b2[k] = Lanes { p.b2, q.b2 };
        a1[k] = Lanes { p.a1, q.a1 };
        a2[k] = Lanes { p.a2, q.a2 };
        s1[k] = Lanes { firstState[k].s1, secondState[k].s1 };
        s2[k] = Lanes { firstState[k].s2, secondState[k].s2 };
    }

    // A wavefront: at step t section k works on sample t - k, so the ten sections of one step do
    // not wait for each other. Each sample still meets the sections in order, with the same
    // arithmetic and the same rounding as one sample at a time. Steps run from the last section
    // down, so a section takes its input before the section in front of it writes the next one.
    Lanes pending[numBands] {};

    const auto section = [&] (int k, Lanes x) noexcept
    {
        const auto y = b0[k] * x + s1[k];
        s1[k] = b1[k] * x - a1[k] * y + s2[k];
        s2[k] = b2[k] * x - a2[k] * y;
        return roundedToFloat (y);
    };

    const auto input = [&] (int n) noexcept
    {
        // A non-finite sample would poison the recursive state for good; it is filtered as silence.
        return Lanes { std::isfinite (first[n]) ? (double) first[n] : 0.0, std::isfinite (second[n]) ? (double) second[n] : 0.0 };
    };

    const auto step = [&] (int t, int lowestSection, int highestSection) noexcept
    {
        for (int k = highestSection; k >= lowestSection; --k)
        {
            const auto y = section (k, k == 0 ? input (t) : pending[k]);

            if (k == last)
            {
                first[t - last] = (float) y[0];
                second[t - last] = (float) y[1];
            }
            else
            {
                pending[k + 1] = y;
            }
        }
    };

    const auto steps = numSamples + last;
    int t = 0;

    for (; t < std::min (last, steps); ++t) // filling: sections 0 .. t
        step (t, std::max (0, t - numSamples + 1), std::min (t, last));

    for (; t < numSamples; ++t) // every section busy
        step (t, 0, last);

    for (; t < steps; ++t) // draining: sections t - n + 1 .. last
        step (t, t - numSamples + 1, last);

    for (size_t k = 0; k < (size_t) numBands; ++k)
    {
        firstState[k] = { s1[k][0], s2[k][0] };
        secondState[k] = { s1[k][1], s2[k][1] };
    }

    recoverOverflowedState (firstState);
    recoverOverflowedState (secondState);
}

namespace
{
// Four lanes: channels 0 and 1 of an even section, then channels 0 and 1 of the odd section
// after it. Five such pairs hold the ten sections.
using WideLanes = double __attribute__ ((vector_size (32)));
using WideFloatLanes = float __attribute__ ((vector_size (16)));
using WideMask = long long __attribute__ ((vector_size (32)));
constexpr int numPairs = numBands / 2;
static_assert (numBands % 2 == 0);
} // namespace

// The same wavefront as filterPair, two sections per vector. Compiled for AVX2 without FMA: a
// fused multiply-add would round differently from the baseline, and channel 0 must come out
// exactly as a further channel on the baseline path does. No lambdas: they would not inherit the
// target.
__attribute__ ((target ("avx2"))) void EqFilterBank::filterPairWide (float* first, float* second, int numSamples,
                                                                       const Sections& firstSections, const Sections& secondSections,
                                                                       ChannelState& firstState, ChannelState& secondState) noexcept
{
    constexpr int last = numBands - 1;
    WideLanes b0[numPairs], b1[numPairs], b2[numPairs], a1[numPairs], a2[numPairs], s1[numPairs], s2[numPairs];
    WideLanes sectionIndex[numPairs];

    for (int j = 0; j < numPairs; ++j)
    {
        const auto& p = firstSections[(size_t) (2 * j)];
        const auto& q = secondSections[(size_t) (2 * j)];
        const auto& r = firstSections[(size_t) (2 * j + 1)];
        const auto& u = secondSections[(size_t) (2 * j + 1)];
        const auto& ps = firstState[(size_t) (2 * j)];
        const auto& qs = secondState[(size_t) (2 * j)];
        const auto& rs = firstState[(size_t) (2 * j + 1)];
        const auto& us = secondState[(size_t) (2 * j + 1)];
        b0[j] = WideLanes { p.b0, q.b0, r.b0, u.b0 };
        b1[j] = WideLanes { p.b1, q.b1, r.b1, u.b1 };
        b2[j] = WideLanes { p.b2, q.b2, r.b2, u.b2 };
        a1[j] = WideLanes { p.a1, q.a1, r.a1, u.a1 };
        a2[j] = WideLanes { p.a2, q.a2, r.a2, u.a2 };
        s1[j] = WideLanes { ps.s1, qs.s1, rs.s1, us.s1 };
        s2[j] = WideLanes { ps.s2, qs.s2, rs.s2, us.s2 };
        sectionIndex[j] = WideLanes { 2.0 * j, 2.0 * j, 2.0 * j + 1.0, 2.0 * j + 1.0 };
    }

    // Each section's last output (rounded to float), which the section after it takes next step.
    WideLanes outputs[numPairs] {};
    const WideMask inputLanes { 2, 3, 4, 5 };
    const auto steps = numSamples + last;

    for (int t = 0; t < steps; ++t)
    {
        // A non-finite sample would poison the recursive state for good; it is filtered as silence.
        WideLanes sample {};

        if (t < numSamples)
            sample = WideLanes { 0.0, 0.0, std::isfinite (first[t]) ? (double) first[t] : 0.0,
                                 std::isfinite (second[t]) ? (double) second[t] : 0.0 };

        // While filling and draining, sections without a sample of this block keep their state.
        const auto partial = t < last || t >= numSamples;
        const auto position = WideLanes { (double) t, (double) t, (double) t, (double) t };
        WideLanes previous = sample;

        for (int j = 0; j < numPairs; ++j)
        {
            // Even section: the odd section in front of it (or the new sample); odd section: the
            // even one beside it. Both from the step before.
            const auto x = __builtin_shuffle (previous, outputs[j], inputLanes);
            previous = outputs[j];
            const auto y = b0[j] * x + s1[j];
            const auto nextS1 = b1[j] * x - a1[j] * y + s2[j];
            const auto nextS2 = b2[j] * x - a2[j] * y;
            outputs[j] = __builtin_convertvector (__builtin_convertvector (y, WideFloatLanes), WideLanes);

            if (partial)
            {
                const auto age = position - sectionIndex[j];
                const auto active = age >= 0.0 && age < (double) numSamples;
                s1[j] = active ? nextS1 : s1[j];
                s2[j] = active ? nextS2 : s2[j];
            }
            else
            {
                s1[j] = nextS1;
                s2[j] = nextS2;
            }
        }

        if (t >= last)
        {
            first[t - last] = (float) outputs[numPairs - 1][2];
            second[t - last] = (float) outputs[numPairs - 1][3];
        }
    }

    for (int j = 0; j < numPairs; ++j)
    {
        firstState[(size_t) (2 * j)] = { s1[j][0], s2[j][0] };
        secondState[(size_t) (2 * j)] = { s1[j][1], s2[j][1] };
        firstState[(size_t) (2 * j + 1)] = { s1[j][2], s2[j][2] };
        secondState[(size_t) (2 * j + 1)] = { s1[j][3], s2[j][3] };
    }

    recoverOverflowedState (firstState);
    recoverOverflowedState (secondState);
}

bool EqFilterBank::isSupported (Kernel kernel) noexcept
{
    if (kernel == Kernel::avx2)
        return __builtin_cpu_supports ("avx2");

    return true;
}

#else

bool EqFilterBank::isSupported (Kernel kernel) noexcept
{
    return kernel == Kernel::baseline;
}

void EqFilterBank::filterPairWide (float* first, float* second, int numSamples, const Sections& firstSections,
                                   const Sections& secondSections, ChannelState& firstState, ChannelState& secondState) noexcept
{
    filterPair (first, second, numSamples, firstSections, secondSections, firstState, secondState);
}

void EqFilterBank::filterPair (float* first, float* second, int numSamples, const Sections& firstSections,
                               const Sections& secondSections, ChannelState& firstState, ChannelState& secondState) noexcept
{
    filterChannel (first, numSamples, firstSections, firstState);
    filterChannel (second, numSamples, secondSections, secondState);
}

#endif

void EqFilterBank::filterChannels (float* const* data, int channels, int position, int length) noexcept
{
    // Channels 0 and 1 go through the sections together, one vector lane each.
    if (channels >= 2)
    {
        (kernel == Kernel::avx2 ? filterPairWide : filterPair) (data[0] + position, data[1] + position, length, sections[0],
                                                                sections[1], state[0], state[1]);

        for (int channel = 2; channel < channels; ++channel)
            filterChannel (data[channel] + position, length, sections[0], state[(size_t) channel]);
    }
    else if (channels == 1)
    {
        filterChannel (data[0] + position, length, sections[0], state[0]);
    }
}

bool EqFilterBank::selectKernel (Kernel wanted) noexcept
{
    if (! isSupported (wanted))
        return false;

    kernel = wanted;
    return true;
}

void EqFilterBank::resetState() noexcept
{
    for (auto& channel : state)
        channel.fill (SectionState {});
}

const BiquadCoefficients& EqFilterBank::getCoefficients (Side side, int bandIndex) const noexcept
{
    return sections[sideIndex (side)][(size_t) juce::jlimit (0, numBands - 1, bandIndex)];
}

} // namespace dravik
