/*
 * Gives a view something to call even when the program supplied no channel or shell. makeChannel
 * prefers the program's factory and otherwise builds a NoChannel, whose calls go to the shell or
 * to the channel log. The view therefore gets a channel object either way and need not test for
 * one.
 */
#include "gui/ViewChannel.h"

#include "platform/ChannelLog.h"
#include "platform/ChannelStatistics.h"
#include "platform/ShellServices.h"
#include "platform/ThreadStop.h"

namespace dravik::gui
{

juce::StringArray NoChannel::getOutputDeviceNames() { return shell.getOutputDeviceNames(); }
juce::String NoChannel::getOpenOutputDeviceName() { return shell.getOpenDeviceName(); }
void NoChannel::setOutputDeviceByName (const juce::String& name) { shell.setOutputDeviceByName (name); }
juce::String NoChannel::describeCaptureHealth() { return platform::describeCaptureHealth (nullptr, shell.getDeviceXRunCount()); }
void NoChannel::log (const juce::String& text) { platform::logChannel (text); }

bool stopThreadBeforeDestroying (juce::Thread& thread, int timeoutMs, const std::function<void (const juce::String&)>& log)
{
    return platform::stopThreadBeforeDestroying (thread, timeoutMs, log);
}

platform::ShellServices& ViewServices::getShell() const
{
    // Holds nothing and reaches nothing: one is enough for every view without a shell.
    static platform::ShellServices noShell;
    return shell != nullptr ? *shell : noShell;
}

std::unique_ptr<ViewChannel> ViewServices::makeChannel (DravikAudioProcessor& processor, ViewChannelHost host) const
{
    // An empty factory and one that returns null end alike, at the fallback below.
    if (createChannel)
        if (auto channel = createChannel (processor, std::move (host)))
            return channel;

    // The channel keeps a reference, so the shell has to outlive it.
    return std::make_unique<NoChannel> (getShell());
}

} // namespace dravik::gui
