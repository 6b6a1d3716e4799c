// The one place where the desktop program's channel meets the real world: the standalone
// holder's services, the Windows endpoint helpers (the Windows-state file on Linux), the
// engine's process and control port, the system clock and the message thread.

#include "standalone/ControllerViewChannel.h"

#include "platform/ChannelProcessorAdapter.h"
#include "platform/ChannelSystemServices.h"
#include "platform/ChannelViewAdapter.h"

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

void installDesktopViewChannel() { gui::setViewChannelFactory (createDesktopViewChannel); }

} // namespace dravik
