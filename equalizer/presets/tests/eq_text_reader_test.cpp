// The EQ text reader: both styles, every message, the layouts other programs export, and the
// reading faults it must not have (slope shelves, bandwidth in octaves, unsupported types, file
// size, locale).

#include "PresetsTestHelpers.h"
#include "presets/EqTextReader.h"
#include "presets/EqTextRules.h"

#include <clocale>
#include <cmath>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

using namespace dravik;
using dravik::test::expectBand;
using dravik::test::makeBand;
using dravik::test::messages;
using dravik::test::u;

namespace
{

// Hands the reader decoded text. The decoding of raw bytes is tested further down through files
// and decodeTextBytes.
ImportedPreset parse (const char* utf8) { return parseEqText (u (utf8)); }

// Counts the slots that a switched-on, usable filter has filled; slots holding an OFF line's
// settings are not among them.
int enabledCount (const ImportedPreset& p)
{
    int n = 0;

    for (auto e : p.enabled)
        n += e ? 1 : 0;

    return n;
}

// --- Filter-line style ---

TEST (EqTextReader, SingleFilterLineFillsItsSlotAndNotesTheMissingOnes)
{
    // Filter numbers start at 1 and slots at 0, so filter 3 lands at index 2.
    const auto p = parse ("Filter 3: ON PK Fc 1000 Hz Gain -3 dB Q 1.41");

    EXPECT_TRUE (p.errors.isEmpty());
    EXPECT_EQ (enabledCount (p), 1);
    ASSERT_TRUE (p.enabled[2]);
    expectBand (p.bands[2], makeBand (FilterType::peak, 1000.0f, -3.0f, 1.41f), "slot 3");
    // Comparing the whole list also proves that no other note was added and, where there are
    // several, that their order holds.
    EXPECT_EQ (p.notes, messages ({ "文件中只包含 1 段，其余 9 段已置为平坦" }));
    EXPECT_FALSE (p.includesVolume);
}

TEST (EqTextReader, PreampBecomesTheChannelVolumeWithClampAndMappingNotes)
{
    // A preamp of 0 dB changes nothing and so gets no mapping note.
    const auto zero = parse ("Preamp: 0 dB\nFilter 1: ON PK Fc 100 Hz Gain 1 dB Q 1");
    EXPECT_EQ (zero.channelVolumeDb, 0.0f);
    EXPECT_EQ (zero.notes, messages ({ "文件中只包含 1 段，其余 9 段已置为平坦" }));

    // The value is clamped from -20 to -12, yet the mapping note still quotes the -20 that the
    // file holds. The clamp note comes first.
    const auto loud = parse ("Preamp: -20 dB\nFilter 1: ON PK Fc 100 Hz Gain 1 dB Q 1");
    EXPECT_EQ (loud.channelVolumeDb, -12.0f);
    EXPECT_EQ (loud.notes, messages ({ "第 1 行：Preamp -20.000000 超出范围 [-12.000000, 12.000000]，已钳位为 -12.000000",
                                       "第 1 行：Preamp -20.00 dB 已映射为当前声道音量",
                                       "文件中只包含 1 段，其余 9 段已置为平坦" }));

    // An unreadable preamp is a note and not an error, so the filters after it still load.
    const auto unreadable = parse ("Preamp: loud\nFilter 1: ON PK Fc 100 Hz");
    EXPECT_EQ (unreadable.notes[0], u ("第 1 行：无法解析 Preamp 的数值，已忽略"));
}

TEST (EqTextReader, FilterNumbersOutOfRangeAutomaticNumbersAndDuplicates)
{
    // A number above 10 has no slot. The closing note then gives both counts, one filter found and
    // none loaded, in place of the shorter "contains only" wording.
    const auto twelve = parse ("Filter 12: ON PK Fc 100 Hz Gain 1 dB Q 1");
    EXPECT_EQ (enabledCount (twelve), 0);
    EXPECT_EQ (twelve.notes, messages ({ "文件里有 1 个滤波器的编号不在 1 – 10 之内，已忽略", "文件中有 1 条滤波器，载入了 0 段，其余 10 段已置为平坦" }));

    // Three digits are no filter number: the line takes the next automatic number.
    const auto hundred = parse ("Filter 100: ON PK Fc 100 Hz Gain 1 dB Q 1");
    EXPECT_TRUE (hundred.enabled[0]);

    // Automatic numbers start at 1 even when a numbered line has already taken that slot, so the
    // second line lands on slot 1 again and replaces 100 Hz with 200 Hz.
    const auto duplicate = parse ("Filter 1: ON PK Fc 100 Hz Gain 1 dB Q 1\nON PK Fc 200 Hz Gain 2 dB Q 1");
    EXPECT_EQ (duplicate.bands[0].freq, 200.0f);
    EXPECT_EQ (duplicate.notes[0], u ("第 2 行：第 1 段重复出现，后一条覆盖前一条"));
}

TEST (EqTextReader, FilterZeroIsANumberOutsideTheBandsNotARepeatOfBandOne)
{
    for (const auto* zero : { "Filter 0", "Filter 00" })
    {
        // If zero were taken as slot 1, the second line would raise a repeat note. The exact list
        // of notes below rules that out.
        const auto p = parseEqText (juce::String (zero) + ": ON PK Fc 100 Hz Gain 1 dB Q 1\nFilter 1: ON PK Fc 200 Hz Gain 2 dB Q 1");
        EXPECT_EQ (enabledCount (p), 1) << zero;
        EXPECT_EQ (p.bands[0].freq, 200.0f) << zero;
        EXPECT_EQ (p.notes, messages ({ "文件里有 1 个滤波器的编号不在 1 – 10 之内，已忽略", "文件中有 2 条滤波器，载入了 1 段，其余 9 段已置为平坦" }))
            << zero;
    }
}

TEST (EqTextReader, FrequencyAndQRangesAndUnits)
{
    // Q 0.1 is the lower limit itself and passes without a note, while 0.05 is raised to it.
    // Kilohertz are scaled before the range check, so 25 kHz is reported as 25000 and clamped to
    // 20000.
    const auto p = parse ("Filter 1: ON PK Fc 2.5 kHz Gain 1 dB Q 0.1\n"
                          "Filter 2: ON PK Fc 25 kHz Gain 1 dB Q 0.05");
    EXPECT_EQ (p.bands[0].freq, 2500.0f);
    EXPECT_FLOAT_EQ (p.bands[0].q, 0.1f);
    EXPECT_EQ (p.bands[1].freq, 20000.0f);
    EXPECT_FLOAT_EQ (p.bands[1].q, 0.1f);
    EXPECT_EQ (p.notes, messages ({ "第 2 行：频率 25000.000000 超出范围 [20.000000, 20000.000000]，已钳位为 20000.000000",
                                    "第 2 行：Q 值 0.050000 超出范围 [0.100000, 10.000000]，已钳位为 0.100000",
                                    "文件中只包含 2 段，其余 8 段已置为平坦" }));
}

TEST (EqTextReader, SwitchedOffTypelessAndFrequencylessLines)
{
    // An OFF line leaves its slot disabled and is tallied in a note of its own.
    const auto off = parse ("Filter 1: OFF PK Fc 100 Hz Gain 1 dB Q 1\nFilter 2: ON PK Fc 200 Hz Gain 1 dB Q 1");
    EXPECT_FALSE (off.enabled[0]);
    EXPECT_TRUE (off.notes.contains (u ("文件中有 1 个已关闭（OFF）的滤波器，未载入")));

    // A line of type None is an empty slot: its missing frequency is no error, and it is not
    // counted among the file's filters, so the short closing note appears.
    const auto none = parse ("Filter 1: ON None\nFilter 2: ON PK Fc 200 Hz");
    EXPECT_TRUE (none.errors.isEmpty());
    EXPECT_EQ (none.notes, messages ({ "文件中只包含 1 段，其余 9 段已置为平坦" }));

    // With a real type the frequency is required, and its absence fails the import instead of
    // leaving a note.
    const auto noFrequency = parse ("Filter 1: ON PK Gain -3 dB Q 1");
    EXPECT_EQ (noFrequency.errors, messages ({ "第 1 行：滤波器行缺少频率（找不到 Hz 数值）" }));
}

TEST (EqTextReader, CommentsCarryMasterAndChannelVolume)
{
    // The master volume comes from a comment with an equals sign. Reading it also sets
    // includesVolume, which tells a file that names the volume from one that leaves it out.
    const auto master = parse ("# MasterVolume=3\nFilter 1: ON PK Fc 100 Hz");
    EXPECT_EQ (master.volumeDb, 3.0f);
    EXPECT_TRUE (master.includesVolume);

    // The key is recognised even with a colon, but the value then cannot be read: the note says so
    // and the volume counts as absent.
    const auto colon = parse ("# MasterVolume: 3\nFilter 1: ON PK Fc 100 Hz");
    EXPECT_FALSE (colon.includesVolume);
    EXPECT_EQ (colon.notes[0], u ("第 1 行：MasterVolume 的值不是数字，已忽略"));

    // With a second hash the line is a plain comment. The one note left is the one about the
    // missing slots.
    const auto doubleHash = parse ("## MasterVolume=3\nFilter 1: ON PK Fc 100 Hz");
    EXPECT_FALSE (doubleHash.includesVolume);
    EXPECT_EQ (doubleHash.notes.size(), 1);

    // Key names match in any case and may have blanks around the equals sign. Out-of-range values
    // are clamped with a note, as for the preamp.
    const auto channel = parse ("# channelvolume = -30\nFilter 1: ON PK Fc 100 Hz");
    EXPECT_EQ (channel.channelVolumeDb, -12.0f);
    EXPECT_EQ (channel.notes[0], u ("第 1 行：ChannelVolume -30.000000 超出范围 [-12.000000, 12.000000]，已钳位为 -12.000000"));
}

// --- Column style ---

TEST (EqTextReader, ColumnStyleRowsKeysAndErrors)
{
    // The style is chosen for the whole text. With no filter lines, a Preamp line is just a row
    // with too few columns. The error does not stop the reading: the rows after it still fill
    // their slots.
    const auto preampAndRows = parse ("Preamp: -3 dB\n1,PK,100,2,1\n2,LowShelf,50,3,0.7");
    EXPECT_EQ (preampAndRows.errors, messages ({ "第 1 行：需要 5 列（段号,类型,频率,增益,Q），实际 1 列" }));
    expectBand (preampAndRows.bands[1], makeBand (FilterType::lowShelf, 50.0f, 3.0f, 0.7f), "row 2");

    struct Case
    {
        const char* text;
        const char* message;
        bool isError;
    };

    // A trailing comma makes a sixth, empty column. Fields that cannot be read are errors, while a
    // band number out of range or an unknown key costs only that line and is a note.
    const Case cases[] = {
        { "1,PK,100,2,1,", "第 1 行：需要 5 列（段号,类型,频率,增益,Q），实际 6 列", true },
        { "x,PK,100,2,1", "第 1 行：段号不是整数：\"x\"", true },
        { "11,PK,100,2,1", "第 1 行：段号 11 超出 1–10，该行已跳过", false },
        { "1,BP,100,2,1", "第 1 行：无法识别的滤波类型：\"BP\"", true },
        { "1,PK,fast,2,1", "第 1 行：频率不是数字：\"fast\"", true },
        { "1,PK,100,, 1", "第 1 行：增益不是数字：\"\"", true },
        { "1,PK,100,2,q", "第 1 行：Q 值不是数字：\"q\"", true },
        { "Volume = loud", "第 1 行：Volume 的值不是数字：\"loud\"", true },
        { "Bass=3", "第 1 行：未知的键 \"Bass\"，已忽略", false },
    };

    for (const auto& c : cases)
    {
        const auto p = parse (c.text);
        // The flag picks the list to look in, so a message with the right words but the wrong
        // severity fails too.
        const auto& list = c.isError ? p.errors : p.notes;
        ASSERT_FALSE (list.isEmpty()) << c.text;
        EXPECT_EQ (list[0], u (c.message)) << c.text;
    }

    // The later of two rows for one band wins, as with filter lines, but the column style words
    // its repeat note differently. Both texts are checked, so they cannot be merged without
    // changing a test.
    const auto volume = parse ("volume=2\n1,PK,100,2,1\n1,HP,80,0,0.7");
    EXPECT_EQ (volume.volumeDb, 2.0f);
    EXPECT_TRUE (volume.includesVolume);
    EXPECT_EQ (volume.bands[0].type, (int32_t) FilterType::highPass);
    EXPECT_EQ (volume.notes[0], u ("第 3 行：第 1 段重复出现，后者覆盖前者"));
}

// --- Text and lines ---

TEST (EqTextReader, LoneCarriageReturnsSeparateLinesAndTheByteOrderMarkIsDropped)
{
    // The mark sits right before "Filter 1", so keeping it would spoil the match of that line. The
    // text mixes a lone CR with CR LF, and both must end a line.
    const auto p = parseEqText (juce::String::charToString (0xfeff)
                                + "Filter 1: ON PK Fc 100 Hz\rFilter 2: ON PK Fc 200 Hz\r\nGarbage\rFilter 12: ON PK Fc 1 Hz");
    EXPECT_TRUE (p.enabled[0]);
    EXPECT_TRUE (p.enabled[1]);
    // This being the first note shows that neither the garbage line nor the 1 Hz of the unusable
    // filter 12 put a note before it.
    EXPECT_EQ (p.notes[0], u ("文件里有 1 个滤波器的编号不在 1 – 10 之内，已忽略"));
}

TEST (EqTextReader, SummaryListsErrorsOrNotes)
{
    // One error makes the summary a failure and lists the errors by line.
    const auto failed = parse ("Filter 1: ON PK Gain 1 dB");
    EXPECT_EQ (summarizeImport (failed), u ("导入失败，共 1 处错误：\n  · 第 1 行：滤波器行缺少频率（找不到 Hz 数值）"));

    const auto ok = parse ("Filter 1: ON PK Fc 100 Hz");
    EXPECT_EQ (summarizeImport (ok), u ("导入成功。\n\n另有 1 处提示：\n  · 文件中只包含 1 段，其余 9 段已置为平坦"));

    // A result with neither errors nor notes gives the bare success sentence, without the blank
    // line and list seen above.
    ImportedPreset clean;
    EXPECT_EQ (summarizeImport (clean), u ("导入成功。"));
}

TEST (EqTextReader, FilterTypeNamesAndAliases)
{
    // The words vary in case, and one has blanks around it, so matching has to trim and ignore
    // case.
    const std::pair<const char*, FilterType> names[] = {
        { "peaking", FilterType::peak },     { " Bell ", FilterType::peak },      { "peq", FilterType::peak },
        { "LSC", FilterType::lowShelf },     { "lshelf", FilterType::lowShelf },  { "HSQ", FilterType::highShelf },
        { "HighShelf", FilterType::highShelf }, { "lpf", FilterType::lowPass },  { "HPQ", FilterType::highPass },
    };

    for (const auto& [word, type] : names)
        EXPECT_EQ (parseFilterType (word), type) << word;

    // A word must match as a whole: "PKx" is not a peak, and the empty word gives no type instead
    // of a default.
    for (const auto* word : { "BP", "Notch", "AP", "", "PKx" })
        EXPECT_FALSE (parseFilterType (word).has_value()) << word;

    EXPECT_EQ (getFilterTypeNames(), juce::StringArray ({ "Peaking", "LowShelf", "HighShelf", "LowPass", "HighPass" }));
}

// --- Layouts that room-measurement and correction programs export, typed by hand ---

TEST (EqTextReader, LayoutsOtherProgramsExport)
{
    struct Case
    {
        const char* name;
        const char* text;
        int slot; // 1..10
        BandSettings band;
        // The number of enabled slots expected from the whole text, which can be more than the one
        // slot compared in detail.
        int enabled;
        float channelVolumeDb;
    };

    // Some expected values are not in the text: Q 14.7 is clamped to 10, a shelf without Q gets
    // 0.7074, and a missing gain is 0 dB. Bandwidth turns into Q: one octave gives 1.4142, and
    // 0.167 octaves gives 8.634.
    const Case cases[] = {
        { "tab-separated preamp", "Preamp:\t-3.5\tdB\nFilter 1:\tON\tPK\tFc\t100\tHz\tGain\t2\tdB\tQ\t1.5",
          1, makeBand (FilterType::peak, 100.0f, 2.0f, 1.5f), 1, -3.5f },
        { "padded columns", "Filter  1: ON  PK       Fc   63.0 Hz  Gain  -3.0 dB  Q  4.00\n"
                            "Filter  2: ON  PK       Fc  120.5 Hz  Gain   1.5 dB  Q  2.20",
          2, makeBand (FilterType::peak, 120.5f, 1.5f, 2.2f), 2, 0.0f },
        { "None slots", "Filter  1: ON  None\nFilter  2: ON  PK  Fc 300 Hz  Gain 2 dB  Q 1.00\nFilter  3: ON  None",
          2, makeBand (FilterType::peak, 300.0f, 2.0f, 1.0f), 1, 0.0f },
        { "Q above 10", "Filter 1: ON PK Fc 40 Hz Gain -6 dB Q 14.7",
          1, makeBand (FilterType::peak, 40.0f, -6.0f, 10.0f), 1, 0.0f },
        { "Q written as Q=", "Filter 4: ON PK Fc 500 Hz Gain 1 dB Q=0.9",
          4, makeBand (FilterType::peak, 500.0f, 1.0f, 0.9f), 1, 0.0f },
        { "slope low shelf with gain", "Filter 1: ON LS 12dB Fc 100.0 Hz Gain 3.00 dB",
          1, makeBand (FilterType::lowShelf, 100.0f, 3.0f, 0.7074f), 1, 0.0f },
        { "slope shelf, blank before dB", "Filter 2: ON LSC 20 dB Fc 200 Hz Gain 5 dB",
          2, makeBand (FilterType::lowShelf, 200.0f, 5.0f, 0.7074f), 1, 0.0f },
        { "slope high shelf without gain", "Filter 3: ON HS 12dB Fc 8000 Hz",
          3, makeBand (FilterType::highShelf, 8000.0f, 0.0f, 0.7074f), 1, 0.0f },
        { "gain glued to its unit", "Filter 5: ON PK Fc 1000 Hz Gain -2.5dB Q 2",
          5, makeBand (FilterType::peak, 1000.0f, -2.5f, 2.0f), 1, 0.0f },
        { "bandwidth in octaves", "Filter 1: ON PK Fc 1000 Hz Gain -4.0 dB BW Oct 1.000",
          1, makeBand (FilterType::peak, 1000.0f, -4.0f, 1.41421356f), 1, 0.0f },
        { "bandwidth of a sixth of an octave", "Filter  3: ON  PK       Fc   250.0 Hz  Gain  -5.0 dB  BW Oct   0.167",
          3, makeBand (FilterType::peak, 250.0f, -5.0f, 8.63407f), 1, 0.0f },
        { "kHz and no filter number", "ON PK Fc 2.5 kHz Gain 1 dB Q 1",
          1, makeBand (FilterType::peak, 2500.0f, 1.0f, 1.0f), 1, 0.0f },
        { "high pass without gain", "Filter 1: ON HPQ Fc 30 Hz Q 0.5",
          1, makeBand (FilterType::highPass, 30.0f, 0.0f, 0.5f), 1, 0.0f },
    };

    for (const auto& c : cases)
    {
        const auto p = parse (c.text);
        EXPECT_TRUE (p.errors.isEmpty()) << c.name << ": " << p.errors.joinIntoString ("; ");
        EXPECT_EQ (enabledCount (p), c.enabled) << c.name;
        // Fatal, because comparing the band of a slot that was not filled would only add
        // misleading failures.
        ASSERT_TRUE (p.enabled[(size_t) c.slot - 1]) << c.name;
        expectBand (p.bands[(size_t) c.slot - 1], c.band, c.name);
        EXPECT_EQ (p.channelVolumeDb, c.channelVolumeDb) << c.name;
    }
}

TEST (EqTextReader, TwentyFiltersKeepTheFirstTenAndCountTheRest)
{
    juce::String text ("Preamp: -8.1 dB\r\n");

    // Filter i sits at 20 times i Hz, so each slot can be told by its frequency: filter 10 at 200
    // Hz, filter 20 at 400 Hz.
    for (int i = 1; i <= 20; ++i)
        text << "Filter " << i << ": ON PK Fc " << (20 * i) << " Hz Gain -1 dB Q 1.0\r\n";

    const auto p = parseEqText (text);
    EXPECT_EQ (enabledCount (p), 10);
    // The last slot still holds filter 10, so filters 11 to 20 neither wrapped round nor overwrote
    // it.
    EXPECT_EQ (p.bands[9].freq, 200.0f);
    EXPECT_TRUE (p.notes.contains (u ("文件里有 10 个滤波器的编号不在 1 – 10 之内，已忽略")));
}

// --- Faults the reader must not have ---

TEST (EqTextReader, SlopeShelfGainIsTheNumberAfterGainNotTheSlope)
{
    // The slope comes before the gain and has the same unit, both glued to it and after a blank. A
    // reader that took the first dB number would import 12 or 20 as the gain.
    const auto p = parse ("Filter 1: ON LS 12dB Fc 100 Hz Gain 3.00 dB\nFilter 2: ON LSC 20 dB Fc 300 Hz Gain 5 dB\n"
                          "Filter 3: ON HSC 12 dB Fc 9000 Hz Gain -4 dB");
    EXPECT_EQ (p.bands[0].gain, 3.0f);
    EXPECT_EQ (p.bands[1].gain, 5.0f);
    EXPECT_EQ (p.bands[2].gain, -4.0f);
    EXPECT_EQ (p.notes.size(), 1) << p.notes.joinIntoString ("; "); // only the missing slots, no clamp of 12 or 20
}

TEST (EqTextReader, BandwidthInOctavesBecomesQ)
{
    // Q of a band N octaves wide: the textbook values for 1/3, 1/6, 1 and 2 octaves.
    const std::pair<double, double> table[] = { { 1.0 / 3.0, 4.3185 }, { 1.0 / 6.0, 8.6514 }, { 1.0, 1.4142 }, { 2.0, 0.6667 } };

    // The values fit Q = sqrt(2^N) / (2^N - 1). Two octaves give 2 / 3 = 0.6667, and one octave
    // gives 1.4142 / 1.
    for (const auto& [octaves, q] : table)
        EXPECT_NEAR (*eqtext::qFromBandwidthOctaves (octaves), q, 1e-3) << octaves;

    // At zero width that divisor is zero, and below zero it turns negative, so there is no usable
    // Q and the function returns an empty optional. Callers must check before they dereference it.
    EXPECT_FALSE (eqtext::qFromBandwidthOctaves (0.0).has_value());
    EXPECT_FALSE (eqtext::qFromBandwidthOctaves (-1.0).has_value());

    const auto p = parse ("Filter 1: ON PK Fc 100 Hz Gain -3 dB BW Oct 0.167");
    EXPECT_NEAR (p.bands[0].q, *eqtext::qFromBandwidthOctaves (0.167), 1e-4);
    // Tight enough to tell 0.167 from an exact sixth: 0.167 octaves gives 8.634, inside the 0.01
    // around 8.64, while 1/6 gives 8.651 and would fail.
    EXPECT_NEAR (p.bands[0].q, 8.64, 0.01);
}

// An optimizer's export with negative Q values among its peaks. Clamped up to Q 0.1 each would
// be a broad boost or cut of its own, stacked on the file's real filters.
TEST (EqTextReader, FiltersWithQThatIsNotPositiveAreLeftOutWithANoteNamingTheLine)
{
    const auto p = parse ("Preamp: -6.2 dB\r\n"
                          "Filter 1: ON LSC Fc 105 Hz Gain 5.5 dB Q 0.70\r\n"
                          "Filter 2: ON PK Fc 230 Hz Gain 4.1 dB Q -2.27\r\n"
                          "Filter 3: ON PK Fc 1450 Hz Gain 3.4 dB Q 1.80\r\n"
                          "Filter 4: ON PK Fc 3100 Hz Gain 6.0 dB Q -3.14\r\n"
                          "Filter 5: ON PK Fc 6200 Hz Gain 5.0 dB Q -0.92\r\n"
                          "Filter 6: ON HSC Fc 10000 Hz Gain -4.0 dB Q 0.70\r\n");

    EXPECT_TRUE (p.errors.isEmpty());
    EXPECT_EQ (enabledCount (p), 3);
    // Leaving filters out does not renumber the others: filters 1, 3 and 6 stay in their own
    // slots.
    EXPECT_TRUE (p.enabled[0] && p.enabled[2] && p.enabled[5]);
    expectBand (p.bands[2], makeBand (FilterType::peak, 1450.0f, 3.4f, 1.8f), "slot 3");
    EXPECT_EQ (p.notes, messages ({ "第 1 行：Preamp -6.20 dB 已映射为当前声道音量",
                                    "第 3 行：Q 值 -2.270000 不是正数，该滤波器未载入",
                                    "第 5 行：Q 值 -3.140000 不是正数，该滤波器未载入",
                                    "第 6 行：Q 值 -0.920000 不是正数，该滤波器未载入",
                                    "文件中有 6 条滤波器，载入了 3 段，其余 7 段已置为平坦" }));

    // Nothing that is left out is clamped across zero: every slot keeps its default band.
    for (size_t slot : { 1u, 3u, 4u })
        expectBand (p.bands[slot], parse ("").bands[slot], "slot " + std::to_string (slot + 1));
}

TEST (EqTextReader, EveryValueThatMustBePositiveIsCheckedInBothStyles)
{
    struct Case
    {
        const char* text;
        const char* note;
    };

    // Zero is refused like a negative value, and the minus sign must survive forms such as
    // "Q=-0.5". The check comes after the unit is applied, so -2 kHz is reported as -2000.
    const Case cases[] = {
        { "Filter 1: ON PK Fc 100 Hz Gain 1 dB Q 0", "第 1 行：Q 值 0.000000 不是正数，该滤波器未载入" },
        { "Filter 1: ON PK Fc 100 Hz Gain 1 dB Q=-0.5", "第 1 行：Q 值 -0.500000 不是正数，该滤波器未载入" },
        { "Filter 1: ON PK Fc 100 Hz Gain 1 dB BW Oct -1", "第 1 行：带宽 -1.000000 不是正数，该滤波器未载入" },
        { "Filter 1: ON PK Fc 100 Hz Gain 1 dB BW Oct 0", "第 1 行：带宽 0.000000 不是正数，该滤波器未载入" },
        { "Filter 1: ON PK Fc -100 Hz Gain 1 dB Q 1", "第 1 行：频率 -100.000000 不是正数，该滤波器未载入" },
        { "Filter 1: ON PK Fc 0 Hz Gain 1 dB Q 1", "第 1 行：频率 0.000000 不是正数，该滤波器未载入" },
        { "Filter 1: ON PK Fc -2 kHz Gain 1 dB Q 1", "第 1 行：频率 -2000.000000 不是正数，该滤波器未载入" },
        { "Volume=1\n1,PK,1000,-3,-1.41", "第 2 行：Q 值 -1.410000 不是正数，该滤波器未载入" },
        { "1,PK,0,-3,1.41", "第 1 行：频率 0.000000 不是正数，该滤波器未载入" },
    };

    for (const auto& c : cases)
    {
        const auto p = parse (c.text);
        EXPECT_TRUE (p.errors.isEmpty()) << c.text;
        EXPECT_EQ (enabledCount (p), 0) << c.text;
        // The exact list also shows that a refused value gets no clamp note besides its own.
        EXPECT_EQ (p.notes, messages ({ c.note, "文件中有 1 条滤波器，载入了 0 段，其余 10 段已置为平坦" })) << c.text;
    }

    // A left-out line takes no automatic number, and a switched-off one keeps no band.
    const auto p = parse ("ON PK Fc 100 Hz Q -1\nON PK Fc 200 Hz Q 1\nFilter 2: OFF PK Fc 300 Hz Gain 2 dB Q -1");
    // The refused first line used up no number, so the second line became slot 1 with its 200 Hz.
    EXPECT_EQ (p.bands[0].freq, 200.0f);
    EXPECT_EQ (p.notes[0], u ("第 1 行：Q 值 -1.000000 不是正数，该滤波器未载入"));
    // The OFF line for slot 2 has a negative Q, so not even its settings are kept and the slot
    // equals that of an empty text.
    expectBand (p.bands[1], parse ("").bands[1], "switched-off slot 2");
}

TEST (EqTextReader, UnsupportedFilterTypeIsNamedAndNotImportedAsPeak)
{
    // Three cases differ here. A word that is no supported type leaves the filter out, a supported
    // one loads, and no word at all between ON and Fc is taken as a peak with a note.
    const auto p = parse ("Filter 1: ON BP Fc 1000 Hz Q 2\nFilter 2: ON NO Fc 50 Hz\nFilter 3: ON PK Fc 200 Hz Gain 1 dB\n"
                          "Filter 4: ON Fc 300 Hz Gain 2 dB");
    EXPECT_FALSE (p.enabled[0]);
    EXPECT_FALSE (p.enabled[1]);
    EXPECT_TRUE (p.enabled[2]);
    EXPECT_TRUE (p.enabled[3]);
    // The line without a type counts as loaded, so the closing note says 4 filters, 2 loaded and 8
    // flat.
    EXPECT_EQ (p.notes, messages ({ "第 1 行：不支持的滤波类型 \"BP\"，该滤波器未载入",
                                    "第 2 行：不支持的滤波类型 \"NO\"，该滤波器未载入",
                                    "第 4 行：未写滤波类型，已按 peaking 处理",
                                    "文件中有 4 条滤波器，载入了 2 段，其余 8 段已置为平坦" }));
}

TEST (EqTextReader, NumberedOffLinesKeepTheirSettingsSwitchedOffWithoutEnablingTheSlot)
{
    // An OFF line stores its settings in a free slot with bypass set, but it must not overwrite a
    // slot that an ON line has filled, as the last line tries to do with filter 1.
    const auto p = parse ("Filter 1: ON PK Fc 100 Hz Gain 1 dB Q 1\nFilter 2: OFF LS Fc 80 Hz Gain 4 dB Q 0.9\n"
                          "Filter 3: OFF None\nFilter 1: OFF PK Fc 9000 Hz Gain 9 dB Q 9");
    EXPECT_TRUE (p.enabled[0]);
    EXPECT_FALSE (p.enabled[1]);
    expectBand (p.bands[0], makeBand (FilterType::peak, 100.0f, 1.0f, 1.0f), "ON slot stays");
    expectBand (p.bands[1], makeBand (FilterType::lowShelf, 80.0f, 4.0f, 0.9f, true), "OFF slot");
    // Three OFF lines are counted: the shelf, the None line and the second filter 1. Unlike an ON
    // line of type None, an OFF one does count.
    EXPECT_TRUE (p.notes.contains (u ("文件中有 3 个已关闭（OFF）的滤波器，未载入")));
}

TEST (EqTextReader, FileLargerThanTheBoundIsRefusedUnread)
{
    const juce::TemporaryFile big (".txt");
    {
        // The stream lives in its own scope so that it is flushed and closed before the reader
        // opens the file.
        juce::FileOutputStream out (big.getFile());
        const std::string line = "Filter 1: ON PK Fc 100 Hz Gain 1 dB Q 1\r\n";

        // The loop goes on while the position equals the bound, so the file ends up at least one
        // byte above it.
        while (out.getPosition() <= maxEqTextFileBytes)
            out.write (line.data(), line.size());
    }

    const auto p = readEqTextFile (big.getFile());
    EXPECT_EQ (p.errors, juce::StringArray (u ("文件过大（超过 1 MiB），未读取：") + big.getFile().getFullPathName()));
    // Text that had been parsed would at least give the note about missing slots, so an empty list
    // shows that no parsing took place.
    EXPECT_EQ (p.notes.size(), 0);
    EXPECT_FALSE (p.enabled[0]);
}

TEST (EqTextReader, FileReaderErrorsAndEmptyFile)
{
    const auto missing = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("no-such-eq-text.txt");
    EXPECT_EQ (readEqTextFile (missing).errors, juce::StringArray (u ("文件不存在：") + missing.getFullPathName()));

    // A path that exists but is a folder must give an error as well. Its wording is left open and
    // only the count is checked.
    const juce::TemporaryFile folder;
    ASSERT_TRUE (folder.getFile().createDirectory());
    EXPECT_EQ (readEqTextFile (folder.getFile()).errors.size(), 1);

    const juce::TemporaryFile empty (".txt");
    ASSERT_TRUE (empty.getFile().create());
    const auto p = readEqTextFile (empty.getFile());
    EXPECT_TRUE (p.errors.isEmpty());
    // An empty file is a valid import of no bands, not an error.
    EXPECT_EQ (p.notes, messages ({ "文件中只包含 0 段，其余 10 段已置为平坦" }));

    // UTF-16 with its byte-order mark, as some editors save it, reads like UTF-8.
    const juce::TemporaryFile wide (".txt");
    {
        juce::FileOutputStream out (wide.getFile());
        // The two flags ask for UTF-16 and for the byte-order mark in front of it. The null leaves
        // the line endings as they are.
        out.writeText ("Filter 2: ON PK Fc 440 Hz Gain 1 dB Q 1", true, true, nullptr);
    }
    EXPECT_TRUE (readEqTextFile (wide.getFile()).enabled[1]);
}

// A file that is only a UTF-8 byte-order mark (an editor's empty file) is the empty text. The bytes
// sit right before a page that cannot be read, so a decoder that looks one byte further faults.
TEST (EqTextReader, ByteOrderMarkAloneIsTheEmptyTextAndNothingPastItIsRead)
{
    const auto page = (size_t) ::sysconf (_SC_PAGESIZE);
    // Two pages are mapped and the second is made unreadable below. The three bytes end exactly at
    // the border, so reading a fourth one crashes the test instead of passing by luck.
    auto* memory = static_cast<char*> (::mmap (nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE (memory, MAP_FAILED);
    ASSERT_EQ (::mprotect (memory + page, page, PROT_NONE), 0);
    auto* bom = memory + page - 3;
    std::memcpy (bom, "\xef\xbb\xbf", 3);

    EXPECT_TRUE (textrules::decodeTextBytes (bom, 3).isEmpty());
    // Writes one byte earlier, so the 0xBF of the first copy still follows in memory. A decoder
    // that read past the given size would find a complete three-byte sequence there and return a
    // different text.
    std::memcpy (bom - 1, "A\xef\xbb", 3);
    EXPECT_EQ (textrules::decodeTextBytes (bom - 1, 3), u ("A\xc3\xaf\xc2\xbb")); // not UTF-8: Windows-1252
    ::munmap (memory, 2 * page);

    const juce::TemporaryFile file (".txt");
    // The same three bytes again, this time through the file reader, which must end at the same
    // empty text.
    ASSERT_TRUE (file.getFile().replaceWithData ("\xef\xbb\xbf", 3));
    const auto p = readEqTextFile (file.getFile());
    EXPECT_TRUE (p.errors.isEmpty()) << p.errors.joinIntoString ("; ");
    EXPECT_EQ (p.notes, messages ({ "文件中只包含 0 段，其余 10 段已置为平坦" }));
}

// Forms the framework's UTF-8 check accepts but Unicode does not: read as Windows-1252, so every
// later copy of the text stays inside it (the address sanitizer sees any read past the end).
TEST (EqTextReader, IllFormedUtf8IsReadAsWindows1252)
{
    // Sizes are given because one text holds a NUL, and they leave out the literal's own
    // terminator. Some literals are split so that a following letter such as "b" is not read as
    // part of the hex escape.
    const struct { const char* bytes; size_t size; const char* expected; } cases[] = {
        { "a\xc1\xb2" "b", 4, "a\xc3\x81\xc2\xb2" "b" },                          // overlong 'r'
        { "\xf8\x88\x80\x80\x80z", 6, "\xc3\xb8\xcb\x86\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac" "z" }, // five-byte form
        { "\xef\xbb\xbf" "\xed\xa0\x80", 6, "\xc3\xad\xc2\xa0\xe2\x82\xac" },         // surrogate after a byte-order mark
        { "ok\0\xc1\xb2", 5, "ok" },                                             // nothing after a NUL counts
        { "\xe4\xb8\xad", 3, "\xe4\xb8\xad" },                                  // well-formed stays UTF-8
    };

    for (const auto& c : cases)
    {
        const auto text = textrules::decodeTextBytes (c.bytes, c.size);
        EXPECT_EQ (text, u (c.expected)) << c.expected;
        // Copies every tail of the text, down to the empty one at i equal to the length. A
        // malformed character near the end would make one of these copies run too far or give the
        // wrong length.
        for (int i = 0; i <= text.length(); ++i)
            EXPECT_EQ (text.substring (i).length(), text.length() - i);
    }
}

TEST (EqTextReader, WhiteSpaceAndCaseRulesDoNotDependOnTheLocale)
{
    // Ideographic and no-break spaces around a line, as Chinese input methods type them.
    const auto text = u ("\xe3\x80\x80" "filter 1: on pk fc 100 hz gain 2 db q 1" "\xc2\xa0\n\xe3\x80\x80" "PREAMP: -2 DB");

    for (const auto* locale : { "C", "C.UTF-8", "de_DE.UTF-8", "tr_TR.UTF-8" })
    {
        // A locale that is not installed is skipped, so a machine may test fewer than four.
        if (std::setlocale (LC_ALL, locale) == nullptr)
            continue;

        const auto p = parseEqText (text);
        EXPECT_TRUE (p.errors.isEmpty()) << locale;
        expectBand (p.bands[0], makeBand (FilterType::peak, 100.0f, 2.0f, 1.0f), locale);
        EXPECT_EQ (p.channelVolumeDb, -2.0f) << locale;
    }

    // The locale belongs to the whole process, so it is put back for the tests that run after this
    // one.
    std::setlocale (LC_ALL, "C");
}

} // namespace
