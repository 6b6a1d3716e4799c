/*
 * Writes one CSV line per noted playback transfer to a diagnostic file, through a single log
 * shared by the process. Until start has opened the file, note returns without writing, so its
 * callers need not know whether logging is on. One mutex guards the stream, which keeps lines from
 * different threads whole.
 */
#include "internal/usbip/playback_urb_log.h"

#include "internal/usbip/logger.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

namespace lunthe::usbip
{

void PlaybackUrbLog::start (const std::filesystem::path& path)
{
    if (path.empty())
        return;
    std::lock_guard lock (mu);
    // A second start keeps the open file, since opening again would truncate what was logged.
    if (file.is_open())
        return;

    namespace fs = std::filesystem;
    std::error_code ec;
    if (path.has_parent_path())
    {
        fs::create_directories (path.parent_path(), ec);
        if (ec)
            return;
    }
    file.open (path, std::ios::binary | std::ios::trunc);
    if (! file.is_open())
        return;
    // The result is not checked: logging goes on even when the mode could not be set.
    fs::permissions (path, fs::perms (0644), ec);
    file << "unixMicro,bytes,packets,seq\n" << std::flush;
}

bool PlaybackUrbLog::isOpen()
{
    std::lock_guard lock (mu);
    return file.is_open();
}

void PlaybackUrbLog::note (std::uint64_t bytes, std::uint32_t packets, std::uint32_t seq)
{
    std::lock_guard lock (mu);
    if (! file.is_open())
        return;
    using namespace std::chrono;
    // Wall-clock time, so the column can jump when the system clock is changed.
    const auto micros = duration_cast<microseconds> (system_clock::now().time_since_epoch()).count();
    // Flushed per line, so a crash loses nothing already noted.
    file << fmt::format ("{},{},{},{}\n", micros, bytes, packets, seq) << std::flush;
}

PlaybackUrbLog& playbackURBLog()
{
    // Built once, on the first call, even when several threads arrive together.
    static PlaybackUrbLog log;
    return log;
}

void StartPlaybackURBLog (const std::filesystem::path& path) { playbackURBLog().start (path); }

void notePlaybackURB (std::uint64_t bytes, std::uint32_t packets, std::uint32_t seq)
{
    playbackURBLog().note (bytes, packets, seq);
}

std::filesystem::path playbackURBLogPathFromEnvironment (const std::filesystem::path& localAppData)
{
    // A non-empty variable is the complete file path, and localAppData is then ignored.
    if (const char* p = std::getenv ("TESK_URBLOG_PATH"); p != nullptr && *p != '\0')
        return p;
    std::filesystem::path base = localAppData;
    if (base.empty())
    {
        std::error_code ec;
        base = std::filesystem::temp_directory_path (ec);
    }
    return base / "TESK Audio" / "Vantrel" / "urb-playback.csv";
}

void startPlaybackURBLogFromEnvironment (const std::filesystem::path& localAppData)
{
    if (diagnosticEnabled ("TESK_URBLOG"))
        StartPlaybackURBLog (playbackURBLogPathFromEnvironment (localAppData));
}

} // namespace lunthe::usbip
