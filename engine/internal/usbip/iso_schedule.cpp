/*
 * Turns packet counts into completion times: reserve adds a transfer's capped span to its
 * endpoint's last deadline, or to now, and stores the result for the next one.
 */
#include "internal/usbip/iso_schedule.h"

#include <algorithm>

namespace lunthe::usbip
{

std::chrono::nanoseconds IsoSchedule::spanOf (std::uint32_t packets, std::chrono::nanoseconds packetDuration)
{
    if (packets == 0 || packetDuration <= std::chrono::nanoseconds::zero())
        return std::chrono::nanoseconds::zero();
    // Capped before multiplying: a cadence can be far longer than the cap and must not overflow.
    const std::chrono::nanoseconds cap = maxSpan;
    // Below the cap the product cannot overflow: under 250 ms times the largest 32-bit count stays
    // near 1e18 ns.
    return packetDuration >= cap ? cap : std::min<std::chrono::nanoseconds> (packetDuration * packets, cap);
}

IsoSchedule::Clock::time_point IsoSchedule::reserve (std::uint32_t endpoint, std::uint32_t packets,
                                                     std::chrono::nanoseconds packetDuration, Clock::time_point now,
                                                     bool pace, std::chrono::nanoseconds inFlight)
{
    const auto span = spanOf (packets, packetDuration);
    if (span <= std::chrono::nanoseconds::zero())
        return now;

    auto base = now;
    // With now at 100 ms, a stored 60 is kept, so late transfers catch up without a gap; a stored
    // 40 gives way to now.
    if (auto it = isoNext.find (endpoint); it != isoNext.end() && it->second >= now - reanchorBehind)
        base = it->second;

    auto deadline = base + span;
    const auto lead = std::max<std::chrono::nanoseconds> (outLead, inFlight);
    // At now 100 ms and a lead of 20, a deadline of 140 becomes 139, and 120.5 becomes 120.
    if (! pace && deadline > now + lead)
        deadline = std::max<Clock::time_point> (deadline - outPullIn, now + lead);
    isoNext[endpoint] = deadline;
    return deadline;
}

} // namespace lunthe::usbip
