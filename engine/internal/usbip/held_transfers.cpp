/*
 * Keeps submits until they are due and hands them out one at a time. reserve books time on the
 * endpoint, hold files the submit by due time and sequence number, takeDue moves it out, and
 * release removes the entry and gives back its packets and time. Between takeDue and release the
 * entry still counts against the limits and can be found. No method takes a lock, so calls from
 * several tasks must be serialised outside.
 */
#include "internal/usbip/held_transfers.h"

namespace lunthe::usbip
{

HeldTransfers::HeldTransfers (SessionLimits l, std::chrono::nanoseconds d, Now n)
    : limits (l), packetDuration (d), now (std::move (n))
{
}

bool HeldTransfers::hasRoom (std::size_t packets) const
{
    // With nothing held any transfer is taken, so one with more packets than the limit is not
    // refused forever.
    return held.empty() || (held.size() < limits.maxHeldTransfers && heldPackets + packets <= limits.maxHeldPackets);
}

namespace
{

// The packets' time in full; a count and a cadence that overflow count as forever.
std::chrono::nanoseconds packetTime (std::uint32_t packets, std::chrono::nanoseconds packetDuration)
{
    if (packets == 0 || packetDuration <= std::chrono::nanoseconds::zero())
        return std::chrono::nanoseconds::zero();
    if (packetDuration.count() > std::chrono::nanoseconds::max().count() / packets)
        return std::chrono::nanoseconds::max();
    return packetDuration * packets;
}

} // namespace

bool HeldTransfers::withinTimeBound (const SubmitRequest& req) const
{
    const auto add = packetTime (req.NumberOfPackets, packetDuration);
    const auto before = heldTime (req.Basic.Endpoint);
    // add is checked first so that the subtraction cannot go below zero, and subtracting avoids a
    // sum that overflows. With a bound of 100 ms and 70 ms held, 30 ms more fits and 31 ms does
    // not.
    return add <= limits.maxInFlight && before <= limits.maxInFlight - add;
}

std::chrono::nanoseconds HeldTransfers::heldTime (std::uint32_t endpoint) const
{
    const auto it = heldTimes.find (endpoint);
    return it == heldTimes.end() ? std::chrono::nanoseconds::zero() : it->second;
}

HeldTransfers::Clock::time_point HeldTransfers::reserve (const SubmitRequest& req)
{
    const auto ep = req.Basic.Endpoint;
    auto& span = inFlight[ep];
    // Added here but subtracted in release, so each hold needs one reserve before it with the same
    // endpoint and packet count. The total passed on includes this transfer.
    span += IsoSchedule::spanOf (req.NumberOfPackets, packetDuration);
    return schedule.reserve (ep, req.NumberOfPackets, packetDuration, now(), req.Basic.Direction == dirIn, span);
}

std::uint64_t HeldTransfers::hold (ParsedSubmit s, std::uint64_t statBytes, Clock::time_point dueAt, bool cancelled)
{
    const auto id = nextId++;
    const auto seq = s.req.Basic.Sequence;
    const auto at = now();
    if (auto old = bySequence.find (seq); old != bySequence.end())
    {
        // The client reused the number of a held transfer: the older one is cancelled.
        if (auto h = held.find (old->second); h != held.end() && ! h->second.taken)
        {
            h->second.cancelled = true;
            // The older transfer keeps its first due entry too; this second one lets takeDue reach
            // it now.
            due.emplace (at, old->second);
        }
    }
    // The values below are read before s is moved into the entry.
    const auto packets = s.packets.size();
    const auto span = IsoSchedule::spanOf (s.req.NumberOfPackets, packetDuration);
    const auto time = packetTime (s.req.NumberOfPackets, packetDuration);
    const auto ep = s.req.Basic.Endpoint;
    heldPackets += packets;
    heldTimes[ep] += time;
    held.emplace (id, Held { std::move (s), statBytes, packets, span, time, ep, seq, cancelled, false });
    bySequence[seq] = id;
    due.emplace (cancelled ? at : dueAt, id);
    return id;
}

std::optional<HeldTransfers::Due> HeldTransfers::takeDue (bool cancelAll)
{
    const auto t = now();
    while (! due.empty())
    {
        const auto next = due.begin();
        const auto h = held.find (next->second);
        if (h == held.end() || h->second.taken)
        {
            due.erase (next); // unlinked, or the second entry of a cancelled one
            continue;
        }
        const bool cancelled = cancelAll || h->second.cancelled;
        // Entries are in time order and a cancelled transfer has one at its cancelling time, so
        // stopping at the first future entry passes over nothing that is ready.
        if (! cancelled && next->first > t)
            return std::nullopt;
        const auto id = next->second;
        due.erase (next);
        h->second.taken = true;
        return Due { id, std::move (h->second.submit), h->second.statBytes, cancelled };
    }
    return std::nullopt;
}

std::optional<HeldTransfers::Clock::time_point> HeldTransfers::nextDue() const
{
    for (const auto& [at, id] : due)
        if (auto h = held.find (id); h != held.end() && ! h->second.taken)
            return at;
    return std::nullopt;
}

std::optional<std::uint64_t> HeldTransfers::find (std::uint32_t sequence) const
{
    if (auto it = bySequence.find (sequence); it != bySequence.end())
        return it->second;
    return std::nullopt;
}

bool HeldTransfers::release (std::uint64_t id)
{
    const auto h = held.find (id);
    // A second release of the same id ends here, so nothing is subtracted twice.
    if (h == held.end())
        return false;
    heldPackets -= h->second.packets;
    inFlight[h->second.endpoint] -= h->second.span;
    heldTimes[h->second.endpoint] -= h->second.time;
    // A reused number already points to the newer transfer and has to stay.
    if (auto q = bySequence.find (h->second.sequence); q != bySequence.end() && q->second == id)
        bySequence.erase (q);
    held.erase (h);
    return true;
}

} // namespace lunthe::usbip
