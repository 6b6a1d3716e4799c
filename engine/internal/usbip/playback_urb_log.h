#pragma once

// The playback URB log: one CSV line per OUT submit on endpoint 1 while playback is active,
// "unixMicro,bytes,packets,seq", in the order the transfer tasks ran (not sequence order).
// Process-wide and started once by the engine when "TESK_URBLOG" is set.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace lunthe::usbip
{

class PlaybackUrbLog
{
public:
    PlaybackUrbLog() = default;

    PlaybackUrbLog (const PlaybackUrbLog&) = delete;
    PlaybackUrbLog& operator= (const PlaybackUrbLog&) = delete;

    // Creates the missing folders and the file (truncating it) and writes the header. An
    // empty path, a log already open or any failure leaves things as they are, silently:
    // this is a diagnostic and must not stop the engine.
    void start (const std::filesystem::path& path);
    bool isOpen();
    // One line; write errors are ignored. Nothing happens while the log is not open.
    void note (std::uint64_t bytes, std::uint32_t packets, std::uint32_t seq);

private:
    std::mutex mu;
    std::ofstream file;
};

// The process-wide log.
PlaybackUrbLog& playbackURBLog();
void StartPlaybackURBLog (const std::filesystem::path& path);
void notePlaybackURB (std::uint64_t bytes, std::uint32_t packets, std::uint32_t seq);

// The engine's start-up rule: with "TESK_URBLOG" set, start the process-wide log on
// "TESK_URBLOG_PATH", or, when that is empty, on "urb-playback.csv" in the folders
// "TESK Audio" and "Vantrel" under localAppData. The engine passes %LOCALAPPDATA% from its known-folders lookup (the
// temporary folder stands in when that is empty).
void startPlaybackURBLogFromEnvironment (const std::filesystem::path& localAppData);
std::filesystem::path playbackURBLogPathFromEnvironment (const std::filesystem::path& localAppData);

} // namespace lunthe::usbip
