// libFuzzer target: share links as they come from the command line or a hand-over file. The
// parser gives a known error, or clean content (well-formed UTF-8, not blank) and a title within
// its length; the base64url decoder never reads past its text.

#include "presets/EqTextRules.h"
#include "presets/ShareLink.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace dravik;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto text = textrules::decodeTextBytes (data, size);
    const auto link = parsePresetLink (text);
    if (link.error < PresetLink::usable || link.error > PresetLink::emptyContent)
        std::abort();
    if (link.error == PresetLink::usable)
    {
        if (link.content.trim().isEmpty() || link.title.length() > maxPresetLinkTitleLength
            || ! textrules::isWellFormedUtf8 (link.content.toStdString()))
            std::abort();
    }
    else if (presetLinkErrorText (link.error).isEmpty())
        std::abort();
    (void) decodeBase64Url (text);
    return 0;
}
