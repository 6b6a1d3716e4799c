// The queue of held isochronous transfers on a clock the test sets: completion order, limits,
// unlink, a reused sequence number, shutdown and the OUT lead of what is in flight.

#include "internal/usbip/held_transfers.h"

#include <gtest/gtest.h>

#include <vector>

namespace lunthe::usbip
{
namespace
{

using namespace std::chrono_literals;
using TP = HeldTransfers::Clock::time_point;

struct HeldQueue : ::testing::Test
{
    TP t = TP {} + 1000s;
    SessionLimits limits { 4, 40 };
    HeldTransfers q { limits, 1ms, [this] { return t; } };

    static ParsedSubmit submit (std::uint32_t seq, std::uint32_t ep, std::uint32_t dir, int packets)
    {
        ParsedSubmit s;
        s.req.Basic = { cmdSubmit, seq, 0, dir, ep };
        s.req.NumberOfPackets = static_cast<std::uint32_t> (packets);
        s.packets.resize (static_cast<std::size_t> (packets));
        return s;
    }

    // Reserves and holds; returns the completion time in ms from the start.
    long hold (std::uint32_t seq, std::uint32_t ep = 2, std::uint32_t dir = dirIn, int packets = 8)
    {
        auto s = submit (seq, ep, dir, packets);
        const auto at = q.reserve (s.req);
        (void) q.hold (std::move (s), 0, at, false);
        return std::chrono::duration_cast<std::chrono::milliseconds> (at - (TP {} + 1000s)).count();
    }

    // Sequence numbers answered now, in order, each released as its reply would be.
    std::vector<std::uint32_t> answer (bool cancelAll = false, std::vector<bool>* cancelled = nullptr)
    {
        std::vector<std::uint32_t> got;
        while (auto d = q.takeDue (cancelAll))
        {
            got.push_back (d->submit.req.Basic.Sequence);
            if (cancelled != nullptr)
                cancelled->push_back (d->cancelled);
            EXPECT_TRUE (q.release (d->id));
        }
        return got;
    }
};

TEST_F (HeldQueue, TransfersFallDueAtTheirCompletionTimesInOrder)
{
    EXPECT_EQ (hold (1), 8);
    EXPECT_EQ (hold (2), 16);
    EXPECT_EQ (hold (3), 24);
    EXPECT_TRUE (answer().empty());
    EXPECT_EQ (q.nextDue(), t + 8ms);
    t += 16ms;
    EXPECT_EQ (answer(), (std::vector<std::uint32_t> { 1, 2 }));
    EXPECT_EQ (q.nextDue(), t + 8ms);
    t += 8ms;
    EXPECT_EQ (answer(), (std::vector<std::uint32_t> { 3 }));
    EXPECT_FALSE (q.nextDue());
    EXPECT_TRUE (q.empty());
}

TEST_F (HeldQueue, LimitsCountTransfersAndPacketsButNeverRefuseAnEmptyQueue)
{
    EXPECT_TRUE (q.hasRoom (1000)) << "an empty queue takes any transfer";
    hold (1, 2, dirIn, 30);
    EXPECT_TRUE (q.hasRoom (10));
    EXPECT_FALSE (q.hasRoom (11)) << "41 packets";
    hold (2, 2, dirIn, 1);
    hold (3, 2, dirIn, 1);
    hold (4, 2, dirIn, 1);
    EXPECT_FALSE (q.hasRoom (1)) << "four transfers";
    t += 1s;
    EXPECT_EQ (answer().size(), 4u);
    EXPECT_TRUE (q.hasRoom (40));
}

// The held packet time per endpoint is bounded, counted in full: a transfer of 4,096 packets of
// 1 ms counts 4 s, not the 250 ms its completion is capped at. Before, one endpoint could hold
// 65 s of packets (the packet limit) for a client that never read.
TEST_F (HeldQueue, AnEndpointHoldsAtMostItsTimeBound)
{
    SessionLimits bounded;
    bounded.maxInFlight = 100ms;
    HeldTransfers b { bounded, 1ms, [this] { return t; } };
    auto fits = [&] (std::uint32_t seq, std::uint32_t ep, int packets)
    {
        auto s = submit (seq, ep, dirIn, packets);
        if (! b.withinTimeBound (s.req))
            return false;
        const auto at = b.reserve (s.req);
        (void) b.hold (std::move (s), 0, at, false);
        return true;
    };
    EXPECT_FALSE (fits (1, 2, 101)) << "one transfer longer than the bound, even with nothing held";
    EXPECT_TRUE (fits (2, 2, 60));
    EXPECT_TRUE (fits (3, 2, 40));
    EXPECT_FALSE (fits (4, 2, 1)) << "the endpoint is full";
    EXPECT_TRUE (fits (5, 1, 100)) << "each endpoint has its own";
    EXPECT_EQ (b.heldTime (2), 100ms);

    SessionLimits defaults;
    HeldTransfers d { defaults, 1ms, [this] { return t; } };
    EXPECT_FALSE (d.withinTimeBound (submit (6, 2, dirIn, 4096).req)) << "4 s of packets";
    EXPECT_TRUE (d.withinTimeBound (submit (7, 2, dirIn, 2000).req));

    // Answered transfers give their time back.
    t += 1s;
    while (auto due = b.takeDue (false))
        EXPECT_TRUE (b.release (due->id));
    EXPECT_EQ (b.heldTime (2), 0ms);
    EXPECT_TRUE (fits (8, 2, 100));
}

TEST_F (HeldQueue, AnUnlinkedTransferIsNeverHandedOut)
{
    hold (1);
    hold (2);
    const auto id = q.find (1);
    ASSERT_TRUE (id);
    EXPECT_TRUE (q.release (*id));
    EXPECT_FALSE (q.release (*id)) << "released once";
    EXPECT_FALSE (q.find (1));
    t += 1s;
    EXPECT_EQ (answer(), (std::vector<std::uint32_t> { 2 }));
}

TEST_F (HeldQueue, ATakenTransferStaysFindableUntilItsReplyIsWritten)
{
    hold (1);
    t += 8ms;
    auto d = q.takeDue (false);
    ASSERT_TRUE (d);
    EXPECT_EQ (q.find (1), d->id) << "an unlink now must still find it and race for the write";
    EXPECT_FALSE (q.takeDue (false));
    EXPECT_TRUE (q.release (d->id));
}

TEST_F (HeldQueue, AReusedSequenceNumberCancelsTheOlderTransfer)
{
    hold (7);
    hold (7);
    std::vector<bool> cancelled;
    EXPECT_EQ (answer (false, &cancelled), (std::vector<std::uint32_t> { 7 })) << "the older one, at once";
    EXPECT_EQ (cancelled, (std::vector<bool> { true }));
    t += 16ms;
    cancelled.clear();
    EXPECT_EQ (answer (false, &cancelled), (std::vector<std::uint32_t> { 7 }));
    EXPECT_EQ (cancelled, (std::vector<bool> { false }));
}

TEST_F (HeldQueue, ShutdownHandsOutEveryTransferCancelledAtOnce)
{
    hold (1);
    hold (2);
    hold (3, 1, dirOut);
    std::vector<bool> cancelled;
    EXPECT_EQ (answer (true, &cancelled).size(), 3u);
    EXPECT_EQ (cancelled, (std::vector<bool> (3, true)));
}

// OUT completions keep the lead of what the endpoint holds in flight; once transfers are
// unlinked the lead they made is trimmed again by 1 ms per transfer, down to 20 ms.
TEST_F (HeldQueue, OutLeadFollowsWhatIsInFlight)
{
    std::vector<long> got;
    for (std::uint32_t s = 1; s <= 6; ++s)
        got.push_back (hold (s, 1, dirOut, 8));
    EXPECT_EQ (got, (std::vector<long> { 8, 16, 24, 32, 40, 48 })) << "all in flight: no pull-in";

    for (std::uint32_t s = 1; s <= 6; ++s)
        ASSERT_TRUE (q.release (*q.find (s)));
    EXPECT_EQ (hold (7, 1, dirOut, 8), 55) << "the lead no transfer backs is pulled in";
    EXPECT_EQ (hold (8, 1, dirOut, 8), 62);
}

} // namespace
} // namespace lunthe::usbip
