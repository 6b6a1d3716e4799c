#pragma once

#include <juce_core/juce_core.h>

namespace dravik
{

// The folder every equalizer log goes to, chosen on the first call and kept for the rest of the
// run: "logs" beside the executable when that place is writable and nobody but the administrators
// can change it (the gate of the programs an elevated process starts), else "Mornell/logs" in the
// user's roaming application data. Safe to call first from any thread; never fails.
juce::File getLogFolder();

// The choice itself, for given places of the executable and of the application data.
juce::File chooseLogFolder (const juce::File& executableFolder, const juce::File& applicationDataFolder);

} // namespace dravik
