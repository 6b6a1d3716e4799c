#pragma once

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <memory>
#include <vector>

namespace dravik
{

class RealTransform;

// How a response is cut into partitions. The head's partitions have the block size and run in
// every block, so the output has no added latency. Each later level has partitions of one longer
// size P and starts 2P taps into the response: its input block is complete P samples before its
// output is due, so its work (one forward transform, a multiply-add per partition, one inverse
// transform) is spread over the blocks of those P samples instead of landing in one of them.
struct PartitionLayout
{
    struct Level
    {
        int size = 0;   // partition length in samples; the transform is twice as long
        int offset = 0; // first tap of the level's first partition
        int count = 0;  // partitions
    };

    std::vector<Level> levels; // levels[0] is the head, at offset 0
    int length = 0;            // taps covered

    // The head's partition is the block size rounded up to a power of two (16 at least); the
    // later levels are those of the cheapest layout for `length` taps by a cost model of
    // multiply-adds and transforms per sample. `tailSizes` forces the later levels' sizes
    // (ascending powers of two; those not above the head's or not inside the response are
    // dropped, so { 0 } gives a uniform layout) for measurements.
    static PartitionLayout make (int blockSize, int length, const std::vector<int>& tailSizes = {});
    static int headSizeFor (int blockSize) noexcept;

    bool operator== (const PartitionLayout& other) const noexcept;
};

// One impulse response as the partition spectra of a layout, split into real and imaginary parts.
// Built off the audio thread (it allocates and creates transforms).
class PartitionedResponse
{
public:
    PartitionedResponse (const PartitionLayout& layout, const float* taps, int numTaps);

    const PartitionLayout& getLayout() const noexcept { return layout; }
    int getLength() const noexcept { return length; }
    // Partitions of `level` this response uses: those past its last tap are left out.
    int getPartitions (size_t level) const noexcept { return partitions[level]; }
    // Spectrum of partition `index` of `level`: `stride` real parts, then `stride` imaginary parts.
    const float* getSpectrum (size_t level, int index) const noexcept;

    static int strideFor (int partitionSize) noexcept;

private:
    PartitionLayout layout;
    int length = 0;
    std::vector<int> partitions;
    std::vector<std::vector<float>> spectra;
};

// Zero-latency convolution of one channel with a non-uniformly partitioned response, in place.
// Allocation-free after prepare. A new response is heard after a linear crossfade of
// `crossfadeSeconds`; it waits (arms) first until every level's output holds its share, so the
// fade runs between two complete responses on the same input history.
class PartitionedConvolver
{
public:
    PartitionedConvolver();
    ~PartitionedConvolver();

    static constexpr double crossfadeSeconds = 0.05;

    // Not concurrent with process. Allocates; starts on a one-tap unit response.
    void prepare (double sampleRate, int blockSize, int maxLength, const std::vector<int>& tailSizes = {});

    const PartitionLayout& getLayout() const noexcept { return layout; }
    bool isPrepared() const noexcept { return ! levels.empty(); }

    // Audio thread. Any number of samples.
    void process (float* samples, int numSamples) noexcept;

    // Audio thread: forgets the input history and ends a transition on the newest response.
    void reset() noexcept;

    // Audio thread: a response can be handed over now (no transition runs, a retired slot is free).
    bool canInstall() const noexcept;
    // Audio thread: takes the response (of this layout). Right after a reset, before any sample,
    // it takes effect at once; otherwise it arms, then crossfades. Returns false, leaving it with
    // the caller, when it cannot be taken now.
    bool install (std::unique_ptr<PartitionedResponse>& response) noexcept;

    // Audio thread: responses no longer used, for the caller to free elsewhere.
    std::unique_ptr<PartitionedResponse> popRetired() noexcept;
    bool hasRetired() const noexcept;

    // Taps of the response heard (the incoming one once its crossfade began); 0 before prepare.
    int getActiveResponseLength() const noexcept;
    // A new response waits, unheard, for its later levels' first output.
    bool isArming() const noexcept { return state == State::arming; }

    // Replaces the multiply-add with the portable one (tests: the two must agree).
    void usePortableKernel (bool portable) noexcept;
    static bool hasVectorKernel() noexcept;

private:
    enum class State
    {
        idle,
        arming, // the incoming response's later levels fill up, unheard
        fading
    };

    struct Level
    {
        int size = 0, offset = 0, count = 0, stride = 0;
        RealTransform* transform = nullptr;
        std::vector<float> input;    // [previous block | current block], 2 * size
        int fill = 0;                // samples of the current block
        bool blockComplete = false;  // its spectrum is taken at the next chunk
        std::vector<float> history;  // `count` input spectra, newest at `newest`
        int newest = 0;
        std::vector<float> spectrum; // the latest input block's spectrum (head: possibly partial)

        // Per response slot.
        std::array<std::vector<float>, 2> accumulator;
        std::array<std::vector<float>, 2> result; // head: this chunk's output; later levels: the next window
        std::array<std::vector<float>, 2> ready;  // later levels: the window playing now
        std::array<bool, 2> accumulated {};       // head: the older partitions are summed for this block
        std::array<bool, 2> working {};           // later levels: this block's work includes the slot
        std::array<bool, 2> readyValid {};

        // Later levels' schedule: units are the forward transform, one multiply-add per partition
        // and the inverse transform; `unitCostEnd[u]` is the cost up to and including unit u.
        std::vector<double> unitCostEnd;
        int unitsDone = 0;
    };

    using MultiplyAdd = void (*) (float* accumulator, const float* x, const float* h, int stride) noexcept;

    void processChunk (float* samples, int numSamples) noexcept;
    void runHead (Level& head, const float* samples, int numSamples, bool bothSlots) noexcept;
    void finishWindow (Level& level) noexcept;
    void runUnits (Level& level, int upToUnit) noexcept;
    void beginFadeIfArmed() noexcept;
    void retire (std::unique_ptr<PartitionedResponse>&& response) noexcept;
    bool slotWorks (int slot) const noexcept { return responses[(size_t) slot] != nullptr; }
    void forwardTransform (Level& level) noexcept;

    PartitionLayout layout;
    std::vector<std::unique_ptr<RealTransform>> transforms;
    std::vector<Level> levels;

    std::array<std::unique_ptr<PartitionedResponse>, 2> responses;
    std::array<std::unique_ptr<PartitionedResponse>, 2> retired;
    int current = 0; // slot heard; the other one is incoming (arming) or outgoing (fading)
    State state = State::idle;
    int fadeLength = 1;
    int fadePosition = 0;
    bool silentSinceReset = true;
    MultiplyAdd multiplyAdd = nullptr;
};

} // namespace dravik
