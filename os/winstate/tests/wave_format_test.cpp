/*
 * Checks how wave formats are built, parsed, written as short specs and compared. Built bytes are
 * held against a layout packed independently by a Python script, both sides as hex text. The
 * parser is given every prefix of a 40-byte extensible format as well as one with a wrong extra
 * size. The spec and matching tests then cover accepted and refused texts, and formats that agree
 * or differ in a single property.
 */
#include "os/winstate/wave_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{

using namespace winstate;

// Two lowercase digits per byte, the same form as Python's bytes.hex(), so the two strings can be
// compared directly.
std::string hexOf (const std::vector<std::uint8_t>& bytes)
{
    std::string out;
    // Room for two digits and the terminating null that snprintf writes.
    char two[3];
    for (const auto b : bytes)
    {
        std::snprintf (two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// Bytes made by Python's struct module from the WAVEFORMATEX(TENSIBLE) layout, not by our builder.
std::string pythonFormat (const char* fields)
{
    // The fields text becomes the right side of a Python tuple assignment. Its kind is in single
    // quotes because the whole script stands in double quotes for the shell. For 192000,6,24 the
    // script gets align 18 and 3456000 bytes per second. The channel mask is 3 for stereo and 0
    // for other counts.
    const std::string command = std::string ("/usr/bin/python3 -c \"import struct,sys\n"
                                             "r,c,b,kind=") + fields + "\n"
                                "align=c*b//8\n"
                                "ext=kind in ('pcm','float')\n"
                                "tag=0xFFFE if ext else (1 if kind=='wave-pcm' else 3)\n"
                                "h=struct.pack('<HHIIHHH',tag,c,r,r*align,align,b,22 if ext else 0)\n"
                                "g=bytes.fromhex('0%d00000000001000800000aa00389b71' % (1 if kind=='pcm' else 3))\n"
                                "h+= struct.pack('<HI',b,3 if c==2 else 0)+g if ext else b''\n"
                                "sys.stdout.write(h.hex())\"";
    std::string out;
    // If the shell or Python cannot run, the result stays empty, and the caller checks for that
    // before comparing.
    if (FILE* p = ::popen (command.c_str(), "r"))
    {
        char buffer[256];
        while (std::fgets (buffer, sizeof buffer, p))
            out += buffer;
        ::pclose (p);
    }
    return out;
}

TEST (WaveFormat, BuiltBytesEqualTheLayoutPackedByPython)
{
    // Both columns describe one format, but spec orders it rate, bits, channels and python orders
    // it rate, channels, bits. The first case also covers the defaults, two channels and pcm.
    const struct
    {
        const char* spec;
        const char* python;
    } cases[] = {
        { "48000/24", "48000,2,24,'pcm'" },
        { "44100/16/2/pcm", "44100,2,16,'pcm'" },
        { "96000/32/2/float", "96000,2,32,'float'" },
        { "192000/24/6/pcm", "192000,6,24,'pcm'" },
        { "44100/16/1/wave-pcm", "44100,1,16,'wave-pcm'" },
        { "48000/32/2/wave-float", "48000,2,32,'wave-float'" },
    };
    for (const auto& c : cases)
    {
        FormatSpec spec;
        std::string error;
        ASSERT_TRUE (parseFormatSpec (c.spec, spec, error)) << error;
        const auto expected = pythonFormat (c.python);
        ASSERT_FALSE (expected.empty()) << "python3 did not run";
        EXPECT_EQ (hexOf (formatBytes (spec)), expected) << c.spec;
    }
}

TEST (WaveFormat, ParsesTheExtensionOnlyWhenAllFortyBytesAreThere)
{
    const auto full = makeExtensibleFormat (48000, 2, 24, subFormatPcm, 24, 3);
    ASSERT_EQ (full.size(), 40u);
    // Sizes 0 to 17 are too short for the basic header and give no result. From 18 to 39 the basic
    // fields are read, but the sample kind is still unknown because it lies in the extension. Only
    // at 40 is the format extensible and pcm.
    for (std::size_t size = 0; size <= full.size(); ++size)
    {
        const auto f = parseWaveFormat (std::span (full.data(), size));
        if (size < 18)
        {
            EXPECT_FALSE (f.has_value()) << size;
            continue;
        }
        ASSERT_TRUE (f.has_value()) << size;
        EXPECT_EQ (f->formatTag, 0xFFFE);
        EXPECT_EQ (f->extraSize, 22);
        EXPECT_EQ (f->extensible, size == 40) << size;
        EXPECT_EQ (f->sampleKind(), size == 40 ? SampleKind::pcm : SampleKind::other) << size;
    }
    const auto f = parseWaveFormat (full);
    EXPECT_EQ (f->samplesPerSec, 48000u);
    // 2 channels of 24 bits make 6 bytes per frame, and 6 * 48000 is 288000 bytes per second.
    EXPECT_EQ (f->blockAlign, 6);
    EXPECT_EQ (f->avgBytesPerSec, 288000u);
    EXPECT_EQ (f->validBitsPerSample, 24);
    EXPECT_EQ (f->channelMask, 3u);
}

TEST (WaveFormat, ExtensibleWithShortExtraSizeIsReadAsItsTag)
{
    auto bytes = makeExtensibleFormat (44100, 2, 16, subFormatPcm, 16, 3);
    // Byte 16 is the low byte of the little-endian size field. All 40 bytes are still present, so
    // this shows that the declared size counts as well as the real length.
    bytes[16] = 21; // cbSize below 22
    const auto f = parseWaveFormat (bytes);
    ASSERT_TRUE (f.has_value());
    EXPECT_FALSE (f->extensible);
}

TEST (WaveFormat, FormatSpecGrammar)
{
    // The canonical column is what formatSpecText must give back, with omitted channels and kind
    // filled in. Refused cases cover missing parts, a zero rate, bit depths of 20 and 72, channel
    // counts of 0 and 65, trailing parts, signs, spaces and a rate beyond 32 bits.
    const struct
    {
        const char* text;
        bool ok;
        const char* canonical;
    } cases[] = {
        { "48000/24", true, "48000/24/2/pcm" },
        { "44100/16/1", true, "44100/16/1/pcm" },
        { "96000/32/2/float", true, "96000/32/2/float" },
        { "8000/8/1/wave-pcm", true, "8000/8/1/wave-pcm" },
        { "48000/32/8/wave-float", true, "48000/32/8/wave-float" },
        { "48000", false, "" },
        { "48000/", false, "" },
        { "/24", false, "" },
        { "0/24", false, "" },
        { "48000/20", false, "" },
        { "48000/72", false, "" },
        { "48000/24/0", false, "" },
        { "48000/24/65", false, "" },
        { "48000/24/2/adpcm", false, "" },
        { "48000/24/2/pcm/x", false, "" },
        { "-48000/24", false, "" },
        { "48000 /24", false, "" },
        { "99999999999/24", false, "" },
    };
    for (const auto& c : cases)
    {
        FormatSpec spec;
        std::string error;
        EXPECT_EQ (parseFormatSpec (c.text, spec, error), c.ok) << c.text;
        // A refused spec must be quoted in full in the error, so that a user can tell which one
        // was wrong.
        if (c.ok)
            EXPECT_EQ (formatSpecText (spec), c.canonical);
        else
            EXPECT_NE (error.find (c.text), std::string::npos) << error;
    }
}

TEST (WaveFormat, MatchesBySampleKindRateChannelsAndBitsWhateverTheLayout)
{
    FormatSpec s24;
    std::string error;
    ASSERT_TRUE (parseFormatSpec ("48000/24/2/pcm", s24, error));
    // The first two checks are the same sound format in the extensible and the plain layout, and
    // both must match. Each one after them changes one property: valid bits, sample kind, rate,
    // then channel count.
    EXPECT_TRUE (formatMatches (s24, *parseWaveFormat (makeExtensibleFormat (48000, 2, 24, subFormatPcm, 24, 3))));
    EXPECT_TRUE (formatMatches (s24, *parseWaveFormat (makePlainFormat (48000, 2, 24, waveFormatPcm))));
    EXPECT_FALSE (formatMatches (s24, *parseWaveFormat (makeExtensibleFormat (48000, 2, 24, subFormatPcm, 20, 3)))); // 20 valid bits
    EXPECT_FALSE (formatMatches (s24, *parseWaveFormat (makeExtensibleFormat (48000, 2, 24, subFormatIeeeFloat, 24, 3))));
    EXPECT_FALSE (formatMatches (s24, *parseWaveFormat (makeExtensibleFormat (44100, 2, 24, subFormatPcm, 24, 3))));
    EXPECT_FALSE (formatMatches (s24, *parseWaveFormat (makeExtensibleFormat (48000, 1, 24, subFormatPcm, 24, 4))));
}

} // namespace
