#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>
#include <string_view>

namespace dravik::state
{

// The deepest element nesting a saved state may have. The processor's own states are two levels
// deep; the framework's XML reader recurses once per level, so a hostile document thousands of
// levels deep would overflow the stack before it could be rejected as XML.
inline constexpr int maxXmlNesting = 32;

// Reads the framework's XML state block ("VC2!", length, UTF-8 XML, zero byte) into a tree.
// Nothing for a block shorter than 9 bytes, a wrong magic, a length of 0 or of 2^31 and more,
// text that is not well-formed UTF-8 or not XML of the form a state takes (isStateXml: checked
// before the framework's XML reader, which hangs or reads past the end on some malformed text;
// a repeated attribute is refused, as its values could disagree), nesting deeper than
// maxXmlNesting, and an invalid tree. The text is the first min(length, size - 8) bytes after the
// header, up to a zero byte.
std::optional<juce::ValueTree> readStateBlock (const void* data, int sizeInBytes);

// States of the earlier single-side parameter set carry "band3_gain" and so on: each such child
// becomes the left side's parameter, and a copy of it, appended last, the right side's.
void migrateLegacyBandIds (juce::ValueTree& root);

// Makes every value a child gives a known parameter one the parameter can hold: numbers are
// clamped and snapped to the parameter's range, a value that is not finite (hand edits, other
// writers) becomes the parameter's default. Read as double, so an out-of-range text such as
// "1e999" never reaches a float conversion.
void makeParameterValuesSafe (juce::ValueTree& root, const juce::AudioProcessorValueTreeState& parameters);

// The framework leaves a parameter's child without a value when a restored state lacked it (the
// parameter took its default) until the parameter next changes; this gives every such child of a
// copy the parameter's current value, so each saved child has both "id" and "value".
void addMissingValues (juce::ValueTree& root, const juce::AudioProcessorValueTreeState& parameters);

} // namespace dravik::state
