// The desktop program's channel as the main view drives it: start and shutdown order, the output
// device choice, the format label, nothing done after shutdown, and a boot job that outlives the
// shutdown's wait. The controller runs on the channel's fakes.

#include "ChannelFakes.h"

#include "gui/LookAndFeel.h"
#include "gui/MainComponent.h"
#include "processor/PluginProcessor.h"
#include "standalone/ControllerViewChannel.h"
#include "tests/ComponentById.h"

using namespace dravik;
using namespace dravik::test;

namespace
{

// Records what reaches the processor and what the world looks like at that moment.
struct WatchedProcessor : FakeProcessor
{
    void setCaptureSource (AudioCaptureSource* s) override
    {
        FakeProcessor::setCaptureSource (s);
        if (onSetSource)
            onSetSource (s);
    }
    std::function<void (AudioCaptureSource*)> onSetSource;
};

struct DesktopWorld : ChannelWorld
{
    explicit DesktopWorld (platform::ChannelEngineClient* engineToUse = nullptr)
    {
        endpoints.add ("{headphones}", "Headphones (USB Audio)", 44100.0);
        gui::ViewChannelHost host;
        host.updateOutputFormatLabel = [this] { ++labelUpdates; };
        host.isShuttingDown = [] { return false; };
        channel = std::make_unique<ControllerViewChannel> (
            ControllerViewChannel::Services { watched, holder, endpoints, engineToUse != nullptr ? *engineToUse : engine, clock, poster(),
                                              logger (channelLog), logger (captureLog), &clock, {} },
            std::move (host));
    }

    platform::ChannelController& started()
    {
        channel->start();
        auto* c = channel->getController();
        EXPECT_NE (c, nullptr);
        return *c;
    }

    void tickAndBoot()
    {
        channel->getController()->supervisorTick();
        EXPECT_TRUE (channel->getController()->waitForBootJob (10000));
        deliver();
    }

    WatchedProcessor watched;
    int labelUpdates = 0;
    std::unique_ptr<ControllerViewChannel> channel;
};

const auto channelDevice = u8 ("线路 (KELVRA校准通道)");

} // namespace

TEST (DesktopChannel, StartRemembersTheDefaultAndShutdownUndoesEverythingInOrder)
{
    DesktopWorld w;
    auto& c = w.started();
    EXPECT_EQ (c.getState().previousDefaultEndpointId, "{speakers}");

    w.tickAndBoot();
    ASSERT_NE (w.watched.source, nullptr);
    EXPECT_EQ (w.endpoints.defaultId, w.engine.channelId); // the channel is the default now
    EXPECT_TRUE (c.getBridgeReader().isOpen());
    EXPECT_EQ (w.channel->getStatusText(), u8 ("运行中 · 48000 Hz"));

    // The source leaves the processor while the reader still serves it and before the default
    // playback device is given back.
    juce::StringArray order;
    w.watched.onSetSource = [&] (AudioCaptureSource* s)
    {
        order.add (juce::String (s == nullptr ? "source out" : "source in") + (c.getBridgeReader().isOpen() ? ", reader open" : ", reader closed")
                   + (w.endpoints.defaultId == "{speakers}" ? ", default given back" : ", channel still default"));
    };
    w.channel->shutdown();

    EXPECT_EQ (order, juce::StringArray ({ "source out, reader open, channel still default" }));
    EXPECT_EQ (w.watched.source, nullptr);
    EXPECT_EQ (w.endpoints.defaultId, "{speakers}");
    EXPECT_EQ (w.countLines ("已恢复原默认播放设备"), 1);
    EXPECT_EQ (w.channel->getController(), nullptr);
    EXPECT_TRUE (w.engine.running.load()); // the engine outlives the program
}

TEST (DesktopChannel, HealthSummaryFollowsTheChain)
{
    DesktopWorld w;
    EXPECT_TRUE (w.channel->describeCaptureHealth().startsWith (u8 ("线缆录制端直采（无本机缓冲） · 设备 xrun ")));
    w.started();
    w.tickAndBoot();
    ASSERT_NE (w.watched.source, nullptr);
    EXPECT_TRUE (w.channel->describeCaptureHealth().startsWith (u8 ("取声：欠载 ")));
    w.channel->shutdown();
    EXPECT_EQ (w.channel->describeCaptureHealth(), u8 ("线缆录制端直采（无本机缓冲） · 设备 xrun 未知"));
}

TEST (DesktopChannel, OutputChoicesAndTheRefusedCalibrationChannel)
{
    struct Case
    {
        const char* name;
        bool started;
        juce::String chosen;
        juce::String expectedOpen, expectedStored;
    };
    const Case cases[] = {
        { "a device, running", true, "CABLE Input (VB-Audio Virtual Cable)", "CABLE Input (VB-Audio Virtual Cable)",
          "CABLE Input (VB-Audio Virtual Cable)" },
        { "a device, before start", false, "CABLE Input (VB-Audio Virtual Cable)", "CABLE Input (VB-Audio Virtual Cable)",
          "CABLE Input (VB-Audio Virtual Cable)" },
        { "the channel, running", true, channelDevice, "Speakers (USB Audio)", "Speakers (USB Audio)" },
        { "the channel, before start", false, channelDevice, "Speakers (USB Audio)", "Speakers (USB Audio)" },
        { "nothing", true, "", "Speakers (USB Audio)", "Speakers (USB Audio)" },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        DesktopWorld w;
        if (k.started)
            w.started();
        w.channel->setOutputDeviceByName (k.chosen);
        EXPECT_EQ (w.channel->getOpenOutputDeviceName(), k.expectedOpen);
        ASSERT_NE (w.manager.getCurrentAudioDevice(), nullptr);
        EXPECT_EQ (w.manager.getCurrentAudioDevice()->getName(), k.expectedOpen);
        EXPECT_EQ (w.settings.getValue ("lastOutputDevice"), k.expectedStored);
    }
}

TEST (DesktopChannel, DeviceListLeavesTheChannelOut)
{
    DesktopWorld w;
    EXPECT_EQ (w.channel->getOutputDeviceNames(), juce::StringArray ({ "Speakers (USB Audio)", "CABLE Input (VB-Audio Virtual Cable)" }));
    EXPECT_EQ (w.channel->getOpenOutputDeviceName(), "Speakers (USB Audio)");
}

TEST (DesktopChannel, FormatLabelShowsTheSectionRateAndTheChosenHardware)
{
    DesktopWorld w;
    EXPECT_EQ (w.channel->getOutputFormatText(), ""); // nothing before the channel runs
    auto& c = w.started();
    w.tickAndBoot();
    c.supervisorTick();
    EXPECT_EQ (w.channel->getOutputFormatText(), u8 ("KELVRA校准通道（48k）→ 当前硬件通道（48k）"));
    EXPECT_GE (w.labelUpdates, 2); // every tick tells the view

    // The hardware rate is the endpoint's whose name equals the chosen output device.
    w.manager.getFakeType().setDevices ({ "Speakers (USB Audio)", "Headphones (USB Audio)", channelDevice });
    w.channel->setOutputDeviceByName ("Headphones (USB Audio)");
    c.updateOutputFormatLabel();
    EXPECT_EQ (w.channel->getOutputFormatText(), u8 ("KELVRA校准通道（48k）→ 当前硬件通道（44.1k）"));
}

TEST (DesktopChannel, NothingHappensAfterShutdown)
{
    DesktopWorld w;
    auto& c = w.started();
    c.supervisorTick(); // a boot job starts
    ASSERT_TRUE (c.waitForBootJob (10000));
    ASSERT_EQ (w.posted.size(), 1u); // its chain, not yet installed
    w.channel->shutdown();
    const auto linesAtShutdown = w.channelLog.size();
    const auto defaultAtShutdown = w.endpoints.defaultId;

    EXPECT_EQ (w.deliver(), 1); // the posted chain finds no channel and is dropped
    EXPECT_EQ (w.watched.source, nullptr);
    w.channel->start();
    EXPECT_EQ (w.channel->getController(), nullptr);
    w.channel->setOutputDeviceByName ("CABLE Input (VB-Audio Virtual Cable)");
    EXPECT_EQ (w.holder.getSelectedOutputDeviceName(), "Speakers (USB Audio)");
    EXPECT_TRUE (w.channel->getOutputDeviceNames().isEmpty());
    EXPECT_EQ (w.channel->getOutputFormatText(), "");
    EXPECT_EQ (w.channelLog.size(), linesAtShutdown);
    EXPECT_EQ (w.endpoints.defaultId, defaultAtShutdown);
}

// The supervisor's first tick finds the channel and makes it the default before any chain is
// installed; a quit before the chain arrives (or with boots that keep failing) must still give
// the user's default back.
TEST (DesktopChannel, QuitBeforeTheChainIsInstalledGivesTheDefaultBack)
{
    DesktopWorld w;
    auto& c = w.started();
    w.engine.beating = false; // every boot fails: the engine no longer beats
    w.engine.setHeartbeat (w.clock.wall.load() - 7'000'000'000ull);
    c.supervisorTick();
    ASSERT_TRUE (c.waitForBootJob (10000));
    w.deliver();
    ASSERT_EQ (w.watched.source, nullptr);
    ASSERT_EQ (w.endpoints.defaultId, w.engine.channelId);

    w.channel->shutdown();

    EXPECT_EQ (w.endpoints.defaultId, "{speakers}");
    EXPECT_EQ (w.countLines ("已恢复原默认播放设备"), 1);
}

namespace
{
// An engine whose start takes longer than the shutdown waits and cannot be interrupted.
struct SlowEngine : platform::ChannelEngineClient
{
    bool isEngineRunning() override { return false; }
    bool startEngine (juce::String& error, const platform::StopAwareWait&) override
    {
        entered = true;
        juce::Thread::sleep (3600);
        finished = true;
        error = "slow";
        return false;
    }
    void stopEngine (const platform::StopAwareWait&) override {}
    bool forceEngineRate (int, juce::String&) override { return true; }
    bool waitForChannelEndpoint (juce::String&, const platform::StopAwareWait&) override { return true; }
    juce::String findChannelEndpointId() override { return {}; }
    juce::String getBridgeSectionName() override { return {}; }
    std::atomic<bool> entered { false }, finished { false };
};
} // namespace

TEST (DesktopChannel, BootJobThatOutlivesTheShutdownWaitIsWaitedForNotKilled)
{
    SlowEngine slow;
    DesktopWorld w (&slow);
    w.started().supervisorTick();
    while (! slow.entered)
        juce::Thread::sleep (5);

    w.channel->shutdown();

    EXPECT_TRUE (slow.finished.load()); // the step ran to its end: the thread was not killed
    EXPECT_EQ (w.countLines ("did not stop within 3000 ms; waiting for it"), 1);
}

namespace
{
// The shell over the world's device manager and settings, as the desktop program's is over the holder's.
struct WorldShell : platform::ShellServices
{
    explicit WorldShell (ChannelWorld& w) : world (w) {}
    juce::AudioDeviceManager* getDeviceManager() override { return &world.manager; }
    juce::PropertySet* getSettings() override { return &world.settings; }
    ChannelWorld& world;
};

// The desktop program's main view over the world's channel and shell.
struct DesktopView
{
    explicit DesktopView (DesktopWorld& w) : world (w)
    {
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Standalone);
        processor = std::make_unique<DravikAudioProcessor>();
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
        gui::ViewServices services;
        services.shell = std::make_shared<WorldShell> (w);
        services.createChannel = [this] (DravikAudioProcessor&, gui::ViewChannelHost host)
        {
            auto channel = std::make_unique<ControllerViewChannel> (
                ControllerViewChannel::Services { world.watched, world.holder, world.endpoints, world.engine, world.clock, world.poster(),
                                                  world.logger (world.channelLog), world.logger (world.captureLog), &world.clock, {} },
                std::move (host));
            made = channel.get();
            return channel;
        };
        gui::MainComponent::Options options;
        options.presetsFolder = folder;
        view = std::make_unique<gui::MainComponent> (*processor, &lookAndFeel, services, options);
        view->setSize (780, 743);
    }
    ~DesktopView()
    {
        view.reset();
        folder.deleteRecursively();
    }

    platform::ChannelController& controller() { return *made->getController(); }
    juce::ComboBox& box() { return test::getComponentById<juce::ComboBox> (*view, "outputDeviceBox"); }
    juce::String label() { return test::getComponentById<juce::Label> (*view, "outputFormatLabel").getText(); }
    juce::StringArray items()
    {
        juce::StringArray names;
        for (int i = 0; i < box().getNumItems(); ++i)
            names.add (box().getItemText (i));
        return names;
    }

    DesktopWorld& world;
    juce::File folder = juce::File::createTempFile ("presets");
    gui::LookAndFeel lookAndFeel;
    std::unique_ptr<DravikAudioProcessor> processor;
    ControllerViewChannel* made = nullptr;
    std::unique_ptr<gui::MainComponent> view;
};
} // namespace

// The view of the desktop program over this channel: its box lists the devices without the
// channel and its label shows the channel's text once the supervisor has run.
TEST (DesktopChannel, MainViewShowsTheDevicesAndTheChannelFormat)
{
    DesktopWorld w;
    {
        DesktopView v (w);
        auto& c = v.controller();
        c.supervisorTick();
        ASSERT_TRUE (c.waitForBootJob (10000));
        w.deliver();
        c.supervisorTick();

        EXPECT_EQ (v.label(), u8 ("KELVRA校准通道（48k）→ 当前硬件通道（48k）"));
        EXPECT_EQ (v.items(), juce::StringArray ({ "Speakers (USB Audio)", "CABLE Input (VB-Audio Virtual Cable)" }));
        EXPECT_EQ (v.box().getText(), "Speakers (USB Audio)");
        EXPECT_NE (w.watched.source, nullptr);
        for (int i = 0; i < 8; ++i)
            c.supervisorTick();
        EXPECT_EQ (w.countLines ("输出设备候选"), 1); // filled at construction, not per tick
    }
    // The view's destructor shut the channel down.
    EXPECT_EQ (w.watched.source, nullptr);
    EXPECT_EQ (w.endpoints.defaultId, "{speakers}");
}


// The view's box is filled the one way the channel's own refill does it (its log line, the first
// device when the open one is not listed), and again whenever the device manager reports a
// change, so a device plugged in after the start appears; the supervisor's ticks refill nothing.
TEST (DesktopChannel, DeviceBoxIsRefilledWhenTheDeviceManagerReportsAChange)
{
    DesktopWorld w;
    DesktopView v (w);
    EXPECT_EQ (w.countLines ("输出设备候选（2）：\n    Speakers (USB Audio)\n    CABLE Input (VB-Audio Virtual Cable)"), 1);
    for (int i = 0; i < 8; ++i)
        v.controller().supervisorTick();
    EXPECT_EQ (w.countLines ("输出设备候选"), 1);

    w.manager.getFakeType().setDevices ({ "Speakers (USB Audio)", channelDevice, "CABLE Input (VB-Audio Virtual Cable)", "USB Headset" });
    w.manager.dispatchPendingMessages();
    EXPECT_EQ (v.items(), juce::StringArray ({ "Speakers (USB Audio)", "CABLE Input (VB-Audio Virtual Cable)", "USB Headset" }));
    EXPECT_EQ (v.box().getText(), "Speakers (USB Audio)");
    EXPECT_EQ (w.countLines ("输出设备候选（3）："), 1);

    // The open device is not among the candidates: the box shows the first, and nothing switches.
    w.manager.closeAudioDevice();
    w.manager.getFakeType().setDevices ({ "HDMI", channelDevice, "USB Headset" });
    w.manager.dispatchPendingMessages();
    EXPECT_EQ (v.items(), juce::StringArray ({ "HDMI", "USB Headset" }));
    EXPECT_EQ (v.box().getSelectedId(), 1);
    EXPECT_EQ (w.manager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (w.settings.getValue ("lastOutputDevice"), "Speakers (USB Audio)");
}

// The channel that cannot run used to show the rates it never reached; the reason was only in the log.
TEST (DesktopChannel, FormatLabelShowsWhyTheChannelCannotRun)
{
    DesktopWorld w;
    w.engine.running = false;
    w.engine.startable = false;
    DesktopView v (w);
    v.controller().supervisorTick();
    ASSERT_TRUE (v.controller().waitForBootJob (10000));
    w.deliver();
    v.controller().supervisorTick();
    EXPECT_EQ (v.label(), u8 ("启动失败：启动虚拟声卡引擎失败"));
    EXPECT_EQ (v.made->getStatusText(), v.label());

    // Running again: the rates are back.
    w.engine.startable = true;
    w.clock.advance (3000);
    v.controller().supervisorTick();
    ASSERT_TRUE (v.controller().waitForBootJob (10000));
    w.deliver();
    v.controller().supervisorTick();
    EXPECT_EQ (v.label(), u8 ("KELVRA校准通道（48k）→ 当前硬件通道（48k）"));
}
