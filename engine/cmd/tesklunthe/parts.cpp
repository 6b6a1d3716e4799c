#include "parts.h"

#include "endpointwatch.h"
#include "fixfx.h"
#include "forcerate.h"
#include "housekeeping.h"

#include "os/executable.h"
#include "os/process.h"

namespace lunthe
{
namespace
{

// What every step shares. The machine's host operations and registry are made afresh for each
// step: the logon task and the effects check run on tasks of their own beside the waits.
struct Machine
{
    PartsSystem system;
    WaitClock* clock;
    std::stop_token stop;
    usbip::Logger log;
    std::function<DeviceList()> devices;

    std::shared_ptr<HostOps> host() const { return system.host ? system.host : std::shared_ptr<HostOps> (systemHostOps (stop)); }
    std::shared_ptr<os::Registry> registry() const
    {
        return system.registry ? system.registry : std::shared_ptr<os::Registry> (os::machineRegistry());
    }
    Housekeeper keeper (HostOps& h) const { return { h, *clock, stop, log }; }
    // The identity of the cables as they are built now (the rebuild asks before it replaces them).
    CableIdentity cables() const { return cableIdentityOf (devices ? devices() : DeviceList {}); }
};

Housekeeping housekeepingOf (const options& opts, const std::shared_ptr<const Machine>& m)
{
    const auto base = deviceBaseName (opts);
    const auto& exe = m->system.executable;
    Housekeeping h;
    h.registerLogonTask = [m] {
        const auto host = m->host();
        registerPersistTask (m->keeper (*host), m->system.executable, m->system.arguments);
    };
    h.waitForNodes = [m] (int wanted) {
        const auto host = m->host();
        return waitForCableNodes (m->keeper (*host), m->cables(), wanted);
    };
    h.waitForEndpoints = [m, base] (int wanted) {
        const auto host = m->host();
        return waitForEndpoints (m->keeper (*host), base, wanted);
    };
    // The fix compares endpoint names with the raw -name, as the elevated -fix-effects run does.
    h.keepEffectsOff = [m, name = opts.name] {
        SchtasksRun schtasks;
        schtasks.run = [stop = m->stop] (const os::ProcessOptions& o, std::chrono::milliseconds cut) { return os::runProcess (o, cut, stop); };
        ensureEndpointEffectsDisabled (*m->registry(), name, m->log, *m->clock, m->stop, schtasks);
    };
    h.pinFixedRate = [m, exe, base] (std::uint32_t rate) { return applyFixedEndpointFormat (exe, base, rate, corvelRunLimit, m->stop); };
    h.warnAboutEnhancements = [m, base] { detectAudioEnhancements (*m->host(), base, m->log); };
    h.warmUp = [m, exe, base] {
        const auto host = m->host();
        warmUpEndpoints (m->keeper (*host), exe, base);
    };
    h.removeStaleNodes = [m] {
        const auto host = m->host();
        return removeStaleCableNodes (m->keeper (*host), m->cables());
    };
    return h;
}

// Each device's observer: its cable's section learns every rate, and a change of rate may restart
// the device's port (with the switch on, never in fixed-rate mode).
DeviceHook rateHookOf (const options& opts, const EngineContext& context, const PartsSystem& system)
{
    CableRestarter::Settings settings;
    settings.enabled = system.rerateRebuild;
    settings.usbip = context.usbip;
    settings.listen = opts.listen;
    settings.log = context.log;
    settings.clock = system.clock;
    settings.stop = context.stop;
    // Shared by every observer, so it lives as long as the last device that can call it.
    const auto restarter = std::make_shared<CableRestarter> (std::move (settings));
    return [restarter, fixed = opts.fixedRate != 0] (const std::shared_ptr<uac1::Device>& device, int cable, bridge::Set* set) {
        RateObserverSettings s;
        if (set != nullptr && cable >= 1 && static_cast<std::size_t> (cable) <= set->Cables.size())
        {
            std::weak_ptr<bridge::Section> section = set->Cables[static_cast<std::size_t> (cable - 1)].Section;
            s.setSectionRate = [section] (std::uint32_t rate) {
                if (const auto sec = section.lock())
                    sec->SetRate (rate);
            };
        }
        s.fixedRate = fixed;
        s.busID = device->BusID;
        // A device that is gone was replaced by a rebuild: its bus ID now names the new one.
        std::weak_ptr<uac1::Device> weak = device;
        s.deviceBusy = [weak] {
            const auto d = weak.lock();
            return ! d || d->PlaybackActive() || d->CaptureActive();
        };
        s.restarter = restarter.get();
        device->SetRateObserver ([observe = makeRateObserver (std::move (s)), restarter] (std::uint32_t rate) { observe (rate); });
    };
}

} // namespace

PartsSystem processSystem (const std::vector<std::string>& arguments)
{
    PartsSystem s;
    s.executable = os::executablePath();
    s.arguments = arguments;
    s.rerateRebuild = CableRestarter::enabledByEnvironment();
    return s;
}

EngineParts makeEngineParts (const options& opts, const EngineContext& context, PartsSystem system)
{
    auto machine = std::make_shared<Machine>();
    machine->clock = system.clock != nullptr ? system.clock : &steadyWaitClock();
    machine->stop = context.stop;
    machine->log = context.log;
    machine->devices = context.devices;
    machine->system = std::move (system);

    EngineParts parts;
    parts.housekeeping = housekeepingOf (opts, machine);
    parts.deviceHook = rateHookOf (opts, context, machine->system);
    const auto capscope = machine->system.executable ? siblingTool (*machine->system.executable, "Capscope.exe") : std::nullopt;
    parts.startRateWatcher = [capscope, base = deviceBaseName (opts), clock = machine->clock] (const EngineContext& c) {
        return std::jthread ([capscope, base, clock, devices = c.devices, log = c.log, stop = c.stop] {
            watchEndpointRates (capscope, base, devices, log, *clock, stop);
        });
    };
    return parts;
}

} // namespace lunthe
