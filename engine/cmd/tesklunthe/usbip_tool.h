#pragma once

// The USB/IP client tool (usbip.exe) as the engine drives it: list the attached ports, detach
// the ones that point at this engine's server, attach the engine's devices. Every run is hidden,
// its combined output logged, and ended by force when it hangs past its time limit.

#include "internal/base/error.h"
#include "internal/usbip/logger.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace lunthe
{

inline constexpr std::chrono::seconds usbipRunLimit { 30 };

// usbip.exe in the installation folders under %ProgramFiles% (and %ProgramFiles(x86)% when that
// is set) first, then on PATH. The engine usually runs elevated: then a copy others can change
// is refused (logged) and the next one tried, and PATH is not searched at all.
std::optional<std::filesystem::path> findUSBIPExecutable();

struct USBIPRun
{
    std::string output; // trimmed, combined standard output and error
    Status status;      // "usbip ARGS: cause" on failure
};

// A stop request ends the run at once (the engine is quitting).
USBIPRun runUSBIP (const std::filesystem::path& program, const usbip::Logger& log, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = usbipRunLimit, std::stop_token stop = {});

// The port numbers (as printed) whose address line shows exactly "LISTEN/": the listen text
// must stand as a whole token, so an engine on :3240 does not claim a port on :32400.
std::vector<std::string> ownPorts (std::string_view portOutput, std::string_view listen);

void detachOwnPorts (const std::filesystem::path& program, std::string_view listen, const usbip::Logger& log,
                     std::stop_token stop = {});

// The arguments that attach one device (with "-t PORT" unless the port is empty or 3240).
std::vector<std::string> attachArguments (std::string_view host, std::string_view port, std::string_view busID);

struct AttachOptions
{
    std::function<std::optional<std::filesystem::path>()> find = findUSBIPExecutable;
    std::function<void (std::chrono::milliseconds)> pause; // default: sleep
    std::chrono::milliseconds runLimit = usbipRunLimit;
    std::stop_token stop; // ends the runs and the attach at once
};

Status attachDevices (const std::vector<std::string>& busIDs, std::string_view listen, const usbip::Logger& log,
                      const AttachOptions& options = {});

} // namespace lunthe
