#include "internal/usbip/iso_schedule.h"

#include <algorithm>

namespace lunthe::usbip
{

IsoSchedule::Clock::time_point IsoSchedule::reserve (std::uint32_t endpoint, std::uint32_t packets,
                                                     std::chrono::nanoseconds packetDuration, Clock::time_point now,
                                                     bool pace)
{
    if (packets == 0 || packetDuration <= std::chrono::nanoseconds::zero())
        return now;
    // Capped before multiplying: a cadence can be far longer than the cap and must not overflow.
    const std::chrono::nanoseconds cap = maxSpan;
    const auto span = packetDuration >= cap ? cap : std::min<std::chrono::nanoseconds> (packetDuration * packets, cap);

    auto base = now;
    if (auto it = isoNext.find (endpoint); it != isoNext.end() && it->second >= now - reanchorBehind)
        base = it->second;

    auto deadline = base + span;
    if (! pace && deadline > now + outLead)
        deadline = std::max<Clock::time_point> (deadline - outPullIn, now + outLead);
    isoNext[endpoint] = deadline;
    return deadline;
}

} // namespace lunthe::usbip
