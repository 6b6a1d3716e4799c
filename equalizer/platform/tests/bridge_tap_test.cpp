// bridge-tap against bridge-producer, two processes in real time, and the WAV checked by sox.

#include "internal/bridge/tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

namespace
{

double numberAfter (const std::string& text, const std::string& label)
{
    const auto at = text.find (label);
    return at == std::string::npos ? std::nan ("") : std::atof (text.c_str() + at + label.size());
}

bool soxIsMissing()
{
    if (std::filesystem::exists ("/usr/bin/sox"))
        return false;
    if (std::getenv ("CI") != nullptr && std::string (std::getenv ("CI")) == "true")
        ADD_FAILURE() << "sox is missing";
    return true;
}

// Starts bridge-producer with these arguments and gives it 300 ms to create its section.
pid_t startProducer (std::vector<std::string> args)
{
    args.insert (args.begin(), BRIDGE_PRODUCER);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);
    pid_t producer = 0;
    EXPECT_EQ (::posix_spawn (&producer, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    return producer;
}

TEST (BridgeTap, ReadsTheProducersSineAtTheOutputRateWithItsLevel)
{
    if (soxIsMissing())
        GTEST_SKIP() << "sox is missing";
    const auto section = "Local\\EqTap" + std::to_string (::getpid());
    const auto wav = (std::filesystem::temp_directory_path() / ("eq-tap-" + std::to_string (::getpid()) + ".wav")).string();

    const pid_t producer = startProducer ({ "-section", section, "-seconds", "6", "-rate", "44100", "-skew", "300" });
    ASSERT_GT (producer, 0);

    const auto tap = bridge_test::run ({ BRIDGE_TAP, "-section", section, "-out", wav, "-rate", "48000", "-block", "480", "-seconds", "4" });
    ::kill (producer, SIGTERM);
    ::waitpid (producer, nullptr, 0);
    std::printf ("%s", tap.output.c_str());
    ASSERT_EQ (tap.exitCode, 0) << tap.output;
    EXPECT_NEAR (numberAfter (tap.output, "ratio "), 44100.0 / 48000.0, 44100.0 / 48000.0 * 0.0011);
    // Underruns, skips and the measured rate depend on how busy the machine is (two real-time
    // processes): printed above, not asserted. The simulated-clock tests pin them down.

    const auto rate = bridge_test::run ({ "/usr/bin/soxi", "-r", wav });
    EXPECT_EQ (rate.output, "48000\n");
    const auto stat = bridge_test::run ({ "/usr/bin/sox", wav, "-n", "trim", "0.5", "remix", "1", "stat" });
    std::printf ("%s", stat.output.c_str());
    EXPECT_NEAR (numberAfter (stat.output, "RMS     amplitude:"), 0.5 / std::sqrt (2.0), 0.01) << stat.output;
    EXPECT_NEAR (numberAfter (stat.output, "Rough   frequency:"), 1000, 100) << stat.output;
    std::filesystem::remove (wav);
}

// The producer stops mid-waveform (the host stopped playing): the tap held its last values as a
// constant offset for as long as it ran. A second after the stop sox finds silence.
TEST (BridgeTap, ProducerThatStopsMidWaveformLeavesSilence)
{
    if (soxIsMissing())
        GTEST_SKIP() << "sox is missing";
    const auto section = "Local\\EqTapStop" + std::to_string (::getpid());
    const auto wav = (std::filesystem::temp_directory_path() / ("eq-tap-stop-" + std::to_string (::getpid()) + ".wav")).string();

    // It stops a fraction of a millisecond after whole periods of both sines: its last values lie
    // well away from zero (about 0.13 and 0.19 of full scale).
    const pid_t producer = startProducer ({ "-section", section, "-seconds", "1.5003", "-rate", "48000" });
    ASSERT_GT (producer, 0);
    const auto tap = bridge_test::run ({ BRIDGE_TAP, "-section", section, "-out", wav, "-rate", "48000", "-block", "480", "-seconds", "3" });
    ::waitpid (producer, nullptr, 0);
    ASSERT_EQ (tap.exitCode, 0) << tap.output;

    // The producer stopped 1.2 s into the tap's 3 s (later only on a machine too busy to start it).
    const auto loud = bridge_test::run ({ "/usr/bin/sox", wav, "-n", "trim", "0.5", "0.5", "stat" });
    EXPECT_GT (numberAfter (loud.output, "Maximum amplitude:"), 0.4) << loud.output;
    for (const char* channel : { "1", "2" })
    {
        const auto stat = bridge_test::run ({ "/usr/bin/sox", wav, "-n", "trim", "2.2", "remix", channel, "stat" });
        std::printf ("channel %s from 2.2 s:\n%s", channel, stat.output.c_str());
        const double peak = std::max (numberAfter (stat.output, "Maximum amplitude:"), -numberAfter (stat.output, "Minimum amplitude:"));
        EXPECT_LT (peak, std::pow (10.0, -90.0 / 20.0)) << "channel " << channel << "\n" << stat.output;
    }
    std::filesystem::remove (wav);
}

} // namespace
