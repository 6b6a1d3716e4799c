/*
 * Queues audio bytes in a circular buffer, with one mutex guarding the indexes, counters and
 * meter. Write copies in at the write index and, when the ring is full, moves the read index
 * forward to make room; ReadSilence copies out from the read index. The indexes are equal both
 * when the ring is empty and when it is full, so size tells the two apart.
 */
#include "internal/audio/ring.h"


#include <algorithm>
#include <cstring>

namespace lunthe::audio
{

// At least one byte, since the index arithmetic takes remainders by the size.
Ring::Ring (int capacity) : buf (static_cast<std::size_t> (std::max (capacity, 1))) {}

std::shared_ptr<Ring> NewRing (int capacity)
{
    return std::make_shared<Ring> (capacity);
}

int Ring::Capacity() const
{
    return static_cast<int> (buf.size());
}

// Called with mu held.
std::size_t Ring::dropUnit() const
{
    return frameSize > 0 ? static_cast<std::size_t> (frameSize) : 1;
}

std::size_t Ring::Write (std::span<const std::uint8_t> p)
{
    const std::lock_guard lock (mu);
    writtenBytes += p.size();

    // Measures the whole input, including bytes that overflow discards later in this call.
    peak = std::max (peak, levels.noteIn (p).peak);

    const std::size_t cap = buf.size();
    std::size_t done = 0;
    while (done < p.size())
    {
        if (size == cap)
        {
            // Discard the oldest drop unit; the ring then fills up again byte by byte.
            const std::size_t d = std::min (dropUnit(), size);
            // With capacity 8, unit 3 and a full ring, writing 4 bytes drops 3, copies 3, drops 3
            // more and copies 1, leaving 6 queued.
            read = (read + d) % cap;
            size -= d;
            dropped += d;
        }
        const std::size_t n = std::min ({ p.size() - done, cap - size, cap - write });
        std::memcpy (buf.data() + write, p.data() + done, n);
        write = (write + n) % cap;
        size += n;
        done += n;
    }
    return p.size();
}

std::size_t Ring::ReadSilence (std::span<std::uint8_t> p)
{
    const std::lock_guard lock (mu);
    const std::size_t cap = buf.size();
    std::size_t n = 0;
    while (n < p.size() && size > 0)
    {
        // Stops at the physical end of the storage; wrapped data takes a second pass.
        const std::size_t chunk = std::min ({ p.size() - n, size, cap - read });
        std::memcpy (p.data() + n, buf.data() + read, chunk);
        read = (read + chunk) % cap;
        size -= chunk;
        n += chunk;
    }
    std::fill (p.begin() + static_cast<std::ptrdiff_t> (n), p.end(), std::uint8_t { 0 });
    readBytes += n;

    // The zero fill counts in the level too: it is what the reader got.
    levels.noteOut (p);

    underruns += p.size() - n;
    return n;
}

void Ring::Reset()
{
    const std::lock_guard lock (mu);
    read = write = size = 0;
}

void Ring::SetFrameSize (int n)
{
    const std::lock_guard lock (mu);
    frameSize = n > 0 ? n : 1;
}

BufferStats Ring::Stats() const
{
    const std::lock_guard lock (mu);
    return { static_cast<int> (size), dropped, underruns };
}

BufferCounters Ring::Counters() const
{
    const std::lock_guard lock (mu);
    return { writtenBytes, readBytes };
}

BufferLevels Ring::LevelReport()
{
    const std::lock_guard lock (mu);
    return levels.takeReport();
}

// Leaves the peak in place, so it covers everything written since creation, across Reset and
// LevelReport.
std::int32_t Ring::TakePeak()
{
    const std::lock_guard lock (mu);
    return peak;
}

int Ring::Available() const
{
    const std::lock_guard lock (mu);
    return static_cast<int> (size);
}

} // namespace lunthe::audio
