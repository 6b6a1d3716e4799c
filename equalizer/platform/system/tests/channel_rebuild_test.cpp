// The reinstall job's steps and failures through the devnode.exe and taskkill.exe stand-ins
// (devnode.exe found under a temporary ProgramFiles), as one table; the paths' checks; one
// reinstall at a time and the wait the program's shutdown makes.

#include "engine_test_support.h"

#include "ChannelRebuild.h"

#include "os/tests/elevated_scope.h"

#include <thread>

namespace dravik::platform
{
namespace
{

using namespace std::chrono_literals;
using testing::InstantWaits;
using testing::readFile;
using testing::writeScript;

const std::string channelId = "{0.0.0.00000000}.{c4a77e1a-0000-0000-0000-000000000001}";

// A machine with the driver tool and driver file in place but no engine. Each test adds an engine,
// tool failures or a broken device node as it needs them.
class ChannelRebuild : public testing::Machine
{
public:
    RebuildPaths paths;

    void SetUp() override
    {
        Machine::SetUp();
        ::setenv ("ProgramFiles", (dir / "Program Files").c_str(), 1);
        std::filesystem::create_directories (dir / "Program Files" / "USBip");
        // A real copy, so a test can delete it or change its permissions without touching the
        // shared tool.
        std::filesystem::copy_file (std::string (STANDIN_BIN) + "/devnode.exe", dir / "Program Files" / "USBip" / "devnode.exe");
        std::filesystem::create_directories (dir / "Mornell" / "drivers");
        std::ofstream (dir / "Mornell" / "drivers" / "usbip2_ude.inf") << "[Version]\n";
        paths = { dir / "Program Files" / "USBip" / "devnode.exe", dir / "Mornell" / "drivers" / "usbip2_ude.inf" };
    }

    void TearDown() override
    {
        ::unsetenv ("ProgramFiles");
        Machine::TearDown();
    }

    // An engine that makes the channel's endpoint appear (or not) and records that it ran.
    void engine (bool makesChannel)
    {
        // The engine is a shell script: it leaves a marker file, may register the endpoint, and
        // exits. The marker is the only proof that it ran, since the script does not stay alive.
        const auto marker = (dir / "engine-started").string();
        std::string body = "echo started >> \"" + marker + "\"\n";
        // The endpoint's name holds the channel name in parentheses, matching
        // engineIdentity::channelName. Without this line the wait for the channel runs to its
        // time-out.
        if (makesChannel)
            body += "\"" + std::string (WINSTATE_TOOL) + "\" add-endpoint \"" + channelId + "\" render --name \"线路 (KELVRA校准通道)\"\n";
        writeScript (dir / "Lunthe.exe", body + "exit 0");
        ::setenv (engineIdentity::overrideVariable, (dir / "Lunthe.exe").c_str(), 1);
    }

    void script (const std::string& tool, int exitCode)
    {
        std::string error;
        ASSERT_TRUE (winstate::Store (dir / "state.json").update (
            [&] (winstate::State& s, std::string&) {
                // The key may name a subcommand, as in "devnode.exe:install", so that removing and
                // installing can be made to fail independently.
                s.faults.tools[tool] = winstate::ToolScript { exitCode, "", 0 };
                return true;
            },
            error));
    }

    void staleNode()
    {
        std::string error;
        ASSERT_TRUE (winstate::Store (dir / "state.json").update (
            [] (winstate::State& s, std::string&) {
                // A node left in the "Error" status under the id the reinstall is expected to
                // bring back as "OK". A run that installs nothing therefore cannot pass for a good
                // one.
                s.putNode ({ "ROOT\\USBIP_WIN2\\UDE\\0000", "USB", "old", "Error" });
                return true;
            },
            error));
    }

    winstate::State state()
    {
        winstate::State s;
        std::string error;
        EXPECT_TRUE (winstate::Store (dir / "state.json").read (s, error));
        return s;
    }
};

TEST_F (ChannelRebuild, StepsAndFailuresThroughTheStandIns)
{
    struct Case
    {
        const char* what;
        std::function<void (ChannelRebuild&)> arrange;
        // The step numbers the job reports, in order: 0 stopping the engine, 1 the device node, 2
        // starting the engine, 3 waiting for the channel. The last one listed is where the case
        // ended.
        std::vector<int> steps;
        bool ok;
        std::string message;
        bool engineStarted;
        bool nodeInstalled;
    };
    // After a failed install the engine is started again without step 2 being reported, so those
    // cases list only 0 and 1 and still expect the engine's marker.
    const Case cases[] = {
        { "healthy", [] (ChannelRebuild& t) { t.engine (true); }, { 0, 1, 2, 3 }, true, "", true, true },
        { "remove fails: ignored", [] (ChannelRebuild& t) { t.engine (true); t.script ("devnode.exe:remove", 5); },
          { 0, 1, 2, 3 }, true, "", true, true },
        { "install exits 1: engine restarted anyway",
          [] (ChannelRebuild& t) { t.engine (true); t.script ("devnode.exe:install", 1); }, { 0, 1 }, false,
          "重建 USB/IP 设备节点失败（devnode 退出码 1）。", true, false },
        { "devnode gone: does not start", [] (ChannelRebuild& t) { t.engine (true); std::filesystem::remove (t.paths.devnode); },
          { 0, 1 }, false, "重建 USB/IP 设备节点失败（devnode 退出码 -1）。", true, false },
        { "no engine", [] (ChannelRebuild&) {}, { 0, 1, 2 }, false, "找不到虚拟声卡引擎 Lunthe.exe。", false, true },
        { "engine cannot start",
          [] (ChannelRebuild& t) {
              // The file exists but lacks the execute permission, so it is found and then fails to
              // start. That gives a different message from the case with no engine at all.
              t.engine (true);
              std::filesystem::permissions (t.dir / "Lunthe.exe", std::filesystem::perms::owner_read);
          },
          { 0, 1, 2 }, false, "引擎启动失败。", false, true },
        { "channel never listed", [] (ChannelRebuild& t) { t.engine (false); }, { 0, 1, 2, 3 }, false,
          "设备节点已重建、引擎已启动，但 30 秒内没等到「KELVRA校准通道」端点。", true, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Rebuilds the machine for each case so that nodes, markers and logs do not carry over.
        // The pair stays balanced with the SetUp before the test and the TearDown after it.
        TearDown();
        SetUp();
        staleNode();
        c.arrange (*this);

        const std::string inf = paths.inf.string();
        InstantWaits waits;
        waits.real = 10ms; // the detached engine adds its endpoint meanwhile
        // Declared after `waits` so that it is removed first, while the signal it installed still
        // exists. It holds for this thread only, which is the one runChannelRebuild is called on.
        ScopedStopSignal scope (waits);
        std::vector<int> steps;
        const auto outcome = runChannelRebuild (paths, [&] (int s) { steps.push_back (s); });
        EXPECT_EQ (steps, c.steps);
        EXPECT_EQ (outcome.ok, c.ok);
        EXPECT_EQ (outcome.message, c.message);

        // taskkill.exe first (nothing answered on the control port), then devnode remove, install.
        const auto log = calls();
        // rfind from position 0 tests that the log starts with this line, so nothing may run
        // before the engine is stopped.
        EXPECT_EQ (log.rfind ("taskkill.exe /F /IM Lunthe.exe\n", 0), 0u) << log;
        if (std::filesystem::exists (paths.devnode))
        {
            // Searched as one string across the line break, which proves that install follows
            // remove directly, even when remove was scripted to fail.
            EXPECT_NE (log.find ("devnode.exe remove ROOT\\USBIP_WIN2\\UDE ROOT\ndevnode.exe install " + inf + " ROOT\\USBIP_WIN2\\UDE\n"),
                       std::string::npos)
                << log;
        }
        EXPECT_EQ (std::filesystem::exists (dir / "engine-started"), c.engineStarted);
        const auto s = state();
        const auto* node = s.findNode ("ROOT\\USBIP_WIN2\\UDE\\0000");
        // True only for a node that is present and "OK"; a removed node and one still in "Error"
        // both count as not installed.
        EXPECT_EQ (node != nullptr && node->status == "OK", c.nodeInstalled);
        // stop 700 ms, node 500 + 1000 ms, then 1500 ms per engine start
        EXPECT_GE (waits.now - 1000, 700u + 1500u);
        if (c.message.find ("30 秒") != std::string::npos)
        {
            // Exact because time here is the counter in `waits`: 700 + 1500 + 1500 + 60 × 500 =
            // 33,700 ms. The 30 seconds in the message are the 60 polls of 500 ms.
            EXPECT_EQ (waits.now - 1000, 700u + 1500u + 1500u + 60 * 500u);
        }
    }
}

TEST_F (ChannelRebuild, MissingToolOrDriverFileIsReportedBeforeAnythingRuns)
{
    EXPECT_EQ (checkRebuildPaths (paths), "");
    const auto fromEnvironment = rebuildPaths();
    EXPECT_EQ (fromEnvironment.devnode, paths.devnode);
    EXPECT_EQ (fromEnvironment.inf.filename(), "usbip2_ude.inf");
    EXPECT_EQ (fromEnvironment.inf.parent_path().filename(), "drivers");

    auto noDriver = paths;
    noDriver.inf = dir / "nowhere" / "drivers" / "usbip2_ude.inf";
    EXPECT_EQ (checkRebuildPaths (noDriver), "找不到驱动文件 " + noDriver.inf.string() + "，请重新运行安装包。");

    // The first path exists but is a folder, and is refused with the same message as the missing
    // file: existence alone is not enough.
    for (const auto& devnode : { dir / "Program Files", dir / "Program Files" / "USBip" / "missing.exe" })
    {
        auto noTool = paths;
        noTool.devnode = devnode;
        EXPECT_EQ (checkRebuildPaths (noTool), "找不到 " + devnode.string() + "（USB/IP 驱动工具）。");
    }
    EXPECT_EQ (calls(), "");
}

// %ProgramFiles% is the user's to set, and devnode.exe runs with the program's administrator rights.
TEST_F (ChannelRebuild, ElevatedProgramRefusesADevnodeOthersCanChange)
{
    const auto safeFolder = std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec
                            | std::filesystem::perms::others_read | std::filesystem::perms::others_exec;
    // Locks every folder on the way first, so that the writable file set up next is the only
    // reason for the refusal and the one its text names.
    for (const auto& f : { dir, dir / "Program Files", dir / "Program Files" / "USBip" })
        std::filesystem::permissions (f, safeFolder);
    std::filesystem::permissions (paths.devnode, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
    const std::string refusal = "refusing to start " + paths.devnode.string() + ": " + paths.devnode.string()
                                + " can be changed by non-administrators";
    {
        // The same path passes without elevation, since the tool would then gain no extra rights.
        // The inner block ends this scope before the elevated one begins.
        os::testing::ElevatedScope limited (false);
        EXPECT_EQ (checkRebuildPaths (paths), "");
    }
    os::testing::ElevatedScope elevated;
    EXPECT_EQ (checkRebuildPaths (paths), "拒绝运行 " + paths.devnode.string() + "（非管理员也能修改它或它所在的文件夹）。");
    EXPECT_EQ (elevated.refusals, std::vector<std::string> { refusal });

    // Handed to the job anyway, the tool is not run.
    elevated.refusals.clear();
    engine (true);
    InstantWaits waits;
    ScopedStopSignal scope (waits);
    const auto outcome = runChannelRebuild (paths, {});
    EXPECT_EQ (outcome.message, "重建 USB/IP 设备节点失败（devnode 退出码 -1）。");
    EXPECT_EQ (calls().find ("devnode.exe"), std::string::npos) << calls();
    // Two refusals, one for remove and one for install: the job checks the tool at each start and
    // does not rely on an earlier check of the paths.
    EXPECT_EQ (elevated.refusals, (std::vector<std::string> { refusal, refusal }));
}

TEST_F (ChannelRebuild, SecondReinstallWhileOneRunsIsRefused)
{
    EXPECT_FALSE (isChannelRebuildRunning());
    {
        RebuildClaim first;
        ASSERT_TRUE (first.held());
        // A second claim does not wait; it simply comes back not held, and the caller has to ask.
        // The first claim keeps counting as running until it is destroyed.
        RebuildClaim second;
        EXPECT_FALSE (second.held());
        EXPECT_TRUE (isChannelRebuildRunning());
    }
    EXPECT_FALSE (isChannelRebuildRunning());
    RebuildClaim again;
    EXPECT_TRUE (again.held());
}

TEST_F (ChannelRebuild, QuittingWaitsForARunningReinstallOrSaysItStillRuns)
{
    // On the heap so that the other thread can end the claim at a chosen moment by resetting the
    // pointer.
    auto claim = std::make_unique<RebuildClaim>();
    ASSERT_TRUE (claim->held());
    EXPECT_FALSE (waitForChannelRebuild (50ms));
    std::thread finisher ([&] {
        std::this_thread::sleep_for (100ms);
        claim.reset();
    });
    // The claim goes after about 100 ms, well within the 5 s allowed, while the 50 ms wait above
    // had to run out and return false.
    EXPECT_TRUE (waitForChannelRebuild (5s));
    finisher.join();
    // With no reinstall running even a zero wait returns true, so a normal shutdown is not held
    // up.
    EXPECT_TRUE (waitForChannelRebuild (0ms));
}

} // namespace
} // namespace dravik::platform
