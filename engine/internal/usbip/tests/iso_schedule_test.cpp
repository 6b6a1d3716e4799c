// The completion schedule of isochronous transfers, on a fixed clock.

#include "internal/usbip/iso_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace lunthe::usbip
{
namespace
{

using namespace std::chrono_literals;
using TP = IsoSchedule::Clock::time_point;

const TP t0 = TP {} + 1000s;

std::chrono::milliseconds ms (TP t) { return std::chrono::duration_cast<std::chrono::milliseconds> (t - t0); }

TEST (IsoSchedule, InTransfersSentAtOnceCompleteBackToBack)
{
    IsoSchedule s;
    std::vector<long> got;
    for (int i = 0; i < 8; ++i)
        got.push_back (ms (s.reserve (2, 8, 1ms, t0, true)).count());
    EXPECT_EQ (got, (std::vector<long> { 8, 16, 24, 32, 40, 48, 56, 64 }));
}

TEST (IsoSchedule, ScheduleRestartsOnlyWhenMoreThan50msBehind)
{
    struct Case
    {
        std::chrono::milliseconds gap; // from the last reserved completion to the next request
        long expect;                   // the next completion, from that request
    };
    for (const auto& c : { Case { 60ms, 8 }, Case { 40ms, 8 - 40 }, Case { 50ms, 8 - 50 } })
    {
        IsoSchedule s;
        const auto last = s.reserve (2, 8, 1ms, t0, true);
        const auto now = last + c.gap;
        EXPECT_EQ (std::chrono::duration_cast<std::chrono::milliseconds> (s.reserve (2, 8, 1ms, now, true) - now).count(),
                   c.expect)
            << "gap " << c.gap.count() << " ms";
    }
}

TEST (IsoSchedule, SpanIsCappedAt250ms)
{
    IsoSchedule s;
    EXPECT_EQ (ms (s.reserve (2, 400, 1ms, t0, true)), 250ms);
    // A cadence longer than the cap, and one that would overflow when multiplied.
    EXPECT_EQ (ms (s.reserve (3, 8, 1s, t0, true)), 250ms);
    EXPECT_EQ (ms (s.reserve (4, 4096, std::chrono::nanoseconds::max(), t0, true)), 250ms);
}

TEST (IsoSchedule, OutTransfersArePulledInWhileMoreThan20msAhead)
{
    IsoSchedule s;
    std::vector<long> got;
    for (int i = 0; i < 6; ++i)
        got.push_back (ms (s.reserve (1, 8, 1ms, t0, false)).count());
    // 8 and 16 are within 20 ms; then 1 ms less per transfer, but never before now + 20 ms.
    EXPECT_EQ (got, (std::vector<long> { 8, 16, 23, 30, 37, 44 }));

    IsoSchedule floor;
    (void) floor.reserve (1, 8, 1ms, t0, false);
    // 30 ms of packets from a base 8 ms ahead would end at 38; pulled in by 1, above the floor.
    EXPECT_EQ (ms (floor.reserve (1, 30, 1ms, t0, false)), 37ms);
    // The pull-in stops at now + 20 ms: 21 ms of packets end at 20, and so does each packet after.
    IsoSchedule atFloor;
    EXPECT_EQ (ms (atFloor.reserve (1, 21, 1ms, t0, false)), 20ms);
    EXPECT_EQ (ms (atFloor.reserve (1, 1, 1ms, t0, false)), 20ms);
    EXPECT_EQ (atFloor.reserve (1, 1, 500us, t0, false) - t0, 20ms);
    // An IN schedule is never pulled in.
    EXPECT_EQ (ms (atFloor.reserve (2, 21, 1ms, t0, true)), 21ms);
}

// A client that keeps `inFlight` OUT transfers of `packets` 1 ms packets and answers each
// completion with a new transfer after `latency`. Pulling every transfer in by 1 ms once the
// schedule lay 20 ms ahead ran such a client at N/(N-1) of real time (1.142x with four 8 ms
// transfers). The audio completed in 10 s must match the time it took at the rate to within 0.1 %, and
// what the client has sent ahead of real time must stay below the 200 ms the playback pacer
// keeps, so the pacer drops nothing.
TEST (IsoSchedule, OutPacingRunsAtRealTimeForAnyNumberOfTransfersInFlight)
{
    for (const std::uint32_t rate : { 44100u, 48000u })
        for (int inFlight = 1; inFlight <= 8; ++inFlight)
            for (int packets = 1; packets <= 16; ++packets)
                for (const auto latency : { 0us, 300us })
                {
                    SCOPED_TRACE (::testing::Message() << rate << " Hz, " << inFlight << " x " << packets
                                                       << " packets, latency " << latency.count() << " us");
                    IsoSchedule s;
                    const auto span = IsoSchedule::spanOf (static_cast<std::uint32_t> (packets), 1ms);
                    // Held transfers by completion time; the client's frames per packet carry
                    // their fraction as a host controller's do (44, 44, ..., 45 at 44.1 kHz).
                    std::multimap<TP, std::int64_t> held;
                    std::int64_t sentMillis = 0, sentFrames = 0, deliveredFrames = 0;
                    auto send = [&] (TP now)
                    {
                        const auto frames = (sentMillis + packets) * rate / 1000 - sentMillis * rate / 1000;
                        sentMillis += packets;
                        sentFrames += frames;
                        const auto due = s.reserve (1, static_cast<std::uint32_t> (packets), 1ms, now, false,
                                                    span * static_cast<int> (held.size() + 1));
                        held.emplace (due, frames);
                    };
                    for (int i = 0; i < inFlight; ++i)
                        send (t0);
                    const auto end = t0 + 10s;
                    double worstAhead = 0;
                    TP last = t0;
                    while (held.begin()->first <= end)
                    {
                        const auto [at, frames] = *held.begin();
                        last = at;
                        held.erase (held.begin());
                        deliveredFrames += frames;
                        send (at + latency);
                        const auto elapsed = std::chrono::duration<double> (at + latency - t0).count();
                        worstAhead = std::max (worstAhead, sentFrames / double (rate) - elapsed);
                    }
                    const double ratio
                        = deliveredFrames / (std::chrono::duration<double> (last - t0).count() * rate);
                    EXPECT_NEAR (ratio, 1.0, 0.001);
                    EXPECT_LT (worstAhead, 0.2);
                }
}

TEST (IsoSchedule, EndpointsHaveSeparateSchedules)
{
    IsoSchedule s;
    EXPECT_EQ (ms (s.reserve (1, 8, 1ms, t0, false)), 8ms);
    EXPECT_EQ (ms (s.reserve (2, 8, 1ms, t0, true)), 8ms);
    EXPECT_EQ (ms (s.reserve (2, 8, 1ms, t0, true)), 16ms);
}

TEST (IsoSchedule, TransferSpanningNoTimeCompletesAtOnce)
{
    IsoSchedule s;
    (void) s.reserve (2, 8, 1ms, t0, true);
    EXPECT_EQ (s.reserve (2, 8, 0ns, t0, true), t0);
    // ... and leaves the schedule where it was.
    EXPECT_EQ (ms (s.reserve (2, 8, 1ms, t0, true)), 16ms);
    // A high-speed cadence: 8 microframes of 125 µs.
    EXPECT_EQ (s.reserve (5, 8, 125us, t0, true) - t0, 1ms);
}

} // namespace
} // namespace lunthe::usbip
