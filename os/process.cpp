#include "process.h"

#include "executable.h"

namespace os
{

std::optional<std::filesystem::path> resolveProgram (const std::filesystem::path& program, std::string& error)
{
    if (program.empty())
    {
        error = "no program given";
        return std::nullopt;
    }
    if (program.has_parent_path())
        return program;
    const auto name = program.u8string();
    const auto found = findOnPath (std::string_view (reinterpret_cast<const char*> (name.data()), name.size()));
    if (! found)
        error = "program " + std::string (reinterpret_cast<const char*> (name.data()), name.size())
                + " was not found on the search path";
    return found;
}

ProcessResult runProcess (const ProcessOptions& options, std::chrono::milliseconds timeout)
{
    ProcessResult result;
    ChildProcess child;
    if (! child.start (options, result.error))
        return result;
    result.started = true;

    const bool limited = timeout.count() > 0;
    const auto deadline = limited ? std::chrono::steady_clock::now() + timeout : std::chrono::steady_clock::time_point::max();
    bool inTime = true;
    if (options.capture != OutputCapture::none && ! options.detached)
        inTime = child.readOutput (result.output, deadline);
    if (inTime)
    {
        if (! limited)
            child.waitForever();
        else
            inTime = child.wait (std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()));
    }
    if (! inTime)
    {
        child.kill();
        child.waitForever();
        result.timedOut = true;
        return result;
    }
    result.exitCode = child.exitCode();
    return result;
}

} // namespace os
