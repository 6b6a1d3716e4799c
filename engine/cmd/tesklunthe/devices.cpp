/*
 * Turns the parsed options into USB audio devices and checks them before they are served.
 * makeDevices settles one shared format, opens the bridge set first when bridge mode is on, then
 * makes one or two devices per cable through a common `add` step and stops at the first failure.
 * In a bridged build the devices use the cable's section buffers, while an unbridged pair shares
 * one ring between its two devices. runSelfTest then plays the host's part on the finished list:
 * it configures each device, opens its streams and, on request, sends a known pattern through.
 */
#include "devices.h"

#include "internal/audio/ring.h"
#include "internal/bridge/mix_buffer.h"
#include "internal/bridge/ring.h"
#include "internal/base/text.h"
#include "os/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <thread>

namespace lunthe
{
namespace
{

// XOR comes before the multiply, which is what makes this FNV-1a and not FNV-1. The unsigned
// product wraps modulo 2^32 by design. Any change here changes the serials built from it.
std::uint32_t fnv1a (std::string_view text)
{
    std::uint32_t h = 0x811c9dc5u;
    for (const unsigned char c : text)
    {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::string trimmedLower (std::string_view s)
{
    // The lambda takes unsigned char because std::tolower is undefined for a negative char, which
    // a byte above 127 can be.
    auto out = os::trimBlank (s);
    std::transform (out.begin(), out.end(), out.begin(), [] (unsigned char c) { return static_cast<char> (std::tolower (c)); });
    return out;
}

// The standard requests a host sends, as the device sees them.
uac1::ControlReply request (uac1::Device& d, std::uint8_t type, std::uint8_t req, std::uint16_t value, std::uint16_t index)
{
    // Length 0 and the empty data argument limit this helper to requests without a data stage.
    uac1::SetupPacket s;
    s.RequestType = type;
    s.Request = req;
    s.Value = value;
    s.Index = index;
    s.Length = 0;
    return d.HandleControl (s, {});
}

// Waits until the buffer holds at least `bytes` (the pacer releases every millisecond).
bool waitAvailable (audio::Buffer& b, std::size_t bytes, std::chrono::milliseconds limit)
{
    // The buffer is checked before the clock, so data that is already there succeeds even with a
    // zero limit. A negative `available` is raised to 0 first, since as size_t it would look huge
    // and end the wait at once.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (static_cast<std::size_t> (std::max (b.Stats().available, 0)) < bytes)
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}

} // namespace

std::string deriveSerial (std::string_view product)
{
    // The name is the only input, so two devices with equal product names get equal serials.
    // makeDevices keeps names apart with the cable numbers and the In and Out words.
    return fmt::format ("LUNTHE-{:08X}", fnv1a ("kelvra-lunthe|" + std::string (product)));
}

std::int64_t bridgeRingCapacity (int frameSize, std::uint32_t highestRate, std::int64_t bridgeMS)
{
    // The product is 64-bit and divided last, so no fraction is lost early. With 8-byte frames at
    // 384000 Hz, 50 ms gives 153600 bytes, but 20 ms gives 61440 and the 72000 floor wins.
    const std::int64_t ms = std::max<std::int64_t> (bridgeMS, 10);
    const std::int64_t bytes = std::int64_t { frameSize } * highestRate * ms / 1000;
    return std::max ({ bytes, std::int64_t { 64 } * frameSize, std::int64_t { 72000 } });
}

std::uint32_t bridgeDefaultRate (const std::vector<std::uint32_t>& rates)
{
    // 48000 wins wherever it stands in the list, and also serves an empty list. Otherwise the
    // lowest rate is taken: 44100 and 96000 give 44100.
    if (std::find (rates.begin(), rates.end(), 48000u) != rates.end())
        return 48000;
    return rates.empty() ? 48000 : *std::min_element (rates.begin(), rates.end());
}

Result<BuiltDevices> makeDevices (const std::vector<std::uint32_t>& rates, int bitDepth, int channels, const options& o,
                                  const DeviceHook& hook)
{
    const std::string base = deviceBaseName (o);
    uac1::Format format;
    format.SampleRates = rates;
    // Sorting the copy makes back() the highest rate, on which the speed choice and the ring sizes
    // below depend.
    std::sort (format.SampleRates.begin(), format.SampleRates.end());
    format.BitDepth = bitDepth;
    format.Channels = channels;
    const std::uint32_t highest = format.SampleRates.empty() ? 0 : format.SampleRates.back();
    const int frameSize = channels * (bitDepth / 8);
    const bool highSpeed = o.highSpeed || highest > 96000;
    // An interval outside 1..16 falls back to 4 at high speed and 1 at full speed. Both mean one
    // packet per millisecond: 2^(4-1) = 8 microframes, or one frame.
    const auto interval = static_cast<std::uint8_t> (o.bInterval >= 1 && o.bInterval <= 16 ? o.bInterval : (highSpeed ? 4 : 1));

    BuiltDevices built;
    if (o.bridge)
    {
        const auto prefix = os::trimBlank (o.sectionPrefix);
        bridge::SetSectionPrefix (prefix.empty() ? std::string ("TesvanBridge") : prefix);
        bridge::Config cfg;
        cfg.SampleRate = bridgeDefaultRate (format.SampleRates);
        cfg.Channels = static_cast<std::uint32_t> (channels);
        cfg.BytesPerSample = static_cast<std::uint32_t> (bitDepth / 8);
        cfg.FrameSize = static_cast<std::uint32_t> (frameSize);
        cfg.Name = base;
        cfg.FixedRate = o.fixedRate != 0;
        // Sized for the highest rate and not for cfg.SampleRate, which is only where the section
        // starts.
        const auto capacity = bridgeRingCapacity (frameSize, highest, o.bridgeMS);
        auto set = bridge::NewSet (cfg, static_cast<int> (o.cables), capacity, capacity);
        if (! set)
            return set.error();
        built.bridges.emplace (std::move (*set));
    }

    const std::string layout = trimmedLower (o.role);
    if (layout != "both" && layout != "pair" && ! layout.empty() && layout != "playback" && layout != "capture")
        return errorf ("unknown mode {} (use pair, both, playback or capture)", quoteText (o.role));

    // Counts devices across all cables, so two cables in pair layout give 1 to 4. With a positive
    // pidBase the product IDs run on from it in the same order.
    int number = 0;
    auto configure = [&] (int n, uac1::Role role, const std::string& product) {
        auto cfg = uac1::DefaultConfig (n);
        if (o.pidBase > 0)
            cfg.ProductID = static_cast<std::uint16_t> (o.pidBase + n - 1);
        cfg.Format = format;
        cfg.HighSpeed = highSpeed;
        cfg.IsoInterval = interval;
        cfg.Role = role;
        cfg.Product = product;
        cfg.Serial = deriveSerial (product);
        cfg.OutputTerminalType = o.terminal;
        cfg.CaptureTerminalType = o.terminalIn;
        cfg.Capture16BitAlt = o.capture16Bit;
        return cfg;
    };

    for (int k = 1; k <= static_cast<int> (o.cables); ++k)
    {
        // Numbers the two ends of a cable: cable 2 gets " 3/4". The pair layout does not use it
        // and puts the cable index in its names instead.
        const std::string suffix = o.cables > 1 ? fmt::format (" {}/{}", 2 * k - 1, 2 * k) : "";
        // Both stay null outside bridge mode. `add` captures them by reference and passes them on
        // whenever it gets no shared ring.
        std::shared_ptr<audio::Buffer> play, capture;
        if (built.bridges)
        {
            const auto& section = built.bridges->Cables[static_cast<std::size_t> (k - 1)].Section;
            play = section->In();
            capture = bridge::NewMixBuffer (section->Capture(), std::max<int> (static_cast<int> (section->Format().FrameSize), 1));
        }
        auto add = [&] (uac1::Role role, const std::string& product, const std::string& what,
                        const std::shared_ptr<audio::Ring>& shared) -> Status {
            ++number;
            const auto cfg = configure (number, role, product);
            auto device = shared ? uac1::NewDeviceWithBuffer (number, cfg, static_cast<int> (o.latencyMS), shared)
                                 : uac1::NewDeviceWithBuffers (number, cfg, static_cast<int> (o.latencyMS), play, capture);
            if (! device)
                return wrapf (device.error(), "create cable {}{}", k, what);
            // The set pointer leads into the local `built`, which moves when the function returns,
            // so a hook may use it only during the call. The hook can also have run for devices of
            // a build that fails later.
            if (hook)
                hook (*device, k, built.bridges ? &*built.bridges : nullptr);
            built.devices.push_back (std::move (*device));
            return {};
        };
        Status made;
        if (layout == "both")
            made = add (uac1::Role::Both, base + suffix, "", nullptr);
        else if (layout == "pair" || layout.empty())
        {
            std::shared_ptr<audio::Ring> shared;
            if (! built.bridges)
            {
                // 20 ms of 16-bit stereo at 48000 Hz is 20 * 2 * 2 * 48000 / 1000 = 3840 bytes.
                // The upper clamp is there because NewRing takes an int.
                const auto bytes = std::max<std::int64_t> (o.latencyMS * channels * (bitDepth / 8) * highest / 1000, 64);
                shared = audio::NewRing (static_cast<int> (std::min<std::int64_t> (bytes, INT32_MAX)));
                // Overflow drops whole frames, so the shared ring never shifts channels.
                shared->SetFrameSize (std::lcm (std::max (frameSize, 1), 12));
            }
            made = add (uac1::Role::Playback, fmt::format ("{} Out {}", base, k), " playback", shared);
            if (made)
                made = add (uac1::Role::Capture, fmt::format ("{} In {}", base, k), " capture", shared);
        }
        else
        {
            const bool out = layout == "playback";
            // A single cable uses the plain base name. With two cables the first playback device
            // is the base name plus " 1/2 Out".
            const auto product = o.cables > 1 ? base + suffix + (out ? " Out" : " In") : base;
            made = add (out ? uac1::Role::Playback : uac1::Role::Capture, product, "", nullptr);
        }
        if (! made)
        {
            if (built.bridges)
                built.bridges->Close();
            return made.error();
        }
    }
    return built;
}

Status runSelfTest (const DeviceList& devices, bool loopback)
{
    for (const auto& d : devices)
    {
        const auto& cfg = d->Descriptors.Config;
        const auto& product = cfg.Product;
        if (const auto v = d->Descriptors.Validate(); ! v)
            return wrapf (v.error(), "{}", product);
        // Standard SET_CONFIGURATION with value 1. It precedes the SET_INTERFACE requests below,
        // which select alternate setting 1, because a USB device must be configured before its
        // interfaces can be switched.
        if (const auto r = request (*d, 0x00, 9, 1, 0); r.Status != 0)
            return errorf ("{}: set configuration status {}", product, r.Status);
        const auto numbers = cfg.InterfaceNumbers();
        // -1 marks a direction the device lacks, and the check below skips it.
        for (const int iface : { cfg.HasPlayback() ? numbers.playback : -1, cfg.HasCapture() ? numbers.capture : -1 })
            if (iface >= 0)
                if (const auto r = request (*d, 0x01, 11, 1, static_cast<std::uint16_t> (iface)); r.Status != 0)
                    return errorf ("{}: activate interface {} status {}", product, iface, r.Status);
        if (! loopback || ! cfg.HasPlayback())
            continue;

        // The pattern goes through the same path a host's audio takes: volume, the stream
        // start's fade-in, the pacer. So it follows 10 ms of lead-in (longer than the fade), and
        // the check waits for the pacer to release it before reading the capture side.
        const int frame = cfg.Format.FrameSize();
        const std::size_t patternBytes = static_cast<std::size_t> (frame) * 8;
        const std::uint32_t rate = std::max<std::uint32_t> (d->SampleRate(), 8000);
        // Rounds 10 ms up to a multiple of 8 frames, the pattern's length: 44100 Hz gives 441,
        // then 448. The lead-in is thus whole patterns, and the last 8 frames start at the
        // pattern's first byte.
        const std::size_t leadFrames = (rate / 100 + 7) / 8 * 8;
        std::vector<std::uint8_t> data (leadFrames * static_cast<std::size_t> (frame) + patternBytes);
        // The step of 7 is odd, so no value repeats within 256 bytes and shifted data shows up as
        // a mismatch. Byte 37 is 260 % 256 = 4.
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t> ((7 * (i % patternBytes) + 1) % 256);
        const int taken = d->WritePlayback (data);
        const bool twoWay = cfg.HasCapture();
        // A short write fails only a two-way device, since a playback-only one has nothing to
        // compare afterwards.
        if (twoWay && taken < static_cast<int> (data.size()))
            return errorf ("{}: PCM write failed", product);
        const auto sink = d->PlayBuffer ? d->PlayBuffer : d->Buffer;
        const bool released = sink && waitAvailable (*sink, data.size(), std::chrono::seconds (1));
        if (! twoWay)
        {
            // Nothing of the test may reach a client: what the pacer released is dropped.
            if (sink)
                sink->Reset();
            continue;
        }
        if (! released)
            return errorf ("{}: PCM loopback timed out", product);
        std::vector<std::uint8_t> back (data.size());
        d->ReadCapture (back);
        // Only the last pattern is compared, because the fade-in may have changed the samples
        // before it.
        const auto tail = back.size() - patternBytes;
        for (std::size_t i = 0; i < patternBytes; ++i)
            if (back[tail + i] != data[tail + i])
                return errorf ("{}: PCM loopback mismatch at byte {}", product, i);
    }
    return {};
}

} // namespace lunthe
