/*
 * Tests a process id by opening the process and asking, without waiting, whether it has ended.
 */
#include "process_exists.h"

#include <windows.h>

namespace winstate
{

bool processExists (std::uint32_t pid) noexcept
{
    if (pid == 0)
        return false;
    HANDLE h = ::OpenProcess (SYNCHRONIZE, FALSE, pid);
    if (h == nullptr)
        return ::GetLastError() == ERROR_ACCESS_DENIED; // someone else's process
    // A process handle is signalled once the process has ended, so a timeout means it still runs.
    const bool running = ::WaitForSingleObject (h, 0) == WAIT_TIMEOUT;
    ::CloseHandle (h);
    return running;
}

} // namespace winstate
