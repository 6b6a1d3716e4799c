#pragma once

// What a preset keeps beside its EQ text: output device, channel mode, lock, FIR mode, bypass,
// limiter, both channel volumes, which side the text holds and the other side's bands. Stored as
// one line of JSON in the preset's ".kelvra.json" file.

#include "params/EqTypes.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace dravik
{

class DravikAudioProcessor;

struct PresetState
{
    PresetState();

    juce::String outputDevice;
    int32_t channelMode = 0;
    bool uiLocked = false;
    bool firMode = false;
    bool bypass = false;
    bool limiter = true;
    float channelVolumeLeft = 0.0f;
    float channelVolumeRight = 0.0f;
    int32_t txSide = 0;
    bool hasOtherSideBands = false;
    BandArray otherSideBands; // the band bypass flags never travel in the file
};

// A state file is a few hundred bytes; anything much larger is not one.
inline constexpr juce::int64 maxPresetStateFileBytes = 64 * 1024;
// Deeper nesting than the file's own three levels is refused before the framework's recursive
// parser sees it.
inline constexpr int maxPresetStateNesting = 16;

// One line, UTF-8 as it stands (no \u escapes for non-ASCII), members in their fixed order.
juce::String writePresetStateJson (const PresetState& state);

// Never fails: text that is not a JSON object, too large or too deep gives the default record; a
// missing key, a value of the wrong type or a number out of range gives that field's default. Each
// such case adds one line to `problems` when it is given.
PresetState parsePresetStateJson (const juce::String& text, juce::StringArray* problems = nullptr);

// Locale-free JSON number: integral values as "N.0", others with at most 15 decimal places and no
// trailing zeros; "null" for values that are not finite.
juce::String formatJsonNumber (double value);

// Empty when `text` is one JSON value (RFC 8259) nested at most `maxDepth` deep with no empty
// object key; else what is wrong and where. Iterative, so any depth of input is safe.
juce::String checkStrictJson (const juce::String& text, int maxDepth);

// What applying a state needs from the main view; every member may be empty.
struct PresetStateTarget
{
    std::function<void (const juce::String&)> openOutputDevice; // opens it and remembers it as the last one
    std::function<void (const juce::String&)> log;              // the channel log
    std::function<void (int)> setChannelMode;                    // else the parameter is written directly
    std::function<void (bool)> setLocked;
};

// The running equalizer's state; the output device and the lock come from the main view.
PresetState capturePresetState (const DravikAudioProcessor& processor, const juce::String& outputDevice, bool uiLocked);

// Output device, log line, channel mode, the other side's bands, FIR mode, bypass, limiter, both
// channel volumes, lock: in that order.
void applyPresetState (DravikAudioProcessor& processor, const PresetState& state, const PresetStateTarget& target);

// "载入预设状态：channelMode=…，另一侧频段有|无，txSide=…", numbers as stored.
juce::String describePresetStateLoad (const PresetState& state);

} // namespace dravik
