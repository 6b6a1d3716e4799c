/*
 * Turns a saved state's bytes into a ValueTree and repairs that tree in place. The block's header
 * and text are checked first, and the XML becomes a tree only after parseStateText has accepted
 * it. The other functions walk the root's direct children and match them to parameters by their
 * "id" property, so IDs have to be migrated before values are looked up under the new names.
 */
#include "processor/SavedState.h"

#include "params/Parameters.h"
#include "processor/StateXmlCheck.h"

#include <cmath>
#include <string_view>

namespace dravik::state
{

namespace
{

constexpr juce::uint32 stateMagic = 0x21324356; // "VC2!" little-endian
constexpr int headerSize = 8;

const juce::Identifier idProperty ("id");
const juce::Identifier valueProperty ("value");

} // namespace

std::optional<juce::ValueTree> readStateBlock (const void* data, int sizeInBytes)
{
    // At least one byte of text must follow the header; this also makes both four-byte reads below
    // stay inside the block.
    if (data == nullptr || sizeInBytes <= headerSize)
        return {};

    const auto* bytes = static_cast<const char*> (data);

    if (juce::ByteOrder::littleEndianInt (bytes) != stateMagic)
        return {};

    const auto length = juce::ByteOrder::littleEndianInt (bytes + 4);

    if (length == 0 || length >= 0x80000000u)
        return {};

    // The text ends at the first zero byte, as XML has none; the length field only bounds it.
    auto utf8 = std::string_view (bytes + headerSize, std::min ((size_t) length, (size_t) (sizeInBytes - headerSize)));
    // Without a zero byte, find gives npos and substr keeps the whole text.
    utf8 = utf8.substr (0, utf8.find ('\0'));

    const auto xml = parseStateText (utf8, maxXmlNesting);

    if (xml == nullptr)
        return {};

    auto tree = juce::ValueTree::fromXml (*xml);

    if (! tree.isValid())
        return {};

    return tree;
}

void migrateLegacyBandIds (juce::ValueTree& root)
{
    // Collected first, because appending to the root while iterating over it would change the list
    // being walked. The handles share their data with the root, so edits through them reach it.
    juce::Array<juce::ValueTree> legacy;

    for (const auto& child : root)
        if (params::isLegacyBandParameterId (child.getProperty (idProperty).toString()))
            legacy.add (child);

    for (auto child : legacy)
    {
        const auto id = child.getProperty (idProperty).toString();
        // Copied before the rename, so "band3_gain" becomes "band3_gain_l" and "band3_gain_r" with
        // the same value.
        auto right = child.createCopy();
        child.setProperty (idProperty, id + "_l", nullptr);
        right.setProperty (idProperty, id + "_r", nullptr);
        root.appendChild (right, nullptr);
    }
}

void makeParameterValuesSafe (juce::ValueTree& root, const juce::AudioProcessorValueTreeState& parameters)
{
    for (auto child : root)
    {
        auto* parameter = parameters.getParameter (child.getProperty (idProperty).toString());

        // A child without a value is left as it is; addMissingValues is what fills those in.
        if (parameter == nullptr || ! child.hasProperty (valueProperty))
            continue;

        const auto& range = parameter->getNormalisableRange();
        const auto value = static_cast<double> (child.getProperty (valueProperty));
        // getDefaultValue is normalised from 0 to 1, so it is converted to the plain units that
        // the state stores.
        auto safe = parameter->convertFrom0to1 (parameter->getDefaultValue());

        // Clamping happens in double, before the cast: 1e300 becomes the range's end instead of
        // overflowing a float.
        if (std::isfinite (value))
            safe = range.snapToLegalValue ((float) juce::jlimit ((double) range.start, (double) range.end, value));

        child.setProperty (valueProperty, safe, nullptr);
    }
}

void addMissingValues (juce::ValueTree& root, const juce::AudioProcessorValueTreeState& parameters)
{
    for (auto child : root)
        if (! child.hasProperty (valueProperty))
            if (const auto* value = parameters.getRawParameterValue (child.getProperty (idProperty).toString()))
                child.setProperty (valueProperty, value->load(), nullptr);
}

} // namespace dravik::state
