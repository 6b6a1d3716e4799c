// Random and malformed section headers, sizes, positions and reader slots, with a hostile
// writer changing them between reads: the reader never touches a byte outside the mapping or
// outside its own buffers. Under AddressSanitizer the bytes after the section's end (up to the
// page boundary) are poisoned, so a read there stops the test; a guard page follows.

#include "BridgeFrameProvider.h"

#include "internal/bridge/layout.h"
#include "os/named_section.h"

#include "MappingGuard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <unistd.h>
#include <vector>


namespace
{

using dravik::platform::BridgeFrameProvider;

// The fields go into the section one by one, at offsets 8, 12, 16, 20, 24 and 32, so this struct
// is not an image of the header: bytes 28 to 31 are skipped.
struct Header
{
    std::uint32_t rate, channels, bps, frameSize, inCap, inOff;
};

// The samples read are not compared with anything: a run fails through a stray access, a section
// that cannot be made, or too few opened readers.
TEST (BridgeHeaderFuzz, MalformedHeadersNeverLeadOutsideTheMappingOrTheBuffers)
{
    const auto page = static_cast<std::size_t> (::sysconf (_SC_PAGESIZE));
    // The fixed seed repeats the same draws on each run with the same page size.
    std::mt19937_64 random (20261217);
    auto pick = [&] (std::uint64_t n) { return static_cast<std::uint32_t> (random() % n); };
    int opened = 0;
    for (int iteration = 0; iteration < 1500; ++iteration)
    {
        const auto name = "Local\\EqFuzz" + std::to_string (::getpid()) + "_" + std::to_string (iteration);
        // With 4096-byte pages this gives 8 to 12295 bytes: some sections are too small for the
        // 640 header bytes, and the end can fall anywhere in a page.
        const std::size_t size = 8 + pick (3) * page + pick (page);
        os::NamedSection section;
        os::SectionError err;
        ASSERT_TRUE (section.create (name, size, err)) << err.text;
        auto* v = section.data();

        // Mostly near-valid headers with one or two fields bent, sometimes pure noise.
        Header h { 48000, 1 + pick (3), 3, 0, 0, 640 };
        h.frameSize = h.channels * 3;
        // Rounds the ring down to whole frames: 4100 bytes with 6-byte frames leave 3460, so 3456.
        // The size test also keeps the unsigned subtraction from wrapping.
        h.inCap = size > 640 + h.frameSize ? static_cast<std::uint32_t> ((size - 640) / h.frameSize * h.frameSize) : h.frameSize;
        const std::uint32_t bends[] = { 0, 1, 2, 0xFFFFFFFFu, 0x80000000u, static_cast<std::uint32_t> (size),
                                        static_cast<std::uint32_t> (size - 1), static_cast<std::uint32_t> (size + 1), pick (1u << 20) };
        // No bend, one or two; the same field can be hit twice. The capacity and frame size are
        // not recomputed, so a bent channel count contradicts them.
        for (int b = pick (3); b > 0; --b)
        {
            auto* fields = &h.rate;
            fields[pick (6)] = bends[pick (std::size (bends))];
        }
        if (size >= 640)
        {
            if (pick (20) == 0)
                for (std::size_t i = 0; i < 640; ++i)
                    v[i] = static_cast<std::uint8_t> (random());
            else
            {
                std::memcpy (v, lunthe::bridge::sectionMagic, 4);
                // Mostly 2, so that most headers get past the version and reach the field checks.
                const std::uint32_t version = pick (10) == 0 ? pick (4) : 2;
                std::memcpy (v + 4, &version, 4);
                std::memcpy (v + 8, &h.rate, 4);
                std::memcpy (v + 12, &h.channels, 4);
                std::memcpy (v + 16, &h.bps, 4);
                std::memcpy (v + 20, &h.frameSize, 4);
                std::memcpy (v + 24, &h.inCap, 4);
                std::memcpy (v + 32, &h.inOff, 4);
                // Two positions, then cursor and heartbeat of the first slot and the cursor of the
                // second, slots being 24 bytes apart. A quarter are full 64-bit noise, the rest
                // below 65536.
                for (std::size_t off : { 128, 136, 224 + 8, 224 + 16, 224 + 24 + 8 })
                {
                    const std::uint64_t p = pick (4) == 0 ? random() : pick (1u << 16);
                    std::memcpy (v + off, &p, 8);
                }
            }
        }
        else
            for (std::size_t i = 0; i < size; ++i)
                v[i] = static_cast<std::uint8_t> (random());

        BridgeFrameProvider reader;
        std::string error;
        // Reads below ask for up to 4096 frames, so many exceed the block size given here. The
        // prefill can be negative, down to -100.
        const int maxBlock = 1 + static_cast<int> (pick (2048));
        if (reader.open (name, static_cast<int> (pick (3000)) - 100, maxBlock, error))
        {
            ++opened;
            // Needs the open mapping, and ends with this block, so the poison is lifted before
            // close is called.
            const dravik::test::MappingGuard guard (reader.getMappedBytes(), reader.getMappedSize());
            std::vector<float> out;
            for (int r = 0; r < 20; ++r)
            {
                const int frames = 1 + static_cast<int> (pick (4096));
                // Sized to exactly the frames asked for, so that AddressSanitizer also sees a
                // write past the request.
                out.assign (static_cast<std::size_t> (frames) * static_cast<std::size_t> (reader.getNumChannels()), 0.0f);
                reader.read (out.data(), frames);
                // A hostile writer moves the positions and slots between reads.
                const std::uint64_t w = pick (3) == 0 ? random() : pick (1u << 22);
                // Two in three positions stay below 4194304, far more than the ring holds, and
                // need not fall on a frame boundary.
                std::memcpy (v + 128, &w, 8);
                if (pick (4) == 0)
                {
                    const std::uint64_t c = random();
                    // Any of the eight slots, so the reader's own cursor can be hit too.
                    std::memcpy (v + 224 + 24 * pick (8) + 8, &c, 8);
                }
                reader.rewind (static_cast<int> (pick (5000)));
                reader.skip (static_cast<int> (pick (5000)));
                (void) reader.getAvailableFrames();
                (void) reader.getMeasuredRate();
            }
        }
        reader.close();
    }
    // Without this the test would also pass if every header were refused and no read ever ran.
    EXPECT_GT (opened, 100) << "too few headers passed the checks to exercise the reads";
}

} // namespace
