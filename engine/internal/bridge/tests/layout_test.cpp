/*
 * Pins down the section's byte layout and its life cycle by reading the mapped bytes at fixed
 * offsets. The layout tests check the size arithmetic alone, while the section tests create real
 * named sections, change them through the class or by raw writes as another process would, and
 * compare the bytes. Because a name outlives one object while anything still maps it, tests add
 * their own suffix to the section name to start from a new section.
 */
#include "internal/bridge/ring.h"
#include "internal/bridge/section.h"
#include "os/named_section.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace
{

using namespace lunthe::bridge;
using bridge_test::le32;
using bridge_test::le64;

std::uint64_t nowNanos()
{
    return static_cast<std::uint64_t> (
        std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST (SectionLayout, SizesFollowTheFrameSizeAndCapacities)
{
    struct Case
    {
        std::uint64_t frame;
        std::int64_t requested;
        std::uint64_t cap, outOff, writerHeader, writerData, writerCap, total;
    };
    // Row three traced: 100 bytes round up to 17 frames, 102. The in ring ends at 640 + 102 = 742,
    // so the out ring starts at the next multiple of 64, 768, and ends at 870. Three 48-byte
    // writer headers follow directly and end at 1014, which puts the writer data at 1024. Each
    // writer ring is 102 rounded up to 128, so the total is 1024 + 3 * 128 = 1408.
    const Case cases[] = {
        { 6, 92160, 92160, 92800, 184960, 185152, 92160, 461632 },
        { 6, 72000, 72000, 72640, 144640, 144832, 72000, 360832 },
        { 6, 100, 102, 768, 870, 1024, 128, 1408 },
        { 6, 0, 6, 704, 710, 896, 64, 1088 },   // zero: one frame
        { 6, -5, 6, 704, 710, 896, 64, 1088 },  // negative: one frame
        { 1, 10, 10, 704, 714, 896, 64, 1088 }, // frame size 1: no rounding
        { 8, 9, 16, 704, 720, 896, 64, 1088 },
    };
    for (const auto& c : cases)
    {
        const auto computed = ComputeLayout (c.frame, c.requested, c.requested);
        ASSERT_TRUE (computed.has_value());
        const auto& l = *computed;
        SCOPED_TRACE (testing::Message() << "frame " << c.frame << " requested " << c.requested);
        EXPECT_EQ (l.inCap, c.cap);
        EXPECT_EQ (l.outCap, c.cap);
        EXPECT_EQ (l.inOff, 640u);
        EXPECT_EQ (l.outOff, c.outOff);
        EXPECT_EQ (l.writerHeaderOffset, c.writerHeader);
        EXPECT_EQ (l.writerDataOffset, c.writerData);
        EXPECT_EQ (l.writerCapacity, c.writerCap);
        EXPECT_EQ (l.total, c.total);
    }
}

// Ring sizes near 2^62 and 2^63 used to wrap the size arithmetic past 2^64 and map a tiny
// section for rings that claim exabytes; every step is checked now and the section refused.
TEST (SectionLayout, LayoutArithmeticThatWrapsPast2To64IsRefused)
{
    constexpr std::int64_t huge[] = { std::int64_t { 1 } << 62, INT64_MAX,
                                      INT64_MAX - 64 };
    // Each huge in ring is paired with a small out ring and with one of its own size, so both the
    // sums that still fit 64 bits and those that do not are tried.
    for (const auto in : huge)
        for (const auto out : { std::int64_t { 600 }, in })
        {
            SCOPED_TRACE (testing::Message() << "in " << in << " out " << out);
            const auto l = ComputeLayout (6, in, out);
            if (l)
            {
                // When it fits 64 bits at all, the sizes are exact and never smaller than a ring.
                EXPECT_GE (l->total, l->inCap);
                EXPECT_GE (l->total, l->writerDataOffset);
            }
            // Creation must fail even where ComputeLayout gave a result: a size that fits 64 bits
            // is still far too big to map.
            const auto s = CreateSection (SectionName (1) + bridge_test::uniquePrefix ("Huge"), bridge_test::stereo24(), in, out);
            ASSERT_FALSE (s.ok()) << "a section for rings of " << in << " bytes was mapped";
            EXPECT_NE (s.error().message().find ("too large"), std::string::npos) << s.error().message();
        }
    // 2^62 in ring and 2^62 out ring: the old sum wrapped to a few hundred bytes.
    EXPECT_FALSE (ComputeLayout (6, std::int64_t { 1 } << 62, std::int64_t { 1 } << 62).has_value());
    // INT64_MAX rounded up to a multiple of 8 is 2^63, so the two rings alone already reach 2^64.
    EXPECT_FALSE (ComputeLayout (8, INT64_MAX, INT64_MAX).has_value());
}

// Checks a new section field by field, then its updates through SetRate and Beat, and last the way
// back, where raw writes show up in PluginState.
TEST (Section, HeaderMatchesTheByteTable)
{
    const auto name = SectionName (1) + bridge_test::uniquePrefix ("Header");
    auto cfg = bridge_test::stereo24 (44100, "TESK 01");
    cfg.FixedRate = true;
    // Taken before creation, so that the heartbeat in the header can be bracketed between this
    // moment and the time of the check.
    const auto before = nowNanos();
    auto s = bridge_test::makeSection (name, cfg, 92160, 92160);
    ASSERT_NE (s, nullptr);
    EXPECT_FALSE (s->Reused());
    const auto* v = s->View();
    ASSERT_NE (v, nullptr);

    EXPECT_EQ (std::string (reinterpret_cast<const char*> (v), 4), "TBRG");
    EXPECT_EQ (le32 (v, 4), 2u);
    EXPECT_EQ (le32 (v, 8), 44100u);
    EXPECT_EQ (le32 (v, 12), 2u);
    EXPECT_EQ (le32 (v, 16), 3u);
    // A frame is 2 channels of 3 bytes, 6 in all.
    EXPECT_EQ (le32 (v, 20), 6u);
    EXPECT_EQ (le32 (v, 24), 92160u);
    EXPECT_EQ (le32 (v, 28), 92160u);
    EXPECT_EQ (le32 (v, 32), 640u);
    EXPECT_EQ (le32 (v, 36), 92800u);
    EXPECT_EQ (le32 (v, 40), static_cast<std::uint32_t> (::getpid()));
    EXPECT_EQ (le32 (v, 44), 0u);
    // The same field reads 1 without a fixed rate, so FixedRate adds the bit of value 2.
    EXPECT_EQ (le32 (v, 52), 3u); // fixed rate
    EXPECT_EQ (le64 (v, 56), 0u);
    EXPECT_GE (le64 (v, 64), before);
    EXPECT_LE (le64 (v, 64), nowNanos());
    EXPECT_EQ (std::string (reinterpret_cast<const char*> (v + 72)), "TESK 01");
    EXPECT_EQ (le32 (v, 608), 3u);
    // The writer headers start where the out ring ends: 92800 + 92160 = 184960.
    EXPECT_EQ (le32 (v, 612), 184960u);
    EXPECT_EQ (le32 (v, 616), 92160u);
    for (std::size_t i = 224; i < 640; ++i)
    {
        // Bytes 608 to 619 hold the three writer ring fields checked above; the rest from the
        // reader slots at 224 up to the ring data at 640 must be zero.
        if (i < 608 || i >= 620)
        {
            ASSERT_EQ (v[i], 0) << "byte " << i << " of a new section";
        }
    }

    s->SetRate (96000);
    EXPECT_EQ (le32 (v, 8), 96000u);
    EXPECT_EQ (s->Format().SampleRate, 96000u);
    // Clears the heartbeat first, so that the value checked next can only come from Beat.
    bridge_test::put (s->View(), 64, 0, 8);
    s->Beat();
    EXPECT_GE (le64 (v, 64), before);

    bridge_test::put (s->View(), 44, 4242, 4); // a plug-in peer, as another process would
    bridge_test::put (s->View(), 48, 48000, 4);
    bridge_test::put (s->View(), 56, 77, 8);
    const auto peer = s->PluginState();
    EXPECT_EQ (peer.pid, 4242u);
    EXPECT_EQ (peer.rate, 48000u);
    EXPECT_EQ (peer.heartbeat, 77u);
}

TEST (Section, FlagsReadOneWithoutAFixedRate)
{
    auto s = bridge_test::makeSection (SectionName (1) + bridge_test::uniquePrefix ("Flags"), bridge_test::stereo24(), 600, 600);
    ASSERT_NE (s, nullptr);
    EXPECT_EQ (le32 (s->View(), 52), 1u);
}

TEST (Section, CableNameIsCutTo56Bytes)
{
    const std::string exactly56 (56, 'n');
    // The two bytes of the last letter fall at positions 55 and 56 counted from 0, so the cut
    // keeps 0xC3 and drops 0xA9. The limit counts bytes and may split a character.
    std::string longer = std::string (55, 'a') + "\xC3\xA9" + "tail"; // é straddles byte 56
    struct Case
    {
        std::string name;
        std::string stored; // bytes 72..127
    };
    const Case cases[] = {
        { exactly56, exactly56 },
        { longer, longer.substr (0, 56) },
        { "short", std::string ("short") + std::string (51, '\0') },
    };
    int n = 0;
    for (const auto& c : cases)
    {
        // A new name for each case, so that no case takes over the section of another.
        const auto name = SectionName (1) + bridge_test::uniquePrefix ("Name") + std::to_string (n++);
        auto s = bridge_test::makeSection (name, bridge_test::stereo24 (48000, c.name), 600, 600);
        ASSERT_NE (s, nullptr);
        // The length is given because a 56-byte name fills its field with no terminating zero; the
        // in ring's header begins right after it, at 72 + 56 = 128.
        EXPECT_EQ (std::string (reinterpret_cast<const char*> (s->View() + 72), 56), c.stored);
    }
}

// Two engine objects share one name here: the second must refresh the rate and the cable name but
// leave alone what the readers and the data depend on.
TEST (Section, RecreatingAnExistingSectionKeepsPositionsSlotsAndData)
{
    const auto name = SectionName (1) + bridge_test::uniquePrefix ("Reuse");
    auto first = bridge_test::makeSection (name, bridge_test::stereo24 (48000, "old"), 600, 600);
    ASSERT_NE (first, nullptr);
    const std::uint8_t frames[12] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    first->In()->Write (frames);
    auto* v = first->View();
    // The in ring's header starts at 128 with the write position; the read position follows at
    // 136, and 6 means that one of the two written frames has been read.
    bridge_test::put (v, 136, 6, 8);       // readPos, as the equalizer stores it
    bridge_test::put (v, 164, 5, 4);       // droppedFrames
    // Reader slots are 24 bytes each from 224, counted from 0, so slot 1 starts at 248 with its
    // position 8 bytes further on.
    bridge_test::put (v, 224 + 24, 99, 4); // slot 1 pid
    bridge_test::put (v, 224 + 24 + 8, 6, 8);

    // The equalizer still maps it (here: the first engine object) when the engine rebuilds.
    auto second = bridge_test::makeSection (name, bridge_test::stereo24 (96000, "new"), 600, 600);
    ASSERT_NE (second, nullptr);
    EXPECT_TRUE (second->Reused());
    const auto* w = second->View();
    EXPECT_EQ (le32 (w, 8), 96000u);
    EXPECT_EQ (std::string (reinterpret_cast<const char*> (w + 72)), "new");
    EXPECT_EQ (le64 (w, 128), 12u);
    EXPECT_EQ (le64 (w, 136), 6u);
    EXPECT_EQ (le32 (w, 164), 5u);
    EXPECT_EQ (le32 (w, 224 + 24), 99u);
    EXPECT_EQ (le64 (w, 224 + 24 + 8), 6u);
    EXPECT_EQ (std::memcmp (w + 640, frames, sizeof frames), 0);

    // The new engine continues writing where the old one stopped.
    second->In()->Write (frames);
    // Positions keep counting across the takeover: 12 bytes from the first object plus 12 from the
    // second.
    EXPECT_EQ (le64 (w, 128), 24u);
}

TEST (Section, ExistingSmallerSectionFailsAtMapView)
{
    const auto name = SectionName (1) + bridge_test::uniquePrefix ("Smaller");
    auto small = bridge_test::makeSection (name, bridge_test::stereo24(), 100, 100);
    // Has to stay alive during the next call, since it keeps the 1408-byte section under the name
    // while 461632 bytes are asked for.
    ASSERT_NE (small, nullptr);
    const auto bigger = CreateSection (name, bridge_test::stereo24(), 92160, 92160);
    ASSERT_FALSE (bigger.ok());
    // Only the start of the message is compared, because the rest is the system's own error text.
    EXPECT_EQ (bigger.error().message().rfind ("bridge: MapViewOfFile: ", 0), 0u) << bigger.error().message();
}

TEST (Section, CreationErrors)
{
    auto bad = bridge_test::stereo24();
    // Zeroes one field at a time, so each of the three is shown to be enough for a refusal.
    for (auto field : { &Config::FrameSize, &Config::Channels, &Config::BytesPerSample })
    {
        auto cfg = bad;
        cfg.*field = 0;
        const auto s = CreateSection (SectionName (1) + bridge_test::uniquePrefix ("Bad"), cfg, 600, 600);
        ASSERT_FALSE (s.ok());
        EXPECT_EQ (s.error().message(), "bridge: invalid format");
    }
    // The explicit length of 9 keeps the zero byte inside the name; a plain literal would end at
    // "a".
    const auto zero = CreateSection (std::string ("Local\\a\0b", 9), bad, 600, 600);
    ASSERT_FALSE (zero.ok());
    EXPECT_EQ (zero.error().message().find ("bridge:"), std::string::npos) << "returned unchanged";

    // Something that is no section stands under the name: the mapping cannot be created.
    const auto name = "Local\\" + bridge_test::uniquePrefix ("Blocked") + "\"q\"";
    const auto path = "/dev/shm" + os::sharedMemoryName (name);
    // A directory at the path where the shared memory object would live makes its creation fail.
    ASSERT_TRUE (std::filesystem::create_directory (path));
    const auto blocked = CreateSection (name, bad, 600, 600);
    // Removed before the assertions, so that a failed check leaves no directory behind.
    std::filesystem::remove (path);
    ASSERT_FALSE (blocked.ok());
    // The message quotes the name with its backslash and quotation marks escaped.
    const auto expected = "bridge: CreateFileMappingW(\"Local\\\\" + bridge_test::uniquePrefix ("Blocked") + "\\\"q\\\"\"): ";
    EXPECT_EQ (blocked.error().message().rfind (expected, 0), 0u) << blocked.error().message();
}

TEST (Section, CloseReleasesTheViewAndLaterCallsDoNothing)
{
    const auto name = SectionName (1) + bridge_test::uniquePrefix ("Close");
    auto s = bridge_test::makeSection (name, bridge_test::stereo24 (48000), 600, 600);
    ASSERT_NE (s, nullptr);
    // The ring is held separately to show that it can still be called after Close: it then takes
    // no bytes and reports none available.
    auto in = s->In();
    EXPECT_TRUE (s->Close().ok());
    EXPECT_TRUE (s->Close().ok());
    EXPECT_EQ (s->View(), nullptr);
    s->SetRate (96000);
    s->Beat();
    EXPECT_EQ (s->PluginState().pid, 0u);
    // The rate is the one given at creation; the 96000 set after Close was ignored.
    EXPECT_EQ (s->Format().SampleRate, 48000u);
    const std::uint8_t frame[6] {};
    EXPECT_EQ (in->Write (frame), 0u);
    EXPECT_EQ (in->Stats().available, 0);

    // Nobody maps it any more: the name is gone, as on Windows.
    os::NamedSection probe;
    os::SectionError err;
    EXPECT_FALSE (probe.open (name, 0, err));
}

TEST (SectionName, UsesTheProcessWidePrefix)
{
    EXPECT_EQ (SectionName (1), "Local\\TesvanBridge1");
    SetSectionPrefix ("Fenwar");
    EXPECT_EQ (SectionName (1), "Local\\Fenwar1");
    EXPECT_EQ (SectionName (12), "Local\\Fenwar12");
    // The prefix is shared by the whole process, so it is put back for the tests that run after
    // this one.
    SetSectionPrefix ("TesvanBridge");
}

// With an out capacity that is no multiple of 8 the writer ring headers lie at unaligned
// offsets (870 here): atomic access there would be undefined, so those rings stay untouched
// and read as silence, while the aligned rings work.
TEST (Section, UnalignedWriterRingHeadersAreNeverAccessedAtomically)
{
    // 100 bytes become 102, which puts the first writer header at 768 + 102 = 870, and 870 leaves
    // 6 when divided by 8.
    auto s = bridge_test::makeSection (SectionName (1) + bridge_test::uniquePrefix ("Align"), bridge_test::stereo24(), 100, 100);
    ASSERT_NE (s, nullptr);
    ASSERT_EQ (s->Layout().writerHeaderOffset, 870u);
    auto* v = s->View();
    const auto capture = s->Capture();
    ASSERT_EQ (capture.size(), 4u);
    EXPECT_TRUE (capture[0]->Usable());
    EXPECT_TRUE (s->In()->Usable());
    for (std::size_t i = 1; i < 4; ++i)
    {
        EXPECT_FALSE (capture[i]->Usable());
        // Headers are 48 bytes apart, a multiple of 8, so 870, 918 and 966 are all equally
        // unaligned.
        const auto hdr = 870 + 48 * (i - 1);
        bridge_test::put (v, hdr, 60, 8); // a producer claims 60 bytes
        std::uint8_t out[12];
        // Filled with 0xFF so that a zero afterwards proves that silence was written.
        std::memset (out, 0xFF, sizeof out);
        EXPECT_EQ (capture[i]->ReadSilence (out), 0u);
        EXPECT_EQ (out[0], 0);
        EXPECT_EQ (le64 (v, hdr + 8), 0u) << "readPos untouched";
        EXPECT_EQ (le32 (v, hdr + 40), 0u) << "underrunFrames untouched";
        EXPECT_EQ (capture[i]->TrimTo (0), 0);
    }
}

} // namespace
