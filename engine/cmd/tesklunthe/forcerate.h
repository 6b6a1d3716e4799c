#pragma once

// What follows a device's rate change: the cable's bridge section learns the new rate, and with
// TESK_RERATE_REBUILD=1 the device's USB/IP port is detached and attached again (at most once per
// 8 s per bus ID, never while it streams) so that Windows enumerates it afresh.

#include "wait_clock.h"

#include "internal/usbip/logger.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace lunthe
{

// The port whose address line shows exactly "LISTEN/BUSID" (not 1-10 for 1-1, not another
// engine's address ending in the same text); empty when none does.
std::string portForBus (std::string_view portOutput, std::string_view listen, std::string_view busID);

class CableRestarter
{
public:
    struct Settings
    {
        bool enabled = false;                      // TESK_RERATE_REBUILD is exactly "1"
        std::optional<std::filesystem::path> usbip; // found at start
        std::string listen;
        usbip::Logger log;
        WaitClock* clock = nullptr; // null: the steady clock
        // The engine's: once it quits (its own ports already detached) no restart starts, and
        // one under way ends without attaching again.
        std::stop_token stop;
    };

    explicit CableRestarter (Settings settings);
    // Stops waiting tasks and joins every task.
    ~CableRestarter();

    // Whether the switch is on in this process's environment.
    static bool enabledByEnvironment();

    // From a rate change: a task that, when the device does not stream, requests the restart.
    // Without the switch, usbip.exe or a bus ID there is nothing to restart, and no task.
    void onRateChange (std::string busID, std::function<bool()> deviceBusy);

    // Marks the bus ID and starts the restart 600 ms later, unless one is under way or the last
    // ended less than 8 s ago.
    void requestCableRestart (const std::string& busID);

    void restartCablePort (const std::string& busID, std::stop_token stop = {});

    // Waits for every task started so far (tests).
    void drain();

private:
    bool restartPossible (const std::string& busID) const;
    // Starts the task and joins those that have ended, so the tasks of many rate changes never
    // pile up until the end.
    void spawn (std::function<void (std::stop_token)> work);

    struct Task
    {
        std::shared_ptr<std::atomic<bool>> ended;
        std::jthread thread;
    };

    Settings settings;
    WaitClock& clock;
    std::mutex rerateMu;
    std::map<std::string, bool> rerateRunning;
    std::map<std::string, WaitClock::time_point> rerateLast;
    std::mutex tasksMu;
    std::vector<Task> tasks;
};

struct RateObserverSettings
{
    std::function<void (std::uint32_t)> setSectionRate; // bridge mode: the cable section's SetRate
    bool fixedRate = false;
    std::string busID;
    std::function<bool()> deviceBusy; // playback or capture streams
    CableRestarter* restarter = nullptr;
};

// The observer a device is given: section rate, then a restart request on a change.
std::function<void (std::uint32_t)> makeRateObserver (RateObserverSettings s);

} // namespace lunthe
