// libFuzzer target: EQ text as it arrives in an imported file or a share link's data, through
// the reader's own decoding (UTF-8 when valid, else the ANSI code page). Every filled slot stays
// in range, and a text read without errors writes and reads back without errors.

#include "presets/EqTextReader.h"
#include "presets/EqTextRules.h"
#include "presets/EqTextWriter.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace dravik;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto text = textrules::decodeTextBytes (data, size);
    const auto p = parseEqText (text);

    for (size_t s = 0; s < static_cast<size_t> (numBands); ++s)
    {
        const auto& b = p.bands[s];
        if (! (b.type >= 0 && b.type < numFilterTypes) || ! (b.freq >= 20.0f && b.freq <= 20000.0f)
            || ! (b.gain >= -12.0f && b.gain <= 12.0f) || ! (b.q >= 0.1f && b.q <= 10.0f) || (p.enabled[s] && b.bypass))
            std::abort();
    }
    if (! (std::abs (p.channelVolumeDb) <= 12.0f && std::abs (p.volumeDb) <= 24.0f))
        std::abort();

    if (p.errors.isEmpty())
    {
        const auto again = parseEqText (writeEqText (p, true));
        if (! again.errors.isEmpty())
            std::abort();
    }
    return 0;
}
