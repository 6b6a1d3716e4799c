// The one place where the desktop program's channel meets the real world: the standalone
// holder's services, the Windows endpoint helpers (the Windows-state file on Linux), the
// engine's process and control port, the system clock and the message thread.

#include "standalone/ControllerViewChannel.h"

#include "platform/ChannelProcessorAdapter.h"
#include "platform/ChannelSystemServices.h"
#include "platform/ChannelViewAdapter.h"
#include "platform/system/EngineProcess.h"

namespace dravik
{

std::unique_ptr<gui::ViewChannel> createDesktopViewChannel (DravikAudioProcessor& processor, gui::ViewChannelHost host)
{
    struct Parts
    {
        explicit Parts (DravikAudioProcessor& p) : processorAdapter (p) {}

        platform::ChannelProcessorAdapter processorAdapter;
        std::unique_ptr<platform::DeviceManagerHolderServices> holder = platform::DeviceManagerHolderServices::forStandaloneShell();
        platform::SystemEndpointHelpers endpoints;
        platform::SystemChannelClock clock;
        platform::SystemEngineClient engine { clock };
    };

    auto parts = std::make_shared<Parts> (processor);
    ControllerViewChannel::Services services { parts->processorAdapter, *parts->holder, parts->endpoints, parts->engine, parts->clock,
                                               platform::messageThreadPoster(), {}, {}, nullptr, parts };
    return std::make_unique<ControllerViewChannel> (std::move (services), std::move (host));
}

namespace
{
#if ! JUCE_WINDOWS
// Linux runs on the stand-ins may give the program an engine instance of its own
// ("PORT:PREFIX": USB/IP port, control port PORT + 1, section prefix), so a test or a screenshot
// run never meets another engine of the machine. Windows always runs the fixed instance.
void usePrivateEngineInstanceFromEnvironment()
{
    const auto value = juce::SystemStats::getEnvironmentVariable ("MORNELL_ENGINE_INSTANCE", {});
    const auto port = value.upToFirstOccurrenceOf (":", false, false);
    const auto prefix = value.fromFirstOccurrenceOf (":", false, false);

    if (! port.containsOnly ("0123456789") || port.length() > 5 || prefix.isEmpty() || prefix.length() > 32
        || ! prefix.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_"))
        return;

    const auto number = port.getIntValue();

    if (number > 0 && number < 65535)
        platform::setPrivateEngineInstance (static_cast<std::uint16_t> (number), prefix.toStdString());
}
#endif
} // namespace

void installDesktopViewChannel()
{
#if ! JUCE_WINDOWS
    usePrivateEngineInstanceFromEnvironment();
#endif
    gui::setViewChannelFactory (createDesktopViewChannel);
}

} // namespace dravik
