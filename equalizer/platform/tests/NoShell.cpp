// The thread tests' tree has no desktop shell: like the plug-in, the channel code finds no device
// manager and no settings through it, and every service gives its default.
#include "standalone/StandaloneServices.h"

namespace dravik
{

juce::AudioDeviceManager* getStandaloneDeviceManager() { return nullptr; }
juce::PropertySet* getSettings() { return nullptr; }

} // namespace dravik
