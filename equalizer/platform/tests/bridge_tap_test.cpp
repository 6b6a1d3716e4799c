// bridge-tap against bridge-producer, two processes in real time, and the WAV checked by sox.

#include "internal/bridge/tests/test_support.h"

#include <gtest/gtest.h>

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

TEST (BridgeTap, ReadsTheProducersSineAtTheOutputRateWithItsLevel)
{
    if (! std::filesystem::exists ("/usr/bin/sox"))
    {
        if (std::getenv ("CI") != nullptr && std::string (std::getenv ("CI")) == "true")
            FAIL() << "sox is missing";
        GTEST_SKIP() << "sox is missing";
    }
    const auto section = "Local\\EqTap" + std::to_string (::getpid());
    const auto wav = (std::filesystem::temp_directory_path() / ("eq-tap-" + std::to_string (::getpid()) + ".wav")).string();

    std::vector<std::string> producerArgs = { BRIDGE_PRODUCER, "-section", section, "-seconds", "6", "-rate", "44100", "-skew", "300" };
    std::vector<char*> argv;
    for (auto& a : producerArgs)
        argv.push_back (a.data());
    argv.push_back (nullptr);
    pid_t producer = 0;
    ASSERT_EQ (::posix_spawn (&producer, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    std::this_thread::sleep_for (std::chrono::milliseconds (300));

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

} // namespace
