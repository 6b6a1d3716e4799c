#pragma once

// The gate every child process passes. What an elevated process starts runs elevated too, so an
// elevated process starts only programs nobody but the administrators can change: neither the
// file nor its folder may be writable by anyone else, no folder above them may let anyone else
// rename what it holds, and a bare name is never looked up on PATH
// (the user's own to change). A process without administrator rights starts what it is given.
// Every refusal is logged with the path.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os
{

// Whether this process runs with administrator rights: an elevated token on Windows. On Linux
// the stand-in variable MORNELL_WINSTATE_ELEVATED set to "1" (the task stand-in sets it for a
// task of the highest run level); anything else is a developer's run at limited rights.
bool processElevated();

// Why an elevated process must not start `program`: the path is relative, or the file or its
// folder (and those of the file a link leads to) can be changed by non-administrators, or a folder
// above them lets non-administrators replace what it holds. Empty when it may. A missing file is
// no reason by itself (its start fails), a folder others may write is.
std::string untrustedReason (const std::filesystem::path& program);

// The same gate for a folder an elevated process writes into (its logs): the folder itself and
// where a link leads may not be writable by others, nor any folder above them replaceable. Also a
// reason: the folder does not exist.
std::string untrustedFolderReason (const std::filesystem::path& folder);

// Where refusals go, one line each: "refusing to start PATH: REASON". Standard error until the
// program installs its own log; returns the one it replaces.
using RefusalLog = std::function<void (const std::string&)>;
RefusalLog setRefusalLog (RefusalLog log);

// Whether this process may start `program` (a path): always when it is not elevated, otherwise
// only when untrustedReason is empty. A refusal is logged and also put into `error`.
bool mayStart (const std::filesystem::path& program, std::string& error);

// The first candidate that is a file (not a folder) this process may start; refused candidates
// are logged and the next one is tried.
std::optional<std::filesystem::path> firstStartable (const std::vector<std::filesystem::path>& candidates);

// `name` on PATH, for a process that is not elevated. An elevated process gets nothing; what the
// lookup would have found is logged as refused.
std::optional<std::filesystem::path> findOnPathUnlessElevated (std::string_view name);

} // namespace os
