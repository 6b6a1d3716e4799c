#pragma once

// What the channel's process tests share: a temporary machine (Windows-state file, stand-ins
// first on the search path and in the system folder, a control port nothing answers on and a private
// section prefix)
// and waits on a virtual clock that pass at once.

#include "EngineProcess.h"

#include "os/winstate/store.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace dravik::platform::testing
{

// Waits that take no real time: the virtual clock moves instead; a stop can be requested.
class InstantWaits final : public StopSignal
{
public:
    bool stop = false;
    std::uint64_t now = 1000;
    // Real time each wait also takes, for detached children that must get a moment to act.
    std::chrono::milliseconds real { 0 };

    bool stopRequested() const override { return stop; }
    bool waitFor (std::chrono::milliseconds d) override
    {
        if (stop)
            return false;
        now += static_cast<std::uint64_t> (d.count());
        if (real.count() > 0)
            std::this_thread::sleep_for (real);
        return true;
    }
    std::uint64_t nowMs() const override { return now; }
};

// A loopback port bound and never listened on, held while the object lives: a connect there is
// refused, and the system hands the port to nobody else meanwhile (a port bound, read and let go
// again could be anybody's by the time the test uses it).
class DeadPort
{
public:
    DeadPort()
    {
        fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd >= 0 && ::bind (fd, reinterpret_cast<sockaddr*> (&a), sizeof a) == 0
            && ::getsockname (fd, reinterpret_cast<sockaddr*> (&a), &n) == 0)
            port = ntohs (a.sin_port);
    }
    ~DeadPort()
    {
        if (fd >= 0)
            ::close (fd);
    }
    DeadPort (const DeadPort&) = delete;
    DeadPort& operator= (const DeadPort&) = delete;

    std::uint16_t port = 0;

private:
    int fd = -1;
};

// Points the client at a port a test server bound (port 0, read back) while it lives, and back
// at the previous one after.
class ControlPortAt
{
public:
    explicit ControlPortAt (std::uint16_t port) : previous (engineControlPort()) { setEngineControlPortForTesting (port); }
    ~ControlPortAt() { setEngineControlPortForTesting (previous); }
    ControlPortAt (const ControlPortAt&) = delete;
    ControlPortAt& operator= (const ControlPortAt&) = delete;

private:
    std::uint16_t previous;
};

inline std::string readFile (const std::filesystem::path& p)
{
    std::ifstream in (p, std::ios::binary);
    return std::string (std::istreambuf_iterator<char> (in), {});
}

inline void writeScript (const std::filesystem::path& p, const std::string& body)
{
    std::ofstream (p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions (p, std::filesystem::perms::owner_all);
}

class Machine : public ::testing::Test
{
public:
    std::filesystem::path dir;
    std::string oldPath, oldRuntime;
    std::unique_ptr<DeadPort> deadPort; // the client's control port: nothing answers there

    void SetUp() override
    {
        char pattern[] = "/tmp/eq-engine-XXXXXX";
        ASSERT_NE (::mkdtemp (pattern), nullptr);
        dir = pattern;
        ::setenv (winstate::stateFileVariable, (dir / "state.json").c_str(), 1);
        ::setenv ("MORNELL_STANDIN_CALLS", (dir / "calls.txt").c_str(), 1);
        // The engines' single-instance locks of this machine only.
        std::filesystem::create_directories (dir / "run");
        std::filesystem::permissions (dir / "run", std::filesystem::perms::owner_all);
        oldRuntime = std::getenv ("XDG_RUNTIME_DIR") != nullptr ? std::getenv ("XDG_RUNTIME_DIR") : "";
        ::setenv ("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        oldPath = std::getenv ("PATH") != nullptr ? std::getenv ("PATH") : "";
        ::setenv ("PATH", (std::string (STANDIN_BIN) + ":" + oldPath).c_str(), 1);
        // The system folder holds the stand-ins of the system's own tools (taskkill.exe).
        std::filesystem::create_directories (dir / "Windows");
        std::filesystem::create_directory_symlink (STANDIN_BIN, dir / "Windows" / "System32");
        ::setenv ("SystemRoot", (dir / "Windows").c_str(), 1);
        ::unsetenv (engineIdentity::overrideVariable);
        deadPort = std::make_unique<DeadPort>();
        ASSERT_NE (deadPort->port, 0);
        setEngineControlPortForTesting (deadPort->port);
        setBridgeSectionPrefixForTesting ("EqTest" + std::to_string (::getpid()) + "x");
        std::string error;
        ASSERT_TRUE (winstate::Store (dir / "state.json").replace (winstate::State {}, error)) << error;
    }

    void TearDown() override
    {
        setEngineControlPortForTesting (0);
        deadPort.reset();
        setBridgeSectionPrefixForTesting ("");
        ::setenv ("PATH", oldPath.c_str(), 1);
        ::unsetenv ("SystemRoot");
        setProgramFolderForTesting ({});
        if (oldRuntime.empty())
            ::unsetenv ("XDG_RUNTIME_DIR");
        else
            ::setenv ("XDG_RUNTIME_DIR", oldRuntime.c_str(), 1);
        ::unsetenv (engineIdentity::overrideVariable);
        ::unsetenv ("MORNELL_STANDIN_CALLS");
        ::unsetenv ("LOCALAPPDATA");
        ::unsetenv (winstate::stateFileVariable);
        // A detached child may still be finishing its last write there.
        std::error_code ec;
        for (int attempt = 0; attempt < 20 && (std::filesystem::remove_all (dir, ec), ec); ++attempt)
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }

    void addChannelEndpoint()
    {
        std::string error;
        ASSERT_TRUE (winstate::Store (dir / "state.json").update (
            [] (winstate::State& s, std::string&) {
                winstate::AudioEndpoint e;
                e.id = "{0.0.0.00000000}.{c4a77e1a-0000-0000-0000-000000000001}";
                e.friendlyName = "线路 (KELVRA校准通道)";
                s.putEndpoint (e);
                return true;
            },
            error))
            << error;
    }

    std::string calls() { return readFile (dir / "calls.txt"); }
};

} // namespace dravik::platform::testing
