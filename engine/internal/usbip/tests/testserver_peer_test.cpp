// The test server program against peers written apart from this code: the Debian usbip tool,
// the Python test client (streaming, pacing, unlink, and the audio that reached the cable,
// compared byte for byte), and tshark decoding a capture of such a session.

#include "child_process.h"
#include "test_env.h"
#include "tests/missing_peer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace lunthe::usbip
{
namespace
{

using namespace testing;
using namespace std::chrono_literals;

const char* const usbipTool = "/usr/sbin/usbip";
const char* const python = "/usr/bin/python3";
const char* const dumpcap = "/usr/bin/dumpcap";
const char* const tshark = "/usr/bin/tshark";

// usbip-testserver on a free port, ended with SIGTERM (a clean shutdown) when the test is done.
class TestServer
{
public:
    explicit TestServer (const std::filesystem::path& dir, int cables = 2)
        : out (dir / "server.out"), err (dir / "server.log"),
          process ({ USBIP_TESTSERVER, "--port", "0", "--cables", std::to_string (cables), "--seconds", "300",
                     "--dump-dir", dir.string() },
                   out, err)
    {
        const std::regex listening ("listening on 127\\.0\\.0\\.1:([0-9]+)");
        for (int i = 0; i < 500 && port == 0 && process.running(); ++i)
        {
            std::smatch m;
            const auto text = readText (out);
            if (std::regex_search (text, m, listening))
                port = std::stoi (m[1].str());
            else
                std::this_thread::sleep_for (10ms);
        }
    }

    // SIGTERM; true when it shut down cleanly (exit code 0) within the timeout.
    bool stop()
    {
        process.signal (SIGTERM);
        return process.wait (10s) == 0;
    }

    std::string log() const { return readText (err); }
    bool logContains (std::string_view needle, std::chrono::milliseconds timeout = 3s) const
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        do
        {
            if (log().find (needle) != std::string::npos)
                return true;
            std::this_thread::sleep_for (10ms);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    std::filesystem::path out, err;
    ChildProcess process;
    int port = 0;
};

std::size_t count (const std::string& text, std::string_view needle)
{
    std::size_t n = 0;
    for (auto at = text.find (needle); at != std::string::npos; at = text.find (needle, at + 1))
        ++n;
    return n;
}

TEST (TestServerPeers, DebianUsbipListsTheCables)
{
    if (! executable (usbipTool))
        LUNTHE_PEER_MISSING ("usbip tool not installed");
    TempDir dir;
    TestServer server (dir.path);
    ASSERT_NE (server.port, 0) << server.log();

    // The option must come before the subcommand, or the tool uses port 3240.
    const auto r = runProgram ({ usbipTool, "--tcp-port", std::to_string (server.port), "list", "-r", "127.0.0.1" },
                               dir.path / "usbip.txt", 20s);
    SCOPED_TRACE (r.output);
    EXPECT_EQ (r.code, 0);
    EXPECT_NE (r.output.find ("1-1: "), std::string::npos);
    EXPECT_NE (r.output.find ("(1209:ca01)"), std::string::npos);
    EXPECT_NE (r.output.find ("(1209:ca02)"), std::string::npos);
    EXPECT_NE (r.output.find ("/sys/devices/platform/tesk-audio-virtual-cables/1-2"), std::string::npos);
    EXPECT_EQ (count (r.output, "Audio / Control Device"), 2u);
    EXPECT_EQ (count (r.output, "(01/02/00)"), 4u);
    EXPECT_TRUE (server.stop()) << server.log();
}

TEST (TestServerPeers, DebianUsbipAttachGetsPastTheImportAndUnknownBusIDsAreRefused)
{
    if (! executable (usbipTool))
        LUNTHE_PEER_MISSING ("usbip tool not installed");
    TempDir dir;
    TestServer server (dir.path);
    ASSERT_NE (server.port, 0) << server.log();
    const auto port = std::to_string (server.port);

    // Without the vhci-hcd module the tool stops after the import reply, at "open vhci_driver".
    const auto ok = runProgram ({ usbipTool, "--tcp-port", port, "attach", "-r", "127.0.0.1", "-b", "1-1" },
                                dir.path / "attach.txt", 20s);
    EXPECT_EQ (ok.output.find ("Request Failed"), std::string::npos) << ok.output;
    EXPECT_TRUE (server.logContains ("import accepted: 1-1 (TESK 01) 48000 Hz/24 bit, client 127.0.0.1:")) << server.log();

    const auto refused = runProgram ({ usbipTool, "--tcp-port", port, "attach", "-r", "127.0.0.1", "-b", "1-9" },
                                     dir.path / "refused.txt", 20s);
    EXPECT_NE (refused.code, 0);
    EXPECT_NE (refused.output.find ("Attach Request for 1-9 failed"), std::string::npos) << refused.output;
    EXPECT_TRUE (server.logContains ("client requested unknown bus ID \"1-9\"")) << server.log();
    EXPECT_TRUE (server.stop()) << server.log();
}

struct Pcm
{
    std::vector<std::int32_t> samples;
};

Pcm pcm24 (const std::string& bytes)
{
    Pcm p;
    for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3)
    {
        const auto b = reinterpret_cast<const std::uint8_t*> (bytes.data() + i);
        p.samples.push_back (static_cast<std::int32_t> (static_cast<std::uint32_t> (b[0] | b[1] << 8 | b[2] << 16) << 8) >> 8);
    }
    return p;
}

// The session script of engine/tests/usbip_server with the Python client; its output.
RunResult runSession (int port, const std::filesystem::path& dir, double seconds, bool zeroPacketsForControl)
{
    std::vector<std::string> argv { python, USBIP_SESSION_SCRIPT, "--client-dir", USBIP_CLIENT_DIR, "--port",
                                    std::to_string (port), "--out-dir", dir.string(), "--seconds",
                                    fmt::format ("{}", seconds) };
    if (zeroPacketsForControl)
        argv.insert (argv.end(), { "--non-iso-packets", "0" });
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitized server runs late under load; running early is the fault the bound is for.
    argv.insert (argv.end(), { "--max-ratio", "1.25" });
#endif
    return runProgram (argv, dir / "session.txt", 120s);
}

TEST (TestServerPeers, PythonClientStreamsPacedAudioThatReachesTheCableBitExact)
{
    if (! executable (python))
        LUNTHE_PEER_MISSING ("/usr/bin/python3 not installed");
    TempDir dir;
    TestServer server (dir.path, 1);
    ASSERT_NE (server.port, 0) << server.log();

    const auto r = runSession (server.port, dir.path, 4.0, false);
    EXPECT_EQ (r.code, 0) << r.output << "\n" << server.log();
    // The cable's pacer releases what it still holds before the server stops; on a loaded
    // machine (or under a sanitizer) that can take longer than its 200 ms.
    // Waits until the cable's file stops growing.
    const auto cableFile = dir.path / "cable-1-playback.raw";
    std::uintmax_t size = 0;
    for (int i = 0; i < 20; ++i)
    {
        std::this_thread::sleep_for (300ms);
        const auto now = std::filesystem::file_size (cableFile);
        if (i > 0 && now == size)
            break;
        size = now;
    }
    ASSERT_TRUE (server.stop()) << server.log();
    EXPECT_NE (server.log().find ("1-1 UNLINK"), std::string::npos);

    const auto sent = pcm24 (readText (dir.path / "sent.raw"));
    const auto got = pcm24 (readText (dir.path / "cable-1-playback.raw"));
    ASSERT_EQ (sent.samples.size(), 4u * 48000 * 2);
    ASSERT_EQ (got.samples.size(), sent.samples.size());
    // The stream starts with the device's 5 ms fade-in; from there on every sample is the client's.
    const std::size_t fade = 48000 / 200 * 2;
    for (std::size_t i = 0; i < fade; ++i)
        ASSERT_LE (std::abs (got.samples[i]), std::abs (sent.samples[i])) << "sample " << i;
    std::size_t firstDifference = got.samples.size();
    for (std::size_t i = fade; i < got.samples.size() && firstDifference == got.samples.size(); ++i)
        if (got.samples[i] != sent.samples[i])
            firstDifference = i;
    EXPECT_EQ (firstDifference, got.samples.size()) << "first differing sample";
}

// tshark has its own USB/IP dissector, bound to no port: told the port, it decodes every
// record of a session. It sizes every record as count x 16 bytes of descriptors, so the
// client sends control requests with the wire example's 0 here (0xFFFFFFFF would misframe
// the client's own requests); the server answers each in the request's own convention.
TEST (TestServerPeers, TsharkDecodesTheSessionsIsochronousRecords)
{
    if (! executable (python) || ! executable (dumpcap) || ! executable (tshark))
        LUNTHE_PEER_MISSING ("python3, dumpcap or tshark not installed");
    TempDir dir;
    TestServer server (dir.path, 1);
    ASSERT_NE (server.port, 0) << server.log();
    const auto port = std::to_string (server.port);
    const auto pcap = dir.path / "session.pcapng";

    ChildProcess capture ({ dumpcap, "-q", "-i", "lo", "-f", "tcp port " + port, "-w", pcap.string() },
                          dir.path / "dumpcap.out", dir.path / "dumpcap.err");
    for (int i = 0; i < 300 && readText (dir.path / "dumpcap.err").find ("Capturing on") == std::string::npos; ++i)
        std::this_thread::sleep_for (10ms);
    if (! capture.running() || readText (dir.path / "dumpcap.err").find ("Capturing on") == std::string::npos)
        GTEST_SKIP() << "capturing on lo is not permitted here: " << readText (dir.path / "dumpcap.err");

    const auto r = runSession (server.port, dir.path, 1.0, true);
    EXPECT_EQ (r.code, 0) << r.output;
    std::this_thread::sleep_for (300ms);
    capture.signal (SIGINT);
    ASSERT_EQ (capture.wait (10s), 0) << readText (dir.path / "dumpcap.err");
    ASSERT_TRUE (server.stop()) << server.log();

    const std::string decodeAs = "tcp.port==" + port + ",usbip";
    const auto bad = runProgram ({ tshark, "-r", pcap.string(), "-d", decodeAs, "-Y",
                                   "_ws.malformed || _ws.expert.severity == error", "-T", "fields", "-e", "frame.number" },
                                 dir.path / "bad.txt", 60s);
    EXPECT_EQ (bad.code, 0) << bad.output;
    std::string badFrames;
    for (std::istringstream lines (bad.output); std::getline (lines, badFrames);)
        if (! badFrames.empty() && std::isdigit (static_cast<unsigned char> (badFrames[0])))
            ADD_FAILURE() << "malformed frame " << badFrames;

    // Every isochronous record: command, sequence, packet count, actual length, and each
    // descriptor's length and actual length.
    const auto iso = runProgram ({ tshark, "-r", pcap.string(), "-d", decodeAs, "-Y", "usbip.iso.num_of_packets > 0",
                                   "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=;", "-e", "usbip.urb",
                                   "-e", "usbip.sequence_no", "-e", "usbip.iso.num_of_packets", "-e",
                                   "usbip.actual_length", "-e", "usb.iso.iso_len", "-e", "usb.iso.iso_actual_len" },
                                 dir.path / "iso.txt", 60s);
    ASSERT_EQ (iso.code, 0) << iso.output;
    const std::string eight288 = "288;288;288;288;288;288;288;288";
    auto split = [] (const std::string& text, char by)
    {
        std::vector<std::string> parts;
        for (std::size_t at = 0;;)
        {
            const auto next = text.find (by, at);
            parts.push_back (text.substr (at, next - at));
            if (next == std::string::npos)
                return parts;
            at = next + 1;
        }
    };
    std::size_t outSubmits = 0, outReplies = 0;
    std::istringstream lines (iso.output);
    for (std::string line; std::getline (lines, line);)
    {
        const auto f = split (line, '\t');
        if (f.size() < 6 || f[0].find ("0x") == std::string::npos)
            continue;
        for (const auto& n : split (f[4], ';'))
            EXPECT_EQ (n, "288") << line;
        for (const auto& n : split (f[5], ';'))
            EXPECT_TRUE (n == "0" || n == "288") << line;
        const auto commands = split (f[0], ';');
        const auto packets = split (f[2], ';');
        for (std::size_t i = 0; i < commands.size() && i < packets.size(); ++i)
        {
            if (packets[i] != "8")
                continue;
            outSubmits += commands[i] == "0x00000001";
            outReplies += commands[i] == "0x00000003";
        }
        // A frame of one record: its own fields, descriptor by descriptor.
        if (commands.size() == 1 && f[2] == "8" && f[0] == "0x00000003")
        {
            EXPECT_EQ (f[3], "2304") << line;
            EXPECT_EQ (f[4], eight288) << line;
            EXPECT_EQ (f[5], eight288) << line;
        }
    }
    // One second of 8 ms transfers: 125 submits, each answered.
    EXPECT_EQ (outSubmits, 125u) << iso.output;
    EXPECT_EQ (outReplies, 125u) << iso.output;
}

} // namespace
} // namespace lunthe::usbip
