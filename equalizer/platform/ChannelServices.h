#pragma once

// What the channel controller needs of the world around it, each behind a small interface so the
// boot, the installation and the supervisor run in tests without a window, an engine or a sound
// card: the standalone holder's services, the Windows endpoint helpers, the engine's process and
// control port, the clock, the processor, the message thread and the view's two widgets.

#include "processor/AudioCaptureSource.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <vector>

namespace dravik::platform
{

class ShellServices;

// One active playback endpoint.
struct ChannelEndpoint
{
    juce::String id;   // UTF-8
    juce::String name; // friendly name, empty when it cannot be read
};

// The Windows endpoint helpers. Every call stands alone, may block, and runs on any thread.
class ChannelEndpointHelpers
{
public:
    virtual ~ChannelEndpointHelpers() = default;
    virtual std::vector<ChannelEndpoint> listRenderEndpoints() = 0;
    virtual ChannelEndpoint getDefaultRenderEndpoint() = 0;
    virtual double getEndpointSampleRate (const juce::String& id) = 0; // 0 when unknown
    // Console and communications roles; on failure `error` says why.
    virtual bool setDefaultPlaybackEndpoint (const juce::String& id, juce::String& error) = 0;
    // 24-bit PCM at sampleRate; on failure `error` says why.
    virtual bool setEndpointDeviceFormat (const juce::String& id, double sampleRate, juce::String& error) = 0;
    // Moves whenever the endpoints changed in a way no device notification reports; constant
    // where the device manager's change message reports every change (Windows).
    virtual std::uint64_t getChangeStamp() { return 0; }
};

// A wait the boot job hands to everything that sleeps: false when a stop was requested (at once
// or during the wait), so the caller gives up without an error text.
using StopAwareWait = std::function<bool (int milliseconds)>;

// The equalizer's own engine instance: its process record and its control port. Called on the
// boot job thread only.
class ChannelEngineClient
{
public:
    virtual ~ChannelEngineClient() = default;
    virtual bool isEngineRunning() = 0;
    // Reuses an engine that answers, else starts one and polls its control port.
    virtual bool startEngine (juce::String& error, const StopAwareWait& wait) = 0;
    // Asks it to quit; terminates one this program started when it does not.
    virtual void stopEngine (const StopAwareWait& wait) = 0;
    virtual bool forceEngineRate (int rate, juce::String& error) = 0;
    virtual bool waitForChannelEndpoint (juce::String& error, const StopAwareWait& wait) = 0;
    virtual juce::String findChannelEndpointId() = 0;
    virtual juce::String getBridgeSectionName() = 0;
};

// The standalone holder's services and settings. Without a holder every operation gives its
// default (empty names, -1 xruns, the settings' defaults).
class ChannelHolderServices
{
public:
    virtual ~ChannelHolderServices() = default;
    virtual juce::String getOpenDeviceName() = 0;
    virtual int getDeviceXRunCount() = 0;
    virtual juce::String getSelectedOutputDeviceName() = 0;
    virtual juce::String getLastOutputDevice() = 0;
    virtual void setLastOutputDevice (const juce::String& name) = 0;
    virtual void closeOutputDevice() = 0;
    virtual bool setDeviceSampleRate (double rate) = 0;
    // The output device list and selection over the holder's device manager.
    virtual juce::StringArray getOutputDeviceNames() = 0;
    virtual juce::String findFallbackOutputDevice() = 0;
    virtual void setOutputDeviceByName (const juce::String& name) = 0;
    // Settings: whether the holder has any, "setChannelAsDefault" (on when absent) and
    // "channelBufferMs" kept to 20 .. 200.
    virtual bool hasSettings() = 0;
    virtual bool readSetChannelAsDefault() = 0;
    virtual int getChannelBufferMs() = 0;
    // What reports changes of the devices and the setup (the device manager); null without a holder.
    virtual juce::ChangeBroadcaster* getDeviceChangeBroadcaster() { return nullptr; }
};

// The holder services over a device manager and a settings set, each looked up on every call
// (null meaning "no holder"); the desktop program passes the shell's, tests their own.
class DeviceManagerHolderServices : public ChannelHolderServices
{
public:
    DeviceManagerHolderServices (std::function<juce::AudioDeviceManager*()> manager, std::function<juce::PropertySet*()> settings);
    // The shell's device manager and settings; the shell outlives the services.
    static std::unique_ptr<DeviceManagerHolderServices> forShell (ShellServices& shell);

    juce::String getOpenDeviceName() override;
    int getDeviceXRunCount() override;
    juce::String getSelectedOutputDeviceName() override;
    juce::String getLastOutputDevice() override;
    void setLastOutputDevice (const juce::String& name) override;
    void closeOutputDevice() override;
    bool setDeviceSampleRate (double rate) override;
    juce::StringArray getOutputDeviceNames() override;
    juce::String findFallbackOutputDevice() override;
    void setOutputDeviceByName (const juce::String& name) override;
    bool hasSettings() override;
    bool readSetChannelAsDefault() override;
    int getChannelBufferMs() override;
    juce::ChangeBroadcaster* getDeviceChangeBroadcaster() override { return manager(); }

private:
    std::function<juce::AudioDeviceManager*()> manager;
    std::function<juce::PropertySet*()> settings;
};

// The framework's 32-bit millisecond counter and the pauses of the boot job.
class ChannelClock
{
public:
    virtual ~ChannelClock() = default;
    virtual juce::uint32 getMillisecondCounter() = 0;
    // Sleeps ms on the given thread, ending early on its stop signal; false when it was set.
    virtual bool pause (juce::Thread& thread, int milliseconds) = 0;
};

class SystemChannelClock : public ChannelClock
{
public:
    juce::uint32 getMillisecondCounter() override { return juce::Time::getMillisecondCounter(); }
    bool pause (juce::Thread& thread, int milliseconds) override
    {
        if (thread.threadShouldExit())
            return false;
        thread.wait (milliseconds);
        return ! thread.threadShouldExit();
    }
};

// What the channel reads and sets on the equalizer's processor.
class ChannelProcessor
{
public:
    virtual ~ChannelProcessor() = default;
    virtual double getCurrentSampleRate() = 0;
    virtual int getBlockSize() = 0; // 0 before the first prepare
    virtual std::uint64_t getProcessedBlockCount() = 0;
    virtual float getOutputLevelDb() = 0;
    // Message thread; the audio thread no longer touches the old source once this returns.
    virtual void setCaptureSource (AudioCaptureSource* source) = 0;
};

// The main view's output-device box and output-format label; headless use passes none.
class ChannelView
{
public:
    virtual ~ChannelView() = default;
    virtual bool isOutputDeviceBoxVisible() = 0;
    virtual void clearOutputDeviceBox() = 0;                      // no notification
    virtual void addOutputDeviceItem (const juce::String& name, int id) = 0;
    virtual int getNumOutputDeviceItems() = 0;
    virtual void selectOutputDeviceItem (int id) = 0;             // no notification
    virtual bool isOutputFormatLabelVisible() = 0;
    virtual void setOutputFormatLabelText (const juce::String& text) = 0; // no notification
};

// Runs a function later on the message thread.
using MessagePoster = std::function<void (std::function<void()>)>;

} // namespace dravik::platform
