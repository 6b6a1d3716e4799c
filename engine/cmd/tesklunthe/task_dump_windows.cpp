#include "engine.h"

#include <fmt/format.h>

#include <windows.h>
#include <tlhelp32.h>

namespace lunthe
{

// Every thread of the process with its id and priority: enough to line the threads up with a
// debugger's view of a hung engine.
std::string taskDump (std::size_t limit)
{
    std::string out;
    const DWORD pid = ::GetCurrentProcessId();
    HANDLE snapshot = ::CreateToolhelp32Snapshot (TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return "no thread list: the system refused the snapshot\n";
    THREADENTRY32 entry {};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First (snapshot, &entry); more && out.size() < limit; more = ::Thread32Next (snapshot, &entry))
        if (entry.th32OwnerProcessID == pid)
            out += fmt::format ("task {} priority={}\n", entry.th32ThreadID, entry.tpBasePri);
    ::CloseHandle (snapshot);
    if (out.size() > limit)
        out.resize (limit);
    return out;
}

} // namespace lunthe
