/*
 * Checks the USB descriptors that NewDescriptors builds from a Config, byte for byte, against a
 * hand-written table and variations on it. Each test starts from DefaultConfig, changes a field or
 * two, and runs the result through build, which fails the test if construction fails. The expected
 * bytes are spliced from table rows, or the produced set is walked by its length bytes to pull out
 * endpoints and sample rates. Further tests cover string encoding and truncation, the exact error
 * texts for bad configurations and damaged descriptors, and which descriptor requests get a reply.
 */
#include "internal/uac1/descriptors.h"

#include "hex_bytes.h"

#include <gtest/gtest.h>

namespace lunthe::uac1
{
namespace
{

Bytes cat (std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const auto& p : parts)
        for (auto x : p)
            b.push_back (x);
    return b;
}

// The configuration set of DefaultConfig, row by row as the device model defines it.
const std::vector<Bytes>& defaultRows()
{
    // Built once and handed out by reference. Each row is one whole descriptor whose first byte is
    // its length, and the trailing number is its byte offset in the set. Tests use those offsets
    // directly (9, 50, 59, 291), so a row that changes length shifts every later offset and the
    // total in the first row.
    static const std::vector<Bytes> rows = {
        hex ("09 02 2A 01 03 01 00 80 32"),                               // 0
        hex ("09 04 00 00 00 01 01 00 00"),                               // 9
        hex ("0A 24 01 00 01 48 00 02 01 02"),                            // 18
        hex ("0C 24 02 01 01 01 00 02 03 00 00 00"),                      // 28
        hex ("0A 24 06 02 01 01 03 00 00 00"),                            // 40
        hex ("09 24 03 03 01 03 00 02 00"),                               // 50
        hex ("0C 24 02 04 01 02 00 02 03 00 00 00"),                      // 59
        hex ("0A 24 06 05 04 01 03 00 00 00"),                            // 71
        hex ("09 24 03 06 01 01 00 05 00"),                               // 81
        hex ("09 04 01 00 00 01 02 00 00"),                               // 90
        hex ("09 04 01 01 01 01 02 00 00"),                               // 99
        hex ("07 24 01 01 01 01 00"),                                     // 108
        hex ("14 24 02 01 02 03 18 04 44 AC 00 80 BB 00 88 58 01 00 77 01"), // 115
        hex ("09 05 01 09 40 02 01 00 00"),                               // 135
        hex ("07 25 01 00 00 00 00"),                                     // 144
        hex ("09 04 01 02 01 01 02 00 00"),                               // 151
        hex ("07 24 01 01 01 01 00"),                                     // 160
        hex ("14 24 02 01 02 02 10 04 44 AC 00 80 BB 00 88 58 01 00 77 01"), // 167
        hex ("09 05 01 09 80 01 01 00 00"),                               // 187
        hex ("07 25 01 00 00 00 00"),                                     // 196
        hex ("09 04 02 00 00 01 02 00 00"),                               // 203
        hex ("09 04 02 01 01 01 02 00 00"),                               // 212
        hex ("07 24 01 06 01 01 00"),                                     // 221
        hex ("0B 24 02 01 02 03 18 01 80 BB 00"),                         // 228
        hex ("09 05 82 0D 40 02 01 00 00"),                               // 239
        hex ("07 25 01 00 00 00 00"),                                     // 248
        hex ("09 04 02 02 01 01 02 00 00"),                               // 255
        hex ("07 24 01 06 01 01 00"),                                     // 264
        hex ("0B 24 02 01 02 02 10 01 80 BB 00"),                         // 271
        hex ("09 05 82 0D 80 01 01 00 00"),                               // 282
        hex ("07 25 01 00 00 00 00"),                                     // 291
    };
    return rows;
}

// Row indices, not byte offsets: rows (3, 6) yields the three descriptors at offsets 28, 40 and
// 50. Nothing checks the range, so the upper bound must not exceed the row count.
Bytes rows (std::size_t from, std::size_t to) // [from, to)
{
    Bytes b;
    for (auto i = from; i < to; ++i)
        b = cat ({ b, defaultRows()[i] });
    return b;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the caller gets an empty Descriptors, with the error text already recorded.
Descriptors build (const Config& c)
{
    auto d = NewDescriptors (c);
    EXPECT_TRUE (d.ok()) << d.error().message();
    return d.ok() ? *d : Descriptors {};
}

TEST (Descriptors, DefaultConfigurationMatchesTheDeviceModelsTable)
{
    const auto d = build (DefaultConfig (1));
    EXPECT_EQ (d.Configuration, rows (0, defaultRows().size()));
    // The last row starts at 291 and is 7 bytes long, giving 298, or 0x012A, which is the 2A 01 in
    // the first row.
    EXPECT_EQ (d.Configuration.size(), 298u);
    EXPECT_EQ (d.Device, hex ("12 01 10 01 00 00 00 40 09 12 01 CA 00 01 01 02 03 01"));
    EXPECT_EQ (d.Qualifier, hex ("0A 06 00 02 00 00 00 40 01 00"));
    EXPECT_EQ (d.Strings.at (0), hex ("04 03 09 04"));
    EXPECT_EQ (d.Strings.at (1), hex ("16 03 54 00 45 00 53 00 4B 00 20 00 41 00 75 00 64 00 69 00 6F 00")); // TESK Audio
    EXPECT_EQ (d.Strings.at (2), hex ("10 03 54 00 45 00 53 00 4B 00 20 00 30 00 31 00"));                   // TESK 01
    // A two-byte header, then two bytes for each of the 13 UTF-16 code units.
    EXPECT_EQ (d.Strings.at (3).size(), 2u + 2 * 13);                                                       // TESKCABLE-001
    EXPECT_EQ (d.Strings.size(), 4u);
}

TEST (Descriptors, PlaybackOnlyIsTheTableWithoutCapture)
{
    auto c = DefaultConfig (1);
    c.Role = Role::Playback;
    const auto d = build (c);
    // Two descriptors differ from the table. The set header counts two interfaces and 0xAB = 171
    // bytes. The audio control header lists one streaming interface, so it is 9 bytes instead of
    // 10, and its own total is 0x28 = 40: itself plus the 31 bytes of rows 3 to 5.
    const auto expected = cat ({ hex ("09 02 AB 00 02 01 00 80 32"), defaultRows()[1], hex ("09 24 01 00 01 28 00 01 01"),
                                 rows (3, 6), rows (9, 20) });
    EXPECT_EQ (d.Configuration, expected);
    EXPECT_EQ (d.Configuration.size(), 171u);
}

TEST (Descriptors, CaptureOnlyWithoutSixteenBitAlternate)
{
    auto c = DefaultConfig (1);
    c.Role = Role::Capture;
    c.Capture16BitAlt = false;
    const auto d = build (c);
    // The capture streaming interface is renumbered 1.
    auto stream = rows (20, 26);
    // Only the interface number moves. The capture units keep their IDs 4, 5 and 6, which is why
    // rows 6 to 8 are reused as they are.
    stream[2] = 1;      // alternate 0: bInterfaceNumber
    // The alternate 0 descriptor is 9 bytes long, so the next one starts at index 9.
    stream[9 + 2] = 1;  // alternate 1
    const auto expected = cat ({ hex ("09 02 6E 00 02 01 00 80 32"), defaultRows()[1], hex ("09 24 01 00 01 28 00 01 01"),
                                 rows (6, 9), stream });
    EXPECT_EQ (d.Configuration, expected);
    EXPECT_EQ (d.Configuration.size(), 110u);
}

// The endpoints of a configuration set: address, wMaxPacketSize, bInterval, found by walking it.
struct Endpoint
{
    std::uint8_t address;
    int maxPacket;
    std::uint8_t interval;
    // Lets whole vectors of endpoints be compared with EXPECT_EQ.
    bool operator== (const Endpoint&) const = default;
};

std::vector<Endpoint> endpoints (const Bytes& conf)
{
    std::vector<Endpoint> out;
    // The type byte must lie inside the buffer before it is read, and a length under 2 ends the
    // walk, since a zero length would never advance. Class-specific endpoint rows have type 0x25
    // and are passed over. The packet size is little-endian: 40 02 gives 0x0240, or 576.
    for (std::size_t off = 0; off + 1 < conf.size() && conf[off] >= 2; off += conf[off])
        if (conf[off + 1] == 0x05)
            out.push_back ({ conf[off + 2], conf[off + 4] | conf[off + 5] << 8, conf[off + 6] });
    return out;
}

TEST (Descriptors, HighSpeedHighBandwidth)
{
    auto c = DefaultConfig (1);
    c.HighSpeed = true;
    c.IsoInterval = 4;
    c.Format.SampleRates = { 44100, 48000, 88200, 96000, 176400, 192000 };
    const auto d = build (c);
    // Playback lists six rates instead of four, adding 2 * 3 bytes to each of its two format
    // descriptors: 298 + 12 = 310. Capture still lists only 48000, so its descriptors do not grow.
    EXPECT_EQ (d.Configuration.size(), 310u);
    // Interval 4 at high speed means 2^3 = 8 microframes, or 1 ms. At 192 kHz, 24-bit stereo needs
    // 192 * 6 = 1152 bytes, more than one 1024-byte transaction, so it is written as 576 bytes
    // with one additional transaction: 0x0240 | 1 << 11 = 0x0A40. The 16-bit alternate needs 768 =
    // 0x0300 and fits in one.
    EXPECT_EQ (endpoints (d.Configuration),
               (std::vector<Endpoint> { { 0x01, 0x0A40, 4 }, { 0x01, 0x0300, 4 }, { 0x82, 0x0A40, 4 }, { 0x82, 0x0300, 4 } }));
    // The USB version, low byte first: 2.00 here, against 1.10 in the full-speed table.
    EXPECT_EQ (d.Device[2], 0x00);
    EXPECT_EQ (d.Device[3], 0x02);
    EXPECT_EQ (d.GetDescriptor (descDeviceQualifier, 0), d.Qualifier);
}

TEST (Descriptors, IsoIntervalZeroIsWrittenButSizedAsOne)
{
    auto c = DefaultConfig (1);
    c.IsoInterval = 0;
    // The last field shows the zero unchanged, while the sizes are those of a 1 ms interval at 96
    // kHz: 96 * 6 = 576 and 96 * 4 = 384 bytes.
    EXPECT_EQ (endpoints (build (c).Configuration),
               (std::vector<Endpoint> { { 0x01, 0x0240, 0 }, { 0x01, 0x0180, 0 }, { 0x82, 0x0240, 0 }, { 0x82, 0x0180, 0 } }));
}

// The rate list of each format type descriptor in the set, in order.
std::vector<std::vector<std::uint32_t>> formatRates (const Bytes& conf)
{
    std::vector<std::vector<std::uint32_t>> out;
    // Input terminals share type 0x24 and subtype 0x02 with format descriptors. They are 12 bytes
    // long, which 8 + 3 * n never equals, so the length test drops them; the capture terminal at
    // offset 59 lies beyond the 0x30 limit and depends on that test alone.
    for (std::size_t off = 0; off + 1 < conf.size() && conf[off] >= 2; off += conf[off])
        if (conf[off + 1] == 0x24 && conf[off + 2] == 0x02 && conf[off] == 8 + 3 * conf[off + 7] && off > 0x30)
        {
            std::vector<std::uint32_t> r;
            for (int i = 0; i < conf[off + 7]; ++i)
            {
                const auto p = off + 8 + 3 * static_cast<std::size_t> (i);
                // Rates are three bytes, low byte first: 44 AC 00 is 0x00AC44 = 44100.
                r.push_back (static_cast<std::uint32_t> (conf[p] | conf[p + 1] << 8 | conf[p + 2] << 16));
            }
            out.push_back (r);
        }
    return out;
}

TEST (Descriptors, CaptureListsOnly48000WhenOffered)
{
    auto c = DefaultConfig (1);
    c.Format.SampleRates = { 44100 };
    using R = std::vector<std::uint32_t>;
    // The four lists are playback alternates 1 and 2, then capture alternates 1 and 2. Capture
    // narrows to 48000 only if the configuration offers it, and otherwise repeats the full list.
    EXPECT_EQ (formatRates (build (c).Configuration), (std::vector<R> { { 44100 }, { 44100 }, { 44100 }, { 44100 } }));
    c.Format.SampleRates = { 44100, 96000 };
    EXPECT_EQ (formatRates (build (c).Configuration), (std::vector<R> { { 44100, 96000 }, { 44100, 96000 }, { 44100, 96000 }, { 44100, 96000 } }));
    c.Format.SampleRates = { 32000, 48000, 96000 };
    EXPECT_EQ (formatRates (build (c).Configuration), (std::vector<R> { { 32000, 48000, 96000 }, { 32000, 48000, 96000 }, { 48000 }, { 48000 } }));
}

TEST (Descriptors, ChannelConfigAndUnitSizes)
{
    for (const auto& [channels, bitmap] : std::vector<std::pair<int, int>> { { 1, 0x0001 }, { 2, 0x0003 }, { 3, 0x0007 }, { 6, 0x003F }, { 8, 0x00FF } })
    {
        auto c = DefaultConfig (1);
        // At 16 bits and 48 kHz even eight channels need only 48 * 2 * 8 = 768 bytes per
        // millisecond, so every row fits a full-speed packet.
        c.Format = { { 48000 }, 16, channels };
        const auto conf = build (c).Configuration;
        // Playback input terminal right after the 10-byte AC header, then its feature unit.
        EXPECT_EQ (conf[18 + 10 + 7], channels);
        EXPECT_EQ (conf[18 + 10 + 8] | conf[18 + 10 + 9] << 8, bitmap);
        // The feature unit follows the 12-byte terminal, and its first byte is its length. It
        // holds one control byte for the master and one per channel, so stereo gives 7 + 2 + 1 =
        // 10.
        EXPECT_EQ (conf[18 + 10 + 12], 7 + channels + 1);
        EXPECT_EQ (channelBitmap (channels), bitmap);
    }
}

TEST (Descriptors, TerminalTypesDefaultWhenZero)
{
    auto c = DefaultConfig (1);
    c.OutputTerminalType = 0;
    c.CaptureTerminalType = 0;
    // Zero selects the table's own types, 0x0301 for the playback output and 0x0201 for the
    // capture input.
    EXPECT_EQ (build (c).Configuration, rows (0, defaultRows().size()));
    c.OutputTerminalType = 0x0302; // headphones
    c.CaptureTerminalType = 0x0603; // line connector
    const auto conf = build (c).Configuration;
    EXPECT_EQ (conf[50 + 4] | conf[50 + 5] << 8, 0x0302);
    EXPECT_EQ (conf[59 + 4] | conf[59 + 5] << 8, 0x0603);
}

TEST (Descriptors, LongProductNameIsCutTo126Units)
{
    auto c = DefaultConfig (1);
    c.Product = std::string (200, 'x');
    const auto s = build (c).Strings.at (2);
    // 2 + 2 * 126 = 254, the largest even size that the one-byte length field can hold. This is an
    // ASSERT because the checks below index up to byte 253.
    ASSERT_EQ (s.size(), 254u);
    EXPECT_EQ (s[0], 254);
    EXPECT_EQ (s[2], 'x');
    EXPECT_EQ (s[253], 0);
}

TEST (Descriptors, NonAsciiProductIsUtf16)
{
    auto c = DefaultConfig (1);
    c.Product = "KELVRA校准通道";
    EXPECT_EQ (build (c).Strings.at (2),
               hex ("16 03 4B 00 45 00 4C 00 56 00 52 00 41 00 21 68 C6 51 1A 90 53 90"));
    c.Product = "A\xF0\x9F\x8E\xA7"; // U+1F3A7 as a surrogate pair
    // U+1F3A7 becomes D83C DFA7, each unit low byte first. Length 8 is the header, one unit for
    // the letter and two for the pair.
    EXPECT_EQ (build (c).Strings.at (2), hex ("08 03 41 00 3C D8 A7 DF"));
}

// Cutting at 126 code units must not keep the first half of a surrogate pair: the host
// would read an ill-formed name.
TEST (Descriptors, StringCutNeverSplitsSurrogatePair)
{
    // With 125 letters in front, the first pair takes units 126 and 127, so the cut falls between
    // its halves. The whole pair must go, leaving 125 units and 252 bytes.
    std::string name (125, 'a');
    name += "\xF0\x9F\x8E\xA7\xF0\x9F\x8E\xA7";
    const auto s = stringDescriptor (name);
    ASSERT_EQ (s.size(), 2u + 2 * 125);
    EXPECT_EQ (s[0], 252);
    EXPECT_EQ (s.back(), 0);
    EXPECT_EQ (s[s.size() - 2], 'a');
}

TEST (Descriptors, EmptyManufacturerDefaults)
{
    auto c = DefaultConfig (1);
    c.Manufacturer.clear();
    const auto d = build (c);
    // The default is written back into the stored Config as well as into the string descriptor.
    EXPECT_EQ (d.Config.Manufacturer, "TESK Audio");
    EXPECT_EQ (d.Strings.at (1), build (DefaultConfig (1)).Strings.at (1));
}

// A change to a good value and the error it must cause.
template <typename T>
struct Breakage
{
    std::string name;
    // A plain function pointer, so a change must be a lambda without captures.
    void (*change) (T&);
    std::string error;
};

template <typename T, typename Check>
void expectEachFails (const T& good, const std::vector<Breakage<T>>& cases, Check check)
{
    for (const auto& k : cases)
    {
        // A fresh copy for each case, so one change never carries over into the next.
        T v = good;
        k.change (v);
        const auto s = check (v);
        // Must stop here on success, because the next line reads the error. That also skips the
        // remaining cases.
        ASSERT_FALSE (s.ok()) << k.name;
        EXPECT_EQ (s.error().message(), k.error) << k.name;
    }
}

TEST (Descriptors, ConstructionErrors)
{
    // The packet case is 96 frames * 4 channels * 3 bytes = 1152 at the default top rate, above
    // the 1023-byte full-speed limit.
    expectEachFails<Config> (
        DefaultConfig (1),
        { { "empty product", [] (Config& c) { c.Product.clear(); }, "product name must not be empty" },
          { "bad format", [] (Config& c) { c.Format.Channels = 0; }, "channel count 0 out of range 1..8" },
          { "too big for full speed", [] (Config& c) { c.Format.Channels = 4; }, "1152 byte isochronous packet does not fit full speed" },
          { "bad role", [] (Config& c) { c.Role = static_cast<Role> (5); }, "unknown role 5" } },
        [] (const Config& c) { return NewDescriptors (c); });
}

TEST (Descriptors, ValidateCatchesBrokenFraming)
{
    const auto good = build (DefaultConfig (1));
    // Shows that the unmodified set passes, so each failure below comes from its own change.
    // Raising the low length byte to 0x2B claims 299 bytes against 298, and length 8 at offset 291
    // would end at 299, one past the end.
    ASSERT_TRUE (good.Validate().ok());
    expectEachFails<Descriptors> (
        good,
        { { "short device", [] (Descriptors& d) { d.Device.pop_back(); }, "invalid device descriptor" },
          { "device type", [] (Descriptors& d) { d.Device[1] = 2; }, "invalid device descriptor" },
          { "short set", [] (Descriptors& d) { d.Configuration.resize (8); }, "invalid configuration descriptor" },
          { "set type", [] (Descriptors& d) { d.Configuration[1] = 7; }, "invalid configuration descriptor" },
          { "total length", [] (Descriptors& d) { d.Configuration[2] = 0x2B; }, "configuration wTotalLength=299, actual=298" },
          { "zero length", [] (Descriptors& d) { d.Configuration[9] = 0; }, "invalid descriptor at offset 9" },
          { "runs past end", [] (Descriptors& d) { d.Configuration[291] = 8; }, "invalid descriptor at offset 291" } },
        [] (const Descriptors& d) { return d.Validate(); });
}

TEST (Descriptors, GetDescriptor)
{
    const auto fs = build (DefaultConfig (1));
    auto hsConfig = DefaultConfig (1);
    hsConfig.HighSpeed = true;
    const auto hs = build (hsConfig);
    struct Case
    {
        // Points at fs or hs above, which must outlive the table.
        const Descriptors* d;
        std::uint8_t type, index;
        std::optional<Bytes> reply;
    };
    // An empty optional means the request has no answer. Type 7 gets the ordinary configuration
    // set even at full speed, while the qualifier, type 6, is given only at high speed. The int
    // casts make a failure print numbers instead of characters.
    for (const auto& k : std::vector<Case> { { &fs, 1, 0, fs.Device },
                                             { &fs, 1, 1, std::nullopt },
                                             { &fs, 2, 0, fs.Configuration },
                                             { &fs, 2, 1, std::nullopt },
                                             { &fs, 3, 0, fs.Strings.at (0) },
                                             { &fs, 3, 3, fs.Strings.at (3) },
                                             { &fs, 3, 4, std::nullopt },
                                             { &fs, 6, 0, std::nullopt }, // no qualifier at full speed
                                             { &hs, 6, 0, hs.Qualifier },
                                             { &fs, 7, 0, fs.Configuration },
                                             { &fs, 4, 0, std::nullopt } })
        EXPECT_EQ (k.d->GetDescriptor (k.type, k.index), k.reply) << int (k.type) << "/" << int (k.index);
}

} // namespace
} // namespace lunthe::uac1
