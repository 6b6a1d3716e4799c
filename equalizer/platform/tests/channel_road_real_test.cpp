// The capture road in real time: the channel boots against the real Lunthe, the USB/IP client
// stand-in plays into the cable, the equalizer takes the cable's audio and the fake output device
// plays it; then the engine stops beating and the chain must come back by itself.

#include "ChannelRoad.h"
#include "LoopbackCaptureSource.h"

#include <gtest/gtest.h>

#include <random>

using namespace dravik::road;

namespace
{
struct TempFolder
{
    TempFolder()
    {
        char pattern[] = "/tmp/eq-road-XXXXXX";
        path = ::mkdtemp (pattern);
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all (path, ec);
    }
    std::filesystem::path path;
};

void expectMeasured (const RoadMeasurement& m, int bufferMs, int block)
{
    ASSERT_TRUE (m.valid) << m.why;
    EXPECT_GT (m.correlation, 0.99);
    // The buffer plus at most one block, as on the simulated clock, widened by what real time
    // adds: the fill the capture source lets wander in pass-through before it steps a frame, and
    // the client's transfers, which enter the cable six milliseconds at a time.
    const auto band = dravik::platform::LoopbackCaptureSource::passThroughDeadBand (bufferMs * 48, block);
    constexpr double transferMs = 6.0;
    EXPECT_GE (m.latencyMs, bufferMs - band.below / 48.0 - transferMs);
    EXPECT_LE (m.latencyMs, bufferMs + std::max (block, band.above) / 48.0 + transferMs);
    EXPECT_EQ (m.skippedFrames, 0u);
    EXPECT_EQ (m.underrunFrames, 0u);
    EXPECT_FALSE (m.rebuilt);
    for (const auto& t : m.tones)
        for (int c = 0; c < 2; ++c)
            EXPECT_NEAR (t.measuredDb[c], t.designedDb[c], 0.5) << t.hz << " Hz, channel " << c;
}
} // namespace

TEST (RealTimeRoad, OutputIsTheEqualizedCableAudioAfterTheBufferAndComesBackAfterTheEngineStopsBeating)
{
    TempFolder out;
    RoadOptions options;
    options.outDir = out.path;
    options.seconds = 4.0;
    options.heartbeat = true;
    options.engine = LUNTHE_EXECUTABLE;
    options.standins = STANDIN_BIN;
    const auto report = runRoad (options, [] (const std::string& line) { std::printf ("  %s\n", line.c_str()); });
    ASSERT_EQ (report.error, "");
    ASSERT_TRUE (report.booted);

    std::printf ("first: correlation %.5f, latency %.2f ms (spread %.2f)\n", report.first.correlation, report.first.latencyMs,
                 report.first.latencySpreadMs);
    expectMeasured (report.first, 50, 512);
    EXPECT_EQ (report.first.tones.size(), 7u);

    EXPECT_TRUE (report.lossLogged);
    std::printf ("after the loss: correlation %.5f, latency %.2f ms, back after %.1f s\n", report.afterRecovery.correlation,
                 report.afterRecovery.latencyMs, report.recoverySeconds);
    expectMeasured (report.afterRecovery, 50, 512);
    EXPECT_TRUE (std::filesystem::file_size (report.outputWav) > 48000u * 6u);
}

// A killed engine: the channel starts another, which must get its control port although the
// killed one's answered connections still wait out their close on it.
TEST (RealTimeRoad, KilledEngineIsReplacedAndTheChainComesBack)
{
    TempFolder out;
    RoadOptions options;
    options.outDir = out.path;
    options.seconds = 3.0;
    options.heartbeat = options.killEngine = true;
    options.engine = LUNTHE_EXECUTABLE;
    options.standins = STANDIN_BIN;
    const auto report = runRoad (options, [] (const std::string& line) { std::printf ("  %s\n", line.c_str()); });
    ASSERT_EQ (report.error, "");
    EXPECT_TRUE (report.lossLogged);
    EXPECT_NE (report.restartedEnginePid, 0);
    EXPECT_NE (report.restartedEnginePid, report.enginePid);
    expectMeasured (report.afterRecovery, 50, 512);
}

// Random argument lists from the options' words, numbers at and beyond their limits and noise:
// never a crash, and what is accepted lies within the limits.
TEST (RoadOptionsFuzz, AcceptedOptionsStayWithinTheirLimits)
{
    const std::vector<std::string> words { "--out", "--wav", "--seconds", "--buffer-ms", "--block", "--heartbeat", "--engine",
                                           "--standins", "", "-", "--", "1", "2", "19", "20", "200", "201", "64", "4096", "4097",
                                           "120", "120.5", "1e3", "nan", "inf", "-5", "0x10", "50.0", " 50", "a b", "\xff\xfe" };
    std::mt19937 random (5);
    for (int round = 0; round < 20000; ++round)
    {
        std::vector<std::string> args (random() % 7);
        for (auto& a : args)
        {
            a = words[random() % words.size()];
            if (! a.empty() && random() % 8 == 0)
                a[random() % a.size()] = static_cast<char> (random());
        }
        std::string error;
        const auto parsed = parseRoadOptions (args, error);
        if (! parsed)
        {
            EXPECT_FALSE (error.empty());
            continue;
        }
        EXPECT_GE (parsed->seconds, 2.0);
        EXPECT_LE (parsed->seconds, 120.0);
        EXPECT_GE (parsed->bufferMs, 20);
        EXPECT_LE (parsed->bufferMs, 200);
        EXPECT_GE (parsed->block, 64);
        EXPECT_LE (parsed->block, 4096);
    }
}
