#pragma once

// What the channel controller's parts share: the services they are given, the numbers in their
// log lines and the endpoint look-ups.

#include "BridgeFrameProvider.h"
#include "ChannelServices.h"
#include "OutputDevices.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace dravik::platform
{

using ChannelLogger = std::function<void (const juce::String&)>;

// The world the channel works in; each part keeps a reference to its owner's.
struct ChannelControllerServices
{
    ChannelProcessor& processor;
    ChannelHolderServices& holder;
    ChannelEndpointHelpers& endpoints;
    ChannelEngineClient& engine;
    ChannelClock& clock;
    MessagePoster post;                     // onto the message thread
    ChannelView* view = nullptr;            // none: nothing visible
    ChannelLogger logChannel;               // default: the channel log
    ChannelLogger logCapture;               // default: the capture log
    const BridgeClock* bridgeClock = nullptr; // the bridge reader's clocks; null: the system's
    // Where the default playback device to give back is written down before the channel becomes
    // the default (DefaultDeviceRecord); none: only this run remembers it.
    juce::File defaultDeviceRecordFile;
};

namespace channel
{
    inline juce::String u8 (const char* text) { return juce::String::fromUTF8 (text); }

    inline juce::String format (const char* pattern, double v)
    {
        char text[64];
        std::snprintf (text, sizeof text, pattern, v);
        return text;
    }

    // Rates and other measured numbers in log lines: up to six significant digits.
    inline juce::String generalNumber (double v) { return format ("%g", v); }
    inline juce::String wholeNumber (double v) { return juce::String (static_cast<juce::int64> (std::llround (v))); }


    inline const ChannelEndpoint* findByExactName (const std::vector<ChannelEndpoint>& endpoints, const juce::String& name)
    {
        for (const auto& e : endpoints)
            if (e.name == name)
                return &e;
        return nullptr;
    }

    inline const ChannelEndpoint* findChannel (const std::vector<ChannelEndpoint>& endpoints)
    {
        for (const auto& e : endpoints)
            if (isChannelName (e.name))
                return &e;
        return nullptr;
    }
} // namespace channel

} // namespace dravik::platform
