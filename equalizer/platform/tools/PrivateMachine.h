#pragma once

// A private machine for a headless run of the channel on Linux: its own Windows-state file, known
// folders and lock folder under a temporary folder, the stand-ins first on the search path, the
// engine found through its override, and a private engine instance (two free loopback ports and a
// section prefix of its own), so a run never meets an engine or a desktop program another user
// of the machine runs. Linux only.

#include "EngineProcess.h"

#include "os/winstate/store.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
    bool create (const std::filesystem::path& standinBin, const std::filesystem::path& engine, std::string& error)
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
        ::setenv (engineIdentity::overrideVariable, engine.c_str(), 1);
        setPrivateEngineInstance (usbipPort, "Road" + std::to_string (::getpid()) + "x");
        return winstate::Store (dir / "state.json").replace (winstate::State {}, error);
    }

    // Asks the private engine to quit, then removes the folder. Never by name: other engines of
    // the machine are not ours.
    ~PrivateMachine()
    {
        if (dir.empty())
            return;
        std::string reply, ignored;
        if (isEngineRunning() && sendEngineCommand ("quit", reply, ignored))
            for (int i = 0; i < 60 && isEngineRunning(); ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
        setPrivateEngineInstance (0, {});
        std::error_code ec;
        for (int attempt = 0; attempt < 20 && (std::filesystem::remove_all (dir, ec), ec); ++attempt)
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }

    std::filesystem::path dir;
    std::uint16_t usbipPort = 0;

private:
    // A loopback port p with p + 1 free as well (both bound at once, then let go).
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
