// The engine's parts as main wires them: the housekeeping asks the host about this engine's
// cables by their identity and names, the effects check goes through the elevated task, the
// siblings are looked up beside the engine, every step ends at once when the engine quits, a rate
// change restarts the port only with the switch, and the watcher follows through Capscope.

#include "parts.h"

#include "fake_clock.h"
#include "log_lines.h"
#include "state_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace lunthe
{
namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeClock;
using testing::Lines;

// Remembers what it was asked; nodes go when removed.
class RecordingHost final : public HostOps
{
public:
    // Answers with the current node count, 1 until the removal sets it to 0. So the wait for one
    // node succeeds and the count after the removal finds none. The time limit is ignored, as in
    // the other calls here.
    int countCableNodes (const CableIdentity& id, std::chrono::milliseconds) override
    {
        const std::lock_guard lock (mu);
        identities.push_back (id);
        return nodes;
    }
    HostRun removeStaleCableNodes (const CableIdentity& id, std::chrono::milliseconds) override
    {
        const std::lock_guard lock (mu);
        identities.push_back (id);
        nodes = 0;
        return { true, "", "" };
    }
    int countEndpoints (std::string_view base, std::chrono::milliseconds) override
    {
        const std::lock_guard lock (mu);
        bases.emplace_back (base);
        return 1;
    }
    // Joins the three texts with "|" so that a test can compare the whole request at once.
    HostRun registerLogonTask (std::string_view name, std::string_view program, std::string_view line, std::chrono::milliseconds) override
    {
        const std::lock_guard lock (mu);
        task = std::string (name) + "|" + std::string (program) + "|" + std::string (line);
        return { true, "registered", "" };
    }
    // Puts the base name into its output, which lets a test follow it into the logged warning.
    HostRun detectEnhancements (std::string_view base, std::chrono::milliseconds) override
    {
        const std::lock_guard lock (mu);
        bases.emplace_back (base);
        return { true, "Render/" + std::string (base), "" };
    }

    std::mutex mu;
    int nodes = 1;
    std::vector<CableIdentity> identities;
    std::vector<std::string> bases;
    std::string task;
};

// Sets up one playback cable with a fixed name and product ID. A test changes o, system and
// context first and then calls parts(), which builds the engine parts from them.
class Parts : public testing::StateFixture
{
protected:
    void SetUp() override
    {
        StateFixture::SetUp();
        o.cables = 1;
        o.role = "playback";
        o.name = "KELVRA Cable";
        o.pidBase = 23041;
        o.listen = "127.0.0.1:3251";
        system.executable = exe;
        // The name has a blank in it, so the logon task's command line must put it in quotes.
        system.arguments = { "-name", "KELVRA Cable", "-attach" };
        context.log = log.logger();
        // Reads the device list at the time of the call, so parts() may be called before build()
        // has made the devices.
        context.devices = [this] { return devices; };
    }

    EngineParts parts() { return makeEngineParts (o, context, system); }

    // Fills devices and bridges for the tests. The ASSERT inside leaves only this helper when it
    // fails, and the calling test goes on.
    void build (bool bridge, DeviceHook hook = {})
    {
        o.bridge = bridge;
        // The process ID keeps the section names of test processes running at the same time apart.
        o.sectionPrefix = "PartsTest" + std::to_string (::getpid()) + "_";
        auto built = makeDevices ({ 44100, 48000, 96000 }, 24, 2, o, hook);
        ASSERT_TRUE (built) << built.error().message();
        devices = built->devices;
        bridges = std::move (built->bridges);
    }

    // Adds a playback endpoint whose friendly name contains the cable's name, which is how the
    // engine's steps find it, at the given rate with 24 bits and 2 channels.
    void renderEndpoint (std::uint32_t rate)
    {
        change ([&] (winstate::State& s) {
            winstate::AudioEndpoint e;
            e.id = "{r}";
            e.flow = winstate::Flow::render;
            e.friendlyName = "Speakers (KELVRA Cable)";
            e.deviceFormat = winstate::formatBytes ({ rate, 24, 2 });
            s.putEndpoint (e);
        });
    }

    // Writes the registry side of the endpoint; 0 leaves the enhancements on and 1 switches them
    // off.
    void enhancements (std::uint32_t off)
    {
        change ([&] (winstate::State& s) { addRegistryEndpoint (s, testing::mmdevicesRender, "{r}", "KELVRA Cable", fxDword (off)); });
    }

    // Looks for the exact line. It takes the lock because a test polls it while the restart may be
    // logging from another thread.
    bool logged (const std::string& line)
    {
        const std::lock_guard lock (log.mu);
        return std::find (log.lines.begin(), log.lines.end(), line) != log.lines.end();
    }

    options o;
    PartsSystem system;
    EngineContext context;
    Lines log;
    DeviceList devices;
    std::optional<bridge::Set> bridges;
};

TEST_F (Parts, HousekeepingAsksTheHostAboutThisEnginesCablesByTheirNames)
{
    build (false);
    auto host = std::make_shared<RecordingHost>();
    FakeClock clock;
    system.host = host;
    system.clock = &clock;
    // Keeps its own housekeeping object, as the rest of the parts are a temporary that ends with
    // this statement.
    const auto h = parts().housekeeping;
    h.registerLogonTask();
    EXPECT_TRUE (h.waitForNodes (1));
    EXPECT_TRUE (h.waitForEndpoints (1));
    h.warnAboutEnhancements();
    EXPECT_TRUE (h.removeStaleNodes());

    EXPECT_EQ (host->task, "Mornell Virtual Channel|" + exe.string() + "|-name \"KELVRA Cable\" -attach");
    ASSERT_EQ (host->identities.size(), 3u); // the node wait, the removal and its count
    for (const auto& id : host->identities)
    {
        EXPECT_EQ (id.vendorID, 0x1209);
        EXPECT_EQ (id.productIDs, std::vector<std::uint16_t> { 0x5A01 });
        EXPECT_EQ (id.productNames, std::vector<std::string> { "KELVRA Cable" });
    }
    // One entry comes from the endpoint wait and one from the enhancement check; both must use the
    // device name without additions.
    EXPECT_EQ (host->bases, (std::vector<std::string> { "KELVRA Cable", "KELVRA Cable" }));
    // Compares the complete log, so a missing line, an extra one or a different order fails.
    EXPECT_EQ (log.all(), "persist task registered for \"Mornell Virtual Channel\": " + exe.string() + " -name \"KELVRA Cable\" -attach\n"
                          "cable device nodes are back (1)\n"
                          "audio endpoints are ready (1)\n"
                          "WARNING: Windows audio enhancements are registered on: Render/KELVRA Cable -- the cable level will be "
                          "compressed (loudness equalisation). See docs/AUDIO_EFFECTS.md\n"
                          "cable device nodes removed\n");
}

TEST_F (Parts, SiblingsAreTheProgramsBesideTheEngine)
{
    build (false);
    FakeClock clock;
    system.clock = &clock;
    renderEndpoint (48000);
    auto p = parts();
    // With no sibling in place yet, pinning the rate is an error for the caller, whereas the
    // warm-up just logs a line and is skipped.
    EXPECT_EQ (p.housekeeping.pinFixedRate (96000).error().message(), "Corvel.exe not found next to the engine");
    p.housekeeping.warmUp();
    EXPECT_EQ (log.all(), "warm-up helper not found next to the engine; skipping (first client may start slowly)\n");

    // The programs are added after p was made, and the same p must find them, so the lookup has to
    // happen at each call.
    sibling ("Corvel.exe", fs::path (MORNELL_STANDIN_BIN) / "Corvel.exe");
    sibling ("warmup.exe", fs::path (MORNELL_STANDIN_BIN) / "warmup.exe");
    EXPECT_TRUE (p.housekeeping.pinFixedRate (96000));
    // Reads the stored format back, which proves that the endpoint went from 48000 to 96000 and
    // not only that the call reported success.
    EXPECT_EQ (winstate::parseWaveFormat (*read().findEndpoint ("{r}")->deviceFormat)->samplesPerSec, 96000u);
    log.lines.clear();
    p.housekeeping.warmUp();
    EXPECT_EQ (log.all(), "warming up endpoints matching \"KELVRA Cable\"\nwarm-up complete on attempt 1\n");
}

// The check reads the machine registry for the endpoint named by -name and starts the elevated
// task (the system folder's schtasks.exe) until its switch reads off.
TEST_F (Parts, EffectsCheckAsksTheElevatedTaskUntilTheSwitchIsOff)
{
    enhancements (0);
    FakeClock clock;
    // Runs during the pause, so the next look at the registry finds the switch off and the loop
    // ends after a single wait of 3 s.
    clock.onPause = [this] (auto) { enhancements (1); }; // what the task does
    system.clock = &clock;
    parts().housekeeping.keepEffectsOff();
    EXPECT_EQ (clock.pauses, std::vector<std::chrono::milliseconds> { 3s });
    ASSERT_EQ (log.lines.size(), 2u);
    EXPECT_EQ (log.lines[0], "enhancements are still on for \"KELVRA Cable\"; asking the elevated task");
    // The failed start does not end the step: it still waits and looks again. Only the start of
    // the line is compared, because the exit status depends on the machine.
    EXPECT_TRUE (log.lines[1].starts_with ("schtasks /Run failed: exit status ")) << log.lines[1]; // no such task here
}

// Quit during the first bring-up's housekeeping: every step, with its outside program hanging,
// ends within a second of the stop instead of at its limit (60 s, 45 s, 25 s...).
TEST_F (Parts, QuitDuringTheHousekeepingEndsEveryStepWithinASecond)
{
    build (false);
    renderEndpoint (48000);
    enhancements (0);
    sibling ("Corvel.exe", fs::path (MORNELL_STANDIN_BIN) / "Corvel.exe");
    sibling ("warmup.exe", fs::path (MORNELL_STANDIN_BIN) / "warmup.exe");
    // All four outside programs hang, so a step that waits on one can end early only through the
    // stop. No FakeClock is installed, as the test measures real time.
    change ([] (winstate::State& s) {
        for (const char* tool : { "powershell.exe", "Corvel.exe", "warmup.exe", "schtasks.exe" })
            s.faults.tools[tool] = { 0, "", 120000 };
    });
    // The steps that return a result must report failure when they are cut short, not success.
    const std::vector<std::pair<std::string, std::function<void (const Housekeeping&)>>> steps = {
        { "registerLogonTask", [] (const Housekeeping& h) { h.registerLogonTask(); } },
        { "waitForNodes", [] (const Housekeeping& h) { EXPECT_FALSE (h.waitForNodes (1)); } },
        { "waitForEndpoints", [] (const Housekeeping& h) { EXPECT_FALSE (h.waitForEndpoints (1)); } },
        { "keepEffectsOff", [] (const Housekeeping& h) { h.keepEffectsOff(); } },
        { "pinFixedRate", [] (const Housekeeping& h) { EXPECT_FALSE (h.pinFixedRate (96000)); } },
        { "warnAboutEnhancements", [] (const Housekeeping& h) { h.warnAboutEnhancements(); } },
        { "warmUp", [] (const Housekeeping& h) { h.warmUp(); } },
        { "removeStaleNodes", [] (const Housekeeping& h) { EXPECT_FALSE (h.removeStaleNodes()); } },
    };
    for (const auto& [name, step] : steps)
    {
        // A stop request cannot be taken back, so each step needs a new source. The parts are
        // built after the token is set, so that they carry the new one.
        std::stop_source quit;
        context.stop = quit.get_token();
        const auto h = parts().housekeeping;
        // Waits 150 ms so that the step is already under way when the stop comes. The thread is
        // declared after quit and is joined first, so its reference stays valid.
        std::jthread stopper ([&quit] {
            std::this_thread::sleep_for (150ms);
            quit.request_stop();
        });
        const auto began = std::chrono::steady_clock::now();
        step (h);
        EXPECT_LT (std::chrono::steady_clock::now() - began, 1s) << name;
    }
}

TEST_F (Parts, RateChangeRestartsThePortOnlyWithTheSwitchAndNeverAtAFixedRate)
{
    // usbip.exe that lists no port: a restart that runs ends with its "no port" line.
    const auto usbip = dir / "usbip.exe";
    std::ofstream (usbip) << "#!/bin/sh\nexit 0\n";
    fs::permissions (usbip, fs::perms::owner_all);
    context.usbip = usbip;
    const std::string restarted = "no port found for bus 1-1; skipping re-attach";
    struct Case
    {
        bool rerateRebuild;
        std::uint64_t fixedRate;
        bool restarts;
    };
    // Only the switch without a fixed rate restarts the port; a fixed rate of 48000 overrules the
    // switch.
    for (const auto& c : { Case { true, 0, true }, Case { false, 0, false }, Case { true, 48000, false } })
    {
        log.lines.clear();
        FakeClock clock;
        system.clock = &clock;
        system.rerateRebuild = c.rerateRebuild;
        o.fixedRate = c.fixedRate;
        {
            const auto p = parts();
            // The devices must be built with the hook of these parts, as that is how a rate change
            // reaches the restarter.
            build (true, p.deviceHook);
            // The section learns every rate; the first one seen is no change.
            for (const std::uint32_t rate : { 44100u, 96000u })
            {
                // 44100 is the first rate and sets the starting point; 96000 is the change that
                // may cause a restart. The section must take over both rates in all three cases,
                // with or without the restart.
                ASSERT_TRUE (devices.at (0)->ForceSampleRate (rate));
                EXPECT_EQ (bridges->Cables.at (0).Section->Format().SampleRate, rate);
            }
            // Polls for up to 250 * 20 ms = 5 s, and only where a restart is expected. The other
            // cases are judged after the block.
            for (int i = 0; i < 250 && c.restarts && ! logged (restarted); ++i)
                std::this_thread::sleep_for (20ms);
            // Devices and bridges must go before the block ends. While one of them still held an
            // observer, restart tasks could be running and the check for an absent line would come
            // too early.
            devices.clear();
            bridges->Close();
            bridges.reset();
        } // the restarter's tasks end with the last observer
        EXPECT_EQ (logged (restarted), c.restarts) << c.rerateRebuild << " " << c.fixedRate;
    }
}

TEST_F (Parts, WatcherFollowsTheEndpointThroughCapscopeBesideTheEngine)
{
    build (false);
    // The device starts at 48000 while its endpoint says 96000, which is the difference the
    // watcher has to settle.
    ASSERT_TRUE (devices.at (0)->ForceSampleRate (48000));
    renderEndpoint (96000);
    sibling ("Capscope.exe", CAPSCOPE_EXE);
    FakeClock clock;
    std::stop_source quit;
    // Lets pauses of up to 2 s pass and asks for the stop at the first longer one, so the watcher
    // gets to do its work before it ends.
    clock.onPause = [&quit] (auto t) {
        if (t > 2s)
            quit.request_stop();
    };
    system.clock = &clock;
    context.stop = quit.get_token();
    const auto p = parts();
    // Waits until the watcher thread has ended, so the rate and the log below are final.
    p.startRateWatcher (context).join();
    EXPECT_EQ (devices.at (0)->SampleRate(), 96000u);
    EXPECT_EQ (log.all(), "endpoint watcher running: probe=\"" + (dir / "engine" / "Capscope.exe").string() + "\" base=\"KELVRA Cable\"\n"
                          "endpoint \"KELVRA Cable\" is at 96000 Hz; device forced from 48000 Hz to 96000 Hz\n");
}

} // namespace
} // namespace lunthe
