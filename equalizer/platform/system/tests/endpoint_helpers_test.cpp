// The endpoint helpers over a Windows-state fixture: listing, the default per role, the engine
// rate, setting the default and the device format, and every fault switch's error path. Formats
// written are decoded by the state library's own reader, not by the code that built them.

#include "EndpointHelpers.h"

#include "os/winstate/store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <filesystem>
#include <unistd.h>

namespace dravik::platform
{
namespace
{

using namespace winstate;

// The ids follow the Windows form, where the third number of the prefix gives the flow: 0 for the
// four playback endpoints, 1 for the microphone.
const std::string speakers = "{0.0.0.00000000}.{aaaaaaaa-0000-0000-0000-000000000001}";
const std::string channel = "{0.0.0.00000000}.{aaaaaaaa-0000-0000-0000-000000000002}";
const std::string disabled = "{0.0.0.00000000}.{aaaaaaaa-0000-0000-0000-000000000003}";
const std::string microphone = "{0.0.1.00000000}.{aaaaaaaa-0000-0000-0000-000000000004}";
const std::string bare = "{0.0.0.00000000}.{aaaaaaaa-0000-0000-0000-000000000005}";

// Builds one endpoint for the fixture. A nullopt name or format stays unset in the state, which is
// how `bare` stands for a device whose properties cannot be read.
AudioEndpoint endpoint (std::string id, Flow flow, EndpointState state, std::optional<std::string> name,
                        std::optional<FormatSpec> format)
{
    AudioEndpoint e;
    e.id = std::move (id);
    e.flow = flow;
    e.state = state;
    e.friendlyName = std::move (name);
    if (format)
        e.deviceFormat = formatBytes (*format);
    return e;
}

class EndpointHelpers : public ::testing::Test
{
protected:
    std::filesystem::path dir;

    // Gives each test its own folder and state file. The helpers take no path argument, so they
    // reach that file through the environment variable, while read() and write() open it directly.
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/endpoint-helpers-XXXXXX";
        ASSERT_NE (::mkdtemp (pattern), nullptr);
        dir = pattern;
        ::setenv (stateFileVariable, (dir / "state.json").c_str(), 1);
        resetState();
    }

    // Replaces the whole state, so faults and default changes from an earlier step go too. Loops
    // call it before each case. The order of the playback endpoints matters: the listing test
    // expects speakers, channel, bare.
    void resetState()
    {
        State s;
        s.putEndpoint (endpoint (speakers, Flow::render, EndpointState::active, "Speakers (Realtek)", FormatSpec { 48000, 24, 2 }));
        // Six channels, so that a channel count kept from the device can be told from the stereo
        // fallback.
        s.putEndpoint (endpoint (channel, Flow::render, EndpointState::active, "线路 (KELVRA校准通道)", FormatSpec { 44100, 16, 6 }));
        s.putEndpoint (endpoint (disabled, Flow::render, EndpointState::disabled, "Old HDMI", FormatSpec { 48000, 16, 2 }));
        s.putEndpoint (endpoint (microphone, Flow::capture, EndpointState::active, "Microphone", FormatSpec { 48000, 16, 1 }));
        s.putEndpoint (endpoint (bare, Flow::render, EndpointState::active, std::nullopt, std::nullopt));
        // All three roles start on the same device, so a test can see exactly which ones a call
        // moved.
        s.defaultRender = { speakers, speakers, speakers };
        write (s);
    }

    void TearDown() override
    {
        // Holds the helpers to balanced COM initialisation on their error returns as well as on
        // success.
        EXPECT_EQ (comInitialisationsOutstanding(), 0);
        ::unsetenv (stateFileVariable);
        std::filesystem::remove_all (dir);
    }

    // Uses EXPECT because gtest's ASSERT macros need a void function; after a failed read the test
    // goes on with whatever state is in `s`.
    State read()
    {
        State s;
        std::string error;
        EXPECT_TRUE (Store (dir / "state.json").read (s, error)) << error;
        return s;
    }

    // A failed ASSERT here leaves only this helper, not the test that called it.
    void write (const State& s)
    {
        std::string error;
        ASSERT_TRUE (Store (dir / "state.json").replace (s, error)) << error;
    }

    // Adds a fault to the stored state and keeps its endpoints, defaults and earlier faults. The
    // key is a call name, optionally narrowed by a suffix: ":console" for a role, ":render" for a
    // flow, or ":" and an endpoint id.
    void fault (const std::string& call, HResult hr)
    {
        auto s = read();
        s.faults.hresults[call] = hr;
        write (s);
    }

    WaveFormat formatOf (const std::string& id)
    {
        const auto s = read();
        const auto* e = s.findEndpoint (id);
        EXPECT_TRUE (e != nullptr && e->deviceFormat);
        const auto decoded = parseWaveFormat (*e->deviceFormat);
        EXPECT_TRUE (decoded);
        // Bytes that do not decode have already failed the check above; the default value lets the
        // test carry on without an exception.
        return decoded.value_or (WaveFormat {});
    }
};

TEST_F (EndpointHelpers, ListsActivePlaybackEndpointsInTheirOrderWithNames)
{
    const auto list = listRenderEndpoints();
    // Of the five endpoints, `disabled` drops out by its state and `microphone` by its flow.
    // ASSERT stops the test before the indexing below could run past a shorter list.
    ASSERT_EQ (list.size(), 3u);
    EXPECT_EQ (list[0].id, speakers);
    EXPECT_EQ (list[0].name, "Speakers (Realtek)");
    EXPECT_EQ (list[1].id, channel);
    EXPECT_EQ (list[1].name, "线路 (KELVRA校准通道)");
    EXPECT_EQ (list[2].id, bare);
    EXPECT_EQ (list[2].name, ""); // the name cannot be read
}

TEST_F (EndpointHelpers, NoActivePlaybackEndpointGivesAnEmptyListAndAnEmptyDefault)
{
    // A default State has neither endpoints nor defaults, so this overwrites everything SetUp
    // stored.
    write (State {});
    EXPECT_TRUE (listRenderEndpoints().empty());
    const auto d = getDefaultRenderEndpoint();
    EXPECT_EQ (d.id, "");
    EXPECT_EQ (d.name, "");
}

TEST_F (EndpointHelpers, DefaultIsSetForConsoleAndCommunicationsButNotMultimedia)
{
    EXPECT_EQ (getDefaultRenderEndpoint().id, speakers);
    // The marker text shows that a successful call leaves `error` as it was, rather than clearing
    // it.
    std::string error = "untouched";
    ASSERT_TRUE (setDefaultPlaybackEndpoint (channel, error));
    EXPECT_EQ (error, "untouched");
    const auto s = read();
    EXPECT_EQ (s.defaultRenderEndpoint (Role::console), channel);
    EXPECT_EQ (s.defaultRenderEndpoint (Role::communications), channel);
    EXPECT_EQ (s.defaultRenderEndpoint (Role::multimedia), speakers);
    // Multimedia still points at speakers here, so this answer cannot have come from that role.
    EXPECT_EQ (getDefaultRenderEndpoint().id, channel);
    EXPECT_EQ (getDefaultRenderEndpoint().name, "线路 (KELVRA校准通道)");
}

TEST_F (EndpointHelpers, SampleRateComesFromTheDeviceFormat)
{
    EXPECT_EQ (getEndpointSampleRate (speakers), 48000.0);
    EXPECT_EQ (getEndpointSampleRate (channel), 44100.0);
    // 0.0 stands for "rate unknown". A missing format, an unknown id and an empty id all give it,
    // so a caller cannot tell them apart.
    EXPECT_EQ (getEndpointSampleRate (bare), 0.0);
    EXPECT_EQ (getEndpointSampleRate ("{no such endpoint}"), 0.0);
    EXPECT_EQ (getEndpointSampleRate (""), 0.0);
}

TEST_F (EndpointHelpers, DeviceFormatIs24BitPcmWithTheEndpointsChannelCount)
{
    // Expected values follow from 3 bytes per sample: blockAlign is channels × 3 and avgBytes is
    // rate × blockAlign. Six channels give 18; stereo at 44100 gives 6 and 44100 × 6 = 264600.
    struct Case
    {
        std::string id;
        double rate;
        std::uint16_t channels;
        std::uint32_t samplesPerSec, avgBytes, mask;
        std::uint16_t blockAlign;
    };
    for (const auto& c : { Case { channel, 96000, 6, 96000, 96000 * 18, 0, 18 },   // six channels: no mask
                           Case { bare, 48000, 2, 48000, 48000 * 6, 3, 6 },        // unreadable: stereo, front pair
                           Case { speakers, 44100.7, 2, 44100, 264600, 3, 6 } }) // truncated rate
    {
        SCOPED_TRACE (c.id);
        std::string error = "untouched";
        ASSERT_TRUE (setEndpointDeviceFormat (c.id, c.rate, error));
        EXPECT_EQ (error, "untouched");
        const auto f = formatOf (c.id);
        EXPECT_EQ (f.formatTag, waveFormatExtensible);
        EXPECT_TRUE (f.extensible);
        EXPECT_EQ (f.channels, c.channels);
        EXPECT_EQ (f.samplesPerSec, c.samplesPerSec);
        EXPECT_EQ (f.avgBytesPerSec, c.avgBytes);
        EXPECT_EQ (f.blockAlign, c.blockAlign);
        EXPECT_EQ (f.bitsPerSample, 24);
        // The extension after the 18-byte base header: 2 bytes of valid bits, 4 of mask and 16 of
        // subtype GUID.
        EXPECT_EQ (f.extraSize, 22);
        EXPECT_EQ (f.validBitsPerSample, 24);
        EXPECT_EQ (f.channelMask, c.mask);
        EXPECT_EQ (f.sampleKind(), SampleKind::pcm);
        // Reads the rate back through the helper. The format stores whole hertz, so a request for
        // 44100.7 comes back as 44100.
        EXPECT_EQ (getEndpointSampleRate (c.id), static_cast<double> (c.samplesPerSec));
    }
}

// Compares raw bytes without a parser, so a mistake shared by the builder and the reader would
// still show. The length is 18 + 22 = 40 bytes, and the byte rate for 48000 Hz stereo is 48000 × 2
// × 3 = 288000.
TEST_F (EndpointHelpers, FormatBuilderMatchesTheExtensibleLayoutByteForByte)
{
    // Written out from the documented layout: tag, channels, rate, bytes/s, align, bits, cbSize,
    // valid bits, mask, KSDATAFORMAT_SUBTYPE_PCM.
    const std::vector<std::uint8_t> expected = {
        0xFE, 0xFF, 0x02, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x65, 0x04, 0x00, 0x06, 0x00, 0x18, 0x00,
        0x16, 0x00, 0x18, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 };
    EXPECT_EQ (makeDeviceFormat24 (48000, 2), expected);
}

TEST_F (EndpointHelpers, EveryFaultGivesItsErrorPath)
{
    // One fault per row, with both setters run against it, since the same fault can stop one and
    // not the other. An empty `call` plants no HRESULT; `noPolicy` is a separate switch.
    struct Case
    {
        const char* what;
        std::string call;
        HResult hr;
        bool noPolicy;
        std::string defaultError; // empty: succeeds
        std::string formatError;
    };
    const std::string hrDenied = "切换默认播放设备失败（HRESULT 0x80070005）。请手动到 Windows「声音设置」里设置。";
    // The changed-mode and already-initialised rows must succeed. COM's rules treat them
    // differently afterwards: S_FALSE still needs its matching uninitialise, a changed-mode
    // failure must not get one. The count check at the end of the loop covers both.
    const Case cases[] = {
        { "COM refuses", std::string (calls::coInitialize), hrFail, false, endpointText::comUnusable(), endpointText::comUnusable() },
        { "another apartment", std::string (calls::coInitialize), changedModeHResult, false, "", "" },
        { "COM already initialised", std::string (calls::coInitialize), hrFalse, false, "", "" },
        { "no policy interface", "", hrOk, true, endpointText::noPolicyConfigForDefault(), "拿不到系统音频策略接口（0x80040154）" },
        { "policy creation fails", std::string (calls::createPolicyConfig), hrAccessDenied, false,
          endpointText::noPolicyConfigForDefault(), "拿不到系统音频策略接口（0x80070005）" },
        { "console role refused", std::string (calls::setDefaultEndpoint) + ":console", hrAccessDenied, false, hrDenied, "" },
        { "format refused", std::string (calls::setDeviceFormat) + ":" + channel, static_cast<HResult> (0x8889000A), false, "",
          "SetDeviceFormat 失败（0x8889000a），设备可能正被独占" },
        { "no enumerator", std::string (calls::createEnumerator), hrFail, false, "", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Without this, the previous row's fault would still be active and its default change
        // still in place.
        resetState();
        auto s = read();
        if (! c.call.empty())
            s.faults.hresults[c.call] = c.hr;
        s.faults.noPolicyConfig = c.noPolicy;
        write (s);

        std::string error = "untouched";
        EXPECT_EQ (setDefaultPlaybackEndpoint (channel, error), c.defaultError.empty());
        EXPECT_EQ (error, c.defaultError.empty() ? "untouched" : c.defaultError);
        // The first setter may have replaced the marker, so it is set again before the second one
        // runs.
        error = "untouched";
        EXPECT_EQ (setEndpointDeviceFormat (channel, 48000, error), c.formatError.empty());
        EXPECT_EQ (error, c.formatError.empty() ? "untouched" : c.formatError);
        // TearDown checks this as well, but here the trace names the row that left the count
        // unbalanced.
        EXPECT_EQ (comInitialisationsOutstanding(), 0);
    }
}

TEST_F (EndpointHelpers, ConsoleRoleRefusedStillSetsCommunicationsAndReportsTheConsoleResult)
{
    // Only the console role is refused. The call reports failure yet is not undone: communications
    // has moved to channel while console stays on speakers, so false does not mean that nothing
    // changed.
    fault (std::string (calls::setDefaultEndpoint) + ":console", hrAccessDenied);
    std::string error;
    EXPECT_FALSE (setDefaultPlaybackEndpoint (channel, error));
    EXPECT_NE (error.find ("0x80070005"), std::string::npos);
    const auto s = read();
    EXPECT_EQ (s.defaultRenderEndpoint (Role::console), speakers);
    EXPECT_EQ (s.defaultRenderEndpoint (Role::communications), channel);
}

TEST_F (EndpointHelpers, ReadersGiveNothingWhenComOrTheEnumeratorFails)
{
    // The readers have no error parameter, so a COM or enumerator failure looks the same to the
    // caller as having no device.
    for (const auto call : { calls::coInitialize, calls::createEnumerator })
    {
        resetState();
        fault (std::string (call), hrFail);
        EXPECT_TRUE (listRenderEndpoints().empty());
        EXPECT_EQ (getDefaultRenderEndpoint().id, "");
        EXPECT_EQ (getEndpointSampleRate (speakers), 0.0);
    }
    // Clears the enumerator fault left by the loop, so that only the enumeration call fails below.
    resetState();
    fault (std::string (calls::enumerateEndpoints) + ":render", hrFail);
    EXPECT_TRUE (listRenderEndpoints().empty());
    EXPECT_EQ (getDefaultRenderEndpoint().id, speakers); // the default does not enumerate
}

TEST_F (EndpointHelpers, InvalidRequestsAreRefusedBeforeComIsTouched)
{
    // Works as a tripwire: a setter that initialised COM before checking its arguments would
    // report the COM text instead of the argument texts expected below.
    fault (std::string (calls::coInitialize), hrFail);
    std::string error;
    EXPECT_FALSE (setDefaultPlaybackEndpoint ("", error));
    EXPECT_EQ (error, "设备 ID 为空");
    for (const double rate : { 0.0, -48000.0 })
    {
        EXPECT_FALSE (setEndpointDeviceFormat (channel, rate, error));
        EXPECT_EQ (error, "设备 ID 或采样率无效");
    }
    EXPECT_FALSE (setEndpointDeviceFormat ("", 48000, error));
    EXPECT_EQ (error, "设备 ID 或采样率无效");
}

// Device-format blobs come from the system's property store: any length, any bytes. The readers
// stay inside the blob and agree with the state library's wave-format parser wherever that one
// reads a header.
TEST (DeviceFormatBlobs, RandomBlobsAreReadInsideTheirBoundsAndAgreeWithTheParser)
{
    // The fixed seed gives the same blobs on each run, so a failing round can be repeated.
    std::mt19937 random (20);
    for (int round = 0; round < 20000; ++round)
    {
        // Sizes run from 0 to 47, from an empty blob to one longer than the 40-byte extensible
        // format.
        std::vector<std::uint8_t> blob (random() % 48);
        // About a quarter of the bytes are drawn from 0 to 8. With uniform bytes, a 16-bit channel
        // count between 1 and 8 would hardly ever turn up.
        for (auto& b : blob)
            b = static_cast<std::uint8_t> (random() % 4 == 0 ? random() % 9 : random());
        const auto channels = deviceFormatChannels (&blob);
        const auto rate = deviceFormatRate (&blob);
        EXPECT_GE (channels, 1);
        EXPECT_LE (channels, 8);
        if (const auto parsed = parseWaveFormat (blob))
        {
            EXPECT_EQ (rate, static_cast<double> (parsed->samplesPerSec));
            // A count outside 1 to 8 falls back to stereo: 6 stays 6, while 0 and 9 both become 2.
            EXPECT_EQ (channels, parsed->channels >= 1 && parsed->channels <= 8 ? parsed->channels : 2);
        }
        // The rate occupies bytes 4 to 7, so a shorter blob cannot hold it.
        if (blob.size() < 8)
        {
            EXPECT_EQ (rate, 0.0);
        }
        // The channel count occupies bytes 2 and 3, so four bytes are enough for it even where the
        // rate is still unknown.
        if (blob.size() < 4)
        {
            EXPECT_EQ (channels, 2);
        }
    }
    // Null means no stored format at all and gives the same fallbacks as a blob that is too short.
    EXPECT_EQ (deviceFormatChannels (nullptr), 2);
    EXPECT_EQ (deviceFormatRate (nullptr), 0.0);
}

} // namespace
} // namespace dravik::platform
