#pragma once

// The calibration channel of the desktop program, without a window: the boot job that brings the
// channel up and builds a capture chain on its own thread, the message-thread side that installs
// the chain (or reports the failure) and moves the default playback device, the supervisor that
// every 250 ms keeps the output device, its rate, the default device and the chain in order, the
// output device box's refill and the capture statistics. The main view owns one and forwards to
// it; tests drive it through fakes of the services it is given.

#include "BridgeFrameProvider.h"
#include "ChannelServices.h"
#include "LoopbackCaptureSource.h"

#include <atomic>
#include <memory>

namespace dravik::platform
{

// Everything the channel keeps between ticks and boots.
struct ChannelState
{
    bool shuttingDown = false;
    std::unique_ptr<LoopbackCaptureSource> captureSource;
    std::atomic<bool> bootInProgress { false };
    bool warmupDone = false;
    juce::uint32 lastBootFailureMs = 0;
    juce::String channelEndpointId;
    juce::String statusText;
    juce::String previousDefaultEndpointId;
    bool channelIsDefault = false;
    int channelBufferMsInUse = 50;
    bool channelPresent = false, outputClosedWhileMissing = false, outputCameBack = false;
    double lastHardwareRate = 0.0;
    int rateCheckCount = 0;
    juce::uint32 lastRateCheckMs = 0;
    std::uint64_t lastProcessedBlockCount = 0;
    int stallLogCount = 0;
    juce::uint32 lastStatisticsMs = 0;
    int lastXrunCount = -1;
    // The "output still missing after a service restart" line was written and nothing changed since.
    bool outputStillMissingLogged = false;
};

class ChannelController
{
public:
    struct Services
    {
        ChannelProcessor& processor;
        ChannelHolderServices& holder;
        ChannelEndpointHelpers& endpoints;
        ChannelEngineClient& engine;
        ChannelClock& clock;
        MessagePoster post;                                  // onto the message thread
        ChannelView* view = nullptr;                         // none: nothing visible
        std::function<void (const juce::String&)> logChannel; // default: the channel log
        std::function<void (const juce::String&)> logCapture; // default: the capture log
        const BridgeClock* bridgeClock = nullptr;            // the bridge reader's clocks; null: the system's
    };

    // Remembers the default playback endpoint of this moment (unless it is the channel) so it can
    // be given back on exit.
    explicit ChannelController (Services services);
    // Stops a running boot job (waiting up to 3000 ms), removes and deletes the capture chain,
    // closes the bridge reader and gives the previous default playback device back. The engine
    // keeps running.
    ~ChannelController();

    // Starts the 250 ms supervisor timer (message thread).
    void startSupervisor (int intervalMs = 250);

    // One supervisor tick: superviseChannel, then the statistics and the format label.
    void supervisorTick();
    void superviseChannel();
    void logCaptureStatistics();
    void updateOutputFormatLabel();
    juce::String describeCaptureHealth() const;
    void refreshOutputDeviceList();
    void restoreDefaultPlaybackDevice();
    // The user picked an output device (the view's box or the framework's device dialog).
    void chooseOutputDevice (const juce::String& name);

    const ChannelState& getState() const { return state; }
    ChannelState& getStateForTest() { return state; }
    BridgeFrameProvider& getBridgeReader() { return bridgeReader; }
    juce::String getOutputFormatLabelText() const { return outputFormatLabelText; }
    bool isBootJobRunning() const;
    // Tests: waits until the last boot job's thread has ended.
    bool waitForBootJob (int timeoutMs);

    // "2- Speakers (USB Audio)" -> "Speakers (USB Audio)": the prefixes Windows adds when it
    // enumerates a device again.
    static juce::String stripEnumerationPrefix (const juce::String& name);
    // "--" for 0 or less, "48k", "44.1k".
    static juce::String formatRateKHz (double rate);

private:
    class ChannelBootJob;
    class FormatSync;

    void tendBridgeReader();
    void reopenOutputAfterServiceRestart();
    void watchOutputDevice();
    void checkHardwareRate();
    void reapplyChannelAsDefault();
    bool checkCaptureChain();
    void tearDownCaptureChain();
    void startBootJob();
    void stopBootJob (int timeoutMs);
    void checkProcessingStall();

    void installCaptureChain (std::unique_ptr<LoopbackCaptureSource> source, const juce::String& endpointId);
    void reportChannelBootFailure (const juce::String& error);
    void setChannelAsDefaultPlaybackDevice();

    void log (const juce::String& text) { services.logChannel (text); }

    Services services;
    ChannelState state;
    BridgeFrameProvider bridgeReader;
    std::unique_ptr<ChannelBootJob> bootJob;
    std::unique_ptr<FormatSync> formatSync;
    juce::String outputFormatLabelText;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ChannelController)
};

} // namespace dravik::platform
