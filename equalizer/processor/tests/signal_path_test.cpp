#include "presets/tests/MessagePump.h"
#include "tests/FakeCapture.h"
#include "SignalPathFixture.h"

#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <thread>

using namespace dravik;
using dravik::test::ProcessorFixture;

namespace
{

constexpr double rate = 48000.0;

std::vector<float> constant (int length, float value) { return std::vector<float> ((size_t) length, value); }

std::vector<float> sine (double hz, int length, float amplitude)
{
    std::vector<float> signal ((size_t) length);

    for (size_t n = 0; n < signal.size(); ++n)
        signal[n] = amplitude * (float) std::sin (test::twoPi * hz * (double) n / rate);

    return signal;
}

float peakOf (const std::vector<float>& signal)
{
    float peak = 0.0f;

    for (auto s : signal)
        peak = std::max (peak, std::abs (s));

    return peak;
}

} // namespace

class SignalPath : public ProcessorFixture
{
};

TEST (GainStages, DecibelsToGainIsLimitedToTheFloorAndPlus12Db)
{
    struct Case
    {
        float db, gain;
    };

    for (const auto& c : { Case { 0.0f, 1.0f }, Case { 6.0f, 1.9952623f }, Case { -20.0f, 0.1f }, Case { 12.0f, 3.9810717f },
                           Case { 12.5f, 4.0f }, Case { 24.0f, 4.0f }, Case { -100.0f, 0.000001f }, Case { -300.0f, 0.000001f },
                           Case { std::numeric_limits<float>::quiet_NaN(), 0.000001f },
                           Case { -std::numeric_limits<float>::infinity(), 0.000001f } })
        EXPECT_NEAR (decibelsToGain (c.db), c.gain, c.gain * 1e-6f) << c.db << " dB";
}

TEST (GainStages, MasterTargetHasAFloorButNoCeiling)
{
    MasterGain master;
    master.setTargetDb (-100.0f);
    EXPECT_FLOAT_EQ (master.getGain().getTargetValue(), 0.000001f);
    master.setTargetDb (24.0f);
    EXPECT_NEAR (master.getGain().getTargetValue(), 15.848932f, 1e-4f);
}

TEST_F (SignalPath, BypassPassesTheBlockAndMetersIt)
{
    set ("band1_gain_l", 12.0f);
    set ("volume", 6.0f);
    set ("bypass", 1.0f);
    processor.prepareToPlay (rate, 512);

    const auto input = test::whiteNoise (4096, 0.5f);
    const auto output = render ({ input, input });
    EXPECT_EQ (output[0], input);
    EXPECT_EQ (output[1], input);
    EXPECT_NEAR (processor.getOutputLevelDb(), 20.0f * std::log10 (peakOf ({ input.end() - 512, input.end() })), 1e-4f);
}

// The master volume while bypassed: processBlock glides to the unlimited target, the host's
// bypass snaps to the prepared value, at most +12.04 dB.
TEST_F (SignalPath, MasterVolumeOnBypassDependsOnWhichBypass)
{
    struct Case
    {
        bool masterVolumeOnBypass, hostBypass;
        float expectedGain;
    };

    for (const auto& c : { Case { false, false, 1.0f }, Case { true, false, 15.848932f }, Case { true, true, 4.0f }, Case { false, true, 1.0f } })
    {
        SCOPED_TRACE (testing::Message() << "masterVolumeOnBypass " << c.masterVolumeOnBypass << " host bypass " << c.hostBypass);
        DravikAudioProcessor p;
        setParameter (p, "volume", 24.0f);
        setParameter (p, "bypass", 1.0f);
        p.setMasterVolumeOnBypass (c.masterVolumeOnBypass);
        p.prepareToPlay (rate, 512);

        juce::AudioBuffer<float> block (2, 512);
        juce::MidiBuffer midi;

        for (int i = 0; i < 10; ++i) // past the 50 ms glide
        {
            for (int channel = 0; channel < 2; ++channel)
                juce::FloatVectorOperations::fill (block.getWritePointer (channel), 0.01f, 512);

            if (c.hostBypass)
                p.processBlockBypassed (block, midi);
            else
                p.processBlock (block, midi);
        }

        EXPECT_NEAR (block.getSample (1, 511) / 0.01f, c.expectedGain, 1e-3f);
    }
}

TEST_F (SignalPath, MasterVolumeGlidesFromPlus12DbAfterPrepare)
{
    set ("volume", 24.0f);
    set ("limiter", 0.0f);
    processor.prepareToPlay (rate, 512);

    const auto output = render ({ constant (4096, 0.01f), constant (4096, 0.01f) });
    const auto gainAt = [&] (int n) { return output[0][(size_t) n] / 0.01f; };
    const auto steps = (int) std::floor (rate * 0.05);

    EXPECT_GT (gainAt (0), 4.0f);
    EXPECT_LT (gainAt (0), 4.01f);
    EXPECT_NEAR (gainAt (steps / 2), std::sqrt (4.0f * 15.848932f), 0.01f) << "a multiplicative ramp is geometric";
    EXPECT_NEAR (gainAt (steps - 1), 15.848932f, 1e-3f);
    EXPECT_NEAR (gainAt (4095), 15.848932f, 1e-4f);

    for (int n = 1; n < steps; ++n)
        ASSERT_GT (gainAt (n), gainAt (n - 1));
}

// "L+R" gives the right channel the left bands and volume; "L" and "R" its own. The same in FIR mode.
TEST_F (SignalPath, ChannelModesChooseTheRightChannelsBandsAndVolume)
{
    struct Case
    {
        int mode;
        bool fir;
        double rightDb;
    };

    for (const auto& c : { Case { 0, false, 6.0 }, Case { 1, false, -9.0 }, Case { 2, false, -9.0 }, Case { 0, true, 6.0 },
                           Case { 1, true, -9.0 }, Case { 2, true, -9.0 } })
    {
        SCOPED_TRACE (testing::Message() << "mode " << c.mode << (c.fir ? " FIR" : " IIR"));
        DravikAudioProcessor p;
        setParameter (p, "band1_type_l", 0.0f);
        setParameter (p, "band1_type_r", 0.0f);
        setParameter (p, "band1_freq_l", 1000.0f);
        setParameter (p, "band1_freq_r", 1000.0f);
        setParameter (p, "band1_gain_l", 12.0f);
        setParameter (p, "band1_gain_r", -12.0f);
        setParameter (p, "channelVolume_l", -6.0f);
        setParameter (p, "channelVolume_r", 3.0f);
        setParameter (p, "channelMode", (float) c.mode);
        setParameter (p, "limiter", 0.0f);
        setParameter (p, "firMode", c.fir ? 1.0f : 0.0f);
        p.prepareToPlay (rate, 512);

        if (c.fir)
        {
            ASSERT_TRUE (waitForFirDesign (p));
        }

        const auto input = sine (1000.0, 48000, 0.05f);
        const auto output = render (p, { input, input });
        EXPECT_NEAR (test::magnitudeDbAt (input, output[0], 1000.0, rate), 6.0, 0.05);
        EXPECT_NEAR (test::magnitudeDbAt (input, output[1], 1000.0, rate), c.rightDb, 0.05);
    }
}

// In FIR mode a change of channel mode or of a band's bypass takes effect through the redesign.
TEST_F (SignalPath, FirRedesignFollowsChannelModeAndBandBypass)
{
    set ("channelMode", 1.0f); // in "L+R" the link would copy the peak to the right side
    set ("band4_gain_l", 12.0f); // peak at 250 Hz
    set ("limiter", 0.0f);
    set ("channelMode", 0.0f);
    set ("firMode", 1.0f);
    processor.prepareToPlay (rate, 512);
    ASSERT_TRUE (waitForFirDesign (processor));

    const auto input = sine (250.0, 48000, 0.05f);
    const auto levelsDb = [&]
    {
        const auto output = render ({ input, input });
        return std::pair { test::magnitudeDbAt (input, output[0], 250.0, rate), test::magnitudeDbAt (input, output[1], 250.0, rate) };
    };

    auto levels = levelsDb();
    EXPECT_NEAR (levels.first, 12.0, 0.05);
    EXPECT_NEAR (levels.second, 12.0, 0.05);

    set ("channelMode", 1.0f); // right side flat
    ASSERT_TRUE (applyFirRedesign (processor));
    levels = levelsDb();
    EXPECT_NEAR (levels.first, 12.0, 0.05);
    EXPECT_NEAR (levels.second, 0.0, 0.05);

    set ("band4_bypass_l", 1.0f);
    ASSERT_TRUE (applyFirRedesign (processor));
    levels = levelsDb();
    EXPECT_NEAR (levels.first, 0.0, 0.05);
    EXPECT_EQ (processor.getLatencySamples(), 0);
}

// Host automation on a thread of its own posts nothing and designs nothing there: the message
// loop picks the change up and redesigns. In IIR mode the update designs nothing; switching FIR on
// brings the design of the bands edited meanwhile.
TEST_F (SignalPath, AutomatedBandIsRedesignedOnTheMessageThreadInFirModeOnly)
{
    set ("firMode", 1.0f);
    processor.prepareToPlay (rate, 512);
    ASSERT_TRUE (waitForFirDesign (processor));
    processor.handleUpdateNowIfNeeded(); // what the set-up asked for on the message thread

    const auto& fir = processor.getFirEqualiser();
    const auto automate = [this] (const char* id, float value)
    {
        std::thread host ([&] { set (id, value); });
        host.join();
        EXPECT_FALSE (processor.isUpdatePending()) << id << " posted from the host's thread";
    };

    automate ("band4_gain_l", 9.0f);
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_FALSE (fir.isDesignCurrent()) << "designed off the message thread";
    EXPECT_TRUE (test::pumpUntil ([&] { return fir.isDesignCurrent(); }));

    automate ("firMode", 0.0f);
    automate ("band4_gain_l", -6.0f);
    test::pumpUntil ([] { return false; }, 200);
    EXPECT_FALSE (fir.isDesignCurrent()) << "designed in IIR mode";
    EXPECT_EQ (processor.getLatencySamples(), 0);

    automate ("firMode", 1.0f);
    EXPECT_TRUE (test::pumpUntil ([&] { return fir.isDesignCurrent(); }));
}

TEST_F (SignalPath, FadesInAfterAtLeastOneTenthOfASecondOfSilence)
{
    struct Case
    {
        int silentSamples;
        bool bypassedInBetween;
        bool fades;
    };

    for (const auto& c : { Case { 4800, false, true }, Case { 4799, false, false }, Case { 96000, false, true }, Case { 4800, true, false } })
    {
        SCOPED_TRACE (testing::Message() << c.silentSamples << " silent samples" << (c.bypassedInBetween ? ", host bypass after" : ""));
        DravikAudioProcessor p;
        setParameter (p, "limiter", 0.0f);
        p.prepareToPlay (rate, 512);
        processSilence (p, c.silentSamples);

        if (c.bypassedInBetween)
        {
            juce::AudioBuffer<float> silent (2, 64);
            silent.clear();
            juce::MidiBuffer midi;
            p.processBlockBypassed (silent, midi);
        }

        const auto output = render (p, { constant (512, 0.5f), constant (512, 0.5f) });

        for (int n = 0; n < 512; ++n)
        {
            const auto expected = c.fades && n < 240 ? 0.5f * (float) n / 240.0f : 0.5f;
            ASSERT_NEAR (output[0][(size_t) n], expected, 1e-5f) << "sample " << n;
            ASSERT_NEAR (output[1][(size_t) n], expected, 1e-5f) << "sample " << n;
        }
    }
}

// Fault: the silence count was a 32-bit sum that wrapped negative after about 12 hours of silence,
// and the next sound then started without its fade-in.
TEST_F (SignalPath, SilenceCounterDoesNotOverflowAfterHoursOfSilence)
{
    set ("limiter", 0.0f);

    // Unprepared (44100 Hz, 220-sample fade) and marked clear, each block of silence is counted
    // without touching its samples, so 2^31 samples go by quickly.
    juce::AudioBuffer<float> silence (2, 1 << 20);
    silence.clear();
    juce::MidiBuffer midi;

    for (int i = 0; i < 2049; ++i)
        processor.processBlock (silence, midi);

    ASSERT_TRUE (silence.hasBeenCleared());

    juce::AudioBuffer<float> loud (2, 512);
    for (int channel = 0; channel < 2; ++channel)
        juce::FloatVectorOperations::fill (loud.getWritePointer (channel), 0.5f, 512);

    processor.processBlock (loud, midi);
    EXPECT_EQ (loud.getSample (0, 0), 0.0f);
    EXPECT_NEAR (loud.getSample (0, 110), 0.25f, 1e-5f);
    EXPECT_EQ (loud.getSample (0, 220), 0.5f);
}

TEST_F (SignalPath, LimiterAttacksAtOnceAndReleasesExponentially)
{
    processor.prepareToPlay (rate, 512);
    const auto ceiling = std::pow (10.0f, -1.0f / 20.0f);
    const auto release = 1.0f - std::exp (-1.0f / (0.2f * (float) rate));

    auto input = constant (2048, 0.1f);
    input[0] = 2.0f * ceiling;
    const auto output = render ({ input, input });

    EXPECT_NEAR (output[0][0], ceiling, 1e-6f) << "gain 0.5";

    for (int n : { 1, 10, 100, 1000, 2047 })
    {
        const auto gain = 1.0 - 0.5 * std::pow (1.0 - (double) release, n);
        EXPECT_NEAR (output[0][(size_t) n], 0.1 * gain, 1e-5) << "sample " << n;
        EXPECT_EQ (output[1][(size_t) n], output[0][(size_t) n]);
    }
}

// Fault: just under unity the release step rounded away, so after any peak the gain stayed a hair
// below 1 for good (and the limiter kept working on every sample).
TEST_F (SignalPath, LimiterGainReturnsExactlyToUnity)
{
    processor.prepareToPlay (rate, 512);

    auto input = test::whiteNoise (5 * 48000, 0.1f);
    input[0] = 4.0f;
    const auto output = render ({ input, input });

    for (size_t n = output[0].size() - 512; n < output[0].size(); ++n)
        ASSERT_EQ (output[0][n], input[n]) << "sample " << n;
}

// A full-scale input with +12 dB from the master volume and +12 dB from a band never leaves the
// ceiling, in either equalizer mode.
TEST_F (SignalPath, LimiterCeilingHoldsForFullScaleInputWithGain)
{
    const auto ceiling = std::pow (10.0f, -1.0f / 20.0f);

    for (const auto fir : { false, true })
    {
        SCOPED_TRACE (fir ? "FIR" : "IIR");
        DravikAudioProcessor p;
        setParameter (p, "volume", 12.0f);
        setParameter (p, "band5_gain_l", 12.0f);
        setParameter (p, "firMode", fir ? 1.0f : 0.0f);
        p.prepareToPlay (rate, 480);

        if (fir)
        {
            ASSERT_TRUE (waitForFirDesign (p));
        }

        auto noise = test::whiteNoise (48000, 1.0f);
        noise[1000] = 1.0f;
        noise[1001] = -1.0f;
        const auto output = render (p, { noise, sine (500.0, 48000, 1.0f) }, 480);

        for (const auto& channel : output)
            EXPECT_LE (peakOf (channel), ceiling * (1.0f + 1e-6f));

        EXPECT_GT (std::max (peakOf (output[0]), peakOf (output[1])), 0.89f) << "the peaks are held at the ceiling, not far below";
    }
}

TEST_F (SignalPath, FurtherChannelsGetMasterVolumeButNoChannelVolume)
{
    set ("channelVolume_l", -6.0f);
    set ("volume", 6.0f);
    set ("limiter", 0.0f);
    processor.prepareToPlay (rate, 512);

    const auto output = render (Channels (4, constant (512, 0.1f)));
    EXPECT_NEAR (output[0][511], 0.1f, 1e-5f);
    EXPECT_NEAR (output[1][511], 0.1f, 1e-5f) << "L+R: the right channel takes the left volume";
    EXPECT_NEAR (output[2][511], 0.1f * decibelsToGain (6.0f), 1e-5f);
    EXPECT_NEAR (output[3][511], 0.1f * decibelsToGain (6.0f), 1e-5f);
}

TEST_F (SignalPath, ReadsChannelModeFromTheNormalisedValue)
{
    for (int mode = 0; mode <= 2; ++mode)
    {
        set ("channelMode", (float) mode);
        EXPECT_EQ (DravikAudioProcessor::readChannelMode (processor.getParameterTree()), mode);
    }
}

TEST_F (SignalPath, CountsProcessedBlocksButNotHostBypassedOnes)
{
    processor.prepareToPlay (rate, 256);
    juce::AudioBuffer<float> block (2, 256);
    block.clear();
    juce::MidiBuffer midi;

    processor.processBlock (block, midi);
    processor.processBlock (block, midi);
    processor.processBlockBypassed (block, midi);
    EXPECT_EQ (processor.getProcessedBlockCount(), 2u);
    EXPECT_EQ (processor.getCurrentSampleRate(), rate);
}

TEST_F (SignalPath, CaptureSourceFillsEachBlockUntilRemoved)
{
    processor.prepareToPlay (rate, 256);
    set ("limiter", 0.0f);
    test::FakeCaptureSource source (2, 0.25f);

    EXPECT_FALSE (processor.hasCaptureSource());
    processor.setCaptureSource (&source);
    EXPECT_TRUE (processor.hasCaptureSource());

    auto output = render ({ constant (256, 0.0f), constant (256, 0.0f) }, 256);
    EXPECT_EQ (source.calls, 1);
    EXPECT_FLOAT_EQ (output[0][100], 0.25f);
    EXPECT_FLOAT_EQ (output[1][100], 0.25f);

    source.fills = false; // a source that leaves the block as it came
    output = render ({ constant (256, 0.125f), constant (256, 0.125f) }, 256);
    EXPECT_FLOAT_EQ (output[0][100], 0.125f);

    processor.setCaptureSource (nullptr);
    EXPECT_FALSE (processor.hasCaptureSource());
    render ({ constant (256, 0.0f), constant (256, 0.0f) }, 256);
    EXPECT_EQ (source.calls, 2);
}

// The desktop program unmutes the device input, which may be a microphone beside the speakers:
// until a capture source fills a block (during the boot, or when the source declines one) the
// block is silence. In the plug-in the host's input is the signal and goes through the equalizer.
TEST_F (SignalPath, DesktopProgramPlaysOnlyWhatACaptureSourceFilled)
{
    const auto makeProcessor = [] (juce::AudioProcessor::WrapperType type)
    {
        juce::AudioProcessor::setTypeOfNextNewPlugin (type);
        auto p = std::make_unique<DravikAudioProcessor>();
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
        setParameter (*p, "band1_type_l", 0.0f);
        setParameter (*p, "band1_freq_l", 1000.0f);
        setParameter (*p, "band1_gain_l", 12.0f);
        setParameter (*p, "limiter", 0.0f);
        p->prepareToPlay (rate, 512);
        return p;
    };

    const auto input = sine (1000.0, 48000, 0.05f);
    test::FakeCaptureSource declining (2, 0.25f);
    declining.fills = false;

    const auto desktop = makeProcessor (juce::AudioProcessor::wrapperType_Standalone);
    EXPECT_EQ (peakOf (render (*desktop, { input, input })[0]), 0.0f) << "no capture source installed";

    desktop->setCaptureSource (&declining);
    auto output = render (*desktop, { input, input });
    EXPECT_EQ (peakOf (output[0]), 0.0f) << "the source declined every block";
    EXPECT_EQ (peakOf (output[1]), 0.0f);

    test::FakeCaptureSource filling (2, 0.25f);
    desktop->setCaptureSource (&filling);
    output = render (*desktop, { input, input });
    EXPECT_NEAR (output[1].back(), 0.25f, 1e-4f) << "what the source filled is played";
    desktop->setCaptureSource (nullptr);

    for (const auto type : { juce::AudioProcessor::wrapperType_VST3, juce::AudioProcessor::wrapperType_Undefined })
    {
        const auto plugIn = makeProcessor (type);
        plugIn->setCaptureSource (&declining);
        output = render (*plugIn, { input, input });
        EXPECT_NEAR (test::magnitudeDbAt (input, output[0], 1000.0, rate), 12.0, 0.05) << type;
        plugIn->setCaptureSource (nullptr);
        output = render (*plugIn, { input, input });
        EXPECT_NEAR (test::magnitudeDbAt (input, output[0], 1000.0, rate), 12.0, 0.05) << type;
    }
}

TEST_F (SignalPath, SetCaptureSourceKeepsAHostsSuspension)
{
    test::FakeCaptureSource source;
    processor.suspendProcessing (true);
    processor.setCaptureSource (&source);
    EXPECT_TRUE (processor.isSuspended());
    processor.setCaptureSource (nullptr);
    EXPECT_TRUE (processor.isSuspended());

    processor.suspendProcessing (false);
    processor.setCaptureSource (&source);
    EXPECT_FALSE (processor.isSuspended());
    processor.setCaptureSource (nullptr);
}

namespace
{
// Gives the test the capture lock, so another thread can hold it while a block runs.
class ProcessorWithCaptureLock : public DravikAudioProcessor
{
public:
    using DravikAudioProcessor::captureLock;
};
} // namespace

TEST_F (SignalPath, BusyCaptureLockSkipsTheFillWithoutWaiting)
{
    ProcessorWithCaptureLock p;
    setParameter (p, "limiter", 0.0f);
    p.prepareToPlay (rate, 256);
    test::FakeCaptureSource source (2, 0.25f);
    p.setCaptureSource (&source);

    std::promise<void> held, release;
    std::atomic<bool> released { false };
    std::thread holder ([&]
    {
        const juce::ScopedLock lock (p.captureLock);
        held.set_value();
        release.get_future().wait_for (std::chrono::seconds (30));
        released = true;
    });

    held.get_future().wait();
    const auto output = render (p, { constant (256, 0.125f), constant (256, 0.125f) }, 256);
    const auto returnedWhileHeld = ! released.load();
    release.set_value();
    holder.join();

    EXPECT_TRUE (returnedWhileHeld) << "the block waited for the capture lock";
    EXPECT_EQ (source.calls, 0);
    EXPECT_FLOAT_EQ (output[0][100], 0.125f) << "the block went on as it came";
    EXPECT_EQ (p.getProcessedBlockCount(), 1u);
    p.setCaptureSource (nullptr);
}

#if defined(__SSE__) || defined(_M_X64)
TEST_F (SignalPath, FlushesDenormalsInsideProcessBlockAndRestoresTheCallersMode)
{
    constexpr intptr_t flushToZeroAndDenormalsAreZero = 0x8040;
    processor.prepareToPlay (rate, 256);
    test::FakeCaptureSource source (2, 1e-41f); // a denormal value
    processor.setCaptureSource (&source);

    const auto callersMode = test::floatingPointMode();
    ASSERT_EQ (callersMode & flushToZeroAndDenormalsAreZero, 0);

    set ("volume", 6.0f);
    juce::AudioBuffer<float> block (2, 256);
    juce::MidiBuffer midi;
    processor.processBlock (block, midi);

    EXPECT_EQ (source.fpStatusInFill & flushToZeroAndDenormalsAreZero, flushToZeroAndDenormalsAreZero);
    EXPECT_EQ (test::floatingPointMode(), callersMode);
    EXPECT_EQ (block.getSample (0, 255), 0.0f) << "a denormal input reads as zero";

    processor.processBlockBypassed (block, midi);
    EXPECT_EQ (test::floatingPointMode(), callersMode);
    processor.setCaptureSource (nullptr);
}
#endif

// Fault: a NaN or infinity in the input could stay in the equalizer's state. Whatever comes in,
// from the next sample on the output is what it would have been with silence in its place.
TEST_F (SignalPath, NonFiniteInputDoesNotBreakTheEqualizerState)
{
    for (const auto fir : { false, true })
    {
        SCOPED_TRACE (fir ? "FIR" : "IIR");

        const auto makeProcessor = [&]
        {
            auto p = std::make_unique<DravikAudioProcessor>();
            setParameter (*p, "band3_gain_l", 9.0f);
            setParameter (*p, "band8_gain_l", -7.0f);
            setParameter (*p, "firMode", fir ? 1.0f : 0.0f);
            p->prepareToPlay (rate, 256);

            if (fir)
            {
                EXPECT_TRUE (waitForFirDesign (*p));
            }

            return p;
        };

        auto clean = test::whiteNoise (16384, 0.3f);
        auto dirty = clean;
        const auto bad = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity() };
        size_t position = 1000;

        for (auto value : bad)
        {
            dirty[position] = value;
            clean[position] = 0.0f;
            position += 7;
        }

        auto withBad = makeProcessor();
        auto reference = makeProcessor();
        const auto output = render (*withBad, { dirty, dirty }, 256);
        const auto expected = render (*reference, { clean, clean }, 256);

        for (size_t channel = 0; channel < 2; ++channel)
            for (size_t n = 0; n < clean.size(); ++n)
                ASSERT_NEAR (output[channel][n], expected[channel][n], 1e-5f) << "channel " << channel << " sample " << n;
    }
}

TEST_F (SignalPath, PlainStateRoundTrips)
{
    set ("band3_gain_r", 4.5f);
    set ("channelMode", 2.0f);
    juce::MemoryBlock state;
    processor.getStateInformation (state);

    DravikAudioProcessor restored;
    restored.setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_FLOAT_EQ (restored.getParameterTree().getRawParameterValue ("band3_gain_r")->load(), 4.5f);
    EXPECT_EQ (DravikAudioProcessor::readChannelMode (restored.getParameterTree()), 2);

    restored.setStateInformation (state.getData(), 8); // too short: ignored
    EXPECT_FLOAT_EQ (restored.getParameterTree().getRawParameterValue ("band3_gain_r")->load(), 4.5f);
}

// --- Switching between the IIR and FIR paths ---

namespace
{

class ModeSwitch : public ProcessorFixture
{
protected:
    static constexpr int block = 480; // ten cycles of 1 kHz at 48 kHz, so every block has the same level

    void SetUp() override
    {
        set ("limiter", 0.0f);
        set ("channelMode", 0.0f);
    }

    void boostBand (float hz, float q)
    {
        set ("band6_type_l", (float) FilterType::peak);
        set ("band6_freq_l", hz);
        set ("band6_q_l", q);
        set ("band6_gain_l", 12.0f);
    }

    // Renders `signal` in blocks, setting "firMode" to firAt(block index) before each one; returns
    // the output level of every block in dBFS (channel 0).
    std::vector<double> renderSwitching (const std::vector<float>& signal, const std::function<float (int)>& firAt)
    {
        std::vector<double> levels;
        juce::AudioBuffer<float> buffer (2, block);

        for (int start = 0, index = 0; start + block <= (int) signal.size(); start += block, ++index)
        {
            set ("firMode", firAt (index));
            processor.handleUpdateNowIfNeeded(); // the message thread's part of a switch

            for (int channel = 0; channel < 2; ++channel)
                buffer.copyFrom (channel, 0, signal.data() + start, block);

            process (processor, buffer);
            levels.push_back (juce::Decibels::gainToDecibels ((double) buffer.getRMSLevel (0, 0, block), -200.0));
        }

        return levels;
    }
};

} // namespace

// Fault: the idle path kept its state, so switching back played the tail of audio from seconds
// before (a convolution tail after FIR -> IIR -> FIR, a resonance after IIR -> FIR -> IIR).
TEST_F (ModeSwitch, SwitchDuringSilenceOutputsSilence)
{
    struct Case
    {
        const char* name;
        float firFirst;
    };

    for (const auto c : { Case { "FIR -> IIR -> FIR", 1.0f }, Case { "IIR -> FIR -> IIR", 0.0f } })
    {
        SCOPED_TRACE (c.name);
        boostBand (40.0f, 10.0f);
        set ("firMode", c.firFirst);
        processor.prepareToPlay (rate, block);

        // IIR mode designs nothing: the design the switch to FIR plays is made up front, as a
        // moment in FIR mode makes it, so the switch completes within the silence.
        if (c.firFirst == 0.0f)
        {
            set ("firMode", 1.0f);
            processor.handleUpdateNowIfNeeded();
            set ("firMode", 0.0f);
            processor.handleUpdateNowIfNeeded();
        }

        ASSERT_TRUE (waitForFirDesign (processor));

        // Loud audio on the first path, then silence long enough for every tail to die out while
        // the other path plays, then the first path again.
        const auto blocksOf = [] (double seconds) { return (int) (seconds * rate) / block; };
        const auto loud = blocksOf (1.0), idle = blocksOf (2.0), back = blocksOf (1.0);
        auto signal = sine (40.0, (loud + idle + back) * block, 0.5f);
        std::fill (signal.begin() + loud * block, signal.end(), 0.0f);

        const auto levels = renderSwitching (signal, [&] (int index)
                                             { return index < loud || index >= loud + idle ? c.firFirst : 1.0f - c.firFirst; });

        for (int index = loud + idle; index < (int) levels.size(); ++index)
            ASSERT_LT (levels[(size_t) index], -120.0) << "block " << index << " after switching back";
    }
}

// Fault: switching FIR on dropped the equalisation until the design arrived, then the level
// climbed over several blocks. The level at the band's centre must stay put through both switches.
TEST_F (ModeSwitch, LevelAtTheBandCentreIsContinuousThroughBothSwitches)
{
    boostBand (1000.0f, 1.0f);
    processor.prepareToPlay (rate, block);

    const auto input = sine (1000.0, (int) (3.0 * rate) / block * block, 0.1f);
    const auto inputDb = juce::Decibels::gainToDecibels (0.1 / std::sqrt (2.0));
    const auto toFir = 20, toIir = 180;

    // The switch to FIR comes right after the first blocks, when the design may still be on its way.
    const auto levels = renderSwitching (input, [&] (int index) { return index >= toFir && index < toIir ? 1.0f : 0.0f; });

    for (int index = 5; index < (int) levels.size(); ++index)
        ASSERT_NEAR (levels[(size_t) index] - inputDb, 12.0, 0.25) << "block " << index;

    EXPECT_FALSE (processor.isFirPathActive());
}
