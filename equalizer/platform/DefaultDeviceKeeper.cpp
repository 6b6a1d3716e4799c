#include "DefaultDeviceKeeper.h"

namespace dravik::platform
{

using channel::u8;

DefaultDeviceKeeper::DefaultDeviceKeeper (const ChannelControllerServices& s, EndpointSnapshot& e)
    : services (s), endpoints (e), record (s.defaultDeviceRecordFile)
{
    const auto current = services.endpoints.getDefaultRenderEndpoint();
    const auto written = record.read();

    if (! isChannelName (current.name))
    {
        previousDefaultEndpointId = current.id;
        previousDefaultName = current.name;
        // The channel is not the default: whatever was written down has been given back (by the
        // last run, the user or the system). No default at all says nothing either way.
        if (current.id.isNotEmpty() && written.id.isNotEmpty())
            record.clear();
        return;
    }

    if (written.id.isEmpty())
        return;

    // A run that made the channel the default ended without giving the device back.
    previousDefaultEndpointId = written.id;
    previousDefaultName = written.name;
    recordedId = written.id;
    channelIsDefault = true;
    log (u8 ("上次运行结束时没有恢复默认播放设备（校准通道仍是默认），退出时恢复成原设备：")
         + (written.name.isNotEmpty() ? written.name : written.id));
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
        {
            previousDefaultEndpointId = current.id;
            previousDefaultName = current.name;
        }
        writeDownPreviousDefault();
        juce::String error;
        if (services.endpoints.setDefaultPlaybackEndpoint (channelEndpointId, error))
        {
            channelIsDefault = true;
            log (u8 ("已把默认播放设备设为校准通道（原设备：") + current.name + u8 ("）"));
        }
        else
        {
            log (u8 ("设为默认播放设备失败：") + error);
            if (! channelIsDefault)
                forgetPreviousDefault();
        }
        return;
    }

    if (channelIsDefault)
        restoreDefaultPlaybackDevice();
    else if (current.id == channelEndpointId && previousDefaultEndpointId.isNotEmpty())
    {
        channelIsDefault = true;
        writeDownPreviousDefault();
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
    writeDownPreviousDefault();
    juce::String error;
    if (services.endpoints.setDefaultPlaybackEndpoint (channelEndpoint->id, error))
    {
        // This program made the switch, so quitting gives the previous default back, also when
        // no capture chain was installed in between (a quit during the boot, or boots that fail).
        channelIsDefault = true;
        log (u8 ("校准通道刚重新出现，把默认播放设备补回它"));
    }
    else
    {
        log (u8 ("把默认设备补回校准通道失败：") + error);
        if (! channelIsDefault)
            forgetPreviousDefault();
    }
}

void DefaultDeviceKeeper::restoreDefaultPlaybackDevice()
{
    if (! channelIsDefault)
        return;
    channelIsDefault = false;
    const auto current = services.endpoints.getDefaultRenderEndpoint();
    // Without an installed chain the channel is known by its name only.
    const bool channelStillDefault = channelEndpointId.isNotEmpty() ? channelEndpointId == current.id : isChannelName (current.name);

    if (! channelStillDefault)
    {
        // The user chose another default meanwhile: it stays, and nothing is due any more.
        forgetPreviousDefault();
        return;
    }

    if (previousDefaultEndpointId.isEmpty())
        return;

    juce::String error;
    if (services.endpoints.setDefaultPlaybackEndpoint (previousDefaultEndpointId, error))
    {
        log (u8 ("已恢复原默认播放设备"));
        forgetPreviousDefault();
    }
    else
    {
        // Kept written down: the next run tries again.
        log (u8 ("恢复默认播放设备失败：") + error);
    }
}

void DefaultDeviceKeeper::writeDownPreviousDefault()
{
    if (previousDefaultEndpointId.isEmpty() || ! record.isKept() || recordedId == previousDefaultEndpointId)
        return;
    if (const auto written = record.write ({ previousDefaultEndpointId, previousDefaultName }); written.wasOk())
        recordedId = previousDefaultEndpointId;
    else
        log (u8 ("记不下原默认播放设备，程序异常结束后要到 Windows「声音设置」里手动改回：") + written.getErrorMessage());
}

void DefaultDeviceKeeper::forgetPreviousDefault()
{
    if (recordedId.isEmpty() && ! record.getFile().existsAsFile())
        return;
    record.clear();
    recordedId.clear();
}

} // namespace dravik::platform
