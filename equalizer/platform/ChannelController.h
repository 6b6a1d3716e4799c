#pragma once

// The calibration channel of the desktop program, without a window. It owns the bridge reader and
// composes the channel's parts: the boot job that brings the channel up on its own thread, the
// supervisor that owns the capture chain and keeps things in order every 250 ms, the default-device
// keeper, the output-device watcher and the capture statistics. The main view owns one and
// forwards to it; tests drive it through fakes of the services it is given.
//
// Threads: the message thread, except for the boot job's own thread (see ChannelBootJob.h).

#include "BridgeFrameProvider.h"
#include "ChannelBootJob.h"
#include "ChannelServices.h"
#include "ChannelStatistics.h"
#include "ChannelSupervisor.h"
#include "DefaultDeviceKeeper.h"
#include "EndpointSnapshot.h"
#include "LoopbackCaptureSource.h"
#include "OutputDeviceWatcher.h"

#include <atomic>
#include <memory>

namespace dravik::platform
{

// What callers and tests read of the parts' state, gathered on the message thread.
struct ChannelStateView
{
    const std::unique_ptr<LoopbackCaptureSource>& captureSource;
    const std::atomic<bool>& bootInProgress;
    bool warmupDone = false;
    juce::uint32 lastBootFailureMs = 0;
    int channelBufferMsInUse = 0;
    juce::String statusText;
    juce::String channelEndpointId;
    juce::String previousDefaultEndpointId;
    bool channelIsDefault = false;
    bool outputCameBack = false;
};

class ChannelController
{
public:
    using Services = ChannelControllerServices;

    // Remembers the default playback endpoint of this moment (unless it is the channel) so it can
    // be given back on exit.
    explicit ChannelController (Services services);
    // Stops a running boot job (waiting up to 3000 ms), removes and deletes the capture chain,
    // closes the bridge reader and gives the previous default playback device back. The engine
    // keeps running.
    ~ChannelController();

    // Starts the 250 ms supervisor timer (message thread).
    void startSupervisor (int intervalMs = 250) { supervisor.start (intervalMs); }

    // One supervisor tick: superviseChannel, then the statistics and the format label.
    void supervisorTick() { supervisor.tick(); }
    void superviseChannel() { supervisor.superviseChannel(); }
    void logCaptureStatistics() { supervisor.logCaptureStatistics(); }
    void updateOutputFormatLabel() { supervisor.updateOutputFormatLabel(); }
    juce::String describeCaptureHealth() const { return supervisor.describeCaptureHealth(); }
    void refreshOutputDeviceList() { watcher.refreshOutputDeviceList(); }
    void restoreDefaultPlaybackDevice() { keeper.restoreDefaultPlaybackDevice(); }
    // The devices or the setup changed (the holder's device manager says so by itself): the
    // endpoints are listed again at the next question.
    void devicesChanged() { endpointSnapshot.invalidate(); }
    // Tests: how often the endpoints were listed for the supervisor.
    int getEndpointListingCount() const { return endpointSnapshot.getListingCount(); }
    // The user picked an output device (the view's box or the framework's device dialog).
    void chooseOutputDevice (const juce::String& name) { watcher.chooseOutputDevice (name); }

    ChannelStateView getState() const;
    BridgeFrameProvider& getBridgeReader() { return bridgeReader; }
    juce::String getOutputFormatLabelText() const { return watcher.getOutputFormatLabelText(); }
    // Why the channel plays nothing now; empty while it runs (ChannelSupervisor::getProblemText).
    juce::String getProblemText() const { return supervisor.getProblemText(); }
    bool isBootJobRunning() const { return bootJob.isRunning(); }
    // Tests: waits until the last boot job's thread has ended.
    bool waitForBootJob (int timeoutMs) { return bootJob.waitUntilEnded (timeoutMs); }
    // Tests: the next boot skips the warm-up.
    void markWarmupDone() { bootJob.markWarmupDone(); }

    static juce::String stripEnumerationPrefix (const juce::String& name) { return OutputDeviceWatcher::stripEnumerationPrefix (name); }
    static juce::String formatRateKHz (double rate) { return OutputDeviceWatcher::formatRateKHz (rate); }

private:
    class DeviceChangeListener : public juce::ChangeListener
    {
    public:
        DeviceChangeListener (ChannelController& owner, ChannelHolderServices& holder);
        ~DeviceChangeListener() override;
        void changeListenerCallback (juce::ChangeBroadcaster*) override { owner.devicesChanged(); }

    private:
        ChannelController& owner;
        ChannelHolderServices& holder;
        juce::ChangeBroadcaster* broadcaster;
    };

    Services services;
    EndpointSnapshot endpointSnapshot;
    BridgeFrameProvider bridgeReader;
    DefaultDeviceKeeper keeper;
    OutputDeviceWatcher watcher;
    ChannelStatistics statistics;
    ChannelBootJob bootJob;
    ChannelSupervisor supervisor;
    DeviceChangeListener deviceChanges { *this, services.holder }; // last: gone before what it touches
};

} // namespace dravik::platform
