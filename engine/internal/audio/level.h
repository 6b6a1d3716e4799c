#pragma once

// Level metering shared by the buffers: every buffer measures as if it held packed 24-bit
// little-endian samples, whatever the device's format, taking 3-byte groups from offset 0.

#include "internal/audio/buffer.h"

#include <cstdint>
#include <span>

namespace lunthe::audio
{

// The one 24-bit level statistic: the buffers' meters and the server's diagnostic lines.
struct Level24
{
    double sumSquares = 0;     // sum of x², x = v × 2^-23
    std::uint64_t samples = 0; // whole 3-byte groups counted
    std::int32_t peak = 0;     // largest |v|
    std::int32_t min = 0;      // smallest v, never above 0
    std::int32_t max = 0;      // largest v, never below 0
};

// Trailing bytes that do not make a whole group are not counted.
Level24 MeasureLevel24 (std::span<const std::uint8_t> p);

// What a buffer took in and gave out since its last level report. Not locked: the buffer's own
// lock covers it. Each note returns the block's level so the buffer can follow its peak its own way.
class LevelMeter
{
public:
    Level24 noteIn (std::span<const std::uint8_t> p);
    Level24 noteOut (std::span<const std::uint8_t> p);

    // RMS in and out since the last report (0 where nothing passed), then starts again.
    BufferLevels takeReport();

private:
    Level24 in, out;
};

} // namespace lunthe::audio
