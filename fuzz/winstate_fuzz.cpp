// libFuzzer target: the Windows-state file and the texts and blobs it carries. The first byte
// picks the reader: the whole file (what it reads writes and reads back to the same text), a
// device-format blob, a format as people write it (read back from its canonical text), a hex
// byte string, an HRESULT text.

#include "os/winstate/state.h"
#include "os/winstate/wave_format.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string_view text (reinterpret_cast<const char*> (data + 1), size - 1);
    switch (data[0] % 5)
    {
        case 0:
        {
            winstate::State state;
            std::string error;
            if (! winstate::parseState (text, state, error))
                break;
            const auto written = winstate::stateJson (state);
            winstate::State again;
            if (! winstate::parseState (written, again, error) || winstate::stateJson (again) != written)
                std::abort();
            break;
        }
        case 1:
            if (const auto f = winstate::parseWaveFormat (std::span<const std::uint8_t> (data + 1, size - 1)))
                (void) f->sampleKind();
            break;
        case 2:
        {
            winstate::FormatSpec spec;
            std::string error;
            if (! winstate::parseFormatSpec (text, spec, error))
            {
                if (error.empty())
                    std::abort();
                break;
            }
            winstate::FormatSpec again;
            if (! winstate::parseFormatSpec (winstate::formatSpecText (spec), again, error) || ! (again == spec))
                std::abort();
            const auto bytes = winstate::formatBytes (spec);
            const auto decoded = winstate::parseWaveFormat (bytes);
            if (! decoded || ! winstate::formatMatches (spec, *decoded))
                std::abort();
            break;
        }
        case 3:
        {
            std::vector<std::uint8_t> bytes;
            if (winstate::bytesFromHex (text, bytes) && bytes.size() * 2 != text.size())
                std::abort();
            break;
        }
        default: (void) winstate::hresultFromText (text); break;
    }
    return 0;
}
