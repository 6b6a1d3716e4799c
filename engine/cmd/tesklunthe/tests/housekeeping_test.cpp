// The housekeeping after an attach: node and endpoint waits, stale-node removal and the warm-up on
// a clock that takes no time, with the host answering from a script; the same questions answered
// from the Windows-state file; the logon task; child runs cut at what is left of a limit.

#include "housekeeping.h"

#include "fake_clock.h"
#include "log_lines.h"
#include "state_fixture.h"

#include "internal/uac1/config.h"
#include "os/command_line.h"
#include "os/tests/elevated_scope.h"

#include <gtest/gtest.h>

#include <thread>

namespace lunthe
{
namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeClock;
using testing::Lines;
using testing::StateFixture;

// A host whose counts follow a script over the clock's time.
class ScriptedHost final : public HostOps
{
public:
    // The host keeps a reference to the clock, so the clock must be declared first and outlive it.
    explicit ScriptedHost (FakeClock& c) : clock (c) {}

    // The answer depends only on the time passed on the fake clock. The limit is recorded to show
    // how much time the wait still grants each run.
    int countCableNodes (const CableIdentity&, std::chrono::milliseconds limit) override
    {
        limits.push_back (limit);
        ++runs;
        return nodes (clock.elapsed());
    }
    // A failed removal reports its output and its error apart; the caller logs them as "exit
    // status 1 (pnputil trouble)".
    HostRun removeStaleCableNodes (const CableIdentity&, std::chrono::milliseconds) override
    {
        return { removeWorks, removeWorks ? "" : "pnputil trouble", removeWorks ? "" : "exit status 1" };
    }
    // The base is copied because the view may not outlive the call.
    int countEndpoints (std::string_view base, std::chrono::milliseconds limit) override
    {
        limits.push_back (limit);
        lastBase = base;
        return endpoints (clock.elapsed());
    }
    HostRun registerLogonTask (std::string_view, std::string_view, std::string_view, std::chrono::milliseconds) override { return {}; }
    HostRun detectEnhancements (std::string_view, std::chrono::milliseconds) override { return {}; }

    FakeClock& clock;
    // By default nothing ever appears, so a test that sets no script gets a wait that runs into
    // its limit.
    std::function<int (std::chrono::steady_clock::duration)> nodes = [] (auto) { return 0; };
    std::function<int (std::chrono::steady_clock::duration)> endpoints = [] (auto) { return 0; };
    bool removeWorks = true;
    int runs = 0;
    std::vector<std::chrono::milliseconds> limits;
    std::string lastBase;
};

CableIdentity fourCables()
{
    CableIdentity id;
    id.productIDs = cableProductIDs (0xCA01, 4);
    id.productNames = { "TESK Audio 1/2", "TESK Audio 3/4", "TESK Audio 5/6", "TESK Audio 7/8" };
    return id;
}

// Polls fall at 0, 0.7, 1.4 and 2.1 s. The first three see 2 nodes and the fourth sees 5, which is
// enough for 4; hence three pauses. More nodes than wanted is a success too.
TEST (NodeWait, SucceedsAtTheFirstCountThatReachesTheWantedNumber)
{
    FakeClock clock;
    ScriptedHost host (clock);
    host.nodes = [] (auto t) { return t < 2s ? 2 : 5; };
    Lines log;
    const auto s = waitForCableNodes ({ host, clock, {}, log.logger() }, fourCables(), 4);
    EXPECT_TRUE (s);
    EXPECT_EQ (log.all(), "cable device nodes are back (5)\n");
    EXPECT_EQ (clock.pauses, std::vector<std::chrono::milliseconds> (3, 700ms));
    // Each run may take only what is left of the 60 s.
    EXPECT_EQ (host.limits.front(), 60s);
    // The fourth run starts 2.1 s into the wait, so it may take 57.9 s. Without this reduction a
    // slow last run could carry the wait past its total limit.
    EXPECT_EQ (host.limits.back(), 60s - 3 * 700ms);
}

TEST (NodeWait, ForeignPidBaseRunsTheFullMinuteAndReportsZeroOfOne)
{
    FakeClock clock;
    ScriptedHost host (clock);
    Lines log;
    const auto s = waitForCableNodes ({ host, clock, {}, log.logger() }, fourCables(), 1);
    ASSERT_FALSE (s);
    EXPECT_EQ (s.error().message(), "only 0 of 1 cable device nodes appeared");
    // The time is checked between polls, so the wait may pass its limit, but by less than one
    // pause of 700 ms.
    EXPECT_GE (clock.elapsed(), 60s);
    EXPECT_LT (clock.elapsed(), 60s + 700ms);
    // A failure is handed back to the caller and not logged as well.
    EXPECT_TRUE (log.lines.empty());
}

// A count of -1 means that the number could not be read, unlike 0, which is a true answer. The
// error names the last number that was read, and -1 only if there never was one.
TEST (EndpointWait, ReportsTheLastNumberReadOrMinusOne)
{
    {
        FakeClock clock;
        ScriptedHost host (clock);
        host.endpoints = [] (auto) { return -1; }; // PowerShell missing
        Lines log;
        const auto s = waitForEndpoints ({ host, clock, {}, log.logger() }, "TESK Audio", 2);
        ASSERT_FALSE (s);
        EXPECT_EQ (s.error().message(), "only -1 of 2 audio endpoints appeared");
        EXPECT_GE (clock.elapsed(), 45s);
    }
    {
        FakeClock clock;
        ScriptedHost host (clock);
        // After 10 s the host stops answering. The earlier 1 must stay in the message, as it says
        // more than the later failures.
        host.endpoints = [] (auto t) { return t < 10s ? 1 : -1; };
        Lines log;
        const auto s = waitForEndpoints ({ host, clock, {}, log.logger() }, "TESK Audio", 2);
        ASSERT_FALSE (s);
        EXPECT_EQ (s.error().message(), "only 1 of 2 audio endpoints appeared");
    }
    {
        FakeClock clock;
        ScriptedHost host (clock);
        host.endpoints = [] (auto t) { return t < 5s ? 0 : 2; };
        Lines log;
        EXPECT_TRUE (waitForEndpoints ({ host, clock, {}, log.logger() }, "O'Neil", 2));
        EXPECT_EQ (log.all(), "audio endpoints are ready (2)\n");
        // The name reaches the host unquoted; doubling the quote is left to the code that writes
        // the script.
        EXPECT_EQ (host.lastBase, "O'Neil");
    }
}

TEST (StaleNodeRemoval, WaitsForZeroAndGivesUpAfter20s)
{
    {
        FakeClock clock;
        ScriptedHost host (clock);
        // The removal command fails here, but the nodes still go away after 3 s. The failure is
        // therefore only logged, and the node count decides the result.
        host.removeWorks = false;
        host.nodes = [] (auto t) { return t < 3s ? 4 : 0; };
        Lines log;
        EXPECT_TRUE (removeStaleCableNodes ({ host, clock, {}, log.logger() }, fourCables()));
        EXPECT_EQ (log.all(), "removing stale cable nodes: exit status 1 (pnputil trouble)\ncable device nodes removed\n");
        EXPECT_EQ (clock.pauses.front(), 500ms);
    }
    {
        FakeClock clock;
        ScriptedHost host (clock);
        // An unreadable count must not pass for zero, or the engine would go on as if the old
        // nodes were gone. The wait runs out instead.
        host.nodes = [] (auto) { return -1; };
        Lines log;
        const auto s = removeStaleCableNodes ({ host, clock, {}, log.logger() }, fourCables());
        ASSERT_FALSE (s);
        EXPECT_EQ (s.error().message(), "cable device nodes are still present after 20s");
    }
}

// Uses the real clock because FakeClock never sleeps and so cannot show that a sleeping wait is
// woken. The host's own clock stands still, which keeps its count at 0.
TEST (Waits, StopRequestEndsAWaitAtOnceOnTheRealClock)
{
    FakeClock unused;
    ScriptedHost host (unused);
    std::stop_source stop;
    Lines log;
    // The thread is declared after the stop source, so it is joined before the source is
    // destroyed.
    std::jthread stopper ([&] {
        std::this_thread::sleep_for (100ms);
        stop.request_stop();
    });
    const auto began = std::chrono::steady_clock::now();
    const auto s = waitForCableNodes ({ host, steadyWaitClock(), stop.get_token(), log.logger() }, fourCables(), 4);
    EXPECT_FALSE (s);
    // Without the stop request the wait would last its full 60 s, so 5 s is ample to tell the two
    // apart.
    EXPECT_LT (std::chrono::steady_clock::now() - began, 5s);
}

TEST (CableIdentity, TakenFromTheDevicesAsBuilt)
{
    std::vector<std::shared_ptr<uac1::Device>> devices;
    for (int n = 1; n <= 2; ++n)
    {
        auto cfg = uac1::DefaultConfig (n);
        cfg.ProductID = static_cast<std::uint16_t> (0x5A00 + n);
        // The names pair up channels: device 1 is "1/2" and device 2 is "3/4".
        cfg.Product = "KELVRA校准通道 " + std::to_string (2 * n - 1) + "/" + std::to_string (2 * n);
        cfg.Format.SampleRates = { 48000 };
        auto d = uac1::NewDeviceWithBuffers (n, cfg, 250, nullptr, nullptr);
        ASSERT_TRUE (d.ok());
        devices.push_back (*d);
    }
    // The identity is read from the finished devices, so it follows whatever IDs and names they
    // were built with. The endpoint marks are the product names in parentheses, the form in which
    // they appear inside "Speakers (...)".
    const auto id = cableIdentityOf (devices);
    EXPECT_EQ (id.vendorID, 0x1209);
    EXPECT_EQ (id.productIDs, (std::vector<std::uint16_t> { 0x5A01, 0x5A02 }));
    EXPECT_EQ (cableEndpointMarks (id), (std::vector<std::string> { "(KELVRA校准通道 1/2)", "(KELVRA校准通道 3/4)" }));
}

class HostState : public StateFixture
{
};

TEST_F (HostState, CountsOnlyThisEnginesNodesAndEndpoints)
{
    change ([] (winstate::State& s) {
        s.putNode ({ "USB\\VID_1209&PID_5A01&MI_00\\7&1&0&0000", "MEDIA", "KELVRA校准通道", "OK" });
        s.putNode ({ "USB\\VID_1209&PID_5A01&MI_01\\7&1&0&0001", "MEDIA", "KELVRA校准通道", "OK" });
        s.putNode ({ "USB\\VID_1209&PID_CA01&MI_00\\7&2&0&0000", "MEDIA", "TESK Audio 1/2", "OK" });  // another engine
        s.putNode ({ "USB\\VID_1209&PID_5A02&MI_00\\7&3&0&0000", "MEDIA", "KELVRA校准通道", "Error" }); // not OK
        s.putNode ({ "SWD\\MMDEVAPI\\{0.0.0.00000000}.{a}", "AudioEndpoint", "Speakers (KELVRA校准通道)", "OK" });
        s.putNode ({ "SWD\\MMDEVAPI\\{0.0.1.00000000}.{b}", "AudioEndpoint", "Microphone (kelvra校准通道)", "OK" });
        s.putNode ({ "SWD\\MMDEVAPI\\{0.0.0.00000000}.{c}", "AudioEndpoint", "Speakers (TESK Audio 1/2)", "OK" });
    });
    auto host = systemHostOps();
    CableIdentity id;
    id.productIDs = cableProductIDs (0x5A01, 2);
    id.productNames = { "KELVRA校准通道" };
    // Of the four USB nodes one counts: MI_01 belongs to a device already counted, PID_CA01 is
    // outside this engine's IDs, and the PID_5A02 node is not OK.
    EXPECT_EQ (host->countCableNodes (id, 5s), 1);
    // Both directions count, and the lower-case name matches as well.
    EXPECT_EQ (host->countEndpoints ("KELVRA校准通道", 5s), 2);
    EXPECT_EQ (host->countEndpoints ("TESK Audio", 5s), 1);
    EXPECT_EQ (host->countEndpoints ("[K]*", 5s), 0); // no wildcards
}

TEST_F (HostState, StaleNodeRemovalLeavesOtherEnginesAndProductsAlone)
{
    change ([] (winstate::State& s) {
        s.putNode ({ "USB\\VID_1209&PID_5A01\\LUNTHE-1", "USB", "KELVRA校准通道", "OK" });
        s.putNode ({ "USB\\VID_1209&PID_5A01&MI_00\\7&1&0&0000", "MEDIA", "KELVRA校准通道", "OK" });
        // Differs from this engine's ID by one more digit, so it goes wrongly if the pattern has
        // no closing character.
        s.putNode ({ "USB\\VID_1209&PID_5A010\\X", "USB", "not ours", "OK" });
        s.putNode ({ "USB\\VID_1209&PID_CA01&MI_00\\7&2&0&0000", "MEDIA", "TESK Audio", "OK" });
        s.putNode ({ "SWD\\MMDEVAPI\\{0.0.0.00000000}.{a}", "AudioEndpoint", "Speakers (KELVRA校准通道)", "OK" });
        s.putNode ({ "SWD\\MMDEVAPI\\{0.0.0.00000000}.{c}", "AudioEndpoint", "Speakers (TESK Audio)", "OK" });
        // Begins with this engine's product name but goes on after it. The closing parenthesis in
        // the mark keeps it in place.
        s.putNode ({ "SWD\\MMDEVAPI\\{0.0.0.00000000}.{d}", "AudioEndpoint", "Speakers (KELVRA校准通道 Pro)", "OK" });
        // The endpoint record has the same id as node {a} and must vanish together with that node.
        winstate::AudioEndpoint e;
        e.id = "{0.0.0.00000000}.{a}";
        e.friendlyName = "Speakers (KELVRA校准通道)";
        s.putEndpoint (e);
    });
    CableIdentity id;
    id.productIDs = cableProductIDs (0x5A01, 1);
    id.productNames = { "KELVRA校准通道" };
    FakeClock clock;
    auto host = systemHostOps();
    Lines log;
    // The removal and the count that follows both run for real, and the count has to reach zero
    // for the wait to succeed.
    EXPECT_TRUE (removeStaleCableNodes ({ *host, clock, {}, log.logger() }, id));
    EXPECT_EQ (log.all(), "cable device nodes removed\n");
    std::vector<std::string> left;
    for (const auto& n : read().nodes)
        left.push_back (n.instanceId);
    EXPECT_EQ (left, (std::vector<std::string> { "USB\\VID_1209&PID_5A010\\X", "USB\\VID_1209&PID_CA01&MI_00\\7&2&0&0000",
                                                  "SWD\\MMDEVAPI\\{0.0.0.00000000}.{c}", "SWD\\MMDEVAPI\\{0.0.0.00000000}.{d}" }));
    EXPECT_TRUE (read().endpoints.empty());
}

TEST_F (HostState, PersistTaskKeepsEachArgumentWhole)
{
    auto host = systemHostOps();
    FakeClock clock;
    Lines log;
    const std::vector<std::string> args = { "-name", "KELVRA 校准通道", "", "-attach", "-listen", "127.0.0.1:3251" };
    registerPersistTask ({ *host, clock, {}, log.logger() }, exe, args);
    const auto state = read();
    const auto* t = state.findTask ("Mornell Virtual Channel");
    ASSERT_NE (t, nullptr);
    // The ordinary engine needs no extra rights at logon, unlike the effects task, which is
    // registered at the highest level.
    EXPECT_EQ (t->runLevel, winstate::RunLevel::limited);
    EXPECT_EQ (t->trigger, "ONLOGON");
    // Only the argument with a blank is quoted, and the empty one is gone.
    EXPECT_EQ (t->arguments, "-name \"KELVRA 校准通道\" -attach -listen 127.0.0.1:3251");
    const auto parsed = os::parseWindowsCommandLine ("\"" + t->program + "\" " + t->arguments);
    EXPECT_EQ (parsed, (std::vector<std::string> { exe.string(), "-name", "KELVRA 校准通道", "-attach", "-listen", "127.0.0.1:3251" }));
    EXPECT_EQ (log.all(), "persist task registered for \"Mornell Virtual Channel\": " + exe.string() + " " + t->arguments + "\n");

    log.lines.clear();
    // With no known path there is nothing the task could start, so the function logs the reason
    // and stops.
    registerPersistTask ({ *host, clock, {}, log.logger() }, std::nullopt, args);
    EXPECT_EQ (log.all(), "persist task: cannot locate engine executable: the system did not report it\n");
}

TEST_F (HostState, HungPowerShellIsCutAtTheLimit)
{
    change ([] (winstate::State& s) { s.faults.tools["powershell.exe"] = { 0, "", 60000 }; });
    auto host = systemHostOps();
    const auto began = std::chrono::steady_clock::now();
    // A run cut off at its limit gives -1, the same answer as any other unreadable count, so the
    // waits simply poll again.
    EXPECT_EQ (host->countEndpoints ("TESK Audio", 200ms), -1);
    EXPECT_LT (std::chrono::steady_clock::now() - began, 5s);
    change ([] (winstate::State& s) { s.faults.tools["powershell.exe"] = { 1, "Get-PnpDevice: not recognized", 0 }; });
    // When PowerShell itself fails, the exit status and the text it printed are kept apart, so the
    // caller can report both.
    const auto r = host->registerLogonTask ("T", "p", "", 5s);
    EXPECT_FALSE (r.ok);
    EXPECT_EQ (r.error, "exit status 1");
    EXPECT_EQ (r.output, "Get-PnpDevice: not recognized");
}

TEST_F (HostState, WarmUpRetriesEverySecondAndGivesUpAt25s)
{
    sibling ("warmup.exe", fs::path (MORNELL_STANDIN_BIN) / "warmup.exe");
    FakeClock clock;
    auto host = systemHostOps();
    Lines log;
    // No endpoint yet: warmup fails each time.
    warmUpEndpoints ({ *host, clock, {}, log.logger() }, exe, "TESK Audio");
    ASSERT_GE (log.lines.size(), 2u);
    EXPECT_EQ (log.lines.front(), "warming up endpoints matching \"TESK Audio\"");
    EXPECT_EQ (log.lines.back(), "warm-up gave up after 25s; the first client may start slowly");
    // The child's real run time does not move the fake clock, so 25 s is made up of 25 pauses of
    // one second.
    EXPECT_EQ (clock.pauses.size(), 25u);

    log.lines.clear();
    // A fresh clock starts its elapsed time at zero, which the hook below counts on.
    FakeClock clock2;
    // The attempts at 0 s and 1 s fail. The endpoint appears at the end of the second pause, so
    // the third attempt succeeds.
    clock2.onPause = [&] (auto t) {
        if (t == 2s)
            change ([] (winstate::State& s) {
                winstate::AudioEndpoint e;
                e.id = "{0.0.0.00000000}.{a}";
                e.friendlyName = "Speakers (TESK Audio)";
                s.putEndpoint (e);
            });
    };
    warmUpEndpoints ({ *host, clock2, {}, log.logger() }, exe, "TESK Audio");
    EXPECT_EQ (log.lines.back(), "warm-up complete on attempt 3");
}

TEST_F (HostState, WarmUpWithoutTheHelperSkipsWithOneLine)
{
    // No helper has been placed beside the engine here. It is optional, so its absence costs one
    // log line and no waiting.
    FakeClock clock;
    auto host = systemHostOps();
    Lines log;
    warmUpEndpoints ({ *host, clock, {}, log.logger() }, exe, "TESK Audio");
    EXPECT_EQ (log.all(), "warm-up helper not found next to the engine; skipping (first client may start slowly)\n");
}

TEST_F (HostState, ElevatedEngineSkipsAWarmUpHelperOthersCanChange)
{
    // Makes this process count as elevated for as long as the object lives and collects the
    // refusals made meanwhile.
    os::testing::ElevatedScope elevated;
    const auto planted = dir / "engine" / "warmup.exe";
    // The script would succeed if it were started, so the "refused" line below shows that it was
    // not.
    std::ofstream (planted) << "#!/bin/sh\nexit 0\n";
    // Writing by the group is enough for a refusal; the others have no rights at all here.
    fs::permissions (planted, fs::perms::owner_all | fs::perms::group_all);
    FakeClock clock;
    auto host = systemHostOps();
    Lines log;
    warmUpEndpoints ({ *host, clock, {}, log.logger() }, exe, "TESK Audio");
    EXPECT_EQ (log.all(), "warm-up helper is refused; skipping (first client may start slowly)\n");
    EXPECT_EQ (elevated.refusals, std::vector<std::string> { "refusing to start " + planted.string() + ": " + planted.string()
                                                             + " can be changed by non-administrators" });
}

TEST_F (HostState, HungWarmUpIsKilledAtTheLimitOnTheRealClock)
{
    sibling ("warmup.exe", fs::path (MORNELL_STANDIN_BIN) / "warmup.exe");
    // The helper hangs, and that takes real time which a FakeClock would not notice. The real
    // clock and a short limit of 800 ms are used for this reason.
    change ([] (winstate::State& s) { s.faults.tools["warmup.exe"] = { 0, "", 60000 }; });
    auto host = systemHostOps();
    Lines log;
    const auto began = std::chrono::steady_clock::now();
    warmUpEndpoints ({ *host, steadyWaitClock(), {}, log.logger() }, exe, "TESK Audio", 800ms);
    EXPECT_LT (std::chrono::steady_clock::now() - began, 5s);
    // The message gives the limit that was passed in, so it reads 800ms here and 25s with the
    // default.
    EXPECT_EQ (log.lines.back(), "warm-up gave up after 800ms; the first client may start slowly");
}

} // namespace
} // namespace lunthe
