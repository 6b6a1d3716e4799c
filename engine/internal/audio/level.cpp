#include "internal/audio/level.h"

#include <cstdlib>

namespace lunthe::audio
{

Level24 MeasureLevel24 (std::span<const std::uint8_t> p)
{
    constexpr double scale = 1.0 / 8388608.0; // 2^-23
    Level24 l;
    for (std::size_t i = 0; i + 2 < p.size(); i += 3)
    {
        const std::int32_t v = static_cast<std::int32_t> (p[i]) | static_cast<std::int32_t> (p[i + 1]) << 8
                             | static_cast<std::int32_t> (static_cast<std::int8_t> (p[i + 2])) * 65536;
        const double x = v * scale;
        l.sumSquares += x * x;
        ++l.samples;
        const std::int32_t a = std::abs (v);
        if (a > l.peak)
            l.peak = a;
    }
    return l;
}

} // namespace lunthe::audio
