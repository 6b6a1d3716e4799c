// The bring-up against the real server, bridge sections and the USB/IP client stand-in: serve,
// attach, rebuild at one rate and play again; the server start retry; a failed rebuild; rebuilds
// that never interleave.

#include "cables.h"

#include "internal/bridge/ring.h"
#include "os/winstate/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lunthe
{
namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A loopback port the system picks, held bound and listening in `keep` (a port taken from the engine).
std::uint16_t takenLoopbackPort (int& keep)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ::bind (fd, reinterpret_cast<sockaddr*> (&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname (fd, reinterpret_cast<sockaddr*> (&a), &len);
    ::listen (fd, 1);
    keep = fd;
    return ntohs (a.sin_port);
}

class BringUp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("bringup-" + std::to_string (::getpid()) + "-"
                                           + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all (dir);
        fs::create_directories (dir / "pf");
        savedPath = std::getenv ("PATH") ? std::getenv ("PATH") : "";
        ::setenv ("PATH", (std::string (MORNELL_STANDIN_BIN) + ":" + savedPath).c_str(), 1);
        ::setenv ("ProgramFiles", (dir / "pf").c_str(), 1);
        ::setenv ("MORNELL_WINSTATE", (dir / "state.json").c_str(), 1);
        ::setenv ("USBIP_STANDIN_LOG", (dir / "standin.log").c_str(), 1);
        std::string error;
        ASSERT_TRUE (winstate::Store (dir / "state.json").replace ({}, error)) << error;
        o.cables = 1;
        o.role = "playback";
        o.name = "KELVRA测试";
        o.rates = "44100,48000,96000";
        o.bridge = true;
        o.sectionPrefix = "BringUpTest" + std::to_string (::getpid()) + "_";
        o.listen = "127.0.0.1:0"; // the server's port is the system's; the attach goes there
        o.warmup = false;
        settings.dataFolder = dir;
    }

    void TearDown() override
    {
        cables.reset();
        ::setenv ("PATH", savedPath.c_str(), 1);
        ::unsetenv ("ProgramFiles");
        fs::remove_all (dir);
    }

    void make (Housekeeping h = {})
    {
        cables = std::make_unique<Cables> (o, [this] (const std::string& line) {
            const std::lock_guard lock (mu);
            lines.push_back (line);
        }, h, settings);
    }

    bool logged (const std::string& prefix)
    {
        const std::lock_guard lock (mu);
        for (const auto& l : lines)
            if (l.rfind (prefix, 0) == 0)
                return true;
        return false;
    }

    winstate::State state()
    {
        winstate::State s;
        std::string error;
        EXPECT_TRUE (winstate::Store (dir / "state.json").read (s, error)) << error;
        return s;
    }

    void play (const std::string& request)
    {
        std::string error;
        ASSERT_TRUE (winstate::Store (dir / "state.json").update ([&] (winstate::State& s, std::string&) {
            for (auto& e : s.endpoints)
                if (e.flow == winstate::Flow::render)
                    e.play = request;
            return true;
        }, error)) << error;
    }

    // Bytes per second the cable's playback ring takes: the median over the one-second windows
    // of four seconds of readings. A reading taken late on a busy machine,
    // or a stall of the player, spoils the few windows it falls in, not the measure.
    double playbackBytesPerSecond (double expected)
    {
        using Clock = std::chrono::steady_clock;
        const auto ring = cables->devices().at (0)->PlayBuffer;
        // The player follows the endpoint's new format in its own time: first a second that
        // already reads at about that rate.
        const auto near = [expected] (double r) { return std::abs (r - expected) < expected * 0.03; };
        for (const auto until = Clock::now() + 60s; Clock::now() < until;)
        {
            const auto before = ring->Counters().written;
            const auto start = Clock::now();
            std::this_thread::sleep_for (1s);
            const auto after = ring->Counters().written;
            if (near (static_cast<double> (after - before) / std::chrono::duration<double> (Clock::now() - start).count()))
                break;
        }
        std::vector<std::pair<Clock::time_point, std::uint64_t>> readings;
        for (const auto until = Clock::now() + 4s; Clock::now() < until;)
        {
            const auto written = ring->Counters().written;
            readings.emplace_back (Clock::now(), written);
            std::this_thread::sleep_for (5ms);
        }
        std::vector<double> rates;
        for (std::size_t i = 0, j = 0; i < readings.size(); ++i)
        {
            while (j < readings.size() && readings[j].first - readings[i].first < 1s)
                ++j;
            if (j == readings.size())
                break;
            rates.push_back (static_cast<double> (readings[j].second - readings[i].second)
                             / std::chrono::duration<double> (readings[j].first - readings[i].first).count());
        }
        if (rates.empty())
            return 0.0;
        std::nth_element (rates.begin(), rates.begin() + static_cast<std::ptrdiff_t> (rates.size() / 2), rates.end());
        return rates[rates.size() / 2];
    }

    fs::path dir;
    std::string savedPath;
    options o;
    CableSettings settings;
    std::unique_ptr<Cables> cables;
    std::mutex mu;
    std::vector<std::string> lines;
};

TEST_F (BringUp, ServesAttachesAndRebuildsAtOneRateWithAudioFlowingAgain)
{
    o.attach = true;
    make();
    ASSERT_TRUE (cables->bringUp ({ 44100, 48000, 96000 }));
    EXPECT_TRUE (cables->serverStarted());
    EXPECT_TRUE (logged ("cable 1-1 ready: \"KELVRA测试\", 44100 Hz..96000 Hz, 24 bit, 2 ch, full speed"));
    EXPECT_TRUE (logged ("bridge cable 1: \"KELVRA测试\" section=Local\\" + o.sectionPrefix + "1 in=72000 B out=72000 B"));
    EXPECT_TRUE (logged ("bridge manifest: " + (dir / "bridge.json").string()));
    EXPECT_TRUE (logged ("attached 1 device(s) to the Windows USB/IP host controller"));
    ASSERT_EQ (state().ports.size(), 1u);
    EXPECT_TRUE (state().findEndpoint ("{0.0.0.00000000}.{5ca1ab1e-0000-4000-8000-000000000001}"));

    // Within 3%: 44.1 kHz in place of 48 kHz would be 8% off.
    play ("tone:1000,2000");
    EXPECT_NEAR (playbackBytesPerSecond (48000.0 * 6), 48000.0 * 6, 48000.0 * 6 * 0.03);

    std::shared_ptr<bridge::Section> old;
    cables->withBridges ([&] (bridge::Set& s) { old = s.Cables.at (0).Section; });
    const auto oldDevice = cables->devices().at (0);
    const auto rebuilt = cables->setRate (96000);
    ASSERT_TRUE (rebuilt) << rebuilt.error().message();
    EXPECT_EQ (*rebuilt, "cable rebuilt at 96000 Hz");
    // The old section was closed (its rings take nothing), the new one runs at the one rate.
    const std::uint8_t frame[6] = {};
    EXPECT_EQ (old->In()->Write (frame), 0u);
    const auto now = cables->devices().at (0);
    EXPECT_NE (now, oldDevice);
    EXPECT_EQ (now->Format().SampleRates, std::vector<std::uint32_t> { 96000 });
    cables->withBridges ([&] (bridge::Set& s) { EXPECT_EQ (s.Cables.at (0).Section->Format().SampleRate, 96000u); });
    // The cable was detached and attached again; the new endpoint plays at the new rate.
    ASSERT_EQ (state().ports.size(), 1u);
    std::string error;
    ASSERT_TRUE (winstate::Store (dir / "state.json").update ([&] (winstate::State& s, std::string&) {
        for (auto& e : s.endpoints)
            if (e.flow == winstate::Flow::render)
                e.deviceFormat = winstate::formatBytes ({ 96000, 24, 2 });
        return true;
    }, error));
    play ("tone:1000,2000");
    EXPECT_NEAR (playbackBytesPerSecond (96000.0 * 6), 96000.0 * 6, 96000.0 * 6 * 0.03);
}

TEST_F (BringUp, ServerStartRetriesAndGivesUpWhileThePortStaysTaken)
{
    int holder = -1;
    o.listen = "127.0.0.1:" + std::to_string (takenLoopbackPort (holder));
    settings.serverStartLimit = 1200ms;
    settings.serverAttemptWait = 300ms;
    settings.serverRetryPause = 100ms;
    make();
    const auto s = cables->bringUp ({ 48000 });
    ::close (holder);
    ASSERT_FALSE (s);
    EXPECT_EQ (s.error().message(), "could not open USB/IP port " + o.listen + " after retrying for 1s");
    EXPECT_TRUE (logged ("USB/IP server did not start: "));
}

TEST_F (BringUp, AFailedRebuildKeepsTheOldDevicesServedWithoutSections)
{
    make();
    ASSERT_TRUE (cables->bringUp ({ 44100, 48000 }));
    const auto before = cables->devices();
    const auto failed = cables->setRate (1000);
    ASSERT_FALSE (failed);
    EXPECT_EQ (cables->devices(), before);
    bool bridged = false;
    cables->withBridges ([&] (bridge::Set&) { bridged = true; });
    EXPECT_FALSE (bridged);
    EXPECT_TRUE (logged ("rebuild failed; the previous devices stay served without bridge sections"));
    // The next set-rate starts again and succeeds.
    EXPECT_TRUE (cables->setRate (48000));
}

TEST_F (BringUp, SetRateRefusals)
{
    make();
    EXPECT_EQ (cables->setRate (48000).error().message(), "engine is still starting");
    o.fixedRate = 48000;
    make();
    EXPECT_EQ (cables->setRate (48000).error().message(), "engine runs a fixed 48000 Hz cable; -set-rate is disabled");
}

// Two set-rates at once: each rebuild runs whole before the next begins.
TEST_F (BringUp, RebuildsNeverInterleave)
{
    std::atomic<int> inside { 0 }, most { 0 };
    Housekeeping h;
    h.removeStaleNodes = [&]() -> Status {
        most = std::max (most.load(), ++inside);
        std::this_thread::sleep_for (100ms);
        --inside;
        return {};
    };
    make (h);
    ASSERT_TRUE (cables->bringUp ({ 44100, 48000 }));
    std::vector<std::thread> requests;
    std::atomic<int> ok { 0 };
    for (std::uint32_t rate : { 44100u, 48000u, 96000u })
        requests.emplace_back ([&, rate] {
            if (cables->setRate (rate))
                ++ok;
        });
    for (auto& t : requests)
        t.join();
    EXPECT_EQ (ok.load(), 3);
    EXPECT_EQ (most.load(), 1);
}

} // namespace
} // namespace lunthe
