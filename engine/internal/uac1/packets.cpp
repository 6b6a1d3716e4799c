/*
 * Turns the time span of a capture transfer into whole audio frames and spreads them over its
 * packets as frame and byte counts. FramesForIntervals rounds one transfer on its own, while
 * CaptureFrameClock keeps the remainder between transfers and uses the stateless path only when
 * the span overflows. Both end in sizesOf, so the split over packets is the same. Counts too large
 * for their type are capped.
 */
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
    // The last test leaves room for adding the half. At 44100 Hz, 8 packets of 1 ms give 352.8e9,
    // plus 0.5e9, so 353 frames.
    if (! __builtin_mul_overflow (static_cast<std::uint64_t> (cadence.count()), static_cast<std::uint64_t> (packets), &product)
        && ! __builtin_mul_overflow (product, static_cast<std::uint64_t> (rate), &product) && product <= UINT64_MAX - 500000000)
        return static_cast<std::int64_t> ((product + 500000000) / 1000000000);
    const double v = std::chrono::duration<double> (cadence).count() * packets * rate + 0.5;
    // Converting a double beyond the int64 range is undefined, so the cap sits just below 2^63.
    return v >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t> (v);
}

std::vector<int> DistributeFrames (std::int64_t totalFrames, int packets)
{
    if (packets < 1)
        return {};
    std::vector<int> out (static_cast<std::size_t> (packets));
    const auto each = totalFrames / packets;
    // 353 frames over 8 packets give 44 each and 1 extra, so the first packet gets 45.
    const auto extra = totalFrames % packets;
    for (int i = 0; i < packets; ++i)
        out[static_cast<std::size_t> (i)] = static_cast<int> (std::min<std::int64_t> (each + (i < extra ? 1 : 0), INT_MAX));
    return out;
}

namespace
{

PacketSizes sizesOf (std::int64_t totalFrames, int frameSize, int packets)
{
    PacketSizes p;
    p.frames = DistributeFrames (totalFrames, packets);
    p.bytes.reserve (p.frames.size());
    for (auto f : p.frames)
        p.bytes.push_back (static_cast<int> (std::min<std::int64_t> (std::int64_t { f } * frameSize, INT_MAX)));
    return p;
}

} // namespace

PacketSizes CapturePacketBytes (std::uint32_t rate, std::chrono::nanoseconds cadence, int frameSize, int packets)
{
    if (packets < 1)
        return {};
    return sizesOf (FramesForIntervals (rate, cadence, packets), frameSize, packets);
}

PacketSizes CaptureFrameClock::next (std::uint32_t rate, std::chrono::nanoseconds cadence, int frameSize, int packets)
{
    if (packets < 1)
        return {};
    if (rate == 0 || cadence.count() <= 0)
        return sizesOf (0, frameSize, packets);
    if (rate != lastRate || cadence.count() != lastCadence)
    {
        lastRate = rate;
        lastCadence = cadence.count();
        // Starting from half a frame makes the first transfer round half up. At 44100 Hz in 8 ms
        // transfers, 352.8 + 0.5 gives 353 and carries 0.3, the next gives 353 and carries 0.1,
        // the third gives 352 and carries 0.9.
        carried = half;
    }
    constexpr std::uint64_t perSecond = 1000000000;
    // span x rate / 1e9 frames, split so that no product leaves 64 bits: the whole seconds
    // of the span give whole frames, the rest at most 1e9 x rate < 2^63.
    std::uint64_t span = 0;
    // The carried fraction is neither used nor changed on this path.
    if (__builtin_mul_overflow (static_cast<std::uint64_t> (cadence.count()), static_cast<std::uint64_t> (packets), &span))
        return CapturePacketBytes (rate, cadence, frameSize, packets);
    const auto wholeSeconds = span / perSecond;
    const auto part = (span % perSecond) * rate + carried;
    const auto frames = wholeSeconds * rate + part / perSecond;
    carried = part % perSecond;
    return sizesOf (static_cast<std::int64_t> (std::min<std::uint64_t> (frames, INT64_MAX)), frameSize, packets);
}

} // namespace lunthe::uac1
