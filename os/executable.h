#pragma once

// The running program's own path, and the lookup of a program on the search path (PATH).

#include <filesystem>
#include <optional>
#include <string_view>

namespace os
{

// The path of the running executable as the system reports it; nothing when it cannot tell.
std::optional<std::filesystem::path> executablePath();

// The first folder of PATH that holds `name` as a file this user may run; nothing when none
// does. A name with a folder separator is not looked up. On Windows a name without an
// extension is also tried with each extension of PATHEXT.
std::optional<std::filesystem::path> findOnPath (std::string_view name);

} // namespace os
