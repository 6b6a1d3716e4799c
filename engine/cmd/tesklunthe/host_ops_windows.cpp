// The housekeeping's host operations on Windows: PowerShell from the system folder, the script
// sent as -EncodedCommand so no quoting of the command line can change it.

#include "host_ops.h"

#include "os/process.h"
#include "os/system_paths.h"
#include "os/text.h"

#include <fmt/format.h>

namespace lunthe
{
namespace
{

// Runs one script to its end and sorts the outcome into a HostRun. Only a run that started, was
// neither cancelled nor timed out, and exited with 0 sets ok.
HostRun runPowerShell (const std::string& script, std::chrono::milliseconds limit, std::stop_token stop)
{
    HostRun out;
    os::ProcessOptions o;
    o.program = os::systemTool ("WindowsPowerShell\\v1.0\\powershell.exe");
    // Without a full path the run ends here, so no bare program name is handed to the process
    // start.
    if (o.program.empty())
    {
        out.error = "the system folder is unknown";
        return out;
    }
    // With -NonInteractive a prompt fails instead of waiting for an answer until the limit.
    o.arguments = { "-NoProfile", "-NonInteractive", "-EncodedCommand", encodedCommand (script) };
    // Error text arrives in output as well, where the callers log it beside the exit status.
    o.capture = os::OutputCapture::combined;
    o.hidden = true;
    // A caller whose deadline has passed gets a failure without a process being started.
    if (limit.count() <= 0)
    {
        out.error = "no time left";
        return out;
    }
    const auto r = os::runProcess (o, limit, stop);
    // Kept for failed runs too, as it may hold PowerShell's own explanation.
    out.output = os::trimBlank (r.output);
    // The order matters: the exit code is consulted only after the cases in which the process did
    // not run to its own end.
    if (! r.started)
        out.error = r.error;
    else if (r.cancelled)
        out.error = "cancelled";
    else if (r.timedOut)
        out.error = fmt::format ("no answer within {} ms, ended", limit.count());
    else if (r.exitCode != 0)
        out.error = fmt::format ("exit status {}", r.exitCode);
    else
        out.ok = true;
    return out;
}

class PowerShellHostOps final : public HostOps
{
public:
    explicit PowerShellHostOps (std::stop_token s) : stop (std::move (s)) {}

    int countCableNodes (const CableIdentity& id, std::chrono::milliseconds limit) override
    {
        const auto r = runPowerShell (countCableNodesScript (id), limit, stop);
        // Two ways lead to -1: the run failed, or it succeeded but printed something other than a
        // count.
        return r.ok ? countFromOutput (r.output) : -1;
    }

    HostRun removeStaleCableNodes (const CableIdentity& id, std::chrono::milliseconds limit) override
    {
        return runPowerShell (removeStaleNodesScript (id), limit, stop);
    }

    int countEndpoints (std::string_view baseName, std::chrono::milliseconds limit) override
    {
        const auto r = runPowerShell (countEndpointsScript (baseName), limit, stop);
        return r.ok ? countFromOutput (r.output) : -1;
    }

    HostRun registerLogonTask (std::string_view taskName, std::string_view program, std::string_view argumentLine,
                               std::chrono::milliseconds limit) override
    {
        return runPowerShell (registerLogonTaskScript (taskName, program, argumentLine), limit, stop);
    }

    HostRun detectEnhancements (std::string_view baseName, std::chrono::milliseconds limit) override
    {
        return runPowerShell (detectEnhancementsScript (baseName), limit, stop);
    }

private:
    // Handed to every run, so one stop request ends the current run and also reaches those started
    // later.
    std::stop_token stop;
};

} // namespace

std::unique_ptr<HostOps> systemHostOps (std::stop_token stop)
{
    return std::make_unique<PowerShellHostOps> (std::move (stop));
}

} // namespace lunthe
