#pragma once

// The engine's cables while it runs: the devices and bridge sections of the current build under
// the cable lock, the USB/IP server that serves them, the bring-up that (re)builds them, and the
// two actions the control port offers (switch every device's rate, rebuild at one rate).
// Rebuilds are serialised, so two "set-rate" requests, or one during the first bring-up, never
// interleave their detach, node removal and construction.

#include "devices.h"
#include "options.h"
#include "usbip_tool.h"

#include "internal/base/error.h"
#include "internal/usbip/logger.h"
#include "internal/usbip/server.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace lunthe
{

// The Windows housekeeping after a successful attach and before a rebuild. Each step is
// optional; main fills them from the housekeeping functions.
struct Housekeeping
{
    std::function<void()> registerLogonTask;              // started as a task of its own
    std::function<Status (int wanted)> waitForNodes;
    std::function<Status (int wanted)> waitForEndpoints;
    std::function<void()> keepEffectsOff;                 // started as a task of its own
    std::function<Status (std::uint32_t rate)> pinFixedRate;
    std::function<void()> warnAboutEnhancements;
    std::function<void()> warmUp;
    std::function<Status()> removeStaleNodes;             // before a rebuild
};

struct CableSettings
{
    std::filesystem::path dataFolder;  // where the bridge manifest goes
    std::string manifestName = "bridge.json";
    std::chrono::milliseconds serverStartLimit { 15000 };
    std::chrono::milliseconds serverAttemptWait { 3000 };
    std::chrono::milliseconds serverRetryPause { 500 };
    AttachOptions attach;              // how usbip.exe is found and run
    usbip::ServerOptions server;
    // Called once, on the bring-up's task, when the USB/IP server listens, with its port.
    std::function<void (std::uint16_t port)> serverListening;
};

class Cables
{
public:
    Cables (options opts, usbip::Logger log, Housekeeping housekeeping, CableSettings settings, DeviceHook hook = {});
    // Stops the server and joins its task.
    ~Cables();

    Cables (const Cables&) = delete;
    Cables& operator= (const Cables&) = delete;

    // Builds the cables at these rates, serves them and, with -attach, hands them to Windows.
    // Construction, self-test and a USB/IP port that stays taken are errors; everything after
    // the server start only logs. `stop` ends the waits of a bring-up that is no longer wanted.
    Status bringUp (const std::vector<std::uint32_t>& rates, std::stop_token stop = {});

    // The control port's actions.
    std::string forceRate (std::uint32_t rate);
    Result<std::string> setRate (std::uint32_t rate, std::stop_token stop = {});

    DeviceList devices() const;
    bool serverStarted() const { return started.load(); }
    std::string serverAddress() const;
    // The address the engine's own USB/IP ports point at: -listen as given, or with a listen port
    // of 0 the address the server bound once it listens.
    std::string listenAddress() const;

    // The heartbeat: stamps every current bridge section; true when there was a set to beat.
    bool beat();
    // Runs `fn` on the current bridge set under the cable lock (nothing outside bridge mode).
    void withBridges (const std::function<void (bridge::Set&)>& fn);

    // Ends the server (held transfers answered, connections closed) and joins it.
    void stopServer();

private:
    Status bringUpLocked (const std::vector<std::uint32_t>& rates, std::stop_token stop);
    Status startServer (const DeviceList& devices, std::stop_token stop);
    void attachAndKeep (const DeviceList& devices, std::stop_token stop);

    const options opts;
    const usbip::Logger log;
    const Housekeeping housekeeping;
    const CableSettings settings;
    const DeviceHook hook;

    mutable std::mutex cableMu;
    DeviceList currentDevices;
    std::optional<bridge::Set> currentBridges;

    std::mutex rebuildMu;
    std::shared_ptr<usbip::Server> server;
    std::jthread serveTask;
    std::atomic<bool> started { false };
    std::vector<std::jthread> tasks; // logon task and effects task; joined at the end
    std::mutex tasksMu;
};

} // namespace lunthe
