#pragma once

// A mutex that remembers when it was taken, so a watchdog can see a lock held too long
// without taking it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace lunthe::uac1
{

class timedMutex
{
public:
    void Lock();
    void Unlock();

    // How long the current holder has had it; 0 while free.
    std::chrono::milliseconds HeldFor() const;

    // For std::lock_guard and friends.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    std::mutex mu;
    std::atomic<std::int64_t> milli { 0 }; // Unix time in ms when taken, 0 while free
};

} // namespace lunthe::uac1
