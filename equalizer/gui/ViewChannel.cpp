#include "gui/ViewChannel.h"

#include "platform/ChannelLog.h"
#include "platform/ThreadStop.h"
#include "standalone/StandaloneServices.h"

namespace dravik::gui
{

namespace
{
ViewChannelFactory& factorySlot()
{
    static ViewChannelFactory factory;
    return factory;
}
} // namespace

void setViewChannelFactory (ViewChannelFactory factory) { factorySlot() = std::move (factory); }

std::unique_ptr<ViewChannel> createViewChannel (DravikAudioProcessor& processor, ViewChannelHost host)
{
    if (auto& factory = factorySlot())
        if (auto channel = factory (processor, std::move (host)))
            return channel;

    return std::make_unique<NoChannel>();
}

juce::StringArray NoChannel::getOutputDeviceNames() { return dravik::getOutputDeviceNames(); }
juce::String NoChannel::getOpenOutputDeviceName() { return getOpenDeviceName(); }
void NoChannel::setOutputDeviceByName (const juce::String& name) { dravik::setOutputDeviceByName (name); }
void NoChannel::log (const juce::String& text) { platform::logChannel (text); }

bool stopThreadBeforeDestroying (juce::Thread& thread, int timeoutMs, const std::function<void (const juce::String&)>& log)
{
    return platform::stopThreadBeforeDestroying (thread, timeoutMs, log);
}

ViewSeams& getViewSeams()
{
    static ViewSeams seams;
    return seams;
}

} // namespace dravik::gui
