#pragma once

// The in-process Buffer: a byte ring under one mutex. A full ring keeps the newest data and
// discards the oldest a drop unit (the frame size) at a time; reads hand out bytes, not
// frames, and fill what is missing with zeros.

#include "internal/audio/buffer.h"
#include "internal/audio/level.h"

#include <memory>
#include <mutex>
#include <vector>

namespace lunthe::audio
{

class Ring final : public Buffer
{
public:
    // A capacity below 1 gives 1; the drop unit is 1 byte until SetFrameSize.
    explicit Ring (int capacity);

    int Capacity() const override;
    BufferCounters Counters() const override;
    BufferLevels LevelReport() override;
    std::size_t ReadSilence (std::span<std::uint8_t> p) override;
    void Reset() override;
    void SetFrameSize (int n) override;
    BufferStats Stats() const override;
    std::int32_t TakePeak() override;
    std::size_t Write (std::span<const std::uint8_t> p) override;

    // Bytes queued.
    int Available() const;

private:
    std::size_t dropUnit() const;

    mutable std::mutex mu;
    std::vector<std::uint8_t> buf;
    std::size_t read = 0;
    std::size_t write = 0;
    std::size_t size = 0;
    std::uint64_t dropped = 0;
    std::uint64_t underruns = 0;
    std::uint64_t writtenBytes = 0;
    std::uint64_t readBytes = 0;
    LevelMeter levels;
    int frameSize = 0;
    std::int32_t peak = 0;
};

std::shared_ptr<Ring> NewRing (int capacity);

} // namespace lunthe::audio
