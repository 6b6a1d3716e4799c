// Each wait once on the steady clock: a stop request ends it at once, whatever is left of its
// limit, and the restart's real pauses pass.

#include "endpointwatch.h"
#include "fixfx.h"
#include "forcerate.h"
#include "housekeeping.h"

#include "log_lines.h"
#include "state_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace lunthe
{
namespace
{

using namespace std::chrono_literals;
using testing::Lines;
namespace fs = std::filesystem;

// Nodes that never go away.
class StuckHost final : public HostOps
{
public:
    // The count stays at 1 even after removeStaleCableNodes has run, so a wait for the nodes to
    // vanish can end only by the stop request or by its own limit.
    int countCableNodes (const CableIdentity&, std::chrono::milliseconds) override { return 1; }
    HostRun removeStaleCableNodes (const CableIdentity&, std::chrono::milliseconds) override { return { true, "", "" }; }
    int countEndpoints (std::string_view, std::chrono::milliseconds) override { return 0; }
    HostRun registerLogonTask (std::string_view, std::string_view, std::string_view, std::chrono::milliseconds) override { return {}; }
    HostRun detectEnhancements (std::string_view, std::chrono::milliseconds) override { return {}; }
};

class RealClock : public testing::StateFixture
{
protected:
    // Runs `wait` with a stop request 150 ms in; returns how long it took.
    template <typename Fn>
    std::chrono::steady_clock::duration stoppedAfter150ms (Fn wait)
    {
        // The stop source is declared before the thread that refers to it. Destruction runs in
        // reverse, so the jthread joins while the source is still alive, even if `wait` returns
        // before the 150 ms are over.
        std::stop_source stop;
        std::jthread stopper ([&] {
            std::this_thread::sleep_for (150ms);
            stop.request_stop();
        });
        const auto began = std::chrono::steady_clock::now();
        // The wait runs on the test's own thread, and the duration is taken before the jthread
        // joins, so the join does not count.
        wait (stop.get_token());
        return std::chrono::steady_clock::now() - began;
    }
};

TEST_F (RealClock, EveryWaitEndsPromptlyOnAStopRequest)
{
    auto host = systemHostOps();
    CableIdentity id;
    id.productIDs = cableProductIDs (0xCA01, 1);
    // No endpoints, nodes that stay, a check that never finds its endpoint.
    sibling ("Capscope.exe", CAPSCOPE_EXE);
    Lines log;
    // The stop comes at about 150 ms, so 3 s leaves a slow machine ample room while a wait that
    // ignores the token still shows.
    const auto limit = 3s;
    // A stopped wait must also return false, so that a caller does not take the stop for endpoints
    // that arrived.
    EXPECT_LT (stoppedAfter150ms ([&] (std::stop_token s) { EXPECT_FALSE (waitForEndpoints ({ *host, steadyWaitClock(), s, log.logger() }, "X", 1)); }),
               limit);
    StuckHost stuck;
    // The stuck host replaces the system one here because the wait needs nodes that are present
    // and stay.
    EXPECT_LT (stoppedAfter150ms ([&] (std::stop_token s) { EXPECT_FALSE (removeStaleCableNodes ({ stuck, steadyWaitClock(), s, log.logger() }, id)); }),
               limit);
    EXPECT_LT (stoppedAfter150ms ([&] (std::stop_token s) {
                   ensureEndpointEffectsDisabled (*os::machineRegistry(), "X", log.logger(), steadyWaitClock(), s);
               }),
               limit);
    // The device callback hands out an empty list, so the watch has no device to work with and
    // goes on until it is stopped.
    EXPECT_LT (stoppedAfter150ms ([&] (std::stop_token s) {
                   watchEndpointRates (siblingTool (exe, "Capscope.exe"), "X", [] { return std::vector<std::shared_ptr<uac1::Device>>(); },
                                       log.logger(), steadyWaitClock(), s);
               }),
               limit);
}

TEST_F (RealClock, RestartRunsAfterItsRealPauses)
{
    const auto usbip = dir / "usbip.exe";
    // The script notes its arguments for every call, and for `port` lists bus 1-2 on port 1. That
    // listing is where the 1 in the expected `detach -p 1` comes from.
    std::ofstream (usbip) << "#!/bin/sh\necho \"$@\" >> '" << (dir / "calls").string() << "'\n"
                          << "if [ \"$1\" = port ]; then printf 'Port 1: x\\n  127.0.0.1:3240/1-2\\n'; fi\n";
    fs::permissions (usbip, fs::perms::owner_all);
    Lines log;
    const auto began = std::chrono::steady_clock::now();
    {
        // The restarter lives in its own block, so its destructor has finished before the time and
        // the recorded calls are checked. The drain comes first, to let the requested restart run
        // to its end.
        CableRestarter r ({ true, usbip, "127.0.0.1:3240", log.logger(), nullptr });
        r.requestCableRestart ("1-2");
        r.requestCableRestart ("1-2"); // under way: nothing more
        r.drain();
    }
    // A lower bound only: the pauses must really have passed, while a slow machine may take
    // longer.
    EXPECT_GE (std::chrono::steady_clock::now() - began, 1300ms);
    std::ifstream in (dir / "calls");
    // One list, one detach and one attach for two requests show that the second one started no
    // work of its own. Port 3240 needs no -t option.
    EXPECT_EQ (std::string (std::istreambuf_iterator<char> (in), {}), "port\ndetach -p 1\nattach -r 127.0.0.1 -b 1-2\n");
}

} // namespace
} // namespace lunthe
