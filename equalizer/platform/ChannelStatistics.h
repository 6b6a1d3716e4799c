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

// The one-line summary: the chain's counters when one is installed, else that the cable's
// recording side is read directly; then the device's xrun count (negative: "未知").
juce::String describeCaptureHealth (bool chainInstalled, int deviceXruns);

class ChannelStatistics
{
public:
    explicit ChannelStatistics (const ChannelControllerServices& services);

    // source: the installed chain, null when there is none.
    void logCaptureStatistics (LoopbackCaptureSource* source, BridgeFrameProvider& reader);
    juce::String describeCaptureHealth (bool chainInstalled) const;

private:
    const ChannelControllerServices& services;

    juce::uint32 lastStatisticsMs = 0;
    int lastXrunCount = -1;
};

} // namespace dravik::platform
