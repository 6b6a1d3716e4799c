/*
 * Finds, starts, talks to and stops the virtual sound card engine, a separate process reached over
 * a TCP control port on loopback, and waits for its playback endpoint to appear. A start first
 * looks for an engine that already answers, then deals with one that holds the instance mutex
 * silently, and only then builds a command line and launches it. Ports and section names come from
 * shared settings that a private instance or a test can replace, so set those before starting or
 * contacting an engine. The polling loops pause through a per-thread stop signal; a requested stop
 * ends them early, usually with false and no new error text.
 */
#include "EngineProcess.h"

#include "EndpointHelpers.h"

#include "internal/bridge/instance_ports.h"
#include "internal/bridge/layout.h"

#include "os/command_line.h"
#include "os/executable.h"
#include "os/known_folders.h"
#include "os/named_mutex.h"
#include "os/named_section.h"
#include "os/system_paths.h"
#include "os/text.h"
#include "os/trusted_program.h"
#include "os/winstate/process_exists.h"

#include <asio.hpp>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace dravik::platform
{

// ---- waits -----------------------------------------------------------------------------------

namespace
{
    // The fallback when a thread has installed no signal: it never reports a stop, so polling
    // loops run to their full limit.
    class PlainWaits final : public StopSignal
    {
    public:
        bool stopRequested() const override { return false; }
        bool waitFor (std::chrono::milliseconds duration) override
        {
            std::this_thread::sleep_for (duration);
            return true;
        }
        std::uint64_t nowMs() const override
        {
            // A steady clock keeps the time limits right when the wall clock is changed.
            return static_cast<std::uint64_t> (std::chrono::duration_cast<std::chrono::milliseconds> (
                                                   std::chrono::steady_clock::now().time_since_epoch())
                                                   .count());
        }
    };

    PlainWaits plainWaits;
    // Thread-local, so a signal governs only waits made on the thread that installed it. A thread
    // started inside such a scope begins with plainWaits.
    thread_local StopSignal* installedSignal = nullptr;

    StopSignal& waits() { return installedSignal != nullptr ? *installedSignal : plainWaits; }

    std::atomic<std::uint16_t> controlPortOverride { 0 };
    std::atomic<std::uint16_t> privateUsbipPort { 0 };
    std::atomic<bool> systemChosenPorts { false }; // a private instance with USB/IP port 0
} // namespace

// Keeps the earlier signal so that scopes can nest. The signal is held by pointer and must outlive
// the scope, and scopes must end in reverse order on the thread that made them.
ScopedStopSignal::ScopedStopSignal (StopSignal& signal) : previous (installedSignal) { installedSignal = &signal; }
ScopedStopSignal::~ScopedStopSignal() { installedSignal = previous; }

bool pauseOrStop (std::chrono::milliseconds duration) { return waits().waitFor (duration); }

void setEngineControlPortForTesting (std::uint16_t port) { controlPortOverride = port; }

// The first match wins: the test override, then the port after a private USB/IP port (40000 gives
// 40001), then the recorded port of a system-chosen instance, then the fixed one.
std::uint16_t engineControlPort()
{
    if (const auto p = controlPortOverride.load(); p != 0)
        return p;
    if (const auto usbip = privateUsbipPort.load(); usbip != 0)
        return static_cast<std::uint16_t> (usbip + 1);
    if (systemChosenPorts.load())
    {
        // The record is read again on each call, because the port is known only once the engine
        // has written it and changes with the next engine.
        const auto recorded = recordedEnginePorts();
        return recorded ? recorded->control : 0; // 0: no engine to speak to
    }
    return engineIdentity::controlPort;
}

std::optional<EnginePorts> recordedEnginePorts()
{
    if (! systemChosenPorts.load())
        return std::nullopt;
    // The engine's data folder, as the engine finds it, and the record of its channel's name.
    const auto local = os::trimmedEnvironmentVariable ("LOCALAPPDATA");
    const auto base = ! local.empty() ? std::filesystem::u8path (local) : os::userTempFolder();
    if (base.empty())
        return std::nullopt;
    std::ifstream in (base / "Dravik" / "VirtualChannel" / "lunthe.ports", std::ios::binary);
    // At most 256 bytes are read and the text is cut to what arrived. A missing file gives a count
    // of 0, so the parser sees empty text.
    std::string text (256, '\0');
    in.read (text.data(), static_cast<std::streamsize> (text.size()));
    text.resize (static_cast<std::size_t> (in.gcount()));
    const auto ports = lunthe::bridge::ParseInstancePorts (text);
    // A killed engine leaves its record; its ports may belong to someone else by now.
    if (! ports || ! winstate::processExists (ports->pid))
        return std::nullopt;
    return EnginePorts { ports->usbip, ports->control };
}

// ---- finding and the command line ----------------------------------------------------------

namespace
{
    bool isFile (const std::filesystem::path& p)
    {
        // The error_code overload keeps an unreadable path from throwing; it simply counts as no
        // file.
        std::error_code ec;
        return ! p.empty() && std::filesystem::is_regular_file (p, ec);
    }

    // The engine's file name beside the program: the Windows name, or the Linux build's.
    std::filesystem::path localEngineName()
    {
#if defined(_WIN32)
        return engineIdentity::engineFileName;
#else
        return "Lunthe";
#endif
    }

    std::string utf8 (const std::filesystem::path& p)
    {
        // The cast lets this build whether u8string returns char or, from C++20 on, char8_t.
        const auto s = p.u8string();
        return std::string (reinterpret_cast<const char*> (s.data()), s.size());
    }
} // namespace

namespace
{
    std::mutex programFolderLock;
    std::filesystem::path programFolderOverride;

    std::optional<std::filesystem::path> programFolder()
    {
        {
            // The lock covers only the override, which is returned as a copy; the executable
            // lookup runs after it is let go.
            std::lock_guard lock (programFolderLock);
            if (! programFolderOverride.empty())
                return programFolderOverride;
        }
        if (const auto self = os::executablePath())
            return self->parent_path();
        return std::nullopt;
    }
} // namespace

// An empty folder removes the override, and the running program's own folder is used again.
void setProgramFolderForTesting (const std::filesystem::path& folder)
{
    std::lock_guard lock (programFolderLock);
    programFolderOverride = folder;
}

// The order is the order of preference: the environment override, beside the program, its Engine
// subfolder, then the fallback in Windows debug builds. Nothing is checked for existence here;
// findEngineExecutable does the choosing.
std::vector<std::filesystem::path> engineExecutableCandidates()
{
    std::vector<std::filesystem::path> candidates;
    if (const auto value = os::environmentVariable (engineIdentity::overrideVariable); value && ! value->empty())
        candidates.push_back (std::filesystem::u8path (*value));
    if (const auto folder = programFolder())
    {
        candidates.push_back (*folder / localEngineName());
        candidates.push_back (*folder / "Engine" / localEngineName());
    }
#if ! defined(NDEBUG) && defined(_WIN32)
    candidates.push_back (engineIdentity::developmentFallback);
#endif
    return candidates;
}

std::filesystem::path findEngineExecutable()
{
    // The engine runs with this program's rights: a candidate others can change is refused
    // (logged) and the next one tried.
    return os::firstStartable (engineExecutableCandidates()).value_or (std::filesystem::path());
}

namespace
{
    std::mutex sectionPrefixLock;
    std::string sectionPrefixOverride;
    std::string privateSectionPrefix;

    // Ignores the test prefix, which affects only getBridgeSectionName. The engine is therefore
    // started with the private or the standard prefix even while a test looks at another section.
    std::string instanceSectionPrefix()
    {
        std::lock_guard lock (sectionPrefixLock);
        return privateSectionPrefix.empty() ? std::string (engineIdentity::sectionPrefix) : privateSectionPrefix;
    }

    std::uint16_t instanceUsbipPort()
    {
        const auto p = privateUsbipPort.load();
        // A port of 0 has two meanings, told apart by systemChosenPorts: with it set, 0 itself
        // goes on the command line, otherwise the standard port does.
        return p != 0 || systemChosenPorts.load() ? p : engineIdentity::usbipPort;
    }
} // namespace

void setPrivateEngineInstance (std::uint16_t usbipPort, const std::string& sectionPrefix)
{
    privateUsbipPort = usbipPort;
    // Port 0 with a prefix means a private instance whose ports the system picks; port 0 with an
    // empty prefix goes back to the shared instance. A nonzero port such as 40000 is used as
    // given.
    systemChosenPorts = usbipPort == 0 && ! sectionPrefix.empty();
    std::lock_guard lock (sectionPrefixLock);
    privateSectionPrefix = sectionPrefix;
}

// Returns an empty line when no startable engine is found, which both start functions turn into an
// error text. The line is later split back into words by startFromLine, so whatever may contain
// blanks has to be quoted.
std::string buildEngineCommandLine()
{
    const auto engine = findEngineExecutable();
    const auto path = utf8 (engine);
    // A double quote cannot be part of a Windows path; on Linux such a path is refused rather
    // than written into a line that would split wrongly.
    if (! isFile (engine) || path.find ('"') != std::string::npos)
        return {};
    std::string line;
    line += "\"" + path + "\"";
    line += " -name ";
    line += "\"" + std::string (engineIdentity::channelName) + "\"";
    line += " -cables 1 -role playback -terminal line -bit 24";
    line += " -pid-base " + std::to_string (engineIdentity::productIdBase);
    line += " -rates 44100,48000,88200,96000,176400,192000";
    // The prefix goes in without quotes, so a blank in it would split into a separate argument.
    line += " -bridge -section-prefix " + instanceSectionPrefix();
    line += " -listen 127.0.0.1:" + std::to_string (instanceUsbipPort());
    line += " -attach -bridge-ms 250 -buffer-ms 250 -warmup=false";
    return line;
}

void setBridgeSectionPrefixForTesting (const std::string& prefix)
{
    std::lock_guard lock (sectionPrefixLock);
    sectionPrefixOverride = prefix;
}

std::string getBridgeSectionName()
{
    std::lock_guard lock (sectionPrefixLock);
    // The test prefix beats the private one, which beats the standard one. A prefix of abc gives
    // Local\abc1, a name in the session's own namespace on Windows.
    const auto prefix = ! sectionPrefixOverride.empty() ? sectionPrefixOverride
                      : ! privateSectionPrefix.empty()  ? privateSectionPrefix
                                                        : std::string (engineIdentity::sectionPrefix);
    return "Local\\" + prefix + "1";
}

std::vector<std::string> splitCommandLine (const std::string& commandLine)
{
    // A blank line gives no words at all, which startFromLine relies on to refuse it before it
    // takes the first word as the program.
    if (os::trimBlank (commandLine).empty())
        return {};
    return os::parseWindowsCommandLine (commandLine);
}

// ---- the control port ------------------------------------------------------------------------

namespace
{
    // One connection to 127.0.0.1 at the control port, open when the connect finished in time.
    struct Connection
    {
        asio::io_context context;
        asio::ip::tcp::socket socket { context };
        bool open = false;

        explicit Connection (std::chrono::milliseconds limit)
        {
            const auto port = engineControlPort();
            // Port 0 means there is no engine to speak to, so no connect is tried and open stays
            // false.
            if (port == 0)
                return;
            // Starts as a timeout and is overwritten by the handler, so it keeps a failure value
            // until a connect has really finished.
            asio::error_code result = asio::error::timed_out;
            const asio::ip::tcp::endpoint peer (asio::ip::address_v4::loopback(), port);
            socket.async_connect (peer, [&] (const asio::error_code& ec) { result = ec; });
            // Returns as soon as the connect handler has run, or when the limit is reached; a
            // refused connection therefore does not use up the whole limit.
            context.run_for (limit);
            if (! context.stopped())
            {
                asio::error_code ignored;
                socket.close (ignored);
                // Closing the socket cancels the connect, but its handler still has to run. It
                // writes to the local result by reference, so it must finish before the
                // constructor returns.
                context.run();
            }
            open = ! result && socket.is_open();
        }

        ~Connection()
        {
            asio::error_code ignored;
            socket.shutdown (asio::ip::tcp::socket::shutdown_both, ignored);
            socket.close (ignored);
        }
    };

    std::string cannotConnectText()
    {
        return "连不上虚拟声卡引擎的控制口（端口 " + std::to_string (engineIdentity::controlPort) + "）";
    }
} // namespace

bool isEngineRunning()
{
    // A finished connect within 300 ms is the whole test; nothing is sent, and the connection
    // closes again on return.
    Connection connection (std::chrono::milliseconds (300));
    return connection.open;
}

bool sendEngineCommand (const std::string& command, std::string& reply, std::string& error)
{
    Connection connection (std::chrono::milliseconds (800));
    if (! connection.open)
        return error = cannotConnectText(), false;

    const std::string line = command + "\n";
    asio::error_code ec;
    asio::write (connection.socket, asio::buffer (line), ec);
    if (ec)
        return error = "写控制命令失败", false;

    // Non-blocking, so an engine that accepts but says nothing cannot hold the thread in
    // read_some; the loop below sets the pace and notices a stop request.
    connection.socket.non_blocking (true, ec);
    std::string received;
    // Up to 40 rounds of 25 ms, about one second, until a newline arrives. A reply may come in
    // several pieces, so they are gathered before the test.
    for (int attempt = 0; attempt < 40; ++attempt)
    {
        char buffer[255];
        const auto n = connection.socket.read_some (asio::buffer (buffer), ec);
        if (n > 0)
            received.append (buffer, n);
        if (received.find ('\n') != std::string::npos)
            break;
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
            break; // closed: what arrived is the reply
        // A stop request leaves both reply and error as the caller passed them in.
        if (! waits().waitFor (std::chrono::milliseconds (25)))
            return false;
    }
    reply = os::trimBlank (received);
    // An empty reply also counts as failure, and again error is not written; callers should not
    // expect a text with every false.
    return ! reply.empty();
}

bool forceEngineRate (int rate, std::string& error)
{
    std::string reply;
    if (! sendEngineCommand ("force-rate " + std::to_string (rate), reply, error))
        return false;
    // A test for the prefix only: ok followed by more text passes, while ok further along in the
    // reply does not.
    if (reply.rfind ("ok", 0) == 0)
        return true;
    error = "引擎拒绝了速率 " + std::to_string (rate) + "：" + reply;
    return false;
}

// ---- starting and stopping -------------------------------------------------------------------

namespace
{
    const char* noEngineText() { return "找不到虚拟声卡引擎 Lunthe.exe（应当和 Mornell.exe 放在一起）"; }

    // Hidden, detached, output not captured: the engine keeps its own log and outlives us.
    std::unique_ptr<os::ChildProcess> startFromLine (const std::string& commandLine)
    {
        // Splits the quoted line back into a program and its arguments, so the engine starts from
        // the same line that EngineProcess keeps in commandLine.
        const auto words = splitCommandLine (commandLine);
        if (words.empty())
            return nullptr;
        os::ProcessOptions options;
        options.program = std::filesystem::u8path (words.front());
        options.arguments.assign (words.begin() + 1, words.end());
        options.hidden = true;
        options.detached = true;
        auto child = std::make_unique<os::ChildProcess>();
        std::string ignored;
        if (! child->start (options, ignored))
            return nullptr;
        // The caller owns the handle. startEngine keeps it to watch the exit code, while
        // startEngineDetached drops it at once.
        return child;
    }
} // namespace

namespace
{
    // The PID the engine wrote into its bridge section; 0 when the section is not there or
    // does not look like one.
    std::uint32_t sectionEnginePid()
    {
        os::NamedSection section;
        os::SectionError ignored;
        constexpr auto at = offsetof (lunthe::bridge::SectionHeader, enginePid);
        std::uint32_t pid = 0;
        // The size is tested before any byte is read, and the magic before the PID is believed. If
        // enginePid sat at offset 16, a section under 20 bytes would be turned away.
        if (! section.open (getBridgeSectionName(), 0, ignored) || section.size() < at + sizeof pid
            || std::memcmp (section.data(), lunthe::bridge::sectionMagic, sizeof lunthe::bridge::sectionMagic) != 0)
            return 0;
        // Copied byte by byte because the section is plain bytes with no promise of alignment for
        // a 32-bit read.
        std::memcpy (&pid, section.data() + at, sizeof pid);
        return pid;
    }

    void runTaskkill (const std::vector<std::string>& arguments)
    {
        // By its path in the system folder: PATH and the current folder are the user's.
        os::ProcessOptions options;
        options.program = os::systemTool ("taskkill.exe");
        if (options.program.empty())
            return;
        options.arguments = arguments;
        os::ChildProcess child;
        std::string ignored;
        // Waits up to five seconds for taskkill itself. Its result is not passed on, so callers
        // have to look for themselves whether the engine is gone.
        if (child.start (options, ignored))
            child.wait (std::chrono::milliseconds (5000));
    }

    // Only our own engine: the one whose PID its section names, and only while that PID is
    // still an engine. False when no section names one.
    bool endSectionEngine()
    {
        const auto pid = sectionEnginePid();
        if (pid == 0)
            return false;
        // The image name filter covers a PID that the system has since given to another program.
        // True means that a section named an engine, not that the process has ended.
        runTaskkill ({ "/F", "/PID", std::to_string (pid), "/FI", std::string ("IMAGENAME eq ") + engineIdentity::engineFileName });
        return true;
    }

    bool instanceHeld()
    {
        os::NamedMutex probe; // a name nobody holds is let go again at once
        // Only alreadyExists counts as held; if the create fails in some other way, the instance
        // is taken as free.
        return probe.create (engineIdentity::instanceMutexName) == os::NamedMutex::Outcome::alreadyExists;
    }

    enum class Holder
    {
        none,      // nobody holds the instance (any more)
        answering, // its holder opened its control port
        stopped,   // a stop was requested
    };

    // Waits while an engine holds the instance without answering on its control port, for as
    // long as an engine tries its port; then ends that orphan and waits for the instance to be free.
    Holder settleInstanceHolder (std::unique_ptr<os::ChildProcess>& ownChild)
    {
        // Time comes from the installed signal, so the clock and the waits of the grace period
        // belong together and both can be replaced.
        const auto since = waits().nowMs();
        while (instanceHeld())
        {
            // Asked in each round before the time check, so an engine that opens its port late is
            // accepted and not ended.
            if (isEngineRunning())
                return Holder::answering;
            if (waits().nowMs() - since < static_cast<std::uint64_t> (engineIdentity::orphanGraceMs))
            {
                if (! waits().waitFor (std::chrono::milliseconds (500)))
                    return Holder::stopped;
                continue;
            }
            // Our own child goes first, through its handle. ownChild refers to the caller's
            // pointer, so the reset here also clears EngineProcess::process.
            if (ownChild != nullptr && ownChild->exitCode() == os::stillActiveExitCode)
            {
                ownChild->kill();
                ownChild->wait (std::chrono::milliseconds (1000));
                ownChild.reset();
            }
            // Asked again because killing the child may already have freed the instance; then no
            // other engine needs to be ended.
            if (instanceHeld())
                endSectionEngine();
            // Up to 50 checks of 100 ms, about five seconds, since the mutex disappears only once
            // the ended process has let go of it.
            for (int check = 0; check < 50 && instanceHeld(); ++check)
                if (! waits().waitFor (std::chrono::milliseconds (100)))
                    return Holder::stopped;
            return Holder::none; // a holder we could not end makes our engine a duplicate, reported as before
        }
        return Holder::none;
    }
} // namespace

// Gives a text only when this program runs elevated and an existing candidate is untrusted; the
// first such one is named. Empty tells the caller to use its ordinary not-found message.
std::string describeRefusedEngine()
{
    // The refusal itself is logged by the gate (in English, with its reason); this is the user's.
    if (os::processElevated())
        for (const auto& candidate : engineExecutableCandidates())
            if (isFile (candidate) && ! os::untrustedReason (candidate).empty())
                return "没有启动虚拟声卡引擎：普通用户也能改写它或它所在的文件夹，以管理员身份运行的 Mornell 不启动这样的程序。"
                       "请把 Mornell 连同 Lunthe.exe 安装到只有管理员能写入的文件夹（例如 Program Files 下）再打开。引擎位置："
                       + utf8 (candidate);
    return {};
}

// True means an engine answers on the control port, whether this call started it or found it
// running. On a stop request it returns false without writing error, so an empty text separates
// that from a real failure.
bool EngineProcess::startEngine (std::string& error)
{
    if (isEngineRunning())
        return true;
    if (waits().stopRequested())
        return false;
    switch (settleInstanceHolder (process))
    {
        case Holder::answering: return true;
        case Holder::stopped: return false;
        case Holder::none: break;
    }
    // Empty also when no engine is found: the lookup runs once, so a refusal is logged once.
    commandLine = buildEngineCommandLine();
    if (commandLine.empty())
    {
        error = describeRefusedEngine();
        if (error.empty())
            error = noEngineText();
        return false;
    }

    process = startFromLine (commandLine);
    if (process == nullptr)
        return error = "启动虚拟声卡引擎失败", false;

    // The 60 pauses of 100 ms make six seconds, but each round may also spend up to 300 ms
    // connecting, so the longest wait is about 24 seconds.
    for (int poll = 0; poll < 60; ++poll)
    {
        if (isEngineRunning())
            return true;
        // An engine that has already exited will not open its port, so the remaining rounds are
        // skipped.
        if (process->exitCode() != os::stillActiveExitCode)
            break;
        // Stopping here leaves the child running and process set, so a later stopEngine can still
        // end it.
        if (! waits().waitFor (std::chrono::milliseconds (100)))
            return false;
    }
    const int code = process->exitCode();
    // The text shows -1 when the engine was still running after the last round; otherwise it shows
    // the engine's real exit code.
    error = "虚拟声卡引擎起来了但控制口没开（退出码 " + std::to_string (code == os::stillActiveExitCode ? -1 : code) + "）";
    return false;
}

void EngineProcess::stopEngine()
{
    // Asks politely first, and does so even for an engine this object did not start. Only its own
    // child is then watched and, if need be, killed.
    if (isEngineRunning())
    {
        std::string reply, ignored;
        sendEngineCommand ("quit", reply, ignored);
    }
    if (process == nullptr)
        return;
    // Gives the child up to 30 checks of 100 ms, about three seconds, to act on quit before it is
    // killed.
    for (int check = 0; check < 30; ++check)
    {
        if (process->exitCode() != os::stillActiveExitCode)
            break;
        if (! waits().waitFor (std::chrono::milliseconds (100)))
            return; // a stop request leaves the child alone
    }
    if (process->exitCode() == os::stillActiveExitCode)
    {
        process->kill();
        process->wait (std::chrono::milliseconds (1000));
    }
    process.reset();
}

bool waitForChannelEndpoint (std::string& error)
{
    const auto started = waits().nowMs();
    // Checks first and waits after, so an endpoint that is already there returns at once.
    // Otherwise it looks about every half second for 30 seconds.
    while (waits().nowMs() - started < 30000)
    {
        if (! findChannelEndpointId().empty())
            return true;
        if (! waits().waitFor (std::chrono::milliseconds (500)))
            return false;
    }
    error = std::string ("等不到「") + engineIdentity::channelName + "」播放端点（Windows 枚举通常要 5–15 秒）";
    return false;
}

std::string findChannelEndpointId()
{
    for (const auto& e : listRenderEndpoints())
        if (e.name.find (engineIdentity::channelName) != std::string::npos)
            return e.id;
    return {};
}

void stopAnyEngine()
{
    {
        Connection connection (std::chrono::milliseconds (300));
        if (connection.open)
        {
            asio::error_code ignored;
            asio::write (connection.socket, asio::buffer ("quit\n", 5), ignored);
        }
        if (connection.open)
        {
            // The engine gets 1.5 seconds to leave while the connection is still open, and the
            // function then returns without a check or a forced end.
            waits().waitFor (std::chrono::milliseconds (1500));
            return;
        }
    }
    // Every engine by name is the last resort, when no section tells which is ours.
    if (! endSectionEngine())
        runTaskkill ({ "/F", "/IM", engineIdentity::engineFileName });
    // Gives the ended process time to disappear; the result is ignored because nothing follows
    // that a stop request could skip.
    waits().waitFor (std::chrono::milliseconds (700));
}

// Unlike startEngine it neither looks for a running engine nor polls the control port. True means
// only that the process was started, so a caller that needs an answering engine must ask
// isEngineRunning.
bool startEngineDetached (std::string& error)
{
    const auto line = buildEngineCommandLine();
    if (line.empty())
    {
        error = describeRefusedEngine();
        if (error.empty())
            error = "找不到虚拟声卡引擎 Lunthe.exe。";
        return false;
    }
    // The handle is dropped straight away; the engine was started detached and goes on without it.
    if (startFromLine (line) == nullptr)
        return error = "引擎启动失败。", false;
    waits().waitFor (std::chrono::milliseconds (1500));
    return true;
}

// Returns -1 when the program could not be started, os::stillActiveExitCode when it outlasts the
// limit, and otherwise its own exit code. This wait does not go through the stop signal, so only
// the limit ends it early.
int runProcessAndWait (const std::filesystem::path& program, const std::vector<std::string>& arguments, std::chrono::milliseconds limit)
{
    os::ProcessOptions options;
    options.program = program;
    options.arguments = arguments;
    options.hidden = true;
    os::ChildProcess child;
    std::string ignored;
    if (! child.start (options, ignored))
        return -1;
    if (! child.wait (limit))
        return os::stillActiveExitCode; // left running
    return child.exitCode();
}

} // namespace dravik::platform
