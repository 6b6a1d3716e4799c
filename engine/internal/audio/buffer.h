#pragma once

// The contract between a virtual sound device and whatever carries its audio bytes.
// Implemented by the in-process Ring, the shared-memory ring of a bridge section and the
// capture mixer. Buffers are shared: the creator owns one through a shared_ptr and it lives
// as long as any device refers to it.

#include <cstddef>
#include <cstdint>
#include <span>

namespace lunthe::audio
{

struct BufferCounters
{
    std::uint64_t written = 0; // bytes accepted by Write since creation
    std::uint64_t read = 0;    // bytes delivered from the queue by ReadSilence since creation
};

struct BufferStats
{
    int available = 0;           // bytes queued now
    std::uint64_t dropped = 0;   // bytes discarded on overflow
    std::uint64_t underruns = 0; // bytes of zero fill delivered
};

// Linear RMS levels, 1.0 = full scale, 0 when nothing was counted.
struct BufferLevels
{
    double inRMS = 0;
    double outRMS = 0;
};

class Buffer
{
public:
    virtual ~Buffer() = default;

    // Size in bytes.
    virtual int Capacity() const = 0;

    // Totals since creation; Reset does not clear them.
    virtual BufferCounters Counters() const = 0;

    // Levels of the audio written and read since the previous call; clears what it reports.
    virtual BufferLevels LevelReport() = 0;

    // Fills all of p and returns how many bytes came from the buffer; the rest of p is
    // zeros and counts as underrun. Never waits for data.
    virtual std::size_t ReadSilence (std::span<std::uint8_t> p) = 0;

    // Drops the audio queued for reading; counters stay.
    virtual void Reset() = 0;

    // The unit in which the buffer discards data on overflow (1 byte when n <= 0).
    virtual void SetFrameSize (int n) = 0;

    virtual BufferStats Stats() const = 0;

    // Largest absolute 24-bit sample value written.
    virtual std::int32_t TakePeak() = 0;

    // Appends p without ever waiting for room or for a reader; returns the bytes accepted.
    virtual std::size_t Write (std::span<const std::uint8_t> p) = 0;

protected:
    Buffer() = default;
    Buffer (const Buffer&) = default;
    Buffer& operator= (const Buffer&) = default;
};

// Offered by a capture buffer that wants to know the fill the reader aims at; the device
// looks for it at run time (dynamic_cast) and calls it before each read.
class TargetFramesSetter
{
public:
    virtual ~TargetFramesSetter() = default;
    virtual void SetTargetFrames (int frames) = 0;

protected:
    TargetFramesSetter() = default;
    TargetFramesSetter (const TargetFramesSetter&) = default;
    TargetFramesSetter& operator= (const TargetFramesSetter&) = default;
};

} // namespace lunthe::audio
