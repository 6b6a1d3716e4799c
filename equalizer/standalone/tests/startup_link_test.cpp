// Start-up's reading of its command line (the share link, the lock's wait) and of device names.

#include "standalone/StartupLink.h"
#include "standalone/StartupOutput.h"

#include <gtest/gtest.h>

using namespace dravik;

namespace
{
// The literals hold UTF-8 bytes, while juce::String's own const char* constructor expects ASCII;
// without this step the Chinese names and titles would not compare correctly.
juce::String u8 (const char* text) { return juce::String::fromUTF8 (text); }
}

TEST (StartupCommandLine, LinkAndLockWaitFromTheCommandLine)
{
    struct Case
    {
        const char* commandLine;
        const char* link;
        // 8000 when the flag text occurs in the command line, otherwise 0.
        int lockTimeoutMs;
    };
    // A link starts at the scheme, even inside a longer word, and ends before the next blank, tab
    // or quote: "data=x y" gives "data=x". Of two links the first is taken.
    const Case cases[] = {
        { "", "", 0 },
        { "mornell://import?data=abc --elevated-relaunch", "mornell://import?data=abc", 8000 },
        { "--elevated-relaunch", "", 8000 },
        { "--x mornell://a --elevated-relaunch-later", "mornell://a", 8000 }, // the flag counts anywhere
        { "\"mornell://import?data=abc\" --minimised", "mornell://import?data=abc", 0 },
        { "'mornell://import?data=abc'", "mornell://import?data=abc", 0 },
        { "mornell://import?data=abc\tnext", "mornell://import?data=abc", 0 },
        { "mornell://one mornell://two", "mornell://one", 0 },
        { "xmornell://glued", "mornell://glued", 0 },
        { "open mornell://", "mornell://", 0 },
        { "mornell://import?title=默认&data=x y", "mornell://import?title=默认&data=x", 0 },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.commandLine);
        EXPECT_EQ (extractUrlFromCommandLine (u8 (k.commandLine)), u8 (k.link));
        EXPECT_EQ (getInstanceLockTimeoutMs (u8 (k.commandLine)), k.lockTimeoutMs);
    }
}

// The fault: `eqtext encode` writes "mornell:import?data=...", and a start with that link, or with
// "MORNELL://...", ignored it without a word, while the importer takes both.
TEST (StartupCommandLine, LinksTheProgramsOwnToolMakesAreIgnored)
{
    const char* const links[] = { "mornell:import?data=abc", "MORNELL://import?data=abc", "Mornell:///import/?data=abc",
                                  "mOrNeLl:import?data=abc&title=x" };

    for (const auto* link : links)
    {
        // The link comes back exactly as typed: the scheme matches in any case and with or without
        // slashes, but neither is normalised.
        EXPECT_EQ (extractUrlFromCommandLine (u8 (link)), u8 (link)) << link;
        // With quotes around it and a flag behind, the closing quote must end the link, and
        // neither quote may be part of the result.
        EXPECT_EQ (extractUrlFromCommandLine ("\"" + u8 (link) + "\" --elevated-relaunch"), u8 (link)) << link;
    }
}

TEST (StartupDevices, ListLookupIsExactAndTheChannelIsFoundInsideAName)
{
    const juce::StringArray names { "Speakers (Realtek)", "HDMI", u8 ("扬声器") };
    struct Lookup
    {
        const char* name;
        const char* found;
    };
    // An empty result means "not listed". "HDM" and "Speakers" are beginnings of listed names and
    // still find nothing, so a shortened name can't select a device.
    const Lookup lookups[] = {
        { "HDMI", "HDMI" }, { "hdmi", "" }, { "HDM", "" }, { "Speakers", "" }, { "扬声器", "扬声器" }, { "", "" },
    };
    for (const auto& k : lookups)
        EXPECT_EQ (findInDeviceList (names, u8 (k.name)), u8 (k.found)) << k.name;
    EXPECT_EQ (findInDeviceList ({}, "HDMI"), "");

    struct Open
    {
        const char* deviceName;
        bool channel;
    };
    // The channel's name may stand inside a longer device name, as in the bracketed row, but it
    // must be complete and in the same case: the row lacking the last two characters is refused.
    const Open opens[] = {
        { "", false }, // nothing open
        { "KELVRA校准通道", true },
        { "线路 (KELVRA校准通道)", true },
        { "kelvra校准通道", false },
        { "KELVRA校准", false },
        { "Speakers", false },
    };
    for (const auto& k : opens)
        EXPECT_EQ (isCalibrationChannelOpen (u8 (k.deviceName)), k.channel) << k.deviceName;
}
