#include "standalone/ControllerViewChannel.h"

#include "gui/ChannelReinstall.h"
#include "gui/EngineRestart.h"
#include "platform/ChannelLog.h"
#include "platform/ChannelStatistics.h"
#include "platform/OutputDevices.h"

namespace dravik
{

void ControllerViewChannel::HostView::setOutputFormatLabelText (const juce::String&)
{
    // The view asks for the text (getOutputFormatText) when it updates its label.
    if (host.isShuttingDown == nullptr || ! host.isShuttingDown())
        if (host.updateOutputFormatLabel != nullptr)
            host.updateOutputFormatLabel();
}

ControllerViewChannel::ControllerViewChannel (Services s, gui::ViewChannelHost h) : services (std::move (s)), host (std::move (h))
{
    if (! services.logChannel)
        services.logChannel = [] (const juce::String& text) { platform::logChannel (text); };
}

ControllerViewChannel::~ControllerViewChannel() { shutdown(); }

void ControllerViewChannel::start()
{
    if (stopped || controller != nullptr)
        return;

    controller = std::make_unique<platform::ChannelController> (platform::ChannelController::Services {
        services.processor, services.holder, services.endpoints, services.engine, services.clock, services.post, &hostView,
        services.logChannel, services.logCapture, services.bridgeClock, services.defaultDeviceRecordFile });
    controller->startSupervisor();
}

void ControllerViewChannel::shutdown()
{
    stopped = true;
    // The controller's destructor does it in the order the program needs: supervisor, boot job,
    // capture source out of the processor, bridge reader, default playback device.
    controller.reset();
}

juce::StringArray ControllerViewChannel::getOutputDeviceNames()
{
    return stopped ? juce::StringArray() : services.holder.getOutputDeviceNames();
}

juce::String ControllerViewChannel::getOpenOutputDeviceName()
{
    return stopped ? juce::String() : services.holder.getSelectedOutputDeviceName();
}

void ControllerViewChannel::setOutputDeviceByName (const juce::String& name)
{
    // The channel as its own output would loop its audio back into the equalizer.
    if (stopped || name.isEmpty() || platform::isChannelName (name))
        return;

    if (controller != nullptr)
        return controller->chooseOutputDevice (name);

    services.holder.setOutputDeviceByName (name);
    services.holder.setLastOutputDevice (name);
}

juce::String ControllerViewChannel::getOutputFormatText()
{
    return controller != nullptr ? controller->getOutputFormatLabelText() : juce::String();
}

juce::String ControllerViewChannel::getStatusText()
{
    return controller != nullptr ? controller->getState().statusText : juce::String();
}

juce::String ControllerViewChannel::getProblemText()
{
    return controller != nullptr ? controller->getProblemText() : juce::String();
}

juce::String ControllerViewChannel::describeCaptureHealth()
{
    if (controller != nullptr)
        return controller->describeCaptureHealth();
    return platform::describeCaptureHealth (nullptr, stopped ? -1 : services.holder.getDeviceXRunCount());
}

// The engine is stopped and started under the supervisor's feet: it sees the heartbeat stop and
// boots the chain again by itself.
void ControllerViewChannel::reinstallChannel() { gui::onReinstallChannel(); }
void ControllerViewChannel::restartAudioEngine() { gui::restartAudioEngine(); }

void ControllerViewChannel::log (const juce::String& text) { services.logChannel (text); }

} // namespace dravik
