#pragma once

// The engine's view of one ring of a bridge section. The shared state (positions and the two
// frame counters) lives in the section's RingHeader; what this object holds is this process's
// bookkeeping. The protocol itself (publishing, overrun, the re-check after each copy) is
// ring_reader.h's, shared with the equalizer's reader. The producer never looks at readPos:
// it neither waits for readers nor checks for overrun.
//
// Positions are compared as serial numbers, so a 64-bit position that wraps past 2^64 keeps
// its meaning; a position more than 2^63 behind counts as "ahead" (a producer restarted).

#include "internal/audio/buffer.h"
#include "internal/audio/level.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace lunthe::bridge
{

class Section;
struct RingArea;

struct RingPlace
{
    std::uint8_t* base = nullptr; // the section's view
    std::size_t hdrOffset = 0;
    std::size_t dataOffset = 0;
    std::size_t capacity = 0;
    int frameSize = 0;
    bool producer = false;
    bool measureLevels = false; // only 24-bit stereo is metered
};

class Ring final : public audio::Buffer
{
public:
    explicit Ring (const RingPlace& place);

    int Capacity() const override;
    audio::BufferCounters Counters() const override;
    audio::BufferLevels LevelReport() override;
    // Delivers whole frames only; dropped and underruns count frames.
    std::size_t ReadSilence (std::span<std::uint8_t> p) override;
    void Reset() override;
    void SetFrameSize (int n) override; // fixed by the section: ignored
    audio::BufferStats Stats() const override;
    std::int32_t TakePeak() override;
    std::size_t Write (std::span<const std::uint8_t> p) override;

    int AvailableFrames() const;
    int TrimTo (int keepFrames);
    int FrameSize() const { return place.frameSize; }

    // False when the ring header is not aligned for atomic access (a writer ring after an
    // out capacity that is no multiple of 8): such a ring is never touched and reads silence.
    bool Usable() const { return usable; }

private:
    friend class Section;
    void markClosed();

    // Call with mu held.
    bool live() const;
    std::atomic_ref<std::uint64_t> writePos() const;
    std::atomic_ref<std::uint64_t> readPos() const;
    std::atomic_ref<std::uint32_t> droppedFrames() const;
    std::atomic_ref<std::uint32_t> underrunFrames() const;
    RingArea area() const;
    void accumulate (std::span<const std::uint8_t> p, bool written);

    const RingPlace place;
    const bool usable;
    std::atomic<std::uint32_t> closed { 0 };
    mutable std::mutex mu;
    audio::LevelMeter levels;
    std::int32_t peak = 0;
    std::uint64_t dropped = 0, underruns = 0;
    std::uint64_t written = 0, read = 0;
};

} // namespace lunthe::bridge
