// libFuzzer target: the written-down default playback device that a run reads at its start. Any
// bytes read as a record or as nothing; a record read back formats and reads back unchanged, and
// its id is a non-blank text of at most 1024 characters.

#include "platform/DefaultDeviceRecord.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using dravik::platform::DefaultDeviceRecord;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), static_cast<int> (size));
    const auto entry = DefaultDeviceRecord::parse (text);

    if (entry.id.isEmpty())
        return 0;
    if (entry.id.trim().isEmpty() || entry.id.length() > 1024 || entry.name.length() > 1024)
        std::abort();

    const auto again = DefaultDeviceRecord::parse (DefaultDeviceRecord::format (entry));
    if (again.id != entry.id || again.name != entry.name)
        std::abort();
    return 0;
}
