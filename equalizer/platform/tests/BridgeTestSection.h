/*
 * Lets a test put known 24-bit frames into a bridge section and look at or overwrite its raw
 * fields by byte offset. write() asks a callback for every sample, packs it with putS24() and
 * hands the batch to the section's in ring, while the running frame count carries the index over
 * to the next call. The section pointer stays null when creation fails, so check it before writing
 * or touching the bytes. The clock stands apart and holds still until the test assigns its fields.
 */
#pragma once

// A real bridge section made by the engine's bridge library, its writer (the engine's in ring)
// and a clock the test moves by hand.

#include "BridgeFrameProvider.h"

#include "internal/bridge/ring.h"
#include "internal/bridge/section.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace dravik::test
{

class FakeBridgeClock : public platform::BridgeClock
{
public:
    double highResolutionMs() const override { return ms; }
    std::uint64_t uptimeMs() const override { return uptime; }
    std::uint64_t wallClockNs() const override { return wallNs; }

    double ms = 1000.0;
    std::uint64_t uptime = 1'000'000;
    std::uint64_t wallNs = 1'700'000'000'000'000'000ull;
};

inline std::string uniqueSectionName (const char* what)
{
    // The process id keeps test programs running side by side apart, the counter keeps calls
    // within one program apart: "Chan" in process 42 first gives Local\EqTestChan42_0.
    static int made = 0;
    return "Local\\EqTest" + std::string (what) + std::to_string (::getpid()) + "_" + std::to_string (made++);
}

// 24-bit sample bytes of value v (-2^23 .. 2^23 - 1).
inline void putS24 (std::uint8_t* p, std::int32_t v)
{
    // Low byte first; the casts cut off the sign extension, so -2 is stored as FE FF FF.
    p[0] = static_cast<std::uint8_t> (v);
    p[1] = static_cast<std::uint8_t> (v >> 8);
    p[2] = static_cast<std::uint8_t> (v >> 16);
}

struct TestSection
{
    TestSection (std::uint32_t rate, std::uint32_t channelCount, std::int64_t capacityBytes, const char* what = "S")
    {
        name = uniqueSectionName (what);
        auto made = lunthe::bridge::CreateSection (name, { rate, channelCount, 3, channelCount * 3, "Test", false }, capacityBytes,
                                                   capacityBytes);
        if (made.ok())
            section = made.value();
        frameSize = channelCount * 3;
        channels = channelCount;
    }

    std::uint8_t* view() const { return section->View(); }

    // Writes frames whose channel k carries value(frameIndex, k), through the engine's writer.
    template <typename Fn>
    void write (std::uint64_t frames, Fn&& value)
    {
        bytes.resize (static_cast<std::size_t> (frames * frameSize));
        for (std::uint64_t f = 0; f < frames; ++f)
            for (std::uint32_t k = 0; k < channels; ++k)
                putS24 (bytes.data() + f * frameSize + 3 * k, value (written + f, k));
        section->In()->Write (bytes);
        // Counts frames handed to the writer, whatever the ring does with them. After 480 frames
        // the next call's callback starts at index 480.
        written += frames;
    }

    // Frames carrying their own index in channel 0 (a ramp) and its negation in channel 1.
    void writeRamp (std::uint64_t frames, std::int32_t slope = 1)
    {
        write (frames, [slope] (std::uint64_t i, std::uint32_t k)
               {
                   // The product is taken in 64 bits so that a long ramp cannot overflow. The
                   // remainder stays within 8388607 either way, so its negation fits 24 bits too;
                   // with slope 1, index 8388608 gives 0 again.
                   const auto v = static_cast<std::int32_t> ((static_cast<std::int64_t> (i) * slope) % 8388608);
                   return k == 0 ? v : -v;
               });
    }

    std::uint64_t u64 (std::size_t offset) const
    {
        std::uint64_t v;
        std::memcpy (&v, view() + offset, 8);
        return v;
    }
    std::uint32_t u32 (std::size_t offset) const
    {
        std::uint32_t v;
        std::memcpy (&v, view() + offset, 4);
        return v;
    }
    void put32 (std::size_t offset, std::uint32_t v) { std::memcpy (view() + offset, &v, 4); }
    void put64 (std::size_t offset, std::uint64_t v) { std::memcpy (view() + offset, &v, 8); }

    std::string name;
    std::shared_ptr<lunthe::bridge::Section> section;
    std::uint32_t frameSize = 0, channels = 0;
    std::uint64_t written = 0;
    std::vector<std::uint8_t> bytes;
};

// Offsets by the byte table.
inline constexpr std::size_t inWritePos = 128, inReadPos = 136, inDropped = 164, inUnderrun = 168, slot0 = 224;

} // namespace dravik::test
