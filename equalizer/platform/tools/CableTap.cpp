/*
 * Follows a ring buffer in shared memory that another process fills, and only reads from it. A
 * poll opens the section if needed, checks that its header still names the same engine, copies the
 * whole frames between its last position and the writer's, then reads the position again to see
 * whether the copy held. Positions are running byte counts; the modulo with inCap turns them into
 * places in the ring. A break in the stream goes through restart, which begins a new segment.
 */
#include "CableTap.h"

#include "internal/audio/pcm24.h"
#include "internal/bridge/layout.h"

#include <atomic>
#include <cstring>

namespace dravik::road
{

namespace
{
    using Header = lunthe::bridge::SectionHeader;

    // Copied bytewise, so base + at needs no alignment.
    std::uint32_t field (const std::uint8_t* base, std::size_t at)
    {
        std::uint32_t v = 0;
        std::memcpy (&v, base + at, sizeof v);
        return v;
    }
} // namespace

void CableTap::poll (double now)
{
    if (! section.isOpen() && ! open())
        return;
    const auto* base = section.data();
    if (std::memcmp (base, lunthe::bridge::sectionMagic, 4) != 0 || field (base, offsetof (Header, enginePid)) != enginePid)
    {
        section.close();
        return;
    }
    const auto position = writePosition();
    if (position < last || position - last > inCap || position % frameSize != 0)
        return restart (position);
    if (position == last)
        return;
    auto& seg = segments.back();
    // p and inCap are both multiples of 6, so no sample straddles the ring's end. With inCap 960
    // and p 1914, the right sample starts at (1914 + 3) % 960 = 957 and takes the last three
    // bytes.
    for (std::uint64_t p = last; p < position; p += frameSize)
        for (std::uint64_t c = 0; c < 2; ++c)
            seg.samples[c].push_back (lunthe::audio::readS24AsFloat (base + inOff + (p + c * 3) % inCap));
    // Overwritten while it was copied: what was copied cannot be trusted.
    if (const auto now2 = writePosition(); now2 < last || now2 - last > inCap)
        return restart (now2);
    last = position;
    seg.seen.emplace_back (now, position / frameSize);
}

void CableTap::restart()
{
    if (section.isOpen())
        restart (writePosition());
}

bool CableTap::open()
{
    os::SectionError error;
    if (! section.open (name, 0, error) || section.size() < lunthe::bridge::offsets::firstData)
    {
        section.close();
        return false;
    }
    const auto* base = section.data();
    // Widened from 32 to 64 bits, so the sum inOff + inCap below cannot overflow.
    inCap = field (base, offsetof (Header, inCap));
    inOff = field (base, offsetof (Header, inOff));
    if (std::memcmp (base, lunthe::bridge::sectionMagic, 4) != 0 || field (base, offsetof (Header, bytesPerSample)) != 3
        || field (base, offsetof (Header, channels)) != 2 || field (base, offsetof (Header, frameSize)) != frameSize || inCap == 0
        || inCap % frameSize != 0 || inOff + inCap > section.size())
    {
        section.close();
        return false;
    }
    sectionRate = field (base, offsetof (Header, sampleRate));
    enginePid = field (base, offsetof (Header, enginePid));
    restart (writePosition());
    return true;
}

std::uint64_t CableTap::writePosition() const
{
    // The ring header lies 8-aligned at its fixed place; the writer publishes with a release store.
    auto* at = reinterpret_cast<std::uint64_t*> (section.data() + lunthe::bridge::offsets::inRingHeader);
    return std::atomic_ref<std::uint64_t> (*at).load (std::memory_order_acquire);
}

void CableTap::restart (std::uint64_t position)
{
    // Rounded down to a frame boundary: position 1003 gives last 1002 and firstFrame 167.
    last = position - position % frameSize;
    segments.emplace_back();
    for (auto& channel : segments.back().samples)
        channel.reserve (reserveFrames);
    // One entry a poll at most: a poll a millisecond.
    segments.back().seen.reserve (reserveFrames / 40);
    segments.back().firstFrame = last / frameSize;
    segments.back().sectionRate = sectionRate;
    if (segments.size() > 4)
        segments.pop_front();
}

} // namespace dravik::road
