#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

namespace dravik
{

inline constexpr int numBands = 10;

// A channel side as the parameters, presets and the filter bank all number it: 1 is the left side
// (ID suffix "l"), 2 the right side ("r"). Any number other than 2 means the left side.
enum class Side : int
{
    left = 1,
    right = 2
};

constexpr Side sideFromNumber (int number) noexcept { return number == 2 ? Side::right : Side::left; }
constexpr int sideNumber (Side side) noexcept { return static_cast<int> (side); }

// The index of a band's "type" choice; values outside 0..4 design a pass-through section.
enum class FilterType : int32_t
{
    peak = 0,
    lowShelf = 1,
    highShelf = 2,
    lowPass = 3,
    highPass = 4
};

inline constexpr int numFilterTypes = 5;

struct BandSettings
{
    int32_t type = static_cast<int32_t> (FilterType::peak);
    float freq = 1000.0f;
    float gain = 0.0f;
    float q = 0.7074f; // not 1/sqrt(2): hosts and saved states know this default
    bool bypass = false;
};

using BandArray = std::array<BandSettings, numBands>;

// Writes the flat default layout: a low shelf, eight peaks an octave apart and a high shelf.
void fillDefaultBands (BandArray& bands);

// One side's equalizer as presets and the processor exchange it.
struct EqPreset
{
    EqPreset();

    BandArray bands;
    float volumeDb = 0.0f;
    bool includesVolume = true;
    float channelVolumeDb = 0.0f;
};

// An EQ text as the importers read it: the slots in `enabled` are the ones the text filled.
struct ImportedPreset : EqPreset
{
    std::array<bool, numBands> enabled {};
    juce::StringArray errors;
    juce::StringArray notes;

    // The filter lines (rows) the reader met, and why those that fill no slot were left out.
    struct FilterTally
    {
        int lines = 0;            // every filter line or row that names a filter
        int switchedOff = 0;      // "OFF" in the text
        int unsupportedType = 0;  // a type the equalizer does not have
        int outOfRange = 0;       // numbered outside 1 to 10, or more than ten filters
        int invalidValue = 0;     // a frequency or Q that is not positive
        int overwritten = 0;      // a later line of the same number took its slot
    };
    FilterTally tally;
};

namespace params
{

// The band ranges: the parameters' ranges, and what the filter bank clamps settings to.
inline constexpr float minFrequencyHz = 20.0f;
inline constexpr float maxFrequencyHz = 20000.0f;
inline constexpr float minBandGainDb = -12.0f;
inline constexpr float maxBandGainDb = 12.0f;
inline constexpr float minQ = 0.1f;
inline constexpr float maxQ = 10.0f;

// Which side the editor shows and which side's bands filter the right channel.
enum class ChannelMode : int
{
    both = 0,
    left = 1,
    right = 2
};

} // namespace params

} // namespace dravik
