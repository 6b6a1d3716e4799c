/*
 * Builds the audio cables, serves them over USB/IP and rebuilds them at another rate on request.
 * bringUp() starts the server once with no devices, closes the old bridge sections, builds and
 * tests new devices, publishes them, and then gives them to the server and, if asked, to Windows.
 * setRate() first detaches the ports and removes stale nodes, then takes the same path. rebuildMu
 * is held for a whole build; cableMu is held just while the current devices and bridges are
 * touched, and is taken inside rebuildMu.
 */
#include "cables.h"

#include "control.h"

#include "internal/base/text.h"
#include "internal/bridge/ring.h"
#include "internal/uac1/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <future>

namespace lunthe
{
namespace
{

// Sleeps up to `d`; false when stop was requested first.
bool pause (std::chrono::milliseconds d, std::stop_token stop)
{
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock (m);
    return ! cv.wait_for (lock, stop, d, [] { return false; });
}

} // namespace

Cables::Cables (options o, usbip::Logger l, Housekeeping h, CableSettings s, DeviceHook dh)
    : opts (std::move (o)), log (std::move (l)), housekeeping (std::move (h)), settings (std::move (s)), hook (std::move (dh))
{
}

Cables::~Cables()
{
    stopServer();
    const std::lock_guard lock (tasksMu);
    // The task functions take no stop token, so this waits until the housekeeping calls return by
    // themselves.
    tasks.clear(); // joins
}

void Cables::stopServer()
{
    // The pointer stays set after the shutdown, so serverAddress() can still ask the server for
    // its address.
    if (server)
        server->Shutdown();
    if (serveTask.joinable())
    {
        serveTask.request_stop();
        serveTask.join();
    }
}

DeviceList Cables::devices() const
{
    // Callers get a copy and walk it without the lock while a rebuild replaces the member.
    const std::lock_guard lock (cableMu);
    return currentDevices;
}

std::string Cables::serverAddress() const { return started.load() ? server->ListenAddress() : std::string(); }

std::string Cables::listenAddress() const
{
    return started.load() && listensOnSystemPort (opts.listen) ? server->ListenAddress() : opts.listen;
}

bool Cables::beat()
{
    const std::lock_guard lock (cableMu);
    if (! currentBridges)
        return false;
    currentBridges->Beat();
    return true;
}

// The mutex is not recursive: `fn` must not call devices(), beat() or withBridges(), or it would
// wait for itself.
void Cables::withBridges (const std::function<void (bridge::Set&)>& fn)
{
    const std::lock_guard lock (cableMu);
    if (currentBridges)
        fn (*currentBridges);
}

// Each attempt makes a new server and runs Serve() on its own thread. Whichever comes first
// decides: Ready() means the server is up, Serve() returning before that means it failed, and
// neither within serverAttemptWait is a timeout. Only a server that came up is stored in the
// members.
Status Cables::startServer (const DeviceList& devices, std::stop_token stop)
{
    const auto first = std::chrono::steady_clock::now();
    for (;;)
    {
        auto candidate = std::make_shared<usbip::Server> (opts.listen, devices, log, settings.server);
        auto result = std::make_shared<std::promise<Status>>();
        auto served = result->get_future();
        // The promise and the server are shared with the task, which goes on running after this
        // function has returned.
        std::jthread task ([candidate, result] (std::stop_token token) { result->set_value (candidate->Serve (token)); });
        const auto ready = candidate->Ready();
        const auto deadline = std::chrono::steady_clock::now() + settings.serverAttemptWait;
        bool up = false, failed = false;
        while (! up && ! failed && std::chrono::steady_clock::now() < deadline && ! stop.stop_requested())
        {
            if (ready.wait_for (std::chrono::milliseconds (10)) == std::future_status::ready)
                up = true;
            else if (served.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready)
                failed = true;
        }
        if (up)
        {
            server = candidate;
            serveTask = std::move (task);
            // Set after `server`, so a thread that sees `started` as true can read the pointer
            // without a lock.
            started.store (true);
            if (settings.serverListening)
                settings.serverListening (server->Port());
            return {};
        }
        if (failed)
        {
            const auto s = served.get();
            log (fmt::format ("USB/IP server did not start: {}", s ? std::string ("closed") : s.error().message()));
        }
        else if (! stop.stop_requested())
            log (fmt::format ("timed out opening USB/IP port {}", opts.listen));
        // A server that comes up late closes again.
        candidate->Shutdown();
        // The failed attempt is joined before the next one begins, so two candidates never compete
        // for the same address.
        task.request_stop();
        task.join();
        if (stop.stop_requested())
            return Error ("engine is stopping");
        // The limit is tested between attempts and does not cut one short. With the defaults,
        // attempts that time out begin at about 0, 3.5, 7, 10.5 and 14 s; the last ends near 17 s,
        // and only then is the error returned.
        if (std::chrono::steady_clock::now() - first >= settings.serverStartLimit)
            return errorf ("could not open USB/IP port {} after retrying for {}s", opts.listen,
                           std::chrono::duration_cast<std::chrono::seconds> (settings.serverStartLimit).count());
        if (! pause (settings.serverRetryPause, stop))
            return Error ("engine is stopping");
    }
}

Status Cables::bringUp (const std::vector<std::uint32_t>& rates, std::stop_token stop)
{
    const std::lock_guard rebuild (rebuildMu);
    return bringUpLocked (rates, stop);
}

// The caller holds rebuildMu. setRate() takes that lock itself and comes straight here, because
// bringUp() would lock it a second time.
Status Cables::bringUpLocked (const std::vector<std::uint32_t>& rates, std::stop_token stop)
{
    // The listen port first: an engine whose port is taken (a duplicate beside a live one) gives
    // up here, before it could rewrite the live engine's section headers or detach its ports.
    if (! server)
        if (const auto s = startServer ({}, stop); ! s)
            return s;
    {
        std::optional<bridge::Set> old;
        {
            const std::lock_guard lock (cableMu);
            // Taken out under the lock and closed after it is released: beat() and withBridges()
            // find no set from here until the new one is published, and do not wait for Close().
            old.swap (currentBridges);
        }
        // The old sections close before the new ones exist, so a reader sees them go and return.
        if (old)
            old->Close();
    }
    auto built = makeDevices (rates, static_cast<int> (opts.bitDepth), static_cast<int> (opts.channels), opts, hook);
    if (! built)
        return built.error();
    if (const auto tested = runSelfTest (built->devices, ! opts.bridge); ! tested)
    {
        // Nothing has been published yet, so the new sections are closed here and the old devices
        // stay current.
        if (built->bridges)
            built->bridges->Close();
        return wrap (tested.error(), "self-test failed");
    }
    const DeviceList devs = built->devices;
    {
        // Devices and bridges change under one lock, so no reader pairs the new list with the old
        // set.
        const std::lock_guard lock (cableMu);
        currentDevices = devs;
        currentBridges = std::move (built->bridges);
    }
    if (opts.attach)
        if (const auto program = settings.attach.find ? settings.attach.find() : findUSBIPExecutable())
            detachOwnPorts (*program, listenAddress(), log, stop);

    // The server began with an empty list and gets the devices here, after they passed the
    // self-test. On a rebuild this replaces the list it has served until now, and it comes before
    // the attach below, which needs the devices to be there.
    server->SetDevices (devs);

    for (const auto& d : devs)
    {
        const auto& f = d->Format();
        log (fmt::format ("cable {} ready: {}, {} Hz..{} Hz, {} bit, {} ch, {} speed", d->BusID, quoteText (d->Product()),
                          f.MinRate(), f.MaxRate(), f.BitDepth, f.Channels, uac1::speedName (d->HighSpeed())));
    }
    bool bridged = false;
    withBridges ([&] (bridge::Set& set) {
        bridged = true;
        for (const auto& c : set.Cables)
            log (fmt::format ("bridge cable {}: {} section={} in={} B out={} B", c.Index, quoteText (c.Name),
                              bridge::SectionName (c.Index), c.Section && c.Section->In() ? c.Section->InCapacity() : 0,
                              c.Section && c.Section->Out() ? c.Section->OutCapacity() : 0));
        const auto path = settings.dataFolder / settings.manifestName;
        if (const auto w = set.WriteManifest (path); w)
            log ("bridge manifest: " + path.string());
        else
            log ("bridge manifest write failed: " + w.error().message());
    });
    (void) bridged;

    if (opts.attach)
        attachAndKeep (devs, stop);
    return {};
}

// A failed attach ends the whole sequence, as the later steps work on what Windows shows for the
// attached devices. After that a failing step is logged and the next one still runs; a stop
// request skips the remaining waits.
void Cables::attachAndKeep (const DeviceList& devs, std::stop_token stop)
{
    std::vector<std::string> busIDs;
    for (const auto& d : devs)
        busIDs.push_back (d->BusID);
    // The settings are const, so the stop token goes into a copy.
    auto attach = settings.attach;
    attach.stop = stop;
    if (const auto a = attachDevices (busIDs, listenAddress(), log, attach); ! a)
    {
        log ("attach failed: " + a.error().message() + " (the cable endpoints will not appear until this succeeds)");
        return;
    }
    // An empty function starts nothing. The task holds its own copy of the function; finished
    // tasks stay in the list until the destructor clears it.
    auto spawn = [this] (const std::function<void()>& fn) {
        if (! fn)
            return;
        const std::lock_guard lock (tasksMu);
        tasks.emplace_back ([fn] { fn(); });
    };
    spawn (housekeeping.registerLogonTask);
    // One node and one endpoint set is expected for each attached device.
    const int wanted = static_cast<int> (devs.size());
    if (housekeeping.waitForNodes && ! stop.stop_requested())
        if (const auto s = housekeeping.waitForNodes (wanted); ! s)
            log ("waiting for device nodes: " + s.error().message());
    if (housekeeping.waitForEndpoints && ! stop.stop_requested())
        if (const auto s = housekeeping.waitForEndpoints (wanted); ! s)
            log ("waiting for audio endpoints: " + s.error().message());
    spawn (housekeeping.keepEffectsOff);
    // A fixedRate of 0 means that no rate is pinned.
    if (opts.fixedRate != 0 && housekeeping.pinFixedRate && ! stop.stop_requested())
    {
        const auto rate = static_cast<std::uint32_t> (opts.fixedRate);
        if (const auto s = housekeeping.pinFixedRate (rate); s)
            log (fmt::format ("fixed-rate: endpoints pinned to {} Hz", rate));
        else
            log (fmt::format ("fixed-rate: could not pin the endpoints to {} Hz: {}", rate, s.error().message()));
    }
    if (housekeeping.warnAboutEnhancements && ! stop.stop_requested())
        housekeeping.warnAboutEnhancements();
    if (opts.warmup && housekeeping.warmUp && ! stop.stop_requested())
        housekeeping.warmUp();
}

// Works on a copy of the list and counts the devices that accept the rate; if one of two does, the
// text is "applied to 1 of 2 devices".
std::string Cables::forceRate (std::uint32_t rate)
{
    const auto list = devices();
    int applied = 0;
    for (const auto& d : list)
        if (d->ForceSampleRateQuiet (rate))
            ++applied;
    return fmt::format ("applied to {} of {} devices", applied, list.size());
}

Result<std::string> Cables::setRate (std::uint32_t rate, std::stop_token stop)
{
    if (opts.fixedRate != 0)
        return errorf ("engine runs a fixed {} Hz cable; -set-rate is disabled", opts.fixedRate);
    if (! started.load())
        return Error ("engine is still starting");
    // One rebuild at a time: a second set-rate, or one during the first bring-up's housekeeping,
    // waits for the other to end.
    const std::lock_guard rebuild (rebuildMu);
    // The ports are detached before the stale nodes are removed and the new devices are built.
    // This happens without regard to opts.attach; when no usbip program is found, it is skipped.
    if (const auto program = settings.attach.find ? settings.attach.find() : findUSBIPExecutable())
        detachOwnPorts (*program, listenAddress(), log);
    if (housekeeping.removeStaleNodes)
        if (const auto s = housekeeping.removeStaleNodes(); ! s)
            return s.error();
    // The list holds one rate, so the new devices are built for that rate alone, whatever the
    // first bring-up offered.
    if (const auto s = bringUpLocked ({ rate }, stop); ! s)
    {
        // The old devices stay listed and served, their bridge sections already closed: the
        // equalizer sees the section gone and restarts the engine.
        log ("rebuild failed; the previous devices stay served without bridge sections until the next set-rate");
        return s.error();
    }
    return fmt::format ("cable rebuilt at {} Hz", rate);
}

} // namespace lunthe
