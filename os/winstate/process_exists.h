#pragma once

// Whether a process id names a process that still exists (a zombie counts): what tells a temporary
// file of a killed writer from one of a writer at work. kill(pid, 0) on Linux, OpenProcess on Windows.

#include <cstdint>

namespace winstate
{

bool processExists (std::uint32_t pid) noexcept;

} // namespace winstate
