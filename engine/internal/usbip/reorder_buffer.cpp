#include "internal/usbip/reorder_buffer.h"

#include <algorithm>
#include <numeric>

namespace lunthe::usbip
{

ReorderBuffer::ReorderBuffer (PayloadWriter w, std::function<Clock::time_point()> clock, std::size_t bytes)
    : writer (std::move (w)), now (std::move (clock)), maxBytes (bytes)
{
    pending.reserve (maxHeld + 1);
}

std::shared_ptr<ReorderBuffer> newReorderBuffer (ReorderBuffer::PayloadWriter writer, std::size_t maxBytes)
{
    return std::make_shared<ReorderBuffer> (std::move (writer), ReorderBuffer::Clock::now, maxBytes);
}

void ReorderBuffer::push (std::uint32_t seq, std::vector<std::uint8_t> data)
{
    std::lock_guard lock (mu);
    if (! armed)
    {
        next = seq;
        armed = true;
        trackDelta (seq);
        writer (data);
        next += stride();
        return;
    }

    trackDelta (seq);
    if (seqBefore (seq, next))
    {
        // Too late to be put in order: it goes out now and the expected number stays.
        writer (data);
        return;
    }
    if (seq == next)
    {
        writer (data);
        next += stride();
        skips = 0;
        drain();
        return;
    }

    PendingURB held { seq, std::move (data), now() };
    heldBytes += held.data.size();
    if (auto i = findPending (seq); i >= 0)
    {
        heldBytes -= pending[static_cast<std::size_t> (i)].data.size();
        pending[static_cast<std::size_t> (i)] = std::move (held);
    }
    else
        pending.push_back (std::move (held));
    if (pending.size() <= maxHeld && heldBytes <= maxBytes)
        drain();
    else
        // Too much held: the oldest gaps are given up until what is left fits.
        while (! pending.empty() && (pending.size() > maxHeld || heldBytes > maxBytes))
            skipToSmallest();
}

void ReorderBuffer::flush()
{
    std::lock_guard lock (mu);
    for (int i; (i = smallestPending()) >= 0;)
        deliverPending (static_cast<std::size_t> (i));
    armed = false;
    skips = 0;
}

void ReorderBuffer::trackDelta (std::uint32_t seq)
{
    if (! stepKnown && prevValid)
    {
        const std::uint32_t delta = seq - prevSeq;
        if (delta >= 1 && delta <= 4)
        {
            deltaGcd = std::gcd (deltaGcd, delta);
            ++deltaSeen;
            if (deltaSeen >= 2)
            {
                step = deltaGcd;
                stepKnown = true;
                if (armed)
                {
                    // Payloads held while the stride was still 1 may be the stream's next ones.
                    if (auto i = smallestPending(); i >= 0)
                        next = pending[static_cast<std::size_t> (i)].seq;
                    drain();
                }
            }
        }
        else
        {
            deltaGcd = 0;
            deltaSeen = 0;
        }
    }
    prevSeq = seq;
    prevValid = true;
}

void ReorderBuffer::drain()
{
    for (;;)
    {
        for (int i; (i = findPending (next)) >= 0;)
        {
            deliverPending (static_cast<std::size_t> (i));
            next += stride();
        }
        if (pending.empty())
            return;

        // The age is looked at only here: a gap is given up at the first push that comes
        // 10 ms after the oldest held payload arrived; no timer runs.
        auto oldest = std::min_element (pending.begin(), pending.end(),
                                        [] (const PendingURB& a, const PendingURB& b) { return a.at < b.at; });
        if (now() - oldest->at < maxWait)
            return;
        skipOnce();
    }
}

void ReorderBuffer::skipToSmallest()
{
    if (skipOnce())
        drain();
}

bool ReorderBuffer::skipOnce()
{
    const auto i = smallestPending();
    if (i < 0)
        return false;
    if (++skips > 1)
    {
        // Two gaps without an in-order delivery between them: the stride may be wrong, so
        // it is learned afresh.
        stepKnown = false;
        step = 0;
        skips = 0;
        deltaGcd = 0;
        deltaSeen = 0;
    }
    next = pending[static_cast<std::size_t> (i)].seq;
    return true;
}

int ReorderBuffer::smallestPending() const
{
    int best = -1;
    for (std::size_t i = 0; i < pending.size(); ++i)
        if (best < 0 || seqBefore (pending[i].seq, pending[static_cast<std::size_t> (best)].seq))
            best = static_cast<int> (i);
    return best;
}

int ReorderBuffer::findPending (std::uint32_t seq) const
{
    for (std::size_t i = 0; i < pending.size(); ++i)
        if (pending[i].seq == seq)
            return static_cast<int> (i);
    return -1;
}

void ReorderBuffer::deliverPending (std::size_t index)
{
    auto p = std::move (pending[index]);
    pending[index] = std::move (pending.back());
    pending.pop_back();
    heldBytes -= p.data.size();
    writer (p.data);
}

} // namespace lunthe::usbip
