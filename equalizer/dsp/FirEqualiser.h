#pragma once

#include "dsp/PartitionedConvolver.h"
#include "params/EqTypes.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <cstdint>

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

// The FIR mode: two mono zero-latency convolvers, 0 for channel 0 and 1 for channel 1.
//
// Designs, and their partition spectra, are made on the message thread; they wait in a slot that
// the audio thread empties with a try-lock, and each convolver crossfades to its new response.
// Responses it no longer uses come back through the same lock and are freed by the next load
// (or prepare), never on the audio thread.
class FirEqualiser
{
public:
    static constexpr int maxChannels = 2;

    FirEqualiser() = default;

    // Not concurrent with process. Drops designs still waiting for an earlier rate.
    void prepare (double sampleRate, int blockSize, int numChannels);

    // Audio thread. Convolves channels 0 and 1 in place, in blocks of any length. Non-finite
    // samples enter the engines as silence, so they cannot poison the convolution history.
    void process (juce::AudioBuffer<float>& buffer) noexcept;

    // Message thread (or prepareToPlay). False when not prepared or the design failed; with one
    // channel the right response is neither designed nor loaded. Sides with the same bands are
    // designed once. `request` is what getDesignRequest gave before the bands were read: once
    // loaded, the design counts as current until the next noteBandsChanged.
    bool loadFirDesigns (const BandArray& left, const BandArray& right);
    bool loadFirDesigns (const BandArray& left, const BandArray& right, uint32_t request);

    // Any thread, no locks: the bands a design is made of changed, so the loaded one is out of
    // date until a design of the new bands arrives.
    void noteBandsChanged() noexcept;
    uint32_t getDesignRequest() const noexcept { return requestedDesign.load (std::memory_order_acquire); }
    bool isDesignCurrent() const noexcept;

    // Audio thread, while the IIR path plays: hands waiting designs to engines that can take them;
    // the reset of a switch to FIR then puts the newest in place at once.
    // Inline: in the usual case, nothing to hand over, it costs three loads at every small block.
    void keepResponsesCurrent() noexcept
    {
        if (ready.load (std::memory_order_relaxed)
            && (anyPending.load (std::memory_order_acquire) || anyRetired.load (std::memory_order_relaxed) || enginesRetired))
            takePendingDesigns();
    }

    // Audio thread: forgets the audio the engines have heard (and ends a crossfade between two
    // responses), so engines that were idle start clean instead of playing an old tail.
    void reset() noexcept;

    // Audio thread: the design is current, none is waiting or arming and every engine in use runs
    // a full designed response (its crossfade from the previous one may still run).
    bool isResponseActive() const noexcept;

    int getLatency() const noexcept;
    bool isReady() const noexcept { return ready.load(); }
    int getNumChannels() const noexcept { return numChannels.load(); }

    // Taps of the response engine `index` currently runs: 1 until a loaded design has taken effect.
    // Only on the thread that calls process, or while no block runs.
    int getActiveResponseLength (int index) const;

private:
    void takePendingDesigns() noexcept;
    void noteRetiredResponses() noexcept;
    void freeRetired();

    std::array<PartitionedConvolver, maxChannels> engines;
    std::atomic<double> sampleRate { 0.0 };
    std::atomic<int> numChannels { 0 };
    int blockSize = 0;
    std::atomic<bool> ready { false };
    std::atomic<int> latency { 0 };

    // Designs handed from the message thread to the audio thread.
    juce::SpinLock pendingLock;
    // Responses designed for `layout`, and those the engines gave back.
    PartitionLayout layout;
    std::array<std::unique_ptr<PartitionedResponse>, maxChannels> pending;
    std::array<std::array<std::unique_ptr<PartitionedResponse>, 4>, maxChannels> retired;
    std::atomic<bool> anyPending { false };
    std::atomic<uint32_t> requestedDesign { 0 }, loadedDesign { 0 };
    std::atomic<bool> anyRetired { false };
    bool enginesRetired = false; // audio thread: an engine holds responses to give back
};

} // namespace dravik
