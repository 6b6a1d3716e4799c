// libFuzzer target: the engine's side of a bridge section against hostile peers. Sometimes a
// section of that name already exists with the input's bytes (the engine takes it over, keeping
// positions and slots); then the input's writes to the shared fields (positions, counters,
// reader slots, plug-in fields) alternate with the engine's own calls: producing into the in
// ring, mixing the out and writer rings for the recording side, reading the plug-in's fields.
// No access outside the mapping, and the mix delivers only what was asked.

#include "internal/bridge/mix_buffer.h"
#include "internal/bridge/ring.h"
#include "internal/bridge/section.h"
#include "section_input.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in (data, size);
    std::optional<fuzz::FuzzedSection> earlier;
    if (in.ConsumeBool())
        earlier.emplace (in, "EngineSectionFuzz");

    lunthe::bridge::Config cfg;
    cfg.SampleRate = 48000;
    cfg.Channels = in.ConsumeIntegralInRange<std::uint32_t> (1, 2);
    cfg.BytesPerSample = in.ConsumeBool() ? 3 : 2;
    cfg.FrameSize = cfg.Channels * cfg.BytesPerSample;
    cfg.Name = "Fuzz";
    const auto inCap = in.ConsumeIntegralInRange<std::int64_t> (0, 8192);
    const auto outCap = in.ConsumeIntegralInRange<std::int64_t> (0, 8192);
    static unsigned counter = 0;
    const auto name = earlier ? earlier->name : "Local\\EngineSectionFuzzNew" + std::to_string (++counter);
    auto created = lunthe::bridge::CreateSection (name, cfg, inCap, outCap);
    if (! created)
        return 0;
    auto section = *created;
    auto* view = section->View();
    const auto total = static_cast<std::size_t> (section->Layout().total);
    auto mix = lunthe::bridge::NewMixBuffer (section->Capture(), static_cast<int> (cfg.FrameSize));

    std::vector<std::uint8_t> block;
    while (in.remaining_bytes() > 0)
    {
        switch (in.ConsumeIntegralInRange (0, 5))
        {
            case 0:
            {
                // A peer's write to a shared field: anywhere in the header, 4 or 8 bytes wide.
                const auto at = in.ConsumeIntegralInRange<std::size_t> (0, std::min<std::size_t> (total, 640) - 8) & ~std::size_t { 3 };
                const auto value = in.ConsumeIntegral<std::uint64_t>();
                std::memcpy (view + at, &value, in.ConsumeBool() ? 8 : 4);
                break;
            }
            case 1:
            {
                const auto frames = in.ConsumeIntegralInRange<std::size_t> (0, 2048);
                block.assign (frames * cfg.FrameSize, 0x5A);
                (void) section->In()->Write (block);
                break;
            }
            case 2:
            {
                const auto frames = in.ConsumeIntegralInRange<std::size_t> (0, 2048);
                block.assign (frames * cfg.FrameSize + 8, 0xEE);
                const auto n = mix->ReadSilence (std::span (block.data(), frames * cfg.FrameSize));
                if (n > frames * cfg.FrameSize || block[frames * cfg.FrameSize] != 0xEE)
                    std::abort();
                break;
            }
            case 3: mix->SetTargetFrames (in.ConsumeIntegralInRange (-10, 4096)); break;
            case 4:
                for (const auto& ring : section->Capture())
                {
                    (void) ring->AvailableFrames();
                    (void) ring->TrimTo (in.ConsumeIntegralInRange (0, 4096));
                    (void) ring->Counters();
                }
                break;
            default:
                (void) section->PluginState();
                (void) section->Format();
                (void) mix->Counters();
                (void) mix->Stats();
                section->Beat();
                break;
        }
    }
    (void) section->Close();
    return 0;
}
