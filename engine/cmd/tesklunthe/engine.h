#pragma once

// The engine's process life: one engine per name, the banner, the long-running tasks (control
// port, watchdog, heartbeat, statistics), the first bring-up, the wait for a signal or "quit",
// and the shutdown that takes the engine's USB/IP ports back from Windows.

#include "cables.h"
#include "devices.h"
#include "options.h"

#include "internal/bridge/set.h"
#include "internal/usbip/logger.h"

#include "os/named_mutex.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lunthe
{

// FNV-1a (32 bit) of the name's UTF-8 bytes as eight lower-case hex digits; "" gives "811c9dc5".
std::string instanceKey (std::string_view name);

// "Local\Dravik-VirtualChannel-" + instanceKey of the raw -name.
std::string instanceMutexName (std::string_view rawName);

struct SingleInstance
{
    bool alreadyRunning = false;
    std::unique_ptr<os::NamedMutex> mutex; // null: running without one
    std::string failure;                   // why there is no mutex
    void release()
    {
        if (mutex)
            mutex->release();
    }
};

SingleInstance acquireSingleInstance (std::string_view mutexName);

// The channel name of the equalizer's own engine; its files keep the plain names, which the
// equalizer's diagnostics export reads.
inline constexpr std::string_view equalizerChannelName = "KELVRA校准通道";

// The log and manifest names in the shared data folder. Every other engine (the default one
// among them) gets names of its own, keyed by its instance key, so two engines never append to,
// rotate or replace each other's files: "lunthe-<key>.log" and "bridge-<key>.json". An engine
// whose -listen port is 0 also records the ports it bound ("lunthe.ports", "lunthe-<key>.ports";
// see internal/bridge/instance_ports.h) while it runs.
struct EngineFiles
{
    std::string log;
    std::string manifest;
    std::string ports;
};
EngineFiles engineFiles (std::string_view rawName);

// Sleeps up to `d`; false when stop was requested first. Injected in tests.
using Sleeper = std::function<bool (std::chrono::milliseconds d, std::stop_token stop)>;
bool sleepUnlessStopped (std::chrono::milliseconds d, std::stop_token stop);

// Runs `work` every `interval` (the first time after one interval) until stop is requested.
class PeriodicTask
{
public:
    PeriodicTask (std::chrono::milliseconds interval, std::function<void()> work, Sleeper sleep = sleepUnlessStopped);
    ~PeriodicTask(); // stops and joins
    void stop();

private:
    std::jthread task;
};

struct LockHold
{
    std::string busID;
    std::chrono::milliseconds held { 0 };
};

std::vector<LockHold> lockHolds (const DeviceList& devices);

// The watchdog's tick: every device whose lock is held longer than 2 s gets a line; the first
// tick of an episode (a run of ticks with at least one such device) also logs the task dump.
class Watchdog
{
public:
    static constexpr std::chrono::milliseconds interval { 2000 };
    static constexpr std::chrono::milliseconds limit { 2000 };
    static constexpr std::size_t dumpLimit = 1048576;

    Watchdog (std::function<std::vector<LockHold>()> holds, std::function<std::string (std::size_t limit)> dump, usbip::Logger log);
    void tick();

private:
    std::function<std::vector<LockHold>()> holds;
    std::function<std::string (std::size_t)> dump;
    usbip::Logger log;
    bool dumped = false;
};

// The stacks, or where the system cannot give them the states, of the engine's threads, cut
// at `limit` bytes.
std::string taskDump (std::size_t limit);

// The statistics lines of one tick: per cable with bridge sections, else per device.
std::vector<std::string> statisticsLines (const DeviceList& devices, const std::vector<bridge::Cable>* cables);

// 20·log10(level + 1e-12) with one decimal; silence prints -240.0.
std::string levelDb (double level);

// What main supplies that lives outside this file: the Windows housekeeping, the rate observer
// of every device and the endpoint-rate watcher.
struct EngineContext
{
    std::stop_token stop;
    std::optional<std::filesystem::path> usbip; // looked up once at start
    std::function<DeviceList()> devices;         // read under the cable lock
    usbip::Logger log;                           // the engine log
};

struct EngineParts
{
    Housekeeping housekeeping;
    DeviceHook deviceHook;
    // Started unless in fixed-rate mode, once the first bring-up is done; the task must end on
    // context.stop, and the engine joins it before it leaves.
    std::function<std::jthread (const EngineContext&)> startRateWatcher;
};

struct EngineSettings
{
    std::filesystem::path dataFolder;                   // empty: applicationDataDir()
    std::function<EngineParts (const EngineContext&)> parts;
};

// The whole run after the command line: returns the exit code (0 normal end or duplicate; a
// fatal start-up error, among them a control port still taken after the retries, ends the
// process with 1 from inside).
int runEngine (const options& opts, const EngineSettings& settings);

} // namespace lunthe
