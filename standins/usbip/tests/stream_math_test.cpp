/*
 * Exercises three numeric pieces of the playback path: how many frames go in packet k, how a float
 * becomes little-endian bytes, and what a generated tone contains. The packet cases are
 * parameterised by rate and packet length, and sum the sizes over whole seconds. Packing is
 * compared byte for byte, and the tone is compared with a computed sine.
 */
#include "out_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace standin::usbip
{
namespace
{

struct RateCase
{
    std::uint32_t rate;
    std::uint32_t packetMicros;
    std::set<int> sizes; // the packet sizes a second of packets may use
};

class FramesInPacket : public ::testing::TestWithParam<RateCase>
{
};

TEST_P (FramesInPacket, EverySecondCarriesExactlyTheRate)
{
    const auto& c = GetParam();
    // Packets in one second: 1000 at 1000 microseconds, 8000 at 125. At 44100 Hz and 1000
    // microseconds, 44 frames in each packet give 44000, so 100 packets of the second must carry
    // 45.
    const std::uint64_t perSecond = 1000000 / c.packetMicros;
    // The packet index keeps counting across the seconds, so an error that builds up after the
    // first second is caught too.
    for (std::uint64_t second = 0; second < 3; ++second)
    {
        std::uint64_t frames = 0;
        for (std::uint64_t k = second * perSecond; k < (second + 1) * perSecond; ++k)
        {
            const int n = framesInPacket (k, c.rate, c.packetMicros);
            EXPECT_TRUE (c.sizes.count (n)) << "packet " << k << " has " << n << " frames";
            frames += static_cast<std::uint64_t> (n);
        }
        EXPECT_EQ (frames, c.rate) << "second " << second;
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, FramesInPacket,
                          ::testing::Values (RateCase { 44100, 1000, { 44, 45 } }, RateCase { 48000, 1000, { 48 } },
                                             RateCase { 88200, 1000, { 88, 89 } }, RateCase { 96000, 125, { 12 } },
                                             RateCase { 44100, 125, { 5, 6 } }, RateCase { 192000, 2000, { 384 } }));

TEST (PackSample, FullScaleAndRoundingInEachContainer)
{
    struct Case
    {
        float v;
        int bytes, bits;
        std::vector<std::uint8_t> expected;
    };
    // Expected bytes run from low to high: 0.5 in 24 bits is 0x400000, stored as 00 00 40, and
    // -0.5 in 16 bits is 0xC000, stored as 00 C0.
    const Case cases[] = {
        { 1.0f, 3, 24, { 0xFF, 0xFF, 0x7F } },    // clamps to the largest positive value
        { -1.0f, 3, 24, { 0x00, 0x00, 0x80 } },
        { 0.5f, 3, 24, { 0x00, 0x00, 0x40 } },
        { 0.5f, 2, 16, { 0x00, 0x40 } },
        { -0.5f, 2, 16, { 0x00, 0xC0 } },
        { 0.5f, 4, 24, { 0x00, 0x00, 0x00, 0x40 } }, // 24 valid bits at the top of 32
        { 2.0f, 2, 16, { 0xFF, 0x7F } },
    };
    for (const auto& c : cases)
    {
        std::vector<std::uint8_t> out (static_cast<std::size_t> (c.bytes));
        packSample (c.v, c.bytes, c.bits, out.data());
        EXPECT_EQ (out, c.expected) << c.v << " in " << c.bits << "/" << c.bytes * 8;
    }
}

TEST (Tone, EachChannelCarriesItsOwnFrequency)
{
    auto tone = makeTone ({ 1000.0, 2000.0 }, 0.0);
    std::vector<float> frames (48000 * 2);
    tone->render (frames.data(), 48000, 2, 48000);
    // Goertzel-free check: correlation with the expected sine over one second.
    for (int c = 0; c < 2; ++c)
    {
        const double f = c == 0 ? 1000.0 : 2000.0;
        double dot = 0, energy = 0;
        for (int i = 0; i < 48000; ++i)
        {
            // Both tones complete whole cycles in the second, so the other channel's tone would
            // correlate to about 0. A ratio of 1 therefore needs the right frequency, full
            // amplitude and a start at phase zero.
            const double ref = std::sin (2 * M_PI * f * i / 48000.0);
            dot += frames[static_cast<std::size_t> (2 * i + c)] * ref;
            energy += ref * ref;
        }
        EXPECT_NEAR (dot / energy, 1.0, 1e-4) << "channel " << c;
    }
}

} // namespace
} // namespace standin::usbip
