// bridge-demo: creates one bridge section and streams a 24-bit stereo test tone into its in
// ring in real time (1 ms steps), with the engine's heartbeat every 200 ms, for a bounded time.
//
//   bridge-demo -seconds N [-section-prefix P] [-rate HZ] [-manifest PATH]
//
// Left carries 1000 Hz, right 1500 Hz, both at half of full scale.

#include "internal/bridge/ring.h"
#include "internal/bridge/set.h"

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

// Set by the signal handler and read once per pass of the streaming loop, so an interrupt leaves
// by the normal path: the frame count is printed and the set is closed.
std::atomic<bool> stopRequested { false };

extern "C" void onSignal (int) { stopRequested.store (true); }

// The whole text must be a number: "5s" stops short of end and is refused. NaN fails both range
// comparisons, so it is refused too. out is written before the range check, so after a false
// return it may hold the rejected value.
bool parseNumber (std::string_view text, double lo, double hi, double& out)
{
    const auto* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars (text.data(), end, out);
    return ec == std::errc() && p == end && out >= lo && out <= hi;
}

int usage (const char* why)
{
    std::fprintf (stderr, "bridge-demo: %s\nusage: bridge-demo -seconds N [-section-prefix P] [-rate HZ] [-manifest PATH]\n", why);
    return 2;
}

// Scales x, which must lie in -1 to 1, to 24 bits and stores it low byte first. For 0.5 the
// product 4194303.5 rounds to 4194304, stored as 00 00 40. The unsigned copy keeps the two's
// complement bits, so negative samples need no special case.
void putS24 (std::uint8_t* p, double x)
{
    const auto v = static_cast<std::int32_t> (std::lround (x * 8388607.0));
    const auto u = static_cast<std::uint32_t> (v);
    p[0] = static_cast<std::uint8_t> (u);
    p[1] = static_cast<std::uint8_t> (u >> 8);
    p[2] = static_cast<std::uint8_t> (u >> 16);
}

} // namespace

int main (int argc, char** argv)
{
    double seconds = -1, rate = 48000;
    std::string manifest;
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view flag = argv[i];
        // Every flag takes a value, so a last argument without one is refused before its name is
        // looked at.
        if (i + 1 >= argc)
            return usage ("missing value after a flag");
        const std::string_view value = argv[++i];
        if (flag == "-seconds")
        {
            if (! parseNumber (value, 0.001, 3600, seconds))
                return usage ("-seconds must be a number from 0.001 to 3600");
        }
        else if (flag == "-rate")
        {
            if (! parseNumber (value, 8000, 384000, rate))
                return usage ("-rate must be from 8000 to 384000");
        }
        else if (flag == "-section-prefix")
            lunthe::bridge::SetSectionPrefix (std::string (value));
        else if (flag == "-manifest")
            manifest = value;
        else
            return usage ("unknown flag");
    }
    // The starting value -1 marks a missing flag, since parseNumber accepts nothing below 0.001
    // here.
    if (seconds < 0)
        return usage ("-seconds is required");

    constexpr int channels = 2, bytesPerSample = 3, frameSize = channels * bytesPerSample;
    const lunthe::bridge::Config cfg { static_cast<std::uint32_t> (rate), channels, bytesPerSample, frameSize, "Bridge Demo", false };
    // About 0.3 s of audio at 48 kHz.
    auto made = lunthe::bridge::NewSet (cfg, 1, 92160, 92160);
    if (! made.ok())
    {
        std::fprintf (stderr, "bridge-demo: %s\n", made.error().message().c_str());
        return 1;
    }
    auto set = std::move (made.value());
    // A manifest that can't be written is only reported; the stream still runs.
    if (! manifest.empty())
        if (auto wrote = set.WriteManifest (manifest); ! wrote.ok())
            std::fprintf (stderr, "bridge-demo: manifest: %s\n", wrote.error().message().c_str());

    std::signal (SIGINT, onSignal);
    std::signal (SIGTERM, onSignal);
    const auto& ring = set.Cables[0].Section->In();
    std::printf ("bridge-demo: streaming into %s (%llu bytes) at %.0f Hz for %g s\n", set.Cables[0].Section->Name.c_str(),
                 static_cast<unsigned long long> (set.Cables[0].Section->Layout().total), rate, seconds);
    // Output to a pipe is block buffered, so without the flush a reader would not see this line
    // until the stream ended.
    std::fflush (stdout);

    using Clock = std::chrono::steady_clock;
    constexpr double twoPi = 6.283185307179586;
    const auto start = Clock::now();
    const auto stopAt = start + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (seconds));
    auto nextBeat = start + std::chrono::milliseconds (200);
    std::uint64_t framesSent = 0;
    std::vector<std::uint8_t> block;
    for (auto now = start; now < stopAt && ! stopRequested.load(); now = Clock::now())
    {
        const double elapsed = std::chrono::duration<double> (now - start).count();
        // The frames due come from the total elapsed time, not from a fixed count per step, so
        // rounding and late wake-ups never add up. At 48000 Hz, 10.5 ms gives 504 due; if 480 were
        // sent, this pass writes 24.
        const auto due = static_cast<std::uint64_t> (elapsed * rate);
        const auto frames = static_cast<std::size_t> (due - framesSent);
        block.resize (frames * frameSize);
        for (std::size_t f = 0; f < frames; ++f)
        {
            // Time is taken from the running frame number, which keeps both sines continuous from
            // one block to the next.
            const double t = static_cast<double> (framesSent + f) / rate;
            putS24 (block.data() + f * frameSize, 0.5 * std::sin (twoPi * 1000.0 * t));
            putS24 (block.data() + f * frameSize + 3, 0.5 * std::sin (twoPi * 1500.0 * t));
        }
        ring->Write (block);
        framesSent += frames;
        if (now >= nextBeat)
        {
            set.Beat();
            // Moves on from the planned time, not from now, so a late beat does not shift the ones
            // after it.
            nextBeat += std::chrono::milliseconds (200);
        }
        std::this_thread::sleep_until (now + std::chrono::milliseconds (1));
    }
    std::printf ("bridge-demo: wrote %llu frames\n", static_cast<unsigned long long> (framesSent));
    set.Close();
    return 0;
}
