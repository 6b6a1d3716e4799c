#pragma once

// The host operations of the engine's Windows housekeeping behind one seam: Plug and Play node
// and endpoint counts, removal of stale cable nodes, the logon task's registration and the
// enhancement check. On Windows each is a PowerShell script (host_scripts.h) run from the system
// folder with -EncodedCommand; on Linux the same questions are answered from the Windows-state
// file. Every run ends by force at its time limit.

#include "host_scripts.h"

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace lunthe
{

struct HostRun
{
    bool ok = false;
    std::string output; // trimmed, standard output and error together
    std::string error;  // why it failed: a start failure, "exit status N", a timeout
};

class HostOps
{
public:
    virtual ~HostOps() = default;

    // Present cable interface nodes with status OK; -1 when the question could not be answered.
    virtual int countCableNodes (const CableIdentity& id, std::chrono::milliseconds limit) = 0;
    virtual HostRun removeStaleCableNodes (const CableIdentity& id, std::chrono::milliseconds limit) = 0;
    // Audio endpoint nodes with status OK whose name holds the base name; -1 when unanswered.
    virtual int countEndpoints (std::string_view baseName, std::chrono::milliseconds limit) = 0;
    virtual HostRun registerLogonTask (std::string_view taskName, std::string_view program, std::string_view argumentLine,
                                       std::chrono::milliseconds limit) = 0;
    // Output: "Render/name, Capture/name" for cable endpoints whose registered enhancements are on.
    virtual HostRun detectEnhancements (std::string_view baseName, std::chrono::milliseconds limit) = 0;
};

// The machine's own: PowerShell on Windows, the Windows-state file on Linux. A stop request ends
// a run at once (the engine is quitting); the run then reports a failure.
std::unique_ptr<HostOps> systemHostOps (std::stop_token stop = {});

// A count from trimmed output: a decimal number, else -1.
int countFromOutput (std::string_view output);

} // namespace lunthe
