#include "usb_config.h"

#include <gtest/gtest.h>

namespace standin::usbip
{
namespace
{

// A two-alternate UAC1 playback interface written out by hand from the class's descriptor layout.
std::vector<std::uint8_t> deviceDescriptor()
{
    return { 18, 1, 0x10, 0x01, 0, 0, 0, 64, 0x09, 0x12, 0x01, 0xCA, 0x00, 0x01, 1, 2, 0, 1 };
}

std::vector<std::uint8_t> configuration()
{
    std::vector<std::uint8_t> c = { 9, 2, 0, 0, 2, 1, 0, 0x80, 50 };
    const std::vector<std::uint8_t> rest = {
        9, 4, 0, 0, 0, 1, 1, 0, 0,                              // audio control
        9, 4, 1, 0, 0, 1, 2, 0, 0,                              // streaming alt 0
        9, 4, 1, 1, 1, 1, 2, 0, 0,                              // streaming alt 1
        7, 0x24, 1, 1, 1, 1, 0,                                 // AS general
        14, 0x24, 2, 1, 2, 3, 24, 2, 0x44, 0xAC, 0, 0x80, 0xBB, 0, // 24-bit, 44100 and 48000
        9, 5, 0x01, 0x09, 0x20, 0x01, 1, 0, 0,                  // iso OUT, 288 bytes
        7, 0x25, 1, 1, 0, 0, 0,                                 // sampling frequency control
        9, 4, 1, 2, 1, 1, 2, 0, 0,                              // streaming alt 2
        7, 0x24, 1, 1, 1, 1, 0,
        11, 0x24, 2, 1, 2, 2, 16, 1, 0x80, 0xBB, 0,             // 16-bit, 48000
        9, 5, 0x01, 0x09, 0xC0, 0x00, 1, 0, 0,
        7, 0x25, 1, 0, 0, 0, 0,
    };
    c.insert (c.end(), rest.begin(), rest.end());
    c[2] = static_cast<std::uint8_t> (c.size());
    c[3] = static_cast<std::uint8_t> (c.size() >> 8);
    return c;
}

TEST (DescribeDevice, FindsStreamingAlternatesWithTheirFormats)
{
    std::string error;
    const auto d = describeDevice (deviceDescriptor(), configuration(), error);
    ASSERT_TRUE (d) << error;
    EXPECT_EQ (d->vendor, 0x1209);
    EXPECT_EQ (d->product, 0xCA01);
    EXPECT_EQ (d->productStringIndex, 2);
    ASSERT_EQ (d->alternates.size(), 2u);
    EXPECT_EQ (d->alternates[0].bits, 24);
    EXPECT_EQ (d->alternates[0].subframeBytes, 3);
    EXPECT_EQ (d->alternates[0].maxPacketSize, 288);
    EXPECT_TRUE (d->alternates[0].sampleRateControl);
    EXPECT_EQ (d->alternates[0].rates, (std::vector<std::uint32_t> { 44100, 48000 }));
    EXPECT_FALSE (d->alternates[1].sampleRateControl);
    // The most bits at the rate wins; a rate only one alternate has picks that one.
    EXPECT_EQ (d->pick (false, 48000)->alternate, 1);
    EXPECT_EQ (d->pick (false, 44100)->alternate, 1);
    EXPECT_FALSE (d->pick (false, 96000));
    EXPECT_FALSE (d->pick (true, 48000));
}

TEST (DescribeDevice, RefusesDescriptorsThatDoNotFrame)
{
    std::string error;
    auto c = configuration();
    c[9 + 9] = 40; // the streaming interface claims to run past the end
    c.resize (9 + 9 + 20);
    EXPECT_FALSE (describeDevice (deviceDescriptor(), c, error));
    auto zero = configuration();
    zero[9] = 0; // a zero length would loop for ever
    EXPECT_FALSE (describeDevice (deviceDescriptor(), zero, error));
}

TEST (StringDescriptor, DecodesUtf16IncludingChinese)
{
    // "KELVRA校准" then a lone high surrogate.
    const std::vector<std::uint8_t> raw = { 20, 3, 'K', 0, 'E', 0, 'L', 0, 'V', 0, 'R', 0, 'A', 0, 0x21, 0x68, 0xC6, 0x51, 0x00, 0xD8 };
    EXPECT_EQ (decodeStringDescriptor (raw), "KELVRA\u6821\u51C6\uFFFD");
}

} // namespace
} // namespace standin::usbip
