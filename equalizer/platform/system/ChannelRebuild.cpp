/*
 * Reinstalls the USB/IP device node while the engine is stopped, and lets one holder per process
 * do so. runChannelRebuild neither takes a claim nor checks its paths, so a caller first needs a
 * held RebuildClaim and an empty answer from checkRebuildPaths. The claim is a flag under a mutex;
 * its release wakes waitForChannelRebuild.
 */
#include "ChannelRebuild.h"

#include "EndpointHelpers.h"
#include "EngineProcess.h"

#include "os/executable.h"
#include "os/known_folders.h"
#include "os/trusted_program.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace dravik::platform
{

namespace
{
    bool isFile (const std::filesystem::path& p)
    {
        // With the error code overload, a path that cannot be examined counts as no file instead
        // of throwing.
        std::error_code ec;
        return ! p.empty() && std::filesystem::is_regular_file (p, ec);
    }

    std::string utf8 (const std::filesystem::path& p)
    {
        const auto s = p.u8string();
        return std::string (reinterpret_cast<const char*> (s.data()), s.size());
    }

    std::mutex claimLock;
    std::condition_variable claimReleased;
    bool claimed = false;
} // namespace

RebuildPaths rebuildPaths()
{
    // A path whose source is unknown stays empty, and checkRebuildPaths then reports that file as
    // not found.
    RebuildPaths paths;
    if (const auto programFiles = os::trimmedEnvironmentVariable ("ProgramFiles"); ! programFiles.empty())
        paths.devnode = std::filesystem::u8path (programFiles) / "USBip" / "devnode.exe";
    if (const auto self = os::executablePath())
        paths.inf = self->parent_path() / "drivers" / "usbip2_ude.inf";
    return paths;
}

std::string checkRebuildPaths (const RebuildPaths& paths)
{
    if (! isFile (paths.devnode))
        return "找不到 " + utf8 (paths.devnode) + "（USB/IP 驱动工具）。";
    // It would run with this program's administrator rights.
    if (std::string refused; ! os::mayStart (paths.devnode, refused))
        return "拒绝运行 " + utf8 (paths.devnode) + "（非管理员也能修改它或它所在的文件夹）。";
    if (! isFile (paths.inf))
        return "找不到驱动文件 " + utf8 (paths.inf) + "，请重新运行安装包。";
    return {};
}

RebuildOutcome runChannelRebuild (const RebuildPaths& paths, const std::function<void (int)>& postStep)
{
    const auto step = [&] (int n) {
        if (postStep)
            postStep (n);
    };
    // The job cannot be cancelled: a stop request does not shorten these pauses' effect.
    const auto pause = [] (int ms) { pauseOrStop (std::chrono::milliseconds (ms)); };

    step (0);
    stopAnyEngine();

    step (1);
    runProcessAndWait (paths.devnode, { "remove", usbipHardwareId, "ROOT" }); // there may be no node
    pause (500);
    // Only the install's exit code decides. It is judged after the pause, so the engine restart
    // waits for both outcomes.
    const int code = runProcessAndWait (paths.devnode, { "install", utf8 (paths.inf), usbipHardwareId });
    pause (1000);
    if (code != 0)
    {
        std::string ignored;
        startEngineDetached (ignored); // never leave the channel without its engine
        return { false, "重建 USB/IP 设备节点失败（devnode 退出码 " + std::to_string (code) + "）。" };
    }

    step (2);
    if (std::string error; ! startEngineDetached (error))
        return { false, error };

    step (3);
    // The first look comes at once, then one after each pause; 60 full pauses of 500 ms make the
    // 30 seconds named in the message. An endpoint that appears after 1.2 seconds is found by the
    // fourth look, at about 1.5.
    for (int check = 0; check < 60; ++check)
    {
        if (! findChannelEndpointId().empty())
            return { true, {} };
        pause (500);
    }
    return { false, std::string ("设备节点已重建、引擎已启动，但 30 秒内没等到「") + engineIdentity::channelName + "」端点。" };
}

RebuildClaim::RebuildClaim()
{
    std::lock_guard lock (claimLock);
    // Test and set happen under one lock, so of two threads only one gets the claim; the other
    // keeps `holds` false.
    if (! claimed)
        claimed = holds = true;
}

RebuildClaim::~RebuildClaim()
{
    // A refused claim must leave the flag alone, since it belongs to another holder.
    if (! holds)
        return;
    {
        std::lock_guard lock (claimLock);
        claimed = false;
    }
    claimReleased.notify_all();
}

std::string rebuildAlreadyRunningText() { return "校准通道正在重装，请等这一次结束后再试。"; }

bool isChannelRebuildRunning()
{
    std::lock_guard lock (claimLock);
    // A snapshot that may be outdated on return; to start a reinstall, construct a RebuildClaim
    // and ask held().
    return claimed;
}

bool waitForChannelRebuild (std::chrono::milliseconds limit)
{
    std::unique_lock lock (claimLock);
    // The condition is tested before waiting, so with no claim held this returns true at once. It
    // takes no claim itself, so a new reinstall could still begin afterwards.
    return claimReleased.wait_for (lock, limit, [] { return ! claimed; });
}

} // namespace dravik::platform
