#pragma once

#include <juce_core/juce_core.h>

namespace dravik
{

// %APPDATA%: the user's roaming application data. Linux has no such folder: the environment
// variable is honoured there too, so tests can point it elsewhere, else the framework's per-user
// folder stands in.
juce::File getRoamingApplicationDataFolder();

// %LOCALAPPDATA%, or the roaming folder when the variable is missing or empty.
juce::File getLocalApplicationDataFolder();

} // namespace dravik
