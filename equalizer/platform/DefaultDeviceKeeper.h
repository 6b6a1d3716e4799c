#pragma once

// The default playback device: made the channel once a capture chain is installed (when the
// setting asks for it), given back to the channel when the channel reappears, and given back to
// the previous device on exit.
//
// Threads: message thread only (the owner's construction, installs, ticks and destruction); it
// holds no lock and calls nothing of the other parts.

#include "ChannelCommon.h"
#include "EndpointSnapshot.h"

namespace dravik::platform
{

class DefaultDeviceKeeper
{
public:
    // Remembers the default playback endpoint of this moment (unless it is the channel).
    DefaultDeviceKeeper (const ChannelControllerServices& services, EndpointSnapshot& endpoints);

    // A capture chain on this endpoint was installed.
    void channelInstalled (const juce::String& endpointId);
    // Supervisor: the channel reappeared in the endpoint list.
    void reapplyChannelAsDefault();
    void restoreDefaultPlaybackDevice();

    const juce::String& getChannelEndpointId() const { return channelEndpointId; }
    const juce::String& getPreviousDefaultEndpointId() const { return previousDefaultEndpointId; }
    bool isChannelDefault() const { return channelIsDefault; }

private:
    void setChannelAsDefaultPlaybackDevice();

    void log (const juce::String& text) { services.logChannel (text); }

    const ChannelControllerServices& services;
    EndpointSnapshot& endpoints;

    juce::String channelEndpointId;
    juce::String previousDefaultEndpointId;
    bool channelIsDefault = false;
    bool channelPresent = false;
};

} // namespace dravik::platform
