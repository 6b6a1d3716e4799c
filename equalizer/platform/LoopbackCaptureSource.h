#pragma once

// The processor's input in the desktop program: once per audio block it pulls frames from its
// provider (the bridge reader), keeps the provider's fill near a target, resamples from the
// provider's rate to the processing rate with a slow drift correction, and writes the result
// into the block. With equal rates the frames are copied bit for bit while the fill stays
// inside a dead band around the target; outside it the clocks' drift is corrected by dropping
// or repeating single frames under a short crossfade.

#include "processor/AudioCaptureSource.h"
#include "AudioFrameProvider.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace dravik::platform
{

class CaptureDump;

struct ResamplerState
{
    int channels = 0;
    double sourceRate = 0.0;
    double targetRate = 0.0;
    double baseRatio = 1.0;
    double step = 1.0;
    double drift = 0.0;
    bool passThrough = true;
    std::vector<juce::LagrangeInterpolator> interpolators;

    void resetResampler (int channelCount, double source, double target);
    bool updateDrift (double d);
    int framesNeeded (int n) const;
    static double computeDrift (int available, int target, double sourceRate);
};

struct CaptureCounters
{
    std::atomic<int> blocks { 0 };
    std::atomic<std::uint64_t> framesRead { 0 }, framesConsumed { 0 }, framesRewound { 0 };
    std::atomic<int> overflowEvents { 0 };
    std::atomic<std::uint64_t> framesSkipped { 0 };
    std::atomic<int> minFill { -1 }, maxFill { -1 };

    struct Snapshot
    {
        int blocks = 0;
        std::uint64_t framesRead = 0, framesConsumed = 0, framesRewound = 0;
        int overflowEvents = 0;
        std::uint64_t framesSkipped = 0;
        int minFill = -1, maxFill = -1;
    };
};

class LoopbackCaptureSource : public AudioCaptureSource
{
public:
    explicit LoopbackCaptureSource (AudioFrameProvider* provider);
    ~LoopbackCaptureSource() override;

    // Boot job thread, before the source is installed. On failure `error` says why.
    bool start (const juce::String& sourceName, double targetRate, int maxBlock, juce::String& error);
    // Also ends the dump's writer thread (waiting up to 500 ms for it).
    void stop();

    // Audio thread: never allocates, waits or locks.
    bool fillBlock (juce::AudioBuffer<float>& block) override;

    bool needsRestart (double targetRate, const juce::String& sourceName, double sectionRate) const;

    CaptureCounters::Snapshot takeCounters();
    std::uint64_t getTotalSkippedFrames() const { return totalSkippedFrames.load(); }
    std::uint64_t getCorrectionFrames() const { return correctionFrames.load(); }
    bool isRunning() const { return running.load(); }
    double getSourceRate() const { return sourceRate; }
    double getTargetRate() const { return targetRate; }
    // The largest block the source was started for; larger blocks are left untouched.
    int getMaxBlock() const { return maxBlock; }
    // The step in force as the audio thread last set it; 0 while not running.
    double getCurrentRatio() const { return running.load() ? currentRatio.load (std::memory_order_relaxed) : 0.0; }
    AudioFrameProvider* getProvider() const { return provider; }
    bool isPassThrough() const { return passThrough.load (std::memory_order_relaxed); }
    // Frames the dump dropped because its writer fell behind (0 without a dump).
    std::uint64_t getDumpDroppedFrames() const;

    // Frames of fill error tolerated around the target in pass-through before frames are
    // dropped or repeated.
    struct DeadBand
    {
        int below, above;
    };
    static DeadBand passThroughDeadBand (int target, int block);

private:
    void recordFill (int fill);
    int passThroughCorrection (int available, int target, int n);
    void copyWithCorrection (juce::AudioBuffer<float>& block, int outChannels, int n, int correction);
    void keepTail (int consumed);
    void openDump();
    void closeDump();

    AudioFrameProvider* const provider;
    std::atomic<bool> running { false };
    std::atomic<std::uint64_t> totalSkippedFrames { 0 };
    std::atomic<std::uint64_t> correctionFrames { 0 };
    CaptureCounters counters;
    double targetRate = 0.0;
    double sourceRate = 0.0;
    int channels = 0;
    int maxBlock = 0;
    std::unique_ptr<CaptureDump> dump;
    juce::String sourceName;
    ResamplerState resampler;
    // The resampler's step and mode as published for the statistics line, which reads them on
    // the message thread while the audio thread sets them every block.
    std::atomic<double> currentRatio { 1.0 };
    std::atomic<bool> passThrough { true };
    std::vector<float> interleaved;
    juce::AudioBuffer<float> planar;
    int planarCapacity = 0;

    // Pass-through drift correction: fractional frames owed, and the last consumed frames of
    // each channel (a repeated frame crossfades from them).
    double correctionPhase = 0.0;
    bool lastReadWasReal = false;
    juce::AudioBuffer<float> tail;
};

} // namespace dravik::platform
