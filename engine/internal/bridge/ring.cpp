/*
 * Implements one process's end of a ring in shared memory. The place's producer flag fixes the
 * direction: a producing ring accepts Write, a consuming one ReadSilence, TrimTo and Reset, and
 * the wrong call does nothing to the ring. Operations that touch the view hold the mutex and test
 * live() first, which is what lets a section close its rings before unmapping. Positions and two
 * loss counters are shared through the header; the byte totals, levels and 64-bit loss counts
 * belong to this object.
 */
#include "internal/bridge/ring.h"

#include "internal/bridge/layout.h"
#include "internal/bridge/ring_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace lunthe::bridge
{

namespace
{

    // Large values stop at the int maximum instead of turning negative.
    int clampToInt (std::uint64_t v)
    {
        return static_cast<int> (std::min<std::uint64_t> (v, std::numeric_limits<int>::max()));
    }

} // namespace

Ring::Ring (const RingPlace& p)
    : place (p),
      usable (p.base != nullptr && p.capacity > 0 && p.frameSize > 0
              && isAtomicallyAccessible<std::uint64_t> (p.base + p.hdrOffset))
{
}

// Taking the mutex waits for an operation in progress; a later one finds closed set and stays away
// from the view. Nothing reopens a ring.
void Ring::markClosed()
{
    const std::lock_guard lock (mu);
    closed.store (1);
}

bool Ring::live() const { return usable && closed.load() == 0; }

// This and the three accessors below compute an address inside the view, so call them only after
// live() has returned true under the same lock.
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

RingArea Ring::area() const
{
    return { place.base, place.hdrOffset, place.dataOffset, place.capacity, static_cast<std::uint64_t> (place.frameSize) };
}

void Ring::accumulate (std::span<const std::uint8_t> p, bool isWrite)
{
    if (! place.measureLevels)
        return;
    const auto level = isWrite ? levels.noteIn (p) : levels.noteOut (p);
    peak = std::max (peak, level.peak);
}

int Ring::Capacity() const { return clampToInt (place.capacity); }

// Returns the full size even when unread data is overwritten, because the producer does not wait
// for a reader. 0 means an empty block, a closed or unusable ring, or a consuming one.
std::size_t Ring::Write (std::span<const std::uint8_t> p)
{
    if (p.empty())
        return 0;
    const std::lock_guard lock (mu);
    if (! live() || ! place.producer)
        return 0;

    // Published piece by piece, so a reader in another process never trusts a byte that is
    // being overwritten; a block longer than the ring keeps its newest bytes.
    Produce (area(), p.data(), p.size());

    written += p.size();
    accumulate (p, true);
    return p.size();
}

std::size_t Ring::ReadSilence (std::span<std::uint8_t> p)
{
    if (p.empty())
        return 0;
    const std::lock_guard lock (mu);
    // A producing ring also yields silence here and leaves readPos alone, since that position
    // belongs to the reader on the other side.
    if (! live() || place.producer)
    {
        std::fill (p.begin(), p.end(), std::uint8_t { 0 });
        return 0;
    }
    const auto frame = static_cast<std::uint64_t> (place.frameSize);

    std::uint64_t rpos = readPos().load();
    const std::uint64_t w = writePos().load();
    // The write position lies behind the reader, as after a producer restart. Jumping to it gives
    // up the old backlog, and this read then delivers silence.
    if (Distance (w, rpos) < 0)
    {
        readPos().store (w);
        rpos = w;
    }

    // Skip whole frames up to the oldest one the producer cannot be overwriting.
    const auto ring = area();
    // With 9600 bytes of capacity and 6-byte frames, a publishing piece is 600 bytes and the safe
    // window 9000. If w is 12000 and rpos 0, skip is 3000, so 500 frames are dropped and reading
    // starts at 3000.
    const std::uint64_t skip = OverrunBytes (ring, w, rpos);
    if (skip > 0)
    {
        dropped += skip / frame;
        droppedFrames().fetch_add (static_cast<std::uint32_t> (skip / frame));
        rpos += skip;
    }
    const std::uint64_t waiting = Distance (w, rpos) > 0 ? w - rpos : 0;

    // Copy, then check the write position again: frames the producer lapped meanwhile are
    // dropped, never delivered torn.
    const std::uint64_t frames = std::min<std::uint64_t> (p.size(), waiting) / frame;
    const auto copied = CopyFramesChecked (ring, rpos, p.data(), frames);
    const auto n = static_cast<std::size_t> (copied.delivered * frame);
    if (copied.torn > 0)
    {
        dropped += copied.torn;
        droppedFrames().fetch_add (static_cast<std::uint32_t> (copied.torn));
    }
    std::fill (p.begin() + static_cast<std::ptrdiff_t> (n), p.end(), std::uint8_t { 0 });
    // Moves past torn frames too: they are lost, and reading them again would not bring them back.
    readPos().store (rpos + frames * frame);
    read += n;

    if (n < p.size())
    {
        // Torn frames count here as well as in dropped, because the caller got silence in their
        // place. A remainder shorter than a frame is not counted.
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
    const auto waiting = Distance (writePos().load(), readPos().load());
    if (waiting <= 0)
        return 0;
    const auto frame = static_cast<std::uint64_t> (place.frameSize);
    // An unread distance can exceed the capacity when the producer has lapped the reader, so the
    // result is limited to what the ring holds.
    return clampToInt (std::min (place.capacity / frame, static_cast<std::uint64_t> (waiting) / frame));
}

int Ring::TrimTo (int keepFrames)
{
    const std::lock_guard lock (mu);
    if (! live() || place.producer)
        return 0;
    const auto keep = static_cast<std::uint64_t> (std::max (keepFrames, 0));
    const std::uint64_t rpos = readPos().load();
    const auto waiting = Distance (writePos().load(), rpos);
    const auto frame = static_cast<std::uint64_t> (place.frameSize);
    const std::uint64_t avail = waiting > 0 ? static_cast<std::uint64_t> (waiting) / frame : 0;
    if (keep >= avail)
        return 0;
    // Dropping whole frames keeps readPos on a frame boundary. With 1000 frames waiting and 480 to
    // keep, it moves on by 520 frames.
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
    const auto waiting = Distance (writePos().load(), readPos().load());
    // This figure is in bytes, while the two loss counts returned with it are in frames.
    const auto available = waiting > 0 ? std::min<std::uint64_t> (place.capacity, static_cast<std::uint64_t> (waiting)) : 0;
    return { clampToInt (available), dropped, underruns };
}

// Reads nothing from the view, so the totals remain available after the ring is closed, unlike
// Stats, which then returns zeros.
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
