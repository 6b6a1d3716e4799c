#pragma once

// What the running engine wires into its cables on this machine: the Windows housekeeping after
// an attach (logon task, node and endpoint waits, effects fix, fixed-rate pinning, enhancement
// warning, warm-up, stale-node removal before a rebuild), the rate observer of every device and
// the endpoint-rate watcher through Capscope. Every wait and outside run ends on the engine's stop.

#include "engine.h"
#include "host_ops.h"
#include "wait_clock.h"

#include "os/registry.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lunthe
{

// The machine as the parts reach it; tests hand in fakes.
struct PartsSystem
{
    std::shared_ptr<HostOps> host;                    // null: the machine's own, ended by the engine's stop
    std::shared_ptr<os::Registry> registry;           // null: the machine registry
    WaitClock* clock = nullptr;                       // null: the steady clock
    std::optional<std::filesystem::path> executable;  // the engine's own path: its siblings lie beside it
    std::vector<std::string> arguments;               // the process arguments after the program name
    bool rerateRebuild = false;                       // TESK_RERATE_REBUILD is "1"
};

// The machine's own: this process's path and arguments and the switch from the environment.
PartsSystem processSystem (const std::vector<std::string>& arguments);

EngineParts makeEngineParts (const options& opts, const EngineContext& context, PartsSystem system);

} // namespace lunthe
