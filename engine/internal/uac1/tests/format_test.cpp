/*
 * Pins down the arithmetic that turns a sample rate, bit depth and channel count into a validated
 * format, an endpoint packet size and a frame count for each packet, along with the configuration
 * defaults and role parsing. Validation and packet sizes are driven by tables: a row builds a
 * Format, one parameterized body runs it, and the row expects either a value or the exact error
 * text, so rewording a message breaks tests here. The sizing side and the capture side are then
 * played against each other: what CapturePacketBytes splits must fit what MaxPacketSize reserves.
 * CaptureFrameClock is the one piece tested across successive calls, where the order of calls
 * matters.
 */
#include "internal/uac1/config.h"
#include "internal/uac1/format.h"
#include "internal/uac1/packets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <ostream>

namespace lunthe::uac1
{
namespace
{

using namespace std::chrono_literals;

// Ascending, evenly spaced rates. From 8000 in steps of 1000, 32 entries end at 39000 and 33 at
// 40000, so both lists stay in range and only their length decides the outcome.
std::vector<std::uint32_t> rateRun (std::uint32_t first, std::uint32_t step, int count)
{
    std::vector<std::uint32_t> r;
    for (int i = 0; i < count; ++i)
        r.push_back (first + step * static_cast<std::uint32_t> (i));
    return r;
}

// One row of the validation table: a format and the message Validate must give for it.
struct FormatCase
{
    Format format;
    std::string error; // empty: valid
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// FormatCase; without it a failing row would be printed as raw bytes.
void PrintTo (const FormatCase& c, std::ostream* os)
{
    *os << c.format.Channels << "ch/" << c.format.BitDepth << "bit/" << c.format.SampleRates.size() << " rates";
}

class FormatValidation : public ::testing::TestWithParam<FormatCase>
{
};

// Compares the whole message, so a row with several faults also fixes which of them is reported
// first.
TEST_P (FormatValidation, AcceptsOrNamesTheFirstFault)
{
    const auto& c = GetParam();
    const auto s = c.format.Validate();
    if (c.error.empty())
        EXPECT_TRUE (s.ok()) << s.error().message();
    else
    {
        // Has to be an ASSERT: the next line reads the error, which is there only when validation
        // failed.
        ASSERT_FALSE (s.ok());
        EXPECT_EQ (s.error().message(), c.error);
    }
}

std::vector<FormatCase> formatCases()
{
    // Rows appended one by one: GCC 12 warns falsely about brace tables of rows owning vectors.
    std::vector<FormatCase> v;
    const auto add = [&v] (std::vector<std::uint32_t> rates, int depth, int channels, std::string error) {
        v.push_back ({ Format { std::move (rates), depth, channels }, std::move (error) });
    };
    // The valid rows sit on the limits: lowest rate with one channel, highest rate with 32 bits
    // and eight channels, and a full list of 32 rates.
    add ({ 44100, 48000, 88200, 96000 }, 24, 2, "");
    add ({ 8000 }, 16, 1, "");
    add ({ 384000 }, 32, 8, "");
    add (rateRun (8000, 1000, 32), 24, 2, "");
    // Channels are checked before the bit depth, the depth before the rates.
    add (std::vector<std::uint32_t> {}, 12, 0, "channel count 0 out of range 1..8");
    add ({ 48000 }, 24, 9, "channel count 9 out of range 1..8");
    // The empty rate list is a second fault on purpose: the depth message must win over the one
    // about the list.
    add (std::vector<std::uint32_t> {}, 20, 2, "bit depth 20 is not 16, 24 or 32");
    add ({ 48000 }, 8, 2, "bit depth 8 is not 16, 24 or 32");
    add (std::vector<std::uint32_t> {}, 24, 2, "sample rate list must have 1..32 entries");
    add (rateRun (8000, 1000, 33), 24, 2, "sample rate list must have 1..32 entries");
    add ({ 7999 }, 24, 2, "sample rate 7999 out of range 8000..384000");
    // The first rate is good, so this row shows that later entries are range-checked too.
    add ({ 48000, 384001 }, 24, 2, "sample rate 384001 out of range 8000..384000");
    add ({ 48000, 44100 }, 24, 2, "sample rates must be ascending and unique (44100 after 48000)");
    // Equal neighbours are refused with the same message as descending ones, so the comparison has
    // to be strict.
    add ({ 44100, 44100 }, 24, 2, "sample rates must be ascending and unique (44100 after 44100)");
    // Each rate is range-checked before it is compared with the one before it.
    add ({ 48000, 1000 }, 24, 2, "sample rate 1000 out of range 8000..384000");
    return v;
}

INSTANTIATE_TEST_SUITE_P (Format, FormatValidation, ::testing::ValuesIn (formatCases()));

// Plain data only: GCC 12 warns falsely about tables of rows that own vectors.
struct PacketCase
{
    bool highSpeed;
    std::uint8_t bInterval;
    std::uint32_t rates[2]; // a second rate of 0 means one rate
    int bitDepth;
    int channels;
    int expected;      // wMaxPacketSize, when no error
    const char* error; // else; empty for none

    // Builds the owning Format on demand, so the row itself can stay plain data. The second rate
    // is appended after the first, so a row must list its rates in ascending order to describe a
    // valid format.
    Format format() const
    {
        Format f { { rates[0] }, bitDepth, channels };
        if (rates[1] != 0)
            f.SampleRates.push_back (rates[1]);
        return f;
    }
};

// Prints the highest rate only, as that is the one the packet size follows from.
void PrintTo (const PacketCase& c, std::ostream* os)
{
    *os << (c.highSpeed ? "HS" : "FS") << " bInterval " << int (c.bInterval) << " " << c.format().MaxRate() << "/"
        << c.bitDepth << "/" << c.channels;
}

class MaxPacket : public ::testing::TestWithParam<PacketCase>
{
};

// Runs for the rows of both tables below, which are instantiated under separate prefixes.
TEST_P (MaxPacket, SizeOrError)
{
    const auto& c = GetParam();
    const auto r = c.format().MaxPacketSize (c.highSpeed, c.bInterval);
    if (std::string (c.error).empty())
    {
        ASSERT_TRUE (r.ok()) << r.error().message();
        EXPECT_EQ (*r, c.expected);
    }
    else
    {
        ASSERT_FALSE (r.ok());
        EXPECT_EQ (r.error().message(), c.error);
    }
}

// Expected values are in wMaxPacketSize encoding: bytes per transaction in the low 11 bits, extra
// transactions from bit 11 up. 192 kHz in 24-bit stereo at 1 ms is 192 × 6 = 1152 bytes, sent as
// two transactions of 576, hence 0x240 | 1 << 11 = 0x0A40. The error rows cover two messages: 1152
// bytes at full speed is too big for the single packet but below 3069, while 24576 is above that
// limit and gets the longer text with the advice.
std::vector<PacketCase> packetCases()
{
    return {
        PacketCase { false, 1, { 96000, 0 }, 24, 2, 0x0240, "" },
        PacketCase { true, 4, { 192000, 0 }, 24, 2, 0x0A40, "" },
        PacketCase { true, 1, { 384000, 0 }, 32, 8, 0x0B00, "" },
        PacketCase { true, 2, { 384000, 0 }, 32, 8, 1024 | 2 << 11, "" }, // 3072 bytes: three transactions
        PacketCase { true, 2, { 384000, 0 }, 24, 6, 864 | 1 << 11, "" },  // 1728 bytes: two transactions
        PacketCase { false, 0, { 96000, 0 }, 24, 2, 0x0240, "" },         // bInterval 0 sizes as 1
        PacketCase { false, 1, { 8000, 0 }, 16, 1, 16, "" },
        PacketCase { false, 1, { 96000, 0 }, 24, 4, 0, "1152 byte isochronous packet does not fit full speed" },
        PacketCase { false, 2, { 384000, 0 }, 32, 8, 0,
                     "384000 Hz / 32 bit / 8 ch needs a 24576 byte isochronous packet every 2ms, above the 3069 byte "
                     "full-speed limit; lower the maximum sample rate or shorten bInterval" },
        PacketCase { true, 3, { 384000, 0 }, 32, 8, 0,
                     "384000 Hz / 32 bit / 8 ch needs a 6144 byte isochronous packet every 500µs, above the 3072 byte "
                     "high-speed limit; lower the maximum sample rate or shorten bInterval" }};
}

// GoogleTest accepts only letters, digits and underscores in test names and wants them unique, so
// rows are named by index; moving a row renames its test.
INSTANTIATE_TEST_SUITE_P (
    Format, MaxPacket,
    ::testing::ValuesIn (packetCases()),
    [] (const auto& p) { return "Case" + std::to_string (p.index); });

// A host sends whole frames; a packet size between two frame counts loses the last frame of
// every packet that carries the larger count. The 44.1 kHz family never divides evenly.
std::vector<PacketCase> wholeFrameCases()
{
    // Frames are rounded up before they are multiplied by the frame size. In the second row the
    // higher rate decides: 88.2 frames become 89, and 89 × 6 = 534. At 176.4 kHz, 177 × 6 = 1062
    // bytes is refused at full speed but splits into 2 × 531 at high speed.
    return {
        PacketCase { false, 1, { 44100, 0 }, 24, 2, 270, "" }, // 44.1 frames: 45 × 6, not 265
        PacketCase { false, 1, { 48000, 88200 }, 24, 2, 534, "" },
        PacketCase { false, 1, { 44100, 0 }, 16, 2, 180, "" },
        PacketCase { false, 1, { 88200, 0 }, 32, 2, 712, "" },
        PacketCase { false, 1, { 176400, 0 }, 16, 2, 708, "" },
        PacketCase { false, 1, { 176400, 0 }, 24, 2, 0, "1062 byte isochronous packet does not fit full speed" },
        PacketCase { true, 4, { 176400, 0 }, 24, 2, 531 | 1 << 11, "" },
        PacketCase { true, 1, { 44100, 0 }, 24, 2, 36, "" }, // 5.5125 frames per microframe: 6
        PacketCase { true, 2, { 176400, 0 }, 24, 6, 810, "" }};
}

INSTANTIATE_TEST_SUITE_P (
    MaxPacketSizeHoldsWholeFrames, MaxPacket,
    ::testing::ValuesIn (wholeFrameCases()),
    [] (const auto& p) { return "Case" + std::to_string (p.index); });

// Decoded capacity of wMaxPacketSize: bytes per transaction × transactions.
int packetCapacity (int wMaxPacketSize)
{
    // For 0x0B00 the low bits give 768 and bits 11 and 12 give one extra transaction, so 768 × 2 =
    // 1536 bytes.
    return (wMaxPacketSize & 0x7FF) * (1 + ((wMaxPacketSize >> 11) & 3));
}

// Every packet a transfer can carry at any listed rate fits the endpoint, and a one-transaction
// size is a whole number of frames. The packet split comes from the capture transfer sizing.
TEST (MaxPacketSizeHoldsWholeFrames, EveryTransferPacketFits)
{
    const std::vector<std::uint32_t> rates { 8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000 };
    for (bool hs : { false, true })
        for (std::uint8_t bInterval : { 1, 2, 3, 4 })
            for (int depth : { 16, 24, 32 })
                for (int channels : { 1, 2, 3, 6, 8 })
                    for (auto rate : rates)
                    {
                        const Format f { { rate }, depth, channels };
                        const auto m = f.MaxPacketSize (hs, bInterval);
                        // Combinations too large for the bus speed have no endpoint size to check;
                        // the tables above cover their errors.
                        if (! m)
                            continue;
                        SCOPED_TRACE (testing::Message() << (hs ? "HS" : "FS") << " bInterval " << int (bInterval) << " " << rate
                                                         << "/" << depth << "/" << channels);
                        const int capacity = packetCapacity (*m);
                        // Below 0x800 the transaction bits are zero. With more transactions the
                        // capacity is a multiple of the transaction count and need not be a whole
                        // number of frames.
                        if (*m < 0x800)
                        {
                            EXPECT_EQ (capacity % f.FrameSize(), 0);
                        }
                        // Different packet counts move the rounding and the remainder around, so
                        // the largest packet differs between transfers of the same rate.
                        for (int packets : { 1, 3, 8, 13, 64 })
                        {
                            const auto p = CapturePacketBytes (rate, transferInterval (hs, bInterval), f.FrameSize(), packets);
                            EXPECT_LE (*std::max_element (p.bytes.begin(), p.bytes.end()), capacity) << packets << " packets";
                        }
                        // Not oversized either: one frame less would not hold the largest packet.
                        if (*m < 0x800)
                        {
                            // The transfer must be long enough for the larger frame count to show
                            // up. At 11025 Hz and 1 ms, 8 packets carry 88 frames, 11 each, but 64
                            // packets carry 706, so the first two get 12.
                            const auto one = CapturePacketBytes (rate, transferInterval (hs, bInterval), f.FrameSize(), 64);
                            EXPECT_GT (*std::max_element (one.bytes.begin(), one.bytes.end()), capacity - f.FrameSize());
                        }
                    }
}

// The interval is 2^(bInterval - 1) units of 1 ms at full speed or 125 µs at high speed, with 0
// treated as 1. So 16 at high speed is 32768 × 125 µs = 4096 ms. Exponents of 64 and more, as from
// 65 or 255, give zero.
TEST (Format, TransferInterval)
{
    EXPECT_EQ (transferInterval (false, 0), 1ms);
    EXPECT_EQ (transferInterval (false, 1), 1ms);
    EXPECT_EQ (transferInterval (false, 4), 8ms);
    EXPECT_EQ (transferInterval (true, 1), 125us);
    EXPECT_EQ (transferInterval (true, 4), 1ms);
    EXPECT_EQ (transferInterval (true, 16), 4096ms);
    EXPECT_EQ (transferInterval (false, 65), 0ns);
    EXPECT_EQ (transferInterval (true, 255), 0ns);
    // Too long to count in nanoseconds: saturates instead of wrapping negative.
    EXPECT_EQ (transferInterval (false, 60), std::chrono::nanoseconds::max());
}

TEST (Format, Accessors)
{
    const Format f { { 44100, 48000, 96000 }, 24, 6 };
    EXPECT_EQ (f.FrameSize(), 18);
    EXPECT_EQ (f.MinRate(), 44100u);
    EXPECT_EQ (f.MaxRate(), 96000u);
    EXPECT_TRUE (f.SupportsRate (48000));
    EXPECT_FALSE (f.SupportsRate (88200));
    // WithDepth returns a changed copy: six channels of two bytes make 12, while f keeps its 24
    // bits and the rates carry over.
    EXPECT_EQ (f.WithDepth (16).FrameSize(), 12);
    EXPECT_EQ (f.WithDepth (16).SampleRates, f.SampleRates);
}

// Matching ignores case and surrounding blanks, and several aliases map to one role.
TEST (Role, Parse)
{
    struct Case
    {
        std::string text;
        Role role;
    };
    for (const auto& c : std::vector<Case> { { "", Role::Both },
                                             { "both", Role::Both },
                                             { "Both", Role::Both },
                                             { "FULL", Role::Both },
                                             { "  Render\t", Role::Playback },
                                             { "out", Role::Playback },
                                             { "play", Role::Playback },
                                             { "playback", Role::Playback },
                                             { "in", Role::Capture },
                                             { "record", Role::Capture },
                                             { " Capture ", Role::Capture } })
    {
        const auto r = ParseRole (c.text);
        ASSERT_TRUE (r.ok()) << c.text;
        EXPECT_EQ (*r, c.role) << c.text;
    }
    // The message quotes the text as it was given, with its blanks kept and quotes and line breaks
    // escaped.
    for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>> {
             { "mic", "unknown role \"mic\" (use both, playback or capture)" },
             { " loop ", "unknown role \" loop \" (use both, playback or capture)" },
             { "a\"b\n", "unknown role \"a\\\"b\\n\" (use both, playback or capture)" } })
    {
        const auto r = ParseRole (text);
        ASSERT_FALSE (r.ok());
        EXPECT_EQ (r.error().message(), message);
    }
}

// The cable number is zero-padded to two digits in the product name and to three in the serial; a
// longer number is not cut, as 123 shows.
TEST (Config, DefaultAndInterfaceNumbers)
{
    const auto c = DefaultConfig (7);
    EXPECT_EQ (c.Product, "TESK 07");
    EXPECT_EQ (c.Serial, "TESKCABLE-007");
    EXPECT_EQ (c.Manufacturer, "TESK Audio");
    EXPECT_EQ (c.VendorID, 0x1209);
    EXPECT_EQ (c.ProductID, 0xCA07);
    EXPECT_FALSE (c.HighSpeed);
    EXPECT_EQ (c.IsoInterval, 1);
    EXPECT_EQ (c.Role, Role::Both);
    EXPECT_EQ (c.Format, (Format { { 44100, 48000, 88200, 96000 }, 24, 2 }));
    EXPECT_EQ (c.OutputTerminalType, 0x0301);
    EXPECT_EQ (c.CaptureTerminalType, 0x0201);
    EXPECT_TRUE (c.Capture16BitAlt);
    EXPECT_EQ (DefaultConfig (123).Product, "TESK 123");

    struct Case
    {
        Role role;
        bool play, cap;
        int playIf, capIf;
    };
    // Streaming interfaces are numbered from 1 without gaps, so capture moves from 2 to 1 when
    // there is no playback. An absent direction reports 0.
    for (const auto& k : { Case { Role::Both, true, true, 1, 2 }, Case { Role::Playback, true, false, 1, 0 },
                           Case { Role::Capture, false, true, 0, 1 } })
    {
        Config cfg = c;
        cfg.Role = k.role;
        EXPECT_EQ (cfg.HasPlayback(), k.play);
        EXPECT_EQ (cfg.HasCapture(), k.cap);
        EXPECT_EQ (cfg.InterfaceNumbers().playback, k.playIf);
        EXPECT_EQ (cfg.InterfaceNumbers().capture, k.capIf);
    }
}

// A list containing 48000 shrinks to that single rate; other lists pass through unchanged.
TEST (Config, CaptureFormatPrefers48000)
{
    EXPECT_EQ (captureFormat ({ { 44100, 48000, 96000 }, 24, 2 }).SampleRates, (std::vector<std::uint32_t> { 48000 }));
    EXPECT_EQ (captureFormat ({ { 44100, 96000 }, 24, 2 }).SampleRates, (std::vector<std::uint32_t> { 44100, 96000 }));
    EXPECT_EQ (captureFormat ({ { 44100 }, 16, 1 }).SampleRates, (std::vector<std::uint32_t> { 44100 }));
}

// A rate or cadence that is zero or negative still yields the requested number of packets, all
// empty, whereas a packet count of zero or less yields no packets.
TEST (CapturePackets, FramesPerTransfer)
{
    struct Case
    {
        std::uint32_t rate;
        std::chrono::nanoseconds cadence;
        int frameSize, packets;
        std::vector<int> frames;
    };
    for (const auto& c : std::vector<Case> {
             // 352.8 frames rounded once per transfer, the remainder to the first packets.
             { 44100, 1ms, 6, 8, { 45, 44, 44, 44, 44, 44, 44, 44 } },
             { 48000, 1ms, 6, 8, { 48, 48, 48, 48, 48, 48, 48, 48 } },
             { 44100, 125us, 6, 8, { 6, 6, 6, 6, 5, 5, 5, 5 } },
             { 12000, 125us, 4, 1, { 2 } }, // 1.5 rounds half up
             { 44100, 1ms, 6, 3, { 44, 44, 44 } }, // 132.3
             { 0, 1ms, 6, 2, { 0, 0 } },
             { 48000, 0ms, 6, 2, { 0, 0 } },
             { 48000, -1ms, 6, 2, { 0, 0 } },
             { 48000, 1ms, 6, 0, {} },
             { 48000, 1ms, 6, -4, {} } })
    {
        const auto p = CapturePacketBytes (c.rate, c.cadence, c.frameSize, c.packets);
        EXPECT_EQ (p.frames, c.frames) << c.rate << " Hz, " << c.packets << " packets";
        // Guards the loop below, which indexes both lists with one counter.
        ASSERT_EQ (p.bytes.size(), p.frames.size());
        for (std::size_t i = 0; i < p.bytes.size(); ++i)
            EXPECT_EQ (p.bytes[i], p.frames[i] * c.frameSize);
    }
    EXPECT_EQ (FramesForIntervals (48000, 1ms, 8), 384);
    // 10 over 4 is 2 each with 2 left over, and the first two packets take those.
    EXPECT_EQ (DistributeFrames (10, 4), (std::vector<int> { 3, 3, 2, 2 }));
}

// Rounded once per transfer, 44.1 kHz ran 25 frames a second fast in 8 ms transfers and 100
// slow in 1 ms ones. A minute of transfers must carry exactly a minute of frames, whatever the
// transfer size, and every packet stays within one frame of rate x packet time.
TEST (CaptureFrameClock, CaptureRateStaysExactAcrossTransfers)
{
    struct Case
    {
        std::uint32_t rate;
        std::chrono::nanoseconds cadence;
        int packets;
    };
    for (const auto& c : std::vector<Case> { { 44100, 1ms, 1 }, { 44100, 1ms, 8 }, { 44100, 1ms, 3 },
                                             { 44100, 1ms, 10 }, { 44100, 125us, 8 }, { 22050, 1ms, 6 },
                                             { 88200, 125us, 1 }, { 48000, 1ms, 8 }, { 11025, 2ms, 5 } })
    {
        CaptureFrameClock clock;
        const auto transferNs = c.cadence.count() * c.packets;
        const std::int64_t minuteNs = 60'000'000'000;
        // The loop steps by whole transfers, so a new row must divide the minute evenly; otherwise
        // the last transfer would run past it and the exact total could not match.
        ASSERT_EQ (minuteNs % transferNs, 0);
        std::int64_t frames = 0;
        const double perPacket = static_cast<double> (c.rate) * std::chrono::duration<double> (c.cadence).count();
        for (std::int64_t t = 0; t < minuteNs; t += transferNs)
        {
            const auto p = clock.next (c.rate, c.cadence, 6, c.packets);
            ASSERT_EQ (p.frames.size(), static_cast<std::size_t> (c.packets));
            for (std::size_t i = 0; i < p.frames.size(); ++i)
            {
                // The clock may shift a frame between packets to make up for earlier rounding: at
                // 44.1 frames per packet, 44 and 45 pass but 46 does not.
                ASSERT_LE (std::abs (p.frames[i] - perPacket), 1.0) << c.rate << " Hz";
                ASSERT_EQ (p.bytes[i], p.frames[i] * 6);
                frames += p.frames[i];
            }
        }
        // Widened before multiplying, so the product is formed in 64 bits; 44100 Hz must give
        // exactly 2,646,000 frames.
        EXPECT_EQ (frames, std::int64_t { c.rate } * 60)
            << c.rate << " Hz, " << c.packets << " packets of " << c.cadence.count() << " ns";
    }
}

// The calls share one clock, so their order is part of the test: two transfers at 44.1 kHz build
// up a remainder before the switch to 48 kHz, and each change of rate must then match a transfer
// from a fresh start.
TEST (CaptureFrameClock, FirstTransferRoundsAsBeforeAndARateChangeStartsOver)
{
    CaptureFrameClock clock;
    EXPECT_EQ (clock.next (44100, 1ms, 6, 8).frames, CapturePacketBytes (44100, 1ms, 6, 8).frames);
    (void) clock.next (44100, 1ms, 6, 8);
    EXPECT_EQ (clock.next (48000, 1ms, 6, 8).frames, CapturePacketBytes (48000, 1ms, 6, 8).frames);
    EXPECT_EQ (clock.next (44100, 1ms, 6, 1).frames, std::vector<int> { 44 }) << "44.1 rounds down";
    EXPECT_EQ (clock.next (0, 1ms, 6, 2).frames, (std::vector<int> { 0, 0 }));
    EXPECT_TRUE (clock.next (44100, 1ms, 6, 0).frames.empty());
    // A cadence so long that the span overflows falls back to the rounding of one transfer.
    EXPECT_EQ (clock.next (8000, std::chrono::nanoseconds (INT64_MAX / 2), 6, 4096).frames.size(), 4096u);
}

} // namespace
} // namespace lunthe::uac1
