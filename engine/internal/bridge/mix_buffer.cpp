/*
 * Presents several rings as one readable audio buffer. A read first trims rings that lag too far,
 * then pulls each ring into scratch and adds it to the caller's block, so every read consumes from
 * all rings at once. The mutex guards scratch, the frame size and the target; the list of rings is
 * constant and each ring locks itself, so the reporting methods do without it.
 */
#include "internal/bridge/mix_buffer.h"

#include "internal/audio/pcm24.h"

#include <algorithm>
#include <limits>

namespace lunthe::bridge
{

MixBuffer::MixBuffer (std::vector<std::shared_ptr<Ring>> r, int n) : rings (std::move (r)), frameSize (n > 0 ? n : 1) {}

std::shared_ptr<MixBuffer> NewMixBuffer (std::vector<std::shared_ptr<Ring>> rings, int frameSize)
{
    return std::make_shared<MixBuffer> (std::move (rings), frameSize);
}

// The target is held to half the smallest ring, in frames, so that the trim threshold of 1.5 times
// the target stays within what a ring can hold. With a smallest ring of 4800 frames the target is
// at most 2400 and trimming starts above 3600.
void MixBuffer::SetTargetFrames (int frames)
{
    int minCap = 0;
    for (const auto& r : rings)
    {
        const int f = r->FrameSize();
        const int cap = f > 0 ? r->Capacity() / f : 0;
        if (cap > 0 && (minCap == 0 || cap < minCap))
            minCap = cap;
    }
    frames = std::max (frames, 0);
    const std::lock_guard lock (mu);
    targetFrames = minCap > 0 ? std::min (minCap / 2, frames) : frames;
}

std::size_t MixBuffer::ReadSilence (std::span<std::uint8_t> p)
{
    if (p.empty())
        return 0;
    const std::lock_guard lock (mu);
    if (scratch.size() < p.size())
        scratch.resize (p.size()); // only when a larger read than ever before arrives
    std::fill (p.begin(), p.end(), std::uint8_t { 0 });
    const auto frame = static_cast<std::size_t> (frameSize);
    const std::size_t frames = p.size() / frame;
    const std::span<std::uint8_t> part (scratch.data(), p.size());

    std::size_t most = 0;
    for (const auto& ring : rings)
    {
        // With a target of 480, a backlog of 720 frames is left alone and 721 is cut to 480. The
        // gap between the two keeps ordinary jitter from dropping audio on each read. A target of
        // 0 turns trimming off.
        if (targetFrames > 0 && ring->AvailableFrames() > targetFrames + targetFrames / 2)
            ring->TrimTo (targetFrames);
        const std::size_t n = ring->ReadSilence (part);
        if (n == 0)
            continue;
        // The ring has zeroed whatever it could not fill, so the whole block can be added even
        // after a short read. The sum is clipped after each ring, not once at the end.
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c + 2 < frame; c += 3)
            {
                const auto at = f * frame + c;
                const auto sum = std::clamp (audio::readS24 (p.data() + at) + audio::readS24 (part.data() + at), audio::pcm24Min, audio::pcm24Max);
                audio::writeS24 (p.data() + at, sum);
            }
        // The rings play at the same time, so the longest delivery counts, not the total: 480 and
        // 240 bytes give 480.
        most = std::max (most, n);
    }
    return most;
}

std::size_t MixBuffer::Write (std::span<const std::uint8_t>) { return 0; }

void MixBuffer::Reset()
{
    for (const auto& r : rings)
        r->Reset();
}

void MixBuffer::SetFrameSize (int n)
{
    const std::lock_guard lock (mu);
    frameSize = n > 0 ? n : 1;
}

int MixBuffer::Capacity() const
{
    int smallest = 0;
    for (const auto& r : rings)
        if (smallest == 0 || r->Capacity() < smallest)
            smallest = r->Capacity();
    return smallest;
}

// Backlogs overlap in time and so take the maximum, while losses add up: four live rings that are
// each 100 frames short in one read add 400 underruns.
audio::BufferStats MixBuffer::Stats() const
{
    audio::BufferStats total;
    for (const auto& r : rings)
    {
        const auto s = r->Stats();
        total.available = std::max (total.available, s.available);
        total.dropped += s.dropped;
        total.underruns += s.underruns;
    }
    return total;
}

audio::BufferCounters MixBuffer::Counters() const
{
    audio::BufferCounters total;
    for (const auto& r : rings)
    {
        const auto c = r->Counters();
        total.written += c.written;
        total.read += c.read;
    }
    return total;
}

audio::BufferLevels MixBuffer::LevelReport()
{
    audio::BufferLevels most;
    for (const auto& r : rings)
    {
        const auto l = r->LevelReport();
        most.inRMS = std::max (most.inRMS, l.inRMS);
        most.outRMS = std::max (most.outRMS, l.outRMS);
    }
    return most;
}

std::int32_t MixBuffer::TakePeak()
{
    std::int32_t most = 0;
    for (const auto& r : rings)
        most = std::max (most, r->TakePeak());
    return most;
}

} // namespace lunthe::bridge
