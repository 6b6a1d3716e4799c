// The engine's process life in pieces: the instance key against published FNV-1a vectors, the
// file names two engines keep apart, the watchdog on a scripted sequence of lock holds, the
// periodic tasks on an injected clock and the statistics lines.

#include "engine.h"

#include "devices.h"
#include "options.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace lunthe
{
namespace
{

using namespace std::chrono_literals;

TEST (InstanceKey, PublishedFnv1aVectorsAndTheMutexName)
{
    // Test vectors of the FNV reference (32-bit FNV-1a).
    EXPECT_EQ (instanceKey (""), "811c9dc5");
    EXPECT_EQ (instanceKey ("a"), "e40c292c");
    EXPECT_EQ (instanceKey ("foobar"), "bf9cf968");
    EXPECT_EQ (instanceMutexName (""), "Local\\Dravik-VirtualChannel-811c9dc5");
    // Blanks around a name make another instance.
    EXPECT_NE (instanceKey ("X"), instanceKey (" X"));
}

// Two engines in one data folder: the equalizer's keeps the names its diagnostics export reads,
// every other one (the default engine among them) writes files of its own.
TEST (EngineFiles, EqualizerEngineKeepsThePlainNamesOthersAreKeyed)
{
    EXPECT_EQ (engineFiles ("KELVRA校准通道").log, "lunthe.log");
    EXPECT_EQ (engineFiles ("KELVRA校准通道").manifest, "bridge.json");
    EXPECT_EQ (engineFiles ("").log, "lunthe-811c9dc5.log");
    EXPECT_EQ (engineFiles ("").manifest, "bridge-811c9dc5.json");
    EXPECT_NE (engineFiles ("A").log, engineFiles ("B").log);
}

TEST (SingleInstance, SecondAcquireOfOneNameIsAlreadyRunningUntilReleased)
{
    const auto name = instanceMutexName ("engine-test-" + std::to_string (::getpid()));
    auto first = acquireSingleInstance (name);
    ASSERT_FALSE (first.alreadyRunning);
    ASSERT_TRUE (first.mutex);
    EXPECT_TRUE (acquireSingleInstance (name).alreadyRunning);
    first.release();
    EXPECT_FALSE (acquireSingleInstance (name).alreadyRunning);
}

// The watchdog over a scripted run of ticks: a line on every tick over 2 s, one dump per episode.
TEST (Watchdog, LinesOnEveryLongTickAndOneDumpPerEpisode)
{
    const std::vector<std::vector<LockHold>> ticks = {
        { { "1-1", 0ms }, { "1-2", 100ms } },      // 0: quiet
        { { "1-1", 2000ms }, { "1-2", 0ms } },     // 1: exactly 2 s is not over
        { { "1-1", 2001ms }, { "1-2", 0ms } },     // 2: episode starts: line + dump
        { { "1-1", 4001ms }, { "1-2", 2500ms } },  // 3: two lines, no dump
        { { "1-1", 6001ms }, { "1-2", 0ms } },     // 4: line, no dump
        { { "1-1", 0ms }, { "1-2", 0ms } },        // 5: episode over
        { { "1-1", 0ms }, { "1-2", 3000ms } },     // 6: new episode: line + dump
    };
    std::size_t at = 0;
    int dumps = 0;
    std::vector<std::pair<std::size_t, std::string>> lines;
    Watchdog w ([&] { return ticks[at]; },
                [&] (std::size_t limit) {
                    ++dumps;
                    EXPECT_EQ (limit, 1048576u);
                    return std::string (limit + 10, 'x'); // a longer dump is cut at 1 MiB
                },
                [&] (const std::string& line) { lines.emplace_back (at, line); });
    for (at = 0; at < ticks.size(); ++at)
        w.tick();

    std::vector<std::pair<std::size_t, std::string>> expected = {
        { 2, "WATCHDOG: device 1-1 lock held for 2.001s" },
        { 2, "WATCHDOG: task dump (1048576 bytes)\n" + std::string (1048576, 'x') },
        { 3, "WATCHDOG: device 1-1 lock held for 4.001s" },
        { 3, "WATCHDOG: device 1-2 lock held for 2.5s" },
        { 4, "WATCHDOG: device 1-1 lock held for 6.001s" },
        { 6, "WATCHDOG: device 1-2 lock held for 3s" },
        { 6, "WATCHDOG: task dump (1048576 bytes)\n" + std::string (1048576, 'x') },
    };
    ASSERT_EQ (lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        EXPECT_EQ (lines[i].first, expected[i].first) << i;
        EXPECT_EQ (lines[i].second.substr (0, 80), expected[i].second.substr (0, 80)) << i;
        EXPECT_EQ (lines[i].second.size(), expected[i].second.size()) << i;
    }
    EXPECT_EQ (dumps, 2);
}

TEST (Watchdog, RealTaskDumpNamesTheThreadsAndKeepsItsLimit)
{
    const auto dump = taskDump (1048576);
    EXPECT_NE (dump.find ("task "), std::string::npos) << dump;
    EXPECT_LE (taskDump (40).size(), 40u);
}

// A clock that hands out whole intervals at once: the task's work runs once per interval slept,
// first after one interval, and never after the stop.
TEST (PeriodicTask, WorkRunsOncePerIntervalOnTheInjectedClock)
{
    std::mutex mu;
    std::vector<std::chrono::milliseconds> slept;
    std::atomic<int> runs { 0 };
    std::atomic<bool> stopNow { false };
    {
        PeriodicTask task (
            200ms, [&] { ++runs; },
            [&] (std::chrono::milliseconds d, std::stop_token stop) {
                const std::lock_guard lock (mu);
                if (slept.size() == 5)
                {
                    stopNow = true;
                    while (! stop.stop_requested())
                        std::this_thread::yield();
                    return false;
                }
                slept.push_back (d);
                return true;
            });
        while (! stopNow)
            std::this_thread::yield();
    }
    EXPECT_EQ (runs.load(), 5);
    EXPECT_EQ (slept, std::vector<std::chrono::milliseconds> (5, 200ms));
}

TEST (Statistics, LevelsInDbWithSilenceAtMinus240)
{
    EXPECT_EQ (levelDb (0), "-240.0");
    EXPECT_EQ (levelDb (1.0), "0.0");
    EXPECT_EQ (levelDb (0.5), "-6.0");
}

TEST (Statistics, OneLinePerDeviceOrPerBridgeCable)
{
    options o;
    o.cables = 1;
    o.role = "both";
    auto built = makeDevices ({ 48000 }, 24, 2, o);
    ASSERT_TRUE (built) << built.error().message();
    const auto lines = statisticsLines (built->devices, nullptr);
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_EQ (lines[0].rfind ("STAT 1-1 play=false cap=false rate=48000 avail=0 written=0 read=0 dropped=0 underruns=0 inRMS=-240.0dB outRMS=-240.0dB", 0),
               0u)
        << lines[0];

    o.role = "capture";
    auto capture = makeDevices ({ 48000 }, 24, 2, o);
    ASSERT_TRUE (capture);
    EXPECT_EQ (statisticsLines (capture->devices, nullptr)[0].find ("RMS"), std::string::npos);

    o.role = "playback";
    o.bridge = true;
    o.sectionPrefix = "EngineStat" + std::to_string (::getpid());
    auto bridged = makeDevices ({ 48000 }, 24, 2, o);
    ASSERT_TRUE (bridged) << bridged.error().message();
    ASSERT_TRUE (bridged->bridges);
    const auto b = statisticsLines (bridged->devices, &bridged->bridges->Cables);
    ASSERT_EQ (b.size(), 1u);
    EXPECT_EQ (b[0], "STAT-BRIDGE cable=1 name=\"TESK Audio\" section=Local\\" + o.sectionPrefix
                         + "1 plugin=false pid=0 hb=0 rate=0 inAvail=0 outAvail=0 inDropped=0 outDropped=0 outUnderruns=0 "
                           "inRMS=-240.0dB outRMS=-240.0dB");
    bridged->bridges->Close();
}

} // namespace
} // namespace lunthe
