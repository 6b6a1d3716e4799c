#include "engine.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace lunthe
{
namespace
{

std::string firstLine (const std::filesystem::path& file)
{
    std::ifstream in (file);
    std::string line;
    std::getline (in, line);
    return line;
}

} // namespace

// Every thread with its name, scheduler state and the kernel function it waits in, then the
// calling thread's own stack: enough to see which task sits on a lock.
std::string taskDump (std::size_t limit)
{
    std::ostringstream out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/task", ec))
    {
        const auto stat = firstLine (entry.path() / "stat");
        // "tid (name) S ..." : the state follows the last ')'.
        const auto close = stat.rfind (')');
        const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
        out << fmt::format ("task {} [{}] state={} wchan={}\n", entry.path().filename().string(), firstLine (entry.path() / "comm"),
                            state, firstLine (entry.path() / "wchan"));
        if (static_cast<std::size_t> (out.tellp()) > limit)
            break;
    }
    void* frames[64];
    const int n = ::backtrace (frames, 64);
    if (char** names = ::backtrace_symbols (frames, n))
    {
        out << "watchdog stack:\n";
        for (int i = 0; i < n; ++i)
            out << "  " << names[i] << '\n';
        std::free (names);
    }
    auto text = out.str();
    if (text.size() > limit)
        text.resize (limit);
    return text;
}

} // namespace lunthe
