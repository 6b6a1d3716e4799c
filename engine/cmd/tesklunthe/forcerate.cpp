/*
 * Re-attaches a cable through the usbip tool after its rate changed. The observer from
 * makeRateObserver compares each rate with the one before and calls onRateChange, whose task asks
 * whether the device is busy and, if not, calls requestCableRestart. That admits one run per bus
 * at a time and starts a second task for restartCablePort, which lists, detaches and attaches.
 * tasksMu guards the task list and rerateMu the per-bus state; neither is held while a tool runs
 * or a thread is joined.
 */
#include "forcerate.h"

#include "options.h"
#include "usbip_tool.h"

#include "os/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdlib>
#include <memory>
#include <regex>

namespace lunthe
{
namespace
{

bool addressCharacter (char c)
{
    return std::isalnum (static_cast<unsigned char> (c)) != 0 || c == '.' || c == ':' || c == '-' || c == '_' || c == '['
           || c == ']' || c == '%';
}

} // namespace

// Remembers the number of the last port heading and returns it once a following line holds
// listen/busID as a whole. The digits come back as printed, so "Port 00:" gives "00"; no match
// gives an empty string.
std::string portForBus (std::string_view portOutput, std::string_view listen, std::string_view busID)
{
    static const std::regex portLine (R"(^[Pp][Oo][Rr][Tt]\s+(\d+):)");
    if (listen.empty() || busID.empty())
        return {};
    const std::string needle = std::string (listen) + "/" + std::string (busID);
    std::string current;
    for (std::size_t start = 0; start <= portOutput.size();)
    {
        auto end = portOutput.find ('\n', start);
        if (end == std::string_view::npos)
            end = portOutput.size();
        const auto line = os::trimBlank (portOutput.substr (start, end - start));
        start = end + 1;
        std::smatch m;
        if (std::regex_search (line, m, portLine))
        {
            current = m[1].str();
            continue;
        }
        if (current.empty())
            continue;
        for (auto at = line.find (needle); at != std::string::npos; at = line.find (needle, at + 1))
        {
            const auto after = at + needle.size();
            // Bus 1-1 must not match inside "1-11", nor a host inside a longer one. A slash is no
            // address character, so a scheme in front does not hinder the match.
            if ((at == 0 || ! addressCharacter (line[at - 1])) && (after == line.size() || ! addressCharacter (line[after])))
                return current;
        }
    }
    return {};
}

CableRestarter::CableRestarter (Settings s) : settings (std::move (s)), clock (settings.clock ? *settings.clock : steadyWaitClock())
{
}

CableRestarter::~CableRestarter()
{
    std::vector<Task> running;
    {
        std::lock_guard lock (tasksMu);
        running.swap (tasks);
    }
    // All are asked to stop before the first join, which comes when running goes out of scope, so
    // their waits overlap.
    for (auto& t : running)
        t.thread.request_stop();
}

bool CableRestarter::enabledByEnvironment()
{
    const char* v = std::getenv ("TESK_RERATE_REBUILD");
    return v != nullptr && std::string_view (v) == "1";
}

bool CableRestarter::restartPossible (const std::string& busID) const
{
    return settings.enabled && settings.usbip && ! settings.usbip->empty() && ! busID.empty();
}

void CableRestarter::spawn (std::function<void (std::stop_token)> work)
{
    std::vector<Task> ended;
    {
        std::lock_guard lock (tasksMu);
        // Tasks still running stay in front. A task that calls spawn itself has not set its flag
        // yet, so it is never picked here and cannot join itself.
        const auto done = std::stable_partition (tasks.begin(), tasks.end(), [] (const Task& t) { return ! t.ended->load(); });
        std::move (done, tasks.end(), std::back_inserter (ended));
        tasks.erase (done, tasks.end());
        auto flag = std::make_shared<std::atomic<bool>> (false);
        tasks.push_back ({ flag, std::jthread ([w = std::move (work), flag] (std::stop_token stop) {
                              w (stop);
                              flag->store (true);
                          }) });
    }
    for (auto& t : ended)
        t.thread.join(); // at its end already; a jthread's destructor would ask it to stop first
}

// Waits without asking for a stop, and repeats because a task may have spawned another meanwhile,
// as onRateChange's does. Calling it from a task would make that thread join itself.
void CableRestarter::drain()
{
    for (;;)
    {
        std::vector<Task> running;
        {
            std::lock_guard lock (tasksMu);
            running.swap (tasks);
        }
        if (running.empty())
            return;
        for (auto& t : running)
            t.thread.join(); // a jthread's destructor would ask it to stop first
    }
}

void CableRestarter::onRateChange (std::string busID, std::function<bool()> deviceBusy)
{
    if (! restartPossible (busID))
        return;
    spawn ([this, bus = std::move (busID), busy = std::move (deviceBusy)] (std::stop_token) {
        // Runs on the task's thread, not the caller's; a missing callback counts as not busy.
        if (! busy || ! busy())
            requestCableRestart (bus);
    });
}

void CableRestarter::requestCableRestart (const std::string& busID)
{
    if (! restartPossible (busID))
        return;
    {
        std::lock_guard lock (rerateMu);
        if (rerateRunning[busID])
            return;
        // The 8 s count from the end of the last run: after one that ended at 100 s, a request at
        // 107 s is dropped and one at 108 s passes. Dropped requests are not kept for later.
        if (const auto it = rerateLast.find (busID); it != rerateLast.end() && clock.now() - it->second < std::chrono::seconds (8))
            return;
        rerateRunning[busID] = true;
    }
    spawn ([this, busID] (std::stop_token own) {
        // Either the restarter's end or the engine's quit stops it.
        std::stop_source either;
        const std::stop_callback ownEnd (own, [&either] { either.request_stop(); });
        const std::stop_callback quit (settings.stop, [&either] { either.request_stop(); });
        if (clock.sleepFor (std::chrono::milliseconds (600), either.get_token()))
            restartCablePort (busID, either.get_token());
        // Reached after a failed or stopped run too, so the bus is free again but the 8 s still
        // apply.
        std::lock_guard lock (rerateMu);
        rerateRunning[busID] = false;
        rerateLast[busID] = clock.now();
    });
}

void CableRestarter::restartCablePort (const std::string& busID, std::stop_token stop)
{
    const auto& log = settings.log;
    const auto& program = *settings.usbip;
    // A run cut short by the engine's quit is no failure to report.
    const auto failed = [&] (const std::string& line) {
        if (! stop.stop_requested())
            log (line);
    };
    const auto listed = runUSBIP (program, log, { "port" }, usbipRunLimit, stop);
    if (! listed.status)
    {
        failed (fmt::format ("could not list ports to restart {}: {}", busID, listed.status.error().message()));
        return;
    }
    const auto port = portForBus (listed.output, settings.listen, busID);
    if (port.empty())
    {
        log (fmt::format ("no port found for bus {}; skipping re-attach", busID));
        return;
    }
    if (const auto r = runUSBIP (program, log, { "detach", "-p", port }, usbipRunLimit, stop); ! r.status)
    {
        failed (fmt::format ("could not detach port {} for {}: {}", port, busID, r.status.error().message()));
        return;
    }
    if (! clock.sleepFor (std::chrono::milliseconds (700), stop))
        return;
    // Attached as the bring-up attaches: with "-t PORT" for a listen port other than 3240.
    const auto address = splitListen (settings.listen);
    const auto host = address ? address->host : std::string ("127.0.0.1");
    const auto tcpPort = address ? address->port : std::string();
    if (const auto r = runUSBIP (program, log, attachArguments (host, tcpPort, busID), usbipRunLimit, stop); ! r.status)
        failed (fmt::format ("could not re-attach {}: {}", busID, r.status.error().message()));
    else
        log (fmt::format ("cable {} re-attached after a rate change", busID));
}

std::function<void (std::uint32_t)> makeRateObserver (RateObserverSettings s)
{
    // Shared because std::function needs a copyable target and an atomic is not; copies of the
    // observer thus compare against the same last rate.
    auto last = std::make_shared<std::atomic<std::uint32_t>> (0);
    return [s = std::move (s), last] (std::uint32_t rate) {
        if (s.setSectionRate)
            s.setSectionRate (rate);
        const auto before = last->exchange (rate);
        // The first rate is no change: 0 to 48000 does nothing, 48000 to 44100 then asks for a
        // restart.
        const bool change = ! s.fixedRate && before != 0 && before != rate;
        if (change && s.restarter != nullptr)
            s.restarter->onRateChange (s.busID, s.deviceBusy);
    };
}

} // namespace lunthe
