// Device construction from the options: names, product IDs, serials and roles of every layout,
// bridge capacities and the section's rate, the self-test against the real device model, and the
// one-shot modes' output checked against hexdump.

#include "devices.h"
#include "oneshot.h"

#include "internal/audio/ring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace lunthe
{
namespace
{

// The rates text must list the same values as rates(): the one-shot modes read this field, while
// the other tests pass the numbers to makeDevices directly.
options layout (int cables, std::string role, std::string name = "")
{
    options o;
    o.cables = cables;
    o.role = std::move (role);
    o.name = std::move (name);
    o.rates = "44100,48000,96000";
    return o;
}

std::vector<std::uint32_t> rates() { return { 44100, 48000, 96000 }; }

// What one built device must show; its place in the list also fixes the expected bus ID.
struct Expected
{
    std::string product;
    std::uint16_t pid;
    uac1::Role role;
};

TEST (MakeDevices, LayoutTable)
{
    using R = uac1::Role;
    struct Case
    {
        options o;
        std::vector<Expected> devices;
    };
    // Takes the options by value and returns the changed copy, so a table row can wrap layout() in
    // place.
    auto pidBase = [] (options o, std::int64_t base) {
        o.pidBase = base;
        return o;
    };
    // Product IDs count devices, not cables: "pair" builds two devices per cable, so the second
    // cable starts at 0xCA03. Names and roles are trimmed, the role's case is ignored, and an
    // empty role gives the same layout as "pair".
    const Case cases[] = {
        { layout (2, "both"), { { "TESK Audio 1/2", 0xCA01, R::Both }, { "TESK Audio 3/4", 0xCA02, R::Both } } },
        { layout (1, "both", "  KELVRA校准通道 "), { { "KELVRA校准通道", 0xCA01, R::Both } } },
        { layout (1, "playback", "X"), { { "X", 0xCA01, R::Playback } } },
        { layout (2, "capture"), { { "TESK Audio 1/2 In", 0xCA01, R::Capture }, { "TESK Audio 3/4 In", 0xCA02, R::Capture } } },
        { layout (2, "playback"), { { "TESK Audio 1/2 Out", 0xCA01, R::Playback }, { "TESK Audio 3/4 Out", 0xCA02, R::Playback } } },
        { layout (2, "pair"),
          { { "TESK Audio Out 1", 0xCA01, R::Playback },
            { "TESK Audio In 1", 0xCA02, R::Capture },
            { "TESK Audio Out 2", 0xCA03, R::Playback },
            { "TESK Audio In 2", 0xCA04, R::Capture } } },
        { layout (1, ""), { { "TESK Audio Out 1", 0xCA01, R::Playback }, { "TESK Audio In 1", 0xCA02, R::Capture } } },
        { layout (1, " Both "), { { "TESK Audio", 0xCA01, R::Both } } },
        { pidBase (layout (2, "both"), 0x5A01), { { "TESK Audio 1/2", 0x5A01, R::Both }, { "TESK Audio 3/4", 0x5A02, R::Both } } },
        // 0 keeps the default product IDs.
        { pidBase (layout (2, "both"), 0), { { "TESK Audio 1/2", 0xCA01, R::Both }, { "TESK Audio 3/4", 0xCA02, R::Both } } },
    };
    for (const auto& c : cases)
    {
        auto built = makeDevices (rates(), 24, 2, c.o);
        ASSERT_TRUE (built) << built.error().message();
        // Fatal, because the loop below indexes the built devices by the expected count.
        ASSERT_EQ (built->devices.size(), c.devices.size()) << c.o.role;
        for (std::size_t i = 0; i < c.devices.size(); ++i)
        {
            const auto& d = *built->devices[i];
            const auto& cfg = d.Descriptors.Config;
            EXPECT_EQ (d.Product(), c.devices[i].product);
            EXPECT_EQ (cfg.ProductID, c.devices[i].pid) << d.Product();
            EXPECT_EQ (cfg.Role, c.devices[i].role) << d.Product();
            // Bus IDs count from one: index 0 is "1-1".
            EXPECT_EQ (d.BusID, "1-" + std::to_string (i + 1));
            // The serial comes from the finished product name, after trimming and suffixes, so
            // "TESK Audio 1/2" and "TESK Audio 3/4" get their own.
            EXPECT_EQ (cfg.Serial, deriveSerial (d.Product()));
        }
        EXPECT_FALSE (built->bridges);
    }
    const auto bad = makeDevices (rates(), 24, 2, layout (1, "duplex"));
    ASSERT_FALSE (bad);
    EXPECT_EQ (bad.error().message(), "unknown mode \"duplex\" (use pair, both, playback or capture)");
}

TEST (MakeDevices, SerialIsFnv1aOfTheProductName)
{
    // FNV-1a of "kelvra-lunthe|" + name, computed apart by Python's reference definition.
    const char* script = "/usr/bin/python3 -c \"import sys\nh=0x811c9dc5\nfor b in 'kelvra-lunthe|TESK Audio'.encode():\n h=((h^b)*16777619)&0xffffffff\nprint('LUNTHE-%08X'%h)\"";
    // The shell passes the newlines inside the double quotes on to Python as separate statements.
    // The script masks to 32 bits because Python integers don't wrap.
    FILE* p = ::popen (script, "r");
    ASSERT_NE (p, nullptr);
    char line[64] = {};
    // The result is kept rather than asserted at once, so that the pipe is closed before a failure
    // leaves the test.
    const bool read = std::fgets (line, sizeof line, p) != nullptr;
    ::pclose (p);
    ASSERT_TRUE (read);
    // fgets keeps the line feed that print wrote, hence the one added here.
    EXPECT_EQ (deriveSerial ("TESK Audio") + "\n", line);
    EXPECT_EQ (deriveSerial ("TESK Audio"), deriveSerial ("TESK Audio"));
    EXPECT_NE (deriveSerial ("TESK Audio"), deriveSerial ("TESK Audio 1/2"));
}

TEST (MakeDevices, SpeedAndIntervalFollowTheHighestRate)
{
    // 24-bit stereo at 48000 Hz is 48 * 6 = 288 bytes a millisecond, which fits a full-speed
    // packet; interval 1 there means every 1 ms frame.
    auto low = makeDevices ({ 44100, 48000 }, 24, 2, layout (1, "both"));
    ASSERT_TRUE (low);
    EXPECT_FALSE (low->devices[0]->HighSpeed());
    EXPECT_EQ (low->devices[0]->Descriptors.Config.IsoInterval, 1);
    // 192 * 6 = 1152 bytes a millisecond exceed the 1023 of a full-speed isochronous packet. At
    // high speed, interval 4 means 2^3 = 8 microframes, again 1 ms.
    auto high = makeDevices ({ 48000, 192000 }, 24, 2, layout (1, "both"));
    ASSERT_TRUE (high);
    EXPECT_TRUE (high->devices[0]->HighSpeed());
    EXPECT_EQ (high->devices[0]->Descriptors.Config.IsoInterval, 4);
    auto o = layout (1, "both");
    // An explicit interval replaces the derived 4; at high speed 2 means two microframes, or 250
    // microseconds.
    o.bInterval = 2;
    auto set = makeDevices ({ 48000, 192000 }, 24, 2, o);
    ASSERT_TRUE (set);
    EXPECT_EQ (set->devices[0]->Descriptors.Config.IsoInterval, 2);
}

TEST (Bridge, CapacityAndSectionRate)
{
    // Bytes per frame, rate and milliseconds: 6 * 192000 / 1000 * 80 = 92160, above the floor of
    // 72000 and so kept.
    EXPECT_EQ (bridgeRingCapacity (6, 192000, 80), 92160);
    EXPECT_EQ (bridgeRingCapacity (6, 48000, 80), 72000); // 23040 rounds up to the floor
    EXPECT_EQ (bridgeRingCapacity (6, 192000, 0), bridgeRingCapacity (6, 192000, 10));
    // 512 bytes a frame at 8000 Hz for 10 ms is 40960, so the floor applies again.
    EXPECT_EQ (bridgeRingCapacity (64 * 8, 8000, 10), 72000);
    // 48000 is preferred wherever it stands in the list; without it the result here is 44100, the
    // first and lowest entry.
    EXPECT_EQ (bridgeDefaultRate ({ 44100, 48000, 96000 }), 48000u);
    EXPECT_EQ (bridgeDefaultRate ({ 44100, 96000 }), 44100u);

    auto o = layout (2, "both", "Bridge Test");
    o.bridge = true;
    // The process ID keeps test runs at the same time from sharing sections; the leading space
    // checks that the prefix is trimmed.
    o.sectionPrefix = " MornellTest" + std::to_string (::getpid()) + "_";
    auto built = makeDevices ({ 44100, 96000 }, 24, 2, o);
    ASSERT_TRUE (built) << built.error().message();
    ASSERT_TRUE (built->bridges);
    ASSERT_EQ (built->bridges->Cables.size(), 2u);
    EXPECT_EQ (built->bridges->Config.SampleRate, 44100u);
    // SectionName takes only the cable number yet shows the prefix from the options, so this holds
    // only after makeDevices has run.
    EXPECT_EQ (bridge::SectionName (1), "Local\\MornellTest" + std::to_string (::getpid()) + "_1");
    EXPECT_EQ (built->bridges->Cables[0].Section->InCapacity(), 72000u);
    EXPECT_TRUE (runSelfTest (built->devices, false));
    built->bridges->Close();
}

// The loopback check goes through the device's real playback path (fade-in, pacer) and reads
// the pattern back bit-exact from the capture side.
TEST (SelfTest, PassesEveryLayoutThroughTheRealDevicePath)
{
    for (const char* role : { "both", "pair", "playback", "capture" })
    {
        auto built = makeDevices (rates(), 24, 2, layout (2, role));
        ASSERT_TRUE (built);
        const auto s = runSelfTest (built->devices, true);
        EXPECT_TRUE (s) << role << ": " << (s ? "" : s.error().message());
    }
    // The loop above covers 24 bits; these are the other two sample sizes.
    for (int bits : { 16, 32 })
    {
        auto built = makeDevices (rates(), bits, 2, layout (1, "both"));
        ASSERT_TRUE (built);
        EXPECT_TRUE (runSelfTest (built->devices, true)) << bits;
    }
}

TEST (SelfTest, AMutedCableFailsTheLoopback)
{
    auto built = makeDevices (rates(), 24, 2, layout (1, "both"));
    ASSERT_TRUE (built);
    auto& d = *built->devices[0];
    // SET_CUR mute on the playback feature unit, as a host would send it.
    uac1::SetupPacket mute;
    // Value carries the mute selector 1 in its high byte and master channel 0 in the low one;
    // Index names unit 2 on interface 0 in the same way.
    mute.RequestType = 0x21;
    mute.Request = 0x01;
    mute.Value = 0x0100;
    mute.Index = 0x0200;
    mute.Length = 1;
    const std::uint8_t on[] = { 1 };
    // The mute has to be accepted first, or the mismatch below would prove nothing about it.
    ASSERT_EQ (d.HandleControl (mute, on).Status, 0);
    const auto s = runSelfTest (built->devices, true);
    ASSERT_FALSE (s);
    // Only the text up to the offset is compared; the byte where the mismatch starts is left open.
    EXPECT_EQ (s.error().message().rfind ("TESK Audio: PCM loopback mismatch at byte ", 0), 0u) << s.error().message();
}

// The pair ring drops whole frames on overflow whatever the frame size, so channels never shift.
TEST (PairRing, OverflowDropsWholeFramesForEveryFrameSize)
{
    // The frames are 8, 10, 24 and 6 bytes. Dropping 12 bytes at a time would suit only the last:
    // with 10-byte frames it would cut 2 bytes into the next one.
    for (const auto& [bits, channels] : { std::pair { 32, 2 }, { 16, 5 }, { 24, 8 }, { 24, 2 } })
    {
        auto o = layout (1, "pair");
        o.latencyMS = 10;
        o.highSpeed = true; // eight 24-bit channels need more than a full-speed packet
        auto built = makeDevices ({ 48000 }, bits, channels, o);
        ASSERT_TRUE (built) << built.error().message();
        auto ring = built->devices[0]->Buffer;
        ASSERT_TRUE (ring);
        const int frame = channels * bits / 8;
        // Frames numbered in every byte; far more than the ring holds.
        std::vector<std::uint8_t> data (static_cast<std::size_t> (frame) * 4000);
        // With 6-byte frames, bytes 0 to 5 hold 0 and bytes 6 to 11 hold 1. The number wraps after
        // 256 frames, but neighbours still differ, so a frame joined from two shows.
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t> (i / static_cast<std::size_t> (frame));
        // Frame by frame into a full ring: every overflow is one frame, not a multiple of 12.
        for (std::size_t f = 0; f < 4000; ++f)
            ring->Write (std::span (data).subspan (f * static_cast<std::size_t> (frame), static_cast<std::size_t> (frame)));
        // Sized to what the ring holds, so the read needs no silence to fill it up.
        std::vector<std::uint8_t> out (static_cast<std::size_t> (ring->Stats().available));
        ring->ReadSilence (out);
        ASSERT_EQ (out.size() % static_cast<std::size_t> (frame), 0u) << frame;
        // Every byte is compared with the first of its frame; which frames were dropped doesn't
        // matter, only that none was split.
        for (std::size_t f = 0; f < out.size() / static_cast<std::size_t> (frame); ++f)
            for (int b = 1; b < frame; ++b)
                ASSERT_EQ (out[f * static_cast<std::size_t> (frame) + static_cast<std::size_t> (b)], out[f * static_cast<std::size_t> (frame)])
                    << "frame size " << frame << ", frame " << f;
    }
}

TEST (OneShot, SelfTestLineAndErrors)
{
    OneShotOutput out;
    auto o = layout (2, "both");
    o.selfTest = true;
    o.dumpDescriptors = true; // the self-test wins
    EXPECT_EQ (secondOneShot (o, out), 0);
    // The line gives the lowest and highest rate. Full speed still serves 96000 Hz, as 96 * 6 =
    // 576 bytes fit its packet.
    EXPECT_EQ (out.out, std::string (engineVersion()) + " self-test passed (2 device(s), 44100 Hz..96000 Hz, 24 bit, full speed)\n");
    OneShotOutput bad;
    // Rates that can't be used end in exit code 1 with the message in err, before any self-test
    // line.
    o.rates = "7,x";
    EXPECT_EQ (secondOneShot (o, bad), 1);
    EXPECT_EQ (bad.err.rfind ("[ERROR] ", 0), 0u);
    OneShotOutput version;
    options v;
    v.version = true;
    // With detach set as well, the output must still be the version line alone.
    v.detach = true;
    EXPECT_EQ (firstOneShot (v, {}, version), 0);
    EXPECT_EQ (version.out, std::string ("Dravik Virtual Cable Engine ") + engineVersion() + " (" + buildSystem() + "/" + buildArchitecture() + ")\n");
}

TEST (OneShot, DumpDescriptorsEqualsHexdumpOfTheSameBytes)
{
    auto o = layout (1, "playback", "X");
    o.dumpDescriptors = true;
    OneShotOutput out;
    ASSERT_EQ (secondOneShot (o, out), 0);
    // Built from the same options and the same rates as the one-shot run, so both sides describe
    // identical bytes.
    auto built = makeDevices (rates(), 24, 2, o);
    ASSERT_TRUE (built);
    const auto& d = built->devices[0]->Descriptors;
    std::string expected = "\n[X | bus ID 1-1 | full speed]\n";
    // The order matters: the dump prints the device descriptor first, then the configuration,
    // under one heading.
    for (const auto* bytes : { &d.Device, &d.Configuration })
    {
        const auto path = std::filesystem::temp_directory_path() / ("desc-" + std::to_string (::getpid()) + ".bin");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before hexdump opens it.
        std::ofstream (path, std::ios::binary).write (reinterpret_cast<const char*> (bytes->data()), static_cast<std::streamsize> (bytes->size()));
        // Without -v, hexdump would fold repeated lines into a "*", which the comparison would not
        // match.
        FILE* p = ::popen (("hexdump -C -v " + path.string()).c_str(), "r");
        ASSERT_NE (p, nullptr);
        std::string dump;
        char buf[256];
        while (std::fgets (buf, sizeof buf, p) != nullptr)
            dump += buf;
        ::pclose (p);
        std::filesystem::remove (path);
        // popen succeeds once the shell starts, so a missing hexdump shows only as empty output.
        // The cut below relies on this check: size() - 2 skips the last line feed and would wrap
        // round on an empty dump.
        ASSERT_FALSE (dump.empty()) << "hexdump is missing";
        // hexdump closes with the total length on a line of its own.
        dump.erase (dump.rfind ('\n', dump.size() - 2) + 1);
        expected += dump;
    }
    EXPECT_EQ (out.out, expected);
}

} // namespace
} // namespace lunthe
