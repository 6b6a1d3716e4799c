/*
 * Holds a flock through an open descriptor, where -1 means that nothing is held; acquiring again
 * first gives up the former lock.
 */
#include "file_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace winstate
{

FileLock::~FileLock() { release(); }

bool FileLock::acquire (const std::filesystem::path& file, bool exclusive, std::string& error)
{
    release();
    fd = ::open (file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        error = "cannot open lock file " + file.string() + ": " + std::strerror (errno);
        return false;
    }
    int rc;
    // A signal can interrupt the wait, which is no failure, so the call is repeated.
    do
        rc = ::flock (fd, exclusive ? LOCK_EX : LOCK_SH);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
    {
        // The message is built before release, because close may change errno.
        error = "cannot lock " + file.string() + ": " + std::strerror (errno);
        release();
        return false;
    }
    return true;
}

void FileLock::release()
{
    if (fd >= 0)
        ::close (fd); // closing drops the flock
    fd = -1;
}

} // namespace winstate
