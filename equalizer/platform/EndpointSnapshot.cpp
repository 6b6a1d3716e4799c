#include "EndpointSnapshot.h"

namespace dravik::platform
{

void EndpointSnapshot::refreshIfStale()
{
    // A reported change (invalidate) is taken at once; the stamp, which costs a look at the
    // system, at most once a second.
    const auto nowMs = clock.getMillisecondCounter();
    if (valid && nowMs - lastStampCheckMs < stampCheckIntervalMs)
        return;
    lastStampCheckMs = nowMs;
    const auto now = helpers.getChangeStamp();
    if (valid && now == stamp)
        return;
    stamp = now;
    endpoints = helpers.listRenderEndpoints();
    rates.clear();
    valid = true;
    ++listings;
}

const std::vector<ChannelEndpoint>& EndpointSnapshot::getRenderEndpoints()
{
    refreshIfStale();
    return endpoints;
}

double EndpointSnapshot::getSampleRate (juce::String id)
{
    refreshIfStale();
    if (const auto known = rates.find (id); known != rates.end())
        return known->second;
    const auto rate = helpers.getEndpointSampleRate (id);
    rates[id] = rate;
    return rate;
}

} // namespace dravik::platform
