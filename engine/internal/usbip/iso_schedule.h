#pragma once

// When the server completes an isochronous transfer: at the wall-clock time its packets
// span, so the client is paced like a real USB device. Each endpoint of a connection keeps a
// gap-free schedule that starts again from the present once it has fallen 50 ms behind.
//
// OUT completions are pulled in by 1 ms per transfer while they lie further ahead than both
// 20 ms and the packet time the client keeps in flight: that trims a lead the client no
// longer backs with transfers (a burst that was unlinked, a schedule run ahead while pacing
// was off), but never the lead its transfers in flight make. Pulling that one in too would
// run a client with more than 20 ms in flight at N/(N-1) of real time, since it answers every
// completion with a new transfer at the end of the schedule.
// Not locked: the connection calls it under the lock of its held transfers.

#include <chrono>
#include <cstdint>
#include <map>

namespace lunthe::usbip
{

class IsoSchedule
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds maxSpan { 250 };
    static constexpr std::chrono::milliseconds reanchorBehind { 50 };
    static constexpr std::chrono::milliseconds outLead { 20 };
    static constexpr std::chrono::milliseconds outPullIn { 1 };

    // The completion time of a transfer of `packets` packets of `packetDuration` each,
    // received at now; pace is true for IN transfers. inFlight: the packet time of the
    // endpoint's transfers held now, this one included. A transfer that spans no time
    // completes at once and leaves the schedule alone.
    Clock::time_point reserve (std::uint32_t endpoint, std::uint32_t packets, std::chrono::nanoseconds packetDuration,
                               Clock::time_point now, bool pace,
                               std::chrono::nanoseconds inFlight = std::chrono::nanoseconds::zero());

    // The time a transfer's packets span, capped at maxSpan.
    static std::chrono::nanoseconds spanOf (std::uint32_t packets, std::chrono::nanoseconds packetDuration);

private:
    std::map<std::uint32_t, Clock::time_point> isoNext;
};

} // namespace lunthe::usbip
