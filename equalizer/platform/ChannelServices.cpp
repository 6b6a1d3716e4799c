/*
 * Carries out the holder services by looking up the device manager or the settings anew and
 * passing the pointer to a free function. Nothing is cached between calls, so a manager or
 * settings set that appears or goes away is noticed at the next call. Null is passed on to those
 * functions; only hasSettings tests for it here.
 */
#include "ChannelServices.h"

#include "ChannelLog.h"
#include "OutputDevices.h"

#include "platform/ShellServices.h"

namespace dravik::platform
{

// Both functions must be callable, since the methods invoke them without a check.
DeviceManagerHolderServices::DeviceManagerHolderServices (std::function<juce::AudioDeviceManager*()> m,
                                                          std::function<juce::PropertySet*()> s)
    : manager (std::move (m)), settings (std::move (s))
{
}

std::unique_ptr<DeviceManagerHolderServices> DeviceManagerHolderServices::forShell (ShellServices& shell)
{
    // The lambdas keep a reference to the shell, not the pointers it returns now.
    return std::make_unique<DeviceManagerHolderServices> ([&shell] { return shell.getDeviceManager(); },
                                                          [&shell] { return shell.getSettings(); });
}

juce::String DeviceManagerHolderServices::getOpenDeviceName() { return dravik::getOpenDeviceName (manager()); }
int DeviceManagerHolderServices::getDeviceXRunCount() { return dravik::getDeviceXRunCount (manager()); }
juce::String DeviceManagerHolderServices::getSelectedOutputDeviceName() { return dravik::getSelectedOutputDeviceName (manager()); }
juce::String DeviceManagerHolderServices::getLastOutputDevice() { return dravik::getLastOutputDevice (settings()); }
void DeviceManagerHolderServices::setLastOutputDevice (const juce::String& name) { dravik::setLastOutputDevice (settings(), name); }
void DeviceManagerHolderServices::closeOutputDevice() { dravik::closeOutputDevice (manager()); }
bool DeviceManagerHolderServices::setDeviceSampleRate (double rate) { return dravik::setDeviceSampleRate (manager(), rate); }
// The platform:: prefix is needed: inside the class the plain name finds this member, which takes
// no argument.
juce::StringArray DeviceManagerHolderServices::getOutputDeviceNames() { return platform::getOutputDeviceNames (manager()); }
juce::String DeviceManagerHolderServices::findFallbackOutputDevice() { return platform::findFallbackOutputDevice (manager()); }
void DeviceManagerHolderServices::setOutputDeviceByName (const juce::String& name) { platform::setOutputDeviceByName (manager(), name); }
bool DeviceManagerHolderServices::hasSettings() { return settings() != nullptr; }
bool DeviceManagerHolderServices::readSetChannelAsDefault() { return dravik::readSetChannelAsDefaultSetting (settings()); }

// The free function clamps the value, so a stored 500 arrives as 200.
int DeviceManagerHolderServices::getChannelBufferMs() { return platform::getChannelBufferMs (settings()); }

} // namespace dravik::platform
