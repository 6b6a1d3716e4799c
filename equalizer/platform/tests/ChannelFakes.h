/*
 * Runs a channel controller against fakes whose time and messages the test controls. A pause on
 * the controller's side advances the shared clock, and that advance makes the fake engine restamp
 * its section's heartbeat, so a waiting controller keeps seeing a live engine unless beating is
 * switched off. Starting the engine creates the section and lists the channel endpoint among the
 * fake Windows endpoints. Posted messages pile up until deliver() runs them, so a finished job has
 * no handled result before that. Call make() before anything that uses the controller.
 */
#pragma once

// The channel controller's world in fakes: an engine that owns a real bridge section, Windows
// endpoints, a processor, one clock for the controller and the bridge reader that only moves when
// someone waits, a message queue the test delivers by hand, and the fake device type under a
// real device manager as the standalone holder.

#include "BridgeTestSection.h"
#include "ChannelController.h"
#include "FakeAudioDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>

namespace dravik::test
{

// A plain char pointer given to juce::String is taken as ASCII, so the Chinese names and messages
// have to go through this.
inline juce::String u8 (const char* text) { return juce::String::fromUTF8 (text); }

class TestClock : public platform::ChannelClock, public platform::BridgeClock
{
public:
    TestClock()
    {
        using namespace std::chrono;
        // Wall time starts at the host's real time in nanoseconds since the epoch, while the
        // millisecond counter starts at a fixed 100000; advance() moves both by the same amount.
        wall = static_cast<std::uint64_t> (duration_cast<nanoseconds> (system_clock::now().time_since_epoch()).count());
    }

    juce::uint32 getMillisecondCounter() override { return ms.load(); }
    bool pause (juce::Thread& thread, int milliseconds) override
    {
        // A stop asked for beforehand leaves the time untouched. One that arrives while the time
        // advances still gives false, but the clock has moved by then.
        if (thread.threadShouldExit())
            return false;
        advance (milliseconds);
        return ! thread.threadShouldExit();
    }

    double highResolutionMs() const override { return ms.load(); }
    std::uint64_t uptimeMs() const override { return ms.load(); }
    std::uint64_t wallClockNs() const override { return wall.load(); }

    void advance (int milliseconds)
    {
        // Both clocks move before the hook runs, so a heartbeat stamped from it carries the new
        // time. advance (500) adds 500 to the counter and 500,000,000 to the wall clock. The hook
        // runs on the calling thread.
        ms += static_cast<juce::uint32> (milliseconds);
        wall += static_cast<std::uint64_t> (milliseconds) * 1'000'000ull;
        if (onAdvance)
            onAdvance();
    }

    std::atomic<juce::uint32> ms { 100000 };
    std::atomic<std::uint64_t> wall { 0 };
    std::function<void()> onAdvance;
};

// The methods take the mutex, so the test and the controller's job thread can both call them;
// direct access to the fields does not lock. The mutex is not recursive, so no method here may
// call another.
class FakeEndpoints : public platform::ChannelEndpointHelpers
{
public:
    std::vector<platform::ChannelEndpoint> listRenderEndpoints() override
    {
        const std::lock_guard lock (mutex);
        ++listings;
        return endpoints;
    }
    platform::ChannelEndpoint getDefaultRenderEndpoint() override
    {
        const std::lock_guard lock (mutex);
        for (const auto& e : endpoints)
            if (e.id == defaultId)
                return e;
        // Reached when the default id is not in the list, for example after remove() took the
        // default endpoint away: remove() leaves the default id as it was.
        return {};
    }
    double getEndpointSampleRate (const juce::String& id) override
    {
        const std::lock_guard lock (mutex);
        // Looked up with count() first because rates[id] would insert an entry for an unknown id,
        // and that would move the change stamp.
        return rates.count (id) != 0 ? rates[id] : 0.0;
    }
    bool setDefaultPlaybackEndpoint (const juce::String& id, juce::String& error) override
    {
        const std::lock_guard lock (mutex);
        ++setDefaultCalls;
        // Runs before the failure flag is read, so the hook can decide the outcome of this very
        // call. It must not call back into this object, whose mutex is already held.
        if (onSetDefault)
            onSetDefault (id);
        if (failSetDefault)
        {
            error = "refused";
            return false;
        }
        defaultId = id;
        return true;
    }
    bool setEndpointDeviceFormat (const juce::String& id, double rate, juce::String& error) override
    {
        const std::lock_guard lock (mutex);
        // Recorded before the failure check, so refused attempts are in the list too.
        formatCalls.push_back (rate);
        if (failSetFormat)
        {
            error = "exclusive";
            return false;
        }
        rates[id] = rate;
        return true;
    }

    // A system that tells of no change itself (the stand-in): every change of the fake's content
    // moves the stamp. Off: it stays, as on Windows, where the device manager reports changes.
    std::uint64_t getChangeStamp() override
    {
        const std::lock_guard lock (mutex);
        if (! stampFollowsChanges)
            return 0;
        // Hashes ids, names and rates, so going back to earlier content gives the earlier stamp
        // again. The default id is not part of it: switching the default leaves the stamp alone.
        juce::String content;
        for (const auto& e : endpoints)
            content << e.id << '\n' << e.name << '\n';
        for (const auto& [id, rate] : rates)
            content << id << '=' << rate << '\n';
        return static_cast<std::uint64_t> (content.hashCode64());
    }

    void add (const juce::String& id, const juce::String& name, double rate = 48000.0)
    {
        const std::lock_guard lock (mutex);
        endpoints.push_back ({ id, name });
        rates[id] = rate;
    }
    void remove (const juce::String& id)
    {
        const std::lock_guard lock (mutex);
        // The endpoint's rate stays behind, so a rate query for the removed id still answers.
        endpoints.erase (std::remove_if (endpoints.begin(), endpoints.end(), [&] (auto& e) { return e.id == id; }), endpoints.end());
    }

    std::mutex mutex;
    std::vector<platform::ChannelEndpoint> endpoints;
    std::map<juce::String, double> rates;
    juce::String defaultId;
    bool failSetDefault = false, failSetFormat = false;
    bool stampFollowsChanges = true;
    int setDefaultCalls = 0, listings = 0;
    std::vector<double> formatCalls;
    std::function<void (const juce::String&)> onSetDefault; // before each switch, under the lock
};

// The engine: its bridge section (a real one), its heartbeat, its rate and its channel endpoint.
class FakeEngine : public platform::ChannelEngineClient
{
public:
    FakeEngine (TestClock& c, FakeEndpoints& e) : clock (c), endpoints (e)
    {
        // Each advance of the clock refreshes the heartbeat through this hook. It captures this
        // object, which is why the destructor clears it and the clock has to outlive the engine.
        clock.onAdvance = [this] { beat(); };
    }
    ~FakeEngine() override { clock.onAdvance = nullptr; }

    bool isEngineRunning() override { return running; }
    bool startEngine (juce::String& error, const platform::StopAwareWait&) override
    {
        // Starting a running engine succeeds without counting as a start or replacing the section.
        if (running)
            return true;
        if (! startable)
        {
            error = u8 ("启动虚拟声卡引擎失败");
            return false;
        }
        ++starts;
        running = true;
        if (sectionOnStart)
            makeSection();
        // Stopping leaves the endpoint listed, so it is removed first; otherwise a restart would
        // list the channel twice.
        endpoints.remove (channelId);
        endpoints.add (channelId, u8 ("线路 (KELVRA校准通道)"), sectionRate);
        return true;
    }
    void stopEngine (const platform::StopAwareWait&) override
    {
        ++stops;
        running = false;
        // Taken because a clock advance on another thread may be stamping the heartbeat into this
        // section.
        const std::lock_guard lock (sectionMutex);
        section.reset();
    }
    bool forceEngineRate (int rate, juce::String& error) override
    {
        // Refused requests are recorded as well, but leave the rate and the section unchanged.
        forced.push_back (rate);
        if (refuseRate)
        {
            error = u8 ("引擎拒绝了速率 ") + juce::String (rate) + u8 ("：error bad rate");
            return false;
        }
        sectionRate = rate;
        const std::lock_guard lock (sectionMutex);
        // Only the rate field of the live section is rewritten; its ring stays. With no section,
        // the new rate takes effect in the next makeSection().
        if (section != nullptr)
            section->put32 (8, static_cast<std::uint32_t> (rate));
        return true;
    }
    bool waitForChannelEndpoint (juce::String& error, const platform::StopAwareWait& wait) override
    {
        // Up to 60 checks, 500 ms apart on whatever clock the wait uses. A wait that is broken off
        // returns false with the error untouched, while running out of time fills it in, so a
        // caller can tell the two apart.
        for (int waited = 0; waited < 30000; waited += 500)
        {
            if (endpointAppears)
                return true;
            if (! wait (500))
                return false;
        }
        error = u8 ("等不到「KELVRA校准通道」播放端点（Windows 枚举通常要 5–15 秒）");
        return false;
    }
    // The section runs at `rate`, and the engine refuses every other rate from now on (also
    // after a restart).
    void stickToRate (int rate)
    {
        juce::String ignored;
        // Must come before the refusal flag is set, or this call would be refused as well.
        forceEngineRate (rate, ignored);
        refuseRate = true;
    }

    juce::String findChannelEndpointId() override
    {
        if (onFindEndpoint)
            onFindEndpoint();
        // Answers from the flag alone, without checking that the endpoint is in the fake list.
        return endpointHasId ? channelId : juce::String();
    }
    std::function<void()> onFindEndpoint; // on the job thread, just before it reads the processor
    juce::String getBridgeSectionName() override { return juce::String (sectionName); }

    void makeSection()
    {
        const std::lock_guard lock (sectionMutex);
        // The ring gets 288000 bytes; at 6 bytes a stereo frame that is 48000 frames, one second
        // at 48 kHz and half a second at 96 kHz. On a restart the new section is made before the
        // old one is released, which the unique name allows.
        section = std::make_unique<TestSection> (static_cast<std::uint32_t> (sectionRate), 2, 48000 * 6, "Chan");
        sectionName = section->name;
        if (damagedSections)
            section->put32 (0, 0); // no magic
        // A hung engine comes up hung again: its section's heartbeat is already stale.
        if (beating)
            stampHeartbeat();
        else
            section->put64 (64, clock.wall.load() - 7'000'000'000ull);
    }
    void beat()
    {
        const std::lock_guard lock (sectionMutex);
        // With beating off the last stamp stays in place and grows older as the clock advances,
        // which is how a test simulates a hung engine.
        if (beating)
            stampHeartbeat();
    }
    // Takes no lock itself: makeSection() and beat() already hold the section mutex, and locking
    // it again would deadlock.
    void stampHeartbeat()
    {
        if (section != nullptr)
            section->put64 (64, clock.wall.load());
    }
    // Lasts until the next clock advance if beating is on, so switch beating off first to keep the
    // value.
    void setHeartbeat (std::uint64_t ns)
    {
        const std::lock_guard lock (sectionMutex);
        if (section != nullptr)
            section->put64 (64, ns);
    }

    TestClock& clock;
    FakeEndpoints& endpoints;
    std::mutex sectionMutex;
    std::unique_ptr<TestSection> section;
    // Names no section made here until the first makeSection(). After a stop it keeps the name of
    // the section just released.
    std::string sectionName = "Local\\EqTestNoSection";
    juce::String channelId = "{channel}";
    std::atomic<bool> running { false }, beating { true }, startable { true }, endpointAppears { true }, endpointHasId { true },
        refuseRate { false }, sectionOnStart { true }, damagedSections { false };
    std::atomic<int> sectionRate { 48000 };
    std::atomic<int> starts { 0 }, stops { 0 };
    std::vector<int> forced;
};

// Processes no audio: the block count and level stay put until the test changes them. The capture
// source is only remembered, not owned.
class FakeProcessor : public platform::ChannelProcessor
{
public:
    double getCurrentSampleRate() override { return rate; }
    int getBlockSize() override { return block; }
    std::uint64_t getProcessedBlockCount() override { return blocks; }
    float getOutputLevelDb() override { return level; }
    void setCaptureSource (AudioCaptureSource* s) override { source = s; }

    double rate = 48000.0;
    int block = 512;
    std::uint64_t blocks = 0;
    float level = -100.0f;
    AudioCaptureSource* source = nullptr;
};

class FakeView : public platform::ChannelView
{
public:
    bool isOutputDeviceBoxVisible() override { return boxVisible; }
    // Clearing also drops the selection to 0, so a test can tell whether an item was selected
    // again after a refill.
    void clearOutputDeviceBox() override { items.clear(); selected = 0; }
    void addOutputDeviceItem (const juce::String& name, int id) override { items.push_back ({ name, id }); }
    int getNumOutputDeviceItems() override { return static_cast<int> (items.size()); }
    void selectOutputDeviceItem (int id) override { selected = id; }
    bool isOutputFormatLabelVisible() override { return labelVisible; }
    void setOutputFormatLabelText (const juce::String& text) override { label = text; }

    bool boxVisible = true, labelVisible = true;
    std::vector<std::pair<juce::String, int>> items;
    int selected = 0;
    juce::String label;
};

// One controller in its world. The holder is the fake device type under a real device manager.
struct ChannelWorld
{
    explicit ChannelWorld (bool engineRunning = true)
    {
        endpoints.add ("{speakers}", "Speakers (USB Audio)", 48000.0);
        endpoints.defaultId = "{speakers}";
        manager.getFakeType().setDevices ({ "Speakers (USB Audio)", u8 ("线路 (KELVRA校准通道)"), "CABLE Input (VB-Audio Virtual Cable)" });
        manager.openOutput ("Speakers (USB Audio)", 48000.0, 512);
        settings.setValue ("lastOutputDevice", "Speakers (USB Audio)");
        if (engineRunning)
        {
            juce::String ignored;
            // The fake engine never calls this wait, so the start is immediate and no virtual time
            // passes.
            engine.startEngine (ignored, [] (int) { return true; });
        }
    }

    // processorToUse: the real processor's adapter in the road tests; the fake one otherwise.
    platform::ChannelController& make (platform::ChannelProcessor* processorToUse = nullptr, platform::ChannelView* viewToUse = nullptr)
    {
        // The controller refers to the world's members, and a processor or view passed in must
        // outlive it. On a second call the new controller is built before the old one is
        // destroyed.
        controller = std::make_unique<platform::ChannelController> (platform::ChannelController::Services {
            processorToUse != nullptr ? *processorToUse : processor, holder, endpoints, engine, clock, poster(),
            viewToUse != nullptr ? viewToUse : &view, logger (channelLog), logger (captureLog), &clock, defaultDeviceRecordFile });
        return *controller;
    }

    // Into `posted`, delivered by deliver().
    platform::MessagePoster poster()
    {
        return [this] (std::function<void()> f)
        {
            const std::lock_guard lock (postMutex);
            posted.push_back (std::move (f));
        };
    }

    std::function<void (const juce::String&)> logger (juce::StringArray& lines)
    {
        // Keeps a reference to the given list, which must live as long as the logger; both logs
        // share one mutex.
        return [this, &lines] (const juce::String& t)
        {
            const std::lock_guard lock (logMutex);
            lines.add (t);
        };
    }

    // Runs the posted messages, as the message thread would.
    int deliver()
    {
        std::deque<std::function<void()>> batch;
        {
            const std::lock_guard lock (postMutex);
            // The batch is taken out under the lock and run outside it, so a message may post
            // another without deadlocking. Such a message waits for the next deliver() and is not
            // in the returned count.
            batch.swap (posted);
        }
        for (auto& f : batch)
            f();
        return static_cast<int> (batch.size());
    }

    // A tick, the boot job it starts run to its end, and its result handled.
    void tickAndBoot()
    {
        controller->supervisorTick();
        // A job that overruns ten seconds of real time fails the test but does not end it, so the
        // delivery below still happens. Waiting first matters, because the job's result has to be
        // posted before it can be delivered.
        EXPECT_TRUE (controller->waitForBootJob (10000));
        deliver();
    }

    int countLines (const char* fragment)
    {
        const std::lock_guard lock (logMutex);
        int n = 0;
        // Searches the channel log only, not the capture log; a line counts once however often it
        // holds the fragment.
        for (const auto& line : channelLog)
            n += line.contains (u8 (fragment)) ? 1 : 0;
        return n;
    }

    // Declared first so that JUCE is up before the other members are built and goes down after
    // they are destroyed.
    juce::ScopedJuceInitialiser_GUI juce;
    TestClock clock;
    FakeEndpoints endpoints;
    // Follows the clock and endpoints because it holds references to both, and its destructor
    // still touches the clock.
    FakeEngine engine { clock, endpoints };
    FakeProcessor processor;
    FakeView view;
    FakeDeviceManager manager;
    juce::PropertySet settings;
    platform::DeviceManagerHolderServices holder { [this] { return static_cast<juce::AudioDeviceManager*> (&manager); },
                                                   [this] { return &settings; } };
    std::mutex postMutex, logMutex;
    std::deque<std::function<void()>> posted;
    juce::StringArray channelLog, captureLog;
    juce::File defaultDeviceRecordFile; // none: not written down
    // Declared last so that it is destroyed first, while the fakes, mutexes and logs it uses still
    // exist.
    std::unique_ptr<platform::ChannelController> controller;
};

} // namespace dravik::test
