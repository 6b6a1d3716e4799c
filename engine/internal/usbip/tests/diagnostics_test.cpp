/*
 * Checks the exact text and timing of the diagnostic lines, the isochronous statistics and the
 * playback URB log. Log lines are collected in Lines, and time comes from a variable the test
 * moves by hand, so rate limits are checked to the millisecond without sleeping; only the
 * statistics task runs on real time. Environment switches are set through ScopedEnv before the
 * code under test is called, and files go to a TempDir of the test's own. The expected strings fix
 * the format, down to rounding and units.
 */
#include "internal/usbip/diagnostics.h"
#include "internal/usbip/iso_stats.h"
#include "internal/usbip/playback_urb_log.h"

#include "test_bytes.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace lunthe::usbip
{
namespace
{

using namespace testing;
using namespace std::chrono_literals;

// Collects log lines in the order they arrive. The mutex is there because the statistics task logs
// while the test's own thread counts.
struct Lines
{
    std::mutex mu;
    std::vector<std::string> lines;

    Logger logger()
    {
        // The logger captures this object's address, so a Lines must outlive everything that logs
        // through it and must stay where it is.
        return [this] (const std::string& l)
        {
            std::lock_guard lock (mu);
            lines.push_back (l);
        };
    }
    std::size_t count()
    {
        std::lock_guard lock (mu);
        return lines.size();
    }
    std::vector<std::string> starting (std::string_view prefix)
    {
        // The matches are copied out under the lock, so the caller can look at them while more
        // lines arrive.
        std::lock_guard lock (mu);
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.starts_with (prefix))
                out.push_back (l);
        return out;
    }
};

// ---- text helpers ----

TEST (DiagnosticText, SetupDirectionAndPacketCount)
{
    // The 16-bit fields are little-endian: bytes 00 01 read as wValue 0x0100, and 12 00 as wLength
    // 18.
    EXPECT_EQ (describeSetup ({ 0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00 }),
               "bmRequestType=0x80 bRequest=0x06 wValue=0x0100 wIndex=0x0000 wLength=18");
    // A length of 03 01 is 0x0103 = 259, which comes out right only if the high byte is used too.
    EXPECT_EQ (describeSetup ({ 0x22, 0x01, 0x00, 0x01, 0x81, 0x00, 0x03, 0x01 }),
               "bmRequestType=0x22 bRequest=0x01 wValue=0x0100 wIndex=0x0081 wLength=259");
    EXPECT_EQ (directionName (1), "IN");
    EXPECT_EQ (directionName (0), "OUT");
    // Only the value 1 reads as IN; an invalid direction falls to OUT.
    EXPECT_EQ (directionName (7), "OUT");
    EXPECT_EQ (packetCountName (0xFFFFFFFF), "none");
    EXPECT_EQ (packetCountName (0), "0");
    EXPECT_EQ (packetCountName (8), "8");
}

TEST (DiagnosticText, Pcm24StatsAndLevels)
{
    // Samples +8388607 (full scale), -8388608, +1, and two trailing bytes that make no sample.
    const auto st = pcm24Stats (hex ("FFFF7F 000080 010000 1234"));
    EXPECT_EQ (st.samples, 3u);
    EXPECT_EQ (st.min, -8388608);
    EXPECT_EQ (st.max, 8388607);
    // The tolerance leaves room for dividing by 8388607 or 8388608, which differ by about 1e-6 dB.
    EXPECT_NEAR (peakLevelDb (st), 0.0, 1e-5);

    // A full-scale square wave reads 0 dBFS RMS; half scale -6.02 dBFS.
    const auto half = pcm24Stats (hex ("000040 0000C0 000040 0000C0"));
    // 0x400000 is 4194304, half of 8388608, and 0xC00000 is its negative. All four samples have
    // the same magnitude, so RMS and peak agree at about -6.02 dB.
    EXPECT_NEAR (rmsLevelDb (half), 20 * std::log10 (0.5), 1e-9);
    EXPECT_NEAR (peakLevelDb (half), 20 * std::log10 (0.5), 1e-9);

    const auto silence = pcm24Stats (zeros (30));
    EXPECT_EQ (silence.min, 0);
    EXPECT_EQ (silence.max, 0);
    // Silence has no finite level in decibels; it reads as a floor of -240 dB, which is
    // 20·log10(1e-12). A block without samples gets the same value.
    EXPECT_NEAR (rmsLevelDb (silence), -240.0, 1e-9);
    EXPECT_NEAR (rmsLevelDb (pcm24Stats ({})), -240.0, 1e-9);

    // min and max start at 0: an all-positive block still reports min 0.
    EXPECT_EQ (pcm24Stats (hex ("100000 200000")).min, 0);
}

// ---- transfer trace and parameter lines (always on) ----

SubmitRequest submitOn (std::uint32_t ep, std::uint32_t seq, std::uint32_t packets = 8)
{
    SubmitRequest r;
    // Endpoint 2 alone is made IN here. A control request on endpoint 0 starts as OUT, and the
    // caller changes the direction if it needs to.
    r.Basic = { cmdSubmit, seq, 0, ep == 2 ? dirIn : dirOut, ep };
    r.TransferBufferLength = 1536;
    r.NumberOfPackets = packets;
    return r;
}

TEST (TransferTrace, ControlAlwaysOthersFirstTwentyThenEveryFiveHundredth)
{
    Lines out;
    ServerDiagnostics d (out.logger(), [] { return std::int64_t { 1 }; });
    // Sequence numbers start at 1 like the trace's own count, so #500 and seq=500 must appear on
    // the same line.
    for (std::uint32_t i = 1; i <= 1000; ++i)
        d.traceSubmit ("1-1", submitOn (1, i));
    auto ctrl = submitOn (0, 77, noIsoPackets);
    ctrl.Basic.Direction = dirIn;
    ctrl.Setup = { 0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00 };
    d.traceSubmit ("1-1", ctrl);
    // The same request again: control transfers are neither thinned out nor merged when they
    // repeat.
    d.traceSubmit ("1-1", ctrl);

    const auto urbs = out.starting ("1-1 URB");
    // Twenty first transfers plus #500 and #1000. The control requests have lines of their own and
    // add nothing here.
    ASSERT_EQ (urbs.size(), 22u);
    EXPECT_EQ (urbs[0], "1-1 URB #1 seq=1 ep=1 dir=OUT bytes=1536 iso_packets=8");
    EXPECT_EQ (urbs[19], "1-1 URB #20 seq=20 ep=1 dir=OUT bytes=1536 iso_packets=8");
    EXPECT_EQ (urbs[20], "1-1 URB #500 seq=500 ep=1 dir=OUT bytes=1536 iso_packets=8");
    EXPECT_EQ (urbs[21], "1-1 URB #1000 seq=1000 ep=1 dir=OUT bytes=1536 iso_packets=8");
    const auto ctrls = out.starting ("1-1 CTRL");
    ASSERT_EQ (ctrls.size(), 2u);
    EXPECT_EQ (ctrls[0], "1-1 CTRL seq=77 dir=IN bmRequestType=0x80 bRequest=0x06 wValue=0x0100 wIndex=0x0000 "
                         "wLength=18");
}

TEST (TransferTrace, NonIsochronousCountsPrintNoneOnlyForAllOnes)
{
    Lines out;
    ServerDiagnostics d (out.logger());
    d.traceSubmit ("1-2", submitOn (3, 1, noIsoPackets));
    // Zero is printed as a number although this transfer is no more isochronous than the one
    // before.
    d.traceSubmit ("1-2", submitOn (3, 2, 0));
    ASSERT_EQ (out.lines.size(), 2u);
    EXPECT_TRUE (out.lines[0].ends_with ("iso_packets=none"));
    EXPECT_TRUE (out.lines[1].ends_with ("iso_packets=0"));
}

TEST (TransferTrace, FourIsoParameterLinesInTheServersLife)
{
    Lines out;
    ServerDiagnostics d (out.logger());
    for (int i = 0; i < 10; ++i)
        d.noteIsoParams ("1-1", submitOn (1, static_cast<std::uint32_t> (i)), 1ms, false, 0);
    // The ten calls above have used up the four lines, so another device on another endpoint gets
    // none: the allowance is shared, not kept per device.
    d.noteIsoParams ("1-3", submitOn (2, 99), 125us, true, 1);
    ASSERT_EQ (out.lines.size(), 4u);
    EXPECT_EQ (out.lines[0], "1-1 ISO params ep=1 packets=8 packetDuration=1ms speed=false bInterval=0");
}

// ---- capture diagnostics ----

struct Clocked
{
    // Milliseconds: the tests step this by 1000 for one second. The members are initialised in
    // this order, so out exists before d takes its logger, and the clock reads now through this
    // object's address.
    std::int64_t now = 1'000'000;
    Lines out;
    ServerDiagnostics d { out.logger(), [this] { return now; } };
};

// 12 frames of 6 bytes (stereo 24-bit), the first 4 silent.
Bytes captureBlock()
{
    Bytes b (72, 0);
    // Byte 24 begins the fifth frame (24 / 6 = 4), and the values 24 to 71 are all nonzero, so
    // exactly eight frames carry sound.
    for (std::size_t i = 24; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t> (i);
    return b;
}

CaptureTransfer capture (const Bytes& data, std::size_t got, int frameSize = 6)
{
    // The size of data is what the host asked for and got is how many bytes the read delivered;
    // the 2 at the end is the packet count seen in the CAPSHORT lines.
    return { "1-1", 48000, frameSize, data, got, 2 };
}

TEST (CaptureDiagnostics, NothingWithoutTheVariables)
{
    ScopedEnv caplog ("TESK_CAPLOG", nullptr);
    ScopedEnv dump ("TESK_DUMP", nullptr);
    Clocked c;
    const auto block = captureBlock();
    c.d.captureDiagnostics (capture (block, 36));
    EXPECT_EQ (c.out.count(), 0u);
    // An empty value must leave the lines off, just as a missing variable does.
    ScopedEnv empty ("TESK_CAPLOG", "");
    c.d.captureDiagnostics (capture (block, 36));
    EXPECT_EQ (c.out.count(), 0u);
}

TEST (CaptureDiagnostics, CapShortWhenTheReadCameUpShortAtMostOncePerSecond)
{
    ScopedEnv caplog ("TESK_CAPLOG", "1");
    Clocked c;
    const auto block = captureBlock();
    c.d.captureDiagnostics (capture (block, 36)); // 12 frames wanted, 6 got
    c.now += 999;
    c.d.captureDiagnostics (capture (block, 36));
    // Exactly 1000 ms after the first line the limit has run out. The complete transfer does not
    // use up the new interval, so the empty read in the same millisecond still gets its line.
    c.now += 1;
    c.d.captureDiagnostics (capture (block, 72)); // complete: no line
    c.d.captureDiagnostics (capture (block, 0));
    const auto lines = c.out.starting ("CAPSHORT");
    ASSERT_EQ (lines.size(), 2u);
    EXPECT_EQ (lines[0], "CAPSHORT 1-1 rate=48000 want=12 got=6 packets=2 bytes=72");
    EXPECT_EQ (lines[1], "CAPSHORT 1-1 rate=48000 want=12 got=0 packets=2 bytes=72");
}

TEST (CaptureDiagnostics, CapShortIsNotComputedWithoutAFrameSize)
{
    ScopedEnv caplog ("TESK_CAPLOG", "1");
    Clocked c;
    const auto silence = zeros (2);
    // With a frame size of 0 the wanted frames cannot be worked out, as that would divide by zero.
    c.d.captureDiagnostics (capture (silence, 0, 0));
    EXPECT_TRUE (c.out.starting ("CAPSHORT").empty());
    // The zero summary still runs, with nothing counted.
    ASSERT_EQ (c.out.starting ("CAPZERO").size(), 1u);
    // With no transfer counted, perUrb has to come out as 0.00 instead of 0 divided by 0.
    EXPECT_EQ (c.out.starting ("CAPZERO")[0], "CAPZERO 1-1 rate=48000 urbs=0 frames=0 zeroFrames=0 perUrb=0.00");
}

TEST (CaptureDiagnostics, CapZeroSumsSilentFramesEveryTwoSeconds)
{
    ScopedEnv caplog ("TESK_CAPLOG", "1");
    Clocked c;
    const auto block = captureBlock();
    c.d.captureDiagnostics (capture (block, 72)); // logs at once: nothing logged before
    c.now += 1000;
    c.d.captureDiagnostics (capture (block, 72));
    c.now += 999;
    c.d.captureDiagnostics (capture (block, 72));
    // Now 2000 ms have passed since the first line; the transfer 1 ms earlier was still held back.
    c.now += 1;
    c.d.captureDiagnostics (capture (zeros (72), 72));
    const auto lines = c.out.starting ("CAPZERO");
    ASSERT_EQ (lines.size(), 2u);
    EXPECT_EQ (lines[0], "CAPZERO 1-1 rate=48000 urbs=1 frames=12 zeroFrames=4 perUrb=4.00");
    // The sums restart after each line. These are the three later transfers: 4 + 4 + 12 = 20
    // silent frames, and 20 / 3 = 6.67.
    EXPECT_EQ (lines[1], "CAPZERO 1-1 rate=48000 urbs=3 frames=36 zeroFrames=20 perUrb=6.67");
}

TEST (CaptureDiagnostics, DumpCapLevelsEveryTwoSeconds)
{
    ScopedEnv dump ("TESK_DUMP", "yes");
    Clocked c;
    const auto block = hex ("000040 0000C0 000040 0000C0"); // half-scale square
    c.d.captureDiagnostics (capture (block, 12));
    c.now += 1999;
    c.d.captureDiagnostics (capture (block, 12));
    c.now += 1;
    c.d.captureDiagnostics (capture (block, 12));
    // An empty transfer straight after a line adds no third one.
    c.d.captureDiagnostics (capture ({}, 0));
    const auto lines = c.out.starting ("DUMPCAP");
    ASSERT_EQ (lines.size(), 2u);
    EXPECT_EQ (lines[0], "DUMPCAP 1-1 bytes=12 min=-4194304 max=4194304 rms=-6.02dBFS peak=-6.02dBFS");
    // The prefix covers both CAPSHORT and CAPZERO but not DUMPCAP, so the two variables are shown
    // to work apart.
    EXPECT_TRUE (c.out.starting ("CAP").empty()) << "TESK_CAPLOG is not set";
}

// ---- playback diagnostics ----

TEST (PlaybackDiagnostics, NothingWithoutTheVariable)
{
    ScopedEnv dump ("TESK_DUMP", nullptr);
    TempDir tmp;
    // Dump files go to the folder named here, so an empty folder afterwards proves that none was
    // written.
    ScopedEnv tmpdir ("TMPDIR", tmp.path.c_str());
    Clocked c;
    // The payload holds a nonzero sample, so silence cannot be the reason that nothing is logged.
    c.d.playbackDiagnostics ("1-1", hex ("000000 010203"));
    EXPECT_EQ (c.out.count(), 0u);
    EXPECT_TRUE (std::filesystem::is_empty (tmp.path));
}

TEST (PlaybackDiagnostics, SilenceProducesNoLines)
{
    ScopedEnv dump ("TESK_DUMP", "1");
    TempDir tmp;
    ScopedEnv tmpdir ("TMPDIR", tmp.path.c_str());
    Clocked c;
    // The dump is switched on here, yet an all-zero payload leaves neither a line nor a file.
    c.d.playbackDiagnostics ("1-1", zeros (1536));
    EXPECT_EQ (c.out.count(), 0u);
    EXPECT_TRUE (std::filesystem::is_empty (tmp.path));
}

std::string slurp (const std::filesystem::path& p)
{
    std::ifstream f (p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST (PlaybackDiagnostics, FirstBytesOnceAndPcmDumpEveryTwoSeconds)
{
    ScopedEnv dump ("TESK_DUMP", "1");
    TempDir tmp;
    ScopedEnv tmpdir ("TMPDIR", tmp.path.c_str());
    Clocked c;
    // Silence, four half-scale samples and 0x0C0B0A: RMS 20·log10(√((4·0.25 + 0.0941²)/6)).
    const auto first = hex ("000000 000040 0000C0 000040 0000C0 0A0B0C");
    c.d.playbackDiagnostics ("1-4", first);
    c.now += 1999;
    // This block is not silent, but it comes 1 ms too early for a second dump, and the line with
    // the first bytes has already been written.
    c.d.playbackDiagnostics ("1-4", hex ("7F0000"));
    c.now += 1;
    const auto third = hex ("010000 020000");
    c.d.playbackDiagnostics ("1-4", third);

    const auto bytesLines = c.out.starting ("DUMP playback bytes");
    ASSERT_EQ (bytesLines.size(), 1u);
    // The first nonzero byte is the 40 at offset 5. Twelve bytes are shown from there, so the
    // final 0C of the payload is cut off.
    EXPECT_EQ (bytesLines[0], "DUMP playback bytes at offset 5: 40 00 00 C0 00 00 40 00 00 C0 0A 0B");

    const auto file = tmp.path / "tesk-playback-1-4.bin";
    const auto pcm = c.out.starting ("DUMPPCM");
    ASSERT_EQ (pcm.size(), 2u);
    EXPECT_EQ (pcm[0], "DUMPPCM 1-4 bytes=18 min=-4194304 max=4194304 rms=-7.74dBFS peak=-6.02dBFS file="
                           + file.string() + " err=<nil>");
    // The samples are 1 and 2; min is 0 because it starts there.
    EXPECT_TRUE (pcm[1].starts_with ("DUMPPCM 1-4 bytes=6 min=0 max=2 "));
    // Six bytes, not 18 + 6: each dump replaces the one before.
    EXPECT_EQ (slurp (file), std::string (third.begin(), third.end())) << "the file holds the latest dump";
    EXPECT_EQ (std::filesystem::status (file).permissions() & std::filesystem::perms::all, std::filesystem::perms (0644));
}

TEST (PlaybackDiagnostics, DumpFileErrorIsReported)
{
    ScopedEnv dump ("TESK_DUMP", "1");
    TempDir tmp;
    ScopedEnv tmpdir ("TMPDIR", tmp.path.c_str());
    // Opening a folder for writing fails for root too, which a read-only file would not ensure.
    std::filesystem::create_directory (tmp.path / "tesk-playback-1-1.bin"); // a folder where the file goes
    Clocked c;
    c.d.playbackDiagnostics ("1-1", hex ("010000"));
    const auto pcm = c.out.starting ("DUMPPCM");
    ASSERT_EQ (pcm.size(), 1u);
    // The levels are still logged when the file fails, with the reason in place of <nil>.
    EXPECT_EQ (pcm[0].find ("err=<nil>"), std::string::npos);
    EXPECT_NE (pcm[0].find ("err=open "), std::string::npos) << pcm[0];
}

// ---- isochronous statistics ----

struct StatsClock
{
    // The statistics read t through a reference, so a test lets time pass just by adding to it.
    IsoStatistics::Clock::time_point t {};
};

TEST (IsoStatistics, LineOfOneWindow)
{
    StatsClock clock;
    IsoStatistics stats ("1-1", [&] { return clock.t; });
    const auto base = clock.t;
    // Four OUT completions 1 to 3 ms late: the minimum stays at 0.
    for (int i = 0; i < 4; ++i)
        stats.recordIso (1, 1536, base, base + std::chrono::milliseconds (1 + i % 3));
    // These maxima are not tied to an endpoint. They are expected on the ep=2 line here, and on
    // the ep=1 line in the test where that is the only one.
    stats.noteReplyWrite (1234567ns, 250ns);
    stats.recordIso (2, 192 * 8, base, base - 500us); // early IN reply: negative lateness
    clock.t += 2s;

    Lines out;
    stats.logIso (out.logger());
    // The window is 2 s long: 4 transfers make 2/s, and 4 × 1536 bytes make 3072/s.
    ASSERT_EQ (out.lines.size(), 2u);
    // avg (1+2+3+1)/4 = 1.75 ms; lock wait 1.234567 ms rounds to 1.235 ms; 250 ns to 0.
    EXPECT_EQ (out.lines[0], "ISO 1-1 ep=1 urbs=2/s bytes=3072/s avg_late=1.75ms min=0s max=3ms lock_wait_max=0s "
                             "write_max=0s");
    // One transfer in 2 s is cut to 0/s, while its 1536 bytes give 768/s. The maximum starts at 0,
    // so a reply that was early leaves it there.
    EXPECT_EQ (out.lines[1], "ISO 1-1 ep=2 urbs=0/s bytes=768/s avg_late=-500µs min=-500µs max=0s "
                             "lock_wait_max=1.235ms write_max=0s");
}

TEST (IsoStatistics, QuietEndpointKeepsItsWindowAndOthersAreNeverReported)
{
    StatsClock clock;
    IsoStatistics stats ("1-2", [&] { return clock.t; });
    stats.recordIso (1, 100, clock.t, clock.t);
    stats.recordIso (3, 100, clock.t, clock.t); // endpoint 3 is never reported
    clock.t += 2s;
    Lines out;
    stats.logIso (out.logger());
    ASSERT_EQ (out.lines.size(), 1u);
    EXPECT_TRUE (out.lines[0].starts_with ("ISO 1-2 ep=1 urbs=0/s bytes=50/s"));

    clock.t += 2s;
    // Nothing was recorded since the last line, so this call writes none and must not begin a new
    // window either.
    stats.logIso (out.logger());
    EXPECT_EQ (out.lines.size(), 1u) << "no transfers, no line";

    // The window that began with the last line now spans 4 s: 8 transfers read as 2/s.
    for (int i = 0; i < 8; ++i)
        stats.recordIso (1, 600, clock.t, clock.t);
    clock.t += 2s;
    // 8 × 600 bytes over 4 s are 1200/s. Had the quiet call restarted the window, the same
    // transfers would read as 4/s and 2400/s.
    stats.logIso (out.logger());
    ASSERT_EQ (out.lines.size(), 2u);
    EXPECT_TRUE (out.lines[1].starts_with ("ISO 1-2 ep=1 urbs=2/s bytes=1200/s")) << out.lines[1];
}

TEST (IsoStatistics, WriteMaximaTakeTheLargestAndResetAfterALine)
{
    StatsClock clock;
    IsoStatistics stats ("1-1", [&] { return clock.t; });
    stats.noteReplyWrite (2ms, 40us);
    // Each maximum is kept on its own: the longest lock wait comes from the first note, the
    // longest write from this one.
    stats.noteReplyWrite (1ms, 90us);
    // A line needs at least one transfer; the notes alone would not produce it.
    stats.recordIso (1, 1, clock.t, clock.t);
    clock.t += 1s;
    Lines out;
    stats.logIso (out.logger());
    ASSERT_EQ (out.lines.size(), 1u);
    EXPECT_TRUE (out.lines[0].ends_with ("lock_wait_max=2ms write_max=90µs")) << out.lines[0];

    stats.recordIso (1, 1, clock.t, clock.t);
    clock.t += 1s;
    stats.logIso (out.logger());
    ASSERT_EQ (out.lines.size(), 2u);
    EXPECT_TRUE (out.lines[1].ends_with ("lock_wait_max=0s write_max=0s")) << out.lines[1];
}

TEST (IsoStatsTask, NoTaskWithoutTheVariable)
{
    ScopedEnv v ("TESK_ISO_STATS", nullptr);
    IsoStatistics stats ("1-1");
    Lines out;
    EXPECT_EQ (IsoStatsTask::startIfEnabled (stats, out.logger()), nullptr);
    ScopedEnv empty ("TESK_ISO_STATS", "");
    // Set but empty counts as off here too, so no task is returned.
    EXPECT_EQ (IsoStatsTask::startIfEnabled (stats, out.logger()), nullptr);
}

TEST (IsoStatsTask, WritesLinesUntilStopped)
{
    ScopedEnv v ("TESK_ISO_STATS", "1");
    // Declared before the task together with out, so both are still there when the task is
    // destroyed at the end.
    IsoStatistics stats ("1-1");
    Lines out;
    EXPECT_NE (IsoStatsTask::startIfEnabled (stats, out.logger()), nullptr);

    // A task with a 5 ms interval of its own keeps the test short; the call above only checks that
    // the variable turns one on.
    IsoStatsTask task (stats, out.logger(), 5ms);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Each pass records a transfer because a quiet endpoint gets no line. The deadline turns a
    // task that never logs into a failure instead of a hang.
    while (out.count() < 2 && std::chrono::steady_clock::now() < deadline)
    {
        const auto t = IsoStatistics::Clock::now();
        stats.recordIso (1, 10, t, t);
        std::this_thread::sleep_for (1ms);
    }
    EXPECT_GE (out.count(), 2u);
    task.stop();
    const auto after = out.count();
    // There is something to report again, and the 20 ms wait spans four intervals, so a task still
    // running would show itself.
    stats.recordIso (1, 10, IsoStatistics::Clock::now(), IsoStatistics::Clock::now());
    std::this_thread::sleep_for (20ms);
    EXPECT_EQ (out.count(), after) << "no line after stop";
}

// ---- playback URB log ----

std::vector<std::string> fileLines (const std::filesystem::path& p)
{
    std::ifstream f (p);
    std::vector<std::string> lines;
    // getline drops the line ends, so the newline closing the file does not add an empty last
    // entry.
    for (std::string l; std::getline (f, l);)
        lines.push_back (l);
    return lines;
}

std::vector<std::string> columns (const std::string& line)
{
    std::vector<std::string> out;
    std::stringstream s (line);
    // An empty field after the last comma would not be returned, so the size check also catches a
    // missing final value.
    for (std::string c; std::getline (s, c, ',');)
        out.push_back (c);
    return out;
}

TEST (PlaybackUrbLog, HeaderThenOneLinePerNote)
{
    TempDir tmp;
    // Neither a nor b exists yet; start has to create both folders.
    const auto path = tmp.path / "a" / "b" / "urb-playback.csv";
    PlaybackUrbLog log;
    log.note (1, 2, 3); // not open: nothing, no file
    EXPECT_FALSE (std::filesystem::exists (path));

    log.start (path);
    ASSERT_TRUE (log.isOpen());
    const auto before = std::chrono::duration_cast<std::chrono::microseconds> (
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (std::uint32_t seq = 100; seq < 103; ++seq)
        log.note (1536, 8, seq);
    log.note (64, noIsoPackets, 103);

    // The log is still open at this point, so every note has to reach the file without waiting for
    // a close.
    const auto lines = fileLines (path);
    ASSERT_EQ (lines.size(), 5u);
    EXPECT_EQ (lines[0], "unixMicro,bytes,packets,seq");
    for (std::size_t i = 1; i < 4; ++i)
    {
        const auto c = columns (lines[i]);
        ASSERT_EQ (c.size(), 4u);
        EXPECT_GE (std::stoll (c[0]), before);
        // Within one minute of the start, which a time in nanoseconds would miss by far.
        EXPECT_LT (std::stoll (c[0]), before + 60'000'000);
        EXPECT_EQ (c[1], "1536");
        EXPECT_EQ (c[2], "8");
        EXPECT_EQ (c[3], std::to_string (99 + i));
    }
    // The log writes the all-ones packet count as a plain number, where the transfer trace prints
    // none.
    EXPECT_EQ (columns (lines[4])[2], "4294967295");
    EXPECT_EQ (std::filesystem::status (path).permissions() & std::filesystem::perms::all,
               std::filesystem::perms (0644));
}

TEST (PlaybackUrbLog, StartedTwiceKeepsTheFirstFile)
{
    TempDir tmp;
    PlaybackUrbLog log;
    log.start (tmp.path / "first.csv");
    // The second start is ignored completely: it does not even create its file.
    log.start (tmp.path / "second.csv");
    log.note (10, 1, 1);
    EXPECT_FALSE (std::filesystem::exists (tmp.path / "second.csv"));
    EXPECT_EQ (fileLines (tmp.path / "first.csv").size(), 2u);
}

TEST (PlaybackUrbLog, EmptyPathOrFailureLeavesItClosed)
{
    TempDir tmp;
    PlaybackUrbLog log;
    log.start ("");
    EXPECT_FALSE (log.isOpen());
    // The temporary stream closes at the end of this statement, leaving a regular file where the
    // next path needs a folder.
    std::ofstream (tmp.path / "file") << "x";
    log.start (tmp.path / "file" / "under-a-file.csv"); // its folder cannot be made
    EXPECT_FALSE (log.isOpen());
    log.note (1, 1, 1);
    log.start (tmp.path / "later.csv"); // a failed start does not block a later one
    EXPECT_TRUE (log.isOpen());
}

TEST (PlaybackUrbLog, EnvironmentPath)
{
    TempDir tmp;
    {
        ScopedEnv path ("TESK_URBLOG_PATH", nullptr);
        EXPECT_EQ (playbackURBLogPathFromEnvironment (tmp.path), tmp.path / "TESK Audio" / "Vantrel" / "urb-playback.csv");
        // With an empty base folder the path is built under TMPDIR instead.
        ScopedEnv tmpdir ("TMPDIR", tmp.path.c_str());
        EXPECT_EQ (playbackURBLogPathFromEnvironment (""), tmp.path / "TESK Audio" / "Vantrel" / "urb-playback.csv");
    }
    {
        ScopedEnv path ("TESK_URBLOG_PATH", "/elsewhere/u.csv");
        // A path from the variable wins over the base folder and is used as it is, with no
        // subfolders added.
        EXPECT_EQ (playbackURBLogPathFromEnvironment (tmp.path), std::filesystem::path ("/elsewhere/u.csv"));
    }
}

// The process-wide log: off without "TESK_URBLOG", on with it (this is the only case that
// starts it, so it runs once per process).
TEST (PlaybackUrbLog, ProcessLogFollowsTheVariable)
{
    TempDir tmp;
    const auto path = tmp.path / "urb.csv";
    // Set for both halves of the test, so only TESK_URBLOG can decide whether the file appears.
    ScopedEnv at ("TESK_URBLOG_PATH", path.c_str());
    {
        ScopedEnv off ("TESK_URBLOG", nullptr);
        startPlaybackURBLogFromEnvironment (tmp.path);
        notePlaybackURB (1536, 8, 1);
        EXPECT_FALSE (std::filesystem::exists (path));
    }
    ScopedEnv on ("TESK_URBLOG", "1");
    startPlaybackURBLogFromEnvironment (tmp.path);
    notePlaybackURB (1536, 8, 2);
    const auto lines = fileLines (path);
    // The header and one note: the URB noted while the log was off was dropped, not kept for
    // later.
    ASSERT_EQ (lines.size(), 2u);
    EXPECT_EQ (columns (lines[1])[3], "2");
}

} // namespace
} // namespace lunthe::usbip
