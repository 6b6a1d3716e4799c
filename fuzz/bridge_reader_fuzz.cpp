// libFuzzer target: the equalizer's bridge reader over a section made from the input (size,
// header, positions, reader slots), with a hostile writer changing them between the reader's
// calls. The reader never touches a byte outside the mapping (the bytes after its end are
// poisoned and a guard page follows) nor outside the buffers it is given.

#include "BridgeFrameProvider.h"
#include "MappingGuard.h"
#include "section_input.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in (data, size);
    fuzz::FuzzedSection section (in, "EqReaderFuzz");

    dravik::platform::BridgeFrameProvider reader;
    std::string error;
    const int prefill = in.ConsumeIntegralInRange (-100, 3000);
    const int maxBlock = in.ConsumeIntegralInRange (1, 2048);
    if (! reader.open (section.name, prefill, maxBlock, error))
        return 0;

    const dravik::test::MappingGuard guard (reader.getMappedBytes(), reader.getMappedSize());
    std::vector<float> out;
    while (in.remaining_bytes() > 0)
    {
        switch (in.ConsumeIntegralInRange (0, 5))
        {
            case 0:
            {
                const int frames = in.ConsumeIntegralInRange (1, 4096);
                out.assign (static_cast<std::size_t> (frames) * static_cast<std::size_t> (reader.getNumChannels()), 0.0f);
                reader.read (out.data(), frames);
                break;
            }
            case 1: reader.rewind (in.ConsumeIntegralInRange (0, 5000)); break;
            case 2: reader.skip (in.ConsumeIntegralInRange (0, 5000)); break;
            case 3:
                // The engine's writer moving its position, forward mostly.
                section.write64 (lunthe::bridge::offsets::inRingHeader, in.ConsumeIntegral<std::uint64_t>());
                break;
            case 4: section.patch (in, 1); break;
            default:
                (void) reader.getAvailableFrames();
                (void) reader.getMeasuredRate();
                (void) reader.isWriterAlive();
                (void) reader.getWriterHeartbeatAge();
                break;
        }
    }
    reader.close();
    return 0;
}
