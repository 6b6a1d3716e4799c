/*
 * Converts a wave format between its short text form, a FormatSpec, the raw little-endian bytes
 * and a decoded WaveFormat. Text is parsed into a FormatSpec, formatBytes picks one of two
 * builders to turn that into bytes, and parseWaveFormat decodes bytes so that formatMatches can
 * compare them with a spec. Both builders write through putHeader, so its field order has to agree
 * with the offsets parseWaveFormat reads. Nothing is kept between calls.
 */
#include "wave_format.h"

#include <charconv>

namespace winstate
{

// {00000001-0000-0010-8000-00AA00389B71} and {00000003-...}: Data1..Data3 little-endian.
const Guid subFormatPcm { 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 };
const Guid subFormatIeeeFloat { 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 };

namespace
{
    // Does no bounds check: the caller must know that at + 1 lies inside b. The bytes 80 BB give
    // 0xBB80, which is 48000.
    std::uint16_t u16 (std::span<const std::uint8_t> b, std::size_t at)
    {
        return static_cast<std::uint16_t> (b[at] | (b[at + 1] << 8));
    }

    std::uint32_t u32 (std::span<const std::uint8_t> b, std::size_t at)
    {
        // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more never
        // lands in the sign bit of an int.
        return static_cast<std::uint32_t> (b[at]) | (static_cast<std::uint32_t> (b[at + 1]) << 8)
             | (static_cast<std::uint32_t> (b[at + 2]) << 16) | (static_cast<std::uint32_t> (b[at + 3]) << 24);
    }

    void put16 (std::vector<std::uint8_t>& out, std::uint16_t v)
    {
        out.push_back (static_cast<std::uint8_t> (v));
        out.push_back (static_cast<std::uint8_t> (v >> 8));
    }

    void put32 (std::vector<std::uint8_t>& out, std::uint32_t v)
    {
        // Low byte first: 48000 goes out as 80 BB 00 00.
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back (static_cast<std::uint8_t> (v >> shift));
    }

    void putHeader (std::vector<std::uint8_t>& out, std::uint16_t tag, std::uint32_t rate, std::uint16_t channels,
                    std::uint16_t bits, std::uint16_t extra)
    {
        // Bytes for one sample on all channels: 2 channels of 24 bits give 2 * 3 = 6, and at 48000
        // Hz the byte rate below becomes 288000.
        const auto align = static_cast<std::uint16_t> (channels * (bits / 8));
        put16 (out, tag);
        put16 (out, channels);
        put32 (out, rate);
        put32 (out, static_cast<std::uint32_t> (static_cast<std::uint64_t> (rate) * align));
        put16 (out, align);
        put16 (out, bits);
        put16 (out, extra);
    }

    // Succeeds only when the whole text is a number that fits T. "48000x" stops before the end,
    // "70000" is out of range for 16 bits, and a leading space or plus sign is not accepted.
    template <typename T>
    bool number (std::string_view text, T& out)
    {
        const auto* end = text.data() + text.size();
        auto [p, ec] = std::from_chars (text.data(), end, out);
        return ec == std::errc() && p == end && ! text.empty();
    }
} // namespace

SampleKind WaveFormat::sampleKind() const
{
    // The flag decides here, not the tag: a blob tagged extensible but too short has the flag
    // unset, falls through to the tag test and comes out as other.
    if (extensible)
        return subFormat == subFormatPcm ? SampleKind::pcm
             : subFormat == subFormatIeeeFloat ? SampleKind::ieeeFloat
                                               : SampleKind::other;
    return formatTag == waveFormatPcm ? SampleKind::pcm
         : formatTag == waveFormatIeeeFloat ? SampleKind::ieeeFloat
                                            : SampleKind::other;
}

std::optional<WaveFormat> parseWaveFormat (std::span<const std::uint8_t> b)
{
    // This one check covers the fixed reads below, the last of which ends at byte 17.
    if (b.size() < waveFormatExSize)
        return std::nullopt;
    WaveFormat f;
    f.formatTag = u16 (b, 0);
    f.channels = u16 (b, 2);
    f.samplesPerSec = u32 (b, 4);
    f.avgBytesPerSec = u32 (b, 8);
    f.blockAlign = u16 (b, 12);
    f.bitsPerSample = u16 (b, 14);
    f.extraSize = u16 (b, 16);
    if (f.formatTag == waveFormatExtensible && f.extraSize >= extensibleExtraSize && b.size() >= waveFormatExtensibleSize)
    {
        f.extensible = true;
        f.validBitsPerSample = u16 (b, 18);
        f.channelMask = u32 (b, 20);
        // The last index read is 24 + 15 = 39, the final byte of the 40 checked above.
        for (std::size_t i = 0; i < f.subFormat.size(); ++i)
            f.subFormat[i] = b[24 + i];
    }
    return f;
}

std::vector<std::uint8_t> makeExtensibleFormat (std::uint32_t rate, std::uint16_t channels, std::uint16_t bits,
                                                const Guid& subFormat, std::uint16_t validBits,
                                                std::uint32_t channelMask)
{
    std::vector<std::uint8_t> out;
    out.reserve (waveFormatExtensibleSize);
    // The 18 header bytes are followed by 2 of valid bits, 4 of mask and 16 of sub-format, which
    // makes 40.
    putHeader (out, waveFormatExtensible, rate, channels, bits, extensibleExtraSize);
    put16 (out, validBits);
    put32 (out, channelMask);
    out.insert (out.end(), subFormat.begin(), subFormat.end());
    return out;
}

std::vector<std::uint8_t> makePlainFormat (std::uint32_t rate, std::uint16_t channels, std::uint16_t bits,
                                           std::uint16_t tag)
{
    std::vector<std::uint8_t> out;
    out.reserve (waveFormatExSize);
    putHeader (out, tag, rate, channels, bits, 0);
    return out;
}

bool parseFormatSpec (std::string_view text, FormatSpec& out, std::string& error)
{
    std::vector<std::string_view> parts;
    // Empty pieces are kept, so "48000//2" yields three parts and fails on its bits instead of
    // shifting the channels into their place.
    for (std::size_t start = 0;;)
    {
        const auto slash = text.find ('/', start);
        parts.push_back (text.substr (start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    const auto bad = [&] (const std::string& why) {
        error = "bad format \"" + std::string (text) + "\": " + why;
        return false;
    };
    if (parts.size() < 2 || parts.size() > 4)
        return bad ("expected RATE/BITS[/CHANNELS[/pcm|float|wave-pcm|wave-float]]");
    // Filled in locally and copied out only at the end, so a failed parse leaves the caller's spec
    // as it was.
    FormatSpec spec;
    if (! number (parts[0], spec.rate) || spec.rate == 0)
        return bad ("rate must be a positive whole number");
    if (! number (parts[1], spec.bits) || spec.bits < 8 || spec.bits > 64 || spec.bits % 8 != 0)
        return bad ("bits must be 8, 16, 24, ... 64");
    // A missing channel part keeps the default 2, while an empty one, as in "48000/24/", is
    // rejected by number.
    if (parts.size() > 2 && (! number (parts[2], spec.channels) || spec.channels < 1 || spec.channels > 64))
        return bad ("channels must be 1..64");
    if (parts.size() > 3)
    {
        const auto kind = parts[3];
        if (kind == "pcm" || kind == "wave-pcm")
            spec.kind = SampleKind::pcm;
        else if (kind == "float" || kind == "wave-float")
            spec.kind = SampleKind::ieeeFloat;
        else
            return bad ("kind must be pcm, float, wave-pcm or wave-float");
        // The prefix chooses the layout alone; the sample kind was settled above.
        spec.extensible = ! kind.starts_with ("wave-");
    }
    out = spec;
    return true;
}

std::string formatSpecText (const FormatSpec& spec)
{
    // Defaults are written out, so "48000/24" parsed and printed again reads "48000/24/2/pcm".
    const char* kind = spec.kind == SampleKind::ieeeFloat ? "float" : "pcm";
    return std::to_string (spec.rate) + "/" + std::to_string (spec.bits) + "/" + std::to_string (spec.channels) + "/"
         + (spec.extensible ? "" : "wave-") + kind;
}

std::vector<std::uint8_t> formatBytes (const FormatSpec& spec)
{
    const bool isFloat = spec.kind == SampleKind::ieeeFloat;
    if (! spec.extensible)
        return makePlainFormat (spec.rate, spec.channels, spec.bits, isFloat ? waveFormatIeeeFloat : waveFormatPcm);
    // Valid bits are set equal to the container bits, as formatMatches demands of an extensible
    // format.
    return makeExtensibleFormat (spec.rate, spec.channels, spec.bits, isFloat ? subFormatIeeeFloat : subFormatPcm,
                                 spec.bits, spec.channels == 2 ? 3u : 0u);
}

bool formatMatches (const FormatSpec& spec, const WaveFormat& format)
{
    // 24 valid bits in a 32-bit container match neither a 24-bit nor a 32-bit spec.
    if (format.extensible && format.validBitsPerSample != format.bitsPerSample)
        return false;
    // Layout and channel mask are not compared, so a wave-pcm spec also matches an extensible PCM
    // format with the same numbers.
    return format.samplesPerSec == spec.rate && format.channels == spec.channels && format.bitsPerSample == spec.bits
        && format.sampleKind() == spec.kind;
}

} // namespace winstate
