#pragma once

// Share links "mornell://import?data=<base64url EQ text>&title=<name>" (read with the scheme in
// any case and any number of slashes after "mornell:") and the hand-over files a second instance
// of the program drops into the preset inbox.

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <string_view>

namespace dravik
{

inline constexpr int maxPresetLinkLength = 20000;  // characters of the cleaned link
inline constexpr int maxPresetLinkTitleLength = 100; // characters; a longer title is cut

struct PresetLink
{
    enum Error
    {
        usable = 0,
        notPresetLink = 1,
        unknownAction = 2,
        noData = 3,
        undecodable = 4,
        tooLarge = 5,
        emptyContent = 6
    };

    int error = usable;
    juce::String content; // the decoded EQ text
    juce::String title;   // trimmed; empty when the link has none
};

// Trims, then takes off matching pairs of surrounding double or single quotes.
juce::String cleanLinkText (const juce::String& text);

// Decoded data and title must be well-formed UTF-8 without zero characters; anything else makes
// the link unusable (error 4), so no broken text reaches the reader or a dialog title.
PresetLink parsePresetLink (const juce::String& text);

// base64url, also '+' and '/', any trailing '='; fails on other characters, a length that leaves
// remainder 1 by 4, and leftover bits that are not zero.
std::optional<std::string> decodeBase64Url (const juce::String& text);
// base64url without trailing '='.
juce::String encodeBase64Url (std::string_view bytes);

juce::String presetLinkErrorText (int error);

// "inbox" in "Mornell" in %LOCALAPPDATA% (the roaming folder when that is missing or empty).
juce::File getPresetInboxFolder();

// "%016llx-%08x.url": milliseconds since 1970 and a random number, so names sort by creation.
juce::String makeHandOverFileName (juce::int64 millisecondsSince1970, juce::uint32 random);

// Writes the link as a new hand-over file (CR LF line ends, no line end added); false when the
// folder cannot be created or the file was not written whole.
bool writeLinkToInbox (const juce::String& link);

} // namespace dravik
