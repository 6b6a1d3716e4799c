#pragma once

// A private machine for a headless run of the channel on Linux: its own Windows-state file, known
// folders and lock folder under a temporary folder, the stand-ins first on the search path, the
// engine found through its override, and a private engine instance (two free loopback ports and a
// section prefix of its own), so a run never meets an engine or a desktop program another user
// of the machine runs. Linux only.

#include "EngineProcess.h"

#include "internal/bridge/layout.h"
#include "os/named_section.h"
#include "os/winstate/store.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace dravik::platform
{

class PrivateMachine
{
public:
    PrivateMachine() = default;
    PrivateMachine (const PrivateMachine&) = delete;
    PrivateMachine& operator= (const PrivateMachine&) = delete;

    // Makes the folder and points the environment and the engine client at it.
    bool create (const std::filesystem::path& standinBin, const std::filesystem::path& enginePath, std::string& error)
    {
        char pattern[] = "/tmp/mornell-road-XXXXXX";
        if (::mkdtemp (pattern) == nullptr)
            return error = "cannot make a temporary folder", false;
        dir = pattern;
        for (const auto* sub : { "local", "roaming", "pf", "run" })
            std::filesystem::create_directories (dir / sub);
        std::filesystem::permissions (dir / "run", std::filesystem::perms::owner_all);

        usbipPort = freePortPair();
        if (usbipPort == 0)
            return error = "no two free loopback ports", false;

        ::setenv (winstate::stateFileVariable, (dir / "state.json").c_str(), 1);
        ::setenv ("LOCALAPPDATA", (dir / "local").c_str(), 1);
        ::setenv ("APPDATA", (dir / "roaming").c_str(), 1);
        ::setenv ("ProgramFiles", (dir / "pf").c_str(), 1);
        ::setenv ("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1); // the engine's single-instance lock
        const char* path = std::getenv ("PATH");
        ::setenv ("PATH", (standinBin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
        ::setenv (engineIdentity::overrideVariable, enginePath.c_str(), 1);
        engine = enginePath;
        standins = standinBin;
        setPrivateEngineInstance (usbipPort, "Road" + std::to_string (::getpid()) + "x");
        return winstate::Store (dir / "state.json").replace (winstate::State {}, error);
    }

    // Asks the private engine to quit; ends the one its section names when it does not (an
    // engine without a control port), and the client stand-ins its state file records; then
    // removes the folder. Never by name: other engines of the machine are not ours.
    ~PrivateMachine()
    {
        if (dir.empty())
            return;
        std::string reply, ignored;
        if (isEngineRunning() && sendEngineCommand ("quit", reply, ignored))
            for (int i = 0; i < 60 && isEngineRunning(); ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
        if (const auto pid = sectionEnginePid(); pid > 0 && isRunningProgram (pid, engine))
            ::kill (pid, SIGKILL);
        winstate::State state;
        if (winstate::Store (dir / "state.json").read (state, ignored))
            for (const auto& port : state.ports)
                if (port.ownerPid > 0 && isRunningProgram (static_cast<pid_t> (port.ownerPid), standins))
                    ::kill (static_cast<pid_t> (port.ownerPid), SIGTERM);
        setPrivateEngineInstance (0, {});
        std::error_code ec;
        for (int attempt = 0; attempt < 20 && (std::filesystem::remove_all (dir, ec), ec); ++attempt)
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }

    std::filesystem::path dir;
    std::uint16_t usbipPort = 0;

private:
    std::filesystem::path engine, standins;

    // The PID the engine wrote into the private section; 0 without one.
    static pid_t sectionEnginePid()
    {
        os::NamedSection section;
        os::SectionError error;
        constexpr auto at = offsetof (lunthe::bridge::SectionHeader, enginePid);
        std::uint32_t pid = 0;
        if (section.open (getBridgeSectionName(), 0, error) && section.size() >= at + sizeof pid
            && std::memcmp (section.data(), lunthe::bridge::sectionMagic, sizeof lunthe::bridge::sectionMagic) == 0)
            std::memcpy (&pid, section.data() + at, sizeof pid);
        return static_cast<pid_t> (pid);
    }

    // Whether the process runs a program from `place` (the file itself or a folder of programs).
    static bool isRunningProgram (pid_t pid, const std::filesystem::path& place)
    {
        std::error_code ec;
        const auto program = std::filesystem::read_symlink ("/proc/" + std::to_string (pid) + "/exe", ec);
        if (ec)
            return false;
        const auto p = program.string(), folder = std::filesystem::weakly_canonical (place, ec).string();
        return p == folder || (p.rfind (folder + "/", 0) == 0);
    }

    // A loopback port p with p + 1 free as well (both bound at once, then let go). The probes
    // bind as the engine's listeners do, with SO_REUSEADDR: a port that only holds connections
    // waiting out their close is free to them. Without it the neighbour of the odd port the
    // kernel hands out is often such a port on a busy machine (outgoing connections take the
    // even ones), and every attempt fails.
    static std::uint16_t freePortPair()
    {
        for (int attempt = 0; attempt < 50; ++attempt)
        {
            const int a = bindLoopback (0);
            const auto p = localPort (a);
            const int b = p != 0 && p < 65535 ? bindLoopback (static_cast<std::uint16_t> (p + 1)) : -1;
            if (a >= 0)
                ::close (a);
            if (b >= 0)
            {
                ::close (b);
                return p;
            }
        }
        return 0;
    }

    static int bindLoopback (std::uint16_t port)
    {
        const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (fd >= 0)
            ::setsockopt (fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        a.sin_port = htons (port);
        if (fd >= 0 && ::bind (fd, reinterpret_cast<sockaddr*> (&a), sizeof a) == 0)
            return fd;
        if (fd >= 0)
            ::close (fd);
        return -1;
    }

    static std::uint16_t localPort (int fd)
    {
        if (fd < 0)
            return 0;
        sockaddr_in a {};
        socklen_t n = sizeof a;
        return ::getsockname (fd, reinterpret_cast<sockaddr*> (&a), &n) == 0 ? ntohs (a.sin_port) : 0;
    }
};

} // namespace dravik::platform
