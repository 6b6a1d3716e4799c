#pragma once

// Per-connection timing statistics of isochronous completions: how late each reply left
// against its scheduled completion, how long replies waited for the connection's write lock
// and how long their writes took. With "TESK_ISO_STATS" a task writes one "ISO" line per
// endpoint (1, then 2) every 2 s.

#include "internal/usbip/logger.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace lunthe::usbip
{

struct IsoSnapshot
{
    std::string label;
    std::uint32_t ep = 0;
    std::uint64_t urbs = 0;
    std::uint64_t bytes = 0;
    std::chrono::nanoseconds avg {}, min {}, max {}, lockMax {}, writeMax {};
    double elapsed = 0; // seconds
};

// "ISO <label> ep=.. urbs=../s bytes=../s avg_late=.. min=.. max=.. lock_wait_max=.. write_max=..",
// durations rounded to whole microseconds.
std::string formatIsoLine (const IsoSnapshot& s);

class IsoStatistics
{
public:
    using Clock = std::chrono::steady_clock;

    explicit IsoStatistics (std::string label, std::function<Clock::time_point()> now = Clock::now);

    // After each isochronous reply: bytes is the OUT payload length or, for IN, the bytes
    // per interval times the packet count; scheduled is the completion time the transfer
    // was held to, written the time after its reply left.
    void recordIso (std::uint32_t endpoint, std::uint64_t bytes, Clock::time_point scheduled,
                    Clock::time_point written);

    // After each reply write, outside the write lock: the wait for the lock and the write.
    void noteReplyWrite (std::chrono::nanoseconds lockWait, std::chrono::nanoseconds write);

    // One pass of "ISO" lines, written after the lock is released.
    void logIso (const Logger& logger);

private:
    // Closes the current window of endpoints 1 and 2 (those with transfers) and starts the next.
    std::vector<IsoSnapshot> takeSnapshots();

    struct IsoStat
    {
        std::uint64_t urbs = 0;
        std::uint64_t bytes = 0;
        std::chrono::nanoseconds lateSum {}, lateMin {}, lateMax {};
        Clock::time_point firstLog;
        std::chrono::nanoseconds waitMax {}, writeMax {};
    };

    std::string label;
    std::function<Clock::time_point()> now;
    std::mutex mu;
    std::map<std::uint32_t, IsoStat> stats;
    std::atomic<std::int64_t> maxLockWait { 0 }; // ns
    std::atomic<std::int64_t> maxWrite { 0 };    // ns
};

// The statistics task of one connection: logIso every period until stopped or destroyed.
// The connection owns both and destroys the task before the statistics.
class IsoStatsTask
{
public:
    IsoStatsTask (IsoStatistics& stats, Logger logger, std::chrono::milliseconds period = std::chrono::seconds (2));
    ~IsoStatsTask();

    IsoStatsTask (const IsoStatsTask&) = delete;
    IsoStatsTask& operator= (const IsoStatsTask&) = delete;

    // Returns promptly even in the middle of a period; no line is written after it returns.
    void stop();

    // The task when "TESK_ISO_STATS" is set, else none. Called at the start of each transfer phase.
    static std::unique_ptr<IsoStatsTask> startIfEnabled (IsoStatistics& stats, Logger logger);

private:
    void run (std::stop_token stop);

    IsoStatistics& stats;
    Logger log;
    std::chrono::milliseconds period;
    std::mutex mu;
    std::condition_variable_any wake;
    std::jthread thread;
};

} // namespace lunthe::usbip
