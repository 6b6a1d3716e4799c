#include "internal/audio/level.h"

#include "internal/audio/pcm24.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace lunthe::audio
{

Level24 MeasureLevel24 (std::span<const std::uint8_t> p)
{
    constexpr double scale = 1.0 / pcm24FullScale;
    Level24 l;
    for (std::size_t i = 0; i + 2 < p.size(); i += 3)
    {
        const std::int32_t v = readS24 (p.data() + i);
        const double x = v * scale;
        l.sumSquares += x * x;
        ++l.samples;
        l.min = std::min (l.min, v);
        l.max = std::max (l.max, v);
    }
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
