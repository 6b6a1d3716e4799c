#include "internal/bridge/ring_reader.h"

#include <algorithm>
#include <cstring>

namespace lunthe::bridge
{

namespace
{

    // Byte position p lies at data + (p mod capacity); a run breaks at the end of the data
    // area and, once in 2^64 bytes, where the position wraps.
    template <typename Fn>
    void forEachRun (std::uint64_t pos, std::size_t n, std::uint64_t capacity, Fn&& fn)
    {
        std::size_t done = 0;
        while (done < n)
        {
            const auto off = static_cast<std::size_t> (pos % capacity);
            auto run = static_cast<std::size_t> (std::min<std::uint64_t> (n - done, capacity - off));
            if (pos != 0 && run > 0 - pos)
                run = static_cast<std::size_t> (0 - pos);
            fn (off, done, run);
            pos += run;
            done += run;
        }
    }

    std::uint64_t roundUpToFrames (std::uint64_t bytes, std::uint64_t frame) { return (bytes + frame - 1) / frame * frame; }

} // namespace

std::uint64_t PublishChunkBytes (std::uint64_t capacity, std::uint64_t frameSize)
{
    const auto frame = std::max<std::uint64_t> (frameSize, 1);
    return std::max (capacity / 16 / frame * frame, frame);
}

std::uint64_t SafeWindowBytes (std::uint64_t capacity, std::uint64_t frameSize)
{
    const auto frame = std::max<std::uint64_t> (frameSize, 1);
    const auto chunk = PublishChunkBytes (capacity, frame);
    const auto window = capacity > chunk ? (capacity - chunk) / frame * frame : 0;
    return std::max (window, frame);
}

void Produce (const RingArea& ring, const std::uint8_t* bytes, std::size_t n)
{
    if (ring.base == nullptr || ring.capacity == 0 || n == 0)
        return;
    std::uint8_t* data = ring.base + ring.data;
    const auto chunk = PublishChunkBytes (ring.capacity, ring.frameSize);
    std::uint64_t w = ring.writePos().load (std::memory_order_relaxed); // only this side stores it
    for (std::size_t done = 0; done < n;)
    {
        const auto piece = static_cast<std::size_t> (std::min<std::uint64_t> (n - done, chunk));
        forEachRun (w, piece, ring.capacity, [&] (std::size_t off, std::size_t at, std::size_t run)
                    { std::memcpy (data + off, bytes + done + at, run); });
        w += piece;
        done += piece;
        ring.writePos().store (w, std::memory_order_release); // only after the bytes it covers
    }
}

std::uint64_t OverrunBytes (const RingArea& ring, std::uint64_t w, std::uint64_t c)
{
    const auto frame = std::max<std::uint64_t> (ring.frameSize, 1);
    const auto waiting = Distance (w, c);
    const auto window = SafeWindowBytes (ring.capacity, frame);
    if (waiting <= 0 || static_cast<std::uint64_t> (waiting) <= window)
        return 0;
    return roundUpToFrames (static_cast<std::uint64_t> (waiting) - window, frame);
}

void CopyOut (const RingArea& ring, std::uint64_t pos, std::uint8_t* dst, std::size_t n)
{
    const std::uint8_t* data = ring.base + ring.data;
    forEachRun (pos, n, ring.capacity, [&] (std::size_t off, std::size_t at, std::size_t run)
                { std::memcpy (dst + at, data + off, run); });
}

CheckedCopy CopyFramesChecked (const RingArea& ring, std::uint64_t c, std::uint8_t* dst, std::uint64_t frames)
{
    CheckedCopy result;
    if (frames == 0)
        return result;
    const auto frame = std::max<std::uint64_t> (ring.frameSize, 1);
    const auto bytes = frames * frame;
    CopyOut (ring, c, dst, static_cast<std::size_t> (bytes));

    // The copy's loads must complete before the position is loaded again.
    std::atomic_thread_fence (std::memory_order_acquire);
    const std::uint64_t w = ring.loadWritePos();

    // Valid: at or after the oldest safe position, and not beyond what is published (a
    // producer that restarted behind the reader makes everything it copied stale).
    const auto window = SafeWindowBytes (ring.capacity, frame);
    std::uint64_t head = 0; // bytes to drop at the front
    std::uint64_t tail = 0; // bytes to drop at the back
    const auto behind = Distance (w, c);
    if (behind < 0)
        head = bytes;
    else
    {
        if (static_cast<std::uint64_t> (behind) > window)
            head = std::min (bytes, roundUpToFrames (static_cast<std::uint64_t> (behind) - window, frame));
        if (static_cast<std::uint64_t> (behind) < bytes)
            tail = (bytes - static_cast<std::uint64_t> (behind) + frame - 1) / frame * frame;
    }
    const auto keep = head + tail >= bytes ? 0 : bytes - head - tail;
    if (keep > 0 && head > 0)
        std::memmove (dst, dst + head, static_cast<std::size_t> (keep));
    result.delivered = keep / frame;
    result.torn = frames - result.delivered;
    return result;
}

} // namespace lunthe::bridge
