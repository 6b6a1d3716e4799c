// libFuzzer target: the road's cable tap over a section made from the input, with a hostile
// writer moving the position and the engine's PID between polls. The tap never reads outside
// the mapping, and what it keeps per poll is at most one ring of whole stereo frames.

#include "CableTap.h"
#include "MappingGuard.h"
#include "section_input.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in (data, size);
    fuzz::FuzzedSection section (in, "EqTapFuzz");

    dravik::road::CableTap tap (section.name);
    tap.poll (0.0);
    if (! tap.isOpen())
        return 0;

    std::optional<dravik::test::MappingGuard> guard (std::in_place, tap.mappedBytes(), tap.mappedSize());
    int polls = 1;
    while (in.remaining_bytes() > 0)
    {
        switch (in.ConsumeIntegralInRange (0, 3))
        {
            case 0: section.write64 (lunthe::bridge::offsets::inRingHeader, in.ConsumeIntegral<std::uint64_t>()); break;
            case 1: section.patch (in, 1); break;
            case 2: tap.restart(); break;
            default: break;
        }
        tap.poll (polls++);
    }
    guard.reset();
    if (const auto* seg = tap.latest())
    {
        if (seg->samples[0].size() != seg->samples[1].size() || seg->samples[0].size() > static_cast<std::size_t> (polls) * section.size / 6)
            std::abort();
        for (const float x : seg->samples[0])
            if (! (x >= -1.0f && x < 1.0f))
                std::abort();
    }
    return 0;
}
