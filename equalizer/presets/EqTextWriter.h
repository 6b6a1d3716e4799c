#pragma once

// The EQ text writer: one side's settings in the filter-line style that other equalizer programs
// read too. The Preamp line holds channel plus master volume for them; when the master volume is
// written, the channel volume follows as a comment of its own, so this program reads the two apart.
// Every band is written on the line of its own number, bypassed ones as OFF lines with their
// settings, so a preset read back keeps each band in its place.

#include "params/EqTypes.h"

#include <juce_core/juce_core.h>

namespace dravik
{

juce::String writeEqText (const EqPreset& preset, bool includeMasterVolume);

// Writes the text through a temporary file that replaces the target only when every byte arrived;
// the failure message is "无法写入文件：" and the target's full path.
juce::Result exportEqTextFile (const juce::File& target, const EqPreset& preset, bool includeMasterVolume);

// Four decimals where the fourth is needed (0.7074), else three (0.500, 1.410).
juce::String formatQValue (float q);
// "PK", "LS", "HS", "LP", "HP"; "PK" for any other value.
juce::String filterTypeShortName (int32_t type);

} // namespace dravik
