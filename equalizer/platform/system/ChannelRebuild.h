#pragma once

// The channel reinstall's work, apart from its dialog: stop whatever engine runs, remove and
// reinstall usbip-win2's root device node with devnode.exe, start the engine again and wait
// for the channel's playback endpoint. One reinstall at a time per process, and a program that
// quits can wait for a running one instead of leaving the engine or the node down.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace dravik::platform
{

inline constexpr const char* usbipHardwareId = "ROOT\\USBIP_WIN2\\UDE";

struct RebuildPaths
{
    std::filesystem::path devnode; // %ProgramFiles%\USBip\devnode.exe
    std::filesystem::path inf;     // <program folder>\drivers\usbip2_ude.inf
};

// Computed anew on every call.
RebuildPaths rebuildPaths();

// The error that keeps a reinstall from starting (a missing tool or driver file, or a tool this
// elevated program must not run because others can change it); empty when both are there.
std::string checkRebuildPaths (const RebuildPaths& paths);

struct RebuildOutcome
{
    bool ok = false;
    std::string message; // empty on success
};

// The job's steps in order, on the calling thread: `postStep` gets 0 (stop engine), 1 (rebuild
// node), 2 (start engine), 3 (wait for the channel).
RebuildOutcome runChannelRebuild (const RebuildPaths& paths, const std::function<void (int step)>& postStep);

// One reinstall at a time: a claim is refused while another is held.
class RebuildClaim
{
public:
    RebuildClaim();
    ~RebuildClaim(); // releases the claim when it holds it
    RebuildClaim (const RebuildClaim&) = delete;
    RebuildClaim& operator= (const RebuildClaim&) = delete;

    bool held() const { return holds; }

private:
    bool holds = false;
};

std::string rebuildAlreadyRunningText();
bool isChannelRebuildRunning();

// For the program's shutdown: waits until no reinstall runs; false when one still runs after
// `limit` (the caller then reports it).
bool waitForChannelRebuild (std::chrono::milliseconds limit);

} // namespace dravik::platform
