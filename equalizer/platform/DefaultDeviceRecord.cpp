/*
 * Turns the device to give back into a small JSON text and back, and keeps that text in one file.
 * Reading checks size, shape and characters before anything is used, and a record that fails comes
 * back as an empty entry, just like a missing one.
 */
#include "DefaultDeviceRecord.h"

#include "presets/AtomicTextFile.h"

namespace dravik::platform
{

namespace
{
    constexpr int maxTextLength = 1024;        // Windows endpoint ids are about 60 characters
    constexpr juce::int64 maxFileBytes = 16384; // anything larger is not ours

    // A text of at most maxTextLength printable characters; anything else reads as empty (an
    // endpoint id or a friendly name never holds control characters).
    juce::String textMember (const juce::var& object, const char* key)
    {
        const auto& value = object[key];
        if (! value.isString())
            return {};
        const auto text = value.toString();
        if (text.length() > maxTextLength)
            return {};
        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
            if (*p < 0x20 || *p == 0x7f || (*p >= 0xd800 && *p <= 0xdfff) || *p > 0x10ffff)
                return {};
        return text;
    }
} // namespace

juce::File DefaultDeviceRecord::getStandardFile (const juce::File& settingsFolder)
{
    return settingsFolder.getChildFile ("previous-default-device.json");
}

juce::String DefaultDeviceRecord::format (const Entry& entry)
{
    // The var made from it below takes shared ownership, so the object needs no delete.
    auto* object = new juce::DynamicObject();
    object->setProperty ("previousDefaultEndpointId", entry.id);
    object->setProperty ("name", entry.name);
    return juce::JSON::toString (juce::var (object), true);
}

DefaultDeviceRecord::Entry DefaultDeviceRecord::parse (const juce::String& text)
{
    juce::var parsed;
    // Counts characters, while read() counts the file's bytes; this check also covers texts that
    // did not come from the file.
    if (text.length() > maxFileBytes || ! juce::JSON::parse (text, parsed).wasOk() || ! parsed.isObject())
        return {};
    Entry entry { textMember (parsed, "previousDefaultEndpointId"), textMember (parsed, "name") };
    // Trimmed for the test only: an accepted id is returned exactly as stored.
    if (entry.id.trim().isEmpty())
        return {};
    return entry;
}

DefaultDeviceRecord::Entry DefaultDeviceRecord::read() const
{
    // The size is checked before loading, so an oversized file is never read into memory.
    if (! isKept() || ! file.existsAsFile() || file.getSize() > maxFileBytes)
        return {};
    return parse (file.loadFileAsString());
}

juce::Result DefaultDeviceRecord::write (const Entry& entry)
{
    if (! isKept())
        return juce::Result::ok();
    // The settings folder may not exist yet; one that is already there counts as success.
    if (const auto made = file.getParentDirectory().createDirectory(); made.failed())
        return made;
    return writeTextFileAtomically (file, format (entry));
}

void DefaultDeviceRecord::clear()
{
    if (isKept())
        file.deleteFile();
}

} // namespace dravik::platform
