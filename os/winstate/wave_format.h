#pragma once

// Wave formats as the raw bytes Windows keeps them in (WAVEFORMATEX, optionally extended to
// WAVEFORMATEXTENSIBLE), little-endian, so the code that decodes an endpoint's device format is
// the same on both platforms. No Windows header is needed: the layout is fixed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace winstate
{

constexpr std::uint16_t waveFormatPcm = 1;
constexpr std::uint16_t waveFormatIeeeFloat = 3;
constexpr std::uint16_t waveFormatExtensible = 0xFFFE;

constexpr std::size_t waveFormatExSize = 18;         // the fixed WAVEFORMATEX header
constexpr std::size_t waveFormatExtensibleSize = 40; // header + 22 bytes of extension
constexpr std::uint16_t extensibleExtraSize = 22;

using Guid = std::array<std::uint8_t, 16>; // in its in-memory (little-endian fields) order

extern const Guid subFormatPcm;       // KSDATAFORMAT_SUBTYPE_PCM
extern const Guid subFormatIeeeFloat; // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT

enum class SampleKind
{
    pcm,
    ieeeFloat,
    other,
};

struct WaveFormat
{
    std::uint16_t formatTag = 0;
    std::uint16_t channels = 0;
    std::uint32_t samplesPerSec = 0;
    std::uint32_t avgBytesPerSec = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint16_t extraSize = 0; // cbSize

    // Set only when the tag is extensible, cbSize claims the extension and all 40 bytes are
    // there: a short blob that merely claims the layout is read as the plain header.
    bool extensible = false;
    std::uint16_t validBitsPerSample = 0;
    std::uint32_t channelMask = 0;
    Guid subFormat {};

    // PCM or float by tag, or by sub-format for the extensible layout.
    SampleKind sampleKind() const;
};

// Reads the header (and the extension when it is wholly present); nothing below 18 bytes.
std::optional<WaveFormat> parseWaveFormat (std::span<const std::uint8_t> bytes);

// A 40-byte WAVEFORMATEXTENSIBLE; the block align packs samples tightly (24 bits in 3 bytes).
std::vector<std::uint8_t> makeExtensibleFormat (std::uint32_t rate, std::uint16_t channels, std::uint16_t bits,
                                                const Guid& subFormat, std::uint16_t validBits,
                                                std::uint32_t channelMask);

// An 18-byte WAVEFORMATEX with the given tag and cbSize 0.
std::vector<std::uint8_t> makePlainFormat (std::uint32_t rate, std::uint16_t channels, std::uint16_t bits,
                                           std::uint16_t tag);

// A format as people write it: "RATE/BITS[/CHANNELS[/KIND]]", KIND one of
//   pcm, float             the extensible layout (as Windows stores device formats)
//   wave-pcm, wave-float   the plain 18-byte header with tag 1 or 3
// Channels default to 2 and kind to pcm. Used by fixtures, the winstate tool and the lists of
// formats an endpoint accepts.
struct FormatSpec
{
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    std::uint16_t channels = 2;
    SampleKind kind = SampleKind::pcm;
    bool extensible = true;

    bool operator== (const FormatSpec&) const = default;
};

// False with a reason for anything but the grammar above with rate 1..4294967295, bits 8..64
// in whole bytes, channels 1..64.
bool parseFormatSpec (std::string_view text, FormatSpec& out, std::string& error);

// The canonical text, "48000/24/2/pcm".
std::string formatSpecText (const FormatSpec& spec);

// The bytes of the spec: front left and right as the mask for stereo, else no mask.
std::vector<std::uint8_t> formatBytes (const FormatSpec& spec);

// True when the decoded format asks for what the spec describes: rate, channels, container
// bits and sample kind equal, and an extensible format's valid bits equal to its container.
bool formatMatches (const FormatSpec& spec, const WaveFormat& format);

} // namespace winstate
