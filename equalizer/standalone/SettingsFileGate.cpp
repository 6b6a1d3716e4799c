#include "standalone/SettingsFileGate.h"

#include "processor/StateXmlCheck.h"

#include <cstring>
#include <string>

namespace dravik
{

namespace settings_gate
{

// Depth of the saved audio setup inside the file, with room to spare.
constexpr int settingsXmlDepth = 32;
// Far beyond any real settings file; a gzip body that inflates beyond it is damaged.
constexpr juce::int64 settingsByteLimit = 64 * 1024 * 1024;
// The framework's keys whose values it parses as XML documents of their own.
constexpr const char* xmlValueKeys[] = { "audioSetup" };

bool isXmlValueKey (std::string_view key)
{
    for (const auto* name : xmlValueKeys)
        if (key == name)
            return true;
    return false;
}

bool isGatedXml (std::string_view text)
{
    return state::isWellFormedUtf8 (text) && state::isStateXml (text, settingsXmlDepth);
}

// The framework writes a value's document on one line, and writes an element that follows text
// inside its parent as if indented, reaching for a line break it does not have: it crashes on an
// element with long attributes after text. It never writes text and elements side by side.
bool hasNoMixedContent (const juce::XmlElement& element)
{
    bool text = false, elements = false;
    for (auto* child : element.getChildIterator())
    {
        if (child->isTextElement())
            text = text || child->getText().trim().isNotEmpty();
        else if (! hasNoMixedContent (*child))
            return false;
        else
            elements = true;
    }
    return ! (text && elements);
}

bool valueIsReadable (std::string_view key, std::string_view value)
{
    if (! isXmlValueKey (key) || value.empty())
        return true;
    if (! isGatedXml (value))
        return false;
    const auto xml = state::parseStateText (value, settingsXmlDepth);
    return xml == nullptr || hasNoMixedContent (*xml);
}

// The binary form after its magic: a count (little-endian 32 bits), then key and value strings,
// each ending at a zero byte or at the end. The framework counts down from the count, and from the
// lowest count it wraps round and reads every string: so every string there is checked, a key is
// never empty (the framework never writes one), and a negative count is damaged.
bool isReadableBinaryBody (std::string_view body)
{
    if (body.size() < 4)
        return true; // the framework reads a count of 0
    std::int32_t stored = 0;
    std::memcpy (&stored, body.data(), 4);
    if (static_cast<std::int32_t> (juce::ByteOrder::swapIfBigEndian (static_cast<juce::uint32> (stored))) < 0)
        return false;
    body.remove_prefix (4);
    const auto next = [&body] {
        const auto end = body.find ('\0');
        const auto text = body.substr (0, end);
        body.remove_prefix (end == std::string_view::npos ? body.size() : end + 1);
        return text;
    };
    while (! body.empty())
    {
        const auto key = next();
        const auto value = next();
        if (key.empty() || ! state::isWellFormedUtf8 (key) || ! state::isWellFormedUtf8 (value) || ! valueIsReadable (key, value))
            return false;
    }
    return true;
}

bool startsWith (std::string_view bytes, const char (&magic)[5])
{
    return bytes.size() >= 4 && bytes.substr (0, 4) == std::string_view (magic, 4);
}

} // namespace settings_gate

bool isReadableSettingsFile (std::string_view bytes)
{
    using namespace settings_gate;
    if (startsWith (bytes, "PROP"))
        return isReadableBinaryBody (bytes.substr (4));
    if (startsWith (bytes, "CPRP"))
    {
        juce::MemoryInputStream packed (bytes.data() + 4, bytes.size() - 4, false);
        juce::GZIPDecompressorInputStream unpacking (packed);
        juce::MemoryBlock body;
        char chunk[8192];
        for (int n; (n = unpacking.read (chunk, sizeof (chunk))) > 0;)
        {
            if (static_cast<juce::int64> (body.getSize()) + n > settingsByteLimit)
                return false;
            body.append (chunk, static_cast<size_t> (n));
        }
        return isReadableBinaryBody (std::string_view (static_cast<const char*> (body.getData()), body.getSize()));
    }

    if (! isGatedXml (bytes))
        return false;
    // The text passed the gate, so the framework's XML reader may now read it: the values it
    // would parse again later are checked as they will be handed over.
    const auto xml = state::parseStateText (bytes, settingsXmlDepth);
    if (xml == nullptr || ! hasNoMixedContent (*xml))
        return false;
    for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
    {
        const auto key = value->getStringAttribute ("name").toStdString();
        if (value->getFirstChildElement() == nullptr && ! valueIsReadable (key, value->getStringAttribute ("val").toStdString()))
            return false;
    }
    return true;
}

bool setAsideDamagedSettingsFile (const juce::File& settingsFile)
{
    if (! settingsFile.existsAsFile())
        return false;
    if (settingsFile.getSize() <= settings_gate::settingsByteLimit)
    {
        juce::MemoryBlock bytes;
        if (! settingsFile.loadFileAsData (bytes))
            return false; // unreadable: the framework cannot read it either
        if (isReadableSettingsFile (std::string_view (static_cast<const char*> (bytes.getData()), bytes.getSize())))
            return false;
    }
    return settingsFile.moveFileTo (settingsFile.getSiblingFile (settingsFile.getFileName() + ".damaged"));
}

} // namespace dravik
