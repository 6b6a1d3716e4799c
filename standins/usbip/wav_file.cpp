/*
 * Converts between WAV bytes and interleaved float samples. readWavFile loads a file of bounded
 * size and hands it to parseWav, which first walks the chunks to find the format and the data,
 * then validates the format, and converts samples last. writeWavFile builds a whole float file in
 * memory, writes it to a temporary name and renames it into place. Failures are reported through
 * the error text and an empty or false result.
 */
#include "wav_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace standin::usbip
{
namespace
{

// The top byte is widened to unsigned before the shift, so a value of 0x80 or more does not shift
// into an int's sign bit.
std::uint32_t le32 (const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t { p[3] } << 24); }
std::uint16_t le16 (const std::uint8_t* p) { return static_cast<std::uint16_t> (p[0] | (p[1] << 8)); }

void put32 (std::vector<std::uint8_t>& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back (static_cast<std::uint8_t> (v >> (8 * i)));
}

void put16 (std::vector<std::uint8_t>& b, std::uint16_t v)
{
    b.push_back (static_cast<std::uint8_t> (v));
    b.push_back (static_cast<std::uint8_t> (v >> 8));
}

constexpr std::size_t maxWavBytes = 1u << 30;

} // namespace

std::optional<WavData> parseWav (std::span<const std::uint8_t> b, std::string& error)
{
    // The length is tested first because the two comparisons read up to byte 11. The RIFF size in
    // bytes 4 to 7 is not used; the span's length is the bound.
    if (b.size() < 12 || std::memcmp (b.data(), "RIFF", 4) != 0 || std::memcmp (b.data() + 8, "WAVE", 4) != 0)
    {
        error = "not a RIFF/WAVE file";
        return std::nullopt;
    }
    std::uint16_t tag = 0, channels = 0, bits = 0, blockAlign = 0;
    std::uint32_t rate = 0;
    bool haveFormat = false;
    std::span<const std::uint8_t> data;
    bool haveData = false;
    std::size_t pos = 12;
    // Room for the 8-byte chunk header is required here, so the subtraction that gives available
    // cannot wrap.
    while (pos + 8 <= b.size())
    {
        const auto* chunk = b.data() + pos;
        const std::size_t size = le32 (chunk + 4);
        const std::size_t body = pos + 8;
        const std::size_t available = b.size() - body;
        const std::size_t usable = size < available ? size : available; // a cut data chunk keeps what is there
        if (std::memcmp (chunk, "fmt ", 4) == 0)
        {
            // The fields read below end 16 bytes into the body, which is chunk + 24 counting the
            // header.
            if (usable < 16)
            {
                error = "format chunk too short";
                return std::nullopt;
            }
            tag = le16 (chunk + 8);
            channels = le16 (chunk + 10);
            rate = le32 (chunk + 12);
            blockAlign = le16 (chunk + 20);
            bits = le16 (chunk + 22);
            // Tag 0xFFFE is the extensible format, whose real tag sits 24 bytes into the body. The
            // 16-byte sub-format there ends at 40, hence the length needed.
            if (tag == 0xFFFE && usable >= 40)
                tag = le16 (chunk + 8 + 24); // the sub-format's first two bytes are the tag
            haveFormat = true;
        }
        else if (std::memcmp (chunk, "data", 4) == 0 && ! haveData)
        {
            // A view into the input, not a copy. Conversion waits until the walk is over, so the
            // data chunk may come before the format chunk.
            data = b.subspan (body, usable);
            haveData = true;
        }
        // The chunk claims more than is left, so there is no position from which to read a next
        // one.
        if (size > available)
            break;
        // Chunk bodies are padded to an even length: a size of 5 advances by 6.
        pos = body + size + (size & 1);
    }
    if (! haveFormat || ! haveData)
    {
        error = haveFormat ? "no data chunk" : "no format chunk";
        return std::nullopt;
    }
    const bool pcm = tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool flt = tag == 3 && bits == 32;
    // The block size must match the channels and bits exactly, for example 6 for stereo 24-bit.
    // With channels and bits non-zero, this also keeps the division below from dividing by zero.
    if ((! pcm && ! flt) || channels == 0 || channels > 64 || rate == 0 || rate > 1000000
        || blockAlign != channels * (bits / 8))
    {
        error = "unsupported format: tag " + std::to_string (tag) + ", " + std::to_string (bits) + " bits, "
                + std::to_string (channels) + " channels";
        return std::nullopt;
    }
    WavData out;
    out.rate = rate;
    out.channels = channels;
    const std::size_t sampleBytes = bits / 8u;
    // Dividing first drops an incomplete last frame: 10 bytes of 16-bit stereo hold two whole
    // frames, so four samples.
    const std::size_t count = data.size() / blockAlign * channels;
    out.samples.resize (count);
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto* p = data.data() + i * sampleBytes;
        // Integers are divided by the size of their most negative value, so 16-bit -32768 becomes
        // -1.0 and 32767 falls just short of 1. Eight-bit samples are unsigned with silence at
        // 128. The 24-bit bytes are moved to the top of a 32-bit word, which puts their sign bit
        // in place and lets them share the 32-bit divisor.
        float v = 0;
        if (flt)
        {
            std::uint32_t u = le32 (p);
            // Copies the bit pattern; a cast would convert the integer's value instead.
            std::memcpy (&v, &u, 4);
        }
        else if (bits == 8)
            v = (static_cast<int> (p[0]) - 128) / 128.0f;
        else if (bits == 16)
            v = static_cast<std::int16_t> (le16 (p)) / 32768.0f;
        else if (bits == 24)
            v = static_cast<float> (static_cast<std::int32_t> ((p[0] << 8) | (p[1] << 16) | (std::uint32_t { p[2] } << 24)) / 2147483648.0);
        else
            v = static_cast<float> (static_cast<std::int32_t> (le32 (p)) / 2147483648.0);
        out.samples[i] = v;
    }
    return out;
}

std::optional<WavData> readWavFile (const std::string& path, std::string& error)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
    {
        error = "cannot open " + path;
        return std::nullopt;
    }
    in.seekg (0, std::ios::end);
    const auto size = static_cast<std::size_t> (in.tellg());
    // The size is checked before the buffer is allocated.
    if (size > maxWavBytes)
    {
        error = path + ": larger than 1 GiB";
        return std::nullopt;
    }
    in.seekg (0);
    std::vector<std::uint8_t> bytes (size);
    in.read (reinterpret_cast<char*> (bytes.data()), static_cast<std::streamsize> (size));
    auto data = parseWav (bytes, error);
    if (! data)
        error = path + ": " + error;
    return data;
}

bool writeWavFile (const std::string& path, const WavData& data, std::string& error)
{
    std::vector<std::uint8_t> b;
    const auto bytes = static_cast<std::uint32_t> (data.samples.size() * 4);
    b.insert (b.end(), { 'R', 'I', 'F', 'F' });
    // Counts what follows this field: 4 bytes for WAVE, 24 for the format chunk and 8 for the data
    // header make 36, plus the samples.
    put32 (b, 36 + bytes);
    b.insert (b.end(), { 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ' });
    put32 (b, 16);
    // Tag 3 is IEEE float, which parseWav accepts at 32 bits.
    put16 (b, 3);
    put16 (b, static_cast<std::uint16_t> (data.channels));
    put32 (b, data.rate);
    // Bytes per second: 48000 Hz stereo gives 48000 * 2 * 4 = 384000. The next field is the bytes
    // in one frame.
    put32 (b, data.rate * static_cast<std::uint32_t> (data.channels) * 4);
    put16 (b, static_cast<std::uint16_t> (data.channels * 4));
    put16 (b, 32);
    b.insert (b.end(), { 'd', 'a', 't', 'a' });
    put32 (b, bytes);
    const auto at = b.size();
    b.resize (at + bytes);
    std::memcpy (b.data() + at, data.samples.data(), bytes);
    // Writing under another name means a failed write does not damage a file already at path.
    const auto tmp = path + ".tmp";
    {
        std::ofstream out (tmp, std::ios::binary | std::ios::trunc);
        out.write (reinterpret_cast<const char*> (b.data()), static_cast<std::streamsize> (b.size()));
        // Flushing brings out errors still hidden in the stream's buffer. The enclosing block then
        // closes the file before it is renamed.
        if (! out.flush())
        {
            error = "cannot write " + tmp;
            return false;
        }
    }
    if (std::rename (tmp.c_str(), path.c_str()) != 0)
    {
        error = "cannot replace " + path;
        return false;
    }
    return true;
}

} // namespace standin::usbip
