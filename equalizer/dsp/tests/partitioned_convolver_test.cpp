#include "dsp/PartitionedConvolver.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>

using namespace dravik;

namespace
{

std::vector<float> randomSignal (std::mt19937& random, size_t length, float amplitude)
{
    std::uniform_real_distribution<float> uniform (-amplitude, amplitude);
    std::vector<float> signal (length);

    for (auto& sample : signal)
        sample = uniform (random);

    return signal;
}

// The plain sum, in double precision.
std::vector<double> directConvolution (const std::vector<float>& input, const std::vector<float>& taps)
{
    std::vector<double> output (input.size(), 0.0);

    for (size_t n = 0; n < input.size(); ++n)
        for (size_t k = 0; k < taps.size() && k <= n; ++k)
            output[n] += (double) taps[k] * input[n - k];

    return output;
}

std::unique_ptr<PartitionedResponse> makeResponse (const PartitionedConvolver& convolver, const std::vector<float>& taps)
{
    return std::make_unique<PartitionedResponse> (convolver.getLayout(), taps.data(), (int) taps.size());
}

// Runs the input through in pieces of random length (1 .. twice the prepared block).
std::vector<float> processInRandomPieces (PartitionedConvolver& convolver, std::vector<float> signal, int blockSize, std::mt19937& random)
{
    std::uniform_int_distribution<int> pieceLength (1, 2 * blockSize);

    for (size_t start = 0; start < signal.size();)
    {
        const auto length = std::min ((size_t) pieceLength (random), signal.size() - start);
        convolver.process (signal.data() + start, (int) length);
        start += length;
    }

    return signal;
}

double largestError (const std::vector<float>& output, const std::vector<double>& reference, size_t from = 0, size_t to = SIZE_MAX)
{
    auto worst = 0.0;

    for (size_t n = from; n < std::min (to, output.size()); ++n)
        worst = std::max (worst, std::abs ((double) output[n] - reference[n]));

    return worst;
}

} // namespace

// Every head and level stays contiguous, and each later level starts at least two of its
// partitions into the response: what lets its work finish before its output is due.
TEST (PartitionLayout, CoversTheResponseWithLevelsThatFinishInTime)
{
    for (const auto blockSize : { 1, 16, 33, 64, 100, 256, 480, 512, 1024, 2048, 4096, 8192 })
    {
        for (const auto& tails : std::vector<std::vector<int>> { {}, { 0 }, { 512 }, { 128, 512 }, { 256, 1024 } })
        {
            const auto layout = PartitionLayout::make (blockSize, 4096, tails);
            SCOPED_TRACE ("block " + std::to_string (blockSize) + ", " + std::to_string (layout.levels.size()) + " levels");
            ASSERT_FALSE (layout.levels.empty());

            const auto head = layout.levels.front();
            EXPECT_EQ (head.size, PartitionLayout::headSizeFor (blockSize));
            EXPECT_GE (head.size, blockSize);
            EXPECT_EQ (head.offset, 0);

            auto end = head.count * head.size;

            for (size_t i = 1; i < layout.levels.size(); ++i)
            {
                const auto& level = layout.levels[i];
                EXPECT_EQ (level.offset, end);
                EXPECT_GE (level.offset, 2 * level.size);
                EXPECT_EQ (level.size % head.size, 0);
                EXPECT_GT (level.count, 0);
                end = level.offset + level.count * level.size;
            }

            EXPECT_GE (end, 4096);
            EXPECT_LT (end - layout.levels.back().size, 4096) << "no partition wholly past the response";
        }
    }
}

// Against the plain sum for random responses, random inputs and random splits of the input into
// pieces, on the layouts the cost model picks and on forced ones, with both multiply-add kernels.
// Single-precision transforms against double precision: within 16 float epsilons of the output's peak.
TEST (PartitionedConvolver, MatchesDirectConvolutionForRandomTapsAndBlockSplits)
{
    struct Case
    {
        int blockSize;
        std::vector<int> tails;
        int taps;
    };

    const std::vector<Case> cases {
        { 64, {}, 4096 },         { 64, { 0 }, 4096 },   { 64, { 128, 512 }, 4096 }, { 64, { 256, 1024 }, 3000 },
        { 100, {}, 4096 },        { 256, { 512 }, 4096 }, { 512, {}, 1000 },         { 2048, {}, 4096 },
        { 16, { 64, 256 }, 700 }, { 64, {}, 1 },
    };

    std::mt19937 random (20261217);

    for (const auto portable : { false, true })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE ("block " + std::to_string (c.blockSize) + ", taps " + std::to_string (c.taps) + (portable ? ", portable" : ""));
            PartitionedConvolver convolver;
            convolver.prepare (48000.0, c.blockSize, 4096, c.tails);
            convolver.usePortableKernel (portable);

            const auto taps = randomSignal (random, (size_t) c.taps, 0.05f);
            auto response = makeResponse (convolver, taps);
            ASSERT_TRUE (convolver.install (response));
            EXPECT_EQ (convolver.getActiveResponseLength(), c.taps) << "before any sample, at once";

            const auto input = randomSignal (random, 12000, 1.0f);
            const auto output = processInRandomPieces (convolver, input, c.blockSize, random);
            const auto reference = directConvolution (input, taps);

            auto peak = 0.0;
            for (const auto value : reference)
                peak = std::max (peak, std::abs (value));

            EXPECT_LT (largestError (output, reference), 16 * FLT_EPSILON * peak);
        }
    }
}

TEST (PartitionedConvolver, ImpulseBringsBackTheTapsWithoutDelay)
{
    for (const auto blockSize : { 64, 256, 2048 })
    {
        PartitionedConvolver convolver;
        convolver.prepare (48000.0, blockSize, 4096);
        std::mt19937 random (5);
        const auto taps = randomSignal (random, 4096, 0.5f);
        auto response = makeResponse (convolver, taps);
        ASSERT_TRUE (convolver.install (response));

        std::vector<float> signal (4096 + (size_t) blockSize, 0.0f);
        signal[0] = 1.0f;

        for (size_t start = 0; start < signal.size(); start += (size_t) blockSize)
            convolver.process (signal.data() + start, blockSize);

        for (size_t n = 0; n < taps.size(); ++n)
            ASSERT_NEAR (signal[n], taps[n], 1e-6f) << "block " << blockSize << ", tap " << n;

        for (size_t n = taps.size(); n < signal.size(); ++n)
            ASSERT_NEAR (signal[n], 0.0f, 1e-6f) << "block " << blockSize << ", sample " << n;
    }
}

// A response that arrives while audio runs is heard only once every level holds its share, then
// through a linear crossfade: the output is the old response's, then the mix of both complete
// responses, then the new one's; the old response comes back to be freed elsewhere.
TEST (PartitionedConvolver, NewResponseCrossfadesBetweenTwoCompleteResponses)
{
    constexpr int blockSize = 64;
    constexpr double rate = 48000.0;
    std::mt19937 random (11);

    PartitionedConvolver convolver;
    convolver.prepare (rate, blockSize, 4096);
    ASSERT_GT (convolver.getLayout().levels.size(), 1u) << "the case needs later levels";

    const auto first = randomSignal (random, 4096, 0.05f);
    const auto second = randomSignal (random, 4096, 0.05f);
    auto response = makeResponse (convolver, first);
    ASSERT_TRUE (convolver.install (response));
    ASSERT_EQ (convolver.popRetired()->getLength(), 1) << "the unit response of prepare";

    const auto input = randomSignal (random, 24000, 1.0f);
    auto output = input;
    constexpr size_t switchAt = 8000 + 37; // not on a block boundary

    std::uniform_int_distribution<int> pieceLength (1, 2 * blockSize);
    int arrived = -1;
    size_t fadeEnded = 0;

    for (size_t start = 0; start < output.size();)
    {
        if (start >= switchAt && arrived < 0)
        {
            response = makeResponse (convolver, second);
            ASSERT_TRUE (convolver.install (response));
            EXPECT_EQ (convolver.getActiveResponseLength(), 4096);
            arrived = (int) start;
        }

        const auto length = std::min ((size_t) pieceLength (random), output.size() - start);
        convolver.process (output.data() + start, (int) length);
        start += length;

        if (arrived >= 0 && fadeEnded == 0 && convolver.canInstall())
            fadeEnded = start;
    }

    ASSERT_GT (fadeEnded, 0u);
    const auto oldResponse = directConvolution (input, first);
    const auto newResponse = directConvolution (input, second);
    const auto fadeLength = (int) std::lround (rate * PartitionedConvolver::crossfadeSeconds);
    constexpr double tolerance = 2e-5;

    // The fade starts at a piece's start, once the longest level has delivered a window with the
    // new response: within a few of its partitions.
    auto bestStart = -1;
    auto bestError = 1.0;

    for (auto fadeStart = arrived; fadeStart < arrived + 4 * 1024; ++fadeStart)
    {
        auto worst = 0.0;

        for (size_t n = (size_t) arrived; n < output.size() && worst < tolerance; ++n)
        {
            const auto gain = std::clamp ((double) ((int) n - fadeStart + 1) / fadeLength, 0.0, 1.0);
            const auto expected = oldResponse[n] + gain * (newResponse[n] - oldResponse[n]);
            worst = std::max (worst, std::abs ((double) output[n] - expected));
        }

        if (worst < bestError)
        {
            bestError = worst;
            bestStart = fadeStart;
        }
    }

    EXPECT_LT (largestError (output, oldResponse, 0, (size_t) arrived), tolerance) << "before the new response arrived";
    EXPECT_LT (bestError, tolerance) << "a linear crossfade between the two whole responses, from sample " << bestStart;
    EXPECT_LT (largestError (output, newResponse, fadeEnded), tolerance) << "after the crossfade";

    const auto retired = convolver.popRetired();
    ASSERT_NE (retired, nullptr);
    EXPECT_EQ (retired->getLength(), 4096);
    EXPECT_EQ (convolver.popRetired(), nullptr);
}

// A reset forgets the history, so a response waiting for its levels takes over at once, and one
// installed before the next sample too: the output is the new response's from silence.
TEST (PartitionedConvolver, ResetEndsATransitionOnTheNewestResponse)
{
    constexpr int blockSize = 128;
    std::mt19937 random (3);
    PartitionedConvolver convolver;
    convolver.prepare (44100.0, blockSize, 4096);

    const auto first = randomSignal (random, 4096, 0.05f);
    const auto second = randomSignal (random, 2000, 0.05f);
    auto response = makeResponse (convolver, first);
    ASSERT_TRUE (convolver.install (response));

    auto noise = randomSignal (random, 3000, 1.0f);
    convolver.process (noise.data(), (int) noise.size());

    response = makeResponse (convolver, second);
    ASSERT_TRUE (convolver.install (response));
    EXPECT_TRUE (convolver.isArming());
    EXPECT_FALSE (convolver.canInstall());

    convolver.reset();
    EXPECT_FALSE (convolver.isArming());
    EXPECT_EQ (convolver.getActiveResponseLength(), 2000);

    const auto input = randomSignal (random, 6000, 1.0f);
    const auto output = processInRandomPieces (convolver, input, blockSize, random);
    EXPECT_LT (largestError (output, directConvolution (input, second)), 2e-5);

    // The unit response of prepare and the first one were given back.
    EXPECT_NE (convolver.popRetired(), nullptr);
    EXPECT_NE (convolver.popRetired(), nullptr);
    EXPECT_EQ (convolver.popRetired(), nullptr);
}
