/*
 * Walks a device's raw descriptors and gathers the streaming alternates they describe.
 * describeDevice steps through the configuration by each descriptor's own length, filling one
 * pending alternate from the class and endpoint descriptors that follow its interface descriptor.
 * The next interface, or the end of the data, closes that alternate and stores it if it is
 * complete. pick then searches the stored list, while decodeStringDescriptor works separately on
 * string data.
 */
#include "usb_config.h"

#include "os/utf8.h"

#include <algorithm>

namespace standin::usbip
{
namespace
{

constexpr std::uint8_t typeInterface = 4, typeEndpoint = 5, typeClassInterface = 0x24, typeClassEndpoint = 0x25;
constexpr std::uint8_t audioClass = 1, streamingSubclass = 2, formatTypeSubtype = 2;

// Three bytes, lowest first: 80 BB 00 gives 0x00BB80, which is 48000.
std::uint32_t rate24 (const std::uint8_t* p) { return p[0] | (p[1] << 8) | (std::uint32_t { p[2] } << 16); }

} // namespace

std::optional<StreamingAlternate> DeviceDescription::pick (bool input, std::uint32_t rate) const
{
    std::optional<StreamingAlternate> best;
    for (const auto& a : alternates)
    {
        if (a.isInput() != input)
            continue;
        const bool hasRate = std::find (a.rates.begin(), a.rates.end(), rate) != a.rates.end();
        if (! hasRate)
            continue;
        // The strict comparison keeps the earlier alternate when two have the same number of bits.
        if (! best || a.bits > best->bits)
            best = a;
    }
    return best;
}

std::optional<DeviceDescription> describeDevice (std::span<const std::uint8_t> device,
                                                 std::span<const std::uint8_t> configuration, std::string& error)
{
    // The size test comes first so that the indexed reads after it stay inside the span.
    if (device.size() < 18 || device[0] < 18 || device[1] != 1)
    {
        error = "device descriptor malformed";
        return std::nullopt;
    }
    DeviceDescription d;
    d.vendor = static_cast<std::uint16_t> (device[8] | (device[9] << 8));
    d.product = static_cast<std::uint16_t> (device[10] | (device[11] << 8));
    d.productStringIndex = device[15];
    if (configuration.size() < 9 || configuration[1] != 2)
    {
        error = "configuration descriptor malformed";
        return std::nullopt;
    }
    d.configurationValue = configuration[5];

    StreamingAlternate current;
    bool inStreaming = false;
    // Stores the pending alternate if it has an endpoint and a channel count; an address of 0
    // means no endpoint was seen. Clearing the flag makes later class descriptors be ignored until
    // another streaming interface opens.
    auto finish = [&] {
        if (inStreaming && current.endpointAddress != 0 && current.channels > 0)
            d.alternates.push_back (current);
        inStreaming = false;
    };
    std::size_t pos = 0;
    while (pos < configuration.size())
    {
        const std::size_t len = configuration[pos];
        // A length below 2 has no type byte, and zero would leave pos where it is. Past this
        // check, len bytes at p are readable, so the branches below need only compare len with the
        // offsets they use.
        if (len < 2 || pos + len > configuration.size())
        {
            error = "configuration descriptors do not frame at byte " + std::to_string (pos);
            return std::nullopt;
        }
        const auto* p = configuration.data() + pos;
        const auto type = p[1];
        if (type == typeInterface && len >= 9)
        {
            finish();
            current = StreamingAlternate {};
            current.interfaceNumber = p[2];
            current.alternate = p[3];
            // An alternate with no endpoints, usually the idle setting 0, cannot carry audio and
            // is passed over.
            inStreaming = p[5] == audioClass && p[6] == streamingSubclass && p[4] > 0;
        }
        else if (inStreaming && type == typeClassInterface && len >= 8 && p[2] == formatTypeSubtype)
        {
            current.channels = p[4];
            current.subframeBytes = p[5];
            current.bits = p[6];
            const int count = p[7];
            // A count of zero marks a continuous range: the lower end is at offset 8 and the upper
            // at 11, which takes 14 bytes.
            if (count == 0 && len >= 14)
            {
                current.rates.push_back (rate24 (p + 8));
                current.rates.push_back (rate24 (p + 11));
            }
            // The descriptor's length limits the loop as well as the count: with 14 bytes, two
            // rates are read even if the count claims more.
            for (int i = 0; i < count && 8 + 3 * (i + 1) <= static_cast<int> (len); ++i)
                current.rates.push_back (rate24 (p + 8 + 3 * i));
        }
        else if (inStreaming && type == typeEndpoint && len >= 7)
        {
            current.endpointAddress = p[2];
            // The low 11 bits hold the packet size in bytes: 20 01 reads as 0x0120, or 288.
            current.maxPacketSize = static_cast<std::uint16_t> ((p[4] | (p[5] << 8)) & 0x7FF);
            current.interval = p[6];
        }
        else if (inStreaming && type == typeClassEndpoint && len >= 7)
            current.sampleRateControl = (p[3] & 0x01) != 0;
        pos += len;
    }
    // The last alternate has no interface descriptor after it to close it.
    finish();
    return d;
}

std::string decodeStringDescriptor (std::span<const std::uint8_t> raw)
{
    std::string out;
    if (raw.size() < 2 || raw[1] != 3)
        return out;
    // Stops at the declared length or the real one, whichever is shorter; an odd byte left at the
    // end is ignored by the loop.
    const std::size_t end = std::min<std::size_t> (raw[0], raw.size());
    for (std::size_t i = 2; i + 1 < end; i += 2)
    {
        std::uint32_t c = raw[i] | (raw[i + 1] << 8);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < end)
        {
            const std::uint32_t low = raw[i + 2] | (raw[i + 3] << 8);
            if (low >= 0xDC00 && low < 0xE000)
            {
                // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 +
                // 0x200 = 0x1F600. The extra step below skips the low half.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        // A surrogate still here had no partner, and UTF-8 cannot encode it, so the replacement
        // character goes out instead.
        if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        os::appendUtf8 (out, c);
    }
    return out;
}

} // namespace standin::usbip
