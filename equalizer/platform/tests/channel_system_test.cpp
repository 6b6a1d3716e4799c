// The channel controller over the real services: the endpoint helpers on the Windows-state file,
// the engine client starting the real Linux Lunthe on a private instance, the USB/IP client
// stand-in attaching its cable, and the bridge section the engine writes.

#include "ChannelSystemServices.h"
#include "PrivateMachine.h"

#include "system/EndpointHelpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <fstream>
#include <mutex>

using namespace dravik;
using namespace dravik::platform;

namespace
{
juce::String u8 (const char* text) { return juce::String::fromUTF8 (text); }

// A processor prepared the way the output device would, a holder without a device manager, a
// message queue the test delivers by hand, and the channel log kept.
struct RealChannel
{
    RealChannel()
    {
        processor.setPlayConfigDetails (2, 2, 48000.0, 512);
        processor.prepareToPlay (48000.0, 512);
        SystemChannel::Options options;
        options.holder = std::make_unique<DeviceManagerHolderServices> ([] { return nullptr; }, [this] { return &settings; });
        options.post = [this] (std::function<void()> f)
        {
            const std::lock_guard lock (mutex);
            posted.push_back (std::move (f));
        };
        options.logChannel = [this] (const juce::String& t)
        {
            const std::lock_guard lock (mutex);
            log.add (t);
        };
        options.logCapture = [] (const juce::String&) {};
        channel = std::make_unique<SystemChannel> (processor, nullptr, std::move (options));
    }
    ~RealChannel() { channel.reset(); }

    void deliver()
    {
        std::deque<std::function<void()>> batch;
        {
            const std::lock_guard lock (mutex);
            batch.swap (posted);
        }
        for (auto& f : batch)
            f();
    }

    juce::String logText()
    {
        const std::lock_guard lock (mutex);
        return log.joinIntoString ("\n");
    }

    ChannelController& controller() { return channel->getController(); }

    juce::ScopedJuceInitialiser_GUI juce;
    DravikAudioProcessor processor;
    juce::PropertySet settings;
    std::mutex mutex;
    std::deque<std::function<void()>> posted;
    juce::StringArray log;
    std::unique_ptr<SystemChannel> channel;
};

class RealServices : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE (machine.create (STANDIN_BIN, LUNTHE_EXECUTABLE, error)) << error;
    }

    PrivateMachine machine;
};

int winstate (const std::string& arguments) { return std::system (("\"" + std::string (WINSTATE_TOOL) + "\" " + arguments).c_str()); }

TEST_F (RealServices, RealLuntheBootsTheChannel)
{
    // The machine's own speakers are the default before the program starts.
    ASSERT_EQ (winstate ("add-endpoint {speakers} render --name \"Speakers (USB Audio)\" --format 48000/24 > /dev/null"), 0);
    ASSERT_EQ (winstate ("set-default all {speakers} > /dev/null"), 0);
    RealChannel road;
    road.controller().supervisorTick();
    ASSERT_TRUE (road.controller().isBootJobRunning() || road.controller().waitForBootJob (0));
    ASSERT_TRUE (road.controller().waitForBootJob (60000));
    road.deliver();

    const auto& state = road.controller().getState();
    ASSERT_NE (state.captureSource, nullptr) << road.logText();
    EXPECT_TRUE (road.logText().contains (u8 ("取声链已接上"))) << road.logText();
    EXPECT_TRUE (road.controller().getBridgeReader().isWriterAlive());
    EXPECT_EQ (road.controller().getBridgeReader().getSampleRate(), 48000.0);
    EXPECT_NE (road.channel->getEngine().getStartedEngineProcessId(), 0);

    // The stand-in's endpoint for the cable, now the default playback device.
    const auto id = findChannelEndpointId();
    ASSERT_FALSE (id.empty());
    EXPECT_EQ (state.channelEndpointId, juce::String::fromUTF8 (id.c_str()));
    EXPECT_EQ (getDefaultRenderEndpoint().id, id);
    EXPECT_EQ (getEndpointSampleRate (id), 48000.0);

    // Played into the endpoint, it reaches the processor through the installed source.
    ASSERT_EQ (winstate ("play \"" + id + "\" tone:1000,1000@-12"), 0);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    float peak = 0.0f;
    // Blocks at the device's pace until the tone arrives, however long a busy machine takes.
    const auto toneDeadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (peak < 0.05f && std::chrono::steady_clock::now() < toneDeadline)
    {
        std::this_thread::sleep_for (std::chrono::microseconds (10667));
        buffer.clear();
        road.processor.processBlock (buffer, midi);
        peak = buffer.getMagnitude (0, 0, 512);
    }
    EXPECT_GT (peak, 0.05f) << road.logText();

    // The controller gives the default back on exit; the engine outlives it.
    const auto pid = road.channel->getEngine().getStartedEngineProcessId();
    road.channel.reset();
    EXPECT_EQ (getDefaultRenderEndpoint().id, "{speakers}");
    EXPECT_EQ (::kill (pid, 0), 0);
    EXPECT_TRUE (isEngineRunning());
}

// A stop request reaches the engine client's waits: destroying the channel while the engine it
// started never opens its port ends the boot at once instead of after sixty polls.
TEST_F (RealServices, ChannelDestroyedDuringTheEngineStartEndsTheBootAtOnce)
{
    // The engine that never opens its port says it runs, so the test knows the boot waits for the port.
    const auto script = machine.dir / "Lunthe";
    const auto started = machine.dir / "engine-started";
    std::ofstream (script) << "#!/bin/sh\necho $$ > \"" << started.string() << ".tmp\" && mv \"" << started.string() << ".tmp\" \""
                           << started.string() << "\"\nexec sleep 30\n";
    std::filesystem::permissions (script, std::filesystem::perms::owner_all);
    ::setenv (engineIdentity::overrideVariable, script.c_str(), 1);

    RealChannel road;
    road.controller().supervisorTick();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (! std::filesystem::exists (started) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    ASSERT_TRUE (std::filesystem::exists (started)) << road.logText();
    int pid = 0;
    std::ifstream (started) >> pid;
    ASSERT_TRUE (road.controller().isBootJobRunning());
    // The boot polls the port for six seconds from the engine's start; a stop that reaches the
    // wait ends it well before.
    const auto stopped = std::chrono::steady_clock::now();
    road.channel.reset();
    EXPECT_LT (std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds (3000));
    EXPECT_FALSE (road.logText().contains (u8 ("启动失败"))) << road.logText();
    if (pid > 0)
        ::kill (pid, SIGKILL);
}

// The engine calls' time-outs run on the channel's clock, across the wrap of its 32-bit counter.
TEST (SystemEngineClient, EndpointWaitTimesOutOnTheChannelClockAcrossItsWrap)
{
    struct WrappingClock : ChannelClock
    {
        juce::uint32 now = 0xFFFFFFFFu - 10000u;
        juce::uint32 getMillisecondCounter() override { return now; }
        bool pause (juce::Thread&, int) override { return true; }
    } clock;
    PrivateMachine machine;
    std::string text;
    ASSERT_TRUE (machine.create (STANDIN_BIN, LUNTHE_EXECUTABLE, text)) << text;

    SystemEngineClient client (clock);
    juce::uint32 waited = 0;
    juce::String error;
    EXPECT_FALSE (client.waitForChannelEndpoint (error, [&] (int ms)
                                                 {
                                                     clock.now += static_cast<juce::uint32> (ms);
                                                     waited += static_cast<juce::uint32> (ms);
                                                     return true;
                                                 }));
    EXPECT_EQ (error, u8 ("等不到「KELVRA校准通道」播放端点（Windows 枚举通常要 5–15 秒）"));
    EXPECT_GE (waited, 30000u);
    EXPECT_LE (waited, 30500u);

    // A stop request ends the wait without an error text.
    error = "untouched";
    EXPECT_FALSE (client.waitForChannelEndpoint (error, [] (int) { return false; }));
    EXPECT_EQ (error, "untouched");
}
} // namespace
