// The supervisor's ticks, the output device watch and the statistics, on the fake device type
// and a fake clock.

#include "ChannelFakes.h"

#include <thread>

using namespace dravik;
using namespace dravik::test;

namespace
{
// A world with a running chain.
struct Running : ChannelWorld
{
    Running()
    {
        make();
        tickAndBoot();
        EXPECT_NE (controller->getState().captureSource, nullptr);
        channelLog.clear();
    }
    platform::ChannelController& c() { return *controller; }
    FakeAudioDeviceType& type() { return manager.getFakeType(); }
    juce::String selected() { return holder.getSelectedOutputDeviceName(); }
};
} // namespace

TEST (ChannelSupervisor, UnpreparedProcessorOnlyUpdatesTheLabelAndStatistics)
{
    ChannelWorld w;
    auto& c = w.make();
    w.processor.block = 0;
    w.settings.setValue ("lastOutputDevice", "Gone");
    c.supervisorTick();
    EXPECT_FALSE (c.isBootJobRunning());
    EXPECT_TRUE (w.channelLog.isEmpty());
    EXPECT_EQ (w.view.label, u8 ("KELVRA校准通道（48k）→ 当前硬件通道（48k）"));
    EXPECT_EQ (w.captureLog.size(), 1); // the first xrun count of the open device
    EXPECT_EQ (w.captureLog[0], u8 ("设备 xrun：合计 0 次（设备=Speakers (USB Audio)）"));
}

TEST (ChannelSupervisor, VanishedOutputIsClosedOnceAndRebuildsTheChainWhenBack)
{
    Running w;
    w.type().setDevices ({ u8 ("线路 (KELVRA校准通道)"), "HDMI" });
    for (int i = 0; i < 4; ++i)
        w.c().supervisorTick();
    EXPECT_EQ (w.countLines ("输出设备不在列表里（多半正在重新枚举），先关掉输出保持静音，等它回来：Speakers (USB Audio)"), 1);
    EXPECT_EQ (w.manager.getCurrentAudioDevice(), nullptr);
    EXPECT_NE (w.c().getState().captureSource, nullptr);

    w.type().setDevices ({ "Speakers (USB Audio)", u8 ("线路 (KELVRA校准通道)"), "HDMI" });
    w.c().supervisorTick(); // reopened; the chain check in the same tick rebuilds
    EXPECT_EQ (w.countLines ("输出设备已重新出现，切回：Speakers (USB Audio)"), 1);
    EXPECT_EQ (w.countLines ("输出设备恢复，重开取声链清掉积压的旧音频"), 1);
    ASSERT_NE (w.manager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (w.manager.getCurrentAudioDevice()->getName(), "Speakers (USB Audio)");
    ASSERT_TRUE (w.c().waitForBootJob (10000));
    w.deliver();
    EXPECT_NE (w.c().getState().captureSource, nullptr);
    EXPECT_FALSE (w.c().getState().outputCameBack);
}

TEST (ChannelSupervisor, ReEnumeratedNameBecomesTheRememberedDevice)
{
    Running w;
    w.type().setDevices ({ u8 ("线路 (KELVRA校准通道)") });
    w.c().supervisorTick();
    w.type().setDevices ({ "2- Speakers (USB Audio)", u8 ("线路 (KELVRA校准通道)") });
    w.c().supervisorTick();
    EXPECT_EQ (w.selected(), "2- Speakers (USB Audio)");
    EXPECT_EQ (w.settings.getValue ("lastOutputDevice"), "2- Speakers (USB Audio)");
    EXPECT_EQ (w.countLines ("记住的输出设备名已更新：2- Speakers (USB Audio)"), 1);
}

TEST (ChannelSupervisor, ExactNameWinsOverAReEnumeratedOne)
{
    Running w;
    w.type().setDevices ({ "2- Speakers (USB Audio)", "Speakers (USB Audio)", u8 ("线路 (KELVRA校准通道)") });
    w.c().supervisorTick();
    EXPECT_EQ (w.selected(), "Speakers (USB Audio)");
    EXPECT_EQ (w.settings.getValue ("lastOutputDevice"), "Speakers (USB Audio)");
}

TEST (ChannelSupervisor, StripEnumerationPrefix)
{
    const std::pair<const char*, const char*> cases[] = {
        { "2- Speakers (USB Audio)", "Speakers (USB Audio)" },
        { "Speakers (3- USB Audio)", "Speakers (USB Audio)" },
        { "Speakers 12-x", "Speakers 12-x" },
        { "12- 3- Speakers", "Speakers" },
        { "2-Speakers", "2-Speakers" },
        { "A2- B", "A2- B" },
        { "Speakers 2-", "Speakers 2-" },
        { "", "" },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ (platform::ChannelController::stripEnumerationPrefix (u8 (in)), u8 (out)) << in;
}

TEST (ChannelSupervisor, HardwareRateGetsThreeReopensFiveSecondsApart)
{
    Running w;
    w.endpoints.rates["{speakers}"] = 44100.0; // the endpoint stays at 44100 whatever is asked
    int reopened = 0;
    for (int t = 0; t < 40; ++t) // 20 s at 2 ticks a second
    {
        const auto before = w.countLines ("硬件端点 44100 Hz 与处理链 48000 Hz 不一致，请设备按硬件速率重开");
        w.c().supervisorTick();
        reopened += w.countLines ("硬件端点 44100 Hz 与处理链 48000 Hz 不一致") - before;
        w.clock.advance (500);
        w.deliver();
        w.c().waitForBootJob (10000);
        w.deliver();
    }
    EXPECT_EQ (reopened, 3);
    // A new hardware rate starts a new series.
    w.endpoints.rates["{speakers}"] = 96000.0;
    w.clock.advance (5000);
    w.c().supervisorTick();
    EXPECT_EQ (w.countLines ("硬件端点 96000 Hz"), 1);
}

// While the output stays closed nothing reads, and the reader's slot went stale: another
// reader could take it. The ticks keep it the reader's.
TEST (ChannelSupervisor, ClosedOutputKeepsTheReadersSlot)
{
    Running w;
    const int slot = w.c().getBridgeReader().getSlotIndex();
    ASSERT_GE (slot, 0);
    w.type().setDevices ({ u8 ("线路 (KELVRA校准通道)"), "HDMI" });
    for (int i = 0; i < 12; ++i)
    {
        w.clock.advance (250);
        w.c().supervisorTick();
    }
    ASSERT_EQ (w.manager.getCurrentAudioDevice(), nullptr);
    ASSERT_NE (w.c().getState().captureSource, nullptr);
    platform::BridgeFrameProvider other (&w.clock);
    std::string error;
    ASSERT_TRUE (other.open (w.engine.sectionName, 0, 512, error)) << error;
    EXPECT_NE (other.getSlotIndex(), slot);
    EXPECT_EQ (w.c().getBridgeReader().getSlotIndex(), slot);
}

// A position off the frame grid is met on the audio thread and logged by the ticks, once.
TEST (ChannelSupervisor, DamagedPositionIsLoggedOnce)
{
    Running w;
    w.engine.section->writeRamp (4800);
    auto& reader = w.c().getBridgeReader();
    std::vector<float> block (2 * 480);
    for (int i = 0; i < 3; ++i)
    {
        {
            const std::lock_guard lock (w.engine.sectionMutex);
            w.engine.section->put64 (inWritePos, w.engine.section->u64 (inWritePos) + 1);
        }
        reader.read (block.data(), 480); // as the audio thread would
        w.c().supervisorTick();
    }
    EXPECT_EQ (w.countLines ("桥接段的读写位置不是整帧（段已损坏）"), 1);
}

// The heartbeat against the wall clock, in ns on both sides: 5999.9 ms old still lives.
TEST (ChannelSupervisor, HeartbeatAgeCases)
{
    struct Case
    {
        std::int64_t offsetNs; // heartbeat minus now
        bool alive;
    };
    const Case cases[] = {
        { -5'999'900'000, true },
        { -6'000'000'000, false },
        { -60'000'000'000, false },
        { 4'999'999, true },
        { 5'000'000, false },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.offsetNs);
        Running w;
        w.engine.beating = false;
        w.engine.setHeartbeat (static_cast<std::uint64_t> (static_cast<std::int64_t> (w.clock.wall.load()) + k.offsetNs));
        w.c().supervisorTick();
        EXPECT_EQ (w.countLines ("引擎心跳丢失（"), k.alive ? 0 : 1);
        if (! k.alive)
        {
            EXPECT_EQ (w.c().getState().statusText, u8 ("引擎已退出，正在重启"));
            EXPECT_TRUE (w.c().getState().bootInProgress.load()); // a boot job started in the same tick
            EXPECT_EQ (w.processor.source, nullptr);
        }
        w.c().waitForBootJob (10000);
        w.deliver();
    }
}

// What the main view and the tray show while the channel plays nothing: a failed start (also while
// it is retried), an engine whose heartbeat stopped (before and after the chain gives up on it),
// and nothing once it runs.
TEST (ChannelSupervisor, ProblemTextSaysWhyTheChannelIsSilent)
{
    {
        ChannelWorld w;
        w.engine.stopEngine ({});
        w.engine.startable = false;
        auto& c = w.make();
        EXPECT_EQ (c.getProblemText(), "");
        w.tickAndBoot();
        EXPECT_EQ (c.getProblemText(), u8 ("启动失败：启动虚拟声卡引擎失败"));
        w.clock.ms += 5000;
        w.tickAndBoot(); // the retry fails too; the reason stays until a chain is installed
        EXPECT_EQ (c.getProblemText(), u8 ("启动失败：启动虚拟声卡引擎失败"));
        w.engine.startable = true;
        w.clock.ms += 5000;
        w.tickAndBoot();
        ASSERT_NE (c.getState().captureSource, nullptr);
        EXPECT_EQ (c.getProblemText(), "");
    }
    {
        Running w;
        w.engine.beating = false;
        w.engine.setHeartbeat (w.clock.wall.load() - 1'000'000'000ull); // a hiccup
        EXPECT_EQ (w.c().getProblemText(), "");
        w.engine.setHeartbeat (w.clock.wall.load() - 2'600'000'000ull);
        EXPECT_EQ (w.c().getProblemText(), u8 ("虚拟声卡引擎没有响应（2 秒），等它恢复或重启"));
        w.engine.setHeartbeat (w.clock.wall.load() - 7'000'000'000ull);
        w.c().supervisorTick(); // the chain gives up on it and boots again
        EXPECT_EQ (w.c().getProblemText(), u8 ("引擎已退出，正在重启"));
        w.engine.beating = true;
        w.c().waitForBootJob (10000);
        w.deliver();
        EXPECT_EQ (w.c().getProblemText(), "");
    }
}

// Killing the heartbeat: the loss line, then the chain comes back by itself once it beats again.
TEST (ChannelSupervisor, LostHeartbeatChainComesBack)
{
    Running w;
    w.engine.beating = false;
    w.clock.advance (6000);
    // It beats again from the next moment on (the heartbeat in the section is still 6 s old).
    w.engine.beating = true;
    w.c().supervisorTick();
    EXPECT_EQ (w.countLines ("引擎心跳丢失（6.0 秒未更新），重开取声链"), 1);
    ASSERT_TRUE (w.c().waitForBootJob (10000));
    w.deliver();
    EXPECT_NE (w.c().getState().captureSource, nullptr);
    EXPECT_NE (w.processor.source, nullptr);
}

TEST (ChannelSupervisor, ChannelBufferChangeRebuildsWithTheNewBuffer)
{
    Running w;
    w.settings.setValue ("channelBufferMs", 80);
    w.c().supervisorTick();
    EXPECT_EQ (w.countLines ("取声缓冲改成 80 ms，重开取声链"), 1);
    ASSERT_TRUE (w.c().waitForBootJob (10000));
    w.deliver();
    EXPECT_EQ (w.c().getState().channelBufferMsInUse, 80);
    EXPECT_EQ (w.c().getBridgeReader().getPreferredFill(), 80 * 48);
    EXPECT_EQ (w.countLines ("目标延迟=80 ms"), 1);
}

// A device that grows its block from 512 to 1024 would get every block refused by a source
// started for 512: the chain is rebuilt for the new block size.
TEST (ChannelSupervisor, LargerOutputBlockRebuildsTheChain)
{
    Running w;
    EXPECT_EQ (w.c().getState().captureSource->getMaxBlock(), 512);
    w.processor.block = 1024;
    w.c().supervisorTick();
    EXPECT_EQ (w.countLines ("输出块长变大（1024 > 取声源 512），重开取声链"), 1);
    ASSERT_TRUE (w.c().waitForBootJob (10000));
    w.deliver();
    ASSERT_NE (w.c().getState().captureSource, nullptr);
    EXPECT_EQ (w.c().getState().captureSource->getMaxBlock(), 1024);
    juce::AudioBuffer<float> block (2, 1024);
    EXPECT_TRUE (w.c().getState().captureSource->fillBlock (block));
}

TEST (ChannelSupervisor, NoBootWithinThreeSecondsOfAFailure)
{
    ChannelWorld w;
    w.engine.endpointHasId = false;
    auto& c = w.make();
    w.tickAndBoot();
    const auto failedAt = c.getState().lastBootFailureMs;
    ASSERT_NE (failedAt, 0u);
    w.clock.ms = failedAt + 2999;
    c.supervisorTick();
    EXPECT_FALSE (c.isBootJobRunning());
    EXPECT_FALSE (c.getState().bootInProgress.load());
    w.engine.endpointHasId = true;
    w.clock.ms = failedAt + 3000;
    w.tickAndBoot();
    EXPECT_NE (c.getState().captureSource, nullptr);
}

TEST (ChannelSupervisor, ChannelReappearingBecomesTheDefaultOnce)
{
    Running w;
    w.endpoints.add ("{hdmi}", "HDMI");
    w.endpoints.defaultId = "{hdmi}";
    // The endpoints' change stamp is looked at once a second.
    const auto tick = [&w]
    {
        w.clock.ms += platform::EndpointSnapshot::stampCheckIntervalMs;
        w.c().supervisorTick();
    };
    w.endpoints.remove ("{channel}");
    tick();
    w.endpoints.add ("{channel}", u8 ("线路 (KELVRA校准通道)"));
    tick();
    tick();
    EXPECT_EQ (w.endpoints.defaultId, "{channel}");
    EXPECT_EQ (w.countLines ("校准通道刚重新出现，把默认播放设备补回它"), 1);

    // Already the default when it comes back: nothing set, nothing logged.
    w.endpoints.remove ("{channel}");
    tick();
    w.endpoints.add ("{channel}", u8 ("线路 (KELVRA校准通道)"));
    const auto calls = w.endpoints.setDefaultCalls;
    tick();
    EXPECT_EQ (w.endpoints.setDefaultCalls, calls);
    EXPECT_EQ (w.countLines ("校准通道刚重新出现"), 1);
}

// Listing the endpoints four times a second cost an idle program a few percent of its CPU. They
// are listed again only when a change is reported: on Windows by the device manager, which hears
// every endpoint change (its change message), elsewhere by the helpers' change stamp.
TEST (ChannelSupervisor, EndpointsAreListedWhenAChangeIsReportedNotPerTick)
{
    for (const bool windows : { true, false })
    {
        SCOPED_TRACE (windows ? "device manager reports" : "change stamp reports");
        Running w;
        w.endpoints.stampFollowsChanges = ! windows;
        w.c().devicesChanged();
        w.c().supervisorTick();
        const auto listed = w.endpoints.listings;
        for (int i = 0; i < 40; ++i)
        {
            w.clock.advance (250);
            w.c().supervisorTick();
        }
        EXPECT_EQ (w.endpoints.listings, listed);

        // The output's endpoint moves to 44.1 kHz.
        w.endpoints.add ("{hdmi}", "HDMI", 44100.0);
        {
            const std::lock_guard lock (w.endpoints.mutex);
            w.endpoints.rates["{speakers}"] = 44100.0;
        }
        if (windows)
        {
            w.type().setDevices ({ "Speakers (USB Audio)", u8 ("线路 (KELVRA校准通道)"), "CABLE Input (VB-Audio Virtual Cable)", "HDMI" });
            w.manager.dispatchPendingMessages();
        }
        w.c().supervisorTick();
        // The stamp is looked at once a second (a look at the system each time): the change is
        // seen within the second.
        for (int i = 0; ! windows && i < 4 && w.endpoints.listings == listed; ++i)
        {
            w.clock.advance (250);
            w.c().supervisorTick();
        }
        EXPECT_EQ (w.view.label, u8 ("KELVRA校准通道（48k）→ 当前硬件通道（44.1k）"));
        EXPECT_EQ (w.countLines ("硬件端点 44100 Hz 与处理链 48000 Hz 不一致"), 1);
        EXPECT_EQ (w.endpoints.listings, listed + 1);
    }
}

TEST (ChannelSupervisor, FrozenBlockCounterLogsThreeStallLines)
{
    Running w;
    w.engine.section->writeRamp (4800);
    for (int i = 0; i < 6; ++i)
        w.c().supervisorTick();
    EXPECT_EQ (w.countLines ("取声源已接上但处理块没有前进（设备=Speakers (USB Audio)，xrun=0，块长=512）"), 3);
    w.processor.blocks = 10;
    w.c().supervisorTick();
    w.c().supervisorTick();
    EXPECT_EQ (w.countLines ("取声源已接上但处理块没有前进"), 4);
}

// The retry after an audio service restart runs every tick; its line is written once per absence.
TEST (ChannelSupervisor, MissingOutputRetryIsLoggedOnChangeOnly)
{
    Running w;
    w.settings.setValue ("lastOutputDevice", "");
    w.type().setDevices ({ u8 ("线路 (KELVRA校准通道)") });
    w.manager.closeAudioDevice();
    auto setup = w.manager.getAudioDeviceSetup();
    setup.outputDeviceName = {};
    w.manager.setAudioDeviceSetup (setup, true);
    ASSERT_TRUE (w.selected().isEmpty());
    for (int i = 0; i < 20; ++i)
        w.c().supervisorTick();
    EXPECT_EQ (w.countLines ("音频服务重启后输出设备还没回来，下一轮继续重试"), 1);

    w.type().setDevices ({ "Speakers (USB Audio)", u8 ("线路 (KELVRA校准通道)") });
    w.c().supervisorTick();
    EXPECT_EQ (w.countLines ("音频服务重启后已重新打开输出设备：Speakers (USB Audio)"), 1);
}

// The fault: with no output device that opens, every tick (4 a second) tried again, and every
// failed try told the device manager's listeners of a change. Failed tries now pause 0.5 s, then
// 1, 2 and 4 s; a changed device list brings the next try at once.
TEST (ChannelSupervisor, FailedOutputReopenBacksOffAndRetriesAtOnceWhenTheListChanges)
{
    Running w;
    w.type().script ("Speakers (USB Audio)").failToOpen = true;
    w.manager.closeAudioDevice();
    auto setup = w.manager.getAudioDeviceSetup();
    setup.outputDeviceName = {};
    w.manager.setAudioDeviceSetup (setup, true);
    ASSERT_TRUE (w.selected().isEmpty());

    std::vector<int> triedAt; // ms since the first tick
    const auto start = w.clock.ms.load();
    const auto tick = [&]
    {
        const auto before = w.type().getCreateCount();
        w.c().supervisorTick();
        if (w.type().getCreateCount() != before)
            triedAt.push_back ((int) (w.clock.ms - start));
        w.clock.ms += 250;
    };
    for (int i = 0; i < 20; ++i) // 5 s, well within the engine's heartbeat limit
        tick();
    EXPECT_EQ (triedAt, (std::vector<int> { 0, 500, 1500, 3500 }));
    EXPECT_TRUE (w.selected().isEmpty());

    triedAt.clear();
    w.type().script ("USB DAC").failToOpen = true;
    w.type().setDevices ({ "Speakers (USB Audio)", "USB DAC", u8 ("线路 (KELVRA校准通道)") });
    const auto changedAt = (int) (w.clock.ms - start);
    tick();
    ASSERT_FALSE (triedAt.empty());
    EXPECT_EQ (triedAt.front(), changedAt);
}

// A device the user picks in the framework's device dialog is kept and remembered, not reverted.
TEST (ChannelSupervisor, UserChoiceInTheDeviceDialogIsKept)
{
    Running w;
    w.type().setDevices ({ "Speakers (USB Audio)", "Headphones", u8 ("线路 (KELVRA校准通道)") });
    w.manager.openOutput ("Headphones", 48000.0, 512);
    for (int i = 0; i < 3; ++i)
        w.c().supervisorTick();
    EXPECT_EQ (w.selected(), "Headphones");
    EXPECT_EQ (w.settings.getValue ("lastOutputDevice"), "Headphones");
}

// Statistics and the capture summary.
TEST (ChannelStatistics, LineEveryFiveSecondsWhileAudible)
{
    Running w;
    w.processor.level = -12.34f;
    w.clock.advance (10000);
    w.c().logCaptureStatistics();
    const auto first = w.clock.ms.load();
    EXPECT_EQ (w.countLines ("输出峰值 -12.3 dBFS · 环填充 "), 1);
    w.clock.ms = first + 4999;
    w.c().logCaptureStatistics();
    EXPECT_EQ (w.countLines ("输出峰值 "), 1);
    w.clock.ms = first + 5000;
    w.c().logCaptureStatistics();
    EXPECT_EQ (w.countLines ("输出峰值 "), 2);

    // Quiet: skipped, not delayed.
    w.processor.level = -60.0f;
    w.clock.ms = first + 20000;
    w.c().logCaptureStatistics();
    EXPECT_EQ (w.countLines ("输出峰值 "), 2);

    const auto& line = w.channelLog[w.channelLog.size() - 1];
    for (const char* piece : { " 帧 · 取声欠载 0 溢出 0 · 设备 xrun 0 · 取声跳变 ", " 最大台阶 0.0000@-1/0 淡入 0", " 环回断点 0 目标 2400",
                               " 比例 1.000000 裁剪 0 段欠载 0 本窗 块 0 要 0 消费 0 回退 0 兜底 0/0 填充 -1~-1 产速 0" })
        EXPECT_TRUE (line.contains (u8 (piece))) << line << " / " << piece;
}

// The line runs on the message thread while the audio thread fills blocks, resampling with a
// step it sets every block: what the line reads of the source is published for that (a plain
// read shows as a race under ThreadSanitizer).
TEST (ChannelStatistics, LineWhileTheAudioThreadFillsBlocks)
{
    ChannelWorld w;
    w.engine.stickToRate (44100);
    w.make();
    w.tickAndBoot();
    auto* source = w.controller->getState().captureSource.get();
    ASSERT_NE (source, nullptr);
    ASSERT_FALSE (source->isPassThrough());
    w.processor.level = -12.0f;

    std::atomic<bool> done { false };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&]
                       {
                           juce::AudioBuffer<float> block (2, 512);
                           while (! done.load())
                           {
                               block.clear();
                               if (source->fillBlock (block))
                                   ++blocks;
                           }
                       });
    for (int i = 0; i < 20 || blocks.load() < 20; ++i)
    {
        w.clock.ms += 5000;
        w.controller->logCaptureStatistics();
        EXPECT_FALSE (source->isPassThrough());
        std::this_thread::yield();
    }
    done = true;
    audio.join();
    EXPECT_GE (w.countLines ("输出峰值 -12.0 dBFS"), 20);
    EXPECT_NEAR (source->getCurrentRatio(), 44100.0 / 48000.0, 44100.0 / 48000.0 * 0.001 + 1e-12);
}

TEST (ChannelStatistics, XrunChangesGoToTheCaptureLog)
{
    Running w;
    w.captureLog.clear();
    w.c().logCaptureStatistics(); // unchanged since the boot's tick
    EXPECT_TRUE (w.captureLog.isEmpty());
    w.type().script ("Speakers (USB Audio)").xruns = 3;
    w.c().logCaptureStatistics();
    w.c().logCaptureStatistics();
    ASSERT_EQ (w.captureLog.size(), 1);
    EXPECT_EQ (w.captureLog[0], u8 ("设备 xrun：合计 3 次（设备=Speakers (USB Audio)）"));
    w.manager.closeAudioDevice();
    w.c().logCaptureStatistics();
    EXPECT_EQ (w.captureLog[1], u8 ("设备 xrun：合计 -1 次（设备=）"));
}

TEST (ChannelStatistics, HealthSummary)
{
    {
        ChannelWorld w;
        auto& c = w.make();
        EXPECT_EQ (c.describeCaptureHealth(), u8 ("线缆录制端直采（无本机缓冲） · 设备 xrun 0"));
        w.manager.closeAudioDevice();
        EXPECT_EQ (c.describeCaptureHealth(), u8 ("线缆录制端直采（无本机缓冲） · 设备 xrun 未知"));
    }
    Running w;
    EXPECT_EQ (w.c().describeCaptureHealth(), u8 ("取声：欠载 0 帧 · 裁剪 0 帧 · 跳变 0 次 · 设备 xrun 0"));
}

// The summary read "欠载 0 帧 / 溢出 0 帧" (two counters this system never counts) while the
// section ran dry: it now shows the chain's counters of audible dropouts, the same ones the
// statistics line logs.
TEST (ChannelStatistics, HealthSummaryCountsTheDropoutsTheStatisticsLineLogs)
{
    Running w;
    w.engine.section->writeRamp (4800);
    auto& reader = w.c().getBridgeReader();
    std::vector<float> block (static_cast<size_t> ((reader.getAvailableFrames() + 300) * std::max (1, reader.getNumChannels())));
    reader.read (block.data(), reader.getAvailableFrames() + 300); // 300 frames more than the section holds
    const auto underruns = static_cast<juce::int64> (reader.getUnderrunFrames());
    ASSERT_GE (underruns, 300);

    w.processor.level = -12.0f;
    w.clock.ms += 10000;
    w.c().logCaptureStatistics();
    ASSERT_GE (w.countLines ("输出峰值 "), 1);
    const auto& line = w.channelLog[w.channelLog.size() - 1];
    EXPECT_TRUE (line.contains (u8 (" 段欠载 ") + juce::String (underruns) + " ")) << line;
    EXPECT_EQ (w.c().describeCaptureHealth(), u8 ("取声：欠载 ") + juce::String (underruns) + u8 (" 帧 · 裁剪 0 帧 · 跳变 0 次 · 设备 xrun 0"));

    w.type().script ("Speakers (USB Audio)").xruns = 2;
    EXPECT_TRUE (w.c().describeCaptureHealth().endsWith (u8 (" · 设备 xrun 2")));
}

TEST (ChannelStatistics, HealthSummaryText)
{
    platform::CaptureDropouts chain;
    chain.underrunFrames = 99776;
    chain.skippedFrames = 51837;
    chain.jumps = 7;
    EXPECT_EQ (platform::describeCaptureHealth (&chain, 0), u8 ("取声：欠载 99776 帧 · 裁剪 51837 帧 · 跳变 7 次 · 设备 xrun 0"));
    EXPECT_EQ (platform::describeCaptureHealth (&chain, -1), u8 ("取声：欠载 99776 帧 · 裁剪 51837 帧 · 跳变 7 次 · 设备 xrun 未知"));
    EXPECT_EQ (platform::describeCaptureHealth (nullptr, 4), u8 ("线缆录制端直采（无本机缓冲） · 设备 xrun 4"));
}
