// libFuzzer target: the vendor's version file and the comparison of what it says. The version
// keeps only "0123456789.vV" from the first non-blank line, the format error stands exactly when
// it has no "."; the numbers are one per "." plus one, never negative; "newer" is a strict order.

#include "platform/VersionText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace dravik::platform;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // Two files: the bytes up to the middle and the rest.
    const auto* bytes = reinterpret_cast<const char*> (data);
    const auto a = readVersionFile (bytes, size / 2);
    const auto b = readVersionFile (bytes + size / 2, size - size / 2);

    for (const auto* answer : { &a, &b })
    {
        if (answer->version.find_first_not_of ("0123456789.vV") != std::string::npos)
            std::abort();
        if ((answer->version.find ('.') == std::string::npos) == answer->error.empty())
            std::abort();

        const auto numbers = parseVersion (juce::String (answer->version.c_str()));
        auto text = juce::String (answer->version.c_str()).toLowerCase();
        if (text.startsWithChar ('v'))
            text = text.substring (1);
        const auto expected = text.isEmpty() ? 0u : static_cast<size_t> (text.length() - text.removeCharacters (".").length() + 1);
        if (numbers.size() != expected)
            std::abort();
        for (auto n : numbers)
            if (n < 0)
                std::abort();
    }

    if (isNewerVersion (a.version, a.version) || (isNewerVersion (a.version, b.version) && isNewerVersion (b.version, a.version)))
        std::abort();
    return 0;
}
