#pragma once

#include "params/EqTypes.h"
#include "dsp/BiquadDesign.h"
#include "dsp/SmoothedValue.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <vector>

namespace dravik
{

// The IIR equalizer: ten cascaded sections per channel, two sides of settings. The left side
// filters channel 0 and every channel from 2 on, the right side filters channel 1. Frequency, Q and gain glide
// over 20 ms; the sections are redesigned on a fixed 8-sample grid that runs on across blocks.
// Used only on the audio thread (and in prepareToPlay); takes no locks.
class EqFilterBank
{
public:
    static constexpr int numSides = 2;

    struct SectionState
    {
        double s1 = 0.0, s2 = 0.0;
    };

    static constexpr int recomputeInterval = 8;
    static constexpr double rampSeconds = 0.02;

    EqFilterBank();

    // Sizes and clears the state, sets the ramp lengths and snaps every value to its target.
    void prepare (double sampleRate, int numChannels);

    // Sanitises the settings and retargets the glides; type and bypass act at the next grid point.
    void setBands (Side side, const BandArray& bands) noexcept;

    // Filters the first numSamples of the buffer in place; channels beyond the prepared count
    // pass unchanged.
    void process (juce::AudioBuffer<float>& buffer, int numSamples) noexcept;

    void resetState() noexcept;

    // Starts afresh on the settings last given: glides end on their targets, the sections are
    // designed from them and the state is cleared, as after prepare but without allocating. For a
    // bank that has been idle, so it plays neither stale settings nor the tail of old audio.
    void restart() noexcept;

    // The code that filters the channels: the baseline, or one with fused multiply-adds for CPUs
    // with AVX2 and FMA, or the same arithmetic on wider vectors for CPUs with AVX-512. The fused
    // two give the same bits and agree with the baseline to float rounding. A new bank takes the
    // fastest the CPU has.
    enum class Kernel
    {
        baseline,
        avx2Fma,
        avx512
    };

    static bool isSupported (Kernel kernel) noexcept;

    // False, and no change, when the CPU lacks it.
    bool selectKernel (Kernel kernel) noexcept;
    Kernel getKernel() const noexcept { return kernel; }

    const BiquadCoefficients& getCoefficients (Side side, int bandIndex) const noexcept;
    double getSampleRate() const noexcept { return sampleRate; }

private:
    struct SmoothedBand
    {
        SmoothedValue<float, juce::ValueSmoothingTypes::Multiplicative> freq { 1000.0f };
        SmoothedValue<float, juce::ValueSmoothingTypes::Multiplicative> q { 0.7074f };
        SmoothedValue<float, juce::ValueSmoothingTypes::Linear> gain { 0.0f };
    };

    using Sections = std::array<BiquadCoefficients, numBands>;
    using ChannelState = std::array<SectionState, numBands>;

    void updateCoefficients (int side) noexcept;
    void designCurrentSettings() noexcept;
    bool isSmoothing (int side) const noexcept;
    void advanceSmoothing (int numSamples) noexcept;
    void filterChannels (float* const* data, int channels, int position, int length) noexcept;
    static void filterChannel (float* samples, int numSamples, const Sections& sections, ChannelState& state) noexcept;
    static void filterPair (float* first, float* second, int numSamples, const Sections& firstSections,
                            const Sections& secondSections, ChannelState& firstState, ChannelState& secondState) noexcept;
    static void filterChannelFused (float* samples, int numSamples, const Sections& sections, ChannelState& state) noexcept;
    static void filterPairFused (float* first, float* second, int numSamples, const Sections& firstSections,
                                 const Sections& secondSections, ChannelState& firstState, ChannelState& secondState) noexcept;
    static void filterPairWide (float* first, float* second, int numSamples, const Sections& firstSections,
                                const Sections& secondSections, ChannelState& firstState, ChannelState& secondState) noexcept;

    double sampleRate = 44100.0;
    int numChannels = 0;
    std::array<std::array<SmoothedBand, numBands>, numSides> smoothed;
    std::array<std::array<int, numBands>, numSides> types {};
    std::array<std::array<bool, numBands>, numSides> bypassed {};
    std::array<Sections, numSides> sections;
    std::vector<ChannelState> state;
    std::array<int, numSides> countdown {};
    std::array<bool, numSides> dirty { true, true };
    std::array<bool, numSides> wasSmoothing {};
    Kernel kernel = Kernel::baseline;
};

} // namespace dravik
