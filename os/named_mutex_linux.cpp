/*
 * Claims a name by holding an exclusive flock on a lock file in the user's runtime folder.
 * create() encodes the name, opens the file and tries the lock without waiting; the descriptor
 * reaches fd only once the lock is won. Closing that descriptor in release() drops the lock.
 */
#include "named_mutex.h"

#include "known_folders.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace os
{

std::string mutexFileName (std::string_view name)
{
    if (name.find ('\0') != std::string_view::npos)
        return {};
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "mutex-";
    for (const char ch : name)
    {
        // A plain char may be negative, which would break the hex index below. "a.b" becomes
        // "a%2Eb", and since '%' is escaped too, different names never share a file.
        const auto c = static_cast<unsigned char> (ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
            out += ch;
        else
            out += { '%', hex[c >> 4], hex[c & 15] };
    }
    return out + ".lock";
}

NamedMutex::Outcome mutexOpenFailure (int errorNumber)
{
    return errorNumber == EACCES || errorNumber == EPERM ? NamedMutex::Outcome::alreadyExists : NamedMutex::Outcome::failed;
}

NamedMutex::Outcome NamedMutex::create (std::string_view name, std::string* error)
{
    // Any name held before is given up first, even if this call then fails.
    release();
    const auto fail = [error] (std::string text) {
        if (error != nullptr)
            *error = std::move (text);
        return Outcome::failed;
    };
    const auto file = mutexFileName (name);
    if (file.empty())
        return fail ("the name holds a zero character");
    const auto folder = userRuntimeFolder();
    if (folder.empty())
        return fail ("no private runtime folder for lock files");
    // Windows limits object names; a file name has its own limit.
    if (file.size() > 250)
        return fail ("the name is too long");

    const auto path = folder / file;
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and prolonging the
    // lock. O_NOFOLLOW refuses a symbolic link in the file's place.
    const int f = ::open (path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f < 0)
    {
        const int e = errno;
        if (mutexOpenFailure (e) == Outcome::alreadyExists)
            return Outcome::alreadyExists;
        return fail (std::strerror (e));
    }
    // The lock belongs to this open of the file, so a second object in the same process is turned
    // away as well.
    if (::flock (f, LOCK_EX | LOCK_NB) != 0)
    {
        // Saved first because close() may overwrite errno.
        const int e = errno;
        ::close (f);
        if (e == EWOULDBLOCK)
            return Outcome::alreadyExists;
        return fail (std::strerror (e));
    }
    fd = f;
    return Outcome::created;
}

void NamedMutex::release()
{
    // The file stays: removing it would let a late opener lock a different file than a
    // process that still holds the old one.
    if (fd >= 0)
        ::close (fd);
    fd = -1;
}

bool NamedMutex::held() const { return fd >= 0; }

} // namespace os
