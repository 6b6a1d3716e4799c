/*
 * Opens files through descriptors and checks the opened object rather than its path, so what was
 * checked is what gets used. Both open functions refuse anything but a regular file with one link,
 * then hand the descriptor to a C stream. From then on fclose releases it; on each earlier failure
 * the code closes it itself.
 */
#include "append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace os
{

std::FILE* openForAppend (const std::filesystem::path& path)
{
    // O_NONBLOCK: a FIFO of the log's name would otherwise hold the open until someone reads.
    const int fd = ::open (path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    // F_SETFL replaces the status flags, so this clears O_NONBLOCK once the type is known and has
    // to name O_APPEND again to keep it.
    if (::fstat (fd, &st) != 0 || ! S_ISREG (st.st_mode) || st.st_nlink != 1
        || ::fcntl (fd, F_SETFL, O_APPEND) != 0)
    {
        ::close (fd);
        return nullptr;
    }
    auto* file = ::fdopen (fd, "ab");
    if (file == nullptr)
        ::close (fd);
    return file;
}

std::FILE* openRegularFileBelow (const std::filesystem::path& base, const std::filesystem::path& relative)
{
    // Folder by folder with O_NOFOLLOW, so a link swapped in between a check and the open is
    // refused as well.
    if (relative.empty() || relative.is_absolute())
        return nullptr;
    // No O_NOFOLLOW here: the base may itself be a link.
    int folder = ::open (base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return nullptr;
    std::vector<std::filesystem::path> parts (relative.begin(), relative.end());
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        const bool last = i + 1 == parts.size();
        const auto& part = parts[i];
        // A trailing slash yields an empty last part, and \"..\" would climb out of base.
        if (part.empty() || part == "." || part == "..")
        {
            ::close (folder);
            return nullptr;
        }
        const int flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const int next = ::openat (folder, part.c_str(), flags);
        ::close (folder);
        if (next < 0)
            return nullptr;
        // After the last part this holds the file itself, no longer a folder.
        folder = next;
    }
    struct stat st {};
    if (::fstat (folder, &st) != 0 || ! S_ISREG (st.st_mode) || st.st_nlink != 1 || ::fcntl (folder, F_SETFL, 0) != 0)
    {
        ::close (folder);
        return nullptr;
    }
    auto* file = ::fdopen (folder, "rb");
    if (file == nullptr)
        ::close (folder);
    return file;
}

// fflush must come first, as fsync only covers data the kernel already has.
bool flushToDisk (std::FILE* file) { return std::fflush (file) == 0 && ::fsync (::fileno (file)) == 0; }

} // namespace os
