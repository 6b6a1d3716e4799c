#pragma once

// Turning the options into devices: the cable layout (both, pair, playback, capture), each
// device's configuration, the bridge sections in bridge mode, and the self-test every device
// passes before it is served.

#include "options.h"

#include "internal/base/error.h"
#include "internal/bridge/set.h"
#include "internal/uac1/device.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lunthe
{

using DeviceList = std::vector<std::shared_ptr<uac1::Device>>;

// "LUNTHE-%08X": FNV-1a of "kelvra-lunthe|" + the product name, the same across engines and runs.
std::string deriveSerial (std::string_view product);

// The bridge rings' capacity in bytes (both directions) and the section's starting rate.
std::int64_t bridgeRingCapacity (int frameSize, std::uint32_t highestRate, std::int64_t bridgeMS);
std::uint32_t bridgeDefaultRate (const std::vector<std::uint32_t>& rates);

struct BuiltDevices
{
    DeviceList devices;
    std::optional<bridge::Set> bridges; // bridge mode only
};

// Called for each device after it is made, with its cable index (from 1) and the bridge set
// being built (null outside bridge mode): the place to attach the rate observer.
using DeviceHook = std::function<void (const std::shared_ptr<uac1::Device>&, int cable, bridge::Set*)>;

Result<BuiltDevices> makeDevices (const std::vector<std::uint32_t>& rates, int bitDepth, int channels, const options& o,
                                  const DeviceHook& hook = {});

// Descriptors, configuration and streaming interfaces of every device, and with loopback the
// playback-to-capture path of every two-way device. The first failure is returned.
Status runSelfTest (const DeviceList& devices, bool loopback);

} // namespace lunthe
