#pragma once

// The preset operations on a processor, message thread: one side's bands, master volume and
// channel volume from a preset and back. Side 2 is the right side, any other value the left.

#include "params/EqTypes.h"

namespace dravik
{

class DravikAudioProcessor;

void applyPreset (DravikAudioProcessor& processor, int side, const EqPreset& preset);
void applyPresetToEditedChannel (DravikAudioProcessor& processor, const EqPreset& preset);

// The ten bands an EQ text's filters make: the last enabled low shelf takes band 1 and the last
// high shelf band 10; every other enabled filter, in frequency order (text order among equal
// frequencies), fills the bands between; what does not fit is dropped, free bands keep the
// default layout. The master volume is included.
EqPreset fitImportedFilters (const ImportedPreset& imported);
// What an import of `imported` does with the text's filter lines: how many were read, how many
// reach a band, and why the others do not (switched off in the text is not a loss).
struct ImportOutcome
{
    int read = 0;
    int applied = 0;
    int switchedOff = 0;
    juce::StringArray dropped; // one reason each, with its count
    int droppedCount = 0;

    // No filter line at all: nothing to import ("预设内容是空的").
    bool isEmpty() const noexcept { return read == 0; }
    bool isPartial() const noexcept { return droppedCount > 0; }
    // The counts and reasons as the import box puts them above the reader's summary.
    juce::String describe() const;
};
ImportOutcome describeImport (const ImportedPreset& imported);

// Those bands applied to the edited side, master volume included.
void applyImportedPreset (DravikAudioProcessor& processor, const ImportedPreset& imported);

EqPreset snapshotPreset (const DravikAudioProcessor& processor, int side);
EqPreset snapshotEditedChannelPreset (const DravikAudioProcessor& processor);

} // namespace dravik
