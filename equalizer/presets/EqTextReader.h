#pragma once

// The EQ text reader: one side's bands, preamp and master volume from the filter-line style
// ("Preamp: ..." and "Filter n: ON PK Fc ... Hz Gain ... dB Q ...") or the column style
// ("slot,type,frequency,gain,Q" rows and "Volume=..."). It reads every line, fills what it can and
// reports: errors make the import fail, notes only inform. Nothing throws.

#include "params/EqTypes.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <string_view>

namespace dravik
{

// Files larger than this are refused before anything is read: an EQ text is a few hundred bytes.
inline constexpr juce::int64 maxEqTextFileBytes = 1024 * 1024;

ImportedPreset parseEqText (const juce::String& text);
ImportedPreset readEqTextFile (const juce::File& file);
juce::String summarizeImport (const ImportedPreset& imported);
// The reader's last note on the slots left at the default layout ("... 段已置为平坦").
bool isMissingBandsNote (const juce::String& note);

// "Peaking", "LowShelf", "HighShelf", "LowPass", "HighPass".
const juce::StringArray& getFilterTypeNames();
// Canonical names and the aliases of each type (PK, LSC, HPF, ...), any case.
std::optional<FilterType> parseFilterType (const juce::String& word);

// Steps of the reader, open for tests.
namespace eqtext
{
std::optional<double> findNumberBeforeUnit (std::u32string_view line, std::u32string_view unit);
bool hasUnitNumber (std::u32string_view line);
std::optional<double> findQValue (std::u32string_view line);
// The number before the first ':' (at most two digits, 0 included); nothing for a line without one.
std::optional<int> readFilterNumber (std::u32string_view line);
bool isOnOffFilterLine (std::u32string_view line);
// Q of a band that is `octaves` wide between its -3 dB points; nothing for a width that is not
// positive.
std::optional<double> qFromBandwidthOctaves (double octaves);
} // namespace eqtext

} // namespace dravik
