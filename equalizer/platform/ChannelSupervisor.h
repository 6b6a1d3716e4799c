#pragma once

// The supervisor: owns the capture chain and every 250 ms keeps the output device, its rate, the
// default device and the chain in order (rebuilding the chain, or starting a boot job, when it
// must), then logs the statistics and writes the format label.
//
// Threads: message thread only (its timer, the boot job's results, the owner's calls); it holds
// no lock, and of the other parts calls only their message-thread side. The bridge reader is the
// supervisor's while a chain is installed and no boot is in progress, the boot job's otherwise.

#include "ChannelBootJob.h"
#include "ChannelStatistics.h"
#include "DefaultDeviceKeeper.h"
#include "OutputDeviceWatcher.h"

namespace dravik::platform
{

class ChannelSupervisor
{
public:
    struct Parts
    {
        BridgeFrameProvider& reader;
        ChannelBootJob& bootJob;
        DefaultDeviceKeeper& keeper;
        OutputDeviceWatcher& watcher;
        ChannelStatistics& statistics;
    };

    // A heartbeat older than this (the engine beats every 200 ms) is shown as a stalled engine.
    static constexpr double stalledHeartbeatMs = 1500.0;

    ChannelSupervisor (const ChannelControllerServices& services, Parts parts);
    ~ChannelSupervisor();

    void start (int intervalMs);
    // The owner is going: no more ticks, and a chain that arrives now is stopped, not installed.
    void shutDown();

    // superviseChannel, then the statistics and the format label.
    void tick();
    void superviseChannel();
    void logCaptureStatistics();
    void updateOutputFormatLabel();
    juce::String describeCaptureHealth() const;

    // The boot job's results.
    void installCaptureChain (std::unique_ptr<LoopbackCaptureSource> source, const juce::String& endpointId);
    void reportBootFailure (const juce::String& error);
    // Takes the chain out of the processor and stops it (the owner's shutdown).
    void removeCaptureChain();

    const std::unique_ptr<LoopbackCaptureSource>& getCaptureSource() const { return captureSource; }
    const juce::String& getStatusText() const { return statusText; }
    // Why the channel plays nothing now, in words for the user: the last boot's failure (kept while
    // the boot is retried), the engine that went and is being restarted, or an engine whose
    // heartbeat has stopped for longer than a hiccup. Empty while the channel runs, or before
    // anything happened.
    juce::String getProblemText() const;

private:
    class Ticker;

    void tendBridgeReader();
    bool checkCaptureChain();
    void tearDownCaptureChain();
    void checkProcessingStall();

    const ChannelControllerServices& services;
    Parts parts;
    std::unique_ptr<Ticker> ticker;

    bool shuttingDown = false;
    std::unique_ptr<LoopbackCaptureSource> captureSource;
    juce::String statusText;
    bool bootFailed = false; // statusText is the last boot's failure, and the format label shows it
    bool restarting = false; // the engine was lost and a new boot brings it back
    std::uint64_t lastProcessedBlockCount = 0;
    int stallLogCount = 0;
};

} // namespace dravik::platform
