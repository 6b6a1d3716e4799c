/*
 * Resolves the program to start and runs a child to its end under an optional time limit.
 * runProcess starts a ChildProcess, drains captured output, then waits for the exit, both against
 * one deadline; when that passes, the child is killed and waited for. The overload with a stop
 * token polls in short steps, because its stop callback may use the same child from another
 * thread.
 */
#include "process.h"

#include "executable.h"
#include "trusted_program.h"

#include <mutex>
#include <thread>

namespace os
{

std::optional<std::filesystem::path> resolveProgram (const std::filesystem::path& program, std::string& error)
{
    if (program.empty())
    {
        error = "no program given";
        return std::nullopt;
    }
    // A name with a folder part, such as ./tool, is checked and returned as given; a bare name
    // goes to the search path.
    if (program.has_parent_path())
    {
        if (! mayStart (program, error))
            return std::nullopt;
        return program;
    }
    const auto u8 = program.u8string();
    const std::string name (reinterpret_cast<const char*> (u8.data()), u8.size());
    const auto found = findOnPathUnlessElevated (name);
    if (! found)
        error = processElevated() ? "program " + name + " is not looked up on the search path by an elevated process"
                                  : "program " + name + " was not found on the search path";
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
    // Reading comes before waiting: a child that fills the pipe blocks until it is read, so it
    // might never end.
    if (options.capture != OutputCapture::none && ! options.detached)
        inTime = child.readOutput (result.output, deadline);
    // The wait gets what reading left over: of 1000 ms with 700 spent reading, about 300.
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

ProcessResult runProcess (const ProcessOptions& options, std::chrono::milliseconds timeout, std::stop_token stop)
{
    if (! stop.stop_possible())
        return runProcess (options, timeout);
    ProcessResult result;
    ChildProcess child;
    if (! child.start (options, result.error))
        return result;
    result.started = true;

    // The kill must never reach a child that was already reaped (its id may be reused).
    std::mutex mu;
    bool ended = false;
    // A stop requested earlier runs this at once, here. Declared after child and result, the
    // callback is destroyed before them, and its destructor waits for a run on another thread.
    std::stop_callback onStop (stop, [&] {
        const std::lock_guard lock (mu);
        if (! ended)
        {
            child.kill();
            result.cancelled = true;
        }
    });

    const bool limited = timeout.count() > 0;
    const auto deadline = limited ? std::chrono::steady_clock::now() + timeout : std::chrono::steady_clock::time_point::max();
    bool inTime = true;
    if (options.capture != OutputCapture::none && ! options.detached)
        inTime = child.readOutput (result.output, deadline);
    while (inTime)
    {
        {
            // The end test and the flag share one lock, so the callback cannot slip between them;
            // the sleep is outside it to let a stop in.
            const std::lock_guard lock (mu);
            if (child.wait (std::chrono::milliseconds (0)))
            {
                ended = true;
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
            inTime = false;
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    const std::lock_guard lock (mu);
    if (! inTime)
    {
        child.kill();
        child.waitForever();
        ended = true;
        result.timedOut = true;
        return result;
    }
    result.exitCode = child.exitCode();
    return result;
}

} // namespace os
