#include "system_paths.h"

#include "known_folders.h"

#include <sys/stat.h>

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
    // root stands for the administrators: a file is safe when root owns it and neither a group
    // other than root's nor everyone may write it.
    struct stat st {};
    if (::stat (path.c_str(), &st) != 0)
        return true;
    if (st.st_uid != 0)
        return true;
    if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0)
        return true;
    return (st.st_mode & S_IWOTH) != 0;
}

} // namespace os
