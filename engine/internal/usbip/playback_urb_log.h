#pragma once

// The playback URB log: one CSV line per OUT submit on endpoint 1 while playback is active,
// "unixMicro,bytes,packets,seq", in the order the transfer tasks ran (not sequence order).
// Process-wide and started once by the engine when "TESK_URBLOG" is set.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace lunthe::usbip
{

class PlaybackUrbLog
{
public:
    PlaybackUrbLog() = default;
    ~PlaybackUrbLog();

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
    std::FILE* file = nullptr;
};

// The process-wide log.
PlaybackUrbLog& playbackURBLog();
void StartPlaybackURBLog (const std::filesystem::path& path);
void notePlaybackURB (std::uint64_t bytes, std::uint32_t packets, std::uint32_t seq);

// The engine's start-up rule: with "TESK_URBLOG" set, start the process-wide log on
// "TESK_URBLOG_PATH", or on %LOCALAPPDATA%\TESK Audio\Vantrel\urb-playback.csv when that is
// empty (the temporary folder standing in for an empty LOCALAPPDATA).
void startPlaybackURBLogFromEnvironment();
std::filesystem::path playbackURBLogPathFromEnvironment();

} // namespace lunthe::usbip
