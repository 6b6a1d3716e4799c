#include "EndpointSnapshot.h"

namespace dravik::platform
{

void EndpointSnapshot::refreshIfStale()
{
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
