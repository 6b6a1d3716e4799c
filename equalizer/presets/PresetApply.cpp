/*
 * Moves equalizer settings between presets and the processor's parameters. An imported text first
 * goes through fitImportedFilters, which seats its enabled filters in the bands, and applyPreset
 * then writes the result to one side; snapshotPreset is the way back. describeImport counts that
 * same placement without building it, so the shelf rules in both functions have to change
 * together. Nothing is kept between calls.
 */
#include "presets/PresetApply.h"

#include "params/Utf8Literal.h"
#include "processor/PluginProcessor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace dravik
{

EqPreset fitImportedFilters (const ImportedPreset& imported)
{
    std::optional<BandSettings> lowShelf, highShelf;
    std::vector<BandSettings> middle;

    for (size_t slot = 0; slot < (size_t) numBands; ++slot)
    {
        if (! imported.enabled[slot])
            continue;

        const auto& band = imported.bands[slot];

        // Plain assignment lets a later slot replace an earlier one: with low shelves in slots 2
        // and 7, the one from slot 7 stays.
        if (band.type == (int32_t) FilterType::lowShelf)
            lowShelf = band;
        else if (band.type == (int32_t) FilterType::highShelf)
            highShelf = band;
        else
            middle.push_back (band);
    }

    // A frequency that is not a number sorts last, so the order stays a strict weak ordering.
    const auto sortKey = [] (float freq) { return std::isnan (freq) ? std::numeric_limits<float>::infinity() : freq; };
    std::stable_sort (middle.begin(), middle.end(),
                      [&] (const BandSettings& a, const BandSettings& b) { return sortKey (a.freq) < sortKey (b.freq); });

    EqPreset preset;

    if (lowShelf)
        preset.bands.front() = *lowShelf;

    if (highShelf)
        preset.bands.back() = *highShelf;

    // The input has numBands slots and a kept shelf uses one of them up, so the middle filters fit
    // the gap: one low shelf and nine peaks fill indices 1 to 9.
    auto next = lowShelf ? 1 : 0;
    const auto last = highShelf ? numBands - 2 : numBands - 1;

    for (const auto& band : middle)
        if (next <= last)
            preset.bands[(size_t) next++] = band;

    // Since includesVolume is set either way, an import without a master volume puts the master to
    // 0 dB instead of leaving the previous level.
    preset.volumeDb = imported.includesVolume ? imported.volumeDb : 0.0f;
    preset.includesVolume = true;
    preset.channelVolumeDb = imported.channelVolumeDb;
    return preset;
}

ImportOutcome describeImport (const ImportedPreset& imported)
{
    ImportOutcome outcome;
    const auto& tally = imported.tally;
    outcome.read = tally.lines;
    outcome.switchedOff = tally.switchedOff;

    // As fitImportedFilters places them: one low shelf, one high shelf, the rest between.
    int lowShelves = 0, highShelves = 0, middle = 0;

    for (size_t slot = 0; slot < (size_t) numBands; ++slot)
    {
        if (! imported.enabled[slot])
            continue;

        const auto type = imported.bands[slot].type;
        // The three counters are int lvalues, so the conditional yields the chosen counter itself
        // and ++ raises it in place.
        ++(type == (int32_t) FilterType::lowShelf ? lowShelves : type == (int32_t) FilterType::highShelf ? highShelves : middle);
    }

    const auto lows = juce::jmin (lowShelves, 1), highs = juce::jmin (highShelves, 1);
    // Three low shelves, one high shelf and four peaks give 1 + 1 + 4 = 6 applied; the remaining 8
    // - 6 = 2 are surplus shelves.
    outcome.applied = lows + highs + juce::jmin (middle, numBands - lows - highs);
    const auto extraShelves = lowShelves + highShelves + middle - outcome.applied;

    // Zero counts add no line, so droppedCount stays the sum of the counts in the listed reasons.
    const auto add = [&outcome] (int count, const char* reason)
    {
        if (count > 0)
        {
            outcome.dropped.add (juce::String (count) + utf8 (reason));
            outcome.droppedCount += count;
        }
    };

    add (tally.unsupportedType, " 条是不支持的滤波类型");
    add (tally.outOfRange, " 条超出 10 段（编号不在 1–10 之内）");
    add (tally.invalidValue, " 条数值无效（频率或 Q 不是正数）");
    add (tally.overwritten, " 条被同一编号的后一条覆盖");
    add (extraShelves, " 条是多余的搁架滤波器（每种只保留最后一个）");
    return outcome;
}

juce::String ImportOutcome::describe() const
{
    auto text = utf8 ("文件中有 ") + juce::String (read) + utf8 (" 条滤波器，已载入 ") + juce::String (applied) + utf8 (" 条");

    if (switchedOff > 0)
        text += utf8 ("，") + juce::String (switchedOff) + utf8 (" 条已关闭（OFF）");

    if (droppedCount > 0)
    {
        text += utf8 ("，") + juce::String (droppedCount) + utf8 (" 条未载入：");

        for (const auto& reason : dropped)
            text += utf8 ("\n  · ") + reason;
    }
    else
    {
        text += utf8 ("。");
    }

    return text;
}

void applyPreset (DravikAudioProcessor& processor, int side, const EqPreset& preset)
{
    for (int band = 0; band < numBands; ++band)
        processor.writeBand (side, band, preset.bands[(size_t) band]);

    // The master volume has one parameter for both sides. A caller that loads just one side clears
    // includesVolume to leave it alone; the channel volume below is written regardless.
    if (preset.includesVolume)
        processor.writeParameter (params::ids::volume, preset.volumeDb);

    processor.writeParameter (params::makeChannelVolumeParameterId (side), preset.channelVolumeDb);
}

void applyPresetToEditedChannel (DravikAudioProcessor& processor, const EqPreset& preset)
{
    applyPreset (processor, processor.getEditedChannel(), preset);
}

void applyImportedPreset (DravikAudioProcessor& processor, const ImportedPreset& imported)
{
    applyPreset (processor, processor.getEditedChannel(), fitImportedFilters (imported));
}

EqPreset snapshotPreset (const DravikAudioProcessor& processor, int side)
{
    const auto& pointers = processor.getParameterPointers();
    EqPreset preset;
    preset.bands = pointers.getBandSettings (side);
    preset.volumeDb = pointers.getVolumeDb();
    // Marks the master volume as part of the snapshot, so applying it later restores that level
    // too.
    preset.includesVolume = true;
    preset.channelVolumeDb = pointers.getChannelVolumeDb (side);
    return preset;
}

EqPreset snapshotEditedChannelPreset (const DravikAudioProcessor& processor)
{
    return snapshotPreset (processor, processor.getEditedChannel());
}

} // namespace dravik
