// The output device list and selection over the framework's device manager with the fake type.

#include "ChannelFakes.h"
#include "ChannelViewAdapter.h"
#include "presets/tests/MessagePump.h"
#include "OutputDevices.h"

using namespace dravik;
using namespace dravik::test;

namespace
{
// The member order matters: the framework is initialised before the manager is built and shut down
// after the manager is gone. The constructor's body runs once both exist, so the names reach the
// fake type of a live manager.
struct Devices
{
    explicit Devices (const juce::StringArray& names) { manager.getFakeType().setDevices (names); }
    juce::ScopedJuceInitialiser_GUI juce;
    FakeDeviceManager manager;
};
} // namespace

TEST (OutputDevices, CandidatesLeaveTheChannelOutAndTheFallbackIsReal)
{
    // Three names go in and two come out, because the middle one contains the channel's own name.
    // The cable stays a candidate for the user, but the fallback has to be a device that is not
    // virtual.
    Devices d ({ "Speakers (USB Audio)", u8 ("线路 (KELVRA校准通道)"), "CABLE Input (VB-Audio Virtual Cable)" });
    EXPECT_EQ (platform::getOutputDeviceNames (&d.manager), juce::StringArray ({ "Speakers (USB Audio)", "CABLE Input (VB-Audio Virtual Cable)" }));
    EXPECT_EQ (platform::findFallbackOutputDevice (&d.manager), "Speakers (USB Audio)");
    // Without a manager both calls return something empty, so a caller needs no null check of its
    // own.
    EXPECT_TRUE (platform::getOutputDeviceNames (nullptr).isEmpty());
    EXPECT_TRUE (platform::findFallbackOutputDevice (nullptr).isEmpty());
}

TEST (OutputDevices, VirtualDeviceNames)
{
    // The markers may stand anywhere in the name, and "voicemeeter" matches here in lower case as
    // "VoiceMeeter" does in the next test. An empty name does not count as virtual.
    const std::pair<const char*, bool> cases[] = {
        { "Out (voicemeeter Input)", true },
        { "TESK Audio 1", true },
        { "wdm2vst", true },
        { "Langyin Cable", true },
        { "ToDesk Virtual Audio", true },
        { "CABLE (VB-Audio)", true },
        { "Line 1 (Virtual Cable)", true },
        { "线路 (KELVRA校准通道)", true },
        { "线路 (kelvra校准通道)", false }, // the channel's name is matched case-sensitively
        { "Speakers (USB Audio)", false },
        { "", false },
    };
    for (const auto& [name, isVirtual] : cases)
        EXPECT_EQ (platform::isVirtualDeviceName (u8 (name)), isVirtual) << name;
}

TEST (OutputDevices, OnlyVirtualDevicesGiveNoFallback)
{
    // The blank entry is not virtual by the table above, yet the result is empty with it in the
    // list: an empty string stands for no fallback.
    Devices d ({ "", "CABLE (VB-Audio)", "VoiceMeeter Aux" });
    EXPECT_TRUE (platform::findFallbackOutputDevice (&d.manager).isEmpty());
}

TEST (OutputDevices, SetByNameOpensTheDeviceAndRefusesTheChannel)
{
    Devices d ({ "Speakers (USB Audio)", "HDMI", u8 ("线路 (KELVRA校准通道)") });
    // The rate and buffer size are set here and never passed to setOutputDeviceByName, so finding
    // 44100 and 256 after the switch shows that it changed the device alone.
    d.manager.openOutput ("Speakers (USB Audio)", 44100.0, 256);
    platform::setOutputDeviceByName (&d.manager, "HDMI");
    ASSERT_NE (d.manager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (d.manager.getCurrentAudioDevice()->getName(), "HDMI");
    EXPECT_EQ (d.manager.getAudioDeviceSetup().sampleRate, 44100.0); // the rest of the setup stays
    EXPECT_EQ (d.manager.getAudioDeviceSetup().bufferSize, 256);

    // A numbered variant of the channel's name, which the fake type does not list either; the
    // device already open stays open.
    platform::setOutputDeviceByName (&d.manager, u8 ("线路 (KELVRA校准通道) 2"));
    EXPECT_EQ (d.manager.getCurrentAudioDevice()->getName(), "HDMI");
    platform::setOutputDeviceByName (nullptr, "HDMI"); // no holder: nothing
}

TEST (OutputDevices, RefreshFillsTheBoxAndSelectsTheOpenDevice)
{
    ChannelWorld w;
    auto& c = w.make();
    c.refreshOutputDeviceList();
    // An assertion rather than an expectation, since items[1] is read next. Each item pairs a name
    // with its id, and ids start at 1 because a combo box uses 0 for no selection: index 1 has id
    // 2, and a selection of 1 is the first item.
    ASSERT_EQ (w.view.items.size(), 2u);
    EXPECT_EQ (w.view.items[1].first, "CABLE Input (VB-Audio Virtual Cable)");
    EXPECT_EQ (w.view.items[1].second, 2);
    EXPECT_EQ (w.view.selected, 1);
    EXPECT_EQ (w.channelLog[0], u8 ("输出设备候选（2）：\n    Speakers (USB Audio)\n    CABLE Input (VB-Audio Virtual Cable)"));

    // The selected device is not among the candidates (here the channel itself, opened behind the
    // list's back): the first item is shown, and the refill switches no device.
    ASSERT_EQ (w.manager.openOutput (u8 ("线路 (KELVRA校准通道)")), "");
    c.refreshOutputDeviceList();
    EXPECT_EQ (w.view.selected, 1);
    EXPECT_EQ (w.holder.getOpenDeviceName(), u8 ("线路 (KELVRA校准通道)"));

    // Hidden box: nothing, not even a line.
    w.view.boxVisible = false;
    // Both records are emptied first, so anything found in them afterwards would come from this
    // refresh.
    w.channelLog.clear();
    w.view.items.clear();
    c.refreshOutputDeviceList();
    EXPECT_TRUE (w.view.items.empty());
    EXPECT_TRUE (w.channelLog.isEmpty());
}

TEST (OutputDevices, UserChoiceOpensAndRemembers)
{
    ChannelWorld w;
    auto& c = w.make();
    // One choice has to arrive in two places: the holder's selection and the stored setting.
    c.chooseOutputDevice ("CABLE Input (VB-Audio Virtual Cable)");
    EXPECT_EQ (w.holder.getSelectedOutputDeviceName(), "CABLE Input (VB-Audio Virtual Cable)");
    EXPECT_EQ (w.settings.getValue ("lastOutputDevice"), "CABLE Input (VB-Audio Virtual Cable)");
}

// The fake device's clock: at +-100 ppm it asks for that many more or fewer frames.
TEST (FakeAudioDevice, OutputClockRunsAtItsSkew)
{
    for (const double ppm : { -100.0, 0.0, 100.0 })
    {
        // A new manager for each skew, so the frame count starts afresh.
        Devices d ({ "Speakers" });
        d.manager.getFakeType().script ("Speakers").ppm = ppm;
        d.manager.openOutput ("Speakers", 48000.0, 480);
        auto* device = d.manager.getFakeType().getOpenDevice();
        ASSERT_NE (device, nullptr);
        device->keepPlayed = false;
        // Ten minutes in steps of one second make a small skew visible: 600 s at 48000 Hz are
        // 28,800,000 frames, and 100 ppm of that is 2,880 frames.
        for (int s = 0; s < 600; ++s)
            device->advance (1.0);
        // The tolerance is one device buffer. With the 480 frames asked for above, a clock that
        // ignored its skew would miss by six times that.
        EXPECT_NEAR (static_cast<double> (device->framesPlayed), 600.0 * 48000.0 * (1.0 + ppm * 1e-6), device->getCurrentBufferSizeSamples()) << ppm;
    }
}

// The main view's box and label through the adapter: filled and selected without notification.
TEST (OutputDevices, ViewAdapterFillsTheBoxAndLabelSilently)
{
    ChannelWorld w;
    juce::ComboBox box;
    juce::Label label;
    // Components start out invisible, and a refresh leaves a hidden box alone.
    box.setVisible (true);
    label.setVisible (true);
    struct Counter : juce::ComboBox::Listener
    {
        void comboBoxChanged (juce::ComboBox*) override { ++changes; }
        int changes = 0;
    } counter;
    box.addListener (&counter);
    platform::ComponentChannelView view (box, label);
    auto& c = w.make (nullptr, &view);
    c.refreshOutputDeviceList();
    c.updateOutputFormatLabel();
    runPendingMessages(); // a notification would have been posted
    EXPECT_EQ (box.getNumItems(), 2);
    EXPECT_EQ (box.getSelectedId(), 1);
    EXPECT_EQ (box.getText(), "Speakers (USB Audio)");
    EXPECT_EQ (counter.changes, 0);
    EXPECT_EQ (label.getText(), u8 ("KELVRA校准通道（48k）→ 当前硬件通道（48k）"));
    // The box is declared before the counter and so outlives it; it must not keep a pointer to a
    // destroyed listener.
    box.removeListener (&counter);
}
