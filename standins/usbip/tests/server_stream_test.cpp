// The stand-in's host side against the engine's USB/IP server (the test server program): import,
// enumeration, and paced playback whose frames per second and tones are measured in what reached
// the cable.

#include "enumerate.h"
#include "in_stream.h"
#include "out_stream.h"

#include "server_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <regex>

namespace standin::usbip
{
namespace
{

template <typename Condition>
bool waitUntil (Condition done, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (! done())
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for (2ms);
    }
    return true;
}

// A count and the time it was read, taken again when this thread was held off between the two.
template <typename Count>
std::pair<std::uint64_t, std::chrono::steady_clock::time_point> sampleFrames (Count count)
{
    for (int i = 0;; ++i)
    {
        const auto before = std::chrono::steady_clock::now();
        const auto n = count();
        const auto after = std::chrono::steady_clock::now();
        if (after - before < 1ms || i == 100)
            return { n, after };
    }
}

TEST_F (ServerFixture, ImportAndEnumerationSeeTheCable)
{
    std::string error;
    auto c = HostConnection::open ("127.0.0.1", port, "1-2", error);
    ASSERT_TRUE (c) << error;
    EXPECT_EQ (c->device().busID, "1-2");
    const auto e = enumerate (*c, error);
    ASSERT_TRUE (e) << error;
    EXPECT_FALSE (e->product.empty());
    EXPECT_EQ (e->device.vendor, 0x1209);
    EXPECT_TRUE (e->device.pick (false, 48000));
    EXPECT_TRUE (e->device.pick (false, 96000));

    auto refused = HostConnection::open ("127.0.0.1", port, "1-9", error);
    EXPECT_FALSE (refused);
    EXPECT_NE (error.find ("refused"), std::string::npos) << error;
}

class PlaybackRate : public ServerFixture, public ::testing::WithParamInterface<std::uint32_t>
{
};

TEST_P (PlaybackRate, StreamsTheRatesFramesPerSecondWithEachChannelsTone)
{
    const std::uint32_t rate = GetParam();
    std::string error;
    auto c = HostConnection::open ("127.0.0.1", port, "1-1", error);
    ASSERT_TRUE (c) << error;
    const auto e = enumerate (*c, error);
    ASSERT_TRUE (e) << error;
    const auto alt = e->device.pick (false, rate);
    ASSERT_TRUE (alt);
    ASSERT_EQ (alt->bits, 24);
    // 48 ms in flight, so that a client thread held off the processor for a while does not
    // drain the server's schedule; a pacer that ignored what is in flight would run it at 8/7.
    OutStream stream (*c, *alt, c->device().speed == 3, rate, makeTone ({ 1000.0, 2000.0 }, -6.0),
                      OutStreamOptions { .transfersInFlight = 8, .packetsPerTransfer = 6, .noteCompletionTimes = true });
    ASSERT_TRUE (stream.start (error)) << error;
    ASSERT_TRUE (waitUntil ([&stream, rate] { return stream.framesCompleted() >= rate; }, 60s));
    const auto [frames0, start] = sampleFrames ([&stream] { return stream.framesCompleted(); });
    ASSERT_TRUE (waitUntil ([&stream, rate] { return stream.framesCompleted() >= 5 * rate; }, 120s));
    const auto [frames, end] = sampleFrames ([&stream] { return stream.framesCompleted(); });
    stream.stop();
    const auto completed = stream.completionTimes();
    EXPECT_EQ (stream.failedTransfers(), 0u);

    // The server completes each transfer one span of its packets (6 ms) after the one before:
    // the median spacing of completions past the first second. A busy machine delays single
    // completions, and a late one's gap is followed by a short one; the median stays the
    // pacer's. A wrong rate (44.1 kHz played at 48 kHz's pace is 8.8% off) is far outside 1%.
    ASSERT_GT (completed.size(), 500u);
    std::vector<double> gaps;
    for (std::size_t i = completed.size() / 5 + 1; i < completed.size(); ++i)
        gaps.push_back (std::chrono::duration<double> (completed[i] - completed[i - 1]).count());
    std::nth_element (gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t> (gaps.size() / 2), gaps.end());
    const double framesPerTransfer = static_cast<double> (stream.framesCompleted()) / static_cast<double> (completed.size());
    EXPECT_NEAR (framesPerTransfer / gaps[gaps.size() / 2], rate, rate * 0.01);
    // Nor does it ever run ahead of the wall clock, load or not (a late first reading makes up
    // to 150 ms of slack).
    const double seconds = std::chrono::duration<double> (end - start).count();
    EXPECT_LE (static_cast<double> (frames - frames0), rate * (seconds * 1.01 + 0.15));
    ASSERT_TRUE (stopServer());
    const auto pcm = received (1);
    // The cable got every completed transfer, and at most the 48 ms in flight when it stopped.
    EXPECT_GE (pcm.size() / 6, stream.framesCompleted());
    EXPECT_LE (pcm.size() / 6, stream.framesCompleted() + rate * 60 / 1000);
    EXPECT_NEAR (toneLevelDb (pcm, 0, 1000.0, rate), -6.0, 0.2);
    EXPECT_NEAR (toneLevelDb (pcm, 1, 2000.0, rate), -6.0, 0.2);
    EXPECT_LT (toneLevelDb (pcm, 0, 2000.0, rate), -60.0);
    EXPECT_LT (toneLevelDb (pcm, 1, 1000.0, rate), -60.0);
}

INSTANTIATE_TEST_SUITE_P (Rates, PlaybackRate, ::testing::Values (44100u, 48000u, 96000u));

class LoopbackCable : public ServerFixture
{
protected:
    std::string role() const override { return "both"; }
};

// A two-way cable loops playback to capture: what the recording side hears is what was played.
TEST_F (LoopbackCable, RecordingHearsThePlayedTones)
{
    std::string error;
    auto c = HostConnection::open ("127.0.0.1", port, "1-1", error);
    ASSERT_TRUE (c) << error;
    const auto e = enumerate (*c, error);
    ASSERT_TRUE (e) << error;
    const auto out = e->device.pick (false, 48000);
    const auto in = e->device.pick (true, 48000);
    ASSERT_TRUE (out && in);
    OutStream play (*c, *out, false, 48000, makeTone ({ 1000.0, 2000.0 }, -6.0));
    InStream record (*c, *in, false, 48000);
    ASSERT_TRUE (play.start (error)) << error;
    ASSERT_TRUE (record.start (error)) << error;
    // Two seconds of recording, however long a busy machine takes to deliver them; the capture
    // is paced, so never faster than real time.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE (waitUntil ([&record] { return record.framesReceived() >= 96000; }, 60s));
    EXPECT_GE (std::chrono::steady_clock::now() - started, 1900ms);
    record.stop();
    play.stop();
    const auto wav = record.recording();
    if (const char* keep = std::getenv ("STANDIN_KEEP_RECORDING"))
        writeWavFile (keep, wav, error);
    ASSERT_EQ (wav.channels, 2);
    EXPECT_GE (wav.frames(), 96000u);
    // Back to 24-bit bytes for the same single-bin measurement.
    std::vector<std::uint8_t> pcm;
    for (float v : wav.samples)
    {
        std::uint8_t b[3];
        packSample (v, 3, 24, b);
        pcm.insert (pcm.end(), b, b + 3);
    }
    EXPECT_NEAR (toneLevelDb (pcm, 0, 1000.0, 48000), -6.0, 0.5);
    EXPECT_NEAR (toneLevelDb (pcm, 1, 2000.0, 48000), -6.0, 0.5);
}

} // namespace
} // namespace standin::usbip
