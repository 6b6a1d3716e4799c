// The boot job and the installation of its result: every path on fakes and a fake clock.

#include "ChannelFakes.h"

using namespace dravik;
using namespace dravik::test;

namespace
{
bool installed (ChannelWorld& w) { return w.controller->getState().captureSource != nullptr && w.processor.source != nullptr; }
} // namespace

TEST (ChannelBoot, RunningEngineIsReusedAndTheChainIsInstalled)
{
    ChannelWorld w;
    auto& c = w.make();
    w.tickAndBoot();

    EXPECT_TRUE (installed (w));
    EXPECT_EQ (w.engine.starts.load(), 1); // only the world's own start: the job started nothing
    EXPECT_EQ (c.getState().statusText, u8 ("运行中 · 48000 Hz"));
    EXPECT_EQ (c.getState().channelEndpointId, "{channel}");
    EXPECT_FALSE (c.getState().bootInProgress.load());
    EXPECT_EQ (w.countLines ("取声链已接上：段="), 1);
    EXPECT_EQ (w.countLines ("目标延迟=50 ms"), 1);
    // The supervisor's first tick saw the channel appear and made it the default; the
    // installation then found it default already.
    EXPECT_EQ (w.endpoints.defaultId, "{channel}");
    EXPECT_EQ (w.countLines ("校准通道刚重新出现，把默认播放设备补回它"), 1);
    EXPECT_EQ (w.countLines ("已把默认播放设备设为校准通道"), 0);
    EXPECT_TRUE (c.getState().channelIsDefault);
    EXPECT_EQ (c.getState().previousDefaultEndpointId, "{speakers}");
}

TEST (ChannelBoot, InstallationMakesTheChannelDefaultWithTheSettingOn)
{
    ChannelWorld w;
    w.endpoints.remove ("{channel}"); // not listed at the tick: the supervisor leaves the default alone
    w.engine.running = false;
    auto& c = w.make();
    w.tickAndBoot();
    EXPECT_EQ (w.endpoints.defaultId, "{channel}");
    EXPECT_EQ (w.countLines ("已把默认播放设备设为校准通道（原设备：Speakers (USB Audio)）"), 1);
    EXPECT_EQ (c.getState().previousDefaultEndpointId, "{speakers}");
}

TEST (ChannelBoot, EngineIsStartedWhenNoneRuns)
{
    ChannelWorld w (false);
    w.make();
    w.tickAndBoot();
    EXPECT_EQ (w.engine.starts.load(), 1);
    EXPECT_TRUE (installed (w));
}

// Warm-up: the first boot of a run only, also when it failed; 96 kHz warms up at 48 kHz.
TEST (ChannelBoot, WarmUpRunsOnceAtTheOtherRate)
{
    struct Case
    {
        double rate;
        bool formatFails;
        std::vector<double> firstBootFormats;
    };
    const Case cases[] = {
        { 48000.0, false, { 96000.0, 48000.0 } },
        { 96000.0, false, { 48000.0, 96000.0 } },
        { 44100.0, false, { 96000.0, 44100.0 } },
        { 48000.0, true, { 96000.0, 48000.0 } },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.rate);
        ChannelWorld w;
        w.processor.rate = k.rate;
        w.endpoints.failSetFormat = k.formatFails;
        auto& c = w.make();
        w.tickAndBoot();
        EXPECT_EQ (w.endpoints.formatCalls, k.firstBootFormats);
        EXPECT_TRUE (c.getState().warmupDone);
        EXPECT_EQ (w.countLines ("预热：端点先切到 "), k.formatFails ? 0 : 1);

        // Second boot after a teardown: no warm-up.
        w.endpoints.formatCalls.clear();
        w.settings.setValue ("channelBufferMs", 80);
        w.controller->supervisorTick(); // tears down and boots
        ASSERT_TRUE (c.waitForBootJob (10000));
        w.deliver();
        EXPECT_EQ (w.endpoints.formatCalls, std::vector<double> { k.rate });
    }
}

// A refused force-rate does not fail the boot: one engine restart, then the source resamples.
TEST (ChannelBoot, RefusedForceRateCostsOneRestartAndStillInstalls)
{
    ChannelWorld w;
    w.engine.stickToRate (44100); // the restarted engine's section too
    auto& c = w.make();
    w.tickAndBoot();

    EXPECT_EQ (w.countLines ("force-rate 失败，继续用重采样："), 1);
    EXPECT_EQ (w.countLines ("段速率没对齐（段=44100 目标=48000），重启引擎后重试"), 1);
    EXPECT_EQ (w.countLines ("重启后仍未对齐，继续用重采样"), 1);
    EXPECT_EQ (w.engine.stops.load(), 1);
    ASSERT_TRUE (installed (w));
    EXPECT_EQ (c.getState().captureSource->getSourceRate(), 44100.0);
    EXPECT_EQ (c.getState().captureSource->getTargetRate(), 48000.0);
}

TEST (ChannelBoot, RestartAlignsTheRate)
{
    ChannelWorld w;
    w.endpoints.failSetFormat = true; // no force-rate in step 5; the restart's own format change works
    {
        juce::String e;
        w.engine.forceEngineRate (44100, e);
    }
    auto& c = w.make();
    c.markWarmupDone();
    w.endpoints.failSetFormat = true;
    w.engine.sectionRate = 48000;
    // The first alignment fails; the restarted engine comes up at the processing rate.
    w.tickAndBoot();
    EXPECT_EQ (w.countLines ("改端点格式失败，继续用重采样：exclusive"), 1);
    EXPECT_EQ (w.countLines ("重启引擎后速率已对齐"), 1);
    EXPECT_TRUE (installed (w));
}

// Failures: each posts its text, stamps the failure time and leaves no chain and no open reader.
TEST (ChannelBoot, FailuresPostTheirText)
{
    struct Case
    {
        const char* name;
        std::function<void (ChannelWorld&)> arrange;
        const char* text;
    };
    const Case cases[] = {
        { "engine cannot start", [] (ChannelWorld& w) { w.engine.stopEngine ({}); w.engine.startable = false; }, "启动虚拟声卡引擎失败" },
        { "endpoint never appears", [] (ChannelWorld& w) { w.engine.endpointAppears = false; }, "等不到「KELVRA校准通道」播放端点" },
        { "endpoint without id", [] (ChannelWorld& w) { w.engine.endpointHasId = false; }, "端点出现了但拿不到设备 id" },
        { "section missing, also after the restart",
          [] (ChannelWorld& w)
          {
              w.engine.sectionName = "Local\\EqTestMissing";
              w.engine.sectionOnStart = false;
          },
          "桥接段打不开" },
        { "restarted engine has no section",
          [] (ChannelWorld& w)
          {
              w.engine.stickToRate (44100);
              w.engine.sectionOnStart = false;
          },
          "桥接段打不开" },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        ChannelWorld w;
        k.arrange (w);
        auto& c = w.make();
        w.tickAndBoot();
        EXPECT_FALSE (installed (w));
        EXPECT_FALSE (c.getState().bootInProgress.load());
        EXPECT_NE (c.getState().lastBootFailureMs, 0u);
        EXPECT_TRUE (c.getState().statusText.startsWith (u8 ("启动失败：")));
        EXPECT_TRUE (c.getState().statusText.contains (u8 (k.text)));
        EXPECT_FALSE (w.controller->getBridgeReader().isOpen());
    }
}

TEST (ChannelBoot, UnpreparedProcessorFailsBeforeTheEndpointIsTouched)
{
    ChannelWorld w;
    auto& c = w.make();
    w.processor.block = 0;
    c.supervisorTick(); // not prepared: the supervisor starts nothing
    EXPECT_FALSE (c.isBootJobRunning());
    EXPECT_EQ (w.deliver(), 0);

    // Prepared when the supervisor looked, not when the job reads it.
    w.processor.block = 512;
    w.engine.onFindEndpoint = [&w] { w.processor.block = 0; };
    w.tickAndBoot();
    EXPECT_EQ (c.getState().statusText, u8 ("启动失败：处理链还没就绪（采样率/块长为 0）"));
    EXPECT_TRUE (w.endpoints.formatCalls.empty());
}

// The owner goes away while the job waits for the endpoint: it ends within the owner's wait and
// nothing is posted.
TEST (ChannelBoot, OwnerDestroyedWhileWaitingForTheEndpoint)
{
    ChannelWorld w;
    w.engine.endpointAppears = false;
    w.clock.onAdvance = [] { juce::Thread::sleep (50); }; // the 30 s wait takes 3 s of real time now
    auto& c = w.make();
    c.supervisorTick();
    juce::Thread::sleep (20);
    const auto start = juce::Time::getMillisecondCounter();
    w.controller.reset();
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, 3000u);
    EXPECT_EQ (w.deliver(), 0);
}

// The owner goes away after the chain-ready message was posted: the message destroys the source.
TEST (ChannelBoot, OwnerDestroyedBeforeTheResultIsHandled)
{
    ChannelWorld w;
    auto& c = w.make();
    c.supervisorTick();
    ASSERT_TRUE (c.waitForBootJob (10000));
    w.controller.reset();
    EXPECT_EQ (w.deliver(), 1);
    EXPECT_EQ (w.processor.source, nullptr);
}

// An engine that answers its control port but no longer beats: the boot restarts it once and,
// when it still does not beat, fails (so the next boot waits 3 s) instead of installing a chain
// the supervisor tears down at once, boot after boot.
TEST (ChannelBoot, HungEngineWithoutHeartbeatFailsTheBootAndBacksOff)
{
    ChannelWorld w;
    w.engine.beating = false;
    w.engine.setHeartbeat (w.clock.wall.load() - 7'000'000'000ull);
    auto& c = w.make();
    w.tickAndBoot();

    EXPECT_EQ (w.engine.stops.load(), 1);
    EXPECT_EQ (w.countLines ("引擎心跳停了（"), 1);
    EXPECT_FALSE (installed (w));
    EXPECT_TRUE (c.getState().statusText.contains (u8 ("引擎没有心跳")));
    const auto failedAt = c.getState().lastBootFailureMs;
    EXPECT_NE (failedAt, 0u);

    w.clock.advance (2999);
    c.supervisorTick();
    EXPECT_FALSE (c.isBootJobRunning());
    EXPECT_FALSE (c.getState().bootInProgress.load());

    // It beats again after a restart: the next boot (3 s on) installs the chain.
    w.engine.beating = true;
    w.clock.advance (1);
    w.tickAndBoot();
    EXPECT_TRUE (installed (w));
}

// A damaged section header failed every boot at the reader's open, and only a stale section
// got its engine restarted: the channel stayed silent as long as that engine lived. A section
// that does not open costs one restart per boot too, boots 3 s apart.
TEST (ChannelBoot, DamagedSectionHeaderRestartsTheEngineWithBackOff)
{
    ChannelWorld w;
    w.engine.damagedSections = true; // the running engine's section, and the next one's
    w.engine.section->put32 (0, 0);
    auto& c = w.make();
    w.tickAndBoot();
    EXPECT_EQ (w.engine.stops.load(), 1);
    EXPECT_EQ (w.countLines ("桥接段打不开（共享内存段的格式不认识（magic/版本不对））"), 1);
    EXPECT_FALSE (installed (w));
    EXPECT_EQ (c.getState().statusText, u8 ("启动失败：桥接段打不开"));

    w.clock.advance (2999);
    c.supervisorTick();
    EXPECT_FALSE (c.isBootJobRunning());
    EXPECT_EQ (w.engine.stops.load(), 1);

    // The next restart makes a sound section: the chain is installed.
    w.engine.damagedSections = false;
    w.clock.advance (1);
    w.tickAndBoot();
    EXPECT_EQ (w.engine.stops.load(), 2);
    EXPECT_TRUE (installed (w));
}

// Installation and the default playback device.
TEST (ChannelInstall, DefaultDeviceCases)
{
    // Already the default: flag set without a line; the device of start-up comes back on exit.
    {
        ChannelWorld w;
        w.endpoints.defaultId = "{channel}";
        auto& c = w.make(); // the channel is the default at start-up: nothing to remember
        EXPECT_TRUE (c.getState().previousDefaultEndpointId.isEmpty());
        w.tickAndBoot();
        EXPECT_TRUE (c.getState().channelIsDefault);
        EXPECT_EQ (w.countLines ("已把默认播放设备设为校准通道"), 0);
        w.controller.reset();
        EXPECT_EQ (w.endpoints.defaultId, "{channel}"); // nothing to restore
        EXPECT_EQ (w.countLines ("已恢复原默认播放设备"), 0);
    }
    // A rebuild does not overwrite the remembered device with the channel's own id; exit restores it.
    {
        ChannelWorld w;
        auto& c = w.make();
        w.tickAndBoot();
        w.settings.setValue ("channelBufferMs", 80);
        w.tickAndBoot();
        EXPECT_EQ (c.getState().previousDefaultEndpointId, "{speakers}");
        w.controller.reset();
        EXPECT_EQ (w.endpoints.defaultId, "{speakers}");
        EXPECT_EQ (w.countLines ("已恢复原默认播放设备"), 1);
    }
    // The setting switched off after the switch: the next installation restores.
    {
        ChannelWorld w;
        auto& c = w.make();
        w.tickAndBoot();
        w.settings.setValue ("setChannelAsDefault", false);
        w.settings.setValue ("channelBufferMs", 80);
        w.tickAndBoot();
        EXPECT_EQ (w.endpoints.defaultId, "{speakers}");
        EXPECT_FALSE (c.getState().channelIsDefault);
    }
    // The user picked another default after the installation: kept on exit.
    {
        ChannelWorld w;
        w.endpoints.add ("{hdmi}", "HDMI");
        w.make();
        w.tickAndBoot();
        w.endpoints.defaultId = "{hdmi}";
        w.controller.reset();
        EXPECT_EQ (w.endpoints.defaultId, "{hdmi}");
    }
    // While the setting is on, every installation makes the channel the default again; the
    // remembered device stays the one from before the first switch.
    {
        ChannelWorld w;
        w.endpoints.add ("{hdmi}", "HDMI");
        auto& c = w.make();
        w.tickAndBoot();
        w.endpoints.defaultId = "{hdmi}";
        w.settings.setValue ("channelBufferMs", 80);
        w.tickAndBoot();
        EXPECT_EQ (w.endpoints.defaultId, "{channel}");
        EXPECT_EQ (c.getState().previousDefaultEndpointId, "{speakers}");
    }
    // A failed switch is logged; the chain stays.
    {
        ChannelWorld w;
        w.endpoints.failSetDefault = true;
        auto& c = w.make();
        w.tickAndBoot();
        EXPECT_EQ (w.countLines ("设为默认播放设备失败：refused"), 1);
        EXPECT_TRUE (installed (w));
        EXPECT_FALSE (c.getState().channelIsDefault);
    }
}

// After a crash or a kill the PC stayed silent: the run that made the channel the default never
// gave the previous default back, and the next run took the channel itself for "the previous
// default", so its quit restored nothing. The previous default is written down before the switch
// and kept until it was given back.
namespace
{
struct RecordFolder
{
    RecordFolder() { folder.createDirectory(); }
    ~RecordFolder() { folder.deleteRecursively(); }
    juce::File file (const char* name) const { return folder.getChildFile (name); }
    juce::File folder = juce::File::createTempFile ("default-device-record");
};

// Run 1 up to the moment of the "crash": the record as that run left it, copied aside before its
// orderly quit (which gives the device back and removes its own record).
juce::File crashedRunRecord (const RecordFolder& folder)
{
    ChannelWorld w;
    w.defaultDeviceRecordFile = folder.file ("run1.json");
    juce::String recordAtSwitch;
    w.endpoints.onSetDefault = [&] (const juce::String& id)
    {
        if (id == "{channel}")
            recordAtSwitch = platform::DefaultDeviceRecord (w.defaultDeviceRecordFile).read().id;
    };
    w.make();
    w.tickAndBoot();
    EXPECT_EQ (w.endpoints.defaultId, "{channel}");
    EXPECT_EQ (recordAtSwitch, "{speakers}"); // written down before the switch
    const auto left = folder.file ("left-by-crash.json");
    EXPECT_TRUE (w.defaultDeviceRecordFile.copyFileTo (left));
    w.endpoints.onSetDefault = nullptr;
    return left;
}
} // namespace

TEST (ChannelDefaultDevice, CrashLeftTheChannelDefaultAndTheNextRunGivesTheWrittenDownDeviceBack)
{
    const RecordFolder folder;
    const auto record = crashedRunRecord (folder);
    EXPECT_EQ (platform::DefaultDeviceRecord (record).read().name, "Speakers (USB Audio)");

    // Run 2 starts with the channel as the default, as the crash left it.
    ChannelWorld w;
    w.endpoints.defaultId = "{channel}";
    w.defaultDeviceRecordFile = record;
    auto& c = w.make();
    EXPECT_EQ (c.getState().previousDefaultEndpointId, "{speakers}");
    EXPECT_EQ (w.countLines ("上次运行结束时没有恢复默认播放设备（校准通道仍是默认），退出时恢复成原设备：Speakers (USB Audio)"), 1);
    w.tickAndBoot();
    EXPECT_EQ (w.endpoints.defaultId, "{channel}");
    EXPECT_TRUE (record.existsAsFile()); // kept until given back
    w.controller.reset();
    EXPECT_EQ (w.endpoints.defaultId, "{speakers}");
    EXPECT_EQ (w.countLines ("已恢复原默认播放设备"), 1);
    EXPECT_FALSE (record.existsAsFile());
}

TEST (ChannelDefaultDevice, WrittenDownDeviceCases)
{
    // A quit before the chain came up still gives the device back.
    {
        const RecordFolder folder;
        ChannelWorld w;
        w.endpoints.defaultId = "{channel}";
        w.defaultDeviceRecordFile = crashedRunRecord (folder);
        w.make();
        w.controller.reset();
        EXPECT_EQ (w.endpoints.defaultId, "{speakers}");
        EXPECT_FALSE (w.defaultDeviceRecordFile.existsAsFile());
    }
    // The default was given back meanwhile (by hand): the record goes, this run remembers the
    // default of its start as before.
    {
        const RecordFolder folder;
        ChannelWorld w;
        w.endpoints.add ("{hdmi}", "HDMI");
        w.endpoints.defaultId = "{hdmi}";
        w.defaultDeviceRecordFile = crashedRunRecord (folder);
        auto& c = w.make();
        EXPECT_EQ (c.getState().previousDefaultEndpointId, "{hdmi}");
        EXPECT_FALSE (w.defaultDeviceRecordFile.existsAsFile());
    }
    // The user picks another default during the run that recovered: it stays, the record goes.
    {
        const RecordFolder folder;
        ChannelWorld w;
        w.endpoints.add ("{hdmi}", "HDMI");
        w.endpoints.defaultId = "{channel}";
        w.defaultDeviceRecordFile = crashedRunRecord (folder);
        w.make();
        w.endpoints.defaultId = "{hdmi}";
        w.controller.reset();
        EXPECT_EQ (w.endpoints.defaultId, "{hdmi}");
        EXPECT_FALSE (w.defaultDeviceRecordFile.existsAsFile());
    }
    // The device cannot be given back: the record stays for the next run.
    {
        const RecordFolder folder;
        ChannelWorld w;
        w.endpoints.defaultId = "{channel}";
        w.defaultDeviceRecordFile = crashedRunRecord (folder);
        w.make();
        w.endpoints.failSetDefault = true;
        w.controller.reset();
        EXPECT_EQ (w.countLines ("恢复默认播放设备失败：refused"), 1);
        EXPECT_EQ (platform::DefaultDeviceRecord (w.defaultDeviceRecordFile).read().id, "{speakers}");
    }
    // The channel default at start without a record: nothing to give back, as before.
    {
        const RecordFolder folder;
        ChannelWorld w;
        w.endpoints.defaultId = "{channel}";
        w.defaultDeviceRecordFile = folder.file ("none.json");
        w.make();
        w.tickAndBoot();
        w.controller.reset();
        EXPECT_EQ (w.endpoints.defaultId, "{channel}");
        EXPECT_FALSE (w.defaultDeviceRecordFile.existsAsFile());
    }
    // A record that cannot be written is said in the log; the switch happens all the same.
    {
        const RecordFolder folder;
        folder.file ("plain").replaceWithText ("x");
        ChannelWorld w;
        w.defaultDeviceRecordFile = folder.file ("plain").getChildFile ("record.json");
        w.make();
        w.tickAndBoot();
        EXPECT_EQ (w.endpoints.defaultId, "{channel}");
        EXPECT_EQ (w.countLines ("记不下原默认播放设备"), 1);
        w.controller.reset();
        EXPECT_EQ (w.endpoints.defaultId, "{speakers}");
    }
}

TEST (ChannelDefaultDevice, RecordTextReadsBackOrAsNothing)
{
    using platform::DefaultDeviceRecord;
    const auto round = DefaultDeviceRecord::parse (DefaultDeviceRecord::format ({ "{0.0.0.00000000}.{a-b}", u8 ("扬声器 \"2\"") }));
    EXPECT_EQ (round.id, "{0.0.0.00000000}.{a-b}");
    EXPECT_EQ (round.name, u8 ("扬声器 \"2\""));
    for (const char* text : { "", "[]", "{}", "{\"previousDefaultEndpointId\": 5}", "{\"previousDefaultEndpointId\": \"  \"}", "not json",
                              "{\"previousDefaultEndpointId\": \"{a}\\u0001\"}" })
    {
        SCOPED_TRACE (text);
        EXPECT_TRUE (DefaultDeviceRecord::parse (text).id.isEmpty());
    }
    EXPECT_TRUE (DefaultDeviceRecord::parse ("{\"previousDefaultEndpointId\": \"" + juce::String::repeatedString ("x", 1025) + "\"}").id.isEmpty());
}

TEST (ChannelInstall, FormatRateKHz)
{
    using C = platform::ChannelController;
    EXPECT_EQ (C::formatRateKHz (0.0), "--");
    EXPECT_EQ (C::formatRateKHz (-1.0), "--");
    EXPECT_EQ (C::formatRateKHz (48000.0), "48k");
    EXPECT_EQ (C::formatRateKHz (44100.0), "44.1k");
    EXPECT_EQ (C::formatRateKHz (176400.0), "176.4k");
    EXPECT_EQ (C::formatRateKHz (192000.0), "192k");
}

// Every tick updates the format label, also while a boot job opens and closes the bridge reader:
// the label then shows the processing rate and leaves the reader alone.
TEST (ChannelBoot, FormatLabelLeavesTheReaderToARunningBoot)
{
    ChannelWorld w;
    w.engine.stickToRate (44100);
    auto& c = w.make();
    juce::WaitableEvent inRateWait, release { true }; // released, the job passes every later wait
    w.clock.onAdvance = [&]
    {
        if (c.getBridgeReader().isOpen())
        {
            inRateWait.signal();
            release.wait (10000);
        }
    };
    c.supervisorTick();
    ASSERT_TRUE (inRateWait.wait (10000)); // the job holds the open reader in its rate wait
    c.updateOutputFormatLabel();
    EXPECT_EQ (c.getOutputFormatLabelText(), u8 ("KELVRA校准通道（48k）→ 当前硬件通道（48k）"));
    // The job runs inside the callback: it is let go first and the callback cleared only once
    // the job has ended.
    release.signal();
    ASSERT_TRUE (c.waitForBootJob (10000));
    w.clock.onAdvance = nullptr;
    w.deliver();
    c.updateOutputFormatLabel(); // a chain now: the section's own rate
    EXPECT_EQ (c.getOutputFormatLabelText(), u8 ("KELVRA校准通道（44.1k）→ 当前硬件通道（48k）"));
}
