#pragma once

// Packed signed 24-bit little-endian samples: the one place that reads and writes them, and the
// block loops over them that run on every packet (level sums, gain), with a vector kernel
// chosen at run time where the CPU has AVX2.

#include <cstddef>
#include <cstdint>
#include <span>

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

// The sample at p scaled to -1 .. 1 - 2^-23, as the equalizer plays it; exact, since every
// 24-bit value is a float.
inline float readS24AsFloat (const std::uint8_t* p) { return static_cast<float> (readS24 (p)) * (1.0f / 8388608.0f); }

// v × gain truncated toward zero and saturated to the 24-bit range. The product of a 24-bit
// value and a float gain is exact in double, so only the truncation rounds.
inline std::int32_t scaledS24 (std::int32_t v, double gain)
{
    const double x = v * gain;
    if (x >= pcm24Max)
        return pcm24Max;
    if (x <= pcm24Min)
        return pcm24Min;
    return static_cast<std::int32_t> (x);
}

enum class Pcm24Kernel
{
    portable,
    avx2,
};

// The fastest kernel this CPU runs; every kernel gives the same results, bit for bit.
Pcm24Kernel BestPcm24Kernel();
bool Pcm24KernelSupported (Pcm24Kernel kernel);

// Integer sums over the whole 3-byte groups of a block, from offset 0.
struct Pcm24Sums
{
    std::uint64_t squares = 0; // sum of v²
    std::uint64_t samples = 0;
    std::int32_t min = 0; // never above 0
    std::int32_t max = 0; // never below 0
};

// Blocks of at most this many groups sum exactly: v² <= 2^46.
inline constexpr std::size_t pcm24ExactGroups = std::size_t { 1 } << 17;

// p may hold at most pcm24ExactGroups groups; trailing bytes that make no group are not counted.
Pcm24Sums SumPcm24 (std::span<const std::uint8_t> p, Pcm24Kernel kernel = BestPcm24Kernel());

// Scales every whole group of in by gain (scaledS24) into out, which must be at least as long;
// trailing bytes are copied unchanged. in and out may be the same bytes.
void ScalePcm24 (std::span<const std::uint8_t> in, std::span<std::uint8_t> out, double gain,
                 Pcm24Kernel kernel = BestPcm24Kernel());

} // namespace lunthe::audio
