/*
 * Runs the bank in memory, giving it settings, preparing it and passing signals through it, then
 * compares the samples or the designed sections with theory, with sox or with a second run.
 * Settings given before prepare apply from the first sample, while a later change starts a glide,
 * so the order of those two calls decides what a test sees. Steady settings are compared to the
 * last bit, glides and outside references within a tolerance. The glide tests share one bank and a
 * running sample count, so they can only move forward in time.
 */
#include "tests/PeerCheck.h"
#include "tests/SignalTestHelpers.h"
#include "dsp/EqFilterBank.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace dravik;
using dravik::test::magnitudeDbAt;

namespace
{

// Bands with only band 1 active; the other nine are bypassed.
BandArray singleBand (FilterType type, float freq, float gain, float q)
{
    BandArray bands;

    for (auto& band : bands)
        band.bypass = true;

    // Index 0 is the band that getCoefficients (side, 0) reads back in the tests below, so the
    // active band must stay there.
    bands[0] = BandSettings { static_cast<int32_t> (type), freq, gain, q, false };
    return bands;
}

// Feeds a mono signal to the bank block by block, calling beforeBlock with each block's start.
void processInBlocks (EqFilterBank& bank, std::vector<float>& signal, const std::function<int (size_t)>& nextBlockSize,
                      const std::function<void (size_t)>& beforeBlock = {})
{
    for (size_t start = 0; start < signal.size();)
    {
        // The last block is cut to what is left, so a callback may return far more than the signal
        // holds. It must return at least 1: with 0, start would never advance and the loop would
        // not end.
        const auto length = (int) std::min ((size_t) nextBlockSize (start), signal.size() - start);

        // An empty std::function throws when called, hence the test. The call comes before the
        // block is filtered, so settings changed in it already count for the sample at start.
        if (beforeBlock)
            beforeBlock (start);

        float* channels[] = { signal.data() + start };
        // The buffer refers to the signal's own memory and copies nothing, so process overwrites
        // the signal in place.
        juce::AudioBuffer<float> block (channels, 1, length);
        bank.process (block, length);
        start += (size_t) length;
    }
}

// Each call uses a new bank, so the filter states start at zero and no run affects another. The
// bands are set before prepare, which avoids a glide at the start. The signal is taken by value,
// so the caller keeps the input to compare with.
std::vector<float> renderThroughBank (const BandArray& bands, double sampleRate, std::vector<float> signal)
{
    EqFilterBank bank;
    bank.setBands (Side::left, bands);
    bank.prepare (sampleRate, 1);
    processInBlocks (bank, signal, [] (size_t) { return 512; });
    return signal;
}

void processSilence (EqFilterBank& bank, int numSamples, int numChannels = 1)
{
    // JUCE does not zero a newly allocated buffer, so without the clear arbitrary memory would be
    // filtered. Silence moves the bank's clock, and with it any glide, without exciting the
    // filters.
    juce::AudioBuffer<float> buffer (numChannels, numSamples);
    buffer.clear();
    bank.process (buffer, numSamples);
}

// Exact comparison is meant: the same design from the same numbers gives the same bits, so a
// target that is only nearly reached counts as different.
bool sameSection (const BiquadCoefficients& a, const BiquadCoefficients& b)
{
    return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2;
}

// One point on a response curve. Tolerances are tight where the gain is exact, such as 0.01 dB at
// a peak's centre, and wider where the curve only approaches its limit, such as 0.1 dB at 20 Hz
// for a peak at 1 kHz.
struct Probe
{
    double hz, expectedDb, toleranceDb;
};

// The table below fills these fields by position, so their order is part of its meaning.
struct FilterCase
{
    const char* name;
    FilterType type;
    float freq, gain, q;
    std::vector<Probe> probes;
};

// About -3.01 dB. It must stay above the table that uses it, since globals in one source file are
// initialised from top to bottom.
const double minus3dB = 20.0 * std::log10 (0.7071); // a second-order pass filter's gain at its cutoff is Q

// The physical truths of each type: a peak reaches its full gain at the centre and 0 dB far away,
// a shelf half its gain at the corner, a pass filter Q (-3 dB at Q 0.7071) at the cutoff.
const std::vector<FilterCase> filterCases {
    { "peak boost", FilterType::peak, 1000, 12, 1, { { 1000, 12, 0.01 }, { 20, 0, 0.1 } } },
    { "peak cut", FilterType::peak, 3000, -9, 4, { { 3000, -9, 0.01 }, { 100, 0, 0.1 }, { 15000, 0, 0.1 } } },
    { "low shelf", FilterType::lowShelf, 200, 10, 0.7071f, { { 200, 5, 0.01 }, { 20, 10, 0.1 }, { 10000, 0, 0.1 } } },
    { "high shelf", FilterType::highShelf, 5000, -8, 0.7071f, { { 5000, -4, 0.01 }, { 50, 0, 0.1 } } },
    { "low pass", FilterType::lowPass, 1000, 0, 0.7071f, { { 1000, minus3dB, 0.01 }, { 100, 0, 0.01 } } },
    { "high pass", FilterType::highPass, 1000, 0, 0.7071f, { { 1000, minus3dB, 0.01 }, { 10000, 0, 0.01 } } },
};

// The lowest rate has its Nyquist frequency at 22050 Hz, above the highest probe of 15000 Hz, so
// each probe can be measured at each rate.
const double sampleRates[] = { 44100.0, 48000.0, 96000.0, 192000.0 };

// The test signal is built from these same frequencies, so there is energy at each point where
// input and output levels are compared.
std::vector<double> probeFrequencies (const FilterCase& c)
{
    std::vector<double> frequencies;
    for (const auto& probe : c.probes)
        frequencies.push_back (probe.hz);
    return frequencies;
}

// sox's cookbook effects with the width given as Q ("q" suffix), the same alpha = sin(w0)/(2Q)
// as the design for all five types; "-2" selects the two-pole pass filters.
juce::StringArray soxEffect (const FilterCase& c)
{
    const auto f = juce::String (c.freq);
    const auto gain = juce::String (c.gain);
    const auto width = juce::String (c.q) + "q";

    // The argument order differs by effect: equalizer takes frequency, width, gain; bass and
    // treble take the gain first; the pass filters take no gain.
    switch (c.type)
    {
        case FilterType::peak:      return { "equalizer", f, width, gain };
        case FilterType::lowShelf:  return { "bass", gain, f, width };
        case FilterType::highShelf: return { "treble", gain, f, width };
        case FilterType::lowPass:   return { "lowpass", "-2", f, width };
        case FilterType::highPass:  return { "highpass", "-2", f, width };
    }

    return {};
}

} // namespace

TEST (FilterBank, EachTypeMeetsItsPhysicalTruthsAtEveryRate)
{
    for (const auto& c : filterCases)
    {
        for (auto fs : sampleRates)
        {
            const auto bands = singleBand (c.type, c.freq, c.gain, c.q);
            const auto input = test::multiTone (probeFrequencies (c), fs, 1.0, 0.05f);
            const auto output = renderThroughBank (bands, fs, input);
            const auto section = designBiquad ((int) c.type, c.freq, c.gain, c.q, fs);

            for (const auto& probe : c.probes)
            {
                SCOPED_TRACE (testing::Message() << c.name << " at " << fs << " Hz, probe " << probe.hz << " Hz");
                const auto measured = magnitudeDbAt (input, output, probe.hz, fs);
                EXPECT_NEAR (measured, probe.expectedDb, probe.toleranceDb);
                EXPECT_NEAR (getMagnitudeDb (section, probe.hz, fs), probe.expectedDb, probe.toleranceDb);
                // The two checks above hold the filtered signal and the design formula to theory
                // separately. This one compares them with each other more tightly, so a filter
                // that strays from its own section shows up even inside the wider tolerances.
                EXPECT_NEAR (measured, getMagnitudeDb (section, probe.hz, fs), 0.005);
            }
        }
    }
}

// The same signal through sox's implementation of the same cookbook filters, sample by sample.
TEST (FilterBank, MatchesSoxSampleBySample)
{
    if (! test::runTool ({ "sox", "--version" }))
        MORNELL_SKIP_WITHOUT_PEER ("sox is not available");

    for (const auto& c : filterCases)
    {
        for (auto fs : sampleRates)
        {
            SCOPED_TRACE (testing::Message() << c.name << " at " << fs << " Hz");

            // Noise first (every frequency, and the start-up transient), then the probe tones.
            auto input = test::whiteNoise ((size_t) (fs / 4), 0.1f);
            const auto tones = test::multiTone (probeFrequencies (c), fs, 1.0, 0.05f);
            input.insert (input.end(), tones.begin(), tones.end());

            juce::TemporaryFile inFile (".wav"), outFile (".wav");
            ASSERT_TRUE (test::writeFloatWav (inFile.getFile(), input, fs));

            // -D turns dither off, which would otherwise add noise, and the 32-bit float output
            // avoids rounding to a coarser format. Format options apply to the file name that
            // follows them, so they must stand between the two names.
            juce::StringArray command { "sox", "-D", "-V1", inFile.getFile().getFullPathName(), "-e", "floating-point", "-b", "32",
                                        outFile.getFile().getFullPathName() };
            // sox reads effects after the output file name, so this has to be appended last.
            command.addArray (soxEffect (c));
            ASSERT_TRUE (test::runTool (command).has_value()) << command.joinIntoString (" ");

            const auto soxOutput = test::readWav (outFile.getFile());
            ASSERT_TRUE (soxOutput.has_value());
            // The loop below indexes sox's output by our length without a bounds check, so a
            // mismatch must end the test here.
            ASSERT_EQ (soxOutput->size(), input.size());

            const auto ours = renderThroughBank (singleBand (c.type, c.freq, c.gain, c.q), fs, input);
            double worst = 0.0;
            for (size_t n = 0; n < ours.size(); ++n)
                worst = std::max (worst, (double) std::abs (ours[n] - (*soxOutput)[n]));

            EXPECT_LT (worst, 2e-6);

            std::cout << c.name << " " << c.freq << " Hz " << c.gain << " dB Q " << c.q << " @" << fs << ": max |ours - sox| "
                      << worst;

            for (const auto& probe : c.probes)
            {
                const auto oursDb = magnitudeDbAt (input, ours, probe.hz, fs);
                const auto soxDb = magnitudeDbAt (input, *soxOutput, probe.hz, fs);
                EXPECT_NEAR (oursDb, soxDb, 0.001) << probe.hz << " Hz";
                std::cout << juce::String::formatted ("; %g Hz ours %.4f sox %.4f dB", probe.hz, oursDb, soxDb);
            }

            std::cout << "\n";
        }
    }
}

TEST (FilterBank, OutputDoesNotDependOnBlockCutting)
{
    constexpr double fs = 48000.0;
    constexpr size_t changeAt = 12000;
    const auto input = test::whiteNoise (36000, 0.2f, 99);

    BandArray before;
    before[0].gain = 6.0f;
    before[4] = BandSettings { (int) FilterType::peak, 700.0f, -8.0f, 3.0f, false };

    // The change covers each kind of transition at once: band 4 glides in frequency, gain and Q,
    // band 2 switches type and band 7 goes into bypass, while band 0 keeps its 6 dB.
    auto after = before;
    after[4].freq = 2500.0f;
    after[4].gain = 9.0f;
    after[4].q = 0.6f;
    after[2].type = (int) FilterType::lowPass;
    after[7].bypass = true;

    const auto render = [&] (const std::function<int (size_t)>& blockSizes)
    {
        EqFilterBank bank;
        bank.setBands (Side::left, before);
        bank.prepare (fs, 1);
        auto signal = input;
        // As the processor does: the current settings before every block.
        processInBlocks (bank, signal, blockSizes, [&] (size_t start) { bank.setBands (Side::left, start < changeAt ? before : after); });
        return signal;
    };

    // Two blocks in all: 12000 samples up to the change, then a request for 1048576 that is cut to
    // the remaining 24000.
    const auto whole = render ([] (size_t start) { return start < changeAt ? (int) changeAt : 1 << 20; });

    juce::Random random (7);
    const auto cut = render ([&] (size_t start)
                             {
                                 const auto size = 1 + random.nextInt (700);
                                 // A block may not cross the change, or the glide would start at
                                 // another sample than in the whole render. For example, at start
                                 // 11800 a size of 500 becomes 200, ending exactly at 12000.
                                 return start < changeAt ? (int) std::min ((size_t) size, changeAt - start) : size;
                             });

    double worstWhileSteady = 0.0, worstWhileGliding = 0.0;
    for (size_t n = 0; n < input.size(); ++n)
    {
        auto& worst = n < changeAt ? worstWhileSteady : worstWhileGliding;
        worst = std::max (worst, (double) std::abs (whole[n] - cut[n]));
    }

    std::cout << "block cutting: max difference " << worstWhileSteady << " while steady, " << worstWhileGliding << " while gliding\n";
    // With constant coefficients, cutting a block changes no arithmetic as long as the states
    // carry over, so even one differing bit is an error.
    EXPECT_EQ (worstWhileSteady, 0.0);
    // Glides advance in different steps (3 + 5 samples rather than 8), which differs by rounding only.
    EXPECT_LT (worstWhileGliding, 1e-6);
}

class FilterBankGlide : public ::testing::Test
{
protected:
    static constexpr double fs = 48000.0; // glides last floor(0.02 * 48000) = 960 samples
    EqFilterBank bank;
    BandArray bands = singleBand (FilterType::peak, 1000.0f, 0.0f, 2.0f);
    // Samples processed since prepare. It matches the bank's clock only while the tests advance
    // the bank through runTo.
    int position = 0;

    void SetUp() override
    {
        bank.setBands (Side::left, bands);
        bank.prepare (fs, 1);
        // 64 is a multiple of 8, so a glide started here begins on a grid point and its steps fall
        // at 64 + 8k.
        runTo (64);
    }

    // The target must not lie before the current position, since the difference becomes the length
    // of a buffer.
    void runTo (int sample)
    {
        processSilence (bank, sample - position);
        position = sample;
    }

    // The section designed at grid point `sample` (a multiple of 8): a redesign happens at the
    // start of the first sub-block from there.
    const BiquadCoefficients& sectionAt (int sample)
    {
        // The first call stops just before the grid point, and the single sample after it begins
        // the sub-block that triggers the redesign.
        runTo (sample);
        runTo (sample + 1);
        return bank.getCoefficients (Side::left, 0);
    }
};

TEST_F (FilterBankGlide, FrequencyGlidesGeometricallyAndGainLinearly)
{
    bands[0].freq = 4000.0f;
    bands[0].gain = 12.0f;
    bank.setBands (Side::left, bands); // the glide starts at sample 64

    // Halfway: the geometric mean of the frequencies, the arithmetic mean of the gains.
    const auto& halfway = sectionAt (64 + 480);
    // After 480 of 960 samples: sqrt (1000 * 4000) = 2000 Hz and (0 + 12) / 2 = 6 dB. The
    // responses are compared rather than the bits, because the glide arrives here in many small
    // steps that each round.
    const auto midpoint = designBiquad (0, 2000.0, 6.0, 2.0, fs);
    for (double f : { 500.0, 1000.0, 2000.0, 4000.0, 10000.0 })
        EXPECT_NEAR (getMagnitudeDb (halfway, f, fs), getMagnitudeDb (midpoint, f, fs), 0.001) << f;

    const auto final = designBiquad (0, 4000.0, 12.0, 2.0, fs);
    // One grid step before the end the section must still differ, which pins the glide's length.
    // At 960 it must equal the target's design to the bit, with no rounding left over from the
    // steps.
    EXPECT_FALSE (sameSection (sectionAt (64 + 952), final));
    EXPECT_TRUE (sameSection (sectionAt (64 + 960), final));
}

TEST_F (FilterBankGlide, TargetWithinRoundingLeavesTheRunningGlideAlone)
{
    bands[0].freq = 4000.0f;
    bank.setBands (Side::left, bands);
    runTo (64 + 480);

    // The next float above 4000 is about 0.00024 Hz away, so a test for plain inequality would
    // take it for a new target.
    bands[0].freq = std::nextafter (4000.0f, 5000.0f);
    bank.setBands (Side::left, bands);

    // Still on the first glide's schedule (a restarted one would take 960 samples from here).
    EXPECT_TRUE (sameSection (sectionAt (64 + 960), designBiquad (0, 4000.0, 0.0, 2.0, fs)));
}

TEST_F (FilterBankGlide, BypassSwitchesAtTheNextGridPointWithoutGlide)
{
    bands[0].gain = 12.0f;
    bank.setBands (Side::left, bands);
    const auto& boosted = sectionAt (64 + 960);
    // A copy, because boosted is a reference and the bank runs on before the comparisons below.
    const auto active = boosted;

    runTo (64 + 960 + 5); // three samples before the next grid point
    bands[0].bypass = true;
    bank.setBands (Side::left, bands);

    // These three samples finish the current sub-block, so the bypass requested in its middle must
    // not show yet. The next sample opens a new sub-block, where the section becomes the default
    // one at once.
    runTo (64 + 968);
    EXPECT_TRUE (sameSection (bank.getCoefficients (Side::left, 0), active));
    EXPECT_TRUE (sameSection (sectionAt (64 + 968), BiquadCoefficients {}));

    bands[0].bypass = false;
    bank.setBands (Side::left, bands);
    // Switching back on takes one grid step, 8 samples, and returns the full 12 dB section
    // directly rather than gliding up from 0 dB.
    EXPECT_TRUE (sameSection (sectionAt (64 + 976), active));
}

TEST (FilterBank, BeforePrepareNothingIsFilteredAndTargetsAreTakenAtOnce)
{
    EqFilterBank bank;
    const auto bands = singleBand (FilterType::highShelf, 3000.0f, 9.0f, 0.7f);
    bank.setBands (Side::left, bands);

    auto signal = test::whiteNoise (256, 0.5f);
    const auto original = signal;
    float* channels[] = { signal.data() };
    juce::AudioBuffer<float> buffer (channels, 1, 256);
    bank.process (buffer, 256);
    EXPECT_EQ (signal, original);

    bank.prepare (48000.0, 1);
    // 0.7f is passed as a float on purpose: widened to double it differs from 0.7, and the
    // sections would not match to the bit.
    EXPECT_TRUE (sameSection (bank.getCoefficients (Side::left, 0), designBiquad (2, 3000.0, 9.0, 0.7f, 48000.0)));
}

TEST (FilterBank, ZeroRateRunsAt44100)
{
    EqFilterBank bank;
    bank.setBands (Side::right, singleBand (FilterType::peak, 5000.0f, 6.0f, 1.0f));
    bank.prepare (0.0, 2);
    EXPECT_EQ (bank.getSampleRate(), 44100.0);
    EXPECT_TRUE (sameSection (bank.getCoefficients (Side::right, 0), designBiquad (0, 5000.0, 6.0, 1.0, 44100.0)));
}

TEST (FilterBank, SettingsAreLimitedToTheParameterRanges)
{
    struct Case { float freq, gain, q; double expectedFreq, expectedGain, expectedQ; };
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    // Each row holds the settings given, then those expected. Frequency is held to 20 to 20000 Hz,
    // gain to -12 to 12 dB and Q to 0.1 to 10. NaN compares false with both ends of a range, so it
    // needs its own result: 1000 Hz, 0 dB or Q 0.7074.
    const Case cases[] = {
        { 10, 3, 1, 20, 3, 1 },       { 25000, 3, 1, 20000, 3, 1 },  { nan, 3, 1, 1000, 3, 1 },
        { 500, 3, 0.05f, 500, 3, 0.1f }, { 500, 3, 20, 500, 3, 10 }, { 500, 3, nan, 500, 3, 0.7074f },
        { 500, 15, 1, 500, 12, 1 },   { 500, -20, 1, 500, -12, 1 },  { 500, nan, 1, 500, 0, 1 },
    };

    for (const auto& c : cases)
    {
        EqFilterBank bank;
        bank.setBands (Side::left, singleBand (FilterType::peak, c.freq, c.gain, c.q));
        bank.prepare (48000.0, 1);
        EXPECT_TRUE (sameSection (bank.getCoefficients (Side::left, 0), designBiquad (0, c.expectedFreq, c.expectedGain, (double) (float) c.expectedQ, 48000.0)))
            << c.freq << " " << c.gain << " " << c.q;
    }
}

TEST (FilterBank, ChannelsUseTheirSidesAndOwnStates)
{
    constexpr double fs = 48000.0;
    const auto left = singleBand (FilterType::lowPass, 800.0f, 0.0f, 0.7f);
    const auto right = singleBand (FilterType::highPass, 3000.0f, 0.0f, 0.7f);

    EqFilterBank bank;
    bank.setBands (Side::left, left);
    bank.setBands (Side::right, right);
    bank.prepare (fs, 3);

    // Each channel gets different noise, so a state shared between two channels, or a swapped
    // channel, would change the output.
    const auto a = test::whiteNoise (4096, 0.3f, 1), b = test::whiteNoise (4096, 0.3f, 2), c = test::whiteNoise (4096, 0.3f, 3),
               d = test::whiteNoise (4096, 0.3f, 4);
    juce::AudioBuffer<float> buffer (4, 4096);
    buffer.copyFrom (0, 0, a.data(), 4096);
    buffer.copyFrom (1, 0, b.data(), 4096);
    buffer.copyFrom (2, 0, c.data(), 4096);
    buffer.copyFrom (3, 0, d.data(), 4096); // beyond the prepared channels: passes unchanged
    bank.process (buffer, 4096);

    const auto channel = [&] (int ch) { return std::vector<float> (buffer.getReadPointer (ch), buffer.getReadPointer (ch) + 4096); };
    // The reference runs are mono and cut into blocks of 512, while this bank took 4096 samples at
    // once. Nothing glides, so the samples must still be identical.
    EXPECT_EQ (channel (0), renderThroughBank (left, fs, a));
    EXPECT_EQ (channel (1), renderThroughBank (right, fs, b));
    EXPECT_EQ (channel (2), renderThroughBank (left, fs, c));
    EXPECT_EQ (channel (3), d);
}

TEST (FilterBank, ResetStateClearsTheRinging)
{
    EqFilterBank bank;
    // One period at 100 Hz is 480 samples and a Q of 10 rings for many periods, so after 64
    // samples the state still holds plenty of energy.
    bank.setBands (Side::left, singleBand (FilterType::peak, 100.0f, 12.0f, 10.0f));
    bank.prepare (48000.0, 1);

    juce::AudioBuffer<float> buffer (1, 64);
    buffer.clear();
    buffer.setSample (0, 0, 1.0f);
    bank.process (buffer, 64);

    bank.resetState();
    buffer.clear();
    bank.process (buffer, 64);
    // With silent input, an output of exactly zero is possible only if no state survived the
    // reset.
    EXPECT_EQ (buffer.getMagnitude (0, 64), 0.0f);
}

TEST (FilterBank, NonFiniteInputSampleDoesNotRuinTheState)
{
    constexpr double fs = 48000.0;
    const auto bands = singleBand (FilterType::peak, 1000.0f, 12.0f, 4.0f);
    const auto clean = test::multiTone ({ 440.0, 1000.0 }, fs, 0.1, 0.1f);

    for (auto bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity() })
    {
        auto withBadSample = clean;
        withBadSample[1000] = bad;
        auto withSilentSample = clean;
        withSilentSample[1000] = 0.0f;

        const auto output = renderThroughBank (bands, fs, withBadSample);
        for (auto sample : output)
            ASSERT_TRUE (std::isfinite (sample)) << bad;

        // The bad sample must act exactly like a zero at the same place, both at that sample and
        // in the ringing after it.
        EXPECT_EQ (output, renderThroughBank (bands, fs, withSilentSample)) << bad;
    }
}

// A finite sample can still overflow float between boosting sections; the ringing then dies out
// instead of leaving NaN in the later sections for good.
TEST (FilterBank, OverflowingSectionRecovers)
{
    constexpr double fs = 48000.0;
    BandArray bands;
    // Each section multiplies a 1 kHz tone by about 4, and ten in a row by 120 dB, a factor of a
    // million. The tone at 0.001 stays well within float range, but the largest float leaves it as
    // soon as one section raises it.
    for (auto& band : bands)
        band = BandSettings { (int) FilterType::peak, 1000.0f, 12.0f, 10.0f, false };

    auto signal = test::multiTone ({ 1000.0 }, fs, 0.5, 0.001f);
    signal[100] = std::numeric_limits<float>::max();
    const auto output = renderThroughBank (bands, fs, signal);

    // Only the second half is checked, since infinities are allowed while the overflow dies out.
    for (size_t n = output.size() / 2; n < output.size(); ++n)
        ASSERT_TRUE (std::isfinite (output[n])) << n;
}

// 20 kHz (the top of the range) lies above Nyquist at these rates. The section is designed just
// below Nyquist, where its poles sit barely inside the unit circle: it must stay finite and
// bounded (an unclamped corner puts the poles outside and overflows within a few thousand samples).
TEST (FilterBank, BandAboveNyquistStaysFiniteAndBounded)
{
    // The Nyquist frequencies are 4000, 11025 and 16000 Hz, all below the 20 kHz corner.
    for (double fs : { 8000.0, 22050.0, 32000.0 })
    {
        for (auto type : { FilterType::peak, FilterType::lowShelf, FilterType::highShelf, FilterType::lowPass, FilterType::highPass })
        {
            SCOPED_TRACE (testing::Message() << fs << " Hz, type " << (int) type);
            // One second of noise is at least 8000 samples, long enough for an unstable section to
            // blow up.
            auto input = test::whiteNoise ((size_t) fs, 0.5f);
            const auto output = renderThroughBank (singleBand (type, 20000.0f, 12.0f, 10.0f), fs, input);

            double peak = 0.0;
            for (auto sample : output)
            {
                ASSERT_TRUE (std::isfinite (sample));
                peak = std::max (peak, (double) std::abs (sample));
            }

            // A boost of 12 dB is a factor of about 4, which takes noise at 0.5 to about 2. The
            // limit leaves room for the resonance at Q 10 and still catches slow growth that has
            // not yet overflowed.
            EXPECT_LT (peak, 8.0);
        }
    }
}
