#pragma once

// The capture statistics: the device's xrun count when it changes (capture log), a line of the
// chain's counters at most every 5 s while there is sound (channel log), and the health text.
//
// Threads: message thread only (ticks); it holds no lock. The chain and the reader it reads are
// the supervisor's, lent for the call.

#include "BridgeFrameProvider.h"
#include "ChannelCommon.h"
#include "LoopbackCaptureSource.h"

namespace dravik::platform
{

// What a capture chain counted since it was installed that the user hears as a dropout: frames
// the section had no audio for (silence played), frames dropped to catch up, and jumps in the
// captured signal.
struct CaptureDropouts
{
    std::uint64_t underrunFrames = 0, skippedFrames = 0, jumps = 0;
};

// The one-line summary: the chain's dropout counters when one is installed (null: none), else
// that the cable's recording side is read directly; then the device's xrun count (negative: "未知").
juce::String describeCaptureHealth (const CaptureDropouts* chain, int deviceXruns);

class ChannelStatistics
{
public:
    explicit ChannelStatistics (const ChannelControllerServices& services);

    // source: the installed chain, null when there is none.
    void logCaptureStatistics (LoopbackCaptureSource* source, BridgeFrameProvider& reader);
    // source: the installed chain, null when there is none; its reader is read only then.
    juce::String describeCaptureHealth (const LoopbackCaptureSource* source, const BridgeFrameProvider& reader) const;

private:
    const ChannelControllerServices& services;

    juce::uint32 lastStatisticsMs = 0;
    int lastXrunCount = -1;
};

} // namespace dravik::platform
