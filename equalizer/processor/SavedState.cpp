#include "processor/SavedState.h"

#include "params/Parameters.h"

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

// The index just past the first `what` at or after `from`; npos when the text ends first.
size_t indexAfter (std::string_view text, size_t from, std::string_view what)
{
    const auto found = text.find (what, from);
    return found == std::string_view::npos ? found : found + what.size();
}

// The index just past the '>' that ends the tag starting at `from`, skipping quoted attribute
// values; npos when the tag never ends.
size_t indexAfterTag (std::string_view text, size_t from, bool& selfClosing)
{
    char quote = 0;

    for (auto i = from; i < text.size(); ++i)
    {
        const auto c = text[i];

        if (quote != 0)
        {
            if (c == quote)
                quote = 0;
        }
        else if (c == '"' || c == '\'')
        {
            quote = c;
        }
        else if (c == '>')
        {
            selfClosing = i > from && text[i - 1] == '/';
            return i + 1;
        }
    }

    return std::string_view::npos;
}

// Well-formed UTF-8 as Unicode's table of byte sequences gives it: no overlong forms, no
// surrogates, nothing above U+10FFFF. The framework's text code assumes it: its XML reader steps
// past the end of a malformed character, and a string built from a zero-terminated text counts an
// overlong form as fewer bytes than it copies.
bool isWellFormedUtf8 (std::string_view text)
{
    const auto byteAt = [&] (size_t k) { return k < text.size() ? (unsigned) (unsigned char) text[k] : 0x100u; };

    for (size_t i = 0; i < text.size();)
    {
        const auto lead = byteAt (i);

        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        auto length = 0;
        auto secondLow = 0x80u, secondHigh = 0xbfu;

        if (lead >= 0xc2 && lead <= 0xdf)
            length = 2;
        else if (lead >= 0xe0 && lead <= 0xef)
            length = 3, secondLow = lead == 0xe0 ? 0xa0u : 0x80u, secondHigh = lead == 0xed ? 0x9fu : 0xbfu;
        else if (lead >= 0xf0 && lead <= 0xf4)
            length = 4, secondLow = lead == 0xf0 ? 0x90u : 0x80u, secondHigh = lead == 0xf4 ? 0x8fu : 0xbfu;
        else
            return false;

        if (byteAt (i + 1) < secondLow || byteAt (i + 1) > secondHigh)
            return false;

        for (auto k = 2; k < length; ++k)
            if (byteAt (i + (size_t) k) < 0x80 || byteAt (i + (size_t) k) > 0xbf)
                return false;

        i += (size_t) length;
    }

    return true;
}

} // namespace

// Works on the UTF-8 bytes: every marker is ASCII, and no byte of a multi-byte character is.
bool isXmlNestingWithin (std::string_view text, int maxDepth)
{
    auto depth = 0;

    for (auto i = text.find ('<'); i != std::string_view::npos; i = text.find ('<', i))
    {
        const auto rest = text.substr (i);

        if (rest.starts_with ("<!--"))
            i = indexAfter (text, i, "-->");
        else if (rest.starts_with ("<![CDATA["))
            i = indexAfter (text, i, "]]>");
        else if (rest.starts_with ("<?") || rest.starts_with ("<!"))
            i = indexAfter (text, i, ">");
        else if (rest.starts_with ("</"))
        {
            depth = std::max (0, depth - 1); // stray end tags earn no credit for later openings
            i = indexAfter (text, i, ">");
        }
        else
        {
            auto selfClosing = false;
            i = indexAfterTag (text, i + 1, selfClosing);

            if (i != std::string_view::npos && ! selfClosing && ++depth > maxDepth)
                return false;
        }

        // An unfinished construct ends the text: the XML reader rejects it without going deeper.
        if (i == std::string_view::npos)
            return true;
    }

    return true;
}

std::optional<juce::ValueTree> readStateBlock (const void* data, int sizeInBytes)
{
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
    utf8 = utf8.substr (0, utf8.find ('\0'));

    if (! isWellFormedUtf8 (utf8) || ! isXmlNestingWithin (utf8, maxXmlNesting))
        return {};

    const auto xml = juce::parseXML (juce::String::fromUTF8 (utf8.data(), (int) utf8.size()));

    if (xml == nullptr)
        return {};

    auto tree = juce::ValueTree::fromXml (*xml);

    if (! tree.isValid())
        return {};

    return tree;
}

void migrateLegacyBandIds (juce::ValueTree& root)
{
    juce::Array<juce::ValueTree> legacy;

    for (const auto& child : root)
        if (params::isLegacyBandParameterId (child.getProperty (idProperty).toString()))
            legacy.add (child);

    for (auto child : legacy)
    {
        const auto id = child.getProperty (idProperty).toString();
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

        if (parameter == nullptr || ! child.hasProperty (valueProperty))
            continue;

        const auto& range = parameter->getNormalisableRange();
        const auto value = static_cast<double> (child.getProperty (valueProperty));
        auto safe = parameter->convertFrom0to1 (parameter->getDefaultValue());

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
