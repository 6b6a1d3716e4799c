#include "script.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace standin
{

std::optional<winstate::ToolScript> scriptFor (const winstate::State& state, const std::string& program,
                                               const std::string& subcommand)
{
    const auto& tools = state.faults.tools;
    // The narrower key wins: for program a with subcommand b, a:b is tried before a.
    if (! subcommand.empty())
        if (const auto it = tools.find (program + ":" + subcommand); it != tools.end())
            return it->second;
    if (const auto it = tools.find (program); it != tools.end())
        return it->second;
    return std::nullopt;
}

int play (const winstate::ToolScript& script)
{
    if (script.hangMs > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (script.hangMs));
    std::fputs (script.output.c_str(), stdout);
    std::fflush (stdout);
    return script.exitCode;
}

void recordCall (const std::string& program, const std::vector<std::string>& arguments)
{
    // An unset or empty variable turns the record off.
    const char* path = std::getenv ("MORNELL_STANDIN_CALLS");
    if (path == nullptr || *path == 0)
        return;
    std::string line = program;
    for (const auto& a : arguments)
        line += " " + a;
    // Append mode keeps the lines of earlier calls.
    std::ofstream (path, std::ios::app) << line << "\n";
}

} // namespace standin
