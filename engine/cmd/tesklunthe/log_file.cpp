#include "log_file.h"

#include "os/append_file.h"

namespace lunthe
{

namespace
{

    std::filesystem::path previousGeneration (const std::filesystem::path& path)
    {
        auto p = path;
        p += ".1";
        return p;
    }

    // Retry a rotation that failed (another process holding the file open on Windows) only
    // after this much more has been written, not after every line.
    constexpr std::uint64_t retryStep = 1 << 20;

} // namespace

void LogFile::rotateIfLarger (const std::filesystem::path& path, std::uint64_t limit)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size (path, ec);
    if (ec || size <= limit)
        return;
    std::filesystem::remove (previousGeneration (path), ec);
    std::filesystem::rename (path, previousGeneration (path), ec);
}

std::unique_ptr<LogFile> LogFile::open (const std::filesystem::path& path, std::uint64_t limit)
{
    rotateIfLarger (path, limit);
    std::FILE* f = os::openForAppend (path);
    if (f == nullptr)
        return nullptr;
    return std::unique_ptr<LogFile> (new LogFile (path, limit, f));
}

LogFile::LogFile (std::filesystem::path p, std::uint64_t l, std::FILE* f) : filePath (std::move (p)), limit (l), file (f) {}

LogFile::~LogFile() { close(); }

void LogFile::close()
{
    std::lock_guard<std::mutex> lock (mu);
    if (file != nullptr)
        std::fclose (file);
    file = nullptr;
}

bool LogFile::write (std::string_view bytes)
{
    std::lock_guard<std::mutex> lock (mu);
    if (file == nullptr)
        return false;
    const bool ok = std::fwrite (bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush (file) == 0;
    rotateWhileRunning();
    return ok;
}

void LogFile::writeThrough (std::string_view bytes)
{
    std::lock_guard<std::mutex> lock (mu);
    if (file == nullptr)
        return;
    std::fwrite (bytes.data(), 1, bytes.size(), file);
    os::flushToDisk (file);
}

void LogFile::rotateWhileRunning()
{
    // In append mode the position after a write is the file's end, other writers included.
    const long position = std::ftell (file);
    if (position < 0 || static_cast<std::uint64_t> (position) <= limit || static_cast<std::uint64_t> (position) < nextCheck)
        return;
    // Another engine sharing the data folder may have rotated the file already: then this
    // handle writes to the previous generation and only needs the new file.
    std::error_code ec;
    const auto onDisk = std::filesystem::file_size (filePath, ec);
    std::fclose (file);
    if (! ec && onDisk > limit)
        rotateIfLarger (filePath, limit);
    file = os::openForAppend (filePath);
    if (file == nullptr)
        return;
    std::fseek (file, 0, SEEK_END);
    const long end = std::ftell (file);
    nextCheck = end > 0 && static_cast<std::uint64_t> (end) > limit ? static_cast<std::uint64_t> (end) + retryStep : 0;
}

} // namespace lunthe
