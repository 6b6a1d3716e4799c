/*
 * Drives a virtual audio device through USB control requests and direct calls, then checks the
 * replies, the rates in force, the stream state and what is left in the ring buffers. Control
 * tests mostly build a fresh Device48, which selects configuration 1 unless told otherwise,
 * because alternates can be set only after that. A streaming test then picks an alternate on
 * interface 1 or 2 and looks at the effect. Ring fill levels serve as evidence of a reset: queued
 * bytes either survive an operation or drop to zero. The last tests check setup parsing and the
 * timed lock without a stream.
 */
#include "internal/uac1/device.h"

#include "device_support.h"

#include <future>

namespace lunthe::uac1
{
namespace
{

using namespace testing;

// A device whose playback and capture share one ring, so bytes written to the ring by a test show
// whether either direction was reset. The manual clock keeps the pacer off the real steady clock.
struct Device48
{
    std::shared_ptr<audio::Ring> ring = audio::NewRing (1 << 16);
    std::shared_ptr<Device> d;

    explicit Device48 (Config cfg = cableConfig(), bool configured = true)
    {
        auto made = NewDeviceWithBuffer (1, cfg, 250, ring, std::make_shared<ManualPacerClock>());
        EXPECT_TRUE (made.ok()) << made.error().message();
        d = *made;
        // Tests of the unconfigured state pass false, since setting an alternate stalls until this
        // has run.
        if (configured)
            setConfiguration (*d);
    }
};

// One request on a freshly configured default cable: 44.1..96 kHz (48 kHz in force),
// 24-bit stereo, both directions, interface 1 playback, interface 2 capture.
struct ControlCase
{
    const char* name;
    std::uint8_t type, request;
    // For class requests the high byte of value selects the control and the low byte the channel.
    // The high byte of index is the unit and the low byte the interface, so 0x0500 is unit 5 on
    // interface 0. Endpoint requests put the endpoint address in index instead, and descriptor
    // requests put the type and index in value.
    std::uint16_t value, index, length;
    const char* out;   // data stage, hex
    const char* reply; // hex, or "stall"
};

// Multi-byte numbers are sent low byte first: 80 BB 00 is 0x00BB80, or 48000 Hz, and 00 77 01 is
// 96000 Hz. Volumes are signed 1/256 dB steps, so 00 C4 is 0xC400 = -15360, or -60 dB, and the
// resolution 00 01 is 256, or 1 dB.
const ControlCase controlCases[] = {
    // Standard requests; recipient and direction bits are not examined.
    { "get status", 0x80, 0, 0, 0, 2, "", "00 00" },
    { "get status of an endpoint cut to wLength", 0x82, 0, 0, 0x81, 1, "", "00" },
    { "clear feature", 0x02, 1, 0, 0x01, 0, "", "" },
    { "set feature", 0x00, 3, 1, 0, 0, "", "" },
    { "set address", 0x00, 5, 7, 0, 0, "", "" },
    { "get configuration", 0x80, 8, 0, 0, 1, "", "01" },
    { "get configuration with wLength 0", 0x80, 8, 0, 0, 0, "", "" },
    { "set configuration 2", 0x00, 9, 2, 0, 0, "", "stall" },
    { "get interface 1", 0x81, 10, 0, 1, 1, "", "00" },
    { "get interface 0", 0x81, 10, 0, 0, 1, "", "00" },
    { "get interface the device lacks", 0x81, 10, 0, 3, 1, "", "stall" },
    { "set interface 1 to alternate 1", 0x01, 11, 1, 1, 0, "", "" },
    { "set interface 2 to alternate 2", 0x01, 11, 2, 2, 0, "", "" },
    { "set interface 1 to alternate 3", 0x01, 11, 3, 1, 0, "", "stall" },
    { "set interface 0 to alternate 1", 0x01, 11, 1, 0, 0, "", "stall" },
    { "set interface 0 to alternate 0", 0x01, 11, 0, 0, 0, "", "" },
    { "set interface the device lacks", 0x01, 11, 0, 3, 0, "", "stall" },
    { "synch frame", 0x82, 12, 0, 0x01, 2, "", "00 00" },
    { "request 2", 0x80, 2, 0, 0, 2, "", "stall" },
    { "request 4", 0x00, 4, 0, 0, 0, "", "stall" },
    { "set descriptor", 0x00, 7, 0x0100, 0, 18, "", "stall" },
    { "request 13", 0x80, 13, 0, 0, 2, "", "stall" },
    { "get descriptor: device qualifier at full speed", 0x80, 6, 0x0600, 0, 10, "", "stall" },
    { "get descriptor: string 4", 0x80, 6, 0x0304, 0x0409, 255, "", "stall" },
    { "get descriptor: device index 1", 0x80, 6, 0x0101, 0, 18, "", "stall" },
    { "get descriptor: configuration index 1", 0x80, 6, 0x0201, 0, 9, "", "stall" },
    { "get descriptor: interface type", 0x80, 6, 0x0400, 0, 9, "", "stall" },
    { "get descriptor: string 0 (languages)", 0x80, 6, 0x0300, 0, 255, "", "04 03 09 04" },
    { "get descriptor: string 0 cut", 0x80, 6, 0x0300, 0, 2, "", "04 03" },

    // Sampling frequency on the playback endpoint.
    { "rate get cur", 0xA2, 0x81, 0x0100, 0x01, 3, "", "80 BB 00" },
    { "rate get min", 0xA2, 0x82, 0x0100, 0x01, 3, "", "44 AC 00" },
    { "rate get max", 0xA2, 0x83, 0x0100, 0x01, 3, "", "00 77 01" },
    { "rate get res", 0xA2, 0x84, 0x0100, 0x01, 3, "", "01 00 00" },
    { "rate get cur cut to 2", 0xA2, 0x81, 0x0100, 0x01, 2, "", "80 BB" },
    { "rate set cur 96000", 0x22, 0x01, 0x0100, 0x01, 3, "00 77 01", "" },
    { "rate set cur unlisted 32000", 0x22, 0x01, 0x0100, 0x01, 3, "00 7D 00", "stall" },
    { "rate set cur with 2 data bytes is ignored", 0x22, 0x01, 0x0100, 0x01, 2, "00 7D", "" },
    { "rate get mem", 0xA2, 0x85, 0x0100, 0x01, 3, "", "stall" },
    { "rate set min", 0x22, 0x02, 0x0100, 0x01, 3, "44 AC 00", "stall" },
    // Sampling frequency on the capture endpoint: 48000 alone is offered.
    { "capture rate get cur", 0xA2, 0x81, 0x0100, 0x82, 3, "", "80 BB 00" },
    { "capture rate get min", 0xA2, 0x82, 0x0100, 0x82, 3, "", "80 BB 00" },
    { "capture rate get max", 0xA2, 0x83, 0x0100, 0x82, 3, "", "80 BB 00" },
    { "capture rate set cur 44100", 0x22, 0x01, 0x0100, 0x82, 3, "44 AC 00", "stall" },
    { "capture rate set cur 48000", 0x22, 0x01, 0x0100, 0x82, 3, "80 BB 00", "" },
    { "rate on endpoint 0x81", 0xA2, 0x81, 0x0100, 0x81, 3, "", "stall" },
    { "pitch control on the endpoint", 0xA2, 0x81, 0x0200, 0x01, 1, "", "stall" },

    // Feature units 2 and 5: one mute and one volume.
    { "mute get cur", 0xA1, 0x81, 0x0100, 0x0200, 1, "", "00" },
    { "mute get cur with wLength 0", 0xA1, 0x81, 0x0100, 0x0200, 0, "", "" },
    { "mute set cur", 0x21, 0x01, 0x0100, 0x0200, 1, "01", "" },
    { "mute set cur without data", 0x21, 0x01, 0x0100, 0x0500, 0, "", "" },
    { "mute get min", 0xA1, 0x82, 0x0100, 0x0200, 1, "", "stall" },
    { "volume get cur", 0xA1, 0x81, 0x0200, 0x0200, 2, "", "00 00" },
    { "volume get min", 0xA1, 0x82, 0x0200, 0x0200, 2, "", "00 C4" },
    { "volume get max", 0xA1, 0x83, 0x0200, 0x0200, 2, "", "00 00" },
    { "volume get res", 0xA1, 0x84, 0x0200, 0x0200, 2, "", "00 01" },
    { "volume get res with wLength 1", 0xA1, 0x84, 0x0200, 0x0200, 1, "", "00" },
    { "volume on the capture unit, channel 1", 0xA1, 0x82, 0x0201, 0x0500, 2, "", "00 C4" },
    { "volume set cur", 0x21, 0x01, 0x0200, 0x0200, 2, "00 F4", "" },
    { "volume set cur with 1 byte", 0x21, 0x01, 0x0200, 0x0200, 1, "00", "" },
    { "volume get mem", 0xA1, 0x85, 0x0200, 0x0200, 2, "", "stall" },
    { "bass control", 0xA1, 0x81, 0x0300, 0x0200, 1, "", "stall" },
    { "volume of the output terminal", 0xA1, 0x81, 0x0200, 0x0300, 2, "", "stall" },
    { "volume addressed to interface 1", 0xA1, 0x81, 0x0200, 0x0201, 2, "", "stall" },
    { "volume addressed to the device", 0xA0, 0x81, 0x0200, 0x0200, 2, "", "stall" },
    { "vendor request", 0xC0, 0x01, 0, 0, 4, "", "stall" },
};

TEST (DeviceControl, AnswersEveryRequestWithItsExpectedBytesOrStall)
{
    for (const auto& c : controlCases)
    {
        SCOPED_TRACE (c.name);
        // Built anew for each row, so a row that changes the rate, mute or an alternate cannot
        // affect the rows after it and the table may be reordered.
        Device48 dev;
        const auto r = control (*dev.d, c.type, c.request, c.value, c.index, c.length, hex (c.out));
        // The word is compared before any decoding, because it is a marker and not hex data.
        if (std::string_view (c.reply) == "stall")
        {
            EXPECT_EQ (r.Status, statusStall);
            // A stalled request must not hand back a partly built reply.
            EXPECT_TRUE (r.Data.empty());
        }
        else
        {
            EXPECT_EQ (r.Status, statusOK);
            EXPECT_EQ (r.Data, hex (c.reply));
        }
    }
}

// The reply has to be the stored descriptor, shortened to the requested length and never padded up
// to it. Type 0x07, the other-speed configuration, is expected to return the same bytes as type
// 0x02. The two string rows use different language ids, 0x0409 and 0, and both are served.
TEST (DeviceControl, GetDescriptorServesTheDescriptorsCutToWLength)
{
    Device48 dev;
    const auto& ds = dev.d->Descriptors;
    struct
    {
        std::uint16_t value, index, length;
        // Refers to the descriptors held by dev instead of copying them, so dev has to outlive the
        // table.
        const Bytes& whole;
    } cases[] = {
        { 0x0100, 0, 18, ds.Device },
        { 0x0100, 0, 8, ds.Device },
        { 0x0200, 0, 9, ds.Configuration },
        { 0x0200, 0, 0xFFFF, ds.Configuration },
        { 0x0700, 0, 0xFFFF, ds.Configuration },
        { 0x0302, 0x0409, 255, ds.Strings.at (2) },
        { 0x0303, 0, 255, ds.Strings.at (3) },
    };
    for (const auto& c : cases)
    {
        const auto r = control (*dev.d, 0x80, 6, c.value, c.index, c.length);
        ASSERT_EQ (r.Status, statusOK) << std::hex << c.value;
        // The smaller of the two lengths keeps the end iterator inside the descriptor when the
        // request asks for 0xFFFF bytes.
        EXPECT_EQ (r.Data, Bytes (c.whole.begin(), c.whole.begin() + std::min<std::size_t> (c.length, c.whole.size())));
    }

    // The qualifier request that stalls at full speed in the table above must succeed once the
    // device runs at high speed. Interval 4 means 2^3 microframes of 125 µs, or 1 ms.
    auto hs = cableConfig ({ 44100, 48000, 96000, 192000 });
    hs.HighSpeed = true;
    hs.IsoInterval = 4;
    Device48 high (hs);
    EXPECT_EQ (control (*high.d, 0x80, 6, 0x0600, 0, 10).Data, high.d->Descriptors.Qualifier);
}

// Walks through the configuration states in order: unconfigured, configured with playback
// streaming, back to 0, then configured again. The stages build on each other, so they cannot be
// reordered.
TEST (DeviceControl, SetInterfaceStallsBeforeSetConfiguration)
{
    Device48 dev (cableConfig(), false);
    EXPECT_EQ (control (*dev.d, 0x01, 11, 1, 1, 0).Status, statusStall);
    EXPECT_EQ (control (*dev.d, 0x80, 8, 0, 0, 1).Data, hex ("00"));
    setConfiguration (*dev.d);
    setInterface (*dev.d, 1, 1);
    EXPECT_TRUE (dev.d->PlaybackActive());
    EXPECT_EQ (control (*dev.d, 0x81, 10, 0, 1, 1).Data, hex ("01"));

    // Configuration 0 puts every interface back to alternate 0.
    setConfiguration (*dev.d, 0);
    EXPECT_FALSE (dev.d->PlaybackActive());
    setConfiguration (*dev.d, 1);
    // Selecting configuration 1 again must not bring back the alternate that was active before
    // configuration 0.
    EXPECT_EQ (control (*dev.d, 0x81, 10, 0, 1, 1).Data, hex ("00"));
}

// Alternate 1 carries 24-bit stereo, 2 x 3 = 6 bytes a frame, and alternate 2 carries 16-bit
// stereo, 2 x 2 = 4 bytes. The two directions run at different depths here to tell apart which one
// FrameSize reports: capture while it streams alone, playback as soon as that streams too.
TEST (DeviceControl, ActiveFlagsFollowTheStreamingInterfaces)
{
    Device48 dev;
    setInterface (*dev.d, 2, 1);
    EXPECT_FALSE (dev.d->PlaybackActive());
    EXPECT_TRUE (dev.d->CaptureActive());
    EXPECT_EQ (dev.d->FrameSize(), 6);
    setInterface (*dev.d, 2, 2);
    EXPECT_EQ (dev.d->FrameSize(), 4);
    EXPECT_EQ (dev.d->CaptureFrameSize(), 4);
    setInterface (*dev.d, 1, 1);
    EXPECT_EQ (dev.d->FrameSize(), 6) << "the playback side's frame while it streams";
    EXPECT_EQ (dev.d->CaptureFrameSize(), 4);

    // With the capture role alone the streaming interface is number 1, not 2, so the same request
    // to interface 2 has to stall.
    auto cfg = cableConfig();
    cfg.Role = Role::Capture;
    Device48 capOnly (cfg);
    setInterface (*capOnly.d, 1, 1);
    EXPECT_TRUE (capOnly.d->CaptureActive());
    EXPECT_FALSE (capOnly.d->PlaybackActive());
    EXPECT_EQ (control (*capOnly.d, 0x01, 11, 1, 2, 0).Status, statusStall);
}

// Each value is written through one unit and read back through the other, which would fail if the
// units kept separate state. Writes with too few data bytes are accepted but must leave the old
// value in place.
TEST (DeviceControl, MuteAndVolumeAreSharedByBothFeatureUnits)
{
    Device48 dev;
    EXPECT_EQ (control (*dev.d, 0x21, 0x01, 0x0100, 0x0500, 1, hex ("01")).Status, statusOK);
    EXPECT_EQ (control (*dev.d, 0xA1, 0x81, 0x0100, 0x0200, 1).Data, hex ("01"));
    EXPECT_EQ (control (*dev.d, 0x21, 0x01, 0x0100, 0x0200, 0).Status, statusOK); // no data: unchanged
    EXPECT_EQ (control (*dev.d, 0xA1, 0x81, 0x0100, 0x0500, 1).Data, hex ("01"));
    EXPECT_EQ (control (*dev.d, 0x21, 0x01, 0x0100, 0x0200, 1, hex ("00")).Status, statusOK);
    EXPECT_EQ (control (*dev.d, 0xA1, 0x81, 0x0100, 0x0500, 1).Data, hex ("00"));

    // -12 dB is -3072, which is 0xF400 and reads back as 00 F4.
    EXPECT_EQ (setVolume (*dev.d, -12 * 256).Status, statusOK);
    EXPECT_EQ (control (*dev.d, 0xA1, 0x81, 0x0200, 0x0500, 2).Data, hex ("00 F4"));
    EXPECT_EQ (control (*dev.d, 0x21, 0x01, 0x0200, 0x0200, 1, hex ("00")).Status, statusOK);
    EXPECT_EQ (control (*dev.d, 0xA1, 0x81, 0x0200, 0x0200, 2).Data, hex ("00 F4")) << "one byte changes nothing";

    // Below the reported minimum is kept: -128 dB is how a host silences the stream.
    EXPECT_EQ (setVolume (*dev.d, static_cast<std::int16_t> (0x8000)).Status, statusOK);
    // 0x8000 lies below the reported minimum of 0xC400 and must come back unchanged, so only the
    // upper end of the range is clamped.
    EXPECT_EQ (control (*dev.d, 0xA1, 0x81, 0x0200, 0x0200, 2).Data, hex ("00 80"));
}

TEST (DeviceControl, VolumeAboveTheReportedMaximumIsClampedToIt)
{
    Device48 dev;
    // The smallest step above 0 dB, +6 dB and the largest positive value. Each is accepted without
    // a stall and then reads back as 0 dB.
    for (const std::int16_t v : { 0x0001, 0x0600, 0x7FFF })
    {
        EXPECT_EQ (setVolume (*dev.d, v).Status, statusOK);
        EXPECT_EQ (control (*dev.d, 0xA1, 0x81, 0x0200, 0x0200, 2).Data, hex ("00 00")) << v;
    }
}

// Keeps two effects of a rate request apart: the observer hears of each accepted playback request,
// but the ring is emptied only when the rate really changes.
TEST (DeviceRate, SetCurOfThePlaybackRateTellsTheObserverEveryTime)
{
    Device48 dev;
    std::vector<std::uint32_t> told;
    dev.d->SetRateObserver ([&] (std::uint32_t r) { told.push_back (r); });
    // Ten frames of 6 bytes, so 60 bytes are waiting before the first request.
    const Bytes queued = frames24 (10, 1000);
    (void) dev.ring->Write (queued);

    EXPECT_EQ (setRate (*dev.d, 0x01, 48000).Status, statusOK);
    EXPECT_EQ (dev.ring->Available(), static_cast<int> (queued.size())) << "the same rate resets nothing";
    EXPECT_EQ (setRate (*dev.d, 0x01, 96000).Status, statusOK);
    EXPECT_EQ (dev.ring->Available(), 0);
    EXPECT_EQ (dev.d->SampleRate(), 96000u);
    EXPECT_EQ (told, (std::vector<std::uint32_t> { 48000, 96000 }));

    // The capture rate is its own and does not tell the observer.
    EXPECT_EQ (control (*dev.d, 0xA2, 0x81, 0x0100, 0x82, 3).Data, hex ("80 BB 00"));
    EXPECT_EQ (dev.d->CaptureRate(), 48000u);
    EXPECT_EQ (setRate (*dev.d, 0x82, 48000).Status, statusOK);
    // Still the two playback reports; the accepted capture request added none.
    EXPECT_EQ (told.size(), 2u);
}

// The list has no 48000 Hz, so capture takes its starting rate from playback and accepts another
// listed rate. After it moves to 88200 the playback rate must stay at 44100, which shows that the
// two are stored separately.
TEST (DeviceRate, CaptureRateOnAPlaybackRateOnlyListFollowsPlayback)
{
    auto cfg = cableConfig ({ 44100, 88200 });
    Device48 dev (cfg);
    EXPECT_EQ (dev.d->SampleRate(), 44100u);
    EXPECT_EQ (dev.d->CaptureRate(), 44100u);
    EXPECT_EQ (setRate (*dev.d, 0x82, 88200).Status, statusOK);
    EXPECT_EQ (dev.d->CaptureRate(), 88200u);
    EXPECT_EQ (dev.d->SampleRate(), 44100u);
}

// Unlike the control request, this call reports only a real change. The callback runs a query from
// a second thread, because a query that had to wait for the device's lock would show that the lock
// was held during the callback.
TEST (DeviceRate, ForceSampleRateCallsTheObserverOutsideTheLock)
{
    Device48 dev;
    std::vector<std::uint32_t> told;
    bool couldQuery = false;
    dev.d->SetRateObserver ([&] (std::uint32_t r) {
        told.push_back (r);
        // Another task asking the device must not wait for this call to end.
        auto q = std::async (std::launch::async, [&] { return dev.d->SampleRate(); });
        // A query still blocked on the lock would not be ready within this time. The future's
        // destructor waits for the query to finish, so nothing it refers to goes away early.
        couldQuery = q.wait_for (std::chrono::seconds (10)) == std::future_status::ready;
    });
    (void) dev.ring->Write (frames24 (10, 1000));

    // Neither 0 nor an unlisted rate is accepted, while the rate already in force counts as
    // success with no report and no reset.
    EXPECT_FALSE (dev.d->ForceSampleRate (0));
    EXPECT_FALSE (dev.d->ForceSampleRate (32000));
    EXPECT_TRUE (dev.d->ForceSampleRate (48000));
    EXPECT_TRUE (told.empty()) << "an unchanged rate is not reported";
    EXPECT_EQ (dev.ring->Available(), 60);

    // A listed, different rate empties the 60 queued bytes and produces exactly one report.
    EXPECT_TRUE (dev.d->ForceSampleRate (88200));
    EXPECT_EQ (dev.d->SampleRate(), 88200u);
    EXPECT_EQ (dev.ring->Available(), 0);
    EXPECT_EQ (told, (std::vector<std::uint32_t> { 88200 }));
    EXPECT_TRUE (couldQuery);
}

// The quiet variant works the other way round: it leaves the ring alone even when the rate
// changes, yet reports each accepted call, including the repeated 96000. The unlisted 22050 is
// refused without a report.
TEST (DeviceRate, ForceSampleRateQuietNeitherResetsNorFades)
{
    Device48 dev;
    std::vector<std::uint32_t> told;
    dev.d->SetRateObserver ([&] (std::uint32_t r) { told.push_back (r); });
    (void) dev.ring->Write (frames24 (10, 1000));
    EXPECT_FALSE (dev.d->ForceSampleRateQuiet (22050));
    EXPECT_TRUE (dev.d->ForceSampleRateQuiet (96000));
    EXPECT_TRUE (dev.d->ForceSampleRateQuiet (96000));
    EXPECT_EQ (dev.d->SampleRate(), 96000u);
    EXPECT_EQ (dev.ring->Available(), 60);
    EXPECT_EQ (told, (std::vector<std::uint32_t> { 96000, 96000 }));
}

// Uses separate rings so that a reset of one direction can be seen apart from the other. The steps
// share one device, and leftovers from one step count in the next.
TEST (DeviceBuffers, StreamStartsAndStopsResetTheRightBuffers)
{
    auto play = audio::NewRing (4096);
    auto cap = audio::NewRing (4096);
    auto made = NewDeviceWithBuffers (1, cableConfig(), 250, play, cap, std::make_shared<ManualPacerClock>());
    ASSERT_TRUE (made.ok());
    auto& d = **made;
    EXPECT_EQ (d.Buffer, nullptr);
    setConfiguration (d);
    // Adds 4 frames of 6 bytes, 24 bytes, to each ring on top of what is already there.
    const auto fill = [&] {
        (void) play->Write (frames24 (4, 7));
        (void) cap->Write (frames24 (4, 7));
    };

    fill();
    setInterface (d, 2, 1);
    EXPECT_EQ (cap->Available(), 0);
    EXPECT_EQ (play->Available(), 24) << "a capture start leaves playback alone";

    // Playback now holds 48 bytes and capture 24, so the start of playback must clear the first
    // and leave the second.
    fill();
    setInterface (d, 1, 1);
    EXPECT_EQ (play->Available(), 0);
    EXPECT_EQ (cap->Available(), 24);

    fill();
    setInterface (d, 2, 0);
    EXPECT_EQ (play->Available(), 0) << "alternate 0 on the capture interface resets playback too";
    EXPECT_EQ (cap->Available(), 0);

    // Both rings were just emptied, so 24 bytes in capture afterwards means the rate request
    // removed nothing.
    fill();
    EXPECT_EQ (setRate (d, 0x82, 48000).Status, statusOK);
    EXPECT_EQ (cap->Available(), 24) << "the capture rate in force resets nothing";

    // Selecting the configuration again, even the one in force, has to empty both directions.
    fill();
    setConfiguration (d);
    EXPECT_EQ (play->Available(), 0);
    EXPECT_EQ (cap->Available(), 0);
}

// Checks which pointer is set for each way of passing buffers. A playback ring without a capture
// ring serves capture as well, a single looped ring fills all three pointers, and no ring at all
// makes the device create its own.
TEST (DeviceBuffers, ConstructionGivesEachDirectionABuffer)
{
    auto ring = audio::NewRing (1000);
    auto onlyPlay = NewDeviceWithBuffers (3, cableConfig(), 250, ring, nullptr);
    ASSERT_TRUE (onlyPlay.ok());
    EXPECT_EQ ((*onlyPlay)->CapBuffer, ring);
    EXPECT_EQ ((*onlyPlay)->Buffer, nullptr);
    EXPECT_EQ ((*onlyPlay)->BusID, "1-3");

    auto looped = NewDeviceWithBuffer (2, cableConfig(), 250, ring);
    ASSERT_TRUE (looped.ok());
    EXPECT_EQ ((*looped)->Buffer, ring);
    EXPECT_EQ ((*looped)->PlayBuffer, ring);
    EXPECT_EQ ((*looped)->CapBuffer, ring);

    // No buffers: a private ring of latency × largest rate in whole frames, 10..2000 ms.
    struct
    {
        // At 6 bytes a frame and 96000 Hz, 250 ms is 24000 frames or 144000 bytes. Latencies of 1
        // and 7 ms are raised to 10 ms, 960 frames or 5760 bytes, and 5000 ms is cut to 2000 ms,
        // 1152000 bytes.
        int latency, capacity;
    } cases[] = { { 250, 6 * 96000 / 4 }, { 1, 6 * 960 }, { 5000, 6 * 96000 * 2 }, { 7, 6 * 960 } };
    for (const auto& c : cases)
    {
        auto own = NewDeviceWithBuffers (1, cableConfig(), c.latency, nullptr, nullptr);
        ASSERT_TRUE (own.ok());
        ASSERT_NE ((*own)->Buffer, nullptr);
        EXPECT_EQ ((*own)->Buffer->Capacity(), c.capacity) << c.latency;
        EXPECT_EQ ((*own)->PlayBuffer, nullptr);
    }

    // An invalid configuration must come back as an error result with this exact message, not as a
    // device.
    auto bad = cableConfig();
    bad.Product.clear();
    auto failed = NewDeviceWithBuffers (1, bad, 250, nullptr, nullptr);
    ASSERT_FALSE (failed.ok());
    EXPECT_EQ (failed.error().message(), "product name must not be empty");
}

// The descriptors advertise whole frames per interval; the server must size transfers the same.
int maxPacketOfEndpoint (const Bytes& conf, std::uint8_t endpoint, std::uint8_t alt)
{
    std::uint8_t currentAlt = 0;
    // The first byte of a USB descriptor is its own length, which leads to the next one. The walk
    // therefore needs well-formed data with no zero length.
    for (std::size_t off = 0; off + 1 < conf.size(); off += conf[off])
    {
        if (conf[off + 1] == 0x04)
            currentAlt = conf[off + 3];
        // An endpoint address can occur under several alternates, so the interface descriptor seen
        // last decides which one this belongs to. The packet size follows in bytes 4 and 5, low
        // byte first.
        if (conf[off + 1] == 0x05 && conf[off + 2] == endpoint && currentAlt == alt)
            return conf[off + 4] | conf[off + 5] << 8;
    }
    return -1;
}

// Rounds a partial frame up before multiplying by the frame size: 44100 Hz gives 44.1 frames per
// ms, so 45, which is 270 bytes at 24-bit stereo and 180 at 16-bit. 11025 Hz with eight 16-bit
// channels gives 12 x 16 = 192.
TEST (DeviceRate, BytesPerIntervalCountsWholeFramesLikeTheDescriptors)
{
    struct
    {
        std::vector<std::uint32_t> rates;
        int bits, channels, alt, bytes;
    } cases[] = {
        { { 44100 }, 24, 2, 1, 270 }, { { 44100 }, 24, 2, 2, 180 }, { { 48000 }, 24, 2, 1, 288 },
        { { 88200 }, 16, 2, 1, 356 }, { { 22050 }, 24, 1, 1, 69 },  { { 11025 }, 16, 8, 1, 192 },
        { { 96000 }, 32, 2, 1, 768 },
    };
    for (const auto& c : cases)
    {
        Device48 dev (cableConfig (c.rates, c.bits, c.channels));
        EXPECT_EQ (dev.d->BytesPerInterval(), 1) << "nothing streams";
        setInterface (*dev.d, 1, c.alt);
        EXPECT_EQ (dev.d->BytesPerInterval(), c.bytes) << c.rates[0] << " Hz alt " << c.alt;
        // The descriptor is sized for the largest rate, and each case lists a single rate, so the
        // two numbers have to be equal.
        EXPECT_EQ (dev.d->BytesPerInterval(),
                   maxPacketOfEndpoint (dev.d->Descriptors.Configuration, 0x01, static_cast<std::uint8_t> (c.alt)));
    }

    auto hs = cableConfig ({ 48000, 176400 });
    hs.HighSpeed = true;
    hs.IsoInterval = 1; // 125 µs: 22.05 frames -> 23
    Device48 high (hs);
    EXPECT_EQ (high.d->PacketCadence(), std::chrono::microseconds (125));
    setInterface (*high.d, 1, 1);
    // The list also holds 48000 Hz, so the larger rate is put in force first; 23 frames of 6 bytes
    // are then 138.
    ASSERT_TRUE (high.d->ForceSampleRate (176400));
    EXPECT_EQ (high.d->BytesPerInterval(), 23 * 6);
}

TEST (DeviceSetup, ParseSetupReadsLittleEndianFields)
{
    // The ninth byte lies beyond the eight-byte setup packet and must be ignored. The bytes 00 02
    // become 0x0200.
    auto p = ParseSetup (hex ("A1 81 00 02 00 05 02 00 FF"));
    ASSERT_TRUE (p.ok());
    EXPECT_EQ (p->RequestType, 0xA1);
    EXPECT_EQ (p->Request, 0x81);
    EXPECT_EQ (p->Value, 0x0200);
    EXPECT_EQ (p->Index, 0x0500);
    EXPECT_EQ (p->Length, 2);

    // Seven bytes, one fewer than a setup packet needs.
    auto shortOne = ParseSetup (hex ("80 06 00 01 00 00 12"));
    ASSERT_FALSE (shortOne.ok());
    EXPECT_EQ (shortOne.error().message(), "setup packet too short");
}

TEST (DeviceLock, LockHeldForIsZeroWhileFreeAndCountsWhileHeld)
{
    timedMutex m;
    EXPECT_EQ (m.HeldFor().count(), 0);
    m.Lock();
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    // One count below the sleep time leaves slack for rounding. There is no upper limit, because a
    // busy machine may wake the thread much later.
    EXPECT_GE (m.HeldFor().count(), 19);
    m.Unlock();
    EXPECT_EQ (m.HeldFor().count(), 0);

    Device48 dev;
    EXPECT_EQ (dev.d->LockHeldFor().count(), 0);
}

} // namespace
} // namespace lunthe::uac1
