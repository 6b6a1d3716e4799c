#pragma once

// Sizing of the packets of one capture (isochronous IN) transfer.

#include <chrono>
#include <cstdint>
#include <vector>

namespace lunthe::uac1
{

struct PacketSizes
{
    std::vector<int> bytes;  // per packet
    std::vector<int> frames; // per packet
};

// Frames of `packets` intervals of `cadence` at `rate`, rounded half up once per transfer;
// 0 for a rate of 0, no packets or a cadence of 0 or less.
std::int64_t FramesForIntervals (std::uint32_t rate, std::chrono::nanoseconds cadence, int packets);

// totalFrames spread over the packets, the first (total mod packets) getting one more.
std::vector<int> DistributeFrames (std::int64_t totalFrames, int packets);

// The packets of one capture transfer. `packets` comes from the peer's request: the caller
// bounds it before asking, since both lists are that long.
PacketSizes CapturePacketBytes (std::uint32_t rate, std::chrono::nanoseconds cadence, int frameSize, int packets);

} // namespace lunthe::uac1
