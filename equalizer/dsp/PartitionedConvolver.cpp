/*
 * Convolves a mono stream with a long impulse response, without added delay, by cutting the
 * response into partitions and multiplying spectra. A layout fixes the partition sizes, a response
 * stores its taps as spectra for one layout, and the convolver keeps the input spectra they are
 * multiplied with. The first level computes its output for the chunk at hand; a later level starts
 * two of its own blocks into the response, which leaves it one whole block of time to work on a
 * completed input block. A new response enters through install, is crossfaded in once the later
 * levels have results for it, and the old one leaves through popRetired.
 */
#include "dsp/PartitionedConvolver.h"

#include "dsp/RealTransform.h"

#include <algorithm>
#include <cmath>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define MORNELL_CONVOLVER_AVX2 1
#include <immintrin.h>
#endif

namespace dravik
{

namespace
{

// Cost model, in multiply-adds of one bin: a real transform of N points costs about
// fftCostPerPoint * N * log2 (N) of them. With this value the model picks, at every block size,
// the layout the processor benchmark's convolverCost measured fastest (or within its noise).
constexpr double fftCostPerPoint = 0.3;

int log2Of (int powerOfTwo) noexcept
{
    int order = 0;

    while ((1 << order) < powerOfTwo)
        ++order;

    return order;
}

// Transforms are twice the partition size, to leave room for the previous block. A partition of 64
// means 128 points: 0.3 * 128 * 7 = 268.8.
double transformCost (int partitionSize) noexcept
{
    const auto points = 2 * partitionSize;
    return fftCostPerPoint * points * log2Of (points);
}

// Rounds up, so a last partition may be partly filled: 100 taps in partitions of 64 need 2. An
// empty or reversed range needs none.
int partitionsFor (int begin, int end, int size) noexcept
{
    return end > begin ? (end - begin + size - 1) / size : 0;
}

// Each level runs up to where the next one starts, at twice that level's size, so `tails` must be
// ascending. With head 64, one tail of 256 and 4096 taps, the head covers taps 0 to 511 in 8
// partitions and the tail covers the rest in 14.
PartitionLayout layoutWithTails (int head, int length, const std::vector<int>& tails)
{
    PartitionLayout layout;
    layout.length = length;
    layout.levels.push_back ({ head, 0, partitionsFor (0, tails.empty() ? length : std::min (length, 2 * tails.front()), head) });

    for (size_t i = 0; i < tails.size(); ++i)
    {
        const auto size = tails[i];
        const auto end = i + 1 < tails.size() ? std::min (length, 2 * tails[i + 1]) : length;
        const auto count = partitionsFor (2 * size, end, size);

        if (count > 0)
            layout.levels.push_back ({ size, 2 * size, count });
    }

    return layout;
}

// Multiply-adds per sample, by the cost model.
double costPerSample (const PartitionLayout& layout)
{
    double cost = 0.0;

    // A level pays for one forward and one inverse transform plus its multiply-adds once per
    // block, so the sum is divided by its size. Larger partitions need fewer multiply-adds per
    // sample, and the extra level costs two more transforms.
    for (const auto& level : layout.levels)
        cost += (level.count * (double) PartitionedResponse::strideFor (level.size) + 2.0 * transformCost (level.size)) / level.size;

    return cost;
}

// Adds the complex product of two spectra, each stored as `stride` real parts followed by `stride`
// imaginary parts: (1 + 2i)(3 + 4i) adds -5 to the real and 10 to the imaginary part. __restrict
// promises the compiler that the accumulator overlaps neither input, so callers must pass separate
// buffers.
void multiplyAddPortable (float* accumulator, const float* x, const float* h, int stride) noexcept
{
    auto* __restrict re = accumulator;
    auto* __restrict im = accumulator + stride;
    const auto* __restrict xr = x;
    const auto* __restrict xi = x + stride;
    const auto* __restrict hr = h;
    const auto* __restrict hi = h + stride;

    for (int k = 0; k < stride; ++k)
    {
        re[k] += xr[k] * hr[k] - xi[k] * hi[k];
        im[k] += xr[k] * hi[k] + xi[k] * hr[k];
    }
}

#if MORNELL_CONVOLVER_AVX2
#pragma GCC push_options
#pragma GCC target("avx2,fma")

// Eight bins per step with fused multiply-adds; strides are multiples of eight.
void multiplyAddAvx2 (float* accumulator, const float* x, const float* h, int stride) noexcept
{
    // There is no remainder loop, so a stride that is not a multiple of eight would read and write
    // past the end. The loads and stores are unaligned, so plain vectors will do.
    for (int k = 0; k < stride; k += 8)
    {
        const auto xr = _mm256_loadu_ps (x + k);
        const auto xi = _mm256_loadu_ps (x + stride + k);
        const auto hr = _mm256_loadu_ps (h + k);
        const auto hi = _mm256_loadu_ps (h + stride + k);
        auto re = _mm256_loadu_ps (accumulator + k);
        auto im = _mm256_loadu_ps (accumulator + stride + k);
        re = _mm256_fnmadd_ps (xi, hi, _mm256_fmadd_ps (xr, hr, re));
        im = _mm256_fmadd_ps (xi, hr, _mm256_fmadd_ps (xr, hi, im));
        _mm256_storeu_ps (accumulator + k, re);
        _mm256_storeu_ps (accumulator + stride + k, im);
    }
}

#pragma GCC pop_options
#endif

} // namespace

//==============================================================================
int PartitionLayout::headSizeFor (int blockSize) noexcept
{
    // A block of 480 gives a head of 512, and one of 0 gives 16. Later sizes are larger powers of
    // two, so every later block boundary is also a head boundary.
    return std::max (16, (int) juce::nextPowerOfTwo (std::max (blockSize, 1)));
}

PartitionLayout PartitionLayout::make (int blockSize, int length, const std::vector<int>& tailSizes)
{
    const auto head = headSizeFor (blockSize);
    length = std::max (length, 1);

    // Sizes that do not fit are dropped without notice, and if none is left the head covers
    // everything; the cost search is not run. The order given is kept, so the list has to be
    // ascending.
    if (! tailSizes.empty())
    {
        std::vector<int> tails;

        for (const auto size : tailSizes)
            if (size > head && 2 * size < length && juce::isPowerOfTwo (size))
                tails.push_back (size);

        return layoutWithTails (head, length, tails);
    }

    // Every set of longer sizes (powers of two whose level starts inside the response).
    std::vector<int> candidates;

    for (auto size = 2 * head; 2 * size < length; size *= 2)
        candidates.push_back (size);

    auto best = layoutWithTails (head, length, {});
    auto bestCost = costPerSample (best);

    // Tries every non-empty subset, one bit per candidate; the empty one is the starting best.
    // With head 64 and 4096 taps the candidates are 128, 256, 512 and 1024, so there are 15
    // subsets. On equal cost the earlier layout stays.
    for (unsigned mask = 1; mask < (1u << candidates.size()); ++mask)
    {
        std::vector<int> tails;

        for (size_t i = 0; i < candidates.size(); ++i)
            if ((mask & (1u << i)) != 0)
                tails.push_back (candidates[i]);

        auto layout = layoutWithTails (head, length, tails);

        if (const auto cost = costPerSample (layout); cost < bestCost)
        {
            best = std::move (layout);
            bestCost = cost;
        }
    }

    return best;
}

// install depends on this: the convolver addresses a response's spectra by its own level and
// partition numbers, so a response made for other sizes or counts would be read at the wrong
// places.
bool PartitionLayout::operator== (const PartitionLayout& other) const noexcept
{
    if (length != other.length || levels.size() != other.levels.size())
        return false;

    for (size_t i = 0; i < levels.size(); ++i)
        if (levels[i].size != other.levels[i].size || levels[i].offset != other.levels[i].offset
            || levels[i].count != other.levels[i].count)
            return false;

    return true;
}

//==============================================================================
int PartitionedResponse::strideFor (int partitionSize) noexcept
{
    return RealTransform::strideFor (2 * partitionSize);
}

PartitionedResponse::PartitionedResponse (const PartitionLayout& layoutToUse, const float* taps, int numTaps)
    : layout (layoutToUse), length (std::clamp (numTaps, 0, layoutToUse.length))
{
    for (const auto& level : layout.levels)
    {
        // A response shorter than the layout stores only the partitions it reaches, possibly none
        // in a later level; the convolver skips the others instead of multiplying by zeros.
        const auto used = std::min (level.count, partitionsFor (level.offset, length, level.size));
        const auto stride = strideFor (level.size);
        partitions.push_back (used);
        spectra.emplace_back ((size_t) (used * 2 * stride), 0.0f);

        if (used == 0)
            continue;

        // Each partition zero-padded to the transform's length, and scaled so that the inverse
        // transform needs no scaling of its own.
        RealTransform transform (2 * level.size);
        const auto scale = 1.0f / transform.getInverseGain();

        for (int j = 0; j < used; ++j)
        {
            auto* input = transform.input();
            std::fill (input, input + 2 * level.size, 0.0f);
            const auto first = level.offset + j * level.size;
            // The last partition may be cut short. For 600 taps, a level of 256 at offset 512
            // copies 88 taps and leaves the rest of the input zero.
            const auto count = std::min (level.size, length - first);
            std::copy (taps + first, taps + first + count, input);
            transform.forward();
            juce::FloatVectorOperations::multiply (spectra.back().data() + (size_t) (j * 2 * stride), transform.spectrum(), scale, 2 * stride);
        }
    }
}

const float* PartitionedResponse::getSpectrum (size_t level, int index) const noexcept
{
    return spectra[level].data() + (size_t) (index * 2 * strideFor (layout.levels[level].size));
}

//==============================================================================
PartitionedConvolver::PartitionedConvolver() = default;
PartitionedConvolver::~PartitionedConvolver() = default;

// Allocates every buffer and frees the old responses, so it must not run alongside process or on
// the audio thread. Responses built for an earlier layout are refused by install afterwards unless
// the new layout is equal.
void PartitionedConvolver::prepare (double sampleRate, int blockSize, int maxLength, const std::vector<int>& tailSizes)
{
    layout = PartitionLayout::make (blockSize, maxLength, tailSizes);
    transforms.clear();
    levels.clear();

    for (const auto& spec : layout.levels)
    {
        Level level;
        level.size = spec.size;
        level.offset = spec.offset;
        level.count = spec.count;
        level.stride = PartitionedResponse::strideFor (spec.size);
        transforms.push_back (std::make_unique<RealTransform> (2 * spec.size));
        // The transform is held by pointer, so this address stays valid while the vector of
        // transforms grows.
        level.transform = transforms.back().get();
        level.input.resize ((size_t) (2 * spec.size));
        level.history.resize ((size_t) (spec.count * 2 * level.stride));
        level.spectrum.resize ((size_t) (2 * level.stride));

        for (size_t slot = 0; slot < 2; ++slot)
        {
            level.accumulator[slot].resize ((size_t) (2 * level.stride));
            level.result[slot].resize ((size_t) spec.size);
            level.ready[slot].resize ((size_t) spec.size);
        }

        // Units: the forward transform, `count` multiply-adds, the inverse transform.
        double cost = 0.0;
        // Running totals: entry 0 ends the forward transform, entries 1 to count end one partition
        // each, and the last ends the inverse. A level with 14 partitions therefore has 16 units.
        level.unitCostEnd.push_back (cost += transformCost (spec.size));

        for (int j = 0; j < spec.count; ++j)
            level.unitCostEnd.push_back (cost += level.stride);

        level.unitCostEnd.push_back (cost += transformCost (spec.size));
        levels.push_back (std::move (level));
    }


    for (auto& slot : retired)
        slot.reset();

    // A single tap of 1 passes the input through unchanged until a designed response is installed.
    const float unit = 1.0f;
    responses[0] = std::make_unique<PartitionedResponse> (layout, &unit, 1);
    responses[1].reset();
    current = 0;
    // Has to be idle before reset runs: a leftover transition would make reset retire one of the
    // responses just set up.
    state = State::idle;
    fadeLength = std::max (1, (int) std::lround ((sampleRate > 0.0 ? sampleRate : 44100.0) * crossfadeSeconds));
    usePortableKernel (false);
    reset();
}

void PartitionedConvolver::usePortableKernel (bool portable) noexcept
{
    multiplyAdd = multiplyAddPortable;

#if MORNELL_CONVOLVER_AVX2
    if (! portable && hasVectorKernel())
        multiplyAdd = multiplyAddAvx2;
#else
    juce::ignoreUnused (portable);
#endif
}

bool PartitionedConvolver::hasVectorKernel() noexcept
{
#if MORNELL_CONVOLVER_AVX2
    return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
#else
    return false;
#endif
}

void PartitionedConvolver::reset() noexcept
{
    if (levels.empty())
        return;

    // A transition ends on the newest response: with no history there is nothing to fade.
    const auto other = 1 - current;

    // While arming, the newest response is still in the other slot, so the slots change roles.
    // While fading, `current` already is the newest and only the outgoing one has to go.
    if (state == State::arming)
    {
        retire (std::move (responses[(size_t) current]));
        current = other;
    }
    else if (state == State::fading)
    {
        retire (std::move (responses[(size_t) other]));
    }

    state = State::idle;

    for (auto& level : levels)
    {
        std::fill (level.input.begin(), level.input.end(), 0.0f);
        std::fill (level.history.begin(), level.history.end(), 0.0f);
        level.fill = 0;
        level.blockComplete = false;
        level.newest = 0;

        for (size_t slot = 0; slot < 2; ++slot)
        {
            std::fill (level.accumulator[slot].begin(), level.accumulator[slot].end(), 0.0f);
            std::fill (level.result[slot].begin(), level.result[slot].end(), 0.0f);
            std::fill (level.ready[slot].begin(), level.ready[slot].end(), 0.0f);

            // Silence convolved with any response is silence: what is held is valid for all.
            level.accumulated[slot] = false;
            level.working[slot] = slotWorks ((int) slot);
            level.readyValid[slot] = true;
        }

        // All units count as done, because the result buffers already hold the right answer for a
        // silent past. The first real work starts when a block has been completed.
        level.unitsDone = (int) level.unitCostEnd.size();
    }

    silentSinceReset = true;
}

// One install leads to exactly one retired response, now or at the end of its transition.
// Requiring idle and a free slot here reserves the place for it, since no second install can come
// in between.
bool PartitionedConvolver::canInstall() const noexcept
{
    if (levels.empty() || state != State::idle)
        return false;

    return std::any_of (retired.begin(), retired.end(), [] (const auto& slot) { return slot == nullptr; });
}

// Takes ownership only when it returns true; on false the caller still holds the response and can
// try again later.
bool PartitionedConvolver::install (std::unique_ptr<PartitionedResponse>& response) noexcept
{
    if (response == nullptr || ! canInstall() || ! (response->getLayout() == layout))
        return false;

    // Nothing has been heard since the reset, so the swap needs no crossfade. The held results are
    // silence, valid for the new response too; only the head's sum has to be built again.
    if (silentSinceReset)
    {
        retire (std::move (responses[(size_t) current]));
        responses[(size_t) current] = std::move (response);

        for (auto& level : levels)
        {
            level.accumulated[(size_t) current] = false;
            level.working[(size_t) current] = true;
        }

        return true;
    }

    const auto other = (size_t) (1 - current);
    responses[other] = std::move (response);

    // Work that began before it arrived left it out.
    for (auto& level : levels)
    {
        level.accumulated[other] = false;
        level.working[other] = false;
        level.readyValid[other] = false;
    }

    // The old response keeps playing. The new one is heard only after beginFadeIfArmed finds valid
    // results for it in every later level.
    state = State::arming;
    return true;
}

// Only moves the pointer, so nothing is freed on the thread that calls process.
void PartitionedConvolver::retire (std::unique_ptr<PartitionedResponse>&& response) noexcept
{
    if (response == nullptr)
        return;

    for (auto& slot : retired)
    {
        if (slot == nullptr)
        {
            slot = std::move (response);
            return;
        }
    }

    // canInstall keeps a slot free for every response that can retire.
    jassertfalse;
}

// Gives back one response per call and empties its slot; a null result means none is left.
std::unique_ptr<PartitionedResponse> PartitionedConvolver::popRetired() noexcept
{
    for (auto& slot : retired)
        if (slot != nullptr)
            return std::move (slot);

    return {};
}

bool PartitionedConvolver::hasRetired() const noexcept
{
    return retired[0] != nullptr || retired[1] != nullptr;
}

int PartitionedConvolver::getActiveResponseLength() const noexcept
{
    const auto& response = responses[(size_t) current];
    return response != nullptr ? response->getLength() : 0;
}

//==============================================================================
void PartitionedConvolver::process (float* samples, int numSamples) noexcept
{
    // Unprepared, the samples pass through untouched.
    if (levels.empty())
        return;

    // Chunks end on the head's block boundaries, which are every later level's too.
    for (int done = 0; done < numSamples;)
    {
        // With a head of 64 that already holds 40 samples, a call with 100 is split into 24, 64
        // and 12. The head's fill returns to 0 when it is full, so the length is at least 1 and
        // the loop ends.
        const auto length = std::min (numSamples - done, levels.front().size - levels.front().fill);
        processChunk (samples + done, length);
        done += length;
    }
}

void PartitionedConvolver::processChunk (float* samples, int numSamples) noexcept
{
    auto& head = levels.front();

    // Later levels: a completed block's results become the window that plays now, and the block
    // that completed with them starts its work; then this chunk's input joins the next block.
    for (size_t l = 1; l < levels.size(); ++l)
    {
        auto& level = levels[l];

        // Must come before the copy below: finishWindow sets `fill` back to 0, and at a full block
        // the copy would write past the end of the input buffer.
        if (level.blockComplete)
            finishWindow (level);

        std::copy (samples, samples + numSamples, level.input.begin() + level.size + level.fill);
    }

    // Checked after finishWindow has updated the valid flags and before the head runs, so a
    // starting fade has head output for both slots from its first chunk.
    if (state == State::arming)
        beginFadeIfArmed();

    const auto fading = state == State::fading;
    runHead (head, samples, numSamples, fading);

    // The slots heard: the current one, and the outgoing one while fading.
    for (int slot = 0; slot < 2; ++slot)
    {
        if (slot != current && ! fading)
            continue;

        // The head's result doubles as the mixing buffer. `samples` is overwritten only further
        // down, after every level has taken its input, which is what lets the convolution work in
        // place.
        auto* out = head.result[(size_t) slot].data();

        for (size_t l = 1; l < levels.size(); ++l)
            juce::FloatVectorOperations::add (out, levels[l].ready[(size_t) slot].data() + levels[l].fill, numSamples);
    }

    const auto* heard = head.result[(size_t) current].data();

    if (fading)
    {
        const auto* outgoing = head.result[(size_t) (1 - current)].data();

        for (int i = 0; i < numSamples; ++i)
        {
            // The +1 lets the fade start one step in and reach 1 on its last sample. With a length
            // of 480 and a chunk of 64 from position 448, sample 31 gets gain 1 and the limit
            // holds the rest there.
            const auto gain = std::min (1.0f, (float) (fadePosition + i + 1) / (float) fadeLength);
            samples[i] = outgoing[i] + gain * (heard[i] - outgoing[i]);
        }

        fadePosition += numSamples;

        if (fadePosition >= fadeLength)
        {
            const auto outgoingSlot = (size_t) (1 - current);
            retire (std::move (responses[outgoingSlot]));

            for (auto& level : levels)
            {
                // The slot is now empty, so no level may go on working for it or count its old
                // results as valid when the next response arrives there.
                level.working[outgoingSlot] = false;
                level.readyValid[outgoingSlot] = false;
                level.accumulated[outgoingSlot] = false;
            }

            state = State::idle;
        }
    }
    else
    {
        std::copy (heard, heard + numSamples, samples);
    }

    // Later levels: the share of the running work that this chunk's samples call for, by cost;
    // all of it once the block is complete.
    for (size_t l = 1; l < levels.size(); ++l)
    {
        auto& level = levels[l];
        // Advanced only now, because the mixing above reads the ready results at the old position.
        // The head has already moved its own fill in runHead.
        level.fill += numSamples;
        level.blockComplete = level.fill == level.size;

        const auto due = level.unitCostEnd.back() * level.fill / level.size;
        auto upTo = level.unitsDone;

        // A unit runs once the due cost passes the point where it starts. With running totals 10,
        // 14, 18 and 28, half a block makes 14 due and runs units 0 and 1; three quarters make 21
        // due and run the remaining two. A full block thus leaves nothing for finishWindow to
        // catch up on.
        while (upTo < (int) level.unitCostEnd.size() && (upTo == 0 ? 0.0 : level.unitCostEnd[(size_t) upTo - 1]) < due)
            ++upTo;

        runUnits (level, upTo);
    }

    silentSinceReset = false;
}

void PartitionedConvolver::runHead (Level& head, const float* samples, int numSamples, bool bothSlots) noexcept
{
    const auto size = head.size;
    const auto position = head.fill;
    std::copy (samples, samples + numSamples, head.input.begin() + size + position);

    // The latest two blocks, the current one zero beyond what has arrived: its last `size`
    // outputs are exact up to the newest sample.
    auto& transform = *head.transform;
    std::copy (head.input.begin(), head.input.end(), transform.input());
    transform.forward();
    // Kept apart because the transform's own buffer is overwritten for each slot's inverse, while
    // this spectrum is needed for both slots and, at the end of the block, for the history.
    std::copy (transform.spectrum(), transform.spectrum() + 2 * head.stride, head.spectrum.begin());

    for (int slot = 0; slot < 2; ++slot)
    {
        if (slot != current && ! bothSlots)
            continue;

        const auto& response = *responses[(size_t) slot];
        const auto partitions = response.getPartitions (0);
        auto& accumulator = head.accumulator[(size_t) slot];

        // The older blocks' part is the same for every chunk of this block.
        if (! head.accumulated[(size_t) slot])
        {
            std::fill (accumulator.begin(), accumulator.end(), 0.0f);

            for (int j = 1; j < partitions; ++j)
            {
                // Partition 1 meets the newest completed block, partition 2 the one before, and so
                // on around the ring: with 8 entries, newest 2 and j = 5 the index is 6.
                const auto index = (head.newest - (j - 1) + head.count) % head.count;
                multiplyAdd (accumulator.data(), head.history.data() + (size_t) (index * 2 * head.stride), response.getSpectrum (0, j), head.stride);
            }

            head.accumulated[(size_t) slot] = true;
        }

        // The accumulator plus the newest block's part.
        std::copy (accumulator.begin(), accumulator.end(), transform.spectrum());
        // Works on a copy, so the sum over the older blocks survives for the next chunk of the
        // same block.
        multiplyAdd (transform.spectrum(), head.spectrum.data(), response.getSpectrum (0, 0), head.stride);
        transform.inverse();
        std::copy (transform.output() + size + position, transform.output() + size + position + numSamples,
                   head.result[(size_t) slot].begin());
    }

    head.fill += numSamples;

    if (head.fill == size)
    {
        head.newest = (head.newest + 1) % head.count;
        // The last chunk transformed the complete block, so its spectrum goes into the history
        // without another transform.
        std::copy (head.spectrum.begin(), head.spectrum.end(), head.history.begin() + head.newest * 2 * head.stride);
        std::copy (head.input.begin() + size, head.input.end(), head.input.begin());
        std::fill (head.input.begin() + size, head.input.end(), 0.0f);
        head.fill = 0;
        // The history has moved on by one block, so both slots must add up the older part again.
        head.accumulated = {};
    }
}

// Called at the first chunk after a block is complete. The order matters: open units must finish
// before forwardTransform moves `newest` and overwrites the oldest spectrum they may still read.
void PartitionedConvolver::finishWindow (Level& level) noexcept
{
    runUnits (level, (int) level.unitCostEnd.size());

    for (size_t slot = 0; slot < 2; ++slot)
    {
        std::swap (level.ready[slot], level.result[slot]);
        // Takes the flag of the work just finished, so it must be read before `working` is set
        // again below for the new block.
        level.readyValid[slot] = level.working[slot];
    }

    // The completed block starts its work with its forward transform.
    forwardTransform (level);
    std::copy (level.input.begin() + level.size, level.input.end(), level.input.begin());
    std::fill (level.input.begin() + level.size, level.input.end(), 0.0f);
    level.fill = 0;
    level.blockComplete = false;

    for (size_t slot = 0; slot < 2; ++slot)
    {
        level.working[slot] = slotWorks ((int) slot);
        std::fill (level.accumulator[slot].begin(), level.accumulator[slot].end(), 0.0f);
    }

    // Unit 0, the forward transform, was done above; runUnits has no code for it and only its cost
    // counts in the sharing.
    level.unitsDone = 1;
}

void PartitionedConvolver::forwardTransform (Level& level) noexcept
{
    auto& transform = *level.transform;
    std::copy (level.input.begin(), level.input.end(), transform.input());
    transform.forward();
    // Advancing first makes the new spectrum replace the oldest. The ring has as many entries as
    // the level has partitions, so none that is still needed is lost.
    level.newest = (level.newest + 1) % level.count;
    std::copy (transform.spectrum(), transform.spectrum() + 2 * level.stride, level.history.begin() + level.newest * 2 * level.stride);
}

void PartitionedConvolver::runUnits (Level& level, int upToUnit) noexcept
{
    const auto inverseUnit = level.count + 1;

    for (auto unit = level.unitsDone; unit < upToUnit; ++unit)
    {
        for (size_t slot = 0; slot < 2; ++slot)
        {
            if (! level.working[slot] || responses[slot] == nullptr)
                continue;

            const auto& response = *responses[slot];
            // Found from the address, so `level` must be an element of `levels`, not a copy.
            const auto levelIndex = (size_t) (&level - levels.data());

            if (unit >= 1 && unit < inverseUnit)
            {
                const auto j = unit - 1;

                // Partitions beyond a shorter response add nothing. The inverse unit still runs,
                // so the result is written even when the sum is all zero.
                if (j < response.getPartitions (levelIndex))
                {
                    // Unlike in the head, partition 0 meets `newest` itself: a later level starts
                    // its work after its completed block has entered the history.
                    const auto index = (level.newest - j + level.count) % level.count;
                    multiplyAdd (level.accumulator[slot].data(), level.history.data() + (size_t) (index * 2 * level.stride),
                                 response.getSpectrum (levelIndex, j), level.stride);
                }
            }
            else if (unit == inverseUnit)
            {
                auto& transform = *level.transform;
                std::copy (level.accumulator[slot].begin(), level.accumulator[slot].end(), transform.spectrum());
                transform.inverse();
                std::copy (transform.output() + level.size, transform.output() + 2 * level.size, level.result[slot].begin());
            }
        }
    }

    level.unitsDone = std::max (level.unitsDone, upToUnit);
}

void PartitionedConvolver::beginFadeIfArmed() noexcept
{
    const auto incoming = (size_t) (1 - current);

    // A block already running when the response arrived left it out, so a level needs the rest of
    // that block and one more. With size 256 and 100 samples already in, that is at least 156 +
    // 256 = 412 samples. Without later levels the fade starts at the next chunk.
    for (size_t l = 1; l < levels.size(); ++l)
        if (! levels[l].readyValid[incoming])
            return;

    // From here on `current` is the incoming response, although the outgoing one is still heard;
    // reset and getActiveResponseLength rely on that.
    current = (int) incoming;
    state = State::fading;
    fadePosition = 0;
}

} // namespace dravik
