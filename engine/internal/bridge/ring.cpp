#include "internal/bridge/ring.h"

#include "internal/bridge/layout.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace lunthe::bridge
{

namespace
{

    // Serial-number order: how far `later` is ahead of `earlier`, or a negative value when it
    // is behind. Stays right when a position wraps past 2^64.
    std::int64_t distance (std::uint64_t later, std::uint64_t earlier)
    {
        return static_cast<std::int64_t> (later - earlier);
    }

    int clampToInt (std::uint64_t v)
    {
        return static_cast<int> (std::min<std::uint64_t> (v, std::numeric_limits<int>::max()));
    }

    // Byte position p lies at data + (p mod capacity); a run breaks at the end of the data
    // area and, once in 2^64 bytes, where the position wraps.
    template <typename Fn>
    void forEachRun (std::uint64_t pos, std::size_t n, std::size_t capacity, Fn&& fn)
    {
        std::size_t done = 0;
        while (done < n)
        {
            const auto off = static_cast<std::size_t> (pos % capacity);
            std::size_t run = std::min (n - done, capacity - off);
            if (pos != 0 && run > 0 - pos)
                run = static_cast<std::size_t> (0 - pos);
            fn (off, done, run);
            pos += run;
            done += run;
        }
    }

} // namespace

Ring::Ring (const RingPlace& p)
    : place (p),
      usable (p.base != nullptr && p.capacity > 0 && p.frameSize > 0
              && isAtomicallyAccessible<std::uint64_t> (p.base + p.hdrOffset))
{
}

void Ring::markClosed()
{
    const std::lock_guard lock (mu);
    closed.store (1);
}

bool Ring::live() const { return usable && closed.load() == 0; }

std::atomic_ref<std::uint64_t> Ring::writePos() const
{
    return shared<std::uint64_t> (place.base, place.hdrOffset + offsetof (RingHeader, writePos));
}

std::atomic_ref<std::uint64_t> Ring::readPos() const
{
    return shared<std::uint64_t> (place.base, place.hdrOffset + offsetof (RingHeader, readPos));
}

std::atomic_ref<std::uint32_t> Ring::droppedFrames() const
{
    return shared<std::uint32_t> (place.base, place.hdrOffset + offsetof (RingHeader, droppedFrames));
}

std::atomic_ref<std::uint32_t> Ring::underrunFrames() const
{
    return shared<std::uint32_t> (place.base, place.hdrOffset + offsetof (RingHeader, underrunFrames));
}

void Ring::copyIn (std::uint64_t pos, const std::uint8_t* src, std::size_t n)
{
    std::uint8_t* data = place.base + place.dataOffset;
    forEachRun (pos, n, place.capacity, [&] (std::size_t off, std::size_t done, std::size_t run)
                { std::memcpy (data + off, src + done, run); });
}

void Ring::copyOut (std::uint64_t pos, std::uint8_t* dst, std::size_t n) const
{
    const std::uint8_t* data = place.base + place.dataOffset;
    forEachRun (pos, n, place.capacity, [&] (std::size_t off, std::size_t done, std::size_t run)
                { std::memcpy (dst + done, data + off, run); });
}

void Ring::accumulate (std::span<const std::uint8_t> p, bool isWrite)
{
    if (! place.measureLevels)
        return;
    const auto level = isWrite ? levels.noteIn (p) : levels.noteOut (p);
    peak = std::max (peak, level.peak);
}

int Ring::Capacity() const { return clampToInt (place.capacity); }

std::size_t Ring::Write (std::span<const std::uint8_t> p)
{
    if (p.empty())
        return 0;
    const std::lock_guard lock (mu);
    if (! live() || ! place.producer)
        return 0;

    const std::uint64_t w = writePos().load();
    // A block longer than the ring keeps its newest capacity bytes, each at its own position,
    // and still advances by the whole block: nothing lands outside the data area.
    const std::size_t keep = std::min (p.size(), place.capacity);
    const std::size_t skip = p.size() - keep;
    copyIn (w + skip, p.data() + skip, keep);
    writePos().store (w + p.size()); // only after the data it covers

    written += p.size();
    accumulate (p, true);
    return p.size();
}

std::size_t Ring::ReadSilence (std::span<std::uint8_t> p)
{
    if (p.empty())
        return 0;
    const std::lock_guard lock (mu);
    if (! live() || place.producer)
    {
        std::fill (p.begin(), p.end(), std::uint8_t { 0 });
        return 0;
    }
    const auto frame = static_cast<std::uint64_t> (place.frameSize);

    std::uint64_t rpos = readPos().load();
    const std::uint64_t w = writePos().load();
    if (distance (w, rpos) < 0)
    {
        readPos().store (w);
        rpos = w;
    }

    std::uint64_t waiting = w - rpos;
    if (waiting > place.capacity)
    {
        // Skip whole frames up to the first byte that was not overwritten, so that no
        // delivered frame mixes old bytes with new ones.
        const std::uint64_t excess = waiting - place.capacity;
        const std::uint64_t skipFrames = (excess + frame - 1) / frame;
        dropped += skipFrames;
        droppedFrames().fetch_add (static_cast<std::uint32_t> (skipFrames));
        rpos += skipFrames * frame;
        waiting -= skipFrames * frame;
    }

    const std::size_t n = static_cast<std::size_t> (std::min<std::uint64_t> (p.size(), waiting) / frame * frame);
    copyOut (rpos, p.data(), n);
    std::fill (p.begin() + static_cast<std::ptrdiff_t> (n), p.end(), std::uint8_t { 0 });
    readPos().store (rpos + n);
    read += n;

    if (n < p.size())
    {
        const std::uint64_t missing = (p.size() - n) / frame;
        underruns += missing;
        underrunFrames().fetch_add (static_cast<std::uint32_t> (missing));
    }
    accumulate (p.first (n), false);
    return n;
}

int Ring::AvailableFrames() const
{
    const std::lock_guard lock (mu);
    if (! live())
        return 0;
    const auto waiting = distance (writePos().load(), readPos().load());
    if (waiting <= 0)
        return 0;
    const auto frame = static_cast<std::uint64_t> (place.frameSize);
    return clampToInt (std::min (place.capacity / frame, static_cast<std::uint64_t> (waiting) / frame));
}

int Ring::TrimTo (int keepFrames)
{
    const std::lock_guard lock (mu);
    if (! live() || place.producer)
        return 0;
    const auto keep = static_cast<std::uint64_t> (std::max (keepFrames, 0));
    const std::uint64_t rpos = readPos().load();
    const auto waiting = distance (writePos().load(), rpos);
    const auto frame = static_cast<std::uint64_t> (place.frameSize);
    const std::uint64_t avail = waiting > 0 ? static_cast<std::uint64_t> (waiting) / frame : 0;
    if (keep >= avail)
        return 0;
    const std::uint64_t drop = avail - keep;
    readPos().store (rpos + drop * frame);
    dropped += drop;
    droppedFrames().fetch_add (static_cast<std::uint32_t> (drop));
    return clampToInt (drop);
}

void Ring::Reset()
{
    const std::lock_guard lock (mu);
    // The producer's readers own readPos of the in ring.
    if (live() && ! place.producer)
        readPos().store (writePos().load());
}

void Ring::SetFrameSize (int) {}

audio::BufferStats Ring::Stats() const
{
    const std::lock_guard lock (mu);
    if (! live())
        return {};
    const auto waiting = distance (writePos().load(), readPos().load());
    const auto available = waiting > 0 ? std::min<std::uint64_t> (place.capacity, static_cast<std::uint64_t> (waiting)) : 0;
    return { clampToInt (available), dropped, underruns };
}

audio::BufferCounters Ring::Counters() const
{
    const std::lock_guard lock (mu);
    return { written, read };
}

audio::BufferLevels Ring::LevelReport()
{
    const std::lock_guard lock (mu);
    return levels.takeReport();
}

std::int32_t Ring::TakePeak()
{
    const std::lock_guard lock (mu);
    return peak;
}

} // namespace lunthe::bridge
