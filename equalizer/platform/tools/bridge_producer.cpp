// bridge-producer: a test producer for the capture road. Creates a bridge section with the
// engine's own bridge library and writes 24-bit stereo into its in ring at wall-clock pace
// (1 ms steps), at a chosen rate and an optional clock skew, with the engine's heartbeat.
//
//   bridge-producer -section NAME -seconds N [-rate HZ] [-skew PPM] [-signal sine|ramp]
//
// sine: 1000 Hz left, 1500 Hz right, half of full scale. ramp: left rises one LSB per frame
// (wrapping at full scale), right is its negation.

#include "internal/bridge/ring.h"
#include "internal/bridge/section.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{

std::atomic<bool> stopRequested { false };
extern "C" void onSignal (int) { stopRequested.store (true); }

bool parseNumber (std::string_view text, double lo, double hi, double& out)
{
    const auto* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars (text.data(), end, out);
    return ec == std::errc() && p == end && out >= lo && out <= hi;
}

int usage (const char* why)
{
    std::fprintf (stderr,
                  "bridge-producer: %s\nusage: bridge-producer -section NAME -seconds N [-rate HZ] [-skew PPM] [-signal sine|ramp]\n",
                  why);
    return 2;
}

void putS24 (std::uint8_t* p, std::int32_t v)
{
    p[0] = static_cast<std::uint8_t> (v);
    p[1] = static_cast<std::uint8_t> (v >> 8);
    p[2] = static_cast<std::uint8_t> (v >> 16);
}

} // namespace

int main (int argc, char** argv)
{
    double seconds = -1, rate = 48000, skew = 0;
    std::string section, signal = "sine";
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc)
            return usage ("missing value");
        const std::string_view value = argv[++i];
        if (flag == "-section")
            section = value;
        else if (flag == "-seconds" && parseNumber (value, 0.001, 86400, seconds))
            continue;
        else if (flag == "-rate" && parseNumber (value, 1000, 384000, rate))
            continue;
        else if (flag == "-skew" && parseNumber (value, -10000, 10000, skew))
            continue;
        else if (flag == "-signal" && (value == "sine" || value == "ramp"))
            signal = value;
        else
            return usage ("bad flag or value");
    }
    if (section.empty() || seconds < 0)
        return usage ("-section and -seconds are required");

    const auto r = static_cast<std::uint32_t> (rate);
    // A ring of 375 ms, as the engine sizes it for 48 kHz.
    auto made = lunthe::bridge::CreateSection (section, { r, 2, 3, 6, "bridge-producer", false }, r * 6 * 375 / 1000, 6);
    if (! made.ok())
    {
        std::fprintf (stderr, "bridge-producer: %s\n", made.error().message().c_str());
        return 1;
    }
    auto s = made.value();
    std::signal (SIGINT, onSignal);
    std::signal (SIGTERM, onSignal);

    const double pace = rate * (1.0 + skew * 1e-6);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t written = 0;
    std::vector<std::uint8_t> block;
    auto next = start;
    for (int tick = 0; ! stopRequested.load(); ++tick)
    {
        const double t = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        if (t >= seconds)
            break;
        const auto due = static_cast<std::uint64_t> (t * pace);
        if (due > written)
        {
            block.resize ((due - written) * 6);
            for (std::uint64_t f = 0; f < due - written; ++f)
            {
                const auto i = written + f;
                std::int32_t left = 0, right = 0;
                if (signal == "ramp")
                {
                    left = static_cast<std::int32_t> (i % 16777216) - 8388608;
                    right = -left - 1;
                }
                else
                {
                    const double x = static_cast<double> (i) / rate;
                    left = static_cast<std::int32_t> (std::lround (0.5 * 8388607.0 * std::sin (2 * M_PI * 1000 * x)));
                    right = static_cast<std::int32_t> (std::lround (0.5 * 8388607.0 * std::sin (2 * M_PI * 1500 * x)));
                }
                putS24 (block.data() + f * 6, left);
                putS24 (block.data() + f * 6 + 3, right);
            }
            s->In()->Write (block);
            written = due;
        }
        if (tick % 200 == 0)
            s->Beat();
        next += std::chrono::milliseconds (1);
        std::this_thread::sleep_until (next);
    }
    std::printf ("bridge-producer: %llu frames at %.3f Hz into %s\n", static_cast<unsigned long long> (written), pace, section.c_str());
    return 0;
}
