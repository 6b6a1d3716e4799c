#pragma once

// Files opened by a UTF-8 path (wide on Windows), not inherited by children, refusing what a
// planted link could turn into another file; and the flush that reaches the disk.

#include <cstdio>
#include <filesystem>

namespace os
{

// Opens (creating when missing) for appending in binary mode; null on failure. Only a regular
// file of one name is taken: a symbolic link or reparse point (whatever it leads to), a second
// hard link, a FIFO or a device is refused, and opening never blocks, so a log cannot be turned
// into a write to another file by whoever plants a link of its name.
std::FILE* openForAppend (const std::filesystem::path& path);

// Opens `base / relative` for reading in binary mode when neither the file nor any folder of
// `relative` below `base` is a symbolic link or reparse point and the file is a regular file of one
// name; null otherwise. Never blocks on a FIFO or device. `base` itself is taken as given.
std::FILE* openRegularFileBelow (const std::filesystem::path& base, const std::filesystem::path& relative);

// Flushes the stream's buffer and asks the system to put the data on the disk.
bool flushToDisk (std::FILE* file);

} // namespace os
