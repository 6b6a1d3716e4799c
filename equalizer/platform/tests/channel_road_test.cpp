// The capture road on one simulated clock: the engine's side writes a test signal into a real
// bridge section at its own rate, the channel boots and installs the capture source in the real
// processor (a preset on both sides), and the fake output device plays the result at its own,
// skewed clock through the framework's device manager and processor player.

#include "ChannelFakes.h"
#include "ChannelProcessorAdapter.h"
#include "presets/PresetApply.h"
#include "processor/PluginProcessor.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <cmath>
#include <random>

using namespace dravik;
using namespace dravik::test;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 512;

EqPreset roadPreset()
{
    EqPreset preset;
    preset.bands[2].gain = 6.0f;  // 125 Hz
    preset.bands[5].gain = -6.0f; // 1 kHz
    preset.bands[8].gain = 4.0f;  // 8 kHz
    preset.volumeDb = -3.0f;
    return preset;
}

// The test signal: tones and a little noise, about -12 dBFS, never silent.
struct Signal
{
    float at (std::uint64_t i, int channel)
    {
        const double t = static_cast<double> (i) / rate;
        const double tones = 0.08 * std::sin (2.0 * juce::MathConstants<double>::pi * 125.0 * t)
                           + 0.08 * std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * t + channel)
                           + 0.05 * std::sin (2.0 * juce::MathConstants<double>::pi * 8000.0 * t);
        return static_cast<float> (tones + 0.03 * noise (generator));
    }
    std::mt19937 generator { 7 };
    std::uniform_real_distribution<double> noise { -1.0, 1.0 };
};

struct Road : ChannelWorld
{
    explicit Road (double ppm = 0.0, bool keep = true)
    {
        manager.getFakeType().script ("Speakers (USB Audio)").ppm = ppm;
        applyPreset (processor, 1, roadPreset());
        applyPreset (processor, 2, roadPreset());
        manager.openOutput ("Speakers (USB Audio)", rate, block);
        player.setProcessor (&processor);
        manager.addAudioCallback (&player);
        device()->keepPlayed = keep;
        make (&adapter);
        tickAndBoot();
    }
    ~Road()
    {
        controller.reset();
        manager.removeAudioCallback (&player);
        player.setProcessor (nullptr);
    }

    FakeAudioDevice* device() { return manager.getFakeType().getOpenDevice(); }

    // Runs the road for `seconds` in 1 ms steps: the engine writes 48 frames a step, the device
    // plays what its clock asks for, the supervisor ticks every 250 ms.
    void run (double seconds)
    {
        const int steps = static_cast<int> (seconds * 1000.0);
        float chunk[48][2];
        for (int s = 0; s < steps; ++s)
        {
            clock.advance (1);
            for (int i = 0; i < 48; ++i)
                for (int k = 0; k < 2; ++k)
                {
                    chunk[i][k] = signal.at (produced + (std::uint64_t) i, k);
                    if (keepInput)
                        input[k].push_back (std::lrint (chunk[i][k] * 8388607.0f) / 8388607.0f);
                }
            produced += 48;
            {
                const std::lock_guard lock (engine.sectionMutex);
                if (engine.section != nullptr)
                {
                    const auto first = engine.section->written;
                    engine.section->write (48, [&chunk, first] (std::uint64_t i, std::uint32_t k)
                                           { return static_cast<std::int32_t> (std::lrint (chunk[i - first][k] * 8388607.0f)); });
                }
            }
            if (auto* d = device())
                d->advance (0.001);
            if (++ticks % 250 == 0)
            {
                controller->supervisorTick();
                deliver();
            }
        }
    }

    DravikAudioProcessor processor;
    platform::ChannelProcessorAdapter adapter { processor };
    juce::AudioProcessorPlayer player;
    Signal signal;
    std::vector<float> input[2];
    bool keepInput = true;
    std::uint64_t produced = 0;
    int ticks = 0;
};

// The input through a second processor with the same preset, offline, in the device's blocks.
std::vector<float> equalizedOffline (const std::vector<float> (&input)[2], int channel)
{
    DravikAudioProcessor p;
    applyPreset (p, 1, roadPreset());
    applyPreset (p, 2, roadPreset());
    p.setPlayConfigDetails (2, 2, rate, block);
    p.prepareToPlay (rate, block);
    std::vector<float> out[2] = { input[0], input[1] };
    juce::MidiBuffer midi;
    for (std::size_t start = 0; start + block <= out[0].size(); start += block)
    {
        float* channels[2] = { out[0].data() + start, out[1].data() + start };
        juce::AudioBuffer<float> b (channels, 2, block);
        p.processBlock (b, midi);
    }
    return out[channel];
}

double correlation (const float* a, const float* b, int n)
{
    double ab = 0, aa = 0, bb = 0;
    for (int i = 0; i < n; ++i)
    {
        ab += (double) a[i] * b[i];
        aa += (double) a[i] * a[i];
        bb += (double) b[i] * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt (aa * bb) : 0.0;
}

// The lag of `output` behind `reference` (frames) with the best correlation over a window.
std::pair<int, double> bestLag (const std::vector<float>& reference, const std::vector<float>& output, int from, int length, int maxLag)
{
    std::pair<int, double> best { -1, -1.0 };
    for (int lag = 0; lag <= maxLag; ++lag)
        if (from + lag + length <= (int) output.size())
            if (const double c = correlation (reference.data() + from, output.data() + from + lag, length); c > best.second)
                best = { lag, c };
    return best;
}
} // namespace

TEST (ChannelRoad, OutputIsTheEqualizedInputAfterTheChannelBuffer)
{
    Road road;
    ASSERT_NE (road.controller->getState().captureSource, nullptr);
    road.run (6.0);

    const auto expected = equalizedOffline (road.input, 0);
    const auto& played = road.device()->played[0];
    const auto [lag, c] = bestLag (expected, played, 3 * 48000, 48000, 6000);
    std::printf ("road: lag %d frames (%.2f ms), correlation %.5f\n", lag, lag / 48.0, c);
    EXPECT_GT (c, 0.99);
    EXPECT_GE (lag, 2400);        // the 50 ms channel buffer
    EXPECT_LE (lag, 2400 + block); // plus at most one block
}

// Ten minutes of a device clock 100 ppm fast or slow: the capture source follows by single
// frames; nothing is skipped and nothing is invented.
TEST (ChannelRoad, HundredPpmOutputClockRunsTenMinutesWithoutSkipsOrUnderruns)
{
    for (const double ppm : { -100.0, 100.0 })
    {
        SCOPED_TRACE (ppm);
        Road road (ppm, false);
        road.keepInput = false;
        road.run (600.0);
        const auto& source = *road.controller->getState().captureSource;
        const auto underruns = road.controller->getBridgeReader().getUnderrunFrames();
        std::printf ("road at %+g ppm: %llu frames played, %llu corrected, %llu skipped, %llu invented\n", ppm,
                     (unsigned long long) road.device()->framesPlayed, (unsigned long long) source.getCorrectionFrames(),
                     (unsigned long long) source.getTotalSkippedFrames(), (unsigned long long) underruns);
        EXPECT_EQ (source.getTotalSkippedFrames(), 0u);
        EXPECT_EQ (underruns, 0u);
        EXPECT_EQ (road.countLines ("重开取声链"), 0); // the chain was never rebuilt
        EXPECT_GT (source.getCorrectionFrames(), 2000u); // about 2880 frames of drift were followed
    }
}

// The lag of the output behind the equalized input over the last `seconds` played.
std::pair<int, double> recentLag (Road& road, double seconds, int maxLag = 8000)
{
    const auto expected = equalizedOffline (road.input, 0);
    const auto& played = road.device()->played[0];
    const int length = static_cast<int> (seconds * rate) - maxLag;
    const int from = static_cast<int> (std::min (expected.size(), played.size())) - length - maxLag;
    return bestLag (expected, played, from, length, maxLag);
}

TEST (ChannelRoad, ChannelBufferChangeRebuildsWithTheNewLatency)
{
    Road road;
    road.run (3.0);
    road.settings.setValue ("channelBufferMs", 80);
    road.run (0.25); // the tick that sees the change
    ASSERT_TRUE (road.controller->waitForBootJob (10000));
    road.deliver();
    road.run (4.0);
    EXPECT_EQ (road.countLines ("取声缓冲改成 80 ms，重开取声链"), 1);
    const auto [lag, c] = recentLag (road, 2.0);
    std::printf ("road after 80 ms: lag %d frames (%.2f ms), correlation %.5f\n", lag, lag / 48.0, c);
    EXPECT_GT (c, 0.99);
    EXPECT_GE (lag, 3840);
    EXPECT_LE (lag, 3840 + block);
}

// The device grows its block from 512 to 1024: the chain is rebuilt for it and the sound goes on.
TEST (ChannelRoad, LargerDeviceBlockRebuildsInsteadOfGoingSilent)
{
    Road road;
    road.run (2.0);
    ASSERT_EQ (road.manager.openOutput ("Speakers (USB Audio)", rate, 1024), "");
    road.device()->keepPlayed = true;
    road.run (0.25);
    ASSERT_TRUE (road.controller->waitForBootJob (10000));
    road.deliver();
    road.run (4.0);
    EXPECT_EQ (road.countLines ("输出块长变大（1024 > 取声源 512），重开取声链"), 1);
    EXPECT_EQ (road.controller->getState().captureSource->getMaxBlock(), 1024);
    const auto [lag, c] = recentLag (road, 2.0);
    std::printf ("road at 1024-frame blocks: lag %d frames, correlation %.5f\n", lag, c);
    EXPECT_GT (c, 0.99);
}

// The engine's heartbeat stops: the loss line, and the chain comes back by itself when it beats.
TEST (ChannelRoad, LostHeartbeatIsLoggedAndTheChainComesBack)
{
    Road road;
    road.run (2.0);
    road.engine.beating = false;
    road.run (6.5);
    EXPECT_EQ (road.countLines ("引擎心跳丢失（"), 1);
    road.engine.beating = true;
    for (int i = 0; i < 40 && road.controller->getState().captureSource == nullptr; ++i)
    {
        road.run (0.25);
        road.controller->waitForBootJob (10000);
        road.deliver();
    }
    ASSERT_NE (road.controller->getState().captureSource, nullptr);
    road.run (3.0);
    const auto [lag, c] = recentLag (road, 2.0);
    std::printf ("road after the engine came back: lag %d frames, correlation %.5f\n", lag, c);
    EXPECT_GT (c, 0.99);
}
