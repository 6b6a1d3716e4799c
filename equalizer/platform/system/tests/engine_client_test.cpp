// The engine process and its control-port client: the fixed command line, finding the engine,
// the client against the engine's own control server, starting, stopping and waiting, the
// last-resort stop through taskkill.exe, and the real Linux Lunthe with the golden command line.

#include "engine_test_support.h"

#include "PrivateMachine.h"

#include "control.h"
#include "engine.h"

#include "os/command_line.h"
#include "os/known_folders.h"
#include "os/named_mutex.h"
#include "os/named_section.h"
#include "os/tests/elevated_scope.h"

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>

namespace dravik::platform
{
namespace
{

using namespace std::chrono_literals;
using testing::InstantWaits;
using testing::Machine;
using testing::readFile;
using testing::writeScript;

const char* goldenTail = " -name \"KELVRA校准通道\" -cables 1 -role playback -terminal line -bit 24 -pid-base 23041"
                         " -rates 44100,48000,88200,96000,176400,192000 -bridge -section-prefix Fenwar"
                         " -listen 127.0.0.1:3251 -attach -bridge-ms 250 -buffer-ms 250 -warmup=false";

const std::vector<std::string> goldenArguments = {
    "-name", "KELVRA校准通道", "-cables", "1", "-role", "playback", "-terminal", "line", "-bit", "24",
    "-pid-base", "23041", "-rates", "44100,48000,88200,96000,176400,192000", "-bridge", "-section-prefix", "Fenwar",
    "-listen", "127.0.0.1:3251", "-attach", "-bridge-ms", "250", "-buffer-ms", "250", "-warmup=false" };

// The engine's own control server, in-process, on a port the system picks; the client speaks to
// it while it lives.
struct EngineStandIn
{
    std::atomic<int> quits { 0 };
    std::atomic<int> forced { 0 };
    lunthe::ControlServer server;
    std::optional<testing::ControlPortAt> pointed;

    EngineStandIn()
        : server ("127.0.0.1:3251", [] (const std::string&) {},
                  lunthe::ControlActions {
                      [] (std::uint32_t rate) -> lunthe::Result<std::string> { return "cable rebuilt at " + std::to_string (rate) + " Hz"; },
                      [this] (std::uint32_t rate) { forced = static_cast<int> (rate); return std::string ("applied to 1 of 1 devices"); },
                      [this] { ++quits; } })
    {
        EXPECT_TRUE (server.start (std::uint16_t { 0 }).ok());
        pointed.emplace (server.port());
    }
};

class EngineClient : public Machine
{
};

TEST_F (EngineClient, CommandLineIsTheGoldenOneWithPathAndNameAlwaysQuoted)
{
    for (const auto* folder : { "plain", "with blank" })
    {
        const auto engine = dir / folder / "Lunthe.exe";
        std::filesystem::create_directories (engine.parent_path());
        writeScript (engine, "exit 0");
        ::setenv (engineIdentity::overrideVariable, engine.c_str(), 1);
        EXPECT_EQ (findEngineExecutable(), engine);
        EXPECT_EQ (buildEngineCommandLine(), "\"" + engine.string() + "\"" + goldenTail);

        // What the engine reads back is exactly the flag list, on Windows as here.
        auto words = splitCommandLine (buildEngineCommandLine());
        ASSERT_FALSE (words.empty());
        EXPECT_EQ (words.front(), engine.string());
        words.erase (words.begin());
        EXPECT_EQ (words, goldenArguments);
    }
    EXPECT_EQ (getBridgeSectionName().rfind ("Local\\", 0), 0u);
    setBridgeSectionPrefixForTesting ("");
    EXPECT_EQ (getBridgeSectionName(), "Local\\Fenwar1");
}

TEST_F (EngineClient, OverrideNamingAFolderOrAMissingFileIsSkipped)
{
    for (const auto& bad : { dir, dir / "missing.exe" })
    {
        ::setenv (engineIdentity::overrideVariable, bad.c_str(), 1);
        const auto candidates = engineExecutableCandidates();
        ASSERT_FALSE (candidates.empty());
        EXPECT_EQ (candidates.front(), bad);
        EXPECT_EQ (findEngineExecutable(), std::filesystem::path()); // nothing beside the test either
        EXPECT_EQ (buildEngineCommandLine(), "");
    }
}

// The desktop program runs elevated and the engine inherits its rights: the override variable (the
// user's to set) may not name a program others can change.
TEST_F (EngineClient, ElevatedProgramRefusesAnEngineOthersCanChangeAndTakesTheNextOne)
{
    namespace fs = std::filesystem;
    const auto safeFolder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                            | fs::perms::others_exec;
    const auto planted = dir / "planted" / "Lunthe.exe";
    const auto next = dir / "program" / "Engine" / "Lunthe";
    for (const auto& engine : { planted, next })
    {
        fs::create_directories (engine.parent_path());
        fs::permissions (engine.parent_path(), safeFolder);
        writeScript (engine, "exit 0");
    }
    fs::permissions (dir, safeFolder);
    fs::permissions (planted, fs::perms::group_write, fs::perm_options::add);
    setProgramFolderForTesting (dir / "program");
    ::setenv (engineIdentity::overrideVariable, planted.c_str(), 1);
    const std::string refusal = "refusing to start " + planted.string() + ": " + planted.string() + " can be changed by non-administrators";

    {
        os::testing::ElevatedScope limited (false);
        EXPECT_EQ (findEngineExecutable(), planted); // a program at the user's own rights starts what the user names
    }

    os::testing::ElevatedScope elevated;
    EXPECT_EQ (findEngineExecutable(), next);
    EXPECT_EQ (buildEngineCommandLine(), "\"" + next.string() + "\"" + goldenTail);
    EXPECT_EQ (elevated.refusals, (std::vector<std::string> { refusal, refusal }));

    // With no other candidate the start fails, the refusal logged once, and the user is told
    // the engine was refused, not missing: which file, why, and where to install it instead.
    fs::remove (next);
    elevated.refusals.clear();
    EngineProcess record;
    std::string error;
    EXPECT_FALSE (record.startEngine (error));
    const std::string refusedText = "没有启动虚拟声卡引擎：普通用户也能改写它或它所在的文件夹，以管理员身份运行的 Mornell 不启动这样的程序。"
                                    "请把 Mornell 连同 Lunthe.exe 安装到只有管理员能写入的文件夹（例如 Program Files 下）再打开。引擎位置："
                                    + planted.string();
    EXPECT_EQ (error, refusedText);
    EXPECT_EQ (record.process, nullptr);
    EXPECT_EQ (elevated.refusals, std::vector<std::string> { refusal });
    EXPECT_FALSE (startEngineDetached (error));
    EXPECT_EQ (error, refusedText);
    EXPECT_EQ (describeRefusedEngine(), refusedText);
    {
        os::testing::ElevatedScope limited (false);
        EXPECT_EQ (describeRefusedEngine(), ""); // nothing is refused at the user's own rights
    }

    // The same file once only administrators can change it.
    fs::permissions (planted, fs::perms::group_write, fs::perm_options::remove);
    EXPECT_EQ (findEngineExecutable(), planted);
}

TEST_F (EngineClient, FixedDevelopmentPathIsNeverTriedInReleaseBuilds)
{
#if defined(NDEBUG)
    for (const auto& c : engineExecutableCandidates())
        EXPECT_NE (c, std::filesystem::path (engineIdentity::developmentFallback));
#else
    GTEST_SKIP() << "debug build: the development fallback is allowed";
#endif
}

TEST_F (EngineClient, RequestsAgainstTheEnginesControlServer)
{
    EngineStandIn engine;
    std::string error = "untouched";
    EXPECT_TRUE (isEngineRunning());

    EXPECT_TRUE (forceEngineRate (48000, error));
    EXPECT_EQ (error, "untouched");

    struct Case
    {
        std::string command, reply;
    };
    for (const auto& c : { Case { "force-rate 96000", "ok 96000 scheduled" }, Case { "force-rate 7999", "error bad rate" },
                           Case { "set-rate 44100", "ok 44100 0ms cable rebuilt at 44100 Hz" },
                           Case { "hello", "error unknown command" }, Case { "quit", "ok quitting" } })
    {
        std::string reply;
        EXPECT_TRUE (sendEngineCommand (c.command, reply, error)) << c.command;
        if (c.command.rfind ("set-rate", 0) == 0)
            EXPECT_EQ (reply.rfind ("ok 44100 ", 0), 0u) << reply;
        else
            EXPECT_EQ (reply, c.reply);
    }
    for (int i = 0; i < 200 && engine.quits.load() == 0; ++i)
        std::this_thread::sleep_for (5ms); // the engine quits after its reply
    EXPECT_EQ (engine.quits.load(), 1);

    EXPECT_FALSE (forceEngineRate (384001, error));
    EXPECT_EQ (error, "引擎拒绝了速率 384001：error bad rate");
}

TEST_F (EngineClient, DeadPortGivesTheConnectionError)
{
    std::string reply, error;
    EXPECT_FALSE (isEngineRunning());
    EXPECT_FALSE (sendEngineCommand ("force-rate 48000", reply, error));
    EXPECT_EQ (error, "连不上虚拟声卡引擎的控制口（端口 3252）");
    error.clear();
    EXPECT_FALSE (forceEngineRate (48000, error));
    EXPECT_EQ (error, "连不上虚拟声卡引擎的控制口（端口 3252）");
}

// A peer that answers each connection with `answer` and then waits before closing.
struct OneShotPeer
{
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor { context, asio::ip::tcp::endpoint (asio::ip::address_v4::loopback(), 0) };
    testing::ControlPortAt pointed { acceptor.local_endpoint().port() };
    std::thread thread;

    OneShotPeer (std::string answer, std::chrono::milliseconds holdOpen)
    {
        thread = std::thread ([this, answer, holdOpen] {
            asio::error_code ec;
            auto socket = acceptor.accept (ec);
            if (ec)
                return;
            char buffer[64];
            socket.read_some (asio::buffer (buffer), ec);
            if (! answer.empty())
                asio::write (socket, asio::buffer (answer), ec);
            std::this_thread::sleep_for (holdOpen);
        });
    }
    ~OneShotPeer() { thread.join(); }
};

TEST_F (EngineClient, ReplyWithoutLineFeedIsStillUsedAfterTheReadAttempts)
{
    OneShotPeer peer ("ok 44100 scheduled", 1500ms);
    std::string reply, error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE (sendEngineCommand ("force-rate 44100", reply, error));
    EXPECT_EQ (reply, "ok 44100 scheduled");
    EXPECT_GE (std::chrono::steady_clock::now() - started, 900ms); // forty attempts, 25 ms apart
}

TEST_F (EngineClient, EmptyReplyFailsAndLeavesTheErrorAlone)
{
    OneShotPeer peer ("", 0ms);
    std::string reply, error = "untouched";
    EXPECT_FALSE (sendEngineCommand ("force-rate 44100", reply, error));
    EXPECT_EQ (error, "untouched");
}

TEST_F (EngineClient, AnsweringEngineIsReusedAndOnlyAskedToQuit)
{
    EngineStandIn engine;
    EngineProcess record;
    std::string error;
    EXPECT_TRUE (record.startEngine (error));
    EXPECT_EQ (record.process, nullptr);
    EXPECT_EQ (record.commandLine, "");
    record.stopEngine();
    for (int i = 0; i < 200 && engine.quits.load() == 0; ++i)
        std::this_thread::sleep_for (5ms);
    EXPECT_EQ (engine.quits.load(), 1);
}

TEST_F (EngineClient, MissingEngineIsReported)
{
    EngineProcess record;
    std::string error;
    EXPECT_FALSE (record.startEngine (error));
    EXPECT_EQ (error, "找不到虚拟声卡引擎 Lunthe.exe（应当和 Mornell.exe 放在一起）");
    EXPECT_FALSE (startEngineDetached (error));
    EXPECT_EQ (error, "找不到虚拟声卡引擎 Lunthe.exe。");
}

TEST_F (EngineClient, EngineThatExitsDuringStartUpIsReportedWithItsCodeAtOnce)
{
    writeScript (dir / "Lunthe.exe", "exit 1");
    ::setenv (engineIdentity::overrideVariable, (dir / "Lunthe.exe").c_str(), 1);
    EngineProcess record;
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE (record.startEngine (error));
    EXPECT_EQ (error, "虚拟声卡引擎起来了但控制口没开（退出码 1）");
    EXPECT_LT (std::chrono::steady_clock::now() - started, 3s); // not all sixty polls
    EXPECT_EQ (record.commandLine, buildEngineCommandLine());
}

TEST_F (EngineClient, EngineThatNeverOpensItsPortIsLeftRunningThenTerminatedByStop)
{
    writeScript (dir / "Lunthe.exe", "exec sleep 60");
    ::setenv (engineIdentity::overrideVariable, (dir / "Lunthe.exe").c_str(), 1);
    InstantWaits waits;
    ScopedStopSignal scope (waits);
    EngineProcess record;
    std::string error;
    EXPECT_FALSE (record.startEngine (error));
    EXPECT_EQ (error, "虚拟声卡引擎起来了但控制口没开（退出码 -1）");
    ASSERT_NE (record.process, nullptr);
    const auto pid = static_cast<pid_t> (record.process->id());
    EXPECT_EQ (::kill (pid, 0), 0);
    EXPECT_GE (waits.now, 1000u + 59 * 100u);

    record.stopEngine();
    EXPECT_EQ (record.process, nullptr);
    EXPECT_NE (::kill (pid, 0), 0);
}

TEST_F (EngineClient, StopRequestEndsEveryWaitWithoutAnError)
{
    writeScript (dir / "Lunthe.exe", "exec sleep 60");
    ::setenv (engineIdentity::overrideVariable, (dir / "Lunthe.exe").c_str(), 1);
    EngineProcess record;
    std::string error = "untouched";
    {
        // The stop arrives while the engine starts: the start happens, its first wait ends it.
        InstantWaits waits;
        ScopedStopSignal scope (waits);
        struct StopAtFirstWait final : public StopSignal
        {
            bool stopRequested() const override { return false; }
            bool waitFor (std::chrono::milliseconds) override { return false; }
            std::uint64_t nowMs() const override { return 0; }
        } stopAtFirstWait;
        ScopedStopSignal inner (stopAtFirstWait);
        EXPECT_FALSE (record.startEngine (error));
        EXPECT_EQ (error, "untouched");
        ASSERT_NE (record.process, nullptr);
        const auto pid = static_cast<pid_t> (record.process->id());
        record.stopEngine(); // a stop request leaves the child alone
        ASSERT_NE (record.process, nullptr);
        EXPECT_EQ (::kill (pid, 0), 0);
        EXPECT_FALSE (waitForChannelEndpoint (error));
        EXPECT_EQ (error, "untouched");
    }
    InstantWaits waits;
    ScopedStopSignal scope (waits);
    record.stopEngine(); // no stop requested now: terminated
    EXPECT_EQ (record.process, nullptr);
}

TEST_F (EngineClient, ChannelEndpointIsFoundOrTheWaitTimesOutAfterThirtySeconds)
{
    InstantWaits waits;
    ScopedStopSignal scope (waits);
    std::string error;
    EXPECT_EQ (findChannelEndpointId(), "");
    EXPECT_FALSE (waitForChannelEndpoint (error));
    EXPECT_EQ (error, "等不到「KELVRA校准通道」播放端点（Windows 枚举通常要 5–15 秒）");
    EXPECT_GE (waits.now - 1000, 30000u);
    EXPECT_LE (waits.now - 1000, 30500u);

    addChannelEndpoint();
    error.clear();
    EXPECT_TRUE (waitForChannelEndpoint (error));
    EXPECT_EQ (error, "");
    EXPECT_EQ (findChannelEndpointId(), "{0.0.0.00000000}.{c4a77e1a-0000-0000-0000-000000000001}");
}

// Two programs named like the engine, on this test's machine only.
struct TwoEngines
{
    os::ChildProcess ours, unrelated;

    explicit TwoEngines (const std::filesystem::path& dir)
    {
        std::filesystem::copy_file ("/bin/sleep", dir / "Lunthe");
        for (auto* child : { &ours, &unrelated })
        {
            os::ProcessOptions o;
            o.program = dir / "Lunthe";
            o.arguments = { "60" };
            std::string error;
            EXPECT_TRUE (child->start (o, error)) << error;
        }
    }
    ~TwoEngines()
    {
        ours.kill();
        unrelated.kill();
    }
    static bool ended (os::ChildProcess& c) { return c.wait (2s); }
};

TEST_F (EngineClient, StopAnyEngineAsksAnAnsweringEngineToQuit)
{
    EngineStandIn engine;
    InstantWaits waits;
    ScopedStopSignal scope (waits);
    stopAnyEngine();
    for (int i = 0; i < 100 && engine.quits.load() == 0; ++i)
        std::this_thread::sleep_for (10ms);
    EXPECT_EQ (engine.quits.load(), 1);
    EXPECT_EQ (waits.now, 1000u + 1500u);
    EXPECT_EQ (calls(), ""); // taskkill.exe not run
}

TEST_F (EngineClient, StopAnyEngineEndsOnlyTheEngineItsSectionNames)
{
    TwoEngines engines (dir);
    os::NamedSection section;
    os::SectionError sectionError;
    ASSERT_TRUE (section.create (getBridgeSectionName(), 128, sectionError)) << sectionError.text;
    std::memcpy (section.data(), "TBRG", 4);
    const std::uint32_t pid = engines.ours.id();
    std::memcpy (section.data() + 40, &pid, sizeof pid);

    InstantWaits waits;
    ScopedStopSignal scope (waits);
    stopAnyEngine();
    EXPECT_TRUE (TwoEngines::ended (engines.ours));
    EXPECT_FALSE (engines.unrelated.wait (300ms));
    EXPECT_EQ (calls(), "taskkill.exe /F /PID " + std::to_string (pid) + " /FI IMAGENAME eq Lunthe.exe\n");
    EXPECT_GE (waits.now, 1000u + 700u);
}

TEST_F (EngineClient, StopAnyEngineWithoutASectionFallsBackToTheImageName)
{
    TwoEngines engines (dir);
    InstantWaits waits;
    ScopedStopSignal scope (waits);
    stopAnyEngine();
    EXPECT_TRUE (TwoEngines::ended (engines.ours));
    EXPECT_TRUE (TwoEngines::ended (engines.unrelated));
    EXPECT_EQ (calls(), "taskkill.exe /F /IM Lunthe.exe\n");
    EXPECT_EQ (waits.now, 1000u + 700u);
}

// taskkill.exe is the system's: a program of that name first on PATH (or in the current folder)
// is never run, elevated or not.
TEST_F (EngineClient, StopAnyEngineRunsTaskkillFromTheSystemFolderOnly)
{
    std::filesystem::create_directories (dir / "planted");
    writeScript (dir / "planted" / "taskkill.exe", "echo planted >> \"" + (dir / "planted.txt").string() + "\"");
    const std::string path = (dir / "planted").string() + ":" + oldPath;
    ::setenv ("PATH", path.c_str(), 1);
    for (const bool elevatedRun : { false, true })
    {
        SCOPED_TRACE (elevatedRun ? "elevated" : "limited");
        os::testing::ElevatedScope rights (elevatedRun);
        std::filesystem::remove (dir / "calls.txt");
        InstantWaits waits;
        ScopedStopSignal scope (waits);
        stopAnyEngine();
        EXPECT_EQ (calls(), "taskkill.exe /F /IM Lunthe.exe\n");
        EXPECT_FALSE (std::filesystem::exists (dir / "planted.txt"));
        EXPECT_TRUE (rights.refusals.empty());
    }
}

TEST_F (EngineClient, ToolArgumentsEndingInABackslashKeepTheirClosingQuote)
{
    const std::vector<std::string> arguments = { "install", "C:\\Program Files\\Mornell\\drivers\\", "a \"quoted\" word", "" };
    // On Windows the child splits one line: it must give back exactly these arguments.
    const auto line = os::buildWindowsCommandLine ("C:\\Program Files\\USBip\\devnode.exe", arguments);
    ASSERT_TRUE (line);
    auto parsed = os::parseWindowsCommandLine (*line);
    ASSERT_FALSE (parsed.empty());
    parsed.erase (parsed.begin());
    EXPECT_EQ (parsed, arguments);

    writeScript (dir / "tool", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"" + (dir / "args").string() + "\"; exit 3");
    EXPECT_EQ (runProcessAndWait (dir / "tool", arguments), 3);
    EXPECT_EQ (readFile (dir / "args"), "[install][C:\\Program Files\\Mornell\\drivers\\][a \"quoted\" word][]");
    EXPECT_EQ (runProcessAndWait (dir / "no such tool", {}), -1);
}

TEST_F (EngineClient, InstanceMutexIsTheOneTheEngineTakesForTheChannelName)
{
    EXPECT_EQ (engineIdentity::instanceMutexName, lunthe::instanceMutexName (engineIdentity::channelName));
}

// However a test ends, the engine it started does not outlive it.
struct StopAtEnd
{
    EngineProcess& record;
    ~StopAtEnd()
    {
        if (record.process != nullptr)
            record.stopEngine();
    }
};

// An engine of ours left behind: a program named like the engine that holds the instance from
// before its start and never listens (a copy of sleep). With `section` it also keeps the bridge
// section mapped that names its PID, as an engine does.
struct OrphanEngine
{
    pid_t pid = -1;
    bool reaped = false;

    OrphanEngine (const std::filesystem::path& folder, bool section)
    {
        std::filesystem::create_directories (folder);
        const auto program = folder / "Lunthe";
        std::filesystem::copy_file ("/bin/sleep", program);
        const auto lock = os::userRuntimeFolder() / os::mutexFileName (engineIdentity::instanceMutexName);
        const auto sectionName = os::sharedMemoryName (getBridgeSectionName());
        os::NamedSection header;
        os::SectionError error;
        if (section)
        {
            EXPECT_TRUE (header.create (getBridgeSectionName(), 128, error)) << error.text;
        }
        pid = ::fork();
        if (pid == 0)
        {
            // Only async-signal-safe calls here: the descriptors stay open across the exec.
            const int fd = ::open (lock.c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || ::flock (fd, LOCK_EX | LOCK_NB) != 0)
                ::_exit (3);
            if (section)
            {
                const int shm = ::shm_open (sectionName.c_str(), O_RDWR, 0);
                if (shm < 0 || ::fcntl (shm, F_SETFD, 0) != 0 || ::flock (shm, LOCK_SH) != 0)
                    ::_exit (4);
            }
            ::execl (program.c_str(), "Lunthe", "60", static_cast<char*> (nullptr));
            ::_exit (5);
        }
        EXPECT_GT (pid, 0);
        for (int i = 0; i < 500 && ! running (program); ++i)
            std::this_thread::sleep_for (10ms);
        EXPECT_TRUE (running (program));
        if (section)
        {
            std::memcpy (header.data(), "TBRG", 4);
            const auto id = static_cast<std::uint32_t> (pid);
            std::memcpy (header.data() + 40, &id, sizeof id);
        }
    }

    ~OrphanEngine()
    {
        // Only a child of ours that is not reaped yet: kill (-1) would end every process.
        if (pid > 0 && ! reaped)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
    }

    // Ended (and reaped) within the wait.
    bool ended (std::chrono::milliseconds wait)
    {
        if (pid <= 0 || reaped)
            return reaped;
        const auto until = std::chrono::steady_clock::now() + wait;
        do
        {
            if (::waitpid (pid, nullptr, WNOHANG) == pid)
            {
                reaped = true;
                return true;
            }
            std::this_thread::sleep_for (10ms);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

private:
    bool running (const std::filesystem::path& program) const
    {
        std::error_code ec;
        return std::filesystem::read_symlink ("/proc/" + std::to_string (pid) + "/exe", ec) == program;
    }
};

// The orphan holds the instance and never opens its control port, so each engine started would
// exit as a duplicate: after an engine's own retry time it is ended, by the PID its section names,
// and our engine comes up.
TEST_F (EngineClient, OrphanHoldingTheInstanceIsEndedAndOurEngineComesUp)
{
    setEngineControlPortForTesting (0);
    setBridgeSectionPrefixForTesting ("");
    PrivateMachine machine;
    std::string error;
    ASSERT_TRUE (machine.create (STANDIN_BIN, LUNTHE_EXECUTABLE, error)) << error;
    OrphanEngine orphan (machine.dir / "old", true);
    ASSERT_GT (orphan.pid, 0);

    InstantWaits waits;
    waits.real = 100ms; // the engine needs real time to open its port
    ScopedStopSignal scope (waits);
    EngineProcess record;
    const bool started = record.startEngine (error);
    const StopAtEnd stopAtEnd { record };
    ASSERT_TRUE (started) << error;
    EXPECT_TRUE (orphan.ended (5s));
    EXPECT_NE (calls().find ("taskkill.exe /F /PID " + std::to_string (orphan.pid) + " /FI IMAGENAME eq Lunthe.exe\n"), std::string::npos)
        << calls();
    EXPECT_EQ (calls().find ("/IM"), std::string::npos) << calls();
    EXPECT_GE (waits.now - 1000, static_cast<std::uint64_t> (engineIdentity::orphanGraceMs));
    ASSERT_NE (record.process, nullptr);
    std::string reply;
    EXPECT_TRUE (sendEngineCommand ("force-rate 48000", reply, error)) << error;
    EXPECT_EQ (reply, "ok 48000 scheduled");
}

// A holder that opens its control port within an engine's retry time is a starting engine: it is
// used, and nothing is ended.
TEST_F (EngineClient, EngineThatOpensItsPortWhileHoldingTheInstanceIsUsedNotEnded)
{
    os::NamedMutex holder; // this process plays the engine that is still starting
    ASSERT_EQ (holder.create (engineIdentity::instanceMutexName), os::NamedMutex::Outcome::created);
    std::unique_ptr<EngineStandIn> engine;
    struct OpensOnThirdWait final : public StopSignal
    {
        std::function<void()> open;
        int waited = 0;
        std::uint64_t now = 1000;
        bool stopRequested() const override { return false; }
        bool waitFor (std::chrono::milliseconds d) override
        {
            now += static_cast<std::uint64_t> (d.count());
            if (++waited == 3)
                open();
            return true;
        }
        std::uint64_t nowMs() const override { return now; }
    } waits;
    waits.open = [&] { engine = std::make_unique<EngineStandIn>(); };
    ScopedStopSignal scope (waits);
    EngineProcess record;
    std::string error;
    EXPECT_TRUE (record.startEngine (error)) << error;
    EXPECT_EQ (waits.waited, 3);
    EXPECT_EQ (record.process, nullptr);
    EXPECT_EQ (calls(), "");
}

// A holder whose PID no section names is not ended by name (other engines run under that name):
// our engine then exits as a duplicate, reported as before.
TEST_F (EngineClient, OrphanWithoutASectionIsNeverEndedByName)
{
    OrphanEngine orphan (dir / "old", false);
    ASSERT_GT (orphan.pid, 0);
    writeScript (dir / "Lunthe.exe", "exit 0"); // what a duplicate does
    ::setenv (engineIdentity::overrideVariable, (dir / "Lunthe.exe").c_str(), 1);
    InstantWaits waits;
    waits.real = 50ms; // the duplicate needs real time to exit before the polls run out
    ScopedStopSignal scope (waits);
    EngineProcess record;
    std::string error;
    EXPECT_FALSE (record.startEngine (error));
    EXPECT_EQ (error, "虚拟声卡引擎起来了但控制口没开（退出码 0）");
    EXPECT_EQ (calls(), "");
    EXPECT_FALSE (orphan.ended (100ms));
}

// The real engine program, started from the golden command line, on an instance of its own: its
// section prefix, and ports the system picks (which the client reads back from the engine's
// record), so the test never meets or waits for another engine of the machine.
TEST_F (EngineClient, RealLuntheAnswersForceRateAndStops)
{
    setEngineControlPortForTesting (0);
    setBridgeSectionPrefixForTesting ("");
    const std::string prefix = "Real" + std::to_string (::getpid()) + "x";
    setPrivateEngineInstance (0, prefix);
    struct RestoreInstance
    {
        ~RestoreInstance() { setPrivateEngineInstance (0, {}); }
    } restoreInstance;
    ::setenv (engineIdentity::overrideVariable, LUNTHE_EXECUTABLE, 1);
    ::setenv ("LOCALAPPDATA", dir.c_str(), 1); // the engine's log, manifest and ports stay in the test's folder
    EXPECT_FALSE (isEngineRunning());
    EngineProcess record;
    std::string error;
    const bool started = record.startEngine (error);
    const StopAtEnd stopAtEnd { record };
    ASSERT_TRUE (started) << error;
    ASSERT_NE (record.process, nullptr);
    const auto instanceOf = [&] (std::string text) {
        text.replace (text.find ("Fenwar"), 6, prefix);
        text.replace (text.find ("127.0.0.1:3251"), 14, "127.0.0.1:0");
        return text;
    };
    EXPECT_EQ (record.commandLine, "\"" + std::string (LUNTHE_EXECUTABLE) + "\"" + instanceOf (goldenTail));
    const auto ports = recordedEnginePorts();
    ASSERT_TRUE (ports.has_value());
    EXPECT_NE (ports->usbip, 0);
    EXPECT_EQ (engineControlPort(), ports->control);

    // The engine got exactly the flag list.
    std::string cmdline = readFile ("/proc/" + std::to_string (record.process->id()) + "/cmdline");
    std::vector<std::string> argv;
    for (std::size_t at = 0; at < cmdline.size();)
    {
        const auto end = cmdline.find ('\0', at);
        argv.push_back (cmdline.substr (at, end - at));
        at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    ASSERT_FALSE (argv.empty());
    argv.erase (argv.begin());
    auto expected = goldenArguments;
    std::replace (expected.begin(), expected.end(), std::string ("Fenwar"), prefix);
    std::replace (expected.begin(), expected.end(), std::string ("127.0.0.1:3251"), std::string ("127.0.0.1:0"));
    EXPECT_EQ (argv, expected);

    std::string reply;
    EXPECT_TRUE (sendEngineCommand ("force-rate 48000", reply, error)) << error;
    EXPECT_EQ (reply, "ok 48000 scheduled");
    EXPECT_TRUE (forceEngineRate (48000, error)) << error;

    record.stopEngine();
    EXPECT_EQ (record.process, nullptr);
    EXPECT_FALSE (isEngineRunning());
    error.clear();
    EXPECT_FALSE (forceEngineRate (48000, error));
    EXPECT_EQ (error, "连不上虚拟声卡引擎的控制口（端口 3252）");
}

} // namespace
} // namespace dravik::platform
