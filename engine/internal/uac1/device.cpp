/*
 * Models the device side of a virtual USB sound device: it answers control requests and tracks the
 * configuration, alternate settings, rates, mute and volume. HandleControl takes mu and passes
 * each request to a standard or class handler, while other threads read the same state through the
 * public getters. Methods ending in Locked expect the caller to hold mu. Changes of configuration,
 * alternate or rate also reset the audio buffers, so old audio is not carried into a new stream. A
 * stream counts as active only after configuration 1 and a nonzero alternate have been selected,
 * in that order.
 */
#include "internal/uac1/device.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>

namespace lunthe::uac1
{
namespace
{

// Standard requests.
constexpr std::uint8_t reqGetStatus = 0, reqClearFeature = 1, reqSetFeature = 3, reqSetAddress = 5;
constexpr std::uint8_t reqGetDescriptor = 6, reqGetConfiguration = 8, reqSetConfiguration = 9;
constexpr std::uint8_t reqGetInterface = 10, reqSetInterface = 11, reqSynchFrame = 12;

// Audio class requests.
constexpr std::uint8_t setCur = 0x01, getCur = 0x81, getMin = 0x82, getMax = 0x83, getRes = 0x84;

constexpr std::uint8_t recipientInterface = 1, recipientEndpoint = 2;
constexpr std::uint8_t selectorSamplingFreq = 1;
constexpr std::uint8_t selectorMute = 1, selectorVolume = 2;
// These addresses and the unit IDs below must equal the ones written into the descriptors, or a
// host's requests would stall.
constexpr std::uint8_t playbackEndpoint = 0x01, captureEndpoint = 0x82;
constexpr std::uint8_t playFeatureUnit = 2, capFeatureUnit = 5;

// Frames of a fade-in: 5 ms at the rate.
constexpr int fadeDivisor = 200;

ControlReply stall()
{
    return { {}, statusStall };
}

ControlReply ok()
{
    return { {}, statusOK };
}

// A reply may be shorter than wLength but never longer. A host commonly asks for the first 9 bytes
// of the configuration, reads the total length from them, and then asks again for all of it.
ControlReply reply (Bytes data, std::uint16_t wLength)
{
    if (data.size() > wLength)
        data.resize (wLength);
    return { std::move (data), statusOK };
}

Bytes int16LE (std::int16_t v)
{
    const auto u = static_cast<std::uint16_t> (v);
    return { static_cast<std::uint8_t> (u), static_cast<std::uint8_t> (u >> 8) };
}

Bytes rate24LE (std::uint32_t rate)
{
    return { static_cast<std::uint8_t> (rate), static_cast<std::uint8_t> (rate >> 8), static_cast<std::uint8_t> (rate >> 16) };
}

// Prefers 48000, then the first listed rate; 0 stands for an empty list.
std::uint32_t defaultSampleRate (const Format& f)
{
    if (f.SupportsRate (48000))
        return 48000;
    return f.SampleRates.empty() ? 0 : f.SampleRates.front();
}

} // namespace

Result<SetupPacket> ParseSetup (std::span<const std::uint8_t> b)
{
    if (b.size() < 8)
        return errorf ("setup packet too short");
    // Multi-byte setup fields are little-endian: 80 06 00 01 00 00 12 00 gives Value 0x0100 and
    // Length 18. Bytes after the eighth are ignored.
    const auto u16 = [&] (std::size_t i) { return static_cast<std::uint16_t> (b[i] | b[i + 1] << 8); };
    return SetupPacket { b[0], b[1], u16 (2), u16 (4), u16 (6) };
}

float volumeToGain (std::int16_t volume, bool muted)
{
    if (muted)
        return 0;
    // Volume counts in steps of 1/256 dB: -1536 is -6 dB, a gain of about 0.5. From -127 dB down
    // the result is exact silence, not a very small gain.
    const double dB = volume / 256.0;
    if (dB <= -127)
        return 0;
    return static_cast<float> (std::pow (10.0, dB / 20));
}

Result<std::shared_ptr<Device>> NewDeviceWithBuffers (int number, const Config& cfg, int latencyMS,
                                                      std::shared_ptr<audio::Buffer> play,
                                                      std::shared_ptr<audio::Buffer> capture, std::shared_ptr<PacerClock> clock)
{
    auto descriptors = NewDescriptors (cfg);
    if (! descriptors)
        return descriptors.error();

    std::shared_ptr<audio::Buffer> shared;
    if (play || capture)
    {
        // One given buffer serves both directions. No shared ring is made in this branch, so
        // Buffer stays null.
        if (! play)
            play = capture;
        if (! capture)
            capture = play;
    }
    else
    {
        const auto& f = cfg.Format;
        const std::int64_t frame = f.FrameSize();
        const std::int64_t latency = std::clamp (latencyMS, 10, 2000);
        // At 6 bytes a frame, 96000 Hz and 100 ms this gives 57600 bytes. The next line rounds
        // down to whole frames but keeps at least one. The sum is done in 64 bits and then capped
        // at the largest whole number of frames that fits an int.
        std::int64_t capacity = frame * f.MaxRate() * latency / 1000;
        capacity = std::max (capacity / frame * frame, frame);
        shared = audio::NewRing (static_cast<int> (std::min<std::int64_t> (capacity, INT_MAX / frame * frame)));
    }

    auto d = std::make_shared<Device> (Device::token {}, number, std::move (*descriptors), std::move (shared), std::move (play),
                                       std::move (capture), std::move (clock));
    if (d->Buffer)
        d->Buffer->SetFrameSize (d->bufferFrameUnit());
    return d;
}

Result<std::shared_ptr<Device>> NewDeviceWithBuffer (int number, const Config& cfg, int latencyMS, std::shared_ptr<audio::Ring> buf,
                                                     std::shared_ptr<PacerClock> clock)
{
    // Without a ring the device makes its own, sized from latencyMS; with one, latencyMS is not
    // used.
    if (! buf)
        return NewDeviceWithBuffers (number, cfg, latencyMS, nullptr, nullptr, std::move (clock));
    auto descriptors = NewDescriptors (cfg);
    if (! descriptors)
        return descriptors.error();
    // Also the shared buffer: every direction then uses the one ring.
    return std::make_shared<Device> (Device::token {}, number, std::move (*descriptors), buf, buf, buf, std::move (clock));
}

// Members are initialised in the order the class declares them, so Descriptors must be declared
// ahead of interfaces, which reads the member because the parameter has been moved from.
// captureTargetSetter is null when the capture buffer does not implement that interface.
Device::Device (token, int number, uac1::Descriptors descriptors, std::shared_ptr<audio::Buffer> shared,
                std::shared_ptr<audio::Buffer> play, std::shared_ptr<audio::Buffer> capture, std::shared_ptr<PacerClock> clock)
    : Number (number),
      BusID (fmt::format ("1-{}", number)),
      Descriptors (std::move (descriptors)),
      Buffer (std::move (shared)),
      PlayBuffer (std::move (play)),
      CapBuffer (std::move (capture)),
      interfaces (Descriptors.Config.InterfaceNumbers()),
      captureTargetSetter (dynamic_cast<audio::TargetFramesSetter*> (captureBuffer().get())),
      pacer (std::move (clock))
{
    const auto& cfg = Descriptors.Config;
    // The keys of altSetting are the interfaces that exist; requests for any other number are
    // refused by looking here.
    altSetting[0] = 0;
    if (cfg.HasPlayback())
        altSetting[interfaces.playback] = 0;
    if (cfg.HasCapture())
        altSetting[interfaces.capture] = 0;
    sampleRate = defaultSampleRate (cfg.Format);
    captureRate = defaultSampleRate (captureFormat (cfg.Format));
}

Device::~Device()
{
    // Stops the pacer while the buffers and the other members still exist; they are destroyed only
    // after this body.
    pacer.stop();
}

// Calls fn once per distinct buffer. The three pointers may be null or share one ring, as
// NewDeviceWithBuffer sets them up, so addresses already seen are skipped.
template <typename Fn>
void Device::eachBuffer (Fn fn) const
{
    const audio::Buffer* seen[3] = {};
    int n = 0;
    for (const auto* b : { &Buffer, &PlayBuffer, &CapBuffer })
    {
        if (! *b || std::find (seen, seen + n, b->get()) != seen + n)
            continue;
        seen[n++] = b->get();
        fn (**b);
    }
}

// Leaves CapBuffer alone unless it is the same object as one of these two, in which case waiting
// capture audio is cleared as well.
void Device::resetPlaybackBuffers() const
{
    if (Buffer)
        Buffer->Reset();
    if (PlayBuffer)
        PlayBuffer->Reset();
}

// Buffers drop whole units on overflow. 12 bytes is a whole number of frames of stereo at
// 16 and at 24 bit; other layouts need the least common multiple, or a drop would shift the
// channels for good.
int Device::bufferFrameUnit() const
{
    // A 6-byte frame gives 12; an 18-byte frame, six channels at 24 bit, gives 36.
    return std::lcm (Format().FrameSize(), 12);
}

std::uint8_t Device::interfaceAltLocked (std::uint8_t iface) const
{
    // Before configuration 1 is set, every interface reports alternate 0, so no stream counts as
    // active.
    if (iface == 0 || configuration != 1)
        return 0;
    const auto it = altSetting.find (iface);
    return it == altSetting.end() ? 0 : it->second;
}

bool Device::playbackActiveLocked() const
{
    return Descriptors.Config.HasPlayback() && interfaceAltLocked (interfaces.playback) != 0;
}

bool Device::captureActiveLocked() const
{
    return Descriptors.Config.HasCapture() && interfaceAltLocked (interfaces.capture) != 0;
}

int Device::streamFrameSize (std::uint8_t alt) const
{
    if (alt == 0)
        return 0;
    const auto& f = Format();
    // Alternate 2 is the 16-bit one: stereo takes 4 bytes a frame there, against 6 at 24 bit.
    return alt == 2 ? f.Channels * 2 : f.FrameSize();
}

int Device::activeFrameSizeLocked() const
{
    // Playback decides the frame size when both directions run.
    if (playbackActiveLocked())
        return streamFrameSize (interfaceAltLocked (interfaces.playback));
    if (captureActiveLocked())
        return streamFrameSize (interfaceAltLocked (interfaces.capture));
    return 0;
}

int Device::FrameSize() const
{
    const std::lock_guard lock (mu);
    return activeFrameSizeLocked();
}

int Device::CaptureFrameSize() const
{
    const std::lock_guard lock (mu);
    return captureActiveLocked() ? streamFrameSize (interfaceAltLocked (interfaces.capture)) : 0;
}

int Device::CaptureMaxPacketBytes() const
{
    // The alternate is copied under the lock, and the size is worked out after it is released.
    std::uint8_t alt = 0;
    {
        const std::lock_guard lock (mu);
        if (captureActiveLocked())
            alt = interfaceAltLocked (interfaces.capture);
    }
    if (alt == 0)
        return 0;
    // As the descriptors size the endpoint: the 16-bit alternate setting has its own.
    const auto f = alt == 2 ? Format().WithDepth (16) : Format();
    const auto m = f.MaxPacketSize (HighSpeed(), Descriptors.Config.IsoInterval);
    return m ? static_cast<int> (maxPacketPayload (*m)) : 0;
}

std::chrono::nanoseconds Device::PacketCadence() const
{
    return transferInterval (HighSpeed(), Descriptors.Config.IsoInterval);
}

bool Device::PlaybackActive() const
{
    const std::lock_guard lock (mu);
    return playbackActiveLocked();
}

bool Device::CaptureActive() const
{
    const std::lock_guard lock (mu);
    return captureActiveLocked();
}

std::uint32_t Device::SampleRate() const
{
    const std::lock_guard lock (mu);
    return sampleRate;
}

std::uint32_t Device::CaptureRate() const
{
    const std::lock_guard lock (mu);
    // A capture rate of 0 means none is set, and the playback rate stands in.
    return captureRate != 0 ? captureRate : sampleRate;
}

void Device::SetRateObserver (RateObserver observer)
{
    const std::lock_guard lock (mu);
    rateObserver = std::move (observer);
}

int Device::BytesPerInterval() const
{
    std::uint32_t rate = 0;
    int frame = 0;
    {
        const std::lock_guard lock (mu);
        rate = sampleRate;
        frame = activeFrameSizeLocked();
    }
    // Whole frames, rounded up, as wMaxPacketSize is sized: 45 frames (270 bytes) of 24-bit
    // stereo per millisecond at 44100 Hz, never 264.6 bytes rounded to 265.
    const auto frames = framesIn (PacketCadence(), rate, true);
    // Checks by division before multiplying, so the product can't exceed INT_MAX. With no active
    // stream frame is 0; max avoids dividing by it, and the result is then raised to 1.
    const auto bytes = frames > INT_MAX / std::max (frame, 1) ? std::int64_t { INT_MAX } : frames * frame;
    return static_cast<int> (std::max<std::int64_t> (bytes, 1));
}

// Starts a new fade from its beginning, even if one is running: 240 frames at 48000 Hz. A rate
// below 200 would give no frames and leaves the old fade as it is.
void Device::armFadeInLocked()
{
    const std::uint32_t r = sampleRate != 0 ? sampleRate : Format().MinRate();
    const int n = static_cast<int> (r / fadeDivisor);
    if (n > 0)
    {
        fadeInTotal = n;
        fadeInFrames = n;
        ++fadeInArms;
    }
}


bool Device::ForceSampleRate (std::uint32_t rate)
{
    if (rate == 0 || ! Format().SupportsRate (rate))
        return false;
    RateObserver observer;
    {
        // The reset and the fade belong to the rate change: a playback write that sees the
        // new rate must also see them, or it queues unfaded audio at the new rate.
        const std::lock_guard lock (mu);
        // An unchanged rate counts as success but causes no reset, no fade and no call to the
        // observer.
        if (rate == sampleRate)
            return true;
        // Set before the fade is armed, so the fade's length follows the new rate.
        sampleRate = rate;
        resetPlaybackBuffers();
        armFadeInLocked();
        observer = rateObserver;
    }
    // The observer is copied under the lock and called after it is released, so it can call
    // methods that take mu.
    if (observer)
        observer (rate);
    return true;
}

// Changes the rate without clearing buffers or arming a fade. Unlike ForceSampleRate, it also
// tells the observer when the rate was already set.
bool Device::ForceSampleRateQuiet (std::uint32_t rate)
{
    if (rate == 0 || ! Format().SupportsRate (rate))
        return false;
    RateObserver observer;
    {
        const std::lock_guard lock (mu);
        sampleRate = rate;
        observer = rateObserver;
    }
    if (observer)
        observer (rate);
    return true;
}

ControlReply Device::HandleControl (const SetupPacket& s, std::span<const std::uint8_t> out)
{
    const std::lock_guard lock (mu);
    // Bits 5 and 6 of RequestType hold the request type, and zero means standard: 0x80 goes here,
    // 0x21 and 0xA2 go to the class handler. The lock is held for the whole request, so nothing
    // called from here may take mu again.
    if ((s.RequestType & 0x60) == 0)
        return standardRequestLocked (s, out);
    return classRequestLocked (s, out);
}

ControlReply Device::standardRequestLocked (const SetupPacket& s, std::span<const std::uint8_t>)
{
    const auto low = static_cast<std::uint8_t> (s.Value);
    switch (s.Request)
    {
        case reqGetStatus:
        case reqSynchFrame: return reply ({ 0, 0 }, s.Length);

        case reqClearFeature:
        case reqSetFeature:
        case reqSetAddress: return ok();

        case reqGetDescriptor:
            // The high byte of Value is the descriptor type and the low byte the index: 0x0302
            // asks for string 2, the product name.
            if (auto d = Descriptors.GetDescriptor (static_cast<std::uint8_t> (s.Value >> 8), low))
                return reply (std::move (*d), s.Length);
            return stall();

        case reqGetConfiguration: return reply ({ configuration }, s.Length);

        case reqSetConfiguration:
            if (low > 1)
                return stall();
            configuration = low;
            // Selecting a configuration, even the current one, puts every interface back to
            // alternate 0, so a host must choose its stream alternates again.
            for (auto& [iface, alt] : altSetting)
                alt = 0;
            eachBuffer ([] (audio::Buffer& b) { b.Reset(); });
            return ok();

        case reqGetInterface:
        {
            const auto iface = static_cast<std::uint8_t> (s.Index);
            if (! altSetting.contains (iface))
                return stall();
            return reply ({ interfaceAltLocked (iface) }, s.Length);
        }

        case reqSetInterface: return setInterfaceLocked (static_cast<std::uint8_t> (s.Index), low);

        default: return stall();
    }
}

ControlReply Device::setInterfaceLocked (std::uint8_t iface, std::uint8_t alt)
{
    // Alternate 2 is taken on any streaming interface, even a capture side without one.
    if (configuration != 1 || ! altSetting.contains (iface) || alt > 2 || (iface == 0 && alt != 0))
        return stall();
    altSetting[iface] = alt;
    const int unit = bufferFrameUnit();
    // Buffers handed to NewDeviceWithBuffers get their drop unit here, since that function sets it
    // only on a ring it made itself.
    eachBuffer ([unit] (audio::Buffer& b) { b.SetFrameSize (unit); });
    if (iface == 0)
        return ok();

    const auto& cfg = Descriptors.Config;
    const bool playback = cfg.HasPlayback() && iface == interfaces.playback;
    const bool capture = cfg.HasCapture() && iface == interfaces.capture;
    if (alt == 0)
    {
        // A stream stopping on either side clears both directions.
        eachBuffer ([] (audio::Buffer& b) { b.Reset(); });
    }
    else if (playback)
    {
        // The pacer's queue is left alone: the host counted what it holds as played, and it
        // goes out before the new stream at the same pace.
        if (auto b = playbackBuffer())
            b->Reset();
        // A playback stream fades in from its first frames, so it does not start with a click.
        armFadeInLocked();
    }
    else if (capture)
    {
        if (auto b = captureBuffer())
            b->Reset();
    }
    return ok();
}

ControlReply Device::classRequestLocked (const SetupPacket& s, std::span<const std::uint8_t> out)
{
    const auto recipient = s.RequestType & 0x1F;
    // For an endpoint request the high byte of Value selects the control and the low byte of Index
    // is the endpoint address.
    const auto selector = static_cast<std::uint8_t> (s.Value >> 8);
    const auto target = static_cast<std::uint8_t> (s.Index);
    if (recipient == recipientEndpoint && selector == selectorSamplingFreq
        && (target == playbackEndpoint || target == captureEndpoint))
        return samplingFrequencyLocked (s, out);

    // For an interface request Index holds the entity above the interface number: 0x0200 is unit 2
    // on interface 0, the control interface.
    const auto entity = static_cast<std::uint8_t> (s.Index >> 8);
    if (recipient == recipientInterface && target == 0 && (entity == playFeatureUnit || entity == capFeatureUnit))
        return featureUnitLocked (s, out);
    return stall();
}

ControlReply Device::samplingFrequencyLocked (const SetupPacket& s, std::span<const std::uint8_t> out)
{
    const bool capture = static_cast<std::uint8_t> (s.Index) == captureEndpoint;
    // Capture requests are checked against the narrowed list its descriptors show. With the
    // default config, 44100 is accepted on endpoint 0x01 and stalls on 0x82.
    const auto rates = capture ? captureFormat (Format()) : Format();
    switch (s.Request)
    {
        case setCur:
        {
            // Too little data is acknowledged and changes nothing.
            if (out.size() < 3)
                return ok();
            // Three bytes, low byte first: 44 AC 00 is 44100.
            const std::uint32_t rate = out[0] | out[1] << 8 | out[2] << 16;
            if (! rates.SupportsRate (rate))
                return stall();
            if (capture)
            {
                if (rate != captureRate)
                {
                    captureRate = rate;
                    if (CapBuffer)
                        CapBuffer->Reset();
                }
                return ok();
            }
            if (rate != sampleRate)
            {
                resetPlaybackBuffers();
                // The fade's length comes from the rate in force before the change.
                armFadeInLocked();
            }
            sampleRate = rate;
            // Called for each accepted playback rate, including one equal to the current rate.
            if (rateObserver)
                rateObserver (rate);
            return ok();
        }
        case getCur: return reply (rate24LE (capture ? captureRate : sampleRate), s.Length);
        case getMin: return reply (rate24LE (rates.MinRate()), s.Length);
        case getMax: return reply (rate24LE (rates.MaxRate()), s.Length);
        // A resolution of 1 Hz, in the same three-byte form as the rates.
        case getRes: return reply ({ 0x01, 0x00, 0x00 }, s.Length);
        default: return stall();
    }
}

ControlReply Device::featureUnitLocked (const SetupPacket& s, std::span<const std::uint8_t> out)
{
    // Both feature units share one mute and one volume; the channel number is not looked at.
    switch (static_cast<std::uint8_t> (s.Value >> 8))
    {
        case selectorMute:
            if (s.Request == setCur)
            {
                // Any nonzero byte mutes; an empty payload is acknowledged and leaves the state as
                // it was.
                if (! out.empty())
                    mute = out[0] != 0;
                return ok();
            }
            if (s.Request == getCur)
                return reply ({ static_cast<std::uint8_t> (mute ? 1 : 0) }, s.Length);
            return stall();

        case selectorVolume:
            switch (s.Request)
            {
                // The two bytes form a signed value: 00 80 is -32768, or -128 dB, which
                // volumeToGain turns into silence. Fewer than two bytes change nothing but still
                // succeed.
                case setCur:
                    // Above the reported maximum a host asks for gain the device does not
                    // have; it gets the maximum. Below the minimum is kept: -128 dB mutes.
                    if (out.size() >= 2)
                        volume = std::min (static_cast<std::int16_t> (out[0] | out[1] << 8), volumeMax);
                    return ok();
                case getCur: return reply (int16LE (volume), s.Length);
                case getMin: return reply (int16LE (volumeMin), s.Length);
                case getMax: return reply (int16LE (volumeMax), s.Length);
                case getRes: return reply (int16LE (volumeRes), s.Length);
                default: return stall();
            }

        default: return stall();
    }
}

} // namespace lunthe::uac1
