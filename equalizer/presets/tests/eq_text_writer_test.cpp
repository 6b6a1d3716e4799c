// The EQ text writer, the round trip through the reader and the processor, and the atomic
// text-file writer under real write failures.

#include "PresetsTestHelpers.h"
#include "presets/AtomicTextFile.h"
#include "presets/EqTextReader.h"
#include "presets/EqTextWriter.h"
#include "presets/PresetApply.h"
#include "processor/PluginProcessor.h"

#include <clocale>
#include <csignal>
#include <sys/resource.h>

using namespace dravik;
using dravik::test::expectBand;
using dravik::test::makeBand;
using dravik::test::u;

namespace
{

// CR and LF each split on their own, so every CR LF leaves an empty piece that is removed. Line
// endings therefore can't be checked through this helper and need the raw text.
juce::StringArray linesOf (const juce::String& text)
{
    juce::StringArray lines;
    lines.addTokens (text, "\r\n", {});
    lines.removeEmptyStrings (false);
    return lines;
}

// Leaves the ten default bands untouched and sets just the two volumes.
EqPreset allActive (float channelVolumeDb, float volumeDb)
{
    EqPreset preset;
    preset.channelVolumeDb = channelVolumeDb;
    preset.volumeDb = volumeDb;
    return preset;
}

TEST (EqTextWriter, PreampLineThenTenFilterLinesWithCrLf)
{
    const auto text = writeEqText (allActive (-3.0f, 0.0f), true);
    const auto lines = linesOf (text);

    ASSERT_EQ (lines.size(), 11);
    EXPECT_EQ (lines[0], "Preamp: -3.00 dB");
    EXPECT_EQ (lines[1], "Filter 1: ON LS Fc 31.50 Hz Gain 0.00 dB Q 0.7074");
    EXPECT_EQ (lines[10], "Filter 10: ON HS Fc 16000.00 Hz Gain 0.00 dB Q 0.7074");
    EXPECT_TRUE (text.endsWith ("Q 0.7074\r\n"));
    EXPECT_EQ (text.removeCharacters ("\r").length() + 11, text.length()); // every line ends with CR LF
}

TEST (EqTextWriter, PreampCarriesBothVolumesAndCommentsKeepThemApart)
{
    // The preamp is the sum, 1 + (-2) = -1 dB, so a program that ignores comments still plays at
    // the right level. The comments carry the two parts for the reader here.
    const auto withMaster = linesOf (writeEqText (allActive (1.0f, -2.0f), true));
    EXPECT_EQ (withMaster[0], "Preamp: -1.00 dB");
    EXPECT_EQ (withMaster[1], "# MasterVolume=-2.00");
    EXPECT_EQ (withMaster[2], "# ChannelVolume=1.00");

    // Without the master volume both comments go, but the preamp still holds the sum.
    const auto without = linesOf (writeEqText (allActive (1.0f, -2.0f), false));
    EXPECT_EQ (without[0], "Preamp: -1.00 dB");
    EXPECT_TRUE (without[1].startsWith ("Filter 1:"));
}

TEST (EqTextWriter, PassFiltersHaveNoGainAndQKeepsTheDecimalsItNeeds)
{
    EqPreset preset;
    // The 5 dB gain is set on purpose: it must not show up in the line of a low pass.
    preset.bands[3] = makeBand (FilterType::lowPass, 8000.0f, 5.0f, 0.7074f);
    EXPECT_EQ (linesOf (writeEqText (preset, false))[4], "Filter 4: ON LP Fc 8000.00 Hz Q 0.7074");

    // Q gets three decimals, and a fourth when three would lose something: 1.41 is written 1.410,
    // while 0.7074 keeps its four digits and 0.12345 is rounded to 0.1235.
    const std::pair<float, const char*> qs[] = { { 0.5f, "0.500" }, { 1.41f, "1.410" }, { 0.7074f, "0.7074" }, { 10.0f, "10.000" }, { 0.12345f, "0.1235" } };

    for (const auto& [q, text] : qs)
        EXPECT_EQ (formatQValue (q), text) << q;

    // A number that stands for no known type is written as a peak.
    EXPECT_EQ (filterTypeShortName (7), "PK");
}

TEST (EqTextWriter, NumbersUseADotWhateverTheLocale)
{
    // German and French use a decimal comma, which would turn -1.50 into text that a reader of
    // these files can't parse.
    for (const auto* locale : { "de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8" })
    {
        if (std::setlocale (LC_ALL, locale) == nullptr)
            continue;

        EXPECT_EQ (linesOf (writeEqText (allActive (-1.5f, 0.0f), false))[0], "Preamp: -1.50 dB") << locale;
    }

    std::setlocale (LC_ALL, "C");
}

// --- Round trips ---

EqPreset distinctPreset()
{
    // Bands 2, 5 and 7 are bypassed, and a 25 Hz high pass sits on band 4, out of frequency order.
    // A reader that closed gaps or sorted the bands would move something. The pass filters have 0
    // dB because their gain is not written.
    EqPreset preset;
    preset.bands = { makeBand (FilterType::lowShelf, 45.0f, 4.5f, 0.8f),
                     makeBand (FilterType::peak, 90.0f, -2.25f, 1.2f, true),
                     makeBand (FilterType::peak, 180.0f, 1.0f, 2.5f),
                     makeBand (FilterType::highPass, 25.0f, 0.0f, 0.5f),
                     makeBand (FilterType::peak, 700.0f, -6.0f, 4.0f, true),
                     makeBand (FilterType::peak, 1500.0f, 3.75f, 0.9f),
                     makeBand (FilterType::lowPass, 18000.0f, 0.0f, 0.7074f, true),
                     makeBand (FilterType::peak, 5000.0f, -1.5f, 6.0f),
                     makeBand (FilterType::peak, 9000.0f, 2.0f, 3.0f),
                     makeBand (FilterType::highShelf, 12000.0f, -3.5f, 0.7f) };
    preset.channelVolumeDb = -4.5f;
    preset.volumeDb = -7.0f;
    return preset;
}

TEST (EqTextRoundTrip, BypassedBandsKeepTheirPlaceAndSwitchOnARoundTrip)
{
    const auto preset = distinctPreset();
    const auto read = parseEqText (writeEqText (preset, true));

    ASSERT_TRUE (read.errors.isEmpty()) << read.errors.joinIntoString ("; ");

    for (size_t i = 0; i < (size_t) numBands; ++i)
    {
        expectBand (read.bands[i], preset.bands[i], "band " + std::to_string (i + 1));
        // A bypassed band comes back from its OFF line with all its settings, but its slot is not
        // enabled.
        EXPECT_EQ (read.enabled[i], ! preset.bands[i].bypass) << i;
    }
}

TEST (EqTextRoundTrip, MasterVolumeIsNotCountedTwiceOnARoundTrip)
{
    const auto preset = distinctPreset();
    const auto read = parseEqText (writeEqText (preset, true));

    EXPECT_TRUE (read.includesVolume);
    // The preamp line says -11.50 dB, yet the two comments must replace it: -7 and -4.5 come back
    // apart. Adding the preamp to them would count the volume twice.
    EXPECT_EQ (read.volumeDb, -7.0f);
    EXPECT_EQ (read.channelVolumeDb, -4.5f);

    // Without the master volume the side's text still sounds the same: both volumes in the preamp.
    const auto sideOnly = parseEqText (writeEqText (preset, false));
    EXPECT_FALSE (sideOnly.includesVolume);
    // With no comments the preamp's sum, -4.5 + (-7) = -11.5, becomes the channel volume. It stays
    // just inside the limit of -12, so no clamp interferes.
    EXPECT_EQ (sideOnly.channelVolumeDb, -11.5f);
}

// Settings taken from the processor, written, read and loaded into a second processor give the
// same parameters back: bands in place, both volumes, and each band's switch in the record.
TEST (EqTextRoundTrip, PresetWrittenAndLoadedGivesTheSameBandsVolumesAndSwitches)
{
    // Must come before the two processors so that it is destroyed after them.
    const juce::ScopedJuceInitialiser_GUI juce;
    DravikAudioProcessor source, target;
    applyPreset (source, 1, distinctPreset());

    // Applying a preset leaves the bypass switches alone, so they are set here by hand. The "_l"
    // parameters belong to side 1, the side used for both snapshots.
    for (int band = 0; band < numBands; ++band)
        if (distinctPreset().bands[(size_t) band].bypass)
            source.getParameterTree().getParameter ("band" + juce::String (band + 1) + "_bypass_l")->setValueNotifyingHost (1.0f);

    const auto written = snapshotPreset (source, 1);
    const auto read = parseEqText (writeEqText (written, true));
    ASSERT_TRUE (read.errors.isEmpty());

    applyPreset (target, 1, read);
    const auto loaded = snapshotPreset (target, 1);

    for (size_t i = 0; i < (size_t) numBands; ++i)
    {
        auto expected = written.bands[i];
        expected.bypass = false; // loading leaves the switches alone; the record carries them
        auto actual = loaded.bands[i];

        if (expected.type == (int32_t) FilterType::lowPass || expected.type == (int32_t) FilterType::highPass)
            actual.gain = expected.gain; // a pass filter's gain is not written: it does nothing

        // Two decimals in the text can be off by up to 0.005, and the limit leaves a little room
        // above that for the parameters' own rounding.
        EXPECT_NEAR (actual.freq, expected.freq, 0.006f) << i;
        EXPECT_NEAR (actual.gain, expected.gain, 0.006f) << i;
        EXPECT_NEAR (actual.q, expected.q, 0.0006f) << i;
        EXPECT_EQ (actual.type, expected.type) << i;
        EXPECT_EQ (written.bands[i].bypass, distinctPreset().bands[i].bypass) << i;
        EXPECT_EQ (read.bands[i].bypass, written.bands[i].bypass) << i;
    }

    EXPECT_NEAR (loaded.channelVolumeDb, written.channelVolumeDb, 0.006f);
    EXPECT_NEAR (loaded.volumeDb, written.volumeDb, 0.006f);
}

// --- Files ---

class TextFiles : public ::testing::Test
{
protected:
    // Supplies a unique path; SetUp then makes a folder there instead of a file. TearDown has to
    // delete it with its contents, since this object removes a plain file.
    juce::TemporaryFile folderHolder;
    juce::File folder;

    void SetUp() override
    {
        folder = folderHolder.getFile();
        ASSERT_TRUE (folder.createDirectory());
    }

    void TearDown() override { folder.deleteRecursively(); }

    // Hidden files are added back because a temporary file left by the writer may have a name that
    // starts with a dot.
    int filesInFolder() const { return folder.getNumberOfChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles, "*") + hiddenFiles(); }

    int hiddenFiles() const
    {
        int n = 0;

        for (const auto& f : folder.findChildFiles (juce::File::findFiles, false, "*"))
            n += f.getFileName().startsWith (".") ? 1 : 0;

        return n;
    }
};

TEST_F (TextFiles, ExportWritesUtf8WithCrLfAndNoByteOrderMark)
{
    const auto target = folder.getChildFile (u ("预设 A.txt"));
    ASSERT_TRUE (exportEqTextFile (target, allActive (0.0f, 0.0f), true).wasOk());

    juce::MemoryBlock bytes;
    ASSERT_TRUE (target.loadFileAsData (bytes));
    // Compares the bytes on disk with the writer's text, so the CR LF endings must have passed
    // through the file writer without being doubled.
    EXPECT_EQ (bytes.toString(), writeEqText (allActive (0.0f, 0.0f), true));
    EXPECT_NE ((unsigned char) bytes[0], 0xef);
    EXPECT_EQ (hiddenFiles(), 0);

    // LF alone becomes CR LF; CR LF and a lone CR pass unchanged.
    EXPECT_EQ (toCrLfUtf8 (u ("a\nb\r\nc\rd\n")), "a\r\nb\r\nc\rd\r\n");
}

TEST_F (TextFiles, ExportIntoAMissingFolderFailsWithThePath)
{
    const auto target = folder.getChildFile ("missing").getChildFile ("x.txt");
    const auto result = exportEqTextFile (target, EqPreset(), true);
    // The writer does not create the parent folder. The message holds the full path of the target,
    // not that of a temporary file.
    EXPECT_EQ (result.getErrorMessage(), u ("无法写入文件：") + target.getFullPathName());
    EXPECT_FALSE (target.exists());
}

// A file-size limit makes the disk refuse the rest of the file part-way, as a full disk would.
class FileSizeLimit
{
public:
    explicit FileSizeLimit (rlim_t bytes)
    {
        getrlimit (RLIMIT_FSIZE, &saved);
        // The default action of this signal ends the process. Ignored, it lets the write past the
        // limit fail with an error that the writer can report, so it has to be ignored before the
        // limit is set.
        previousHandler = std::signal (SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        // Lowers the soft limit alone; the hard one stays, so the destructor may raise the soft
        // limit again.
        limited.rlim_cur = bytes;
        setrlimit (RLIMIT_FSIZE, &limited);
    }

    ~FileSizeLimit()
    {
        // The limit is lifted before the old handler returns, so no write can meet the limit with
        // the default action in place.
        setrlimit (RLIMIT_FSIZE, &saved);
        std::signal (SIGXFSZ, previousHandler);
    }

private:
    rlimit saved {};
    void (*previousHandler) (int) = nullptr;
};

TEST_F (TextFiles, FailedPartialWriteNeverReplacesTheGoodFileAndIsReported)
{
    const auto target = folder.getChildFile ("preset.txt");
    ASSERT_TRUE (writeTextFileAtomically (target, "good").wasOk());

    // Larger than one write chunk, so the first chunk lands and a later one is cut short.
    const auto big = juce::String::repeatedString ("Filter 1: ON PK Fc 100 Hz Gain 1 dB Q 1\n", 1000);

    // The text has 1000 lines of 40 characters, which makes 41000 bytes with CR LF, so even the
    // limit of 40000 stops it near the end. The limit of 100 stops the very first chunk.
    for (const rlim_t limit : { (rlim_t) 100, (rlim_t) 16384 + 100, (rlim_t) 40000 })
    {
        // Declared outside the inner scope so that the checks run once the limit is gone. It holds
        // for the whole process and could otherwise cut off the test's own output or files.
        juce::Result result = juce::Result::ok();
        {
            const FileSizeLimit limitFiles (limit);
            result = writeTextFileAtomically (target, big);
        }

        EXPECT_TRUE (result.failed()) << limit;
        EXPECT_EQ (target.loadFileAsString(), "good") << limit;
        // One file means just the good target: the failed attempt removed its temporary file.
        EXPECT_EQ (filesInFolder(), 1) << "the temporary file was left behind at limit " << limit;
    }

    {
        const FileSizeLimit limitFiles (100);
        // The export turns the failure into its own message with the target's path, the same one
        // as for a missing folder.
        EXPECT_EQ (exportEqTextFile (target, distinctPreset(), true).getErrorMessage(), u ("无法写入文件：") + target.getFullPathName());
    }
    EXPECT_EQ (target.loadFileAsString(), "good");
}

} // namespace
