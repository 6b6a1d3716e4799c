// The road's cable tap over random and malformed section headers and a hostile writer moving the
// position between polls: the tap never reads outside the mapping, and what it keeps stays within
// what the writer could have published. Under AddressSanitizer the bytes after the section's end
// (up to the page boundary) are poisoned and a guard page follows, as in the reader's own fuzz.

#include "CableTap.h"

#include "internal/bridge/layout.h"

#include "MappingGuard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <unistd.h>


namespace
{

TEST (CableTapFuzz, MalformedSectionsAndHostilePositionsStayInsideTheMapping)
{
    const auto page = static_cast<std::size_t> (::sysconf (_SC_PAGESIZE));
    std::mt19937_64 random (20261217);
    auto pick = [&] (std::uint64_t n) { return static_cast<std::uint32_t> (random() % n); };
    int opened = 0;
    for (int iteration = 0; iteration < 1500; ++iteration)
    {
        const auto name = "Local\\EqTapFuzz" + std::to_string (::getpid()) + "_" + std::to_string (iteration);
        const std::size_t size = 8 + pick (3) * page + pick (page);
        os::NamedSection section;
        os::SectionError err;
        ASSERT_TRUE (section.create (name, size, err)) << err.text;
        auto* v = section.data();

        // Mostly the engine's layout with a field or two bent, sometimes noise.
        std::uint32_t fields[] = { 48000, 2, 3, 6, 0, 0, 640, 0 }; // rate, channels, bps, frame, inCap, outCap, inOff, outOff
        fields[4] = size > 646 ? static_cast<std::uint32_t> ((size - 640) / 6 * 6) : 6;
        const std::uint32_t bends[] = { 0, 1, 3, 6, 0xFFFFFFFFu, 0x80000000u, static_cast<std::uint32_t> (size),
                                        static_cast<std::uint32_t> (size - 6), static_cast<std::uint32_t> (size + 6), pick (1u << 20) };
        for (int b = pick (3); b > 0; --b)
            fields[pick (8)] = bends[pick (std::size (bends))];
        if (size >= 640 && pick (20) != 0)
        {
            std::memcpy (v, lunthe::bridge::sectionMagic, 4);
            std::memcpy (v + 8, fields, sizeof fields);
            const std::uint64_t p = pick (4) == 0 ? random() : pick (1u << 16) * 6u;
            std::memcpy (v + 128, &p, 8);
        }
        else
            for (std::size_t i = 0; i < size; ++i)
                v[i] = static_cast<std::uint8_t> (random());

        dravik::road::CableTap tap (name);
        tap.poll (0.0);
        if (tap.isOpen())
        {
            ++opened;
            std::optional<dravik::test::MappingGuard> guard (std::in_place, tap.mappedBytes(), tap.mappedSize());
            std::uint64_t published = 0;
            std::memcpy (&published, v + 128, 8);
            for (int r = 0; r < 20; ++r)
            {
                // A hostile writer: forward within the ring, far ahead, back, off the frame grid;
                // sometimes a new engine's PID.
                std::uint64_t w = published;
                switch (pick (4))
                {
                    case 0: w += pick (1u << 14) * 6u; break;
                    case 1: w = random(); break;
                    case 2: w -= pick (1u << 10); break;
                    default: w += pick (4096); break;
                }
                std::memcpy (v + 128, &w, 8);
                if (pick (10) == 0)
                {
                    const auto pid = static_cast<std::uint32_t> (random());
                    std::memcpy (v + 40, &pid, 4);
                }
                tap.poll (r);
                published = w;
            }
            guard.reset();
            if (const auto* seg = tap.latest())
            {
                // Never more frames than one ring per poll, and both sides alike.
                EXPECT_EQ (seg->samples[0].size(), seg->samples[1].size());
                EXPECT_LE (seg->samples[0].size(), 21 * size / 6);
                for (const float x : seg->samples[0])
                    ASSERT_TRUE (x >= -1.0f && x < 1.0f);
            }
        }
    }
    EXPECT_GT (opened, 100) << "too few headers passed the checks to exercise the reads";
}

} // namespace
