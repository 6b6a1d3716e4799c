#include "dsp/EqFilterBank.h"

#include "params/EqTypes.h"

#include <algorithm>
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
 #include <immintrin.h>
#endif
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
    if (! selectKernel (Kernel::avx512))
        selectKernel (Kernel::avx2Fma);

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
            // Only setBands starts a glide, and it marks the side dirty: a side neither dirty nor
            // gliding at the last grid point has nothing gliding now.
            const auto smoothing = (dirty[s] || wasSmoothing[s]) && isSmoothing (side);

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

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))

namespace
{
// Two lanes, channel 0 and channel 1, each computed exactly as the scalar code would.
using Lanes = double __attribute__ ((vector_size (16)));
using FloatLanes = float __attribute__ ((vector_size (8)));

inline Lanes roundedToFloat (Lanes value) noexcept
{
    return __builtin_convertvector (__builtin_convertvector (value, FloatLanes), Lanes);
}

using SectionArray = std::array<BiquadCoefficients, numBands>;
using StateArray = std::array<EqFilterBank::SectionState, numBands>;

// Channel 0's and channel 1's coefficients and state side by side, one lane each.
inline void interleave (const SectionArray& first, const SectionArray& second, const StateArray& firstState,
                        const StateArray& secondState, Lanes* b0, Lanes* b1, Lanes* b2, Lanes* a1, Lanes* a2, Lanes* s1, Lanes* s2) noexcept
{
    for (size_t k = 0; k < (size_t) numBands; ++k)
    {
        const auto& p = first[k];
        const auto& q = second[k];
        b0[k] = Lanes { p.b0, q.b0 };
        b1[k] = Lanes { p.b1, q.b1 };
        b2[k] = Lanes { p.b2, q.b2 };
        a1[k] = Lanes { p.a1, q.a1 };
        a2[k] = Lanes { p.a2, q.a2 };
        s1[k] = Lanes { firstState[k].s1, secondState[k].s1 };
        s2[k] = Lanes { firstState[k].s2, secondState[k].s2 };
    }
}

inline void deinterleave (const Lanes* s1, const Lanes* s2, StateArray& firstState, StateArray& secondState) noexcept
{
    for (size_t k = 0; k < (size_t) numBands; ++k)
    {
        firstState[k] = { s1[k][0], s2[k][0] };
        secondState[k] = { s1[k][1], s2[k][1] };
    }

    recoverOverflowedState (firstState);
    recoverOverflowedState (secondState);
}
} // namespace

void EqFilterBank::filterPair (float* first, float* second, int numSamples, const Sections& firstSections,
                               const Sections& secondSections, ChannelState& firstState, ChannelState& secondState) noexcept
{
    constexpr int last = numBands - 1;
    Lanes b0[numBands], b1[numBands], b2[numBands], a1[numBands], a2[numBands], s1[numBands], s2[numBands];
    interleave (firstSections, secondSections, firstState, secondState, b0, b1, b2, a1, a2, s1, s2);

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

    deinterleave (s1, s2, firstState, secondState);
}

// The fused kernel: the same wavefront with fused multiply-adds, compiled for AVX2 and FMA and
// taken only where the CPU has them. A step's ten independent sections fill four-lane vectors, so
// the instruction count, which limited the two-lane wavefront, halves; fused multiply-adds shorten
// the state recursion. Each fused step rounds once where the baseline rounds twice, so
// the two kernels agree to float rounding, not bit for bit. A bank runs every channel on one
// kernel, so channels with the same settings and input still come out identical.
#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace
{
inline double fusedSection (const BiquadCoefficients& c, EqFilterBank::SectionState& st, double x) noexcept
{
    const auto y = std::fma (c.b0, x, st.s1);
    st.s1 = std::fma (-c.a1, y, std::fma (c.b1, x, st.s2));
    st.s2 = std::fma (-c.a2, y, c.b2 * x);
    return static_cast<double> (static_cast<float> (y));
}
} // namespace

void EqFilterBank::filterChannelFused (float* samples, int numSamples, const Sections& channelSections, ChannelState& channelState) noexcept
{
    auto local = channelState;

    for (int n = 0; n < numSamples; ++n)
    {
        double x = std::isfinite (samples[n]) ? static_cast<double> (samples[n]) : 0.0;

        for (size_t k = 0; k < (size_t) numBands; ++k)
            x = fusedSection (channelSections[k], local[k], x);

        samples[n] = static_cast<float> (x);
    }

    recoverOverflowedState (local);
    channelState = local;
}

namespace
{
// Four lanes: two sections side by side, each for channel 0 and channel 1.
using Quad = __m256d;
constexpr int numQuads = numBands / 2;
static_assert (numBands % 2 == 0);

inline Quad lanesOf (double first0, double second0, double first1, double second1) noexcept
{
    return _mm256_setr_pd (first0, second0, first1, second1);
}

// One member of sections 2v and 2v + 1, channel 0's and channel 1's.
template <typename Items, typename Member>
inline Quad gather (const Items& firstItems, const Items& secondItems, int v, Member member) noexcept
{
    const auto even = (size_t) (2 * v);
    return lanesOf (firstItems[even].*member, secondItems[even].*member, firstItems[even + 1].*member, secondItems[even + 1].*member);
}
} // namespace

void EqFilterBank::filterPairFused (float* first, float* second, int numSamples, const Sections& firstSections,
                                    const Sections& secondSections, ChannelState& firstState, ChannelState& secondState) noexcept
{
    // The baseline's wavefront with all ten sections of a step in five four-lane vectors: each
    // lane does what the scalar fused section does, in half the instructions of two lanes per
    // section. Vector v holds sections 2v and 2v + 1; a step's inputs are the previous
    // step's outputs moved up by one section, with the new sample in front.
    constexpr int last = numBands - 1;
    Quad b0[numQuads], b1[numQuads], b2[numQuads], a1[numQuads], a2[numQuads], s1[numQuads], s2[numQuads], y[numQuads];
    Quad sectionIndex[numQuads];

    for (int v = 0; v < numQuads; ++v)
    {
        b0[v] = gather (firstSections, secondSections, v, &BiquadCoefficients::b0);
        b1[v] = gather (firstSections, secondSections, v, &BiquadCoefficients::b1);
        b2[v] = gather (firstSections, secondSections, v, &BiquadCoefficients::b2);
        a1[v] = gather (firstSections, secondSections, v, &BiquadCoefficients::a1);
        a2[v] = gather (firstSections, secondSections, v, &BiquadCoefficients::a2);
        s1[v] = gather (firstState, secondState, v, &SectionState::s1);
        s2[v] = gather (firstState, secondState, v, &SectionState::s2);
        y[v] = _mm256_setzero_pd();
        sectionIndex[v] = lanesOf (2 * v, 2 * v, 2 * v + 1, 2 * v + 1);
    }

    const auto input = [&] (int t) __attribute__ ((always_inline))
    {
        // A non-finite sample is filtered as silence; past the block the sections draining the
        // wavefront take none.
        if (t >= numSamples)
            return _mm256_setzero_pd();

        return lanesOf (std::isfinite (first[t]) ? (double) first[t] : 0.0, std::isfinite (second[t]) ? (double) second[t] : 0.0, 0.0, 0.0);
    };

    // One step; `active` keeps the state of sections outside lowest .. highest (filling and
    // draining the wavefront), whose inputs are not samples yet.
    const auto step = [&] (int t, bool masked, int lowest, int highest) __attribute__ ((always_inline))
    {
        Quad x[numQuads];
        x[0] = _mm256_permute2f128_pd (input (t), y[0], 0x20);

        for (int v = 1; v < numQuads; ++v)
            x[v] = _mm256_permute2f128_pd (y[v - 1], y[v], 0x21);

        const auto low = _mm256_set1_pd ((double) lowest);
        const auto high = _mm256_set1_pd ((double) highest);

        for (int v = 0; v < numQuads; ++v)
        {
            const auto out = _mm256_fmadd_pd (b0[v], x[v], s1[v]);
            const auto nextS1 = _mm256_fnmadd_pd (a1[v], out, _mm256_fmadd_pd (b1[v], x[v], s2[v]));
            const auto nextS2 = _mm256_fnmadd_pd (a2[v], out, _mm256_mul_pd (b2[v], x[v]));

            if (masked)
            {
                const auto active = _mm256_and_pd (_mm256_cmp_pd (sectionIndex[v], low, _CMP_GE_OQ),
                                                   _mm256_cmp_pd (sectionIndex[v], high, _CMP_LE_OQ));
                s1[v] = _mm256_blendv_pd (s1[v], nextS1, active);
                s2[v] = _mm256_blendv_pd (s2[v], nextS2, active);
            }
            else
            {
                s1[v] = nextS1;
                s2[v] = nextS2;
            }

            y[v] = _mm256_cvtps_pd (_mm256_cvtpd_ps (out));
        }

        if (highest == last)
        {
            double top[4];
            _mm256_storeu_pd (top, y[numQuads - 1]);
            first[t - last] = (float) top[2];
            second[t - last] = (float) top[3];
        }
    };

    const auto steps = numSamples + last;
    int t = 0;

    for (; t < std::min (last, steps); ++t)
        step (t, true, std::max (0, t - numSamples + 1), std::min (t, last));

    for (; t < numSamples; ++t)
        step (t, false, 0, last);

    for (; t < steps; ++t)
        step (t, true, t - numSamples + 1, last);

    for (int v = 0; v < numQuads; ++v)
    {
        double one[4], two[4];
        _mm256_storeu_pd (one, s1[v]);
        _mm256_storeu_pd (two, s2[v]);
        firstState[(size_t) (2 * v)] = { one[0], two[0] };
        secondState[(size_t) (2 * v)] = { one[1], two[1] };
        firstState[(size_t) (2 * v + 1)] = { one[2], two[2] };
        secondState[(size_t) (2 * v + 1)] = { one[3], two[3] };
    }

    recoverOverflowedState (firstState);
    recoverOverflowedState (secondState);

}

#pragma GCC pop_options

// The wide kernel: the fused arithmetic on eight-lane vectors for CPUs with AVX-512. Vector w
// holds sections 4w .. 4w + 3, lane 2j + c section 4w + j of channel c; the third vector's last
// four lanes are spare sections with zero coefficients, whose outputs feed nothing. Section k
// works on sample t - 2k at step t, so its input is what section k - 1 gave two steps earlier:
// the even and the odd steps form two independent chains that overlap, where with a lag of one
// every step would wait for the step before it to round its outputs to float and move them up a
// section. The thirty-two vector registers hold the whole state, so nothing goes through memory
// between steps. Each lane does the scalar fused section's arithmetic, so this kernel and the
// AVX2 one give the same bits.
#pragma GCC push_options
#pragma GCC target("avx512f")
// GCC 12 takes the intrinsics' own deliberately undefined vectors for uninitialised ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace
{
using Octet = __m512d;
constexpr int numOctets = (numBands + 3) / 4;

// One member of sections 4w .. 4w + 3, channel 0's and channel 1's; zero past the last section.
template <typename Items, typename Member>
inline Octet gatherWide (const Items& firstItems, const Items& secondItems, int w, Member member) noexcept
{
    double lanes[8] {};

    for (int j = 0; j < 4; ++j)
    {
        const auto k = (size_t) (4 * w + j);

        if (k < (size_t) numBands)
        {
            lanes[2 * j] = firstItems[k].*member;
            lanes[2 * j + 1] = secondItems[k].*member;
        }
    }

    return _mm512_loadu_pd (lanes);
}
} // namespace

void EqFilterBank::filterPairWide (float* first, float* second, int numSamples, const Sections& firstSections,
                                   const Sections& secondSections, ChannelState& firstState, ChannelState& secondState) noexcept
{
    constexpr int last = numBands - 1;
    constexpr int lag = 2;
    Octet b0[numOctets], b1[numOctets], b2[numOctets], a1[numOctets], a2[numOctets], s1[numOctets], s2[numOctets];
    Octet sectionIndex[numOctets];
    // The outputs of the last `lag` steps, step t's in y[t % lag].
    Octet y[lag][numOctets];

    for (int w = 0; w < numOctets; ++w)
    {
        b0[w] = gatherWide (firstSections, secondSections, w, &BiquadCoefficients::b0);
        b1[w] = gatherWide (firstSections, secondSections, w, &BiquadCoefficients::b1);
        b2[w] = gatherWide (firstSections, secondSections, w, &BiquadCoefficients::b2);
        a1[w] = gatherWide (firstSections, secondSections, w, &BiquadCoefficients::a1);
        a2[w] = gatherWide (firstSections, secondSections, w, &BiquadCoefficients::a2);
        s1[w] = gatherWide (firstState, secondState, w, &SectionState::s1);
        s2[w] = gatherWide (firstState, secondState, w, &SectionState::s2);
        const double k = 4 * w;
        sectionIndex[w] = _mm512_setr_pd (k, k, k + 1, k + 1, k + 2, k + 2, k + 3, k + 3);

        for (auto& earlier : y)
            earlier[w] = _mm512_setzero_pd();
    }

    const auto input = [&] (int t) __attribute__ ((always_inline))
    {
        // In the top two lanes, which the move up a section brings to section 0. A non-finite
        // sample is filtered as silence; past the block the sections draining the wavefront
        // take none.
        if (t >= numSamples)
            return _mm512_setzero_pd();

        return _mm512_setr_pd (0.0, 0.0, 0.0, 0.0, 0.0, 0.0, std::isfinite (first[t]) ? (double) first[t] : 0.0,
                               std::isfinite (second[t]) ? (double) second[t] : 0.0);
    };

    // One step on the outputs `lag` steps back, which it replaces. `masked` keeps the state of
    // the sections outside lowest .. highest (filling and draining the wavefront), whose inputs
    // are not samples yet.
    const auto step = [&] (int t, Octet* earlier, bool masked, int lowest, int highest) __attribute__ ((always_inline))
    {
        Octet x[numOctets];
        x[0] = _mm512_castsi512_pd (_mm512_alignr_epi64 (_mm512_castpd_si512 (earlier[0]), _mm512_castpd_si512 (input (t)), 6));

        for (int w = 1; w < numOctets; ++w)
            x[w] = _mm512_castsi512_pd (_mm512_alignr_epi64 (_mm512_castpd_si512 (earlier[w]), _mm512_castpd_si512 (earlier[w - 1]), 6));

        const auto low = _mm512_set1_pd ((double) lowest);
        const auto high = _mm512_set1_pd ((double) highest);

        for (int w = 0; w < numOctets; ++w)
        {
            const auto out = _mm512_fmadd_pd (b0[w], x[w], s1[w]);
            const auto nextS1 = _mm512_fnmadd_pd (a1[w], out, _mm512_fmadd_pd (b1[w], x[w], s2[w]));
            const auto nextS2 = _mm512_fnmadd_pd (a2[w], out, _mm512_mul_pd (b2[w], x[w]));

            if (masked)
            {
                const auto active = _mm512_cmp_pd_mask (sectionIndex[w], low, _CMP_GE_OQ) & _mm512_cmp_pd_mask (sectionIndex[w], high, _CMP_LE_OQ);
                s1[w] = _mm512_mask_mov_pd (s1[w], active, nextS1);
                s2[w] = _mm512_mask_mov_pd (s2[w], active, nextS2);
            }
            else
            {
                s1[w] = nextS1;
                s2[w] = nextS2;
            }

            earlier[w] = _mm512_cvtps_pd (_mm512_cvtpd_ps (out));
        }

        if (highest == last && lowest <= last)
        {
            // Section 9 is in lanes 2 and 3 of the third vector.
            const auto top = _mm256_extractf128_pd (_mm512_castpd512_pd256 (earlier[last / 4]), 1);
            first[t - lag * last] = (float) _mm_cvtsd_f64 (top);
            second[t - lag * last] = (float) _mm_cvtsd_f64 (_mm_unpackhi_pd (top, top));
        }
    };

    // Sections lowest .. highest hold samples at step t: 0 <= t - lag * k < numSamples.
    const auto maskedStep = [&] (int t) __attribute__ ((always_inline))
    {
        const auto lowest = std::max (0, (t - numSamples + lag) / lag);
        step (t, y[t % lag], true, lowest, std::min (t / lag, last));
    };

    const auto steps = numSamples + lag * last;
    const auto full = lag * last; // from here every section holds a sample, until numSamples
    int t = 0;

    for (; t < std::min (full, steps); ++t)
        maskedStep (t);

    for (; t + lag <= numSamples; t += lag) // in pairs, so each step's outputs have a fixed place
    {
        step (t, y[0], false, 0, last);
        step (t + 1, y[1], false, 0, last);
    }

    for (; t < steps; ++t)
        maskedStep (t);

    for (int w = 0; w < numOctets; ++w)
    {
        double one[8], two[8];
        _mm512_storeu_pd (one, s1[w]);
        _mm512_storeu_pd (two, s2[w]);

        for (int j = 0; j < 4 && 4 * w + j < numBands; ++j)
        {
            firstState[(size_t) (4 * w + j)] = { one[2 * j], two[2 * j] };
            secondState[(size_t) (4 * w + j)] = { one[2 * j + 1], two[2 * j + 1] };
        }
    }

    recoverOverflowedState (firstState);
    recoverOverflowedState (secondState);
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

bool EqFilterBank::isSupported (Kernel kernel) noexcept
{
    if (kernel == Kernel::avx2Fma)
        return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");

    if (kernel == Kernel::avx512)
        return __builtin_cpu_supports ("avx512f");

    return true;
}

#else

bool EqFilterBank::isSupported (Kernel kernel) noexcept
{
    return kernel == Kernel::baseline;
}

void EqFilterBank::filterChannelFused (float* samples, int numSamples, const Sections& channelSections, ChannelState& channelState) noexcept
{
    filterChannel (samples, numSamples, channelSections, channelState);
}

void EqFilterBank::filterPairFused (float* first, float* second, int numSamples, const Sections& firstSections,
                                    const Sections& secondSections, ChannelState& firstState, ChannelState& secondState) noexcept
{
    filterPair (first, second, numSamples, firstSections, secondSections, firstState, secondState);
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
    const auto fused = kernel != Kernel::baseline;
    const auto pair = kernel == Kernel::avx512 ? filterPairWide : fused ? filterPairFused : filterPair;
    const auto single = fused ? filterChannelFused : filterChannel;

    if (channels >= 2)
    {
        pair (data[0] + position, data[1] + position, length, sections[0], sections[1], state[0], state[1]);

        for (int channel = 2; channel < channels; ++channel)
            single (data[channel] + position, length, sections[0], state[(size_t) channel]);
    }
    else if (channels == 1)
    {
        single (data[0] + position, length, sections[0], state[0]);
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
