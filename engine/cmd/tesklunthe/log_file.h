#pragma once

// The engine's log file with its one previous generation (the name with ".1" appended). The
// file moves to the previous generation when it grows beyond the limit: at start, and while
// the engine runs, so hostile traffic cannot fill the disk.

#include "async_writer.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace lunthe
{

class LogFile : public LogTarget
{
public:
    static constexpr std::uint64_t defaultLimit = 8388608; // 8 MiB; exactly that much is kept

    // Rotates an existing file larger than `limit`, then opens the file for appending
    // (creating it). Null when it cannot be opened.
    static std::unique_ptr<LogFile> open (const std::filesystem::path& path, std::uint64_t limit = defaultLimit);

    ~LogFile() override;

    // Appends and flushes; rotates afterwards when the file has grown beyond the limit.
    bool write (std::string_view bytes) override;

    // Appends bypassing any queue and puts the data on the disk (the fatal path).
    void writeThrough (std::string_view bytes);

    void close();

    const std::filesystem::path& path() const { return filePath; }

    // Moves `path` to its previous generation when it is larger than `limit`, replacing an
    // older one; failures are ignored.
    static void rotateIfLarger (const std::filesystem::path& path, std::uint64_t limit);

private:
    LogFile (std::filesystem::path p, std::uint64_t l, std::FILE* f);
    void rotateWhileRunning();

    std::filesystem::path filePath;
    std::uint64_t limit;
    std::mutex mu;
    std::FILE* file = nullptr;
    std::uint64_t nextCheck = 0; // size at which a failed rotation is tried again
};

} // namespace lunthe
