#pragma once

// Where the system's own programs live, and whether a file or folder is safe to run elevated code
// from. System tools are started by their full path in the system folder, never through PATH or
// the current folder, so a planted program of the same name is never run.

#include <filesystem>
#include <string_view>

namespace os
{

// The system folder (GetSystemDirectory on Windows; on Linux $SystemRoot/System32, where the
// tests put the stand-ins). Empty when it cannot be had.
std::filesystem::path systemFolder();

// `name` in the system folder; empty when there is no system folder.
std::filesystem::path systemTool (std::string_view name);

// Whether anyone but the administrators and the system can change the file or folder (write it,
// add files to it, change its permissions or owner). A path that cannot be inspected counts as
// writable. Windows reads the owner and the DACL; the Linux stand-in the mode and owner (group-
// or world-writable, or owned by a user other than root and this one).
bool writableByNonAdministrators (const std::filesystem::path& path);

} // namespace os
