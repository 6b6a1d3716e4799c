// Streams a device's playback through its pacer on the real clock, as a host would send it
// (one packet per millisecond on absolute deadlines), and reports how many frames the pacer
// released against the rate and how late its 1 ms ticks woke.
//
//   uac1-pacer-soak [seconds=10] [rate=48000]

#include "internal/uac1/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using namespace lunthe;
using Clock = std::chrono::steady_clock;

// The steady clock, noting how late each wake-up came after its deadline.
class latenessClock final : public uac1::PacerClock
{
public:
    TimePoint Now() override { return inner->Now(); }

    // Lateness is read after the inner sleep returns, and the lock is taken only then, so take()
    // never waits out a sleep.
    void SleepUntil (TimePoint deadline, std::stop_token stop) override
    {
        inner->SleepUntil (deadline, stop);
        const auto late = Clock::now() - deadline;
        const std::lock_guard lock (m);
        // Stays within the reserved space: growing the vector would allocate during the
        // measurement. Ticks beyond it are not recorded.
        if (samples.size() < samples.capacity())
            samples.push_back (late);
    }

    // Returns a copy, since the pacer may still be adding samples.
    std::vector<Clock::duration> take()
    {
        const std::lock_guard lock (m);
        return samples;
    }

    // Takes no lock, so call it before the clock is handed to a device. Without it the capacity is
    // zero and nothing is recorded.
    void reserve (std::size_t n) { samples.reserve (n); }

private:
    const std::shared_ptr<uac1::PacerClock> inner = uac1::SteadyPacerClock();
    std::mutex m;
    std::vector<Clock::duration> samples;
};

double micros (Clock::duration d)
{
    return std::chrono::duration<double, std::micro> (d).count();
}

} // namespace

int main (int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi (argv[1]) : 10;
    const auto rate = static_cast<std::uint32_t> (argc > 2 ? std::atol (argv[2]) : 48000);
    // Also catches text that is not a number, which atoi and atol turn into 0.
    if (seconds < 1 || seconds > 3600 || rate < 8000 || rate > 384000)
    {
        fmt::print (stderr, "usage: uac1-pacer-soak [seconds 1..3600] [rate 8000..384000]\n");
        return 2;
    }

    auto cfg = uac1::DefaultConfig (1);
    cfg.Role = uac1::Role::Playback;
    cfg.Format = uac1::Format { { rate }, 24, 2 };
    // At 192 kHz a millisecond is 192 frames of 6 bytes, 1152 in all, more than the 1023 a
    // full-speed isochronous packet can hold.
    cfg.HighSpeed = rate > 96000;
    // Both mean one packet per millisecond: high speed counts 2^(4-1) = 8 microframes, full speed
    // one frame.
    cfg.IsoInterval = cfg.HighSpeed ? 4 : 1;
    auto clock = std::make_shared<latenessClock>();
    clock->reserve (static_cast<std::size_t> (seconds) * 1000 + 1000);
    auto ring = audio::NewRing (1 << 20);
    auto made = uac1::NewDeviceWithBuffers (1, cfg, 250, ring, nullptr, clock);
    if (! made)
    {
        fmt::print (stderr, "device: {}\n", made.error().message());
        return 1;
    }
    auto& d = **made;
    // SET_CONFIGURATION 1, then SET_INTERFACE choosing alternate setting 1 of interface 1. The
    // order matters, as interfaces can be selected only in a configured device.
    for (const uac1::SetupPacket s : { uac1::SetupPacket { 0x00, 9, 1, 0, 0 }, uac1::SetupPacket { 0x01, 11, 1, 1, 0 } })
        if (d.HandleControl (s, {}).Status != uac1::statusOK)
        {
            fmt::print (stderr, "device refused to start streaming\n");
            return 1;
        }

    // The host: 25 ms ahead (below the 30 ms the pacer works off early, above the stalls of a
    // busy machine, which would otherwise starve the pacer), then each millisecond's frames.
    const int frame = cfg.Format.FrameSize();
    // One frame of room above the whole number per millisecond, for rates that do not divide
    // evenly: 45 at 44100 Hz. The content is filler, as only frames are counted.
    std::vector<std::uint8_t> packet (static_cast<std::size_t> (rate / 1000 + 1) * static_cast<std::size_t> (frame), 0x11);
    const auto send = [&] (std::int64_t frames) {
        (void) d.WritePlayback (std::span (packet.data(), static_cast<std::size_t> (frames * frame)));
    };
    const auto start = Clock::now();
    std::int64_t sent = 0;
    const auto sendUntil = [&] (std::int64_t ms) {
        // Works from the total due, so rounding never builds up: at 44100 Hz 44 frames are due
        // after 1 ms and 441 after 10. The lead of 25 ms is 1102 frames, sent as 24 packets of 45
        // and one of 22.
        const std::int64_t want = ms * rate / 1000;
        while (sent < want)
        {
            const auto n = std::min<std::int64_t> (want - sent, rate / 1000 + 1);
            send (n);
            sent += n;
        }
    };
    constexpr int lead = 25;
    sendUntil (lead); // the pacer's clock starts with this first packet

    std::vector<std::uint64_t> perSecond;
    std::uint64_t lastWritten = 0;
    auto deadline = start;
    for (std::int64_t ms = 1; ms <= std::int64_t { seconds } * 1000; ++ms)
    {
        // Advances from the previous deadline and not from the present time, so one late wake-up
        // does not delay the rest.
        deadline += std::chrono::milliseconds (1);
        std::this_thread::sleep_until (deadline);
        sendUntil (ms + lead);
        if (ms % 1000 == 0)
        {
            // The ring counts bytes; dividing the difference by the frame size gives the frames
            // released in this second.
            const auto written = ring->Counters().written;
            perSecond.push_back ((written - lastWritten) / static_cast<std::uint64_t> (frame));
            lastWritten = written;
        }
    }
    const auto elapsed = std::chrono::duration<double> (Clock::now() - start).count();
    const auto released = static_cast<double> (ring->Counters().written) / frame;

    auto late = clock->take();
    std::sort (late.begin(), late.end());
    // Picks from the sorted list without interpolating: with 10000 samples the median is index
    // 4999 (0.5 * 9999, cut) and 1.0 is the last. No samples give 0.
    const auto at = [&] (double q) { return late.empty() ? 0.0 : micros (late[static_cast<std::size_t> (q * static_cast<double> (late.size() - 1))]); };

    // Uses the measured time, not the seconds asked for, so an overrun of the loop does not count
    // as error. Over exactly 10 s at 48000 Hz, 480000 frames are expected, and 480240 would be
    // +0.05 %.
    const double expected = elapsed * rate;
    const double error = (released - expected) / expected * 100;
    fmt::print ("pacer soak: {} s at {} Hz, 24-bit stereo\n", seconds, rate);
    fmt::print ("released {:.0f} frames in {:.3f} s = {:.1f} frames/s ({:+.4f} % against the rate; limit 0.1 %)\n", released,
                elapsed, released / elapsed, error);
    fmt::print ("per second: {}\n", fmt::join (perSecond, " "));
    fmt::print ("queued at the end: {:.0f} frames (sent {} frames)\n", static_cast<double> (sent) - released, sent);
    fmt::print ("tick lateness over {} ticks: median {:.1f} µs, p99 {:.1f} µs, p99.9 {:.1f} µs, max {:.1f} µs\n", late.size(),
                at (0.5), at (0.99), at (0.999), at (1.0));
    // The exit status carries the verdict, so a script can use it: 0 within the limit in either
    // direction, otherwise 1.
    return std::abs (error) <= 0.1 ? 0 : 1;
}
