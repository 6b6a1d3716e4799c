#pragma once

// The recording side of a bridge cable: the sum of the section's out ring and its three
// writer rings. Each read takes whatever every ring has and adds the 24-bit samples with
// clipping; a ring whose backlog grows beyond 1.5 times the target is trimmed back to it.
// Writes are ignored: nothing in the engine produces into these rings.

#include "internal/audio/buffer.h"
#include "internal/bridge/ring.h"

#include <memory>
#include <mutex>
#include <vector>

namespace lunthe::bridge
{

class MixBuffer final : public audio::Buffer, public audio::TargetFramesSetter
{
public:
    // A frame size of 0 or less is taken as 1.
    MixBuffer (std::vector<std::shared_ptr<Ring>> rings, int frameSize);

    void SetTargetFrames (int frames) override;

    int Capacity() const override; // the smallest ring's
    audio::BufferCounters Counters() const override;
    audio::BufferLevels LevelReport() override;
    std::size_t ReadSilence (std::span<std::uint8_t> p) override;
    void Reset() override;
    void SetFrameSize (int n) override;
    audio::BufferStats Stats() const override;
    std::int32_t TakePeak() override;
    std::size_t Write (std::span<const std::uint8_t> p) override;

private:
    const std::vector<std::shared_ptr<Ring>> rings;
    mutable std::mutex mu; // serialises reads and the fields below
    std::vector<std::uint8_t> scratch;
    int frameSize = 1;
    int targetFrames = 0;
};

std::shared_ptr<MixBuffer> NewMixBuffer (std::vector<std::shared_ptr<Ring>> rings, int frameSize);

} // namespace lunthe::bridge
