/*
 * Tests the WAV reader against files from an independent encoder, against the project's own
 * writer, and against malformed bytes. Tests that need a real file put it in the temporary
 * directory under a name with the process ID, so parallel runs do not collide. The malformed cases
 * go straight to parseWav, which works on memory and needs no file.
 */
#include "wav_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace standin::usbip
{
namespace
{

// The null test comes first because building a std::string from a null pointer is undefined.
bool inCi() { return std::getenv ("CI") != nullptr && std::string (std::getenv ("CI")) == "true"; }

TEST (WavFile, ReadsWhatSoxWrites)
{
    // The shell's command -v exits with zero when the tool is found, so a non-zero result means it
    // is absent.
    if (std::system ("command -v sox >/dev/null 2>&1") != 0)
    {
        // A skip could go unnoticed in CI, so there a missing tool counts as a failure.
        if (inCi())
            FAIL() << "sox is missing";
        GTEST_SKIP() << "sox is not installed";
    }
    const auto dir = std::filesystem::temp_directory_path() / ("wavtest-" + std::to_string (::getpid()));
    std::filesystem::create_directories (dir);
    for (const char* encoding : { "-b 16 -e signed-integer", "-b 24 -e signed-integer", "-b 32 -e floating-point" })
    {
        const auto path = (dir / "tone.wav").string();
        const auto cmd = std::string ("sox -n -r 44100 -c 2 ") + encoding + " " + path + " synth 0.5 sine 1000 sine 2000 gain -6";
        ASSERT_EQ (std::system (cmd.c_str()), 0) << cmd;
        std::string error;
        const auto wav = readWavFile (path, error);
        ASSERT_TRUE (wav) << error;
        EXPECT_EQ (wav->rate, 44100u);
        EXPECT_EQ (wav->channels, 2);
        // Half a second at 44100 Hz is 22050 frames, whatever the channel count.
        EXPECT_EQ (wav->frames(), 22050u);
        double peak = 0;
        for (float v : wav->samples)
            peak = std::max (peak, std::abs (static_cast<double> (v)));
        // A full-scale sine lowered by 6 dB peaks near 0.501. The same level is expected from the
        // three encodings, which checks the scaling of each conversion.
        EXPECT_NEAR (20 * std::log10 (peak), -6.0, 0.05) << encoding;
    }
    std::filesystem::remove_all (dir);
}

TEST (WavFile, WrittenFloatFileReadsBack)
{
    WavData d;
    d.rate = 48000;
    d.channels = 2;
    // The file stores the floats' own 32 bits, so the comparison below can be exact, with no
    // tolerance.
    d.samples = { 0.25f, -0.5f, 1.0f, -1.0f };
    const auto path = (std::filesystem::temp_directory_path() / ("wavrt-" + std::to_string (::getpid()) + ".wav")).string();
    std::string error;
    ASSERT_TRUE (writeWavFile (path, d, error)) << error;
    const auto back = readWavFile (path, error);
    ASSERT_TRUE (back) << error;
    EXPECT_EQ (back->samples, d.samples);
    std::filesystem::remove (path);
}

TEST (WavFile, RejectsWhatItCannotPlay)
{
    std::string error;
    // Long enough to pass the length check, so the refusal comes from the missing RIFF mark.
    const std::vector<std::uint8_t> notRiff (64, 'x');
    EXPECT_FALSE (parseWav (notRiff, error));
    // A format chunk that claims 7 channels of 16 bits but a block of 4 bytes.
    std::vector<std::uint8_t> bad = { 'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                      1, 0, 7, 0, 0x44, 0xAC, 0, 0, 0, 0, 0, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0 };
    // Both chunks are present, so parsing gets as far as the format check: 7 channels of 2 bytes
    // need a block of 14, not 4.
    EXPECT_FALSE (parseWav (bad, error));
    EXPECT_NE (error.find ("unsupported"), std::string::npos) << error;
}

// Damaged files: every chunk size and field lie is bounded by the real length.
TEST (WavFile, RandomlyDamagedFilesNeverReadOutsideTheirBytes)
{
    WavData d;
    d.rate = 8000;
    d.channels = 1;
    d.samples.assign (64, 0.1f);
    const auto path = (std::filesystem::temp_directory_path() / ("wavfz-" + std::to_string (::getpid()) + ".wav")).string();
    std::string error;
    ASSERT_TRUE (writeWavFile (path, d, error));
    std::ifstream in (path, std::ios::binary);
    const std::vector<std::uint8_t> good ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    std::filesystem::remove (path);
    // A fixed seed makes each run produce the same damage, so a failure can be repeated.
    std::mt19937 rng (7);
    for (int round = 0; round < 20000; ++round)
    {
        auto b = good;
        // Between one and six bytes are overwritten, then the copy is cut to a random length from
        // zero up to its full size. That covers false fields, truncated chunks and empty input.
        const int edits = 1 + static_cast<int> (rng() % 6);
        for (int e = 0; e < edits; ++e)
            b[rng() % b.size()] = static_cast<std::uint8_t> (rng());
        b.resize (rng() % (b.size() + 1));
        const auto parsed = parseWav (b, error);
        if (parsed)
        {
            // A sample takes at least one byte, so a larger count would mean the parser trusted a
            // declared size over the real one.
            EXPECT_LE (parsed->samples.size(), b.size());
        }
    }
}

} // namespace
} // namespace standin::usbip
