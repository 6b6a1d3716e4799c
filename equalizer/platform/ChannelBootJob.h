#pragma once

// The boot job: on its own thread it starts (or reuses) the engine, waits for the channel's
// endpoint, aligns the rates, opens the bridge section and starts a capture source, then posts the
// result to the message thread, where it hands it on. A failed boot holds the next one off for 3 s.
//
// Threads: start, stop, the result handlers and lastFailureMs are the message thread's; run() is
// the job thread's, which owns the bridge reader until its result is handed on. `lock` guards the
// slice both touch (warmupDone, bufferMsInUse); it is held for a field only, never while calling
// out, so it nests under nothing and nothing nests under it.

#include "BridgeFrameProvider.h"
#include "ChannelCommon.h"
#include "LoopbackCaptureSource.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace dravik::platform
{

class ChannelBootJob
{
public:
    // Called on the message thread once the boot is over (no longer in progress).
    struct Outcome
    {
        std::function<void (std::unique_ptr<LoopbackCaptureSource> source, const juce::String& endpointId)> installed;
        std::function<void (const juce::String& error)> failed;
    };

    ChannelBootJob (const ChannelControllerServices& services, BridgeFrameProvider& reader, Outcome outcome);
    // Stops a running job, waiting up to 3000 ms.
    ~ChannelBootJob();

    // Starts a job unless one is in progress or the last boot failed less than 3 s ago.
    void start();
    // Asks the job to stop and waits for it: a job stuck in a step past timeoutMs is waited for,
    // not killed, and the log says so.
    void stop (int timeoutMs);

    bool isInProgress() const { return inProgress.load(); }
    const std::atomic<bool>& getInProgressFlag() const { return inProgress; }
    bool isRunning() const;
    // Tests: waits until the last job's thread has ended.
    bool waitUntilEnded (int timeoutMs);

    juce::uint32 getLastFailureMs() const { return lastFailureMs; }
    bool isWarmupDone() const;
    // Tests: the next boot skips the warm-up.
    void markWarmupDone();
    // The capture buffer the last boot started its chain with.
    int getBufferMsInUse() const;

private:
    class Worker;

    void handleInstall (std::unique_ptr<LoopbackCaptureSource> source, const juce::String& endpointId);
    void handleFailure (const juce::String& error);

    const ChannelControllerServices& services;
    BridgeFrameProvider& reader;
    Outcome outcome;

    std::unique_ptr<Worker> worker;
    std::atomic<bool> inProgress { false };
    juce::uint32 lastFailureMs = 0;

    mutable std::mutex lock;
    bool warmupDone = false;
    int bufferMsInUse = 50;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ChannelBootJob)
};

} // namespace dravik::platform
