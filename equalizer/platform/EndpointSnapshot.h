#pragma once

// The playback endpoints as the supervisor's ticks see them: listed once, each rate read once,
// and kept until something changed. Listing is not free on Windows (an enumeration and a property
// store per endpoint; four times a second it was a few percent of an idle program's CPU), and
// every change is reported anyway: the device manager's change message (the framework hears each
// endpoint addition, removal, state, default and format change), the endpoint helpers' change
// stamp where the system has no such message (the Linux stand-in; asked at most once a second),
// and this program's own changes.
//
// Threads: message thread only.

#include "ChannelServices.h"

#include <map>
#include <vector>

namespace dravik::platform
{

class EndpointSnapshot
{
public:
    static constexpr juce::uint32 stampCheckIntervalMs = 1000;

    EndpointSnapshot (ChannelEndpointHelpers& helpersToUse, ChannelClock& clockToUse) : helpers (helpersToUse), clock (clockToUse) {}

    const std::vector<ChannelEndpoint>& getRenderEndpoints();
    // By value: the id may point into the listing this replaces.
    double getSampleRate (juce::String id); // 0 when unknown

    // Something changed: the next question lists again.
    void invalidate() { valid = false; }

    int getListingCount() const noexcept { return listings; }

private:
    void refreshIfStale();

    ChannelEndpointHelpers& helpers;
    ChannelClock& clock;
    bool valid = false;
    juce::uint32 lastStampCheckMs = 0;
    std::uint64_t stamp = 0;
    std::vector<ChannelEndpoint> endpoints;
    std::map<juce::String, double> rates;
    int listings = 0;
};

} // namespace dravik::platform
