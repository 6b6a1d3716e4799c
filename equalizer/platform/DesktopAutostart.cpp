/*
 * Connects the autostart functions, which work on an AutostartSystem and UTF-8 text, to the
 * running program and the framework's types. Each autostart call builds a new system that logs to
 * the channel log and passes it to the overload that takes one.
 */
#include "platform/DesktopAutostart.h"

#include "params/Utf8Literal.h"
#include "platform/ChannelLog.h"
#include "platform/system/Autostart.h"

namespace dravik::platform
{

namespace
{
AutostartSystem thisProgram()
{
    return programAutostart ([] (const std::string& line) { logChannel (fromUtf8 (line)); });
}
} // namespace

bool isAutostartEnabled()
{
    auto system = thisProgram();
    return isAutostartEnabled (system);
}

bool setAutostart (bool on, juce::String& message)
{
    auto system = thisProgram();
    std::string text;
    const bool ok = setAutostart (system, on, text);
    // Set on success as well, so an old message never remains.
    message = fromUtf8 (text);
    return ok;
}

void ensureAutostartOnFirstRun (juce::PropertySet* settings)
{
    auto system = thisProgram();
    const auto configured = settings != nullptr ? settings->getValue (autoStartConfiguredKey).toStdString() : std::string();
    std::function<void (const std::string&)> store;
    // Without settings, store stays an empty function, which must be tested before it is called.
    if (settings != nullptr)
        store = [settings] (const std::string& value) { settings->setValue (autoStartConfiguredKey, fromUtf8 (value)); };
    ensureAutostartOnFirstRun (system, configured, store);
}

juce::String ensureLinkedConnectionsLogText()
{
    return fromUtf8 (linkedConnectionsLogText (ensureLinkedConnections (*os::machineRegistry())));
}

} // namespace dravik::platform
