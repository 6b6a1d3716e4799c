// The start-up's output repair: with nothing open, or the calibration channel as the output, the
// default devices are opened again and, when that is the channel, another output is chosen.

#include "FakeAudioDevice.h"

#include "standalone/StartupOutput.h"

#include <gtest/gtest.h>

using namespace dravik;
using namespace dravik::test;

namespace
{
juce::String u8 (const char* text) { return juce::String::fromUTF8 (text); }
}

// Each row gets its own manager, settings and log, so no device or stored name carries over from
// the row before.
TEST (StartupOutput, ReopensAndChoosesAnOutputOtherThanTheChannel)
{
    const auto channel = u8 ("线路 (KELVRA校准通道)");
    const auto cable = juce::String ("CABLE Input (VB-Audio Virtual Cable)");
    struct Case
    {
        const char* name;
        // The order matters: with the channel first, reopening the default lands on the channel
        // again and forces the choice of another output.
        juce::StringArray devices;  // the first is the framework's default
        juce::String openAtStart;   // "" : nothing open
        juce::String lastOutput, defaultEndpoint;
        juce::String expectedOpen;  // "" : nothing open afterwards
        const char* expectedLine;   // nullptr : no line
    };
    // The rows walk down the order of preference: last output, default endpoint, first real
    // device, first device other than the channel, then the channel itself. In the fifth row
    // "Gone" is not listed and the endpoint's name contains the channel's, so the list is
    // searched; it passes over the channel and the cable and stops at "Speakers".
    const Case cases[] = {
        { "a real device open: untouched", { channel, "Speakers", "HDMI" }, "HDMI", "Speakers", "Speakers", "HDMI", nullptr },
        { "nothing open, default is real", { "Speakers", channel }, "", "HDMI", "", "Speakers", "已按默认输出重新打开" },
        { "channel open, last output listed", { channel, "Speakers", "HDMI" }, channel, "HDMI", "Speakers", "HDMI", "已按默认输出重新打开" },
        { "last output gone: the default endpoint", { channel, "Speakers", "HDMI" }, channel, "Gone", "HDMI", "HDMI", "已按默认输出重新打开" },
        { "the default endpoint is the channel: first real device", { channel, cable, "Speakers", "HDMI" }, channel, "Gone",
          u8 ("Speakers (KELVRA校准通道)"), "Speakers", "已按默认输出重新打开" },
        { "a stored channel name is passed over", { channel, cable, "HDMI" }, channel, channel, "", "HDMI", "已按默认输出重新打开" },
        { "only virtual devices: the first listed", { channel, cable }, channel, "", "", cable, "已按默认输出重新打开" },
        { "only the channel: it stays", { channel }, channel, "", "", channel, "已按默认输出重新打开" },
    };

    // Declared before the managers so that it outlives them; the device manager sends its change
    // messages through the framework's message system.
    juce::ScopedJuceInitialiser_GUI juce;
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        FakeDeviceManager manager;
        manager.getFakeType().setDevices (k.devices);
        if (k.openAtStart.isNotEmpty())
        {
            // An empty string means the device opened. A failure here ends the whole test, because
            // the row's starting state would be missing.
            ASSERT_EQ (manager.openOutput (k.openAtStart, 48000.0, 512), "");
        }
        juce::PropertySet settings;
        // With no last output the key stays absent, as in settings that never stored one.
        if (k.lastOutput.isNotEmpty())
            settings.setValue ("lastOutputDevice", k.lastOutput);
        juce::StringArray lines;

        fixOutputDeviceAtStart (manager, &settings, [&] { return k.defaultEndpoint; }, [&] (const juce::String& l) { lines.add (l); });

        auto* device = manager.getCurrentAudioDevice();
        // A missing device reads as an empty name, so it shows up as a mismatch instead of a null
        // dereference.
        EXPECT_EQ (device != nullptr ? device->getName() : juce::String(), k.expectedOpen);
        // Only null or not null is taken from the row; the full text is compared below as a list
        // of one, so a repeated line fails too.
        if (k.expectedLine == nullptr)
            EXPECT_TRUE (lines.isEmpty());
        else
            EXPECT_EQ (lines, juce::StringArray (u8 ("音频设备原本没打开（或选成了校准通道），已按默认输出重新打开")));
        EXPECT_EQ (settings.getValue ("lastOutputDevice"), k.lastOutput); // start-up stores no choice
    }
}

TEST (StartupOutput, AFailedReopenIsLoggedWithTheFrameworksError)
{
    juce::ScopedJuceInitialiser_GUI juce;
    FakeDeviceManager manager;
    manager.getFakeType().setDevices ({ "Speakers" });
    manager.getFakeType().script ("Speakers").failToOpen = true;
    juce::StringArray lines;
    // Null settings and an empty endpoint callback are passed on purpose: this path has to manage
    // without either.
    fixOutputDeviceAtStart (manager, nullptr, {}, [&] (const juce::String& l) { lines.add (l); });
    ASSERT_EQ (lines.size(), 1);
    EXPECT_TRUE (lines[0].startsWith (u8 ("音频设备重新打开失败："))) << lines[0];
    // The text must go on after the prefix, which shows that an error was appended without fixing
    // its wording.
    EXPECT_GT (lines[0].length(), u8 ("音频设备重新打开失败：").length());
    EXPECT_EQ (manager.getCurrentAudioDevice(), nullptr);
}

TEST (StartupOutput, DeviceListLookupIsExact)
{
    const juce::StringArray names { "Speakers", "HDMI" };
    EXPECT_EQ (findInDeviceList (names, "HDMI"), "HDMI");
    EXPECT_EQ (findInDeviceList (names, "hdmi"), "");
    EXPECT_EQ (findInDeviceList (names, "HDM"), "");
    EXPECT_EQ (findInDeviceList ({}, ""), "");
}
