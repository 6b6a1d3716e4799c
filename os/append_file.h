#pragma once

// Files opened for appending by a UTF-8 path (wide on Windows), not inherited by children,
// and the flush that reaches the disk.

#include <cstdio>
#include <filesystem>

namespace os
{

// Opens (creating when missing) for appending in binary mode; null on failure.
std::FILE* openForAppend (const std::filesystem::path& path);

// Flushes the stream's buffer and asks the system to put the data on the disk.
bool flushToDisk (std::FILE* file);

} // namespace os
