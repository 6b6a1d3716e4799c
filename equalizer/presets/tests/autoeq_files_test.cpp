// Files another program wrote (AutoEq's results for one headphone) against that program's own
// table of the same filters, and against the band placement of the equalizer.

#include "PresetsTestHelpers.h"
#include "presets/EqTextReader.h"
#include "presets/PresetApply.h"
#include "processor/PluginProcessor.h"

#include <algorithm>
#include <vector>

using namespace dravik;
using dravik::test::u;

namespace
{

struct TableRow
{
    FilterType type;
    float freq, q, gain;
};

juce::File fixture (const char* name) { return test::testDataFolder().getChildFile ("autoeq").getChildFile (name); }

// The rows of the README table under the given heading: "| # | Type | Fc (Hz) | Q | Gain (dB) |".
std::vector<TableRow> readmeTable (const juce::String& heading)
{
    juce::StringArray lines;
    lines.addLines (fixture ("README.md").loadFileAsString());
    std::vector<TableRow> rows;
    // Rows that come before the first matching heading are skipped.
    bool inSection = false;

    for (const auto& line : lines)
    {
        // Each heading of this depth sets the flag again, so the next section's heading ends the
        // one asked for.
        if (line.startsWith ("###"))
            inSection = line.contains (heading);

        // Skips the dashed rule under the header and the header row itself, which is known by its
        // "Type" cell.
        if (! inSection || ! line.startsWith ("|") || line.contains ("---") || line.contains ("Type"))
            continue;

        juce::StringArray cells;
        cells.addTokens (line, "|", {});
        cells.trim();
        // The bars at both ends of a row split off empty cells. Without this step a full row would
        // count seven cells and fail the check for five.
        cells.removeEmptyStrings();

        if (cells.size() != 5)
            continue;

        const auto typeName = cells[1];
        // A type name other than the two shelves is taken as a peak.
        const auto type = typeName == "LowShelf" ? FilterType::lowShelf : typeName == "HighShelf" ? FilterType::highShelf : FilterType::peak;
        // The table gives Q before gain, and the fields of TableRow stand in that same order so
        // that this list fills them correctly.
        rows.push_back ({ type, cells[2].getFloatValue(), cells[3].getFloatValue(), cells[4].getFloatValue() });
    }

    return rows;
}

void expectRow (const BandSettings& band, const TableRow& row, const std::string& where)
{
    EXPECT_EQ (band.type, (int32_t) row.type) << where;
    EXPECT_NEAR (band.freq, row.freq, row.freq * 1e-4f) << where;
    EXPECT_NEAR (band.gain, row.gain, 1e-4f) << where;
    EXPECT_NEAR (band.q, row.q, row.q * 1e-4f) << where;
    EXPECT_FALSE (band.bypass) << where;
}

class AutoEqFiles : public ::testing::Test
{
protected:
    // Declared before the processor: members are built in order and destroyed in reverse, so the
    // framework is up for the processor's whole life.
    const juce::ScopedJuceInitialiser_GUI juce;
    DravikAudioProcessor processor;
};

TEST_F (AutoEqFiles, ParametricFileImportsAsTheTablesTenBandsPlacedByShelvesAndFrequency)
{
    const auto rows = readmeTable ("Parametric");
    // Fatal on purpose: the loops below index the ten bands by the row count.
    ASSERT_EQ (rows.size(), 10u);

    const auto imported = readEqTextFile (fixture ("AKG K701 ParametricEQ.txt"));
    ASSERT_TRUE (imported.errors.isEmpty()) << imported.errors.joinIntoString ("; ");
    EXPECT_EQ (imported.notes, juce::StringArray (u ("第 1 行：Preamp -6.00 dB 已映射为当前声道音量")));
    EXPECT_EQ (imported.channelVolumeDb, -6.0f);
    EXPECT_FALSE (imported.includesVolume);

    // The equalizer puts the low shelf on band 1, the high shelf on band 10 and the peaks between
    // them by frequency: the table sorted that way.
    auto expected = rows;
    std::stable_sort (expected.begin(), expected.end(), [] (const TableRow& a, const TableRow& b)
    {
        const auto rank = [] (const TableRow& r) { return r.type == FilterType::lowShelf ? 0 : r.type == FilterType::highShelf ? 2 : 1; };
        // Low shelves rank 0, peaks 1, high shelves 2. Frequency decides between two peaks alone;
        // two shelves of one kind compare as equal, and the stable sort keeps them in table order.
        return rank (a) != rank (b) ? rank (a) < rank (b) : (rank (a) == 1 && a.freq < b.freq);
    });

    // Moves the master volume first, so the 0 dB expected at the end has to come from the import
    // and not from the value a new processor starts with.
    processor.getParameterTree().getParameter ("volume")->setValueNotifyingHost (0.9f);
    applyImportedPreset (processor, imported);
    // The import is given no side, so reading side 1 relies on that being the side a new processor
    // edits.
    const auto placed = snapshotPreset (processor, 1);

    for (size_t i = 0; i < expected.size(); ++i)
        expectRow (placed.bands[i], expected[i], "band " + std::to_string (i + 1));

    // The preamp becomes the edited side's channel volume; the master volume, not in the file, is 0 dB.
    EXPECT_NEAR (placed.channelVolumeDb, -6.0f, 1e-4f);
    EXPECT_NEAR (placed.volumeDb, 0.0f, 1e-4f);
}

TEST_F (AutoEqFiles, FixedBandFileImportsAsTheTablesTenPeaks)
{
    const auto rows = readmeTable ("Fixed Band");
    ASSERT_EQ (rows.size(), 10u);

    const auto imported = readEqTextFile (fixture ("AKG K701 FixedBandEQ.txt"));
    ASSERT_TRUE (imported.errors.isEmpty());
    EXPECT_EQ (imported.channelVolumeDb, -7.2f);

    // Checks the reader alone first: the slots follow the file's numbering. The second loop then
    // checks the placement in the processor, where ten peaks without shelves take all ten bands in
    // the same order.
    for (size_t i = 0; i < rows.size(); ++i)
        expectRow (imported.bands[i], rows[i], "slot " + std::to_string (i + 1));

    applyImportedPreset (processor, imported);
    const auto placed = snapshotPreset (processor, 1);

    for (size_t i = 0; i < rows.size(); ++i)
        expectRow (placed.bands[i], rows[i], "band " + std::to_string (i + 1));

    EXPECT_NEAR (placed.channelVolumeDb, -7.2f, 1e-4f);
}

TEST_F (AutoEqFiles, GraphicEqFileFailsWithAnErrorAndFillsNoSlot)
{
    const auto imported = readEqTextFile (fixture ("AKG K701 GraphicEQ.txt"));
    // With no filter lines the text is read in the column style, and a line without commas counts
    // as a single column.
    EXPECT_EQ (imported.errors, juce::StringArray (u ("第 1 行：需要 5 列（段号,类型,频率,增益,Q），实际 1 列")));

    for (auto e : imported.enabled)
        EXPECT_FALSE (e);

    EXPECT_TRUE (summarizeImport (imported).startsWith (u ("导入失败")));
}

} // namespace
