// The housekeeping's host operations on Linux: answered from the Windows-state file, the way the
// PowerShell scripts answer them on Windows. The fault switch of "powershell.exe" makes them fail
// or hang (cut at the time limit), as a broken or stuck PowerShell would.

#include "host_ops.h"

#include "os/winstate/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace lunthe
{
namespace
{

// Folds only A to Z; the bytes of a multi-byte UTF-8 character pass unchanged, so É and é stay
// different.
char lowerAscii (char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char> (c - 'A' + 'a') : c;
}

bool startsWithIgnoringCase (std::string_view s, std::string_view prefix)
{
    // The length test has to come first: std::equal reads as many characters from s as the prefix
    // has, and would run past the end of a shorter s.
    return s.size() >= prefix.size()
           && std::equal (prefix.begin(), prefix.end(), s.begin(), [] (char a, char b) { return lowerAscii (a) == lowerAscii (b); });
}

// An empty part is found in every text except an empty one, where the search result and the end
// coincide.
bool containsIgnoringCase (std::string_view s, std::string_view part)
{
    return std::search (s.begin(), s.end(), part.begin(), part.end(),
                        [] (char a, char b) { return lowerAscii (a) == lowerAscii (b); })
           != s.end();
}

// False for an empty prefix list, so an identity without product IDs matches no USB node.
bool anyPrefix (std::string_view s, const std::vector<std::string>& prefixes)
{
    return std::any_of (prefixes.begin(), prefixes.end(), [&] (const auto& p) { return startsWithIgnoringCase (s, p); });
}

constexpr std::string_view endpointNodePrefix = "SWD\\MMDEVAPI\\";
constexpr std::string_view mmdevices = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio";

// Each operation first calls read(), which opens the store, loads the state and plays the scripted
// PowerShell fault. Those that change something then make their change in a separate
// store->update, on the state handed to the callback and not on the copy read before.
class StateHostOps final : public HostOps
{
public:
    explicit StateHostOps (std::stop_token s) : stop (std::move (s)) {}

    int countCableNodes (const CableIdentity& id, std::chrono::milliseconds limit) override
    {
        winstate::State s;
        // -1 and 0 must stay apart: removeStaleCableNodes in housekeeping takes 0 as proof that
        // the nodes are gone, and polls on after -1.
        if (! read (s, limit).ok)
            return -1;
        const auto prefixes = cableInterfacePrefixes (id);
        // Only the first interface counts, so a cable's further interfaces do not raise the
        // number: with product ID 0xCA01 a node under "USB\VID_1209&PID_CA01&MI_00\" is counted,
        // one under "&MI_01\" is not.
        return static_cast<int> (std::count_if (s.nodes.begin(), s.nodes.end(), [&] (const auto& n) {
            return n.status == "OK" && anyPrefix (n.instanceId, prefixes);
        }));
    }

    HostRun removeStaleCableNodes (const CableIdentity& id, std::chrono::milliseconds limit) override
    {
        // The loaded state is not used. The call is made for the scripted fault and because it
        // fills store, which is dereferenced below.
        winstate::State unused;
        auto r = read (unused, limit);
        if (! r.ok)
            return r;
        const auto devices = cableDevicePrefixes (id);
        const auto marks = cableEndpointMarks (id);
        std::string error;
        const bool ok = store->update (
            [&] (winstate::State& s, std::string&) {
                // The IDs are gathered first, so the walk over s.nodes has ended before removeNode
                // is called. Status plays no part here, unlike in the counts: nodes that are not
                // "OK" are removed too.
                std::vector<std::string> stale;
                for (const auto& n : s.nodes)
                    if (anyPrefix (n.instanceId, devices)
                        || (startsWithIgnoringCase (n.instanceId, endpointNodePrefix)
                            && std::any_of (marks.begin(), marks.end(),
                                            [&] (const auto& m) { return containsIgnoringCase (n.friendlyName, m); })))
                        stale.push_back (n.instanceId);
                for (const auto& node : stale)
                {
                    s.removeNode (node);
                    // An endpoint's node and the endpoint itself are separate entries, and both
                    // have to go. The endpoint's ID is what follows the 13 characters of the
                    // prefix: "SWD\MMDEVAPI\X" removes endpoint "X".
                    if (startsWithIgnoringCase (node, endpointNodePrefix))
                        s.removeEndpoint (std::string_view (node).substr (endpointNodePrefix.size()));
                }
                return true;
            },
            error);
        // Laid out like a script that printed its error text and ended with 1: the text goes into
        // output, the exit status into error.
        if (! ok)
            return { false, error, "exit status 1" };
        return { true, "", "" };
    }

    int countEndpoints (std::string_view baseName, std::chrono::milliseconds limit) override
    {
        winstate::State s;
        if (! read (s, limit).ok)
            return -1;
        return static_cast<int> (std::count_if (s.nodes.begin(), s.nodes.end(), [&] (const auto& n) {
            return n.status == "OK" && winstate::namesEqualIgnoringCase (n.deviceClass, "AudioEndpoint")
                   && containsIgnoringCase (n.friendlyName, baseName);
        }));
    }

    HostRun registerLogonTask (std::string_view taskName, std::string_view program, std::string_view argumentLine,
                               std::chrono::milliseconds limit) override
    {
        winstate::State unused;
        auto r = read (unused, limit);
        if (! r.ok)
            return r;
        std::string error;
        const bool ok = store->update (
            [&] (winstate::State& s, std::string&) {
                winstate::ScheduledTask t;
                t.name = taskName;
                t.trigger = "ONLOGON";
                // The Windows script names no run level, and Register-ScheduledTask then uses the
                // limited one.
                t.runLevel = winstate::RunLevel::limited;
                t.program = program;
                t.arguments = argumentLine;
                s.putTask (std::move (t));
                return true;
            },
            error);
        if (! ok)
            return { false, error, "exit status 1" };
        // The same word the Windows script prints.
        return { true, "registered", "" };
    }

    // Walks the render endpoints, then the capture ones, and reports those whose name holds
    // baseName and whose FxProperties key has values, unless the switch value turns them off. No
    // match is a success with empty output.
    HostRun detectEnhancements (std::string_view baseName, std::chrono::milliseconds limit) override
    {
        winstate::State s;
        auto r = read (s, limit);
        if (! r.ok)
            return r;
        std::vector<std::string> found;
        for (const char* flow : { "Render", "Capture" })
        {
            const auto list = std::string (mmdevices) + "\\" + flow;
            std::vector<std::string> endpoints;
            // A flow without a readable key is passed over, so missing capture endpoints do not
            // hide the render ones.
            if (s.subKeyNames (list, endpoints) != winstate::errorSuccess)
                continue;
            for (const auto& e : endpoints)
            {
                winstate::RegistryValue v;
                if (s.queryValue (list + "\\" + e + "\\Properties", "{b3f8fa53-0004-438e-9003-51a46e139bfc},6", v)
                    != winstate::errorSuccess)
                    continue;
                const auto name = winstate::stringFrom (v.data);
                if (! containsIgnoringCase (name, baseName))
                    continue;
                const auto* fx = s.findKey (list + "\\" + e + "\\FxProperties");
                // A missing or empty FxProperties key means that no enhancement is registered, so
                // there is nothing to report.
                if (fx == nullptr || fx->values.empty())
                    continue;
                winstate::RegistryValue sw;
                // Off means exactly a DWORD of 1. A missing value, another type or another number
                // leaves the endpoint in the report.
                const bool off = s.queryValue (fx->path, "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5", sw) == winstate::errorSuccess
                                 && sw.type == winstate::regDword && winstate::dwordFrom (sw.data) == 1u;
                if (! off)
                    found.push_back (std::string (flow) + "/" + name);
            }
        }
        std::string out;
        for (const auto& f : found)
        {
            if (! out.empty())
                out += ", ";
            out += f;
        }
        return { true, out, "" };
    }

private:
    // The state, after the scripted failure or hang of PowerShell when one is set.
    HostRun read (winstate::State& s, std::chrono::milliseconds limit)
    {
        std::string error;
        // Opened at first use and then kept. A failed open leaves store empty, so the next
        // operation tries again.
        if (! store)
        {
            if (auto st = winstate::Store::fromEnvironment (error))
                store = std::move (st);
            else
                return { false, "", error };
        }
        if (! store->read (s, error))
            return { false, "", error };
        // Looked up in the state just read, so a fault set or cleared between two operations takes
        // effect at the next one.
        if (const auto it = s.faults.tools.find ("powershell.exe"); it != s.faults.tools.end())
        {
            const auto& script = it->second;
            if (script.hangMs > 0)
            {
                // A hanging PowerShell is killed at the limit, or at once when the engine quits.
                std::mutex m;
                // The _any variant is needed because its wait_for accepts a stop token.
                std::condition_variable_any cv;
                std::unique_lock lock (m);
                // The predicate is always false, so only the elapsed time or a stop request ends
                // the wait. With hangMs 5000 and a limit of 2000 it lasts 2000 ms and the run
                // fails; with hangMs 500 it lasts 500 ms and the exit code below decides.
                cv.wait_for (lock, stop, std::min (std::chrono::milliseconds (script.hangMs), limit), [] { return false; });
                // Asked before the limit, since a wait cut short by a stop would otherwise be
                // reported as a timeout.
                if (stop.stop_requested())
                    return { false, "", "cancelled" };
                if (std::chrono::milliseconds (script.hangMs) >= limit)
                    return { false, "", fmt::format ("no answer within {} ms, ended", limit.count()) };
            }
            if (script.exitCode != 0)
                return { false, script.output, fmt::format ("exit status {}", script.exitCode) };
        }
        return { true, "", "" };
    }

    // Empty until read() has opened it; the operations dereference it only after read() returned
    // ok.
    std::optional<winstate::Store> store;
    std::stop_token stop;
};

} // namespace

std::unique_ptr<HostOps> systemHostOps (std::stop_token stop)
{
    return std::make_unique<StateHostOps> (std::move (stop));
}

} // namespace lunthe
