/*
 * Locates executables in two independent ways: the running program's own file, asked from the
 * system, and a bare command name searched for along PATH. The search turns PATH and PATHEXT into
 * lists with split(), then tries every extension in one folder before moving to the next, so
 * folder order outranks extension order. Both lookups report failure as an empty optional.
 */
#include "executable.h"

#include "known_folders.h"
#include "win_text.h"

#include <windows.h>

#include <vector>

namespace os
{

std::optional<std::filesystem::path> executablePath()
{
    std::wstring buffer (MAX_PATH, L'\0');
    while (true)
    {
        // A return equal to the buffer size means the path was cut off, so only a smaller n is a
        // complete path. The buffer doubles from 260 through 520 up to 33280, and a path that
        // doesn't fit there is given up.
        const DWORD n = ::GetModuleFileNameW (nullptr, buffer.data(), static_cast<DWORD> (buffer.size()));
        if (n == 0)
            return std::nullopt;
        if (n < buffer.size())
        {
            buffer.resize (n);
            return std::filesystem::path (buffer);
        }
        if (buffer.size() >= 32768)
            return std::nullopt;
        buffer.resize (buffer.size() * 2);
    }
}

namespace
{

    std::vector<std::string> split (const std::string& text, char separator)
    {
        std::vector<std::string> parts;
        std::size_t start = 0;
        // With `<=`, a trailing separator still yields a last empty part: "a;" gives "a" and "".
        // Empty text gives one empty part, which is why callers skip empties.
        while (start <= text.size())
        {
            auto end = text.find (separator, start);
            if (end == std::string::npos)
                end = text.size();
            parts.push_back (text.substr (start, end - start));
            start = end + 1;
        }
        return parts;
    }

    bool isFile (const std::filesystem::path& p)
    {
        std::error_code ec;
        return std::filesystem::is_regular_file (p, ec);
    }

} // namespace

std::optional<std::filesystem::path> findOnPath (std::string_view name)
{
    if (name.empty() || name.find_first_of ("/\\:") != std::string_view::npos)
        return std::nullopt;
    const auto wideName = std::filesystem::path (win::wide (name));
    // The empty extension comes first, so the name exactly as given wins within a folder. "tool"
    // is then tried with each PATHEXT entry, while "tool.exe" is tried only as it stands.
    std::vector<std::wstring> extensions { L"" };
    if (! wideName.has_extension())
        for (const auto& e : split (environmentVariable ("PATHEXT").value_or (".COM;.EXE;.BAT;.CMD"), ';'))
            if (! e.empty())
                extensions.push_back (win::wide (e));

    for (auto folder : split (environmentVariable ("PATH").value_or (""), ';'))
    {
        if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"')
            folder = folder.substr (1, folder.size() - 2);
        if (folder.empty())
            continue;
        const auto base = std::filesystem::path (win::wide (folder));
        // A relative entry such as "." would make the result depend on the current directory.
        if (! base.is_absolute())
            continue;
        for (const auto& ext : extensions)
        {
            // `/` adds a folder level, while `+=` appends plain text, so the extension joins the
            // file name.
            auto candidate = base / wideName;
            candidate += ext;
            if (isFile (candidate))
                return candidate;
        }
    }
    return std::nullopt;
}

} // namespace os
