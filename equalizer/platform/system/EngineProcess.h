#pragma once

// The equalizer's own engine instance: finding Lunthe, its fixed command line, starting it
// hidden and detached, the control-port client (one request line per connection), waiting
// for the channel's playback endpoint, stopping it. No framework: the boot job and the
// reinstall job run these on their own threads.

#include "os/process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dravik::platform
{

// Fixed identity of the equalizer's engine instance.
namespace engineIdentity
{
    inline constexpr const char* channelName = "KELVRA校准通道";
    inline constexpr std::uint16_t usbipPort = 3251;
    inline constexpr std::uint16_t controlPort = 3252;
    inline constexpr int productIdBase = 23041; // 0x5A01
    inline constexpr const char* sectionPrefix = "Fenwar";
    inline constexpr const char* engineFileName = "Lunthe.exe";
    // The engine's single-instance mutex for the channel's name: "Local\Dravik-VirtualChannel-"
    // and the FNV-1a hash of the name's UTF-8 bytes. An engine of ours holds it while it runs,
    // whether or not its control port answers.
    inline constexpr const char* instanceMutexName = "Local\\Dravik-VirtualChannel-5891e0cb";
    // How long an engine tries its control port before it gives up (15 s), with room to spare:
    // one that holds the instance longer without answering there is an orphan.
    inline constexpr int orphanGraceMs = 20000;
    inline constexpr const char* overrideVariable = "KELVRA_VIRTUAL_CHANNEL_ENGINE";
    // Only debug builds look here: a release build runs elevated, and any local user could
    // plant a program under this folder.
    inline constexpr const char* developmentFallback = "C:\\dev\\mornell\\build\\Lunthe.exe";
} // namespace engineIdentity

// How the waits of these operations pass. Plain sleeps unless the calling thread installs a
// stop signal (the boot job does): then every wait ends as soon as a stop is requested and
// the operation gives up without an error text.
class StopSignal
{
public:
    virtual ~StopSignal() = default;
    virtual bool stopRequested() const = 0;
    // Waits up to `duration`; false when a stop was requested (before or during the wait).
    virtual bool waitFor (std::chrono::milliseconds duration) = 0;
    // The millisecond counter the time-outs are measured on.
    virtual std::uint64_t nowMs() const = 0;
};

// Installs a stop signal for the calling thread while it lives.
class ScopedStopSignal
{
public:
    explicit ScopedStopSignal (StopSignal& signal);
    ~ScopedStopSignal();
    ScopedStopSignal (const ScopedStopSignal&) = delete;
    ScopedStopSignal& operator= (const ScopedStopSignal&) = delete;

private:
    StopSignal* previous;
};

// One wait on the calling thread's stop signal (a plain sleep without one); false when a stop
// was requested.
bool pauseOrStop (std::chrono::milliseconds duration);

// The record of the engine this program started last. Destroying it or replacing the child
// closes the handle only: the engine keeps running.
// startEngine also deals with an orphan: an engine of ours that holds the instance but whose
// control port never opens would make every engine started after it exit as a duplicate. It is
// given the grace above and then ended: the child in the record directly, any other through the
// PID its bridge section names (never every engine by name).
struct EngineProcess
{
    std::unique_ptr<os::ChildProcess> process;
    std::string commandLine;

    bool startEngine (std::string& error);
    void stopEngine();
};

// The first candidate that is a file this program may start (an elevated one only starts what
// non-administrators cannot change, os/trusted_program.h); empty when none is.
std::filesystem::path findEngineExecutable();
std::string buildEngineCommandLine();
std::string getBridgeSectionName();

bool isEngineRunning();
bool sendEngineCommand (const std::string& command, std::string& reply, std::string& error);
bool forceEngineRate (int rate, std::string& error);

bool waitForChannelEndpoint (std::string& error);
std::string findChannelEndpointId();

void stopAnyEngine();
bool startEngineDetached (std::string& error);

// Runs the program hidden with the arguments (after the program itself), output not
// captured; the exit code, -1 when it did not start, 259 when it still runs after `limit` (it is
// left running).
int runProcessAndWait (const std::filesystem::path& program, const std::vector<std::string>& arguments,
                       std::chrono::milliseconds limit = std::chrono::milliseconds (30000));

// The program and arguments a command line stands for, as the child reads them back (the
// rules of CommandLineToArgvW). Empty when the line is empty.
std::vector<std::string> splitCommandLine (const std::string& commandLine);

// The control port the client speaks to: 3252, unless a test points it elsewhere (0 restores).
void setEngineControlPortForTesting (std::uint16_t port);
std::uint16_t engineControlPort();
// The section prefix getBridgeSectionName uses: "Fenwar", unless a test sets another (empty restores).
void setBridgeSectionPrefixForTesting (const std::string& prefix);

// A private engine instance: the USB/IP port (its control port is the next one) and the
// section prefix the command line gives the engine and the client then speaks to. The desktop
// program never sets one; the headless road and its tests do, so they never meet an engine
// another program runs on the same machine. Port 0 with a prefix: the engine listens on ports
// the system picks and records them in its data folder, where the client reads them (no port is
// picked and let go before the engine binds it). 0 and empty restore the fixed instance.
void setPrivateEngineInstance (std::uint16_t usbipPort, const std::string& sectionPrefix);

// The ports the private instance on system-chosen ports recorded, while the engine that
// recorded them runs; nothing otherwise.
struct EnginePorts
{
    std::uint16_t usbip = 0;
    std::uint16_t control = 0;
};
std::optional<EnginePorts> recordedEnginePorts();

// The places findEngineExecutable tries, in order (existing or not).
std::vector<std::filesystem::path> engineExecutableCandidates();

// In an elevated program with no startable engine: why the one that is there was refused
// (ordinary users can change it) and what to do, for the user. Empty when no candidate was refused.
std::string describeRefusedEngine();
// The folder taken for this program's own in those places: its executable's, unless a test sets
// another (empty restores).
void setProgramFolderForTesting (const std::filesystem::path& folder);

} // namespace dravik::platform
