#pragma once

// A private machine for a headless run of the channel on Linux: its own Windows-state file, known
// folders and lock folder under a temporary folder, the stand-ins first on the search path, the
// engine found through its override, and a private engine instance (loopback ports the system
// picks for the engine, and a section prefix of its own), so a run never meets an engine or a desktop program another user
// of the machine runs. Linux only.

#include "EngineProcess.h"

#include "internal/bridge/layout.h"
#include "os/named_section.h"
#include "os/winstate/store.h"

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
        // Port 0: the engine binds ports the system picks and records them for the client.
        setPrivateEngineInstance (0, "Road" + std::to_string (::getpid()) + "x");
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
};

} // namespace dravik::platform
