#include "presets/PresetApply.h"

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

    auto next = lowShelf ? 1 : 0;
    const auto last = highShelf ? numBands - 2 : numBands - 1;

    for (const auto& band : middle)
        if (next <= last)
            preset.bands[(size_t) next++] = band;

    preset.volumeDb = imported.includesVolume ? imported.volumeDb : 0.0f;
    preset.includesVolume = true;
    preset.channelVolumeDb = imported.channelVolumeDb;
    return preset;
}

void applyPreset (DravikAudioProcessor& processor, int side, const EqPreset& preset)
{
    for (int band = 0; band < numBands; ++band)
        processor.writeBand (side, band, preset.bands[(size_t) band]);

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
    preset.includesVolume = true;
    preset.channelVolumeDb = pointers.getChannelVolumeDb (side);
    return preset;
}

EqPreset snapshotEditedChannelPreset (const DravikAudioProcessor& processor)
{
    return snapshotPreset (processor, processor.getEditedChannel());
}

} // namespace dravik
