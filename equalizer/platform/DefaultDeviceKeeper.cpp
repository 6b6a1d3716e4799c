#include "DefaultDeviceKeeper.h"

namespace dravik::platform
{

using channel::u8;

DefaultDeviceKeeper::DefaultDeviceKeeper (const ChannelControllerServices& s, EndpointSnapshot& e)
    : services (s), endpoints (e)
{
    const auto current = services.endpoints.getDefaultRenderEndpoint();
    if (! isChannelName (current.name))
        previousDefaultEndpointId = current.id;
}

void DefaultDeviceKeeper::channelInstalled (const juce::String& endpointId)
{
    channelEndpointId = endpointId;
    setChannelAsDefaultPlaybackDevice();
}

void DefaultDeviceKeeper::setChannelAsDefaultPlaybackDevice()
{
    if (channelEndpointId.isEmpty())
        return;
    const bool on = services.holder.readSetChannelAsDefault();
    const auto current = services.endpoints.getDefaultRenderEndpoint();

    if (on)
    {
        if (current.id == channelEndpointId)
        {
            channelIsDefault = true;
            return;
        }
        if (! channelIsDefault)
            previousDefaultEndpointId = current.id;
        juce::String error;
        if (services.endpoints.setDefaultPlaybackEndpoint (channelEndpointId, error))
        {
            channelIsDefault = true;
            log (u8 ("已把默认播放设备设为校准通道（原设备：") + current.name + u8 ("）"));
        }
        else
        {
            log (u8 ("设为默认播放设备失败：") + error);
        }
        return;
    }

    if (channelIsDefault)
        restoreDefaultPlaybackDevice();
    else if (current.id == channelEndpointId && previousDefaultEndpointId.isNotEmpty())
    {
        channelIsDefault = true;
        log (u8 ("检测到系统自动把默认设备切到了校准通道，退出时会恢复"));
    }
}

void DefaultDeviceKeeper::reapplyChannelAsDefault()
{
    if (services.holder.hasSettings() && ! services.holder.readSetChannelAsDefault())
        return;
    const auto* channelEndpoint = channel::findChannel (endpoints.getRenderEndpoints());
    if (channelEndpoint == nullptr)
    {
        channelPresent = false;
        return;
    }
    if (channelPresent)
        return;
    channelPresent = true;
    if (channelEndpoint->id.isEmpty() || isChannelName (services.endpoints.getDefaultRenderEndpoint().name))
        return;
    juce::String error;
    if (services.endpoints.setDefaultPlaybackEndpoint (channelEndpoint->id, error))
    {
        // This program made the switch, so quitting gives the previous default back, also when
        // no capture chain was installed in between (a quit during the boot, or boots that fail).
        channelIsDefault = true;
        log (u8 ("校准通道刚重新出现，把默认播放设备补回它"));
    }
    else
        log (u8 ("把默认设备补回校准通道失败：") + error);
}

void DefaultDeviceKeeper::restoreDefaultPlaybackDevice()
{
    if (! channelIsDefault)
        return;
    channelIsDefault = false;
    const auto current = services.endpoints.getDefaultRenderEndpoint();
    if ((channelEndpointId.isEmpty() || channelEndpointId == current.id) && previousDefaultEndpointId.isNotEmpty())
    {
        juce::String error;
        if (services.endpoints.setDefaultPlaybackEndpoint (previousDefaultEndpointId, error))
            log (u8 ("已恢复原默认播放设备"));
        else
            log (u8 ("恢复默认播放设备失败：") + error);
    }
}

} // namespace dravik::platform
