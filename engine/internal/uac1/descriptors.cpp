/*
 * Builds the descriptor bytes that present a Config to a USB host as a USB Audio Class 1.0 device.
 * NewDescriptors checks the config, then builds the device, qualifier, configuration and string
 * descriptors, and runs Validate over the result before handing it out. The configuration is
 * assembled from the inside out, because its length fields count bytes that must exist first.
 * GetDescriptor then serves the finished bytes. Entity IDs, endpoint addresses and alternate
 * numbers written here are matched again by the control requests in device.cpp, so the two must
 * change together.
 */
#include "internal/uac1/descriptors.h"

#include "os/utf8.h"

namespace lunthe::uac1
{
namespace
{

constexpr std::uint8_t csInterface = 0x24;
constexpr std::uint8_t csEndpoint = 0x25;
constexpr std::uint16_t terminalUsbStreaming = 0x0101;
constexpr std::uint16_t terminalSpeaker = 0x0301;
constexpr std::uint16_t terminalMicrophone = 0x0201;

// Fixed entity IDs, the same whether or not the other direction exists.
constexpr std::uint8_t playInputTerminal = 1, playFeatureUnit = 2, playOutputTerminal = 3;
// Each entity names the one before it as its source, giving the chains 1 to 2 to 3 and 4 to 5 to
// 6. Class requests address the feature units by the IDs 2 and 5.
constexpr std::uint8_t capInputTerminal = 4, capFeatureUnit = 5, capOutputTerminal = 6;

void put16 (Bytes& b, std::uint16_t v)
{
    b.push_back (static_cast<std::uint8_t> (v));
    b.push_back (static_cast<std::uint8_t> (v >> 8));
}

// Byte by byte: GCC 12 reports false array-bounds faults for vector range inserts at -O3.
void append (Bytes& b, std::initializer_list<std::uint8_t> v)
{
    for (auto x : v)
        b.push_back (x);
}

void append (Bytes& b, const Bytes& v)
{
    for (auto x : v)
        b.push_back (x);
}

// Sample rates take three bytes in the format descriptor, low byte first: 48000 is 0xBB80 and
// becomes 80 BB 00.
Bytes rate24 (std::uint32_t rate)
{
    return { static_cast<std::uint8_t> (rate), static_cast<std::uint8_t> (rate >> 8), static_cast<std::uint8_t> (rate >> 16) };
}

Bytes deviceDescriptor (const Config& c)
{
    Bytes b { 0x12, descDevice };
    // The USB version in BCD: 2.00 at high speed, 1.10 at full speed.
    put16 (b, c.HighSpeed ? 0x0200 : 0x0110);
    // Class, subclass and protocol are zero, which leaves the class to each interface; 0x40 is the
    // 64-byte packet size of endpoint 0.
    append (b, { 0x00, 0x00, 0x00, 0x40 });
    put16 (b, c.VendorID);
    put16 (b, c.ProductID);
    put16 (b, 0x0100);
    // The first three are string indexes and must match the Strings entries that NewDescriptors
    // fills; the last is the number of configurations.
    append (b, { 1, 2, 3, 1 });
    return b;
}

Bytes deviceQualifier()
{
    return { 0x0A, descDeviceQualifier, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00 };
}

Bytes inputTerminal (std::uint8_t id, std::uint16_t type, int channels)
{
    Bytes b { 0x0C, csInterface, 0x02, id };
    put16 (b, type);
    append (b, { 0x00, static_cast<std::uint8_t> (channels) });
    put16 (b, channelBitmap (channels));
    append (b, { 0x00, 0x00 });
    return b;
}

// Mute and volume on the master channel only; per-channel controls none.
Bytes descriptorFeatureUnit (std::uint8_t unitID, std::uint8_t sourceID, int channels)
{
    // The length is 7 fixed bytes, one control byte per channel and iFeature, so 10 for stereo.
    // 0x01 is the size of each control entry, and 0x03 sets the mute and volume bits for the
    // master channel.
    Bytes b { static_cast<std::uint8_t> (7 + channels + 1), csInterface, 0x06, unitID, sourceID, 0x01, 0x03 };
    for (int i = 0; i <= channels; ++i) // one per channel, then iFeature
        b.push_back (0x00);
    return b;
}

Bytes outputTerminal (std::uint8_t id, std::uint16_t type, std::uint8_t source)
{
    Bytes b { 0x09, csInterface, 0x03, id };
    put16 (b, type);
    append (b, { 0x00, source, 0x00 });
    return b;
}

Bytes interfaceDescriptor (std::uint8_t number, std::uint8_t alt, std::uint8_t endpoints, std::uint8_t subclass)
{
    return { 0x09, 0x04, number, alt, endpoints, 0x01, subclass, 0x00, 0x00 };
}

Bytes formatTypeDescriptor (const Format& f)
{
    // Eight fixed bytes plus three per rate: four rates make 20 bytes. The single length byte has
    // room for 82 rates at most.
    Bytes b { static_cast<std::uint8_t> (8 + 3 * f.SampleRates.size()),
              csInterface,
              0x02,
              0x01,
              static_cast<std::uint8_t> (f.Channels),
              static_cast<std::uint8_t> (f.BytesPerSample()),
              static_cast<std::uint8_t> (f.BitDepth),
              static_cast<std::uint8_t> (f.SampleRates.size()) };
    for (auto r : f.SampleRates)
        append (b, rate24 (r));
    return b;
}

// One operational alternate setting: AS general, type I format, endpoint, class endpoint.
Bytes streamingAlternate (std::uint8_t number, std::uint8_t alt, std::uint8_t terminalLink, const Format& f,
                          std::uint8_t endpoint, std::uint8_t attributes, int maxPacket, std::uint8_t bInterval)
{
    Bytes b = interfaceDescriptor (number, alt, 1, 0x02);
    // terminalLink ties the interface to its USB streaming terminal, which is an input terminal
    // for playback and an output terminal for capture. The final 0x01, 0x00 is the PCM format tag.
    append (b, { 0x07, csInterface, 0x01, terminalLink, 0x01, 0x01, 0x00 });
    append (b, formatTypeDescriptor (f));
    append (b, { 0x09, 0x05, endpoint, attributes });
    put16 (b, static_cast<std::uint16_t> (maxPacket));
    append (b, { bInterval, 0x00, 0x00 });
    append (b, { 0x07, csEndpoint, 0x01, 0x00, 0x00, 0x00, 0x00 });
    return b;
}

Result<Bytes> configurationDescriptor (const Config& c)
{
    const auto& f = c.Format;
    const auto numbers = c.InterfaceNumbers();
    const int channels = f.Channels;

    auto full = f.MaxPacketSize (c.HighSpeed, c.IsoInterval);
    if (! full)
        return full.error();
    // The 16-bit alternates carry smaller frames and get their own packet size. It is worked out
    // even when no such alternate is written, so a failure here refuses the config either way.
    auto half = f.WithDepth (16).MaxPacketSize (c.HighSpeed, c.IsoInterval);
    if (! half)
        return half.error();

    Bytes units;
    if (c.HasPlayback())
    {
        append (units, inputTerminal (playInputTerminal, terminalUsbStreaming, channels));
        append (units, descriptorFeatureUnit (playFeatureUnit, playInputTerminal, channels));
        append (units, outputTerminal (playOutputTerminal, c.OutputTerminalType != 0 ? c.OutputTerminalType : terminalSpeaker,
                                       playFeatureUnit));
    }
    if (c.HasCapture())
    {
        append (units, inputTerminal (capInputTerminal, c.CaptureTerminalType != 0 ? c.CaptureTerminalType : terminalMicrophone,
                                      channels));
        append (units, descriptorFeatureUnit (capFeatureUnit, capInputTerminal, channels));
        append (units, outputTerminal (capOutputTerminal, terminalUsbStreaming, capFeatureUnit));
    }

    Bytes streamingNumbers;
    if (c.HasPlayback())
        streamingNumbers.push_back (numbers.playback);
    if (c.HasCapture())
        streamingNumbers.push_back (numbers.capture);
    const auto k = static_cast<std::uint8_t> (streamingNumbers.size());

    // The header grows by one byte per streaming interface, and its total covers itself and all
    // the units. Stereo in both directions has 31 bytes of units per direction, so the total is 8
    // + 2 + 62 = 72.
    Bytes header { static_cast<std::uint8_t> (8 + k), csInterface, 0x01, 0x00, 0x01 };
    put16 (header, static_cast<std::uint16_t> (8 + k + units.size()));
    header.push_back (k);
    append (header, streamingNumbers);

    // Interface 0 carries the controls. It has no endpoint of its own, since its requests go
    // through endpoint 0.
    Bytes body = interfaceDescriptor (0, 0, 0, 0x01);
    append (body, header);
    append (body, units);

    if (c.HasPlayback())
    {
        const auto n = numbers.playback;
        // Alternate 0 has no endpoint and so reserves no bandwidth; a host selects it to stop the
        // stream. Alternate 1 has the full depth and alternate 2 has 16 bits, which
        // streamFrameSize in device.cpp relies on.
        append (body, interfaceDescriptor (n, 0, 0, 0x02));
        // Endpoint 0x01 is OUT; 0x09 means isochronous and adaptive.
        append (body, streamingAlternate (n, 1, playInputTerminal, f, 0x01, 0x09, *full, c.IsoInterval));
        append (body, streamingAlternate (n, 2, playInputTerminal, f.WithDepth (16), 0x01, 0x09, *half, c.IsoInterval));
    }
    if (c.HasCapture())
    {
        // Sized for the largest listed rate even when the capture side offers only 48000.
        const auto n = numbers.capture;
        const auto cf = captureFormat (f);
        append (body, interfaceDescriptor (n, 0, 0, 0x02));
        // Endpoint 0x82 is IN endpoint 2; 0x0D means isochronous and synchronous.
        append (body, streamingAlternate (n, 1, capOutputTerminal, cf, 0x82, 0x0D, *full, c.IsoInterval));
        if (c.Capture16BitAlt)
            append (body, streamingAlternate (n, 2, capOutputTerminal, cf.WithDepth (16), 0x82, 0x0D, *half, c.IsoInterval));
    }

    // The 9 bytes are the configuration descriptor's own header. The default config comes to 9 +
    // 289 = 298 bytes, written as 2A 01.
    const std::size_t total = 9 + body.size();
    if (total > 0xFFFF)
        return errorf ("configuration descriptor set of {} bytes is too long", total);
    Bytes b { 0x09, descConfiguration };
    put16 (b, static_cast<std::uint16_t> (total));
    // Interface count including the control interface, configuration value 1, no name string, bus
    // powered, and 0x32 units of 2 mA, which is 100 mA.
    append (b, { static_cast<std::uint8_t> (1 + k), 0x01, 0x00, 0x80, 0x32 });
    append (b, body);
    return b;
}

} // namespace

std::uint16_t channelBitmap (int channels)
{
    if (channels == 2)
        return 0x0003;
    // Sets the lowest bits, one per channel: six channels give 0x003F. The shift needs a count
    // below 32.
    return static_cast<std::uint16_t> ((1u << channels) - 1);
}

Bytes stringDescriptor (std::string_view text)
{
    auto units = os::utf16FromUtf8 (text);
    // The length byte counts 2 header bytes and 2 per unit, so 126 units give 254. The cut is made
    // in UTF-16 units, after conversion, because those are what the length counts.
    if (units.size() > 126)
    {
        units.resize (126);
        // Never leave half of a surrogate pair at the cut: a host would show garbage.
        if (units.back() >= 0xD800 && units.back() <= 0xDBFF)
            units.pop_back();
    }
    Bytes b { static_cast<std::uint8_t> (2 + 2 * units.size()), descString };
    for (auto u : units)
        put16 (b, u);
    return b;
}

Result<Descriptors> NewDescriptors (const Config& cfg)
{
    if (cfg.Product.empty())
        return errorf ("product name must not be empty");
    // An out-of-range role would make HasPlayback and HasCapture both false and yield a device
    // with no streams, so it is refused here.
    if (cfg.Role != Role::Both && cfg.Role != Role::Playback && cfg.Role != Role::Capture)
        return errorf ("unknown role {}", static_cast<int> (cfg.Role));
    if (auto s = cfg.Format.Validate(); ! s)
        return s.error();
    if (auto m = cfg.Format.MaxPacketSize (cfg.HighSpeed, cfg.IsoInterval); ! m)
        return m.error();

    Descriptors d;
    d.Config = cfg;
    // The default goes into the stored copy, and everything below reads that copy, so Config and
    // string 1 agree.
    if (d.Config.Manufacturer.empty())
        d.Config.Manufacturer = defaultManufacturer;

    d.Device = deviceDescriptor (d.Config);
    d.Qualifier = deviceQualifier();
    auto conf = configurationDescriptor (d.Config);
    if (! conf)
        return conf.error();
    d.Configuration = std::move (*conf);
    // String 0 lists the supported languages; 0x0409 is US English.
    d.Strings[0] = { 0x04, descString, 0x09, 0x04 };
    d.Strings[1] = stringDescriptor (d.Config.Manufacturer);
    d.Strings[2] = stringDescriptor (d.Config.Product);
    d.Strings[3] = stringDescriptor (d.Config.Serial);

    if (auto s = d.Validate(); ! s)
        return s.error();
    return d;
}

Status Descriptors::Validate() const
{
    if (Device.size() != 18 || Device[0] != 18 || Device[1] != descDevice)
        return errorf ("invalid device descriptor");
    if (Configuration.size() < 9 || Configuration[1] != descConfiguration)
        return errorf ("invalid configuration descriptor");
    const int total = Configuration[2] | Configuration[3] << 8;
    if (static_cast<std::size_t> (total) != Configuration.size())
        return errorf ("configuration wTotalLength={}, actual={}", total, Configuration.size());
    // Each descriptor starts with its own length, which is also the step to the next one. A length
    // below 2 is refused before the step is taken, as a zero would loop forever, and one that runs
    // past the end is refused too.
    for (std::size_t off = 0; off < Configuration.size(); off += Configuration[off])
        if (Configuration[off] < 2 || off + Configuration[off] > Configuration.size())
            return errorf ("invalid descriptor at offset {}", off);
    return {};
}

std::optional<Bytes> Descriptors::GetDescriptor (std::uint8_t descriptorType, std::uint8_t index) const
{
    switch (descriptorType)
    {
        case descDevice:
            if (index == 0)
                return Device;
            break;
        case descConfiguration:
        case descOtherSpeedConfiguration:
            if (index == 0)
                return Configuration;
            break;
        case descString:
            if (auto it = Strings.find (index); it != Strings.end())
                return it->second;
            break;
        case descDeviceQualifier:
            // A full-speed device has no qualifier, so the request falls through to nullopt, which
            // the control handler turns into a stall.
            if (index == 0 && Config.HighSpeed)
                return Qualifier;
            break;
        default: break;
    }
    return std::nullopt;
}

} // namespace lunthe::uac1
