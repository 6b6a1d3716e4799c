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
// Those bands applied to the edited side, master volume included.
void applyImportedPreset (DravikAudioProcessor& processor, const ImportedPreset& imported);

EqPreset snapshotPreset (const DravikAudioProcessor& processor, int side);
EqPreset snapshotEditedChannelPreset (const DravikAudioProcessor& processor);

} // namespace dravik
