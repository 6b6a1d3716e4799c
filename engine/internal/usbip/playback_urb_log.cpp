#include "internal/usbip/playback_urb_log.h"

#include "internal/usbip/logger.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

namespace lunthe::usbip
{

PlaybackUrbLog::~PlaybackUrbLog()
{
    if (file != nullptr)
        std::fclose (file);
}

void PlaybackUrbLog::start (const std::filesystem::path& path)
{
    if (path.empty())
        return;
    std::lock_guard lock (mu);
    if (file != nullptr)
        return;

    namespace fs = std::filesystem;
    std::error_code ec;
    if (path.has_parent_path())
    {
        fs::create_directories (path.parent_path(), ec);
        if (ec)
            return;
    }
    file = std::fopen (path.string().c_str(), "wb");
    if (file == nullptr)
        return;
    fs::permissions (path, fs::perms (0644), ec);
    std::fputs ("unixMicro,bytes,packets,seq\n", file);
    std::fflush (file);
}

bool PlaybackUrbLog::isOpen()
{
    std::lock_guard lock (mu);
    return file != nullptr;
}

void PlaybackUrbLog::note (std::uint64_t bytes, std::uint32_t packets, std::uint32_t seq)
{
    std::lock_guard lock (mu);
    if (file == nullptr)
        return;
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds> (system_clock::now().time_since_epoch()).count();
    // Flushed per line, so a crash loses nothing already noted.
    fmt::print (file, "{},{},{},{}\n", micros, bytes, packets, seq);
    std::fflush (file);
}

PlaybackUrbLog& playbackURBLog()
{
    static PlaybackUrbLog log;
    return log;
}

void StartPlaybackURBLog (const std::filesystem::path& path) { playbackURBLog().start (path); }

void notePlaybackURB (std::uint64_t bytes, std::uint32_t packets, std::uint32_t seq)
{
    playbackURBLog().note (bytes, packets, seq);
}

std::filesystem::path playbackURBLogPathFromEnvironment()
{
    if (const char* p = std::getenv ("TESK_URBLOG_PATH"); p != nullptr && *p != '\0')
        return p;
    std::filesystem::path base;
    if (const char* l = std::getenv ("LOCALAPPDATA"); l != nullptr && *l != '\0')
        base = l;
    else
    {
        std::error_code ec;
        base = std::filesystem::temp_directory_path (ec);
    }
    return base / "TESK Audio" / "Vantrel" / "urb-playback.csv";
}

void startPlaybackURBLogFromEnvironment()
{
    if (diagnosticEnabled ("TESK_URBLOG"))
        StartPlaybackURBLog (playbackURBLogPathFromEnvironment());
}

} // namespace lunthe::usbip
