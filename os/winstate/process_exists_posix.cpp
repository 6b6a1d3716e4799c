#include "process_exists.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <sys/types.h>

namespace winstate
{

bool processExists (std::uint32_t pid) noexcept
{
    // 0 and ids beyond pid_t would address a process group or wrap around.
    if (pid == 0 || pid > static_cast<std::uint32_t> (INT_MAX))
        return false;
    return ::kill (static_cast<pid_t> (pid), 0) == 0 || errno == EPERM;
}

} // namespace winstate
