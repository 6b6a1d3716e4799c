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

// Whether anyone but the administrators and the system can take away or replace what a folder
// holds: rename or delete its entries, delete the folder itself, or change its permissions or
// owner. What matters of every folder above a program's own: whoever can do it can move the
// program's folder aside and put a look-alike in its place. Windows: an owner other than them, or
// a grant of delete-child, delete, write-DAC or write-owner to anyone else. Linux stand-in: group-
// or world-writable without the sticky bit, or owned by a user other than root and this one.
bool replaceableByNonAdministrators (const std::filesystem::path& folder);

} // namespace os
