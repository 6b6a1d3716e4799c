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

// The packets of the consecutive capture transfers of one stream. Rounding each transfer on
// its own runs the stream at the wrong rate whenever a transfer does not span a whole number
// of frames (44.1 kHz in 8 ms transfers: 25 frames a second too many), so the fraction one
// transfer cannot carry is carried into the next: over any run of transfers the frames add up
// to rate x elapsed packet time, to within one frame. The first transfer rounds half up as
// CapturePacketBytes does; a new rate or cadence starts over. One per stream, not locked.
class CaptureFrameClock
{
public:
    PacketSizes next (std::uint32_t rate, std::chrono::nanoseconds cadence, int frameSize, int packets);

private:
    static constexpr std::uint64_t half = 500000000; // of a frame, in units of 1/1e9 frame

    std::uint32_t lastRate = 0;
    std::int64_t lastCadence = 0;
    std::uint64_t carried = half; // the fraction of a frame owed, in units of 1/1e9 frame
};

} // namespace lunthe::uac1
