#pragma once

// Helpers for the bridge tests: raw little-endian access to a section by byte offset, so the
// tests check the layout from its byte table rather than through the code under test, and a
// process runner for the external checkers.

#include "internal/bridge/section.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace bridge_test
{

inline std::uint64_t le (const std::uint8_t* view, std::size_t offset, int bytes)
{
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | view[offset + static_cast<std::size_t> (i)];
    return v;
}
inline std::uint32_t le32 (const std::uint8_t* view, std::size_t offset) { return static_cast<std::uint32_t> (le (view, offset, 4)); }
inline std::uint64_t le64 (const std::uint8_t* view, std::size_t offset) { return le (view, offset, 8); }

inline void put (std::uint8_t* view, std::size_t offset, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        view[offset + static_cast<std::size_t> (i)] = static_cast<std::uint8_t> (v >> (8 * i));
}

// A prefix no other test process uses.
inline std::string uniquePrefix (const char* what)
{
    return std::string ("BrTest") + what + std::to_string (::getpid()) + "_";
}

inline lunthe::bridge::Config stereo24 (std::uint32_t rate = 48000, std::string name = "Test Cable")
{
    return { rate, 2, 3, 6, std::move (name), false };
}

inline std::shared_ptr<lunthe::bridge::Section> makeSection (const std::string& name, const lunthe::bridge::Config& cfg,
                                                             std::int64_t inCap, std::int64_t outCap)
{
    auto s = lunthe::bridge::CreateSection (name, cfg, inCap, outCap);
    EXPECT_TRUE (s.ok()) << (s.ok() ? "" : s.error().message());
    return s.ok() ? s.value() : nullptr;
}

struct RunResult
{
    int exitCode = -1;
    std::string output; // stdout and stderr together
};

// Runs a program from an argument vector (no shell) and waits for it.
inline RunResult run (const std::vector<std::string>& args)
{
    RunResult r;
    int fds[2];
    if (::pipe (fds) != 0)
        return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2 (&actions, fds[1], 2);
    posix_spawn_file_actions_addclose (&actions, fds[0]);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back (const_cast<char*> (a.c_str()));
    argv.push_back (nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    ::close (fds[1]);
    if (spawned != 0)
    {
        ::close (fds[0]);
        return r;
    }
    std::array<char, 4096> chunk {};
    for (ssize_t n; (n = ::read (fds[0], chunk.data(), chunk.size())) > 0;)
        r.output.append (chunk.data(), static_cast<std::size_t> (n));
    ::close (fds[0]);
    int status = 0;
    if (::waitpid (pid, &status, 0) == pid && WIFEXITED (status))
        r.exitCode = WEXITSTATUS (status);
    return r;
}

} // namespace bridge_test
