#include "append_file.h"

#include <unistd.h>

namespace os
{

std::FILE* openForAppend (const std::filesystem::path& path) { return std::fopen (path.c_str(), "abe"); }

bool flushToDisk (std::FILE* file) { return std::fflush (file) == 0 && ::fsync (::fileno (file)) == 0; }

} // namespace os
