#include "append_file.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <iterator>

namespace os
{

namespace
{
    // Opens PATH as it is, a link or junction included (FILE_FLAG_OPEN_REPARSE_POINT), and keeps it
    // only when it is a plain file on disk with one name; the handle is not inherited (no security
    // attributes). The C stream owns the handle from then on.
    std::FILE* openPlainFile (const std::filesystem::path& path, DWORD access, DWORD disposition, int flags, const char* mode)
    {
        const HANDLE handle = ::CreateFileW (path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return nullptr;
        BY_HANDLE_FILE_INFORMATION info {};
        if (::GetFileType (handle) != FILE_TYPE_DISK || ! ::GetFileInformationByHandle (handle, &info)
            || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 || info.nNumberOfLinks != 1)
        {
            ::CloseHandle (handle);
            return nullptr;
        }
        const int fd = ::_open_osfhandle (reinterpret_cast<intptr_t> (handle), flags | _O_BINARY);
        if (fd < 0)
        {
            ::CloseHandle (handle);
            return nullptr;
        }
        auto* file = ::_fdopen (fd, mode);
        if (file == nullptr)
            ::_close (fd); // closes the handle too
        return file;
    }

    bool isLinkOrMissing (const std::filesystem::path& path, bool folder)
    {
        const DWORD attributes = ::GetFileAttributesW (path.c_str());
        return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
               || ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder;
    }
} // namespace

std::FILE* openForAppend (const std::filesystem::path& path)
{
    return openPlainFile (path, GENERIC_WRITE, OPEN_ALWAYS, _O_WRONLY | _O_APPEND, "ab");
}

std::FILE* openRegularFileBelow (const std::filesystem::path& base, const std::filesystem::path& relative)
{
    if (relative.empty() || relative.is_absolute() || relative.has_root_name())
        return nullptr;
    auto path = base;
    for (auto part = relative.begin(); part != relative.end(); ++part)
    {
        if (part->empty() || *part == "." || *part == "..")
            return nullptr;
        path /= *part;
        if (std::next (part) != relative.end() && isLinkOrMissing (path, true))
            return nullptr;
    }
    // The file itself is opened as it is, a link included, and then told apart by its attributes.
    return openPlainFile (path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY, "rb");
}

bool flushToDisk (std::FILE* file) { return std::fflush (file) == 0 && ::_commit (::_fileno (file)) == 0; }

} // namespace os
