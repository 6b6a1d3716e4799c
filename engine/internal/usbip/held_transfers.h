#pragma once

// The isochronous transfers one connection holds until their completion time: the held and
// due maps, the limits a client cannot push past, and the endpoints' completion schedules
// (IsoSchedule), which are told how much packet time each endpoint holds in flight. Time comes
// from an injected clock, so the queue is tested without sockets or sleeps.
//
// A transfer is held from hold() until release(): its reply was written, or an unlink took it.
// takeDue() hands a transfer out for answering once its time has come (at once when it was
// cancelled) and marks it taken; it stays held, and its sequence number known, until released.
// Not locked: the session guards it with its own lock.

#include "internal/usbip/iso_schedule.h"
#include "internal/usbip/urb.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace lunthe::usbip
{

struct SessionLimits
{
    // A client keeps a handful of transfers in flight; past these the reading task stops
    // reading until completions make room, so a client cannot make the server hold without
    // bound what it sends.
    std::size_t maxHeldTransfers = 512;
    std::size_t maxHeldPackets = 64 * 1024;
    // Packet time one endpoint may hold ahead of its schedule. A host keeps tens of
    // milliseconds in flight; a transfer that would take an endpoint past this is answered at
    // once with statusTooBig, as a host controller refuses to schedule that far ahead.
    std::chrono::nanoseconds maxInFlight = std::chrono::seconds (2);
    // Playback bytes the session's reorder buffers may hold behind a gap before they hand
    // them on.
    std::size_t maxReorderBytes = 1024 * 1024;
};

class HeldTransfers
{
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    HeldTransfers (SessionLimits limits, std::chrono::nanoseconds packetDuration, Now now = Clock::now);

    // Room for a transfer of `packets` packets; always when nothing is held.
    bool hasRoom (std::size_t packets) const;
    // Whether the endpoint's held packet time, with this transfer's, stays within maxInFlight.
    // Counted in full, not capped as the schedule caps one transfer's span.
    bool withinTimeBound (const SubmitRequest& req) const;
    // The packet time the endpoint holds now, counted in full.
    std::chrono::nanoseconds heldTime (std::uint32_t endpoint) const;

    // The completion time of a transfer about to be held, from its endpoint's schedule (IN
    // transfers back to back, OUT ones with the lead of what the endpoint holds in flight).
    // Counts its packet time as in flight until the transfer is released.
    Clock::time_point reserve (const SubmitRequest& req);

    // Holds s (reserved before) until dueAt, or answers it at once when cancelled. A held
    // transfer the client numbered the same is cancelled: it is answered at once.
    std::uint64_t hold (ParsedSubmit s, std::uint64_t statBytes, Clock::time_point dueAt, bool cancelled);

    struct Due
    {
        std::uint64_t id = 0;
        ParsedSubmit submit;
        std::uint64_t statBytes = 0;
        bool cancelled = false;
    };
    // The earliest transfer whose time has come, or any cancelled one (every one while
    // cancelAll is true); nothing when none is due yet.
    std::optional<Due> takeDue (bool cancelAll);
    // When the next untaken transfer falls due; nothing when none waits.
    std::optional<Clock::time_point> nextDue() const;

    // The id of the transfer the client numbered sequence, while it is held.
    std::optional<std::uint64_t> find (std::uint32_t sequence) const;
    // Takes a transfer out (answered or unlinked); false when it was gone already.
    bool release (std::uint64_t id);

    bool empty() const { return held.empty(); }
    std::size_t size() const { return held.size(); }

private:
    struct Held
    {
        ParsedSubmit submit; // moved out when taken
        std::uint64_t statBytes = 0;
        std::size_t packets = 0;
        std::chrono::nanoseconds span {}; // counted in flight for its endpoint
        std::chrono::nanoseconds time {}; // its packet time in full, for the time bound
        std::uint32_t endpoint = 0;
        std::uint32_t sequence = 0;
        bool cancelled = false;
        bool taken = false;
    };

    const SessionLimits limits;
    const std::chrono::nanoseconds packetDuration;
    const Now now;

    IsoSchedule schedule;
    std::map<std::uint64_t, Held> held;                    // by id
    std::map<std::uint32_t, std::uint64_t> bySequence;     // the client's sequence number to id
    std::multimap<Clock::time_point, std::uint64_t> due;   // completion time to id
    std::map<std::uint32_t, std::chrono::nanoseconds> inFlight; // per endpoint, held and reserved
    std::map<std::uint32_t, std::chrono::nanoseconds> heldTimes; // per endpoint, held, in full
    std::uint64_t nextId = 1;
    std::size_t heldPackets = 0;
};

} // namespace lunthe::usbip
