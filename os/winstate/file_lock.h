#pragma once

// An advisory whole-file lock on a lock file (created when missing), shared or exclusive, held
// until the object is destroyed. flock on Linux, LockFileEx on Windows.

#include <filesystem>
#include <string>

namespace winstate
{

class FileLock
{
public:
    FileLock() = default;
    ~FileLock();
    FileLock (const FileLock&) = delete;
    FileLock& operator= (const FileLock&) = delete;

    // Waits for the lock. False with a reason when the file cannot be opened or locked.
    bool acquire (const std::filesystem::path& file, bool exclusive, std::string& error);
    void release();

private:
#if defined(_WIN32)
    void* handle = nullptr;
#else
    int fd = -1;
#endif
};

} // namespace winstate
