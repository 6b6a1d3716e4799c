#pragma once

// Child processes: an argument vector in, never a shell. Every handle and socket of the parent
// stays out of the child except the pipes made for it.
// - hidden: no window (CREATE_NO_WINDOW and SW_HIDE on Windows; nothing to hide on Linux);
// - detached: the child outlives its parent and shares no console or terminal with it (a new
//   session on Linux), its standard streams go to the null device;
// - a timeout ends the child (and what it started) by force;
// - "still running" reads as exit code 259, as GetExitCodeProcess reports it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace os
{

inline constexpr int stillActiveExitCode = 259;

enum class OutputCapture
{
    none,     // the child's output goes to the null device
    stdOut,   // standard output is collected; standard error goes to the null device
    combined, // standard output and standard error are collected together
};

struct ProcessOptions
{
    // A path, or a bare name looked up on PATH (never by an elevated process).
    std::filesystem::path program;
    // The arguments after the program name.
    std::vector<std::string> arguments;
    OutputCapture capture = OutputCapture::none;
    bool hidden = true;
    bool detached = false;
    std::filesystem::path workingFolder; // empty: the parent's
};

class ChildProcess
{
public:
    ChildProcess();
    ~ChildProcess(); // a child that still runs is left running; its handle is closed
    ChildProcess (ChildProcess&&) noexcept;
    ChildProcess& operator= (ChildProcess&&) noexcept;

    // Starts the child. False with `error` set when it could not be started (program not
    // found, not executable, the system refused).
    bool start (const ProcessOptions& options, std::string& error);

    bool started() const;
    std::uint32_t id() const;

    // The exit code, or stillActiveExitCode while the child runs. A child that ended by a
    // signal on Linux reads as 128 + the signal number.
    int exitCode();

    // Waits for the end; false when the timeout passed first (zero or negative: no wait).
    bool wait (std::chrono::milliseconds timeout);
    void waitForever();

    // Ends the child by force, with everything it started that is still in its group (job).
    void kill();

    // The collected output so far, with the pipe read until it closes or `deadline` passes.
    // Only meaningful with a capture.
    bool readOutput (std::string& output, std::chrono::steady_clock::time_point deadline);

private:
    struct State;
    std::unique_ptr<State> state;
};

// The program to start: a path as given, or a bare name found on PATH. Nothing (with the
// reason in `error`) when it is empty or not found, and in an elevated process also for a bare
// name and for a program others can change (the gate of trusted_program.h, refusals logged).
// Every start goes through here.
std::optional<std::filesystem::path> resolveProgram (const std::filesystem::path& program, std::string& error);

struct ProcessResult
{
    bool started = false;
    bool timedOut = false;   // killed because the timeout passed
    bool cancelled = false;  // killed because a stop was requested
    int exitCode = -1;       // valid when started and not timed out
    std::string output;      // what was collected (also when it timed out)
    std::string error;       // why it could not start

    bool succeeded() const { return started && ! timedOut && exitCode == 0; }
};

// Starts the child and waits for its end, collecting its output as asked. With a timeout
// (above zero) a child still running then is killed and the result says so.
ProcessResult runProcess (const ProcessOptions& options, std::chrono::milliseconds timeout = std::chrono::milliseconds (0));

// The same, and a stop request kills the child (and what it started) at once, so a waiting
// caller can end within moments.
ProcessResult runProcess (const ProcessOptions& options, std::chrono::milliseconds timeout, std::stop_token stop);

} // namespace os
