/*
 * Stamps log lines, thins out floods of them and queues the rest for the log file and standard
 * output. Ordinary lines and flood summaries both enter the queue under one mutex, which keeps
 * them in the order the guard decided. A fatal line takes a second path straight to the file. The
 * log holds plain pointers to its targets, so the opened file must outlive it, and a process-wide
 * pointer lets code without a log at hand write to it.
 */
#include "engine_log.h"

#include "os/executable.h"
#include "os/known_folders.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace lunthe
{

std::string logTimestamp (bool microseconds)
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto seconds = system_clock::to_time_t (now);
    // Taken from the same `now` as the seconds, so both halves of the stamp belong to one instant.
    const auto micros = duration_cast<std::chrono::microseconds> (now.time_since_epoch()).count() % 1000000;
    std::tm local {};
    {
        // std::localtime shares one buffer across the process.
        static std::mutex clockLock;
        std::lock_guard<std::mutex> lock (clockLock);
        // If the conversion fails, `local` stays zeroed and the line is still logged, stamped
        // 1900/01/00 00:00:00.
        if (const std::tm* t = std::localtime (&seconds))
            local = *t;
    }
    auto text = fmt::format ("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                             local.tm_hour, local.tm_min, local.tm_sec);
    if (microseconds)
        text += fmt::format (".{:06d}", static_cast<long long> (micros < 0 ? micros + 1000000 : micros));
    return text;
}

EngineLog::EngineLog (std::vector<LogTarget*> targets, LogFile* file, FloodGuard::Limits limits)
    : fatalFile (file), guard (limits)
{
    // The callback uses `mu` and `guard`, so the writer is created after both. `queue` is also the
    // last member, so it is destroyed before them.
    queue = std::make_unique<AsyncWriter> (std::move (targets), [this] { flushSummaries (false); });
}

EngineLog::~EngineLog() { close(); }

// Both callers hold `mu`. The time is taken here, so a summary shows when it was queued, not when
// the flood began. A text of several lines gets one stamp, at its start.
void EngineLog::enqueue (std::string_view text)
{
    std::string line = logTimestamp() + " ";
    line.append (text);
    if (line.empty() || line.back() != '\n')
        line += '\n';
    queue->write (line);
}

// Summaries that have come due go ahead of the new line, and they are written even when the guard
// holds that line back.
void EngineLog::print (std::string_view text)
{
    std::vector<std::string> due;
    std::lock_guard<std::mutex> lock (mu);
    const bool pass = guard.admit (text, FloodGuard::Clock::now(), due);
    for (const auto& s : due)
        enqueue (s);
    if (pass)
        enqueue (text);
}

void EngineLog::flushSummaries (bool all)
{
    std::vector<std::string> due;
    std::lock_guard<std::mutex> lock (mu);
    guard.collect (FloodGuard::Clock::now(), all, due);
    for (const auto& s : due)
        enqueue (s);
}

// Takes neither `mu` nor the queue, so the line can land in the file ahead of lines printed
// earlier. Without a file it does nothing.
void EngineLog::writeFatalLine (std::string_view message)
{
    if (fatalFile != nullptr)
        fatalFile->writeThrough (logTimestamp() + " FATAL: " + std::string (message) + "\r\n");
}

// The summaries must enter the queue before it is drained. `queue` is not reset, so the destructor
// goes through both steps again after an explicit close.
void EngineLog::close()
{
    if (queue == nullptr)
        return;
    flushSummaries (true);
    queue->close();
}

// An empty base stays empty: joined with the two folder names it would become a path relative to
// the working directory.
std::filesystem::path applicationDataDir()
{
    const auto base = urbLogBaseDir();
    return base.empty() ? base : base / "Dravik" / "VirtualChannel";
}

std::filesystem::path urbLogBaseDir()
{
    const auto local = os::trimmedEnvironmentVariable ("LOCALAPPDATA");
    // Going through u8string marks the bytes as UTF-8; from a plain string, Windows would read
    // them in its ANSI code page.
    if (! local.empty())
        return std::filesystem::path (std::u8string (local.begin(), local.end()));
    return os::userTempFolder();
}

std::string executablePathText()
{
    const auto path = os::executablePath();
    if (! path)
        return "unknown";
    std::error_code ec;
    const auto absolute = std::filesystem::absolute (*path, ec);
    const auto text = (ec ? *path : absolute).u8string();
    return std::string (text.begin(), text.end());
}

namespace
{

    StandardOutputTarget standardOutput;
    // Not an owner: it has to be cleared before the log it points to is destroyed.
    std::atomic<EngineLog*> processLog { nullptr };

} // namespace

OpenedLog newLogger (const std::filesystem::path& dataFolder, std::string_view fileName, bool rotate)
{
    OpenedLog opened;
    std::error_code ec;
    if (! dataFolder.empty())
    {
        std::filesystem::create_directories (dataFolder, ec);
        if (! ec)
            opened.file = LogFile::open (dataFolder / std::filesystem::path (std::u8string (fileName.begin(), fileName.end())),
                                         rotate ? LogFile::defaultLimit : UINT64_MAX);
    }
    if (opened.file != nullptr)
    {
        const auto text = opened.file->path().u8string();
        opened.path.assign (text.begin(), text.end());
        opened.log = std::make_unique<EngineLog> (std::vector<LogTarget*> { opened.file.get(), &standardOutput }, opened.file.get());
    }
    else
    {
        opened.path = "<stdout>";
        opened.log = std::make_unique<EngineLog> (std::vector<LogTarget*> { &standardOutput }, nullptr);
    }
    return opened;
}

void setEngineLog (EngineLog* log) { processLog.store (log); }
EngineLog* currentEngineLog() { return processLog.load(); }

void logLine (std::string_view text)
{
    if (auto* log = processLog.load())
    {
        log->print (text);
        return;
    }
    std::string line = logTimestamp (false) + " ";
    line.append (text);
    if (line.back() != '\n')
        line += '\n';
    std::fwrite (line.data(), 1, line.size(), stderr);
}

// The direct write comes first because _Exit runs no destructors and the queued copy may not get
// out. _Exit need not flush the C streams either, hence the two fflush calls.
void fatalLine (EngineLog* log, std::string_view message)
{
    if (log != nullptr)
    {
        log->writeFatalLine (message);
        log->print ("FATAL: " + std::string (message));
    }
    const std::string line = "[ERROR] " + std::string (message) + "\n";
    std::fwrite (line.data(), 1, line.size(), stderr);
    std::fflush (stderr);
    std::fflush (stdout);
    std::_Exit (1);
}

} // namespace lunthe
