#include "append_file.h"

#include <io.h>

namespace os
{

// "N": not inherited by child processes.
std::FILE* openForAppend (const std::filesystem::path& path) { return ::_wfopen (path.c_str(), L"abN"); }

bool flushToDisk (std::FILE* file) { return std::fflush (file) == 0 && ::_commit (::_fileno (file)) == 0; }

} // namespace os
