#include "system_paths.h"

#include "known_folders.h"

#include <sys/stat.h>
#include <unistd.h>

namespace os
{

std::filesystem::path systemFolder()
{
    const auto root = trimmedEnvironmentVariable ("SystemRoot");
    return root.empty() ? std::filesystem::path() : std::filesystem::path (root) / "System32";
}

std::filesystem::path systemTool (std::string_view name)
{
    const auto folder = systemFolder();
    return folder.empty() ? folder : folder / std::string (name);
}

bool writableByNonAdministrators (const std::filesystem::path& path)
{
    // root stands for the administrators, and this user's own files for what the installer put
    // there: a file or folder is unsafe when its group or everyone may write it, or another
    // user (not root) owns it and so may change its mode.
    struct stat st {};
    if (::stat (path.c_str(), &st) != 0)
        return true;
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return true;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool replaceableByNonAdministrators (const std::filesystem::path& folder)
{
    // The sticky bit (as on /tmp) keeps others from renaming or deleting what they do not own.
    struct stat st {};
    if (::stat (folder.c_str(), &st) != 0)
        return true;
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return true;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

} // namespace os
