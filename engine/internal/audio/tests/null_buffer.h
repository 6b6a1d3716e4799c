#pragma once

// A Buffer that holds nothing: reads give silence, writes are taken and forgotten, resets do
// nothing. Tests derive from it to watch one operation.

#include "internal/audio/buffer.h"

#include <algorithm>

namespace lunthe::audio::testing
{

class NullBuffer : public Buffer
{
public:
    int Capacity() const override { return 0; }
    BufferCounters Counters() const override { return {}; }
    BufferLevels LevelReport() override { return {}; }
    std::size_t ReadSilence (std::span<std::uint8_t> p) override
    {
        std::fill (p.begin(), p.end(), std::uint8_t { 0 });
        return 0;
    }
    void Reset() override {}
    void SetFrameSize (int) override {}
    BufferStats Stats() const override { return {}; }
    std::int32_t TakePeak() override { return 0; }
    std::size_t Write (std::span<const std::uint8_t> p) override { return p.size(); }
};

} // namespace lunthe::audio::testing
