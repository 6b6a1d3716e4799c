// The loopback capture source: the whole road through a real section with simulated clocks
// (ramp continuity, a day of drift), and the counts against a scripted provider.

#include "CaptureSim.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

using namespace dravik::test;
using dravik::platform::LoopbackCaptureSource;
using dravik::platform::ResamplerState;

constexpr double lsb = 1.0 / 8388608.0;

// --- Ramp continuity -------------------------------------------------------------------------

// A sawtooth that rises 256 LSB per frame: its slope after resampling is the step in force,
// so a lost, repeated or stale frame shows as one wrong difference.
constexpr std::int32_t rampSlope = 256;
std::int32_t rampAt (std::uint64_t i)
{
    return static_cast<std::int32_t> ((i * rampSlope) % 16777216) - 8388608;
}

struct RampCase
{
    double from, to;
    int block;
};

class RampContinuity : public testing::TestWithParam<RampCase>
{
};

// The source used to rewind by a formula instead of by what the interpolator used (about 0.6
// frames lost per block at 44.1 to 48 kHz), and sized its request with one step but
// interpolated with another: both show here as a wrong difference once per block.
TEST_P (RampContinuity, NoFrameIsLostRepeatedOrStaleOncePrimed)
{
    const auto c = GetParam();
    CaptureSim sim (c.from, c.to, c.block, 0.0);
    ASSERT_TRUE (sim.started);
    const double base = c.from / c.to;
    // The drift clamp, plus float rounding of the interpolation near full scale (a few LSB of
    // the 256 per frame); a lost or repeated frame is a whole frame off, a 0.6-frame slip 0.6.
    const double tolerance = base * 0.0011 + 0.04;

    std::vector<double> out;
    out.reserve (static_cast<std::size_t> (c.to * 12));
    sim.run (10.0, [] (std::uint64_t i, std::uint32_t) { return rampAt (i); },
             [&] (const juce::AudioBuffer<float>& b)
             {
                 for (int i = 0; i < b.getNumSamples(); ++i)
                     out.push_back (b.getSample (0, i));
             });

    // Primed: from the first real sample, past the resume fade and the interpolator's start.
    std::size_t first = 0;
    while (first < out.size() && out[first] == 0.0)
        ++first;
    ASSERT_LT (first, out.size() / 2) << "never primed";
    const auto underrunsPrimed = sim.reader.getUnderrunFrames();
    std::size_t checked = 0, wrapsSkipped = 0;
    for (std::size_t j = first + 512; j < out.size(); ++j)
    {
        const double d = (out[j] - out[j - 1]) / (rampSlope * lsb);
        // Around a wrap of the sawtooth the interpolator mixes both sides: not a fault.
        bool nearWrap = false;
        for (std::size_t k = j > 4 ? j - 4 : 0; k <= std::min (j + 4, out.size() - 1) && ! nearWrap; ++k)
            nearWrap = k > 0 && out[k] < out[k - 1];
        if (nearWrap)
        {
            ++wrapsSkipped;
            continue;
        }
        ASSERT_NEAR (d, base, tolerance) << "output sample " << j << " (block " << j / c.block << ", first real sample " << first
                                         << ") values " << out[j - 2] / lsb << " " << out[j - 1] / lsb << " " << out[j] / lsb << " "
                                         << out[j + 1] / lsb;
        ++checked;
    }
    EXPECT_GT (checked, out.size() * 9 / 10 - first);
    EXPECT_EQ (sim.reader.getUnderrunFrames(), underrunsPrimed);
    EXPECT_EQ (sim.source.getTotalSkippedFrames(), 0u);
    if (c.from == c.to)
    {
        EXPECT_EQ (sim.source.getCorrectionFrames(), 0u) << "pass-through stays bit for bit with equal clocks";
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, RampContinuity,
                          testing::Values (RampCase { 44100, 48000, 480 }, RampCase { 44100, 48000, 1024 },
                                           RampCase { 48000, 44100, 480 }, RampCase { 48000, 44100, 1024 },
                                           RampCase { 48000, 48000, 480 }, RampCase { 48000, 48000, 1024 }),
                          [] (const auto& p)
                          {
                              return std::to_string (static_cast<int> (p.param.from)) + "to"
                                   + std::to_string (static_cast<int> (p.param.to)) + "Block"
                                   + std::to_string (p.param.block);
                          });

// --- Drift over a simulated day ----------------------------------------------------------------

struct DriftCase
{
    double from, to, ppm;
};

class DriftDay : public testing::TestWithParam<DriftCase>
{
};

// Pass-through used to have no drift correction at all: at 50 ppm the fill ran off until a
// 50 ms jump every 17 minutes, or underran for good. Both paths now hold the fill for a day.
TEST_P (DriftDay, NoSkipsOrUnderrunsAndTheFillStaysInItsBand)
{
    const auto c = GetParam();
    const double hours = std::getenv ("CAPTURE_DRIFT_HOURS") != nullptr ? std::atof (std::getenv ("CAPTURE_DRIFT_HOURS")) : 2.0;
    CaptureSim sim (c.from, c.to, 1024, c.ppm, 1);
    ASSERT_TRUE (sim.started);
    const auto silence = [] (std::uint64_t, std::uint32_t) { return 0; };
    sim.run (2.0, silence, [] (const auto&) {}); // priming
    const auto underruns = sim.reader.getUnderrunFrames();
    const auto target = sim.prefill;
    int worstAbove = 0, worstBelow = 0;
    sim.run (hours * 3600.0, silence,
             [&] (const auto&)
             {
                 const int error = sim.fillBeforeBlock - target;
                 worstAbove = std::max (worstAbove, error);
                 worstBelow = std::max (worstBelow, -error);
             });
    const auto dropped = sim.section.u32 (inDropped);
    std::printf ("%.0f -> %.0f Hz at %+.0f ppm over %.1f h: worst fill error +%d/-%d frames (target %d, blocks of 1024), %llu corrected frames\n",
                 c.from, c.to, c.ppm, hours, worstAbove, worstBelow, target, static_cast<unsigned long long> (sim.source.getCorrectionFrames()));
    EXPECT_EQ (sim.reader.getUnderrunFrames(), underruns) << "underruns after priming";
    EXPECT_EQ (sim.source.getTotalSkippedFrames(), 0u);
    EXPECT_EQ (dropped, 0u);
    // Never near an underrun (a block must be there) nor near a skip (twice the target).
    EXPECT_LT (worstBelow, target - 1024 - 64) << "the fill left its band";
    EXPECT_LT (worstAbove, target - 64) << "the fill left its band";
}

INSTANTIATE_TEST_SUITE_P (Clocks, DriftDay,
                          testing::Values (DriftCase { 48000, 48000, 100 }, DriftCase { 48000, 48000, -100 },
                                           DriftCase { 48000, 48000, 500 }, DriftCase { 48000, 48000, -500 },
                                           DriftCase { 44100, 48000, 100 }, DriftCase { 44100, 48000, -100 },
                                           DriftCase { 44100, 48000, 500 }, DriftCase { 44100, 48000, -500 }),
                          [] (const auto& p)
                          {
                              const auto ppm = static_cast<int> (p.param.ppm);
                              return std::to_string (static_cast<int> (p.param.from)) + "to"
                                   + std::to_string (static_cast<int> (p.param.to)) + (ppm < 0 ? "Minus" : "Plus")
                                   + std::to_string (std::abs (ppm)) + "ppm";
                          });

// --- The counts against a scripted provider --------------------------------------------------

class ScriptedProvider : public dravik::platform::AudioFrameProvider
{
public:
    double getSampleRate() const override { return rate; }
    int getNumChannels() const override { return 2; }
    void read (float* destination, int frames) override
    {
        lastRequest = frames;
        const int real = std::min (frames, deliverable);
        for (int f = 0; f < frames; ++f)
            for (int k = 0; k < 2; ++k)
                destination[2 * f + k] = f < real ? static_cast<float> (next + static_cast<std::uint64_t> (f)) : -1.0f;
        next += static_cast<std::uint64_t> (real);
        delivered = real;
    }
    void rewind (int frames) override
    {
        rewound += frames;
        next -= static_cast<std::uint64_t> (frames);
    }
    void skip (int frames) override { skipped += frames; }
    void requestFadeIn() override { ++fadeRequests; }
    int getAvailableFrames() const override { return available; }
    int getCapacityFrames() const override { return capacity; }
    int getPreferredFill() const override { return preferred; }
    int getLastDeliveredFrames() const override { return delivered; }

    double rate = 48000;
    int available = 2400, capacity = 9600, preferred = 2400, deliverable = 1 << 30;
    int lastRequest = 0, delivered = 0, rewound = 0, skipped = 0, fadeRequests = 0;
    std::uint64_t next = 0;
};

struct SourceFixture : testing::Test
{
    void start (double providerRate, double target, int maxBlock)
    {
        provider.rate = providerRate;
        juce::String error;
        ASSERT_TRUE (source.start ("Local\\Fenwar1", target, maxBlock, error)) << error;
    }
    bool fill (int n)
    {
        block.setSize (2, n, false, false, true);
        block.clear();
        return source.fillBlock (block);
    }
    ScriptedProvider provider;
    LoopbackCaptureSource source { &provider };
    juce::AudioBuffer<float> block;
};

TEST_F (SourceFixture, PassThroughReadsExactlyTheBlockAndHandsNothingBack)
{
    start (48000, 48000, 512);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE (fill (512));
    EXPECT_EQ (provider.lastRequest, 512);
    EXPECT_EQ (provider.rewound, 0);
    EXPECT_EQ (source.getCurrentRatio(), 1.0);
    const auto counters = source.takeCounters();
    EXPECT_EQ (counters.framesRead, 5u * 512u);
    EXPECT_EQ (counters.framesConsumed, 5u * 512u);
    EXPECT_EQ (block.getSample (1, 511), static_cast<float> (4 * 512 + 511)) << "bit for bit";
}

// The source handed back need - ceil(n x step) whatever the interpolator had taken; now exactly
// what the interpolator used is consumed, block after block.
TEST_F (SourceFixture, ResamplingConsumesExactlyWhatTheInterpolatorUsed)
{
    start (44100, 48000, 512);
    std::uint64_t consumedTotal = 0;
    for (int i = 0; i < 100; ++i)
    {
        ASSERT_TRUE (fill (512));
        EXPECT_EQ (provider.lastRequest, static_cast<int> (std::ceil (512 * 0.91875)) + 8) << "drift 0 at the target";
        const auto counters = source.takeCounters();
        consumedTotal += counters.framesConsumed;
        EXPECT_EQ (counters.framesRead - counters.framesConsumed, counters.framesRewound);
    }
    // The interpolator's own count over 100 blocks: 100 x 512 x 0.91875 = 47040 frames, give or
    // take the one it holds back.
    EXPECT_NEAR (static_cast<double> (consumedTotal), 47040.0, 1.0);
    EXPECT_EQ (provider.next, consumedTotal) << "the provider's cursor sits exactly after what was used";
}

// After a short read the source rewound need - consumed anyway, replaying audio already played.
TEST_F (SourceFixture, ShortReadNeverHandsBackInventedFrames)
{
    start (44100, 48000, 512);
    provider.deliverable = 300; // fewer real frames than the interpolator takes
    ASSERT_TRUE (fill (512));
    EXPECT_EQ (provider.rewound, 0);
    EXPECT_EQ (provider.next, 300u);
    provider.deliverable = 0; // the reader holding silence before its prefill
    ASSERT_TRUE (fill (512));
    EXPECT_EQ (provider.rewound, 0);
    (void) source.takeCounters();
    provider.deliverable = 475; // a few real frames beyond the ~471 used (of 479 asked): only those go back
    ASSERT_TRUE (fill (512));
    const auto c = source.takeCounters();
    EXPECT_EQ (c.framesRead, 479u);
    EXPECT_GT (provider.rewound, 0);
    EXPECT_EQ (provider.rewound, 475 - static_cast<int> (c.framesConsumed));
}

TEST_F (SourceFixture, FillAboveTwiceTheTargetIsSkippedDownAndFadedIn)
{
    start (48000, 48000, 512);
    provider.available = 4800;
    ASSERT_TRUE (fill (512));
    EXPECT_EQ (provider.skipped, 0) << "exactly twice the target is kept";
    const int fadesBefore = provider.fadeRequests;
    provider.available = 4801;
    ASSERT_TRUE (fill (512));
    EXPECT_EQ (provider.skipped, 2401);
    EXPECT_EQ (source.getTotalSkippedFrames(), 2401u);
    EXPECT_EQ (provider.fadeRequests, fadesBefore + 1) << "a skip is never a hard cut";
    const auto c = source.takeCounters();
    EXPECT_EQ (c.overflowEvents, 1);
    EXPECT_EQ (c.framesSkipped, 2401u);
    EXPECT_EQ (c.maxFill, 4801);
}

TEST_F (SourceFixture, DriftFollowsTheFillAndIsClamped)
{
    struct Case
    {
        int available, target;
        double drift;
    };
    const Case cases[] = { { 2496, 2400, 0.001 }, { 2304, 2400, -0.001 }, { 2448, 2400, 0.0005 }, { 100000, 2400, 0.001 }, { 5, 0, 0.0 } };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (ResamplerState::computeDrift (c.available, c.target, 48000), c.drift) << c.available;

    // A preferred fill of 0 means half the capacity: 4896 frames of 9600 is 96 above it.
    start (44100, 48000, 512);
    provider.preferred = 0;
    provider.available = 4896;
    ASSERT_TRUE (fill (512));
    EXPECT_DOUBLE_EQ (source.getCurrentRatio(), 44100.0 / 48000.0 * 1.001);
    EXPECT_EQ (provider.lastRequest, static_cast<int> (std::ceil (512 * 44100.0 / 48000.0 * 1.001)) + 8)
        << "the request is sized with the step the interpolators then use";
}

TEST_F (SourceFixture, BlocksTheSourceCannotTakeAreLeftUntouched)
{
    LoopbackCaptureSource idle (&provider);
    block.setSize (2, 64);
    block.clear();
    block.setSample (0, 0, 0.5f);
    EXPECT_FALSE (idle.fillBlock (block)) << "before start";
    start (48000, 48000, 512);
    block.setSize (2, 513, false, false, true);
    block.setSample (0, 0, 0.5f);
    EXPECT_FALSE (source.fillBlock (block));
    EXPECT_EQ (block.getSample (0, 0), 0.5f);
    source.stop();
    EXPECT_FALSE (fill (64));
    EXPECT_FALSE (source.isRunning());
}

TEST_F (SourceFixture, StartRefusesBadRatesAndFormats)
{
    juce::String error;
    EXPECT_FALSE (source.start ("x", 0, 512, error));
    EXPECT_EQ (error, juce::String::fromUTF8 ("采样率或块长不合法，无法开启 loopback。"));
    provider.rate = 0;
    EXPECT_FALSE (source.start ("x", 48000, 512, error));
    EXPECT_EQ (error, juce::String::fromUTF8 ("loopback 已开启但拿不到设备格式。"));
}

TEST_F (SourceFixture, NeedsRestartWhenRateNameOrSectionRateDiffer)
{
    start (44100, 48000, 512);
    EXPECT_FALSE (source.needsRestart (48000, "Local\\Fenwar1", 44100));
    EXPECT_FALSE (source.needsRestart (48000, "Local\\Fenwar1", 0));
    EXPECT_TRUE (source.needsRestart (48000.0001, "Local\\Fenwar1", 44100));
    EXPECT_TRUE (source.needsRestart (48000, "Local\\Fenwar2", 44100));
    EXPECT_TRUE (source.needsRestart (48000, "Local\\Fenwar1", 48000));
    source.stop();
    EXPECT_TRUE (source.needsRestart (48000, "Local\\Fenwar1", 44100));
}

// The dump's environment variable used to be read, allocating, on the audio thread; it is read
// and the file made when the source starts. Stopped, the file holds every frame consumed.
TEST_F (SourceFixture, DumpIsSwitchedAtStartIntoTheTemporaryFolder)
{
    juce::TemporaryFile temporary;
    ASSERT_TRUE (temporary.getFile().createDirectory());
    ::setenv ("TMPDIR", temporary.getFile().getFullPathName().toRawUTF8(), 1);
    ::setenv ("DRAVIK_DUMP_WAV", "1", 1);
    start (44100, 48000, 512);
    ::unsetenv ("DRAVIK_DUMP_WAV");
    ::unsetenv ("TMPDIR");
    const auto dump = temporary.getFile().getChildFile ("Dravik").getChildFile ("ingest.wav");
    EXPECT_TRUE (dump.existsAsFile()) << dump.getFullPathName();
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE (fill (512));
    const auto consumed = source.takeCounters().framesConsumed;
    source.stop();
    EXPECT_EQ (source.getDumpDroppedFrames(), 0u);

    juce::WavAudioFormat format;
    auto reader = std::unique_ptr<juce::AudioFormatReader> (format.createReaderFor (dump.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->sampleRate, 44100.0);
    EXPECT_EQ (reader->numChannels, 2u);
    EXPECT_EQ (reader->bitsPerSample, 32u);
    EXPECT_EQ (static_cast<std::uint64_t> (reader->lengthInSamples), consumed);
    reader.reset();
    (void) temporary.getFile().deleteRecursively();
}

} // namespace
