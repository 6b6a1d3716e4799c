#pragma once

// The default playback device: made the channel once a capture chain is installed (when the
// setting asks for it), given back to the channel when the channel reappears, and given back to
// the previous device on exit. The device to give back is written down (DefaultDeviceRecord)
// before the first switch and kept until it was given back, so a run that starts with the channel
// as the default after a crash or a kill still gives it back at its quit.
//
// Threads: message thread only (the owner's construction, installs, ticks and destruction); it
// holds no lock and calls nothing of the other parts.

#include "ChannelCommon.h"
#include "DefaultDeviceRecord.h"
#include "EndpointSnapshot.h"

namespace dravik::platform
{

class DefaultDeviceKeeper
{
public:
    // Remembers the default playback endpoint of this moment (unless it is the channel). When the
    // channel is the default already and a device was written down by a run that did not give it
    // back, that device is the one to give back.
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
    // Before a switch to the channel: the device to give back goes into the record.
    void writeDownPreviousDefault();
    // It was given back, or it never will be by this program: the record goes.
    void forgetPreviousDefault();

    void log (const juce::String& text) { services.logChannel (text); }

    const ChannelControllerServices& services;
    EndpointSnapshot& endpoints;

    juce::String channelEndpointId;
    juce::String previousDefaultEndpointId;
    juce::String previousDefaultName;
    DefaultDeviceRecord record;
    juce::String recordedId; // what the record holds as far as this run knows
    bool channelIsDefault = false;
    bool channelPresent = false;
};

} // namespace dravik::platform
