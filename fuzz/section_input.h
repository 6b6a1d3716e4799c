#pragma once

// A bridge section made from the fuzz input: a size, the engine's header for a 24-bit cable
// (so most inputs get past the magic), then fields overwritten with the input's values. The
// same patches stand for a hostile writer between reads. Each section has a name of its own.

#include "internal/bridge/layout.h"
#include "os/named_section.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace fuzz
{

class FuzzedSection
{
public:
    FuzzedSection (FuzzedDataProvider& in, const char* tag)
    {
        static unsigned counter = 0;
        name = std::string ("Local\\") + tag + std::to_string (::getpid()) + "_" + std::to_string (++counter);
        const auto page = static_cast<std::size_t> (::sysconf (_SC_PAGESIZE));
        size = in.ConsumeIntegralInRange<std::size_t> (8, 4 * page);
        os::SectionError error;
        if (! section.create (name, size, error))
        {
            std::fprintf (stderr, "section %s: %s\n", name.c_str(), error.text.c_str());
            std::abort();
        }
        bytes = section.data();

        if (size >= lunthe::bridge::offsets::firstData && in.ConsumeIntegralInRange (0, 15) != 0)
        {
            const std::uint32_t channels = in.ConsumeIntegralInRange<std::uint32_t> (1, 2);
            const std::uint32_t frame = channels * 3;
            const auto inCap = static_cast<std::uint32_t> ((size - lunthe::bridge::offsets::firstData) / frame * frame);
            std::memcpy (bytes, lunthe::bridge::sectionMagic, 4);
            const std::uint32_t fields[] = { lunthe::bridge::sectionVersion, 48000, channels, 3, frame, inCap, 0, 640, 0, 0x1234 };
            std::memcpy (bytes + 4, fields, sizeof fields);
        }
        patch (in, in.ConsumeIntegralInRange (0, 6));
    }

    // Writes `count` values of 1, 4 or 8 bytes at input-chosen places, mostly in the header.
    void patch (FuzzedDataProvider& in, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            constexpr std::size_t widths[] = { 1, 4, 8 };
            const auto width = widths[in.ConsumeIntegralInRange (0, 2)];
            const auto limit = std::min (size, in.ConsumeBool() ? std::size_t { 640 } : size);
            if (limit < width)
                return;
            const auto at = in.ConsumeIntegralInRange<std::size_t> (0, limit - width);
            const auto value = in.ConsumeIntegral<std::uint64_t>();
            std::memcpy (bytes + at, &value, width);
        }
    }

    void write64 (std::size_t at, std::uint64_t value)
    {
        if (at + 8 <= size)
            std::memcpy (bytes + at, &value, 8);
    }

    std::string name;
    std::size_t size = 0;
    std::uint8_t* bytes = nullptr;

private:
    os::NamedSection section;
};

} // namespace fuzz
