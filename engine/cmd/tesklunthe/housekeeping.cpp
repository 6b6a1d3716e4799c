/*
 * Runs the host operations under deadlines: it registers the logon task, clears old cable nodes,
 * waits for new nodes and endpoints, and warms the endpoints up. The functions share the host,
 * clock, log and stop token of the Housekeeper passed in. Each wait fixes its deadline once, gives
 * every count only the time left and sleeps between counts; a stop request ends it through the
 * sleep. Removal and waits return a Status for the caller to act on, while task registration and
 * warm-up only log their failures.
 */
#include "housekeeping.h"

#include "internal/base/text.h"
#include "os/process.h"
#include "os/trusted_program.h"

#include <fmt/format.h>

namespace lunthe
{
namespace
{

const Error cancelled ("cancelled");

} // namespace

// Null devices are skipped, so the lists can be shorter than the input. The vendor ID is that of
// the last device present, or the struct's default when there is none.
CableIdentity cableIdentityOf (const std::vector<std::shared_ptr<uac1::Device>>& devices)
{
    CableIdentity id;
    for (const auto& d : devices)
    {
        if (d == nullptr)
            continue;
        id.vendorID = d->Descriptors.Config.VendorID;
        id.productIDs.push_back (d->Descriptors.Config.ProductID);
        id.productNames.push_back (d->Product());
    }
    return id;
}

void registerPersistTask (const Housekeeper& k, const std::optional<std::filesystem::path>& executable,
                          const std::vector<std::string>& arguments)
{
    if (! executable || executable->empty())
    {
        k.log ("persist task: cannot locate engine executable: the system did not report it");
        return;
    }
    const auto program = executable->string();
    const auto line = logonArgumentLine (arguments);
    const auto r = k.host.registerLogonTask (persistTaskName, program, line, hostRunLimit);
    if (! r.ok)
        k.log (fmt::format ("persist task: powershell failed: {} ({})", r.error, r.output));
    else
        k.log (fmt::format ("persist task registered for {}: {} {}", quoteText (persistTaskName), program, line));
}

Status removeStaleCableNodes (const Housekeeper& k, const CableIdentity& id)
{
    // A failed run is logged but does not end the function: the counts below decide whether the
    // nodes are gone.
    if (const auto r = k.host.removeStaleCableNodes (id, hostRunLimit); ! r.ok)
        k.log (fmt::format ("removing stale cable nodes: {} ({})", r.error, r.output));
    const auto deadline = k.clock.now() + staleRemovalLimit;
    for (auto now = k.clock.now(); now < deadline; now = k.clock.now())
    {
        // Only an answered 0 ends the wait; -1 compares unequal, so a failed count leads to
        // another try.
        if (k.host.countCableNodes (id, remainingUntil (deadline, now)) == 0)
        {
            k.log ("cable device nodes removed");
            return {};
        }
        // A stop also cuts a running count short, which then looks like an unanswered one; it is
        // here that it becomes the cancelled result.
        if (! k.clock.sleepFor (std::chrono::milliseconds (500), k.stop))
            return cancelled;
    }
    return Error ("cable device nodes are still present after 20s");
}

Status waitForCableNodes (const Housekeeper& k, const CableIdentity& id, int wanted)
{
    const auto deadline = k.clock.now() + nodeWaitLimit;
    int last = -1;
    for (auto now = k.clock.now(); now < deadline; now = k.clock.now())
    {
        last = k.host.countCableNodes (id, remainingUntil (deadline, now));
        // More nodes than wanted are fine as well. An unanswered count of -1 never passes, not
        // even with wanted 0.
        if (last >= wanted)
        {
            k.log (fmt::format ("cable device nodes are back ({})", last));
            return {};
        }
        if (! k.clock.sleepFor (std::chrono::milliseconds (700), k.stop))
            return cancelled;
    }
    // The last count stands for the final one: a further run would pass the limit.
    return errorf ("only {} of {} cable device nodes appeared", last < 0 ? 0 : last, wanted);
}

Status waitForEndpoints (const Housekeeper& k, std::string_view baseName, int wanted)
{
    const auto deadline = k.clock.now() + endpointWaitLimit;
    int last = -1;
    for (auto now = k.clock.now(); now < deadline; now = k.clock.now())
    {
        // An unanswered count leaves last alone: after 1 and then -1, the closing error still
        // names 1.
        if (const auto n = k.host.countEndpoints (baseName, remainingUntil (deadline, now)); n >= 0)
        {
            last = n;
            if (n >= wanted)
            {
                k.log (fmt::format ("audio endpoints are ready ({})", n));
                return {};
            }
        }
        if (! k.clock.sleepFor (std::chrono::milliseconds (700), k.stop))
            return cancelled;
    }
    return errorf ("only {} of {} audio endpoints appeared", last, wanted);
}

void warmUpEndpoints (const Housekeeper& k, const std::optional<std::filesystem::path>& executable, std::string_view baseName,
                      std::chrono::milliseconds limit)
{
    if (! executable || executable->empty())
        return;
    const auto helper = executable->parent_path() / "warmup.exe";
    std::error_code ec;
    // The error_code form does not throw; a path that cannot be examined counts as not found.
    if (! std::filesystem::is_regular_file (helper, ec))
    {
        k.log ("warm-up helper not found next to the engine; skipping (first client may start slowly)");
        return;
    }
    // Asked before the first start; a refusal ends the warm-up without a retry.
    if (std::string refused; ! os::mayStart (helper, refused))
    {
        k.log ("warm-up helper is refused; skipping (first client may start slowly)");
        return;
    }
    k.log (fmt::format ("warming up endpoints matching {}", quoteText (baseName)));
    const auto deadline = k.clock.now() + limit;
    // Attempts have no fixed number; the deadline bounds them. With a limit of 30 s, an attempt
    // begun after 28 s may run for 2 s.
    for (int attempt = 1;; ++attempt)
    {
        const auto now = k.clock.now();
        if (now >= deadline)
            break;
        os::ProcessOptions o;
        o.program = helper;
        o.arguments = { std::string (baseName), "2500" };
        o.hidden = true;
        // Any failure, a timeout included, leads to another attempt after one second.
        if (os::runProcess (o, remainingUntil (deadline, now), k.stop).succeeded())
        {
            k.log (fmt::format ("warm-up complete on attempt {}", attempt));
            return;
        }
        // A stop returns here, so the log does not claim that the warm-up gave up.
        if (! k.clock.sleepFor (std::chrono::seconds (1), k.stop))
            return;
    }
    k.log (fmt::format ("warm-up gave up after {}; the first client may start slowly", durationText (limit)));
}

} // namespace lunthe
