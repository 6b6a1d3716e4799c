#pragma once

// The engine log: every line gets the local date and time (year/month/day
// hour:minute:second.microseconds) in front and goes through the queued writer to the log
// file and standard output, so no caller ever waits for them. A flood of alike lines is held
// back and summarised (FloodGuard). `fatalf` is the end of a failed start: the fatal line goes
// straight to the file and onto the disk, whatever the queue holds.

#include "async_writer.h"
#include "flood_guard.h"
#include "log_file.h"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lunthe
{

// "2026/12/17 08:28:04.123456" in local time; without the microseconds when asked.
std::string logTimestamp (bool microseconds = true);

class EngineLog
{
public:
    // Writes to `targets` in order; `fatalFile` (may be null) takes fatal lines directly.
    EngineLog (std::vector<LogTarget*> targets, LogFile* fatalFile, FloodGuard::Limits limits = {});
    ~EngineLog();
    EngineLog (const EngineLog&) = delete;
    EngineLog& operator= (const EngineLog&) = delete;

    // One line: prefix, text, and a line end when the text has none.
    void print (std::string_view text);

    // The fatal line, "<time> FATAL: <message>\r\n", written past the queue and flushed to disk.
    void writeFatalLine (std::string_view message);

    // Writes what the flood guard still holds, then drains the queue (the clean exit).
    void close();

    AsyncWriter& writer() { return *queue; }
    LogFile* file() const { return fatalFile; }

private:
    void flushSummaries (bool all);
    void enqueue (std::string_view text);

    LogFile* fatalFile;
    std::mutex mu;
    FloodGuard guard;
    std::unique_ptr<AsyncWriter> queue;
};

// The engine's data folder: %LOCALAPPDATA% (trimmed), else the user's temporary folder,
// joined with "Dravik" and "VirtualChannel". Empty when neither can be had.
std::filesystem::path applicationDataDir();

// The base under which the playback URB log's default path lies: %LOCALAPPDATA% (trimmed),
// else the data folder's fallback, the user's temporary folder; empty when neither exists.
std::filesystem::path urbLogBaseDir();

// The running program's path for the banner: absolute when it can be made so, else as the
// system reports it, "unknown" when it cannot be determined.
std::string executablePathText();

struct OpenedLog
{
    std::unique_ptr<LogFile> file; // null: standard output only
    std::unique_ptr<EngineLog> log;
    std::string path;              // "<stdout>" without a file
};

// Creates the data folder, rotates and opens the log file ("lunthe.log") in it; standard output
// alone when either fails. Without `rotate` the file is only appended to, never moved: a
// duplicate engine writes its one line into the live engine's log.
OpenedLog newLogger (const std::filesystem::path& dataFolder, std::string_view fileName = "lunthe.log", bool rotate = true);

// The process-wide engine log once main has opened it (engineLog).
void setEngineLog (EngineLog* log);
EngineLog* currentEngineLog();

// One line to the engine log, or to standard error (with date and time) while there is none.
void logLine (std::string_view text);

template <typename... Args>
void logf (fmt::format_string<Args...> f, Args&&... args)
{
    logLine (fmt::format (f, std::forward<Args> (args)...));
}

// Records the fatal error (file line, queued line, "[ERROR] ..." on standard error) and ends
// the process with exit code 1 at once: nothing of the shutdown runs.
[[noreturn]] void fatalLine (EngineLog* log, std::string_view message);

template <typename... Args>
[[noreturn]] void fatalf (EngineLog* log, fmt::format_string<Args...> f, Args&&... args)
{
    fatalLine (log, fmt::format (f, std::forward<Args> (args)...));
}

} // namespace lunthe
