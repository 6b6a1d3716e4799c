#pragma once

// The byte strings a USB host reads from a virtual sound device: device descriptor, device
// qualifier, the whole configuration descriptor set and the string descriptors. All
// multi-byte fields are little-endian.

#include "internal/base/error.h"
#include "internal/uac1/config.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace lunthe::uac1
{

using Bytes = std::vector<std::uint8_t>;

// USB descriptor types.
inline constexpr std::uint8_t descDevice = 1;
inline constexpr std::uint8_t descConfiguration = 2;
inline constexpr std::uint8_t descString = 3;
inline constexpr std::uint8_t descDeviceQualifier = 6;
inline constexpr std::uint8_t descOtherSpeedConfiguration = 7;

struct Descriptors
{
    uac1::Config Config; // as built from, manufacturer defaulted
    Bytes Device;        // 18 bytes
    Bytes Qualifier;     // 10 bytes; served only at high speed
    Bytes Configuration; // the whole configuration descriptor set
    std::map<std::uint8_t, Bytes> Strings;

    // Checks the framing a host relies on: lengths, types, wTotalLength, the descriptor walk.
    Status Validate() const;

    // The answer to GET_DESCRIPTOR (type, index), or nothing when the device has none.
    std::optional<Bytes> GetDescriptor (std::uint8_t descriptorType, std::uint8_t index) const;
};

Result<Descriptors> NewDescriptors (const Config& cfg);

// wChannelConfig: left and right for stereo, else the lowest n spatial positions.
std::uint16_t channelBitmap (int channels);

// A string descriptor: UTF-16LE, cut to 126 code units (bLength 254 at most).
Bytes stringDescriptor (std::string_view text);

} // namespace lunthe::uac1
