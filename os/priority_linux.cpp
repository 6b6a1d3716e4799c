#include "priority.h"

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>

namespace os
{

namespace
{
    std::set<pid_t> threadsOfThisProcess()
    {
        std::set<pid_t> ids;
        std::error_code ec;
        for (std::filesystem::directory_iterator it ("/proc/self/task", ec), end; ! ec && it != end; it.increment (ec))
        {
            const auto name = it->path().filename().string();
            if (! name.empty() && name.find_first_not_of ("0123456789") == std::string::npos && name.size() < 10)
                ids.insert (static_cast<pid_t> (std::stol (name)));
        }
        return ids;
    }
} // namespace

bool setNiceOfEveryThread (int nice)
{
    // The calling thread first, so the threads it starts from now on inherit the value.
    if (::setpriority (PRIO_PROCESS, 0, nice) != 0)
        return false;
    // A thread started by another one while the list is read may have inherited the old value:
    // read the list again until it holds no thread not yet set.
    std::set<pid_t> done;
    for (int round = 0; round < 100; ++round)
    {
        bool added = false;
        for (const auto id : threadsOfThisProcess())
        {
            if (! done.insert (id).second)
                continue;
            added = true;
            // A thread that ended meanwhile (ESRCH) needs nothing.
            if (::setpriority (PRIO_PROCESS, static_cast<id_t> (id), nice) != 0 && errno != ESRCH)
                return false;
        }
        if (! added)
            return true;
    }
    return true;
}

bool setOwnProcessPriority (PriorityClass priority)
{
    const int nice = priority == PriorityClass::normal        ? 0
                     : priority == PriorityClass::aboveNormal ? -5
                     : priority == PriorityClass::high        ? -10
                                                              : -20;
    return setNiceOfEveryThread (nice);
}

bool raiseTimerResolution() { return true; }
void lowerTimerResolution() {}

} // namespace os
