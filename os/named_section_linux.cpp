// Named sections on POSIX shared memory, keeping the Windows lifetime:
// - one name maps to one object, and every opener maps the same bytes;
// - every mapper holds a shared flock on the object for as long as it maps it, so
//   "somebody maps it" is "a shared lock is held";
// - a creator that can take the lock exclusively knows nobody maps the object (it is new, or
//   stale from a process that died) and starts it fresh and zeroed; otherwise it keeps the
//   contents and fails, as MapViewOfFile would, when the object is smaller than asked;
// - an opener that can take the lock exclusively has found a stale object: "not found".
// The try-exclusive-then-share step is not atomic for flock, so creators and openers run it
// under one per-user guard lock; a mapper that only closes needs no guard.

#include "named_section.h"
#include "utf8.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace os
{

namespace
{

    SectionError systemError (SectionStep step, int code)
    {
        return { step, static_cast<std::uint32_t> (code), std::strerror (code) };
    }

    SectionError ownError (SectionStep step, int code, const char* text)
    {
        return { step, static_cast<std::uint32_t> (code), text };
    }

    // Windows limits object names to MAX_PATH characters.
    constexpr std::size_t maxSectionName = 260;

    std::string userPrefix() { return "/mornell-sec-" + std::to_string (::geteuid()) + "-"; }

    // Refuses an object that another user planted under our name.
    bool ownedByUs (int fd, struct stat& st)
    {
        return ::fstat (fd, &st) == 0 && st.st_uid == ::geteuid() && S_ISREG (st.st_mode);
    }

    // A blocking flock, waited out again when a signal handler without SA_RESTART breaks it.
    bool lockWaiting (int fd, int operation)
    {
        int result;
        do
            result = ::flock (fd, operation);
        while (result != 0 && errno == EINTR);
        return result == 0;
    }

    // Serialises the lock decisions of creators and openers of this user.
    class Guard
    {
    public:
        Guard()
        {
            const auto name = "/mornell-sec-" + std::to_string (::geteuid()) + ".guard";
            fd = ::shm_open (name.c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0)
            {
                code = errno;
                return;
            }
            struct stat st {};
            if (! ownedByUs (fd, st))
                code = EACCES;
            else if (! lockWaiting (fd, LOCK_EX))
                code = errno;
            if (code != 0)
            {
                ::close (fd);
                fd = -1;
            }
        }
        ~Guard()
        {
            if (fd >= 0)
                ::close (fd); // releases the lock
        }
        Guard (const Guard&) = delete;
        Guard& operator= (const Guard&) = delete;
        bool held() const { return fd >= 0; }
        int failure() const { return code; }

    private:
        int fd = -1;
        int code = 0;
    };

    bool tryExclusive (int fd) { return ::flock (fd, LOCK_EX | LOCK_NB) == 0; }

} // namespace

std::string sharedMemoryName (std::string_view sectionName)
{
    if (sectionName.empty() || sectionName.size() > maxSectionName
        || sectionName.find ('\0') != std::string_view::npos || ! isWellFormedUtf8 (sectionName))
        return {};
    static constexpr char hex[] = "0123456789ABCDEF";
    auto out = userPrefix();
    for (const char ch : sectionName)
    {
        const auto c = static_cast<unsigned char> (ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
            out += static_cast<char> (c);
        else
        {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out.size() > NAME_MAX)
        return {};
    return out;
}

NamedSection::~NamedSection() { release(); }

NamedSection::NamedSection (NamedSection&& other) noexcept
    : view (std::exchange (other.view, nullptr)),
      viewSize (std::exchange (other.viewSize, 0)),
      foundExisting (other.foundExisting),
      fd (std::exchange (other.fd, -1)),
      objectName (std::move (other.objectName))
{
}

NamedSection& NamedSection::operator= (NamedSection&& other) noexcept
{
    if (this != &other)
    {
        release();
        view = std::exchange (other.view, nullptr);
        viewSize = std::exchange (other.viewSize, 0);
        foundExisting = other.foundExisting;
        fd = std::exchange (other.fd, -1);
        objectName = std::move (other.objectName);
    }
    return *this;
}

void NamedSection::release() { close (nullptr); }

bool NamedSection::close (SectionError* error)
{
    if (view != nullptr)
        ::munmap (view, viewSize);
    view = nullptr;
    viewSize = 0;
    if (fd < 0)
        return true;
    const int handle = std::exchange (fd, -1);
    const auto name = std::move (objectName);
    objectName.clear();

    // The last mapper removes the name, as Windows destroys a section with its last handle.
    // Only this very object: the name may meanwhile stand for another one.
    {
        Guard guard;
        if (guard.held() && tryExclusive (handle))
        {
            struct stat mine {}, named {};
            const int current = ::shm_open (name.c_str(), O_RDONLY, 0);
            if (current >= 0)
            {
                if (::fstat (handle, &mine) == 0 && ::fstat (current, &named) == 0 && mine.st_dev == named.st_dev
                    && mine.st_ino == named.st_ino)
                    ::shm_unlink (name.c_str());
                ::close (current);
            }
        }
    }
    if (::close (handle) != 0)
    {
        if (error != nullptr)
            *error = systemError (SectionStep::open, errno);
        return false;
    }
    return true;
}

bool NamedSection::attach (std::string_view name, std::size_t size, bool creating, SectionError& error)
{
    release();
    foundExisting = false;
    const auto shmName = sharedMemoryName (name);
    if (shmName.empty())
    {
        error = ownError (SectionStep::name, EINVAL, "invalid section name");
        return false;
    }
    if (creating && (size == 0 || size > static_cast<std::size_t> (INT64_MAX)))
    {
        error = ownError (SectionStep::open, EINVAL, "invalid section size");
        return false;
    }

    Guard guard;
    if (! guard.held())
    {
        error = systemError (SectionStep::open, guard.failure());
        return false;
    }
    const int handle = ::shm_open (shmName.c_str(), creating ? O_RDWR | O_CREAT : O_RDWR, 0600);
    if (handle < 0)
    {
        error = systemError (SectionStep::open, errno);
        return false;
    }
    auto fail = [&] (SectionError e)
    {
        ::close (handle);
        error = std::move (e);
        return false;
    };

    struct stat st {};
    if (! ownedByUs (handle, st))
        return creating ? fail (ownError (SectionStep::open, EACCES, "section belongs to another user"))
                        : fail (ownError (SectionStep::open, ENOENT, "no section of that name"));

    if (tryExclusive (handle))
    {
        // Nobody maps it: a new object, or a stale one left by processes that are gone.
        if (! creating)
        {
            ::shm_unlink (shmName.c_str()); // on Windows it would no longer exist
            return fail (systemError (SectionStep::open, ENOENT));
        }
        if (::ftruncate (handle, 0) != 0 || ::ftruncate (handle, static_cast<off_t> (size)) != 0)
            return fail (systemError (SectionStep::open, errno));
        st.st_size = static_cast<off_t> (size);
    }
    else
        foundExisting = creating;

    // Converting the lock is safe here: every other creator and opener waits on the guard.
    if (! lockWaiting (handle, LOCK_SH))
        return fail (systemError (SectionStep::open, errno));

    const auto have = static_cast<std::size_t> (st.st_size);
    const auto want = size == 0 ? have : size;
    if (want == 0 || want > have)
        return fail (ownError (SectionStep::map, EACCES, "section is smaller than the requested view"));
    void* mapped = ::mmap (nullptr, want, PROT_READ | PROT_WRITE, MAP_SHARED, handle, 0);
    if (mapped == MAP_FAILED)
        return fail (systemError (SectionStep::map, errno));

    view = static_cast<std::uint8_t*> (mapped);
    viewSize = want;
    fd = handle;
    objectName = shmName;
    return true;
}

} // namespace os
