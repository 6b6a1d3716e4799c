// The one place where the desktop program's channel meets the real world: the standalone
// holder's services, the Windows endpoint helpers (the Windows-state file on Linux), the
// engine's process and control port, the system clock and the message thread.

#include "standalone/ControllerViewChannel.h"

#include "platform/ChannelSystemServices.h"
#include "platform/ChannelViewAdapter.h"
#include "platform/DefaultDeviceRecord.h"
#include "platform/ShellServices.h"
#include "platform/system/EngineProcess.h"
#include "processor/StateXmlCheck.h"

#include <cstdlib>

namespace dravik
{

std::unique_ptr<gui::ViewChannel> createDesktopViewChannel (DravikAudioProcessor& processor, gui::ViewChannelHost host,
                                                            platform::ShellServices& shell)
{
    auto parts = std::make_shared<platform::SystemChannelServices> (processor, platform::DeviceManagerHolderServices::forShell (shell));
    ControllerViewChannel::Services services { parts->processorAdapter, *parts->holder, parts->endpoints, parts->engine, parts->clock,
                                               platform::messageThreadPoster(), {}, {}, nullptr, parts,
                                               platform::DefaultDeviceRecord::getStandardFile (getSettingsFile().getParentDirectory()) };
    return std::make_unique<ControllerViewChannel> (std::move (services), std::move (host));
}

bool parseEngineInstance (const juce::String& text, std::uint16_t& usbipPort, juce::String& sectionPrefix)
{
    const auto port = text.upToFirstOccurrenceOf (":", false, false);
    const auto prefix = text.fromFirstOccurrenceOf (":", false, false);

    // Digits only (no sign, no blanks), and room for the control port above the USB/IP port.
    if (port.isEmpty() || port.length() > 5 || ! port.containsOnly ("0123456789"))
        return false;

    // The prefix becomes part of a section name and an engine argument: letters, digits, '_'.
    if (prefix.isEmpty() || prefix.length() > 32
        || ! prefix.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_"))
        return false;

    const auto number = port.getIntValue();

    // 0: the engine listens on ports the system picks and records them for the client.
    if (number < 0 || number > 65534)
        return false;

    usbipPort = static_cast<std::uint16_t> (number);
    sectionPrefix = prefix;
    return true;
}

bool parseEngineInstanceBytes (const char* bytes, std::uint16_t& usbipPort, juce::String& sectionPrefix)
{
    // The framework's own environment read takes any bytes as UTF-8, unchecked.
    if (bytes == nullptr || ! state::isWellFormedUtf8 (bytes))
        return false;

    return parseEngineInstance (juce::String::fromUTF8 (bytes), usbipPort, sectionPrefix);
}

void useEngineInstanceFromEnvironment()
{
#if ! JUCE_WINDOWS
    // Linux runs on the stand-ins may give the program an engine instance of its own, so a test
    // or a screenshot run never meets another engine of the machine. Windows always runs the
    // fixed instance.
    std::uint16_t port = 0;
    juce::String prefix;

    if (parseEngineInstanceBytes (std::getenv ("MORNELL_ENGINE_INSTANCE"), port, prefix))
        platform::setPrivateEngineInstance (port, prefix.toStdString());
#endif
}

} // namespace dravik
