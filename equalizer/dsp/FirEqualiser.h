#pragma once

#include "params/EqTypes.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>

namespace dravik
{

inline constexpr int firOrder = 12;
inline constexpr int firLength = 1 << firOrder;
inline constexpr int firFadeLength = 128;

// One side's summed band response as a 4096-tap minimum-phase impulse response (real cepstrum:
// log magnitude, causal fold, exponential), floored at -120 dB. One channel; empty for a rate <= 0.
// Allocates: never on the audio thread.
juce::AudioBuffer<float> designMinimumPhaseFir (const BandArray& bands, double sampleRate);

// Tapers the last 128 of the 4096 taps to zero.
void applyFadeOut (float* taps) noexcept;

// The FIR mode: two mono convolution engines of the framework, engine 0 for channel 0 and
// engine 1 for channel 1, with no added latency.
//
// The framework requires a new response to be handed to an engine from the thread that runs it,
// so designs made on the message thread wait in a slot that the audio thread empties with a
// try-lock at the start of process; the engines then build the new state on their own loader
// threads and crossfade to it.
class FirEqualiser
{
public:
    static constexpr int maxChannels = 2;

    FirEqualiser() = default;

    // Not concurrent with process. Drops designs still waiting for an earlier rate.
    void prepare (double sampleRate, int blockSize, int numChannels);

    // Audio thread. Convolves channels 0 and 1 in place. A block longer than prepared goes through
    // the engines in prepared-size pieces, because their buffers are sized at prepare. Non-finite
    // samples enter the engines as silence, so they cannot poison the convolution history.
    void process (juce::AudioBuffer<float>& buffer) noexcept;

    // Message thread (or prepareToPlay). False when not prepared or the design failed; with one
    // channel the right response is neither designed nor loaded.
    bool loadFirDesigns (const BandArray& left, const BandArray& right);

    // Audio thread, while the IIR path plays: hands waiting designs to the engines, whose loaders
    // build them meanwhile, so a switch to FIR finds the current response ready to install.
    void keepResponsesCurrent() noexcept;

    // Audio thread: forgets the audio the engines have heard (and ends a crossfade between two
    // responses), so engines that were idle start clean instead of playing an old tail.
    void reset() noexcept;

    // Audio thread: no design is waiting and every engine in use runs a full designed response.
    bool isResponseActive() const noexcept;

    int getLatency() const noexcept;
    bool isReady() const noexcept { return ready.load(); }
    int getNumChannels() const noexcept { return numChannels.load(); }

    // Taps of the response engine `index` currently runs: 1 until a loaded design has taken effect.
    // Only on the thread that calls process, or while no block runs.
    int getActiveResponseLength (int index) const;

private:
    void takePendingDesigns() noexcept;

    std::array<juce::dsp::Convolution, maxChannels> engines;
    std::atomic<double> sampleRate { 0.0 };
    std::atomic<int> numChannels { 0 };
    int blockSize = 0;
    std::atomic<bool> ready { false };
    std::atomic<int> latency { 0 };

    // Designs handed from the message thread to the audio thread.
    juce::SpinLock pendingLock;
    std::array<juce::AudioBuffer<float>, maxChannels> pending;
    std::array<bool, maxChannels> hasPending {};
    std::atomic<bool> anyPending { false };
};

} // namespace dravik
