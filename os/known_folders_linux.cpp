// Known folders on Linux: the Windows variables when set, else folders of this user. Folders
// this module makes for the user are checked before use: a real folder (no symbolic link),
// owned by this user, mode 0700, so another local user cannot plant or read files in them.

#include "known_folders.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace os
{

namespace
{

    // Makes (or checks) a private folder: created 0700 when missing, refused when it is a link,
    // not a folder or owned by someone else; a looser mode of our own folder is tightened.
    bool privateFolder (const std::filesystem::path& path)
    {
        if (::mkdir (path.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        struct stat st {};
        if (::lstat (path.c_str(), &st) != 0 || ! S_ISDIR (st.st_mode) || st.st_uid != ::geteuid())
            return false;
        if ((st.st_mode & 0777) != 0700 && ::chmod (path.c_str(), 0700) != 0)
            return false;
        return true;
    }

    // Makes every missing parent (mode 0700 for the new ones) and then checks the last one.
    bool privateFolderTree (const std::filesystem::path& path)
    {
        std::error_code ec;
        if (path.has_parent_path() && ! std::filesystem::exists (path.parent_path(), ec))
        {
            std::filesystem::create_directories (path.parent_path(), ec);
            if (ec)
                return false;
            std::filesystem::permissions (path.parent_path(), std::filesystem::perms::owner_all, ec);
        }
        return privateFolder (path);
    }

    std::filesystem::path homeFolder()
    {
        const auto home = trimmedEnvironmentVariable ("HOME");
        return home.empty() || home.front() != '/' ? std::filesystem::path() : std::filesystem::path (home);
    }

    std::filesystem::path fallback (KnownFolder folder)
    {
        const auto home = homeFolder();
        const auto base = home.empty() ? userTempFolder() : home / ".local" / "share" / "mornell-windows";
        if (base.empty())
            return {};
        const char* leaf = folder == KnownFolder::localAppData     ? "LocalAppData"
                           : folder == KnownFolder::roamingAppData ? "AppData"
                                                                   : "ProgramFiles";
        const auto path = base / leaf;
        return privateFolderTree (path) ? path : std::filesystem::path();
    }

} // namespace

std::optional<std::string> environmentVariable (std::string_view name)
{
    const char* v = std::getenv (std::string (name).c_str());
    if (v == nullptr)
        return std::nullopt;
    return std::string (v);
}

std::filesystem::path knownFolder (KnownFolder folder)
{
    const auto value = trimmedEnvironmentVariable (knownFolderVariable (folder));
    if (! value.empty())
        return value;
    return fallback (folder);
}

std::filesystem::path userTempFolder()
{
    auto base = trimmedEnvironmentVariable ("TMPDIR");
    if (base.empty() || base.front() != '/')
        base = "/tmp";
    const auto path = std::filesystem::path (base) / ("mornell-" + std::to_string (::geteuid()));
    return privateFolder (path) ? path : std::filesystem::path();
}

std::filesystem::path userRuntimeFolder()
{
    const auto runtime = trimmedEnvironmentVariable ("XDG_RUNTIME_DIR");
    if (! runtime.empty() && runtime.front() == '/')
    {
        struct stat st {};
        if (::stat (runtime.c_str(), &st) == 0 && S_ISDIR (st.st_mode) && st.st_uid == ::geteuid())
        {
            const auto path = std::filesystem::path (runtime) / "mornell";
            if (privateFolder (path))
                return path;
        }
    }
    const auto temp = userTempFolder();
    if (temp.empty())
        return {};
    const auto path = temp / "locks";
    return privateFolder (path) ? path : std::filesystem::path();
}

} // namespace os
