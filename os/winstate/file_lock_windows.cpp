/*
 * Holds a file lock through an open handle, where null means that nothing is held; acquiring again
 * first gives up the former lock.
 */
#include "file_lock.h"

#include <windows.h>

namespace winstate
{

FileLock::~FileLock() { release(); }

bool FileLock::acquire (const std::filesystem::path& file, bool exclusive, std::string& error)
{
    release();
    HANDLE h = ::CreateFileW (file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
    {
        error = "cannot open lock file " + file.string() + ": error " + std::to_string (::GetLastError());
        return false;
    }
    // Users of this class all lock the same single byte at offset 0, which is enough to make them
    // exclude each other. Without the fail-immediately flag the call waits.
    OVERLAPPED at {};
    if (! ::LockFileEx (h, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, 1, 0, &at))
    {
        error = "cannot lock " + file.string() + ": error " + std::to_string (::GetLastError());
        ::CloseHandle (h);
        return false;
    }
    handle = h;
    return true;
}

void FileLock::release()
{
    if (handle != nullptr)
        ::CloseHandle (static_cast<HANDLE> (handle)); // closing drops the lock
    handle = nullptr;
}

} // namespace winstate
