/*
 * Carries one engine process from the duplicate check to its exit code. It claims the name's
 * mutex, opens the log, builds the cables, opens the control port, brings the cables up and then
 * blocks until a stop is requested. One stop source ties the parts together: a console signal and
 * the control port's quit both request it, and the bring-up, the port retries and the main wait
 * take its token. The periodic tasks run on threads of their own and reach the cables and the log
 * by reference, so the shutdown joins them before the log closes.
 */
#include "engine.h"

#include "control.h"
#include "engine_log.h"
#include "oneshot.h"
#include "usbip_tool.h"

#include "internal/base/text.h"
#include "internal/bridge/instance_ports.h"
#include "internal/bridge/ring.h"
#include "internal/bridge/section.h"
#include "internal/bridge/set.h"
#include "internal/uac1/format.h"

#include "os/console_signals.h"
#include "os/priority.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace lunthe
{

// A byte is xored in before the multiplication, and the product wraps at 32 bits. For "a":
// 0x811c9dc5 ^ 0x61 = 0x811c9da4, times 16777619 gives "e40c292c". Mutex and file names are built
// from this value, so a change here would separate an engine from the files it wrote before.
std::string instanceKey (std::string_view name)
{
    std::uint32_t h = 0x811c9dc5u;
    for (const char c : name)
    {
        // Without the cast a signed char of 0x80 or above would be sign-extended and flip the
        // upper 24 bits too, giving names outside ASCII another key.
        h ^= static_cast<unsigned char> (c);
        h *= 16777619u;
    }
    return fmt::format ("{:08x}", h);
}

// "Local\" is the namespace of one logon session, so the duplicate check does not reach into
// another user's session. Hashing keeps backslashes and the length of the raw name out of the
// mutex name.
std::string instanceMutexName (std::string_view rawName) { return "Local\\Dravik-VirtualChannel-" + instanceKey (rawName); }

// The caller tells three results apart: a mutex (this is the first engine), alreadyRunning with no
// mutex (a duplicate), or neither, with the reason in `failure`. Only the first keeps the
// NamedMutex object; in the other two it is destroyed on return.
SingleInstance acquireSingleInstance (std::string_view mutexName)
{
    SingleInstance s;
    auto m = std::make_unique<os::NamedMutex>();
    switch (m->create (mutexName, &s.failure))
    {
        case os::NamedMutex::Outcome::created: s.mutex = std::move (m); break;
        case os::NamedMutex::Outcome::alreadyExists: s.alreadyRunning = true; break;
        case os::NamedMutex::Outcome::failed: break;
    }
    return s;
}

// The name is compared byte for byte, so one that differs only in case or a trailing space gets
// keyed files. The name "a", for example, gets "lunthe-e40c292c.log".
EngineFiles engineFiles (std::string_view rawName)
{
    if (rawName == equalizerChannelName)
        return { "lunthe.log", "bridge.json", "lunthe.ports" };
    const auto key = instanceKey (rawName);
    return { "lunthe-" + key + ".log", "bridge-" + key + ".json", "lunthe-" + key + ".ports" };
}

// Nothing notifies the local condition variable: the wait ends when `d` has passed or when a stop
// request wakes it, so a stopping thread need not sit out its interval.
bool sleepUnlessStopped (std::chrono::milliseconds d, std::stop_token stop)
{
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock (m);
    return ! cv.wait_for (lock, stop, d, [] { return false; });
}

// The pause begins after `work` returns, so runs cannot overlap and slow work pushes the next run
// back. The stop token is tested again after the sleep, so a request that arrives during the pause
// starts no further run.
PeriodicTask::PeriodicTask (std::chrono::milliseconds interval, std::function<void()> work, Sleeper sleep)
    : task ([interval, work = std::move (work), sleep = std::move (sleep)] (std::stop_token stop) {
          while (sleep (interval, stop) && ! stop.stop_requested())
              work();
      })
{
}

PeriodicTask::~PeriodicTask() { stop(); }

// Once this returns, `work` is not running and will not run again, so what it refers to may then
// be destroyed. A run in progress is waited for, not cut short. A second call finds nothing to
// join. `work` must not call this itself, as the thread would join itself.
void PeriodicTask::stop()
{
    if (task.joinable())
    {
        task.request_stop();
        task.join();
    }
}

std::vector<LockHold> lockHolds (const DeviceList& devices)
{
    std::vector<LockHold> out;
    for (const auto& d : devices)
        out.push_back ({ d->BusID, d->LockHeldFor() });
    return out;
}

Watchdog::Watchdog (std::function<std::vector<LockHold>()> h, std::function<std::string (std::size_t)> d, usbip::Logger l)
    : holds (std::move (h)), dump (std::move (d)), log (std::move (l))
{
}

// `dumped` remembers that the current episode already has its dump. With longest holds of 1.5 s,
// 2.5 s, 4.5 s and 0 s on four ticks, the first logs nothing, the second a line and the dump, the
// third a line only, and the fourth rearms the dump. A hold of exactly 2000 ms does not count.
void Watchdog::tick()
{
    bool over = false;
    for (const auto& h : holds())
        if (h.held > limit)
        {
            over = true;
            log (fmt::format ("WATCHDOG: device {} lock held for {}", h.busID, durationText (h.held)));
        }
    if (! over)
    {
        dumped = false; // the episode is over; the next one dumps again
        return;
    }
    if (dumped)
        return;
    dumped = true;
    // The dump function is told the limit, but its result is cut as well, so one that overruns it
    // cannot put more than 1048576 bytes of dump into the log.
    auto text = dump (dumpLimit);
    if (text.size() > dumpLimit)
        text.resize (dumpLimit);
    log (fmt::format ("WATCHDOG: task dump ({} bytes)\n{}", text.size(), text));
}

// The added 1e-12 keeps log10 away from zero. A level of 1.0 prints 0.0 and 0.5 prints -6.0.
std::string levelDb (double level) { return fmt::format ("{:.1f}", 20.0 * std::log10 (level + 1e-12)); }

// A non-null `cables` selects the bridge form even when the list is empty; `devices` is then not
// looked at. Cables without a section are left out.
std::vector<std::string> statisticsLines (const DeviceList& devices, const std::vector<bridge::Cable>* cables)
{
    std::vector<std::string> lines;
    if (cables != nullptr)
    {
        for (const auto& c : *cables)
        {
            if (! c.Section)
                continue;
            const auto peer = c.Section->PluginState();
            const auto& in = c.Section->In();
            const auto& out = c.Section->Out();
            // Either ring can be absent; default-constructed statistics and levels then stand in,
            // so the line keeps its fields.
            const auto inStats = in ? in->Stats() : audio::BufferStats {};
            const auto outStats = out ? out->Stats() : audio::BufferStats {};
            const auto inLevels = in ? in->LevelReport() : audio::BufferLevels {};
            const auto outLevels = out ? out->LevelReport() : audio::BufferLevels {};
            lines.push_back (fmt::format ("STAT-BRIDGE cable={} name={} section={} plugin={} pid={} hb={} rate={} inAvail={} outAvail={} "
                                          "inDropped={} outDropped={} outUnderruns={} inRMS={}dB outRMS={}dB",
                                          c.Index, quoteText (c.Name), bridge::SectionName (c.Index), peer.pid != 0, peer.pid,
                                          peer.heartbeat, peer.rate, inStats.available, outStats.available, inStats.dropped,
                                          outStats.dropped, outStats.underruns, levelDb (inLevels.inRMS), levelDb (outLevels.outRMS)));
        }
        return lines;
    }
    for (const auto& d : devices)
    {
        // One buffer is reported per device: `Buffer` if there is one, else the playback buffer,
        // else the capture buffer. A device with none still gets its line, from default values.
        const auto buffer = d->Buffer ? d->Buffer : (d->PlayBuffer ? d->PlayBuffer : d->CapBuffer);
        const auto stats = buffer ? buffer->Stats() : audio::BufferStats {};
        const auto counters = buffer ? buffer->Counters() : audio::BufferCounters {};
        std::string levels;
        const auto role = d->Descriptors.Config.Role;
        if (role == uac1::Role::Both || role == uac1::Role::Playback)
        {
            const auto l = buffer ? buffer->LevelReport() : audio::BufferLevels {};
            levels = fmt::format (" inRMS={}dB outRMS={}dB", levelDb (l.inRMS), levelDb (l.outRMS));
        }
        lines.push_back (fmt::format ("STAT {} play={} cap={} rate={} avail={} written={} read={} dropped={} underruns={}{}", d->BusID,
                                      d->PlaybackActive(), d->CaptureActive(), d->SampleRate(), stats.available, counters.written,
                                      counters.read, stats.dropped, stats.underruns, levels));
    }
    return lines;
}

namespace
{

// The cable's section learns every rate its device takes, so the equalizer knows the rate of
// the audio in the "in" ring. Rate following supplies the whole observer; this is its core.
DeviceHook publishRateHook()
{
    // Cable numbers start at 1 and the vector at 0: cable 2 uses Cables[1]. With no set, or a
    // number outside it, the device gets no observer.
    return [] (const std::shared_ptr<uac1::Device>& device, int cable, bridge::Set* set) {
        if (set == nullptr || cable < 1 || static_cast<std::size_t> (cable) > set->Cables.size())
            return;
        // The observer holds the section weakly, so a device does not keep it alive, and a rate
        // reported after the section is gone is dropped.
        std::weak_ptr<bridge::Section> section = set->Cables[static_cast<std::size_t> (cable - 1)].Section;
        device->SetRateObserver ([section] (std::uint32_t rate) {
            if (const auto s = section.lock())
                s->SetRate (rate);
        });
    };
}

} // namespace

int runEngine (const options& opts, const EngineSettings& settings)
{
    const auto dataFolder = settings.dataFolder.empty() ? applicationDataDir() : settings.dataFolder;
    const auto files = engineFiles (opts.name);

    // One engine per name, before anything touches the log: a duplicate never rotates the live
    // engine's log, it only appends its one line.
    auto instance = acquireSingleInstance (instanceMutexName (opts.name));
    if (instance.alreadyRunning)
    {
        auto opened = newLogger (dataFolder, files.log, false);
        opened.log->print (fmt::format ("another virtual cable engine named {} is already running; exiting", quoteText (opts.name)));
        // The log drains its queue into the file, so it has to close before the file does. The end
        // of the run keeps the same order.
        opened.log->close();
        if (opened.file)
            opened.file->close();
        return 0;
    }

    auto opened = newLogger (dataFolder, files.log);
    EngineLog& engineLog = *opened.log;
    // Copies of this logger go to the cables, the control port and the watchdog. They refer to the
    // log owned by `opened`, which is declared before those objects and so outlives them.
    const usbip::Logger log = [&engineLog] (const std::string& line) { engineLog.print (line); };
    if (! instance.mutex)
        log ("running without an instance mutex: " + instance.failure);

    log (std::string (60, '='));
    log (fmt::format ("Dravik Virtual Cable Engine {} ({}/{}, {})", engineVersion(), buildSystem(), buildArchitecture(), engineCommit()));
    log ("Executable: " + executablePathText());
    log ("Log: " + opened.path);
    if (opts.fixedRate != 0)
        log (fmt::format ("fixed-rate mode: the cable only advertises {} Hz and never changes format", opts.fixedRate));
    else
        log ("follow-rate mode: -rates " + opts.rates);

    // Built only for this check, so that a bad option ends the start before any cable exists; the
    // bring-up parses the rates again.
    uac1::Format format;
    format.SampleRates = parseRates (opts.rates);
    format.BitDepth = static_cast<int> (opts.bitDepth);
    format.Channels = static_cast<int> (opts.channels);
    if (const auto v = format.Validate(); ! v)
        fatalf (&engineLog, "invalid format: {}", v.error().message());

    // The result is kept so that the shutdown lowers the timer resolution only if it was raised
    // here.
    bool timerRaised = os::raiseTimerResolution();
    setEngineLog (&engineLog);
    const auto usbipPath = findUSBIPExecutable();

    std::stop_source stopSource;
    os::ConsoleSignals signals;
    // The handler only requests the stop; the shutdown itself runs on this function's thread,
    // after the wait below.
    signals.start ([&stopSource] { stopSource.request_stop(); });

    // The cables and what main wires into them.
    std::unique_ptr<Cables> cables;
    EngineContext context;
    context.stop = stopSource.get_token();
    context.usbip = usbipPath;
    // The parts need this context, and the cables need the parts, so the context comes first and
    // captures the still empty pointer by reference. Until the cables are built it yields an empty
    // list.
    context.devices = [&cables] { return cables ? cables->devices() : DeviceList {}; };
    context.log = log;
    EngineParts parts = settings.parts ? settings.parts (context) : EngineParts {};
    if (! parts.deviceHook)
        parts.deviceHook = publishRateHook();
    CableSettings cableSettings;
    cableSettings.dataFolder = dataFolder;
    cableSettings.manifestName = files.manifest;
    // On system-chosen ports whoever started the engine learns them from the ports record, written
    // once both listen (the control port opens first).
    const auto controlChoice = controlPortChoice (opts);
    // One system-chosen port is enough to write the record, which then holds both port numbers.
    const bool systemPorts = listensOnSystemPort (opts.listen) || controlChoice == std::uint16_t { 0 };
    const auto portsRecord = dataFolder / files.ports;
    std::atomic<std::uint16_t> boundControlPort { 0 };
    if (systemPorts)
        cableSettings.serverListening = [&] (std::uint16_t usbipPort) {
            log (fmt::format ("listening on system-chosen ports: USB/IP {}, control {}", usbipPort, boundControlPort.load()));
            bridge::InstancePorts ports { bridge::CurrentProcessId(), usbipPort, boundControlPort.load() };
            if (dataFolder.empty())
                return; // no data folder: the log line above is all there is
            if (const auto w = bridge::WriteFileReplacing (portsRecord, bridge::EncodeInstancePorts (ports)); ! w)
                log ("ports record write failed: " + w.error().message());
        };
    cables = std::make_unique<Cables> (opts, log, parts.housekeeping, cableSettings, parts.deviceHook);

    // The control port listens before any cable exists, so requests can arrive during the
    // first bring-up.
    ControlActions actions;
    // A stop can be passed on to setRate through its token. `quit` returns as soon as the stop is
    // requested, leaving the main thread to stop the control server.
    actions.setRate = [&] (std::uint32_t rate) { return cables->setRate (rate, context.stop); };
    actions.forceRate = [&] (std::uint32_t rate) { return cables->forceRate (rate); };
    actions.quit = [&stopSource] { stopSource.request_stop(); };
    // An engine without its control port could not be asked to quit, and as the instance's
    // holder it would turn every engine started in its place into a duplicate: a taken port is
    // tried again as the USB/IP port is, and then the start fails.
    ControlServer control (opts.listen, log, actions);
    // A failure after a stop request is not fatal: the run goes on to the normal shutdown. The
    // bring-up below is treated the same way.
    if (const auto s = control.startRetrying (cableSettings.serverStartLimit, cableSettings.serverRetryPause, context.stop,
                                              controlChoice);
        ! s && ! context.stop.stop_requested())
        fatalf (&engineLog, "{}", s.error().message());
    // Stored before bringUp is called, since the ports record takes the control port from here and
    // would otherwise show the initial 0.
    boundControlPort = control.port();

    // These tasks start before the bring-up, so a device lock held too long during it is reported
    // as well.
    Watchdog watchdog ([&] { return lockHolds (cables->devices()); }, taskDump, log);
    PeriodicTask watchdogTask (Watchdog::interval, [&watchdog] { watchdog.tick(); });
    PeriodicTask heartbeat (std::chrono::milliseconds (200), [&] { cables->beat(); });

    if (const auto s = cables->bringUp (parseRates (opts.rates), context.stop); ! s && ! context.stop.stop_requested())
        fatalf (&engineLog, "{}", s.error().message());

    std::optional<PeriodicTask> statistics;
    std::jthread rateWatcher;
    if (! context.stop.stop_requested())
    {
        if (opts.fixedRate == 0 && parts.startRateWatcher)
            rateWatcher = parts.startRateWatcher (context);
        if (usbip::diagnosticEnabled ("TESK_STATS"))
            statistics.emplace (std::chrono::milliseconds (2000), [&] {
                const auto devices = cables->devices();
                // The cables are copied inside the callback and formatted after it. If the
                // callback does not run, `bridged` stays empty and the lines are per device.
                std::optional<std::vector<bridge::Cable>> bridged;
                cables->withBridges ([&] (bridge::Set& set) { bridged = set.Cables; });
                for (const auto& line : statisticsLines (devices, bridged ? &*bridged : nullptr))
                    log (line);
            });
    }

    {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock (m);
        // The predicate stays false, so only the stop request ends this wait; one made earlier
        // ends it at once.
        cv.wait (lock, context.stop, [] { return false; });
    }

    log ("shutting down");
    // The tool is looked up again, so one that appeared after the start is still found. Detaching
    // comes before stopServer, while the engine's own server is still up.
    if (const auto program = findUSBIPExecutable())
        detachOwnPorts (*program, cables->listenAddress(), log);
    if (systemPorts && ! dataFolder.empty())
    {
        // The record may not exist, for example when the stop came before the server listened, so
        // a failed removal is ignored.
        std::error_code ignored;
        std::filesystem::remove (portsRecord, ignored);
    }
    signals.stop();
    if (timerRaised)
        os::lowerTimerResolution();
    timerRaised = false;
    instance.release();

    // The tasks end with the cancellation; they must be gone before the log closes.
    statistics.reset();
    if (rateWatcher.joinable())
        rateWatcher.join(); // it ends on context.stop
    heartbeat.stop();
    watchdogTask.stop();
    control.stop();
    cables->stopServer();
    // Cleared before the log closes, so that a late logLine goes to standard error and not into a
    // closed log.
    setEngineLog (nullptr);
    engineLog.close();
    if (opened.file)
        opened.file->close();
    return 0;
}

} // namespace lunthe
