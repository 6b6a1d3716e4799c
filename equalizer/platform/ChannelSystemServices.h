#pragma once

// The channel controller's services over the real system: the endpoint helpers (Core Audio, or
// the Windows-state file on Linux), the engine process and its control port, the system clock.
// `SystemChannel` puts them together with the holder services, the processor and the view, so
// the desktop program's channel is one object.

#include "ChannelController.h"
#include "ChannelProcessorAdapter.h"
#include "ChannelViewAdapter.h"
#include "system/EngineProcess.h"

#include <memory>
#include <atomic>

namespace dravik::platform
{

class SystemEndpointHelpers : public ChannelEndpointHelpers
{
public:
    std::vector<ChannelEndpoint> listRenderEndpoints() override;
    ChannelEndpoint getDefaultRenderEndpoint() override;
    double getEndpointSampleRate (const juce::String& id) override;
    bool setDefaultPlaybackEndpoint (const juce::String& id, juce::String& error) override;
    bool setEndpointDeviceFormat (const juce::String& id, double sampleRate, juce::String& error) override;
    std::uint64_t getChangeStamp() override;
};

// The equalizer's engine instance. Every wait of the engine calls goes through the boot job's
// stop-aware wait, and their time-outs run on the channel's clock.
class SystemEngineClient : public ChannelEngineClient
{
public:
    explicit SystemEngineClient (ChannelClock& clock);

    bool isEngineRunning() override;
    bool startEngine (juce::String& error, const StopAwareWait& wait) override;
    void stopEngine (const StopAwareWait& wait) override;
    bool forceEngineRate (int rate, juce::String& error) override;
    bool waitForChannelEndpoint (juce::String& error, const StopAwareWait& wait) override;
    juce::String findChannelEndpointId() override;
    juce::String getBridgeSectionName() override;

    // The process id of the engine this client started last, 0 when it holds none or saw it end.
    int getStartedEngineProcessId() const { return startedProcessId.load(); }

private:
    void noteStartedProcess();

    ChannelClock& clock;
    EngineProcess process; // the boot job's only
    std::atomic<int> startedProcessId { 0 };
};

// The real services a channel controller runs on, owned together: the endpoint helpers, the
// system clock, the engine client, the holder services and the processor's adapter.
struct SystemChannelServices
{
    SystemChannelServices (DravikAudioProcessor& processor, std::unique_ptr<ChannelHolderServices> holderServices)
        : holder (std::move (holderServices)), processorAdapter (processor)
    {
    }

    SystemEndpointHelpers endpoints;
    SystemChannelClock clock;
    SystemEngineClient engine { clock };
    std::unique_ptr<ChannelHolderServices> holder;
    ChannelProcessorAdapter processorAdapter;
};

// The desktop program's channel: the real services, the given holder services (the desktop
// program's over its shell), the processor, and the controller over them. Destroyed in reverse order, so the
// controller goes first.
class SystemChannel
{
public:
    // What a program other than the desktop one (the headless road) puts in place of the shell's.
    struct Options
    {
        std::unique_ptr<ChannelHolderServices> holder;       // none: no shell, every service its default
        MessagePoster post;                                  // none: the message thread
        std::function<void (const juce::String&)> logChannel; // none: the channel log
        std::function<void (const juce::String&)> logCapture; // none: the capture log
    };

    SystemChannel (DravikAudioProcessor& processor, ChannelView* view) : SystemChannel (processor, view, Options {}) {}
    SystemChannel (DravikAudioProcessor& processor, ChannelView* view, Options options);
    ~SystemChannel();

    ChannelController& getController() { return *controller; }
    SystemEngineClient& getEngine() { return services.engine; }
    ChannelHolderServices& getHolder() { return *services.holder; }

private:
    SystemChannelServices services;
    std::unique_ptr<ChannelController> controller;
};

} // namespace dravik::platform
