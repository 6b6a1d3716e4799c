// libFuzzer target: the text of a saved state through the gates and the framework's XML reader,
// as setStateInformation hands it over. Whatever the gates let through must parse without
// reading out of bounds and without hanging (the run sets a per-input time limit).

#include "processor/StateXmlCheck.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // The state reader stops at the first zero byte; the length field only bounds the text.
    auto text = std::string_view (reinterpret_cast<const char*> (data), size);
    text = text.substr (0, text.find ('\0'));

    if (auto xml = dravik::state::parseStateText (text, 32))
        for (auto* child : xml->getChildIterator())
            (void) child->getStringAttribute ("id");

    return 0;
}
