// The Lunthe executable's life from outside: a duplicate start that leaves the live engine's log
// alone, and "quit" during the first bring-up's waits (a taken USB/IP port, a hanging usbip.exe).

#include "engine.h"

#include "internal/bridge/instance_ports.h"

#include "os/named_mutex.h"
#include "os/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace lunthe
{
namespace
{

using namespace std::chrono_literals;

std::string readText (const std::filesystem::path& p)
{
    std::ifstream in (p, std::ios::binary);
    return std::string (std::istreambuf_iterator<char> (in), {});
}

// A listening socket on 127.0.0.1 at a port the system picks (read back into `port`); -1 when
// none. Held by the test for as long as it needs the port taken.
int listenOnSystemPort (std::uint16_t& port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || ::bind (fd, reinterpret_cast<sockaddr*> (&a), sizeof a) != 0 || ::listen (fd, 4) != 0
        || ::getsockname (fd, reinterpret_cast<sockaddr*> (&a), &n) != 0)
    {
        if (fd >= 0)
            ::close (fd);
        return -1;
    }
    port = ntohs (a.sin_port);
    return fd;
}

std::string ask (std::uint16_t port, const std::string& line)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons (port);
    a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    std::string got;
    if (::connect (fd, reinterpret_cast<sockaddr*> (&a), sizeof a) == 0)
    {
        ::send (fd, line.data(), line.size(), MSG_NOSIGNAL);
        char buf[256];
        for (ssize_t n; (n = ::recv (fd, buf, sizeof buf, 0)) > 0;)
            got.append (buf, static_cast<std::size_t> (n));
    }
    ::close (fd);
    return got;
}

class Lifecycle : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/lunthe-life-XXXXXX";
        ASSERT_NE (::mkdtemp (pattern), nullptr);
        dir = pattern;
        // The children inherit these: their data folder, lock folder and tool lookup stay here.
        ::setenv ("LOCALAPPDATA", (dir / "local").c_str(), 1);
        ::setenv ("XDG_RUNTIME_DIR", dir.c_str(), 1);
        ::setenv ("ProgramFiles", (dir / "pf").c_str(), 1);
        ::setenv ("MORNELL_WINSTATE", (dir / "state.json").c_str(), 1);
        oldPath = std::getenv ("PATH") != nullptr ? std::getenv ("PATH") : "";
        std::filesystem::create_directories (dir / "bin");
        ::setenv ("PATH", ((dir / "bin").string() + ":" + oldPath).c_str(), 1);
        data = dir / "local" / "Dravik" / "VirtualChannel";
    }

    void TearDown() override
    {
        ::setenv ("PATH", oldPath.c_str(), 1);
        std::filesystem::remove_all (dir);
    }

    std::filesystem::path logOf (const std::string& name) const { return data / engineFiles (name).log; }

    // The ports an engine on system-chosen ports recorded, once it has (0 when it had not within
    // the limit).
    bridge::InstancePorts recordedPorts (const std::string& name, std::chrono::milliseconds limit = 20s)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until)
        {
            if (const auto ports = bridge::ParseInstancePorts (readText (data / engineFiles (name).ports)))
                return *ports;
            std::this_thread::sleep_for (20ms);
        }
        return {};
    }

    // The control port the engine's log names as listening; 0 when it names none within the limit.
    std::uint16_t loggedControlPort (const std::string& name)
    {
        const std::string line = "control port listening on 127.0.0.1:";
        if (! waitForLog (name, line))
            return 0;
        const auto text = readText (logOf (name));
        return static_cast<std::uint16_t> (std::stoul (text.substr (text.find (line) + line.size())));
    }

    bool waitForLog (const std::string& name, const std::string& text, std::chrono::milliseconds limit = 20s)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until)
        {
            if (readText (logOf (name)).find (text) != std::string::npos)
                return true;
            std::this_thread::sleep_for (20ms);
        }
        return false;
    }

    os::ChildProcess start (const std::vector<std::string>& arguments)
    {
        os::ProcessOptions o;
        o.program = LUNTHE_EXECUTABLE;
        o.arguments = arguments;
        os::ChildProcess child;
        std::string error;
        EXPECT_TRUE (child.start (o, error)) << error;
        return child;
    }

    // Sends "quit" and returns how long the engine took to end after the reply, and its code.
    std::pair<std::chrono::milliseconds, int> quit (os::ChildProcess& child, std::uint16_t control)
    {
        EXPECT_EQ (ask (control, "quit\n"), "ok quitting\n");
        const auto begin = std::chrono::steady_clock::now();
        if (! child.wait (10s))
        {
            child.kill();
            child.waitForever();
            return { 10s, -1 };
        }
        return { std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - begin), child.exitCode() };
    }

    std::filesystem::path dir, data;
    std::string oldPath;
};

// The instance check comes before the log opens: a duplicate appends its one line to the live
// engine's log and never moves it aside, however large it is.
TEST_F (Lifecycle, DuplicateStartNeverRotatesTheLiveLog)
{
    const std::string name = "life-rotate";
    os::NamedMutex live; // this process plays the live engine
    ASSERT_EQ (live.create (instanceMutexName (name)), os::NamedMutex::Outcome::created);
    std::filesystem::create_directories (data);
    {
        std::ofstream big (logOf (name), std::ios::binary);
        big << std::string (8388609, 'x'); // one byte over the limit: a fresh start would rotate it
    }
    os::ProcessOptions o;
    o.program = LUNTHE_EXECUTABLE;
    o.arguments = { "-name", name, "-cables", "1", "-listen", "127.0.0.1:1" };
    o.capture = os::OutputCapture::combined;
    const auto r = os::runProcess (o, 30s);
    EXPECT_EQ (r.exitCode, 0) << r.output;
    EXPECT_FALSE (std::filesystem::exists (logOf (name).string() + ".1"));
    const auto text = readText (logOf (name));
    EXPECT_GT (text.size(), 8388609u);
    EXPECT_NE (text.find ("another virtual cable engine named \"life-rotate\" is already running; exiting", 8388609), std::string::npos);
    EXPECT_EQ (text.find ("===="), std::string::npos) << "the duplicate printed a banner";
}

// "quit" while the first bring-up retries a taken USB/IP port: the engine ends at once instead
// of after the 15 s of retries, with a normal shutdown.
TEST_F (Lifecycle, QuitWhileTheUsbipPortIsTakenEndsBeforeTheRetriesRunOut)
{
    std::uint16_t port = 0;
    const int taken = listenOnSystemPort (port);
    ASSERT_GE (taken, 0);
    const std::string name = "life-port";
    auto child = start ({ "-name", name, "-cables", "1", "-role", "playback", "-listen", "127.0.0.1:" + std::to_string (port),
                          "-control-port", "0" });
    const auto control = loggedControlPort (name);
    ASSERT_NE (control, 0) << readText (logOf (name));
    ASSERT_TRUE (waitForLog (name, "USB/IP server did not start")) << readText (logOf (name));
    const auto [took, code] = quit (child, control);
    ::close (taken);
    // Well before the 15 s of retries run out, however busy the machine.
    EXPECT_LT (took, 10s);
    EXPECT_EQ (code, 0);
    const auto text = readText (logOf (name));
    EXPECT_NE (text.find ("shutting down"), std::string::npos) << text;
    EXPECT_EQ (text.find ("FATAL"), std::string::npos) << text;
}

// "quit" while usbip.exe hangs in the attach: the run is ended at once, not at its 30 s limit.
TEST_F (Lifecycle, QuitWhileUsbipHangsInTheAttachEndsWellBeforeTheAttachLimit)
{
    const auto tool = dir / "bin" / "usbip.exe";
    {
        std::ofstream script (tool);
        script << "#!/bin/sh\ncase \"$*\" in *attach*) : > '" << (dir / "attach-hangs").string()
               << "'; exec sleep 60 ;; esac\nexit 0\n";
    }
    std::filesystem::permissions (tool, std::filesystem::perms::owner_all);
    const std::string name = "life-attach";
    auto child = start ({ "-name", name, "-cables", "1", "-role", "playback", "-attach", "-listen", "127.0.0.1:0" });
    const auto ports = recordedPorts (name);
    ASSERT_NE (ports.control, 0) << readText (logOf (name));
    // The attach goes to the port the system gave the server.
    ASSERT_TRUE (waitForLog (name, "usbip.exe -t " + std::to_string (ports.usbip) + " attach -r 127.0.0.1 -b 1-1")) << readText (logOf (name));
    // The tool is running and hangs.
    for (int i = 0; i < 3000 && ! std::filesystem::exists (dir / "attach-hangs"); ++i)
        std::this_thread::sleep_for (10ms);
    ASSERT_TRUE (std::filesystem::exists (dir / "attach-hangs"));
    const auto [took, code] = quit (child, ports.control);
    // Well before the attach's 30 s limit, however busy the machine.
    EXPECT_LT (took, 10s);
    EXPECT_EQ (code, 0);
    const auto text = readText (logOf (name));
    EXPECT_NE (text.find ("attach failed: "), std::string::npos) << text;
    EXPECT_NE (text.find ("shutting down"), std::string::npos) << text;
}

// A termination signal ends the run like "quit"; with TESK_STATS the statistics task reports
// every device every 2 s.
TEST_F (Lifecycle, TerminationSignalShutsDownAndStatisticsRunWithTheSwitch)
{
    const std::string name = "life-signal";
    ::setenv ("TESK_STATS", "1", 1);
    auto child = start ({ "-name", name, "-cables", "2", "-role", "both", "-listen", "127.0.0.1:0" });
    ::unsetenv ("TESK_STATS");
    // The self-test leaves the streams on with its pattern counted; the levels are cleared by
    // each report, so the second round reads silence.
    ASSERT_TRUE (waitForLog (name, "STAT 1-2 play=true cap=true rate=48000 avail=0 written=")) << readText (logOf (name));
    ASSERT_TRUE (waitForLog (name, "dropped=0 underruns=0 inRMS=-240.0dB outRMS=-240.0dB", 5s)) << readText (logOf (name));
    ::kill (static_cast<pid_t> (child.id()), SIGTERM);
    EXPECT_TRUE (child.wait (10s));
    EXPECT_EQ (child.exitCode(), 0);
    const auto text = readText (logOf (name));
    EXPECT_NE (text.find ("shutting down"), std::string::npos) << text;
}

// An engine whose control port another program holds tries again for the USB/IP port's 15 s and
// then ends with 1: holding the instance without a control port, it would turn every engine
// started in its place into a duplicate.
TEST_F (Lifecycle, TakenControlPortEndsTheEngineAfterTheRetry)
{
    std::uint16_t control = 0;
    const int taken = listenOnSystemPort (control);
    ASSERT_GE (taken, 0);

    const std::string name = "life-control";
    const auto begin = std::chrono::steady_clock::now();
    auto child = start ({ "-name", name, "-cables", "1", "-role", "playback", "-listen", "127.0.0.1:0", "-control-port",
                          std::to_string (control) });
    const bool ended = child.wait (40s);
    const auto took = std::chrono::steady_clock::now() - begin;
    if (! ended)
    {
        child.kill();
        child.waitForever();
    }
    ::close (taken);
    EXPECT_TRUE (ended) << "still running without its control port";
    EXPECT_EQ (child.exitCode(), 1);
    EXPECT_GE (took, 14s);
    const auto text = readText (logOf (name));
    const auto address = "127.0.0.1:" + std::to_string (control);
    EXPECT_NE (text.find ("control port " + address + " unavailable: "), std::string::npos) << text;
    EXPECT_NE (text.find ("FATAL: could not open control port " + address + " after retrying for 15s: "), std::string::npos) << text;
    EXPECT_EQ (text.find ("USB/IP server listening"), std::string::npos) << "the cables came up without a control port";

    // The instance is free again: the next engine takes it.
    os::NamedMutex next;
    EXPECT_EQ (next.create (instanceMutexName (name)), os::NamedMutex::Outcome::created);
}

// What the engine process holds: its threads, its memory mappings and its address space.
struct Footprint
{
    std::size_t threads = 0, mappings = 0;
    std::string addressSpace; // VmSize as /proc prints it
};

Footprint footprintOf (pid_t pid)
{
    Footprint f;
    const auto proc = std::filesystem::path ("/proc") / std::to_string (pid);
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator (proc / "task", ec); ! ec && it != std::filesystem::directory_iterator(); it.increment (ec))
        ++f.threads;
    std::ifstream maps (proc / "maps");
    for (std::string line; std::getline (maps, line);)
        ++f.mappings;
    std::ifstream status (proc / "status");
    for (std::string line; std::getline (status, line);)
        if (line.rfind ("VmSize:", 0) == 0)
            f.addressSpace = line.substr (line.find_first_not_of (" \t", 7));
    return f;
}

// A local client that sends request after request: the engine's threads and mappings stay where
// they were, and the port goes on answering.
TEST_F (Lifecycle, TenThousandControlRequestsLeaveThreadsAndMappingsFlat)
{
    const std::string name = "life-load";
    auto child = start ({ "-name", name, "-cables", "1", "-role", "playback", "-listen", "127.0.0.1:0" });
    const auto pid = static_cast<pid_t> (child.id());
    const auto control = recordedPorts (name).control;
    ASSERT_NE (control, 0) << readText (logOf (name));
    // Settled: the cable is up and one switch has run.
    for (int i = 0; i < 200 && ask (control, "force-rate 44100\n") != "ok 44100 scheduled\n"; ++i)
        std::this_thread::sleep_for (50ms);
    ASSERT_TRUE (waitForLog (name, "force-rate 44100: ")) << readText (logOf (name));
    std::this_thread::sleep_for (500ms);
    const auto before = footprintOf (pid);

    const std::uint32_t rates[] = { 48000, 96000, 192000, 88200 };
    int refused = 0;
    for (int i = 0; i < 10000; ++i)
    {
        const auto rate = rates[i % 4];
        if (ask (control, "force-rate " + std::to_string (rate) + "\n") != "ok " + std::to_string (rate) + " scheduled\n")
            ++refused;
    }
    EXPECT_EQ (ask (control, "force-rate 8000\n"), "ok 8000 scheduled\n"); // the newest always runs
    EXPECT_TRUE (waitForLog (name, "force-rate 8000: ")) << readText (logOf (name));
    const auto after = footprintOf (pid);
    std::printf ("engine footprint: threads %zu -> %zu, mappings %zu -> %zu, address space %s -> %s\n", before.threads,
                 after.threads, before.mappings, after.mappings, before.addressSpace.c_str(), after.addressSpace.c_str());

    EXPECT_EQ (refused, 0);
    // A request that left a task behind would add a stack and its guard each: tens of thousands
    // of mappings. The margins are for a transient helper task and the allocator's own mappings.
    EXPECT_LE (after.threads, before.threads + 2);
    EXPECT_LE (after.mappings, before.mappings + 200);
    const auto [took, code] = quit (child, control);
    EXPECT_EQ (code, 0);
}

} // namespace
} // namespace lunthe
