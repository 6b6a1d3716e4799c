#pragma once

// Known folders. The Windows folders %LOCALAPPDATA%, %APPDATA% and %ProgramFiles% are read
// from the environment on both platforms (tests point them at temporary folders); when the
// variable is unset or blank, Windows asks the shell and Linux uses a per-user folder of its
// own, created with mode 0700.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace os
{

enum class KnownFolder
{
    localAppData,   // LOCALAPPDATA
    roamingAppData, // APPDATA
    programFiles,   // ProgramFiles
};

// A variable of the process environment as UTF-8; nothing when it is not set.
std::optional<std::string> environmentVariable (std::string_view name);

// The variable with surrounding white space removed; empty when unset.
std::string trimmedEnvironmentVariable (std::string_view name);

// The variable that names the folder.
const char* knownFolderVariable (KnownFolder folder);

// The folder named by the variable (trimmed), else the fallback. Empty only when no
// fallback can be made either.
std::filesystem::path knownFolder (KnownFolder folder);

// The user's own temporary folder (GetTempPath on Windows; on Linux a folder of this user
// under $TMPDIR or /tmp, mode 0700, never the shared folder itself). Empty when it cannot
// be made safely (for example a folder of that name owned by another user).
std::filesystem::path userTempFolder();

// A per-user folder for lock files, mode 0700 ($XDG_RUNTIME_DIR when usable, else inside
// userTempFolder()). Unused on Windows, where named objects need no folder.
std::filesystem::path userRuntimeFolder();

} // namespace os
