#include "internal/uac1/device.h"

#include "device_support.h"

#include "internal/audio/tests/null_buffer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <random>

namespace lunthe::uac1
{
namespace
{

using namespace testing;

constexpr std::int32_t V = 0x123456; // a loud 24-bit sample

// A looped cable at 48 kHz, 24-bit stereo, on a clock the test steps; playback streaming.
struct Streaming : ::testing::Test
{
    std::shared_ptr<ManualPacerClock> clock = std::make_shared<ManualPacerClock>();
    std::shared_ptr<audio::Ring> ring = audio::NewRing (1 << 18);
    std::shared_ptr<Device> d;

    void SetUp() override { make (cableConfig()); }

    void make (Config cfg, int playAlt = 1)
    {
        auto made = NewDeviceWithBuffer (1, cfg, 250, ring, clock);
        ASSERT_TRUE (made.ok()) << made.error().message();
        d = *made;
        setConfiguration (*d);
        if (playAlt != 0)
            setInterface (*d, 1, playAlt);
    }

    void play (const Bytes& b) { ASSERT_EQ (d->WritePlayback (b), static_cast<int> (b.size())); }

    // Lets the pacer release for `ms` milliseconds and returns what reached the ring.
    Bytes release (int ms)
    {
        EXPECT_TRUE (clock->Run (ms));
        Bytes out (static_cast<std::size_t> (ring->Available()));
        (void) ring->ReadSilence (out);
        return out;
    }

    // Consumes the 240-frame fade armed by the stream start with silence.
    void passFade()
    {
        play (frames24 (240, 0));
        (void) release (10);
    }
};

// The k-th frame of a fade of n frames is scaled by the gain k/n, truncated toward zero.
std::int32_t faded (std::int32_t v, int k, int n)
{
    const double gain = static_cast<double> (k) / n;
    return static_cast<std::int32_t> (std::trunc (v * gain));
}

TEST_F (Streaming, StreamStartFadesInOver5Milliseconds)
{
    Bytes in;
    for (int i = 0; i < 288; ++i)
    {
        put24 (in, V);
        put24 (in, -V);
    }
    for (int call = 0; call < 6; ++call) // 48-frame calls: the fade spans five of them
        play (Bytes (in.begin() + call * 288, in.begin() + (call + 1) * 288));
    if (::testing::Test::HasFatalFailure())
        return;
    const auto out = release (20);
    ASSERT_EQ (out.size(), in.size());
    for (int k = 1; k <= 288; ++k)
    {
        const auto left = get24 (out, 2 * static_cast<std::size_t> (k - 1));
        const auto right = get24 (out, 2 * static_cast<std::size_t> (k - 1) + 1);
        ASSERT_EQ (left, k <= 240 ? faded (V, k, 240) : V) << "frame " << k;
        ASSERT_EQ (right, k <= 240 ? faded (-V, k, 240) : -V) << "frame " << k;
    }
}

TEST_F (Streaming, RateChangesReArmTheFade)
{
    struct
    {
        const char* how;
        std::function<void()> change;
        int frames;
    } cases[] = {
        // A host rate change fades for 5 ms of the rate in force before it.
        { "set cur 96000 from 44100", [&] {
             ASSERT_TRUE (d->ForceSampleRateQuiet (44100));
             ASSERT_EQ (setRate (*d, 0x01, 96000).Status, statusOK);
         }, 220 },
        { "set cur 44100 from 96000", [&] { ASSERT_EQ (setRate (*d, 0x01, 44100).Status, statusOK); }, 480 },
        // The engine's forced rate fades for 5 ms of the new rate.
        { "force 88200", [&] { ASSERT_TRUE (d->ForceSampleRate (88200)); }, 441 },
    };
    passFade();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.how);
        c.change();
        const auto in = frames24 (500, V);
        play (in);
        const auto out = release (50);
        ASSERT_EQ (out.size(), in.size());
        for (int k = 1; k <= 500; ++k)
            ASSERT_EQ (get24 (out, 2 * static_cast<std::size_t> (k - 1)), k <= c.frames ? faded (V, k, c.frames) : V) << k;
    }

    // The same rate again, and the quiet force, arm nothing.
    ASSERT_EQ (setRate (*d, 0x01, 88200).Status, statusOK);
    ASSERT_TRUE (d->ForceSampleRateQuiet (96000));
    play (frames24 (10, V));
    EXPECT_EQ (release (10), frames24 (10, V));
}

TEST_F (Streaming, VolumeScalesByItsDecibelGain)
{
    ASSERT_EQ (setVolume (*d, -6 * 256).Status, statusOK);
    passFade();
    Bytes in;
    for (const std::int32_t v : { V, -V, 8388607, -8388608, 1, -1 })
        put24 (in, v);
    play (in);
    const auto out = release (5);
    ASSERT_EQ (out.size(), in.size());
    const double gain = std::pow (10.0, -6.0 / 20); // 0.501187...
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NEAR (get24 (out, i), get24 (in, i) * gain, 1.0) << i;
    EXPECT_EQ (get24 (out, 4), 0) << "truncated toward zero";
    EXPECT_EQ (get24 (out, 5), 0);
}

TEST_F (Streaming, VolumeChangeRampsOver50Frames)
{
    passFade(); // unity established
    ASSERT_EQ (setVolume (*d, -20 * 256).Status, statusOK);
    play (frames24 (100, V));
    const auto out = release (10);
    ASSERT_EQ (out.size(), 600u);
    const auto target = static_cast<std::int32_t> (V * static_cast<double> (0.1f));
    for (int k = 1; k < 50; ++k)
    {
        const auto now = get24 (out, 2 * static_cast<std::size_t> (k - 1));
        const auto next = get24 (out, 2 * static_cast<std::size_t> (k));
        ASSERT_LT (next, now) << k;
        ASSERT_GT (now, target) << k;
    }
    for (int k = 51; k <= 100; ++k)
        ASSERT_EQ (get24 (out, 2 * static_cast<std::size_t> (k - 1)), target) << k;
}

TEST_F (Streaming, GainRampEndsExactlyOnUnitySoPlaybackIsBitTransparent)
{
    passFade();
    ASSERT_EQ (setVolume (*d, -20 * 256).Status, statusOK);
    play (frames24 (100, V));
    ASSERT_EQ (setVolume (*d, 0).Status, statusOK);
    // One frame per call: each call covers 2 % of the remaining distance, a curve that
    // slows down until a float step no longer moves the gain.
    for (int i = 0; i < 3000; ++i)
        play (frames24 (1, 0));
    (void) release (300);

    std::mt19937 rng (7);
    std::uniform_int_distribution<std::int32_t> sample (-8388608, 8388607);
    Bytes in;
    for (int i = 0; i < 2 * 480; ++i)
        put24 (in, sample (rng));
    play (in);
    EXPECT_EQ (release (20), in);
}

// The per-frame volume loop the device's block path must reproduce bit for bit: the gain steps
// 2 % of the call's starting distance per frame, snaps when within 1e-5 and never overshoots.
void referenceVolume (Bytes& b, float& gainNow, float target)
{
    const float step = (target - gainNow) * 0.02f;
    for (std::size_t f = 0; f + 6 <= b.size(); f += 6)
    {
        if (gainNow != target)
        {
            if (std::fabs (target - gainNow) <= 1e-5f)
                gainNow = target;
            else
            {
                gainNow += step;
                if ((step > 0 && gainNow > target) || (step < 0 && gainNow < target))
                    gainNow = target;
            }
        }
        for (std::size_t s = f; s < f + 6 && gainNow != 1.0f; s += 3)
        {
            const auto v = get24 (b, s / 3);
            const auto x = std::clamp (v * static_cast<double> (gainNow), -8388608.0, 8388607.0);
            const auto r = static_cast<std::uint32_t> (static_cast<std::int32_t> (x));
            b[s] = static_cast<std::uint8_t> (r);
            b[s + 1] = static_cast<std::uint8_t> (r >> 8);
            b[s + 2] = static_cast<std::uint8_t> (r >> 16);
        }
    }
}

TEST_F (Streaming, VolumeRampAndSteadyGainMatchTheFrameByFrameLoop)
{
    passFade();
    std::mt19937 rng (11);
    std::uniform_int_distribution<std::int32_t> sample (-8388608, 8388607);
    // (volume in 1/256 dB, frames): changes at packet starts, some while a ramp still runs,
    // packet lengths around the vector width, a gain a hair below unity, and packets that start
    // on a settled gain (scaled straight into the pacer's queue).
    const std::pair<std::int16_t, int> steps[] = { { -6 * 256, 1 }, { -6 * 256, 7 }, { -6 * 256, 192 }, { -6 * 256, 64 },
                                                   { -20 * 256, 33 }, { 0, 20 }, { -3 * 256, 192 }, { -3 * 256, 7 },
                                                   { static_cast<std::int16_t> (0x8000), 60 }, { static_cast<std::int16_t> (0x8000), 5 },
                                                   { -1, 5 }, { -1, 401 }, { -1, 64 }, { 0, 192 } };
    float gainNow = 1.0f;
    Bytes want;
    for (const auto& [volume, frames] : steps)
    {
        ASSERT_EQ (setVolume (*d, volume).Status, statusOK);
        Bytes in;
        for (int i = 0; i < 2 * frames; ++i)
            put24 (in, sample (rng));
        play (in);
        referenceVolume (in, gainNow, volumeToGain (volume, false));
        want.insert (want.end(), in.begin(), in.end());
    }
    EXPECT_EQ (release (100), want);
}

TEST_F (Streaming, MuteAndMinus128DecibelsRampToSilenceThatIsStillPassedOn)
{
    passFade();
    for (const bool viaMute : { true, false })
    {
        SCOPED_TRACE (viaMute ? "mute" : "volume 0x8000");
        if (viaMute)
            ASSERT_EQ (control (*d, 0x21, 0x01, 0x0100, 0x0200, 1, hex ("01")).Status, statusOK);
        else
            ASSERT_EQ (setVolume (*d, static_cast<std::int16_t> (0x8000)).Status, statusOK);
        play (frames24 (100, V));
        const auto out = release (10);
        ASSERT_EQ (out.size(), 600u);
        EXPECT_EQ (Bytes (out.begin() + 300, out.end()), frames24 (50, 0));

        ASSERT_EQ (control (*d, 0x21, 0x01, 0x0100, 0x0200, 1, hex ("00")).Status, statusOK);
        ASSERT_EQ (setVolume (*d, 0).Status, statusOK);
        play (frames24 (100, 0));
        (void) release (10);
    }
}

TEST_F (Streaming, SixteenBitDeviceScalesSixteenBitSamples)
{
    make (cableConfig ({ 48000 }, 16));
    ASSERT_EQ (setVolume (*d, -6 * 256).Status, statusOK);
    play (Bytes (240 * 4, 0));
    (void) release (10);
    Bytes in;
    for (const std::int32_t v : { 20000, -20000, 32767, -32768 })
        put16 (in, v);
    play (in);
    const auto out = release (5);
    ASSERT_EQ (out.size(), in.size());
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NEAR (get16 (out, i), get16 (in, i) * std::pow (10.0, -6.0 / 20), 1.0);
}

TEST_F (Streaming, SixteenBitAlternateIsConvertedToTheConfiguredFormatBeforePacing)
{
    make (cableConfig(), 2);
    EXPECT_EQ (d->FrameSize(), 4);
    play (Bytes (240 * 4, 0)); // the fade, in silence

    // Content: each 16-bit sample becomes the top of a 24-bit one.
    Bytes in;
    for (const std::int32_t v : { 0x1234, -0x1234, 32767, -32768 })
        put16 (in, v);
    play (in);
    const auto out = release (10);
    ASSERT_EQ (out.size(), (240 + 2) * 6u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ (get24 (out, 480 + i), get16 (in, i) * 256);

    // Pace: one second of 48-frame packets releases 48000 frames of 6 bytes.
    const auto before = ring->Counters().written;
    play (Bytes (240 * 4, 0));
    for (int ms = 0; ms < 1000; ++ms)
    {
        play (Bytes (48 * 4, 1));
        ASSERT_TRUE (clock->Run (1));
    }
    EXPECT_EQ (ring->Counters().written - before, 48000u * 6);
}

// A host counts a completed transfer as played. What the pacer still held when the stream
// stopped was dropped when the next one started (a quick restart, or a new importer's), so
// short sounds lost their ends; the stop itself and the restart leave the queue to play out.
TEST_F (Streaming, AudioAcceptedBeforeAStopPlaysOutAcrossARestart)
{
    passFade();
    const auto sound = frames24 (960, V); // 20 ms
    play (sound);
    const auto before = ring->Counters().written;
    EXPECT_TRUE (clock->Run (5));
    setInterface (*d, 1, 0);
    setInterface (*d, 1, 1);
    EXPECT_TRUE (clock->Run (30));
    EXPECT_EQ (ring->Counters().written - before, sound.size());
}

TEST_F (Streaming, WritePlaybackWhileNotStreamingTakesNothing)
{
    setInterface (*d, 1, 0);
    EXPECT_EQ (d->WritePlayback (frames24 (48, V)), 0);
    setInterface (*d, 2, 1);
    EXPECT_EQ (d->WritePlayback (frames24 (48, V)), 0);
}

// Capture at 48 kHz reading a ring the test fills.
struct Capturing : Streaming
{
    void SetUp() override
    {
        make (cableConfig(), 0);
        setInterface (*d, 2, 1);
    }

    Bytes capture (std::size_t bytes, int* n = nullptr)
    {
        Bytes p (bytes, 0xEE);
        const int got = d->ReadCapture (p);
        if (n != nullptr)
            *n = got;
        return p;
    }

    void silence (int bytes)
    {
        (void) ring->Write (Bytes (static_cast<std::size_t> (bytes), 0));
        for (int done = 0; done < bytes; done += 288)
            (void) capture (288);
    }
};

TEST_F (Capturing, SoundAfter100MillisecondsOfSilenceFadesInOver1440Bytes)
{
    silence (28800);
    (void) ring->Write (frames24 (300, V));
    int n = 0;
    const auto out = capture (1800, &n);
    EXPECT_EQ (n, 1800);
    for (int j = 0; j < 300; ++j)
    {
        // The first frame is silenced; the gain then rises by 6/1440 per frame.
        const auto expect = j < 240 ? faded (V, j, 240) : V;
        ASSERT_EQ (get24 (out, 2 * static_cast<std::size_t> (j)), expect) << j;
        ASSERT_EQ (get24 (out, 2 * static_cast<std::size_t> (j) + 1), expect) << j;
    }
}

TEST_F (Capturing, FadeGoesOnInTheNextReadWithSound)
{
    silence (28800);
    (void) ring->Write (frames24 (300, V));
    const auto first = capture (600);
    const auto second = capture (1200);
    EXPECT_EQ (get24 (first, 2 * 99), faded (V, 99, 240));
    EXPECT_EQ (get24 (second, 0), faded (V, 100, 240));
    EXPECT_EQ (get24 (second, 2 * 140), V);
}

TEST_F (Capturing, ShortSilenceOrSoundOnlyOnTheSecondChannelStartsNoFade)
{
    silence (28800 - 288);
    (void) ring->Write (frames24 (48, V));
    EXPECT_EQ (get24 (capture (288), 0), V) << "99 ms of silence is not enough";

    silence (28800);
    Bytes right;
    for (int i = 0; i < 48; ++i)
    {
        put24 (right, 0);
        put24 (right, V);
    }
    (void) ring->Write (right);
    EXPECT_EQ (capture (288), right) << "the second channel is not looked at";
    (void) ring->Write (frames24 (48, V));
    EXPECT_EQ (get24 (capture (288), 0), 0) << "the silence went on counting";
}

TEST_F (Capturing, SixteenBitFormatGetsNoCaptureFade)
{
    make (cableConfig ({ 48000 }, 16), 0);
    setInterface (*d, 2, 1);
    silence (28800);
    Bytes in;
    for (int i = 0; i < 96; ++i)
        put16 (in, 20000);
    (void) ring->Write (in);
    EXPECT_EQ (capture (in.size()), in);
}

TEST_F (Capturing, SixteenBitAlternateKeepsTheTopOfEachSample)
{
    setInterface (*d, 2, 2);
    EXPECT_EQ (d->CaptureFrameSize(), 4);
    Bytes in;
    for (const std::int32_t v : { 0x123456, -0x123456, 0x7FFFFF, -0x800000, 0x0000FF, -1 })
        put24 (in, v);
    (void) ring->Write (in);
    int n = 0;
    const auto out = capture (14, &n); // three frames and a half
    EXPECT_EQ (n, 12);
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ (get16 (out, i), get24 (in, i) >> 8) << i;
    EXPECT_EQ (out[12], 0);
    EXPECT_EQ (out[13], 0);
}

TEST_F (Capturing, InactiveCaptureReturnsZeroAndZeroFills)
{
    (void) ring->Write (frames24 (48, V));
    setInterface (*d, 2, 0);
    int n = -1;
    EXPECT_EQ (capture (288, &n), Bytes (288, 0));
    EXPECT_EQ (n, 0);
}

// A capture source that wants to know the fill its reader aims at.
class TargetRecorder final : public audio::testing::NullBuffer, public audio::TargetFramesSetter
{
public:
    void SetTargetFrames (int frames) override { target = frames; }

    int target = 0;
};

TEST (DeviceCapture, TellsAMixerItsTargetOf100Milliseconds)
{
    auto mixer = std::make_shared<TargetRecorder>();
    auto made = NewDeviceWithBuffers (1, cableConfig(), 250, audio::NewRing (4096), mixer);
    ASSERT_TRUE (made.ok());
    auto& d = **made;
    setConfiguration (d);
    setInterface (d, 2, 1);
    Bytes p (288);
    EXPECT_EQ (d.ReadCapture (p), 0);
    EXPECT_EQ (mixer->target, 4800);
}

// A playback buffer that runs a hook whenever the device resets it.
class ResetHookBuffer final : public audio::Buffer
{
public:
    explicit ResetHookBuffer (std::shared_ptr<audio::Ring> r) : ring (std::move (r)) {}
    int Capacity() const override { return ring->Capacity(); }
    audio::BufferCounters Counters() const override { return ring->Counters(); }
    audio::BufferLevels LevelReport() override { return ring->LevelReport(); }
    std::size_t ReadSilence (std::span<std::uint8_t> p) override { return ring->ReadSilence (p); }
    void Reset() override
    {
        ring->Reset();
        if (onReset)
            onReset();
    }
    void SetFrameSize (int n) override { ring->SetFrameSize (n); }
    audio::BufferStats Stats() const override { return ring->Stats(); }
    std::int32_t TakePeak() override { return ring->TakePeak(); }
    std::size_t Write (std::span<const std::uint8_t> p) override { return ring->Write (p); }

    std::shared_ptr<audio::Ring> ring;
    std::function<void()> onReset;
};

// The forced rate's reset and fade once came after the device lock was released: a playback
// write in between queued full-level audio at the new rate. Here that write starts inside the
// reset and gets 200 ms to finish; it must wait for the fade and come out faded.
TEST (DeviceRate, PlaybackDuringForcedRateChangeIsFaded)
{
    auto clock = std::make_shared<ManualPacerClock>();
    auto buffer = std::make_shared<ResetHookBuffer> (audio::NewRing (1 << 18));
    auto made = NewDeviceWithBuffers (1, cableConfig(), 250, buffer, nullptr, clock);
    ASSERT_TRUE (made.ok());
    auto d = *made;
    setConfiguration (*d);
    setInterface (*d, 1, 1);
    ASSERT_TRUE (d->ForceSampleRate (48000));
    ASSERT_EQ (d->WritePlayback (frames24 (480, 0)), 2880); // runs the stream start's fade out
    ASSERT_TRUE (clock->Run (20));
    buffer->ring->Reset();

    std::future<int> write;
    buffer->onReset = [&] {
        write = std::async (std::launch::async, [d] { return d->WritePlayback (frames24 (441, V)); });
        (void) write.wait_for (std::chrono::milliseconds (200));
    };
    ASSERT_TRUE (d->ForceSampleRate (88200));
    buffer->onReset = nullptr;
    ASSERT_EQ (write.get(), 441 * 6);
    ASSERT_TRUE (clock->Run (20));
    Bytes out (static_cast<std::size_t> (buffer->ring->Available()));
    (void) buffer->ring->ReadSilence (out);
    ASSERT_EQ (out.size(), 441u * 6);
    EXPECT_EQ (get24 (out, 0), faded (V, 1, 441)) << "the first frame after the change is faded";
    EXPECT_EQ (get24 (out, 2 * 440), V);
}

TEST (DeviceLifetime, PacerTaskEndsWithItsDevice)
{
    const int before = pacerThreads();
    for (int i = 0; i < 200; ++i)
    {
        auto made = NewDeviceWithBuffers (i + 1, cableConfig(), 250, nullptr, nullptr);
        ASSERT_TRUE (made.ok());
        auto d = *made;
        setConfiguration (*d);
        setInterface (*d, 1, 1);
        ASSERT_EQ (d->WritePlayback (frames24 (480, V)), 2880);
        if (i == 0)
        {
            EXPECT_EQ (pacerThreads(), before + 1) << "a streaming device has a release task";
        }
        // Destroyed with audio still queued: the task must stop, not drain it.
    }
    EXPECT_EQ (pacerThreads(), before);
}

TEST (DeviceLifetime, DevicesShareOneReleaseTaskThatEndsWithTheLast)
{
    const int before = pacerThreads();
    std::vector<std::shared_ptr<Device>> devices;
    for (int n = 1; n <= 4; ++n)
    {
        auto made = NewDeviceWithBuffers (n, cableConfig(), 250, nullptr, nullptr);
        ASSERT_TRUE (made.ok());
        devices.push_back (*made);
        setConfiguration (*devices.back());
        setInterface (*devices.back(), 1, 1);
        ASSERT_EQ (devices.back()->WritePlayback (frames24 (48, V)), 288);
    }
    EXPECT_EQ (pacerThreads(), before + 1);
    devices.erase (devices.begin(), devices.begin() + 3);
    EXPECT_EQ (pacerThreads(), before + 1) << "the last device still streams";
    devices.clear();
    EXPECT_EQ (pacerThreads(), before);
}

// Control requests, forced rates, playback and capture from separate tasks on the real
// clock; the run is bounded and a deadlock ends the process instead of hanging it.
TEST (DeviceConcurrency, ControlAndStreamingTasksDoNotDeadlock)
{
    auto made = NewDeviceWithBuffer (1, cableConfig(), 250, audio::NewRing (1 << 16));
    ASSERT_TRUE (made.ok());
    auto d = *made;
    setConfiguration (*d);
    std::atomic<int> observed { 0 };
    d->SetRateObserver ([&] (std::uint32_t) { ++observed; });

    auto work = std::async (std::launch::async, [d] {
        std::vector<std::thread> tasks;
        tasks.emplace_back ([d] {
            const std::uint32_t rates[] = { 44100, 48000, 88200, 96000 };
            for (int i = 0; i < 3000; ++i)
            {
                (void) setRate (*d, 0x01, rates[i % 4]);
                (void) control (*d, 0x01, 11, static_cast<std::uint16_t> (1 + i % 2), 1, 0);
                (void) control (*d, 0x01, 11, static_cast<std::uint16_t> (i % 3), 2, 0);
                (void) setVolume (*d, static_cast<std::int16_t> (-(i % 40) * 256));
            }
        });
        tasks.emplace_back ([d] {
            for (int i = 0; i < 3000; ++i)
                (void) d->ForceSampleRate (i % 2 ? 48000 : 96000);
        });
        tasks.emplace_back ([d] {
            const auto packet = frames24 (48, V);
            for (int i = 0; i < 3000; ++i)
                (void) d->WritePlayback (packet);
        });
        tasks.emplace_back ([d] {
            Bytes p (288);
            for (int i = 0; i < 3000; ++i)
            {
                (void) d->ReadCapture (p);
                (void) d->BytesPerInterval();
                (void) d->FrameSize();
            }
        });
        for (auto& t : tasks)
            t.join();
    });
    if (work.wait_for (std::chrono::seconds (120)) != std::future_status::ready)
    {
        std::fprintf (stderr, "device tasks deadlocked\n");
        std::fflush (stderr);
        std::_Exit (1);
    }
    EXPECT_GT (observed.load(), 0);
}

} // namespace
} // namespace lunthe::uac1
