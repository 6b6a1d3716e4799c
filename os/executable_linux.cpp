/*
 * Finds the running program through /proc and other programs through PATH. Both return nothing on
 * failure instead of throwing for a missing file.
 */
#include "executable.h"

#include "known_folders.h"

#include <sys/stat.h>
#include <unistd.h>

namespace os
{

std::optional<std::filesystem::path> executablePath()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink ("/proc/self/exe", ec);
    if (ec || path.empty())
        return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> findOnPath (std::string_view name)
{
    if (name.empty() || name.find ('/') != std::string_view::npos)
        return std::nullopt;
    const auto path = environmentVariable ("PATH").value_or ("");
    std::size_t start = 0;
    // The <= admits an empty entry after a trailing colon; the last pass sets start to size + 1
    // and ends the loop.
    while (start <= path.size())
    {
        auto end = path.find (':', start);
        if (end == std::string::npos)
            end = path.size();
        // An empty entry means the current folder in POSIX shells; a program lookup should
        // never pick up whatever lies there.
        const auto folder = path.substr (start, end - start);
        // Relative entries are skipped as well, not only empty ones.
        if (! folder.empty() && folder.front() == '/')
        {
            const auto candidate = std::filesystem::path (folder) / std::string (name);
            struct stat st {};
            // Folders can pass X_OK too, hence the regular-file test.
            if (::stat (candidate.c_str(), &st) == 0 && S_ISREG (st.st_mode) && ::access (candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace os
