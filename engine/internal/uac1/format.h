#pragma once

// The stream format of a virtual USB Audio Class 1 device and the isochronous packet size
// it needs.

#include "internal/base/error.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace lunthe::uac1
{

struct Format
{
    std::vector<std::uint32_t> SampleRates; // strictly ascending, 1..32 entries, 8000..384000 Hz
    int BitDepth = 24;                      // 16, 24 or 32
    int Channels = 2;                       // 1..8

    int BytesPerSample() const { return BitDepth / 8; }
    int FrameSize() const { return Channels * BytesPerSample(); }
    std::uint32_t MaxRate() const;
    std::uint32_t MinRate() const;
    bool SupportsRate (std::uint32_t rate) const;
    Format WithDepth (int bitDepth) const;

    Status Validate() const;

    // wMaxPacketSize of an isochronous endpoint carrying this format at its largest rate,
    // high-bandwidth encoded at high speed when one transaction is not enough. Always a
    // whole number of frames, since a host sends whole frames in each packet.
    Result<int> MaxPacketSize (bool highSpeed, std::uint8_t bInterval) const;

    bool operator== (const Format&) const = default;
};

// Bytes one service interval carries under a wMaxPacketSize as MaxPacketSize writes it: bits
// 0..10 per transaction, times 1 + bits 11..12 (the high-bandwidth transactions).
std::int64_t maxPacketPayload (int wMaxPacketSize);

// The isochronous service interval: 2^(bInterval-1) microframes (125 µs) at high speed or
// frames (1 ms) at full speed; bInterval 0 counts as 1; an exponent of 64 or more gives 0.
// Saturates rather than wrapping for exponents too large to count in nanoseconds.
std::chrono::nanoseconds transferInterval (bool highSpeed, std::uint8_t bInterval);

// "high" or "full".
std::string speedName (bool highSpeed);

} // namespace lunthe::uac1
