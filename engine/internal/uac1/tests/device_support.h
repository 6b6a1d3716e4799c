#pragma once

// Helpers for the device and pacer tests: a pacer clock the test steps by hand, control
// requests by their fields, and sample packing.

#include "internal/uac1/device.h"

#include "hex_bytes.h"

#include "internal/base/thread_name.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <vector>

namespace lunthe::uac1::testing
{

// The release task sleeps in SleepUntil until the test grants it ticks with Run; each tick
// wakes `lateness(deadline)` after its deadline. Nothing sleeps for real. The release period
// is one pacer tick unless given.
class ManualPacerClock final : public PacerClock
{
public:
    explicit ManualPacerClock (std::chrono::milliseconds releasePeriod = pacerTick)
        : now (std::chrono::seconds (1000)), period (releasePeriod)
    {
    }

    std::chrono::milliseconds ReleasePeriod() const override { return period; }

    TimePoint Now() override
    {
        const std::lock_guard lock (m);
        return now;
    }

    void SleepUntil (TimePoint deadline, std::stop_token stop) override
    {
        std::unique_lock lock (m);
        idle = true;
        cv.notify_all();
        cv.wait (lock, stop, [this] { return permits > 0; });
        if (permits == 0)
            return; // stopping
        --permits;
        idle = false;
        deadlines.push_back (deadline);
        now = std::max (now, deadline + (lateness ? lateness (deadline) : std::chrono::nanoseconds (0)));
    }

    // Lets the release task run n ticks and waits until it sleeps again. False when it did
    // not come back within 30 s (no task running, or one that hangs).
    [[nodiscard]] bool Run (int n)
    {
        std::unique_lock lock (m);
        permits += n;
        cv.notify_all();
        return cv.wait_for (lock, std::chrono::seconds (30), [this] { return permits == 0 && idle; });
    }

    void SetLateness (std::function<std::chrono::nanoseconds (TimePoint deadline)> f)
    {
        const std::lock_guard lock (m);
        lateness = std::move (f);
    }

    std::vector<TimePoint> Deadlines()
    {
        const std::lock_guard lock (m);
        return deadlines;
    }

private:
    std::mutex m;
    std::condition_variable_any cv;
    TimePoint now;
    const std::chrono::milliseconds period;
    int permits = 0;
    bool idle = false;
    std::function<std::chrono::nanoseconds (TimePoint)> lateness;
    std::vector<TimePoint> deadlines;
};

inline ControlReply control (Device& d, std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                             std::uint16_t length, const Bytes& out = {})
{
    return d.HandleControl ({ type, request, value, index, length }, out);
}

inline void setConfiguration (Device& d, int value = 1)
{
    ASSERT_EQ (control (d, 0x00, 9, static_cast<std::uint16_t> (value), 0, 0).Status, statusOK);
}

inline void setInterface (Device& d, int iface, int alt)
{
    ASSERT_EQ (control (d, 0x01, 11, static_cast<std::uint16_t> (alt), static_cast<std::uint16_t> (iface), 0).Status, statusOK);
}

inline ControlReply setVolume (Device& d, std::int16_t v)
{
    const auto u = static_cast<std::uint16_t> (v);
    return control (d, 0x21, 0x01, 0x0200, 0x0200, 2, { static_cast<std::uint8_t> (u), static_cast<std::uint8_t> (u >> 8) });
}

inline ControlReply setRate (Device& d, std::uint8_t endpoint, std::uint32_t rate)
{
    return control (d, 0x22, 0x01, 0x0100, endpoint, 3,
                    { static_cast<std::uint8_t> (rate), static_cast<std::uint8_t> (rate >> 8), static_cast<std::uint8_t> (rate >> 16) });
}

// The default cable: 44.1 to 96 kHz, 24-bit stereo, both directions, 16-bit alternates.
inline Config cableConfig (std::vector<std::uint32_t> rates = { 44100, 48000, 88200, 96000 }, int bits = 24, int channels = 2)
{
    Config c = DefaultConfig (1);
    c.Format = Format { std::move (rates), bits, channels };
    return c;
}

inline void put24 (Bytes& b, std::int32_t v)
{
    b.push_back (static_cast<std::uint8_t> (v));
    b.push_back (static_cast<std::uint8_t> (v >> 8));
    b.push_back (static_cast<std::uint8_t> (v >> 16));
}

inline void put16 (Bytes& b, std::int32_t v)
{
    b.push_back (static_cast<std::uint8_t> (v));
    b.push_back (static_cast<std::uint8_t> (v >> 8));
}

inline std::int32_t get24 (const Bytes& b, std::size_t sample)
{
    const auto* s = b.data() + 3 * sample;
    return s[0] | s[1] << 8 | static_cast<std::int8_t> (s[2]) * 65536;
}

inline std::int32_t get16 (const Bytes& b, std::size_t sample)
{
    return static_cast<std::int16_t> (b[2 * sample] | b[2 * sample + 1] << 8);
}

// Stereo 24-bit frames with the same value on both channels.
inline Bytes frames24 (int count, std::int32_t value)
{
    Bytes b;
    for (int i = 0; i < 2 * count; ++i)
        put24 (b, value);
    return b;
}

// Release tasks of pacers running in this process, told by their name, so a sanitizer's own
// threads do not count.
inline int pacerThreads() { return threadsNamed ("lunthe-pacer"); }

} // namespace lunthe::uac1::testing
