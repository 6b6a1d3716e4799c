/*
 * Moves log entries from the threads that produce them to a list of targets through a bounded
 * queue. write() copies the bytes into the queue and returns; one thread, started by the
 * constructor, takes entries out in run() and hands them to the targets outside the lock. close()
 * ends intake, lets that thread empty the queue and joins it. The mutex guards the queue, the
 * closing flag and the drop count.
 */
#include "async_writer.h"

#include <cstdio>

namespace lunthe
{

bool StandardOutputTarget::write (std::string_view bytes)
{
    const bool ok = std::fwrite (bytes.data(), 1, bytes.size(), stdout) == bytes.size();
    // The flush comes first in the condition, so it runs even after a short write.
    return std::fflush (stdout) == 0 && ok;
}

AsyncWriter::AsyncWriter (std::vector<LogTarget*> t, std::function<void()> idle, std::chrono::milliseconds period)
    : targets (std::move (t)), onIdle (std::move (idle)), idlePeriod (period)
{
    task = std::thread ([this] { run(); });
}

AsyncWriter::~AsyncWriter() { close(); }

std::size_t AsyncWriter::write (std::string_view bytes)
{
    {
        std::lock_guard<std::mutex> lock (mu);
        if (closing || queue.size() >= capacity)
        {
            ++droppedCount;
            return bytes.size();
        }
        queue.emplace_back (bytes);
    }
    wake.notify_one();
    return bytes.size();
}

void AsyncWriter::close()
{
    {
        std::lock_guard<std::mutex> lock (mu);
        closing = true;
    }
    wake.notify_one();
    // A thread cannot join itself, so close() called from the idle callback only marks the queue
    // as closing.
    if (task.joinable() && task.get_id() != std::this_thread::get_id())
        task.join();
}

std::uint64_t AsyncWriter::dropped() const
{
    std::lock_guard<std::mutex> lock (mu);
    return droppedCount;
}

void AsyncWriter::run()
{
    auto nextIdle = std::chrono::steady_clock::now() + idlePeriod;
    while (true)
    {
        std::string entry;
        bool idleDue = false;
        {
            std::unique_lock<std::mutex> lock (mu);
            if (onIdle)
                wake.wait_until (lock, nextIdle, [this] { return closing || ! queue.empty(); });
            else
                wake.wait (lock, [this] { return closing || ! queue.empty(); });
            if (queue.empty() && closing)
                return;
            if (! queue.empty())
            {
                entry = std::move (queue.front());
                queue.pop_front();
            }
            // Checked after an entry as well, so a queue that never runs dry cannot hold back the
            // idle call.
            idleDue = onIdle && ! closing && std::chrono::steady_clock::now() >= nextIdle;
        }
        if (! entry.empty())
            for (auto* target : targets)
                if (! target->write (entry))
                    break;
        if (idleDue)
        {
            nextIdle = std::chrono::steady_clock::now() + idlePeriod;
            onIdle();
        }
    }
}

} // namespace lunthe
