#include "internal/usbip/reorder_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace lunthe::usbip
{
namespace
{

using namespace std::chrono_literals;

// Each payload is its own sequence number, so deliveries can be read back as numbers.
std::vector<std::uint8_t> payloadFor (std::uint32_t seq)
{
    return { static_cast<std::uint8_t> (seq >> 24), static_cast<std::uint8_t> (seq >> 16),
             static_cast<std::uint8_t> (seq >> 8), static_cast<std::uint8_t> (seq) };
}

std::uint32_t seqOf (std::span<const std::uint8_t> p)
{
    return static_cast<std::uint32_t> (p[0]) << 24 | static_cast<std::uint32_t> (p[1]) << 16
         | static_cast<std::uint32_t> (p[2]) << 8 | p[3];
}

struct Harness
{
    ReorderBuffer::Clock::time_point t {};
    std::vector<std::uint32_t> delivered;
    ReorderBuffer buffer { [this] (std::span<const std::uint8_t> p) { delivered.push_back (seqOf (p)); },
                           [this] { return t; } };

    // Pushes seq and returns what that push delivered.
    std::vector<std::uint32_t> push (std::uint32_t seq)
    {
        const auto before = delivered.size();
        buffer.push (seq, payloadFor (seq));
        return { delivered.begin() + static_cast<long> (before), delivered.end() };
    }
};

struct Step
{
    std::uint32_t seq;
    std::chrono::milliseconds advance {}; // clock moves this much before the push
};

struct Case
{
    const char* name;
    std::vector<Step> arrivals;
    std::vector<std::uint32_t> delivered;
};

std::vector<Step> steps (std::initializer_list<std::uint32_t> seqs)
{
    std::vector<Step> s;
    for (auto q : seqs)
        s.push_back ({ q });
    return s;
}

std::vector<std::uint32_t> range (std::uint32_t from, std::uint32_t count, std::uint32_t stride = 1)
{
    std::vector<std::uint32_t> r;
    for (std::uint32_t i = 0; i < count; ++i)
        r.push_back (from + i * stride);
    return r;
}

std::vector<Case> arrivalCases()
{
    std::vector<Case> cases = {
        { "in order", steps ({ 1, 2, 3, 4 }), { 1, 2, 3, 4 } },
        { "swapped pair is put back in order", steps ({ 10, 12, 11 }), { 10, 11, 12 } },
        { "two swapped pairs", steps ({ 1, 3, 2, 5, 4, 6 }), { 1, 2, 3, 4, 5, 6 } },
        { "stride 2 learned at the third payload", steps ({ 0, 2, 4, 6, 10, 8 }), { 0, 2, 4, 6, 8, 10 } },
        { "stride 4", steps ({ 100, 104, 108, 116, 112 }), { 100, 104, 108, 112, 116 } },
        { "stride 3 from gcd of deltas 3 and 3", steps ({ 7, 10, 13, 19, 16 }), { 7, 10, 13, 16, 19 } },
        { "late payload goes out at once and next stays", steps ({ 5, 6, 4, 7 }), { 5, 6, 4, 7 } },
        { "wrap at 2^32 in order", steps ({ 0xFFFFFFFE, 0xFFFFFFFF, 0, 1 }), { 0xFFFFFFFE, 0xFFFFFFFF, 0, 1 } },
        { "wrap at 2^32 swapped", steps ({ 0xFFFFFFFE, 0xFFFFFFFF, 1, 0, 2 }), { 0xFFFFFFFE, 0xFFFFFFFF, 0, 1, 2 } },
        { "wrap with stride 2", steps ({ 0xFFFFFFFC, 0xFFFFFFFE, 0, 4, 2 }), { 0xFFFFFFFC, 0xFFFFFFFE, 0, 2, 4 } },
        { "late across the wrap", steps ({ 0, 1, 0xFFFFFFFF, 2 }), { 0, 1, 0xFFFFFFFF, 2 } },
        // Stride 1 learned at 3; gap at 4: 5 waits, a push 10 ms after 5 arrived gives the gap up.
        { "gap given up after 10 ms", { { 1 }, { 2 }, { 3 }, { 5 }, { 6, 9ms }, { 7, 1ms } }, { 1, 2, 3, 5, 6, 7 } },
        { "gap kept before 10 ms", { { 1 }, { 2 }, { 3 }, { 5 }, { 6, 9ms } }, { 1, 2, 3 } },
        // A stride learned at the third payload moves next to the smallest held one.
        { "learning jumps an early gap", steps ({ 1, 3, 4, 2 }), { 1, 3, 4, 2 } },
        // Deltas of 5 teach no stride: each held payload waits for a missing +1 until 10 ms,
        // and 20, held just now, still waits.
        { "deltas above 4 teach nothing", { { 0 }, { 5 }, { 10 }, { 15 }, { 20, 10ms } }, { 0, 5, 10, 15 } },
        // Counted, the 0 delta would make 12 teach stride 2 and strand 12 behind 13.
        { "delta 0 teaches nothing", steps ({ 10, 10, 12, 11 }), { 10, 10, 11, 12 } },
    };

    // Stride learned from 1 2 3; 4 is missing and 5..21 arrive: the 17th held payload gives the gap up.
    auto overflow = steps ({ 1, 2, 3 });
    for (auto s : range (5, 17))
        overflow.push_back ({ s });
    auto overflowOut = range (1, 3);
    for (auto s : range (5, 17))
        overflowOut.push_back (s);
    cases.push_back ({ "17 held payloads give a gap up", overflow, overflowOut });

    // Only 16 held: they keep waiting.
    auto sixteen = steps ({ 1, 2, 3 });
    for (auto s : range (5, 16))
        sixteen.push_back ({ s });
    cases.push_back ({ "16 held payloads keep waiting", sixteen, { 1, 2, 3 } });
    return cases;
}

TEST (ReorderBuffer, ArrivalTable)
{
    for (const auto& c : arrivalCases())
    {
        SCOPED_TRACE (c.name);
        Harness h;
        for (const auto& s : c.arrivals)
        {
            h.t += s.advance;
            h.push (s.seq);
        }
        EXPECT_EQ (h.delivered, c.delivered);
    }
}

TEST (ReorderBuffer, HeldPayloadIsDeliveredWhenStrideIsLearned)
{
    Harness h;
    EXPECT_EQ (h.push (20), std::vector<std::uint32_t> { 20 });
    EXPECT_TRUE (h.push (22).empty()) << "stride still 1: 22 waits for 21";
    EXPECT_EQ (h.push (24), (std::vector<std::uint32_t> { 22, 24 }));
}

TEST (ReorderBuffer, MissingPayloadWithStrideTwo)
{
    // Stride 2 learned; 20 never comes; 22 waits until a push 10 ms after it arrived.
    Harness h;
    for (std::uint32_t s : { 12, 14, 16, 18 })
        h.push (s);
    EXPECT_TRUE (h.push (22).empty());
    h.t += 5ms;
    EXPECT_TRUE (h.push (24).empty());
    h.t += 5ms;
    EXPECT_EQ (h.push (26), (std::vector<std::uint32_t> { 22, 24, 26 }));
    EXPECT_EQ (h.push (28), std::vector<std::uint32_t> { 28 }) << "stride 2 kept after one skip";
}

TEST (ReorderBuffer, SecondSkipWithoutInOrderDeliveryForgetsTheStride)
{
    Harness h;
    for (std::uint32_t s : { 0, 2, 4 }) // stride 2 learned, next 6
        h.push (s);
    EXPECT_TRUE (h.push (8).empty());
    h.t += 10ms;
    EXPECT_EQ (h.push (12), (std::vector<std::uint32_t> { 8 })) << "first skip: 8 out, 10 missing, 12 waits";
    h.t += 10ms;
    // Second skip with no in-order delivery since: stride forgotten, 12 then stride 1 (next 13).
    EXPECT_EQ (h.push (16), (std::vector<std::uint32_t> { 12 }));
    EXPECT_TRUE (h.push (14).empty()) << "stride is 1 again: 14 waits for 13";
    // Deltas 16->14 (backwards) reset learning; 14->18->22 are 4 and 4: stride 4, next 14.
    EXPECT_TRUE (h.push (18).empty());
    EXPECT_EQ (h.push (22), (std::vector<std::uint32_t> { 14, 18, 22 }));
}

// At a stream's end nothing comes to fill a gap or to age the held payloads out: they stayed
// held, and the host had counted them as played. Flushed, they go out in order, and the next
// stream (its numbers moved on by the requests between) starts at its first payload.
TEST (ReorderBuffer, FlushHandsOverWhatIsHeldAndTheNextStreamStartsAfresh)
{
    Harness h;
    for (std::uint32_t s : { 1, 2, 3 })
        h.push (s);
    EXPECT_TRUE (h.push (6).empty());
    EXPECT_TRUE (h.push (5).empty());
    h.buffer.flush();
    EXPECT_EQ (h.delivered, (std::vector<std::uint32_t> { 1, 2, 3, 5, 6 }));
    h.buffer.flush();
    EXPECT_EQ (h.delivered.size(), 5u) << "nothing twice";
    EXPECT_EQ (h.push (40), std::vector<std::uint32_t> { 40 });
    EXPECT_EQ (h.push (41), std::vector<std::uint32_t> { 41 });
}

// A client that leaves a gap and then sends large payloads made the buffer keep 16 of them,
// whatever their size (up to 16 payloads of 4,096 packets, tens of megabytes per connection).
// Past its byte bound the oldest gaps are given up: nothing is lost, the payloads go on in order.
TEST (ReorderBuffer, PayloadsHeldBehindAGapStayWithinTheByteBound)
{
    constexpr std::size_t payload = 100 * 1024, bound = 300 * 1024;
    std::vector<std::uint32_t> delivered;
    std::size_t most = 0, held = 0;
    ReorderBuffer buffer ([&] (std::span<const std::uint8_t> p) { delivered.push_back (seqOf (p)); held -= p.size(); },
                          [] { return ReorderBuffer::Clock::time_point {}; }, bound);
    auto push = [&] (std::uint32_t seq)
    {
        auto bytes = payloadFor (seq);
        bytes.resize (payload);
        held += payload;
        buffer.push (seq, std::move (bytes));
        most = std::max (most, held);
    };
    push (1);
    push (2);
    push (3);
    for (std::uint32_t s = 5; s < 16; ++s) // 4 never comes
        push (s);
    EXPECT_LE (most, bound + payload) << "held at most the bound and the payload that passed it";
    EXPECT_EQ (delivered.front(), 1u);
    EXPECT_TRUE (std::is_sorted (delivered.begin(), delivered.end()));
    buffer.flush();
    EXPECT_EQ (delivered.size(), 14u) << "every payload handed on once";
}

TEST (ReorderBuffer, BufferKeepsStateAcrossTime)
{
    // Never reset: after a long pause the next expected number is still the stream's.
    Harness h;
    h.push (1);
    h.push (2);
    h.t += 1h;
    EXPECT_EQ (h.push (3), std::vector<std::uint32_t> { 3 });
}

// Property: whatever arrives, each payload is delivered at most once, nothing is invented,
// and after a push at most 16 payloads are still held.
TEST (ReorderBuffer, RandomArrivalsAreDeliveredExactlyOnce)
{
    std::mt19937 rng (7);
    for (int round = 0; round < 300; ++round)
    {
        Harness h;
        std::multiset<std::uint32_t> pushed;
        const std::uint32_t base = round % 3 == 0 ? 0xFFFFFF00u : static_cast<std::uint32_t> (rng());
        std::uniform_int_distribution<int> pick (0, 63);
        std::uniform_int_distribution<int> ms (0, 4);
        std::set<std::uint32_t> used;
        for (int i = 0; i < 200; ++i)
        {
            std::uint32_t seq = base + static_cast<std::uint32_t> (pick (rng)) + static_cast<std::uint32_t> (i / 2);
            if (round % 5 == 0)
                seq = static_cast<std::uint32_t> (rng()); // garbage numbers
            if (! used.insert (seq).second)
                continue; // each number arrives once, as from a client
            h.t += std::chrono::milliseconds (ms (rng));
            h.push (seq);
            pushed.insert (seq);
            ASSERT_LE (pushed.size() - h.delivered.size(), ReorderBuffer::maxHeld);
        }
        std::multiset<std::uint32_t> out (h.delivered.begin(), h.delivered.end());
        for (auto s : out)
            ASSERT_EQ (out.count (s), 1u) << "duplicate " << s;
        ASSERT_TRUE (std::includes (pushed.begin(), pushed.end(), out.begin(), out.end()));
    }
}

// Property: a stream of stride 1 to 4 whose payloads are displaced by at most 8 places (the
// first three in order, so the stride is learned) comes out in exact sequence order, also
// across the 2^32 wrap.
TEST (ReorderBuffer, BoundedDisplacementComesOutInOrder)
{
    std::mt19937 rng (11);
    for (int round = 0; round < 400; ++round)
    {
        const std::uint32_t stride = 1 + static_cast<std::uint32_t> (round % 4);
        const std::uint32_t base = round % 2 == 0 ? 0xFFFFFFFFu - 50 * stride : static_cast<std::uint32_t> (rng());
        const auto seqs = range (base, 120, stride);
        auto arrival = seqs;
        // Local shuffles in windows of up to 8 after the first three.
        std::uniform_int_distribution<int> window (2, 8);
        for (std::size_t at = 3; at < arrival.size();)
        {
            const auto w = std::min<std::size_t> (static_cast<std::size_t> (window (rng)), arrival.size() - at);
            std::shuffle (arrival.begin() + static_cast<long> (at), arrival.begin() + static_cast<long> (at + w), rng);
            at += w;
        }
        Harness h;
        for (auto s : arrival)
            h.push (s);
        ASSERT_EQ (h.delivered, seqs) << "round " << round << " stride " << stride;
    }
}

TEST (ReorderBuffer, ConcurrentPushesDeliverOneAtATime)
{
    std::atomic<int> inside { 0 };
    std::atomic<bool> overlapped { false };
    std::vector<std::uint32_t> delivered;
    ReorderBuffer buffer ([&] (std::span<const std::uint8_t> p)
                          {
                              if (inside.fetch_add (1) != 0)
                                  overlapped = true;
                              delivered.push_back (seqOf (p));
                              std::this_thread::yield();
                              inside.fetch_sub (1);
                          });
    buffer.push (0, payloadFor (0));
    constexpr std::uint32_t perThread = 500;
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 4; ++t)
        threads.emplace_back ([&, t]
                              {
                                  for (std::uint32_t i = 0; i < perThread; ++i)
                                      buffer.push (1 + i * 4 + t, payloadFor (1 + i * 4 + t));
                              });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE (overlapped.load());
    std::set<std::uint32_t> unique (delivered.begin(), delivered.end());
    EXPECT_EQ (unique.size(), delivered.size());
    EXPECT_GE (delivered.size(), 1 + 4 * perThread - ReorderBuffer::maxHeld);
}

} // namespace
} // namespace lunthe::usbip
