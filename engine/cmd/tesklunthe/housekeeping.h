#pragma once

// The housekeeping after an attach: the logon task that starts the engine again with the same
// arguments, the waits for the cables' device nodes and audio endpoints, the removal of stale
// cable nodes before a rebuild, and the warm-up of the new endpoints with the sibling warmup.exe.
// Every wait runs on an injectable clock, ends early on a stop request, and gives each outside
// run only what is left of its limit.

#include "host_ops.h"
#include "wait_clock.h"

#include "internal/base/error.h"
#include "internal/uac1/device.h"
#include "internal/usbip/logger.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace lunthe
{

inline constexpr std::string_view persistTaskName = "Mornell Virtual Channel";

inline constexpr std::chrono::seconds nodeWaitLimit { 60 };
inline constexpr std::chrono::seconds endpointWaitLimit { 45 };
inline constexpr std::chrono::seconds staleRemovalLimit { 20 };
inline constexpr std::chrono::seconds warmUpLimit { 25 };
inline constexpr std::chrono::seconds hostRunLimit { 60 }; // a registration or removal script

struct Housekeeper
{
    HostOps& host;
    WaitClock& clock;
    std::stop_token stop;
    usbip::Logger log;
};

// The identity of the cables as built: vendor and product IDs and product names of the devices.
CableIdentity cableIdentityOf (const std::vector<std::shared_ptr<uac1::Device>>& devices);

// Registers "Mornell Virtual Channel" at logon with the engine's path and its arguments (after the
// program name) quoted one by one. Logs the result; a missing executable path is logged too.
void registerPersistTask (const Housekeeper& k, const std::optional<std::filesystem::path>& executable,
                          const std::vector<std::string>& arguments);

Status removeStaleCableNodes (const Housekeeper& k, const CableIdentity& id);
Status waitForCableNodes (const Housekeeper& k, const CableIdentity& id, int wanted);
Status waitForEndpoints (const Housekeeper& k, std::string_view baseName, int wanted);

// Runs warmup.exe beside the executable until it succeeds or `limit` has passed.
void warmUpEndpoints (const Housekeeper& k, const std::optional<std::filesystem::path>& executable, std::string_view baseName,
                      std::chrono::milliseconds limit = warmUpLimit);

} // namespace lunthe
