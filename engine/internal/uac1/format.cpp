/*
 * Checks an audio format and sizes the isochronous packets that carry it. The size comes from the
 * service interval, the highest listed rate and the frame size; when one high-speed transaction is
 * too small, it is packed into the high-bandwidth form, which maxPacketPayload turns back into
 * bytes. Sizing does not run Validate itself, so a format should pass that first.
 */
#include "internal/uac1/format.h"

#include "internal/base/text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lunthe::uac1
{
namespace
{

constexpr std::int64_t nsPerSecond = 1000000000;

// Frames in one interval, rounded up, in exact integer arithmetic (a double product such as
// 0.001 × 48000 can land a hair above a whole number and round up a frame too many).
std::int64_t framesPerInterval (std::chrono::nanoseconds interval, std::uint32_t rate)
{
    const auto ns = static_cast<std::uint64_t> (interval.count());
    std::uint64_t product = 0;
    // On overflow the result saturates; dividing by 64 leaves room for the caller to multiply by a
    // frame of up to 32 bytes (8 channels of 32 bits).
    if (__builtin_mul_overflow (ns, static_cast<std::uint64_t> (rate), &product))
        return std::numeric_limits<std::int64_t>::max() / 64;
    return static_cast<std::int64_t> ((product + nsPerSecond - 1) / nsPerSecond);
}

// The high-bandwidth wMaxPacketSize: bits 0..10 the bytes of one transaction, bits 11..12
// the additional transactions per microframe.
int encodeMaxPacket (std::int64_t payload)
{
    // Each share is rounded up so no byte is lost: 1536 bytes become 768 | 1 << 11 = 2816. A half
    // above 1024 moves to three transactions.
    const auto two = (payload + 1) / 2;
    if (two <= 1024)
        return static_cast<int> (two) | 1 << 11;
    return static_cast<int> ((payload + 2) / 3) | 2 << 11;
}

} // namespace

// Scans the whole list, so it does not rely on the ascending order Validate demands; 0 when the
// list is empty.
std::uint32_t Format::MaxRate() const
{
    return SampleRates.empty() ? 0 : *std::max_element (SampleRates.begin(), SampleRates.end());
}

std::uint32_t Format::MinRate() const
{
    return SampleRates.empty() ? 0 : *std::min_element (SampleRates.begin(), SampleRates.end());
}

bool Format::SupportsRate (std::uint32_t rate) const
{
    return std::find (SampleRates.begin(), SampleRates.end(), rate) != SampleRates.end();
}

Format Format::WithDepth (int bitDepth) const
{
    Format f = *this;
    f.BitDepth = bitDepth;
    return f;
}

Status Format::Validate() const
{
    if (Channels < 1 || Channels > 8)
        return errorf ("channel count {} out of range 1..8", Channels);
    if (BitDepth != 16 && BitDepth != 24 && BitDepth != 32)
        return errorf ("bit depth {} is not 16, 24 or 32", BitDepth);
    if (SampleRates.empty() || SampleRates.size() > 32)
        return errorf ("sample rate list must have 1..32 entries");
    for (std::size_t i = 0; i < SampleRates.size(); ++i)
    {
        const auto r = SampleRates[i];
        if (r < 8000 || r > 384000)
            return errorf ("sample rate {} out of range 8000..384000", r);
        // Comparing neighbours is enough to rule out duplicates anywhere in the list.
        if (i > 0 && r <= SampleRates[i - 1])
            return errorf ("sample rates must be ascending and unique ({} after {})", r, SampleRates[i - 1]);
    }
    return {};
}

std::chrono::nanoseconds transferInterval (bool highSpeed, std::uint8_t bInterval)
{
    // 0 counts as 1, and each further step doubles the interval: 4 at high speed gives 125 µs << 3
    // = 1 ms.
    const int exponent = (bInterval == 0 ? 1 : bInterval) - 1;
    if (exponent >= 64)
        return std::chrono::nanoseconds (0);
    const std::int64_t unit = highSpeed ? 125000 : 1000000;
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    // The exponent is tested first to keep the shift in range; intervals too long for 64-bit
    // nanoseconds saturate.
    if (exponent >= 62 || (std::int64_t { 1 } << exponent) > limit / unit)
        return std::chrono::nanoseconds (limit);
    return std::chrono::nanoseconds (unit << exponent);
}

std::string speedName (bool highSpeed)
{
    return highSpeed ? "high" : "full";
}

std::int64_t maxPacketPayload (int wMaxPacketSize)
{
    const auto raw = static_cast<std::uint32_t> (wMaxPacketSize);
    // 2816 holds 768 in its low bits and one additional transaction, so 768 * 2 = 1536.
    return std::int64_t { raw & 0x7FF } * (1 + ((raw >> 11) & 3));
}

Result<int> Format::MaxPacketSize (bool highSpeed, std::uint8_t bInterval) const
{
    const int limit = highSpeed ? 1024 : 1023;
    auto interval = transferInterval (highSpeed, bInterval);
    // A bInterval above 64 yields 0 and is sized as 1 ms.
    if (interval.count() <= 0)
        interval = std::chrono::milliseconds (1);

    // Whole frames: at 44100 Hz a 1 ms packet carries up to 45 frames, never 44.1.
    const std::int64_t bytes = std::max<std::int64_t> (1, framesPerInterval (interval, MaxRate()) * FrameSize());
    if (bytes > 3 * limit)
        return errorf ("{} Hz / {} bit / {} ch needs a {} byte isochronous packet every {}, above the {} byte "
                       "{}-speed limit; lower the maximum sample rate or shorten bInterval",
                       MaxRate(), BitDepth, Channels, bytes, durationText (interval), 3 * limit, speedName (highSpeed));
    if (bytes <= limit)
        return static_cast<int> (bytes);
    // Full speed has no additional transactions, so there a packet over 1023 bytes is an error.
    if (highSpeed)
        return encodeMaxPacket (bytes);
    return errorf ("{} byte isochronous packet does not fit full speed", bytes);
}

} // namespace lunthe::uac1
