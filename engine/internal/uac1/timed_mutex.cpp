#include "internal/uac1/timed_mutex.h"

#include <algorithm>

namespace lunthe::uac1
{
namespace
{

std::int64_t unixMillis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (system_clock::now().time_since_epoch()).count();
}

} // namespace

void timedMutex::Lock()
{
    mu.lock();
    const auto now = unixMillis();
    milli.store (now == 0 ? 1 : now, std::memory_order_relaxed);
}

void timedMutex::Unlock()
{
    milli.store (0, std::memory_order_relaxed);
    mu.unlock();
}

std::chrono::milliseconds timedMutex::HeldFor() const
{
    const auto since = milli.load (std::memory_order_relaxed);
    if (since == 0)
        return std::chrono::milliseconds (0);
    // A wall clock set back while the lock is held would give a negative time.
    return std::chrono::milliseconds (std::max<std::int64_t> (0, unixMillis() - since));
}

} // namespace lunthe::uac1
