#pragma once

// Packed signed 24-bit little-endian samples: the one place that reads and writes them.

#include <cstdint>

namespace lunthe::audio
{

inline constexpr double pcm24FullScale = 8388608.0; // 2^23
inline constexpr std::int32_t pcm24Min = -8388608;
inline constexpr std::int32_t pcm24Max = 8388607;

inline std::int32_t readS24 (const std::uint8_t* p)
{
    return static_cast<std::int32_t> (p[0]) | static_cast<std::int32_t> (p[1]) << 8
         | static_cast<std::int32_t> (static_cast<std::int8_t> (p[2])) * 65536;
}

// v must lie within the 24-bit range.
inline void writeS24 (std::uint8_t* p, std::int32_t v)
{
    const auto u = static_cast<std::uint32_t> (v);
    p[0] = static_cast<std::uint8_t> (u);
    p[1] = static_cast<std::uint8_t> (u >> 8);
    p[2] = static_cast<std::uint8_t> (u >> 16);
}

} // namespace lunthe::audio
