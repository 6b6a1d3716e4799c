#include "internal/uac1/packets.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace lunthe::uac1
{

std::int64_t FramesForIntervals (std::uint32_t rate, std::chrono::nanoseconds cadence, int packets)
{
    if (rate == 0 || packets < 1 || cadence.count() <= 0)
        return 0;
    // Exact half-up rounding in integers where the product fits; beyond that the double
    // formula, saturated.
    std::uint64_t product = 0;
    if (! __builtin_mul_overflow (static_cast<std::uint64_t> (cadence.count()), static_cast<std::uint64_t> (packets), &product)
        && ! __builtin_mul_overflow (product, static_cast<std::uint64_t> (rate), &product) && product <= UINT64_MAX - 500000000)
        return static_cast<std::int64_t> ((product + 500000000) / 1000000000);
    const double v = std::chrono::duration<double> (cadence).count() * packets * rate + 0.5;
    return v >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t> (v);
}

std::vector<int> DistributeFrames (std::int64_t totalFrames, int packets)
{
    if (packets < 1)
        return {};
    std::vector<int> out (static_cast<std::size_t> (packets));
    const auto each = totalFrames / packets;
    const auto extra = totalFrames % packets;
    for (int i = 0; i < packets; ++i)
        out[static_cast<std::size_t> (i)] = static_cast<int> (std::min<std::int64_t> (each + (i < extra ? 1 : 0), INT_MAX));
    return out;
}

PacketSizes CapturePacketBytes (std::uint32_t rate, std::chrono::nanoseconds cadence, int frameSize, int packets)
{
    PacketSizes p;
    if (packets < 1)
        return p;
    p.frames = DistributeFrames (FramesForIntervals (rate, cadence, packets), packets);
    p.bytes.reserve (p.frames.size());
    for (auto f : p.frames)
        p.bytes.push_back (static_cast<int> (std::min<std::int64_t> (std::int64_t { f } * frameSize, INT_MAX)));
    return p;
}

} // namespace lunthe::uac1
