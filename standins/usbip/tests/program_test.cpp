// The usbip.exe stand-in as the engine will run it: attach, port, play through the state file,
// a device-format change, detach; with Debian's usbip listing the server beside it.

#include "server_fixture.h"

#include "usbip_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace standin::usbip
{
namespace
{

using lunthe::usbip::testing::runProgram;

const std::string renderId = "{0.0.0.00000000}.{5ca1ab1e-0000-4000-8000-000000000001}";

class Program : public ServerFixture
{
protected:
    std::string role() const override { return "both"; }

    void SetUp() override
    {
        ServerFixture::SetUp();
        ::setenv ("MORNELL_WINSTATE", (dir / "state.json").c_str(), 1);
        ::setenv ("USBIP_STANDIN_LOG", (dir / "standin.log").c_str(), 1);
        ASSERT_EQ (run ({ WINSTATE_TOOL, "init" }).code, 0);
    }

    void TearDown() override
    {
        run ({ USBIP_STANDIN, "detach", "-p", "1" });
        ServerFixture::TearDown();
    }

    lunthe::usbip::testing::RunResult run (const std::vector<std::string>& argv)
    {
        return runProgram (argv, dir / ("run-" + std::to_string (runs++) + ".out"), 40s);
    }

    std::string state() { return run ({ WINSTATE_TOOL, "show" }).output; }

    // Bytes the cable's playback has received so far.
    std::size_t receivedBytes() { return received (1).size(); }

    // Polls until the condition holds or a deadline generous for a busy machine passes.
    template <typename Condition>
    static bool waitUntil (Condition condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (! condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (20ms);
        }
        return true;
    }

    int runs = 0;
};

TEST_F (Program, AttachPlayFollowTheFormatAndDetach)
{
    const auto attached = run ({ USBIP_STANDIN, "-t", port, "attach", "-r", "127.0.0.1", "-b", "1-1" });
    ASSERT_EQ (attached.code, 0) << attached.output << readText (dir / "standin.log");
    const auto ports = run ({ USBIP_STANDIN, "port" });
    EXPECT_EQ (ports.code, 0);
    EXPECT_NE (ports.output.find ("Port 01:"), std::string::npos) << ports.output;
    EXPECT_NE (ports.output.find ("127.0.0.1:" + port + "/1-1"), std::string::npos) << ports.output;
    const auto shown = state();
    EXPECT_NE (shown.find ("\"Speakers (TESK 01)\""), std::string::npos) << shown;
    EXPECT_NE (shown.find ("48000 Hz, 2 ch, 24 bit"), std::string::npos) << shown;

    // Debian's client still lists the server's cables while the stand-in holds one.
    if (std::filesystem::exists ("/usr/sbin/usbip"))
    {
        const auto listed = run ({ "/usr/sbin/usbip", "--tcp-port", port, "list", "-r", "127.0.0.1" });
        EXPECT_EQ (listed.code, 0) << listed.output;
        EXPECT_NE (listed.output.find ("1-2"), std::string::npos) << listed.output;
    }
    else if (std::getenv ("CI") != nullptr && std::string (std::getenv ("CI")) == "true")
        ADD_FAILURE() << "Debian's usbip is missing";

    ASSERT_EQ (run ({ WINSTATE_TOOL, "play", renderId, "tone:1000,2000@-6" }).code, 0);
    // More than a second of sound arrives, however long a busy machine takes to start the stream.
    EXPECT_TRUE (waitUntil ([&] { return receivedBytes() > 48000u * 6u; })) << readText (dir / "standin.log");

    // Windows' sound settings move the endpoint to 44.1 kHz: the stream restarts at that rate (the
    // host sets the endpoint's rate), and a second and a half of it arrives.
    ASSERT_EQ (run ({ WINSTATE_TOOL, "set-format", renderId, "44100/24" }).code, 0);
    const auto rateSet = [&] { return readText (dir / "server.log").find ("wValue=0x0100 wIndex=0x0001 wLength=3") != std::string::npos; };
    ASSERT_TRUE (waitUntil (rateSet)) << readText (dir / "standin.log");
    const auto atRestart = receivedBytes();
    ASSERT_TRUE (waitUntil ([&] { return receivedBytes() > atRestart + 44100u * 6u * 3u / 2u; })) << readText (dir / "standin.log");
    auto pcm = received (1);
    const std::vector<std::uint8_t> tail (pcm.end() - 44100 * 6, pcm.end());
    EXPECT_NEAR (toneLevelDb (tail, 0, 1000.0, 44100), -6.0, 0.5);
    EXPECT_NEAR (toneLevelDb (tail, 1, 2000.0, 44100), -6.0, 0.5);

    const auto detached = run ({ USBIP_STANDIN, "detach", "-p", "01" });
    EXPECT_EQ (detached.code, 0) << detached.output;
    const auto after = state();
    EXPECT_EQ (after.find ("port 1:"), std::string::npos) << after;
    EXPECT_EQ (after.find ("TESK 01"), std::string::npos) << after;
    EXPECT_TRUE (waitUntil ([&] { return readText (dir / "server.log").find ("USB/IP session closed for 1-1") != std::string::npos; }))
        << readText (dir / "server.log");
}

TEST_F (Program, RefusalsAndUsageErrors)
{
    struct Case
    {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    const Case cases[] = {
        { { "-t", port, "attach", "-r", "127.0.0.1", "-b", "1-9" }, 1, "refused" },
        { { "-t", "1", "attach", "-r", "127.0.0.1", "-b", "1-1" }, 1, "cannot connect" },
        { { "attach", "-r", "-x", "-b", "1-1" }, 2, "usage" },
        { { "detach", "-p", "7" }, 1, "invalid port 7" },
        { { "detach", "-p", "x" }, 2, "usage" },
        { { "list" }, 2, "usage" },
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> argv { USBIP_STANDIN };
        argv.insert (argv.end(), c.args.begin(), c.args.end());
        const auto r = run (argv);
        EXPECT_EQ (r.code, c.code) << r.output;
        EXPECT_NE (r.output.find (c.says), std::string::npos) << r.output;
    }
    EXPECT_EQ (state().find ("port "), std::string::npos);
}

// A recording request on the capture endpoint writes what the cable loops back.
TEST_F (Program, RecordsTheCaptureSideToAWav)
{
    ASSERT_EQ (run ({ USBIP_STANDIN, "-t", port, "attach", "-r", "127.0.0.1", "-b", "1-1" }).code, 0);
    const std::string captureId = "{0.0.1.00000000}.{5ca1ab1e-0000-4000-8000-000000000001}";
    const auto wav = dir / "recorded.wav";
    ASSERT_EQ (run ({ WINSTATE_TOOL, "play", renderId, "tone:1000,2000" }).code, 0);
    ASSERT_EQ (run ({ WINSTATE_TOOL, "play", captureId, "record:" + wav.string() }).code, 0);
    // Counted in the stream's own frames, not the wall clock: two seconds more of playback
    // reaching the cable, which the recording (started within the stand-in's next look at the
    // state) runs alongside.
    const auto playedAtRequest = std::filesystem::file_size (dir / "cable-1-playback.raw");
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::filesystem::file_size (dir / "cable-1-playback.raw") < playedAtRequest + 48000u * 6u * 2u
           && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for (20ms);
    ASSERT_EQ (run ({ WINSTATE_TOOL, "play", captureId, "stop" }).code, 0);
    // The file is written whole when the recording stops.
    for (int i = 0; i < 1500 && ! (std::filesystem::exists (wav) && std::filesystem::file_size (wav) > 48000u * 8u / 2u); ++i)
        std::this_thread::sleep_for (20ms);
    ASSERT_TRUE (std::filesystem::exists (wav)) << readText (dir / "standin.log");
    EXPECT_GT (std::filesystem::file_size (wav), 48000u * 8u / 2u);
}

} // namespace
} // namespace standin::usbip

namespace standin::usbip
{
namespace
{

// The engine's own operations drive the stand-in found on PATH: attach both cables, find them in
// the port list, detach them again; the state file ends empty.
TEST_F (Program, EngineOperationsAttachAndDetachThroughTheStandIn)
{
    const auto bin = std::filesystem::path (USBIP_STANDIN).parent_path();
    const std::string savedPath = std::getenv ("PATH");
    ::setenv ("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
    ::setenv ("ProgramFiles", (dir / "pf").c_str(), 1);
    std::vector<std::string> log;
    const lunthe::usbip::Logger collect = [&] (const std::string& line) { log.push_back (line); };
    const std::string listen = "127.0.0.1:" + port;
    const auto attached = lunthe::attachDevices ({ "1-1", "1-2" }, listen, collect);
    EXPECT_TRUE (attached) << (attached ? "" : attached.error().message());
    const auto program = lunthe::findUSBIPExecutable();
    ASSERT_TRUE (program);
    const auto listed = lunthe::runUSBIP (*program, collect, { "port" });
    EXPECT_EQ (lunthe::ownPorts (listed.output, listen), (std::vector<std::string> { "01", "02" }));
    lunthe::detachOwnPorts (*program, listen, collect);
    EXPECT_EQ (state().find ("port "), std::string::npos) << state();
    ::setenv ("PATH", savedPath.c_str(), 1);
    ::unsetenv ("ProgramFiles");
}

} // namespace
} // namespace standin::usbip
