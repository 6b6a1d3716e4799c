#pragma once

// Autostart and the process housekeeping of the running desktop program, as the main view's
// start-up and the settings page use them: its own executable, the real task scheduler tool and
// registry, the settings value "autoStartConfigured", refusals in the channel log. Never called
// in the plug-in.

#include <juce_data_structures/juce_data_structures.h>

namespace dravik::platform
{

inline constexpr const char* autoStartConfiguredKey = "autoStartConfigured";

bool isAutostartEnabled();
// `message` is a text for the user, empty when there is nothing to say.
bool setAutostart (bool on, juce::String& message);
// Once per settings file (null: no settings, nothing to remember it in).
void ensureAutostartOnFirstRun (juce::PropertySet* settings);
// Sets the machine policy value; the channel log's line for the outcome, "" when it was set already.
juce::String ensureLinkedConnectionsLogText();

} // namespace dravik::platform
