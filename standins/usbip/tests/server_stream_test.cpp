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
    OutStream stream (*c, *alt, c->device().speed == 3, rate, makeTone ({ 1000.0, 2000.0 }, -6.0));
    ASSERT_TRUE (stream.start (error)) << error;
    // The rate over three seconds of steady streaming, past the start.
    std::this_thread::sleep_for (1s);
    const auto frames0 = stream.framesCompleted();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for (3s);
    const auto frames = stream.framesCompleted();
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    stream.stop();
    EXPECT_EQ (stream.failedTransfers(), 0u);
    // The server completes transfers at the wall-clock span of their packets.
    EXPECT_NEAR (static_cast<double> (frames - frames0) / seconds, rate, rate * 0.01);
    std::this_thread::sleep_for (300ms); // the pacer releases what it still holds
    const auto pcm = received (1);
    // The cable also got the transfers still in flight when the count was taken (18 ms).
    EXPECT_NEAR (static_cast<double> (pcm.size() / 6), static_cast<double> (frames), rate * 0.03);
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
    std::this_thread::sleep_for (2s);
    record.stop();
    play.stop();
    const auto wav = record.recording();
    if (const char* keep = std::getenv ("STANDIN_KEEP_RECORDING"))
        writeWavFile (keep, wav, error);
    ASSERT_EQ (wav.channels, 2);
    EXPECT_NEAR (static_cast<double> (wav.frames()), 96000.0, 4800.0);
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
