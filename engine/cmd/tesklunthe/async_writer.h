#pragma once

// The queued writer behind the engine log: callers never wait for a disk or a console. Each
// entry goes to the targets in order (the log file, then standard output); an entry the first
// target could not take goes no further. A full queue drops the entry without notice.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lunthe
{

class LogTarget
{
public:
    virtual ~LogTarget() = default;
    // False when the bytes could not be written.
    virtual bool write (std::string_view bytes) = 0;
};

// Standard output, flushed after every entry. A closed pipe only makes the write fail.
class StandardOutputTarget : public LogTarget
{
public:
    bool write (std::string_view bytes) override;
};

class AsyncWriter
{
public:
    static constexpr std::size_t capacity = 4096;

    // `idle` (optional) runs on the writer task at least every `idlePeriod` while the writer is
    // open; it may call write().
    explicit AsyncWriter (std::vector<LogTarget*> targets, std::function<void()> idle = {},
                          std::chrono::milliseconds idlePeriod = std::chrono::seconds (1));
    ~AsyncWriter();
    AsyncWriter (const AsyncWriter&) = delete;
    AsyncWriter& operator= (const AsyncWriter&) = delete;

    // Queues a copy of the bytes without waiting; always reports them as written in full.
    std::size_t write (std::string_view bytes);

    // Closes the queue and waits until every queued entry is written. Later writes are dropped.
    void close();

    std::uint64_t dropped() const;

private:
    void run();

    std::vector<LogTarget*> targets;
    std::function<void()> onIdle;
    std::chrono::milliseconds idlePeriod;
    mutable std::mutex mu;
    std::condition_variable wake;
    std::deque<std::string> queue;
    bool closing = false;
    std::uint64_t droppedCount = 0;
    std::thread task;
};

} // namespace lunthe
