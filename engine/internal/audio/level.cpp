/*
 * Turns packed 24-bit bytes into level statistics and gathers them into RMS reports.
 * MeasureLevel24 feeds bounded blocks to SumPcm24; LevelMeter adds each result to its input or
 * output total, and takeReport converts both totals before clearing them.
 */
#include "internal/audio/level.h"

#include "internal/audio/pcm24.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace lunthe::audio
{

Level24 MeasureLevel24 (std::span<const std::uint8_t> p)
{
    // Squares summed exactly in integers, a bounded block at a time, and scaled once per block:
    // x² = v² × 2^-46.
    constexpr double squareScale = 1.0 / (pcm24FullScale * pcm24FullScale);
    Level24 l;
    // A full block is a multiple of 3 bytes, so the next one starts on a group boundary. Seven
    // bytes count as 2 samples.
    while (p.size() >= 3)
    {
        const auto block = p.first (std::min (p.size(), 3 * pcm24ExactGroups));
        const auto s = SumPcm24 (block);
        l.sumSquares += static_cast<double> (s.squares) * squareScale;
        l.samples += s.samples;
        l.min = std::min (l.min, s.min);
        l.max = std::max (l.max, s.max);
        p = p.subspan (block.size());
    }
    // Negating min is fine in 32 bits: -8388608 gives 8388608, one more than max can reach.
    l.peak = std::max (-l.min, l.max);
    return l;
}

namespace
{
    void add (Level24& total, const Level24& block)
    {
        total.sumSquares += block.sumSquares;
        total.samples += block.samples;
        total.peak = std::max (total.peak, block.peak);
    }

    double rms (const Level24& l)
    {
        return l.samples > 0 ? std::sqrt (l.sumSquares / static_cast<double> (l.samples)) : 0.0;
    }
} // namespace

Level24 LevelMeter::noteIn (std::span<const std::uint8_t> p)
{
    const auto level = MeasureLevel24 (p);
    add (in, level);
    return level;
}

Level24 LevelMeter::noteOut (std::span<const std::uint8_t> p)
{
    const auto level = MeasureLevel24 (p);
    add (out, level);
    return level;
}

BufferLevels LevelMeter::takeReport()
{
    const BufferLevels report { rms (in), rms (out) };
    in = out = {};
    return report;
}

} // namespace lunthe::audio
